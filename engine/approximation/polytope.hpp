// The admissible region of a scenario as a convex polytope {x : a·x <= b for
// every half-space}, over one axis per variable (variables in name order), and
// the geometry the timeline measures on it: a centre, the unit diagonal, the
// distance from the centre to the boundary along it, and the point that drifts
// toward the boundary as time runs out.
//
// Every primitive is a pure function of its arguments. A dot product between
// vectors of different length uses the shorter length. NaN values never win a
// minimum or maximum; nothing here fails or has undefined behaviour, whatever
// the numbers (NaN, infinities, huge bounds).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vibe/schema.hpp"

namespace quorlin::approx {

// a·x <= b.
struct HalfSpace {
    std::vector<double> a;
    double b = 0.0;
};

// Half-spaces in a fixed order: the bound faces of every axis, then the hard
// constraints in schema order.
struct ConstraintPolytope {
    std::vector<HalfSpace> half_spaces;
};

// The sampling box of one variable: [lo, hi].
struct BoxBounds {
    double lo = 0.0;
    double hi = 0.0;
};

using BoundsMap = std::map<std::string, BoxBounds>;
using DiscretizationMap = std::map<std::string, double>;

// Faces used when a variable lacks a bound.
inline constexpr double DEFAULT_FACE_MIN = 0.0;
inline constexpr double DEFAULT_FACE_MAX = 1'000'000.0;
// Sampling box used when a variable lacks a bound.
inline constexpr double DEFAULT_BOX_LO = 0.0;
inline constexpr double DEFAULT_BOX_HI = 1e12;

// Everything fixed before the timeline loop; built once per run.
struct Geometry {
    std::vector<std::string> dimensions;  // variable names, byte order; index = axis
    ConstraintPolytope polytope;
    std::vector<double> centre;
    std::vector<double> direction;  // the unit diagonal, 1/sqrt(n) per axis
    double r0 = 0.0;                // ray distance from the centre along the diagonal
    double kappa0 = 0.0;            // |u| / r0, +inf when r0 is zero or not finite
    double theta0 = 1.0;            // orthogonal thickness at the centre
    BoundsMap bounds;
    DiscretizationMap discretization;
};

double dot(const std::vector<double>& x, const std::vector<double>& y);
double norm(const std::vector<double>& x);

ConstraintPolytope build_polytope(const vibe::VibeSchema& schema);
BoundsMap bounds_map(const vibe::VibeSchema& schema);
DiscretizationMap discretization_map(const vibe::VibeSchema& schema);
Geometry build_geometry(const vibe::VibeSchema& schema);

// (b − a·x)/|a| for every half-space with |a| > 1e-9, in list order.
std::vector<double> normalized_slacks(const ConstraintPolytope& p, const std::vector<double>& x);
// Smallest normalised slack; +inf when there is none.
double min_slack(const ConstraintPolytope& p, const std::vector<double>& x);
// Distance from x along d to the first face it meets (faces with a·d > 1e-9);
// +inf when none is met.
double ray_distance(const ConstraintPolytope& p, const std::vector<double>& x,
                    const std::vector<double>& d);
// Smallest two-sided ray distance along the axes projected orthogonally to d
// (the space has x.size() axes); 1.0 when there is one axis, d is shorter
// than 1e-9 or no projected axis is usable.
double orthogonal_thickness(const ConstraintPolytope& p, const std::vector<double>& x,
                            const std::vector<double>& d);
// Largest finite reach along ±axes and ±diagonal divided by the smallest
// slack; +inf when the smallest slack is at most 1e-9.
double anisotropy_at(const ConstraintPolytope& p, const std::vector<double>& x);

// The point of step t with horizon H and budget B: the centre when r0 is not
// finite or B is infinite, else the centre moved r0·min(t/H, 0.98) along the
// diagonal. Empty when there are no variables.
std::vector<double> trajectory_point(const Geometry& g, std::uint64_t t, std::uint64_t horizon,
                                     double budget);

}  // namespace quorlin::approx
