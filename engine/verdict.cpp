/*
 * Turns a finished run's timeline and Ω samples into a goal count, late alerts and a closing
 * verdict. The functions share no state; each works from its arguments alone, and only the sort
 * changes what it is given. The result of check_monotonicity feeds monotonicity_alert, which tells
 * real rises from exempt ones by their recorded magnitude.
 */
#include "verdict.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/saturate.hpp"
#include "json/number_format.hpp"

namespace quorlin {

namespace {

constexpr double RISE_TOLERANCE = 1e-10;
// Absolute bound in log2 units, unlike RISE_TOLERANCE, which is in units of Ω itself.
constexpr double PATH_TOLERANCE = 1e-6;

// Shared by two verdicts, so a change of wording shows up in both.
const char* const GOAL_LOST =
    "Goal is no longer reachable. Strategic collapse has occurred even though system remains operational.";

}  // namespace

std::uint64_t final_goal_count(const std::vector<TimelineStep>& timeline, std::uint64_t goal0,
                               CalculationMode mode, std::optional<std::uint64_t> symbolic_omega_est) {
    std::uint64_t largest = 0;
    for (const auto& s : timeline) largest = std::max(largest, s.goal_future_width);
    const bool estimated = mode == CalculationMode::Continuous || mode == CalculationMode::Symbolic;
    // The symbolic estimate is ignored on this path. With goal0 = 10, a peak of 7 and an estimate
    // of 50, Symbolic mode gives 50 and a mode outside these two gives 10; a peak of 12 would give
    // 50 in both.
    if (!estimated && largest <= goal0) return goal0;
    std::uint64_t g = std::max(largest, goal0);
    if (symbolic_omega_est && *symbolic_omega_est != 0) g = std::max(g, *symbolic_omega_est);
    return g;
}

MonotonicityResult check_monotonicity(const std::vector<OmegaSample>& series) {
    MonotonicityResult r;
    // Without a pair to compare, the defaults stand and count as non-increasing. This also keeps
    // front() and back() below off an empty vector.
    if (series.size() <= 1) return r;
    double path_sum = 0.0;
    for (std::size_t i = 0; i + 1 < series.size(); ++i) {
        const OmegaSample& p = series[i];
        const OmegaSample& q = series[i + 1];
        if (q.omega > p.omega + RISE_TOLERANCE) {
            const bool discovery = p.tag == DISCOVERY_TAG || q.tag == DISCOVERY_TAG;
            // Discovery rises are still stored, so non_increasing() turns false for them too; the
            // zero magnitude is what marks them as exempt later.
            r.increases.push_back({p.t, q.t, p.omega, q.omega, discovery ? 0.0 : q.omega - p.omega});
        }
        double term = 0.0;
        // Drops in log2 telescope: 8, 4, 1 gives 1 + 2 = 3, the same as log2(8) - log2(1). A fall
        // to zero is infinite and left out of the sum, and a step from zero adds 0, so 8, 0, 4
        // sums to 0 against an expected 1 and fails the path check.
        if (p.omega > 0.0) term = q.omega > 0.0 ? std::log2(p.omega) - std::log2(q.omega) : std::numeric_limits<double>::infinity();
        if (std::isfinite(term)) path_sum += term;
    }
    const double first = series.front().omega;
    const double last = series.back().omega;
    // A zero at either end has no finite logarithm, so path_independent then keeps its default of
    // true.
    if (first > 0.0 && last > 0.0)
        r.path_independent = std::fabs(path_sum - (std::log2(first) - std::log2(last))) < PATH_TOLERANCE;
    return r;
}

std::optional<Alert> monotonicity_alert(const MonotonicityResult& result) {
    // A result that fails only the path check, with no recorded rise, raises no alert.
    if (result.non_increasing() || result.increases.empty()) return std::nullopt;
    const std::uint64_t total = result.increases.size();
    const std::uint64_t real = static_cast<std::uint64_t>(std::count_if(
        result.increases.begin(), result.increases.end(), [](const OmegaIncrease& i) { return i.magnitude > 0.0; }));
    const std::uint64_t exempt = total - real;
    Alert a;
    // One real rise is enough for the warning; the Info alert needs every rise to be exempt.
    if (real > 0) {
        a.code = "TEMPORAL_INCONSISTENCY";
        a.severity = Severity::Warning;
        a.message = "Monotonicity violation detected in simulation timeline (";
        json::append_u64(a.message, real);
        a.message += " real, ";
        json::append_u64(a.message, exempt);
        a.message += " discovery-exempt).";
        std::string d = "Found ";
        json::append_u64(d, total);
        d += " structural inconsistencies (T24). ";
        json::append_u64(d, real);
        d += " are genuine Ω increases (possible model drift or measurement error). ";
        json::append_u64(d, exempt);
        d += " occurred at discovery-event steps (T23 — legal anti-decay; recorded with magnitude=0).";
        a.detail = std::move(d);
        a.theorem = "T24";
        a.type = "temporal_inconsistency";
    } else {
        a.code = "DISCOVERY_EVENTS_DETECTED";
        a.severity = Severity::Info;
        a.message = "T23: ";
        json::append_u64(a.message, exempt);
        a.message += " discovery event(s) increased Ω — T24 monotonicity exempted.";
        a.detail =
            "Ω increased at one or more steps due to registered discovery events (T23). These are legitimate "
            "anti-decay events, not model errors. T6 persistence guarantees remain intact for non-discovery steps.";
        a.theorem = "T23";
        a.type = "discovery_event";
    }
    return a;
}

std::optional<Alert> trivially_satisfied_alert(const std::vector<TimelineStep>& timeline, std::uint64_t omega) {
    // An empty timeline would pass the loop below without a single comparison and raise the alert.
    if (timeline.empty() || omega < 2) return std::nullopt;
    for (const auto& s : timeline)
        if (s.goal_future_width != s.future_width) return std::nullopt;
    Alert a;
    a.code = "GOAL_TRIVIALLY_SATISFIED";
    a.severity = Severity::Warning;
    a.message = "Goal conditions are trivially satisfied — all reachable states meet the goal throughout the "
                "entire horizon.";
    a.detail =
        "The goal thresholds are never binding: either the initial state already satisfies the goal and no "
        "action/transition can violate it, or critical variables are static (dead variables). This scenario "
        "cannot detect a real crisis. Tighten goal thresholds or add transitions that can move goal variables "
        "below the threshold.";
    a.theorem = "T29";
    a.type = "goal_trivially_satisfied";
    return a;
}

void sort_alerts(std::vector<Alert>& alerts) {
    std::stable_sort(alerts.begin(), alerts.end(), [](const Alert& a, const Alert& b) {
        // Relies on more severe levels comparing greater. Alerts equal in both severity and code
        // keep their incoming order.
        if (a.severity != b.severity) return a.severity > b.severity;
        return a.code < b.code;
    });
}

Verdict choose_verdict(std::uint64_t goal_omega, std::uint64_t omega, bool goal_point_of_no_return) {
    // Tested first, so the point-of-no-return flag matters only while some goal count remains.
    if (goal_omega == 0) {
        if (omega == 0)
            return {"impossible", "System collapse is structurally inevitable. No viable physical futures remain."};
        return {"useless_but_valid", GOAL_LOST};
    }
    if (goal_point_of_no_return) return {"goal_impossible", GOAL_LOST};
    // The bands change only the recommendation, not the verdict: 5 is critically constrained, 6 is
    // low optionality and 21 is stable.
    if (omega >= 1 && omega <= 5) return {"possible", "Critically constrained: PNR is imminent."};
    if (omega >= 6 && omega <= 20) return {"possible", "Low optionality: systemic fragility detected."};
    return {"possible", "Trajectory is stable. Goal reachability confirmed."};
}

}  // namespace quorlin
