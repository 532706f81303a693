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
// table, and an arc is its target and its slot (8 bytes, plus 4 for its
// place in creation order).
//
// Parallel edges (the same source and target) are held as one arc,
// wherever they stand among the source's edges: above all the moves
// without effects, which all lead where the idle step does, and moves that
// share their effects (one vehicle's north move and the next vehicle's).
// The arc's slot then names a run, a list of slots in creation order kept
// once for every arc that has the same list (`arc_slots`). A state's edges
// are created one after another; when some of them share an arc, the order
// in which they were created among the state's arcs (its layout, also kept
// once for every state with the same one) maps edge numbers to arcs, so
// `edge_count`, `edge` and `arc_slots` still give every edge in creation
// order.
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
#include <unordered_map>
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

// One entry of the adjacency: the target and the slot of its edge, which
// gives the edge's cost and action (`slot_cost`, `slot_action`,
// `slot_window`), or of its run of parallel edges (`arc_slots`).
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
    std::size_t edge_count() const { return edge_count_; }
    GraphEdge edge(EdgeId id) const;
    std::span<const EdgeAction> actions() const { return actions_; }
    Window edge_window(const GraphEdge& edge) const {
        return edge.action ? actions_[*edge.action].window : Window{};
    }

    // Adjacency of every edge: grouped by source, ordered by target key,
    // parallel edges in creation order (an arc holding a run stands for its
    // edges in a row).
    std::span<const Arc> arcs_from(StateId id) const {
        return {arcs_.data() + arc_offsets_[id], arcs_.data() + arc_offsets_[id + 1]};
    }
    // The slots of an arc's edges in creation order: one, or its run's.
    std::span<const std::uint32_t> arc_slots(const Arc& arc) const {
        if (!is_run(arc.slot)) return {slot_ids_.data() + arc.slot, 1};
        return run_slots(arc.slot & ~RUN_BIT);
    }
    static constexpr std::uint32_t RUN_BIT = std::uint32_t{1} << 31;
    static bool is_run(std::uint32_t slot) { return (slot & RUN_BIT) != 0; }
    std::size_t run_count() const { return run_offsets_.size() - 1; }
    std::span<const std::uint32_t> run_slots(std::uint32_t run) const {
        return {run_members_.data() + run_offsets_[run], run_members_.data() + run_offsets_[run + 1]};
    }

    std::size_t slot_count() const { return slots_.size(); }
    double slot_cost(std::uint32_t slot) const { return slots_[slot].cost; }
    std::optional<std::uint32_t> slot_action(std::uint32_t slot) const { return slots_[slot].action; }
    Window slot_window(std::uint32_t slot) const {
        return slots_[slot].action ? actions_[*slots_[slot].action].window : Window{};
    }

    // Bytes held per arc: the arc and its index in creation order.
    static constexpr std::size_t edge_bytes() { return sizeof(Arc) + sizeof(std::uint32_t); }
    // Bytes held per group of a state's edges of which some share an arc.
    static constexpr std::size_t group_bytes() { return sizeof(Group); }
    // Arcs held (runs count once), and the slots listed by all distinct runs.
    std::size_t arc_count() const { return arcs_.size(); }
    std::size_t run_member_count() const { return run_members_.size(); }
    // Groups of edges with shared arcs, and the entries of their distinct layouts.
    std::size_t group_count() const { return groups_.size(); }
    std::size_t layout_member_count() const { return layout_members_.size(); }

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
    std::vector<StoredEdge> edges_;  // arcs in creation order until `finish`, then released
    std::vector<std::size_t> arc_offsets_;
    std::vector<Arc> arcs_;
    std::vector<std::uint32_t> edge_arcs_;  // per arc in creation order: its place in `arcs_`
    std::vector<std::uint32_t> slot_ids_;   // 0, 1, ... : the slot list of an arc of one edge
    std::vector<std::size_t> run_offsets_{0};
    std::vector<std::uint32_t> run_members_;  // the slots of every distinct run, one after another
    // A state's edges created one after another, of which some share an
    // arc: its first edge, its first arc in creation order (its arcs follow
    // in the order of their first edges) and its layout, which lists for
    // each of its edges in creation order the arc among its own that holds it.
    struct Group {
        std::uint64_t first_edge;
        std::uint32_t first_arc;
        std::uint32_t layout;
    };
    std::vector<Group> groups_;  // in creation order
    std::span<const std::uint32_t> layout(std::uint32_t id) const {
        return {layout_members_.data() + layout_offsets_[id], layout_members_.data() + layout_offsets_[id + 1]};
    }
    std::vector<std::size_t> layout_offsets_{0};
    std::vector<std::uint32_t> layout_members_;
    std::vector<std::uint32_t> layout_arcs_;  // per layout: the arcs of a group
    std::uint64_t edge_count_ = 0;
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
    // Several edges at once, laid out beforehand: from `from` the arcs to
    // `targets` (distinct) with the slots `arc_slots` (a slot, or a run with
    // RUN_BIT), standing for `edges` edges in the order `layout` gives
    // (none: one edge per arc, in order).
    void append_laid_out(StateId from, std::span<const StateId> targets, std::span<const std::uint32_t> arc_slots,
                         std::optional<std::uint32_t> layout, std::uint64_t edges);
    // The id of a run or a layout, stored when new.
    std::uint32_t run_for(std::span<const std::uint32_t> slots);
    std::uint32_t layout_for(std::span<const std::uint32_t> arcs_in_order);
    void count_pruned() { ++graph_.pruned_; }
    void count_cap_pruned(std::uint64_t count = 1) { graph_.cap_pruned_ += count; }
    void add_sample(AuditSample sample);  // ignored once MAX_AUDIT_SAMPLES are kept
    std::size_t sample_count() const { return graph_.samples_.size(); }

    CompiledGraph finish() &&;

private:
    friend CompiledGraph compile_schema(const VibeSchema& schema);
    void check_cells(std::span<const Cell> cells) const;
    std::uint32_t slot_for(std::optional<std::uint32_t> action, double cost);
    // Appends edges in creation order. A source's edges that follow one
    // another are its group: when it ends, its edges into one target
    // become one arc.
    void append(StateId from, StateId to, std::uint32_t slot) {
        if (from != group_from_ || group_.empty()) {
            close_group();
            group_from_ = from;
        }
        group_.push_back({to, slot});
    }
    void append(StateId from, StateId to, std::span<const std::uint32_t> slots) {
        if (slots.empty()) return;
        append(from, to, slots.front());
        for (std::size_t i = 1; i < slots.size(); ++i) group_.push_back({to, slots[i]});
    }
    // Stores the open group's arcs.
    void close_group();

    CompiledGraph graph_;
    std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint32_t> slot_index_;  // (action + 1, cost bits)
    struct GroupEdge {
        StateId to;
        std::uint32_t slot;
    };
    std::vector<GroupEdge> group_;  // the open group's edges
    StateId group_from_ = 0;
    // Working space of `close_group`: per target, the group that last met it
    // and its arc there; per arc, its target, its edges and their slots.
    std::vector<std::uint32_t> target_group_;
    std::vector<std::uint32_t> target_arc_;
    std::uint32_t group_serial_ = 0;
    std::vector<StateId> arc_targets_;
    std::vector<std::uint32_t> arc_edges_;
    std::vector<std::uint32_t> arc_start_;
    std::vector<std::uint32_t> arc_of_edge_;
    std::vector<std::uint32_t> run_slots_;
    std::vector<std::uint32_t> arc_runs_;   // the slot of each arc
    std::vector<std::uint32_t> last_runs_;  // the last group's, by arc: most groups repeat them
    std::optional<std::uint32_t> last_run_;     // the run stored last
    std::optional<std::uint32_t> last_layout_;  // the layout stored last
    std::vector<std::uint32_t> key_ranks_;  // each state's rank in key order, when worked out before `finish`
    std::unordered_multimap<std::uint64_t, std::uint32_t> run_index_;     // hash of the slots -> run
    std::unordered_multimap<std::uint64_t, std::uint32_t> layout_index_;  // hash of the layout -> layout
};

// The resource whose name is smallest in byte order, or "default" without resources.
std::string primary_resource(const VibeSchema& schema);

CompiledGraph compile_schema(const VibeSchema& schema);

// A small grid finds states by their variables' levels instead of by key.
// A variable's levels are the cells it can hold in a snapped state that
// snapping leaves as they are: for a variable some effect changes, the grid
// points between its finite bounds, the bounds, -0, null and its own
// non-numeric initial value; for one nothing changes, its initial value
// snapped once or a few times over. When the product of the level counts is
// at most LEVEL_TABLE_CAP, the compiler keeps a table of state ids indexed
// by the mixed-radix number of a row's levels; this gives its number of
// entries (0 when there is no such table).
inline constexpr std::size_t LEVEL_TABLE_CAP = std::size_t{1} << 18;
std::size_t level_table_entries(const VibeSchema& schema);

}  // namespace quorlin::vibe
