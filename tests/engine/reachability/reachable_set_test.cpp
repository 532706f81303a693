/*
 * Pins down the rules of compute_reachable_set and of the views it runs on, using small graphs
 * whose results can be worked out by hand. Fixture collects states and edges by their number and
 * turns them into a graph; build_view then picks what is active at a time t, and the search yields
 * a set with costs and paths, or an error text. The cases cover budget limits, ties, zero,
 * infinite, NaN and negative costs, time windows and removed states, and end with a chain as long
 * as the graph's node cap.
 */
#include "reachability/reachable_set.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorlin::reach {
namespace {

using vibe::Cell;
using vibe::CompiledGraph;
using vibe::Window;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Graphs over one variable k; state "k:N.0000" is made with s(N).
// Action 0 is always valid, action 1 only for 3 <= t < 5.
struct Fixture {
    Fixture()
        : builder(std::make_shared<const vibe::VariableTable>(
                      std::vector<std::pair<std::string, json::Value>>{{"k", 0}}),
                  {vibe::EdgeAction{}, vibe::EdgeAction{Window{3, 5}, {}}}) {}

    StateId s(double v, Window w = {}) { return builder.add_state(std::vector<Cell>{Cell::of_number(v)}, w); }
    // Edges name their ends by value, and both go through add_state again. The tests rely on a
    // repeated value giving back the same state: six edges in one of them make just four states.
    void edge(double from, double to, double cost, std::optional<std::uint32_t> action = 0) {
        const StateId a = s(from);
        const StateId b = s(to);
        builder.add_edge(a, b, cost, action);
    }
    // Moves the builder out, so it comes last and is called once per fixture.
    CompiledGraph finish() { return std::move(builder).finish(); }

    CompiledGraph::Builder builder;
};

ReachableSet search(const GraphView& view, const CompiledGraph& g, double start, double budget) {
    // The key is spelled out from the whole part of start, so only whole numbers find their state.
    // A missing key makes value() throw, and a refused search throws its error text; either way
    // the test fails.
    const auto id = g.find("k:" + std::to_string(static_cast<long long>(start)) + ".0000");
    ReachOutcome out = compute_reachable_set(view, id.value(), budget);
    if (!out.set) throw std::runtime_error(out.error);
    return std::move(*out.set);
}

std::vector<std::string> keys(const CompiledGraph& g, std::span<const StateId> ids) {
    std::vector<std::string> out;
    for (StateId id : ids) out.push_back(g.key(id));
    return out;
}

TEST(ReachSearch, LoneStateIsAlwaysReachable) {
    Fixture f;
    f.s(0);
    const CompiledGraph g = f.finish();
    const GraphView view = build_view(g, 0);
    for (double budget : {0.0, -1.0, kInf, kNaN}) {
        const ReachableSet r = search(view, g, 0, budget);
        EXPECT_EQ(r.omega(), 1u);
        EXPECT_EQ(r.cost(0), 0.0);
        EXPECT_EQ(r.path_to(0), std::vector<StateId>{0});
        // NaN is not equal to itself, so the stored budget can be compared only for the other
        // values.
        if (!std::isnan(budget)) {
            EXPECT_EQ(r.budget(), budget);
        }
    }
}

TEST(ReachSearch, BudgetBoundsTheChain) {
    Fixture f;
    f.edge(0, 1, 2.0);
    f.edge(1, 2, 3.0);
    const CompiledGraph g = f.finish();
    const GraphView view = build_view(g, 0);
    struct Case {
        double budget;
        std::size_t omega;
    };
    // The states cost 0, 2 and 5. The limit is inclusive, so 5 admits the last state and 4 does
    // not; 1.9 stops before the first move. Negative and NaN budgets leave just the start.
    for (const Case c : {Case{4, 2}, Case{5, 3}, Case{kInf, 3}, Case{1.9, 1}, Case{0, 1}, Case{-1, 1}, Case{kNaN, 1}}) {
        EXPECT_EQ(search(view, g, 0, c.budget).omega(), c.omega) << c.budget;
    }
    const ReachableSet r = search(view, g, 0, 5);
    EXPECT_EQ(r.cost(2), 5.0);
    EXPECT_EQ(keys(g, *r.path_to(2)), (std::vector<std::string>{"k:0.0000", "k:1.0000", "k:2.0000"}));
    EXPECT_EQ(search(view, g, 0, 4).cost(2), std::nullopt);
    EXPECT_EQ(search(view, g, 0, 4).path_to(2), std::nullopt);
}

TEST(ReachSearch, EqualCostsPreferTheGreaterKey) {
    // Two routes of cost 2 to k:1, through k:10 and k:9. "k:9.0000" is the
    // greater key in byte order, so it leaves the queue first and its hop to
    // k:1 is relaxed first.
    for (double w : {1.0, 0.0}) {
        // With w = 0 all states tie at cost 0, so the order rests on the keys alone. k:10 then
        // offers k:1 the same cost as k:9 did, and an equal offer must not replace the route.
        Fixture f;
        f.edge(0, 10, w);
        f.edge(0, 9, w);
        f.edge(10, 1, w);
        f.edge(9, 1, w);
        const CompiledGraph g = f.finish();
        const ReachableSet r = search(build_view(g, 0), g, 0, kInf);
        EXPECT_EQ(keys(g, *r.path_to(*g.find("k:1.0000"))),
                  (std::vector<std::string>{"k:0.0000", "k:9.0000", "k:1.0000"}));
        // The ids come in byte order of the keys, not in the order of reaching them: "k:10.0000"
        // sorts before "k:9.0000" because '1' is less than '9'.
        EXPECT_EQ(keys(g, r.ids()), (std::vector<std::string>{"k:0.0000", "k:1.0000", "k:10.0000", "k:9.0000"}));
    }
}

TEST(ReachSearch, KeepsTheCheapestRouteAndItsPath) {
    Fixture f;
    f.edge(0, 5, 5.0);
    f.edge(0, 1, 1.0);
    f.edge(1, 5, 1.0);
    f.edge(5, 6, 1.0);
    f.edge(5, 5, 0.0);  // a self-loop changes nothing
    f.edge(6, 0, 0.0);
    const CompiledGraph g = f.finish();
    // The direct edge to k:5 costs 5 and breaks the budget of 3, but the route through k:1 gets
    // there for 2. That leaves exactly 1 for the hop to k:6, and the free edge back to k:0 cannot
    // improve on its cost of 0.
    const ReachableSet r = search(build_view(g, 0), g, 0, 3.0);
    EXPECT_EQ(r.omega(), 4u);
    EXPECT_EQ(r.cost(*g.find("k:6.0000")), 3.0);
    EXPECT_EQ(r.cost(*g.find("k:0.0000")), 0.0);
    EXPECT_EQ(keys(g, *r.path_to(*g.find("k:6.0000"))),
              (std::vector<std::string>{"k:0.0000", "k:1.0000", "k:5.0000", "k:6.0000"}));
}

TEST(ReachSearch, ZeroCostMovesPassABudgetOfZero) {
    Fixture f;
    f.edge(0, 1, 0.0, std::nullopt);  // idle moves
    f.edge(1, 2, 0.0, std::nullopt);
    f.edge(2, 3, 1.0);
    const CompiledGraph g = f.finish();
    const GraphView view = build_view(g, 0);
    EXPECT_EQ(search(view, g, 0, 0.0).omega(), 3u);
    // A free move still sums to 0, which is more than -1, so nothing but the start remains.
    // Negative zero compares equal to zero and behaves like it.
    EXPECT_EQ(search(view, g, 0, -1.0).omega(), 1u);
    EXPECT_EQ(search(view, g, 0, -0.0).omega(), 3u);
}

TEST(ReachSearch, NonFiniteCosts) {
    Fixture f;
    f.edge(0, 1, kNaN);
    f.edge(0, 2, kInf);
    f.edge(2, 3, 0.0);
    const CompiledGraph g = f.finish();
    const ReachableSet r = search(build_view(g, 0), g, 0, kInf);
    // The NaN edge is never taken, so k:1 is missing. An infinite sum passes an infinite budget,
    // since infinity <= infinity holds, and k:3 inherits that cost.
    EXPECT_EQ(keys(g, r.ids()), (std::vector<std::string>{"k:0.0000", "k:2.0000", "k:3.0000"}));
    EXPECT_EQ(r.cost(*g.find("k:3.0000")), kInf);
    // A finite budget, however large, shuts out the infinite edge, and the NaN edge stays shut as
    // well.
    EXPECT_EQ(search(build_view(g, 0), g, 0, 1e308).omega(), 1u);
}

TEST(ReachSearch, NegativeCostFailsNamingTheTarget) {
    Fixture f;
    f.edge(0, 1, 0.0);
    f.edge(1, 2, -1.0);
    f.edge(1, 10, -2.0);
    f.edge(0, 7, -1.0, 1u);  // only inside its window
    const CompiledGraph g = f.finish();
    // At t = 0 the edge to k:7 is closed, and reaching k:1 costs 0, which exceeds -5. Its negative
    // edges are therefore never looked at and the search succeeds.
    const ReachOutcome out = compute_reachable_set(build_view(g, 0), 0, -5.0);
    ASSERT_TRUE(out.set.has_value());  // budget -5: k:1 is never taken from the queue
    EXPECT_EQ(out.set->omega(), 1u);
    // Adjacency runs in target-key order, so k:10 is met before k:2.
    const ReachOutcome bad = compute_reachable_set(build_view(g, 0), 0, kInf);
    EXPECT_FALSE(bad.set.has_value());
    EXPECT_EQ(bad.error, "Violates Theorem 2 (Assumption 2.0): Negative cost detected in transition to k:10.0000.");
    // At t = 3 the negative edge leaves the start itself. The start's edges are scanned whatever
    // the budget, and the sign is tested before the budget, so -5 does not prevent the error.
    const ReachOutcome windowed = compute_reachable_set(build_view(g, 3), 0, -5.0);
    EXPECT_EQ(windowed.error,
              "Violates Theorem 2 (Assumption 2.0): Negative cost detected in transition to k:7.0000.");
}

TEST(ReachView, WindowsFilterEdgesAndNodes) {
    Fixture f;
    f.edge(0, 1, 1.0, 1u);  // valid for 3 <= t < 5
    f.edge(0, 2, 1.0, std::nullopt);
    f.s(9, Window{2, 4});
    const CompiledGraph g = f.finish();
    for (std::uint64_t t = 0; t < 7; ++t) {
        const GraphView view = build_view(g, t);
        // Windows include their first step and exclude their last: the edge is open at 3 and 4,
        // the state k:9 at 2 and 3.
        const bool open = t >= 3 && t < 5;
        EXPECT_EQ(search(view, g, 0, kInf).omega(), open ? 3u : 2u) << t;
        EXPECT_EQ(view.edge_active(0), open);
        EXPECT_EQ(view.active_edges().size(), open ? 2u : 1u);
        EXPECT_EQ(view.node_active(*g.find("k:9.0000")), t >= 2 && t < 4);
        // k:1 stays an active node while its only edge is closed; only k:9 comes and goes. With no
        // edges, k:9 never adds to the count from k:0.
        EXPECT_EQ(view.active_nodes().size(), (t >= 2 && t < 4) ? 4u : 3u);
    }
    // A hidden start is still reachable.
    EXPECT_EQ(search(build_view(g, 0), g, 9, kInf).omega(), 1u);
}

TEST(ReachView, AdjacencyIsOrderedByTargetKey) {
    Fixture f;
    f.edge(0, 9, 4.0);
    f.edge(0, 10, 3.0);
    f.edge(0, 9, 2.0);  // parallel edges keep creation order
    f.edge(0, 1, 1.0, 1u);
    f.edge(0, 0, 0.0, std::nullopt);
    const CompiledGraph g = f.finish();
    const auto adjacency = build_view(g, 0).adjacency(0);
    std::vector<std::pair<std::string, double>> got;
    for (const vibe::Arc& a : adjacency) got.emplace_back(g.key(a.to), g.slot_cost(a.slot));
    // The edge to k:1 is closed at t = 0 and missing here. The two edges to k:9 stay separate, the
    // dearer one first because it was added first.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{
                       {"k:0.0000", 0.0}, {"k:10.0000", 3.0}, {"k:9.0000", 4.0}, {"k:9.0000", 2.0}}));
    EXPECT_EQ(build_view(g, 3).adjacency(0).size(), 5u);
}

TEST(ReachView, RemovedStatesTakeTheirEdgesAlong) {
    Fixture f;
    f.edge(0, 1, 1.0);
    f.edge(1, 2, 1.0);
    f.edge(0, 3, 1.0);
    const CompiledGraph g = f.finish();
    const GraphView view = build_view(g, 0);
    const StateId start = *g.find("k:0.0000");
    const StateId one = *g.find("k:1.0000");
    // Without k:1 the way to k:2 is cut, which leaves k:0 and k:3.
    EXPECT_EQ(search(without_states(view, std::vector<StateId>{one}), g, 0, kInf).omega(), 2u);
    // 999 is no state of this graph and must be ignored rather than rejected. The removed start
    // still counts itself, but has no edges left to follow.
    const GraphView no_start = without_states(view, std::vector<StateId>{start, 999});
    EXPECT_EQ(search(no_start, g, 0, kInf).omega(), 1u);
    EXPECT_FALSE(no_start.node_active(start));
    EXPECT_EQ(search(view, g, 0, kInf).omega(), 4u);  // the original view is unchanged
}

TEST(ReachSearch, LongChainKeepsLinearPaths) {
    // The action adds 1 to x without end, so the node cap is what stops the graph from growing.
    // The states are x = 0 to 49999, and the literals below must change along with the cap.
    vibe::VibeSchema s;
    s.variables["x"].initial = 0;
    vibe::ActionDefinition a;
    a.name = "step";
    a.effects["x"] = {vibe::EffectOp::Add, 1.0};
    a.cost["r"] = 1.0;
    s.actions.push_back(a);
    const CompiledGraph g = vibe::compile_schema(s);
    ASSERT_EQ(g.state_count(), vibe::GRAPH_NODE_CAP);
    const ReachOutcome out = compute_reachable_set(build_view(g, 0), g.initial_id(), kInf);
    ASSERT_TRUE(out.set.has_value());
    EXPECT_EQ(out.set->omega(), vibe::GRAPH_NODE_CAP);
    const StateId last = *g.find("x:49999.0000");
    EXPECT_EQ(out.set->cost(last), 49999.0);
    // A path lists both ends: 49999 hops pass through 50000 states. By the same rule a budget of
    // 100 reaches x = 0 to 100, which is 101 states.
    EXPECT_EQ(out.set->path_to(last)->size(), vibe::GRAPH_NODE_CAP);
    EXPECT_EQ(compute_reachable_set(build_view(g, 0), g.initial_id(), 100.0).set->omega(), 101u);
}

}  // namespace
}  // namespace quorlin::reach
