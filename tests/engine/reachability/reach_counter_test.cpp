#include "reachability/reach_counter.hpp"

#include <limits>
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
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Random graphs over one variable; action 0 is always valid, action 1 only
// for 3 <= t < 5. Strongly connected parts (rings) large enough for hubs,
// chains between them, parallel arcs and self-loops.
CompiledGraph random_graph(std::mt19937_64& rng, std::size_t n, bool negative) {
    CompiledGraph::Builder b(
        std::make_shared<const vibe::VariableTable>(std::vector<std::pair<std::string, json::Value>>{{"k", 0}}),
        {vibe::EdgeAction{}, vibe::EdgeAction{Window{3, 5}, {}}});
    const auto pick = [&](std::size_t m) { return static_cast<std::size_t>(rng() % m); };
    static const std::vector<double> kCosts = {0.0, 0.0, 1.0, 2.0, 0.1, 0.2, 0.3, 1.0 / 3.0, 1e-17, 7.5,
                                               1e300, kInf, kNaN};
    std::vector<StateId> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(b.add_state(std::vector<Cell>{Cell::of_number(double(i))}));
    const auto cost = [&] { return negative && pick(40) == 0 ? -1.0 : kCosts[pick(kCosts.size())]; };
    const auto action = [&]() -> std::optional<std::uint32_t> {
        const std::size_t a = pick(5);
        return a == 0 ? std::nullopt : std::optional<std::uint32_t>(a == 1 ? 1u : 0u);
    };
    // Rings of 8 to 12 states, with chords.
    for (std::size_t start = 0; start + 8 <= n; start += 8 + pick(5)) {
        const std::size_t len = std::min<std::size_t>(8 + pick(5), n - start);
        for (std::size_t i = 0; i < len; ++i)
            b.add_edge(ids[start + i], ids[start + (i + 1) % len], cost(), action());
    }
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
        for (const std::uint64_t t : {0u, 3u}) {
            GraphView view = build_view(g, t);
            if (round % 7 == 0) {
                const std::vector<StateId> removed = {static_cast<StateId>(rng() % n)};
                view = without_states(view, removed);
            }
            ReachCounter counter(view);
            for (StateId s = 0; s < n; ++s) {
                for (const double budget : budgets) {
                    const ReachOutcome full = compute_reachable_set(view, s, budget);
                    const std::optional<std::size_t> got = counter.count(s, budget);
                    ASSERT_EQ(got.has_value(), full.set.has_value()) << "round " << round << " start " << s;
                    if (!got) continue;
                    ASSERT_EQ(*got, full.set->omega()) << "round " << round << " start " << s << " budget " << budget;
                    ++compared;
                    if (*got > 1 && *got < n) ++partial;
                }
            }
        }
    }
    EXPECT_GT(partial, compared / 10);
}

TEST(ReachCounter, RejectsAStartOutsideTheGraph) {
    std::mt19937_64 rng(1);
    const CompiledGraph g = random_graph(rng, 3, false);
    ReachCounter counter(build_view(g, 0));
    EXPECT_THROW(counter.count(3, 1.0), std::out_of_range);
}

}  // namespace
}  // namespace quorlin::reach
