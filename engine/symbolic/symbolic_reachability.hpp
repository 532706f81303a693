// Forward interval reachability over the horizon, used when the compiled
// graph hit its node cap. The set of possible variable vectors is a
// zonotope that starts at the initial values and, every step, moves by the
// midpoint of what the enabled actions and the transitions could do and
// grows by half their spread. From it the estimate says when the goal may
// first be reached, how many states each step may hold and how many
// goal-compatible states there are, and how much the order reductions
// widened the set.
//
//  * Reads the schema only; always returns an estimate; a pure function.
//  * Variables are indexed in name order; names that are not variables make
//    goal tests and conditions fail, are ignored as effect targets and read
//    as 0 as operands.
//  * An operand naming a variable reads the centre of its hull and marks the
//    estimate `midpoint_approximated`; the "scale, offset" text of affine
//    does not.
//  * The Ω series (one count per step 0..H) never increases.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vibe/schema.hpp"

namespace quorlin::symbolic {

struct SymbolicEstimate {
    std::optional<std::uint64_t> reached_at;  // first step the goal may hold
    std::vector<std::uint64_t> omega_series;  // one count per step 0..H
    std::uint64_t omega_est = 0;              // goal-compatible states
    double goal_fraction = 0.0;               // in [0, 1]
    std::uint64_t order_reductions = 0;
    double hausdorff_bound = 0.0;  // sum of the norms removed by reductions
    bool midpoint_approximated = false;
    bool center_path_witness = false;
};

SymbolicEstimate symbolic_reachability(const vibe::VibeSchema& schema);

}  // namespace quorlin::symbolic
