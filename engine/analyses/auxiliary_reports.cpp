#include "analyses/auxiliary_reports.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "common/saturate.hpp"
#include "reachability/amount_search.hpp"

namespace quorlin {

namespace {

constexpr double MISSING_MIN = 0.0;
constexpr double MISSING_MAX = 1'000'000.0;
constexpr double DIRECTION_EPSILON = 1e-10;
constexpr double COLLINEAR_TOLERANCE = 1e-8;

// The first component above 1e-10 in magnitude.
std::optional<std::size_t> leading_component(const std::vector<double>& v) {
    for (std::size_t k = 0; k < v.size(); ++k)
        if (std::fabs(v[k]) > DIRECTION_EPSILON) return k;
    return std::nullopt;
}

// The cost vectors of a graph: one per action, shared by its edges; idle
// edges cost the zero vector.
class EdgeCosts {
public:
    EdgeCosts(const vibe::CompiledGraph& graph, const std::vector<std::string>& resources)
        : graph_(graph), zero_(resources.size(), 0.0) {
        for (const vibe::EdgeAction& action : graph.actions()) {
            std::vector<double> v(resources.size(), 0.0);
            for (std::size_t k = 0; k < resources.size(); ++k) {
                const auto it = action.resource_costs.find(resources[k]);
                if (it != action.resource_costs.end()) v[k] = it->second.as_double().value_or(0.0);
            }
            by_action_.push_back(std::move(v));
        }
    }
    std::size_t width() const { return zero_.size(); }
    const std::vector<double>& of_action(std::uint32_t action) const { return by_action_[action]; }
    const std::vector<double>& of(vibe::EdgeId e) const {
        const std::optional<std::uint32_t> action = graph_.edge(e).action;
        return action ? by_action_[*action] : zero_;
    }

private:
    const vibe::CompiledGraph& graph_;
    std::vector<double> zero_;
    std::vector<std::vector<double>> by_action_;
};

// The direction check over `count` vectors given by `vector_at`.
template <class VectorAt>
std::optional<std::vector<double>> direction_of(std::size_t count, const VectorAt& vector_at) {
    if (count == 0) return std::nullopt;
    const std::optional<std::size_t> lead = leading_component(vector_at(0));
    if (!lead) return std::nullopt;
    std::vector<double> d = vector_at(0);
    const double scale = d[*lead];
    for (double& x : d) x /= scale;

    for (std::size_t e = 1; e < count; ++e) {
        const std::vector<double>& r = vector_at(e);
        const std::optional<std::size_t> j = leading_component(r);
        if (!j) continue;
        const double factor = r[*j] / d[*j];
        for (std::size_t k = 0; k < r.size() && k < d.size(); ++k)
            if (!(std::fabs(r[k] - factor * d[k]) <= COLLINEAR_TOLERANCE)) return std::nullopt;
    }
    return d;
}

// The graph with one cost vector per action (and a zero vector, last, for
// idle moves), every edge a move.
reach::CostVectorGraph cost_vector_graph(const vibe::CompiledGraph& graph, const EdgeCosts& costs) {
    reach::CostVectorGraph out;
    out.state_count = graph.state_count();
    out.width = costs.width();
    const auto idle = static_cast<std::uint32_t>(graph.actions().size());
    for (std::uint32_t a = 0; a < idle; ++a) {
        const std::vector<double>& v = costs.of_action(a);
        out.vectors.insert(out.vectors.end(), v.begin(), v.end());
    }
    out.vectors.resize(out.vectors.size() + out.width, 0.0);
    out.moves.reserve(graph.edge_count());
    for (vibe::StateId s = 0; s < graph.state_count(); ++s)
        for (const vibe::Arc& arc : graph.arcs_from(s))
            out.moves.push_back({s, arc.to, graph.arc_action(arc).value_or(idle)});
    return out;
}

}  // namespace

SensitivityReport sensitivity_from_loop(const TimelineOutcome& timeline, std::uint64_t horizon,
                                        std::uint64_t total_pruned) {
    SensitivityReport r;
    r.primary_culprits = timeline.root_cause_tally;
    double total = 0.0;
    for (const auto& [name, count] : timeline.root_cause_tally) total += static_cast<double>(count);
    for (const auto& [name, count] : timeline.root_cause_tally)
        r.variable_elasticity[name] = total == 0.0 ? 0.0 : -static_cast<double>(count) / total;

    r.mean_thickness =
        horizon > 0 ? timeline.thickness_sum / (static_cast<double>(horizon) + 1.0) : timeline.thickness_sum;
    r.peak_fragility = timeline.max_trajectory_pressure;
    r.max_anisotropy = timeline.max_anisotropy;
    r.total_pruned = total_pruned;
    r.mean_contraction_rate =
        timeline.steps.empty() ? 0.0 : timeline.contraction_rate_sum / static_cast<double>(timeline.steps.size());
    return r;
}

SensitivityReport sensitivity_report(const FinishedRun& run) {
    return sensitivity_from_loop(run.timeline, run.schema.time.horizon,
                                 saturating_add(run.graph.pruned(), run.graph.cap_pruned()));
}

std::optional<std::string> fallback_culprit(const vibe::VibeSchema& schema,
                                            const std::vector<std::string>& dimensions) {
    std::optional<std::string> winner;
    double winner_margin = 0.0;
    for (const std::string& name : dimensions) {
        if (!vibe::is_effect_target(schema, name)) continue;
        const auto it = schema.variables.find(name);
        if (it == schema.variables.end()) continue;
        const vibe::VariableDefinition& v = it->second;
        const double lo = v.min.value_or(MISSING_MIN);
        const double hi = v.max.value_or(MISSING_MAX);
        const double span = hi - lo;
        if (!(span > 1e-9)) continue;
        const std::optional<double> x = v.initial.as_double();
        if (!x) continue;
        const double margin = std::fmin((*x - lo) / span, (hi - *x) / span);
        if (!winner || margin < winner_margin) {
            winner = name;
            winner_margin = margin;
        }
    }
    return winner;
}

void complete_sensitivity(SensitivityReport& report, const vibe::VibeSchema& schema,
                          const std::vector<std::string>& dimensions) {
    if (!report.primary_culprits.empty()) return;
    if (const auto name = fallback_culprit(schema, dimensions)) {
        report.primary_culprits[*name] = 1;
        report.variable_elasticity[*name] = -1.0;
    }
}

std::optional<ImpossibilityProof> impossibility_proof(const TimelineOutcome& timeline,
                                                      const MonotonicityResult& monotonicity, std::uint64_t omega) {
    if (!timeline.point_of_no_return) return std::nullopt;
    const std::uint64_t p = *timeline.point_of_no_return;
    const std::vector<TimelineStep>& steps = timeline.steps;
    const auto step = [&](std::uint64_t t) -> const TimelineStep* {
        return t < steps.size() ? &steps[static_cast<std::size_t>(t)] : nullptr;
    };

    ImpossibilityProof proof;
    const TimelineStep* before = step(p == 0 ? 0 : p - 1);
    const TimelineStep* at = step(p);
    proof.omega_before = before ? before->future_width : omega;
    proof.omega_after = at ? at->future_width : 0;
    proof.collapse_step = p;
    proof.closing_state = timeline.closing_state;
    if (at && at->dominant_root_cause) {
        proof.dominant_constraint = at->dominant_root_cause;
    } else {
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
            if (it->dominant_root_cause) {
                proof.dominant_constraint = it->dominant_root_cause;
                break;
            }
        }
    }
    proof.reproducible = monotonicity.non_increasing();
    proof.structural_sink =
        !steps.empty() && std::all_of(steps.begin(), steps.end(), [](const TimelineStep& s) { return s.kappa > 0.0; });
    return proof;
}

std::optional<std::vector<double>> scalar_direction(const std::vector<std::vector<double>>& costs) {
    return direction_of(costs.size(), [&](std::size_t i) -> const std::vector<double>& { return costs[i]; });
}

std::optional<ParetoAnalysis> pareto_analysis(const vibe::VibeSchema& schema, const vibe::CompiledGraph& graph,
                                               std::optional<std::uint64_t> amount_vector_bytes,
                                               std::optional<std::uint64_t> amount_comparisons) {
    if (schema.resources.size() < 2) return std::nullopt;
    ParetoAnalysis out;
    for (const auto& [name, resource] : schema.resources) {
        out.resource_order.push_back(name);
        out.budget.push_back(resource.initial);
    }
    const EdgeCosts costs(graph, out.resource_order);
    out.scalar_direction =
        direction_of(graph.edge_count(), [&](std::size_t e) -> const std::vector<double>& { return costs.of(e); });
    out.scalar_reducible = out.scalar_direction.has_value();
    const std::vector<bool> reached =
        reach::reachable_within_amounts(cost_vector_graph(graph, costs), graph.initial_id(), out.budget,
                                        amount_vector_bytes, amount_comparisons);
    // Ids are in key order.
    for (vibe::StateId id = 0; id < graph.state_count(); ++id)
        if (reached[id]) out.reachable_states.push_back(graph.key(id));
    return out;
}

}  // namespace quorlin
