/*
 * Checks the functions that turn final counts and the Ω series into a verdict, alerts and a goal
 * count. The inputs are written by hand, so no simulation runs here. The monotonicity tests form a
 * chain: series builds tagged samples, check_monotonicity lists the rises, and monotonicity_alert
 * turns that list into at most one alert.
 */
#include "verdict.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorlin {
namespace {

const std::string kStable = "Trajectory is stable. Goal reachability confirmed.";
const std::string kImminent = "Critically constrained: PNR is imminent.";
const std::string kFragile = "Low optionality: systemic fragility detected.";
const std::string kGoalLost =
    "Goal is no longer reachable. Strategic collapse has occurred even though system remains operational.";
const std::string kCollapse = "System collapse is structurally inevitable. No viable physical futures remain.";

TEST(VerdictTest, TableBoundaries) {
    struct Case {
        std::uint64_t goal, omega;
        bool goal_pnr;
        Verdict expected;
    };
    // With a goal count above 0 and no goal point of no return, the status is possible and Ω picks
    // the text: 1 to 5 is imminent, 6 to 20 fragile, and both 0 and 21 stable. A goal point of no
    // return overrides a count of 7. When both counts are 0, the verdict is impossible whether or
    // not the flag is set.
    const Case cases[] = {
        {1, 0, false, {"possible", kStable}},    {1, 1, false, {"possible", kImminent}},
        {1, 5, false, {"possible", kImminent}},  {1, 6, false, {"possible", kFragile}},
        {1, 20, false, {"possible", kFragile}},  {1, 21, false, {"possible", kStable}},
        {7, 3, true, {"goal_impossible", kGoalLost}}, {0, 0, false, {"impossible", kCollapse}},
        {0, 0, true, {"impossible", kCollapse}}, {0, 4, true, {"useless_but_valid", kGoalLost}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.goal << " " << c.omega << " " << c.goal_pnr);
        EXPECT_EQ(choose_verdict(c.goal, c.omega, c.goal_pnr), c.expected);
    }
}

Alert alert(const char* code, Severity severity, const char* message = "") {
    Alert a;
    a.code = code;
    a.severity = severity;
    a.message = message;
    return a;
}

TEST(VerdictTest, AlertsSortBySeverityThenCodeKeepingRaiseOrder) {
    std::vector<Alert> alerts{
        alert("HIGH_COMPLEXITY", Severity::Info),
        alert("TEMPORAL_INCONSISTENCY", Severity::Warning),
        alert("DEAD_VARIABLE", Severity::Warning, "first"),
        alert("RESOURCE_DEPLETION_RISK", Severity::Critical),
        alert("DEAD_VARIABLE", Severity::Warning, "second"),
        alert("Z_LOWER", Severity::Warning),
        alert("A_INFO", Severity::Info),
    };
    // Critical comes first, then Warning, then Info, with codes in ascending order inside each
    // group. The two DEAD_VARIABLE alerts tie on both keys, so the sort has to be stable to keep
    // first before second.
    sort_alerts(alerts);
    std::vector<std::string> order;
    for (const Alert& a : alerts) order.push_back(a.code + (a.message.empty() ? "" : ":" + a.message));
    EXPECT_EQ(order, (std::vector<std::string>{"RESOURCE_DEPLETION_RISK", "DEAD_VARIABLE:first",
                                               "DEAD_VARIABLE:second", "TEMPORAL_INCONSISTENCY", "Z_LOWER",
                                               "A_INFO", "HIGH_COMPLEXITY"}));
}

// The default of 999 lies beyond the lists used here, so no sample is tagged unless a step is
// named.
std::vector<OmegaSample> series(std::initializer_list<double> values, std::uint64_t discovery_at = 999) {
    std::vector<OmegaSample> out;
    std::uint64_t t = 0;
    for (double v : values) {
        out.push_back({t, v, static_cast<std::uint8_t>(t == discovery_at ? DISCOVERY_TAG : 0)});
        ++t;
    }
    return out;
}

TEST(VerdictTest, MonotonicityCheck) {
    struct Case {
        const char* name;
        std::vector<OmegaSample> series;
        std::vector<double> magnitudes;
        bool path_independent;
    };
    // A rise that touches a tagged step, on either side, is still listed but with magnitude 0.
    // Only a rise after Ω has been 0 breaks path independence. The 1e-10 case depends on how the
    // check is written: in doubles, (1.0 + 1e-10) - 1.0 comes out slightly above 1e-10, so
    // subtracting first and testing for more than 1e-10 would report it.
    const Case cases[] = {
        {"single step", series({5}), {}, true},
        {"empty", {}, {}, true},
        {"falling", series({8, 4, 2}), {}, true},
        {"rise of exactly 1e-10", series({1.0, 1.0 + 1e-10}), {}, true},
        {"real rise", series({4, 6, 3}), {2.0}, true},
        {"rise into a discovery step", series({4, 6, 3}, 1), {0.0}, true},
        {"rise out of a discovery step", series({4, 2, 3}, 1), {0.0}, true},
        {"falls to zero and stays", series({4, 0, 0}), {}, true},
        {"rises again after zero", series({4, 0, 2}), {2.0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MonotonicityResult r = check_monotonicity(c.series);
        std::vector<double> magnitudes;
        for (const OmegaIncrease& i : r.increases) magnitudes.push_back(i.magnitude);
        EXPECT_EQ(magnitudes, c.magnitudes);
        EXPECT_EQ(r.path_independent, c.path_independent);
        // An exempt rise counts here as well: its magnitude is 0, but the list is not empty.
        EXPECT_EQ(r.non_increasing(), c.path_independent && c.magnitudes.empty());
    }
    const MonotonicityResult r = check_monotonicity(series({4, 6, 3}));
    EXPECT_EQ(r.increases, (std::vector<OmegaIncrease>{{0, 1, 4.0, 6.0, 2.0}}));
}

TEST(VerdictTest, MonotonicityAlertsTellRealFromDiscoveryRises) {
    EXPECT_FALSE(monotonicity_alert(check_monotonicity(series({3, 2, 1}))).has_value());

    // 2 → 5 (real), 1 → 4 into the discovery step at t = 3.
    const auto mixed = monotonicity_alert(check_monotonicity(series({2, 5, 1, 4}, 3)));
    ASSERT_TRUE(mixed.has_value());
    EXPECT_EQ(mixed->code, "TEMPORAL_INCONSISTENCY");
    EXPECT_EQ(mixed->severity, Severity::Warning);
    EXPECT_EQ(mixed->message, "Monotonicity violation detected in simulation timeline (1 real, 1 discovery-exempt).");
    EXPECT_EQ(mixed->detail,
              "Found 2 structural inconsistencies (T24). 1 are genuine Ω increases (possible model drift or "
              "measurement error). 1 occurred at discovery-event steps (T23 — legal anti-decay; recorded with "
              "magnitude=0).");
    EXPECT_EQ(mixed->theorem, "T24");
    EXPECT_EQ(mixed->type, "temporal_inconsistency");

    const auto discovery = monotonicity_alert(check_monotonicity(series({2, 5, 1}, 1)));
    ASSERT_TRUE(discovery.has_value());
    EXPECT_EQ(discovery->code, "DISCOVERY_EVENTS_DETECTED");
    EXPECT_EQ(discovery->severity, Severity::Info);
    EXPECT_EQ(discovery->message, "T23: 1 discovery event(s) increased Ω — T24 monotonicity exempted.");
    EXPECT_EQ(discovery->theorem, "T23");
    EXPECT_EQ(discovery->type, "discovery_event");
}

TimelineStep step(std::uint64_t omega, std::uint64_t goal) {
    TimelineStep s;
    s.future_width = omega;
    s.goal_future_width = goal;
    return s;
}

TEST(VerdictTest, TriviallySatisfiedGoalNeedsEveryStepAndTwoFutures) {
    // The goal count has to equal Ω at each step, so one step of 2 against 1 is enough to drop the
    // alert. An empty timeline gives none either, although a plain check of all its steps would
    // pass.
    EXPECT_TRUE(trivially_satisfied_alert({step(3, 3), step(2, 2)}, 2).has_value());
    EXPECT_FALSE(trivially_satisfied_alert({step(1, 1)}, 1).has_value());
    EXPECT_FALSE(trivially_satisfied_alert({step(3, 3), step(2, 1)}, 3).has_value());
    EXPECT_FALSE(trivially_satisfied_alert({}, 5).has_value());
    const Alert a = *trivially_satisfied_alert({step(2, 2)}, 2);
    EXPECT_EQ(a.code, "GOAL_TRIVIALLY_SATISFIED");
    EXPECT_EQ(a.severity, Severity::Warning);
    EXPECT_EQ(a.theorem, "T29");
}

TEST(VerdictTest, FinalGoalCount) {
    const std::vector<TimelineStep> timeline{step(9, 4), step(9, 6), step(9, 2)};
    // The timeline peaks at 6 in its middle step. Discrete mode ignores that and returns the count
    // passed in. Continuous mode takes the larger of the two: 7 stays 7, and 1 becomes 6. In
    // symbolic mode an estimate of 40 is returned, while an estimate of 0 gives the peak.
    EXPECT_EQ(final_goal_count(timeline, 7, CalculationMode::Discrete, std::nullopt), 7u);
    EXPECT_EQ(final_goal_count(timeline, 5, CalculationMode::Hybrid, std::nullopt), 6u);
    EXPECT_EQ(final_goal_count(timeline, 7, CalculationMode::Continuous, std::nullopt), 7u);
    EXPECT_EQ(final_goal_count(timeline, 1, CalculationMode::Continuous, std::nullopt), 6u);
    EXPECT_EQ(final_goal_count(timeline, 1, CalculationMode::Symbolic, 40), 40u);
    EXPECT_EQ(final_goal_count(timeline, 1, CalculationMode::Symbolic, 0), 6u);
    EXPECT_EQ(final_goal_count({}, 3, CalculationMode::Discrete, std::nullopt), 3u);
}

}  // namespace
}  // namespace quorlin
