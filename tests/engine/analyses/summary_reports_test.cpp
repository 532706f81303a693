/*
 * Checks summary_reports against hand-made timelines instead of simulated ones. A test describes
 * steps as Row values, outcome() turns them into a TimelineOutcome, and summarise() passes that
 * with a schema, the counts and a monotonicity result to the function under test. The schema
 * decides which optional records appear: theorem inputs bring the evolution and composition
 * records, constraints bring the active-constraint record. The expected figures are small enough
 * to recompute by hand from the rows, and no state is shared between tests.
 */
#include "analyses/summary_reports.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../scenario_builders.hpp"

namespace quorlin {
namespace {

using namespace testing_support;
using vibe::ComparisonOperator;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One step of a hand-made timeline; t is the row's position.
struct Row {
    // The defaults form a step with futures left, a reachable goal and no binding constraint, so a
    // test names just the fields it is about. Designated initializers must follow the declaration
    // order, so reordering these members breaks the rows written below.
    std::uint64_t future_width = 4;
    std::uint64_t goal_future_width = 1;
    std::uint64_t active_constraints = 0;
    const char* phase = "Safe";
    double entropy = 2.0;
    double margin = 1.0;  // minimum_collapse_perturbation
    double pi_net = 0.0;
    bool phase_transition = false;
};

// The timeline-wide figures (pnr, tally, peak_pressure) are stored as given and not derived from
// the rows. A test can therefore combine a collapse point with rows that show no collapse, and has
// to keep them consistent itself where that matters.
TimelineOutcome outcome(const std::vector<Row>& rows, std::optional<std::uint64_t> pnr = std::nullopt,
                        std::map<std::string, std::uint64_t> tally = {}, double peak_pressure = 0.0) {
    TimelineOutcome o;
    for (const Row& r : rows) {
        TimelineStep s;
        // Read before push_back, so the first row gets t = 0 and t equals the index in steps.
        s.t = o.steps.size();
        s.future_width = r.future_width;
        s.goal_future_width = r.goal_future_width;
        s.active_constraints = r.active_constraints;
        s.phase_classification = r.phase;
        s.entropy = r.entropy;
        s.minimum_collapse_perturbation = r.margin;
        s.pi_net = r.pi_net;
        s.phase_transition = r.phase_transition;
        o.steps.push_back(s);
    }
    o.point_of_no_return = pnr;
    o.root_cause_tally = std::move(tally);
    o.max_trajectory_pressure = peak_pressure;
    return o;
}

// Judging by the expectations below, counts holds the initial number of futures, then the goal
// count used in the ratios, then the size of the initial goal set. The default {4, 1, 1} matches
// the default Row widths and keeps the irreversibility record present. The default mono has no
// increases and is path independent.
SummaryReports summarise(const vibe::VibeSchema& schema, const TimelineOutcome& o,
                         SummaryCounts counts = {4, 1, 1}, const MonotonicityResult& mono = {}) {
    return summary_reports(schema, o, mono, counts);
}

// Engages theorem_inputs even when both lists are empty. That is what separates it from a plain
// scenario(3): the presence of the inputs, not their content, makes the dynamic evolution record
// appear.
vibe::VibeSchema with_theorem_inputs(std::vector<vibe::DiscoveryEventInput> events = {},
                                     std::vector<vibe::CompositionSubsystemInput> subsystems = {}) {
    vibe::VibeSchema s = scenario(3);
    s.theorem_inputs = vibe::TheoremInputs{};
    s.theorem_inputs->discovery_events = std::move(events);
    s.theorem_inputs->composition_subsystems = std::move(subsystems);
    return s;
}

// The tests need the schema to have a constraint at all; its variable and limit do not pick the
// reported names. Those come from the tally, which is why a name such as "a" can show up although
// no constraint mentions it.
vibe::VibeSchema with_constraint() {
    vibe::VibeSchema s = scenario(3);
    s.constraints = {hard("x", ComparisonOperator::Lte, 4)};
    return s;
}

// Discovery events of 2 new states and 1 new edge each, at the given times.
std::vector<vibe::DiscoveryEventInput> events_at(std::vector<std::uint64_t> times) {
    std::vector<vibe::DiscoveryEventInput> out;
    for (std::uint64_t t : times) out.push_back({t, {"s1", "s2"}, {{"s1", "s2", 1.0}}});
    return out;
}

// An event at or after the point of no return counts as regret and makes persistence invalid; one
// before it does neither. Each event adds 2 states + 1 edge = 3, so times {1, 2} with a collapse
// at 2 give 3, from the second event alone. With no collapse both events at {0, 3} count, giving
// 6, yet persistence stays valid.
TEST(SummaryReportsTest, DiscoveryEventsAgainstThePointOfNoReturn) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> pnr;
        std::vector<std::uint64_t> event_times;
        bool persistence_valid;
        std::uint64_t regret;
    };
    const Case cases[] = {
        {"no events, no collapse", std::nullopt, {}, true, 0},
        {"no events, collapse at 2", 2, {}, true, 0},
        {"event exactly at the collapse", 2, {2}, false, 3},
        {"event one step earlier", 2, {1}, true, 0},
        {"event after the collapse", 2, {3}, false, 3},
        {"no collapse: every event is regret", std::nullopt, {0, 3}, true, 6},
        {"one before, one at", 2, {1, 2}, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Four default rows give steps 0 to 3, which covers the event times used in the table.
        const SummaryReports r =
            summarise(with_theorem_inputs(events_at(c.event_times)), outcome({{}, {}, {}, {}}, c.pnr));
        ASSERT_TRUE(r.dynamic_evolution.has_value());
        const DynamicEvolution& d = *r.dynamic_evolution;
        EXPECT_EQ(d.discovery_count, c.event_times.size());
        EXPECT_EQ(d.total_new_states, 2 * c.event_times.size());
        EXPECT_EQ(d.total_new_edges, c.event_times.size());
        EXPECT_EQ(d.persistence_valid, c.persistence_valid);
        EXPECT_EQ(d.discovery_regret, c.regret);
        // The bound is expected to be 0 in each case, including those whose regret is 3 or 6, so
        // it is not an upper limit on the regret field above.
        EXPECT_EQ(d.discovery_regret_bound, 0.0);
        // The persistence record follows the tracker whenever theorem inputs exist.
        EXPECT_EQ(r.persistence_report.collapse_is_persistent, c.persistence_valid);
        EXPECT_EQ(r.persistence_report.point_of_no_return_crossed, c.pnr.has_value());
        EXPECT_EQ(r.persistence_report.collapsed_at, c.pnr);
    }

    // Without theorem inputs there is no tracker: a crossed point is persistent.
    for (const std::optional<std::uint64_t> pnr : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1}}) {
        const SummaryReports r = summarise(scenario(3), outcome({{}, {}}, pnr));
        EXPECT_FALSE(r.dynamic_evolution.has_value());
        EXPECT_FALSE(r.composition_analysis.has_value());
        EXPECT_EQ(r.persistence_report.collapse_is_persistent, pnr.has_value());
        EXPECT_EQ(r.collapse_rate_report.terminal_collapse, pnr.has_value());
    }
}

TEST(SummaryReportsTest, CompositionUsesTheFirstTwoSubsystems) {
    const std::vector<vibe::CompositionSubsystemInput> three{
        {"grid", 2.0, 0.5, 1.0}, {"water", 3.0, 0.25, 1.5}, {"rail", 100.0, 0.01, 50.0}};
    struct Case {
        double peak_pressure;
        double coupling_loss;
        bool is_pnr;
    };
    for (const Case& c : {Case{5.0, 2.5, false}, Case{2.5, 0.0, true}, Case{1.0, 0.0, true}}) {
        SCOPED_TRACE(c.peak_pressure);
        const SummaryReports r = summarise(with_theorem_inputs({}, three), outcome({{}}, std::nullopt, {}, c.peak_pressure));
        ASSERT_TRUE(r.composition_analysis.has_value());
        const CompositionAnalysis& a = *r.composition_analysis;
        EXPECT_EQ(a.subsystem_names, (std::vector<std::string>{"grid", "water"}));
        EXPECT_EQ(a.volume_product, 6.0);
        EXPECT_EQ(a.min_thickness, 0.25);
        EXPECT_EQ(a.coupling_loss, c.coupling_loss);
        EXPECT_EQ(a.is_pnr, c.is_pnr);
        // Both goal figures stay 0 even though the single default row has a goal width of 1, so
        // they are not taken from the timeline.
        EXPECT_EQ(a.goal_future_width, 0u);
        EXPECT_EQ(a.goal_entropy, 0.0);
    }
    // One subsystem has no partner to compose with, so that record is absent, while the evolution
    // record depends on the theorem inputs alone and remains.
    const SummaryReports one = summarise(with_theorem_inputs({}, {three[0]}), outcome({{}}));
    EXPECT_FALSE(one.composition_analysis.has_value());
    EXPECT_TRUE(one.dynamic_evolution.has_value());
}

// A loss is the first step whose goal width is 0. From then on the whole goal_omega counts as
// unreachable, and detection requires that number to be above 0. Widths {2, 1, 0, 2} give a loss
// at 2 with 2 unreachable goals, and regaining the goal at step 3 does not undo it. With
// goal_omega 0 the loss at step 0 is still recorded but nothing is detected.
TEST(SummaryReportsTest, IrreversibilityFindsTheFirstLostGoal) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> goal_widths;
        std::uint64_t goal_omega;
        std::optional<std::uint64_t> first_loss_at;
        std::uint64_t unreachable;
        bool detected;
    };
    const Case cases[] = {
        {"lost at 1 and stays lost", {3, 0, 0}, 3, 1, 3, true},
        {"lost, regained", {2, 1, 0, 2}, 2, 2, 2, true},
        {"never lost", {3, 2, 1}, 3, std::nullopt, 0, false},
        {"lost with no goal states at all", {0, 0}, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Row> rows;
        for (std::uint64_t g : c.goal_widths) rows.push_back(Row{.goal_future_width = g});
        // The third count stays non-zero so that the record exists; the check after the loop sets
        // it to 0.
        const SummaryReports r = summarise(scenario(3), outcome(rows), {4, c.goal_omega, 1});
        ASSERT_TRUE(r.irreversibility_report.has_value());
        EXPECT_EQ(r.irreversibility_report->first_loss_at, c.first_loss_at);
        EXPECT_EQ(r.irreversibility_report->unreachable_goal_count, c.unreachable);
        EXPECT_EQ(r.irreversibility_report->irreversibility_detected, c.detected);
    }
    // An empty initial goal set leaves the record out, whatever goal_omega says.
    EXPECT_FALSE(summarise(scenario(3), outcome({{}}), {4, 7, 0}).irreversibility_report.has_value());
}

// The tally supplies the names and active_constraints supplies the steps. The sizes of both are
// ignored: x with 3 and a with 1 bind equally often, and a step with 2 active constraints weighs
// the same as a step with 1. Two names at two steps each give the 4 binding events.
TEST(SummaryReportsTest, ConstraintBindingFollowsTheRootCauseTally) {
    const std::map<std::string, std::uint64_t> tally{{"x", 3}, {"a", 1}};
    // Binding at steps 1 and 2 of four: each name binds half the time.
    const std::vector<Row> half{{.future_width = 8}, {.future_width = 6, .active_constraints = 1},
                                {.future_width = 2, .active_constraints = 2}, {.future_width = 3}};
    {
        const SummaryReports r = summarise(with_constraint(), outcome(half, std::nullopt, tally), {8, 1, 1});
        const ConditionalReachability& c = r.conditional_reachability;
        EXPECT_EQ(c.constraint_binding_frequency, (std::map<std::string, double>{{"a", 0.5}, {"x", 0.5}}));
        EXPECT_TRUE(c.dominant_constraints.empty());  // 0.5 is not a majority
        EXPECT_EQ(c.estimated_omega_reduction, 0.75);  // smallest width 2 of 8
        ASSERT_TRUE(r.active_constraint_report.has_value());
        const ActiveConstraintReport& a = *r.active_constraint_report;
        const std::vector<std::uint64_t> steps{1, 2};
        EXPECT_EQ(a.binding_at, (std::map<std::string, std::vector<std::uint64_t>>{{"a", steps}, {"x", steps}}));
        EXPECT_EQ(a.total_binding_events, 4u);
        EXPECT_EQ(a.most_frequent_binding, "x");  // equal lengths: the last name
    }
    {
        std::vector<Row> three = half;
        // Makes steps 1, 2 and 3 bind, so the frequency becomes 3 / 4 = 0.75. That passes the
        // one-half mark which 0.5 merely reached, and both names become dominant, listed in name
        // order.
        three[3].active_constraints = 1;
        const SummaryReports r = summarise(with_constraint(), outcome(three, std::nullopt, tally), {8, 1, 1});
        EXPECT_DOUBLE_EQ(r.conditional_reachability.constraint_binding_frequency.at("a"), 0.75);
        EXPECT_EQ(r.conditional_reachability.dominant_constraints, (std::vector<std::string>{"a", "x"}));
    }

    // Three ways to end up without bindings. An active-constraint record follows from the schema
    // having constraints, even if it stays empty; a tally and binding steps without constraints
    // produce neither the record nor any frequencies.
    struct Empty {
        const char* name;
        vibe::VibeSchema schema;
        std::map<std::string, std::uint64_t> tally;
        std::vector<Row> rows;
        bool has_active_report;
    };
    const std::vector<Empty> empties{
        {"constraints, empty tally", with_constraint(), {}, half, true},
        {"constraints, nothing binds", with_constraint(), tally, {{}, {}}, true},
        {"binding steps without constraints", scenario(3), tally, half, false},
    };
    for (const Empty& e : empties) {
        SCOPED_TRACE(e.name);
        const SummaryReports r = summarise(e.schema, outcome(e.rows, std::nullopt, e.tally));
        EXPECT_TRUE(r.conditional_reachability.constraint_binding_frequency.empty());
        EXPECT_TRUE(r.conditional_reachability.dominant_constraints.empty());
        ASSERT_EQ(r.active_constraint_report.has_value(), e.has_active_report);
        // The optional is empty in this case, so reading through it below would be undefined
        // behaviour.
        if (!e.has_active_report) continue;
        EXPECT_TRUE(r.active_constraint_report->binding_at.empty());
        EXPECT_EQ(r.active_constraint_report->total_binding_events, 0u);
        EXPECT_FALSE(r.active_constraint_report->most_frequent_binding.has_value());
    }

    // No futures at all: nothing to reduce.
    EXPECT_EQ(summarise(scenario(3), outcome(half), {0, 0, 1}).conditional_reachability.estimated_omega_reduction,
              0.0);
}

TEST(SummaryReportsTest, TimelineSummaries) {
    MonotonicityResult mono;
    // The rows below never gain width, so the increases and the cleared flag can reach the reports
    // just through this argument. That shows the summary copies the monotonicity verdict instead
    // of recomputing it from the steps.
    mono.increases = {{1, 2, 2.0, 3.0, 1.0}, {2, 3, 3.0, 4.0, 0.0}};  // one real, one at a discovery step
    mono.path_independent = false;
    const std::vector<Row> rows{
        {.future_width = 8, .goal_future_width = 4, .phase = "Safe", .entropy = 3.0, .margin = kNaN, .pi_net = 0.5},
        {.future_width = 4, .goal_future_width = 2, .phase = "Warning", .entropy = 2.0, .margin = 2.0,
         .pi_net = -1.0, .phase_transition = true},
        {.future_width = 2, .goal_future_width = 1, .phase = "Critical", .entropy = 1.0, .margin = 0.5,
         .pi_net = 2.0, .phase_transition = true},
        {.future_width = 0, .goal_future_width = 0, .phase = "Collapsed", .entropy = 0.0, .margin = 0.75},
        {.future_width = 0, .goal_future_width = 0, .phase = "Safe", .entropy = 0.0, .margin = kInf},
    };
    const SummaryReports r = summarise(scenario(3), outcome(rows, 3, {}, 1.5), {8, 4, 4}, mono);

    EXPECT_FALSE(r.monotonicity_report.optionality_non_increasing);
    EXPECT_EQ(r.monotonicity_report.monotonicity_violation_count, 2u);  // the exempt one counts too
    // Counts the two rows with the flag set. The phase name also changes at steps 3 and 4, but
    // those rows leave the flag false and add nothing.
    EXPECT_EQ(r.monotonicity_report.phase_transition_count, 2u);

    EXPECT_EQ(r.information_value_report.entropy_start, 3.0);
    EXPECT_EQ(r.information_value_report.entropy_end, 0.0);
    EXPECT_EQ(r.information_value_report.net_information_value, 3.0);
    EXPECT_FALSE(r.information_value_report.path_independent);

    EXPECT_EQ(r.collapse_rate_report.total_collapse_bits, 3.0);
    // This is the peak pressure handed to outcome(), not a figure worked out from the rows.
    EXPECT_EQ(r.collapse_rate_report.peak_kappa, 1.5);
    EXPECT_TRUE(r.collapse_rate_report.terminal_collapse);
    EXPECT_EQ(r.collapse_rate_report.goal_omega_density, 0.5);
    EXPECT_EQ(r.collapse_rate_report.goal_omega_contraction_rate, 0.8);  // (4 - 0) / 5 steps

    EXPECT_EQ(r.phase_distribution.safe_steps, 2u);
    EXPECT_EQ(r.phase_distribution.warning_steps, 1u);
    EXPECT_EQ(r.phase_distribution.critical_steps, 1u);
    EXPECT_EQ(r.phase_distribution.collapsed_steps, 1u);  // "Collapsed" is no named phase
    // Three of the five steps are not Safe: warning, critical and collapsed, hence 3 / 5.
    EXPECT_EQ(r.phase_distribution.danger_fraction, 0.6);

    // Smallest usable margin among NaN, 2.0, 0.5, 0.75 and infinity.
    EXPECT_EQ(r.epsilon_star, 0.5);
    // The pi_net column adds up to this: 0.5 - 1.0 + 2.0 + 0 + 0 = 1.5.
    EXPECT_EQ(r.pi_trajectory, 1.5);

    // A rising goal count contracts negatively; one step and no futures give 0.
    const SummaryReports rising =
        summarise(scenario(3), outcome({{.goal_future_width = 1}, {.goal_future_width = 3}}), {0, 3, 1});
    // (1 - 3) / 2 steps = -1.0. The density of the same run would be 3 / 0 and is reported as 0
    // instead.
    EXPECT_EQ(rising.collapse_rate_report.goal_omega_contraction_rate, -1.0);
    EXPECT_EQ(rising.collapse_rate_report.goal_omega_density, 0.0);
    const SummaryReports single = summarise(scenario(3), outcome({{.goal_future_width = 5}}), {4, 5, 1});
    EXPECT_EQ(single.collapse_rate_report.goal_omega_contraction_rate, 0.0);
    // 5 / 4: the ratio is not capped at 1 when the goal count exceeds the number of futures.
    EXPECT_EQ(single.collapse_rate_report.goal_omega_density, 1.25);
    EXPECT_TRUE(single.monotonicity_report.optionality_non_increasing);
    EXPECT_TRUE(single.information_value_report.path_independent);

    // Without steps every figure is 0.
    const SummaryReports none = summarise(scenario(3), outcome({}));
    EXPECT_EQ(none.phase_distribution.danger_fraction, 0.0);
    EXPECT_EQ(none.information_value_report.entropy_start, 0.0);
    EXPECT_EQ(none.conditional_reachability.estimated_omega_reduction, 1.0);  // smallest width counts as 0
    EXPECT_EQ(none.epsilon_star, 0.0);
}

TEST(SummaryReportsTest, EpsilonStarSkipsNaNAndZeroesInfinity) {
    struct Case {
        std::vector<double> margins;
        double epsilon_star;
    };
    const Case cases[] = {
        {{kNaN, 2.0, 0.5}, 0.5}, {{3.0, -1.0}, -1.0}, {{kInf, kInf}, 0.0},
        {{kNaN, kNaN}, 0.0},     {{-kInf, 1.0}, 0.0}, {{}, 0.0},
    };
    for (const Case& c : cases) {
        std::vector<Row> rows;
        for (double m : c.margins) rows.push_back(Row{.margin = m});
        EXPECT_EQ(summarise(scenario(3), outcome(rows)).epsilon_star, c.epsilon_star) << ::testing::PrintToString(c.margins);
    }
}

}  // namespace
}  // namespace quorlin
