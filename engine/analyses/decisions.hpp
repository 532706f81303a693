// The decision aids of a finished run: critical decisions, survival policy
// and dominance frontier.
//
//  * Critical decisions rate every first move out of the initial state at
//    step 0 (its arcs in target-key order, parallel arcs in creation order)
//    that the budget allows: kappa = bits of futures lost by the move,
//    log2 Ω − log2 A clipped at 0 (A = the futures left from the move's
//    target under the remaining budget, or Ω on a large graph), and the
//    impact ratio kappa / log2 Ω. Moves sort by impact ratio, highest first
//    (stable); each is robustly critical, robustly safe or uncertain against
//    a threshold from the theorem inputs (or from the share of costly moves
//    and the risk profile), widened by an error band from the run's epsilon.
//    Absent when no move fits the budget.
//  * The survival policy reads the step with the largest risk spike (the
//    latest among equal) and names the regime, the posture and the corridor
//    trap. Absent without steps.
//  * The dominance frontier keeps the reachable states that no other one
//    beats in both least cost (lower is better) and optionality (the futures
//    reachable from the state under the full budget, or Ω on a large graph);
//    states equal in both all stay. Empty when the run has no reachable set.
//
// Every function is pure except that the FinishedRun forms write their
// timing lines to the run's PerfLog. NaN never wins a minimum or maximum.
// A search that fails after the cost check throws std::logic_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analyses/finished_run.hpp"
#include "reachability/graph_view.hpp"
#include "report/report.hpp"
#include "vibe/schema.hpp"

namespace quorlin {

// Bits of futures lost when Ω futures shrink to `after`: 0 when Ω = 0, +inf
// when only `after` is 0, else max(log2 Ω − log2 after, 0).
double optionality_loss_bits(std::uint64_t omega, std::uint64_t after);

// One first move: its target state key (shared by the moves into one
// state) and its kappa.
struct FirstMove {
    SharedText state;
    double kappa = 0.0;
};

// The first moves out of the view's initial state that fit the budget, in
// arc order. Searches only when Ω > 0 and the large-graph flag is unset,
// with `shared` (a counter over the same view) when given.
std::vector<FirstMove> first_moves(const reach::GraphView& view0, double budget, std::uint64_t omega,
                                   bool omega_scaling, reach::LazyReachCounter* shared = nullptr);

// The decision threshold for a share q of costly moves (already clamped).
double decision_threshold(double q, const std::optional<vibe::TheoremInputs>& theorem);

// Ranks the moves; absent when there are none. `epsilon` is the run's error bound.
std::optional<CriticalDecisions> rank_first_moves(const std::vector<FirstMove>& moves, std::uint64_t omega,
                                                  double epsilon,
                                                  const std::optional<vibe::TheoremInputs>& theorem);

std::optional<CriticalDecisions> critical_decisions(const FinishedRun& run, const reach::GraphView& view0);

// `dimensions` is the number of axes of the geometry; `threshold` the
// critical-decision threshold when there is one.
std::optional<SurvivalPolicy> survival_policy(const std::vector<TimelineStep>& steps, std::size_t dimensions,
                                              const std::optional<vibe::TheoremInputs>& theorem,
                                              std::optional<double> threshold);

// A frontier candidate: least cost (lower is better) and optionality
// (higher is better).
struct FrontierPoint {
    double cost = 0.0;
    double optionality = 0.0;
};

// The positions of the candidates no other candidate dominates, ascending:
// what inserting them one by one (dropping a dominated newcomer, removing
// the entries it dominates) leaves, in insertion order.
std::vector<std::size_t> pareto_frontier(const std::vector<FrontierPoint>& candidates);

// The frontier's best entry: the largest optionality, the latest among
// equal; none on an empty frontier.
std::optional<std::size_t> best_on_frontier(const std::vector<FrontierPoint>& candidates,
                                            const std::vector<std::size_t>& frontier);

DominanceFrontier dominance_frontier(const FinishedRun& run, const reach::GraphView& view0);

}  // namespace quorlin
