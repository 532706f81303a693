#include "reachability/amount_search.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorlin::reach {
namespace {

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

// The plain depth-first label search the fast one must agree with: one label
// per state, replaced whenever a new remaining-amount vector is not covered
// by it in every resource, edges in graph order. Gives up (none) after
// `max_pops` pops.
std::optional<std::vector<bool>> literal_search(const CostVectorGraph& g, std::uint32_t start,
                                                const std::vector<double>& budget, std::size_t max_pops) {
    const std::size_t w = g.width;
    std::vector<std::optional<std::vector<double>>> label(g.state_count);
    std::vector<bool> visited(g.state_count, false);
    std::vector<std::pair<std::uint32_t, std::vector<double>>> stack{{start, budget}};
    label[start] = budget;
    for (std::size_t pops = 0; !stack.empty(); ++pops) {
        if (pops == max_pops) return std::nullopt;
        const auto [s, r] = stack.back();
        stack.pop_back();
        visited[s] = true;
        for (const CostVectorGraph::Move& m : g.moves) {
            if (m.from != s) continue;
            const double* c = g.vectors.data() + m.vector * w;
            bool skip = false;
            for (std::size_t k = 0; k < w; ++k) skip = skip || !(c[k] <= r[k]);
            if (skip) continue;
            std::vector<double> next(w);
            for (std::size_t k = 0; k < w; ++k) next[k] = r[k] - c[k];
            if (label[m.to]) {
                bool covered = true;
                for (std::size_t k = 0; k < w; ++k) covered = covered && (*label[m.to])[k] >= next[k];
                if (covered) continue;
            }
            label[m.to] = next;
            stack.push_back({m.to, next});
        }
    }
    return visited;
}

std::string flags_text(const std::vector<bool>& v) {
    std::string s;
    for (bool b : v) s += b ? '1' : '0';
    return s;
}

// Random small graphs: ties, cycles (zero-cost ones too), self-loops,
// parallel edges, amounts from zero to the largest double, 1 to 5 resources.
CostVectorGraph random_graph(std::mt19937_64& rng, std::vector<double>& budget) {
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    static const std::vector<double> kCosts = {0.0, 0.0, 1.0, 1.0, 2.0, 3.0, 0.1, 0.13, 0.17, 0.2, 0.3, 0.41,
                                               0.59, 1.0 / 3.0, 1e-17, 1e-300, kTiny, 1e300, 7.5};
    static const std::vector<double> kAmounts = {0.0, -0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 0.3, 0.7, 1.0 / 3.0,
                                                 2.6, 1e300, kMax, -1.0, 6.0, 8.0};
    CostVectorGraph g;
    g.state_count = 1 + pick(9);
    g.width = 1 + pick(5);
    const std::size_t vectors = 1 + pick(6);
    for (std::size_t v = 0; v < vectors; ++v) {
        const bool free = pick(8) == 0;
        for (std::size_t k = 0; k < g.width; ++k) g.vectors.push_back(free ? 0.0 : kCosts[pick(kCosts.size())]);
    }
    const std::size_t moves = pick(3 * g.state_count + 4);
    for (std::size_t i = 0; i < moves; ++i) {
        const auto from = static_cast<std::uint32_t>(pick(g.state_count));
        // Mostly forward or near moves, so that cycles and chains both occur.
        const auto to = static_cast<std::uint32_t>(pick(4) == 0 ? pick(g.state_count)
                                                                 : std::min(g.state_count - 1, from + pick(3)));
        const auto vector = static_cast<std::uint32_t>(pick(vectors));
        g.moves.push_back({from, to, vector});
        if (pick(6) == 0) g.moves.push_back({from, to, static_cast<std::uint32_t>(pick(vectors))});  // parallel
    }
    budget.clear();
    const bool negative_allowed = pick(10) == 0;
    for (std::size_t k = 0; k < g.width; ++k) {
        double a = kAmounts[pick(kAmounts.size())];
        if (a < 0.0 && !negative_allowed) a = -a;
        budget.push_back(a);
    }
    return g;
}

TEST(AmountSearch, AgreesWithThePlainLabelSearchOnRandomGraphs) {
    std::mt19937_64 rng(20261215);
    std::size_t compared = 0;
    std::size_t gave_up = 0;
    std::size_t nontrivial = 0;
    for (int i = 0; i < 10000; ++i) {
        std::vector<double> budget;
        const CostVectorGraph g = random_graph(rng, budget);
        // The plain search is exponential on a few graphs (self-loops with
        // many cost vectors); those get a larger allowance.
        std::optional<std::vector<bool>> expected = literal_search(g, 0, budget, 100'000);
        if (!expected) expected = literal_search(g, 0, budget, 10'000'000);
        if (!expected) {
            ++gave_up;
            continue;
        }
        const std::vector<bool> got = reachable_within_amounts(g, 0, budget);
        ASSERT_EQ(flags_text(got), flags_text(*expected)) << "graph " << i;
        ++compared;
        std::size_t reached = 0;
        for (bool b : got) reached += b;
        if (reached > 1 && reached < g.state_count) ++nontrivial;
    }
    EXPECT_EQ(gave_up, 0u);
    // The generator must produce graphs where amounts actually decide.
    EXPECT_GT(nontrivial, compared / 10);
}

struct Case {
    const char* name;
    std::size_t states;
    std::size_t width;
    std::vector<double> vectors;
    std::vector<CostVectorGraph::Move> moves;
    std::vector<double> budget;
    std::string expected;  // one flag per state
};

TEST(AmountSearch, DecidesEachResourceOnItsOwnWithTheRoundedAmountsLeft) {
    const std::vector<Case> cases = {
        {"a move costing more than one resource's amount is never taken",
         3, 2, {1, 5, 5, 1}, {{0, 1, 0}, {0, 2, 1}}, {4, 10}, "110"},
        {"incomparable costs on a chain: two steps fit, three do not",
         4, 2, {1, 2, 2, 1}, {{0, 1, 0}, {0, 1, 1}, {1, 2, 0}, {1, 2, 1}, {2, 3, 0}, {2, 3, 1}}, {4, 4},
         "1110"},
        {"a negative amount blocks even a free move", 2, 2, {0, 0}, {{0, 1, 0}}, {-1, 5}, "10"},
        {"negative zero still pays for a free move", 2, 2, {0, 0}, {{0, 1, 0}}, {-0.0, 5}, "11"},
        {"a resource nothing charges blocks every move when negative",
         3, 3, {1, 0, 1, 1, 0, 1}, {{0, 1, 0}, {1, 2, 1}}, {5, -2, 5}, "100"},
        {"a resource nothing charges is otherwise ignored",
         3, 3, {1, 0, 1, 1, 0, 1}, {{0, 1, 0}, {1, 2, 1}}, {5, 0, 5}, "111"},
        {"a tiny cost first leaves the whole amount for the next move",
         3, 2, {1e-17, 0, 1, 0}, {{0, 1, 0}, {1, 2, 1}}, {1, 1}, "111"},
        {"0.3 less 0.1 leaves less than 0.2", 3, 2, {0.1, 0, 0.2, 0}, {{0, 1, 0}, {1, 2, 1}}, {0.3, 0}, "110"},
        {"1 less 0.1 less 0.2 leaves exactly 0.7", 4, 2, {0.1, 0, 0.2, 0, 0.7, 0}, {{0, 1, 0}, {1, 2, 1}, {2, 3, 2}},
         {1, 0}, "1111"},
        {"the largest double pays for huge costs twice",
         3, 2, {1e308, 1, 7e307, 1}, {{0, 1, 0}, {1, 2, 1}}, {kMax, 2}, "111"},
        {"a zero-cost cycle around an unaffordable move",
         4, 2, {0, 0, 3, 1, 1, 3}, {{0, 1, 0}, {1, 0, 0}, {1, 2, 1}, {0, 3, 2}}, {2, 2}, "1100"},
    };
    for (const Case& c : cases) {
        CostVectorGraph g;
        g.state_count = c.states;
        g.width = c.width;
        g.vectors = c.vectors;
        g.moves = c.moves;
        EXPECT_EQ(flags_text(reachable_within_amounts(g, 0, c.budget)), c.expected) << c.name;
        const auto literal = literal_search(g, 0, c.budget, 1000);
        ASSERT_TRUE(literal.has_value()) << c.name;
        EXPECT_EQ(flags_text(*literal), c.expected) << c.name;
    }
}

// A chain of 60 states where each step is one of two moves costing (1, 2)
// and (2, 1).
CostVectorGraph two_move_chain() {
    CostVectorGraph g;
    g.state_count = 60;
    g.width = 2;
    g.vectors = {1, 2, 2, 1};
    for (std::uint32_t s = 0; s + 1 < 60; ++s) {
        g.moves.push_back({s, s + 1, 0});
        g.moves.push_back({s, s + 1, 1});
    }
    return g;
}

TEST(AmountSearch, FinishesWhereOneLabelPerStateKeepsReexpanding) {
    // A chain of two moves with costs (1, 2) and (2, 1) and 60 states: the
    // plain search re-expands the chain once per order of the moves.
    const CostVectorGraph g = two_move_chain();
    const std::vector<bool> got = reachable_within_amounts(g, 0, std::vector<double>{40, 40});
    // n steps with a (1, 2)-moves: a + 2(n - a) <= 40 and 2a + (n - a) <= 40.
    std::size_t reached = 0;
    for (bool b : got) reached += b;
    EXPECT_EQ(reached, 27u);  // states 0 .. 26
}

TEST(AmountSearch, StopsWhenTheVectorsHeldOutgrowTheAllowance) {
    // The chain above holds a few hundred vectors: an allowance for ten
    // stops it with what ten more than ten would take, a large one does not.
    const CostVectorGraph g = two_move_chain();
    const std::vector<double> budget{40, 40};
    try {
        reachable_within_amounts(g, 0, budget, 10 * amount_vector_bytes(2));
        ADD_FAILURE() << "no stop";
    } catch (const AmountVectorsOverLimit& e) {
        EXPECT_EQ(e.vectors, 11u);
        EXPECT_EQ(e.bytes, 11 * amount_vector_bytes(2));
        EXPECT_EQ(e.resources, 2u);
    }
    EXPECT_EQ(flags_text(reachable_within_amounts(g, 0, budget, std::uint64_t{1} << 30)),
              flags_text(reachable_within_amounts(g, 0, budget)));
}

TEST(AmountSearch, RejectsMalformedGraphs) {
    CostVectorGraph g;
    g.state_count = 2;
    g.width = 1;
    g.vectors = {1};
    g.moves = {{0, 2, 0}};
    EXPECT_THROW(reachable_within_amounts(g, 0, std::vector<double>{1}), std::out_of_range);
    g.moves = {{0, 1, 1}};
    EXPECT_THROW(reachable_within_amounts(g, 0, std::vector<double>{1}), std::out_of_range);
    g.moves = {{0, 1, 0}};
    EXPECT_THROW(reachable_within_amounts(g, 2, std::vector<double>{1}), std::out_of_range);
    EXPECT_THROW(reachable_within_amounts(g, 0, std::vector<double>{1, 1}), std::invalid_argument);
}

}  // namespace
}  // namespace quorlin::reach
