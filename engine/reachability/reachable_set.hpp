// Budget-bounded cheapest-first search over a view.
//
// From `start`, every state reachable through the view's active edges with a
// total cost within `budget` (a cost equal to the budget is within; NaN costs
// never are). The queue takes the smallest cost first and, among equal
// costs, the greater key in byte order; entries whose state has since found a
// cheaper cost are skipped. A state keeps the first path found at its least
// cost. The start is always reachable (so Ω >= 1), even when the view hides
// it. Meeting a negative edge cost stops the search with the message
// "Violates Theorem 2 (Assumption 2.0): Negative cost detected in transition
// to {}." naming the target key; no partial set is returned.
//
// Paths are kept as predecessor links and built on request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "reachability/graph_view.hpp"

namespace quorlin::reach {

class ReachableSet {
public:
    StateId start() const { return start_; }
    double budget() const { return budget_; }

    // Ω: the number of reachable states.
    std::size_t omega() const { return ordered_.size(); }
    // The reachable states in ascending byte order of their keys.
    std::span<const StateId> ids() const { return ordered_; }
    bool contains(StateId id) const { return id < nodes_.size() && nodes_[id].reached; }
    // The least cost found; none when not reachable.
    std::optional<double> cost(StateId id) const;
    // The cheapest path from the start, both ends included; none when not reachable.
    std::optional<std::vector<StateId>> path_to(StateId id) const;

private:
    friend struct SearchAccess;
    StateId start_ = 0;
    double budget_ = 0.0;
    std::vector<StateId> ordered_;
    struct Node {
        double cost = 0.0;   // least cost, where reached
        StateId parent = 0;  // predecessor on the cheapest path; the start is its own
        bool reached = false;
    };
    std::vector<Node> nodes_;  // per graph state
};

// Either the set or the failure message.
struct ReachOutcome {
    std::optional<ReachableSet> set;
    std::string error;
};

// `start` must be a state of the view's graph (std::out_of_range otherwise).
ReachOutcome compute_reachable_set(const GraphView& view, StateId start, double budget);

}  // namespace quorlin::reach
