/*
 * Finds the states whose least path cost from a start stays within a budget, using Dijkstra's
 * algorithm over the active arcs of a view. The search fills one node per state with a reached
 * flag, a cost and a parent, then lists the reached states in id order. Lookups afterwards read
 * those nodes: a cost directly, a path by following parents back to the start. A negative arc cost
 * met on the way ends the search with an error in place of a set.
 */
#include "reachability/reachable_set.hpp"

#include <algorithm>
#include <queue>
#include <stdexcept>

#include "common/cancellation.hpp"

namespace quorlin::reach {

std::optional<double> ReachableSet::cost(StateId id) const {
    if (!contains(id)) return std::nullopt;
    return nodes_[id].cost;
}

std::optional<std::vector<StateId>> ReachableSet::path_to(StateId id) const {
    if (!contains(id)) return std::nullopt;
    // Parents lead backwards, so the path is collected from its end and then reversed: with
    // parents 7 -> 5 -> 2 and start 2, the walk gives 7, 5, 2 and the result is 2, 5, 7.
    std::vector<StateId> path{id};
    // Links only ever point at states whose cost was final, so they end at
    // the start; the bound is a guard, not a rule.
    while (id != start_ && path.size() <= nodes_.size()) {
        id = nodes_[id].parent;
        path.push_back(id);
    }
    std::reverse(path.begin(), path.end());
    return path;
}

struct SearchAccess {
    static ReachOutcome run(const GraphView& view, StateId start, double budget) {
        const vibe::CompiledGraph& graph = view.graph();
        const std::size_t n = graph.state_count();
        if (start >= n) throw std::out_of_range("search start is not a state of the graph");

        ReachableSet set;
        set.start_ = start;
        set.budget_ = budget;
        set.nodes_.assign(n, ReachableSet::Node{});
        auto& nodes = set.nodes_;

        struct Entry {
            double cost;
            StateId id;
        };
        // Top of the queue: smallest cost, then greatest key (ids are in key order).
        const auto later = [](const Entry& a, const Entry& b) {
            if (a.cost != b.cost) return a.cost > b.cost;
            return a.id < b.id;
        };
        std::priority_queue<Entry, std::vector<Entry>, decltype(later)> queue(later);

        // The start is marked before any budget test, so a negative or NaN budget still yields a
        // set holding just the start.
        nodes[start].reached = true;
        nodes[start].parent = start;
        std::vector<StateId> found{start};
        queue.push({0.0, start});
        while (!queue.empty()) {
            poll_cancellation();
            const Entry entry = queue.top();
            queue.pop();
            // An improved state is pushed again while its old entry stays queued. If it was pushed
            // at 5 and then at 3, the entry at 3 pops first and the one at 5 is dropped here.
            if (nodes[entry.id].cost < entry.cost) continue;  // stale
            for (const vibe::Arc& arc : graph.arcs_from(entry.id)) {
                if (!view.arc_active(entry.id, arc)) continue;
                const double w = view.arc_cost(arc);
                // Tested before the budget, because settling states in cost order is only valid
                // when no arc lowers the cost.
                if (w < 0.0) {
                    ReachOutcome failure;
                    failure.error = "Violates Theorem 2 (Assumption 2.0): Negative cost detected in transition to ";
                    graph.append_key(failure.error, arc.to);
                    failure.error += '.';
                    return failure;
                }
                const double next = entry.cost + w;
                if (!(next <= budget)) continue;  // also NaN
                ReachableSet::Node& target = nodes[arc.to];
                if (target.reached) {
                    // On a tie the earlier parent stays, so zero-cost cycles cannot requeue states
                    // forever.
                    if (target.cost <= next) continue;
                } else {
                    target.reached = true;
                    found.push_back(arc.to);
                }
                target.cost = next;
                target.parent = entry.id;
                queue.push({next, arc.to});
            }
        }

        // Key order is id order: sort a small set, else scan the flags.
        if (found.size() * 16 < n) {
            std::sort(found.begin(), found.end());
            set.ordered_ = std::move(found);
        } else {
            set.ordered_.reserve(found.size());
            for (StateId id = 0; id < n; ++id) {
                if (nodes[id].reached) set.ordered_.push_back(id);
            }
        }
        ReachOutcome outcome;
        outcome.set = std::move(set);
        return outcome;
    }
};

ReachOutcome compute_reachable_set(const GraphView& view, StateId start, double budget) {
    return SearchAccess::run(view, start, budget);
}

}  // namespace quorlin::reach
