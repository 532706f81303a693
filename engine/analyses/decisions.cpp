/*
 * Rates the first moves of a finished run, picks a survival posture and finds the reachable states
 * that no other beats on cost and optionality. critical_decisions feeds first_moves, which turns
 * affordable arcs into bits lost, into rank_first_moves, which sorts them and sets a status
 * against decision_threshold. dominance_frontier gathers a cost and a futures count per state,
 * then lets pareto_frontier filter them and best_on_frontier pick one. survival_policy reads the
 * timeline steps instead, using the same risk costs as decision_threshold. Where searches run,
 * both run-level functions use the run's shared counter if it has one and build a local one
 * otherwise.
 */
#include "analyses/decisions.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/cancellation.hpp"
#include "json/number_format.hpp"
#include "report/perf_log.hpp"
#include "reachability/reach_counter.hpp"

namespace quorlin {

namespace {

constexpr double DEFAULT_COST_FP = 1.0;
constexpr double DEFAULT_COST_FN = 3.0;
constexpr double DEFAULT_SURVIVAL_THRESHOLD = 0.25;

constexpr std::string_view POSTURE_COLLAPSED =
    "Retreat, relax constraints, or expand the action/state space before continuing.";
constexpr std::string_view POSTURE_CORRIDOR =
    "Stay centered, preserve thickness, and avoid irreversible high-impact moves.";
constexpr std::string_view POSTURE_OPEN = "Advance while preserving optionality and monitoring collapse pressure.";

// NaN never wins: std::fmin and std::fmax return the other operand.
double clamp_to(double v, double lo, double hi) { return std::fmin(std::fmax(v, lo), hi); }

// Gives 0 for n = 0 and for n = 1 alike, so a caller that divides by the result must test it
// first, as rank_first_moves does.
double log2_or_zero(std::uint64_t n) { return n == 0 ? 0.0 : std::log2(static_cast<double>(n)); }

// The futures reachable from `start` under `budget`; the cost check before
// the analyses rules out the only failure the search knows.
std::uint64_t futures_from(reach::ReachCounter& counter, vibe::StateId start, double budget) {
    const std::optional<std::size_t> n = counter.count(start, budget);
    if (!n) throw std::logic_error("reachability search met a negative cost after the cost check");
    return *n;
}

// (cost_fp, cost_fn) of the risk profile, or the defaults.
std::pair<double, double> risk_costs(const std::optional<vibe::TheoremInputs>& theorem) {
    // The two costs are taken as a pair: theorem inputs without a risk profile get both defaults,
    // never a mix.
    if (theorem && theorem->risk_profile) return {theorem->risk_profile->cost_fp, theorem->risk_profile->cost_fn};
    return {DEFAULT_COST_FP, DEFAULT_COST_FN};
}

// |log2 Ω − log2 max(Ω − ε, 1e-4)| / log2 Ω for Ω >= 2, else 0.
double error_band(std::uint64_t omega, double epsilon) {
    // Below 2 the logarithm is 0 or undefined, and the last line divides by it.
    if (omega < 2) return 0.0;
    const double w = static_cast<double>(omega);
    const double h = std::log2(w);
    // With Ω = 8 and ε = 4 this is |3 − 2| / 3, about 0.33. The 1e-4 floor keeps the logarithm
    // finite once ε reaches Ω: Ω = 2 and ε = 2 give about 14.3, a very wide band.
    return std::fabs(h - std::log2(std::fmax(w - epsilon, 1e-4))) / h;
}

}  // namespace

double optionality_loss_bits(std::uint64_t omega, std::uint64_t after) {
    // Tested before `after`, so that 0 futures shrinking to 0 count as no loss rather than an
    // infinite one.
    if (omega == 0) return 0.0;
    if (after == 0) return std::numeric_limits<double>::infinity();
    // Going from 8 futures to 2 loses 3 − 1 = 2 bits; going from 8 to 16 would give −1 and is
    // clipped to 0.
    return std::fmax(std::log2(static_cast<double>(omega)) - std::log2(static_cast<double>(after)), 0.0);
}

std::vector<FirstMove> first_moves(const reach::GraphView& view0, double budget, std::uint64_t omega,
                                   bool omega_scaling, reach::LazyReachCounter* shared) {
    const vibe::CompiledGraph& graph = view0.graph();
    std::vector<FirstMove> moves;
    // With Ω = 0 the loss is 0 whatever the move keeps, so no search is needed.
    const bool search = !omega_scaling && omega > 0;
    // Declared outside the loop because `counter` points into it. It is filled at most once, on
    // the first search, so a call that needs no search builds no counter.
    std::optional<reach::ReachCounter> own;
    reach::ReachCounter* counter = nullptr;
    // Moves to one target come together (arcs are ordered by target): they
    // share its key, and those leaving the same amount keep the same futures.
    std::optional<vibe::StateId> target;
    SharedText target_key;
    // Holds results for the current target only and is cleared when the target changes, since the
    // same remaining amount leaves different futures from another state.
    std::unordered_map<std::uint64_t, std::uint64_t> known;  // remaining budget's bits -> futures
    for (const vibe::Arc& arc : view0.adjacency(graph.initial_id())) {
        poll_cancellation();
        // An arc that uses up the budget exactly leaves 0 and still counts as a move; only a
        // negative remainder drops it.
        const double remaining = budget - graph.slot_cost(arc.slot);
        if (remaining < 0.0) continue;
        if (target != arc.to) {
            target = arc.to;
            target_key = SharedText(graph.key(arc.to));
            known.clear();
        }
        std::uint64_t after = omega;
        if (search) {
            // Amounts that compare equal (0.0 and -0.0, any two NaNs) are one entry.
            const double canonical = std::isnan(remaining) ? std::numeric_limits<double>::quiet_NaN()
                                     : remaining == 0.0     ? 0.0
                                                            : remaining;
            // With budget 5 and parallel arcs costing 2, 2 and 3, the remainders are 3, 3 and 2,
            // so three moves need two searches. The 0 is a placeholder that the search below
            // overwrites.
            const auto [entry, added] = known.try_emplace(std::bit_cast<std::uint64_t>(canonical), 0);
            if (added) {
                if (!counter) counter = shared ? &shared->get() : &own.emplace(view0);
                entry->second = futures_from(*counter, arc.to, remaining);
            }
            after = entry->second;
        }
        moves.push_back({target_key, optionality_loss_bits(omega, after)});
    }
    return moves;
}

double decision_threshold(double q, const std::optional<vibe::TheoremInputs>& theorem) {
    // A threshold given by the theorem inputs is used as it stands, outside the 0.05 to 0.95 clamp
    // below.
    if (theorem && theorem->critical_epsilon) return *theorem->critical_epsilon;
    const auto [fp, fn] = risk_costs(theorem);
    // With costs 1 and 3 and q = 0.25 this is 0.75 / (0.75 + 0.75) = 0.5. More costly moves or a
    // higher cost_fn lower the threshold, so more moves reach it. If both costs are 0 the quotient
    // is NaN, which the clamp turns into 0.05.
    return clamp_to(fp * (1.0 - q) / (fn * q + fp * (1.0 - q)), 0.05, 0.95);
}

std::optional<CriticalDecisions> rank_first_moves(const std::vector<FirstMove>& moves, std::uint64_t omega,
                                                  double epsilon,
                                                  const std::optional<vibe::TheoremInputs>& theorem) {
    if (moves.empty()) return std::nullopt;
    const double entropy = log2_or_zero(omega);

    std::vector<RankedTransition> ranked;
    ranked.reserve(moves.size());
    std::size_t costly = 0;
    for (const FirstMove& m : moves) {
        // Half a bit means the futures shrink by a factor of at least √2: 8 to 5 loses about 0.68
        // bits and counts, 8 to 6 loses about 0.42 and does not.
        if (m.kappa >= 0.5) ++costly;
        ranked.push_back({m.state, m.kappa, entropy > 0.0 ? m.kappa / entropy : 0.0, TransitionStatus::Uncertain});
    }
    // Keeps q off 0 and 1 when no move or every move is costly, so that with positive costs both
    // terms of the threshold formula stay above 0.
    const double q = clamp_to(static_cast<double>(costly) / static_cast<double>(moves.size()), 0.01, 0.99);
    const double threshold = decision_threshold(q, theorem);

    // Stability matters: moves with equal ratios stay in arc order, which keeps the report the
    // same from run to run.
    std::stable_sort(ranked.begin(), ranked.end(), [](const RankedTransition& a, const RankedTransition& b) {
        return a.impact_ratio > b.impact_ratio;
    });

    const double e = error_band(omega, epsilon);
    // A status is robust only if the whole band lies on one side. With threshold 0.5 and band 0.1,
    // a ratio of 0.65 is critical, 0.35 is safe and 0.45 is uncertain. An infinite ratio stays
    // critical under any finite band.
    for (RankedTransition& r : ranked) {
        if (r.impact_ratio - e >= threshold)
            r.status = TransitionStatus::RobustlyCritical;
        else if (r.impact_ratio + e < threshold)
            r.status = TransitionStatus::RobustlySafe;
        else
            r.status = TransitionStatus::Uncertain;
    }

    CriticalDecisions out;
    // This is the threshold that was applied, not the parameter named epsilon, which enters only
    // through the error band.
    out.epsilon = threshold;
    out.current_entropy = entropy;
    out.optimal_threshold = threshold;
    out.ranked_transitions = std::move(ranked);
    return out;
}

std::optional<CriticalDecisions> critical_decisions(const FinishedRun& run, const reach::GraphView& view0) {
    const auto start = PerfClock::now();
    std::optional<CriticalDecisions> out =
        rank_first_moves(first_moves(view0, run.budget, run.omega, run.omega_scaling, run.counter0), run.omega,
                         run.timeline.epsilon, run.schema.theorem_inputs);
    if (out) run.perf.write_line("[PERF] critical_decisions: " + elapsed_text(start, PerfClock::now()) + "\n");
    return out;
}

std::optional<SurvivalPolicy> survival_policy(const std::vector<TimelineStep>& steps, std::size_t dimensions,
                                              const std::optional<vibe::TheoremInputs>& theorem,
                                              std::optional<double> threshold) {
    if (steps.empty()) return std::nullopt;
    std::size_t peak_index = 0;
    for (std::size_t i = 1; i < steps.size(); ++i)
        if (steps[i].risk_spike >= steps[peak_index].risk_spike) peak_index = i;
    const TimelineStep& peak = steps[peak_index];

    const auto [fp, fn] = risk_costs(theorem);
    // The default costs give √3 · 0.05, about 0.087. The clamp holds the margin between 0.025 and
    // 0.25 however far apart the two costs are.
    const double margin = clamp_to(std::sqrt(fn / fp), 0.5, 5.0) * 0.05;

    SurvivalPolicy p;
    const bool collapsed = peak.status == "collapsed";
    const bool critical = peak.status == "critical";
    // Collapsed takes precedence, so at most one of the two flags is set and the choices below
    // need no further test.
    const bool corridor = !collapsed && (peak.minimum_collapse_perturbation <= margin || critical);
    p.regime = collapsed ? "collapsed" : corridor ? "corridor" : "open";
    p.recommended_posture = collapsed ? POSTURE_COLLAPSED : corridor ? POSTURE_CORRIDOR : POSTURE_OPEN;

    const double a = peak.anisotropy_ratio;
    // One less than the number of axes, so 2 for three axes. Raising 0 to 1 first keeps the
    // unsigned subtraction from wrapping.
    const std::uint64_t needed_faces = static_cast<std::uint64_t>(std::max<std::size_t>(dimensions, 1) - 1);
    // Elongation alone is not a trap; enough constraints must be active too. A ratio of 16 is then
    // mild with a blowup of 4, and 400 is severe with 20. With too few constraints the same ratio
    // falls through to "none".
    if (a > 10.0 && peak.active_constraints >= needed_faces) {
        p.is_corridor_trap = true;
        p.corridor_trap_severity = a > 100.0 ? "severe" : "mild";
        p.corridor_sample_blowup = std::sqrt(a);
    } else if (a > 5.0) {
        p.corridor_trap_severity = "none";
    }

    p.keep_centered = p.is_corridor_trap || corridor;
    p.diversify_actions = p.is_corridor_trap || peak.status == "narrowing" || critical;
    p.add_resources = collapsed || critical;
    p.optimal_threshold = threshold.value_or(DEFAULT_SURVIVAL_THRESHOLD);
    return p;
}

std::vector<std::size_t> pareto_frontier(const std::vector<FrontierPoint>& candidates) {
    // A candidate survives exactly when no other candidate dominates it (no
    // higher cost and no lower optionality, one of them strictly); survivors
    // never leave, so they end in insertion order. Sorting by cost makes this
    // O(n log n). Candidates with a NaN value neither dominate nor are
    // dominated.
    const std::size_t n = candidates.size();
    // Everything starts as kept, so a candidate with a NaN value, which never enters `order`,
    // survives. Leaving NaN out also gives the sort a valid ordering.
    std::vector<bool> kept(n, true);
    std::vector<std::size_t> order;
    order.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(candidates[i].cost) && !std::isnan(candidates[i].optionality)) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return candidates[x].cost < candidates[y].cost; });

    std::optional<double> best_cheaper;  // largest optionality among strictly cheaper candidates
    for (std::size_t g = 0; g < order.size();) {
        const double cost = candidates[order[g]].cost;
        std::size_t end = g;
        double group_best = candidates[order[g]].optionality;
        for (; end < order.size() && candidates[order[end]].cost == cost; ++end)
            group_best = std::max(group_best, candidates[order[end]].optionality);
        for (std::size_t k = g; k < end; ++k) {
            const double o = candidates[order[k]].optionality;
            // A cheaper candidate wins even on equal optionality, while one of equal cost must be
            // strictly better, so duplicates stay. For (1,5), (1,7), (2,7), (3,9) the first loses
            // to its own group, the third to the cheaper 7, and the other two remain.
            if ((best_cheaper && *best_cheaper >= o) || group_best > o) kept[order[k]] = false;
        }
        // Updated only after the whole group is judged; earlier, members would be measured against
        // their own cost group as if it were cheaper.
        best_cheaper = best_cheaper ? std::max(*best_cheaper, group_best) : group_best;
        g = end;
    }

    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < n; ++i)
        if (kept[i]) out.push_back(i);
    return out;
}

std::optional<std::size_t> best_on_frontier(const std::vector<FrontierPoint>& candidates,
                                            const std::vector<std::size_t>& frontier) {
    if (frontier.empty()) return std::nullopt;
    std::size_t best = frontier.front();
    for (const std::size_t i : frontier)
        if (candidates[i].optionality >= candidates[best].optionality) best = i;
    return best;
}

DominanceFrontier dominance_frontier(const FinishedRun& run, const reach::GraphView& view0) {
    const auto start = PerfClock::now();
    std::vector<FrontierPoint> candidates;
    // Needed because states without a cost are skipped below, so a candidate's position need not
    // match its position in the set.
    std::vector<vibe::StateId> states;  // parallel to the candidates
    if (run.initial_set) {
        const reach::ReachableSet& set = run.initial_set->get();
        std::string line = "[PERF] dominance frontier: ";
        json::append_u64(line, set.omega());
        line += run.omega_scaling ? " states (omega_scaling=true)\n" : " states (omega_scaling=false)\n";
        run.perf.write_line(line);

        candidates.reserve(set.omega());
        states.reserve(set.omega());
        std::optional<reach::ReachCounter> own;
        reach::ReachCounter* counter = nullptr;
        if (!run.omega_scaling) {
            counter = run.counter0 ? &run.counter0->get() : &own.emplace(view0);
            counter->prepare(run.budget, set.ids());
        }
        for (const vibe::StateId id : set.ids()) {
            const std::optional<double> cost = set.cost(id);
            if (!cost) continue;
            // Without a counter all candidates share the optionality Ω, so the frontier shrinks to
            // the states of least cost.
            const std::uint64_t futures = counter ? futures_from(*counter, id, run.budget) : run.omega;
            candidates.push_back({*cost, static_cast<double>(futures)});
            states.push_back(id);
        }
    }
    const std::vector<std::size_t> frontier = pareto_frontier(candidates);
    DominanceFrontier out;
    out.frontier_size = frontier.size();
    // With no candidates the frontier is empty and the best fields keep their defaults; the timing
    // line is written all the same.
    if (const auto best = best_on_frontier(candidates, frontier)) {
        out.best_state = run.graph.key(states[*best]);
        out.best_cost = candidates[*best].cost;
        out.best_optionality = candidates[*best].optionality;
    }
    run.perf.write_line("[PERF] dominance_frontier: " + elapsed_text(start, PerfClock::now()) + "\n");
    return out;
}

}  // namespace quorlin
