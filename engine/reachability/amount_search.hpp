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
// kept there covers in every resource, and goes depth first, toward the
// nearest state not reached yet. It only works over the resources some move
// charges, settles at once the states that even a single resource, a
// weighted sum of them or the number of times each move can still be paid
// cannot pay the way to, drops vectors that cannot pay, by the same bounds,
// for the way to any state not reached yet (worked out again as states are
// reached), and stops as soon as every state that may still be reachable is
// reached. The result is exact: the same arithmetic as walking the paths
// one by one.
//
// Costs are expected to be non-negative and finite; a move with a negative,
// infinite or NaN cost is never taken.
//
// The number of vectors kept is not bounded by the graph's size. Given a
// memory allowance, the search stops with `AmountVectorsOverLimit` as soon
// as the vectors it holds would take more than that. Given a comparison
// limit, it stops with `AmountSearchOverWorkLimit` as soon as it has
// compared more vectors than that (a new vector with each kept one it meets,
// the amounts left with each move's costs): the same input stops at the same
// point on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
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

// The vectors the search holds would outgrow its memory allowance.
struct AmountVectorsOverLimit : std::runtime_error {
    std::uint64_t bytes;        // what the vectors held would take
    std::uint64_t vectors;      // how many
    std::size_t resources;      // amounts per vector
    AmountVectorsOverLimit(std::uint64_t bytes_needed, std::uint64_t vector_count, std::size_t width)
        : std::runtime_error("the remaining-amount vectors outgrow their memory allowance"),
          bytes(bytes_needed),
          vectors(vector_count),
          resources(width) {}
};

// The search compared more vectors than its limit allows.
struct AmountSearchOverWorkLimit : std::runtime_error {
    std::uint64_t comparisons;  // made when it stopped
    explicit AmountSearchOverWorkLimit(std::uint64_t count)
        : std::runtime_error("the remaining-amount search outgrows its work limit"), comparisons(count) {}
};

// Bytes one remaining-amount vector of `width` amounts takes in the search:
// its amounts twice (in the list of labels and in its state's kept list),
// its state, flag, kept-list index and queue entry, all doubled for the
// spare room of growing arrays.
constexpr std::uint64_t amount_vector_bytes(std::size_t width) {
    return 2 * (16 * std::uint64_t{width} + 25);
}

// One flag per state. `amounts` holds `width` amounts; `start` and every
// move's ends must be states of the graph and every move's vector must exist
// (std::out_of_range otherwise); without resources any vector index serves.
std::vector<bool> reachable_within_amounts(const CostVectorGraph& graph, std::uint32_t start,
                                           std::span<const double> amounts,
                                           std::optional<std::uint64_t> memory_allowance = std::nullopt,
                                           std::optional<std::uint64_t> comparison_limit = std::nullopt);

// The same search with its bounds worked out before the first vector is
// expanded (the search above waits until it has worked as long as they
// cost): the same result, for tests of the bounds on small graphs.
std::vector<bool> reachable_within_amounts_bounded_at_once(const CostVectorGraph& graph, std::uint32_t start,
                                                           std::span<const double> amounts);

}  // namespace quorlin::reach
