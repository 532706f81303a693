/*
 * Estimates the size of a scenario's state space from its variables and horizon alone, without
 * compiling it. The estimate, capped when there are actions, is compared with two thresholds to
 * choose a mode. That mode then picks the starting trust figures and the alert text, where the
 * score is only printed.
 */
#include "complexity.hpp"

#include <cmath>

#include "json/number_format.hpp"

namespace quorlin {

namespace {

constexpr double UNBOUNDED_LEVELS = 100.0;

// Bounds 0 to 10 with step 3 give ceil(3.33) = 4 levels. Inverted bounds give 1, and so does 0/0
// from equal bounds with a zero step, since fmax drops the NaN.
double level_count(const vibe::VariableDefinition& v) {
    if (!v.min || !v.max) return UNBOUNDED_LEVELS;
    return std::fmax(std::ceil((*v.max - *v.min) / v.discretization), 1.0);
}

}  // namespace

// Two variables with 4 and 100 levels over horizon 10 score 1.4 * 4000 = 5600. With no variables
// the product stays 1 and the score is the horizon.
double raw_complexity_score(const vibe::VibeSchema& schema) {
    double levels = 1.0;
    for (const auto& [name, v] : schema.variables) levels *= level_count(v);
    const double n = static_cast<double>(schema.variables.size());
    return (n * 0.2 + 1.0) * (levels * static_cast<double>(schema.time.horizon));
}

// With actions, that 5600 becomes 4999 and selects Discrete; fmin also turns a NaN score into the
// cap.
double complexity_score(const vibe::VibeSchema& schema) {
    const double score = raw_complexity_score(schema);
    if (schema.actions.empty()) return score;
    return std::fmin(score, ACTION_SCORE_CAP);
}

CalculationMode mode_for_score(double score) {
    if (score < HYBRID_FROM_SCORE) return CalculationMode::Discrete;
    if (score < CONTINUOUS_FROM_SCORE) return CalculationMode::Hybrid;
    return CalculationMode::Continuous;
}

ModeSettings mode_settings(CalculationMode mode) {
    switch (mode) {
        case CalculationMode::Discrete: return {TrustLevel::High, 0.0, 1.0, false};
        case CalculationMode::Hybrid: return {TrustLevel::Medium, 0.05, 0.99, false};
        case CalculationMode::Continuous: return {TrustLevel::Low, 0.15, 0.95, true};
        case CalculationMode::Symbolic: break;
    }
    // Symbolic mode takes its figures from the symbolic estimate, never from
    // this table; the exact figures are a safe default.
    return {TrustLevel::High, 0.0, 1.0, false};
}

// The mode alone decides whether there is an alert, so pass the score that selected it.
std::optional<Alert> complexity_alert(CalculationMode mode, double score) {
    const std::string shown = json::fixed_double(score, 1);
    Alert a;
    a.code = "HIGH_COMPLEXITY";
    a.severity = Severity::Info;
    a.theorem = "T21";
    a.type = "high_complexity";
    if (mode == CalculationMode::Hybrid) {
        a.message = "High Complexity: BFS with dominance pruning (T27).";
        a.detail = "Complexity score (" + shown +
                   ") exceeds 5 000. Running full BFS up to the 50 000-node cap with T27 dominance pruning. "
                   "If BFS completes without hitting the cap, results are exact (trust = High). If the cap is "
                   "hit, the engine upgrades to Symbolic mode.";
        return a;
    }
    if (mode == CalculationMode::Continuous) {
        a.message = "Very High Complexity: Monte Carlo volume estimation (T21).";
        a.detail = "Complexity score (" + shown +
                   ") exceeds 100 000. BFS is impractical; switching to Monte Carlo polytope volume estimation "
                   "(T21). Results are approximate (T22 mixing-time bound applies). Trust level and ε are "
                   "reported per T21.2.";
        return a;
    }
    return std::nullopt;
}

}  // namespace quorlin
