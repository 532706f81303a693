/*
 * Checks the counts of ReachCounter against what compute_reachable_set reaches, on seeded random
 * graphs. Three generators build the graphs: rings with chords, runs of parallel edges, and graphs
 * whose costs come from a given list. The comparisons take a view of the graph at a time t, at
 * times with one state removed, and ask both sides about the same starts and budgets. A plain
 * search over single edges is a second reference, which tests the full search as well. Counters
 * are kept across many budgets and often many starts, so anything left over from one count would
 * spoil the next.
 */
#include "reachability/reach_counter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reachability/reachable_set.hpp"

namespace quorlin::reach {
namespace {

using vibe::Cell;
using vibe::CompiledGraph;
using vibe::Window;

constexpr double kInf = std::numeric_limits<double>::infinity();
// As a cost or a budget, NaN admits no move, because a comparison with it is false. In
// literal_search it also marks a state that has not been reached.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Random graphs over one variable; action 0 is always valid, action 1 only
// for 3 <= t < 5. Strongly connected parts (rings) large enough for hubs,
// chains between them, parallel arcs and self-loops.
CompiledGraph random_graph(std::mt19937_64& rng, std::size_t n, bool negative) {
    CompiledGraph::Builder b(
        std::make_shared<const vibe::VariableTable>(std::vector<std::pair<std::string, json::Value>>{{"k", 0}}),
        {vibe::EdgeAction{}, vibe::EdgeAction{Window{3, 5}, {}}});
    // Remainders of the raw engine output avoid the standard distributions, whose algorithms
    // differ between libraries. m must not be zero.
    const auto pick = [&](std::size_t m) { return static_cast<std::size_t>(rng() % m); };
    // The values provoke rounding: 0.1 + 0.2 comes out just above 0.3, so that route fails a
    // budget of 0.3, and 1.0 + 1e-17 is still 1.0. Likewise 1e300 + 1.0 stays within a budget of
    // 1e300, while two arcs of 1e300 do not.
    static const std::vector<double> kCosts = {0.0, 0.0, 1.0, 2.0, 0.1, 0.2, 0.3, 1.0 / 3.0, 1e-17, 7.5,
                                               1e300, kInf, kNaN};
    std::vector<StateId> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(b.add_state(std::vector<Cell>{Cell::of_number(double(i))}));
    const auto cost = [&] { return negative && pick(40) == 0 ? -1.0 : kCosts[pick(kCosts.size())]; };
    // Of five equal draws, 0 gives an edge without an action, 1 the windowed action, and 2 to 4
    // the action that is always valid.
    const auto action = [&]() -> std::optional<std::uint32_t> {
        const std::size_t a = pick(5);
        return a == 0 ? std::nullopt : std::optional<std::uint32_t>(a == 1 ? 1u : 0u);
    };
    // Rings of 8 to 12 states, with chords.
    for (std::size_t start = 0; start + 8 <= n; start += 8 + pick(5)) {
        // The length is drawn separately from the step to the next ring, so rings may overlap or
        // leave gaps. With length 12 at start 0 and a step of 8, states 8 to 11 can also belong to
        // the next ring. The loop condition leaves at least 8 states, so the cap at n - start
        // never makes a ring shorter than 8.
        const std::size_t len = std::min<std::size_t>(8 + pick(5), n - start);
        for (std::size_t i = 0; i < len; ++i)
            b.add_edge(ids[start + i], ids[start + (i + 1) % len], cost(), action());
    }
    // Both ends of an extra edge are drawn freely, which is where self-loops, parallel arcs and
    // links between rings come from. Graphs of fewer than 8 states have no ring and depend on
    // these edges alone.
    const std::size_t extra = pick(3 * n + 1);
    for (std::size_t i = 0; i < extra; ++i) b.add_edge(ids[pick(n)], ids[pick(n)], cost(), action());
    return std::move(b).finish();
}

TEST(ReachCounter, CountsWhatTheFullSearchReachesOnRandomGraphs) {
    std::mt19937_64 rng(7);
    const std::vector<double> budgets = {0.0, -1.0, 0.3, 1.0, 2.5, 7.5, 20.0, 1e300, kInf, kNaN};
    std::size_t compared = 0;
    std::size_t partial = 0;
    for (int round = 0; round < 300; ++round) {
        const std::size_t n = 1 + static_cast<std::size_t>(rng() % 40);
        const CompiledGraph g = random_graph(rng, n, round % 5 == 0);
        // Action 1 is closed at t = 0 and open at t = 3, so one graph gives two different sets of
        // active edges.
        for (const std::uint64_t t : {0u, 3u}) {
            GraphView view = build_view(g, t);
            if (round % 7 == 0) {
                // The removed state is also used as a start below; the two sides must agree on
                // that case too.
                const std::vector<StateId> removed = {static_cast<StateId>(rng() % n)};
                view = without_states(view, removed);
            }
            // One counter serves all starts and budgets of the view, including counts that come
            // after one refused for a negative cost.
            ReachCounter counter(view);
            for (StateId s = 0; s < n; ++s) {
                for (const double budget : budgets) {
                    const ReachOutcome full = compute_reachable_set(view, s, budget);
                    const std::optional<std::size_t> got = counter.count(s, budget);
                    // Every fifth round may hold negative costs. The counter must then refuse
                    // exactly where the full search does, since whether a negative edge is met
                    // depends on the start and the budget.
                    ASSERT_EQ(got.has_value(), full.set.has_value()) << "round " << round << " start " << s;
                    if (!got) continue;
                    ASSERT_EQ(*got, full.set->omega()) << "round " << round << " start " << s << " budget " << budget;
                    ++compared;
                    if (*got > 1 && *got < n) ++partial;
                }
            }
        }
    }
    // Counts of 1 or n would agree even if budgets were mostly ignored. More than a tenth of the
    // comparisons must therefore stop somewhere between the two.
    EXPECT_GT(partial, compared / 10);
}

// Random graphs whose parallel edges come in a row or in turn with edges to
// other targets, which the graph holds as one arc per target: runs of up to
// fifteen edges with mixed windows and costs (NaN, and at times negative
// ones), among single edges.
CompiledGraph graph_with_runs(std::mt19937_64& rng, std::size_t n, bool negative) {
    CompiledGraph::Builder b(
        std::make_shared<const vibe::VariableTable>(std::vector<std::pair<std::string, json::Value>>{{"k", 0}}),
        {vibe::EdgeAction{}, vibe::EdgeAction{Window{3, 5}, {}}});
    const auto pick = [&](std::size_t m) { return static_cast<std::size_t>(rng() % m); };
    static const std::vector<double> kCosts = {0.0, 1.0, 2.0, 0.5, 0.25, 7.5, kInf, kNaN};
    std::vector<StateId> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(b.add_state(std::vector<Cell>{Cell::of_number(double(i))}));
    const auto cost = [&] { return negative && pick(30) == 0 ? -1.0 : kCosts[pick(kCosts.size())]; };
    const auto action = [&]() -> std::optional<std::uint32_t> {
        const std::size_t a = pick(4);
        return a == 0 ? std::nullopt : std::optional<std::uint32_t>(a == 1 ? 1u : 0u);
    };
    const std::size_t groups = pick(3 * n + 1);
    for (std::size_t i = 0; i < groups; ++i) {
        const StateId from = ids[pick(n)];
        // Parallel edges in a row, or to a few targets in turn.
        std::vector<StateId> to(1 + (pick(3) == 0 ? pick(3) : 0));
        for (StateId& t : to) t = pick(3) == 0 ? from : ids[pick(n)];
        // The body sees k from the count minus one down to 0. With two targets and a count of 5, k
        // runs 4, 3, 2, 1, 0 and the edges go to targets 0, 1, 0, 1, 0 in turn; with one target
        // they form a plain row.
        for (std::size_t k = pick(3) == 0 ? 1 : 2 + pick(5 * to.size()); k-- > 0;)
            b.add_edge(from, to[k % to.size()], cost(), action());
    }
    return std::move(b).finish();
}

// The search over the literal edges, one by one, in the order the graph
// gives them (by source, then target key, parallel ones in creation order).
ReachOutcome literal_search(const GraphView& view, StateId start, double budget, std::vector<double>& costs,
                            std::vector<StateId>& parent) {
    const CompiledGraph& g = view.graph();
    const std::size_t n = g.state_count();
    std::vector<std::vector<EdgeId>> out(n);
    for (EdgeId e = 0; e < g.edge_count(); ++e) out[g.edge(e).from].push_back(e);
    // The sort must be stable: edges to the same target have to keep their id order, as that order
    // decides which of them is met first.
    for (auto& list : out)
        std::stable_sort(list.begin(), list.end(), [&](EdgeId a, EdgeId b) { return g.edge(a).to < g.edge(b).to; });
    costs.assign(n, kNaN);
    parent.assign(n, start);
    // The start costs 0 and is queued without a look at the budget, so it is reached even when the
    // budget is negative or NaN.
    costs[start] = 0.0;
    using Entry = std::pair<double, StateId>;
    // The queue hands out the entry that no other one outranks, so "later" means leaving the queue
    // later. Lower costs leave first, and among equal costs the greater id does. This tie rule
    // decides the parents that the test compares.
    const auto later = [](const Entry& a, const Entry& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    };
    std::priority_queue<Entry, std::vector<Entry>, decltype(later)> queue(later);
    queue.push({0.0, start});
    ReachOutcome failure;
    while (!queue.empty()) {
        const auto [cost, id] = queue.top();
        queue.pop();
        // A state is queued again each time it gets cheaper. If it was queued at 5 and then at 2,
        // the entry of 5 is stale when it surfaces and is skipped.
        if (costs[id] < cost) continue;
        for (const EdgeId e : out[id]) {
            if (!view.edge_active(e)) continue;
            const vibe::GraphEdge edge = g.edge(e);
            // The sign is tested before the budget, so an active negative edge ends the search
            // even if its target would be too dear. Inactive edges are passed over first and
            // cannot cause a failure.
            if (edge.cost < 0.0) {
                failure.error = "negative to " + g.key(edge.to);
                return failure;
            }
            const double next = cost + edge.cost;
            // Written as a negation so that a NaN sum or a NaN budget is rejected too; next >
            // budget would let both through.
            if (!(next <= budget)) continue;
            // An equal cost does not replace the earlier one. That keeps the first parent found
            // and lets cycles of zero cost come to an end.
            if (!std::isnan(costs[edge.to]) && costs[edge.to] <= next) continue;
            costs[edge.to] = next;
            parent[edge.to] = id;
            queue.push({next, edge.to});
        }
    }
    // Success is told by the empty error. The set stays unfilled here, as the results are in costs
    // and parent.
    return failure;
}

TEST(ReachCounter, RunsOfParallelEdgesSearchAsTheirLiteralEdges) {
    std::mt19937_64 rng(18);
    const std::vector<double> budgets = {0.0, 0.5, 1.0, 2.5, 9.0, kInf};
    for (int round = 0; round < 300; ++round) {
        const std::size_t n = 1 + static_cast<std::size_t>(rng() % 25);
        const CompiledGraph g = graph_with_runs(rng, n, round % 4 == 0);
        ASSERT_LE(g.arc_count(), g.edge_count());
        for (const std::uint64_t t : {0u, 3u}) {
            GraphView view = build_view(g, t);
            if (round % 5 == 0) view = without_states(view, std::vector<StateId>{static_cast<StateId>(rng() % n)});
            // The adjacency lists every active edge, in the graph's order.
            for (StateId s = 0; s < n; ++s) {
                std::vector<std::pair<StateId, std::uint32_t>> want;
                // Expected entries are built from the graph's own arcs by expanding each arc into
                // its slots, then dropping inactive slots and those with a hidden end.
                for (const vibe::Arc& arc : g.arcs_from(s))
                    for (const std::uint32_t slot : g.arc_slots(arc))
                        if (view.slot_active(slot) && view.node_active(s) && view.node_active(arc.to))
                            want.emplace_back(arc.to, slot);
                std::vector<std::pair<StateId, std::uint32_t>> got;
                for (const vibe::Arc& arc : view.adjacency(s)) got.emplace_back(arc.to, arc.slot);
                ASSERT_EQ(got, want) << "round " << round << " state " << s;
            }
            ReachCounter counter(view);
            for (StateId s = 0; s < n; ++s) {
                for (const double budget : budgets) {
                    std::vector<double> costs;
                    std::vector<StateId> parent;
                    const ReachOutcome want = literal_search(view, s, budget, costs, parent);
                    const ReachOutcome got = compute_reachable_set(view, s, budget);
                    const std::string where = "round " + std::to_string(round) + " start " + std::to_string(s);
                    ASSERT_EQ(got.set.has_value(), want.error.empty()) << where;
                    ASSERT_EQ(counter.count(s, budget).has_value(), want.error.empty()) << where;
                    if (!got.set) {
                        // Both messages end in the key of the target. The literal one has a prefix
                        // of 12 characters, "negative to ", and the real one closes with a full
                        // stop, which is added before comparing. This relies on keys that contain
                        // no space.
                        ASSERT_EQ(got.error.substr(got.error.rfind(' ') + 1), want.error.substr(12) + ".") << where;
                        continue;
                    }
                    std::size_t reached = 0;
                    for (StateId v = 0; v < n; ++v) {
                        ASSERT_EQ(got.set->contains(v), !std::isnan(costs[v])) << where << " state " << v;
                        if (std::isnan(costs[v])) continue;
                        ++reached;
                        // Exact equality is intended: both searches must add the same costs along
                        // the same route, so even the rounding has to match.
                        ASSERT_EQ(*got.set->cost(v), costs[v]) << where << " state " << v;
                        const std::vector<StateId> path = *got.set->path_to(v);
                        if (v != s) {
                            // The last but one state of the path is the parent of v. A path to
                            // another state than the start has at least two entries, so the index
                            // is valid.
                            ASSERT_EQ(path[path.size() - 2], parent[v]) << where << " state " << v;
                        }
                    }
                    ASSERT_EQ(got.set->omega(), reached) << where;
                    ASSERT_EQ(*counter.count(s, budget), reached) << where;
                }
            }
        }
    }
}

// Random graphs whose costs are whole multiples of one step (whole numbers,
// quarters, multiples of 3 or of 0.75), with arcs of no cost (cycles of
// them too), infinite and NaN costs, rings and parallel edges.
CompiledGraph stepped_graph(std::mt19937_64& rng, std::size_t n, const std::vector<double>& costs) {
    CompiledGraph::Builder b(
        std::make_shared<const vibe::VariableTable>(std::vector<std::pair<std::string, json::Value>>{{"k", 0}}),
        {vibe::EdgeAction{}, vibe::EdgeAction{Window{3, 5}, {}}});
    const auto pick = [&](std::size_t m) { return static_cast<std::size_t>(rng() % m); };
    std::vector<StateId> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(b.add_state(std::vector<Cell>{Cell::of_number(double(i))}));
    const auto cost = [&] { return costs[pick(costs.size())]; };
    const auto action = [&]() -> std::optional<std::uint32_t> {
        const std::size_t a = pick(6);
        return a == 0 ? std::nullopt : std::optional<std::uint32_t>(a == 1 ? 1u : 0u);
    };
    for (std::size_t start = 0; start + 3 <= n; start += 3 + pick(9)) {
        const std::size_t len = std::min<std::size_t>(3 + pick(9), n - start);
        for (std::size_t i = 0; i < len; ++i)
            b.add_edge(ids[start + i], ids[start + (i + 1) % len], cost(), action());
    }
    const std::size_t extra = pick(4 * n + 1);
    for (std::size_t i = 0; i < extra; ++i) b.add_edge(ids[pick(n)], ids[pick(n)], cost(), action());
    return std::move(b).finish();
}

// Every way of counting (one count, the level counts, the sorted costs of
// one search) gives what the full search reaches, on graphs whose costs
// share a step and on graphs whose costs do not.
TEST(ReachCounter, LevelCountsAndSortedCostsCountWhatTheFullSearchReaches) {
    std::mt19937_64 rng(26);
    // Rounds take these sets in turn, 20 rounds for each. None holds a negative cost, so the full
    // search must succeed for each start and budget.
    const std::vector<std::vector<double>> cost_sets = {
        {0.0, 1.0, 2.0, 3.0},
        {0.0, 0.0, 1.0, 1.0, 2.0, kInf, kNaN},
        {0.25, 0.5, 0.75, 1.0, 0.0},
        {3.0, 6.0, 9.0, 0.0, kInf},
        {0.75, 1.5, 2.25},
        {1.0, 4096.0, 0.0},
        {1.0, 5000.0},          // one arc too dear for the level rings: heap searches
        {0.1, 0.2, 0.3, 1.0},   // no common step
        {1e-300, 1.0},          // a step too fine
        {0.0},
    };
    std::size_t tables = 0;
    std::size_t compared = 0;
    for (int round = 0; round < 200; ++round) {
        const std::size_t n = 1 + static_cast<std::size_t>(rng() % 40);
        const std::vector<double>& costs = cost_sets[static_cast<std::size_t>(round) % cost_sets.size()];
        const CompiledGraph g = stepped_graph(rng, n, costs);
        const double top = costs.size() > 1 ? 12.0 : 3.0;
        // Several budgets fall between steps. At 2.9999999999 a state of cost 3 must stay out,
        // while at 3.0 it counts; rounding a budget to the nearest level would show here. The six
        // random ones are eighths from 0 to 24.875.
        std::vector<double> budgets = {0.0, -0.0, -1.0, kNaN, kInf, 1e300, 0.25, 0.7, 1.0, 2.9999999999, 3.0,
                                       4.5, 7.0, 11.25, top};
        for (int i = 0; i < 6; ++i) budgets.push_back(static_cast<double>(rng() % 200) / 8.0);
        for (const std::uint64_t t : {0u, 3u}) {
            GraphView view = build_view(g, t);
            if (round % 6 == 0) view = without_states(view, std::vector<StateId>{static_cast<StateId>(rng() % n)});
            std::vector<StateId> all(n);
            for (StateId s = 0; s < n; ++s) all[s] = s;
            // The budget prepared for is often smaller than those asked later, and may be negative
            // or NaN. Counts beyond it must still be right.
            const double prepared = budgets[rng() % budgets.size()];
            ReachCounter plain(view);
            ReachCounter levels(view);
            levels.prepare(prepared, all, true);
            tables += levels.has_level_counts() ? 1 : 0;
            ReachCounter chosen(view);  // as the analyses announce it
            chosen.prepare(prepared, all);
            for (StateId s = 0; s < n; ++s) {
                // A fresh counter for each start, asked for budgets in no sorted order, so the
                // costs kept from one search have to serve larger and smaller budgets alike.
                ReachCounter sorted(view);
                for (const double budget : budgets) {
                    const ReachOutcome full = compute_reachable_set(view, s, budget);
                    ASSERT_TRUE(full.set.has_value());
                    const std::size_t want = full.set->omega();
                    const std::string where = "round " + std::to_string(round) + " t " + std::to_string(t) +
                                              " start " + std::to_string(s) + " budget " + std::to_string(budget);
                    ASSERT_EQ(plain.count(s, budget), want) << where;
                    ASSERT_EQ(levels.count(s, budget), want) << where << " (level counts up to " << prepared << ")";
                    ASSERT_EQ(chosen.count(s, budget), want) << where;
                    ASSERT_EQ(sorted.count_sorted(s, budget), want) << where << " (sorted costs)";
                    ++compared;
                }
            }
        }
    }
    // Guards against a test that passes without using level counts: of the 400 views, more than
    // 100 must have had them.
    EXPECT_GT(tables, 100u);
    EXPECT_GT(compared, 30000u);
}

// The timeline's use: one start, budgets that shrink step by step, after
// the level counts were made for the whole budget or not.
TEST(ReachCounter, ShrinkingBudgetsFromOneStartMatchTheFullSearch) {
    std::mt19937_64 rng(12);
    for (int round = 0; round < 200; ++round) {
        const std::size_t n = 1 + static_cast<std::size_t>(rng() % 60);
        const std::vector<double> costs =
            round % 2 == 0 ? std::vector<double>{1.0, 2.0, 3.0} : std::vector<double>{0.1, 0.25, 1.0, 0.0};
        const CompiledGraph g = stepped_graph(rng, n, costs);
        const GraphView view = build_view(g, 0);
        const double budget = static_cast<double>(rng() % 60);
        const StateId start = static_cast<StateId>(rng() % n);
        ReachCounter counter(view);
        if (round % 3 == 0) counter.prepare(budget, std::vector<StateId>{start}, true);
        for (std::uint64_t t = 1; t <= 12; ++t) {
            // The budget falls in twelfths and ends at 0. From 24 it goes to about 22, then 20,
            // and so on, so it often lies between the sums of the costs.
            const double b = budget * (1.0 - static_cast<double>(t) / 12.0);
            ASSERT_EQ(counter.count_sorted(start, b), compute_reachable_set(view, start, b).set->omega())
                << "round " << round << " t " << t;
        }
    }
}

TEST(ReachCounter, RejectsAStartOutsideTheGraph) {
    std::mt19937_64 rng(1);
    const CompiledGraph g = random_graph(rng, 3, false);
    ReachCounter counter(build_view(g, 0));
    // The graph has states 0 to 2, which makes 3 the first id out of range.
    EXPECT_THROW(counter.count(3, 1.0), std::out_of_range);
}

}  // namespace
}  // namespace quorlin::reach
