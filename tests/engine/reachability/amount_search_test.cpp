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

// Both entries of the search: bounds once it has worked as long as they
// cost, and bounds from the start (so that small graphs meet them too).
void expect_literal_result(const CostVectorGraph& g, const std::vector<double>& budget, const std::vector<bool>& expected,
                           int graph) {
    ASSERT_EQ(flags_text(reachable_within_amounts(g, 0, budget)), flags_text(expected)) << "graph " << graph;
    ASSERT_EQ(flags_text(reachable_within_amounts_bounded_at_once(g, 0, budget)), flags_text(expected))
        << "graph " << graph << " (bounds at once)";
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
        expect_literal_result(g, budget, *expected, i);
        const std::vector<bool> got = reachable_within_amounts(g, 0, budget);
        ++compared;
        std::size_t reached = 0;
        for (bool b : got) reached += b;
        if (reached > 1 && reached < g.state_count) ++nontrivial;
    }
    EXPECT_EQ(gave_up, 0u);
    // The generator must produce graphs where amounts actually decide.
    EXPECT_GT(nontrivial, compared / 10);
}

// Graphs shaped like multi-budget models: a line of states where each step
// is one of several moves, each move charging only its own resource
// ("one-hot") or every resource ("chain"), with integer or fractional costs
// (ties and zero costs included), now and then a move back, a self-loop or
// a jump ahead.
CostVectorGraph shaped_graph(std::mt19937_64& rng, bool one_hot, bool fractional, std::vector<double>& budget) {
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    static const std::vector<double> kWholeCosts = {0.0, 1.0, 1.0, 2.0, 3.0};
    static const std::vector<double> kFractionalCosts = {0.0, 0.1, 0.13, 0.17, 0.2, 0.2, 0.3, 0.41, 0.59, 1.0 / 3.0, 1.0};
    static const std::vector<double> kWholeAmounts = {0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    static const std::vector<double> kFractionalAmounts = {0.3, 0.7, 1.0, 1.3, 2.0, 2.6, 1.0 / 3.0};
    const std::vector<double>& costs = fractional ? kFractionalCosts : kWholeCosts;
    const std::vector<double>& amounts = fractional ? kFractionalAmounts : kWholeAmounts;
    CostVectorGraph g;
    g.state_count = 2 + pick(6);
    const std::size_t kinds = 1 + pick(4);
    g.width = kinds;
    for (std::size_t v = 0; v < kinds; ++v)
        for (std::size_t k = 0; k < kinds; ++k)
            g.vectors.push_back(one_hot && k != v ? 0.0 : costs[pick(costs.size())]);
    const auto some_vector = [&] { return static_cast<std::uint32_t>(pick(kinds)); };
    for (std::uint32_t s = 0; s + 1 < g.state_count; ++s) {
        for (std::uint32_t v = 0; v < kinds; ++v) g.moves.push_back({s, s + 1, v});
        if (pick(5) == 0) g.moves.push_back({s, static_cast<std::uint32_t>(pick(s + 1)), some_vector()});
        if (pick(7) == 0) g.moves.push_back({s, s, some_vector()});
        if (pick(7) == 0) g.moves.push_back({s, static_cast<std::uint32_t>(pick(g.state_count)), some_vector()});
    }
    budget.clear();
    for (std::size_t k = 0; k < g.width; ++k) budget.push_back(amounts[pick(amounts.size())]);
    return g;
}

TEST(AmountSearch, AgreesWithThePlainLabelSearchOnMultiBudgetShapes) {
    std::mt19937_64 rng(20261216);
    for (const bool one_hot : {true, false}) {
        for (const bool fractional : {false, true}) {
            std::size_t deep = 0;  // graphs where amounts stop the line before its end
            std::size_t gave_up = 0;
            for (int i = 0; i < 1000; ++i) {
                std::vector<double> budget;
                const CostVectorGraph g = shaped_graph(rng, one_hot, fractional, budget);
                // The plain search is exponential in the line's length on a few.
                const std::optional<std::vector<bool>> expected = literal_search(g, 0, budget, 20'000);
                if (!expected) {
                    ++gave_up;
                    continue;
                }
                expect_literal_result(g, budget, *expected, i);
                std::size_t reached = 0;
                for (bool b : *expected) reached += b;
                if (reached > 2 && reached < g.state_count) ++deep;
            }
            EXPECT_GT(deep, 50u) << (one_hot ? "one-hot" : "chain") << (fractional ? ", fractional" : ", whole");
            EXPECT_LT(gave_up, 100u);
        }
    }
}

// One variable counting up as a line of `states`, `count` moves per step,
// each charging only its own resource `cost`.
CostVectorGraph one_hot_line(std::size_t states, std::size_t count, const std::vector<double>& costs) {
    CostVectorGraph g;
    g.state_count = states;
    g.width = count;
    for (std::size_t v = 0; v < count; ++v)
        for (std::size_t k = 0; k < count; ++k) g.vectors.push_back(k == v ? costs[v] : 0.0);
    for (std::uint32_t s = 0; s + 1 < states; ++s)
        for (std::uint32_t v = 0; v < count; ++v) g.moves.push_back({s, s + 1, v});
    return g;
}

std::size_t reached_count(const std::vector<bool>& flags) {
    std::size_t n = 0;
    for (bool b : flags) n += b;
    return n;
}

TEST(AmountSearch, CountsHowOftenEachMoveCanStillBePaidWithTheRoundedAmounts) {
    // Each move is paid as often as its cost can be taken from its amount
    // again and again: 10 / 0.13 -> 76, 10 / 0.17 -> 58, 10 / 0.59 -> 16,
    // 10 / 0.41 -> 24, 10 / 1 -> 10; 0.3 - 0.1 - 0.1 leaves less than 0.1,
    // so 0.1 is paid twice from 0.3, not three times.
    struct Line {
        std::vector<double> costs;
        double amount;
        std::size_t expected;  // states reached, the start included
    };
    const std::vector<Line> lines = {
        {{1, 1, 1, 1, 1}, 10, 51},
        {{1.0, 0.13, 0.17, 0.59, 0.41}, 10, 185},
        {{0.1, 0.1}, 0.3, 5},
        {{0.1, 0.3, 0}, 1, 400},  // a free move reaches the whole line
    };
    for (const Line& line : lines) {
        const CostVectorGraph g = one_hot_line(400, line.costs.size(), line.costs);
        const std::vector<double> budget(line.costs.size(), line.amount);
        const std::vector<bool> got = reachable_within_amounts(g, 0, budget);
        EXPECT_EQ(reached_count(got), line.expected) << line.costs[1];
        EXPECT_EQ(flags_text(got), flags_text(reachable_within_amounts_bounded_at_once(g, 0, budget)));
        for (std::size_t s = 0; s < line.expected; ++s) EXPECT_TRUE(got[s]) << s;  // a prefix of the line
    }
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
        {"the first way found to a state leaves too little to go on; a longer way does not",
         4, 2, {2, 0, 0, 1, 1, 0}, {{0, 1, 0}, {0, 2, 1}, {2, 1, 1}, {1, 3, 2}}, {2, 2}, "1111"},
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
