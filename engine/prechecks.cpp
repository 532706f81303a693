/*
 * Screens a schema for structural trouble and settles the budget the searches run under. The
 * functions share no state: each reads the schema and returns its findings, so the caller decides
 * whether to stop or go on. In run_engine the negative-cost check comes first and ends the run
 * with its own result, while the inert-variable and depletion findings are only added to the
 * alerts. Budget choice and depletion both rest on one per-resource digest of what actions charge.
 * Transitions and discovery edges play no part in that digest.
 */
#include "prechecks.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_map>

#include "common/saturate.hpp"
#include "json/number_format.hpp"

namespace quorlin {

namespace {

// Serves two meanings: no positive cost found for a resource, and an unlimited budget.
constexpr double INF = std::numeric_limits<double>::infinity();

void append_fixed2(std::string& out, double v) { json::append_fixed_double(out, v, 2); }

// What the actions charge, by resource name, gathered in one pass over
// their cost maps: look-ups per resource then cost one hash probe instead of
// one search per action.
struct Charge {
    double cheapest_positive = INF;  // the smallest cost above 0
};

// The keys are views of names held by the schema's actions, so the map must not outlive the
// schema. A resource listed only at cost 0 still gets an entry, with its cheapest cost left at
// INF: presence means "named by an action", not "costs something".
std::unordered_map<std::string_view, Charge> charges_by_resource(const vibe::VibeSchema& schema) {
    std::unordered_map<std::string_view, Charge> out;
    for (const auto& action : schema.actions) {
        for (const auto& [resource, amount] : action.cost) {
            Charge& c = out[resource];
            if (amount > 0.0 && amount < c.cheapest_positive) c.cheapest_positive = amount;
        }
    }
    return out;
}

}  // namespace

// Must pass before any reachability search: run_engine's search helper treats a failed search as a
// broken invariant and throws.
std::optional<std::string> cost_algebra_violation(const vibe::VibeSchema& schema) {
    for (const auto& action : schema.actions) {
        for (const auto& [resource, amount] : action.cost) {
            if (amount < 0.0)
                return "Theorem 2 Violation: Action '" + action.name + "' has negative cost for resource '" +
                       resource + "'.";
        }
    }
    if (!schema.theorem_inputs) return std::nullopt;
    for (const auto& event : schema.theorem_inputs->discovery_events) {
        for (const auto& edge : event.new_edges) {
            if (edge.cost < 0.0)
                return "Theorem 2 Violation: Discovery edge " + edge.from + "->" + edge.to + " has negative cost " +
                       json::message_double(edge.cost) + ".";
        }
    }
    return std::nullopt;
}

// Built from scratch, so alerts and audit figures the run gathered earlier are not carried over.
EngineResult cost_algebra_error_result(std::string_view violation, CalculationMode mode) {
    EngineResult r;
    r.verdict = "error";
    r.recommendation = "System algebra violation detected. Costs must be non-negative (Theorem 2).";
    Alert a;
    a.code = "MONOTONICITY_VIOLATION";
    a.severity = Severity::Critical;
    a.message = std::string(violation);
    a.detail = "The defined cost algebra allows for negative-cost cycles or arbitrage, violating Theorem 2 "
               "(Assumption 2.0).";
    a.theorem = "T2";
    a.type = "cost_algebra_validation";
    r.alerts.push_back(std::move(a));
    r.calculation_mode = mode;
    r.trust_level = TrustLevel::Undecidable;
    r.is_approximate = false;
    r.error_bounds = ErrorBounds{0.0, 0.0};
    return r;
}

std::vector<Alert> dead_variable_alerts(const vibe::VibeSchema& schema) {
    std::set<std::string_view> moved;
    // Only the presence of a name counts; an effect that leaves the value unchanged still marks
    // its variable as moved.
    for (const auto& action : schema.actions)
        for (const auto& [name, effect] : action.effects) moved.insert(name);
    for (const auto& transition : schema.transitions)
        for (const auto& [name, effect] : transition.effects) moved.insert(name);

    std::vector<Alert> alerts;
    for (const auto& [name, variable] : schema.variables) {
        if (moved.contains(name)) continue;
        Alert a;
        a.code = "DEAD_VARIABLE";
        a.severity = Severity::Warning;
        a.message = "Variable `" + name + "` has no action or transition effects — structurally inert.";
        a.detail = "`" + name +
                   "` is defined with bounds but never modified by any action or transition. It inflates the "
                   "constraint geometry without contributing to Ω dynamics. Remove it or add at least one effect "
                   "to make it load-bearing.";
        a.theorem = "T8";
        a.type = "dead_variable";
        alerts.push_back(std::move(a));
    }
    return alerts;
}

double resolve_budget(const vibe::VibeSchema& schema, std::optional<double> budget) {
    if (budget) return *budget;
    std::optional<double> largest;
    const auto charges = charges_by_resource(schema);
    for (const auto& [name, resource] : schema.resources) {
        const bool paid = charges.contains(name);
        // NaN never wins the maximum.
        if (paid && (!largest || resource.initial > *largest || std::isnan(*largest))) largest = resource.initial;
    }
    // With a=5 unpaid and b=3 paid, the budget is 3. With b=0 the test fails and the first
    // resource, a, gives 5, although no action pays with it.
    if (largest && *largest > 0.0 && std::isfinite(*largest)) return *largest;
    if (schema.resources.empty()) return INF;
    return schema.resources.begin()->second.initial;
}

std::vector<Alert> depletion_alerts(const vibe::VibeSchema& schema) {
    std::vector<Alert> alerts;
    const std::uint64_t horizon = schema.time.horizon;
    const double h_steps = static_cast<double>(horizon);
    const auto charges = charges_by_resource(schema);
    for (const auto& [name, resource] : schema.resources) {
        // Written as a negation so that a NaN bound skips the resource too.
        if (!(resource.initial > resource.min)) continue;
        const double headroom = resource.initial - resource.min;
        const auto charge = charges.find(name);
        const double cheapest = charge == charges.end() ? INF : charge->second.cheapest_positive;
        // An INF cheapest cost must be ruled out first: finite headroom divided by it is 0, which
        // would pass as depletion at once.
        if (!std::isfinite(cheapest) || !(headroom / cheapest <= h_steps)) continue;
        // Whole payments only: headroom 10 at cost 3 gives 3 steps.
        const std::uint64_t steps = to_u64(std::floor(headroom / cheapest));
        Alert a;
        a.code = "RESOURCE_DEPLETION_RISK";
        // Those 3 steps are critical for horizon 10 (3 < 5) but a warning for horizon 4 (3 < 2
        // fails). Horizon 1 halves to 0, so it can only warn.
        a.severity = steps < (horizon >> 1) ? Severity::Critical : Severity::Warning;
        a.message = "Resource `" + name + "` may deplete within the ";
        json::append_u64(a.message, horizon);
        a.message += "-step horizon (~";
        json::append_u64(a.message, steps);
        a.message += " steps).";
        std::string d = "Initial ";
        append_fixed2(d, resource.initial);
        d += ", min ";
        append_fixed2(d, resource.min);
        d += ", headroom ";
        append_fixed2(d, headroom);
        d += ". At minimum per-action cost ";
        append_fixed2(d, cheapest);
        d += ", `" + name + "` exhausts in ";
        json::append_u64(d, steps);
        d += " steps — inside the ";
        json::append_u64(d, horizon);
        d += "-step horizon. Depletion is invisible to Ω unless `" + name + "` is linked to a variable constraint.";
        a.detail = std::move(d);
        a.theorem = "T9";
        a.type = "resource_depletion";
        alerts.push_back(std::move(a));
    }
    return alerts;
}

}  // namespace quorlin
