#include "analyses/auxiliary_reports.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <utility>

#include "common/cancellation.hpp"
#include "common/huge_pages.hpp"
#include "common/saturate.hpp"
#include "reachability/amount_search.hpp"

namespace quorlin {

namespace {

constexpr double MISSING_MIN = 0.0;
constexpr double MISSING_MAX = 1'000'000.0;
constexpr double DIRECTION_EPSILON = 1e-10;
constexpr double COLLINEAR_TOLERANCE = 1e-8;

// Cost vectors kept sparse: per row the resources (columns, ascending) it
// charges with an amount other than 0.0. A scenario may list many resources
// and many actions that each charge a few of them.
struct SparseRows {
    std::size_t width = 0;
    std::vector<std::size_t> offsets{0};  // row r holds entries offsets[r] .. offsets[r + 1]
    std::vector<std::uint32_t> columns;
    std::vector<double> values;

    std::size_t rows() const { return offsets.size() - 1; }
    std::span<const std::uint32_t> columns_of(std::size_t r) const {
        return {columns.data() + offsets[r], columns.data() + offsets[r + 1]};
    }
    std::span<const double> values_of(std::size_t r) const {
        return {values.data() + offsets[r], values.data() + offsets[r + 1]};
    }
    void add(std::uint32_t column, double value) {
        // -0.0 stays: the direction shows its sign.
        if (value == 0.0 && !std::signbit(value)) return;
        columns.push_back(column);
        values.push_back(value);
    }
    void end_row() { offsets.push_back(columns.size()); }
};

// One row per action of the graph; idle moves charge nothing.
SparseRows action_costs(const vibe::CompiledGraph& graph, const std::vector<std::string>& resources) {
    SparseRows out;
    out.width = resources.size();
    for (const vibe::EdgeAction& action : graph.actions()) {
        // Both sides are in ascending name order: one merge per action.
        auto next = resources.begin();
        for (const auto& [name, amount] : action.resource_costs) {
            poll_cancellation();
            next = std::lower_bound(next, resources.end(), name);
            if (next == resources.end()) break;
            if (*next == name)
                out.add(static_cast<std::uint32_t>(next - resources.begin()), amount.as_double().value_or(0.0));
        }
        out.end_row();
    }
    return out;
}

// The first entry above 1e-10 in magnitude.
std::optional<std::size_t> leading_entry(std::span<const double> values) {
    for (std::size_t i = 0; i < values.size(); ++i)
        if (std::fabs(values[i]) > DIRECTION_EPSILON) return i;
    return std::nullopt;
}

// The direction check over sparse rows: row `first` gives the direction,
// then every row flagged in `checked` must be its multiple within 1e-8 in
// every component. Components where both rows hold nothing always pass
// (0 - f * 0 = 0 for a finite factor f; a factor that is not finite already
// fails at the leading component), so a row is compared on its own entries
// and on the largest direction component it does not charge.
std::optional<std::vector<double>> sparse_direction(const SparseRows& rows, std::size_t first,
                                                    const std::vector<bool>& checked) {
    const std::optional<std::size_t> lead = leading_entry(rows.values_of(first));
    if (!lead) return std::nullopt;
    std::vector<double> d(rows.width, 0.0);
    const std::span<const std::uint32_t> first_columns = rows.columns_of(first);
    const std::span<const double> first_values = rows.values_of(first);
    for (std::size_t i = 0; i < first_columns.size(); ++i) d[first_columns[i]] = first_values[i];
    const double scale = first_values[*lead];
    for (double& x : d) x /= scale;

    // The direction's charged components, largest magnitude first (NaN first).
    std::vector<std::uint32_t> by_size(first_columns.begin(), first_columns.end());
    const auto magnitude = [&](std::uint32_t k) {
        return std::isnan(d[k]) ? std::numeric_limits<double>::infinity() : std::fabs(d[k]);
    };
    std::stable_sort(by_size.begin(), by_size.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return magnitude(a) > magnitude(b); });

    const auto passes = [](double r, double f, double dk) { return std::fabs(r - f * dk) <= COLLINEAR_TOLERANCE; };
    for (std::size_t row = 0; row < rows.rows(); ++row) {
        poll_cancellation();
        if (!checked[row]) continue;
        const std::span<const std::uint32_t> columns = rows.columns_of(row);
        const std::span<const double> values = rows.values_of(row);
        const std::optional<std::size_t> j = leading_entry(values);
        if (!j) continue;
        const double factor = values[*j] / d[columns[*j]];
        for (std::size_t i = 0; i < columns.size(); ++i)
            if (!passes(values[i], factor, d[columns[i]])) return std::nullopt;
        // The largest direction component this row does not charge.
        for (const std::uint32_t k : by_size) {
            if (std::binary_search(columns.begin(), columns.end(), k)) continue;
            if (!passes(0.0, factor, d[k])) return std::nullopt;
            break;
        }
    }
    return d;
}

// The graph for the multi-resource search, over the moves that leave their
// state and the resources their actions charge. A move back into its own
// state never reaches anything new (amounts only shrink), and a resource no
// such move charges never changes: its amount only matters when it blocks
// every move, which the caller settles. One cost vector per action on some
// such move, in action order, then a zero vector for idle moves.
reach::CostVectorGraph cost_vector_graph(const vibe::CompiledGraph& graph, const SparseRows& costs,
                                         const std::vector<bool>& moving, const std::vector<std::uint32_t>& charged) {
    std::vector<std::uint32_t> position(costs.width, 0);
    for (std::size_t i = 0; i < charged.size(); ++i) position[charged[i]] = static_cast<std::uint32_t>(i);
    reach::CostVectorGraph out;
    out.state_count = graph.state_count();
    out.width = charged.size();
    std::vector<std::uint32_t> vector_of(costs.rows(), 0);
    std::uint32_t count = 0;
    for (std::uint32_t a = 0; a < costs.rows(); ++a)
        if (moving[a]) vector_of[a] = count++;
    const std::uint32_t idle = count;
    out.vectors.assign((std::size_t{idle} + 1) * out.width, 0.0);
    for (std::uint32_t a = 0; a < costs.rows(); ++a) {
        poll_cancellation();
        if (!moving[a]) continue;
        const std::span<const std::uint32_t> columns = costs.columns_of(a);
        const std::span<const double> values = costs.values_of(a);
        for (std::size_t i = 0; i < columns.size(); ++i)
            out.vectors[std::size_t{vector_of[a]} * out.width + position[columns[i]]] = values[i];
    }
    // The moves that leave their state (a run of parallel edges is several).
    std::size_t leaving = 0;
    for (vibe::StateId s = 0; s < graph.state_count(); ++s)
        for (const vibe::Arc& arc : graph.arcs_from(s))
            if (arc.to != s) leaving += graph.arc_slots(arc).size();
    out.moves.reserve(leaving);
    advise_huge_pages(out.moves);
    for (vibe::StateId s = 0; s < graph.state_count(); ++s) {
        poll_cancellation();
        for (const vibe::Arc& arc : graph.arcs_from(s)) {
            if (arc.to == s) continue;
            for (const std::uint32_t slot : graph.arc_slots(arc)) {
                const std::optional<std::uint32_t> a = graph.slot_action(slot);
                out.moves.push_back({s, arc.to, a ? vector_of[*a] : idle});
            }
        }
    }
    return out;
}

SparseRows dense_rows(const std::vector<std::vector<double>>& vectors) {
    SparseRows out;
    out.width = vectors.empty() ? 0 : vectors.front().size();
    for (const std::vector<double>& v : vectors) {
        for (std::size_t k = 0; k < v.size() && k < out.width; ++k) out.add(static_cast<std::uint32_t>(k), v[k]);
        out.end_row();
    }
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
    if (costs.empty()) return std::nullopt;
    return sparse_direction(dense_rows(costs), 0, std::vector<bool>(costs.size(), true));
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
    const SparseRows costs = action_costs(graph, out.resource_order);

    // The direction comes from the first edge; every action on some edge
    // is compared with it once (idle edges cost nothing and always pass).
    // The amount search needs only the actions on moves that leave their
    // state. The edges of a run are looked at once per run.
    std::vector<bool> on_edges(costs.rows(), false);
    std::vector<bool> moving(costs.rows(), false);
    const auto mark = [&](std::uint32_t slot, bool leaves) {
        if (const auto a = graph.slot_action(slot)) {
            on_edges[*a] = true;
            if (leaves) moving[*a] = true;
        }
    };
    std::vector<std::uint8_t> run_use(graph.run_count(), 0);  // 1: on an arc; 3: on one that leaves its state
    for (vibe::StateId s = 0; s < graph.state_count(); ++s) {
        poll_cancellation();
        for (const vibe::Arc& arc : graph.arcs_from(s)) {
            if (vibe::CompiledGraph::is_run(arc.slot))
                run_use[arc.slot & ~vibe::CompiledGraph::RUN_BIT] |= arc.to != s ? 3 : 1;
            else
                mark(arc.slot, arc.to != s);
        }
    }
    for (std::uint32_t run = 0; run < graph.run_count(); ++run) {
        poll_cancellation();
        if (run_use[run] != 0)
            for (const std::uint32_t slot : graph.run_slots(run)) mark(slot, run_use[run] == 3);
    }
    if (graph.edge_count() > 0) {
        if (const std::optional<std::uint32_t> first = graph.edge(0).action)
            out.scalar_direction = sparse_direction(costs, *first, on_edges);
    }
    out.scalar_reducible = out.scalar_direction.has_value();

    // Resources no such action charges only matter when their amount blocks
    // every move (negative or NaN).
    std::vector<bool> is_charged(costs.width, false);
    for (std::uint32_t a = 0; a < costs.rows(); ++a)
        if (moving[a])
            for (const std::uint32_t k : costs.columns_of(a)) is_charged[k] = true;
    std::vector<std::uint32_t> charged;
    std::vector<double> charged_amounts;
    bool blocked = false;
    for (std::uint32_t k = 0; k < costs.width; ++k) {
        if (is_charged[k]) {
            charged.push_back(k);
            charged_amounts.push_back(out.budget[k]);
        } else if (!(0.0 <= out.budget[k])) {
            blocked = true;
        }
    }
    std::vector<bool> reached(graph.state_count(), false);
    reached[graph.initial_id()] = true;
    if (!blocked)
        reached = reach::reachable_within_amounts(cost_vector_graph(graph, costs, moving, charged), graph.initial_id(),
                                                  charged_amounts, amount_vector_bytes, amount_comparisons);
    // Ids are in key order.
    for (vibe::StateId id = 0; id < graph.state_count(); ++id) {
        poll_cancellation();
        if (reached[id]) out.reachable_states.push_back(graph.key(id));
    }
    return out;
}

}  // namespace quorlin
