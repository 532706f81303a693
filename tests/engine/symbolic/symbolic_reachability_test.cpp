/*
 * Runs interval reachability on scenarios with one or two variables and checks the estimate
 * against the hull, the range of values a variable may hold at a step. A reachability test builds
 * a scenario, sets its goal and calls symbolic_reachability; some then derive trust, epsilon and
 * confidence with symbolic_mode_settings and pass them on to symbolic_mode_alert for the text. The
 * last two tests skip scenarios and check order reduction and clamping to bounds on zonotopes
 * directly.
 */
#include "symbolic/symbolic_reachability.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../scenario_builders.hpp"
#include "symbolic/symbolic_mode.hpp"
#include "symbolic/zonotope.hpp"

namespace quorlin::symbolic {
namespace {

using namespace testing_support;
using vibe::ComparisonOperator;
using vibe::EffectOp;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The size test must come first: sizes are unsigned, so with a longer tail the subtraction would
// wrap to a huge offset and compare would throw.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// x in [0, 10] on a unit grid, starting at 5; one action adds 1 to x. The
// hull is [5, 5], then [5, 6], then [5, 7].
vibe::VibeSchema counter(std::uint64_t horizon = 2) {
    vibe::VibeSchema s = scenario(horizon);
    s.variables["x"] = variable(5, 0.0, 10.0);
    // The hull covers both running and skipping the action, so one step moves the centre by 0.5
    // and adds a generator of 0.5: 5 becomes 5.5 ± 0.5. Callers set the goal themselves.
    s.actions = {action("inc", {}, {{"x", add(1)}})};
    return s;
}

TEST(SymbolicReachabilityTest, GoalTestsFollowTheHullStepByStep) {
    struct Case {
        const char* name;
        vibe::GoalCondition goal;
        std::optional<std::vector<std::string>> preconditions;
        std::uint64_t valid_from;
        std::optional<std::uint64_t> reached_at;
    };
    // A goal counts as reached once some value in the hull fits, so x == 6 holds at step 1 in [5,
    // 6]. Preconditions are tested on the hull too: in the case joined by &&, x <= 5 still passes
    // at step 1 through the lower end, although the centre is 5.5. Otherwise the hull would stop
    // at 6. A piece that fails or cannot be parsed blocks the action, and the hull stays [5, 5].
    const std::vector<Case> cases{
        {"upper end reaches 7 at step 2", goal("x", ComparisonOperator::Gte, 7), std::nullopt, 0, 2},
        {"strictly above 7 never", goal("x", ComparisonOperator::Gt, 7), std::nullopt, 0, std::nullopt},
        {"lower end stays at 5", goal("x", ComparisonOperator::Lte, 5), std::nullopt, 0, 0},
        {"strictly below 5 never", goal("x", ComparisonOperator::Lt, 5), std::nullopt, 0, std::nullopt},
        {"6 inside the hull at step 1", goal("x", ComparisonOperator::Eq, 6), std::nullopt, 0, 1},
        {"unknown variable never", goal("ghost", ComparisonOperator::Gte, 0), std::nullopt, 0, std::nullopt},
        {"action valid from step 1", goal("x", ComparisonOperator::Gte, 6), std::nullopt, 1, 2},
        {"trimmed pieces joined by &&", goal("x", ComparisonOperator::Gte, 7),
         std::vector<std::string>{" x <= 5 && true "}, 0, 2},
        {"precondition that cannot hold", goal("x", ComparisonOperator::Gte, 6),
         std::vector<std::string>{"x >= 6"}, 0, std::nullopt},
        {"one failing piece disables", goal("x", ComparisonOperator::Gte, 6),
         std::vector<std::string>{"x <= 5 && x >= 9"}, 0, std::nullopt},
        {"unparsable value disables", goal("x", ComparisonOperator::Gte, 6),
         std::vector<std::string>{"x <= five"}, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vibe::VibeSchema s = counter();
        s.goal.conditions = {c.goal};
        s.actions[0].preconditions = c.preconditions;
        // The action runs on moves that start at valid_from or later. With 1, the move from step 0
        // leaves x at 5, so 6 is reached at step 2.
        s.actions[0].valid_from = c.valid_from;
        EXPECT_EQ(symbolic_reachability(s).reached_at, c.reached_at);
    }
}

TEST(SymbolicReachabilityTest, CounterEndsWithCentreSixAndRadiusOne) {
    vibe::VibeSchema s = counter();
    // The centre is 5, 5.5, then 6: only the last step witnesses x == 6.
    s.goal.conditions = {goal("x", ComparisonOperator::Eq, 6)};
    EXPECT_TRUE(symbolic_reachability(s).center_path_witness);
    // A horizon of 1 stops the centre at 5.5. The hull [5, 6] contains 6, but the witness needs
    // the centre itself to meet the goal.
    s.time.horizon = 1;
    EXPECT_FALSE(symbolic_reachability(s).center_path_witness);

    // Final hull [5, 7]; x >= 7 keeps one of its two levels: 11 * 0.5 = 5.5
    // rounds away from zero.
    s = counter();
    s.goal.conditions = {goal("x", ComparisonOperator::Gte, 7)};
    const SymbolicEstimate e = symbolic_reachability(s);
    EXPECT_DOUBLE_EQ(e.goal_fraction, 0.5);
    // 11 counts the grid levels 0 to 10: the fraction measured on the final hull scales the whole
    // grid, not the hull.
    EXPECT_EQ(e.omega_est, 6u);
    // The series starts at a single point and never increases.
    EXPECT_EQ(e.omega_series, (std::vector<std::uint64_t>{1, 1, 1}));
    EXPECT_EQ(e.order_reductions, 0u);
    EXPECT_EQ(e.hausdorff_bound, 0.0);
}

TEST(SymbolicReachabilityTest, NoGoalConditionsIsReachedAtOnce) {
    // An empty goal list already holds at step 0, so the fraction is 1 and the estimate is the
    // full grid of 11 levels. The series has one entry per step plus the start, 4 for a horizon of
    // 3.
    const SymbolicEstimate e = symbolic_reachability(counter(3));
    EXPECT_EQ(e.reached_at, 0u);
    EXPECT_TRUE(e.center_path_witness);
    EXPECT_DOUBLE_EQ(e.goal_fraction, 1.0);
    EXPECT_EQ(e.omega_est, 11u);
    EXPECT_EQ(e.omega_series.size(), 4u);
}

TEST(SymbolicReachabilityTest, GoalOutsideTheFinalHullIsUnreachableWithFullTrust) {
    vibe::VibeSchema s = counter();
    // The final hull is [5, 7], so no part of it meets x >= 9. The settings then carry no error
    // margin, though the result is still marked approximate.
    s.goal.conditions = {goal("x", ComparisonOperator::Gte, 9)};
    const SymbolicEstimate e = symbolic_reachability(s);
    EXPECT_EQ(e.reached_at, std::nullopt);
    EXPECT_EQ(e.omega_est, 0u);
    EXPECT_EQ(e.goal_fraction, 0.0);
    const ModeSettings m = symbolic_mode_settings(s, e);
    EXPECT_EQ(m.trust_level, TrustLevel::High);
    EXPECT_EQ(m.epsilon, 0.0);
    EXPECT_EQ(m.confidence, 1.0);
    EXPECT_TRUE(m.is_approximate);
}

TEST(SymbolicReachabilityTest, TransitionsRunInPriorityOrderOnTheUpdatedCentre) {
    // No action moves x: the transitions alone decide where the centre goes.
    vibe::VibeSchema s = counter(1);
    s.actions[0].valid_from = 5;
    vibe::TransitionDefinition reset;
    reset.name = "z_reset";
    reset.priority = 0;
    reset.effects = {{"x", set_to(0)}};
    vibe::TransitionDefinition bump;
    bump.name = "a_bump";
    bump.priority = 1;
    bump.effects = {{"x", add(2)}};
    vibe::TransitionDefinition dormant;
    dormant.name = "b_dormant";
    dormant.type = vibe::TransitionType::Triggered;
    dormant.priority = 2;
    // The upper bound of x is 10, so this never holds. Priority 2 would run the transition last,
    // and firing it would leave x at 9.
    dormant.condition = "x > 100";
    dormant.effects = {{"x", set_to(9)}};
    vibe::TransitionDefinition silent = dormant;  // triggered without a condition never fires
    silent.name = "c_silent";
    silent.condition = std::nullopt;
    // By priority, reset takes the centre from 5 to 0, then bump reads that 0 and gives 2. List
    // order or name order would run bump first, giving 7 and then 0, and the goal x == 2 would
    // fail.
    s.transitions = {bump, dormant, reset, silent};
    s.goal.conditions = {goal("x", ComparisonOperator::Eq, 2)};
    const SymbolicEstimate e = symbolic_reachability(s);
    EXPECT_EQ(e.reached_at, 1u);
    EXPECT_TRUE(e.center_path_witness);
}

TEST(SymbolicReachabilityTest, VariableReferencesAreApproximatedViaTheMidpoint) {
    const std::string note = " [Variable-reference effects approximated via midpoint.]";
    struct Case {
        const char* name;
        vibe::Effect effect;
        bool approximated;
        std::optional<std::uint64_t> reached_at;  // of x >= 3 from x = 1, y = 2
    };
    // Adding y uses its midpoint 2, which puts the upper end of x at 3 after one step. The unknown
    // name adds 0, so x stays at 1, yet the result is still flagged. The affine text gives 2 · 1 +
    // 1 = 3 and may have spaces around its numbers; numeric operands need no midpoint and leave
    // the flag clear.
    const std::vector<Case> cases{
        {"add another variable", {EffectOp::Add, std::string("y")}, true, 1},
        {"an unknown name reads 0", {EffectOp::Add, std::string("ghost")}, true, std::nullopt},
        {"affine scale and offset text", {EffectOp::Affine, std::string(" 2 , 1 ")}, false, 1},
        {"affine number", {EffectOp::Affine, 3.0}, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vibe::VibeSchema s = scenario(2);
        s.variables["x"] = variable(1, 0.0, 10.0);
        s.variables["y"] = variable(2, 0.0, 10.0);
        s.actions = {action("move", {}, {{"x", c.effect}})};
        s.goal.conditions = {goal("x", ComparisonOperator::Gte, 3)};
        const SymbolicEstimate e = symbolic_reachability(s);
        EXPECT_EQ(e.midpoint_approximated, c.approximated);
        EXPECT_EQ(e.reached_at, c.reached_at);
        const Alert a = symbolic_mode_alert(s, e, 7, symbolic_mode_settings(s, e).epsilon);
        ASSERT_TRUE(a.detail);
        EXPECT_EQ(ends_with(*a.detail, note), c.approximated) << *a.detail;
    }
}

// x and y each gain one 0.5 generator per step: 16 generators after 8 steps,
// 18 after 9, which the reduction brings back to 16.
TEST(SymbolicReachabilityTest, TwoVariablesReduceAboveSixteenGenerators) {
    vibe::VibeSchema s = scenario(8);
    s.variables["x"] = variable(0, 0.0, 100.0);
    s.variables["y"] = variable(0, std::nullopt, std::nullopt);
    s.actions = {action("right", {}, {{"x", add(1)}}), action("up", {}, {{"y", add(1)}})};
    s.goal.conditions = {goal("x", ComparisonOperator::Gte, 1)};
    const SymbolicEstimate before = symbolic_reachability(s);
    // Sixteen generators are still allowed, so no reduction error is added and epsilon stays at
    // its base of 0.05.
    EXPECT_EQ(before.order_reductions, 0u);
    EXPECT_EQ(symbolic_mode_settings(s, before).epsilon, 0.05);

    s.time.horizon = 9;
    const SymbolicEstimate e = symbolic_reachability(s);
    // Four generators go and one per axis comes back: 18 - 4 + 2 = 16.
    EXPECT_EQ(e.order_reductions, 1u);
    EXPECT_DOUBLE_EQ(e.hausdorff_bound, 2.0);  // four generators of norm 0.5
    const ModeSettings m = symbolic_mode_settings(s, e);
    EXPECT_EQ(m.trust_level, TrustLevel::Medium);
    // The bound is divided by 100, the width of x's range, and added to the base: 0.02 + 0.05 =
    // 0.07, the ε printed in the alert.
    EXPECT_DOUBLE_EQ(m.epsilon, 2.0 / 100.0 + 0.05);
    EXPECT_EQ(m.confidence, 0.95);

    const Alert a = symbolic_mode_alert(s, e, 1234, m.epsilon);
    EXPECT_EQ(a.code, "SYMBOLIC_MODE_ACTIVE");
    EXPECT_EQ(a.severity, Severity::Info);
    EXPECT_EQ(a.theorem, "T_symbolic");
    EXPECT_EQ(a.type, "symbolic_mode");
    // The uncapped score: 1.4 * (100 * 100) * 9.
    EXPECT_EQ(a.message,
              "Symbolic interval reachability activated (2 variables, 2 actions, 126000.00 theoretical states).");
    // The interval starts at 1 because the centre path meets the goal: the centre of x gains 0.5
    // per step and stands at 1 at step 2.
    EXPECT_EQ(*a.detail,
              "BFS exhausted the 50 000-node cap (1234 states dropped). The engine switched to zonotope symbolic "
              "reachability: forward interval propagation over 9 horizon steps. Soundness: if goal ∩ zonotope = ∅ "
              "the goal is DEFINITELY unreachable (trust = High). If goal ∩ zonotope ≠ ∅ the goal MAY be reachable "
              "(trust = Medium, ε = 0.07). Ω interval: [1, " +
                  std::to_string(e.omega_est) +
                  "] (lower = center-path witness, upper = zonotope hull). Hausdorff bound η = 2.000. BFS graph "
                  "retained for T28 path planning. [Box order reduction applied 1 time(s), η = 2.000.]");
}

// Overflowing and non-numeric figures must give a well-formed estimate.
TEST(SymbolicReachabilityTest, NonFiniteFiguresGiveAWellFormedEstimate) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    std::vector<std::pair<const char*, vibe::VibeSchema>> cases;
    {
        vibe::VibeSchema s = counter(12);
        s.variables["x"] = variable(1e300, std::nullopt, std::nullopt);
        // 1e300 · 1e300 exceeds the largest double, about 1.8e308, so the first step already
        // yields +inf and -inf, whose sum is NaN.
        s.actions = {action("grow", {}, {{"x", {EffectOp::Multiply, 1e300}}}),
                     action("shrink", {}, {{"x", {EffectOp::Multiply, -1e300}}})};
        cases.emplace_back("multiplication overflows", s);
    }
    {
        vibe::VibeSchema s = counter(12);
        s.variables["x"].discretization = kNaN;
        s.variables["x"].max = kNaN;
        cases.emplace_back("NaN step and bound", s);
    }
    {
        vibe::VibeSchema s = counter(12);
        s.variables["x"] = variable(0, 0.0, kInf, 1e-300);
        s.actions[0].effects["x"] = {EffectOp::Set, std::string("x")};
        s.actions.push_back(action("far", {}, {{"x", add(1e308)}}));
        cases.emplace_back("infinite bound and a tiny step", s);
    }
    for (auto& [name, s] : cases) {
        SCOPED_TRACE(name);
        s.goal.conditions = {goal("x", ComparisonOperator::Gte, 1)};
        const SymbolicEstimate e = symbolic_reachability(s);
        EXPECT_EQ(e.omega_series.size(), 13u);
        // Comparisons with NaN are false, so these range checks also fail for a NaN fraction; the
        // same holds for epsilon below.
        EXPECT_GE(e.goal_fraction, 0.0);
        EXPECT_LE(e.goal_fraction, 1.0);
        const ModeSettings m = symbolic_mode_settings(s, e);
        EXPECT_GE(m.epsilon, 0.0);
        EXPECT_LE(m.epsilon, 0.3);
    }
}

TEST(ZonotopeTest, ReductionRemovesTheSmallestNormsAndKeepsNaNOnes) {
    // One dimension, limit 16: 17 generators lose the two smallest.
    Zonotope z = Zonotope::point({0.0});
    // NaN has no place in a normal ordering. Here it must rank above the finite norms, so that it
    // is kept.
    z.generators.push_back({kNaN});
    for (int k = 0; k < 15; ++k) z.generators.push_back({3.0});
    z.generators.push_back({-1.0});
    const Reduction r = reduce_order(z);
    ASSERT_TRUE(r.reduced);
    EXPECT_DOUBLE_EQ(r.removed_norm, 4.0);  // 1 and the first 3
    ASSERT_EQ(r.zonotope.generators.size(), 16u);
    EXPECT_TRUE(std::isnan(r.zonotope.generators.front()[0]));  // kept generators first, in order
    EXPECT_EQ(r.zonotope.generators.back(), (Vector{3.0}));     // the new axis generator
    // Exactly 16 generators are within the limit, so a second pass changes nothing.
    EXPECT_FALSE(reduce_order(r.zonotope).reduced);
}

TEST(ZonotopeTest, BoundsPullTheHullInside) {
    struct Case {
        const char* name;
        double centre;
        double generator;
        double centre_after;
        double radius_after;
    };
    // 9 ± 3 spans [6, 12] and moves down by 2 to [4, 10], keeping its radius; 1 ± 3 spans [-2, 4]
    // and moves up to [0, 6]. A radius of 8 cannot fit in [0, 10] and becomes 5. A centre of 14 is
    // clamped to 10, then the hull [9, 11] shifts to [8, 10] with centre 9.
    const std::vector<Case> cases{
        {"inside", 5.0, 2.0, 5.0, 2.0},
        {"upper end above shifts down", 9.0, 3.0, 7.0, 3.0},
        {"lower end below shifts up", 1.0, 3.0, 3.0, 3.0},
        {"too wide shrinks to half the width", 5.0, 8.0, 5.0, 5.0},
        {"centre outside is clamped first", 14.0, 1.0, 9.0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Zonotope z = Zonotope::point({c.centre, 42.0});
        // One generator spans both components. Shrinking the first from radius 8 to 5 must not
        // scale the second along with it.
        z.generators.push_back({c.generator, 1.0});
        const Zonotope out = apply_bounds(z, {Interval{0.0, 10.0}, std::nullopt});
        EXPECT_DOUBLE_EQ(out.center[0], c.centre_after);
        EXPECT_DOUBLE_EQ(out.radius(0), c.radius_after);
        EXPECT_EQ(out.center[1], 42.0);  // unbounded component untouched
        EXPECT_EQ(out.radius(1), 1.0);
    }
}

}  // namespace
}  // namespace quorlin::symbolic
