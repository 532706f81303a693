// The compiled state graph and the compiler that builds it.
//
// `compile_schema` explores breadth-first from the initial state (stored
// unsnapped), one successor per action whose preconditions hold plus the idle
// step, each successor snapped to the grid; it stores at most GRAPH_NODE_CAP
// states and counts dropped successors in `cap_pruned`. A state taken from
// the queue that breaks a hard constraint is counted in `pruned`, sampled
// (at most MAX_AUDIT_SAMPLES) and not expanded.
//
// States are dense ids 0 .. state_count() - 1 numbered in ascending byte
// order of their key texts, the graph's state order: comparing ids compares
// keys. Key texts are rebuilt from the stored cells on request.
// Edges keep creation order; `arcs_from` is the adjacency of every edge,
// grouped by source and ordered by target key (parallel edges in creation
// order), built once per graph. Action edges carry their action's validity
// window and costs; idle edges are always valid and cost nothing. Edges and
// arcs are compact: what they share (cost, action) sits in a small slot
// table, and an edge is only the index of its arc (12 bytes per edge in all).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "vibe/audit_sample.hpp"
#include "vibe/key_interner.hpp"
#include "vibe/schema.hpp"
#include "vibe/state.hpp"

namespace quorlin::vibe {

inline constexpr std::size_t GRAPH_NODE_CAP = 50'000;
inline constexpr std::size_t MAX_AUDIT_SAMPLES = 10;

using StateId = std::uint32_t;
using EdgeId = std::size_t;

// The steps at which a node or an edge takes part: valid_from <= t and,
// when there is an end, t < valid_until.
struct Window {
    std::uint64_t valid_from = 0;
    std::optional<std::uint64_t> valid_until;
    bool contains(std::uint64_t t) const { return valid_from <= t && (!valid_until || t < *valid_until); }
    friend bool operator==(const Window&, const Window&) = default;
};

// What action edges copy from their action.
struct EdgeAction {
    Window window;
    std::map<std::string, json::Value> resource_costs;  // non-finite amounts as null
};

// One edge as the consumers see it.
struct GraphEdge {
    StateId from = 0;
    StateId to = 0;
    double cost = 0.0;                    // primary-resource cost; 0 for idle moves
    std::optional<std::uint32_t> action;  // index into `actions()`; none for an idle move
};

// One entry of the adjacency: the target and the edge's slot, which gives
// its cost and action (`arc_cost`, `arc_action`, `slot_window`).
struct Arc {
    StateId to = 0;
    std::uint32_t slot = 0;
};

class CompiledGraph {
public:
    class Builder;

    std::size_t state_count() const { return interner_.size(); }
    StateId initial_id() const { return initial_id_; }

    // The key text of a state.
    std::string key(StateId id) const;
    void append_key(std::string& out, StateId id) const;
    std::optional<StateId> find(std::string_view key) const;

    Window node_window(StateId id) const {
        return node_windows_.empty() ? Window{} : node_windows_[id];
    }

    const VariableTable& variables() const { return *table_; }
    const std::shared_ptr<const VariableTable>& variable_table() const { return table_; }
    std::span<const Cell> cells(StateId id) const { return interner_.row(id); }
    std::optional<double> number(StateId id, std::size_t variable) const {
        return cells(id)[variable].as_number();
    }
    State state(StateId id) const;

    // Edges in creation order.
    std::size_t edge_count() const { return edge_arcs_.size(); }
    GraphEdge edge(EdgeId id) const {
        const std::size_t a = edge_arcs_[id];
        const Arc& arc = arcs_[a];
        // The source is the group holding the arc.
        const auto from = static_cast<StateId>(
            std::upper_bound(arc_offsets_.begin(), arc_offsets_.end(), a) - arc_offsets_.begin() - 1);
        return {from, arc.to, slots_[arc.slot].cost, slots_[arc.slot].action};
    }
    std::span<const EdgeAction> actions() const { return actions_; }
    Window edge_window(const GraphEdge& edge) const {
        return edge.action ? actions_[*edge.action].window : Window{};
    }

    // Adjacency of every edge: grouped by source, ordered by target key,
    // parallel edges in creation order.
    std::span<const Arc> arcs_from(StateId id) const {
        return {arcs_.data() + arc_offsets_[id], arcs_.data() + arc_offsets_[id + 1]};
    }
    std::size_t slot_count() const { return slots_.size(); }
    double arc_cost(const Arc& arc) const { return slots_[arc.slot].cost; }
    std::optional<std::uint32_t> arc_action(const Arc& arc) const { return slots_[arc.slot].action; }
    Window slot_window(std::uint32_t slot) const {
        return slots_[slot].action ? actions_[*slots_[slot].action].window : Window{};
    }

    // Bytes held per edge: its arc and the arc's index in creation order.
    static constexpr std::size_t edge_bytes() { return sizeof(Arc) + sizeof(std::uint32_t); }

    std::uint64_t pruned() const { return pruned_; }
    std::uint64_t cap_pruned() const { return cap_pruned_; }
    const std::vector<AuditSample>& samples() const { return samples_; }

private:
    // Every edge of one slot shares its action and its cost.
    struct Slot {
        std::optional<std::uint32_t> action;
        double cost = 0.0;
    };
    struct StoredEdge {
        StateId from;
        StateId to;
        std::uint32_t slot;
    };

    friend CompiledGraph compile_schema(const VibeSchema& schema);
    CompiledGraph() = default;

    std::shared_ptr<const VariableTable> table_;
    KeyInterner interner_{0};
    std::vector<Window> node_windows_;  // empty when every node has the default window
    StateId initial_id_ = 0;
    std::vector<EdgeAction> actions_;
    std::vector<Slot> slots_;
    std::vector<StoredEdge> edges_;  // in creation order until `finish`, then released
    std::vector<std::size_t> arc_offsets_;
    std::vector<Arc> arcs_;
    std::vector<std::uint32_t> edge_arcs_;  // per edge in creation order: its arc
    std::uint64_t pruned_ = 0;
    std::uint64_t cap_pruned_ = 0;
    std::vector<AuditSample> samples_;
};

// Assembles a graph: states (deduplicated by key), edges, counters.
class CompiledGraph::Builder {
public:
    Builder(std::shared_ptr<const VariableTable> table, std::vector<EdgeAction> actions);

    // Until `finish`, ids count in order of addition; `finish` renumbers them
    // into key order (the first state added becomes `initial_id`).
    std::size_t state_count() const { return graph_.interner_.size(); }
    std::span<const Cell> cells(StateId id) const { return graph_.cells(id); }
    std::optional<StateId> find(std::span<const Cell> cells) const;
    // The id of the state with these cells' key, adding it when new.
    StateId add_state(std::span<const Cell> cells, Window window = {});
    void add_edge(StateId from, StateId to, double cost, std::optional<std::uint32_t> action);
    void count_pruned() { ++graph_.pruned_; }
    void count_cap_pruned() { ++graph_.cap_pruned_; }
    void add_sample(AuditSample sample);  // ignored once MAX_AUDIT_SAMPLES are kept
    std::size_t sample_count() const { return graph_.samples_.size(); }

    CompiledGraph finish() &&;

private:
    friend CompiledGraph compile_schema(const VibeSchema& schema);
    void check_cells(std::span<const Cell> cells) const;
    std::uint32_t slot_for(std::optional<std::uint32_t> action, double cost);

    CompiledGraph graph_;
    std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint32_t> slot_index_;  // (action + 1, cost bits)
};

// The resource whose name is smallest in byte order, or "default" without resources.
std::string primary_resource(const VibeSchema& schema);

CompiledGraph compile_schema(const VibeSchema& schema);

}  // namespace quorlin::vibe
