/*
 * Checks how the claims and budgets of several agents turn into counts of reachable states, and
 * how attackers turn into a bound computed from the feasible region. The report tests search one
 * small hand-made graph twice per agent, alone and with the states claimed by others blocked, and
 * compare the two counts. The competitive tests build regions by hand or from a schema and compare
 * closed-form values. The last tests run the whole engine on a one-variable climb, to check the
 * written JSON and the shortcut taken on large graphs.
 */
#include "multiagent/multi_agent.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "approximation/polytope.hpp"
#include "engine.hpp"
#include "report/perf_log.hpp"
#include "report/report_writer.hpp"
#include "../scenario_builders.hpp"

namespace quorlin::multiagent {
namespace {

using namespace testing_support;
using vibe::AgentScenario;
using vibe::Cell;
using vibe::CompiledGraph;
using vibe::ComparisonOperator;

constexpr double kInf = std::numeric_limits<double>::infinity();

// An agent without a budget uses the one handed to the analysis, and one without an attacker
// strength adds no attacker. Claims are state keys as the graph writes them, numbers with four
// decimals, such as k:1.0000.
AgentScenario agent(std::string id, std::vector<std::string> consumed = {},
                    std::optional<double> budget = std::nullopt,
                    std::optional<double> attacker_strength = std::nullopt) {
    AgentScenario a;
    a.id = std::move(id);
    a.budget = budget;
    a.consumed_states = std::move(consumed);
    a.attacker_strength = attacker_strength;
    return a;
}

// k:0 (initial) -> k:1 (cost 1) -> k:2 (cost 1); k:0 -> k:3 (cost 2) -> k:4 (cost 0).
// From k:0: everything under a budget of 2 or more, {k:0, k:1} under 1.
CompiledGraph fan() {
    CompiledGraph::Builder b(std::make_shared<const vibe::VariableTable>(
                                 std::vector<std::pair<std::string, json::Value>>{{"k", 0}}),
                             {vibe::EdgeAction{}});
    // Adds one state whose single cell is the value of k and returns its index, which the edges
    // below use as endpoints.
    auto s = [&b](double v) { return b.add_state(std::vector<Cell>{Cell::of_number(v)}); };
    const auto k0 = s(0), k1 = s(1), k2 = s(2), k3 = s(3), k4 = s(4);
    b.add_edge(k0, k1, 1.0, 0);
    b.add_edge(k1, k2, 1.0, 0);
    b.add_edge(k0, k3, 2.0, 0);
    b.add_edge(k3, k4, 0.0, 0);
    return std::move(b).finish();
}

// One expected row per agent, in the order of the agents. The loss is solo minus conditional, and
// interfering holds the ids of the other agents that claim something, in input order.
struct Expected {
    std::string id;
    std::uint64_t solo;
    std::uint64_t conditional;
    std::uint64_t loss;
    std::vector<std::string> interfering;
};

void expect_reports(const std::vector<AgentReport>& got, const std::vector<Expected>& want,
                    const std::string& label) {
    // The size check must be an ASSERT: it leaves this helper before the loop could index got past
    // its end.
    ASSERT_EQ(got.size(), want.size()) << label;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].agent_id, want[i].id) << label;
        EXPECT_EQ(got[i].solo_optionality, want[i].solo) << label << " " << want[i].id;
        EXPECT_EQ(got[i].conditional_optionality, want[i].conditional) << label << " " << want[i].id;
        EXPECT_EQ(got[i].optionality_loss, want[i].loss) << label << " " << want[i].id;
        EXPECT_EQ(got[i].interfering_agents, want[i].interfering) << label << " " << want[i].id;
    }
}

TEST(MultiAgentReports, OthersClaimsShrinkConditionalFutures) {
    const CompiledGraph g = fan();
    struct Case {
        std::string label;
        std::vector<AgentScenario> agents;
        std::vector<Expected> want;
    };
    // Blocking a state also cuts off what lies behind it. When a claims k:1, b loses k:1 and k:2
    // and keeps k:0, k:3 and k:4, so 5 becomes 3. When k:1 and k:3 are both claimed by others, the
    // start alone is left. The start itself always counts, whether it is claimed or the budget is
    // negative. A claim repeated by one agent lists that agent once.
    const std::vector<Case> cases = {
        {"nobody claims",
         {agent("a"), agent("b")},
         {{"a", 5, 5, 0, {}}, {"b", 5, 5, 0, {}}}},
        {"a claims a middle state; its own claim does not bind it",
         {agent("a", {"k:1.0000"}), agent("b")},
         {{"a", 5, 5, 0, {}}, {"b", 5, 3, 2, {"a"}}}},
        {"a claims the start: b keeps the start alone",
         {agent("a", {"k:0.0000"}), agent("b")},
         {{"a", 5, 5, 0, {}}, {"b", 5, 1, 4, {"a"}}}},
        {"own budget; claims of two others are united",
         {agent("a", {"k:1.0000", "k:1.0000"}), agent("b", {}, 1.0), agent("c", {"k:3.0000"})},
         {{"a", 5, 3, 2, {"c"}}, {"b", 2, 1, 1, {"a", "c"}}, {"c", 5, 3, 2, {"a"}}}},
        {"unknown keys remove nothing but still interfere",
         {agent("a", {"nowhere"}), agent("b", {"k:9.0000"})},
         {{"a", 5, 5, 0, {"b"}}, {"b", 5, 5, 0, {"a"}}}},
        {"a state two agents claim binds both; equal budgets give equal counts",
         {agent("a", {"k:1.0000"}), agent("b", {"k:1.0000"}), agent("c", {"k:3.0000"}), agent("d", {}, 1.0),
          agent("e")},
         {{"a", 5, 1, 4, {"b", "c"}},
          {"b", 5, 1, 4, {"a", "c"}},
          {"c", 5, 3, 2, {"a", "b"}},
          {"d", 2, 1, 1, {"a", "b", "c"}},
          {"e", 5, 1, 4, {"a", "b", "c"}}}},
        {"negative own budget keeps the start only",
         {agent("a", {}, -1.0), agent("b", {"k:4.0000"})},
         {{"a", 1, 1, 0, {"b"}}, {"b", 5, 5, 0, {}}}},
    };
    // The third and fourth arguments belong to this graph: a budget of 2 reaches 5 states, so a
    // changed fan() needs a new Ω here too.
    for (const Case& c : cases) expect_reports(agent_reports(c.agents, g, 2.0, 5, false), c.want, c.label);
}

TEST(MultiAgentReports, LargeGraphKeepsOmegaForEveryAgent) {
    const CompiledGraph g = fan();
    // With omega_scaling on, no search runs per agent: both get the given 777, although b has its
    // own budget of 1 and a claims the start. The odd number cannot come from a graph of five
    // states.
    expect_reports(agent_reports({agent("a", {"k:0.0000"}), agent("b", {"k:1.0000"}, 1.0)}, g, 2.0, 777, true),
                   {{"a", 777, 777, 0, {}}, {"b", 777, 777, 0, {}}}, "omega_scaling");
}

// One variable x in [0, 10] starting at 10: centre 9.5, r0 0.5, kappa0 2.
vibe::VibeSchema edge_start() {
    vibe::VibeSchema s = scenario(2);
    s.variables["x"] = variable(10, 0.0, 10.0);
    return s;
}

// Two variables in [0, 10] centred at (5, 5), x also held at most 8.
vibe::VibeSchema capped_square() {
    vibe::VibeSchema s = scenario(2);
    s.variables["x"] = variable(5, 0.0, 10.0);
    s.variables["y"] = variable(5, 0.0, 10.0);
    // The cap leaves x 3 units of room above the centre and 5 below, so the two axes no longer
    // behave alike.
    s.constraints = {hard("x", ComparisonOperator::Lte, 8.0)};
    return s;
}

TEST(MultiAgentCompetitive, AbsentWithoutAPositiveAttacker) {
    const approx::Geometry geo = approx::build_geometry(edge_start());
    // A strength that is absent, zero or negative counts as no attacker.
    const std::vector<std::vector<AgentScenario>> cases = {
        {agent("a"), agent("b")},
        {agent("a", {}, std::nullopt, 0.0), agent("b")},
        {agent("a", {}, std::nullopt, -3.0), agent("b", {}, std::nullopt, 0.0)},
    };
    for (const auto& agents : cases) EXPECT_FALSE(competitive_analysis(agents, geo).has_value());
}

TEST(MultiAgentCompetitive, BoundsFromTheRegion) {
    struct Case {
        std::string label;
        approx::Geometry geometry;
        std::vector<AgentScenario> agents;
        double kappa;
        double tau_star;
        double premium;
        double bound;
        std::vector<double> center;
        double radius;
    };
    const double r2 = std::sqrt(2.0);

    // Bounded below only: the diagonal never leaves the region.
    approx::Geometry open_above;
    open_above.dimensions = {"x"};
    // A half-space is a normal and a bound, normal · x <= bound, so this one reads -x <= 0, that
    // is x >= 0.
    open_above.polytope.half_spaces = {{{-1.0}, 0.0}};
    open_above.centre = {1.0};
    open_above.direction = {1.0};

    // A slab far thinner than the lateral threshold.
    approx::Geometry sliver;
    sliver.dimensions = {"x", "y"};
    sliver.polytope.half_spaces = {{{-1.0, 0.0}, 0.0}, {{1.0, 0.0}, 1.0}, {{0.0, -1.0}, 0.0}, {{0.0, 1.0}, 1e-11}};
    sliver.centre = {0.5, 5e-12};
    sliver.direction = {1.0 / r2, 1.0 / r2};

    // No variables at all; the diagonal face (x + y <= 3) bounds no single axis.
    approx::Geometry empty;
    approx::Geometry diagonal_face;
    diagonal_face.dimensions = {"x", "y"};
    // The last normal has a coefficient of only 1e-11, which must not count as a real face on y.
    diagonal_face.polytope.half_spaces = {{{1.0, 1.0}, 3.0}, {{-1.0, 0.0}, 0.0}, {{0.0, 1e-11}, 0.0}};
    diagonal_face.centre = {1.0, 1.0};
    diagonal_face.direction = {1.0 / r2, 1.0 / r2};

    // kappa is one over the way from the centre to the boundary along the diagonal, and tau_star
    // the shortest way across it. In the capped square x has 3 units left and moves 1/√2 per unit
    // of length, so both ways are 3√2. The premium is the strongest attacker over tau_star, and
    // the bound adds it to kappa: 2 + 3/1 = 5 in the first case. The centre and radius come from
    // the box of single-axis faces: x in [0, 8] and y in [0, 10] give (4, 5) and 4.
    const std::vector<Case> cases = {
        {"strongest attacker counts; one axis has unit lateral margin",
         approx::build_geometry(edge_start()),
         {agent("a", {}, std::nullopt, 1.0), agent("b", {}, std::nullopt, 3.0), agent("c")},
         2.0, 1.0, 3.0, 5.0, {5.0}, 5.0},
        {"square capped on x", approx::build_geometry(capped_square()),
         {agent("a"), agent("b", {}, std::nullopt, 2.0)},
         1.0 / (3.0 * r2), 3.0 * r2, 2.0 / (3.0 * r2), 1.0 / (3.0 * r2) + 2.0 / (3.0 * r2), {4.0, 5.0}, 4.0},
        {"unbounded along the diagonal", open_above,
         {agent("a", {}, std::nullopt, 0.5), agent("b")},
         kInf, 1.0, 0.5, kInf, {0.0}, 0.0},
        {"lateral margin below threshold", sliver,
         {agent("a", {}, std::nullopt, 1.0), agent("b")},
         1.0 / (5e-12 * r2), 5e-12 * r2, kInf, kInf, {0.5, 5e-12}, 5e-12},
        {"no dimensions", empty, {agent("a", {}, std::nullopt, 1.0), agent("b")}, kInf, 1.0, 1.0, kInf, {}, 0.0},
        {"only single-axis faces make the box", diagonal_face,
         {agent("a", {}, std::nullopt, 1.0), agent("b")},
         r2, r2, 1.0 / r2, r2 + 1.0 / r2, {0.0, 0.0}, 0.0},
    };
    // Equal when infinite, else within a relative 1e-9.
    const auto near = [](double got, double want) {
        // Infinity minus infinity is NaN, which would fail the relative test, so infinite values
        // are compared directly.
        return std::isinf(want) ? got == want : std::fabs(got - want) <= 1e-9 * std::fabs(want);
    };
    for (const Case& c : cases) {
        const auto got = competitive_analysis(c.agents, c.geometry);
        ASSERT_TRUE(got.has_value()) << c.label;
        EXPECT_PRED2(near, got->kappa_unperturbed, c.kappa) << c.label;
        EXPECT_PRED2(near, got->tau_star, c.tau_star) << c.label;
        EXPECT_PRED2(near, got->adversarial_premium, c.premium) << c.label;
        EXPECT_PRED2(near, got->kappa_competitive_bound, c.bound) << c.label;
        EXPECT_EQ(got->chebyshev_center, c.center) << c.label;
        EXPECT_EQ(got->chebyshev_radius, c.radius) << c.label;
    }
}

TEST(MultiAgentAnalysisTest, PresentOnlyForTwoOrMoreAgents) {
    const CompiledGraph g = fan();
    vibe::VibeSchema s = edge_start();
    const approx::Geometry geo = approx::build_geometry(s);
    EXPECT_FALSE(multi_agent_analysis(s, g, geo, 2.0, 5, false).has_value());
    s.theorem_inputs = vibe::TheoremInputs{};
    // One agent has nobody to interfere with, so even a claim on the start and a positive attacker
    // give no analysis.
    s.theorem_inputs->agents = {agent("solo", {"k:0.0000"}, std::nullopt, 4.0)};
    EXPECT_FALSE(multi_agent_analysis(s, g, geo, 2.0, 5, false).has_value());
    s.theorem_inputs->agents.push_back(agent("b"));
    const auto got = multi_agent_analysis(s, g, geo, 2.0, 5, false);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->reports.size(), 2u);
    EXPECT_TRUE(got->competitive.has_value());
    EXPECT_FALSE(got->nash_equilibrium.has_value());
    EXPECT_FALSE(got->adversarial_allocation.has_value());
}

// x climbs one step per unit of fuel: x in [0, top], fuel 2, goal x >= 2.
vibe::VibeSchema climb_with_agents(double top) {
    vibe::VibeSchema s = scenario(2);
    s.resources["fuel"] = vibe::ResourceDefinition{2, 0, std::nullopt};
    s.variables["x"] = variable(0, 0.0, top);
    s.actions = {action("step", {{"fuel", 1}}, {{"x", add(1)}})};
    s.goal.conditions = {goal("x", ComparisonOperator::Gte, 2)};
    s.theorem_inputs = vibe::TheoremInputs{};
    // With fuel 2 the run reaches x = 0, 1 and 2. Agent b can pay for one step and so reaches two
    // states alone, but a's claim on x = 1 leaves it the start.
    s.theorem_inputs->agents = {agent("a", {"x:1.0000"}), agent("b", {}, 1.0)};
    return s;
}

TEST(MultiAgentAnalysisTest, RunWritesTheAgentReports) {
    const EngineResult r = run_engine(climb_with_agents(4.0), std::nullopt, PerfLog::silent());
    const std::string text = write_report(r);
    // The closing brace right after the reports matters: without an attacker, no further member of
    // the analysis is written.
    EXPECT_NE(text.find("\"multi_agent_analysis\":{\"reports\":["
                        "{\"agent_id\":\"a\",\"solo_optionality\":3,\"conditional_optionality\":3,"
                        "\"optionality_loss\":0,\"interfering_agents\":[]},"
                        "{\"agent_id\":\"b\",\"solo_optionality\":2,\"conditional_optionality\":1,"
                        "\"optionality_loss\":1,\"interfering_agents\":[\"a\"]}]}"),
              std::string::npos)
        << text;
}

TEST(MultiAgentAnalysisTest, LargeGraphRunSkipsTheSearches) {
    // 601 states: every agent keeps the run's Ω.
    const EngineResult r = run_engine(climb_with_agents(600.0), std::nullopt, PerfLog::silent());
    ASSERT_TRUE(r.multi_agent_analysis.has_value());
    // A search would give b, with its budget of 1, two states alone and one beside a's claim.
    // Getting 3 and 3 shows that the run's Ω was taken over instead.
    for (const AgentReport& a : r.multi_agent_analysis->reports) {
        EXPECT_EQ(a.solo_optionality, 3u);
        EXPECT_EQ(a.conditional_optionality, 3u);
        EXPECT_EQ(a.optionality_loss, 0u);
        EXPECT_TRUE(a.interfering_agents.empty());
    }
}

}  // namespace
}  // namespace quorlin::multiagent
