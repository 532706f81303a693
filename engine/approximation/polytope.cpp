/*
 * Describes the feasible region as half-spaces a·x <= b and measures distances inside it.
 * build_geometry derives the polytope, a centre point and a diagonal direction from the schema,
 * then the distances that depend on them. Vectors are indexed by a variable's position in
 * schema.variables, so each loop over that map has to use the same order. ray_distance is the
 * basic measure behind the thickness, the anisotropy and the trajectory points. The functions keep
 * no state between calls.
 */
#include "approximation/polytope.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorlin::approx {
namespace {

// Stands for no face in the way, and is the starting value of each minimum search.
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double TINY = 1e-9;

// axis must be below n; the write is not checked.
std::vector<double> unit_vector(std::size_t n, std::size_t axis, double sign) {
    std::vector<double> e(n, 0.0);
    e[axis] = sign;
    return e;
}

std::vector<double> negated(const std::vector<double>& v) {
    std::vector<double> out(v.size());
    std::transform(v.begin(), v.end(), out.begin(), [](double x) { return -x; });
    return out;
}

std::vector<double> diagonal(std::size_t n) {
    if (n == 0) return {};
    return std::vector<double>(n, 1.0 / std::sqrt(static_cast<double>(n)));
}

// The centre coordinate of one variable: its numeric initial value, else the
// middle of its bounds; then moved half a step inside when it sits on a bound.
double centre_of(const vibe::VariableDefinition& v) {
    double c = 0.0;
    if (auto initial = v.initial.as_double()) {
        c = *initial;
    } else {
        // A missing bound counts as 0 or 1 here. With a minimum of 4 and no maximum the middle is
        // 2.5, which lies below the minimum, so the step below moves it to 4 plus half a step.
        c = (v.min.value_or(0.0) + v.max.value_or(1.0)) / 2.0;
    }
    const double half_step = v.discretization / 2.0;
    // Values beyond a bound are pulled in as well. For bounds 0 and 10 with step 1, both 10 and 12
    // become 9.5, both 0 and -3 become 0.5, and 4 stays.
    if (v.max && c >= *v.max - TINY) {
        c = *v.max - half_step;
    } else if (v.min && c <= *v.min + TINY) {
        c = *v.min + half_step;
    }
    return c;
}

}  // namespace

// Vectors of unequal length are not an error: the extra entries of the longer one are ignored, as
// if the other held zeros there.
double dot(const std::vector<double>& x, const std::vector<double>& y) {
    const std::size_t n = std::min(x.size(), y.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += x[i] * y[i];
    return sum;
}

double norm(const std::vector<double>& x) { return std::sqrt(dot(x, x)); }

ConstraintPolytope build_polytope(const vibe::VibeSchema& schema) {
    const std::size_t n = schema.variables.size();
    ConstraintPolytope p;
    p.half_spaces.reserve(2 * n + schema.constraints.size());

    std::size_t axis = 0;
    for (const auto& [name, v] : schema.variables) {
        // A lower bound is written as an upper one by flipping signs: x >= 2 becomes -x <= -2.
        // Missing bounds fall back to defaults, so each variable contributes exactly two faces.
        p.half_spaces.push_back({unit_vector(n, axis, -1.0), -v.min.value_or(DEFAULT_FACE_MIN)});
        p.half_spaces.push_back({unit_vector(n, axis, 1.0), v.max.value_or(DEFAULT_FACE_MAX)});
        ++axis;
    }

    for (const auto& c : schema.constraints) {
        // Soft constraints and those without an operator or a value add no face, nor do those on
        // an unknown variable.
        if (c.mode != vibe::ConstraintMode::Hard || !c.op || !c.value) continue;
        auto it = schema.variables.find(c.variable);
        if (it == schema.variables.end()) continue;
        // The map position gives the same number as the axis counter in the loop above, so the
        // face lands on the right coordinate.
        const auto index = static_cast<std::size_t>(std::distance(schema.variables.begin(), it));
        switch (*c.op) {
            case vibe::ComparisonOperator::Eq:
            case vibe::ComparisonOperator::Lt:
            case vibe::ComparisonOperator::Lte:
                p.half_spaces.push_back({unit_vector(n, index, 1.0), *c.value});
                break;
            case vibe::ComparisonOperator::Gt:
            case vibe::ComparisonOperator::Gte:
                // A constraint may repeat or loosen a variable's own bound without harm, because
                // the distance functions take the minimum over the faces.
                p.half_spaces.push_back({unit_vector(n, index, -1.0), -*c.value});
                break;
        }
    }
    return p;
}

BoundsMap bounds_map(const vibe::VibeSchema& schema) {
    BoundsMap out;
    for (const auto& [name, v] : schema.variables) {
        // The box has its own defaults, separate from the face defaults in build_polytope. The
        // entries are keyed by name, not by axis.
        out.emplace(name, BoxBounds{v.min.value_or(DEFAULT_BOX_LO), v.max.value_or(DEFAULT_BOX_HI)});
    }
    return out;
}

DiscretizationMap discretization_map(const vibe::VibeSchema& schema) {
    DiscretizationMap out;
    for (const auto& [name, v] : schema.variables) out.emplace(name, v.discretization);
    return out;
}

Geometry build_geometry(const vibe::VibeSchema& schema) {
    Geometry g;
    g.dimensions.reserve(schema.variables.size());
    g.centre.reserve(schema.variables.size());
    for (const auto& [name, v] : schema.variables) {
        g.dimensions.push_back(name);
        g.centre.push_back(centre_of(v));
    }
    g.polytope = build_polytope(schema);
    g.direction = diagonal(g.dimensions.size());
    // Needs the polytope, centre and direction set above.
    g.r0 = ray_distance(g.polytope, g.centre, g.direction);
    // The direction has length 1, so this is 1 / r0: a distance of 4 gives 0.25. A zero or
    // non-finite distance gives infinity.
    g.kappa0 = (std::isfinite(g.r0) && g.r0 != 0.0) ? norm(g.direction) / g.r0 : INF;
    g.theta0 = orthogonal_thickness(g.polytope, g.centre, g.direction);
    g.bounds = bounds_map(schema);
    g.discretization = discretization_map(schema);
    return g;
}

// Faces with a near-zero normal are left out, so positions in the result need not match positions
// in half_spaces.
std::vector<double> normalized_slacks(const ConstraintPolytope& p, const std::vector<double>& x) {
    std::vector<double> out;
    out.reserve(p.half_spaces.size());
    for (const auto& h : p.half_spaces) {
        const double len = norm(h.a);
        if (len > TINY) out.push_back((h.b - dot(h.a, x)) / len);
    }
    return out;
}

// The signed distance to the nearest face, negative when x lies outside one. For 2x <= 10 at x = 3
// the slack is (10 - 6) / 2 = 2. A NaN slack never compares smaller and is passed over; without a
// usable face the result is infinity.
double min_slack(const ConstraintPolytope& p, const std::vector<double>& x) {
    double best = INF;
    for (const auto& h : p.half_spaces) {
        const double len = norm(h.a);
        if (!(len > TINY)) continue;
        const double slack = (h.b - dot(h.a, x)) / len;
        if (slack < best) best = slack;
    }
    return best;
}

// Counts in multiples of d, so it is a true distance only when d has length 1. From x = 3 towards
// x <= 10 with d = 0.5 it gives 7 / 0.5 = 14. Faces that d runs along or away from are skipped,
// and a point already beyond a face it moves towards yields a negative value.
double ray_distance(const ConstraintPolytope& p, const std::vector<double>& x,
                    const std::vector<double>& d) {
    double best = INF;
    for (const auto& h : p.half_spaces) {
        const double rate = dot(h.a, d);
        if (!(rate > TINY)) continue;
        const double t = (h.b - dot(h.a, x)) / rate;
        if (t < best) best = t;
    }
    return best;
}

double orthogonal_thickness(const ConstraintPolytope& p, const std::vector<double>& x,
                            const std::vector<double>& d) {
    const std::size_t n = x.size();
    const double d_len = norm(d);
    // One dimension has no direction across d, and a zero or NaN length gives none to be across
    // from; the negated test catches the NaN.
    if (n == 1 || !(d_len >= TINY)) return 1.0;
    const double d_len_sq = d_len * d_len;

    double best = INF;
    bool any = false;
    std::vector<double> w(n);
    std::vector<double> minus_w(n);
    for (std::size_t j = 0; j < n; ++j) {
        const double along = (j < d.size() ? d[j] : 0.0) / d_len_sq;  // (e_j·d)/|d|²
        for (std::size_t i = 0; i < n; ++i) {
            const double di = i < d.size() ? d[i] : 0.0;
            // Removes the part of axis j that runs along d, leaving a vector across it. For d =
            // (0.707, 0.707) and j = 0 this is (0.5, -0.5), which becomes (0.707, -0.707) after
            // scaling. From (5, 5) in a box from 0 to 10 it reaches a face after about 7.07 both
            // ways.
            w[i] = (i == j ? 1.0 : 0.0) - along * di;
        }
        const double w_len = norm(w);
        // An axis parallel to d leaves almost nothing, and dividing by that length would only
        // magnify rounding errors.
        if (!(w_len > TINY)) continue;
        for (std::size_t i = 0; i < n; ++i) {
            w[i] /= w_len;
            minus_w[i] = -w[i];
        }
        any = true;
        const double reach = std::min(ray_distance(p, x, w), ray_distance(p, x, minus_w));
        if (reach < best) best = reach;
    }
    return any ? best : 1.0;
}

// Divides the longest finite reach along the axes and the main diagonal, both ways, by the
// smallest slack. At (5, 5) in a box from 0 to 10 that is 7.07 / 5, about 1.41.
double anisotropy_at(const ConstraintPolytope& p, const std::vector<double>& x) {
    const double s = min_slack(p, x);
    if (!(s > TINY)) return INF;  // also a NaN slack: no room to measure against

    const std::size_t n = x.size();
    double reach = 0.0;
    auto consider = [&](const std::vector<double>& dir) {
        const double r = ray_distance(p, x, dir);
        if (std::isfinite(r) && r > reach) reach = r;
    };
    for (std::size_t j = 0; j < n; ++j) {
        consider(unit_vector(n, j, 1.0));
        consider(unit_vector(n, j, -1.0));
    }
    const std::vector<double> u = diagonal(n);
    consider(u);
    consider(negated(u));
    return reach / s;
}

std::vector<double> trajectory_point(const Geometry& g, std::uint64_t t, std::uint64_t horizon,
                                     double budget) {
    if (g.centre.empty()) return {};
    // Only whether the budget is infinite matters here; its size does not affect the point.
    if (!std::isfinite(g.r0) || std::isinf(budget)) return g.centre;
    const double m = horizon == 0 ? 0.0 : static_cast<double>(t) / static_cast<double>(horizon);
    // The cap keeps the point short of the face at r0, also when t passes the horizon. With r0 =
    // 10 and a horizon of 20, t = 10 moves 5 along the direction and t = 20 moves 9.8.
    const double step = g.r0 * std::min(m, 0.98);
    std::vector<double> point = g.centre;
    for (std::size_t i = 0; i < point.size(); ++i) {
        point[i] += (i < g.direction.size() ? g.direction[i] : 0.0) * step;
    }
    return point;
}

}  // namespace quorlin::approx
