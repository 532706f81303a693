/*
 * Checks how a schema of bounded variables and constraints is turned into a polytope with a
 * centre, a direction and starting measures, and how a point then moves through it. Most tests
 * build a schema, pass it to build_geometry and compare the result with values worked out by hand.
 * The resulting geometry goes on to trajectory_point, and the points it returns go to the slack,
 * ray, thickness and anisotropy functions. Other tests hand those functions a polytope written out
 * face by face, so that a wrong measure can be told apart from a wrong construction.
 */
#include "approximation/polytope.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "../scenario_builders.hpp"

namespace quorlin::approx {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

using testing_support::variable;

// Operator and value stay optional so that a test can leave either one out and show that such a
// constraint adds no face. The mode defaults to Hard because soft constraints add none either.
vibe::ConstraintDefinition constraint(std::string var, std::optional<vibe::ComparisonOperator> op,
                                      std::optional<double> value,
                                      vibe::ConstraintMode mode = vibe::ConstraintMode::Hard) {
    vibe::ConstraintDefinition c;
    c.mode = mode;
    c.variable = std::move(var);
    c.op = op;
    c.value = value;
    return c;
}

// A face stands for a·x <= b, so a lower bound x >= lo appears with a = -1 and b = -lo. The
// comparison is exact, but -0.0 equals 0.0, so the sign of a zero offset is not checked.
void expect_half_space(const HalfSpace& h, std::vector<double> a, double b) {
    EXPECT_EQ(h.a, a);
    EXPECT_EQ(h.b, b);
}

TEST(PolytopeGeometry, CentreOnUpperBoundMovesHalfAStepInside) {
    vibe::VibeSchema s;
    s.variables["x"] = variable(10.0, 0.0, 10.0, 1.0);
    const Geometry g = build_geometry(s);

    EXPECT_EQ(g.dimensions, std::vector<std::string>{"x"});
    // The initial value 10 lies on the maximum, so the centre moves inside by half the step of 1,
    // to 9.5. Without the move the distance to the face would be 0 and its reciprocal infinite.
    EXPECT_EQ(g.centre, std::vector<double>{9.5});
    ASSERT_EQ(g.polytope.half_spaces.size(), 2u);
    expect_half_space(g.polytope.half_spaces[0], {-1.0}, -0.0);
    expect_half_space(g.polytope.half_spaces[1], {1.0}, 10.0);
    EXPECT_EQ(g.direction, std::vector<double>{1.0});
    // The face x <= 10 is 0.5 away from 9.5, and kappa0 is the reciprocal, 1 / 0.5 = 2. With a
    // single variable no axis is left across the direction, and the thickness is then 1.
    EXPECT_DOUBLE_EQ(g.r0, 0.5);
    EXPECT_DOUBLE_EQ(g.kappa0, 2.0);
    EXPECT_DOUBLE_EQ(g.theta0, 1.0);
}

TEST(PolytopeGeometry, TwoCentredVariablesReachTheCornerAlongTheDiagonal) {
    vibe::VibeSchema s;
    s.variables["a"] = variable(5.0, 0.0, 10.0);
    s.variables["b"] = variable(std::int64_t{5}, 0.0, 10.0);  // integer initial counts as a number
    const Geometry g = build_geometry(s);

    EXPECT_EQ(g.centre, (std::vector<double>{5.0, 5.0}));
    ASSERT_EQ(g.direction.size(), 2u);
    EXPECT_DOUBLE_EQ(g.direction[0], std::sqrt(0.5));
    EXPECT_DOUBLE_EQ(g.direction[1], std::sqrt(0.5));
    // The ray from (5, 5) leaves the box at the corner (10, 10), which is 5·√2, about 7.07, away.
    // Across it the anti-diagonal ends at the corners (0, 10) and (10, 0), equally far, so theta0
    // has the same value.
    EXPECT_NEAR(g.r0, 5.0 * std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(g.theta0, 5.0 * std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(g.kappa0, 1.0 / (5.0 * std::sqrt(2.0)), 1e-12);
}

TEST(PolytopeGeometry, HardConstraintsFollowTheBoundFacesInSchemaOrder) {
    using Op = vibe::ComparisonOperator;
    vibe::VibeSchema s;
    s.variables["x"] = variable(5.0, 0.0, 10.0);
    s.variables["y"] = variable(5.0, 0.0, 10.0);
    s.constraints = {
        constraint("y", Op::Gt, 3.0),
        constraint("x", Op::Gt, 3.0, vibe::ConstraintMode::Soft),  // soft: nothing
        constraint("x", std::nullopt, 3.0),                        // no operator: nothing
        constraint("x", Op::Lt, std::nullopt),                     // no value: nothing
        constraint("ghost", Op::Lt, 1.0),                          // not a variable: nothing
        constraint("x", Op::Eq, 4.0),
        constraint("x", Op::Lt, 6.0),
        constraint("x", Op::Lte, 7.0),
        constraint("y", Op::Gte, 2.0),
    };
    const ConstraintPolytope p = build_polytope(s);

    // Two variables give four bound faces, and five of the nine constraints add one face each. The
    // other four are dropped without shifting the order of those that remain.
    ASSERT_EQ(p.half_spaces.size(), 9u);
    expect_half_space(p.half_spaces[0], {-1, 0}, 0.0);
    expect_half_space(p.half_spaces[1], {1, 0}, 10.0);
    expect_half_space(p.half_spaces[2], {0, -1}, 0.0);
    expect_half_space(p.half_spaces[3], {0, 1}, 10.0);
    // A lower limit flips both signs: y > 3 becomes -y <= -3. Strict and non-strict operators give
    // the same kind of face, and Eq contributes just the upper one, x <= 4.
    expect_half_space(p.half_spaces[4], {0, -1}, -3.0);
    expect_half_space(p.half_spaces[5], {1, 0}, 4.0);
    expect_half_space(p.half_spaces[6], {1, 0}, 6.0);
    expect_half_space(p.half_spaces[7], {1, 0}, 7.0);
    expect_half_space(p.half_spaces[8], {0, -1}, -2.0);
}

// Missing bounds have two sets of defaults that must not be merged: the faces use 0 and 1,000,000,
// while the sampling box uses 0 and 1e12. A bound that is given, such as the -2 of "half", is used
// in both.
TEST(PolytopeGeometry, MissingBoundsUseDefaultFacesAndAWideSamplingBox) {
    vibe::VibeSchema s;
    s.variables["free"] = variable(3.0, std::nullopt, std::nullopt, 0.25);
    s.variables["half"] = variable(3.0, -2.0, std::nullopt, 2.0);
    const Geometry g = build_geometry(s);

    ASSERT_EQ(g.polytope.half_spaces.size(), 4u);
    expect_half_space(g.polytope.half_spaces[0], {-1, 0}, -0.0);
    expect_half_space(g.polytope.half_spaces[1], {1, 0}, 1'000'000.0);
    expect_half_space(g.polytope.half_spaces[2], {0, -1}, 2.0);
    expect_half_space(g.polytope.half_spaces[3], {0, 1}, 1'000'000.0);

    ASSERT_EQ(g.bounds.size(), 2u);
    EXPECT_EQ(g.bounds.at("free").lo, 0.0);
    EXPECT_EQ(g.bounds.at("free").hi, 1e12);
    EXPECT_EQ(g.bounds.at("half").lo, -2.0);
    EXPECT_EQ(g.bounds.at("half").hi, 1e12);
    EXPECT_EQ(g.discretization, (DiscretizationMap{{"free", 0.25}, {"half", 2.0}}));
}

TEST(PolytopeGeometry, CentreRules) {
    struct Case {
        const char* what;
        vibe::VariableDefinition v;
        double centre;
    };
    // The fourth argument is the step, and half of it is the distance moved off a bound: with step
    // 2 and maximum 10, an initial 12 ends at 9. A value outside its bounds is treated like one
    // lying on them. Booleans do not count as numbers, so true with maximum 0.4 falls back to the
    // middle, 0.2. The value 1e300 stays put although it is far beyond the default face, so
    // default bounds never trigger the move.
    const std::vector<Case> cases = {
        {"interior initial kept", variable(3.0, 0.0, 10.0), 3.0},
        {"initial on min moves up", variable(0.0, 0.0, 10.0, 2.0), 1.0},
        {"initial below min moves up", variable(-4.0, 0.0, 10.0, 2.0), 1.0},
        {"initial above max moves down", variable(12.0, 0.0, 10.0, 2.0), 9.0},
        {"within 1e-9 of max counts as on it", variable(10.0 - 1e-10, 0.0, 10.0), 9.5},
        {"non-number uses the middle of the bounds", variable("on", 2.0, 6.0), 4.0},
        {"non-number without bounds: middle of 0 and 1", variable(nullptr, std::nullopt, std::nullopt), 0.5},
        {"non-number with max only: middle of 0 and max", variable(true, std::nullopt, 0.4), 0.2},
        {"a missing max never moves the value", variable(1e300, 0.0, std::nullopt), 1e300},
        {"a missing min never moves the value", variable(-1e300, std::nullopt, 5.0), -1e300},
    };
    for (const auto& c : cases) {
        vibe::VibeSchema s;
        s.variables["v"] = c.v;
        EXPECT_EQ(build_geometry(s).centre, std::vector<double>{c.centre}) << c.what;
    }
}

TEST(PolytopeGeometry, OneVariableTrajectoryDriftsToTheBoundary) {
    vibe::VibeSchema s;
    s.variables["x"] = variable(5.0, 0.0, 10.0, 1.0);
    const Geometry g = build_geometry(s);
    ASSERT_DOUBLE_EQ(g.r0, 5.0);
    ASSERT_DOUBLE_EQ(g.kappa0, 0.2);
    ASSERT_DOUBLE_EQ(g.theta0, 1.0);

    // The point covers t/4 of the distance r0 = 5, but at most 98 % of it: t = 2 gives 5 + 2.5 =
    // 7.5, and t = 4 gives 5 + 4.9 = 9.9 instead of 10. Stopping short keeps the slack above zero.
    // The anisotropy is the longest reach over the smallest slack, so 7.5 / 2.5 = 3 and 9.9 / 0.1
    // = 99.
    const double point[] = {5.0, 6.25, 7.5, 8.75, 9.9};
    const double margin[] = {5.0, 3.75, 2.5, 1.25, 0.1};
    const double anisotropy[] = {1.0, 6.25 / 3.75, 3.0, 7.0, 99.0};
    for (std::uint64_t t = 0; t <= 4; ++t) {
        SCOPED_TRACE(t);
        const auto p = trajectory_point(g, t, 4, 100.0);
        ASSERT_EQ(p.size(), 1u);
        EXPECT_NEAR(p[0], point[t], 1e-12);
        EXPECT_NEAR(min_slack(g.polytope, p), margin[t], 1e-12);
        // The direction points at the upper face, which is also the nearest one at every step, so
        // the ray distance and the smallest slack agree. At t = 0 both faces are 5 away.
        EXPECT_NEAR(ray_distance(g.polytope, p, g.direction), margin[t], 1e-12);
        // The tolerance is wider here because dividing by a slack as small as 0.1 magnifies the
        // rounding error of the point.
        EXPECT_NEAR(anisotropy_at(g.polytope, p), anisotropy[t], 1e-9);
        EXPECT_EQ(orthogonal_thickness(g.polytope, p, g.direction), 1.0);
    }
}

TEST(PolytopeGeometry, TrajectoryStaysAtTheCentre) {
    vibe::VibeSchema s;
    s.variables["x"] = variable(5.0, 0.0, 10.0);
    s.variables["y"] = variable(2.0, 0.0, 10.0);
    const Geometry g = build_geometry(s);
    // An infinite budget of either sign gives no usable progress, so even step 3 of 4 leaves the
    // point at the centre.
    for (double budget : {INF, -INF}) {
        EXPECT_EQ(trajectory_point(g, 3, 4, budget), g.centre);
    }
    EXPECT_EQ(trajectory_point(g, 0, 0, 10.0), g.centre);  // horizon 0: no progress

    // Beyond the horizon the point still stops at 98 % of the way.
    const auto late = trajectory_point(g, 9, 4, 10.0);
    EXPECT_NEAR(ray_distance(g.polytope, late, g.direction), 0.02 * g.r0, 1e-12);

    // An unbounded ray from the centre keeps the point still as well.
    Geometry g_open = g;
    // Only r0 is changed and the faces stay bounded, so the result depends on trajectory_point
    // testing r0 itself. Scaling the direction by an infinite distance would otherwise give
    // infinite or NaN coordinates.
    g_open.r0 = INF;
    EXPECT_EQ(trajectory_point(g_open, 2, 4, 10.0), g_open.centre);
}

TEST(PolytopePrimitives, MeasuresOnASkewedPolytope) {
    // The unit square plus a diagonal cut x + y <= 1.5, a degenerate face and
    // a face whose normal is shorter than the point.
    ConstraintPolytope p;
    p.half_spaces = {
        {{-1, 0}, 0.0}, {{1, 0}, 1.0}, {{0, -1}, 0.0}, {{0, 1}, 1.0},
        {{1, 1}, 1.5},
        {{0, 0}, -5.0},  // no normal: skipped by slacks
        {{1}, 0.9},      // shorter vector: x <= 0.9
    };
    const std::vector<double> x{0.5, 0.5};

    const auto slacks = normalized_slacks(p, x);
    // Seven faces give six slacks, because the one without a normal is left out rather than
    // reported as zero. Positions after it shift down by one: slacks[5] belongs to the seventh
    // face, so an index into the slacks is not always an index into half_spaces.
    ASSERT_EQ(slacks.size(), 6u);
    EXPECT_NEAR(slacks[4], 0.5 / std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(slacks[5], 0.4, 1e-12);
    // The diagonal cut is nearest: (1.5 - 1) / √2 is about 0.354, less than the 0.4 to x <= 0.9.
    // Without dividing by the length of the normal it would count as 0.5 and lose to that face.
    EXPECT_NEAR(min_slack(p, x), 0.5 / std::sqrt(2.0), 1e-12);

    // Going right, x <= 0.9 stops the ray after 0.4, before the cut and the side of the square,
    // which are both met after 0.5.
    EXPECT_NEAR(ray_distance(p, x, {1, 0}), 0.4, 1e-12);
    EXPECT_NEAR(ray_distance(p, x, {0, 1}), 0.5, 1e-12);
    EXPECT_NEAR(ray_distance(p, x, {-1, 0}), 0.5, 1e-12);
    // A zero direction never approaches a face, and without faces nothing can stop the ray, so
    // both answers are infinity.
    EXPECT_EQ(ray_distance(p, x, {0, 0}), INF);
    EXPECT_EQ(ray_distance(ConstraintPolytope{}, x, {1, 0}), INF);

    // Along the diagonal the cut is met at 0.5/√2; the projected axes are the
    // anti-diagonal, blocked after 0.4·√2 by x <= 0.9.
    const std::vector<double> u{std::sqrt(0.5), std::sqrt(0.5)};
    EXPECT_NEAR(orthogonal_thickness(p, x, u), 0.4 * std::sqrt(2.0), 1e-12);
    EXPECT_EQ(orthogonal_thickness(p, x, {0, 0}), 1.0);

    // Largest finite reach is √0.5, along −u.
    EXPECT_NEAR(anisotropy_at(p, x), std::sqrt(0.5) / (0.5 / std::sqrt(2.0)), 1e-12);
    EXPECT_EQ(anisotropy_at(p, {0.9, 0.5}), INF);  // on a face
}

TEST(PolytopePrimitives, ThicknessIgnoresAxesParallelToTheDirection) {
    ConstraintPolytope p;
    p.half_spaces = {{{-1, 0}, 0.0}, {{1, 0}, 4.0}, {{0, -1}, 0.0}, {{0, 1}, 1.0}};
    // Along +x only the y axis survives the projection: reach 0.5 either way.
    EXPECT_DOUBLE_EQ(orthogonal_thickness(p, {2.0, 0.5}, {3.0, 0.0}), 0.5);
}

TEST(PolytopeGeometry, NoVariables) {
    const Geometry g = build_geometry(vibe::VibeSchema{});
    EXPECT_TRUE(g.dimensions.empty());
    EXPECT_TRUE(g.polytope.half_spaces.empty());
    EXPECT_TRUE(g.centre.empty());
    EXPECT_TRUE(g.direction.empty());
    EXPECT_EQ(g.r0, INF);
    // Here kappa0 is not the plain reciprocal of r0, which would be 0 for an infinite distance. A
    // geometry without variables reports infinity for both.
    EXPECT_EQ(g.kappa0, INF);
    EXPECT_EQ(g.theta0, 1.0);
    EXPECT_TRUE(trajectory_point(g, 1, 2, 5.0).empty());
    EXPECT_EQ(min_slack(g.polytope, {}), INF);
    EXPECT_EQ(anisotropy_at(g.polytope, {}), 0.0);
    EXPECT_TRUE(normalized_slacks(g.polytope, {}).empty());
}

TEST(PolytopeGeometry, ExtremeNumbersNeverBreakTheGeometry) {
    // These values provoke overflow and undefined arithmetic: the width 1e308 - (-1e308) exceeds
    // the range of a double, and infinity minus infinity is NaN. Steps of zero and NaN, and NaN as
    // a bound or initial value, are covered too.
    const std::vector<vibe::VariableDefinition> odd = {
        variable(0.0, -1e308, 1e308),
        variable(1e308, 0.0, 1e308, 1e308),
        variable(5.0, 0.0, 10.0, NaN),
        variable(10.0, 0.0, 10.0, NaN),
        variable(10.0, 0.0, 10.0, 0.0),
        variable(NaN, 0.0, 10.0),
        variable(5.0, NaN, NaN),
        variable(INF, std::nullopt, std::nullopt),
        variable(-INF, -INF, INF, INF),
    };
    for (std::size_t i = 0; i < odd.size(); ++i) {
        SCOPED_TRACE(i);
        vibe::VibeSchema s;
        s.variables["a"] = odd[i];
        s.variables["b"] = variable(1.0, 0.0, 2.0);
        // Both constraints are Hard by default, so a NaN limit and a huge one are offered to the
        // polytope together with the odd bounds.
        s.constraints = {constraint("a", vibe::ComparisonOperator::Lte, NaN),
                         constraint("a", vibe::ComparisonOperator::Gte, -1e308)};
        const Geometry g = build_geometry(s);
        // Only the absence of NaN is required, since infinity is a legitimate result. The calls
        // cast to void merely have to return, and their values are not checked.
        EXPECT_FALSE(std::isnan(g.r0));
        EXPECT_FALSE(std::isnan(g.kappa0));
        for (std::uint64_t t = 0; t <= 3; ++t) {
            const auto p = trajectory_point(g, t, 3, 1.0);
            ASSERT_EQ(p.size(), 2u);
            (void)normalized_slacks(g.polytope, p);
            EXPECT_FALSE(std::isnan(min_slack(g.polytope, p)));
            EXPECT_FALSE(std::isnan(ray_distance(g.polytope, p, g.direction)));
            EXPECT_FALSE(std::isnan(anisotropy_at(g.polytope, p)));
            (void)orthogonal_thickness(g.polytope, p, g.direction);
        }
    }
}

}  // namespace
}  // namespace quorlin::approx
