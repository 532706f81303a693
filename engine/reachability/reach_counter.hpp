// Counting futures for many starts and budgets over one view.
//
// `count(start, budget)` is the Ω of `compute_reachable_set(view, start,
// budget)`: the number of states whose least path cost from the start is
// within the budget. Only that number is kept, so parallel arcs collapse
// into the cheapest one (a cheaper arc never makes a path dearer) and the
// search stops once every state the start can reach at any cost is reached.
// One workspace serves every search: nothing is allocated per count.
//
// A counter refers to its view's graph, which must outlive it. A negative
// arc cost on the way gives none, as it stops the full search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "reachability/graph_view.hpp"

namespace quorlin::reach {

class ReachCounter {
public:
    explicit ReachCounter(const GraphView& view);

    std::optional<std::size_t> count(StateId start, double budget);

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
    // How many states each state reaches at any cost (itself included);
    // empty for large graphs, where searches do not stop early.
    std::vector<std::uint32_t> closure_size_;

    // The workspace: a state's cost is current when its stamp is the search's.
    std::vector<double> cost_;
    std::vector<std::uint32_t> stamp_;
    std::uint32_t search_ = 0;
    std::vector<Entry> heap_;
};

}  // namespace quorlin::reach
