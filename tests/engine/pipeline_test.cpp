/*
 * Runs the whole engine on small scenarios and checks its result, its alerts, the written report
 * and the diagnostic lines it logs on the way. The complexity score picks the mode first; then
 * come the graph search or an estimate, the timeline and the closing analyses, unless an error or
 * an unreachable goal ends the run early. Most expected numbers follow from a few builders, above
 * all climb(), whose reachable states can be counted by hand. Captured lines show which phases ran
 * and in what order, while comparing written reports shows that two runs agree as a whole.
 */
#include "engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "complexity.hpp"
#include "json/number_format.hpp"
#include "json/reader.hpp"
#include "prechecks.hpp"
#include "report/report_writer.hpp"
#include "scenario_builders.hpp"
#include "search_audit.hpp"
#include "vibe/validation.hpp"

namespace quorlin {
namespace {

using namespace testing_support;
using vibe::ComparisonOperator;
// Used as budgets, bounds and scores, to reach the branches that ordinary numbers do not.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs the engine with its diagnostic lines captured.
struct Captured {
    // Lines are stored without their newline, in the order the engine wrote them.
    EngineResult result;
    std::vector<std::string> lines;
};

// An absent budget is passed on as absent, so that the engine finds one itself.
Captured run_captured(const vibe::VibeSchema& schema, std::optional<double> budget = std::nullopt) {
    std::FILE* file = std::tmpfile();
    if (!file) throw std::runtime_error("no temporary file");
    Captured c;
    // The log writes straight to the descriptor under the stream, so the file must stay open until
    // the run has ended and the text is read back.
    c.result = run_engine(schema, budget, PerfLog::to_descriptor(fileno(file)));
    // The engine's writes moved the file offset that the stream shares, so reading has to start
    // again from the beginning.
    std::rewind(file);
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    std::size_t start = 0;
    // Each round cuts one line and moves start past its newline. Text after the last newline is
    // not stored, and then start stays short of the end, which the check below reports. An empty
    // log passes with start and size both 0.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        c.lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "every line ends with a newline";
    return c;
}

// Keeps the order of the alerts, so a comparison also checks how they are sorted.
std::vector<std::string> codes(const EngineResult& r) {
    std::vector<std::string> out;
    for (const Alert& a : r.alerts) out.push_back(a.code);
    return out;
}

// The part of each diagnostic line before its first number.
std::vector<std::string> line_heads(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    // Durations differ from run to run, so a line is cut at its first digit. That also shortens
    // names: a line that begins with T28 leaves just a T. A line without digits is kept whole, as
    // find_first_of then returns npos.
    for (const std::string& l : lines) out.push_back(l.substr(0, l.find_first_of("0123456789")));
    return out;
}

// x moves up one step per paid action: x in [0, 4], fuel 2, goal x >= 2.
vibe::VibeSchema climb(std::uint64_t horizon = 2) {
    vibe::VibeSchema s = scenario(horizon);
    s.resources["fuel"] = vibe::ResourceDefinition{2, 0, std::nullopt};
    s.variables["x"] = variable(0, 0.0, 4.0);
    // One unit of fuel per step and a supply of 2 make x = 0, 1 and 2 reachable. The goal then
    // holds in one of the three, while x = 3 and 4 are states of the graph that the budget cannot
    // reach.
    s.actions = {action("step", {{"fuel", 1}}, {{"x", add(1)}})};
    s.goal.conditions = {goal("x", ComparisonOperator::Gte, 2)};
    return s;
}

// Two variables of 50 levels each, no actions: score 7 000.
vibe::VibeSchema hybrid_pair() {
    vibe::VibeSchema s = scenario(2);
    s.variables["a"] = variable(10, 0.0, 50.0);
    s.variables["b"] = variable(10, 0.0, 50.0);
    // The goal holds over the whole range of a, so it never ends the run early.
    s.goal.conditions = {goal("a", ComparisonOperator::Gte, 0)};
    return s;
}

TEST(PipelineTest, ComplexityScoreSelectsTheMode) {
    vibe::VibeSchema capped = scenario(24);
    for (const char* name : {"p", "q", "r"}) capped.variables[name] = variable(0, std::nullopt, std::nullopt);
    capped.actions = {action("noop", {})};
    // A variable without bounds counts as 100 levels, so three give 1e6. That is multiplied by the
    // horizon, 24, and by 1 plus 0.2 per variable, here 1.6.
    EXPECT_DOUBLE_EQ(raw_complexity_score(capped), 1.6 * 1e6 * 24);
    // With an action present, the raw 38.4 million is held at 4 999, just below the limit of
    // Hybrid mode.
    EXPECT_DOUBLE_EQ(complexity_score(capped), 4'999.0);

    // Here the levels are the width of the range, 50 and not 51: 50 × 50 × 2 × 1.4 = 7 000.
    // Without actions the score is not held down. No variables at all leave just the horizon, 3.
    EXPECT_DOUBLE_EQ(complexity_score(hybrid_pair()), 7'000.0);
    EXPECT_DOUBLE_EQ(complexity_score(scenario(3)), 3.0);
    vibe::VibeSchema endless = scenario(2);
    endless.variables["x"] = variable(0, 0.0, kInf);
    EXPECT_EQ(complexity_score(endless), kInf);
    // The same endless variable gives an infinite score without actions and 4 999 with one.
    endless.actions = {action("a", {})};
    EXPECT_DOUBLE_EQ(complexity_score(endless), 4'999.0);

    struct Case {
        double score;
        CalculationMode mode;
    };
    // Each limit belongs to the mode above it: 5 000 is Hybrid already, and nextafter gives the
    // largest double below it, still Discrete. NaN is smaller than neither limit and is expected
    // in the last mode, together with infinity.
    const Case cases[] = {
        {4'999.0, CalculationMode::Discrete},
        {std::nextafter(5'000.0, 0.0), CalculationMode::Discrete},
        {5'000.0, CalculationMode::Hybrid},
        {std::nextafter(100'000.0, 0.0), CalculationMode::Hybrid},
        {100'000.0, CalculationMode::Continuous},
        {kInf, CalculationMode::Continuous},
        {kNaN, CalculationMode::Continuous},
    };
    for (const Case& c : cases) EXPECT_EQ(mode_for_score(c.score), c.mode) << c.score;

    // Discrete is the normal mode and raises no alert. The two alerts below are dereferenced
    // without a check, so an absent one would be undefined behaviour and not a neat test failure.
    EXPECT_FALSE(complexity_alert(CalculationMode::Discrete, 4'999.0).has_value());
    const Alert hybrid = *complexity_alert(CalculationMode::Hybrid, 7'000.0);
    EXPECT_EQ(hybrid.message, "High Complexity: BFS with dominance pruning (T27).");
    EXPECT_EQ(hybrid.detail,
              "Complexity score (7000.0) exceeds 5 000. Running full BFS up to the 50 000-node cap with T27 "
              "dominance pruning. If BFS completes without hitting the cap, results are exact (trust = High). If "
              "the cap is hit, the engine upgrades to Symbolic mode.");
    const Alert continuous = *complexity_alert(CalculationMode::Continuous, kInf);
    EXPECT_EQ(continuous.message, "Very High Complexity: Monte Carlo volume estimation (T21).");
    // An infinite score must be written as a word here. The comparison covers the first 34
    // characters and stops inside the limit's number.
    EXPECT_EQ(continuous.detail->substr(0, 34), "Complexity score (inf) exceeds 100");
    EXPECT_EQ(continuous.severity, Severity::Info);
    EXPECT_EQ(continuous.theorem, "T21");
    EXPECT_EQ(continuous.type, "high_complexity");
}

TEST(PipelineTest, SearchAuditFigures) {
    vibe::VibeSchema s = scenario(3);
    s.variables["a"] = variable(0, 0.0, 10.0);
    s.variables["b"] = variable(0, 0.0, 6.0);
    s.variables["c"] = variable(0, 0.0, std::nullopt);
    // Unlike the score, this count includes both ends of a range: 11 values in [0, 10] and 7 in
    // [0, 6]. A range open on one side counts as 100.
    EXPECT_EQ(theoretical_space(s), 11u * 7u * 100u);

    vibe::VibeSchema huge = scenario(3);
    for (const char* name : {"a", "b", "c", "d"}) huge.variables[name] = variable(0, 0.0, 1e300);
    // Four ranges of 1e300 overflow even a double when multiplied, so the count has to stop at the
    // largest 64-bit value.
    EXPECT_EQ(theoretical_space(huge), std::numeric_limits<std::uint64_t>::max());

    // The audit holds the theoretical count, the evaluated count, the infeasible count and what
    // was never reached: 77 - 27 = 50.
    const SearchAudit audit = search_audit(77, 27, 0, 0);
    EXPECT_EQ(audit, (SearchAudit{77, 27, 0, 50}));
    // The last two arguments count as evaluated and as infeasible: 8 + 3 + 2 = 13 and 3 + 2 = 5.
    // With 13 evaluated out of 10, the unreached count stops at 0; an unsigned subtraction would
    // wrap round to a huge number.
    EXPECT_EQ(search_audit(10, 8, 3, 2), (SearchAudit{10, 13, 5, 0}));

    s.constraints = {hard("a", ComparisonOperator::Eq, 1), hard("a", ComparisonOperator::Gt, 2),
                     hard("a", ComparisonOperator::Lt, 3), hard("a", ComparisonOperator::Gte, 4),
                     hard("a", ComparisonOperator::Lte, 5), hard("b", std::nullopt, std::nullopt)};
    // Soft constraints may be broken at a price, so this one must give no dead zone.
    vibe::ConstraintDefinition soft = hard("c", ComparisonOperator::Eq, 9);
    soft.mode = vibe::ConstraintMode::Soft;
    s.constraints.push_back(soft);
    const SearchOptimization opt = search_optimization(s, audit);
    std::vector<std::string> zones;
    for (const DeadZone& z : opt.dead_zones) zones.push_back(z.variable + z.op + json::message_double(z.threshold));
    // A dead zone is the side that a hard constraint forbids, so the comparisons turn round: a > 2
    // gives a<2 and a <= 5 gives a>5. The constraint with neither operator nor value falls back to
    // b<0.
    EXPECT_EQ(zones, (std::vector<std::string>{"a==1", "a<2", "a>3", "a<4", "a>5", "b<0"}));
    EXPECT_EQ(opt.dead_zones[0].impact, "100% Deterministic Structural Failure");
    EXPECT_EQ(opt.safe_corridors, (std::vector<std::string>{"Primary Resilient Trajectory"}));
    // The share is the unreached part of the space: 50 / 77 = 64.9351%.
    EXPECT_EQ(opt.compute_saving_estimate, "64.9351% of 77.00 theoretical states pruned (50 structurally unreachable, 0 infeasible)");

    EXPECT_EQ(capacity_overflow_alert(123).message,
              "BFS exhausted the 50 000-node graph cap (123 states dropped). Ω is a lower bound.");
}

TEST(PipelineTest, ClimbRunsEveryPhaseInOrder) {
    const Captured c = run_captured(climb());
    const EngineResult& r = c.result;
    // The horizon of 2 makes three timeline steps but only four iteration lines, so the steps do
    // not each log a start and a done line. The two lines on the frontier differ in one character,
    // a space or an underscore, and their order matters.
    EXPECT_EQ(line_heads(c.lines),
              (std::vector<std::string>{"[PERF] compile: ", "[PERF] compute_reachable_set: ",
                                        "[PERF] T", "[PERF] timeline iter t=", "[PERF] timeline iter t=",
                                        "[PERF] timeline iter t=", "[PERF] timeline iter t=",
                                        "[PERF] timeline loop total: ", "[PERF] critical_decisions: ",
                                        "[PERF] dominance frontier: ", "[PERF] dominance_frontier: "}));
    // The indices used from here on rely on the list of line heads checked above. The 5 states are
    // x = 0 to 4, the whole graph, of which the budget reaches 3.
    EXPECT_NE(c.lines[0].find("(5 states, 0 pruned, 0 cap-pruned)"), std::string::npos);
    EXPECT_EQ(c.lines[9], "[PERF] dominance frontier: 3 states (omega_scaling=false)");
    EXPECT_NE(c.lines[1].find("(omega=3)"), std::string::npos);
    EXPECT_NE(c.lines[3].find("t=0 start (elapsed since T28: "), std::string::npos);
    EXPECT_NE(c.lines[4].find("t=0 done ("), std::string::npos);
    EXPECT_NE(c.lines[6].find("t=2 done ("), std::string::npos);

    ASSERT_EQ(r.timeline.size(), 3u);
    std::vector<std::uint64_t> widths;
    for (const TimelineStep& s : r.timeline) widths.push_back(s.future_width);
    EXPECT_EQ(widths, (std::vector<std::uint64_t>{3, 2, 1}));  // budget 2, 1, 0
    // Of the reachable x = 0, 1 and 2, just x = 2 meets the goal.
    EXPECT_EQ(r.goal_omega, 1u);
    EXPECT_EQ(r.verdict, "possible");
    EXPECT_EQ(r.recommendation, "Critically constrained: PNR is imminent.");
    EXPECT_EQ(codes(r), (std::vector<std::string>{"RESOURCE_DEPLETION_RISK"}));
    EXPECT_EQ(r.strategic_audit_log->theoretical_space, 5u);
    // Ω relative to the whole space: 3 reachable states out of 5.
    EXPECT_EQ(r.volume_metrics->omega_rel, 0.6);
    EXPECT_EQ(r.volume_metrics->scale_base, 4.0);
    // The summary sees the final goal count and the initial goal set.
    EXPECT_EQ(r.collapse_rate_report->goal_omega_density, 1.0 / 3.0);
    ASSERT_TRUE(r.irreversibility_report.has_value());
    EXPECT_FALSE(r.irreversibility_report->first_loss_at.has_value());
    // The three phases must share out the timeline steps without gap or overlap, so their sum is
    // the length of the timeline.
    EXPECT_EQ(r.phase_distribution.safe_steps + r.phase_distribution.warning_steps +
                  r.phase_distribution.critical_steps,
              3u);

    // The one first move keeps 2 of 3 futures: log2 3 - 1 bits, a costly
    // move, so the threshold is the lower clamp. Every other reachable state
    // costs more than the start for the same 3 futures.
    ASSERT_TRUE(r.critical_decisions.has_value());
    ASSERT_EQ(r.critical_decisions->ranked_transitions.size(), 1u);
    EXPECT_EQ(r.critical_decisions->ranked_transitions[0].state, "x:1.0000");
    EXPECT_DOUBLE_EQ(r.critical_decisions->ranked_transitions[0].kappa, std::log2(3.0) - 1.0);
    EXPECT_EQ(r.critical_decisions->ranked_transitions[0].status, TransitionStatus::RobustlyCritical);
    EXPECT_EQ(r.critical_decisions->optimal_threshold, 0.05);
    EXPECT_EQ(r.survival_policy->optimal_threshold, 0.05);
    EXPECT_EQ(r.dominance_frontier->frontier_size, 1u);
    EXPECT_EQ(r.dominance_frontier->best_state, "x:0.0000");
    EXPECT_EQ(r.dominance_frontier->best_optionality, 3.0);
    EXPECT_EQ(r.sensitivity_report->primary_culprits, (std::map<std::string, std::uint64_t>{{"x", 2}}));
    EXPECT_FALSE(r.impossibility_proof.has_value());  // Ω never reaches 0
    EXPECT_FALSE(r.pareto_analysis.has_value());      // one resource

    // The narrative: 1 of 3 futures reaches the goal, x drives everything, the
    // depletion alert is only a warning, and the last step (anisotropy about
    // 56, the only corridor step of three) is a corridor trap.
    ASSERT_TRUE(r.narrative.has_value());
    const Narrative& n = *r.narrative;
    EXPECT_EQ(n.headline,
              "Goal-scarce: only 33.3% of futures reach the goal (1 of 3). System stable but structurally near goal-loss.");
    EXPECT_EQ(n.pre_mortem.summary,
              "3 futures available at start, operating at 60% of theoretical capacity. Primary constraint variables: "
              "`x`. Only 33.3% of futures (1 of 3) satisfy the goal — structural goal-loss risk is present from the "
              "start.");
    // The widths 3, 2, 1 bring the first warning at step 1 and the first critical step at 2.
    EXPECT_EQ(n.collapse_chronicle.first_warning_at, 1u);
    EXPECT_EQ(n.collapse_chronicle.first_critical_at, 2u);
    EXPECT_EQ(n.collapse_chronicle.trajectory, "stable");
    EXPECT_EQ(n.post_mortem.summary,
              "Goal reachable throughout the 3-step horizon with 3 futures. Only 33.3% of futures (1 of 3) satisfy "
              "the goal — the system navigates a structurally narrow goal corridor throughout.");
    EXPECT_TRUE(n.post_mortem.recovery_window_existed);
    EXPECT_EQ(n.intervention.action,
              "System is in an active corridor trap (anisotropy 56×, present 33% of horizon). Solution space is "
              "severely constrained — only 0 goal-reaching paths are viable. Relax `x` to widen the viable corridor.");

    // Without a budget the engine resolves it from the paid resource.
    EXPECT_EQ(write_report(r), write_report(run_engine(climb(), 2.0, PerfLog::silent())));
    // Counterpart of the equality above: with a budget of 1 the run reaches 2 states instead of 3,
    // so the report must change. Without this check, a budget that was ignored would go unnoticed.
    EXPECT_NE(write_report(r), write_report(run_engine(climb(), 1.0, PerfLog::silent())));
}

TEST(PipelineTest, HorizonZeroWritesOneIterationPair) {
    const Captured c = run_captured(climb(0));
    // Two lines fewer than the 11 of horizon 2: the single step is both the first and the last of
    // the timeline and must not be logged twice.
    ASSERT_EQ(c.lines.size(), 9u);
    EXPECT_NE(c.lines[3].find("t=0 start"), std::string::npos);
    EXPECT_NE(c.lines[4].find("t=0 done"), std::string::npos);
    EXPECT_EQ(c.result.timeline.size(), 1u);
}

TEST(PipelineTest, HybridRunThatKeepsEveryStateIsExact) {
    const EngineResult r = run_engine(hybrid_pair(), std::nullopt, PerfLog::silent());
    // The score of 7 000 selects Hybrid, but the graph of 51 × 51 = 2 601 states stays far below
    // the cap of 50 000. Nothing is dropped, so the error is 0 and the confidence 1.
    EXPECT_EQ(r.calculation_mode, CalculationMode::Hybrid);
    EXPECT_EQ(r.trust_level, TrustLevel::High);
    EXPECT_FALSE(r.is_approximate);
    EXPECT_EQ(r.error_bounds.epsilon, 0.0);
    EXPECT_EQ(r.error_bounds.confidence, 1.0);
    // Warnings first, then the info alert.
    EXPECT_EQ(codes(r), (std::vector<std::string>{"DEAD_VARIABLE", "DEAD_VARIABLE", "HIGH_COMPLEXITY"}));
    EXPECT_NE(r.alerts[2].detail->find("(7000.0)"), std::string::npos);
}

TEST(PipelineTest, ContinuousRunEstimatesEveryStep) {
    // The score is 400 × 400 × 1 × 1.4 = 224 000, above the limit of 100 000 for Continuous mode.
    // There are no actions that would hold it at 4 999.
    vibe::VibeSchema s = scenario(1);
    s.variables["a"] = variable(200, 0.0, 400.0);
    s.variables["b"] = variable(200, 0.0, 400.0);
    const Captured c = run_captured(s);
    const EngineResult& r = c.result;
    EXPECT_EQ(r.calculation_mode, CalculationMode::Continuous);
    EXPECT_TRUE(r.is_approximate);
    // Every estimate is exact here, yet the run never claims better than Low.
    EXPECT_EQ(r.trust_level, TrustLevel::Low);
    EXPECT_EQ(r.error_bounds.epsilon, 0.15);
    EXPECT_EQ(r.error_bounds.confidence, 0.95);
    for (const TimelineStep& st : r.timeline) {
        // The volume of the box, 400 × 400, with a step of 1. Nothing uses up a budget here, so it
        // stays the same at each step.
        EXPECT_EQ(st.future_width, 160'000u);
        EXPECT_EQ(st.goal_future_width, 160'000u);  // the goal set is the initial state alone
    }
    EXPECT_EQ(r.goal_omega, 160'000u);
    EXPECT_EQ(r.verdict, "possible");
    EXPECT_EQ(r.recommendation, "Trajectory is stable. Goal reachability confirmed.");
    // No line may tell of a search over the graph, as the counts come from the volume estimate.
    for (const std::string& line : c.lines) EXPECT_EQ(line.find("compute_reachable_set"), std::string::npos);
}

TEST(PipelineTest, NoReachableGoalEndsBeforeTheTimeline) {
    vibe::VibeSchema s = climb();
    // Without conditions no state counts as a goal here, so goal_omega is 0 and the run can end
    // early.
    s.goal.conditions.clear();
    const Captured c = run_captured(s);
    const EngineResult& r = c.result;
    // The log stops after the third line: no timeline, critical-decision or frontier line follows.
    EXPECT_EQ(line_heads(c.lines), (std::vector<std::string>{"[PERF] compile: ", "[PERF] compute_reachable_set: ",
                                                             "[PERF] T"}));
    EXPECT_TRUE(r.timeline.empty());
    EXPECT_EQ(r.verdict, "useless_but_valid");
    EXPECT_EQ(r.recommendation,
              "Goal is no longer reachable. Strategic collapse has occurred even though system remains operational.");
    EXPECT_EQ(r.goal_omega, 0u);
    EXPECT_FALSE(r.point_of_no_return.has_value());
    EXPECT_EQ(codes(r), (std::vector<std::string>{"RESOURCE_DEPLETION_RISK"}));
    ASSERT_TRUE(r.volume_metrics.has_value());
    EXPECT_EQ(r.volume_metrics->omega_rel, 0.0);
    // The absolute figure must be a defined 0, which is not the same as an undefined one.
    EXPECT_EQ(r.volume_metrics->omega_abs, OmegaAbs::defined(0.0));
    // Both search reports are filled in before the early end, so they must be there although the
    // timeline is empty.
    EXPECT_TRUE(r.strategic_audit_log.has_value());
    EXPECT_TRUE(r.search_optimization.has_value());
    // Nothing was crossed and no collapse rate was measured, and the report says so.
    EXPECT_NE(write_report(r).find(
                  R"("persistence_report":{"point_of_no_return_crossed":false,"collapse_is_persistent":false},)"
                  R"("collapse_rate_report":{"total_collapse_bits":0.0,"peak_kappa":0.0,"terminal_collapse":false,)"
                  R"("goal_omega_density":0.0,"goal_omega_contraction_rate":0.0},"goal_omega":0,)"),
              std::string::npos)
        << write_report(r);
    // The narrative of the early end starts from an empty timeline.
    EXPECT_NE(write_report(r).find(
                  R"("narrative":{"headline":"System operational (0 futures) but goal was never structurally )"
                  R"(reachable from initial state.","pre_mortem":{"initial_futures":0,"capacity_utilization_pct":0.0,)"
                  R"("dominant_variables":[],"binding_constraints_at_start":0,"summary":"0 futures available at )"
                  R"(start, operating at 0% of theoretical capacity. No binding constraints detected."},)"
                  R"("collapse_chronicle":{"first_warning_at":null,"first_critical_at":null,"primary_driver":null,)"
                  R"("trajectory":"sudden_collapse","corridor_narrowing_rate":0.0,"steps_until_corridor_trap":null,)"
                  R"("summary":"Sudden collapse at T=0: futures dropped to zero without warning."},)"
                  R"("post_mortem":{"goal_lost_at":null,"system_collapsed_at":null,"root_cause":null,)"
                  R"("was_inevitable":false,"recovery_window_existed":false,"summary":"System operational with 0 )"
                  R"(futures but goal was structurally unreachable from the initial state. No constraint relaxation )"
                  R"(occurred — the goal conditions were never satisfiable."},"intervention":)"
                  R"({"intervention_deadline":null,"recommended_path_open":false,"futures_on_best_path":0.0,)"
                  R"("highest_leverage_variable":null,"action":"Insufficient constraint data to determine )"
                  R"(intervention window. Add variable bounds or constraints to enable forecasting."}}})"),
              std::string::npos)
        << write_report(r);
}

TEST(PipelineTest, EarlyEndsCarryTheirOwnReports) {
    // A negative cost drops every alert raised before it.
    vibe::VibeSchema negative = climb();
    // The added action alone makes the scenario faulty. Comparing whole reports shows that nothing
    // from the phases before it is left in the result, such as the depletion alert that climb()
    // raises otherwise.
    negative.actions.push_back(action("refuel", {{"fuel", -1}}));
    EXPECT_EQ(write_report(run_engine(negative, std::nullopt, PerfLog::silent())),
              write_report(cost_algebra_error_result(
                  "Theorem 2 Violation: Action 'refuel' has negative cost for resource 'fuel'.",
                  CalculationMode::Discrete)));

    vibe::VibeSchema discovery = hybrid_pair();
    discovery.theorem_inputs = vibe::TheoremInputs{};
    // The event at step 1 brings one new edge from p to q with weight -0.5. The run ends on it
    // with a single alert, so the dead-variable and complexity alerts of this scenario are gone,
    // while the mode chosen earlier stays Hybrid.
    discovery.theorem_inputs->discovery_events = {vibe::DiscoveryEventInput{1, {}, {{"p", "q", -0.5}}}};
    const EngineResult r = run_engine(discovery, std::nullopt, PerfLog::silent());
    EXPECT_EQ(r.calculation_mode, CalculationMode::Hybrid);
    EXPECT_EQ(codes(r), (std::vector<std::string>{"MONOTONICITY_VIOLATION"}));
    EXPECT_FALSE(r.dynamic_evolution.has_value());
    // With a sound weight the run goes on, and nothing collapsing makes the
    // discovered edge regret while persistence holds.
    discovery.theorem_inputs->discovery_events[0].new_edges[0].cost = 0.5;
    const EngineResult found = run_engine(discovery, std::nullopt, PerfLog::silent());
    ASSERT_TRUE(found.dynamic_evolution.has_value());
    EXPECT_EQ(found.dynamic_evolution->discovery_count, 1u);
    EXPECT_EQ(found.dynamic_evolution->total_new_edges, 1u);
    EXPECT_EQ(found.dynamic_evolution->discovery_regret, 1u);
    EXPECT_TRUE(found.persistence_report->collapse_is_persistent);
    EXPECT_FALSE(found.composition_analysis.has_value());

    // An invalid schema writes no diagnostic line at all.
    vibe::VibeSchema invalid = climb();
    // A step of 0 would divide a range into endless levels. Validation refuses it before the first
    // phase, which is why the log must be empty.
    invalid.variables["x"].discretization = 0.0;
    const Captured c = run_captured(invalid);
    EXPECT_TRUE(c.lines.empty());
    EXPECT_EQ(write_report(c.result),
              write_report(vibe::invalid_schema_result("Variable 'x': discretization must be > 0, got 0")));
}

TEST(PipelineTest, CappedHybridRunStaysApproximateWithoutCapacityAlert) {
    // A transition-only chain of 60 001 states: score 72 000, no actions.
    vibe::VibeSchema s = scenario(1);
    // The score is 60 000 × 1 × 1.2 = 72 000, inside the Hybrid range. An action in place of the
    // transition would hold it at 4 999 and make the run Discrete, which treats the cap
    // differently.
    s.variables["x"] = variable(0, 0.0, 60'000.0);
    vibe::TransitionDefinition drift;
    drift.name = "drift";
    drift.effects = {{"x", add(1)}};
    s.transitions = {drift};
    s.goal.conditions = {goal("x", ComparisonOperator::Gte, 0)};
    const EngineResult r = run_engine(s, std::nullopt, PerfLog::silent());
    EXPECT_EQ(r.calculation_mode, CalculationMode::Hybrid);
    // The chain has about 10 000 states more than the cap of 50 000, so some are dropped. A Hybrid
    // run answers with lower trust and an error of 0.05; the overflow alert belongs to the
    // Discrete run tested further below.
    EXPECT_GT(r.capacity_overflow, 0u);
    EXPECT_EQ(r.trust_level, TrustLevel::Medium);
    EXPECT_EQ(r.error_bounds.epsilon, 0.05);
    EXPECT_EQ(r.error_bounds.confidence, 0.99);
    for (const Alert& a : r.alerts) EXPECT_NE(a.code, "CAPACITY_OVERFLOW");
}

TEST(PipelineTest, FailedDiagnosticWritesLeaveTheReportIntact) {
    // The reference run logs nothing, so each run below must give the same report although its log
    // cannot be written.
    const std::string expected = write_report(run_engine(climb(), std::nullopt, PerfLog::silent()));
    // A descriptor open for reading only, a full device, and one that is closed.
    const int read_only = ::open("/dev/null", O_RDONLY);
    // Writes to /dev/full fail for lack of space, while those to the other two descriptors fail
    // because the descriptor itself is not writable.
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(read_only, 0);
    ASSERT_GE(full, 0);
    // Opened last and closed at once, so that neither of the opens above can be given the same
    // number again.
    int closed = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(closed, 0);
    ::close(closed);
    for (const int fd : {read_only, full, closed}) {
        SCOPED_TRACE(fd);
        EXPECT_EQ(write_report(run_engine(climb(), std::nullopt, PerfLog::to_descriptor(fd))), expected);
    }
    ::close(read_only);
    ::close(full);

    // A negative duration is shown as 0. Below 1 000 ns the number is whole; above that the unit
    // grows and three decimals are kept, rounded: 1 234 567 ns is 1.234567 ms and becomes 1.235ms.
    EXPECT_EQ(format_duration(std::chrono::nanoseconds(-5)), "0ns");
    EXPECT_EQ(format_duration(std::chrono::nanoseconds(812)), "812ns");
    EXPECT_EQ(format_duration(std::chrono::nanoseconds(56'700)), "56.700µs");
    EXPECT_EQ(format_duration(std::chrono::nanoseconds(1'234'567)), "1.235ms");
    EXPECT_EQ(format_duration(std::chrono::nanoseconds(2'500'000'000)), "2.500s");
}

// Awkward but accepted scenarios: each gives a well-formed report.
TEST(PipelineTest, AcceptedOddScenariosGiveReports) {
    struct Case {
        const char* name;
        vibe::VibeSchema schema;
        std::optional<double> budget;
    };
    // The schemas are copied into the table, so a later block can start again from climb() without
    // seeing an earlier change.
    std::vector<Case> cases;
    {
        vibe::VibeSchema s = scenario(3);
        s.actions = {action("wait", {{"time", 1}})};
        cases.push_back({"no variables", s, std::nullopt});
    }
    {
        vibe::VibeSchema s = climb();
        // The step action still charges fuel, which now names a resource that does not exist.
        s.resources.clear();
        cases.push_back({"no resources", s, std::nullopt});
    }
    cases.push_back({"horizon 0", climb(0), std::nullopt});
    {
        vibe::VibeSchema s = hybrid_pair();
        s.goal.conditions.clear();
        cases.push_back({"goal without conditions, hybrid", s, std::nullopt});
    }
    // Budgets are passed in directly here and so skip the lookup of the paid resource.
    cases.push_back({"infinite budget", climb(), kInf});
    cases.push_back({"negative infinite budget", climb(), -kInf});
    cases.push_back({"NaN budget", climb(), kNaN});
    cases.push_back({"negative budget", climb(), -3.0});
    {
        vibe::VibeSchema s = climb();
        // No variable is called ghost, so neither the constraint nor the added goal condition has
        // a value to look at.
        s.constraints = {hard("ghost", ComparisonOperator::Gt, 1)};
        s.goal.conditions.push_back(goal("ghost", ComparisonOperator::Eq, 0));
        cases.push_back({"constraint and goal on an unknown variable", s, std::nullopt});
    }
    {
        vibe::VibeSchema s = climb();
        // x starts at 0 and cannot pass 4, so no state of the graph can satisfy x > 20.
        s.constraints = {hard("x", ComparisonOperator::Gt, 20)};
        cases.push_back({"empty polytope, initial state pruned", s, std::nullopt});
    }
    {
        vibe::VibeSchema s = climb();
        s.constraints = {hard("x", ComparisonOperator::Gt, 3), hard("x", ComparisonOperator::Lt, 1)};
        cases.push_back({"contradictory constraints", s, std::nullopt});
    }
    {
        vibe::VibeSchema s = climb();
        // NaN makes every ordered comparison false, so a check written as step <= 0 would let it
        // through.
        s.variables["x"].discretization = kNaN;
        s.variables["x"].max = kNaN;
        cases.push_back({"NaN step and bound", s, std::nullopt});
    }
    {
        vibe::VibeSchema s = scenario(2);
        // One infinite range and no actions give an infinite score, and with it Continuous mode.
        // The other two variables have neither bounds nor a number to measure.
        s.variables["far"] = variable(0, 0.0, kInf);
        s.variables["flag"].initial = json::Value(true);
        s.variables["word"].initial = json::Value("text");
        cases.push_back({"infinite bound and non-numeric initials, continuous", s, std::nullopt});
    }
    {
        vibe::VibeSchema s = climb();
        s.variables["x"].initial = json::Value(1e300);
        // 1e300 × 1e300 is beyond the range of a double and becomes infinity.
        s.actions[0].effects["x"] = {vibe::EffectOp::Multiply, 1e300};
        cases.push_back({"overflowing arithmetic", s, std::nullopt});
    }
    {
        vibe::VibeSchema s = scenario(4);
        // Seven variables at 100 levels each are far above 100 000, and there is no action that
        // would hold the score down.
        for (const char* name : {"a", "b", "c", "d", "e", "f", "g"})
            s.variables[name] = variable(0, std::nullopt, std::nullopt);
        cases.push_back({"seven unbounded variables, continuous fallback", s, std::nullopt});
    }

    // The check accepts each of these endings, errors included. What matters is that the run ends
    // with a known verdict, not which one.
    const std::set<std::string> verdicts{"possible", "goal_impossible", "impossible", "useless_but_valid", "error",
                                         "invalid_schema"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EngineResult r = run_engine(c.schema, c.budget, PerfLog::silent());
        EXPECT_TRUE(verdicts.contains(r.verdict)) << r.verdict;
        // The timeline is complete or absent: an early end leaves it empty, and otherwise there is
        // one step for each t from 0 to the horizon.
        EXPECT_TRUE(r.timeline.empty() || r.timeline.size() == c.schema.time.horizon + 1);
        const std::string text = write_report(r);
        // JSON has no NaN or infinity, so a raw one from the inputs above would make the text
        // unreadable for the parser.
        EXPECT_TRUE(json::parse_value(text).value.has_value()) << text;
        // Equal inputs give equal reports.
        EXPECT_EQ(text, write_report(run_engine(c.schema, c.budget, PerfLog::silent())));
    }
}


// A Discrete run whose graph hits the node cap warns, then continues on the
// symbolic estimate: x and y in [0, 300], one action moving each.
TEST(PipelineTest, CappedDiscreteRunSwitchesToSymbolic) {
    // The raw score is 300 × 300 × 3 × 1.4 = 378 000, but the actions hold it at 4 999 and the run
    // starts as Discrete. The grid has 301 × 301 = 90 601 states, more than the cap of 50 000.
    vibe::VibeSchema s = scenario(3);
    s.resources["fuel"] = vibe::ResourceDefinition{1000, 0, std::nullopt};
    s.variables["x"] = variable(0, 0.0, 300.0);
    s.variables["y"] = variable(0, 0.0, 300.0);
    s.actions = {action("right", {{"fuel", 1}}, {{"x", add(1)}}), action("up", {{"fuel", 1}}, {{"y", add(1)}})};
    struct Case {
        const char* name;
        double goal_x;
        const char* reached_at;
        TrustLevel trust;
        double epsilon;
        double confidence;
    };
    // The hull of x at step t is [0, t].
    const std::vector<Case> cases{
        {"goal inside the hull", 2.0, "reached_at=Some(2))", TrustLevel::Medium, 0.05, 0.95},
        {"goal outside the hull", 200.0, "reached_at=None)", TrustLevel::High, 0.0, 1.0},
    };
    // Only the goal changes between the cases; both use the same graph and the same overflow. With
    // x in [0, t], the goal x >= 2 is first met at t = 2, while x >= 200 stays out of reach within
    // the horizon of 3. A miss is certain and gets High trust, but a hit inside the hull is still
    // an estimate and gets Medium.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.goal.conditions = {goal("x", ComparisonOperator::Gte, c.goal_x)};
        const Captured run = run_captured(s);
        const EngineResult& r = run.result;
        ASSERT_GT(r.capacity_overflow, 0u);
        // Dropped states count as evaluated too, on top of the 50 000 that were kept.
        EXPECT_EQ(r.strategic_audit_log->total_evaluated, 50'000u + r.capacity_overflow);
        EXPECT_EQ(r.calculation_mode, CalculationMode::Symbolic);
        EXPECT_TRUE(r.is_approximate);
        EXPECT_EQ(r.trust_level, c.trust);
        EXPECT_EQ(r.error_bounds.epsilon, c.epsilon);
        EXPECT_EQ(r.error_bounds.confidence, c.confidence);
        // The sizes must match before alerts[0] and alerts[1] are used below. The warning comes
        // before the info alert.
        ASSERT_EQ(codes(r), (std::vector<std::string>{"CAPACITY_OVERFLOW", "SYMBOLIC_MODE_ACTIVE"}));
        EXPECT_EQ(r.alerts[0].severity, Severity::Warning);
        EXPECT_EQ(r.alerts[0].message, "BFS exhausted the 50 000-node graph cap (" +
                                           std::to_string(r.capacity_overflow) + " states dropped). Ω is a lower bound.");
        EXPECT_EQ(r.alerts[1].severity, Severity::Info);
        ASSERT_TRUE(r.alerts[1].detail);
        // rfind with position 0 can match at the very start only, so this tests the beginning of
        // the text and leaves the rest of the detail open.
        EXPECT_EQ(r.alerts[1].detail->rfind("BFS exhausted the 50 000-node cap (" +
                                                std::to_string(r.capacity_overflow) + " states dropped).",
                                            0),
                  0u);
        ASSERT_GE(run.lines.size(), 2u);
        // The symbolic line stands where a search would have logged compute_reachable_set, which
        // the loop below checks is absent.
        EXPECT_EQ(line_heads(run.lines)[1], "[PERF] symbolic: ");
        EXPECT_NE(run.lines[1].find(c.reached_at), std::string::npos) << run.lines[1];
        for (const std::string& l : run.lines) EXPECT_NE(l.rfind("[PERF] compute_reachable_set", 0), 0u);
        EXPECT_EQ(r.timeline.size(), 4u);
    }
}

}  // namespace
}  // namespace quorlin
