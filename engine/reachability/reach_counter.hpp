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
// A counter keeps its own copy of the view's arcs. A negative arc cost on
// the way gives none, as it stops the full search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "reachability/graph_view.hpp"

namespace quorlin::reach {

class ReachCounter {
public:
    explicit ReachCounter(const GraphView& view);

    std::optional<std::size_t> count(StateId start, double budget);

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
    Hub make_hub(std::uint32_t component);

    // The workspace: a state's cost is current when its stamp is the search's.
    std::vector<double> cost_;
    std::vector<std::uint32_t> stamp_;
    std::uint32_t search_ = 0;
    std::vector<Entry> heap_;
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
