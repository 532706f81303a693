// Monte Carlo volume estimation of the constraint polytope, used in place of
// counting futures when the state space is too large to enumerate.
//
// The model holds the sampling box (one [lo, hi] per variable, by name) and
// each variable's lattice step. An estimate samples the box uniformly, falls
// back to an interior-point search and a hit-and-run walk when a box of more
// than 6 dimensions yields no inside sample, and converts the volume into
// lattice cells. Estimates are pure and reproducible: the generators are
// re-seeded on every call (42 sampling, 1337 search, 777 walk). Any input,
// including NaN, infinite or huge bounds, gives a value and never fails.
#pragma once

#include "approximation/polytope.hpp"
#include "report/modes.hpp"
#include "vibe/schema.hpp"

namespace quorlin::approx {

inline constexpr std::size_t MC_SAMPLES = 10'000;
inline constexpr std::size_t MC_INTERIOR_TRIES = 1'000;
inline constexpr std::size_t MC_WALK_MOVES = 10'000;
inline constexpr std::size_t MC_FALLBACK_ABOVE_DIMS = 6;
inline constexpr std::size_t MC_UNDECIDABLE_FROM_DIMS = 13;
inline constexpr double MC_CONFIDENCE = 0.95;

struct MonteCarloModel {
    BoundsMap bounds;
    DiscretizationMap discretization;
    ConstraintPolytope polytope;
};

struct VolumeEstimate {
    double omega = 0.0;  // estimated number of lattice cells (E)
    double epsilon = 0.0;
    double confidence = 1.0;
    TrustLevel trust = TrustLevel::High;
};

MonteCarloModel prepare_monte_carlo(const vibe::VibeSchema& schema, const ConstraintPolytope& polytope);
MonteCarloModel prepare_monte_carlo(const Geometry& geometry);

VolumeEstimate estimate_volume(const MonteCarloModel& model);

}  // namespace quorlin::approx
