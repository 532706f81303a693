"""What the timeline shows, read from a report's decoded JSON: where futures
and goal futures reach 0, whether the per-step counts were scaled rather
than searched, and the budget's story. The summary and the page both say
these beside the verdict, so neither contradicts the chart.

Works on plain dicts (``Report.raw``), so ``quorlin run`` needs no typed records.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, List, Mapping, Optional, Sequence, Tuple

if TYPE_CHECKING:
    from ..checks.rules import Budget

__all__ = ["SCALING_THRESHOLD", "states_kept", "is_scaled", "first_collapse", "first_goal_zero",
           "verdict_notes", "scaling_note", "budget_lines", "initial_goal_futures", "goal_reached",
           "horizon_note", "zero_share_steps", "ESTIMATE_NOTE", "budget_of", "budget_short"]

#: Above this many states kept (outside Continuous mode) the per-step counts are scaled, not searched.
SCALING_THRESHOLD = 500


def _timeline(data: Mapping[str, Any]) -> Sequence[Mapping[str, Any]]:
    timeline = data.get("timeline")
    return timeline if isinstance(timeline, list) else []


def states_kept(data: Mapping[str, Any]) -> Optional[int]:
    """The number of states the compiled graph kept (evaluated minus pruned), when the report says."""
    log = data.get("strategic_audit_log")
    if not isinstance(log, Mapping):
        return None
    evaluated, pruned = log.get("total_evaluated"), log.get("total_pruned")
    if not isinstance(evaluated, int) or not isinstance(pruned, int):
        return None
    return max(evaluated - pruned, 0)


def is_scaled(data: Mapping[str, Any]) -> bool:
    """True when the per-step counts after t=0 come from linear scaling, not from a search."""
    kept = states_kept(data)
    return (bool(_timeline(data)) and data.get("calculation_mode") != "Continuous"
            and kept is not None and kept > SCALING_THRESHOLD)


def first_collapse(data: Mapping[str, Any]) -> Optional[int]:
    """The first step with no futures."""
    for step in _timeline(data):
        if step.get("future_width") == 0:
            return int(step["t"])
    return None


def first_goal_zero(data: Mapping[str, Any]) -> Optional[int]:
    """The first step whose goal futures are 0 while futures remain."""
    for step in _timeline(data):
        if step.get("goal_future_width") == 0 and step.get("future_width", 0) > 0:
            return int(step["t"])
    return None


def initial_goal_futures(data: Mapping[str, Any]) -> Optional[int]:
    timeline = _timeline(data)
    return int(timeline[0]["goal_future_width"]) if timeline else None


def verdict_notes(data: Mapping[str, Any]) -> List[str]:
    """What the timeline shows that the verdict does not say, as one clause,
    e.g. ["but goal futures reach 0 at t=7 and futures at t=12"]; [] when nothing."""
    verdict = data.get("verdict")
    if verdict in ("invalid_schema", "error", "impossible") or not _timeline(data):
        return []
    parts = []
    goal_zero = first_goal_zero(data)
    if verdict == "possible" and goal_zero is not None:
        parts.append(f"goal futures reach 0 at t={goal_zero}")
    collapse = first_collapse(data)
    if collapse is not None:
        parts.append(f"futures at t={collapse}" if parts else f"futures reach 0 at t={collapse}")
    if not parts:
        return []
    scaled = " (scaled counts, not searched)" if is_scaled(data) else ""
    return ["but " + " and ".join(parts) + scaled]


def scaling_note(data: Mapping[str, Any]) -> Optional[str]:
    """The sentence that says the per-step counts are scaled, when they are."""
    if not is_scaled(data):
        return None
    kept = states_kept(data)
    return (f"Per-step counts are scaled, not searched: the state graph keeps {kept} states (more than "
            f"{SCALING_THRESHOLD}), so only t=0 is computed (searched, or estimated in Symbolic mode); "
            "with a finite budget the futures at step t are "
            "round((1 \u2212 t/H) \u00b7 futures at t=0) and goal futures likewise. A point of no return "
            "among them follows from this scaling, not from a search.")


def _amount(value: float) -> str:
    if not math.isfinite(value):
        return "unlimited" if value > 0 else "not a number"
    return str(int(value)) if value.is_integer() else f"{value:.4g}"


def budget_lines(budget: "Budget") -> List[str]:
    """The budget, where it comes from, how it shrinks and whose costs it limits, as sentences."""
    b = budget.value
    origin = {
        "given": "given with --budget",
        "charged": f"from `{budget.resource}`, the largest initial amount among the resources actions charge",
        "first": f"the initial amount of `{budget.resource}`, the first resource by name "
                 "(no resource that actions charge starts above 0)",
        "none": "no resources, so nothing limits the futures",
    }.get(budget.origin, budget.origin)
    lines = [f"{_amount(b)} ({origin})"]
    h = budget.horizon
    if math.isfinite(b) and h is not None and h > 0:
        middle = int(h // 2)
        lines.append(f"shrinks as B\u00b7(1 \u2212 t/H) over the horizon H={_amount(h)}: {_amount(b)} at t=0, "
                     f"{_amount(b * (1 - middle / h))} at t={middle}, 0 at t={_amount(h)}")
    others = sorted({r for r in budget.charged.values() if r != budget.primary})
    limits = f"limits the costs of `{budget.primary}`"
    if budget.primary == "default":
        limits = "limits each action's first cost entry (the scenario has no resources)"
    elif others:
        names = budget.actions
        named = [f"`{names[i]}` in `{r}`" if i < len(names) else f"action {i} in `{r}`"
                 for i, r in sorted(budget.charged.items()) if r != budget.primary]
        limits += f"; actions without a `{budget.primary}` cost are charged their first cost: " + ", ".join(named)
    lines.append(limits)
    return lines


def goal_reached(data: Mapping[str, Any]) -> Tuple[str, str, str]:
    """(label, value, meaning) under which the summary and the page show ``goal_reached_at``.

    Outside Symbolic mode it is set (to 0) only when the start already meets
    every goal condition, so "none" there says nothing about the goal being
    reachable by moves; in Symbolic mode it is the first step at which the
    symbolic estimate meets the goal.
    """
    value = data.get("goal_reached_at")
    if data.get("calculation_mode") == "Symbolic":
        return ("Goal may be reached", "never" if value is None else f"from t={value}",
                "goal_reached_at: the first step at which the symbolic estimate meets the goal")
    return ("Start meets the goal", "no" if value is None else "yes",
            "goal_reached_at " + ("none" if value is None else f"t={value}")
            + ": set only when the start already meets every goal condition")


def _horizon(data: Mapping[str, Any], budget: Optional["Budget"]) -> Optional[float]:
    if budget is not None and budget.horizon is not None:
        return budget.horizon
    timeline = _timeline(data)
    return float(timeline[-1]["t"]) if timeline else None


def horizon_note(data: Mapping[str, Any], budget: Optional["Budget"] = None) -> Optional[str]:
    """What the horizon does, as one sentence (None without a timeline)."""
    h = _horizon(data, budget)
    if h is None or not _timeline(data):
        return None
    if budget is not None and budget.value == math.inf:
        return (f"H={_amount(h)} sets the number of steps; the budget is unlimited, so every step has the same "
                "futures and nothing bounds the number of moves")
    return (f"H={_amount(h)} scales the budget share B\u00b7(1 \u2212 t/H); it does not bound the number of "
            "moves: the futures at a step are the states reachable within its share, by any number of moves")


#: What the page and the summary say beside goal futures on a step whose budget share is 0.
ESTIMATE_NOTE = ("a proportional estimate, ceil(\u03a9_t / \u03a9_0 \u00b7 G_0), not a count of goal states: "
                 "with a budget share of 0 only the moves that cost nothing remain")


def zero_share_steps(data: Mapping[str, Any], budget: Optional["Budget"]) -> List[int]:
    """The steps whose budget share B·(1 − t/H) is 0 (a finite budget at t ≥ H > 0); [] when the budget is unknown."""
    if budget is None or not math.isfinite(budget.value):
        return []
    h = _horizon(data, budget)
    if h is None or h <= 0:
        return []
    return [int(s["t"]) for s in _timeline(data) if s["t"] >= h]


def budget_of(scenario: Mapping[str, Any], given: Optional[float] = None) -> "Budget":
    """The budget a run of ``scenario`` (decoded) uses, resolved the way the engine resolves it."""
    from ..checks.rules import resolve_budget

    return resolve_budget(scenario, given)


def budget_short(budget: "Budget") -> str:
    """The budget in a few words: "10 (from `fuel`)", "8 (given)", "unlimited (no resources)"."""
    origin = {"given": "given", "none": "no resources"}.get(budget.origin, f"from `{budget.resource}`")
    return f"{_amount(budget.value)} ({origin})"
