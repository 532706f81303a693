/*
 * Pins the exact JSON text that write_report produces from an EngineResult, down to member order,
 * number format and the choice between null and omission for absent values. Doc holds the text of
 * a default result with places for optional members, so a table-driven test can fill one place per
 * case and compare whole strings. Another test spells out a long document by hand, with
 * numbered_step supplying a timeline entry whose values show their positions. The last test sets
 * the optional records together and searches for their keys in order, which separate cases cannot
 * show.
 */
#include "report/report_writer.hpp"

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorlin {
namespace {

// JSON has no literal for infinity or NaN, so wherever a test stores one of these two constants
// the expected text has null in its place.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The document of a default EngineResult, with room for the optional members.
// `early` and `middle` hold members each followed by a comma; `late` holds
// members each preceded by one.
struct Doc {
    // The sensitivity_report key is written even when the report is absent, so this holds a bare
    // value without a comma, unlike the other three fields, which hold whole members and may be
    // empty.
    std::string sensitivity = "null";
    std::string early;   // impossibility_proof .. information_value_report
    std::string middle;  // strategic_audit_log .. volume_metrics
    std::string late;    // irreversibility_report .. narrative

    // Adjacent raw literals join at compile time and the fields are spliced between them. Empty
    // fields leave the commas balanced: with the defaults the first seam reads
    // "sensitivity_report":null,"goal_omega":0. The comma after sensitivity is fixed here because
    // goal_omega follows in any case, while late brings its own leading comma because nothing
    // fixed follows it but the closing brace.
    std::string text() const {
        return R"({"timeline":[],"point_of_no_return":null,"goal_reached_at":null,)"
               R"("recommended_path":null,"is_approximate":false,"verdict":"",)"
               R"("recommendation":"","calculation_mode":"Discrete","trust_level":"High",)"
               R"("error_bounds":{"epsilon":0.0,"confidence":0.0},"alerts":[],)"
               R"("sensitivity_report":)" +
               sensitivity + "," + early +
               R"("goal_omega":0,"goal_point_of_no_return":null,"pruned_futures":0,)"
               R"("capacity_overflow":0,"dominance_pruned":0,)" +
               middle +
               R"("epsilon_star":0.0,"pi_trajectory":0.0,"phase_distribution":{"safe_steps":0,)"
               R"("warning_steps":0,"critical_steps":0,"collapsed_steps":0,)"
               R"("danger_fraction":0.0})" +
               late + "}";
    }
};

// Fixes which absent values still show. The point of no return, goal_reached_at, recommended_path,
// sensitivity_report and goal_point_of_no_return appear as null, whereas records such as
// volume_metrics or narrative leave no key at all. Real numbers at zero print as 0.0 and integer
// counts as 0.
TEST(WriteReport, DefaultResultWritesEveryAlwaysMember) {
    EXPECT_EQ(write_report(EngineResult{}), Doc{}.text());
}

// Whole numbers go to integer members and a .5 fraction to real ones, so coupling_loss, the 28th
// member, gets 28.5. Halves are exact in binary and print without rounding noise. Members 8 and
// 16, is_on_recommended_path and dominant_root_cause, stay at their defaults and are expected as
// false and null.
TimelineStep numbered_step() {
    // Numbers follow the member positions, so a member out of place shows.
    TimelineStep s;
    s.t = 1;
    s.future_width = 2;
    s.omega_rel = 3.5;
    s.omega_abs = OmegaAbs::defined(4.5);
    // Members 5 and 6 give up their position numbers to show that a non-finite value becomes null
    // while its key stays in place.
    s.thickness = kInf;
    s.risk_spike = kNaN;
    // Small enough to be expected in exponent form, as 1e-7 with no zero padding of the exponent;
    // the 7 still matches the member position.
    s.goal_distance = 1e-7;
    s.optionality = 9.5;
    // Expected as 1e16, without a plus sign or a trailing .0. The 1e12 used in a later case is
    // written out in full, so the switch to exponent form lies somewhere between the two.
    s.kappa = 1e16;
    s.entropy = 11.5;
    // A degenerate value is written as an object with only a type, whereas the defined one above
    // also carries a value member.
    s.goal_omega_abs = OmegaAbs::degenerate();
    s.goal_entropy = 13.5;
    s.confidence = 14.5;
    s.epsilon = 15.5;
    s.status = "narrowing";
    s.active_constraints = 18;
    s.local_dimension = 19;
    s.phase_transition = true;
    s.minimum_collapse_perturbation = 21.5;
    s.directional_margin = 22.5;
    s.anisotropy_ratio = 23.5;
    s.trajectory_pressure = 24.5;
    s.cumulative_pressure = 25.5;
    s.adversarial_pressure = 26.5;
    s.reinforcement = 27.5;
    s.coupling_loss = 28.5;
    s.is_pnr = true;
    s.goal_future_width = 30;
    s.contraction_rate = 31.5;
    s.unified_collapse_risk = 32.5;
    s.collapse_pattern = "accelerating";
    s.anisotropy_velocity = -34.5;
    s.phase_classification = "Critical";
    s.kappa_over_h = 36.5;
    s.pi_net = 37.5;
    s.is_corridor = true;
    return s;
}

TEST(WriteReport, FullDocument) {
    EngineResult r;
    r.timeline.push_back(numbered_step());
    // Most members keep their defaults, so this entry shows that a timeline step writes its full
    // set of keys even when they hold zeros, false or empty strings. It also proves the comma
    // between array elements.
    TimelineStep second;
    second.t = 2;
    // The neighbouring goal_omega_abs is not set, yet its expected text is unbounded too, so the
    // test also relies on that being the default.
    second.omega_abs = OmegaAbs::unbounded();
    // Counterpart to the first step, where the same member is absent and expected as null rather
    // than dropped.
    second.dominant_root_cause = "budget";
    r.timeline.push_back(second);
    r.point_of_no_return = 4;
    // Filled by position: states, bottleneck width, total cost, reaches_goal, optimality gap,
    // relative gap and confidence bound. Reordering the struct's members would shift these values
    // into other keys, and swaps between neighbouring doubles would still compile.
    r.recommended_path = RecommendedPath{{"a", "b"}, 2.5, 3.0, true, 0.0, 0.125, 0.9};
    r.is_approximate = true;
    r.verdict = "collapsing";
    r.recommendation = "Act now.";
    // The modes and trust levels are written with a capital, as "Symbolic" and "Undecidable",
    // while alert severities are written in lower case.
    r.calculation_mode = CalculationMode::Symbolic;
    r.trust_level = TrustLevel::Undecidable;
    // Neither number is exact in binary, so the expected 0.15 and 0.95 require a short decimal
    // form rather than a long run of digits.
    r.error_bounds = {0.15, 0.95};
    r.alerts = {
        {"DEAD_VARIABLE", Severity::Warning,
         "say \"hi\" \\ path\nnext\x01 \x7f \xc3\xa9\t\r\b\f", "d", "T8", "dead_variable"},
        {"PLAIN", Severity::Info, "m", std::nullopt, std::nullopt, std::nullopt},
        {"THEOREM_ONLY", Severity::Critical, "m", "d", "T2", std::nullopt},
        {"TYPE_ONLY", Severity::Critical, "m", std::nullopt, std::nullopt, "kind"},
    };
    // The three absent members vanish, leaving {"frontier_size":3}. Compare volume_metrics below,
    // where an absent scale_base stays as null: the rule differs from member to member, so a new
    // optional member needs its own expectation.
    r.dominance_frontier = DominanceFrontier{3, std::nullopt, std::nullopt, std::nullopt};
    r.goal_omega = 7;
    r.goal_point_of_no_return = 6;
    r.pruned_futures = 8;
    r.capacity_overflow = 9;
    r.dominance_pruned = 10;
    r.volume_metrics = vibe::VolumeMetrics{0.5, OmegaAbs::defined(11.0), std::nullopt, 11.0, 10.0,
                                           1, 2};
    // This member is a plain number, not an optional, yet infinity turns it into null, so a reader
    // of the document cannot take null to mean that a value was never set.
    r.epsilon_star = kInf;
    r.pi_trajectory = 0.5;
    r.phase_distribution = {1, 2, 3, 4, 0.7};
    r.irreversibility_report = IrreversibilityReport{2, true, 5};

    // Written by hand instead of through Doc, because almost every fixed member differs from its
    // default. goal_reached_at is left unset and stays null. The message line leaves the raw
    // literal for an ordinary one around 0x7f and the UTF-8 bytes, since a raw literal would keep
    // \x7f as four characters.
    const std::string expected =
        R"({"timeline":[{"t":1,"future_width":2,"omega_rel":3.5,)"
        R"("omega_abs":{"type":"defined","value":4.5},"thickness":null,"risk_spike":null,)"
        R"("goal_distance":1e-7,"is_on_recommended_path":false,"optionality":9.5,"kappa":1e16,)"
        R"("entropy":11.5,"goal_omega_abs":{"type":"degenerate"},"goal_entropy":13.5,)"
        R"("confidence":14.5,"epsilon":15.5,"dominant_root_cause":null,"status":"narrowing",)"
        R"("active_constraints":18,"local_dimension":19,"phase_transition":true,)"
        R"("minimum_collapse_perturbation":21.5,"directional_margin":22.5,)"
        R"("anisotropy_ratio":23.5,"trajectory_pressure":24.5,"cumulative_pressure":25.5,)"
        R"("adversarial_pressure":26.5,"reinforcement":27.5,"coupling_loss":28.5,)"
        R"("is_pnr":true,"goal_future_width":30,"contraction_rate":31.5,)"
        R"("unified_collapse_risk":32.5,"collapse_pattern":"accelerating",)"
        R"("anisotropy_velocity":-34.5,"phase_classification":"Critical","kappa_over_h":36.5,)"
        R"("pi_net":37.5,"is_corridor":true},)"
        R"({"t":2,"future_width":0,"omega_rel":0.0,"omega_abs":{"type":"unbounded"},)"
        R"("thickness":0.0,"risk_spike":0.0,"goal_distance":0.0,"is_on_recommended_path":false,)"
        R"("optionality":0.0,"kappa":0.0,"entropy":0.0,"goal_omega_abs":{"type":"unbounded"},)"
        R"("goal_entropy":0.0,"confidence":0.0,"epsilon":0.0,"dominant_root_cause":"budget",)"
        R"("status":"","active_constraints":0,"local_dimension":0,"phase_transition":false,)"
        R"("minimum_collapse_perturbation":0.0,"directional_margin":0.0,"anisotropy_ratio":0.0,)"
        R"("trajectory_pressure":0.0,"cumulative_pressure":0.0,"adversarial_pressure":0.0,)"
        R"("reinforcement":0.0,"coupling_loss":0.0,"is_pnr":false,"goal_future_width":0,)"
        R"("contraction_rate":0.0,"unified_collapse_risk":0.0,"collapse_pattern":"",)"
        R"("anisotropy_velocity":0.0,"phase_classification":"","kappa_over_h":0.0,"pi_net":0.0,)"
        R"("is_corridor":false}],)"
        R"("point_of_no_return":4,"goal_reached_at":null,)"
        R"("recommended_path":{"states":["a","b"],"bottleneck_future_width":2.5,)"
        R"("total_cost":3.0,"reaches_goal":true,"optimality_gap":0.0,"relative_gap":0.125,)"
        R"("confidence_lower_bound":0.9},)"
        R"("is_approximate":true,"verdict":"collapsing","recommendation":"Act now.",)"
        R"("calculation_mode":"Symbolic","trust_level":"Undecidable",)"
        R"("error_bounds":{"epsilon":0.15,"confidence":0.95},)"
        R"("alerts":[{"code":"DEAD_VARIABLE","severity":"warning",)"
        R"("message":"say \"hi\" \\ path\nnext\u0001 )" "\x7f \xc3\xa9" R"(\t\r\b\f",)"
        R"("detail":"d","theorem":"T8","type":"dead_variable"},)"
        R"({"code":"PLAIN","severity":"info","message":"m","detail":null},)"
        R"({"code":"THEOREM_ONLY","severity":"critical","message":"m","detail":"d","theorem":"T2"},)"
        R"({"code":"TYPE_ONLY","severity":"critical","message":"m","detail":null,"type":"kind"}],)"
        R"("sensitivity_report":null,"dominance_frontier":{"frontier_size":3},)"
        R"("goal_omega":7,"goal_point_of_no_return":6,"pruned_futures":8,)"
        R"("capacity_overflow":9,"dominance_pruned":10,)"
        R"("volume_metrics":{"omega_rel":0.5,"omega_abs":{"type":"defined","value":11.0},)"
        R"("scale_base":null,"total_possible_states":11.0,"total_box_volume":10.0,)"
        R"("bounded_dims":1,"total_dims":2},)"
        R"("epsilon_star":null,"pi_trajectory":0.5,)"
        R"("phase_distribution":{"safe_steps":1,"warning_steps":2,"critical_steps":3,)"
        R"("collapsed_steps":4,"danger_fraction":0.7},)"
        R"("irreversibility_report":{"unreachable_goal_count":2,"irreversibility_detected":true,)"
        R"("first_loss_at":5}})";
    // Compares the whole string, so added whitespace or a moved key fails even where a JSON parser
    // would see the same data.
    EXPECT_EQ(write_report(r), expected);
}

// One row of the table below: fill changes a default EngineResult in place, and expected is the
// default document with the matching text inserted. The name serves only to identify a failing
// row.
struct RecordCase {
    const char* name;
    std::function<void(EngineResult&)> fill;
    Doc expected;
};

// These four helpers each fill one place and leave the others at their defaults. The caller
// supplies the commas: text for early and middle must end with one, text for late must begin with
// one, and sensitivity takes a bare value. A wrong comma makes the expected text itself malformed
// and the comparison fails.
Doc sensitivity(std::string s) { return Doc{std::move(s), "", "", ""}; }
Doc early(std::string s) { return Doc{"null", std::move(s), "", ""}; }
Doc middle(std::string s) { return Doc{"null", "", std::move(s), ""}; }
Doc late(std::string s) { return Doc{"null", "", "", std::move(s)}; }

TEST(WriteReport, RecordsAndTheirAbsentMembers) {
    const std::vector<RecordCase> cases = {
        {"sensitivity report with empty maps",
         [](EngineResult& r) { r.sensitivity_report = SensitivityReport{}; },
         sensitivity(R"({"primary_culprits":{},"mean_thickness":0.0,"peak_fragility":0.0,)"
                     R"("max_anisotropy":0.0,"total_pruned":0,"variable_elasticity":{},)"
                     R"("mean_contraction_rate":0.0})")},
        {"sensitivity maps in byte order, infinite value as null",
         [](EngineResult& r) {
             SensitivityReport s;
             // Inserted as b, B, a but expected as B, a, b, because keys are ordered by byte
             // value: 0x42 comes before 0x61 and 0x62. An order that ignored case or followed a
             // locale would fail here.
             s.primary_culprits = {{"b", 2}, {"B", 1}, {"a", 3}};
             // The accented key starts with byte 0xc3 and so sorts after x and y. The infinite
             // entry keeps its key and gets null instead of being dropped from the map.
             s.variable_elasticity = {{"\xc3\xa9", 0.5}, {"y", 2.0}, {"x", kInf}};
             s.mean_thickness = 0.25;
             s.peak_fragility = 1.5;
             s.max_anisotropy = 99.0;
             s.total_pruned = 12;
             s.mean_contraction_rate = -0.5;
             r.sensitivity_report = s;
         },
         sensitivity(R"({"primary_culprits":{"B":1,"a":3,"b":2},"mean_thickness":0.25,)"
                     R"("peak_fragility":1.5,"max_anisotropy":99.0,"total_pruned":12,)"
                     R"("variable_elasticity":{"x":null,"y":2.0,")" "\xc3\xa9" R"(":0.5},)"
                     R"("mean_contraction_rate":-0.5})")},
        {"impossibility proof without state or constraint",
         [](EngineResult& r) { r.impossibility_proof = ImpossibilityProof{5, 0, 3, {}, {}, true, false}; },
         early(R"("impossibility_proof":{"omega_before":5,"omega_after":0,"collapse_step":3,)"
               R"("reproducible":true,"structural_sink":false},)")},
        {"impossibility proof complete",
         [](EngineResult& r) {
             // The two strings that were given as {} in the previous case now appear between
             // collapse_step and reproducible, so their place inside the record is checked as well
             // as their presence. Both flags are inverted too, which would expose a fixed value.
             r.impossibility_proof = ImpossibilityProof{5, 0, 3, "x=1.0000", "c0", false, true};
         },
         early(R"("impossibility_proof":{"omega_before":5,"omega_after":0,"collapse_step":3,)"
               R"("closing_state":"x=1.0000","dominant_constraint":"c0","reproducible":false,)"
               R"("structural_sink":true},)")},
        {"pareto analysis without direction",
         [](EngineResult& r) {
             // Both trailing {} look alike but print differently: the missing direction drops the
             // scalar_direction key, while the empty list of reachable states is written as [].
             // The infinite budget becomes null inside its array, so the budget still lines up
             // with resource_order by index.
             r.pareto_analysis = ParetoAnalysis{{"m", "t"}, {1.5, kInf}, false, {}, {}};
         },
         early(R"("pareto_analysis":{"resource_order":["m","t"],"budget":[1.5,null],)"
               R"("scalar_reducible":false,"reachable_states":[]},)")},
        {"pareto analysis with direction",
         [](EngineResult& r) {
             r.pareto_analysis = ParetoAnalysis{{"m"}, {2.0}, true, std::vector<double>{1.0}, {"s"}};
         },
         early(R"("pareto_analysis":{"resource_order":["m"],"budget":[2.0],)"
               R"("scalar_reducible":true,"scalar_direction":[1.0],"reachable_states":["s"]},)")},
        {"multi-agent analysis with reports only",
         [](EngineResult& r) {
             // The three {} stand for absent sub-records, whose keys are left out entirely. The
             // reports array is not optional and prints as [] in the next case, where no agent is
             // given.
             r.multi_agent_analysis = MultiAgentAnalysis{{AgentReport{"a", 3, 2, 1, {"b"}}}, {}, {}, {}};
         },
         early(R"("multi_agent_analysis":{"reports":[{"agent_id":"a","solo_optionality":3,)"
               R"("conditional_optionality":2,"optionality_loss":1,"interfering_agents":["b"]}]},)")},
        {"multi-agent analysis complete",
         [](EngineResult& r) {
             MultiAgentAnalysis m;
             // The last two arguments are the centre, a list of any length, and the radius. Its
             // negative coordinate also checks the sign inside an array.
             m.competitive = CompetitiveAnalysis{1.0, 2.0, 0.5, 3.0, {0.5, -0.5}, 0.25};
             m.nash_equilibrium = NashEquilibrium{true, 4, {1, 2}, 3, 0.125};
             // The figures need not agree with each other: the only system survives while the
             // collapsed count is 1. Both are expected exactly as given, so the writer must copy
             // values and not derive or correct them.
             m.adversarial_allocation = AdversarialAllocation{
                 {SystemAllocation{"s", 1.0, 2.0, 3.0, 4.0, true}}, 1, 5.0, 0.5, 6.0, 0.0};
             r.multi_agent_analysis = m;
         },
         early(R"("multi_agent_analysis":{"reports":[],)"
               R"("competitive":{"kappa_unperturbed":1.0,"kappa_competitive_bound":2.0,)"
               R"("adversarial_premium":0.5,"tau_star":3.0,"chebyshev_center":[0.5,-0.5],)"
               R"("chebyshev_radius":0.25},)"
               R"("nash_equilibrium":{"converged":true,"iterations":4,"agent_optionalities":[1,2],)"
               R"("nash_optionality_sum":3,"cooperation_deficit":0.125},)"
               R"("adversarial_allocation":{"system_allocations":[{"name":"s","tau_star":1.0,)"
               R"("kappa_base":2.0,"attack_budget_assigned":3.0,"kappa_with_attack":4.0,)"
               R"("survives":true}],"collapsed_count":1,"total_kappa_post_attack":5.0,)"
               R"("pi_unified":0.5,"attacker_budget_used":6.0,"attacker_budget_remaining":0.0}},)")},
        {"dominance frontier complete, infinite cost as null",
         [](EngineResult& r) { r.dominance_frontier = DominanceFrontier{2, "k", kInf, 3.0}; },
         early(R"("dominance_frontier":{"frontier_size":2,"best_state":"k","best_cost":null,)"
               R"("best_optionality":3.0},)")},
        {"critical decisions with every status",
         [](EngineResult& r) {
             // The transitions have kappa 1.0, 0.0 and 0.5 and are expected in that same order, so
             // ranking must happen before the result reaches the writer. Each status is spelled in
             // lower case with underscores, unlike the capitalised modes and trust levels.
             r.critical_decisions = CriticalDecisions{
                 0.1, 2.0, 0.5,
                 {RankedTransition{"a", 1.0, 0.75, TransitionStatus::RobustlyCritical},
                  RankedTransition{"b", 0.0, 0.0, TransitionStatus::RobustlySafe},
                  RankedTransition{"c", 0.5, 0.5, TransitionStatus::Uncertain}}};
         },
         early(R"("critical_decisions":{"epsilon":0.1,"current_entropy":2.0,)"
               R"("optimal_threshold":0.5,"ranked_transitions":[)"
               R"({"state":"a","kappa":1.0,"impact_ratio":0.75,"status":"robustly_critical"},)"
               R"({"state":"b","kappa":0.0,"impact_ratio":0.0,"status":"robustly_safe"},)"
               R"({"state":"c","kappa":0.5,"impact_ratio":0.5,"status":"uncertain"}]},)")},
        {"survival policy without trap figures",
         [](EngineResult& r) {
             // Only diversify_actions is true, so swapping it with a neighbouring flag would show.
             // The two {} are the trap severity and the sample blow-up; both keys disappear
             // instead of becoming null.
             r.survival_policy = SurvivalPolicy{"open", "Advance.", false, true, false, false, 0.5, {}, {}};
         },
         early(R"("survival_policy":{"regime":"open","recommended_posture":"Advance.",)"
               R"("keep_centered":false,"diversify_actions":true,"add_resources":false,)"
               R"("is_corridor_trap":false,"optimal_threshold":0.5},)")},
        {"survival policy with trap figures",
         [](EngineResult& r) {
             r.survival_policy =
                 SurvivalPolicy{"corridor", "Stay.", true, true, true, true, 0.5, "severe", 11.0};
         },
         early(R"("survival_policy":{"regime":"corridor","recommended_posture":"Stay.",)"
               R"("keep_centered":true,"diversify_actions":true,"add_resources":true,)"
               R"("is_corridor_trap":true,"optimal_threshold":0.5,)"
               R"("corridor_trap_severity":"severe","corridor_sample_blowup":11.0},)")},
        {"summary records in member order",
         [](EngineResult& r) {
             // Several records are set in one row so that their relative order and the commas
             // between them are checked along with their contents.
             r.dynamic_evolution = DynamicEvolution{1, 2, 3, true, 4, 5.5};
             r.composition_analysis = CompositionAnalysis{{"p", "q"}, 6.0, 0.5, 0.25, true, 7, 1.5};
             r.monotonicity_report = MonotonicityReport{true, 0, 2};
             // The absent third member, collapsed_at, is omitted. The next case sets it to 3 and
             // expects the key at the end of the record.
             r.persistence_report = PersistenceReport{false, false, {}};
             // 1e12 is expected in full as 1000000000000.0, with the .0 that marks a real number.
             // NaN becomes null just as infinity does.
             r.collapse_rate_report = CollapseRateReport{3.5, 1e12, true, 0.0, kNaN};
             r.information_value_report = InformationValueReport{2.0, 0.0, 2.0, true};
         },
         early(R"("dynamic_evolution":{"discovery_count":1,"total_new_states":2,)"
               R"("total_new_edges":3,"persistence_valid":true,"discovery_regret":4,)"
               R"("discovery_regret_bound":5.5},)"
               R"("composition_analysis":{"subsystem_names":["p","q"],"volume_product":6.0,)"
               R"("min_thickness":0.5,"coupling_loss":0.25,"is_pnr":true,"goal_future_width":7,)"
               R"("goal_entropy":1.5},)"
               R"("monotonicity_report":{"optionality_non_increasing":true,)"
               R"("monotonicity_violation_count":0,"phase_transition_count":2},)"
               R"("persistence_report":{"point_of_no_return_crossed":false,)"
               R"("collapse_is_persistent":false},)"
               R"("collapse_rate_report":{"total_collapse_bits":3.5,"peak_kappa":1000000000000.0,)"
               R"("terminal_collapse":true,"goal_omega_density":0.0,)"
               R"("goal_omega_contraction_rate":null},)"
               R"("information_value_report":{"entropy_start":2.0,"entropy_end":0.0,)"
               R"("net_information_value":2.0,"path_independent":true},)")},
        {"persistence report with a collapse step",
         [](EngineResult& r) { r.persistence_report = PersistenceReport{true, true, 3}; },
         early(R"("persistence_report":{"point_of_no_return_crossed":true,)"
               R"("collapse_is_persistent":true,"collapsed_at":3},)")},
        {"audit log with a sample",
         [](EngineResult& r) {
             r.strategic_audit_log =
                 StrategicAuditLog{10, 4, 100, 86, {vibe::AuditSample{"b1", 2, "x > 5", "T3", 0.5}}};
         },
         middle(R"("strategic_audit_log":{"total_evaluated":10,"total_pruned":4,)"
                R"("theoretical_space":100,"structurally_unreachable":86,"samples":[)"
                R"({"branch_id":"b1","step":2,"reason":"x > 5","theorem":"T3",)"
                R"("violation_magnitude":0.5}]},)")},
        {"search optimisation without dead zones",
         [](EngineResult& r) { r.search_optimization = SearchOptimization{{"P"}, {}, "e"}; },
         middle(R"("search_optimization":{"safe_corridors":["P"],"dead_zones":[],)"
                R"("compute_saving_estimate":"e"},)")},
        {"search optimisation with a dead zone",
         [](EngineResult& r) {
             // Mirrors the previous case: there the corridors are filled and the dead zones empty,
             // here the reverse, so both lists are seen as [] and with an element.
             r.search_optimization = SearchOptimization{{}, {DeadZone{"x", 0.0, "<", "i"}}, "e"};
         },
         middle(R"("search_optimization":{"safe_corridors":[],"dead_zones":[)"
                R"({"variable":"x","threshold":0.0,"operator":"<","impact":"i"}],)"
                R"("compute_saving_estimate":"e"},)")},
        {"volume metrics with a scale base",
         [](EngineResult& r) {
             // An infinite value held as defined keeps its type and shows "value":null, which
             // differs from unbounded, where no value key is written. The large state count 1e21
             // stays in exponent form, and the zero volume prints as 0.0.
             r.volume_metrics =
                 vibe::VolumeMetrics{1.0, OmegaAbs::defined(kInf), 2.0, 1e21, 0.0, 0, 3};
         },
         middle(R"("volume_metrics":{"omega_rel":1.0,"omega_abs":{"type":"defined","value":null},)"
                R"("scale_base":2.0,"total_possible_states":1e21,"total_box_volume":0.0,)"
                R"("bounded_dims":0,"total_dims":3},)")},
        {"irreversibility report without first loss",
         [](EngineResult& r) { r.irreversibility_report = IrreversibilityReport{0, false, {}}; },
         late(R"(,"irreversibility_report":{"unreachable_goal_count":0,)"
              R"("irreversibility_detected":false,"first_loss_at":null})")},
        {"conditional reachability with empty map",
         [](EngineResult& r) { r.conditional_reachability = ConditionalReachability{{}, {}, 0.5}; },
         late(R"(,"conditional_reachability":{"constraint_binding_frequency":{},)"
              R"("dominant_constraints":[],"estimated_omega_reduction":0.5})")},
        {"conditional reachability with entries",
         [](EngineResult& r) {
             // Inserted with c_b first and expected with c_a first, so output does not depend on
             // the order in which constraints were recorded.
             r.conditional_reachability =
                 ConditionalReachability{{{"c_b", 0.5}, {"c_a", 1.0}}, {"c_a"}, 2.0};
         },
         late(R"(,"conditional_reachability":{"constraint_binding_frequency":{"c_a":1.0,)"
              R"("c_b":0.5},"dominant_constraints":["c_a"],"estimated_omega_reduction":2.0})")},
        {"active constraints without a most frequent one",
         [](EngineResult& r) {
             // The constraint with no binding steps stays in the map as "c2":[], and c1 moves
             // ahead of it by key order. An absent most_frequent_binding is written as null, not
             // omitted.
             r.active_constraint_report =
                 ActiveConstraintReport{{{"c2", {}}, {"c1", {0, 3}}}, 2, std::nullopt};
         },
         late(R"(,"active_constraint_report":{"binding_at":{"c1":[0,3],"c2":[]},)"
              R"("total_binding_events":2,"most_frequent_binding":null})")},
        {"active constraints with a most frequent one",
         [](EngineResult& r) { r.active_constraint_report = ActiveConstraintReport{{}, 0, "c1"}; },
         late(R"(,"active_constraint_report":{"binding_at":{},"total_binding_events":0,)"
              R"("most_frequent_binding":"c1"})")},
        {"narrative with every optional absent",
         [](EngineResult& r) {
             // Inside a narrative, absent optionals are written as null, so its four sections have
             // the same keys in this case and the next. Members not assigned here, such as the
             // narrowing rate and the flags, are expected at 0.0 and false.
             Narrative n;
             n.headline = "h";
             n.pre_mortem = PreMortem{4, 12.5, {"x"}, 1, "s1"};
             n.collapse_chronicle.trajectory = "stable";
             n.collapse_chronicle.summary = "s2";
             n.post_mortem.summary = "s3";
             n.intervention.action = "a";
             r.narrative = n;
         },
         late(R"(,"narrative":{"headline":"h","pre_mortem":{"initial_futures":4,)"
              R"("capacity_utilization_pct":12.5,"dominant_variables":["x"],)"
              R"("binding_constraints_at_start":1,"summary":"s1"},)"
              R"("collapse_chronicle":{"first_warning_at":null,"first_critical_at":null,)"
              R"("primary_driver":null,"trajectory":"stable","corridor_narrowing_rate":0.0,)"
              R"("steps_until_corridor_trap":null,"summary":"s2"},)"
              R"("post_mortem":{"goal_lost_at":null,"system_collapsed_at":null,"root_cause":null,)"
              R"("was_inevitable":false,"recovery_window_existed":false,"summary":"s3"},)"
              R"("intervention":{"intervention_deadline":null,"recommended_path_open":false,)"
              R"("futures_on_best_path":0.0,"highest_leverage_variable":null,"action":"a"}})")},
        {"narrative with every optional present",
         [](EngineResult& r) {
             // headline and pre_mortem are left at their defaults on purpose: the section must
             // still be written in full, with zeros, an empty array and an empty summary.
             Narrative n;
             n.collapse_chronicle = CollapseChronicle{1, 2, "x", "t", 0.5, 3, "s"};
             n.post_mortem = PostMortem{4, 5, "c", true, true, "s"};
             n.intervention = Intervention{6, true, 1.5, "y", "a"};
             r.narrative = n;
         },
         late(R"(,"narrative":{"headline":"","pre_mortem":{"initial_futures":0,)"
              R"("capacity_utilization_pct":0.0,"dominant_variables":[],)"
              R"("binding_constraints_at_start":0,"summary":""},)"
              R"("collapse_chronicle":{"first_warning_at":1,"first_critical_at":2,)"
              R"("primary_driver":"x","trajectory":"t","corridor_narrowing_rate":0.5,)"
              R"("steps_until_corridor_trap":3,"summary":"s"},)"
              R"("post_mortem":{"goal_lost_at":4,"system_collapsed_at":5,"root_cause":"c",)"
              R"("was_inevitable":true,"recovery_window_existed":true,"summary":"s"},)"
              R"("intervention":{"intervention_deadline":6,"recommended_path_open":true,)"
              R"("futures_on_best_path":1.5,"highest_leverage_variable":"y","action":"a"}})")},
    };
    // Every row starts from a new EngineResult, so nothing set by one case leaks into the next.
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the row name is printed with it.
    for (const auto& c : cases) {
        EngineResult r;
        c.fill(r);
        EXPECT_EQ(write_report(r), c.expected.text()) << c.name;
    }
}

// Default-constructed records are enough here, because assigning one makes the optional present
// whatever its contents. The case table checks what each record contains; this test checks only
// where the records stand relative to each other and to the fixed members. A new optional record
// needs an assignment here and its name at the right place in the list below.
TEST(WriteReport, EveryOptionalRecordKeepsItsPlaceWhenAllArePresent) {
    EngineResult r;
    r.sensitivity_report = SensitivityReport{};
    r.impossibility_proof = ImpossibilityProof{};
    r.pareto_analysis = ParetoAnalysis{};
    r.multi_agent_analysis = MultiAgentAnalysis{};
    r.dominance_frontier = DominanceFrontier{};
    r.critical_decisions = CriticalDecisions{};
    r.survival_policy = SurvivalPolicy{};
    r.dynamic_evolution = DynamicEvolution{};
    r.composition_analysis = CompositionAnalysis{};
    r.monotonicity_report = MonotonicityReport{};
    r.persistence_report = PersistenceReport{};
    r.collapse_rate_report = CollapseRateReport{};
    r.information_value_report = InformationValueReport{};
    r.strategic_audit_log = StrategicAuditLog{};
    r.search_optimization = SearchOptimization{};
    r.volume_metrics = vibe::VolumeMetrics{};
    r.irreversibility_report = IrreversibilityReport{};
    r.conditional_reachability = ConditionalReachability{};
    r.active_constraint_report = ActiveConstraintReport{};
    r.narrative = Narrative{};
    const std::string doc = write_report(r);

    const std::vector<std::string> order = {
        "timeline", "point_of_no_return", "goal_reached_at", "recommended_path",
        "is_approximate", "verdict", "recommendation", "calculation_mode", "trust_level",
        "error_bounds", "alerts", "sensitivity_report", "impossibility_proof",
        "pareto_analysis", "multi_agent_analysis", "dominance_frontier", "critical_decisions",
        "survival_policy", "dynamic_evolution", "composition_analysis", "monotonicity_report",
        "persistence_report", "collapse_rate_report", "information_value_report", "goal_omega",
        "goal_point_of_no_return", "pruned_futures", "capacity_overflow", "dominance_pruned",
        "strategic_audit_log", "search_optimization", "volume_metrics", "epsilon_star",
        "pi_trajectory", "phase_distribution", "irreversibility_report",
        "conditional_reachability", "active_constraint_report", "narrative"};
    // Top-level members start right after "{" or ","; each must follow the one before.
    std::size_t at = 0;
    for (const auto& name : order) {
        // Including both quotes and the colon keeps one name from matching inside another:
        // "goal_omega": does not match goal_omega_density, and "point_of_no_return": does not
        // match goal_point_of_no_return. Starting at the previous hit turns a misplaced member
        // into a failed search.
        const std::size_t found = doc.find("\"" + name + "\":", at);
        // Has to be an ASSERT, because the next line uses found as an index and npos would read
        // far outside the string.
        ASSERT_NE(found, std::string::npos) << name;
        EXPECT_TRUE(doc[found - 1] == '{' || doc[found - 1] == ',') << name;
        // Moves to the last letter of the name just found. For timeline, found is 1 and the length
        // 8, so the next search begins at 9, past the opening quote, and cannot match the same key
        // again.
        at = found + name.size();
    }
    // The last three checks look at the seams between members: the document must end with its
    // brace, and no optional record may leave a doubled or dangling comma. They scan the raw text,
    // string values included, which works because the strings here are left at their defaults.
    EXPECT_EQ(doc.back(), '}');
    EXPECT_EQ(doc.find(",,"), std::string::npos);
    EXPECT_EQ(doc.find(",}"), std::string::npos);
}

}  // namespace
}  // namespace quorlin
