/*
 * Checks the checks that run on a schema before any simulation: negative costs, variables nothing
 * moves, resources that run out early, and the choice of budget. Each test builds a small schema
 * with the scenario helpers, passes it to one function and compares the result, often down to the
 * exact message text. Several tests change the same schema between expectations, so the order of
 * their statements matters. One test instead serializes the error result and compares the whole
 * JSON string.
 */
#include "prechecks.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/report_writer.hpp"
#include "scenario_builders.hpp"

namespace quorlin {
namespace {

using namespace testing_support;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(PrechecksTest, CostAlgebraNamesTheFirstNegativeCost) {
    vibe::VibeSchema s = scenario(3);
    // Zero, negative zero and NaN must not count as negative, so the first action passes. In
    // 'bad', alpha is reported although zeta is listed first, and 'worse' is not reached because
    // the first offending action ends the search.
    s.actions = {action("free", {{"fuel", 0.0}, {"time", -0.0}, {"z", kNaN}}),
                 action("bad", {{"zeta", -1.0}, {"alpha", -2.0}}), action("worse", {{"fuel", -5.0}})};
    EXPECT_EQ(cost_algebra_violation(s), "Theorem 2 Violation: Action 'bad' has negative cost for resource 'alpha'.");

    s.actions.resize(1);
    EXPECT_FALSE(cost_algebra_violation(s).has_value());

    vibe::TheoremInputs theorem;
    // The only action left is the harmless one, so the result must come from the discovery edges.
    // Edge a->b costs 1.0 and passes, b->c is the first negative one, and the lower -9.0 in the
    // later event is not reported.
    theorem.discovery_events = {vibe::DiscoveryEventInput{2, {}, {{"a", "b", 1.0}, {"b", "c", -2.5}}},
                                vibe::DiscoveryEventInput{3, {}, {{"c", "d", -9.0}}}};
    s.theorem_inputs = theorem;
    EXPECT_EQ(cost_algebra_violation(s), "Theorem 2 Violation: Discovery edge b->c has negative cost -2.5.");
}

TEST(PrechecksTest, CostAlgebraErrorReportIsTheWholeDocument) {
    const EngineResult r = cost_algebra_error_result("bad cost", CalculationMode::Hybrid);
    // Comparing the full string also pins field order and number format, such as 0.0 for epsilon
    // but 0 for goal_omega.
    EXPECT_EQ(write_report(r),
              R"({"timeline":[],"point_of_no_return":null,"goal_reached_at":null,"recommended_path":null,)"
              R"("is_approximate":false,"verdict":"error","recommendation":"System algebra violation detected. )"
              R"(Costs must be non-negative (Theorem 2).","calculation_mode":"Hybrid","trust_level":"Undecidable",)"
              R"("error_bounds":{"epsilon":0.0,"confidence":0.0},"alerts":[{"code":"MONOTONICITY_VIOLATION",)"
              R"("severity":"critical","message":"bad cost","detail":"The defined cost algebra allows for )"
              R"(negative-cost cycles or arbitrage, violating Theorem 2 (Assumption 2.0).","theorem":"T2",)"
              R"("type":"cost_algebra_validation"}],"sensitivity_report":null,"goal_omega":0,)"
              R"("goal_point_of_no_return":null,"pruned_futures":0,"capacity_overflow":0,"dominance_pruned":0,)"
              R"("epsilon_star":0.0,"pi_trajectory":0.0,"phase_distribution":{"safe_steps":0,"warning_steps":0,)"
              R"("critical_steps":0,"collapsed_steps":0,"danger_fraction":0.0}})");
}

TEST(PrechecksTest, DeadVariablesAreThoseNoEffectTargets) {
    vibe::VibeSchema s = scenario(3);
    s.variables["moved_by_action"] = variable(0, 0.0, 10.0);
    s.variables["moved_by_transition"] = variable(0, 0.0, 10.0);
    s.variables["only_in_goal"] = variable(0, 0.0, 10.0);
    s.variables["only_in_constraint"] = variable(0, std::nullopt, std::nullopt);
    // An effect on a name that is not a declared variable is accepted and produces no alert of its
    // own.
    s.actions = {action("a", {}, {{"moved_by_action", add(1)}, {"not_a_variable", add(1)}})};
    vibe::TransitionDefinition tr;
    tr.name = "drift";
    tr.effects = {{"moved_by_transition", add(-1)}};
    s.transitions = {tr};
    // Being read by a goal or a constraint does not count as being moved, so both of these
    // variables are still reported.
    s.goal.conditions = {goal("only_in_goal", vibe::ComparisonOperator::Gte, 5)};
    s.constraints = {hard("only_in_constraint", vibe::ComparisonOperator::Gte, 0)};

    const std::vector<Alert> alerts = dead_variable_alerts(s);
    // Alerts come in name order, so only_in_constraint precedes only_in_goal although it was added
    // later.
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].message, "Variable `only_in_constraint` has no action or transition effects — structurally inert.");
    EXPECT_EQ(alerts[1].code, "DEAD_VARIABLE");
    EXPECT_EQ(alerts[1].severity, Severity::Warning);
    EXPECT_EQ(alerts[1].detail,
              "`only_in_goal` is defined with bounds but never modified by any action or transition. It inflates the "
              "constraint geometry without contributing to Ω dynamics. Remove it or add at least one effect to make "
              "it load-bearing.");
    EXPECT_EQ(alerts[1].theorem, "T8");
    EXPECT_EQ(alerts[1].type, "dead_variable");
}

TEST(PrechecksTest, DepletionWithinTheHorizon) {
    struct Case {
        const char* name;
        std::uint64_t horizon;
        double initial, min;
        std::vector<double> costs;  // one action per cost
        // Empty means no alert is expected, and steps is then not read.
        std::optional<Severity> severity;
        std::uint64_t steps;
    };
    // Steps are the headroom (initial minus min) divided by the cheapest positive cost, rounded
    // down, and an alert is critical when they are below half the horizon in whole numbers. With
    // headroom 9 and cost 2 that is 4 steps, below 5, so critical; headroom 10 gives 5, so a
    // warning. Headroom 21 gives 10.5, whose whole part equals the horizon of 10, and no alert is
    // expected.
    const Case cases[] = {
        {"9 headroom at 2: 4 steps, below 10/2", 10, 9, 0, {2, 3}, Severity::Critical, 4},
        {"10 headroom at 2: 5 steps, not below 5", 10, 12, 2, {2}, Severity::Warning, 5},
        {"21 headroom at 2: beyond the horizon", 10, 21, 0, {2}, std::nullopt, 0},
        {"odd horizon halves down: 5 steps, not below 11/2", 11, 10, 0, {2}, Severity::Warning, 5},
        {"initial at min", 10, 5, 5, {1}, std::nullopt, 0},
        {"zero costs are ignored", 10, 5, 0, {0, 0}, std::nullopt, 0},
        {"cheapest positive cost wins over zero", 12, 5, 0, {0, 1}, Severity::Critical, 5},
        {"no actions", 10, 5, 0, {}, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vibe::VibeSchema s = scenario(c.horizon);
        s.resources["fuel"] = vibe::ResourceDefinition{c.initial, c.min, std::nullopt};
        for (double cost : c.costs) s.actions.push_back(action("a", {{"fuel", cost}}));
        const std::vector<Alert> alerts = depletion_alerts(s);
        // A failed assertion here leaves the whole test, which keeps alerts[0] from being read on
        // an empty list.
        ASSERT_EQ(alerts.size(), c.severity ? 1u : 0u);
        if (!c.severity) continue;
        EXPECT_EQ(alerts[0].severity, *c.severity);
        // The opening parenthesis and tilde are part of the search, so 5 steps cannot match inside
        // 15 steps.
        EXPECT_NE(alerts[0].message.find("(~" + std::to_string(c.steps) + " steps)"), std::string::npos);
    }

    vibe::VibeSchema s = scenario(10);
    // Headroom 9.00 over 2.25 is exactly 4, and these values are exact in binary, so rounding
    // cannot turn it into 3.
    s.resources["fuel"] = vibe::ResourceDefinition{9.5, 0.5, std::nullopt};
    s.actions = {action("a", {{"fuel", 2.25}})};
    const Alert a = depletion_alerts(s).at(0);
    EXPECT_EQ(a.code, "RESOURCE_DEPLETION_RISK");
    EXPECT_EQ(a.message, "Resource `fuel` may deplete within the 10-step horizon (~4 steps).");
    EXPECT_EQ(a.detail,
              "Initial 9.50, min 0.50, headroom 9.00. At minimum per-action cost 2.25, `fuel` exhausts in 4 steps — "
              "inside the 10-step horizon. Depletion is invisible to Ω unless `fuel` is linked to a variable "
              "constraint.");
    EXPECT_EQ(a.theorem, "T9");
    EXPECT_EQ(a.type, "resource_depletion");
}

TEST(PrechecksTest, BudgetResolution) {
    vibe::VibeSchema none = scenario(3);
    EXPECT_EQ(resolve_budget(none, std::nullopt), kInf);
    // An explicit budget is returned as given, even zero or NaN; only a missing one is derived
    // from the resources.
    EXPECT_EQ(resolve_budget(none, 0.0), 0.0);
    EXPECT_TRUE(std::isnan(resolve_budget(none, kNaN)));

    vibe::VibeSchema s = scenario(3);
    s.resources["a_unused"] = vibe::ResourceDefinition{3, 0, std::nullopt};
    s.resources["b_paid"] = vibe::ResourceDefinition{20, 0, std::nullopt};
    s.resources["c_paid"] = vibe::ResourceDefinition{50, 0, std::nullopt};
    // Unpaid resources fall back to the first resource.
    EXPECT_EQ(resolve_budget(s, std::nullopt), 3.0);
    // The largest initial amount among paid resources wins, here 50 over 20. The cost on ghost,
    // which has no resource definition, does not disturb the result.
    s.actions = {action("x", {{"b_paid", 1}}), action("y", {{"c_paid", 1}, {"ghost", 1}})};
    EXPECT_EQ(resolve_budget(s, std::nullopt), 50.0);
    EXPECT_EQ(resolve_budget(s, 7.0), 7.0);
    // A paid maximum that is not positive and finite falls back too.
    s.resources["c_paid"].initial = kInf;
    // The maximum is taken before it is checked: infinity is rejected and the result is a_unused
    // with 3, not the finite 20 of b_paid.
    EXPECT_EQ(resolve_budget(s, std::nullopt), 3.0);
    s.resources["b_paid"].initial = 0.0;
    s.resources["c_paid"].initial = 0.0;
    EXPECT_EQ(resolve_budget(s, std::nullopt), 3.0);
}

}  // namespace
}  // namespace quorlin
