// The order of a run: validation, complexity and mode, compilation, search
// audit and cap handling, structural checks and budget, geometry, the
// initial reachable and goal sets, the timeline, then the verdict and the
// final order of the alerts.
#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "approximation/monte_carlo.hpp"
#include "approximation/polytope.hpp"
#include "analyses/auxiliary_reports.hpp"
#include "common/saturate.hpp"
#include "complexity.hpp"
#include "analyses/decisions.hpp"
#include "engine.hpp"
#include "analyses/finished_run.hpp"
#include "json/number_format.hpp"
#include "multiagent/multi_agent.hpp"
#include "analyses/narrative.hpp"
#include "prechecks.hpp"
#include "reachability/graph_view.hpp"
#include "reachability/reach_counter.hpp"
#include "reachability/reachable_set.hpp"
#include "search_audit.hpp"
#include "analyses/summary_reports.hpp"
#include "symbolic/symbolic_mode.hpp"
#include "symbolic/symbolic_reachability.hpp"
#include "timeline.hpp"
#include "verdict.hpp"
#include "vibe/compiler.hpp"
#include "vibe/conditions.hpp"
#include "vibe/state.hpp"
#include "vibe/validation.hpp"

namespace quorlin {

namespace {

using json::u64_text;

// What symbolic reachability hands to the rest of a run whose graph hit the
// node cap: the run then continues in Symbolic mode with these figures.
struct SymbolicRun {
    std::optional<std::uint64_t> reached_at;
    std::vector<std::uint64_t> omega_series;  // one count per step
    std::uint64_t omega_est = 0;
    double goal_fraction = 0.0;
    ModeSettings settings;
    Alert alert;  // SYMBOLIC_MODE_ACTIVE
};

// Zonotope reachability over the horizon, with the trust figures and the
// alert of a run that continues on its estimate.
std::optional<SymbolicRun> symbolic_reachability_run(const vibe::VibeSchema& schema, std::uint64_t cap_pruned) {
    symbolic::SymbolicEstimate estimate = symbolic::symbolic_reachability(schema);
    SymbolicRun run;
    run.settings = symbolic::symbolic_mode_settings(schema, estimate);
    run.alert = symbolic::symbolic_mode_alert(schema, estimate, cap_pruned, run.settings.epsilon);
    run.reached_at = estimate.reached_at;
    run.omega_series = std::move(estimate.omega_series);
    run.omega_est = estimate.omega_est;
    run.goal_fraction = estimate.goal_fraction;
    return run;
}


// The analyses after the verdict, in order; each fills its members of the
// report.
void add_post_timeline_reports(const FinishedRun& run, EngineResult& result) {
    // The sensitivity figures come straight from the loop; the impossibility
    // proof follows the survival policy and the Pareto analysis the dominance
    // frontier; the multi-agent analysis comes after both.
    result.sensitivity_report = sensitivity_report(run);
    const reach::GraphView view0 = reach::build_view(run.graph, 0);
    result.critical_decisions = critical_decisions(run, view0);
    result.survival_policy = survival_policy(
        run.timeline.steps, run.geometry.dimensions.size(), run.schema.theorem_inputs,
        result.critical_decisions ? std::optional(result.critical_decisions->optimal_threshold) : std::nullopt);
    result.impossibility_proof = impossibility_proof(run.timeline, run.monotonicity, run.omega);
    result.dominance_frontier = dominance_frontier(run, view0);
    result.pareto_analysis = pareto_analysis(run.schema, run.graph, run.amount_vector_bytes, run.amount_comparisons);
    result.multi_agent_analysis = multiagent::multi_agent_analysis(run);
    store_summary_reports(summary_reports(run.schema, run.timeline, run.monotonicity,
                                          SummaryCounts{run.omega, run.goal_omega, run.initial_goal_states}),
                          result);
    // Without a root cause from the loop, the sensitivity report names the
    // variable closest to a bound; the narrative reads the completed report.
    complete_sensitivity(*result.sensitivity_report, run.schema, run.geometry.dimensions);
}

// The narrative is built last, from the timeline, the sorted alerts, the
// verdict and the reports already in the result, and the run figures the
// result does not hold yet.
void add_narrative(const std::vector<TimelineStep>& timeline, const NarrativeFacts& facts, EngineResult& result) {
    result.narrative = build_narrative(timeline, result, facts);
}

std::uint64_t count_goal_states(const vibe::CompiledGraph& graph, const reach::ReachableSet& set,
                                const vibe::GoalDefinition& goal) {
    // Without conditions no state is a goal state.
    if (goal.conditions.empty()) return 0;
    const vibe::GoalTest test = vibe::GoalTest::compile(goal.conditions, graph.variables());
    std::uint64_t count = 0;
    for (const vibe::StateId id : set.ids())
        if (test.satisfied(graph.cells(id)) == test.size()) ++count;
    return count;
}

// Runs one reachability search; the cost check before it rules out the only
// failure the search knows, so a failure here is a broken invariant.
reach::ReachableSet reachable_from_start(const reach::GraphView& view, double budget) {
    reach::ReachOutcome outcome = reach::compute_reachable_set(view, view.graph().initial_id(), budget);
    if (!outcome.set) throw std::logic_error("reachability search failed after the cost check: " + outcome.error);
    return std::move(*outcome.set);
}

vibe::VolumeMetrics volume_metrics(const vibe::SchemaVolumeMeasures& m, const std::vector<TimelineStep>& timeline) {
    vibe::VolumeMetrics v;
    if (timeline.empty()) {
        v.omega_rel = 0.0;
        v.omega_abs = OmegaAbs{m.omega_abs_kind, 0.0};
    } else {
        v.omega_rel = timeline.front().omega_rel;
        v.omega_abs = timeline.front().omega_abs;
    }
    if (m.bounded_dims > 0) v.scale_base = m.total_box_volume;
    v.total_possible_states = m.total_possible_states;
    v.total_box_volume = m.total_box_volume;
    v.bounded_dims = m.bounded_dims;
    v.total_dims = m.total_dims;
    return v;
}

// The timeline's counts of steps 1 to the horizon. A search walks the arcs
// of the edge slots its step admits, so steps that admit the same slots (all
// of them when no move has a time window) share one counter, built once for
// such a repeated set and answering each step without a fresh search; a set
// met at one step only is left to the plain search.
class StepCounters {
public:
    // `counter0` counts over the step-0 view; the steps that admit its moves use it.
    StepCounters(const vibe::CompiledGraph& graph, std::uint64_t horizon, reach::LazyReachCounter& counter0)
        : graph_(graph), counter0_(counter0), slots0_(active_slots(0)) {
        for (std::uint64_t t = 1; t <= horizon; ++t) {
            std::vector<std::uint8_t> slots = active_slots(t);
            const auto same = std::find_if(groups_.begin(), groups_.end(),
                                           [&](const Group& g) { return g.slots == slots; });
            if (same == groups_.end()) {
                groups_.push_back(Group{std::move(slots), t, 1, std::nullopt});
            } else {
                ++same->steps;
            }
        }
    }

    // Ω at step t within the budget; none where the plain search answers.
    std::optional<std::uint64_t> count(std::uint64_t t, double budget) {
        const std::vector<std::uint8_t> slots = active_slots(t);
        for (Group& g : groups_) {
            if (g.slots != slots) continue;
            reach::ReachCounter* counter = nullptr;
            if (slots == slots0_) {
                counter = &counter0_.get();  // the analyses after the timeline count over it too
            } else if (g.steps >= 2) {
                if (!g.counter) g.counter.emplace(reach::build_view(graph_, g.first_step));
                counter = &*g.counter;
            } else {
                return std::nullopt;
            }
            // One search from the start answers every step's budget.
            const auto omega = counter->count_sorted(graph_.initial_id(), budget);
            if (!omega) return std::nullopt;  // a negative cost: the search reports it
            return *omega;
        }
        return std::nullopt;
    }

private:
    struct Group {
        std::vector<std::uint8_t> slots;
        std::uint64_t first_step = 0;
        std::uint64_t steps = 0;
        std::optional<reach::ReachCounter> counter;
    };

    std::vector<std::uint8_t> active_slots(std::uint64_t t) const {
        std::vector<std::uint8_t> slots(graph_.slot_count());
        for (std::uint32_t slot = 0; slot < graph_.slot_count(); ++slot)
            slots[slot] = graph_.slot_window(slot).contains(t) ? 1 : 0;
        return slots;
    }

    const vibe::CompiledGraph& graph_;
    reach::LazyReachCounter& counter0_;
    std::vector<std::uint8_t> slots0_;
    std::vector<Group> groups_;
};

bool counts_reachable_set(CalculationMode mode) {
    return mode == CalculationMode::Discrete || mode == CalculationMode::Hybrid;
}

}  // namespace

EngineResult run_engine(vibe::VibeSchema schema, std::optional<double> budget) {
    return run_engine(std::move(schema), budget, PerfLog::to_stderr());
}

EngineResult run_engine(vibe::VibeSchema schema, std::optional<double> budget, const PerfLog& perf) {
    return run_engine(std::move(schema), budget, perf, RunLimits{});
}

EngineResult run_engine(vibe::VibeSchema schema, std::optional<double> budget, const PerfLog& perf,
                        const RunLimits& limits) {
    // Volume measures and validation.
    const vibe::SchemaVolumeMeasures measures = vibe::schema_volume_measures(schema);
    if (const auto message = vibe::validate_schema(schema)) return vibe::invalid_schema_result(*message);

    // Complexity, mode and the trust figures the mode starts with.
    const double score = complexity_score(schema);
    CalculationMode mode = mode_for_score(score);
    ModeSettings trust = mode_settings(mode);
    std::vector<Alert> alerts;
    if (auto a = complexity_alert(mode, score)) alerts.push_back(std::move(*a));

    // Compilation.
    const auto compile_start = PerfClock::now();
    const vibe::CompiledGraph graph = vibe::compile_schema(schema);
    const auto compile_end = PerfClock::now();
    const std::uint64_t cap_pruned = graph.cap_pruned();
    perf.write_line("[PERF] compile: " + elapsed_text(compile_start, compile_end) + " (" +
                    u64_text(graph.state_count()) + " states, " + u64_text(graph.pruned()) + " pruned, " +
                    u64_text(cap_pruned) + " cap-pruned)\n");

    // Search audit and cap handling.
    const SearchAudit audit = search_audit(theoretical_space(schema), graph.state_count(), graph.pruned(), cap_pruned);
    if (cap_pruned == 0 && mode == CalculationMode::Hybrid) trust = ModeSettings{TrustLevel::High, 0.0, 1.0, false};
    if (cap_pruned > 0 && mode == CalculationMode::Discrete) alerts.push_back(capacity_overflow_alert(cap_pruned));

    // Symbolic switch on a capped graph.
    std::optional<SymbolicRun> symbolic;
    if (cap_pruned > 0 && !schema.actions.empty()) {
        const auto start = PerfClock::now();
        symbolic = symbolic_reachability_run(schema, cap_pruned);
        const auto end = PerfClock::now();
        if (symbolic) {
            perf.write_line("[PERF] symbolic: " + elapsed_text(start, end) +
                            " (goal_fraction=" + json::fixed_double(symbolic->goal_fraction, 4) +
                            ", omega_est=" + u64_text(symbolic->omega_est) + ", reached_at=" +
                            (symbolic->reached_at ? "Some(" + u64_text(*symbolic->reached_at) + ")" : "None") +
                            ")\n");
            mode = CalculationMode::Symbolic;
            trust = symbolic->settings;
            trust.is_approximate = true;
            alerts.push_back(symbolic->alert);
        }
    }

    EngineResult result;
    result.search_optimization = search_optimization(schema, audit);
    result.strategic_audit_log = strategic_audit_log(audit, graph.samples());
    result.pruned_futures = graph.pruned();
    result.capacity_overflow = cap_pruned;
    result.dominance_pruned = 0;

    // Initial state.
    const vibe::State initial = vibe::initial_state(schema);
    const std::string initial_key = vibe::state_key(initial);

    // Cost algebra and dead variables.
    if (const auto violation = cost_algebra_violation(schema)) return cost_algebra_error_result(*violation, mode);
    for (Alert& a : dead_variable_alerts(schema)) alerts.push_back(std::move(a));

    // Budget and depletion.
    const double resolved_budget = resolve_budget(schema, budget);
    for (Alert& a : depletion_alerts(schema)) alerts.push_back(std::move(a));

    // Geometry and the initial reachable set.
    const approx::Geometry geometry = approx::build_geometry(schema);
    std::optional<reach::ReachableSet> initial_set;
    std::uint64_t omega0 = 0;
    if (counts_reachable_set(mode)) {
        const auto start = PerfClock::now();
        initial_set = reachable_from_start(reach::build_view(graph, 0), resolved_budget);
        const auto end = PerfClock::now();
        omega0 = initial_set->omega();
        perf.write_line("[PERF] compute_reachable_set: " + elapsed_text(start, end) + " (omega=" + u64_text(omega0) +
                        ")\n");
    } else if (symbolic) {
        omega0 = symbolic->omega_est;
    }
    const double progress0 = vibe::goal_progress(initial, schema.goal.conditions);

    // Monte Carlo model.
    std::optional<approx::MonteCarloModel> monte_carlo;
    if (mode == CalculationMode::Continuous) monte_carlo = approx::prepare_monte_carlo(geometry);

    // Initial goal set.
    std::uint64_t goal0 = initial_set ? count_goal_states(graph, *initial_set, schema.goal) : 1;
    const std::uint64_t initial_goal_states = goal0;
    if (symbolic)
        goal0 = std::max(goal0, to_u64(std::ceil(symbolic->goal_fraction * static_cast<double>(symbolic->omega_est))));

    const auto before_t28 = PerfClock::now();
    const auto after_t28 = PerfClock::now();
    perf.write_line("[PERF] T28 max_bottleneck_path: " + elapsed_text(before_t28, after_t28) + "\n");
    const auto t28 = PerfClock::now();

    result.calculation_mode = mode;
    if (goal0 == 0 && counts_reachable_set(mode)) {
        // No goal state is reachable at all: no timeline.
        const Verdict v = choose_verdict(0, omega0, false);
        result.verdict = v.verdict;
        result.recommendation = v.recommendation;
        sort_alerts(alerts);
        result.alerts = std::move(alerts);
        add_narrative(result.timeline, NarrativeFacts{omega0, 0, std::nullopt, std::nullopt}, result);
        result.goal_omega = 0;
        // Nothing was crossed and nothing collapsed.
        result.persistence_report = PersistenceReport{};
        result.collapse_rate_report = CollapseRateReport{};
        result.volume_metrics = volume_metrics(measures, result.timeline);
        result.trust_level = trust.trust_level;
        result.is_approximate = trust.is_approximate;
        result.error_bounds = ErrorBounds{trust.epsilon, trust.confidence};
        return result;
    }

    // The timeline.
    TimelineInputs in;
    in.horizon = schema.time.horizon;
    in.budget = resolved_budget;
    in.mode = mode;
    in.omega0 = omega0;
    in.goal0 = goal0;
    in.total_possible_states = measures.total_possible_states;
    in.total_box_volume = measures.total_box_volume;
    in.bounded = measures.bounded_dims > 0;
    in.goal_progress = progress0;
    in.large_graph = mode != CalculationMode::Continuous && graph.state_count() > 500;
    in.initial_key = initial_key;
    if (symbolic) {
        in.goal_reached_at = symbolic->reached_at;
        in.symbolic_omega = symbolic->omega_series;
    }
    in.trust_level = trust.trust_level;
    in.epsilon = trust.epsilon;
    in.confidence = trust.confidence;

    // Each step's count is a search over a view of the one compiled graph.
    const std::uint64_t horizon = schema.time.horizon;
    reach::LazyReachCounter counter0(reach::build_view(graph, 0));
    StepCounters step_counters(graph, in.large_graph || mode == CalculationMode::Continuous ? 0 : horizon, counter0);
    const FutureCounter count = [&graph, &step_counters](std::uint64_t t, double step_budget) -> std::uint64_t {
        if (const auto omega = step_counters.count(t, step_budget)) return *omega;
        return reachable_from_start(reach::build_view(graph, t), step_budget).omega();
    };
    PerfClock::time_point loop_start;
    TimelineHooks hooks;
    hooks.on_start = [&](std::uint64_t t) {
        if (t != 0 && t != horizon) return;
        perf.write_line("[PERF] timeline iter t=" + u64_text(t) +
                        " start (elapsed since T28: " + elapsed_text(t28, PerfClock::now()) + ")\n");
    };
    hooks.on_done = [&](std::uint64_t t) {
        if (t != 0 && t != horizon) return;
        perf.write_line("[PERF] timeline iter t=" + u64_text(t) + " done (" +
                        elapsed_text(loop_start, PerfClock::now()) + ")\n");
    };
    // The timeline, the critical decisions and the dominance frontier count
    // from the states of the initial set under budgets up to B: the counter
    // over the step-0 view may work out every such count at once.
    if (initial_set && !in.large_graph && in.mode != CalculationMode::Continuous)
        counter0.get().prepare(resolved_budget, initial_set->ids());
    loop_start = PerfClock::now();
    TimelineOutcome outcome = run_timeline(in, geometry, schema.theorem_inputs,
                                           monte_carlo ? &*monte_carlo : nullptr, count, hooks);
    perf.write_line("[PERF] timeline loop total: " + elapsed_text(t28, PerfClock::now()) + "\n");

    // Final goal count, monotonicity, verdict and late alerts.
    const std::uint64_t goal_omega = final_goal_count(
        outcome.steps, goal0, mode, symbolic ? std::optional<std::uint64_t>(symbolic->omega_est) : std::nullopt);
    const MonotonicityResult monotonicity = check_monotonicity(outcome.omega_series);
    if (auto a = monotonicity_alert(monotonicity)) alerts.push_back(std::move(*a));
    const Verdict v = choose_verdict(goal_omega, omega0, outcome.goal_point_of_no_return.has_value());
    result.verdict = v.verdict;
    result.recommendation = v.recommendation;

    add_post_timeline_reports(
        FinishedRun{schema, graph, geometry, outcome, monotonicity, omega0, goal0, initial_goal_states, goal_omega,
                    resolved_budget, in.large_graph,
                    initial_set ? std::optional(std::cref(*initial_set)) : std::nullopt, perf,
                    limits.amount_vector_bytes, limits.amount_comparisons, &counter0},
        result);

    if (auto a = trivially_satisfied_alert(outcome.steps, omega0)) alerts.push_back(std::move(*a));
    sort_alerts(alerts);
    result.alerts = std::move(alerts);
    add_narrative(outcome.steps,
                  NarrativeFacts{omega0, goal_omega, outcome.point_of_no_return, outcome.goal_point_of_no_return},
                  result);

    // Final assembly.
    result.timeline = std::move(outcome.steps);
    result.point_of_no_return = outcome.point_of_no_return;
    result.goal_reached_at = outcome.goal_reached_at;
    result.goal_point_of_no_return = outcome.goal_point_of_no_return;
    result.goal_omega = goal_omega;
    result.volume_metrics = volume_metrics(measures, result.timeline);
    result.trust_level = outcome.trust_level;
    result.is_approximate = trust.is_approximate;
    result.error_bounds = ErrorBounds{outcome.epsilon, outcome.confidence};
    return result;
}

}  // namespace quorlin
