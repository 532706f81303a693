#include "vibe/compiler.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <bit>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <type_traits>

#include "common/cancellation.hpp"
#include "common/huge_pages.hpp"
#include "vibe/conditions.hpp"
#include "vibe/effects.hpp"

namespace quorlin::vibe {

namespace {

// Edge loops poll once per this many edges (a few microseconds of work).
constexpr std::size_t EDGES_PER_POLL = 1024;

// Appends one edge. When the list is full it grows by doubling, as a vector
// does, but copies into the new storage in pieces with a poll between them:
// past a few million edges one plain reallocation copies hundreds of
// megabytes without answering Ctrl-C.
template <class Edge>
void append_edge_growing(std::vector<Edge>& edges, const std::type_identity_t<Edge>& edge) {
    constexpr std::size_t EDGES_PER_COPY = 16 * EDGES_PER_POLL;  // a few tens of microseconds
    if (edges.size() == edges.capacity() && edges.size() >= EDGES_PER_COPY) {
        std::vector<Edge> bigger;
        bigger.reserve(edges.capacity() * 2);
        advise_huge_pages(bigger);
        for (std::size_t from = 0; from < edges.size(); from += EDGES_PER_COPY) {
            poll_cancellation();
            const std::size_t to = std::min(edges.size(), from + EDGES_PER_COPY);
            bigger.insert(bigger.end(), edges.begin() + static_cast<std::ptrdiff_t>(from),
                          edges.begin() + static_cast<std::ptrdiff_t>(to));
        }
        edges.swap(bigger);
    } else if (edges.size() == SMALL_PAGES_PART / sizeof(Edge)) {
        // Edges past the first 256 KiB take large pages.
        advise_huge_pages(edges);
    }
    edges.push_back(edge);
}

// The same; most edges only need the room already there.
template <class Edge>
inline void append_edge(std::vector<Edge>& edges, const std::type_identity_t<Edge>& edge) {
    if (edges.size() < edges.capacity() && edges.size() != SMALL_PAGES_PART / sizeof(Edge)) {
        edges.push_back(edge);
    } else {
        append_edge_growing(edges, edge);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// CompiledGraph

std::string CompiledGraph::key(StateId id) const {
    // Room for the names and short numbers: one allocation for most keys.
    std::size_t room = 0;
    for (std::size_t i = 0; i < table_->size(); ++i) room += table_->key_prefix(i).size() + 10;
    std::string out;
    out.reserve(room);
    append_key(out, id);
    return out;
}

void CompiledGraph::append_key(std::string& out, StateId id) const {
    vibe::append_key(out, *table_, cells(id));
}

State CompiledGraph::state(StateId id) const {
    const auto row = cells(id);
    return State(table_, std::vector<Cell>(row.begin(), row.end()));
}

std::optional<StateId> CompiledGraph::find(std::string_view key) const {
    // Read the key back into cells segment by segment. The texts a variable
    // can show (its numbers, null, its own initial text) never start alike,
    // so the first that fits is the only one; a number runs to the next '|'.
    const VariableTable& table = *table_;
    std::vector<Cell> row(table.size());
    std::size_t pos = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::string& prefix = table.key_prefix(i);
        if (key.substr(pos, prefix.size()) != prefix) return std::nullopt;
        pos += prefix.size();
        const std::string_view rest = key.substr(pos);
        const std::string& initial = table.initial_text(i);
        if (!initial.empty() && rest.starts_with(initial)) {
            row[i] = Cell::initial();
            pos += initial.size();
        } else if (rest.starts_with("null")) {
            row[i] = Cell::null();
            pos += 4;
        } else {
            const std::string_view text = rest.substr(0, rest.find('|'));
            std::string_view digits = text;
            double value = 0.0;
            // "NaN", "inf" and "-inf" first; then a plain decimal.
            if (text == "NaN") {
                value = std::nan("");
            } else if (text == "inf" || text == "-inf") {
                value = text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
            } else {
                const bool negative = !digits.empty() && digits[0] == '-';
                if (negative) digits.remove_prefix(1);
                if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::nullopt;
                const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                                 std::chars_format::fixed);
                if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
                if (negative) value = -value;
            }
            row[i] = Cell::of_number(value);
            pos += text.size();
        }
    }
    if (pos != key.size()) return std::nullopt;
    const auto probe = interner_.probe(row);
    if (!probe.id || this->key(*probe.id) != key) return std::nullopt;
    return *probe.id;
}

GraphEdge CompiledGraph::edge(EdgeId id) const {
    // Up to the first group with shared arcs, arcs and edges count alike;
    // past one, they differ by the edges its arcs hold beyond one each.
    std::uint64_t arc_index = id;
    std::size_t member = 0;
    const auto after = std::upper_bound(groups_.begin(), groups_.end(), std::uint64_t{id},
                                        [](std::uint64_t e, const Group& g) { return e < g.first_edge; });
    if (after != groups_.begin()) {
        const Group& g = *(after - 1);
        const std::span<const std::uint32_t> order = layout(g.layout);
        if (id < g.first_edge + order.size()) {
            // The edge's arc in its group, and the edges of that arc before it.
            const std::size_t j = static_cast<std::size_t>(id - g.first_edge);
            arc_index = g.first_arc + order[j];
            member = static_cast<std::size_t>(std::count(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(j),
                                                         order[j]));
        } else {
            arc_index = g.first_arc + layout_arcs_[g.layout] + (id - g.first_edge - order.size());
        }
    }
    const std::size_t a = edge_arcs_[arc_index];
    const Arc& arc = arcs_[a];
    // The source is the group holding the arc.
    const auto from = static_cast<StateId>(
        std::upper_bound(arc_offsets_.begin(), arc_offsets_.end(), a) - arc_offsets_.begin() - 1);
    const std::uint32_t slot = arc_slots(arc)[member];
    return {from, arc.to, slots_[slot].cost, slots_[slot].action};
}

// ---------------------------------------------------------------------------
// Builder

CompiledGraph::Builder::Builder(std::shared_ptr<const VariableTable> table, std::vector<EdgeAction> actions) {
    if (!table) throw std::invalid_argument("a graph needs a variable table");
    graph_.interner_ = KeyInterner(table->size());
    graph_.table_ = std::move(table);
    graph_.actions_ = std::move(actions);
    // Slot 0 is the idle move; action slots are added as edges need them.
    graph_.slots_.push_back(Slot{std::nullopt, 0.0});
    slot_index_.emplace(std::pair<std::uint32_t, std::uint64_t>{0, std::bit_cast<std::uint64_t>(0.0)}, 0);
}

void CompiledGraph::Builder::check_cells(std::span<const Cell> cells) const {
    const VariableTable& table = *graph_.table_;
    if (cells.size() != table.size()) throw std::invalid_argument("a state needs one cell per variable");
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (cells[i].kind() == Cell::Kind::Initial && table.initial_text(i).empty()) {
            throw std::invalid_argument("only a non-numeric initial value can be kept as such");
        }
    }
}

std::optional<StateId> CompiledGraph::Builder::find(std::span<const Cell> cells) const {
    check_cells(cells);
    const auto probe = graph_.interner_.probe(cells);
    if (probe.id) return *probe.id;
    return std::nullopt;
}

StateId CompiledGraph::Builder::add_state(std::span<const Cell> cells, Window window) {
    check_cells(cells);
    const auto probe = graph_.interner_.probe(cells);
    if (probe.id) return *probe.id;
    const std::size_t before = graph_.interner_.size();
    const StateId id = graph_.interner_.insert(probe, cells);
    if (window != Window{} && graph_.node_windows_.empty()) graph_.node_windows_.assign(before, Window{});
    if (!graph_.node_windows_.empty()) graph_.node_windows_.push_back(window);
    return id;
}

std::uint32_t CompiledGraph::Builder::slot_for(std::optional<std::uint32_t> action, double cost) {
    const std::pair<std::uint32_t, std::uint64_t> key{action ? *action + 1 : 0u, std::bit_cast<std::uint64_t>(cost)};
    const auto it = slot_index_.find(key);
    if (it != slot_index_.end()) return it->second;
    const auto slot = static_cast<std::uint32_t>(graph_.slots_.size());
    if (slot >= RUN_BIT) throw std::length_error("too many edge slots");
    graph_.slots_.push_back(Slot{action, cost});
    slot_index_.emplace(key, slot);
    return slot;
}

void CompiledGraph::Builder::add_edge(StateId from, StateId to, double cost, std::optional<std::uint32_t> action) {
    if (from >= state_count() || to >= state_count()) throw std::out_of_range("edge between unknown states");
    if (action && *action >= graph_.actions_.size()) throw std::out_of_range("edge of an unknown action");
    append(from, to, slot_for(action, cost));
}

void CompiledGraph::Builder::close_group() {
    if (group_.empty()) return;
    CompiledGraph& g = graph_;
    const std::size_t edges = group_.size();
    // A few edges into distinct targets, the usual case: an arc each.
    if (edges <= 4) {
        bool distinct = true;
        for (std::size_t a = 1; a < edges && distinct; ++a)
            for (std::size_t b = 0; b < a && distinct; ++b) distinct = group_[a].to != group_[b].to;
        if (distinct) {
            for (const GroupEdge& e : group_) append_edge(g.edges_, {group_from_, e.to, e.slot});
            g.edge_count_ += edges;
            group_.clear();
            return;
        }
    }
    // Each edge's arc: the arcs in the order of their first edges.
    if (target_group_.size() < state_count()) {
        const std::size_t size = std::max(state_count(), 2 * target_group_.size());
        target_group_.resize(size, 0);
        target_arc_.resize(size, 0);
    }
    if (++group_serial_ == 0) {
        std::fill(target_group_.begin(), target_group_.end(), 0);
        group_serial_ = 1;
    }
    arc_targets_.clear();
    arc_edges_.clear();
    arc_of_edge_.resize(edges);
    for (std::size_t j = 0; j < edges; ++j) {
        const StateId to = group_[j].to;
        if (target_group_[to] != group_serial_) {
            target_group_[to] = group_serial_;
            target_arc_[to] = static_cast<std::uint32_t>(arc_targets_.size());
            arc_targets_.push_back(to);
            arc_edges_.push_back(0);
        }
        arc_of_edge_[j] = target_arc_[to];
        ++arc_edges_[target_arc_[to]];
    }
    const std::size_t arcs = arc_targets_.size();
    if (arcs == edges) {
        // One edge per arc: nothing to lay out.
        for (const GroupEdge& e : group_) append_edge(g.edges_, {group_from_, e.to, e.slot});
        g.edge_count_ += edges;
        group_.clear();
        return;
    }
    // Each arc's slots in creation order, side by side.
    arc_start_.assign(arcs + 1, 0);
    for (std::size_t a = 0; a < arcs; ++a) arc_start_[a + 1] = arc_start_[a] + arc_edges_[a];
    run_slots_.resize(edges);
    for (std::size_t a = 0; a < arcs; ++a) arc_edges_[a] = arc_start_[a];  // from here on, the next free place
    for (std::size_t j = 0; j < edges; ++j) run_slots_[arc_edges_[arc_of_edge_[j]]++] = group_[j].slot;
    const auto first_arc = static_cast<std::uint32_t>(g.edges_.size());
    if (last_runs_.size() < arcs) last_runs_.resize(arcs, RUN_BIT);
    for (std::size_t a = 0; a < arcs; ++a) {
        const std::span<const std::uint32_t> slots(run_slots_.data() + arc_start_[a], arc_start_[a + 1] - arc_start_[a]);
        std::uint32_t slot = slots.front();
        if (slots.size() > 1) {
            // The run of the last group's arc in the same place, else any.
            std::uint32_t run = last_runs_[a];
            const bool same = run != RUN_BIT && std::ranges::equal(g.run_slots(run), slots);
            if (!same) run = last_runs_[a] = run_for(slots);
            slot = run | RUN_BIT;
        }
        append_edge(g.edges_, {group_from_, arc_targets_[a], slot});
    }
    g.groups_.push_back({g.edge_count_, first_arc, layout_for(arc_of_edge_)});
    g.edge_count_ += edges;
    group_.clear();
}

void CompiledGraph::Builder::append_laid_out(StateId from, std::span<const StateId> targets,
                                             std::span<const std::uint32_t> arc_slots,
                                             std::optional<std::uint32_t> layout, std::uint64_t edges) {
    close_group();
    CompiledGraph& g = graph_;
    const auto first_arc = static_cast<std::uint32_t>(g.edges_.size());
    for (std::size_t a = 0; a < targets.size(); ++a) append_edge(g.edges_, {from, targets[a], arc_slots[a]});
    if (layout) g.groups_.push_back({g.edge_count_, first_arc, *layout});
    g.edge_count_ += edges;
}

namespace {

std::uint64_t list_hash(std::span<const std::uint32_t> list) {
    std::uint64_t hash = list.size();
    for (const std::uint32_t v : list) {
        hash = (hash ^ v) * 0x9E3779B97F4A7C15ULL;
        hash ^= hash >> 29;
    }
    return hash;
}

}  // namespace

std::uint32_t CompiledGraph::Builder::run_for(std::span<const std::uint32_t> slots) {
    CompiledGraph& g = graph_;
    const auto same = [&](std::uint32_t run) {
        const auto kept = g.run_slots(run);
        return std::equal(kept.begin(), kept.end(), slots.begin(), slots.end());
    };
    if (last_run_ && same(*last_run_)) return *last_run_;
    const std::uint64_t hash = list_hash(slots);
    const auto [first, last] = run_index_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
        if (same(it->second)) {
            last_run_ = it->second;
            return it->second;
        }
    }
    const auto run = static_cast<std::uint32_t>(g.run_count());
    if (run >= RUN_BIT) throw std::length_error("too many runs of parallel edges");
    for (const std::uint32_t slot : slots) append_edge(g.run_members_, slot);
    g.run_offsets_.push_back(g.run_members_.size());
    run_index_.emplace(hash, run);
    last_run_ = run;
    return run;
}

std::uint32_t CompiledGraph::Builder::layout_for(std::span<const std::uint32_t> arcs_in_order) {
    CompiledGraph& g = graph_;
    const auto same = [&](std::uint32_t id) {
        const auto kept = g.layout(id);
        return std::equal(kept.begin(), kept.end(), arcs_in_order.begin(), arcs_in_order.end());
    };
    if (last_layout_ && same(*last_layout_)) return *last_layout_;
    const std::uint64_t hash = list_hash(arcs_in_order);
    const auto [first, last] = layout_index_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
        if (same(it->second)) {
            last_layout_ = it->second;
            return it->second;
        }
    }
    const auto id = static_cast<std::uint32_t>(g.layout_arcs_.size());
    std::uint32_t arcs = 0;
    for (const std::uint32_t a : arcs_in_order) {
        append_edge(g.layout_members_, a);
        arcs = std::max(arcs, a + 1);
    }
    g.layout_offsets_.push_back(g.layout_members_.size());
    g.layout_arcs_.push_back(arcs);
    layout_index_.emplace(hash, id);
    last_layout_ = id;
    return id;
}

void CompiledGraph::Builder::add_sample(AuditSample sample) {
    if (graph_.samples_.size() < MAX_AUDIT_SAMPLES) graph_.samples_.push_back(std::move(sample));
}

namespace {

// The distinct values of one column, numbered in order of appearance.
class ColumnValues {
public:
    std::uint32_t id_of(const Cell& cell) {
        const KeyCode code = key_code(cell);
        if (slots_.empty() || (cells_.size() + 1) * 2 > slots_.size()) grow();
        const std::size_t mask = slots_.size() - 1;
        std::size_t slot = hash(code) & mask;
        while (slots_[slot] != 0) {
            const std::uint32_t id = slots_[slot] - 1;
            if (codes_[id] == code) return id;
            slot = (slot + 1) & mask;
        }
        const auto id = static_cast<std::uint32_t>(cells_.size());
        slots_[slot] = id + 1;
        cells_.push_back(cell);
        codes_.push_back(code);
        return id;
    }
    std::span<const Cell> cells() const { return cells_; }

private:
    static std::size_t hash(const KeyCode& c) {
        std::uint64_t x = c.value * 0x9E3779B97F4A7C15ULL ^ c.tag;
        x ^= x >> 32;
        x *= 0xd6e8feb86659fd93ULL;
        x ^= x >> 32;
        return static_cast<std::size_t>(x);
    }
    void grow() {
        std::vector<std::uint32_t> fresh(slots_.empty() ? 64 : slots_.size() * 2, 0);
        const std::size_t mask = fresh.size() - 1;
        for (std::uint32_t id = 0; id < codes_.size(); ++id) {
            std::size_t slot = hash(codes_[id]) & mask;
            while (fresh[slot] != 0) slot = (slot + 1) & mask;
            fresh[slot] = id + 1;
        }
        slots_ = std::move(fresh);
    }
    std::vector<std::uint32_t> slots_;
    std::vector<Cell> cells_;
    std::vector<KeyCode> codes_;
};

// Ranks every state by its key text. The name parts are the same in every
// key and the texts one variable can show are prefix-free, so keys compare
// column by column: a radix sort over the columns, last column first, each
// pass ordering by the rank of the column's value text. A non-number only
// needs its first byte: numbers start with '-', a digit, 'N' or 'i', null
// with 'n', other JSON with '"', '[', '{', 't' or 'f'.
std::vector<std::uint32_t> rank_states(const VariableTable& table, const KeyInterner& rows) {
    const std::size_t count = rows.size();
    std::vector<StateId> by_rank(count);
    for (std::size_t id = 0; id < count; ++id) by_rank[id] = static_cast<StateId>(id);
    std::vector<StateId> sorted(count);
    std::vector<std::uint32_t> value_of(count);
    for (std::size_t column = table.size(); column-- > 0;) {
        ColumnValues values;
        // Rows stored one after another mostly share a column's value, and
        // a column holds few values: the last cell and a small cache by the
        // cells' bits come first.
        std::optional<Cell> last;
        std::uint32_t last_value = 0;
        constexpr int kCacheBits = 6;
        std::array<std::pair<Cell, std::uint32_t>, std::size_t{1} << kCacheBits> cache{};  // value id + 1, 0 when empty
        for (std::size_t id = 0; id < count; ++id) {
            const Cell& cell = rows.row(static_cast<std::uint32_t>(id))[column];
            if (!last || cell != *last) {
                last = cell;
                auto& [cached, value] = cache[(cell.bits() * 0x9E3779B97F4A7C15ULL) >> (64 - kCacheBits)];
                if (value == 0 || cached != cell) {
                    cached = cell;
                    value = values.id_of(cell) + 1;
                }
                last_value = value - 1;
            }
            value_of[id] = last_value;
        }
        const auto distinct = values.cells();
        if (distinct.size() == 1) continue;
        std::string arena;
        std::vector<std::size_t> offsets{0};
        for (const Cell& c : distinct) {
            switch (c.kind()) {
                case Cell::Kind::Number: append_fixed4(arena, c.number()); break;
                case Cell::Kind::Null: arena += 'n'; break;
                case Cell::Kind::Initial: arena += table.initial_text(column).front(); break;
            }
            offsets.push_back(arena.size());
        }
        const auto text = [&](std::uint32_t v) {
            return std::string_view(arena).substr(offsets[v], offsets[v + 1] - offsets[v]);
        };
        std::vector<std::uint32_t> order(distinct.size());
        for (std::uint32_t v = 0; v < order.size(); ++v) order[v] = v;
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return text(a) < text(b); });
        std::vector<std::uint32_t> value_rank(distinct.size());
        for (std::uint32_t r = 0; r < order.size(); ++r) value_rank[order[r]] = r;
        // Stable counting sort of the current order by this column.
        std::vector<std::size_t> start(distinct.size() + 1, 0);
        for (std::size_t id = 0; id < count; ++id) ++start[value_rank[value_of[id]] + 1];
        for (std::size_t r = 0; r < distinct.size(); ++r) start[r + 1] += start[r];
        for (const StateId id : by_rank) sorted[start[value_rank[value_of[id]]]++] = id;
        by_rank.swap(sorted);
    }
    std::vector<std::uint32_t> ranks(count);
    for (std::size_t r = 0; r < count; ++r) ranks[by_rank[r]] = static_cast<std::uint32_t>(r);
    return ranks;
}

}  // namespace


CompiledGraph CompiledGraph::Builder::finish() && {
    close_group();
    CompiledGraph& g = graph_;
    g.slot_ids_.resize(g.slots_.size());
    for (std::uint32_t slot = 0; slot < g.slot_ids_.size(); ++slot) g.slot_ids_[slot] = slot;
    run_index_.clear();
    layout_index_.clear();
    std::vector<std::uint32_t>().swap(target_group_);
    std::vector<std::uint32_t>().swap(target_arc_);
    // Renumber the states into key order.
    const std::vector<std::uint32_t> ranks =
        key_ranks_.size() == g.interner_.size() ? std::move(key_ranks_) : rank_states(*g.table_, g.interner_);
    g.interner_.renumber(ranks);
    for (std::size_t k = 0; k < g.edges_.size(); ++k) {
        if (k % EDGES_PER_POLL == 0) poll_cancellation();
        StoredEdge& e = g.edges_[k];
        e.from = ranks[e.from];
        e.to = ranks[e.to];
    }
    if (!g.node_windows_.empty()) {
        std::vector<Window> windows(g.node_windows_.size());
        for (std::size_t id = 0; id < windows.size(); ++id) windows[ranks[id]] = g.node_windows_[id];
        g.node_windows_ = std::move(windows);
    }
    g.initial_id_ = ranks.empty() ? 0 : ranks[0];

    // Adjacency: group by source (creation order kept), then order each group
    // by target with a stable sort. Each edge keeps only the index of its
    // arc; the creation-order list itself is released.
    const std::size_t n = g.interner_.size();
    const std::size_t m = g.edges_.size();
    if (m >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many edges");
    g.run_members_.shrink_to_fit();
    g.layout_members_.shrink_to_fit();
    // Sized before they are filled, so that large ones take large pages.
    const auto sized = [](auto& v, std::size_t count) {
        v.clear();
        v.reserve(count);
        advise_huge_pages(v);
        v.resize(count);
    };
    sized(g.arc_offsets_, n + 1);
    for (std::size_t k = 0; k < g.edges_.size(); ++k) {
        if (k % EDGES_PER_POLL == 0) poll_cancellation();
        ++g.arc_offsets_[g.edges_[k].from + 1];
    }
    for (std::size_t i = 0; i < n; ++i) g.arc_offsets_[i + 1] += g.arc_offsets_[i];
    std::vector<std::uint32_t> order;  // edge ids by arc position
    sized(order, m);
    {
        std::vector<std::size_t> fill(g.arc_offsets_.begin(), g.arc_offsets_.end() - 1);
        for (std::uint32_t e = 0; e < m; ++e) {
            if (e % EDGES_PER_POLL == 0) poll_cancellation();
            order[fill[g.edges_[e].from]++] = e;
        }
    }
    const auto by_target = [&](std::uint32_t a, std::uint32_t b) { return g.edges_[a].to < g.edges_[b].to; };
    for (std::size_t i = 0; i < n; ++i) {
        poll_cancellation();
        const auto first = order.begin() + static_cast<std::ptrdiff_t>(g.arc_offsets_[i]);
        const auto last = order.begin() + static_cast<std::ptrdiff_t>(g.arc_offsets_[i + 1]);
        if (last - first <= 16) {
            for (auto it = first + (first != last ? 1 : 0); it < last; ++it) {
                const std::uint32_t edge = *it;
                auto hole = it;
                while (hole != first && by_target(edge, *(hole - 1))) {
                    *hole = *(hole - 1);
                    --hole;
                }
                *hole = edge;
            }
        } else {
            std::stable_sort(first, last, by_target);
        }
    }
    sized(g.arcs_, m);
    sized(g.edge_arcs_, m);
    for (std::uint32_t a = 0; a < m; ++a) {
        const StoredEdge& e = g.edges_[order[a]];
        g.arcs_[a] = Arc{e.to, e.slot};
        g.edge_arcs_[order[a]] = a;
    }
    std::vector<StoredEdge>().swap(g.edges_);
    return std::move(graph_);
}

// ---------------------------------------------------------------------------
// Compiler

std::string primary_resource(const VibeSchema& schema) {
    if (schema.resources.empty()) return "default";
    return schema.resources.begin()->first;
}

namespace {

struct ActionPlan {
    std::uint32_t slot;
    Precondition preconditions;
    std::uint32_t group;  // index of its effects among the distinct ones
    bool always;          // whether its preconditions hold everywhere
};

// Where one distinct effect program leads from the state being expanded.
struct Outcome {
    std::uint64_t stamp = 0;  // the expanded state's id + 1 when current
    bool capped = false;      // the successor is new and the cap is reached
    StateId to = 0;
};

double edge_cost(const ActionDefinition& action, const std::string& primary) {
    if (const auto it = action.cost.find(primary); it != action.cost.end()) return it->second;
    if (!action.cost.empty()) return action.cost.begin()->second;
    return 0.0;
}

constexpr std::uint32_t kNoState = std::numeric_limits<std::uint32_t>::max();

// The levels of every variable (see `level_table_entries`) and the numbers
// they give rows. A row has a level number only when each of its cells is,
// bit for bit, one of its variable's levels; the compiler's table entry for
// a number is the id that looking the row up by key gave, so reading it is
// exact whatever the values: a row that matches no level, or whose state was
// stored under another row with the same key, is simply looked up by key.
class LevelGrid {
public:
    // Per variable: whether some effect of an action or a transition changes it.
    static std::vector<std::uint8_t> moved(const VibeSchema& schema, const VariableTable& table,
                                           bool with_actions = true) {
        std::vector<std::uint8_t> out(table.size(), 0);
        const auto mark = [&](const EffectMap& effects) {
            for (const auto& [name, effect] : effects)
                if (const auto i = table.index_of(name)) out[*i] = 1;
        };
        if (with_actions)
            for (const ActionDefinition& a : schema.actions) mark(a.effects);
        for (const TransitionDefinition& t : schema.transitions) mark(t.effects);
        return out;
    }

    // `initial` is the scenario's initial state, `moved` as `moved` gives it.
    static std::optional<LevelGrid> build(const VibeSchema& schema, const State& initial,
                                          std::span<const std::uint8_t> moved) {
        const VariableTable& table = initial.variables();
        LevelGrid grid;
        std::size_t entries = 1;
        for (const auto& [name, def] : schema.variables) {
            const auto i = table.index_of(name);
            if (!i || *i != grid.columns_.size()) return std::nullopt;
            Column column{def.discretization, def.min, def.max, {}, {}, 0, 0};
            if (!column.levels_of(moved[*i] != 0, initial.cells()[*i])) return std::nullopt;
            if (column.levels.empty() || column.levels.size() > LEVEL_TABLE_CAP / entries) return std::nullopt;
            column.stride = static_cast<std::uint32_t>(entries);
            for (const Cell& c : column.levels) column.hashes.push_back(cell_hash(*i, c));
            entries *= column.levels.size();
            grid.columns_.push_back(std::move(column));
        }
        if (grid.columns_.size() != table.size()) return std::nullopt;
        grid.entries_ = entries;
        return grid;
    }

    std::size_t entries() const { return entries_; }
    // The levels of all variables together.
    std::size_t level_count() const {
        std::size_t n = 0;
        for (const Column& c : columns_) n += c.levels.size();
        return n;
    }
    std::uint32_t stride(std::size_t variable) const { return columns_[variable].stride; }
    std::uint32_t count(std::size_t variable) const {
        return static_cast<std::uint32_t>(columns_[variable].levels.size());
    }
    const Cell& cell(std::size_t variable, std::uint32_t level) const { return columns_[variable].levels[level]; }
    // cell_hash of a level.
    std::uint64_t hash(std::size_t variable, std::uint32_t level) const { return columns_[variable].hashes[level]; }

    // The level of a cell, none when it is not one of its variable's.
    std::optional<std::uint32_t> level(std::size_t variable, const Cell& cell) const {
        const Column& c = columns_[variable];
        if (cell.is_number()) {
            const double v = cell.number();
            const auto first = c.levels.begin();
            const auto last = first + static_cast<std::ptrdiff_t>(c.numbers);
            auto it = std::lower_bound(first, last, v, [](const Cell& l, double x) { return l.number() < x; });
            for (; it != last && it->number() == v; ++it)
                if (*it == cell) return static_cast<std::uint32_t>(it - first);
            return std::nullopt;
        }
        for (std::size_t l = c.numbers; l < c.levels.size(); ++l)
            if (c.levels[l] == cell) return static_cast<std::uint32_t>(l);
        return std::nullopt;
    }

    // The rank of every state in key order, from the states' level numbers
    // (every state has one), or nothing when two states' keys would tie.
    // Keys compare column by column, and a column's levels by their texts,
    // as `rank_states` has them: the number read with each column's levels
    // in text order, the first column the most significant, orders the
    // keys. `scratch` is room for one entry per level number.
    std::vector<std::uint32_t> key_ranks(const VariableTable& table, std::span<const std::uint32_t> state_levels,
                                         std::vector<StateId>& scratch) const {
        const std::size_t width = columns_.size();
        std::vector<std::vector<std::uint32_t>> text_rank(width);
        std::vector<std::uint32_t> weight(width);
        std::uint32_t span = 1;
        for (std::size_t i = width; i-- > 0;) {
            const Column& c = columns_[i];
            std::vector<std::string> texts;
            for (const Cell& cell : c.levels) {
                std::string t;
                switch (cell.kind()) {
                    case Cell::Kind::Number: append_fixed4(t, cell.number()); break;
                    case Cell::Kind::Null: t += 'n'; break;
                    case Cell::Kind::Initial: t += table.initial_text(i).front(); break;
                }
                texts.push_back(std::move(t));
            }
            std::vector<std::uint32_t> order(texts.size());
            for (std::uint32_t l = 0; l < order.size(); ++l) order[l] = l;
            std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return texts[a] < texts[b]; });
            text_rank[i].resize(texts.size());
            std::uint32_t rank = 0;
            for (std::size_t j = 0; j < order.size(); ++j) {
                if (j > 0 && texts[order[j]] != texts[order[j - 1]]) ++rank;
                text_rank[i][order[j]] = rank;
            }
            weight[i] = span;
            span *= rank + 1;
        }
        scratch.assign(span, kNoState);
        for (std::size_t id = 0; id < state_levels.size(); ++id) {
            std::uint32_t key = 0;
            for (std::size_t i = 0; i < width; ++i) {
                const std::uint32_t level = (state_levels[id] / columns_[i].stride) % count(i);
                key += text_rank[i][level] * weight[i];
            }
            if (scratch[key] != kNoState) return {};
            scratch[key] = static_cast<StateId>(id);
        }
        std::vector<std::uint32_t> ranks(state_levels.size());
        std::uint32_t next = 0;
        for (const StateId id : scratch)
            if (id != kNoState) ranks[id] = next++;
        return ranks;
    }

    // The level number of a whole row.
    std::optional<std::uint32_t> number(std::span<const Cell> row) const {
        std::uint32_t n = 0;
        for (std::size_t i = 0; i < row.size(); ++i) {
            const auto l = level(i, row[i]);
            if (!l) return std::nullopt;
            n += *l * columns_[i].stride;
        }
        return n;
    }

private:
    struct Column {
        double discretization;
        std::optional<double> min;
        std::optional<double> max;
        std::vector<Cell> levels;  // numbers ascending, then the others
        std::vector<std::uint64_t> hashes;  // per level
        std::size_t numbers;
        std::uint32_t stride;

        Cell snapped(const Cell& cell) const {
            return cell.is_number() ? Cell::computed(snap_value(cell.number(), discretization, min, max)) : cell;
        }
        // Fills `levels`; false when there are too many of them.
        bool levels_of(bool changes, const Cell& initial) {
            std::vector<Cell> found;
            const auto offer = [&](const Cell& c) {
                const Cell s = snapped(c);
                if (snapped(s) == s) found.push_back(s);
            };
            if (!changes) {
                // Snapping a snapped value again may still move it (a bound
                // off the grid rounds to a grid point): the first few.
                Cell c = initial;
                for (int i = 0; i < 4; ++i) offer(c = snapped(c));
            } else {
                const double d = discretization;
                if (!min || !max || !std::isfinite(*min) || !std::isfinite(*max) || *max < *min ||
                    !std::isfinite(d) || !(d > 0.0)) {
                    return false;
                }
                const double from = std::floor(*min / d) - 1.0;
                const double span = std::ceil(*max / d) + 1.0 - from;
                if (!(span <= static_cast<double>(LEVEL_TABLE_CAP))) return false;
                // Counted, not stepped: past 2^53 adding 1 to a double may not move it.
                const auto steps = static_cast<std::size_t>(span);
                for (std::size_t j = 0; j <= steps; ++j) offer(Cell::computed(d * (from + static_cast<double>(j))));
                offer(Cell::computed(*min));
                offer(Cell::computed(*max));
                offer(Cell::computed(-0.0));
                found.push_back(Cell::null());
                if (!initial.is_number()) found.push_back(initial);
            }
            std::sort(found.begin(), found.end(), [](const Cell& a, const Cell& b) {
                if (a.is_number() != b.is_number()) return a.is_number();
                if (a.is_number() && a.number() != b.number()) return a.number() < b.number();
                return a.bits() < b.bits();
            });
            found.erase(std::unique(found.begin(), found.end()), found.end());
            numbers = static_cast<std::size_t>(
                std::count_if(found.begin(), found.end(), [](const Cell& c) { return c.is_number(); }));
            levels = std::move(found);
            return true;
        }
    };
    std::vector<Column> columns_;
    std::size_t entries_ = 0;
};

}  // namespace

std::size_t level_table_entries(const VibeSchema& schema) {
    const State initial = initial_state(schema);
    const auto grid = LevelGrid::build(schema, initial, LevelGrid::moved(schema, initial.variables()));
    return grid ? grid->entries() : 0;
}

CompiledGraph compile_schema(const VibeSchema& schema) {
    const State initial = initial_state(schema);
    const auto& table = initial.table();
    const std::size_t width = table->size();

    std::vector<EdgeAction> action_infos;
    std::vector<ActionPlan> plans;
    // Actions with the same effects lead to the same successor: it is worked
    // out once per state and effect program.
    std::vector<EffectProgram> programs;
    std::map<std::vector<std::uint64_t>, std::uint32_t> program_of;
    action_infos.reserve(schema.actions.size());
    plans.reserve(schema.actions.size());
    const std::string primary = primary_resource(schema);
    for (std::size_t a = 0; a < schema.actions.size(); ++a) {
        const ActionDefinition& action = schema.actions[a];
        EdgeAction info;
        info.window = Window{action.valid_from, action.valid_until};
        for (const auto& [resource, amount] : action.cost) {
            info.resource_costs.emplace(resource, std::isfinite(amount) ? json::Value(amount) : json::Value());
        }
        action_infos.push_back(std::move(info));
        EffectProgram effects = EffectProgram::compile(action.effects, *table);
        const auto [it, added] =
            program_of.emplace(effects.signature(), static_cast<std::uint32_t>(programs.size()));
        if (added) programs.push_back(std::move(effects));
        plans.push_back({0, Precondition::compile(action.preconditions, *table), it->second, false});
        plans.back().always = plans.back().preconditions.always();
    }
    // The empty program is the idle step's successor.
    const auto idle_program = program_of.find({});
    const bool has_idle_group = idle_program != program_of.end();
    const std::uint32_t idle_group = has_idle_group ? idle_program->second : 0;
    std::vector<Outcome> outcomes(programs.size());
    // What the idle step leads to, when some action has no effects.
    const Outcome* const idle_outcome = has_idle_group ? &outcomes[idle_group] : nullptr;
    const TransitionProgram transition_program = TransitionProgram::compile(schema.transitions, *table);
    TransitionMemo transitions(transition_program, width);
    GridProgram grid = GridProgram::compile(schema, *table);
    const ConstraintGate gate = ConstraintGate::compile(schema.constraints, *table);

    CompiledGraph::Builder builder(table, std::move(action_infos));
    std::vector<std::uint32_t> plan_slots(plans.size());
    for (std::size_t a = 0; a < plans.size(); ++a) {
        plans[a].slot = builder.slot_for(static_cast<std::uint32_t>(a), edge_cost(schema.actions[a], primary));
        plan_slots[a] = plans[a].slot;
    }
    // Consecutive actions without effects that hold everywhere: in every
    // state they all lead where the idle step does, so their edges go in
    // together. `block_end[p]` is one past the last action of the block
    // starting at p, 0 where none starts.
    std::vector<std::size_t> block_end(plans.size(), 0);
    std::size_t steps = 0;  // blocks and single actions
    for (std::size_t p = 0; p < plans.size(); ++steps) {
        const auto loose = [&](std::size_t q) {
            return has_idle_group && plans[q].group == idle_group && plans[q].preconditions.always();
        };
        std::size_t end = p + 1;
        if (loose(p))
            while (end < plans.size() && loose(end)) ++end;
        if (end - p > 1) block_end[p] = end;
        p = end;
    }
    // Reserve address space for the largest graph: pages are touched only as
    // they fill, and no growth copies are made.
    CompiledGraph& graph = builder.graph_;
    KeyInterner& rows = graph.interner_;
    rows.reserve(GRAPH_NODE_CAP);
    graph.edges_.reserve(std::min<std::size_t>(GRAPH_NODE_CAP * (steps + 1), std::size_t{1} << 22));
    builder.add_state(initial.cells());

    // Direct indexing on a small grid: the successor's level number from
    // its parent's, and its id from the table.
    constexpr std::uint32_t kNoLevel = std::numeric_limits<std::uint32_t>::max();
    constexpr std::uint32_t kUnknown = kNoLevel - 1;
    // The actions' effects are known by their distinct programs.
    std::vector<std::uint8_t> moved = LevelGrid::moved(schema, *table, false);
    for (const EffectProgram& program : programs)
        for (const std::size_t v : program.targets()) moved[v] = 1;
    const std::optional<LevelGrid> levels = LevelGrid::build(schema, initial, moved);
    std::vector<StateId> level_table;        // per level number: the state found for it
    std::vector<std::uint32_t> state_level;  // per state: its level number or kNoLevel
    std::vector<std::uint32_t> digits(width);  // the expanded state's level per variable
    if (levels) {
        level_table.assign(levels->entries(), kNoState);
        const auto first = levels->number(initial.cells());
        state_level.push_back(first ? *first : kNoLevel);
        if (first) level_table[*first] = 0;
    }
    // Without transitions, snapping leaves a state of levels as it is, and a
    // program whose steps read only their own targets moves each target to a
    // level that depends on the target's level alone: that level is worked
    // out once per program, target and level (kNoLevel when the result is
    // not a level, kUnknown until worked out). These lists hold at most as
    // many entries as the table; later programs are worked out in full.
    struct LevelMove {
        std::size_t variable;
        std::vector<std::uint32_t> to;  // per level of the variable
    };
    const bool by_moves = levels && transition_program.empty();
    std::vector<std::vector<LevelMove>> level_moves(programs.size());
    std::vector<std::uint8_t> moves_by_level(programs.size(), 0);
    if (by_moves) {
        std::size_t room = levels->entries();
        for (std::size_t g = 0; g < programs.size(); ++g) {
            if (!programs[g].reads_own_targets_only()) continue;
            std::size_t need = 0;
            for (const std::size_t v : programs[g].targets()) need += levels->count(v);
            if (need > room) break;
            room -= need;
            moves_by_level[g] = 1;
            for (const std::size_t v : programs[g].targets())
                level_moves[g].push_back({v, std::vector<std::uint32_t>(levels->count(v), kUnknown)});
        }
    }

    // When no action has a precondition, every state lists the same moves
    // in the same order, so its edges follow one layout whenever the
    // distinct effect programs lead to distinct states (the idle step's
    // edge last, beside them or joining the moves without effects): the
    // programs in order of first use, each one's arc, and each arc's slots
    // (a run when several) are worked out once, on first use.
    const bool same_moves_everywhere =
        !plans.empty() && std::all_of(plans.begin(), plans.end(), [](const ActionPlan& p) { return p.preconditions.always(); });
    constexpr std::uint32_t kNoArc = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> program_arcs;  // the programs in order of first use
    std::vector<std::uint32_t> arc_of_program(programs.size(), kNoArc);
    std::vector<std::uint32_t> arc_order;     // per action: its program's arc
    if (same_moves_everywhere) {
        for (const ActionPlan& plan : plans) {
            if (arc_of_program[plan.group] == kNoArc) {
                arc_of_program[plan.group] = static_cast<std::uint32_t>(program_arcs.size());
                program_arcs.push_back(plan.group);
            }
            arc_order.push_back(arc_of_program[plan.group]);
        }
    }
    const std::size_t program_count = program_arcs.size();
    const std::uint32_t idle_arc = has_idle_group && same_moves_everywhere ? arc_of_program[idle_group] : kNoArc;
    // The layouts: without an idle edge, with one to a state of its own, or
    // with one joining the arc of the moves without effects.
    struct Layout {
        std::vector<std::uint32_t> slots;  // per arc
        std::optional<std::uint32_t> layout;
    };
    std::optional<Layout> plain_layout, idle_apart, idle_joining;
    const auto arc_slots_of = [&](bool idle_edge) {
        std::vector<std::vector<std::uint32_t>> lists(program_count + (idle_edge && idle_arc == kNoArc ? 1 : 0));
        for (std::size_t p = 0; p < plans.size(); ++p) lists[arc_order[p]].push_back(plan_slots[p]);
        if (idle_edge) lists[idle_arc == kNoArc ? program_count : idle_arc].push_back(0);
        Layout out;
        for (const std::vector<std::uint32_t>& list : lists)
            out.slots.push_back(list.size() == 1 ? list.front() : builder.run_for(list) | CompiledGraph::RUN_BIT);
        std::vector<std::uint32_t> order = arc_order;
        if (idle_edge) order.push_back(idle_arc == kNoArc ? static_cast<std::uint32_t>(program_count) : idle_arc);
        if (lists.size() < order.size()) out.layout = builder.layout_for(order);
        return out;
    };
    std::vector<StateId> targets;
    std::vector<std::uint64_t> met_at;  // per state: the expansion that last met it as a target

    // What the idle step does from the state being expanded: nothing, a
    // successor past the cap, or an edge.
    enum class IdleKind : std::uint8_t { None, Capped, Edge };
    struct IdleStep {
        IdleKind kind = IdleKind::None;
        StateId to = 0;
    };

    std::vector<Cell> row(width), next(width), scratch(width);
    std::vector<std::uint64_t> row_hashes(width);
    // The last cell hashed in each column, and its hash: states expanded
    // one after another mostly share their cells.
    std::vector<Cell> hashed(width, Cell::initial());
    std::vector<std::uint64_t> hashed_as(width);
    for (std::size_t i = 0; i < width; ++i) hashed_as[i] = cell_hash(i, hashed[i]);
    std::uint64_t row_sum = 0;
    // A successor's hash from its parent's: only changed cells are rehashed.
    const auto successor_hash = [&] {
        std::uint64_t sum = row_sum;
        for (std::size_t i = 0; i < width; ++i) {
            if (next[i] != row[i]) sum += cell_hash(i, next[i]) - row_hashes[i];
        }
        return finish_row_hash(sum);
    };
    const auto copy_row = [](std::span<const Cell> from, std::span<Cell> to) {
        for (std::size_t i = 0; i < from.size(); ++i) to[i] = from[i];
    };
    // States are queued in storage order, so the queue is the id sequence.
    for (StateId k = 0; k < rows.size(); ++k) {
        poll_cancellation();
        copy_row(rows.row(k), row);

        if (const auto violation = gate.first_violation(row)) {
            builder.count_pruned();
            if (builder.sample_count() < MAX_AUDIT_SAMPLES) {
                AuditSample sample;
                sample.branch_id = "branch_";
                vibe::append_key(sample.branch_id, *table, row);
                sample.step = 0;
                sample.reason = "Constraint Violation: [" + violation_message(*violation, schema.constraints) + "]";
                sample.theorem = "T8";
                sample.violation_magnitude = 1.0;
                builder.add_sample(std::move(sample));
            }
            continue;
        }
        // Where the state's cells snap to, worked out when first needed.
        bool remembered = false;
        const auto snap_next = [&] {
            if (!remembered) grid.remember(row);
            remembered = true;
            grid.snap_remembered(next);
        };
        // This state's level number, when it has one; its cells' hashes.
        std::optional<std::uint32_t> here;
        row_sum = 0;
        if (levels && state_level[k] != kNoLevel) {
            here = state_level[k];
            for (std::size_t i = 0; i < width; ++i) {
                digits[i] = (*here / levels->stride(i)) % levels->count(i);
                row_hashes[i] = levels->hash(i, digits[i]);
                row_sum += row_hashes[i];
            }
        } else {
            for (std::size_t i = 0; i < width; ++i) {
                if (row[i] != hashed[i]) {
                    hashed[i] = row[i];
                    hashed_as[i] = cell_hash(i, row[i]);
                }
                row_hashes[i] = hashed_as[i];
                row_sum += row_hashes[i];
            }
        }

        const std::uint64_t stamp = std::uint64_t{k} + 1;
        // The level number of `next`, a successor of this state.
        const auto level_of_next = [&]() -> std::optional<std::uint32_t> {
            std::int64_t n = *here;
            for (std::size_t i = 0; i < width; ++i) {
                if (next[i] == row[i]) continue;
                const auto l = levels->level(i, next[i]);
                if (!l) return std::nullopt;
                n += (static_cast<std::int64_t>(*l) - digits[i]) * levels->stride(i);
            }
            return static_cast<std::uint32_t>(n);
        };
        // A state just found or stored for `next`, whose level number is
        // `there` when known.
        const auto remember_level = [&](StateId id, std::optional<std::uint32_t> there, bool added) {
            if (added) {
                if (!there) there = levels->number(next);
                state_level.push_back(there ? *there : kNoLevel);
            }
            if (there) level_table[*there] = id;
        };
        const auto outcome_of = [&](std::uint32_t group) -> const Outcome& {
            Outcome& outcome = outcomes[group];
            if (outcome.stamp == stamp) return outcome;
            outcome.stamp = stamp;
            bool ready = false;  // `next` holds the successor
            std::optional<std::uint32_t> there;
            std::optional<std::uint32_t> hash;  // its row hash when worked out from levels
            if (here && moves_by_level[group] != 0) {
                std::vector<LevelMove>& moves = level_moves[group];
                for (const LevelMove& m : moves) {
                    if (m.to[digits[m.variable]] != kUnknown) continue;
                    copy_row(row, next);
                    programs[group].apply(row, next);
                    snap_next();
                    ready = true;
                    for (LevelMove& w : moves) {
                        const auto l = levels->level(w.variable, next[w.variable]);
                        w.to[digits[w.variable]] = l ? *l : kNoLevel;
                    }
                    break;
                }
                std::int64_t n = *here;
                std::uint64_t sum = row_sum;
                bool found = true;
                for (const LevelMove& m : moves) {
                    const std::uint32_t to = m.to[digits[m.variable]];
                    if (to == kNoLevel) {
                        found = false;
                        break;
                    }
                    n += (static_cast<std::int64_t>(to) - digits[m.variable]) * levels->stride(m.variable);
                    sum += levels->hash(m.variable, to) - row_hashes[m.variable];
                }
                if (found) {
                    there = static_cast<std::uint32_t>(n);
                    hash = finish_row_hash(sum);
                }
                if (there && level_table[*there] == kNoState && !ready) {
                    copy_row(row, next);
                    for (const LevelMove& m : moves) next[m.variable] = levels->cell(m.variable, m.to[digits[m.variable]]);
                    ready = true;
                }
            }
            if (!there && !ready) {
                copy_row(row, next);
                programs[group].apply(row, next);
                transitions.apply(next, scratch);
                snap_next();
                ready = true;
                if (here) there = level_of_next();
            }
            if (there && level_table[*there] != kNoState) {
                outcome.capped = false;
                outcome.to = level_table[*there];
                return outcome;
            }
            const auto probe = rows.probe(next, hash ? *hash : successor_hash());
            outcome.capped = !probe.id && rows.size() >= GRAPH_NODE_CAP;
            if (!outcome.capped) {
                outcome.to = probe.id ? *probe.id : rows.insert(probe, next);
                if (levels) remember_level(outcome.to, there, !probe.id);
            }
            return outcome;
        };
        // The idle step: only the transitions; no edge when nothing changes.
        // An action without effects has just worked it out.
        const auto idle_step = [&]() -> IdleStep {
            if (idle_outcome != nullptr && idle_outcome->stamp == stamp) {
                if (idle_outcome->capped) return {IdleKind::Capped, 0};
                return idle_outcome->to != k ? IdleStep{IdleKind::Edge, idle_outcome->to} : IdleStep{};
            }
            // Snapping leaves a state of levels as it is.
            if (here && by_moves) return {};
            copy_row(row, next);
            transitions.apply(next, scratch);
            snap_next();
            const std::optional<std::uint32_t> there = here ? level_of_next() : std::nullopt;
            const auto edge_to = [&](StateId id) { return id != k ? IdleStep{IdleKind::Edge, id} : IdleStep{}; };
            if (there && level_table[*there] != kNoState) return edge_to(level_table[*there]);
            const auto probe = rows.probe(next, successor_hash());
            if (probe.id) {
                if (levels) remember_level(*probe.id, there, false);
                return edge_to(*probe.id);
            }
            if (rows.size() >= GRAPH_NODE_CAP) return {IdleKind::Capped, 0};
            if (gate.first_violation(next)) return {};
            const StateId id = rows.insert(probe, next);
            if (levels) remember_level(id, there, true);
            return {IdleKind::Edge, id};
        };

        std::optional<IdleStep> idle_known;  // worked out before the moves' edges when they share one layout
        if (same_moves_everywhere) {
            // The successors in the order the actions need them, then the
            // idle step's; one layout when they are all distinct.
            bool laid_out = true;
            targets.resize(program_count);
            for (std::size_t a = 0; a < program_count; ++a) {
                const Outcome& outcome = outcome_of(program_arcs[a]);
                laid_out = laid_out && !outcome.capped;
                targets[a] = outcome.to;
            }
            const IdleStep& idle = idle_known.emplace(idle_step());
            laid_out = laid_out && idle.kind != IdleKind::Capped;
            const bool apart = idle.kind == IdleKind::Edge && idle_arc == kNoArc;
            if (laid_out) {
                if (apart) targets.push_back(idle.to);
                if (targets.size() <= 8) {
                    for (std::size_t a = 0; a < targets.size() && laid_out; ++a)
                        for (std::size_t b = 0; b < a && laid_out; ++b) laid_out = targets[a] != targets[b];
                } else {
                    if (met_at.size() < rows.size()) met_at.resize(rows.size(), 0);
                    for (std::size_t a = 0; a < targets.size() && laid_out; ++a) {
                        laid_out = met_at[targets[a]] != stamp;
                        met_at[targets[a]] = stamp;
                    }
                }
            }
            if (laid_out) {
                std::optional<Layout>& layout = idle.kind == IdleKind::None ? plain_layout
                                                : apart                     ? idle_apart
                                                                            : idle_joining;
                if (!layout) layout = arc_slots_of(idle.kind == IdleKind::Edge);
                builder.append_laid_out(k, targets, layout->slots, layout->layout,
                                        plans.size() + (idle.kind == IdleKind::Edge ? 1 : 0));
                continue;
            }
            // Else edge by edge below, with the successors already worked out
            // (no move has a precondition, so every one of them holds).
        }

        for (std::size_t p = 0; p < plans.size();) {
            const ActionPlan& plan = plans[p];
            if (p % 64 == 0) poll_cancellation();
            if (const std::size_t end = block_end[p]; end != 0) {
                const Outcome& outcome = outcome_of(plan.group);
                if (outcome.capped) {
                    builder.count_cap_pruned(end - p);
                } else {
                    builder.append(k, outcome.to, std::span(plan_slots).subspan(p, end - p));
                }
                p = end;
                continue;
            }
            ++p;
            if (!plan.always && !plan.preconditions.holds(row)) continue;
            const Outcome& outcome = outcome_of(plan.group);
            if (outcome.capped) {
                builder.count_cap_pruned();
            } else {
                builder.append(k, outcome.to, plan.slot);
            }
        }
        const IdleStep idle = idle_known ? *idle_known : idle_step();
        if (idle.kind == IdleKind::Capped) builder.count_cap_pruned();
        if (idle.kind == IdleKind::Edge) builder.append(k, idle.to, 0);
    }
    // Every state has a level number: the key order follows from them (when
    // there are no more levels to rank by their texts than states).
    std::vector<std::vector<LevelMove>>().swap(level_moves);
    if (levels && levels->level_count() <= state_level.size() &&
        std::find(state_level.begin(), state_level.end(), kNoLevel) == state_level.end())
        builder.key_ranks_ = levels->key_ranks(*table, state_level, level_table);
    return std::move(builder).finish();
}

}  // namespace quorlin::vibe
