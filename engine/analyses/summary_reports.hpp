// The small summary records of a finished timeline: discovery and
// persistence, two-subsystem composition, irreversibility, how often
// constraints bind, the monotonicity, information and collapse-rate
// summaries, the phase distribution, and the figures epsilon_star and
// pi_trajectory.
//
// Pure: everything comes from the schema's constraints and theorem inputs,
// the timeline loop's outcome, the monotonicity check and three counts. Per-
// step averages divide by the number of steps n as doubles and are 0 when
// n = 0. Optional records are absent when their inputs are missing (no
// theorem inputs, fewer than two subsystems, an empty initial goal set, no
// constraints). Runs that end before the timeline do not come here.
#pragma once

#include <cstdint>
#include <optional>

#include "report/report.hpp"
#include "timeline.hpp"
#include "verdict.hpp"
#include "vibe/schema.hpp"

namespace quorlin {

struct SummaryCounts {
    std::uint64_t omega = 0;       // Ω of the run
    std::uint64_t goal_omega = 0;  // the final goal count
    // Size of the initial goal set, before a symbolic estimate raised it.
    std::uint64_t initial_goal_states = 0;
};

struct SummaryReports {
    std::optional<DynamicEvolution> dynamic_evolution;
    std::optional<CompositionAnalysis> composition_analysis;
    std::optional<IrreversibilityReport> irreversibility_report;
    ConditionalReachability conditional_reachability;
    std::optional<ActiveConstraintReport> active_constraint_report;
    MonotonicityReport monotonicity_report;
    InformationValueReport information_value_report;
    CollapseRateReport collapse_rate_report;
    PersistenceReport persistence_report;
    PhaseDistribution phase_distribution;
    double epsilon_star = 0.0;
    double pi_trajectory = 0.0;
};

SummaryReports summary_reports(const vibe::VibeSchema& schema, const TimelineOutcome& timeline,
                               const MonotonicityResult& monotonicity, const SummaryCounts& counts);

// Moves every record and figure into its member of the report.
void store_summary_reports(SummaryReports summary, EngineResult& result);

}  // namespace quorlin
