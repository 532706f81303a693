/*
 * Builds the summary records of a run by passing the timeline steps through one small helper per
 * record; each helper reads its arguments and returns a new record, so nothing is shared between
 * them. summary_reports calls the helpers and fills the simpler records itself. The dynamic
 * evolution has to be built before the persistence record, which reuses its persistence_valid
 * flag. Both constraint records pair the steps that bind with the names in the root cause tally.
 * store_summary_reports then hands the finished set to the engine result.
 */
#include "analyses/summary_reports.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quorlin {

namespace {

constexpr double PNR_TOLERANCE = 1e-10;
// The comparison is strict: a constraint that binds in exactly half of the steps is not dominant.
constexpr double DOMINANT_FREQUENCY = 0.5;
constexpr const char* PRIMARY_GOAL = "primary_goal";

// Tracked names with the step they were set at and whether a later
// discovery broke them.
struct PersistenceTracker {
    struct Entry {
        std::uint64_t step = 0;
        bool broken = false;
    };
    std::map<std::string, Entry> entries;

    // Tracking a name again replaces its entry, with the new step and the broken mark cleared.
    void track(std::string name, std::uint64_t step) { entries[std::move(name)] = Entry{step, false}; }
    // A discovery at `time` breaks every entry set at or before it.
    void discover(std::uint64_t time) {
        for (auto& [name, entry] : entries)
            if (entry.step <= time) entry.broken = true;
    }
    bool valid(const std::string& name) const {
        // A name that was never tracked counts as valid, so without a point of no return
        // persistence_valid comes out true.
        const auto it = entries.find(name);
        return it == entries.end() || !it->second.broken;
    }
};

// Clamps at the largest 64-bit value instead of wrapping, so an overflowing total stays huge
// rather than turning small.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
    return out;
}

DynamicEvolution dynamic_evolution(const vibe::TheoremInputs& theorem, std::optional<std::uint64_t> pnr) {
    PersistenceTracker tracker;
    // The goal has to be tracked before the loop, because discover only breaks entries that
    // already exist.
    if (pnr) tracker.track(PRIMARY_GOAL, *pnr);
    DynamicEvolution d;
    for (const vibe::DiscoveryEventInput& event : theorem.discovery_events) {
        const std::uint64_t states = event.new_states.size();
        const std::uint64_t edges = event.new_edges.size();
        d.total_new_states = add_sat(d.total_new_states, states);
        d.total_new_edges = add_sat(d.total_new_edges, edges);
        // With a point of no return at 5, an event at time 3 with 2 new states and 1 new edge
        // leaves the goal unbroken and adds no regret. The same event at time 5 breaks the goal
        // and adds 3. Without a point of no return each event adds its full size to the regret.
        tracker.discover(event.time);
        // Discoveries before the point of no return could still have been acted on.
        if (!pnr || event.time >= *pnr) d.discovery_regret = add_sat(d.discovery_regret, add_sat(states, edges));
    }
    d.discovery_count = theorem.discovery_events.size();
    d.persistence_valid = tracker.valid(PRIMARY_GOAL);
    d.discovery_regret_bound = 0.0;
    return d;
}

std::optional<CompositionAnalysis> composition_analysis(const vibe::TheoremInputs& theorem, double peak_pressure) {
    const auto& subsystems = theorem.composition_subsystems;
    if (subsystems.size() < 2) return std::nullopt;
    // Only the first two subsystems are composed.
    const vibe::CompositionSubsystemInput& a = subsystems[0];
    const vibe::CompositionSubsystemInput& b = subsystems[1];
    CompositionAnalysis c;
    c.subsystem_names = {a.name, b.name};
    c.volume_product = a.volume * b.volume;
    // fmin ignores a NaN operand, so one undefined thickness leaves the other as the minimum.
    c.min_thickness = std::fmin(a.thickness, b.thickness);
    // The loss is the part of the peak pressure that the two kappas together do not cover. A peak
    // of 3.0 against 1.0 and 1.5 gives 0.5; against 2.0 and 2.0 the difference is -1.0 and fmax
    // raises it to 0. A NaN difference also becomes 0, which then passes the is_pnr test below.
    c.coupling_loss = std::fmax(peak_pressure - (a.kappa + b.kappa), 0.0);
    c.is_pnr = c.coupling_loss < PNR_TOLERANCE;
    c.goal_future_width = 0;
    c.goal_entropy = 0.0;
    return c;
}

IrreversibilityReport irreversibility_report(const std::vector<TimelineStep>& steps, std::uint64_t goal_omega) {
    IrreversibilityReport r;
    // Takes the first step in timeline order whose goal width is 0; a later recovery of the width
    // does not alter the result.
    const auto lost = std::find_if(steps.begin(), steps.end(),
                                   [](const TimelineStep& s) { return s.goal_future_width == 0; });
    if (lost != steps.end()) {
        r.first_loss_at = lost->t;
        r.unreachable_goal_count = goal_omega;
    }
    // Detection also needs a non-zero final goal count. With goal_omega at 0, first_loss_at may be
    // set while this stays false.
    r.irreversibility_detected = lost != steps.end() && goal_omega > 0;
    return r;
}

bool binds(const TimelineStep& s) { return s.active_constraints > 0; }

ConditionalReachability conditional_reachability(const vibe::VibeSchema& schema, const TimelineOutcome& timeline,
                                                 std::uint64_t omega) {
    const std::vector<TimelineStep>& steps = timeline.steps;
    ConditionalReachability c;
    if (!schema.constraints.empty() && !steps.empty()) {
        const double share = 1.0 / static_cast<double>(steps.size());
        for (const TimelineStep& s : steps) {
            if (!binds(s)) continue;
            // Each tallied name gets the same share for each binding step; the tally's count plays
            // no part. With 4 steps of which 3 bind, the share is 0.25 and each name ends at 0.75,
            // which makes it dominant.
            for (const auto& [name, count] : timeline.root_cause_tally) c.constraint_binding_frequency[name] += share;
        }
    }
    for (const auto& [name, frequency] : c.constraint_binding_frequency)
        if (frequency > DOMINANT_FREQUENCY) c.dominant_constraints.push_back(name);
    // Guards the division below; when omega is 0 the reduction keeps its default.
    if (omega != 0) {
        std::uint64_t smallest = 0;
        if (!steps.empty()) {
            smallest = steps.front().future_width;
            for (const TimelineStep& s : steps) smallest = std::min(smallest, s.future_width);
        }
        // Compares the narrowest step with the whole space: omega 200 and a smallest width of 50
        // give 0.75. With no steps the smallest width stays 0 and the reduction is 1.
        c.estimated_omega_reduction = 1.0 - static_cast<double>(smallest) / static_cast<double>(omega);
    }
    return c;
}

// Gives each name in the tally a copy of the same list of binding steps. When no step binds,
// binding_at stays empty and most_frequent_binding stays unset.
ActiveConstraintReport active_constraint_report(const TimelineOutcome& timeline) {
    std::vector<std::uint64_t> binding_steps;
    for (const TimelineStep& s : timeline.steps)
        if (binds(s)) binding_steps.push_back(s.t);
    ActiveConstraintReport r;
    if (!binding_steps.empty())
        for (const auto& [name, count] : timeline.root_cause_tally) r.binding_at[name] = binding_steps;
    std::size_t longest = 0;
    // The total counts a step once per name, so 3 binding steps and 2 names make 6 events. As the
    // lists are equally long, the last name in iteration order ends up as most frequent.
    for (const auto& [name, at] : r.binding_at) {
        r.total_binding_events = add_sat(r.total_binding_events, at.size());
        // Equal lengths: the later name wins.
        if (!r.most_frequent_binding || at.size() >= longest) {
            longest = at.size();
            r.most_frequent_binding = name;
        }
    }
    return r;
}

PhaseDistribution phase_distribution(const std::vector<TimelineStep>& steps) {
    PhaseDistribution p;
    for (const TimelineStep& s : steps) {
        // The labels are matched exactly, and whatever is not one of the three names here counts
        // as collapsed, an unknown or empty label included.
        if (s.phase_classification == "Safe")
            ++p.safe_steps;
        else if (s.phase_classification == "Warning")
            ++p.warning_steps;
        else if (s.phase_classification == "Critical")
            ++p.critical_steps;
        else
            ++p.collapsed_steps;
    }
    // Without steps the fraction keeps its default instead of becoming 0/0. For 5 safe, 2 warning,
    // 1 critical and 2 collapsed steps it is 5/10 = 0.5.
    if (!steps.empty())
        p.danger_fraction = static_cast<double>(p.warning_steps + p.critical_steps + p.collapsed_steps) /
                            static_cast<double>(steps.size());
    return p;
}

// The smallest finite margin to collapse; NaN margins are skipped and an
// infinite minimum (or none) counts as 0.
double epsilon_star(const std::vector<TimelineStep>& steps) {
    double smallest = std::numeric_limits<double>::infinity();
    for (const TimelineStep& s : steps) smallest = std::fmin(smallest, s.minimum_collapse_perturbation);
    return std::isinf(smallest) ? 0.0 : smallest;
}

}  // namespace

SummaryReports summary_reports(const vibe::VibeSchema& schema, const TimelineOutcome& timeline,
                               const MonotonicityResult& monotonicity, const SummaryCounts& counts) {
    const std::vector<TimelineStep>& steps = timeline.steps;
    const std::optional<std::uint64_t> pnr = timeline.point_of_no_return;
    const double n = static_cast<double>(steps.size());
    SummaryReports out;

    if (schema.theorem_inputs) {
        out.dynamic_evolution = dynamic_evolution(*schema.theorem_inputs, pnr);
        out.composition_analysis = composition_analysis(*schema.theorem_inputs, timeline.max_trajectory_pressure);
    }
    if (counts.initial_goal_states > 0) out.irreversibility_report = irreversibility_report(steps, counts.goal_omega);
    out.conditional_reachability = conditional_reachability(schema, timeline, counts.omega);
    if (!schema.constraints.empty()) out.active_constraint_report = active_constraint_report(timeline);

    MonotonicityReport& m = out.monotonicity_report;
    m.optionality_non_increasing = monotonicity.increases.empty();
    m.monotonicity_violation_count = monotonicity.increases.size();
    m.phase_transition_count = static_cast<std::uint64_t>(
        std::count_if(steps.begin(), steps.end(), [](const TimelineStep& s) { return s.phase_transition; }));

    InformationValueReport& info = out.information_value_report;
    // front and back need at least one step; otherwise both entropies keep their defaults, and the
    // two differences taken from them below use those.
    if (!steps.empty()) {
        info.entropy_start = steps.front().entropy;
        info.entropy_end = steps.back().entropy;
    }
    info.net_information_value = info.entropy_start - info.entropy_end;
    info.path_independent = monotonicity.path_independent;

    CollapseRateReport& rate = out.collapse_rate_report;
    // The same difference as net_information_value: entropy falling from 8 to 3 gives 5, and
    // rising entropy gives a negative figure.
    rate.total_collapse_bits = info.entropy_start - info.entropy_end;
    rate.peak_kappa = timeline.max_trajectory_pressure;
    rate.terminal_collapse = pnr.has_value();
    if (counts.omega != 0)
        rate.goal_omega_density = static_cast<double>(counts.goal_omega) / static_cast<double>(counts.omega);
    // A single step shows no change, so the rate needs two. Widths are converted to double before
    // subtracting, since an unsigned difference would wrap when the goal width grows. The divisor
    // is the number of steps, not of intervals: 100 down to 40 over 4 steps gives 15.
    if (steps.size() >= 2)
        rate.goal_omega_contraction_rate = (static_cast<double>(steps.front().goal_future_width) -
                                            static_cast<double>(steps.back().goal_future_width)) /
                                           n;

    PersistenceReport& persistence = out.persistence_report;
    persistence.point_of_no_return_crossed = pnr.has_value();
    persistence.collapsed_at = pnr;
    // Reads the record filled at the top of this function; without theorem inputs, crossing the
    // point of no return alone decides.
    persistence.collapse_is_persistent =
        out.dynamic_evolution ? out.dynamic_evolution->persistence_valid : pnr.has_value();

    out.phase_distribution = phase_distribution(steps);
    out.epsilon_star = epsilon_star(steps);
    for (const TimelineStep& s : steps) out.pi_trajectory += s.pi_net;
    return out;
}

// Takes the set by value, so a caller can move it in and the containers are not copied again. An
// absent optional record also clears what the result held in that member.
void store_summary_reports(SummaryReports summary, EngineResult& result) {
    result.dynamic_evolution = std::move(summary.dynamic_evolution);
    result.composition_analysis = std::move(summary.composition_analysis);
    result.irreversibility_report = std::move(summary.irreversibility_report);
    result.conditional_reachability = std::move(summary.conditional_reachability);
    result.active_constraint_report = std::move(summary.active_constraint_report);
    result.monotonicity_report = summary.monotonicity_report;
    result.information_value_report = summary.information_value_report;
    result.collapse_rate_report = summary.collapse_rate_report;
    result.persistence_report = summary.persistence_report;
    result.phase_distribution = summary.phase_distribution;
    result.epsilon_star = summary.epsilon_star;
    result.pi_trajectory = summary.pi_trajectory;
}

}  // namespace quorlin
