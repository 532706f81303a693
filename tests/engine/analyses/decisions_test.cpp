/*
 * Checks the analyses that follow a finished search: what a first move costs in lost futures, how
 * moves rank against a threshold, which survival policy a timeline leads to, and which reachable
 * states no other state beats. Functions that need only numbers are driven from case tables; the
 * stages that need a graph get a small compiled scenario whose states can be counted by hand. Such
 * a run compiles its schema, searches it once under a budget and passes the results on as a
 * FinishedRun. The test builds the graph view itself, and it has to come from the same run's
 * graph.
 */
#include "analyses/decisions.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "approximation/polytope.hpp"
#include "reachability/graph_view.hpp"
#include "reachability/reachable_set.hpp"
#include "../scenario_builders.hpp"
#include "vibe/compiler.hpp"

namespace quorlin {
namespace {

using namespace testing_support;
// Plays three parts in these tests: the loss when no future is left, a budget that rules out no
// move, and a frontier candidate of unlimited cost.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns an optional so that a case table can hold either this or std::nullopt in one column.
// Inputs that exist but carry neither epsilon nor profile are a case of their own, apart from
// having no inputs.
std::optional<vibe::TheoremInputs> theorem(std::optional<double> critical_epsilon,
                                           std::optional<vibe::RiskProfile> risk = std::nullopt) {
    vibe::TheoremInputs t;
    t.critical_epsilon = critical_epsilon;
    t.risk_profile = risk;
    return t;
}

// x in [0, 10] from 0, energy 3: "step" adds 1 and "leap" jumps to 10 (a
// dead end that only loops), each for 1 energy.
vibe::VibeSchema ladder() {
    vibe::VibeSchema s = scenario(2);
    s.resources["energy"] = vibe::ResourceDefinition{3, 0, std::nullopt};
    s.variables["x"] = variable(0, 0.0, 10.0);
    // The bound of 10 on x matters to both moves: it is where "leap" lands and where repeated
    // steps end. If steps are free, the scenario therefore has the 11 states 0 to 10.
    s.actions = {action("step", {{"energy", 1}}, {{"x", add(1)}}),
                 action("leap", {{"energy", 1}}, {{"x", set_to(10)}})};
    return s;
}

// A finished run over a compiled scenario, with a hand-made timeline.
struct CompiledRun {
    // Has to stay declared before graph and geometry. Members are initialised in declaration
    // order, and both of those are built from this member after the constructor argument has been
    // moved into it.
    vibe::VibeSchema schema;
    vibe::CompiledGraph graph;
    approx::Geometry geometry;
    TimelineOutcome timeline;
    MonotonicityResult monotonicity;
    // Empty until the constructor body fills it, because the search needs the compiled graph;
    // finished() dereferences it without a check.
    std::optional<reach::ReachableSet> set;

    CompiledRun(vibe::VibeSchema s, double budget)
        : schema(std::move(s)), graph(vibe::compile_schema(schema)), geometry(approx::build_geometry(schema)) {
        set = reach::compute_reachable_set(reach::build_view(graph, 0), graph.initial_id(), budget).set;
    }
    // Packs the members into the form the stages take. The set goes in through std::cref, so this
    // object must outlive the result. The budget here is separate from the one searched with: a
    // test can search under 3 and then ask for decisions under 0.5.
    FinishedRun finished(double budget, bool omega_scaling, bool with_set = true, PerfLog perf = PerfLog::silent()) {
        // Read from the set even when with_set is false, which gives a run that knows its size Ω
        // but has no set to look into.
        const std::uint64_t omega = set->omega();
        return FinishedRun{schema, graph, geometry, timeline, monotonicity, omega, 1, 1, 1, budget, omega_scaling,
                           with_set ? std::optional(std::cref(*set)) : std::nullopt, perf};
    }
};

// Keeps only the state names, in rank order, so that one comparison checks the whole order.
std::vector<std::string> states(const CriticalDecisions& d) {
    std::vector<std::string> out;
    for (const RankedTransition& r : d.ranked_transitions) out.push_back(r.state);
    return out;
}

// The loss is log2(omega) - log2(after), never below 0: 8 futures falling to 2 lose 3 - 1 = 2
// bits. No future left out of some is an infinite loss, but with omega 0 there was nothing to lose
// and the result is 0, even for 0 -> 0.
TEST(DecisionsTest, OptionalityLossBits) {
    struct Case {
        std::uint64_t omega, after;
        double bits;
    } const cases[] = {
        {8, 1, 3.0}, {8, 8, 0.0}, {8, 2, 2.0}, {8, 16, 0.0},  // more futures than before loses nothing
        {8, 0, kInf}, {0, 0, 0.0}, {0, 5, 0.0}, {1, 1, 0.0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(optionality_loss_bits(c.omega, c.after), c.bits) << c.omega << " -> " << c.after;
}

TEST(DecisionsTest, MovesIntoOneStateShareItsKey) {
    // Many moves that change nothing, out of a start whose key holds a long
    // text: one key text for all of them, and equal amounts left (free
    // moves, and moves costing 0 and -0 of the primary resource) searched once.
    vibe::VibeSchema s = scenario(2);
    s.resources["energy"] = vibe::ResourceDefinition{3, 0, std::nullopt};
    // The text is long to make copies matter: one key per move would hold 200 times 10,000
    // characters, about 2 MB, where one shared text is enough.
    s.variables["blob"] = variable(json::Value(std::string(10'000, 'z')), {}, {});
    s.variables["x"] = variable(0, 0.0, 3.0);
    // Even i costs -0.0 and odd i costs 0.0. The two compare equal although their bits differ, so
    // both must leave the same amount and the same loss.
    for (int i = 0; i < 200; ++i) s.actions.push_back(action("wait" + std::to_string(i), {{"energy", i % 2 ? 0.0 : -0.0}}));
    s.actions.push_back(action("step", {{"energy", 1}}, {{"x", add(1)}}));
    CompiledRun run(s, 3);
    const reach::GraphView view = reach::build_view(run.graph, 0);
    const std::vector<FirstMove> moves = first_moves(view, 3, run.set->omega(), false);
    // The 200 waits stay separate moves although they share a target; "step" is the one left over.
    ASSERT_EQ(moves.size(), 201u);
    const std::string start = run.graph.key(run.graph.initial_id());
    std::size_t into_start = 0;
    for (const FirstMove& m : moves) {
        if (m.state.str() != start) continue;
        // Compares addresses, since equal contents would also hold for copies. moves[0] can serve
        // as the reference because moves come in key order and the start's x of 0 sorts before the
        // 1 that "step" reaches.
        EXPECT_EQ(&m.state.str(), &moves[0].state.str()) << "one shared text";
        EXPECT_EQ(m.kappa, 0.0);
        ++into_start;
    }
    // Without this count the loop could skip every move and still pass.
    EXPECT_EQ(into_start, 200u);
}

TEST(DecisionsTest, FirstMovesOfTheLadder) {
    CompiledRun run(ladder(), 3);
    ASSERT_EQ(run.set->omega(), 5u);  // 0, 1, 2, 3 and 10
    const reach::GraphView view = reach::build_view(run.graph, 0);

    // Targets in key order: after "step" 4 futures stay (1, 2, 3, 10), after "leap" only 10.
    const double log5 = std::log2(5.0);
    std::vector<FirstMove> moves = first_moves(view, 3, 5, false);
    ASSERT_EQ(moves.size(), 2u);
    // Key order is text order: "x:1.0000" comes before "x:10.0000" because the fourth characters
    // are '.' and '0', and '.' is the smaller.
    EXPECT_EQ(moves[0].state, "x:1.0000");
    // One step leaves 2 energy, enough for x = 1, 2, 3 and 10. The loss is log2(5) - log2(4),
    // about 0.32 bits.
    EXPECT_DOUBLE_EQ(moves[0].kappa, log5 - 2.0);
    EXPECT_EQ(moves[1].state, "x:10.0000");
    // A single future left has log2(1) = 0, so the whole log2(5), about 2.32 bits, is lost.
    EXPECT_DOUBLE_EQ(moves[1].kappa, log5);

    // A large graph takes every count to be Ω; a budget below every cost leaves no move.
    moves = first_moves(view, 3, 5, true);
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_EQ(moves[0].kappa, 0.0);
    EXPECT_EQ(moves[1].kappa, 0.0);
    EXPECT_TRUE(first_moves(view, 0.5, 5, false).empty());

    // The whole stage: the dead end ranks first and is critical, the step is safe.
    const FinishedRun finished = run.finished(3, false);
    // Only the leap loses at least 0.5 bits, so one move of two counts as costly and q is 1/2. The
    // step's ratio is 0.32 / 2.32, about 0.14, which lies below the threshold of 0.25; the leap's
    // is 1.
    const std::optional<CriticalDecisions> d = critical_decisions(finished, view);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(states(*d), (std::vector<std::string>{"x:10.0000", "x:1.0000"}));
    EXPECT_DOUBLE_EQ(d->current_entropy, log5);
    EXPECT_DOUBLE_EQ(d->optimal_threshold, 0.25);  // q = 1/2 with the default risk costs
    EXPECT_EQ(d->epsilon, d->optimal_threshold);
    EXPECT_EQ(d->ranked_transitions[0].impact_ratio, 1.0);
    EXPECT_EQ(d->ranked_transitions[0].status, TransitionStatus::RobustlyCritical);
    EXPECT_EQ(d->ranked_transitions[1].status, TransitionStatus::RobustlySafe);
    // No affordable move gives no result at all rather than an empty ranking.
    EXPECT_FALSE(critical_decisions(run.finished(0.5, false), view).has_value());
}

TEST(DecisionsTest, StatelessStartHasNoDecisionsAndDefaultThreshold) {
    // No actions and no transitions: one state without edges.
    vibe::VibeSchema s = scenario(2);
    s.variables["x"] = variable(0, 0.0, 10.0);
    // With an unlimited budget the missing result can only come from the missing edges, not from a
    // cost that is too high.
    CompiledRun run(s, kInf);
    EXPECT_FALSE(critical_decisions(run.finished(kInf, false), reach::build_view(run.graph, 0)).has_value());
    TimelineStep step;
    step.status = "safe";
    step.minimum_collapse_perturbation = 1.0;
    // With neither a threshold from the decisions nor theorem inputs, the policy falls back to
    // 0.25, the value that q = 1/2 gives with the default risk costs.
    EXPECT_EQ(survival_policy({step}, 1, std::nullopt, std::nullopt)->optimal_threshold, 0.25);
}

TEST(DecisionsTest, RankingImpactAndStatus) {
    // Ω = 8: A = 1 costs 3 bits (ratio 1), A = 8 nothing; the order is by
    // ratio, equal ratios in list order.
    const std::vector<FirstMove> moves = {{"a", optionality_loss_bits(8, 8)},
                                          {"b", optionality_loss_bits(8, 1)},
                                          {"c", optionality_loss_bits(8, 4)},
                                          {"d", optionality_loss_bits(8, 8)}};
    std::optional<CriticalDecisions> d = rank_first_moves(moves, 8, 0.0, std::nullopt);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(states(*d), (std::vector<std::string>{"b", "c", "a", "d"}));
    EXPECT_EQ(d->ranked_transitions[0].kappa, 3.0);
    EXPECT_EQ(d->ranked_transitions[0].impact_ratio, 1.0);
    // Ratios are kappa over log2(Ω): "c" keeps 4 of 8 futures, loses 1 bit of 3 and gets 1/3.
    EXPECT_DOUBLE_EQ(d->ranked_transitions[1].impact_ratio, 1.0 / 3.0);
    EXPECT_EQ(d->ranked_transitions[2].impact_ratio, 0.0);
    EXPECT_EQ(d->current_entropy, 3.0);

    // Ω = 1 and Ω = 0: nothing to lose, no ratio, no band.
    for (const std::uint64_t omega : {0u, 1u}) {
        // Here log2(Ω) is 0 or minus infinity and cannot serve as a divisor, so ratio and entropy
        // are expected to be plain zeros.
        d = rank_first_moves({{"a", optionality_loss_bits(omega, 1)}}, omega, 0.5, std::nullopt);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->ranked_transitions[0].kappa, 0.0);
        EXPECT_EQ(d->ranked_transitions[0].impact_ratio, 0.0);
        EXPECT_EQ(d->current_entropy, 0.0);
        // q = 0.01 gives the upper clamp 0.95; with no band ratio 0 is safe.
        EXPECT_EQ(d->ranked_transitions[0].status, TransitionStatus::RobustlySafe);
    }
    // As in the whole stage, an empty move list gives an empty optional.
    EXPECT_FALSE(rank_first_moves({}, 8, 0.0, std::nullopt).has_value());
}

TEST(DecisionsTest, ErrorBandMakesBorderlineMovesUncertain) {
    // Ω = 8, epsilon 0.5: the band is (3 - log2 7.5) / 3, about 0.031, around
    // the threshold 0.25 (two costly moves of four).
    const double band = (3.0 - std::log2(7.5)) / 3.0;
    // The ratios sit just inside and just outside 0.25 ± 0.031, so the outer rows are about 0.281
    // and 0.219. The offset of 1e-9 keeps rounding from deciding on which side they fall.
    struct Case {
        double ratio;
        TransitionStatus status;
    } const cases[] = {
        {0.25 + band + 1e-9, TransitionStatus::RobustlyCritical}, {0.26, TransitionStatus::Uncertain},
        {0.24, TransitionStatus::Uncertain},               {0.25 - band - 1e-9, TransitionStatus::RobustlySafe},
    };
    for (const Case& c : cases) {
        // The tested kappa is 3 times the ratio, at least 0.65 in these rows and so above the 0.5
        // that counts as costly. Together with "z" that makes two of four moves and holds the
        // threshold at 0.25 in every row.
        const std::optional<CriticalDecisions> d =
            rank_first_moves({{"a", 3.0 * c.ratio}, {"y", 0.0}, {"z", 3.0}, {"w", 0.0}}, 8, 0.5, std::nullopt);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->optimal_threshold, 0.25);
        // Index 1 is the tested move: "z" with ratio 1 ranks before it, and the two zero moves
        // come after.
        EXPECT_EQ(d->ranked_transitions[1].status, c.status) << c.ratio;
    }
}

// The expected values follow fp(1 - q) / (fp(1 - q) + fn q), clamped to [0.05, 0.95], with 1 and 3
// as the default costs. For q = 1/2 that is 0.5 / (0.5 + 1.5) = 0.25, and the profile {2, 1} gives
// 1 / 1.5 = 2/3. A given epsilon skips both the formula and the clamp, and two zero costs, which
// would divide 0 by 0, end at the lower bound.
TEST(DecisionsTest, DecisionThreshold) {
    struct Case {
        const char* name;
        double q;
        std::optional<vibe::TheoremInputs> theorem;
        double threshold;
    } const cases[] = {
        {"every move costly: 0.01/2.98 raised", 0.99, std::nullopt, 0.05},
        {"no move costly: 0.99/1.02 lowered", 0.01, std::nullopt, 0.95},
        {"half costly", 0.5, std::nullopt, 0.25},
        {"theorem inputs without a profile use the defaults", 0.5, theorem(std::nullopt), 0.25},
        {"risk profile", 0.5, theorem(std::nullopt, vibe::RiskProfile{2.0, 1.0}), 2.0 / 3.0},
        {"given epsilon wins, unclamped", 0.5, theorem(1.5, vibe::RiskProfile{2.0, 1.0}), 1.5},
        {"zero risk costs never give NaN", 0.5, theorem(std::nullopt, vibe::RiskProfile{0.0, 0.0}), 0.05},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(decision_threshold(c.q, c.theorem), c.threshold) << c.name;

    // q counts the moves with kappa >= 0.5 and is clamped to [0.01, 0.99].
    EXPECT_EQ(rank_first_moves({{"a", 0.5}, {"b", 7.0}}, 8, 0, std::nullopt)->optimal_threshold, 0.05);
    // 0.49 falls just short of 0.5, so no move is costly and q rises from 0 to 0.01.
    EXPECT_EQ(rank_first_moves({{"a", 0.49}}, 8, 0, std::nullopt)->optimal_threshold, 0.95);
}

// The defaults are neutral: a margin of 1 is above the widest corridor limit used here, 0.25, and
// the last two values cannot form a corridor trap. A row therefore shows the effect of just the
// values it names.
TimelineStep policy_step(double spike, const char* status, double margin = 1.0, double anisotropy = 1.0,
                         std::uint64_t active = 0) {
    TimelineStep s;
    s.risk_spike = spike;
    s.status = status;
    s.minimum_collapse_perturbation = margin;
    s.anisotropy_ratio = anisotropy;
    s.active_constraints = active;
    return s;
}

// The step with the highest risk spike sets the policy. Its regime is collapsed by status,
// corridor if it is critical or its margin is within sqrt(fn / fp) * 0.05, and otherwise open. The
// root is clamped to [0.5, 5] before it scales the margin.
TEST(DecisionsTest, SurvivalPolicyRegimes) {
    const std::string collapsed_posture =
        "Retreat, relax constraints, or expand the action/state space before continuing.";
    const std::string corridor_posture =
        "Stay centered, preserve thickness, and avoid irreversible high-impact moves.";
    const std::string open_posture = "Advance while preserving optionality and monitoring collapse pressure.";
    struct Case {
        const char* name;
        std::vector<TimelineStep> steps;
        std::optional<vibe::TheoremInputs> theorem;
        std::string regime, posture;
        // The three flags do not all follow the regime: a thin margin in a safe step asks for
        // centring alone, while a narrowing step asks to diversify even in the open regime.
        bool keep_centered, diversify, add_resources;
    } const cases[] = {
        {"collapsed", {policy_step(1, "collapsed", 0.0)}, std::nullopt, "collapsed", collapsed_posture, false, false,
         true},
        {"critical is a corridor", {policy_step(1, "critical")}, std::nullopt, "corridor", corridor_posture, true,
         true, true},
        // Default margin: sqrt(3) * 0.05.
        {"thin margin", {policy_step(1, "narrowing", 0.0866)}, std::nullopt, "corridor", corridor_posture, true, true,
         false},
        {"margin just above", {policy_step(1, "narrowing", 0.0867)}, std::nullopt, "open", open_posture, false, true,
         false},
        {"safe", {policy_step(1, "safe")}, std::nullopt, "open", open_posture, false, false, false},
        {"goal collapse", {policy_step(1, "goal_collapse")}, std::nullopt, "open", open_posture, false, false, false},
        // fn / fp = 100: sqrt clamped to 5, margin 0.25; fn / fp = 0.01: raised to 0.5, margin 0.025.
        {"wide margin", {policy_step(1, "safe", 0.25)}, theorem(std::nullopt, vibe::RiskProfile{1, 100}), "corridor",
         corridor_posture, true, false, false},
        {"narrow margin", {policy_step(1, "safe", 0.026)}, theorem(std::nullopt, vibe::RiskProfile{100, 1}), "open",
         open_posture, false, false, false},
        // Equal spikes: the later step decides; a lower later spike does not.
        {"later equal peak", {policy_step(2, "collapsed"), policy_step(2, "safe")}, std::nullopt, "open",
         open_posture, false, false, false},
        {"earlier higher peak", {policy_step(3, "collapsed"), policy_step(2, "safe")}, std::nullopt, "collapsed",
         collapsed_posture, false, false, true},
    };
    for (const Case& c : cases) {
        // 0.4 differs from the fallback of 0.25, so the check below shows that a threshold passed
        // in is carried through unchanged.
        const std::optional<SurvivalPolicy> p = survival_policy(c.steps, 1, c.theorem, 0.4);
        ASSERT_TRUE(p.has_value()) << c.name;
        EXPECT_EQ(p->regime, c.regime) << c.name;
        EXPECT_EQ(p->recommended_posture, c.posture) << c.name;
        EXPECT_EQ(p->keep_centered, c.keep_centered) << c.name;
        EXPECT_EQ(p->diversify_actions, c.diversify) << c.name;
        EXPECT_EQ(p->add_resources, c.add_resources) << c.name;
        EXPECT_EQ(p->optimal_threshold, 0.4) << c.name;
    }
    EXPECT_FALSE(survival_policy({}, 1, std::nullopt, 0.4).has_value());
}

// A trap needs an anisotropy above 10 and enough active constraints: none for zero or one axis,
// two for three axes.
TEST(DecisionsTest, CorridorTrap) {
    struct Case {
        double anisotropy;
        std::uint64_t active;
        std::size_t dims;
        bool trap;
        // "none" and an empty value differ: without a trap, ratios of 7 and 10 report "none",
        // while 5 reports nothing.
        std::optional<std::string> severity;
        // Set only for a trap, as the square root of the anisotropy: 49 gives 7 and 144 gives 12.
        // A blowup of exactly 10 still counts as mild.
        std::optional<double> blowup;
    } const cases[] = {
        {10.0, 5, 1, false, "none", std::nullopt},  // exactly 10 is no trap
        {7.0, 5, 1, false, "none", std::nullopt},
        {5.0, 5, 1, false, std::nullopt, std::nullopt},
        {49.0, 0, 1, true, "mild", 7.0},     // one axis needs no active face
        {49.0, 0, 0, true, "mild", 7.0},     // nor does none
        {49.0, 1, 3, false, "none", std::nullopt},  // three axes need two
        {49.0, 2, 3, true, "mild", 7.0},
        {100.0, 2, 3, true, "mild", 10.0},
        {144.0, 2, 3, true, "severe", 12.0},
    };
    for (const Case& c : cases) {
        const std::optional<SurvivalPolicy> p =
            survival_policy({policy_step(0, "safe", 1.0, c.anisotropy, c.active)}, c.dims, std::nullopt, std::nullopt);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->is_corridor_trap, c.trap) << c.anisotropy;
        EXPECT_EQ(p->corridor_trap_severity, c.severity) << c.anisotropy;
        EXPECT_EQ(p->corridor_sample_blowup, c.blowup) << c.anisotropy;
        // A trap asks to stay centred and to diversify even in a safe step.
        EXPECT_EQ(p->keep_centered, c.trap);
        EXPECT_EQ(p->diversify_actions, c.trap);
    }
}

// The frontier as the one-by-one insertion builds it.
std::vector<std::size_t> inserted_frontier(const std::vector<FrontierPoint>& candidates) {
    // Holds indices into candidates. They stay in ascending order, because new ones go to the end
    // and erasing keeps the order of the rest; the comparisons below rely on that.
    std::vector<std::size_t> frontier;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const FrontierPoint& x = candidates[i];
        bool dropped = false;
        for (const std::size_t j : frontier) {
            const FrontierPoint& y = candidates[j];
            // One side must be strictly worse. Without that clause equal points would drop each
            // other, and only one of them would stay.
            if (x.cost >= y.cost && x.optionality <= y.optionality &&
                (x.cost > y.cost || x.optionality < y.optionality))
                dropped = true;
        }
        // A beaten point needs no removal pass: whatever it beats is also beaten by the point that
        // beat it, and so is not in the frontier.
        if (dropped) continue;
        std::erase_if(frontier, [&](std::size_t j) {
            const FrontierPoint& y = candidates[j];
            return x.cost <= y.cost && x.optionality >= y.optionality &&
                   (x.cost < y.cost || x.optionality > y.optionality);
        });
        frontier.push_back(i);
    }
    return frontier;
}

// A point stays unless another is at least as good in both values and better in one. Two frontier
// points with the same optionality must then have the same cost, so a tie for best is between
// equal points and goes to the later index.
TEST(DecisionsTest, ParetoFrontier) {
    struct Case {
        const char* name;
        std::vector<FrontierPoint> candidates;
        std::vector<std::size_t> frontier;
        std::optional<std::size_t> best;
    } const cases[] = {
        {"empty", {}, {}, std::nullopt},
        {"equal points all stay; the latest is best", {{1, 5}, {1, 5}}, {0, 1}, 1},
        {"same optionality, lower cost wins", {{2, 5}, {1, 5}}, {1}, 1},
        {"same cost, more optionality wins", {{1, 4}, {1, 5}}, {1}, 1},
        {"trade-off keeps both", {{1, 3}, {2, 5}}, {0, 1}, 1},
        {"a later point removes several", {{2, 3}, {3, 4}, {1, 6}, {1, 6}}, {2, 3}, 3},
        {"best is the largest optionality", {{0, 9}, {1, 3}, {0, 2}}, {0}, 0},
        {"infinite cost", {{kInf, 7}, {kInf, 7}, {0, 1}}, {0, 1, 2}, 1},
    };
    for (const Case& c : cases) {
        const std::vector<std::size_t> frontier = pareto_frontier(c.candidates);
        EXPECT_EQ(frontier, c.frontier) << c.name;
        // Holds the reference to the same table, so that the random rounds below compare against a
        // form that is itself checked.
        EXPECT_EQ(frontier, inserted_frontier(c.candidates)) << c.name;
        EXPECT_EQ(best_on_frontier(c.candidates, frontier), c.best) << c.name;
    }

    // Many ties: the fast form keeps exactly what the insertion keeps.
    std::mt19937 rng(7);
    // Five values per coordinate allow only 25 different points, so lists of up to 12 points,
    // empty ones included, often repeat a cost, an optionality or both.
    std::uniform_int_distribution<int> small(0, 4);
    for (int round = 0; round < 200; ++round) {
        std::vector<FrontierPoint> candidates(static_cast<std::size_t>(small(rng) * 3));
        for (FrontierPoint& p : candidates) p = {static_cast<double>(small(rng)), static_cast<double>(small(rng))};
        // Stops at the first difference and prints its round; the fixed seed lets a rerun with the
        // same standard library reach it again.
        ASSERT_EQ(pareto_frontier(candidates), inserted_frontier(candidates)) << round;
    }
}

// The rewind is needed because the log is written through the file's descriptor, which shares its
// position with this stream and stands at the end after writing.
std::vector<std::string> read_lines(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Text after the last newline is not returned, so the number of lines counts finished lines
    // only.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

TEST(DecisionsTest, DominanceFrontierOfTheLadder) {
    // Reachable under 3: x = 0 (cost 0), 1 and 10 (1), 2 (2), 3 (3). From x = 0,
    // 1, 2 and 3 five states stay reachable under the full budget, from 10 one:
    // the start beats every other state.
    CompiledRun run(ladder(), 3);
    const reach::GraphView view = reach::build_view(run.graph, 0);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const DominanceFrontier f =
        dominance_frontier(run.finished(3, false, true, PerfLog::to_descriptor(fileno(file))), view);
    const std::vector<std::string> lines = read_lines(file);
    // Must come after the read, since closing a std::tmpfile deletes it.
    std::fclose(file);
    // As cost and optionality the states are (0, 5) for the start, (1, 5), (2, 5) and (3, 5) for
    // the steps and (1, 1) for the leap, so the start alone remains.
    EXPECT_EQ(f.frontier_size, 1u);
    EXPECT_EQ(f.best_state, "x:0.0000");
    EXPECT_EQ(f.best_cost, 0.0);
    EXPECT_EQ(f.best_optionality, 5.0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[PERF] dominance frontier: 5 states (omega_scaling=false)");
    // rfind with position 0 tests for a prefix only, which leaves the rest of the line open.
    EXPECT_EQ(lines[1].rfind("[PERF] dominance_frontier: ", 0), 0u);

    // Two equally cheap states with equal optionality both stay.
    vibe::VibeSchema free_steps = ladder();
    free_steps.actions = {action("step", {{"energy", 0}}, {{"x", add(1)}})};
    CompiledRun free_run(free_steps, 3);
    const DominanceFrontier all = dominance_frontier(free_run.finished(3, true), reach::build_view(free_run.graph, 0));
    EXPECT_EQ(all.frontier_size, 11u);  // every x costs 0 and counts Ω
    // Text order again: "x:10.0000" sorts between "x:1.0000" and "x:2.0000", so 9 is the last key
    // and wins the tie among 11 equal points.
    EXPECT_EQ(all.best_state, "x:9.0000");  // the latest in key order
    EXPECT_EQ(all.best_optionality, 11.0);

    // Without a reachable set the frontier stays empty and only the size is set.
    const DominanceFrontier none = dominance_frontier(run.finished(3, false, false), view);
    EXPECT_EQ(none.frontier_size, 0u);
    EXPECT_FALSE(none.best_state || none.best_cost || none.best_optionality);
}

}  // namespace
}  // namespace quorlin
