/*
 * Derives the trust figures of a symbolic run from its reachability estimate and words the alert
 * that explains them. The settings come first, because the alert prints the epsilon they carry
 * instead of working it out again. Both read the same estimate, so an Ω estimate of 0 gives high
 * trust here and the upper end 0 in the alert's interval.
 */
#include "symbolic/symbolic_mode.hpp"

#include <cmath>
#include <string>

#include "json/number_format.hpp"

namespace quorlin::symbolic {

namespace {

using json::u64_text;

constexpr double BASE_EPSILON = 0.05;
constexpr double MAX_EPSILON = 0.3;

// The widest variable range, at least 1.
double widest_range(const vibe::VibeSchema& schema) {
    // Starting at 1 keeps the later division by this range away from zero and stops narrow
    // variables from inflating epsilon. fmax also skips a range that is not a number.
    double r = 1.0;
    for (const auto& [name, v] : schema.variables) r = std::fmax(r, v.max.value_or(1.0) - v.min.value_or(0.0));
    return r;
}

}  // namespace

ModeSettings symbolic_mode_settings(const vibe::VibeSchema& schema, const SymbolicEstimate& estimate) {
    if (estimate.omega_est == 0) return {TrustLevel::High, 0.0, 1.0, true};
    // fmin keeps the cap when eta is not a number.
    const double epsilon = std::fmin(estimate.hausdorff_bound / widest_range(schema) + BASE_EPSILON, MAX_EPSILON);
    // With eta = 1 and a widest range of 10, epsilon is 0.1 + 0.05 = 0.15; with eta = 5 the sum
    // 0.55 is cut to 0.3.
    return {TrustLevel::Medium, epsilon, 0.95, true};
}

Alert symbolic_mode_alert(const vibe::VibeSchema& schema, const SymbolicEstimate& estimate,
                          std::uint64_t cap_pruned, double epsilon) {
    Alert a;
    a.code = "SYMBOLIC_MODE_ACTIVE";
    a.severity = Severity::Info;
    a.theorem = "T_symbolic";
    a.type = "symbolic_mode";
    a.message = "Symbolic interval reachability activated (" + u64_text(schema.variables.size()) + " variables, " +
                u64_text(schema.actions.size()) + " actions, " + json::fixed_double(raw_complexity_score(schema), 2) +
                " theoretical states).";
    // Formatted once because the detail can quote eta twice, and both places must show the same
    // digits.
    const std::string eta = json::fixed_double(estimate.hausdorff_bound, 3);
    std::string detail = "BFS exhausted the 50 000-node cap (" + u64_text(cap_pruned) +
                         " states dropped). The engine switched to zonotope symbolic reachability: forward interval "
                         "propagation over " +
                         u64_text(schema.time.horizon) +
                         " horizon steps. Soundness: if goal ∩ zonotope = ∅ the goal is DEFINITELY unreachable "
                         "(trust = High). If goal ∩ zonotope ≠ ∅ the goal MAY be reachable (trust = Medium, ε = " +
                         json::fixed_double(epsilon, 2) + "). Ω interval: [" +
                         (estimate.center_path_witness ? "1" : "0") + ", " + u64_text(estimate.omega_est) +
                         "] (lower = center-path witness, upper = zonotope hull). Hausdorff bound η = " + eta +
                         ". BFS graph retained for T28 path planning.";
    // The two notes are independent: either, both or neither may follow the main text, each
    // bringing its own leading space.
    if (estimate.midpoint_approximated) detail += " [Variable-reference effects approximated via midpoint.]";
    if (estimate.order_reductions > 0)
        detail += " [Box order reduction applied " + u64_text(estimate.order_reductions) + " time(s), η = " + eta +
                  ".]";
    a.detail = std::move(detail);
    return a;
}

}  // namespace quorlin::symbolic
