/*
 * Checks the texts and fields that build_narrative derives from a finished result, comparing whole
 * sentences so that a change in wording, rounding or choice of branch shows up. Short rows become
 * timeline steps, and small builders add the verdict, alerts and reports that a case needs. The
 * last argument carries Ω, the goal count and the two optional points of no return, in that order.
 * Several conditions often hold at once in a case, so the expected texts also fix which of them
 * comes first.
 */
#include "analyses/narrative.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorlin {
namespace {

// One hand-made timeline step; t is the row's position.
struct Row {
    // The defaults describe a calm step, so an empty row is a healthy one. Rows are written by
    // position, as in {4, 1, 0, "critical"}, so the order of these fields is part of every table
    // below.
    std::uint64_t width = 4;
    double aniso = 1.0;
    double velocity = 0.0;
    const char* status = "safe";
    const char* pattern = "stable";
    // Appears in the texts as a percentage: 0.3 becomes "operating at 30% of theoretical
    // capacity".
    double omega_rel = 0.3;
    std::uint64_t active = 0;
};

std::vector<TimelineStep> steps(const std::vector<Row>& rows) {
    std::vector<TimelineStep> out;
    for (const Row& r : rows) {
        TimelineStep s;
        // Taken before the push, so the steps are numbered 0, 1, 2 and the T values in the texts
        // are row positions.
        s.t = out.size();
        s.future_width = r.width;
        s.anisotropy_ratio = r.aniso;
        s.anisotropy_velocity = r.velocity;
        s.status = r.status;
        s.collapse_pattern = r.pattern;
        s.omega_rel = r.omega_rel;
        s.active_constraints = r.active;
        out.push_back(s);
    }
    return out;
}

// The placeholder message serves alerts of which only the code and severity matter to the expected
// text.
Alert alert(std::string code, Severity severity, std::string message = "m") {
    Alert a;
    a.code = std::move(code);
    a.severity = severity;
    a.message = std::move(message);
    return a;
}

EngineResult result(std::string verdict, std::vector<Alert> alerts = {}) {
    EngineResult r;
    r.verdict = std::move(verdict);
    r.alerts = std::move(alerts);
    return r;
}

// std::map keeps the names sorted, so the order in which a test writes them cannot influence how
// ties are settled.
SensitivityReport culprits(std::map<std::string, std::uint64_t> counts, std::map<std::string, double> elasticity = {}) {
    SensitivityReport s;
    s.primary_culprits = std::move(counts);
    s.variable_elasticity = std::move(elasticity);
    return s;
}

// Without a name this is still a report, just one that names nothing, which differs from a result
// that has no report.
ActiveConstraintReport binding(std::optional<std::string> name) {
    ActiveConstraintReport a;
    a.most_frequent_binding = std::move(name);
    return a;
}

// The constant width of 8 is the number of futures quoted in the texts, and it gives "stable" as
// long as no point of no return is passed.
const std::vector<Row> kTwoSteps{{8}, {8}};
// The opening of the pre-mortem for these two steps. Its last sentence appears because no
// constraint is active and no sensitivity report names a variable.
constexpr const char* kStart8 =
    "8 futures available at start, operating at 30% of theoretical capacity. No binding constraints detected.";

// f = goal_omega / Ω; only 0 < f < 0.5 counts as goal-scarce, in every text.
TEST(NarrativeTest, GoalFractionDecidesTheGoalScarceTexts) {
    struct Case {
        const char* name;
        // Kept apart from the timeline width on purpose: in the row with omega 9 the percentage is
        // 3 / 9 = 33.3%, while the 8 in "3 of 8" is the width of the steps.
        std::uint64_t omega, goal;
        std::string headline, pre, chronicle, post;
    };
    const std::string healthy = "System healthy: 8 futures maintained across 2 steps — goal reachable throughout.";
    const std::string calm = "No collapse detected. System maintained 8 futures across all 2 steps.";
    const std::string no_pm =
        "No post-mortem required. Goal reachable throughout the 2-step horizon with 8 futures maintained.";
    // The last three rows sit on the edges of the range: 4 / 8 is exactly 0.5 and no longer
    // scarce, 0 / 8 is not above 0, and omega 0 must not be divided by. All three fall back to the
    // ordinary texts.
    const std::vector<Case> cases{
        {"a quarter", 8, 2,
         "Goal-scarce: only 25.0% of futures reach the goal (2 of 8). System stable but structurally near goal-loss.",
         std::string(kStart8) +
             " Only 25.0% of futures (2 of 8) satisfy the goal — structural goal-loss risk is present from the start.",
         "No Ω collapse — 8 futures held across all 2 steps. However, only 25.0% of those futures (2 of 8) ever "
         "satisfy the goal. The system is stable but structurally goal-scarce throughout the entire horizon.",
         "Goal reachable throughout the 2-step horizon with 8 futures. Only 25.0% of futures (2 of 8) satisfy the "
         "goal — the system navigates a structurally narrow goal corridor throughout."},
        {"a third rounds to one decimal", 9, 3,
         "Goal-scarce: only 33.3% of futures reach the goal (3 of 8). System stable but structurally near goal-loss.",
         std::string(kStart8) +
             " Only 33.3% of futures (3 of 8) satisfy the goal — structural goal-loss risk is present from the start.",
         "No Ω collapse — 8 futures held across all 2 steps. However, only 33.3% of those futures (3 of 8) ever "
         "satisfy the goal. The system is stable but structurally goal-scarce throughout the entire horizon.",
         "Goal reachable throughout the 2-step horizon with 8 futures. Only 33.3% of futures (3 of 8) satisfy the "
         "goal — the system navigates a structurally narrow goal corridor throughout."},
        {"exactly a half", 8, 4, healthy, kStart8, calm, no_pm},
        {"no goal futures", 8, 0, healthy, kStart8, calm, no_pm},
        {"zero omega guards the division", 0, 3, healthy, kStart8, calm, no_pm},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Narrative n = build_narrative(steps(kTwoSteps), result("possible"), {c.omega, c.goal, {}, {}});
        EXPECT_EQ(n.headline, c.headline);
        EXPECT_EQ(n.pre_mortem.summary, c.pre);
        EXPECT_EQ(n.collapse_chronicle.trajectory, "stable");
        EXPECT_EQ(n.collapse_chronicle.summary, c.chronicle);
        EXPECT_EQ(n.post_mortem.summary, c.post);
        // Depends on the goal count alone, not on the fraction: the row with omega 0 and 3 goal
        // futures still reports a window.
        EXPECT_EQ(n.post_mortem.recovery_window_existed, c.goal > 0);
    }
}

// The cases fix the order of the labels. A collapse is sudden with fewer than two steps, a point
// of no return at 0, a critical step at 0, or one at 1 followed by a terminal step. After that, K
// accelerating steps out of n give an accelerating collapse if K > n/3. Otherwise either point of
// no return gives a gradual decline, and with neither the run is stable.
TEST(NarrativeTest, TrajectoryLabelAndChronicle) {
    struct Case {
        const char* name;
        std::vector<Row> rows;
        // pnr is the point of no return of the whole system and gpnr that of the goal. Either one
        // is enough for a decline, as the row with only the second shows.
        std::optional<std::uint64_t> pnr, gpnr;
        std::optional<std::string> driver;
        std::string label, summary;
        // A warning is the first narrowing step, and a critical one the first that is critical or
        // collapsed. A critical step is not a warning, so the second can be set without the first.
        std::optional<std::uint64_t> first_warning, first_critical;
    };
    const Row acc{4, 1, 0, "narrowing", "accelerating"};
    // Not counted in K: with two accelerating and two terminal rows out of six, K is 2, equal to 6
    // / 3, and the decline stays gradual. Counting these rows would make K 4 and change the label.
    const Row term{0, 1, 0, "collapsed", "terminal"};
    // Leaves the pattern at "stable", so that the status alone has to decide these cases.
    const Row crit{4, 1, 0, "critical"};
    const std::string sudden0 = "Sudden collapse at T=0: futures dropped to zero without warning.";
    const std::vector<Case> cases{
        {"empty timeline", {}, {}, {}, {}, "sudden_collapse", sudden0, {}, {}},
        {"one step", {{}}, {}, {}, {}, "sudden_collapse", sudden0, {}, {}},
        {"point of no return at step 0", {{0}, {0}, {0}}, 0, {}, {}, "sudden_collapse", sudden0, {}, {}},
        {"critical at step 0", {crit, {}, {}}, {}, {}, {}, "sudden_collapse", sudden0, {}, 0},
        {"critical at step 1 and a terminal step", {{}, crit, term}, 2, {}, {}, "sudden_collapse",
         "Sudden collapse at T=1: futures dropped to zero without warning.", {}, 1},
        {"critical at step 1 without a terminal step", {{}, crit, {}}, {}, {}, {}, "stable",
         "No collapse detected. System maintained 4 futures across all 3 steps.", {}, 1},
        {"K above n/3", {{}, acc, acc, acc, term, term}, 4, {}, "cap", "accelerating_collapse",
         "System stable until T=1, then cap triggered accelerating collapse.", 1, 4},
        {"K above n/3 without a driver", {{}, acc, acc, acc, term, term}, 4, {}, {}, "accelerating_collapse",
         "System stable until T=1, then constraint pressure triggered accelerating collapse.", 1, 4},
        {"K equal to n/3", {{}, {}, acc, acc, term, term}, 4, {}, "cap", "gradual_decline",
         "Gradual decline throughout horizon, driven by `cap`.", 2, 4},
        {"goal point of no return only", {{}, {}, {}}, {}, 1, {}, "gradual_decline",
         "Gradual decline throughout horizon.", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineResult r = result("possible");
        // The active constraint report is the only source of a driver here; without it the texts
        // say "constraint pressure" or leave the driver out.
        if (c.driver) r.active_constraint_report = binding(c.driver);
        const Narrative n = build_narrative(steps(c.rows), r, {4, 4, c.pnr, c.gpnr});
        EXPECT_EQ(n.collapse_chronicle.trajectory, c.label);
        EXPECT_EQ(n.collapse_chronicle.summary, c.summary);
        EXPECT_EQ(n.collapse_chronicle.first_warning_at, c.first_warning);
        EXPECT_EQ(n.collapse_chronicle.first_critical_at, c.first_critical);
        // The chronicle's driver and the root cause below come from the same choice, so the two
        // have to agree.
        EXPECT_EQ(n.collapse_chronicle.primary_driver, c.driver);
        EXPECT_EQ(n.post_mortem.root_cause, c.driver);
        EXPECT_EQ(n.post_mortem.system_collapsed_at, c.pnr);
        EXPECT_EQ(n.post_mortem.goal_lost_at, c.gpnr);
    }
}

// With no first step to read, the starting values have to be zeros and the trap forecast empty,
// instead of an access to a missing step.
TEST(NarrativeTest, EmptyTimelineStartsFromZero) {
    // Ω is 5, yet the texts are expected to say 0 futures: that number comes from the timeline,
    // not from Ω.
    const Narrative n = build_narrative({}, result("useless_but_valid"), {5, 0, {}, {}});
    EXPECT_EQ(n.pre_mortem.initial_futures, 0u);
    EXPECT_EQ(n.pre_mortem.capacity_utilization_pct, 0.0);
    EXPECT_EQ(n.pre_mortem.binding_constraints_at_start, 0u);
    EXPECT_EQ(n.pre_mortem.summary,
              "0 futures available at start, operating at 0% of theoretical capacity. No binding constraints detected.");
    EXPECT_EQ(n.collapse_chronicle.corridor_narrowing_rate, 0.0);
    EXPECT_FALSE(n.collapse_chronicle.steps_until_corridor_trap);
    EXPECT_EQ(n.headline, "System operational (0 futures) but goal was never structurally reachable from initial state.");
    EXPECT_EQ(n.intervention.action,
              "Insufficient constraint data to determine intervention window. Add variable bounds or constraints to "
              "enable forecasting.");
    EXPECT_FALSE(n.intervention.recommended_path_open);
    EXPECT_EQ(n.intervention.futures_on_best_path, 0.0);
    EXPECT_FALSE(n.post_mortem.recovery_window_existed);
}

// The impossible verdict reports the first and last widths, as in 4 → 0, while the goal verdicts
// report the last width as the futures that remain. Without a point of no return the headline
// leaves out the time and the post-mortem uses T=0.
TEST(NarrativeTest, VerdictTexts) {
    struct Case {
        const char* name;
        std::string verdict;
        std::vector<Row> rows;
        std::optional<std::uint64_t> pnr, gpnr;
        std::optional<ImpossibilityProof> proof;
        std::optional<std::string> binding_name;
        std::string headline, post;
        bool inevitable;
    };
    ImpossibilityProof sink;
    sink.dominant_constraint = "cap";
    // Makes the collapse count as inevitable. In the row without a proof the same verdict is
    // called avoidable.
    sink.structural_sink = true;
    const ImpossibilityProof nameless;  // no dominant constraint: the active report names the driver
    const std::vector<Case> cases{
        {"impossible, inevitable", "impossible", {{4}, {2}, {0}}, 2, 2, sink, "other",
         "cap drove irreversible collapse: 4 → 0 futures at T=2.",
         "Complete structural collapse at T=2. Root cause: cap. Collapse was structurally inevitable from initial "
         "conditions.",
         true},
        {"impossible, nothing known", "impossible", {}, {}, {}, {}, {},
         "Constraint pressure drove irreversible collapse: 0 → 0 futures.",
         "Complete structural collapse at T=0. Root cause: undetermined. Collapse was avoidable — a recovery window "
         "existed earlier in the horizon.",
         false},
        {"goal impossible, driver from the active report", "goal_impossible", {{4}, {3}, {2}}, {}, 1, nameless, "lid",
         "Goal unreachable from T=1: 2 futures remain but the goal path is closed (`lid` binding).",
         "Goal futures exhausted at T=1. System remains operational (2 futures) but goal path is permanently closed. "
         "Root cause: lid.",
         false},
        {"goal impossible without driver", "goal_impossible", {{4}, {3}}, {}, 0, {}, {},
         "Goal unreachable from T=0: 3 futures remain but the goal path is closed.",
         "Goal futures exhausted at T=0. System remains operational (3 futures) but goal path is permanently closed. "
         "Root cause: undetermined.",
         false},
        {"useless but valid", "useless_but_valid", {{4}, {4}}, {}, {}, {}, {},
         "System operational (4 futures) but goal was never structurally reachable from initial state.",
         "System operational with 4 futures but goal was structurally unreachable from the initial state. No "
         "constraint relaxation occurred — the goal conditions were never satisfiable.",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case carries a critical alert, and neither expected text mentions it: for these
        // verdicts the verdict's own wording comes before any alert.
        EngineResult r = result(c.verdict, {alert("RESOURCE_DEPLETION_RISK", Severity::Critical, "Low.")});
        r.impossibility_proof = c.proof;
        // The first row has both a proof naming "cap" and a report naming "other", and the texts
        // use "cap": the proof's constraint comes first.
        if (c.binding_name) r.active_constraint_report = binding(c.binding_name);
        // One goal future out of 4 is a fraction of 0.25, which would be goal-scarce under the
        // "possible" verdict. The expected texts leave that out here as well.
        const Narrative n = build_narrative(steps(c.rows), r, {4, 1, c.pnr, c.gpnr});
        EXPECT_EQ(n.headline, c.headline);
        EXPECT_EQ(n.post_mortem.summary, c.post);
        EXPECT_EQ(n.post_mortem.was_inevitable, c.inevitable);
    }
}

// The alert list the narrative sees is already sorted; it keeps that order.
TEST(NarrativeTest, AlertsShapeHeadlineAndPostMortem) {
    // The trailing dots show a difference between the texts: the headline quotes the message as it
    // is, while the post-mortem removes them before joining the messages with semicolons.
    const Alert fuel = alert("RESOURCE_DEPLETION_RISK", Severity::Critical, "Fuel runs low...");
    const Alert air = alert("RESOURCE_DEPLETION_RISK", Severity::Critical, "Air runs low");
    // Has the depletion code but only warning severity, so it must not appear in any text.
    const Alert mild = alert("RESOURCE_DEPLETION_RISK", Severity::Warning, "Ignored.");
    // Works by its code alone: as a mere warning it still outranks the critical alerts in the
    // headline.
    const Alert trivial = alert("GOAL_TRIVIALLY_SATISFIED", Severity::Warning);
    const std::string trivial_post =
        " The goal is trivially satisfied — this scenario is blind to real risk and requires schema enrichment before "
        "the output can be trusted as a safety signal.";
    const std::string depletion_post =
        " Critical resource constraints will bind before the horizon ends: Fuel runs low; Air runs low. Futures will "
        "collapse when resources exhaust.";
    const std::string scarce_post =
        " Only 25.0% of futures (2 of 8) satisfy the goal — the system navigates a structurally narrow goal corridor "
        "throughout.";
    const std::string trivial_pre =
        std::string(kStart8) +
        " WARNING: goal conditions are trivially satisfied — every reachable state meets the goal. This scenario "
        "cannot distinguish healthy from at-risk states. Tighten the goal threshold or add dynamics to make goal "
        "reachability load-bearing.";
    const std::string scarce_pre =
        std::string(kStart8) +
        " Only 25.0% of futures (2 of 8) satisfy the goal — structural goal-loss risk is present from the start.";
    struct Case {
        const char* name;
        std::vector<Alert> alerts;
        std::string headline, pre, post;
    };
    // The post-mortem is additive: this sentence is followed by the trivial-goal, depletion and
    // scarcity parts that apply, in that order. The headline instead picks a single reason.
    const std::string head = "Goal reachable throughout the 2-step horizon with 8 futures.";
    // In the headline a trivial goal comes before depletion, depletion before other critical
    // codes, and those before goal scarcity. In the last row "ZETA" stands before "ALPHA" to show
    // that codes are not sorted again, and the warning is left out.
    const std::vector<Case> cases{
        {"trivial goal wins", {fuel, air, trivial, mild},
         "Goal trivially satisfied — scenario blind to real risk. 8 futures stable but model needs enrichment before "
         "this output is actionable.",
         trivial_pre, head + trivial_post + depletion_post + scarce_post},
        {"depletion messages keep their dots in the headline", {fuel, air, mild},
         "RESOURCE CRISIS IMMINENT: Fuel runs low..., Air runs low — 8 futures currently reachable but window is "
         "closing.",
         scarce_pre, head + depletion_post + scarce_post},
        {"critical codes in list order",
         {alert("ZETA", Severity::Critical), alert("ALPHA", Severity::Critical), alert("WARN", Severity::Warning)},
         "CRITICAL ALERT [ZETA, ALPHA]: 8 futures available but system integrity at risk — review alerts "
         "immediately.",
         scarce_pre, head + scarce_post},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 2 of 8 futures reach the goal in every row, so the scarcity text is available
        // throughout. It gives way in each headline, and in the pre-mortem only to the
        // trivial-goal warning.
        const Narrative n = build_narrative(steps(kTwoSteps), result("possible", c.alerts), {8, 2, {}, {}});
        EXPECT_EQ(n.headline, c.headline);
        EXPECT_EQ(n.pre_mortem.summary, c.pre);
        EXPECT_EQ(n.post_mortem.summary, c.post);
    }
}

// The advice follows a fixed order: a goal deadline first, then a corridor at the end of the
// timeline, then the variable with the most leverage, and last the text for missing data. With a
// deadline or a corridor, a known variable only adds a closing sentence.
TEST(NarrativeTest, InterventionAndCorridor) {
    struct Case {
        const char* name;
        std::vector<Row> rows;
        // The deadline is the step before this one, so 4 gives T=3. At 0 it stays 0, since an
        // unsigned 0 - 1 would wrap to a huge number.
        std::optional<std::uint64_t> gpnr;
        // Adds one culprit, "x", without any elasticity, so "x" becomes the highest-leverage
        // variable as the first dominant one.
        bool leverage;
        std::string action;
        // trap_in is the number of steps until the anisotropy reaches 10 at the last step's
        // velocity, rounded up: from 4 at velocity 4 that is 6 / 4 = 1.5, so 2. It stays empty if
        // the ratio is already 10 or the velocity is not above 0.1.
        std::optional<std::uint64_t> trap_in, deadline;
    };
    const std::string closed =
        "Goal path is closed. Relax `x` and re-plan from a state where this constraint is relieved — this offers the "
        "highest structural leverage for reopening futures.";
    // A last ratio of exactly 10 is already a corridor, but the share of the horizon counts only
    // ratios above 10: of 1, 5, 12 and 10 just the 12 counts, which is 25%. Shares are cut off and
    // not rounded, so 2 of 3 steps read 66%. The wording turns extreme only above 1000.
    const std::vector<Case> cases{
        {"ratio exactly 10", {{4, 1}, {4, 5}, {4, 12}, {4, 10, 5}}, {}, false,
         "System is in an active corridor trap (anisotropy 10×, present 25% of horizon). Solution space is severely "
         "constrained — only 0 goal-reaching paths are viable.",
         {}, {}},
        {"severe, every step a corridor", {{4, 20}, {4, 40}, {4, 150.4}}, {}, true,
         "System is in an severe corridor trap (anisotropy 150×, present 100% of horizon). Solution space is severely "
         "constrained — only 0 goal-reaching paths are viable. Relax `x` to widen the viable corridor.",
         {}, {}},
        {"1000 is still severe", {{4, 1000}}, {}, false,
         "System is in an severe corridor trap (anisotropy 1000×, present 100% of horizon). Solution space is "
         "severely constrained — only 0 goal-reaching paths are viable.",
         {}, {}},
        {"extreme", {{4, 1}, {4, 2000.2}, {4, 2000.2}}, {}, false,
         "System is in an extreme corridor trap (anisotropy 2000×, present 66% of horizon). Solution space is "
         "severely constrained — only 0 goal-reaching paths are viable.",
         {}, {}},
        {"goal point of no return at step 0", {{4}}, 0, false,
         "You have until T=0 to follow the recommended path and preserve goal reachability.", {}, 0},
        {"trap due by the deadline", {{4}, {4, 4, 2}}, 4, true,
         "Corridor trap active before deadline T=3. Act now — follow the recommended path immediately. Relax `x` to "
         "maximize futures preserved.",
         3, 3},
        {"trap due after the deadline", {{4}, {4, 4, 1.5}}, 4, true,
         "You have until T=3 to follow the recommended path and preserve goal reachability. Relax `x` to maximize "
         "futures preserved.",
         4, 3},
        {"trap steps round up", {{4}, {4, 4, 4}}, 9, false,
         "Corridor trap active before deadline T=8. Act now — follow the recommended path immediately.", 2, 8},
        {"corridor already at the deadline", {{4, 10}}, 2, false,
         "Corridor trap active before deadline T=1. Act now — follow the recommended path immediately.", {}, 1},
        {"velocity exactly 0.1", {{4}, {4, 4, 0.1}}, 2, false,
         "You have until T=1 to follow the recommended path and preserve goal reachability.", {}, 1},
        {"healthy with leverage", {{4}, {4, 2, 0.5}}, {}, true, closed, 16, {}},
        {"healthy without leverage", {{4}, {4}}, {}, false,
         "Insufficient constraint data to determine intervention window. Add variable bounds or constraints to "
         "enable forecasting.",
         {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineResult r = result("possible");
        if (c.leverage) r.sensitivity_report = culprits({{"x", 1}});
        const Narrative n = build_narrative(steps(c.rows), r, {4, 4, {}, c.gpnr});
        EXPECT_EQ(n.intervention.action, c.action);
        // This forecast is compared with the deadline: 3 steps against T=3 already asks to act
        // now, while 4 steps still gives the time until T=3. An existing corridor has no forecast,
        // yet it also asks to act now.
        EXPECT_EQ(n.collapse_chronicle.steps_until_corridor_trap, c.trap_in);
        EXPECT_EQ(n.intervention.intervention_deadline, c.deadline);
        // No case supplies a recommended path, which is also why the corridor texts speak of 0
        // goal-reaching paths.
        EXPECT_FALSE(n.intervention.recommended_path_open);
        EXPECT_EQ(n.intervention.futures_on_best_path, 0.0);
    }
    // The velocities 0, 1 and 2 average to the expected rate of 1.
    const Narrative n = build_narrative(steps({{4, 1, 0}, {4, 2, 1}, {4, 4, 2}}), result("possible"), {4, 4, {}, {}});
    EXPECT_EQ(n.collapse_chronicle.corridor_narrowing_rate, 1.0);
}

// Dominant variables, the primary driver and the highest-leverage variable.
TEST(NarrativeTest, DriverAndLeverageChoice) {
    // Three choices from the same reports are tested side by side, because each falls back on
    // another: the driver and the leverage variable both end at the first dominant variable when
    // nothing better is known.
    struct Case {
        const char* name;
        std::optional<SensitivityReport> sensitivity;
        std::optional<ImpossibilityProof> proof;
        std::optional<ActiveConstraintReport> active;
        // At most three names, by falling count and then by name: counts of 1, 3, 2 and 3 for a to
        // d give b, d, c and drop a.
        std::vector<std::string> dominant;
        // The driver is the proof's constraint, else the one from the active report, else the
        // first dominant variable. Leverage takes the most negative elasticity, and the variable
        // need not be dominant: "b" is chosen although only "a" is a culprit.
        std::optional<std::string> driver, leverage;
    };
    ImpossibilityProof named;
    named.dominant_constraint = "wall";
    const std::vector<Case> cases{
        {"equal counts keep name order, a fourth is dropped", culprits({{"d", 2}, {"b", 2}, {"a", 2}, {"c", 2}}), {},
         {}, {"a", "b", "c"}, "a", "a"},
        {"higher counts first", culprits({{"a", 1}, {"b", 3}, {"c", 2}, {"d", 3}}), {}, {}, {"b", "d", "c"}, "b", "b"},
        {"most negative elasticity, ties to the first name",
         culprits({{"a", 1}}, {{"a", -0.5}, {"b", -2.0}, {"c", -2.0}, {"d", 1.0}}), {}, {}, {"a"}, "a", "b"},
        {"no negative elasticity falls back to the first dominant", culprits({{"z", 1}}, {{"a", 0.0}, {"b", 1.0}}),
         {}, {}, {"z"}, "z", "z"},
        {"proof constraint over the active report", culprits({{"a", 1}}), named, binding("lid"), {"a"}, "wall", "a"},
        {"proof without a name defers to the active report", culprits({{"a", 1}}), ImpossibilityProof{},
         binding("lid"), {"a"}, "lid", "a"},
        {"active report without a name defers to the variables", culprits({{"a", 1}}), {}, binding(std::nullopt),
         {"a"}, "a", "a"},
        {"nothing known", {}, {}, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineResult r = result("possible");
        // An empty optional means that the report is absent, whereas a report without a name is
        // present and has to be passed over; the table holds both kinds.
        r.sensitivity_report = c.sensitivity;
        r.impossibility_proof = c.proof;
        r.active_constraint_report = c.active;
        const Narrative n = build_narrative(steps({{}}), r, {4, 4, {}, {}});
        EXPECT_EQ(n.pre_mortem.dominant_variables, c.dominant);
        EXPECT_EQ(n.collapse_chronicle.primary_driver, c.driver);
        EXPECT_EQ(n.post_mortem.root_cause, c.driver);
        EXPECT_EQ(n.intervention.highest_leverage_variable, c.leverage);
    }
    EngineResult r = result("possible");
    // Naming dominant variables replaces the sentence "No binding constraints detected." in the
    // summary, although no constraint is active in the step. The names appear in rank order, b and
    // d with 3 before c with 2.
    r.sensitivity_report = culprits({{"b", 3}, {"d", 3}, {"c", 2}});
    EXPECT_EQ(build_narrative(steps({{8, 1, 0, "safe", "stable", 0.3}}), r, {8, 8, {}, {}}).pre_mortem.summary,
              "8 futures available at start, operating at 30% of theoretical capacity. Primary constraint variables: "
              "`b`, `d`, `c`.");
}

}  // namespace
}  // namespace quorlin
