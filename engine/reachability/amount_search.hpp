// Reachability when every resource is budgeted separately.
//
// A move costs a vector of amounts, one per resource. A state is reachable
// from the start when some path leads there whose every move is affordable
// from the amounts left at that point: each cost at most the amount left
// (an amount or a cost that is NaN affords nothing), the amounts left after
// the move being the amounts before it minus its costs, one subtraction per
// resource and move in path order. So a negative amount blocks every move,
// even a free one, and the start is always reachable.
//
// The search keeps, per state, the remaining-amount vectors no other vector
// kept there covers in every resource, and takes the largest amounts first.
// It only works over the resources some move charges, settles at once the
// states that even a single resource cannot pay for, drops vectors that
// cannot pay, in some resource (or in a weighted sum of them), for the
// cheapest way to any state not reached yet, and stops as soon as every
// state that may still be reachable is reached. The result is exact: the
// same arithmetic as walking the paths one by one.
//
// Costs are expected to be non-negative and finite; a move with a negative,
// infinite or NaN cost is never taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorlin::reach {

struct CostVectorGraph {
    struct Move {
        std::uint32_t from = 0;
        std::uint32_t to = 0;
        std::uint32_t vector = 0;  // index of its cost vector
    };
    std::size_t state_count = 0;
    std::size_t width = 0;        // resources: amounts per vector
    std::vector<double> vectors;  // `width` costs per vector
    std::vector<Move> moves;      // any order
};

// One flag per state. `amounts` holds `width` amounts; `start` and every
// move's ends must be states of the graph and every move's vector must exist
// (std::out_of_range otherwise); without resources any vector index serves.
std::vector<bool> reachable_within_amounts(const CostVectorGraph& graph, std::uint32_t start,
                                           std::span<const double> amounts);

}  // namespace quorlin::reach
