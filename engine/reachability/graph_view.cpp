/*
 * Evaluates the time windows of edge slots once per time step, and folds each run of parallel
 * edges into one flag and one cost, so that searches filter arcs by table lookup. Restricting a
 * view copies these tables and adds removal marks, which the edge, node and arc queries check as
 * well.
 */
#include "reachability/graph_view.hpp"

#include <cmath>
#include <limits>

#include "common/cancellation.hpp"

namespace quorlin::reach {

GraphView build_view(const vibe::CompiledGraph& graph, std::uint64_t t) {
    GraphView view(graph, t);
    view.slot_active_.resize(graph.slot_count());
    for (std::uint32_t slot = 0; slot < graph.slot_count(); ++slot) {
        view.slot_active_[slot] = graph.slot_window(slot).contains(t) ? 1 : 0;
    }
    view.run_active_.assign(graph.run_count(), 0);
    view.run_cost_.assign(graph.run_count(), std::numeric_limits<double>::quiet_NaN());
    for (std::uint32_t run = 0; run < graph.run_count(); ++run) {
        if (run % 1024 == 0) poll_cancellation();
        double least = std::numeric_limits<double>::quiet_NaN();
        for (const std::uint32_t slot : graph.run_slots(run)) {
            if (view.slot_active_[slot] == 0) continue;
            view.run_active_[run] = 1;
            const double cost = graph.slot_cost(slot);
            // The negated comparison lets the first real cost replace the initial NaN, as `NaN <=
            // cost` is false; after that only a smaller cost gets in. Active costs NaN, 5, 3 leave
            // 3.
            if (!std::isnan(cost) && !(least <= cost)) least = cost;
        }
        view.run_cost_[run] = least;
    }
    return view;
}

GraphView without_states(const GraphView& view, std::span<const StateId> removed) {
    GraphView out = view;
    const std::size_t n = view.graph().state_count();
    // Allocated only when the view has no marks yet, so restricting a restricted view adds to the
    // earlier removals.
    if (out.removed_.empty()) out.removed_.assign(n, 0);
    for (const StateId id : removed) {
        if (id < n) out.removed_[id] = 1;
    }
    return out;
}

bool GraphView::edge_active(EdgeId id) const {
    const vibe::GraphEdge e = graph_->edge(id);
    if (!graph_->edge_window(e).contains(time_)) return false;
    return removed_.empty() || (removed_[e.from] == 0 && removed_[e.to] == 0);
}

std::vector<EdgeId> GraphView::active_edges() const {
    std::vector<EdgeId> out;
    const std::size_t count = graph_->edge_count();
    for (EdgeId e = 0; e < count; ++e) {
        if (edge_active(e)) out.push_back(e);
    }
    return out;
}

std::vector<StateId> GraphView::active_nodes() const {
    std::vector<StateId> out;
    for (StateId id = 0; id < graph_->state_count(); ++id) {
        if (node_active(id)) out.push_back(id);
    }
    return out;
}

std::vector<vibe::Arc> GraphView::adjacency(StateId from) const {
    std::vector<vibe::Arc> out;
    for (const vibe::Arc& arc : graph_->arcs_from(from)) {
        if (!arc_active(from, arc)) continue;
        // An active run may still hold inactive slots, so each is tested again; removed ends were
        // already ruled out by `arc_active`.
        for (const std::uint32_t slot : graph_->arc_slots(arc))
            if (slot_active_[slot] != 0) out.push_back({arc.to, slot});
    }
    return out;
}

}  // namespace quorlin::reach
