/*
 * Turns the compiler's state counts and the schema into the search figures and texts of the
 * report. The theoretical space is a product of level counts over the variables, and search_audit
 * sets it beside the counted states to derive the pruned, evaluated and unreachable totals. The
 * audit log and the saving text both read that one SearchAudit, so it has to be built first and
 * their figures agree. The capacity alert takes the dropped-state count directly.
 */
#include "search_audit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/saturate.hpp"
#include "json/number_format.hpp"

namespace quorlin {

namespace {

constexpr std::uint64_t UNBOUNDED_LEVELS = 100;

std::uint64_t level_count(const vibe::VariableDefinition& v) {
    if (!v.min || !v.max) return UNBOUNDED_LEVELS;
    // Bounds 0 and 10 with a step of 0.5 give ceil(20) = 20 steps, hence 21 levels, both ends
    // included. The addition saturates because a wrap to 0 would wipe out the whole product.
    const std::uint64_t steps = to_u64(std::ceil((*v.max - *v.min) / v.discretization));
    return std::max<std::uint64_t>(saturating_add(steps, 1), 1);
}

// The side of the threshold that fails the constraint.
const char* failing_side(const std::optional<vibe::ComparisonOperator>& op) {
    // A constraint without an operator is treated as a lower limit: it fails below its value.
    if (!op) return "<";
    switch (*op) {
        case vibe::ComparisonOperator::Eq: return "==";
        case vibe::ComparisonOperator::Gt: return "<";
        case vibe::ComparisonOperator::Lt: return ">";
        case vibe::ComparisonOperator::Gte: return "<";
        case vibe::ComparisonOperator::Lte: return ">";
    }
    return "<";
}

}  // namespace

std::uint64_t theoretical_space(const vibe::VibeSchema& schema) {
    std::uint64_t t = 1;
    for (const auto& [name, v] : schema.variables) t = saturating_mul(t, level_count(v));
    return t;
}

SearchAudit search_audit(std::uint64_t theoretical, std::uint64_t states, std::uint64_t pruned,
                         std::uint64_t cap_pruned) {
    SearchAudit a;
    a.theoretical = theoretical;
    // The merged prune count feeds the next two figures, so it is set first. T = 1000, 300 states,
    // 50 pruned and 20 dropped at the cap give P = 70, E = 370 and U = 630.
    a.pruned = saturating_add(pruned, cap_pruned);
    a.evaluated = saturating_add(states, a.pruned);
    a.unreachable = theoretical >= a.evaluated ? theoretical - a.evaluated : 0;
    return a;
}

StrategicAuditLog strategic_audit_log(const SearchAudit& audit, std::vector<vibe::AuditSample> samples) {
    StrategicAuditLog log;
    log.total_evaluated = audit.evaluated;
    log.total_pruned = audit.pruned;
    log.theoretical_space = audit.theoretical;
    log.structurally_unreachable = audit.unreachable;
    log.samples = std::move(samples);
    return log;
}

SearchOptimization search_optimization(const vibe::VibeSchema& schema, const SearchAudit& audit) {
    SearchOptimization s;
    for (const auto& c : schema.constraints) {
        if (c.mode != vibe::ConstraintMode::Hard) continue;
        s.dead_zones.push_back(
            DeadZone{c.variable, c.value.value_or(0.0), failing_side(c.op), "100% Deterministic Structural Failure"});
    }
    s.safe_corridors = {"Primary Resilient Trajectory"};
    const double t = static_cast<double>(audit.theoretical);
    // Zero is tested first to avoid dividing by it, and the counts are added as doubles, so their
    // sum cannot wrap. P = 70, U = 630 and T = 1000 give 70 percent.
    const double pct =
        audit.theoretical == 0
            ? 0.0
            : (static_cast<double>(audit.pruned) + static_cast<double>(audit.unreachable)) / t * 100.0;
    std::string& text = s.compute_saving_estimate;
    json::append_fixed_double(text, pct, 4);
    text += "% of ";
    json::append_fixed_double(text, t, 2);
    text += " theoretical states pruned (";
    json::append_u64(text, audit.unreachable);
    text += " structurally unreachable, ";
    json::append_u64(text, audit.pruned);
    text += " infeasible)";
    return s;
}

Alert capacity_overflow_alert(std::uint64_t cap_pruned) {
    Alert a;
    a.code = "CAPACITY_OVERFLOW";
    a.severity = Severity::Warning;
    a.message = "BFS exhausted the 50 000-node graph cap (";
    json::append_u64(a.message, cap_pruned);
    a.message += " states dropped). Ω is a lower bound.";
    a.detail =
        "The compiled state graph hit the complexity ceiling before exhausting all reachable states. Switch to a "
        "schema with coarser discretization, or the engine will automatically upgrade to Monte Carlo estimation "
        "above 5 000 estimated states (Hybrid/Continuous modes).";
    a.theorem = "T21";
    a.type = "capacity_overflow";
    return a;
}

}  // namespace quorlin
