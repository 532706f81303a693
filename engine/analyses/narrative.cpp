/*
 * Turns a finished timeline, the engine result and a few run facts into the report's prose and the
 * figures beside it. build_narrative first calls derive, which gathers every shared figure into
 * one Derived, then trajectory_label, and passes both to the functions that write the sections.
 * Those functions only read their inputs and work as chains of cases in which the first match
 * returns, so the order of the tests decides which message wins. The verdict is taken as given
 * from the result and selects the headline and the post-mortem; the trajectory is worked out here
 * from the steps and the points of no return.
 */
#include "analyses/narrative.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/saturate.hpp"
#include "json/number_format.hpp"

namespace quorlin {

namespace {

using json::u64_text;

// Adds neither the percent sign nor the factor 100: callers scale a fraction first and append the
// sign in their text.
std::string pct1(double v) { return json::fixed_double(v, 1); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

// Takes a copy, so the stored alert message keeps its dots for the headline. A text made only of
// dots becomes empty.
std::string strip_trailing_dots(std::string s) {
    while (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// Everything the texts are made of, worked out before any text.
struct Derived {
    // The number of timeline steps; 0 leaves the figures read from the first and last step at
    // their defaults.
    std::size_t n = 0;
    bool trivially_satisfied = false;
    std::vector<std::string> depletion;       // critical RESOURCE_DEPLETION_RISK messages
    std::vector<std::string> critical_codes;  // codes of all critical alerts
    std::uint64_t initial = 0;                // I
    double capacity_pct = 0.0;                // P
    std::uint64_t binding_at_start = 0;       // B
    std::uint64_t last_width = 0;             // L
    double last_anisotropy = 0.0;             // a
    // At most three names, most frequent culprit first; also the last resort for both the driver
    // and the leverage variable.
    std::vector<std::string> dominant;
    std::optional<std::string> driver;    // D
    std::optional<std::uint64_t> first_accelerating;  // A
    std::optional<std::uint64_t> first_critical;      // C
    std::uint64_t accelerating = 0;                   // K
    std::uint64_t terminal = 0;                       // M
    // The mean anisotropy velocity over all steps, which is negative when the corridor widens on
    // balance.
    double narrowing_rate = 0.0;
    // Absent when the last step has already reached an anisotropy of 10, or grows too slowly for a
    // forecast.
    std::optional<std::uint64_t> steps_until_trap;
    std::uint64_t corridor_steps = 0;  // Q
    std::optional<std::string> leverage;  // H
    double goal_fraction = 0.0;           // f
    bool goal_scarce = false;             // 0 < f < 0.5
    bool inevitable = false;
    // The last step before the goal is lost; absent when the goal never is.
    std::optional<std::uint64_t> deadline;
};

std::vector<std::string> dominant_variables(const std::optional<SensitivityReport>& sensitivity) {
    if (!sensitivity) return {};
    // Copied into a vector because the sort must go by count, not by the report's own order.
    std::vector<std::pair<std::string, std::uint64_t>> culprits(sensitivity->primary_culprits.begin(),
                                                                sensitivity->primary_culprits.end());
    // Equal counts keep the report's order. Counts a = 4, b = 9, c = 4, d = 1 therefore give b, a,
    // c, and d is cut by the limit of three.
    std::stable_sort(culprits.begin(), culprits.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < culprits.size() && i < 3; ++i) out.push_back(culprits[i].first);
    return out;
}

// The variable with the most negative elasticity; the first dominant
// variable when none is negative.
std::optional<std::string> leverage_variable(const std::optional<SensitivityReport>& sensitivity,
                                             const std::vector<std::string>& dominant) {
    if (sensitivity) {
        // Points into the report's own entries, so the loop must bind by reference; a copy would
        // leave the pointer dangling. The strict comparison keeps the first of several equal
        // minima: −0.2, 0.5, −0.7 selects the last one.
        const std::pair<const std::string, double>* best = nullptr;
        for (const auto& entry : sensitivity->variable_elasticity)
            if (entry.second < 0.0 && (best == nullptr || entry.second < best->second)) best = &entry;
        if (best != nullptr) return best->first;
    }
    if (!dominant.empty()) return dominant.front();
    return std::nullopt;
}

Derived derive(const std::vector<TimelineStep>& timeline, const EngineResult& result, const NarrativeFacts& facts) {
    Derived d;
    d.n = timeline.size();
    for (const Alert& a : result.alerts) {
        // Checked before the severity filter, so this alert counts at any severity, while the
        // lists below take critical alerts only.
        if (a.code == "GOAL_TRIVIALLY_SATISFIED") d.trivially_satisfied = true;
        if (a.severity != Severity::Critical) continue;
        if (a.code == "RESOURCE_DEPLETION_RISK") d.depletion.push_back(a.message);
        // Depletion alerts are listed here as well, so a non-empty `depletion` always comes with
        // non-empty codes; headline relies on testing the former first.
        d.critical_codes.push_back(a.code);
    }
    // An empty timeline has no first or last step and would make the mean below divide by zero.
    if (!timeline.empty()) {
        const TimelineStep& first = timeline.front();
        const TimelineStep& last = timeline.back();
        d.initial = first.future_width;
        d.capacity_pct = first.omega_rel * 100.0;
        d.binding_at_start = first.active_constraints;
        d.last_width = last.future_width;
        d.last_anisotropy = last.anisotropy_ratio;
        double velocity_sum = 0.0;
        for (const TimelineStep& s : timeline) velocity_sum += s.anisotropy_velocity;
        d.narrowing_rate = velocity_sum / static_cast<double>(d.n);
        const double v = last.anisotropy_velocity;
        // A straight-line forecast from the last step: anisotropy 4 growing by 0.5 a step needs
        // (10 − 4) / 0.5 = 12 steps. Requiring more than 0.1 avoids division by zero and keeps a
        // barely moving corridor from yielding a huge count.
        if (d.last_anisotropy < 10.0 && v > 0.1) d.steps_until_trap = to_u64(std::ceil((10.0 - d.last_anisotropy) / v));
    }
    for (const TimelineStep& s : timeline) {
        if (s.collapse_pattern == "accelerating") {
            // Set once, so it stays at the earliest accelerating step while the counter goes on.
            if (!d.first_accelerating) d.first_accelerating = s.t;
            ++d.accelerating;
        }
        if (s.collapse_pattern == "terminal") ++d.terminal;
        if (!d.first_critical && (s.status == "collapsed" || s.status == "critical")) d.first_critical = s.t;
        // Strictly above 10, as for the trap in survival_policy; a step at exactly 10 is not
        // counted.
        if (s.anisotropy_ratio > 10.0) ++d.corridor_steps;
    }
    d.dominant = dominant_variables(result.sensitivity_report);
    // The sources are tried from strongest to weakest: the constraint named by the impossibility
    // proof, then the one that binds most often, then the leading sensitivity culprit. With none
    // of them the driver stays absent and each text uses its own fallback wording.
    if (result.impossibility_proof && result.impossibility_proof->dominant_constraint)
        d.driver = result.impossibility_proof->dominant_constraint;
    else if (result.active_constraint_report && result.active_constraint_report->most_frequent_binding)
        d.driver = result.active_constraint_report->most_frequent_binding;
    else if (!d.dominant.empty())
        d.driver = d.dominant.front();
    d.leverage = leverage_variable(result.sensitivity_report, d.dominant);
    // Without any futures the fraction stays 0, which also keeps goal_scarce false.
    if (facts.omega > 0)
        d.goal_fraction = static_cast<double>(facts.goal_omega) / static_cast<double>(facts.omega);
    // 30 goal futures out of 100 are scarce, 50 out of 100 are not. A share of 0 is excluded: that
    // is no narrow path but a closed one, and the "Only …" sentences would not fit it.
    d.goal_scarce = d.goal_fraction > 0.0 && d.goal_fraction < 0.5;
    d.inevitable = result.impossibility_proof && result.impossibility_proof->structural_sink;
    // A goal lost at step 5 gives deadline 4. A loss at step 0 stays at 0, because the unsigned
    // subtraction would wrap to a huge value.
    if (facts.goal_point_of_no_return)
        d.deadline = *facts.goal_point_of_no_return > 0 ? *facts.goal_point_of_no_return - 1 : 0;
    return d;
}

// "{:.1}% of futures ({} of {})"
std::string goal_share(const Derived& d, const NarrativeFacts& facts) {
    return pct1(d.goal_fraction * 100.0) + "% of futures (" + u64_text(facts.goal_omega) + " of " +
           u64_text(d.initial) +
           ")";
}

std::string pre_mortem_summary(const Derived& d, const NarrativeFacts& facts) {
    std::string s1 = u64_text(d.initial) + " futures available at start, operating at " +
                     json::fixed_double(d.capacity_pct, 0) + "% of theoretical capacity. ";
    if (!d.dominant.empty()) {
        std::vector<std::string> quoted;
        for (const std::string& v : d.dominant) quoted.push_back("`" + v + "`");
        s1 += "Primary constraint variables: " + join(quoted, ", ") + ".";
    } else {
        s1 += "No binding constraints detected.";
    }
    // Comes before the scarcity test and returns, so the two notes never appear together here,
    // unlike in post_mortem_summary, which can add both.
    if (d.trivially_satisfied)
        return s1 +
               " WARNING: goal conditions are trivially satisfied — every reachable state meets the goal. This "
               "scenario cannot distinguish healthy from at-risk states. Tighten the goal threshold or add dynamics "
               "to make goal reachability load-bearing.";
    if (d.goal_scarce)
        return s1 + " Only " + goal_share(d, facts) + " satisfy the goal — structural goal-loss risk is present from the start.";
    return s1;
}

std::string trajectory_label(const Derived& d, const NarrativeFacts& facts) {
    const auto& pnr = facts.point_of_no_return;
    // An absent optional never equals 0, so these comparisons hold only for an event that did
    // happen at step 0. The last case covers a critical step at 0 or 1 followed or accompanied by
    // terminal steps somewhere in the timeline.
    if (d.n <= 1 || pnr == std::uint64_t{0} || d.first_critical == std::uint64_t{0} ||
        (d.first_critical && *d.first_critical < 2 && d.terminal > 0))
        return "sudden_collapse";
    // Integer division: 10 steps need at least 4 accelerating ones, and 2 steps need 1. Since the
    // count must exceed zero at the least, first_accelerating is set whenever this label is
    // chosen.
    if (pnr && d.accelerating > d.n / 3) return "accelerating_collapse";
    // Losing only the goal is enough for a decline, even if the system as a whole never reaches
    // its point of no return.
    if (pnr || facts.goal_point_of_no_return) return "gradual_decline";
    return "stable";
}

std::string chronicle_summary(const std::string& label, const Derived& d, const NarrativeFacts& facts) {
    if (label == "stable") {
        if (d.goal_scarce)
            return "No Ω collapse — " + u64_text(d.initial) + " futures held across all " + u64_text(d.n) +
                   " steps. However, only " + pct1(d.goal_fraction * 100.0) + "% of those futures (" +
                   u64_text(facts.goal_omega) + " of " + u64_text(d.initial) +
                   ") ever satisfy the goal. The system is stable but structurally goal-scarce throughout the entire "
                   "horizon.";
        return "No collapse detected. System maintained " + u64_text(d.initial) + " futures across all " +
               u64_text(d.n) + " steps.";
    }
    if (label == "sudden_collapse") {
        // The first critical or collapsed step is preferred, since it may come before the point of
        // no return; 0 remains for a timeline that is merely too short.
        const std::uint64_t at = d.first_critical ? *d.first_critical : facts.point_of_no_return.value_or(0);
        return "Sudden collapse at T=" + u64_text(at) + ": futures dropped to zero without warning.";
    }
    if (label == "accelerating_collapse")
        return "System stable until T=" + u64_text(d.first_accelerating.value_or(0)) + ", then " +
               d.driver.value_or("constraint pressure") + " triggered accelerating collapse.";
    // Reached for "gradual_decline", the one label not tested above. A new label from
    // trajectory_label would end up here too unless it gets its own branch.
    return "Gradual decline throughout horizon" + (d.driver ? ", driven by `" + *d.driver + "`" : std::string()) + ".";
}

std::string post_mortem_summary(const std::string& verdict, const Derived& d, const NarrativeFacts& facts) {
    const std::string cause = d.driver.value_or("undetermined");
    if (verdict == "impossible")
        return "Complete structural collapse at T=" + u64_text(facts.point_of_no_return.value_or(0)) +
               ". Root cause: " + cause + ". Collapse was " +
               (d.inevitable ? "structurally inevitable from initial conditions"
                             : "avoidable — a recovery window existed earlier in the horizon") +
               ".";
    if (verdict == "goal_impossible")
        return "Goal futures exhausted at T=" + u64_text(facts.goal_point_of_no_return.value_or(0)) +
               ". System remains operational (" + u64_text(d.last_width) +
               " futures) but goal path is permanently closed. Root cause: " + cause + ".";
    if (verdict == "useless_but_valid")
        return "System operational with " + u64_text(d.initial) +
               " futures but goal was structurally unreachable from the initial state. No constraint relaxation "
               "occurred — the goal conditions were never satisfiable.";
    // From here on the verdict is none of the three failures. The notes are independent and add up
    // in this order; each begins with a space so that it can follow the closing sentence directly.
    std::string extra;
    if (d.trivially_satisfied)
        extra += " The goal is trivially satisfied — this scenario is blind to real risk and requires schema "
                 "enrichment before the output can be trusted as a safety signal.";
    if (!d.depletion.empty()) {
        std::vector<std::string> stripped;
        // The messages are joined by semicolons inside one sentence that supplies its own full
        // stop, so their final dots have to go.
        for (const std::string& m : d.depletion) stripped.push_back(strip_trailing_dots(m));
        extra += " Critical resource constraints will bind before the horizon ends: " + join(stripped, "; ") +
                 ". Futures will collapse when resources exhaust.";
    }
    if (d.goal_scarce)
        extra += " Only " + goal_share(d, facts) +
                 " satisfy the goal — the system navigates a structurally narrow goal corridor throughout.";
    // Only when no note applies does the text say that no post-mortem is needed; otherwise the
    // notes follow the plain statement below.
    if (extra.empty())
        return "No post-mortem required. Goal reachable throughout the " + u64_text(d.n) + "-step horizon with " +
               u64_text(d.initial) + " futures maintained.";
    return "Goal reachable throughout the " + u64_text(d.n) + "-step horizon with " + u64_text(d.initial) +
           " futures." +
           extra;
}

std::string intervention_action(const Derived& d, const NarrativeFacts& facts) {
    const double a = d.last_anisotropy;
    // A corridor trap is reported here only while the goal is never lost. Once it is, the deadline
    // matters more and the next block mentions the trap in its own words.
    if (a >= 10.0 && !facts.goal_point_of_no_return) {
        // The limits are strict and tested from the top: 1500 is extreme, 250 severe, and 100 is
        // still active.
        const char* severity = a > 1000.0 ? "extreme" : a > 100.0 ? "severe" : "active";
        // The whole percentage of steps in the corridor, rounded down: 2 of 3 steps give 200 / 3 =
        // 66. The saturating product cannot wrap, and the divisor is at least 1.
        const std::uint64_t present =
            saturating_mul(d.corridor_steps, 100) / std::max<std::uint64_t>(d.n, 1);
        return std::string("System is in an ") + severity + " corridor trap (anisotropy " + json::fixed_double(a, 0) +
               "×, present " + u64_text(present) +
               "% of horizon). Solution space is severely constrained — only 0 goal-reaching paths are viable." +
               (d.leverage ? " Relax `" + *d.leverage + "` to widen the viable corridor." : std::string());
    }
    if (d.deadline) {
        // Prepared once because both deadline messages end with it; empty when no leverage
        // variable is known.
        const std::string relax =
            d.leverage ? " Relax `" + *d.leverage + "` to maximize futures preserved." : std::string();
        if (a >= 10.0 || (d.steps_until_trap && *d.steps_until_trap <= *d.deadline))
            return "Corridor trap active before deadline T=" + u64_text(*d.deadline) +
                   ". Act now — follow the recommended path immediately." + relax;
        return "You have until T=" + u64_text(*d.deadline) +
               " to follow the recommended path and preserve goal reachability." + relax;
    }
    if (d.leverage)
        return "Goal path is closed. Relax `" + *d.leverage +
               "` and re-plan from a state where this constraint is relieved — this offers the highest structural "
               "leverage for reopening futures.";
    return "Insufficient constraint data to determine intervention window. Add variable bounds or constraints to "
           "enable forecasting.";
}

std::string headline(const std::string& verdict, const Derived& d, const NarrativeFacts& facts) {
    // The failure verdicts come first, so alerts and scarcity shape the headline only when none of
    // them applies.
    if (verdict == "impossible")
        return d.driver.value_or("Constraint pressure") + " drove irreversible collapse: " + u64_text(d.initial) +
               " → 0 futures" +
               (facts.point_of_no_return ? " at T=" + u64_text(*facts.point_of_no_return) : std::string()) + ".";
    if (verdict == "useless_but_valid")
        return "System operational (" + u64_text(d.initial) +
               " futures) but goal was never structurally reachable from initial state.";
    if (verdict == "goal_impossible")
        return "Goal unreachable from T=" + u64_text(facts.goal_point_of_no_return.value_or(0)) + ": " +
               u64_text(d.last_width) + " futures remain but the goal path is closed" +
               (d.driver ? " (`" + *d.driver + "` binding)" : std::string()) + ".";
    // Outranks the alerts below: when every state meets the goal, the other signals say little
    // until the model is enriched.
    if (d.trivially_satisfied)
        return "Goal trivially satisfied — scenario blind to real risk. " + u64_text(d.initial) +
               " futures stable but model needs enrichment before this output is actionable.";
    // Must stay ahead of the general alert case, which every critical depletion alert would match
    // as well. The messages are quoted with their final dots, unlike in the post-mortem.
    if (!d.depletion.empty())
        return "RESOURCE CRISIS IMMINENT: " + join(d.depletion, ", ") + " — " + u64_text(d.initial) +
               " futures currently reachable but window is closing.";
    if (!d.critical_codes.empty())
        return "CRITICAL ALERT [" + join(d.critical_codes, ", ") + "]: " + u64_text(d.initial) +
               " futures available but system integrity at risk — review alerts immediately.";
    if (d.goal_scarce)
        return "Goal-scarce: only " + pct1(d.goal_fraction * 100.0) + "% of futures reach the goal (" +
               u64_text(facts.goal_omega) + " of " + u64_text(d.initial) +
               "). System stable but structurally near goal-loss.";
    // The healthy headline is what is left over, so any new warning has to be tested above it.
    return "System healthy: " + u64_text(d.initial) + " futures maintained across " + u64_text(d.n) +
           " steps — goal reachable throughout.";
}

}  // namespace

Narrative build_narrative(const std::vector<TimelineStep>& timeline, const EngineResult& result,
                          const NarrativeFacts& facts) {
    // Must run first, since every section reads from it; being const, it gives all sections the
    // same figures.
    const Derived d = derive(timeline, result, facts);
    // Kept in a variable because it is both reported as the trajectory and used to choose the
    // chronicle text, so the two cannot disagree.
    const std::string label = trajectory_label(d, facts);

    Narrative out;
    out.headline = headline(result.verdict, d, facts);

    out.pre_mortem.initial_futures = d.initial;
    out.pre_mortem.capacity_utilization_pct = d.capacity_pct;
    out.pre_mortem.dominant_variables = d.dominant;
    out.pre_mortem.binding_constraints_at_start = d.binding_at_start;
    out.pre_mortem.summary = pre_mortem_summary(d, facts);

    out.collapse_chronicle.first_warning_at = d.first_accelerating;
    out.collapse_chronicle.first_critical_at = d.first_critical;
    out.collapse_chronicle.primary_driver = d.driver;
    out.collapse_chronicle.trajectory = label;
    out.collapse_chronicle.corridor_narrowing_rate = d.narrowing_rate;
    out.collapse_chronicle.steps_until_corridor_trap = d.steps_until_trap;
    out.collapse_chronicle.summary = chronicle_summary(label, d, facts);

    out.post_mortem.goal_lost_at = facts.goal_point_of_no_return;
    out.post_mortem.system_collapsed_at = facts.point_of_no_return;
    out.post_mortem.root_cause = d.driver;
    out.post_mortem.was_inevitable = d.inevitable;
    out.post_mortem.recovery_window_existed = facts.goal_omega > 0 && !facts.goal_point_of_no_return;
    out.post_mortem.summary = post_mortem_summary(result.verdict, d, facts);

    out.intervention.intervention_deadline = d.deadline;
    out.intervention.recommended_path_open = false;
    out.intervention.futures_on_best_path = 0.0;
    out.intervention.highest_leverage_variable = d.leverage;
    out.intervention.action = intervention_action(d, facts);
    return out;
}

}  // namespace quorlin
