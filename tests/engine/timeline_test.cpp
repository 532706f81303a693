/*
 * Drives run_timeline with hand-made inputs and checks the figures of each step and the totals
 * over the run. A test combines a geometry built from a small scenario, a TimelineInputs value and
 * a callback that supplies the number of futures at a step. Step 0 takes its count from the
 * inputs; later steps ask the callback, unless a large graph or a Monte Carlo model supplies the
 * counts. Margins, risk and pressure then follow from the geometry, the remaining budget and the
 * change in the counts.
 */
#include "timeline.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "scenario_builders.hpp"

namespace quorlin {
namespace {

using namespace testing_support;
constexpr double kInf = std::numeric_limits<double>::infinity();

// One variable x in [0, 10], step 1, starting at `initial`.
approx::Geometry one_axis(double initial) {
    // The horizon given here does not set the length of a run; run_timeline takes that from
    // TimelineInputs, and other tests pass 3 or 2 with this geometry.
    vibe::VibeSchema s = scenario(4);
    s.variables["x"] = variable(initial, 0.0, 10.0);
    return approx::build_geometry(s);
}

TimelineInputs inputs(std::uint64_t horizon, double budget, std::uint64_t omega0, std::uint64_t goal0) {
    TimelineInputs in;
    in.horizon = horizon;
    in.budget = budget;
    in.omega0 = omega0;
    in.goal0 = goal0;
    // These match the axis of one_axis: 11 levels from 0 to 10 and a length of 10. A count of 3
    // therefore becomes an absolute Ω of 3 / 11 · 10.
    in.total_possible_states = 11.0;
    in.total_box_volume = 10.0;
    in.bounded = true;
    // This key stays the same whatever start one_axis was given. It comes back unchanged as the
    // closing state when the futures run out.
    in.initial_key = "x:5.0000";
    return in;
}

// Ω of steps 1.. from a list; step t reads counts[t].
FutureCounter counts_of(std::vector<std::uint64_t> counts) {
    // The list is captured by copy, so the callback can outlive the argument. at() throws if a run
    // asks for a step past the end. Entry 0 is not read, as step 0 uses omega0.
    return [counts](std::uint64_t t, double) { return counts.at(t); };
}

const FutureCounter kNeverCounts = [](std::uint64_t, double) -> std::uint64_t {
    // ADD_FAILURE records the failure and carries on, so it can be used in a function that returns
    // a value, where ASSERT macros cannot.
    ADD_FAILURE() << "the graph must not be searched";
    return 0;
};

TEST(TimelineTest, PointDriftsToTheBoundaryOfOneAxis) {
    const approx::Geometry g = one_axis(5.0);
    ASSERT_DOUBLE_EQ(g.r0, 5.0);
    ASSERT_DOUBLE_EQ(g.kappa0, 0.2);
    const TimelineOutcome out = run_timeline(inputs(4, 10.0, 3, 2), g, std::nullopt, nullptr, counts_of({3, 3, 3, 3, 3}));
    ASSERT_EQ(out.steps.size(), 5u);

    struct Expected {
        double margin, anisotropy, risk;
        const char* status;
        bool corridor;
    };
    // The margin shrinks with the remaining budget: 5 · 7.5 / 10 = 3.75 at step 1. Anisotropy is
    // the far distance over the near one, 6.25 / 3.75 = 5 / 3, and risk is the reciprocal of the
    // margin. At step 4 the budget is 0, but the margin stops at 0.1, which keeps both finite: 9.9
    // / 0.1 = 99 and 1 / 0.1 = 10.
    const Expected expected[] = {
        {5.0, 1.0, 0.2, "safe", false},          {3.75, 5.0 / 3.0, 0.8 / 3.0, "safe", false},
        {2.5, 3.0, 0.4, "safe", false},          {1.25, 7.0, 0.8, "safe", false},
        {0.1, 99.0, 10.0, "critical", true},
    };
    for (std::size_t t = 0; t < 5; ++t) {
        SCOPED_TRACE(t);
        const TimelineStep& s = out.steps[t];
        EXPECT_EQ(s.t, t);
        EXPECT_NEAR(s.minimum_collapse_perturbation, expected[t].margin, 1e-9);
        EXPECT_NEAR(s.directional_margin, expected[t].margin, 1e-9);
        EXPECT_NEAR(s.anisotropy_ratio, expected[t].anisotropy, 1e-7);
        EXPECT_NEAR(s.unified_collapse_risk, expected[t].risk, 1e-9);
        EXPECT_EQ(s.status, expected[t].status);
        EXPECT_EQ(s.phase_classification, t < 4 ? "Safe" : "Critical");
        EXPECT_EQ(s.is_corridor, expected[t].corridor);
        EXPECT_EQ(s.active_constraints, 0u);
        EXPECT_EQ(s.local_dimension, 1u);
        EXPECT_EQ(s.future_width, 3u);
        EXPECT_EQ(s.goal_future_width, 2u);
        EXPECT_DOUBLE_EQ(s.thickness, 1.0);
        EXPECT_DOUBLE_EQ(s.contraction_rate, 0.0);
        EXPECT_DOUBLE_EQ(s.kappa, 0.0);
        EXPECT_EQ(s.collapse_pattern, "stable");
        EXPECT_FALSE(s.phase_transition);
        EXPECT_FALSE(s.dominant_root_cause.has_value());
        EXPECT_EQ(s.omega_abs, OmegaAbs::defined(3.0 / 11.0 * 10.0));
        EXPECT_EQ(s.goal_omega_abs, OmegaAbs::defined(2.0 / 11.0 * 10.0));
        // No theorem inputs: all pressure is coupling loss.
        EXPECT_DOUBLE_EQ(s.coupling_loss, s.trajectory_pressure);
        EXPECT_DOUBLE_EQ(s.pi_net, s.trajectory_pressure - s.reinforcement);
        // The thickness of 1 is the smaller value until step 4, where the margin of 0.1 takes
        // over.
        EXPECT_DOUBLE_EQ(s.reinforcement, std::min(s.minimum_collapse_perturbation, s.thickness));
    }
    EXPECT_NEAR(out.steps[1].anisotropy_velocity, 5.0 / 3.0 - 1.0, 1e-9);
    EXPECT_NEAR(out.max_anisotropy, 99.0, 1e-7);
    // A critical status is not enough for a point of no return; the count has to reach 0, and here
    // it stays at 3.
    EXPECT_FALSE(out.point_of_no_return.has_value());
    EXPECT_FALSE(out.goal_point_of_no_return.has_value());
}

TEST(TimelineTest, CountsFallingToZeroGiveTerminalCollapse) {
    const approx::Geometry g = one_axis(10.0);  // centre 9.5, r0 0.5, κ0 2
    ASSERT_DOUBLE_EQ(g.kappa0, 2.0);
    // The infinite budget keeps the point at the centre, so the changes below come from the counts
    // alone.
    TimelineInputs in = inputs(3, kInf, 8, 4);
    in.goal_progress = 0.5;
    const TimelineOutcome out = run_timeline(in, g, std::nullopt, nullptr, counts_of({8, 2, 0, 0}));
    ASSERT_EQ(out.steps.size(), 4u);
    const auto& s = out.steps;

    EXPECT_DOUBLE_EQ(s[1].trajectory_pressure, 4.0);  // 2 bits at κ0 = 2
    EXPECT_DOUBLE_EQ(s[1].risk_spike, 4.0);
    // κ is the number of bits lost, log2(8 / 2) = 2. Entropy is log2 of the remaining count,
    // log2(2) = 1, so their ratio is 2.
    EXPECT_DOUBLE_EQ(s[1].kappa, 2.0);
    EXPECT_EQ(s[1].collapse_pattern, "accelerating");
    EXPECT_DOUBLE_EQ(s[1].contraction_rate, -6.0);
    EXPECT_DOUBLE_EQ(s[1].entropy, 1.0);
    EXPECT_DOUBLE_EQ(s[1].kappa_over_h, 2.0);
    EXPECT_EQ(s[1].goal_future_width, 1u);  // ceil(2 / 8 · 4)
    EXPECT_DOUBLE_EQ(s[1].thickness, g.theta0 * 0.25);

    // Falling from 2 to 0 would lose infinitely many bits. κ takes the fixed value 1e12 instead,
    // the pressure is set to 0 so that the running total stays at 4, and the ratio becomes 999
    // because the entropy is 0.
    EXPECT_DOUBLE_EQ(s[2].kappa, 1e12);
    EXPECT_EQ(s[2].collapse_pattern, "terminal");
    EXPECT_DOUBLE_EQ(s[2].trajectory_pressure, 0.0);
    EXPECT_DOUBLE_EQ(s[2].entropy, 0.0);
    EXPECT_DOUBLE_EQ(s[2].kappa_over_h, 999.0);
    EXPECT_EQ(s[2].status, "collapsed");
    EXPECT_EQ(s[2].phase_classification, "Collapsed");
    EXPECT_TRUE(s[2].is_pnr);
    EXPECT_FALSE(s[3].is_pnr);  // only the first empty step
    // From an empty step no information is lost; κ falls from 1e12.
    EXPECT_DOUBLE_EQ(s[3].kappa, 0.0);
    EXPECT_EQ(s[3].collapse_pattern, "decelerating");
    EXPECT_DOUBLE_EQ(s[3].cumulative_pressure, 4.0);

    EXPECT_EQ(out.point_of_no_return, 2u);
    EXPECT_EQ(out.closing_state, "x:5.0000");
    EXPECT_EQ(out.goal_point_of_no_return, 2u);
    EXPECT_FALSE(out.goal_reached_at.has_value());  // progress 0.5 never reaches 1
    EXPECT_DOUBLE_EQ(out.max_trajectory_pressure, 4.0);
    // The changes in count are -6, -2 and 0.
    EXPECT_DOUBLE_EQ(out.contraction_rate_sum, -8.0);
    // Steps below Ω0 name the axis with the nearest face.
    EXPECT_FALSE(s[0].dominant_root_cause.has_value());
    for (int t = 1; t <= 3; ++t) EXPECT_EQ(s[t].dominant_root_cause, "x");
    EXPECT_EQ(out.root_cause_tally, (std::map<std::string, std::uint64_t>{{"x", 3}}));
    const std::vector<OmegaSample> series{{0, 8, 0}, {1, 2, 0}, {2, 0, 0}, {3, 0, 0}};
    EXPECT_EQ(out.omega_series, series);
}

TEST(TimelineTest, LargeGraphDecaysLinearlyWithoutSearching) {
    const approx::Geometry g = one_axis(5.0);
    TimelineInputs in = inputs(4, 10.0, 100, 10);
    // The estimate follows the remaining budget: 100 · 7.5 / 10 = 75 at step 1. The callback fails
    // the test if it is called.
    in.large_graph = true;
    const TimelineOutcome out = run_timeline(in, g, std::nullopt, nullptr, kNeverCounts);
    const std::uint64_t omega[] = {100, 75, 50, 25, 0};
    const std::uint64_t goals[] = {10, 8, 5, 3, 0};  // halves round away from zero
    for (std::size_t t = 0; t < 5; ++t) {
        EXPECT_EQ(out.steps[t].future_width, omega[t]);
        EXPECT_EQ(out.steps[t].goal_future_width, goals[t]);
    }
    // The goal point of no return is not tracked on large graphs.
    EXPECT_FALSE(out.goal_point_of_no_return.has_value());
    EXPECT_EQ(out.point_of_no_return, 4u);

    // An infinite budget is never used up, so the estimate does not decay.
    in.budget = kInf;
    for (const TimelineStep& s : run_timeline(in, g, std::nullopt, nullptr, kNeverCounts).steps)
        EXPECT_EQ(s.future_width, 100u);
}

TEST(TimelineTest, GraphCountsUseTheShrinkingBudget) {
    const approx::Geometry g = one_axis(5.0);
    std::vector<double> finite_budgets;
    run_timeline(inputs(4, 10.0, 3, 1), g, std::nullopt, nullptr, [&](std::uint64_t, double b) {
        finite_budgets.push_back(b);
        return std::uint64_t{3};
    });
    // Four calls for steps 1 to 4, each with the budget left at that step: 10 · (1 - 1 / 4) = 7.5
    // first. Exact comparison works because these values have exact binary forms.
    EXPECT_EQ(finite_budgets, (std::vector<double>{7.5, 5.0, 2.5, 0.0}));

    // An infinite budget stays infinite and keeps the point at the centre.
    std::vector<double> budgets;
    const TimelineOutcome out = run_timeline(inputs(4, kInf, 3, 1), g, std::nullopt, nullptr,
                                             [&](std::uint64_t, double b) {
                                                 budgets.push_back(b);
                                                 return std::uint64_t{3};
                                             });
    // Scaling infinity by the 0 left at the last step would give NaN, which equals nothing, so
    // this also checks that the last entry is still infinite.
    EXPECT_EQ(budgets, (std::vector<double>(4, kInf)));
    for (const TimelineStep& s : out.steps) {
        EXPECT_DOUBLE_EQ(s.minimum_collapse_perturbation, 5.0);
        EXPECT_DOUBLE_EQ(s.anisotropy_ratio, 1.0);
        EXPECT_DOUBLE_EQ(s.unified_collapse_risk, 0.2);
    }
    // With a horizon of 0 only the starting step exists, and the callback is not needed.
    EXPECT_EQ(run_timeline(inputs(0, 1.0, 3, 1), g, std::nullopt, nullptr, kNeverCounts).steps.size(), 1u);
}

TEST(TimelineTest, TheoremInputsSplitPressureBetweenCouplingAndAttack) {
    const approx::Geometry g = one_axis(10.0);
    vibe::AgentScenario attacker;
    attacker.id = "a";
    attacker.role = vibe::AgentRole::Attacker;
    attacker.consumed_states = {"x"};
    vibe::AgentScenario defender = attacker;
    defender.role = vibe::AgentRole::Defender;

    struct Case {
        const char* name;
        std::vector<vibe::AgentScenario> agents;
        std::optional<double> gamma, beta;
        double adversarial, coupling;  // at step 1, whose pressure is 4
    };
    // The pressure at step 1 is 2 bits · κ0 2 = 4. An attacker that consumes the root cause x
    // takes all of it, and gamma leaves no coupling loss. A defender consuming the same x takes
    // nothing, and gamma scales the coupling loss to 0.5 · 4 = 2. Without gamma the full 4
    // remains.
    const Case cases[] = {
        {"attacker on the root cause", {attacker}, 0.5, std::nullopt, 4.0, 0.0},
        {"defender only, gamma 0.5", {defender}, 0.5, std::nullopt, 0.0, 2.0},
        {"no gamma", {}, std::nullopt, 3.0, 0.0, 4.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vibe::TheoremInputs theorem;
        theorem.agents = c.agents;
        theorem.coupling_gamma = c.gamma;
        theorem.reinforcement_beta = c.beta;
        theorem.discovery_events = {vibe::DiscoveryEventInput{1, {}, {}}};
        const TimelineOutcome out =
            run_timeline(inputs(2, kInf, 8, 1), g, theorem, nullptr, counts_of({8, 2, 2}));
        const TimelineStep& s = out.steps[1];
        EXPECT_DOUBLE_EQ(s.adversarial_pressure, c.adversarial);
        EXPECT_DOUBLE_EQ(s.coupling_loss, c.coupling);
        const double reinforcement =
            c.beta ? s.thickness * *c.beta : std::min(s.minimum_collapse_perturbation, s.thickness);
        EXPECT_DOUBLE_EQ(s.reinforcement, reinforcement);
        EXPECT_DOUBLE_EQ(s.pi_net, c.coupling + c.adversarial - reinforcement);
        // Discovery steps carry their own tag in the Ω series.
        EXPECT_EQ(out.omega_series[1].tag, DISCOVERY_TAG);
        EXPECT_EQ(out.omega_series[2].tag, 0);
    }
}

TEST(TimelineTest, MonteCarloStepsRepeatOneEstimateAndOnlyLowerTrust) {
    vibe::VibeSchema s = scenario(2);
    s.variables["x"] = variable(5.0, 0.0, 10.0, 0.5);
    const approx::Geometry g = approx::build_geometry(s);
    const approx::MonteCarloModel model = approx::prepare_monte_carlo(g);
    // Ω0 is 0 here, yet each step reports the model's estimate of 20, which equals the range 10
    // over the step 0.5. The goal count repeats it too, not the 1 given as goal0.
    TimelineInputs in = inputs(2, 10.0, 0, 1);
    in.mode = CalculationMode::Continuous;
    in.trust_level = TrustLevel::Low;
    in.epsilon = 0.15;
    in.confidence = 0.95;
    const TimelineOutcome out = run_timeline(in, g, std::nullopt, &model, kNeverCounts);
    for (const TimelineStep& st : out.steps) {
        EXPECT_EQ(st.future_width, 20u);
        EXPECT_EQ(st.goal_future_width, 20u);
        EXPECT_DOUBLE_EQ(st.epsilon, 0.0);
        EXPECT_DOUBLE_EQ(st.confidence, 0.95);
    }
    // The exact steps have epsilon 0, but the totals keep the weaker figures they were given.
    EXPECT_EQ(out.trust_level, TrustLevel::Low);
    EXPECT_DOUBLE_EQ(out.epsilon, 0.15);
    EXPECT_DOUBLE_EQ(out.confidence, 0.95);
    EXPECT_DOUBLE_EQ(out.steps[0].contraction_rate, 20.0);  // from Ω0 = 0, with no bits lost
    EXPECT_DOUBLE_EQ(out.steps[0].kappa, 0.0);
}

TEST(TimelineTest, SymbolicSeriesFeedsTheOmegaSamples) {
    const approx::Geometry g = one_axis(5.0);
    TimelineInputs in = inputs(3, 10.0, 40, 4);
    in.mode = CalculationMode::Symbolic;
    in.large_graph = true;
    // Two values for four samples: steps 0 and 1 take them, and from step 2 on the samples fall
    // back to the step's own future width.
    in.symbolic_omega = {90, 60};
    // A progress of 1 without this value would report step 0, as in the next test; a step already
    // set wins.
    in.goal_reached_at = 2;
    in.goal_progress = 1.0;
    const TimelineOutcome out = run_timeline(in, g, std::nullopt, nullptr, kNeverCounts);
    ASSERT_EQ(out.omega_series.size(), 4u);
    EXPECT_DOUBLE_EQ(out.omega_series[0].omega, 90.0);
    EXPECT_DOUBLE_EQ(out.omega_series[1].omega, 60.0);
    EXPECT_DOUBLE_EQ(out.omega_series[2].omega, static_cast<double>(out.steps[2].future_width));
    EXPECT_EQ(out.goal_reached_at, 2u);  // kept from the estimate
}

TEST(TimelineTest, NoVariablesGiveFixedReplacementValues) {
    const approx::Geometry g = approx::build_geometry(scenario(1));
    TimelineInputs in = inputs(1, 5.0, 1, 1);
    in.bounded = false;
    in.goal_progress = 1.0;
    const TimelineOutcome out = run_timeline(in, g, std::nullopt, nullptr, counts_of({1, 1}));
    // With no faces the margin is infinite, and its reciprocal would make the risk 0. The fixed
    // risk of 10,000 and the critical status apply instead.
    for (const TimelineStep& s : out.steps) {
        EXPECT_EQ(s.minimum_collapse_perturbation, kInf);
        EXPECT_DOUBLE_EQ(s.unified_collapse_risk, 10'000.0);
        EXPECT_DOUBLE_EQ(s.anisotropy_ratio, 0.0);
        EXPECT_EQ(s.local_dimension, 0u);
        EXPECT_EQ(s.status, "critical");
        EXPECT_EQ(s.phase_classification, "Critical");
        EXPECT_EQ(s.omega_abs, OmegaAbs::unbounded());
        EXPECT_FALSE(s.dominant_root_cause.has_value());
    }
    EXPECT_EQ(out.goal_reached_at, 0u);  // the initial state satisfies the goal
}

}  // namespace
}  // namespace quorlin
