#include "approximation/monte_carlo.hpp"

#include <algorithm>
#include <bit>
#include "common/cancellation.hpp"
#include <cmath>
#include <cstdint>
#include <utility>
#include <limits>
#include <vector>

#include "approximation/lcg.hpp"

namespace quorlin::approx {
namespace {

constexpr std::uint64_t SAMPLE_SEED = 42;
constexpr std::uint64_t SEARCH_SEED = 1337;
constexpr std::uint64_t WALK_SEED = 777;
constexpr double INSIDE_TOLERANCE = 1e-9;
constexpr double MIN_DIRECTION = 1e-9;
constexpr double INTERVAL_FACTOR = 1.96;
constexpr double HIGH_BELOW = 0.05;
constexpr double MEDIUM_BELOW = 0.25;

bool inside(const ConstraintPolytope& p, const std::vector<double>& s) {
    for (const auto& h : p.half_spaces) {
        // Written so that a NaN comparison counts as outside.
        if (!(dot(h.a, s) <= h.b + INSIDE_TOLERANCE)) return false;
    }
    return true;
}

// The half-spaces a sample must meet, one per distinct normal: of faces with
// the same normal (equal bit for bit) only the tightest decides, since the
// dot product is the same and the test grows with b; a NaN b, which no
// sample meets, is tightest of all. The order of the tests does not change
// their conjunction.
ConstraintPolytope tightest_faces(const ConstraintPolytope& p) {
    const auto& faces = p.half_spaces;
    const auto bits = [](const std::vector<double>& a) {
        std::vector<std::uint64_t> out(a.size());
        for (std::size_t i = 0; i < a.size(); ++i) out[i] = std::bit_cast<std::uint64_t>(a[i]);
        return out;
    };
    std::vector<std::pair<std::vector<std::uint64_t>, std::size_t>> keyed;
    keyed.reserve(faces.size());
    for (std::size_t i = 0; i < faces.size(); ++i) keyed.push_back({bits(faces[i].a), i});
    std::sort(keyed.begin(), keyed.end());
    ConstraintPolytope out;
    for (std::size_t i = 0; i < keyed.size(); ++i) {
        const HalfSpace& h = faces[keyed[i].second];
        if (i > 0 && keyed[i].first == keyed[i - 1].first) {
            double& kept = out.half_spaces.back().b;
            if (std::isnan(h.b) || h.b < kept) kept = h.b;
            continue;
        }
        out.half_spaces.push_back(h);
    }
    return out;
}

// Product of non-negative factors; an empty factor makes it 0 even when
// another factor is infinite.
double box_volume(const std::vector<double>& widths) {
    double v = 1.0;
    for (double w : widths) {
        if (w == 0.0) return 0.0;
        v *= w;
    }
    return v;
}

// Interior-point search, then a hit-and-run walk; the volume is the mean
// chord length (over the full move budget) to the power k.
double fallback_volume(const ConstraintPolytope& p, const std::vector<double>& lo,
                       const std::vector<double>& span) {
    const std::size_t k = lo.size();
    std::vector<double> s(k);
    std::vector<double> x(k);
    bool found = false;
    double best_depth = -1.0;

    Lcg search(SEARCH_SEED);
    for (std::size_t attempt = 0; attempt < MC_INTERIOR_TRIES; ++attempt) {
        for (std::size_t i = 0; i < k; ++i) s[i] = lo[i] + search.uniform() * span[i];
        if (!inside(p, s)) continue;
        const double depth = min_slack(p, s);
        if (depth > best_depth) {
            best_depth = depth;
            x = s;
            found = true;
        }
    }
    if (!found) return 0.0;

    Lcg walk(WALK_SEED);
    std::vector<double> d(k);
    std::vector<double> minus_d(k);
    double chord_sum = 0.0;
    for (std::size_t move = 0; move < MC_WALK_MOVES; ++move) {
        for (std::size_t i = 0; i < k; ++i) d[i] = walk.uniform() - 0.5;
        const double len = norm(d);
        if (len < MIN_DIRECTION) continue;
        for (std::size_t i = 0; i < k; ++i) {
            d[i] /= len;
            minus_d[i] = -d[i];
        }
        const double forward = ray_distance(p, x, d);
        const double backward = ray_distance(p, x, minus_d);
        if (!std::isfinite(forward) || !std::isfinite(backward)) break;
        const double chord = forward + backward;
        const double lambda = walk.uniform() * chord - backward;
        for (std::size_t i = 0; i < k; ++i) x[i] += lambda * d[i];
        chord_sum += chord;
    }
    return std::pow(chord_sum / static_cast<double>(MC_WALK_MOVES), static_cast<double>(k));
}

}  // namespace

MonteCarloModel prepare_monte_carlo(const vibe::VibeSchema& schema, const ConstraintPolytope& polytope) {
    return {bounds_map(schema), discretization_map(schema), polytope};
}

MonteCarloModel prepare_monte_carlo(const Geometry& geometry) {
    return {geometry.bounds, geometry.discretization, geometry.polytope};
}

VolumeEstimate estimate_volume(const MonteCarloModel& model) {
    const std::size_t k = model.bounds.size();
    if (k == 0) return {0.0, 0.0, 1.0, TrustLevel::High};

    std::vector<double> lo;
    std::vector<double> span;   // hi − lo as given (the search uses it)
    std::vector<double> width;  // hi − lo clamped at 0 (a NaN width counts as 0)
    lo.reserve(k);
    span.reserve(k);
    width.reserve(k);
    double h = 1.0;
    for (const auto& [name, b] : model.bounds) {
        const double extent = b.hi - b.lo;
        lo.push_back(b.lo);
        span.push_back(extent);
        width.push_back(extent > 0.0 ? extent : 0.0);
        auto step = model.discretization.find(name);
        h *= step != model.discretization.end() ? step->second : 1.0;
    }
    const double v_box = box_volume(width);

    const ConstraintPolytope faces = tightest_faces(model.polytope);
    Lcg rng(SAMPLE_SEED);
    std::vector<double> sample(k);
    std::size_t hits = 0;
    for (std::size_t n = 0; n < MC_SAMPLES; ++n) {
        poll_cancellation();
        for (std::size_t i = 0; i < k; ++i) sample[i] = lo[i] + rng.uniform() * width[i];
        if (inside(faces, sample)) ++hits;
    }
    const double p = static_cast<double>(hits) / static_cast<double>(MC_SAMPLES);

    // No hit means no volume, also for an infinite box (where V_box·0 is NaN).
    double volume = hits == 0 ? 0.0 : v_box * p;
    if (hits == 0 && k > MC_FALLBACK_ABOVE_DIMS) volume = fallback_volume(model.polytope, lo, span);

    const double omega = h > 0.0 ? volume / h : volume;
    // The error is always counted in lattice cells of the box. A cell size
    // that is not positive (one that underflowed to 0 included) leaves that
    // count, and so the error, unbounded; a flat box holds no error at all.
    const double cells_in_box = v_box == 0.0 ? 0.0
                                : h > 0.0    ? v_box / h
                                             : std::numeric_limits<double>::infinity();
    const double variance = p * (1.0 - p);
    // With p at 0 or 1 the error is exactly 0, even for an infinite box.
    const double epsilon =
        variance > 0.0
            ? INTERVAL_FACTOR * std::sqrt(variance / static_cast<double>(MC_SAMPLES)) * cells_in_box
            : 0.0;
    const double rho = omega > 0.0 ? epsilon / omega : 1.0;

    TrustLevel trust = TrustLevel::Low;
    if (k >= MC_UNDECIDABLE_FROM_DIMS && hits == 0) {
        trust = TrustLevel::Undecidable;
    } else if (rho < HIGH_BELOW) {
        trust = TrustLevel::High;
    } else if (rho < MEDIUM_BELOW) {
        trust = TrustLevel::Medium;
    }
    return {omega, epsilon, MC_CONFIDENCE, trust};
}

}  // namespace quorlin::approx
