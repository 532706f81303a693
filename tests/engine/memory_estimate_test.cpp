#include "memory_estimate.hpp"

#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "scenario_builders.hpp"

namespace quorlin {
namespace {

using namespace testing_support;

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

// Two bounded variables (250 × 200 levels, beyond the state cap) moved by
// two actions costing fuel.
vibe::VibeSchema grid() {
    vibe::VibeSchema s = scenario(12);
    s.resources["fuel"] = {1e9, 0.0, std::nullopt};
    s.variables["x"] = variable(json::Value(0), 0.0, 249.0);
    s.variables["y"] = variable(json::Value(0), 0.0, 199.0);
    s.actions.push_back(action("right", {{"fuel", 1.0}}, {{"x", add(1.0)}}));
    s.actions.push_back(action("up", {{"fuel", 1.0}}, {{"y", add(1.0)}}));
    return s;
}

struct Case {
    const char* name;
    std::function<void(vibe::VibeSchema&)> grow;
    const char* driver_mentions;
};

TEST(MemoryEstimate, EachLargePartOfAScenarioIsNamedAsTheDriver) {
    const Case cases[] = {
        {"actions that each lead to another state: an arc per state and action",
         [](vibe::VibeSchema& s) {
             for (int i = 0; i < 6000; ++i)
                 s.actions.push_back(action("jump" + std::to_string(i), {},
                                            {{"x", set_to(double(i % 250))}, {"y", set_to(double(i / 250))}}));
         },
         "`actions`"},
        {"resources that an action charges",
         [](vibe::VibeSchema& s) {
             std::map<std::string, double> cost;
             for (int i = 0; i < 20000; ++i) {
                 s.resources["r" + std::to_string(i)] = {10.0, 0.0, std::nullopt};
                 cost["r" + std::to_string(i)] = 0.5;
             }
             s.actions.push_back(action("spend", cost));
         },
         "`resources` that actions charge"},
        {"agents that each claim a state",
         [](vibe::VibeSchema& s) {
             vibe::TheoremInputs t;
             for (int i = 0; i < 14000; ++i) t.agents.push_back({"agent" + std::to_string(i), {}, {"x:1.0000"}, {}, {}});
             s.theorem_inputs = t;
         },
         "`theorem_inputs.agents`"},
        {"a long initial value, shown in every listed key",
         [](vibe::VibeSchema& s) {
             s.variables["blob"] = variable(json::Value(std::string(100'000, 'z')), {}, {});
             s.resources["spare"] = {1.0, 0.0, std::nullopt};  // two resources: every reachable key is listed
         },
         "variable `blob`"},
        {"moves that change nothing out of a start with a long key: the report lists each with that key",
         [](vibe::VibeSchema& s) {
             s.variables["x"] = variable(json::Value(0), 0.0, 1.0);
             s.variables["y"] = variable(json::Value(0), 0.0, 1.0);
             s.variables["blob"] = variable(json::Value(std::string(100'000, 'z')), {}, {});
             for (int i = 0; i < 20000; ++i) s.actions.push_back(action("wait" + std::to_string(i), {}));
         },
         "keys the report lists: 20005 keys"},
        {"actions that each charge their own resource",
         [](vibe::VibeSchema& s) {
             s.variables["x"] = variable(json::Value(0), 0.0, 1.0);
             s.variables["y"] = variable(json::Value(0), 0.0, 1.0);
             for (int i = 0; i < 20000; ++i) {
                 s.resources["r" + std::to_string(i)] = {10.0, 0.0, std::nullopt};
                 s.actions.push_back(action("pay" + std::to_string(i), {{"r" + std::to_string(i), 1.0}}));
             }
         },
         "cost tables of the Pareto analysis"},
    };
    const std::uint64_t base = estimate_run_memory(grid()).bytes;
    EXPECT_LT(base, GiB / 4) << "an ordinary scenario stays far below any limit";
    for (const Case& c : cases) {
        vibe::VibeSchema s = grid();
        c.grow(s);
        const MemoryEstimate e = estimate_run_memory(s);
        EXPECT_GT(e.bytes, 4 * GiB) << c.name;
        EXPECT_NE(e.driver.find(c.driver_mentions), std::string::npos) << c.name << ": " << e.driver;
    }
}

TEST(MemoryEstimate, KeysCountAtTheLengthTheReportWrites) {
    // A name of control characters is written six bytes a character; with
    // two resources the report lists every one of the 50 000 keys.
    const auto with_name = [](char c) {
        vibe::VibeSchema s = grid();
        s.resources["spare"] = {1.0, 0.0, std::nullopt};
        s.variables[std::string(2000, c)] = variable(json::Value(0), {}, {});
        return estimate_run_memory(s).bytes;
    };
    const std::uint64_t plain = with_name('a');
    const std::uint64_t escaped = with_name('\x01');
    EXPECT_GT(escaped, plain + 4 * 50'000ull * 5 * 2000) << plain << " " << escaped;
}

TEST(MemoryEstimate, LabelsHoldOnlyTheResourcesThatActionsCharge) {
    // Resources no action charges, or charges nothing, never change: the
    // labels leave them out, however many there are.
    vibe::VibeSchema s = grid();
    std::map<std::string, double> free_cost;
    for (int i = 0; i < 20000; ++i) {
        s.resources["r" + std::to_string(i)] = {10.0, 0.0, std::nullopt};
        if (i % 2 == 0) free_cost["r" + std::to_string(i)] = 0.0;
    }
    s.actions.push_back(action("free", free_cost));
    const MemoryEstimate e = estimate_run_memory(s);
    EXPECT_LT(e.bytes, GiB / 4);
    EXPECT_EQ(e.label_bytes, 0u);
}

TEST(MemoryEstimate, OnlyValuesThatCanChangeMultiplyTheStates) {
    // An unbounded variable that no effect touches keeps its initial value:
    // the graph stays as small as the bounded grid allows.
    vibe::VibeSchema small = scenario(12);
    small.variables["x"] = variable(json::Value(0), 0.0, 9.0);
    small.actions.push_back(action("right", {}, {{"x", add(1.0)}}));
    for (int i = 0; i < 3000; ++i)
        small.actions.push_back(action("jump" + std::to_string(i), {}, {{"x", set_to(double(i % 10))}}));
    vibe::VibeSchema with_constant = small;
    with_constant.variables["label"] = variable(json::Value("unchanged"), {}, {});
    EXPECT_LT(estimate_run_memory(with_constant).bytes, GiB / 4);

    // Once an effect can change it, nothing bounds its values: the graph
    // may hold every state up to the cap.
    with_constant.actions.push_back(action("relabel", {}, {{"label", set_to(1.0)}}));
    const MemoryEstimate e = estimate_run_memory(with_constant);
    EXPECT_GT(e.bytes, GiB / 4);
    EXPECT_NE(e.driver.find("up to 50000 states"), std::string::npos) << e.driver;
}

TEST(MemoryEstimate, ParallelMovesCountOneArcPerDistinctEffect) {
    // 200 vehicles, each with its own four moves, listed vehicle by vehicle:
    // a state holds an arc per direction, whatever the number of vehicles.
    const auto vehicles = [](int count, bool guarded) {
        vibe::VibeSchema s = grid();
        s.actions.clear();
        for (int v = 0; v < count; ++v) {
            const std::string id = std::to_string(v);
            s.actions.push_back(action("n" + id, {{"fuel", 1.0}}, {{"y", add(1.0)}}));
            s.actions.push_back(action("e" + id, {{"fuel", 2.0}}, {{"x", add(1.0)}}));
            s.actions.push_back(action("s" + id, {{"fuel", 1.0}}, {{"y", add(-1.0)}}));
            s.actions.push_back(action("w" + id, {{"fuel", 3.0}}, {{"x", add(-1.0)}}));
            if (guarded) s.actions.back().preconditions = std::vector<std::string>{"x > " + id};
        }
        return estimate_run_memory(s).bytes;
    };
    const std::uint64_t base = estimate_run_memory(grid()).bytes;
    EXPECT_LT(vehicles(200, false), base + (16ull << 20)) << base;
    EXPECT_LT(vehicles(2000, false), base + (64ull << 20)) << base;
    // Guarded moves may be enabled differently in every state: each state
    // may keep its own lists of them.
    EXPECT_GT(vehicles(200, true), base + 50'000ull * 800 * 8);
}

TEST(MemoryEstimate, MovesWithoutEffectsCostOneArcPerStretch) {
    // The graph holds the moves without effects of a state as one arc; only
    // the Pareto analysis of two resources lists each of them.
    const auto with_noops = [](int count, bool guarded, bool two_resources) {
        vibe::VibeSchema s = grid();
        if (two_resources) s.resources["spare"] = {1.0, 0.0, std::nullopt};
        for (int i = 0; i < count; ++i) {
            s.actions.push_back(action("noop" + std::to_string(i), {}));
            if (guarded && i % 2 == 0) s.actions.back().preconditions = std::vector<std::string>{"x > 3"};
        }
        return estimate_run_memory(s).bytes;
    };
    const std::uint64_t base = estimate_run_memory(grid()).bytes;
    const std::uint64_t plain = with_noops(2000, false, false);
    EXPECT_LT(plain, base + (64ull << 20)) << base << " " << plain;
    // Guards may make the list differ from state to state: 4 bytes a move.
    EXPECT_GT(with_noops(2000, true, false), base + 50'000ull * 2000 * 4);
    // The Pareto analysis lists the moves that leave their state: without
    // transitions, those without effects only from the start.
    EXPECT_LT(with_noops(2000, false, true), estimate_run_memory(grid()).bytes + (64ull << 20));
    const auto with_transition = [&](bool two_resources) {
        vibe::VibeSchema s = grid();
        if (two_resources) s.resources["spare"] = {1.0, 0.0, std::nullopt};
        for (int i = 0; i < 2000; ++i) s.actions.push_back(action("noop" + std::to_string(i), {}));
        vibe::TransitionDefinition t;
        t.name = "drift";
        t.effects["x"] = add(1.0);
        s.transitions.push_back(t);
        return estimate_run_memory(s).bytes;
    };
    EXPECT_LT(with_transition(false), base + (64ull << 20));
    EXPECT_GT(with_transition(true), 50'000ull * 2000 * 28);
}

}  // namespace
}  // namespace quorlin
