/*
 * Checks the Monte Carlo volume estimate of a polytope inside a box, counted in lattice cells.
 * Most tests build a schema, derive the polytope, prepare a model and estimate from it; others
 * assemble faces or the whole model by hand to reach states a schema would not give. The estimate
 * draws 10 000 uniform samples from a fixed seed, which lets tests compare results exactly and not
 * just statistically. From 7 axes on, a pass without hits is followed by an interior search and a
 * random walk, and from 13 axes an empty result is undecidable.
 */
#include "approximation/monte_carlo.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "approximation/lcg.hpp"

namespace quorlin::approx {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// An absent bound is passed on as nullopt, leaving the default to the code under test: 0 below and
// 1e12 above. The initial value is 0 whatever the bounds are, so it may lie outside them.
vibe::VariableDefinition variable(std::optional<double> min, std::optional<double> max,
                                  double discretization = 1.0) {
    vibe::VariableDefinition v;
    v.initial = 0.0;
    v.min = min;
    v.max = max;
    v.discretization = discretization;
    return v;
}

vibe::ConstraintDefinition hard(std::string var, vibe::ComparisonOperator op, double value) {
    vibe::ConstraintDefinition c;
    c.variable = std::move(var);
    c.op = op;
    c.value = value;
    return c;
}

// Starting at 10 keeps the numbers at two digits, so v10, v11 and so on sort in a map like their
// indices. This holds up to index 89; index 90 would give v100, which sorts before v11 and would
// break the match between face coordinates and variable names.
std::string axis_name(std::size_t i) { return "v" + std::to_string(10 + i); }  // byte order = index order

// k variables with the same bounds.
vibe::VibeSchema uniform_schema(std::size_t k, std::optional<double> min, std::optional<double> max,
                                double discretization = 1.0) {
    vibe::VibeSchema s;
    for (std::size_t i = 0; i < k; ++i) s.variables[axis_name(i)] = variable(min, max, discretization);
    return s;
}

VolumeEstimate estimate(const vibe::VibeSchema& s) {
    return estimate_volume(prepare_monte_carlo(s, build_polytope(s)));
}

// Describes sign * x[axis] <= b. An upper limit uses sign 1 and b = limit; a lower limit needs
// both negated, so x >= 3 is written with sign -1 and b = -3.
HalfSpace face(std::size_t n, std::size_t axis, double sign, double b) {
    std::vector<double> a(n, 0.0);
    a[axis] = sign;
    return {a, b};
}

// Pins the generator itself, so a change in the random sequence shows up here before it shows up
// as shifted volumes. The sampling test further down reuses these three uniform numbers and has to
// be updated together with them.
TEST(MonteCarloLcg, FirstStatesFromTheSamplingSeed) {
    Lcg states(42);
    EXPECT_EQ(states.next(), 9039304369631583587ULL);
    EXPECT_EQ(states.next(), 8647191391818483560ULL);
    EXPECT_EQ(states.next(), 10334312345110439241ULL);

    // A fresh generator, because drawing advances the state. The uniform values are the same three
    // states divided by 2^64, for example 9039304369631583587 / 2^64 = 0.49002.
    Lcg numbers(42);
    EXPECT_EQ(numbers.uniform(), 0.4900216717656138);
    EXPECT_EQ(numbers.uniform(), 0.46876518464537764);
    EXPECT_EQ(numbers.uniform(), 0.5602241947856254);
}

TEST(MonteCarloEstimate, BoxEqualPolytopeIsExact) {
    struct Case {
        const char* what;
        vibe::VibeSchema schema;
        double omega;
    };
    vibe::VibeSchema half_steps;
    half_steps.variables["x"] = variable(0.0, 10.0, 0.5);
    vibe::VibeSchema two;
    two.variables["a"] = variable(0.0, 10.0, 0.5);
    two.variables["b"] = variable(-1.0, 3.0, 4.0);
    const std::vector<Case> cases = {
        {"[0,10] in half steps", half_steps, 20.0},
        {"two axes", two, 40.0 / 2.0},
        {"thirteen unit axes", uniform_schema(13, 0.0, 1.0, 0.5), 8192.0},
    };
    for (const auto& c : cases) {
        const VolumeEstimate e = estimate(c.schema);
        EXPECT_DOUBLE_EQ(e.omega, c.omega) << c.what;
        EXPECT_EQ(e.epsilon, 0.0) << c.what;
        EXPECT_EQ(e.confidence, 0.95) << c.what;
        EXPECT_EQ(e.trust, TrustLevel::High) << c.what;
    }
}

TEST(MonteCarloEstimate, TrustFollowsTheRelativeError) {
    using Op = vibe::ComparisonOperator;
    struct Case {
        std::optional<double> cut;  // hard x lte cut
        double fraction;            // true share of the box
        TrustLevel trust;
    };
    const std::vector<Case> cases = {
        {5.0, 0.5, TrustLevel::High},      // ρ ≈ 0.02
        {0.5, 0.05, TrustLevel::Medium},   // ρ ≈ 0.085
        {0.02, 0.002, TrustLevel::Low},    // ρ ≈ 0.44
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.cut);
        vibe::VibeSchema s;
        s.variables["x"] = variable(0.0, 10.0, 0.25);
        s.constraints = {hard("x", Op::Lte, *c.cut)};
        const VolumeEstimate e = estimate(s);

        const double cells = 10.0 / 0.25;
        const double p = e.omega / cells;  // the observed inside share
        // Standard deviation of a share measured with 10 000 samples. For the share 0.5 it is
        // 0.005, so the check below accepts 0.48 to 0.52. The fixed seed makes the outcome the
        // same on each run.
        const double sigma = std::sqrt(c.fraction * (1 - c.fraction) / 10'000);
        EXPECT_NEAR(p, c.fraction, 4 * sigma);
        // Recomputed from the observed share p, not from the true fraction; with the true one the
        // tight tolerance would not hold.
        EXPECT_NEAR(e.epsilon, 1.96 * std::sqrt(p * (1 - p) / 10'000) * cells, 1e-12);
        EXPECT_EQ(e.trust, c.trust);
        EXPECT_EQ(e.confidence, 0.95);
    }
}

TEST(MonteCarloEstimate, ErrorIsScaledByTheLatticeEvenWhenItsCellSizeUnderflows) {
    // Four axes of step 1e-100: the cell size 1e-400 underflows to 0, so the
    // volume is reported as it is, but the error is still measured in cells
    // of the box (V_box / 0): unbounded, and the trust is low.
    using Op = vibe::ComparisonOperator;
    struct Case {
        const char* what;
        std::optional<double> first_axis_max;  // the first axis spans [0, max]
        double epsilon;
        bool some_volume;
    };
    const std::vector<Case> cases = {
        {"half of a positive box", 10.0, INF, true},
        {"a flat box has no volume and no error", 0.0, 0.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vibe::VibeSchema s = uniform_schema(4, 0.0, 10.0, 1e-100);
        // Replaces the first axis range before the polytope is built, so box and faces agree. A
        // maximum of 0 flattens the box to zero volume.
        s.variables[axis_name(0)].max = c.first_axis_max;
        // Cuts the box in half along the second axis. The share must lie strictly between 0 and 1
        // here, since otherwise the error factor would be 0 and the scaling by the cell size would
        // not show.
        s.constraints = {hard(axis_name(1), Op::Lte, 5.0)};
        const VolumeEstimate e = estimate(s);
        EXPECT_EQ(e.epsilon, c.epsilon);
        EXPECT_EQ(e.omega > 0.0, c.some_volume);
        if (c.some_volume) {
            // Half of 10^4 is 5000, and the tolerance is four standard deviations: 4 * 10^4 *
            // 0.005 = 200.
            EXPECT_NEAR(e.omega, 5000.0, 4 * 1e4 * std::sqrt(0.25 / 10'000));
        }
        EXPECT_EQ(e.trust, TrustLevel::Low);
        EXPECT_EQ(e.confidence, 0.95);
    }
}

// Proves the draw order through position: a must take the first number, b the second and c the
// third. Swapping axes or drawing an extra number would move the sample out of the tiny box and
// leave the estimate at 0.
TEST(MonteCarloEstimate, SamplesDrawOneNumberPerAxisInNameOrder) {
    // A tiny box around the very first sample of seed 42, scaled per axis:
    // exactly one of the 10 000 samples lands inside.
    vibe::VibeSchema s;
    s.variables["a"] = variable(0.0, 2.0);
    s.variables["b"] = variable(0.0, 1.0);
    s.variables["c"] = variable(10.0, 20.0, 0.5);
    // Each number is mapped as lo + range * u, so the c coordinate is 10 + 10 * 0.5602 = 15.602.
    const double first[] = {2 * 0.4900216717656138, 0.46876518464537764, 10 + 10 * 0.5602241947856254};
    ConstraintPolytope p;
    for (std::size_t i = 0; i < 3; ++i) {
        // The two faces per axis leave a slab 2e-6 wide around the sample, enough to absorb
        // rounding but far too thin for other samples to be likely to hit it.
        p.half_spaces.push_back(face(3, i, -1.0, -(first[i] - 1e-6)));
        p.half_spaces.push_back(face(3, i, 1.0, first[i] + 1e-6));
    }
    const VolumeEstimate e = estimate_volume(prepare_monte_carlo(s, p));
    // Box volume 2 * 1 * 10 = 20 over cell size 1 * 1 * 0.5, giving 40 cells. One hit in 10 000
    // then yields 40 * 1e-4 = 0.004.
    const double cells = 20.0 / 0.5;
    EXPECT_DOUBLE_EQ(e.omega, cells * 1e-4);
    EXPECT_DOUBLE_EQ(e.epsilon, 1.96 * std::sqrt(1e-4 * (1 - 1e-4) / 10'000) * cells);
    EXPECT_EQ(e.trust, TrustLevel::Low);
}

TEST(MonteCarloEstimate, EmptyPolytope) {
    struct Case {
        std::size_t dims;
        TrustLevel trust;
    };
    // Below 7 axes the uniform pass decides; from 7 the search finds nothing
    // either; from 13 an empty result is undecidable.
    for (const Case c : {Case{1, TrustLevel::Low}, Case{6, TrustLevel::Low}, Case{7, TrustLevel::Low},
                         Case{12, TrustLevel::Low}, Case{13, TrustLevel::Undecidable}}) {
        SCOPED_TRACE(c.dims);
        vibe::VibeSchema s = uniform_schema(c.dims, 0.0, 10.0);
        // The first axis ends at 10, so no point of the box can exceed 20. The dimension list sits
        // on both sides of the two limits, 6 and 7 as well as 12 and 13.
        s.constraints = {hard(axis_name(0), vibe::ComparisonOperator::Gt, 20.0)};
        const VolumeEstimate e = estimate(s);
        EXPECT_EQ(e.omega, 0.0);
        EXPECT_EQ(e.epsilon, 0.0);
        EXPECT_EQ(e.confidence, 0.95);
        EXPECT_EQ(e.trust, c.trust);
    }
}

// A sample meets the face of one axis with probability 1e6 / 1e12 = 1e-6, and three axes together
// with 1e-18. Ten thousand samples therefore find nothing in practice, although the region itself
// is not empty.
TEST(MonteCarloEstimate, UnboundedVariablesSampleAWideBoxAroundSmallFaces) {
    // The box is [0, 1e12] per axis but the faces stop at 1e6.
    for (std::size_t dims : {3u, 7u}) {
        EXPECT_EQ(estimate(uniform_schema(dims, std::nullopt, std::nullopt)).trust, TrustLevel::Low);
    }
    const VolumeEstimate e = estimate(uniform_schema(13, std::nullopt, std::nullopt));
    EXPECT_EQ(e.omega, 0.0);
    EXPECT_EQ(e.trust, TrustLevel::Undecidable);
}

// Seven axes, the first sampled at a single point (its box range is
// reversed) that lies outside the polytope, so the uniform pass finds
// nothing while the interior search, which uses the reversed range, does.
MonteCarloModel reversed_axis_model(std::size_t dims, bool bounded) {
    MonteCarloModel m;
    for (std::size_t i = 0; i < dims; ++i) {
        m.bounds[axis_name(i)] = i == 0 ? BoxBounds{1.0, 0.0} : BoxBounds{0.0, 1.0};
        m.discretization[axis_name(i)] = i == 1 ? 0.5 : 1.0;
    }
    if (bounded) {
        for (std::size_t i = 0; i < dims; ++i) {
            m.polytope.half_spaces.push_back(face(dims, i, -1.0, 0.0));
            m.polytope.half_spaces.push_back(face(dims, i, 1.0, 1.0));
        }
    }
    m.polytope.half_spaces.push_back(face(dims, 0, 1.0, 0.5));
    return m;
}

TEST(MonteCarloFallback, WalkEstimatesAVolumeWhenUniformSamplingFindsNothing) {
    const MonteCarloModel model = reversed_axis_model(7, true);
    const VolumeEstimate e = estimate_volume(model);
    // No chord of [0,0.5]×[0,1]^6 is longer than its diameter 2.5.
    EXPECT_GT(e.omega, 0.0);
    // The diameter is sqrt(0.5^2 + 6 * 1^2) = 2.5, and seven chords of at most that length
    // multiply to about 610, or 1221 cells. The true volume is 0.5, which is one cell, so this is
    // a plausibility limit and no measure of accuracy.
    EXPECT_LE(e.omega, std::pow(2.5, 7) / 0.5);
    EXPECT_EQ(e.epsilon, 0.0);
    EXPECT_EQ(e.confidence, 0.95);
    EXPECT_EQ(e.trust, TrustLevel::High);

    // A second run on the same model must repeat the result exactly, which would fail if the
    // random state carried over between calls.
    const VolumeEstimate again = estimate_volume(model);
    EXPECT_EQ(again.omega, e.omega);
    EXPECT_EQ(again.trust, e.trust);

    // Six axes: no fallback, the estimate is simply empty.
    const VolumeEstimate six = estimate_volume(reversed_axis_model(6, true));
    EXPECT_EQ(six.omega, 0.0);
    EXPECT_EQ(six.trust, TrustLevel::Low);
}

TEST(MonteCarloFallback, WalkInAnUnboundedRegionStopsWithNothing) {
    // Only the face x0 <= 0.5: every chord is infinite on one side.
    const VolumeEstimate e = estimate_volume(reversed_axis_model(7, false));
    EXPECT_EQ(e.omega, 0.0);
    EXPECT_EQ(e.trust, TrustLevel::Low);

    const VolumeEstimate wide = estimate_volume(reversed_axis_model(13, false));
    EXPECT_EQ(wide.omega, 0.0);
    EXPECT_EQ(wide.trust, TrustLevel::Undecidable);
}

// Both ways of preparing a model must agree that nothing is left to sample. The volume 0 is then
// exact, which is why confidence is 1.0 here and not 0.95.
TEST(MonteCarloEstimate, NoVariables) {
    const vibe::VibeSchema empty;
    for (const MonteCarloModel& m :
         {prepare_monte_carlo(build_geometry(empty)), prepare_monte_carlo(empty, ConstraintPolytope{})}) {
        const VolumeEstimate e = estimate_volume(m);
        EXPECT_EQ(e.omega, 0.0);
        EXPECT_EQ(e.epsilon, 0.0);
        EXPECT_EQ(e.confidence, 1.0);
        EXPECT_EQ(e.trust, TrustLevel::High);
    }
}

TEST(MonteCarloEstimate, ModelFromGeometryMatchesModelFromSchema) {
    vibe::VibeSchema s;
    s.variables["x"] = variable(0.0, 10.0, 0.5);
    // The missing minimum must become 0 while the given maximum stays 4, as the bounds checks
    // below confirm.
    s.variables["y"] = variable(std::nullopt, 4.0, 2.0);
    s.constraints = {hard("x", vibe::ComparisonOperator::Gte, 2.0)};
    const MonteCarloModel a = prepare_monte_carlo(build_geometry(s));
    const MonteCarloModel b = prepare_monte_carlo(s, build_polytope(s));
    EXPECT_EQ(a.discretization, b.discretization);
    ASSERT_EQ(a.bounds.size(), 2u);
    EXPECT_EQ(a.bounds.at("y").lo, 0.0);
    EXPECT_EQ(a.bounds.at("y").hi, 4.0);
    ASSERT_EQ(a.polytope.half_spaces.size(), b.polytope.half_spaces.size());
    const VolumeEstimate ea = estimate_volume(a);
    const VolumeEstimate eb = estimate_volume(b);
    // Exact comparison works because both models consume the same random sequence. It also covers
    // the contents of the faces, of which just the number is compared above.
    EXPECT_EQ(ea.omega, eb.omega);
    EXPECT_EQ(ea.epsilon, eb.epsilon);
    EXPECT_EQ(ea.trust, eb.trust);
}

// Asks for a usable result, not a particular one: omega may be 0 or infinite but not NaN or
// negative. In the first case the range 2e308 already exceeds the largest double, and eight axes
// of 1e300 overflow in the product although each range is finite.
TEST(MonteCarloEstimate, ExtremeNumbersGiveAnEstimateWithoutNaN) {
    struct Case {
        const char* what;
        std::size_t dims;
        std::optional<double> min, max;
        double discretization;
    };
    const std::vector<Case> cases = {
        {"range wider than the largest double", 1, -1e308, 1e308, 1.0},
        {"box volume overflows", 8, 0.0, 1e300, 1.0},
        {"box volume overflows in the fallback", 13, 0.0, 1e300, 1.0},
        {"NaN step", 2, 0.0, 10.0, NaN},
        {"zero step", 2, 0.0, 10.0, 0.0},
        {"infinite step", 2, 0.0, 10.0, INF},
        {"NaN bounds", 2, NaN, NaN, 1.0},
        {"NaN bounds in the fallback", 7, NaN, NaN, 1.0},
        {"infinite range in the fallback", 7, -INF, INF, 1.0},
        {"reversed range in the fallback", 7, 5.0, -5.0, 1.0},
        {"max below the default min", 2, std::nullopt, -3.0, 1.0},
    };
    for (const auto& c : cases) {
        const VolumeEstimate e = estimate(uniform_schema(c.dims, c.min, c.max, c.discretization));
        EXPECT_FALSE(std::isnan(e.omega)) << c.what;
        EXPECT_GE(e.omega, 0.0) << c.what;
        EXPECT_FALSE(std::isnan(e.epsilon)) << c.what;
        EXPECT_EQ(e.confidence, 0.95) << c.what;
    }
}

}  // namespace
}  // namespace quorlin::approx

namespace quorlin::approx {
namespace {

// Faces sharing a normal: only the tightest one may decide a sample.
TEST(MonteCarloFaces, RepeatedNormalsGiveTheEstimateOfTheTightestFace) {
    vibe::VibeSchema s = uniform_schema(2, 0.0, 10.0);
    const MonteCarloModel base = prepare_monte_carlo(s, build_polytope(s));
    // Copies base on each call, so extra faces from one case do not leak into the next. The list
    // is taken by value because its faces are moved out.
    const auto with = [&](std::vector<HalfSpace> extra) {
        MonteCarloModel m = base;
        for (HalfSpace& h : extra) m.polytope.half_spaces.push_back(std::move(h));
        return estimate_volume(m);
    };
    const VolumeEstimate tight = with({face(2, 0, 1.0, 4.0)});
    struct Case {
        const char* name;
        std::vector<HalfSpace> extra;
        double omega;
    };
    const std::vector<Case> cases = {
        {"looser copies change nothing", {face(2, 0, 1.0, 20.0), face(2, 1, -1.0, 3.0)}, estimate_volume(base).omega},
        {"the tightest of several decides",
         {face(2, 0, 1.0, 7.0), face(2, 0, 1.0, 4.0), face(2, 0, 1.0, 9.0)}, tight.omega},
        {"a NaN bound admits no sample", {face(2, 0, 1.0, 7.0), face(2, 0, 1.0, NaN), face(2, 0, 1.0, 9.0)}, 0.0},
    };
    for (const Case& c : cases) {
        const VolumeEstimate e = with(c.extra);
        EXPECT_EQ(e.omega, c.omega) << c.name;
    }
    // Keeps the equalities above from holding trivially: the cut at 4 must leave some volume,
    // about 40 of the 100 cells, and must remove some too.
    EXPECT_GT(tight.omega, 0.0);
    EXPECT_LT(tight.omega, estimate_volume(base).omega);
}

}  // namespace
}  // namespace quorlin::approx
