// The sensitivity report, the impossibility proof and the Pareto analysis of
// a finished run.
//
//  * Sensitivity: the loop's root-cause tally with each variable's negative
//    share as its elasticity, the per-step means of thickness (over H + 1
//    steps when H > 0) and contraction rate, the loop's peak pressure and
//    anisotropy, and the compiler's pruned plus cap-pruned count. When the
//    tally is empty, the fallback names the effect-target axis whose initial
//    value sits closest to a bound (missing bounds 0 and 1e6; the earlier
//    name wins ties) with count 1 and elasticity -1.
//  * Impossibility proof, present with a point of no return p: Ω of the
//    steps before and at p, the root cause at p (else the latest one), the
//    closing state, whether Ω never rose and whether every step lost futures.
//  * Pareto analysis, present with two or more resources: every edge of the
//    graph costs a vector (one amount per resource in name order; idle edges
//    and amounts that are not numbers cost 0); the vectors may be multiples
//    of one direction; the states reachable from the initial one along a
//    path every move of which the amounts left can pay for, each resource
//    on its own (see reachability/amount_search.hpp).
//
// Pure functions; nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analyses/finished_run.hpp"
#include "report/report.hpp"
#include "timeline.hpp"
#include "verdict.hpp"
#include "vibe/compiler.hpp"
#include "vibe/schema.hpp"

namespace quorlin {

// The report from the loop's figures alone, before any fallback.
SensitivityReport sensitivity_from_loop(const TimelineOutcome& timeline, std::uint64_t horizon,
                                        std::uint64_t total_pruned);
SensitivityReport sensitivity_report(const FinishedRun& run);

// The axis the fallback names; none when no candidate qualifies.
std::optional<std::string> fallback_culprit(const vibe::VibeSchema& schema, const std::vector<std::string>& dimensions);
// Adds the fallback culprit when the report names none.
void complete_sensitivity(SensitivityReport& report, const vibe::VibeSchema& schema,
                          const std::vector<std::string>& dimensions);

std::optional<ImpossibilityProof> impossibility_proof(const TimelineOutcome& timeline,
                                                      const MonotonicityResult& monotonicity, std::uint64_t omega);

// Whether every vector is a multiple of the first one's direction (scaled so
// its first component above 1e-10 in magnitude is 1); that direction when so.
std::optional<std::vector<double>> scalar_direction(const std::vector<std::vector<double>>& costs);

std::optional<ParetoAnalysis> pareto_analysis(const vibe::VibeSchema& schema, const vibe::CompiledGraph& graph,
                                               std::optional<std::uint64_t> amount_vector_bytes = std::nullopt,
                                               std::optional<std::uint64_t> amount_comparisons = std::nullopt);

}  // namespace quorlin
