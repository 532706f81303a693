"""What the words on a report mean: alert codes, statuses, verdicts, modes and
the terms of the analysis, in one table.

``quorlin explain`` prints an entry; the HTML page puts the same text in the
``title`` of an ``<abbr>`` around each code and term it shows.
"""

from __future__ import annotations

from typing import Dict, List, Optional, Tuple

__all__ = ["ENTRIES", "ALIASES", "lookup", "suggest", "title_of"]

# key -> (kind, one-line meaning, longer explanation)
ENTRIES: Dict[str, Tuple[str, str, str]] = {
    # Alert codes
    "HIGH_COMPLEXITY": (
        "alert", "the scenario is large, so the engine counts futures another way",
        "Raised (info) for a scenario without actions whose complexity score, (0.2·n + 1) × levels × horizon, "
        "reaches 5 000: from 5 000 it runs a breadth-first search with dominance pruning (Hybrid mode), from "
        "100 000 it estimates volumes by Monte Carlo sampling (Continuous mode, approximate, trust Low). A "
        "scenario with actions always runs in Discrete mode."),
    "CAPACITY_OVERFLOW": (
        "alert", "the state graph hit the 50 000-state cap: counts are lower bounds",
        "Raised (warning) when compiling the state graph stopped at 50 000 states; the number of dropped "
        "successors is in the message and in the report's capacity_overflow. With at least one action the run "
        "continues in Symbolic mode with estimated counts. Coarser discretizations keep a scenario exact."),
    "SYMBOLIC_MODE_ACTIVE": (
        "alert", "counts are symbolic estimates, not enumerated states",
        "Raised (info) when the state graph hit its cap: the engine over-approximates the reachable region by "
        "interval propagation (a zonotope) and estimates futures and goal futures from it. A goal outside the "
        "region is definitely unreachable (trust High); otherwise the goal may be reachable (trust Medium, with "
        "the error bound ε in the detail)."),
    "MONOTONICITY_VIOLATION": (
        "alert", "a negative cost: the engine refuses to analyse the scenario",
        "Raised (critical) when an action cost or a discovery-edge cost is below 0. Negative costs would let "
        "the reachable set grow with spending, so the run stops with verdict `error` and no timeline. "
        "`quorlin check` reports the same cost as the rule cost-negative."),
    "DEAD_VARIABLE": (
        "alert", "a variable that no action or transition changes",
        "Raised (warning) for each variable that is the target of no effect. It stays at its initial value, "
        "adds to the constraint geometry and takes no part in how futures shrink: remove it, or give some "
        "action or transition an effect on it."),
    "RESOURCE_DEPLETION_RISK": (
        "alert", "a resource can run out within the horizon",
        "Raised for each resource whose headroom (initial − min) divided by its cheapest positive action cost "
        "is at most the horizon: critical when that many steps is below half the horizon, warning otherwise. "
        "The futures count does not see the depletion unless the resource is also limited by a variable "
        "constraint or is the resource the budget limits."),
    "TEMPORAL_INCONSISTENCY": (
        "alert", "the futures count rose from one step to the next",
        "Raised (warning) when the number of futures increases between consecutive steps other than at a "
        "registered discovery event. Futures should only shrink over time; a rise points to model drift or an "
        "estimation error."),
    "DISCOVERY_EVENTS_DETECTED": (
        "alert", "futures rose, but only at registered discovery events",
        "Raised (info) when every rise in the futures count happens at the time of a discovery event listed in "
        "theorem_inputs.discovery_events: new states or edges legitimately add futures there."),
    "GOAL_TRIVIALLY_SATISFIED": (
        "alert", "every reachable state meets the goal at every step",
        "Raised (warning) when goal futures equal futures at every step (with at least 2 futures): the goal "
        "never binds, so the scenario cannot show a crisis. Tighten the goal, or add transitions that can move "
        "the goal variables away from it."),
    # Timeline statuses
    "collapsed": ("status", "no futures remain at this step",
                  "The step's futures count is 0: no state is reachable within the budget share of this step. As "
                  "the survival policy's regime: its riskiest step has collapsed."),
    "goal_collapse": ("status", "futures remain, but none of them meets the goal",
                      "The step still has futures, yet its goal futures are 0."),
    "critical": ("status", "the state point is pinned against the constraints",
                 "No free direction remains (local dimension 0), or the feasible region around the point is a "
                 "narrow corridor (anisotropy above 50) with nearly every constraint active."),
    "safe": ("status", "comfortably inside every constraint (whatever the futures do)",
             "The distance to the nearest constraint exceeds the step's thickness and no constraint is active. It "
             "measures the room around the state point, not the futures: a safe step may lose futures as the "
             "budget share shrinks."),
    "narrowing": ("status", "futures remain, but the margins to the constraints are small",
                  "Every step that is neither collapsed, goal_collapse, critical nor safe. It measures the room "
                  "around the state point, not the futures: a narrowing step may keep every future of the step "
                  "before."),
    # Collapse patterns (the timeline's "pattern" column)
    "stable": ("pattern", "about as many bits lost as at the step before",
               "The information lost this step (κ) is within 0.1 bit of the step before, or nothing is lost."),
    "accelerating": ("pattern", "more than 0.1 bit more lost than at the step before",
                     "κ rose by more than 0.1 bit: the futures fall faster. The first such step is the narrative's "
                     "first warning."),
    "decelerating": ("pattern", "more than 0.1 bit less lost than at the step before",
                     "κ fell by more than 0.1 bit: the futures fall more slowly."),
    "terminal": ("pattern", "the last futures vanished at this step",
                 "The futures fell to 0 (κ is written as 1e12)."),
    # First moves (the critical decisions' "status" column)
    "robustly_critical": ("move status", "a first move that costs many futures, beyond the error band",
                          "Its impact ratio minus the error band reaches the decision threshold: taking it gives "
                          "up a large share of the futures, whatever the estimation error."),
    "robustly_safe": ("move status", "a first move that keeps most futures, beyond the error band",
                      "Its impact ratio plus the error band stays below the decision threshold: taking it keeps "
                      "most of the futures, whatever the estimation error. It says nothing about the goal."),
    "uncertain": ("move status", "a first move too close to the threshold to call",
                  "Its impact ratio lies within the error band around the decision threshold."),
    # Survival regimes
    "open": ("regime", "the riskiest step keeps a margin: advance while preserving optionality",
             "The survival policy looks at the step with the largest risk spike. Open: it is neither collapsed "
             "nor critical and its margin to the constraints exceeds a small bound that the risk profile sets."),
    # Verdicts
    "possible": ("verdict", "the goal stays reachable",
                 "Some future meets the goal and no step lost every goal future."),
    "goal_impossible": ("verdict", "the goal was lost while the system goes on",
                        "Goal futures existed, but at some step (the goal point of no return) none remained."),
    "impossible": ("verdict", "neither the goal nor any future remains",
                   "No goal future was found and no futures remain."),
    "useless_but_valid": ("verdict", "futures exist, but none of them meets the goal",
                          "The scenario runs, yet no reachable state meets the goal; with no goal state at all "
                          "the run ends before the timeline. `quorlin check` often shows why (a misspelt name)."),
    "error": ("verdict", "the engine refused the scenario's cost algebra",
              "A negative cost (see MONOTONICITY_VIOLATION): nothing was analysed."),
    "invalid_schema": ("verdict", "the engine refused the scenario",
                       "The scenario broke a rule of the format (for example min not below max): nothing was "
                       "analysed. The recommendation names the rule."),
    # Calculation modes
    "Discrete": ("mode", "futures are counted exactly, state by state",
                 "Breadth-first search over the compiled state graph; every scenario with actions runs this way "
                 "unless the graph hits its cap."),
    "Hybrid": ("mode", "breadth-first search with dominance pruning",
               "For scenarios without actions whose complexity score is from 5 000 to 100 000; exact (trust "
               "High) when the graph stays under its cap."),
    "Continuous": ("mode", "volumes estimated by Monte Carlo sampling",
                   "For scenarios without actions whose complexity score reaches 100 000: approximate, trust Low."),
    "Symbolic": ("mode", "counts estimated by interval propagation",
                 "After the state graph hit its 50 000-state cap (see SYMBOLIC_MODE_ACTIVE): approximate."),
    # Terms
    "Ω": ("term", "futures: the states reachable within the budget share of a step",
          "Ω_t, the futures at step t, is the number of states reachable from the initial state without "
          "spending more than B·(1 − t/H) of the budget B over the horizon H. Above 500 states outside "
          "Continuous mode the per-step counts are not searched but scaled: Ω_t = round((1 − t/H) · Ω_0)."),
    "goal futures": ("term", "an estimate of the futures that meet the goal",
                     "Per step the goal futures are proportional estimates, ceil(Ω_t / Ω_0 · G_0), where G_0 is "
                     "the number of reachable states meeting every goal condition at the start; they are not "
                     "searched step by step. goal_omega is the final goal count of the run, not the goal "
                     "futures at t=0."),
    "goal_omega": ("term", "the run's final goal count",
                   "The number of goal states the run settles on: the initial goal count, or the largest "
                   "per-step goal count when that is larger (and the symbolic estimate in Symbolic mode). It is "
                   "not the goal futures at t=0."),
    "budget": ("term", "the amount of one resource that the futures may spend",
               "Given with --budget, or resolved: the largest initial amount among the resources that some action "
               "charges (the first resource's initial amount when that is not above 0). It limits the costs of "
               "the primary resource, the first resource in name order (an action that does not charge it is "
               "limited by its first cost entry). At step t the share B·(1 − t/H) remains."),
    "κ": ("term", "kappa: the information lost in one step, in bits",
          "κ_t = log2 Ω_(t−1) − log2 Ω_t (at least 0): how many bits of freedom the step removed; 1e12 when the "
          "futures fall to 0. Its trend names the collapse pattern (stable, accelerating, decelerating, "
          "terminal)."),
    "anisotropy": ("term", "how elongated the feasible region is around the state point",
                   "The ratio of the longest to the shortest extent of the constraint polytope around the state "
                   "point: 1 for a round region, large for a thin one."),
    "corridor": ("term", "a step whose feasible region is a thin corridor; also a survival regime",
                 "A step whose anisotropy exceeds 10: the state can move freely along one direction but hardly "
                 "across it, so a small push sideways breaks a constraint. As the survival policy's regime: the "
                 "riskiest step is critical or within a small margin of the constraints, so stay centred and avoid "
                 "irreversible moves."),
    "corridor trap": ("term", "a thin corridor that binds: named by the narrative and by the survival policy",
                      "The narrative says \"System is in an active corridor trap\" when the last step's anisotropy "
                      "is 10 or more (severe above 100, extreme above 1000). The survival policy finds a corridor "
                      "trap only when its riskiest step is that elongated and (nearly) every constraint binds "
                      "there. The two can disagree; the page then marks the narrative's sentence with ✗."),
    "survival policy": ("term", "the regime at the riskiest step and the posture to adopt",
                        "The step with the largest risk spike decides: collapsed (no futures: retreat or relax "
                        "constraints), corridor (critical or close to the constraints: stay centred) or open "
                        "(advance while preserving optionality)."),
    "critical decisions": ("term", "the first moves from the start, ranked by the futures they cost",
                           "For each move out of the initial state: the bits of information lost (κ, log2 of the "
                           "futures before over the futures after the move, within the budget left), the impact "
                           "ratio (κ / log2 Ω) and a status against the decision threshold: robustly_critical, "
                           "robustly_safe or uncertain."),
    "move status": ("term", "robustly_critical, robustly_safe or uncertain",
                    "How a first move compares with the decision threshold once the error band is allowed for "
                    "(see critical decisions)."),
    "impact ratio": ("term", "the share of the start's information a first move removes",
                     "κ / log2 Ω: 0 when the move keeps every future, 1 when it leaves only its own state."),
    "target state": ("term", "the state a first move leads to",
                     "Its state key, each variable with four decimals."),
    "dominance frontier": ("term", "the reachable states no other state beats in both cost and futures",
                           "A state is on the frontier when no other reachable state is both cheaper to reach "
                           "and has more futures from it. The page shows the frontier's size and its best state: "
                           "the one with the most futures (its cost is the cheapest cost to reach it, its futures "
                           "those reachable from it within the whole budget)."),
    "pareto analysis": ("term", "what each resource's own budget allows",
                        "With two or more resources: each resource with its own budget (its initial amount), the "
                        "states reachable when every resource is limited by its own budget (the horizon plays no "
                        "part), and whether all costs are multiples of one direction, so that one combined budget "
                        "would do."),
    "resource": ("term", "a quantity the actions spend, such as fuel or money",
                 "Declared under `resources` with an initial amount and bounds; the run's budget comes from one of "
                 "them (see budget), the Pareto analysis gives each its own."),
    "multi-agent results": ("term", "what each agent keeps alone and beside the others",
                            "Per agent: its futures alone (from the start within its budget), its futures with the "
                            "others (the states the others claim removed), the loss between the two and the agents "
                            "that claim its states."),
    "competitive bound": ("term", "how fast an attacker could make the futures collapse",
                          "The collapse rate without attack (κ), the adversarial premium (strongest attacker "
                          "strength over the lateral margin τ*), their sum as the bound under attack, and the "
                          "Chebyshev centre and radius of the box the single-variable constraints leave."),
    "collapse pattern": ("term", "how the information lost per step changes: stable, accelerating, "
                                 "decelerating or terminal",
                         "Compares κ with the step before: more than 0.1 bit more is accelerating, more than 0.1 "
                         "bit less decelerating, a fall to 0 futures terminal, anything else stable."),
    "step": ("term", "t, one point of the timeline, from 0 to the horizon H; not a move",
             "At step t the futures are the states reachable within the budget share B·(1 − t/H), by any number "
             "of moves."),
    "calculation mode": ("term", "how the futures were counted: Discrete, Hybrid, Continuous or Symbolic",
                         "Discrete counts state by state; Hybrid searches with dominance pruning; Continuous "
                         "samples volumes by Monte Carlo; Symbolic estimates by interval propagation after the "
                         "state graph hit its cap."),
    "alerts": ("term", "what the engine warns about, by severity: critical, warning, info",
               "Each alert has a code (quorlin explain CODE), a severity, a message and often a detail."),
    "narrative": ("term", "the engine's own account in five short texts",
                  "A headline, the situation at the start (pre-mortem), how it unfolded (collapse chronicle), "
                  "the outcome (post-mortem) and what to do (intervention), from fixed templates. Where the "
                  "numbers beside a sentence contradict it the page prints ✗ and what they show."),
    "timeline": ("term", "one row per step t = 0 … H",
                 "Each step's futures, goal futures, status and collapse pattern."),
    "point of no return": ("term", "the first step at which no futures remain",
                           "The first t with Ω_t = 0; the timeline marks it. When the per-step counts are scaled "
                           "(more than 500 states), a point of no return at the horizon follows from the "
                           "linear scaling, not from a search."),
    "goal point of no return": ("term", "the first step at which no goal futures remain",
                                "The first t whose goal futures are 0 while counts are searched; with scaled "
                                "counts it is not recorded."),
    "scaled counts": ("term", "per-step counts taken from a straight line, not searched",
                      "When the compiled state graph keeps more than 500 states (outside Continuous mode) the "
                      "engine searches the futures at t=0 only and scales them linearly, Ω_t = round((1 − t/H) "
                      "· Ω_0) with a finite budget; goal futures likewise. A count of 0 at the horizon then "
                      "follows from the scaling."),
    "ε": ("term", "epsilon: the error bound of the figures",
          "0 when the counts are exact; otherwise the relative error the estimate allows (Hybrid 0.05, "
          "Continuous 0.15, Symbolic from its own bound)."),
    "trust": ("term", "how far the figures can be taken at face value",
              "High for exact counts, Medium for estimates (Hybrid before it proved exact, Symbolic), Low for "
              "Monte Carlo estimates, Undecidable when nothing was analysed."),
    "horizon": ("term", "the number of steps the analysis looks ahead; it scales the budget share, not the moves",
                "time.horizon, H: the timeline has steps t = 0 … H, and the budget share B·(1 − t/H) shrinks to 0 at "
                "t = H. The horizon scales that share; it does not bound the number of moves: the futures at step t "
                "are every state reachable within the share, by any number of moves. A goal five moves away is "
                "reachable with a horizon of 2 when the budget pays for five moves."),
    "goal_reached_at": ("term", "set only when the start already meets the goal (Symbolic mode: when the "
                                "estimate first meets it)",
                        "Outside Symbolic mode the report sets goal_reached_at to 0 when the initial state already "
                        "meets every goal condition, and leaves it empty otherwise, also when goal states are "
                        "reached by moves: an empty value does not mean the goal is out of reach (the goal futures "
                        "say that). The page shows it as \"Start meets the goal\". In Symbolic mode it is the first "
                        "step at which the symbolic estimate meets the goal (\"Goal may be reached\")."),
    "proportional estimate": ("term", "goal futures scaled from t=0, not counted",
                              "The goal futures of a step are ceil(Ω_t / Ω_0 · G_0), the goal states found at t=0 "
                              "scaled by the share of futures left, not a count of goal states at that step. On a "
                              "step whose budget share is 0 (t = H with a finite budget) only the moves that cost "
                              "nothing remain, so goal futures there may be above 0 although no goal state is "
                              "reachable within that share; the page marks them."),
    "contradiction": ("term", "✗ marks a sentence or status that the numbers beside it contradict",
                      "The engine writes its narrative and step statuses from fixed rules, and some say more than "
                      "the figures bear out: \"only 0 goal-reaching paths are viable\" beside goal futures above 0, "
                      "\"N futures held across all K steps\" above a timeline that falls, a variable named as a "
                      "constraint that no hard constraint limits, \"goal reachable throughout\" where goal futures "
                      "reach 0, \"System stable\" where futures or goal futures reach 0, \"corridor trap\" where the "
                      "survival policy finds none, status safe on a step where futures fall and narrowing where "
                      "they hold. The summary and the page keep the engine's words and print ✗ beside each, with "
                      "what the numbers show. docs/report.md lists the checks."),
    "status": ("term", "a step's label: collapsed, goal_collapse, critical, safe or narrowing",
               "Read from the step's counts and from the room around the state point: collapsed (no futures), "
               "goal_collapse (no goal futures), critical (pinned against the constraints), safe (the nearest "
               "constraint is farther than the step's thickness and none binds), narrowing (otherwise). Safe and "
               "narrowing measure the margin to the constraints, not the change in futures: a step can be safe "
               "while its futures fall, as the budget share shrinks, and narrowing while they hold."),
    # The page of quorlin watch
    "previous run": ("term", "the run the page of quorlin watch compares the new one with",
                     "The latest earlier save that gave a report. The section \"Since run N\" names what changed "
                     "from it: the verdict, the alerts that appeared, vanished or changed their message, and the "
                     "figures that moved; the chart draws its futures and goal futures faintly under the new "
                     "ones, on axes that hold both runs."),
    "last good report": ("term", "the latest report, shown below a save that cannot run",
                         "When a save has an error that `quorlin check` finds (the engine would refuse it), or "
                         "its run is refused by the memory guard, the page of quorlin watch shows the findings "
                         "or the one-line message first and the report of the latest save that ran below them. "
                         "The watcher goes on; the next good save replaces both."),
    "first answer": ("term", "a study's coarse result from a first sample of its points",
                     "quorlin watch --study first runs a sample of the study's points in its own process and "
                     "shows that page: for a grid, along each varied input a few evenly spaced values with both "
                     "ends (about 36 points in all: 36 for one input, 6 × 6 for two, 3 × 3 × 3 for three, at "
                     "least 2 values per input); for a Latin hypercube its first 36 points. Points far apart run "
                     "first and the sample stops after 0.8 s, so the first answer comes within a second; then "
                     "every point runs on worker processes and the page follows."),
}

ALIASES: Dict[str, str] = {
    "omega": "Ω", "futures": "Ω", "future_width": "Ω", "kappa": "κ", "epsilon": "ε", "eps": "ε",
    "goal_future_width": "goal futures", "goal futures": "goal futures", "pnr": "point of no return",
    "point_of_no_return": "point of no return", "goal_point_of_no_return": "goal point of no return",
    "anisotropy_ratio": "anisotropy", "is_corridor": "corridor", "scaling": "scaled counts",
    "scaled": "scaled counts", "omega_scaling": "scaled counts", "trust_level": "trust",
    "start meets the goal": "goal_reached_at", "goal reached at": "goal_reached_at",
    "goal may be reached": "goal_reached_at", "estimate": "proportional estimate", "\u2717": "contradiction",
    "contradicted": "contradiction", "mark": "contradiction", "time.horizon": "horizon", "H": "horizon",
    "goal lost": "goal_collapse", "futures at t=0": "Ω", "futures over time": "Ω", "goal futures at t=0": "goal futures",
    "final goal count": "goal_omega", "final goal count (goal_omega)": "goal_omega", "error bounds": "ε",
    "bits lost (κ)": "κ", "t": "step", "pattern": "collapse pattern", "collapse_pattern": "collapse pattern",
    "frontier size": "dominance frontier", "best state": "dominance frontier", "its cost": "dominance frontier",
    "its futures": "dominance frontier", "dominance_frontier": "dominance frontier",
    "critical_decisions": "critical decisions", "survival_policy": "survival policy",
    "pareto_analysis": "pareto analysis", "costs reduce to one resource": "pareto analysis",
    "states reachable within every budget": "pareto analysis", "multi_agent_analysis": "multi-agent results",
    "agent": "multi-agent results", "futures alone": "multi-agent results",
    "futures with others": "multi-agent results", "loss": "multi-agent results",
    "interfered by": "multi-agent results", "collapse rate without attack (κ)": "competitive bound",
    "adversarial premium": "competitive bound", "collapse-rate bound under attack": "competitive bound",
    "lateral margin (τ*)": "competitive bound", "chebyshev centre": "competitive bound",
    "chebyshev radius": "competitive bound", "regime": "survival policy", "mode": "calculation mode",
    "calculation_mode": "calculation mode", "is_corridor_trap": "corridor trap", "alert": "alerts",
    "change view": "previous run", "faint": "previous run", "last good": "last good report",
    "first sample": "first answer", "coarse answer": "first answer",
}


def _fold(text: str) -> str:
    return " ".join(text.replace("_", " ").replace("-", " ").split()).casefold()


_INDEX: Dict[str, str] = {}
for _key in ENTRIES:
    _INDEX[_fold(_key)] = _key
for _alias, _target in ALIASES.items():
    _INDEX.setdefault(_fold(_alias), _target)


def lookup(term: str) -> Optional[str]:
    """The table key for ``term`` (any case, ``_`` or ``-`` for spaces, aliases), or None."""
    return _INDEX.get(_fold(term))


def suggest(term: str) -> List[str]:
    """Up to three known terms close to ``term``."""
    import difflib

    names = {_fold(k): k for k in list(ENTRIES) + list(ALIASES)}
    return [names[m] for m in difflib.get_close_matches(_fold(term), list(names), n=3, cutoff=0.6)]


def title_of(term: str) -> str:
    """The one-line meaning of ``term`` (for an ``<abbr title>``), or ''."""
    key = lookup(term)
    return ENTRIES[key][1] if key is not None else ""
