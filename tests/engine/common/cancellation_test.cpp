#include "common/cancellation.hpp"

#include <gtest/gtest.h>

#include "engine.hpp"
#include "report/perf_log.hpp"
#include "../scenario_builders.hpp"

namespace quorlin {
namespace {

using namespace testing_support;

// A scenario whose compilation alone runs far longer than a millisecond:
// two bounded variables with 300 levels each, reached through two moves.
vibe::VibeSchema long_scenario() {
    vibe::VibeSchema s = scenario(12);
    s.resources["fuel"] = {1e9, 0.0, std::nullopt};
    s.variables["x"] = variable(json::Value(0), 0.0, 299.0);
    s.variables["y"] = variable(json::Value(0), 0.0, 299.0);
    s.actions.push_back(action("right", {{"fuel", 1.0}}, {{"x", add(1.0)}}));
    s.actions.push_back(action("up", {{"fuel", 1.0}}, {{"y", add(1.0)}}));
    s.goal.conditions.push_back(goal("x", vibe::ComparisonOperator::Gte, 5.0));
    return s;
}

TEST(Cancellation, ARunStopsWhenItsCheckAsksAndLeavesNothingBehind) {
    // Counts how often the run asked; the sanitizer build reports any leak
    // left by the unwinding.
    int asked = 0;
    const CancellationScope scope([&asked] { return ++asked >= 3; });
    EXPECT_THROW(run_engine(long_scenario(), std::nullopt, PerfLog::silent()), Cancelled);
    EXPECT_EQ(asked, 3);
}

TEST(Cancellation, AnAnsweredCheckLetsTheRunFinishAndTheScopeEnds) {
    int asked = 0;
    {
        const CancellationScope scope([&asked] {
            ++asked;
            return false;
        });
        const EngineResult r = run_engine(long_scenario(), std::nullopt, PerfLog::silent());
        EXPECT_FALSE(r.timeline.empty());
    }
    EXPECT_GT(asked, 0);
    // Outside the scope polling asks nobody.
    const int before = asked;
    for (int i = 0; i < 100000; ++i) poll_cancellation();
    EXPECT_EQ(asked, before);
}

}  // namespace
}  // namespace quorlin
