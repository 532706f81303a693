// A zonotope over the scenario's variables: a centre and an ordered list of
// generator vectors, all of the same dimension. Its interval hull in
// component i is [c_i - r_i, c_i + r_i] with r_i the sum of |g[i]| over the
// generators.
//
//  * `reduce_order` keeps at most max(4n, 16) generators: past that limit it
//    removes the (count + n - limit) generators of smallest infinity norm
//    (equal norms in list order; a NaN norm counts as the largest), and
//    appends one axis generator per component carrying the largest |g[i]| of
//    the removed ones (when above 1e-12). Kept generators keep their order.
//  * `apply_bounds` pulls each bounded component back inside [lo, hi]:
//    clamps the centre, shrinks the component's generators when the radius
//    exceeds half the width, then shifts the hull inside and clamps again.
// Non-finite values flow through the arithmetic; nothing here can fail.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace quorlin::symbolic {

struct Interval {
    double lo = 0.0;
    double hi = 0.0;
};

using Vector = std::vector<double>;

// Widths and radii at or below this are taken as zero.
inline constexpr double NEGLIGIBLE = 1e-12;

// x inside [lo, hi]; NaN stays NaN.
inline double clamp_into(double x, double lo, double hi) {
    if (x < lo) return lo;
    if (x > hi) return hi;
    return x;
}

struct Zonotope {
    Vector center;
    std::vector<Vector> generators;

    // A single point: no generators.
    static Zonotope point(Vector center);

    std::size_t dimension() const { return center.size(); }
    double radius(std::size_t i) const;
    Interval hull(std::size_t i) const;
};

// Largest |g[i]|; NaN when some component is NaN.
double infinity_norm(const Vector& g);

// Generators a zonotope of dimension n keeps after a reduction.
std::size_t reduction_limit(std::size_t n);

struct Reduction {
    Zonotope zonotope;
    bool reduced = false;
    double removed_norm = 0.0;  // sum of the removed generators' infinity norms
};
Reduction reduce_order(Zonotope z);

// One entry per component: the bounds it must stay within, or none.
Zonotope apply_bounds(Zonotope z, const std::vector<std::optional<Interval>>& bounds);

}  // namespace quorlin::symbolic
