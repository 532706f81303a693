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
                  "The step's futures count is 0: no state is reachable within the budget share of this step."),
    "goal_collapse": ("status", "futures remain, but none of them meets the goal",
                      "The step still has futures, yet its goal futures are 0."),
    "critical": ("status", "the state point is pinned against the constraints",
                 "No free direction remains (local dimension 0), or the feasible region around the point is a "
                 "narrow corridor (anisotropy above 50) with nearly every constraint active."),
    "safe": ("status", "comfortably inside every constraint",
             "The distance to the nearest constraint exceeds the step's thickness and no constraint is active."),
    "narrowing": ("status", "futures remain, but the margins are shrinking",
                  "Every step that is neither collapsed, goal_collapse, critical nor safe."),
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
    "corridor": ("term", "a step whose feasible region is a thin corridor",
                 "A step whose anisotropy exceeds 10: the state can move freely along one direction but hardly "
                 "across it, so a small push sideways breaks a constraint."),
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
    "horizon": ("term", "the number of steps the analysis looks ahead",
                "time.horizon, H: the timeline has steps t = 0 … H, and the budget share shrinks to 0 at t = H."),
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
