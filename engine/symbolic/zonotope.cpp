/*
 * Does the zonotope arithmetic: measures component radii and hulls, caps the number of generators,
 * and pulls the set back inside per-variable bounds. Every radius is summed afresh from the
 * generators, so scaling them in place needs no cached value updated. reduce_order and
 * apply_bounds take their zonotope by value and return a new one, so a caller that passes a copy
 * keeps its own set.
 */
#include "symbolic/zonotope.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

namespace quorlin::symbolic {

namespace {

// Lets a radius exceed half the width by rounding noise without rescaling the generators.
constexpr double RADIUS_SLACK = 1e-10;

// A < B in the reduction order: ascending norm, NaN after every number.
bool norm_before(double a, double b) {
    // A plain a < b would make NaN equivalent to every number, which breaks the strict weak
    // ordering stable_sort requires.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

}  // namespace

Zonotope Zonotope::point(Vector center) {
    Zonotope z;
    z.center = std::move(center);
    return z;
}

double Zonotope::radius(std::size_t i) const {
    double r = 0.0;
    for (const Vector& g : generators) r += std::fabs(g[i]);
    return r;
}

Interval Zonotope::hull(std::size_t i) const {
    const double r = radius(i);
    return {center[i] - r, center[i] + r};
}

double infinity_norm(const Vector& g) {
    double norm = 0.0;
    for (const double x : g) {
        // Returned at once because std::max(norm, NaN) would keep norm and lose the NaN.
        if (std::isnan(x)) return x;
        norm = std::max(norm, std::fabs(x));
    }
    return norm;
}

std::size_t reduction_limit(std::size_t n) { return std::max<std::size_t>(4 * n, 16); }

// With n = 2 and 17 generators the limit is 16, so 17 + 2 - 16 = 3 go, 14 stay and at most 2 axis
// generators join them, giving 16 or fewer.
Reduction reduce_order(Zonotope z) {
    const std::size_t n = z.dimension();
    const std::size_t limit = reduction_limit(n);
    const std::size_t count = z.generators.size();
    if (count <= limit) return {std::move(z), false, 0.0};

    std::vector<double> norms(count);
    for (std::size_t k = 0; k < count; ++k) norms[k] = infinity_norm(z.generators[k]);
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return norm_before(norms[a], norms[b]); });

    // limit >= 4n, so this never exceeds count.
    const std::size_t removed_count = std::min(count, count + n - limit);
    std::vector<bool> removed(count, false);
    double removed_norm = 0.0;
    Vector largest(n, 0.0);
    for (std::size_t k = 0; k < removed_count; ++k) {
        const std::size_t g = order[k];
        removed[g] = true;
        removed_norm += norms[g];
        for (std::size_t i = 0; i < n; ++i) {
            const double a = std::fabs(z.generators[g][i]);
            if (a > largest[i]) largest[i] = a;  // a NaN component never wins
        }
    }

    // Moving the centre out empties z's dimension, so n had to be read beforehand.
    Zonotope out = Zonotope::point(std::move(z.center));
    for (std::size_t k = 0; k < count; ++k)
        if (!removed[k]) out.generators.push_back(std::move(z.generators[k]));
    for (std::size_t i = 0; i < n; ++i) {
        if (!(largest[i] > NEGLIGIBLE)) continue;
        Vector axis(n, 0.0);
        axis[i] = largest[i];
        out.generators.push_back(std::move(axis));
    }
    return {std::move(out), true, removed_norm};
}

// With bounds [0, 10], centre 9 and radius 8, the scale is 5 / 8, the radius becomes 5 and the
// hull [4, 14] shifts down by 4 to [0, 10].
Zonotope apply_bounds(Zonotope z, const std::vector<std::optional<Interval>>& bounds) {
    for (std::size_t i = 0; i < z.dimension() && i < bounds.size(); ++i) {
        if (!bounds[i]) continue;
        const double lo = bounds[i]->lo;
        const double hi = bounds[i]->hi;
        double c = clamp_into(z.center[i], lo, hi);
        const double half_width = (hi - lo) / 2.0;
        const double r0 = z.radius(i);
        if (r0 > half_width + RADIUS_SLACK) {
            const double scale = half_width / r0;
            // Scales only component i, so the radii of the other components stay as they were.
            for (Vector& g : z.generators) g[i] *= scale;
        }
        const double r = z.radius(i);
        double shifted = c;
        if (c - r < lo) shifted += lo - (c - r);
        if (c + r > hi) shifted -= (c + r) - hi;
        c = clamp_into(shifted, lo, hi);
        z.center[i] = c;
    }
    return z;
}

}  // namespace quorlin::symbolic
