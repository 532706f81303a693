/*
 * Checks the analyses added to a report: sensitivity with its fallback culprit, the impossibility
 * proof, the common cost direction and the states reachable under several resources. The
 * sensitivity and proof tests mostly feed hand-built timelines or schemas straight to the
 * functions, while the Pareto tests compile small schemas first and compare state keys. The
 * direction function is also compared with a plain dense version on random vectors. Floating-point
 * results are compared exactly, so a change in the order of arithmetic can break a test even when
 * the result is nearly equal.
 */
#include "analyses/auxiliary_reports.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../scenario_builders.hpp"
#include "vibe/compiler.hpp"

namespace quorlin {
namespace {

using namespace testing_support;
constexpr double kInf = std::numeric_limits<double>::infinity();

// A timeline of the given widths; kappa 1 on every step unless given.
TimelineOutcome widths(const std::vector<std::uint64_t>& w, std::optional<std::uint64_t> pnr = std::nullopt,
                       std::vector<double> kappas = {}) {
    TimelineOutcome o;
    for (std::size_t i = 0; i < w.size(); ++i) {
        TimelineStep s;
        s.t = i;
        s.future_width = w[i];
        // A short `kappas` list is allowed; steps beyond its end take 1.
        s.kappa = i < kappas.size() ? kappas[i] : 1.0;
        o.steps.push_back(s);
    }
    o.point_of_no_return = pnr;
    // A closing state is set only together with a point of no return, and the proof test expects
    // this same text back.
    if (pnr) o.closing_state = "x:0.0000";
    return o;
}

TEST(AuxiliaryReportsTest, SensitivityFromTheLoop) {
    // Four steps with horizon 3. The tallies 3 and 1 add up to 4, giving shares of -0.75 and
    // -0.25; the thickness is 2.0 / 4 = 0.5 and the contraction rate -7.0 / 4 = -1.75.
    TimelineOutcome o = widths({8, 4, 2, 1});
    o.root_cause_tally = {{"x", 3}, {"y", 1}};
    o.thickness_sum = 2.0;
    o.max_trajectory_pressure = 4.5;
    o.max_anisotropy = kInf;
    o.contraction_rate_sum = -7.0;
    SensitivityReport r = sensitivity_from_loop(o, 3, 12);
    EXPECT_EQ(r.primary_culprits, o.root_cause_tally);
    EXPECT_EQ(r.variable_elasticity, (std::map<std::string, double>{{"x", -0.75}, {"y", -0.25}}));
    EXPECT_EQ(r.mean_thickness, 0.5);  // over H + 1 steps
    EXPECT_EQ(r.peak_fragility, 4.5);
    EXPECT_EQ(r.max_anisotropy, kInf);
    EXPECT_EQ(r.total_pruned, 12u);
    EXPECT_EQ(r.mean_contraction_rate, -1.75);

    // Horizon 0 keeps the sum; no steps give no mean rate; zero counts give zero shares.
    o.steps.clear();
    o.root_cause_tally = {{"x", 0}};
    // The thickness is now divided by 0 + 1, so 2.0 stays. The rate sum is still -7.0, but without
    // steps the mean must be 0, not a division by zero; the same goes for a tally whose total is
    // 0.
    r = sensitivity_from_loop(o, 0, 0);
    EXPECT_EQ(r.mean_thickness, 2.0);
    EXPECT_EQ(r.mean_contraction_rate, 0.0);
    EXPECT_EQ(r.variable_elasticity, (std::map<std::string, double>{{"x", 0.0}}));
}

// The fallback picks, among variables that some action or transition changes, the one whose start
// lies closest to a bound relative to its span. Each case alters one fresh copy of the base
// schema.
TEST(AuxiliaryReportsTest, FallbackCulprit) {
    // Margins: a sits at 2 of [0, 10] (0.2), b at 9 of [0, 10] (0.1), c at
    // 500 000 of the default [0, 1e6] (0.5).
    const auto base = [] {
        vibe::VibeSchema s = scenario(2);
        s.variables["a"] = variable(2, 0.0, 10.0);
        s.variables["b"] = variable(9, 0.0, 10.0);
        s.variables["c"] = variable(500000, std::nullopt, std::nullopt);
        // The action targets a and c, while b is a target only through the transition. Clearing
        // one of the two lists therefore changes which variables are candidates.
        s.actions = {action("push", {}, {{"a", add(1)}, {"c", add(1)}})};
        vibe::TransitionDefinition t;
        t.name = "drift";
        t.effects = {{"b", add(-1)}};
        s.transitions = {t};
        return s;
    };
    const std::vector<std::string> dims = {"a", "b", "c"};
    struct Case {
        const char* name;
        vibe::VibeSchema schema;
        std::optional<std::string> culprit;
    };
    std::vector<Case> cases;
    cases.push_back({"closest to a bound, transition target", base(), "b"});
    {
        vibe::VibeSchema s = base();
        // b has the smallest margin (0.1) but nothing changes it any more, so a with 0.2 wins over
        // c with 0.5.
        s.transitions.clear();
        cases.push_back({"not an effect target", s, "a"});
    }
    {
        vibe::VibeSchema s = base();
        s.variables["b"].initial = json::Value(8);  // margin 0.2, equal to a's
        cases.push_back({"equal margins: earlier name", s, "a"});
    }
    {
        vibe::VibeSchema s = base();
        // The lower bound now equals the upper one, which leaves b without a usable margin, and a
        // starts as text. Only c remains, despite its large margin.
        s.variables["b"].min = 10.0;  // no span
        s.variables["a"].initial = json::Value("two");
        cases.push_back({"no span, no number", s, "c"});
    }
    {
        vibe::VibeSchema s = base();
        s.actions.clear();
        s.transitions.clear();
        cases.push_back({"no effect targets", s, std::nullopt});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(fallback_culprit(c.schema, dims), c.culprit) << c.name;
        // Starting from an empty report, the culprit found above must appear with a count of 1 and
        // the full share of -1; without a culprit both maps stay empty.
        SensitivityReport r;
        complete_sensitivity(r, c.schema, dims);
        if (c.culprit) {
            EXPECT_EQ(r.primary_culprits, (std::map<std::string, std::uint64_t>{{*c.culprit, 1}})) << c.name;
            EXPECT_EQ(r.variable_elasticity, (std::map<std::string, double>{{*c.culprit, -1.0}})) << c.name;
        } else {
            EXPECT_TRUE(r.primary_culprits.empty() && r.variable_elasticity.empty()) << c.name;
        }
    }

    // A report that names a culprit keeps it.
    SensitivityReport named;
    // The base schema alone would give b, so a report that was overwritten would show up here.
    named.primary_culprits = {{"c", 2}};
    named.variable_elasticity = {{"c", -1.0}};
    complete_sensitivity(named, base(), dims);
    EXPECT_EQ(named.primary_culprits, (std::map<std::string, std::uint64_t>{{"c", 2}}));
}

// A proof exists exactly when the timeline has a point of no return. The table covers the widths
// around the collapse and the two flags; the part after it covers the choice of the dominant
// constraint.
TEST(AuxiliaryReportsTest, ImpossibilityProof) {
    MonotonicityResult rising;
    // One recorded increase, used by the case that expects structural_sink to be false. That case
    // also has a kappa of 0 at step 0, so the two flags change together there.
    rising.increases.push_back({0, 1, 1.0, 2.0, 1.0});
    struct Case {
        const char* name;
        TimelineOutcome timeline;
        MonotonicityResult monotonicity;
        std::uint64_t before, after;
        bool reproducible, sink;
    } const cases[] = {
        {"collapse at 0", widths({0, 0}, 0), {}, 0, 0, true, true},
        {"collapse at 2", widths({8, 3, 0}, 2), {}, 3, 0, true, true},
        {"step 0 lost nothing", widths({8, 3, 0}, 2, {0.0, 1.4, 1e12}), rising, 3, 0, false, false},
        {"point beyond the timeline", widths({8, 3}, 5), {}, 6, 0, true, true},
    };
    for (const Case& c : cases) {
        // The last argument supplies the width before a collapse that lies beyond the timeline:
        // with two steps and a collapse at 5, 6 is expected, and 0 after. For a collapse at 2 the
        // widths come from steps 1 and 2, here 3 and 0.
        const std::optional<ImpossibilityProof> p = impossibility_proof(c.timeline, c.monotonicity, 6);
        ASSERT_TRUE(p.has_value()) << c.name;
        EXPECT_EQ(p->omega_before, c.before) << c.name;
        EXPECT_EQ(p->omega_after, c.after) << c.name;
        EXPECT_EQ(p->collapse_step, *c.timeline.point_of_no_return) << c.name;
        EXPECT_EQ(p->closing_state, "x:0.0000") << c.name;
        EXPECT_EQ(p->reproducible, c.reproducible) << c.name;
        EXPECT_EQ(p->structural_sink, c.sink) << c.name;
    }
    EXPECT_FALSE(impossibility_proof(widths({8, 3}), {}, 8).has_value());

    // The root cause at the collapse step, else the latest one.
    TimelineOutcome o = widths({8, 3, 0, 0}, 2);
    o.steps[0].dominant_root_cause = "a";
    o.steps[1].dominant_root_cause = "b";
    // The assignments build up on one timeline, so their order matters. With no cause at step 2, b
    // is the latest.
    EXPECT_EQ(impossibility_proof(o, {}, 8)->dominant_constraint, "b");
    // Step 3 lies after the collapse and still replaces b, because the latest cause counts
    // wherever it stands.
    o.steps[3].dominant_root_cause = "d";
    EXPECT_EQ(impossibility_proof(o, {}, 8)->dominant_constraint, "d");
    // A cause at the collapse step itself takes precedence over the later d.
    o.steps[2].dominant_root_cause = "c";
    EXPECT_EQ(impossibility_proof(o, {}, 8)->dominant_constraint, "c");
    EXPECT_FALSE(impossibility_proof(widths({8, 0}, 1), {}, 8)->dominant_constraint.has_value());
}

// The direction is the first cost vector divided by its first non-zero component: {0, 2, 4}
// becomes {0, 1, 2}. Later vectors must be multiples of it, and zero vectors are skipped, but a
// zero first vector gives no direction at all. In the last case 4 + 5e-9 is off by less than the
// tolerance.
TEST(AuxiliaryReportsTest, ScalarDirection) {
    using Vectors = std::vector<std::vector<double>>;
    struct Case {
        const char* name;
        Vectors costs;
        std::optional<std::vector<double>> direction;
    } const cases[] = {
        {"multiples", {{1, 2}, {2, 4}}, std::vector<double>{1, 2}},
        {"not multiples", {{1, 2}, {2, 5}}, std::nullopt},
        {"scaled by the first non-zero component", {{0, 2, 4}, {0, 1, 2}, {0, 0, 0}}, std::vector<double>{0, 1, 2}},
        {"zero first vector", {{0, 0}, {1, 2}}, std::nullopt},
        {"no edges", {}, std::nullopt},
        {"orthogonal", {{1, 0}, {0, 1}}, std::nullopt},
        {"within 1e-8", {{1, 2}, {2, 4 + 5e-9}}, std::vector<double>{1, 2}},
    };
    for (const Case& c : cases) EXPECT_EQ(scalar_direction(c.costs), c.direction) << c.name;
}

// The direction check written out over dense vectors, component by component.
std::optional<std::vector<double>> dense_direction(const std::vector<std::vector<double>>& costs) {
    // Finds the first component that counts as non-zero; magnitudes up to 1e-10 are treated as
    // zero.
    const auto lead = [](const std::vector<double>& v) -> std::optional<std::size_t> {
        for (std::size_t k = 0; k < v.size(); ++k)
            if (std::fabs(v[k]) > 1e-10) return k;
        return std::nullopt;
    };
    if (costs.empty() || !lead(costs[0])) return std::nullopt;
    std::vector<double> d = costs[0];
    // Copied out before the loop, because dividing by the element of `d` itself would change the
    // divisor halfway.
    const double scale = d[*lead(costs[0])];
    for (double& x : d) x /= scale;
    for (std::size_t e = 1; e < costs.size(); ++e) {
        const std::optional<std::size_t> j = lead(costs[e]);
        // A zero vector is a multiple of any direction.
        if (!j) continue;
        // Where the direction has 0 at this place, the factor becomes infinite. For d = {0, 1, 0}
        // and a cost of {0, 0, 1}, the first component then gives infinity times 0, which is NaN.
        // The negated comparison below rejects NaN, while a plain "greater than" would let it
        // pass.
        const double factor = costs[e][*j] / d[*j];
        for (std::size_t k = 0; k < d.size(); ++k)
            if (!(std::fabs(costs[e][k] - factor * d[k]) <= 1e-8)) return std::nullopt;
    }
    return d;
}

TEST(AuxiliaryReportsTest, ScalarDirectionMatchesTheDenseCheckOnRandomVectors) {
    // Sparse vectors (most components 0), some multiples of one direction,
    // some off it by a little or in components the direction lacks.
    std::mt19937 rng(7);
    // Draws 0 to 9, so `pick(rng) < 4` holds in about four of ten draws. The widths and vector
    // counts below run from 1 to 10.
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_real_distribution<double> amount(0.0, 3.0);
    int reducible = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::size_t width = 1 + static_cast<std::size_t>(pick(rng));
        std::vector<double> base(width, 0.0);
        for (double& x : base)
            if (pick(rng) < 4) x = pick(rng) < 2 ? 1e-11 : amount(rng);
        std::vector<std::vector<double>> costs;
        const int count = 1 + pick(rng);
        for (int i = 0; i < count; ++i) {
            // Each vector is the base times one factor, zero in about a fifth of the cases. Some
            // base components are 1e-11, below the threshold for a leading component.
            std::vector<double> v = base;
            const double f = pick(rng) < 2 ? 0.0 : amount(rng);
            for (double& x : v) x *= f;
            // About one vector in ten is moved in one component, by 5e-9, which is within the
            // tolerance, or by 0.5, which is far outside it.
            if (pick(rng) == 0) v[static_cast<std::size_t>(pick(rng)) % width] += pick(rng) < 5 ? 5e-9 : 0.5;
            costs.push_back(std::move(v));
        }
        const auto expected = dense_direction(costs);
        if (expected) ++reducible;
        EXPECT_EQ(scalar_direction(costs), expected) << "round " << round;
    }
    // Both outcomes must occur often among the 3000 rounds; otherwise the comparison could pass
    // while testing only one branch.
    EXPECT_GT(reducible, 300);
    EXPECT_LT(reducible, 2700);
}

// Lists the keys by ascending state id, the order in which the reachable states are expected.
std::vector<std::string> keys_of(const vibe::CompiledGraph& graph) {
    std::vector<std::string> out;
    for (vibe::StateId id = 0; id < graph.state_count(); ++id) out.push_back(graph.key(id));
    return out;
}

// One schema is changed step by step, so each part depends on what the earlier parts left in it.
TEST(AuxiliaryReportsTest, ParetoAnalysis) {
    // One resource: no analysis.
    vibe::VibeSchema s = scenario(2);
    s.variables["x"] = variable(0, 0.0, 3.0);
    s.resources["a"] = vibe::ResourceDefinition{10, 0, std::nullopt};
    // At least two resources are needed before an analysis is made.
    EXPECT_FALSE(pareto_analysis(s, vibe::compile_schema(s)).has_value());

    // Two resources and only a drift: zero costs, every state of the graph.
    s.resources["b"] = vibe::ResourceDefinition{3, 0, std::nullopt};
    vibe::TransitionDefinition drift;
    drift.name = "drift";
    drift.effects = {{"x", add(1)}};
    s.transitions = {drift};
    vibe::CompiledGraph graph = vibe::compile_schema(s);
    std::optional<ParetoAnalysis> p = pareto_analysis(s, graph);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->resource_order, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(p->budget, (std::vector<double>{10, 3}));
    EXPECT_FALSE(p->scalar_reducible);
    EXPECT_FALSE(p->scalar_direction.has_value());
    EXPECT_EQ(p->reachable_states, keys_of(graph));
    // x runs from 0 to its upper bound 3 in steps of 1, which makes four states.
    EXPECT_EQ(p->reachable_states.size(), 4u);

    // "jump" needs 5 of b, which has 3: never taken although a would allow it.
    // "walk" costs 1 of each: three walks use b up.
    s.transitions.clear();
    s.variables["x"] = variable(0, 0.0, 10.0);
    s.actions = {action("jump", {{"a", 1}, {"b", 5}}, {{"x", add(1)}}),
                 action("walk", {{"a", 1}, {"b", 1}}, {{"x", add(1)}})};
    graph = vibe::compile_schema(s);
    p = pareto_analysis(s, graph);
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(p->scalar_reducible);
    // Each walk takes 1 from both: after three, b is at 0 while a still has 7, so x stops at 3
    // although its bound is 10.
    EXPECT_EQ(p->reachable_states, (std::vector<std::string>{"x:0.0000", "x:1.0000", "x:2.0000", "x:3.0000"}));
    s.actions = {action("jump", {{"a", 1}, {"b", 5}}, {{"x", add(1)}})};
    // With only the unaffordable action left, the initial state alone is reachable.
    EXPECT_EQ(pareto_analysis(s, vibe::compile_schema(s))->reachable_states, (std::vector<std::string>{"x:0.0000"}));

    // A resource no action charges blocks every move when its amount is
    // negative (or NaN); with any amount of 0 or more it changes nothing.
    s.actions = {action("walk", {{"a", 1}}, {{"x", add(1)}})};
    s.resources["c"] = vibe::ResourceDefinition{-1, 0, std::nullopt};
    EXPECT_EQ(pareto_analysis(s, vibe::compile_schema(s))->reachable_states, (std::vector<std::string>{"x:0.0000"}));
    s.resources["c"] = vibe::ResourceDefinition{0, 0, std::nullopt};
    // All of x = 0 to 10 is reached: ten walks cost exactly the 10 of a.
    EXPECT_EQ(pareto_analysis(s, vibe::compile_schema(s))->reachable_states.size(), 11u);
    s.resources.erase("c");

    // Proportional costs reduce to one direction.
    s.actions = {action("walk", {{"a", 1}, {"b", 2}}, {{"x", add(1)}}),
                 action("run", {{"a", 2}, {"b", 4}}, {{"x", add(2)}})};
    // The costs are (1, 2) and (2, 4), the second twice the first, so one direction covers both.
    p = pareto_analysis(s, vibe::compile_schema(s));
    EXPECT_TRUE(p->scalar_reducible);
    EXPECT_EQ(p->scalar_direction, (std::vector<double>{1, 2}));
}

TEST(AuxiliaryReportsTest, ParetoLabelsThatDoNotCoverEachOtherBothCount) {
    // Two ways into x = 1 leave (1, 3) and (3, 1); only the second can pay
    // the (3, 0) step to x = 2, so a search that kept the first label alone
    // would miss x = 2.
    vibe::VibeSchema s = scenario(2);
    s.variables["x"] = variable(0, 0.0, 10.0);
    s.resources["a"] = vibe::ResourceDefinition{3, 0, std::nullopt};
    s.resources["b"] = vibe::ResourceDefinition{3, 0, std::nullopt};
    vibe::ActionDefinition by_a = action("by_a", {{"a", 2}}, {{"x", set_to(1)}});
    vibe::ActionDefinition by_b = action("by_b", {{"b", 2}}, {{"x", set_to(1)}});
    vibe::ActionDefinition on = action("on", {{"a", 3}}, {{"x", set_to(2)}});
    // The two ways in apply only at x = 0, so they cannot both be taken on one path, and x = 2 can
    // be entered only from x = 1.
    by_a.preconditions = by_b.preconditions = std::vector<std::string>{"x == 0"};
    on.preconditions = std::vector<std::string>{"x == 1"};
    // Both action orders are tried, so the result cannot depend on which of the two labels is
    // found first.
    for (const auto& order : {std::vector{by_a, by_b, on}, std::vector{by_b, by_a, on}}) {
        s.actions = order;
        const std::optional<ParetoAnalysis> p = pareto_analysis(s, vibe::compile_schema(s));
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->reachable_states, (std::vector<std::string>{"x:0.0000", "x:1.0000", "x:2.0000"}));
    }
}

TEST(AuxiliaryReportsTest, ParetoMovesThatStayPutChangeNothing) {
    // Waiting never leaves its state: its costs neither open a state nor
    // close one; only the walk's costs decide (b pays for two walks). A
    // resource only waiting charges still blocks every move when its
    // amount is negative, as any resource no move charges does.
    vibe::VibeSchema s = scenario(2);
    s.variables["x"] = variable(0, 0.0, 10.0);
    s.resources["a"] = vibe::ResourceDefinition{3, 0, std::nullopt};
    s.resources["b"] = vibe::ResourceDefinition{2, 0, std::nullopt};
    s.resources["w"] = vibe::ResourceDefinition{1, 0, std::nullopt};
    // "wait" and "pause" have no effects. "pause" costs 5 of w, which has 1, and that must not
    // matter either. The walk is limited by b: 2 at 1 each gives x = 2, although a would pay for
    // three.
    s.actions = {action("wait", {{"b", 1}, {"w", 1}}), action("walk", {{"a", 1}, {"b", 1}}, {{"x", add(1)}}),
                 action("pause", {{"w", 5}})};
    const std::vector<std::string> walked{"x:0.0000", "x:1.0000", "x:2.0000"};
    EXPECT_EQ(pareto_analysis(s, vibe::compile_schema(s))->reachable_states, walked);
    // NaN is tried beside a negative amount because it also fails a test for 0 or more.
    for (const double blocking : {-1.0, std::nan("")}) {
        s.resources["w"] = vibe::ResourceDefinition{blocking, 0, std::nullopt};
        EXPECT_EQ(pareto_analysis(s, vibe::compile_schema(s))->reachable_states,
                  (std::vector<std::string>{"x:0.0000"}));
    }
    // The same costs on a move that does leave its state count.
    s.resources["w"] = vibe::ResourceDefinition{1, 0, std::nullopt};
    // Waiting now moves x as well but costs 1 of b like the walk, so any mix still ends after two
    // moves.
    s.actions[0].effects = {{"x", add(1)}};
    EXPECT_EQ(pareto_analysis(s, vibe::compile_schema(s))->reachable_states, walked);
    // Pausing now moves x too and costs all 5 of w. One pause and one walk, paid with the single
    // b, reach x = 2; a wait cannot add a step, since it needs both w and b.
    s.actions[2].effects = {{"x", add(1)}};
    s.resources["w"] = vibe::ResourceDefinition{5, 0, std::nullopt};
    s.resources["b"] = vibe::ResourceDefinition{1, 0, std::nullopt};
    EXPECT_EQ(pareto_analysis(s, vibe::compile_schema(s))->reachable_states,
              (std::vector<std::string>{"x:0.0000", "x:1.0000", "x:2.0000"}));
}

}  // namespace
}  // namespace quorlin
