// The compiled graph as seen at one time step.
//
// A view is a filter over its graph, not a copy: at step t a node takes part
// when its window contains t, an edge when its own window does (its action's
// window; idle moves always), whatever its end nodes. A restricted view also
// removes chosen states together with every edge that touches them.
//
// The adjacency the searches walk is the graph's, built once per graph
// (grouped by source, ordered by target key, parallel edges in creation
// order); a view only skips the arcs it excludes, so every search on every
// view of a graph reuses it. An arc holding a run of parallel edges is
// active when one of them is, at the least cost among them (`arc_cost`). A view refers to its graph, which must outlive
// it; views are immutable and may be shared between threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vibe/compiler.hpp"

namespace quorlin::reach {

using vibe::EdgeId;
using vibe::StateId;

class GraphView {
public:
    const vibe::CompiledGraph& graph() const { return *graph_; }
    std::uint64_t time() const { return time_; }

    bool node_active(StateId id) const {
        return (removed_.empty() || removed_[id] == 0) && graph_->node_window(id).contains(time_);
    }
    bool edge_active(EdgeId id) const;
    bool slot_active(std::uint32_t slot) const { return slot_active_[slot] != 0; }
    // Whether an arc leaving `from` takes part: for a run of parallel edges,
    // whether one of them does.
    bool arc_active(StateId from, const vibe::Arc& arc) const {
        if (vibe::CompiledGraph::is_run(arc.slot)) {
            if (run_active_[arc.slot & ~vibe::CompiledGraph::RUN_BIT] == 0) return false;
        } else if (slot_active_[arc.slot] == 0) {
            return false;
        }
        return removed_.empty() || (removed_[from] == 0 && removed_[arc.to] == 0);
    }
    // What an active arc costs a search: its edge's cost or, for a run, the
    // least cost of its active edges that is not NaN (NaN when all are).
    // Relaxing the target once with it is what relaxing it with each edge
    // in turn leaves, and it is negative exactly when one of them is.
    double arc_cost(const vibe::Arc& arc) const {
        if (vibe::CompiledGraph::is_run(arc.slot)) return run_cost_[arc.slot & ~vibe::CompiledGraph::RUN_BIT];
        return graph_->slot_cost(arc.slot);
    }

    // The active edges in graph order, and the active nodes in key order.
    std::vector<EdgeId> active_edges() const;
    std::vector<StateId> active_nodes() const;
    // The active edges leaving `from`, ordered by target key (parallel ones
    // in creation order), each as an arc of its own slot.
    std::vector<vibe::Arc> adjacency(StateId from) const;

private:
    friend GraphView build_view(const vibe::CompiledGraph& graph, std::uint64_t t);
    friend GraphView without_states(const GraphView& view, std::span<const StateId> removed);

    GraphView(const vibe::CompiledGraph& graph, std::uint64_t t) : graph_(&graph), time_(t) {}

    const vibe::CompiledGraph* graph_;
    std::uint64_t time_;
    std::vector<std::uint8_t> slot_active_;  // per edge slot of the graph
    std::vector<std::uint8_t> run_active_;   // per run of the graph: one of its slots is active
    std::vector<double> run_cost_;           // per run: see `arc_cost`
    std::vector<std::uint8_t> removed_;      // per state; empty when none is removed
};

GraphView build_view(const vibe::CompiledGraph& graph, std::uint64_t t);
GraphView build_view(const vibe::CompiledGraph&& graph, std::uint64_t t) = delete;

// The same view without the given states and every edge that touches them.
// Ids beyond the graph are ignored.
GraphView without_states(const GraphView& view, std::span<const StateId> removed);

}  // namespace quorlin::reach
