// Counting futures for many starts and budgets over one view.
//
// `count(start, budget)` is the Ω of `compute_reachable_set(view, start,
// budget)`: the number of states whose least path cost from the start is
// within the budget. Only that number is kept, so parallel arcs collapse
// into the cheapest one (a cheaper arc never makes a path dearer) and the
// search stops once every state the start can reach at any cost is reached.
// In a large strongly connected component one member is a hub: a start
// whose way to the hub plus the hub's way to its farthest state fits the
// budget (with a rounding allowance) reaches everything it can reach at any
// cost, with no search. One workspace serves every search: nothing is
// allocated per count.
//
// When every finite arc cost is a whole multiple of one step (integers, or
// multiples of a power of two such as 0.25) path costs are whole numbers of
// steps, added exactly, so a budget is a whole number of levels: searches
// then take a bucket queue instead of a binary heap, and `prepare` may work
// out the counts of every state at every level up to a budget at once, one
// bitset pass per level (the states within k levels of v are v and, over
// each arc v -> u of d levels, those within k - d levels of u), after which
// a count is a look-up. The timeline asks one start under many budgets:
// `count_sorted` answers from the sorted least costs of one search.
//
// A counter keeps its own copy of the view's arcs. A negative arc cost on
// the way gives none, as it stops the full search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "reachability/graph_view.hpp"

namespace quorlin::reach {

class ReachCounter {
public:
    explicit ReachCounter(const GraphView& view);

    std::optional<std::size_t> count(StateId start, double budget);
    // The same as `count`, from the least costs of one full search from
    // `start`, kept for the next call with the same start.
    std::optional<std::size_t> count_sorted(StateId start, double budget);
    // Announces counts from `starts` under budgets up to `budget`: when the
    // costs are whole multiples of a step and the bitset pass over the
    // levels up to `budget` costs less than the searches the shortcuts leave,
    // it is made, and `count` answers from it from then on.
    // `always` makes it whenever the costs allow (for tests).
    void prepare(double budget, std::span<const StateId> starts, bool always = false);
    // Whether `prepare` made the level counts (for tests and diagnostics).
    bool has_level_counts() const { return has_table_; }

    struct Hub {
        std::vector<double> to_hub;  // per state; +inf outside the component
        double farthest = 0.0;       // the hub's least cost to the farthest state it reaches
    };
    struct Components {
        std::vector<std::uint32_t> of;                  // per state
        std::vector<std::uint32_t> closure_size;        // per component: states it reaches
        // The members of component c: member_list[member_start[c] .. member_start[c + 1]).
        std::vector<std::uint32_t> member_start;        // per component + 1
        std::vector<StateId> member_list;
        std::size_t member_count(std::uint32_t c) const { return member_start[c + 1] - member_start[c]; }
        std::vector<std::optional<Hub>> hubs;           // per component, made on first use
    };

private:
    struct Arc {
        StateId to;
        double cost;  // the least cost of the view's arcs from the same source to `to`
    };
    struct Entry {
        double cost;
        StateId id;
    };

    std::size_t state_count_ = 0;
    std::vector<std::size_t> offsets_;  // per state + 1
    std::vector<Arc> arcs_;
    // Absent for large graphs and with negative costs: searches then run to the end.
    std::optional<Components> components_;

    // The number of states within the budget, stopping at `everything`.
    std::optional<std::size_t> search(StateId start, double budget, std::size_t everything);
    // The same over whole levels, with a bucket queue (integral costs only).
    std::size_t search_levels(StateId start, std::uint64_t level, std::size_t everything);
    Hub make_hub(std::uint32_t component);
    // The count the closure or the hub settles without a search, else 0.
    std::size_t shortcut(StateId start, double budget);
    // Whether the costs are whole multiples of one step, and their levels
    // (worked out on first use).
    bool integral();
    void find_levels();
    // The greatest whole number of steps within `budget` (finite, >= 0);
    // none past `limit`.
    std::optional<std::uint64_t> level_of(double budget, std::uint64_t limit) const;
    std::optional<std::size_t> from_table(StateId start, double budget) const;
    void build_level_counts(std::uint64_t levels);

    static constexpr std::uint32_t kInfiniteLevel = std::numeric_limits<std::uint32_t>::max();
    // Integral costs: every arc of a finite cost is `levels_[i]` steps.
    bool negative_ = false;
    double least_positive_ = std::numeric_limits<double>::infinity();  // the least positive arc cost
    std::size_t searches_ = 0;  // bounded searches `count` made
    bool levels_found_ = false;
    bool integral_ = false;
    double step_ = 1.0;
    std::uint64_t step_units_ = 1;       // the step in units of its lowest bit
    std::uint64_t level_limit_ = 0;      // levels whose costs stay exact (k * step_units_ < 2^52)
    std::uint32_t max_arc_level_ = 0;
    std::vector<std::uint32_t> levels_;  // per arc; kInfiniteLevel for an infinite cost
    // The level counts: the count of state v within k levels at
    // table_[k * state_count_ + v] for k <= table_levels_; when `table_fixed_`
    // every higher level has the counts of the last.
    std::optional<double> prepared_;  // the last announcement: its budget and number of starts
    std::size_t prepared_starts_ = 0;
    bool has_table_ = false;
    std::uint64_t table_levels_ = 0;
    bool table_fixed_ = false;
    std::vector<std::uint32_t> table_;
    // The least costs of the states other than the start from one start,
    // sorted, valid for budgets up to `sorted_limit_` (`count_sorted`).
    std::optional<StateId> asked_start_;  // asked once, not yet sorted
    std::optional<StateId> sorted_start_;
    std::vector<double> sorted_costs_;
    double sorted_limit_ = 0.0;

    // The workspace: a state's cost is current when its stamp is the search's.
    std::vector<double> cost_;
    std::vector<std::uint32_t> stamp_;
    std::uint32_t search_ = 0;
    std::vector<Entry> heap_;
    std::vector<std::uint64_t> level_;             // per state, bucket searches
    std::vector<std::vector<StateId>> buckets_;    // a ring of max_arc_level_ + 1
};

// A counter over one view, built on first use: the analyses that count from
// many states of the step-0 view (and the timeline steps that admit the same
// moves) share one instead of each building its own.
class LazyReachCounter {
public:
    explicit LazyReachCounter(GraphView view) : view_(std::move(view)) {}
    const GraphView& view() const { return view_; }
    ReachCounter& get() {
        if (!counter_) counter_.emplace(view_);
        return *counter_;
    }

private:
    GraphView view_;
    std::optional<ReachCounter> counter_;
};

}  // namespace quorlin::reach
