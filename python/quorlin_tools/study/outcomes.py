"""The outcome columns that answer the questions a study is asked, drawn from a
report and the scenario that produced it.

* ``goal_in_every_budget``: some state reached with every resource's costs
  along the way within that resource's own ``initial`` amount meets every
  goal condition; the budget given to the run plays no part. With two or
  more resources the report's Pareto part lists exactly those states; with
  one, it is whether goal futures at t=0 are above 0 in a run whose budget
  is that resource's ``initial``. None (with a reason) when it cannot be
  told: no resource, a refused variant, a capped state graph that lists no
  goal state, or a run that ends before its timeline even without a budget.
* ``goal_lost_at``: the first step whose goal futures are 0 (0 when the run
  ends before its timeline because no goal state is reachable at the start);
  ``horizon``: the scenario's ``time.horizon``.
* ``counts``: how the per-step figures were obtained: ``searched``,
  ``scaled`` (more than 500 states kept outside Continuous mode) or
  ``estimated`` (Continuous and Symbolic modes).
* ``budget_used`` and ``budget_source``: the budget B of the run and where it
  came from (``given``, or the resource whose ``initial`` it is; ``none``
  without resources, when B is unlimited and ``budget_used`` is None).
* User outcomes: a path into the report (``timeline[-1].future_width``,
  ``timeline[*].goal_future_width``) or, from Python, a function of the
  decoded report.

Nothing here imports the engine: a second run, when one is needed, goes
through the ``rerun`` function the caller passes.
"""

from __future__ import annotations

import json
import math
import re
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union

from ..checks.rules import Budget
from ..run import facts

__all__ = ["GoalAnswer", "goal_in_every_budget", "goal_lost_at", "horizon_of", "counts_kind", "budget_columns",
           "ReportPath", "parse_report_path", "OutcomeError", "meets_goal", "state_values"]

#: A second run of the same scenario with another budget argument: decoded report, or None when refused.
#: With ``whole=False`` a report whose timeline is not empty may come back with its first step only.
Rerun = Callable[[Optional[float], bool], Optional[Mapping[str, Any]]]
#: (answer, why it is None); the reason is None when there is an answer.
GoalAnswer = Tuple[Optional[bool], Optional[str]]

_EQ_TOLERANCE = 1e-6


# ---------------------------------------------------------------------------
# The goal within every resource's own amount.


def state_values(key: str) -> Dict[str, Optional[float]]:
    """The numbers of a state key (``name:1.0000|other:true``); a value that is not a number reads as None."""
    values: Dict[str, Optional[float]] = {}
    for entry in key.split("|") if key else ():
        name, _, text = entry.partition(":")
        try:
            number: Optional[float] = float(text)
        except ValueError:
            number = None
        values[name] = number if number is not None and math.isfinite(number) else None
    return values


def _holds(x: Optional[float], operator: Any, value: Any) -> bool:
    if x is None or isinstance(value, bool) or not isinstance(value, (int, float)):
        return False
    c = float(value)
    if operator == "eq":
        return abs(x - c) < _EQ_TOLERANCE
    if operator == "gt":
        return x > c
    if operator == "lt":
        return x < c
    if operator == "gte":
        return x >= c
    if operator == "lte":
        return x <= c
    return False


def _conditions(scenario: Mapping[str, Any]) -> List[Mapping[str, Any]]:
    goal = scenario.get("goal")
    conditions = goal.get("conditions") if isinstance(goal, Mapping) else None
    return [c for c in conditions if isinstance(c, Mapping)] if isinstance(conditions, list) else []


def meets_goal(values: Mapping[str, Optional[float]], conditions: Sequence[Mapping[str, Any]]) -> bool:
    """Every goal condition holds, by the engine's rules (eq within 1e-6; a missing or non-number value fails).

    A goal without conditions is met by no state, as in the engine.
    """
    return bool(conditions) and all(
        _holds(values.get(str(c.get("variable"))), c.get("operator"), c.get("value")) for c in conditions)


def _resources(scenario: Mapping[str, Any]) -> Dict[str, Any]:
    resources = scenario.get("resources")
    return {k: v for k, v in resources.items() if isinstance(v, Mapping)} if isinstance(resources, Mapping) else {}


def _capped(report: Mapping[str, Any]) -> bool:
    return report.get("calculation_mode") == "Symbolic" or bool(report.get("capacity_overflow"))


def _from_pareto(report: Mapping[str, Any], conditions: Sequence[Mapping[str, Any]]) -> GoalAnswer:
    pareto = report.get("pareto_analysis")
    states = pareto.get("reachable_states") if isinstance(pareto, Mapping) else None
    if not isinstance(states, list):
        return None, "the report has no Pareto analysis"
    if any(meets_goal(state_values(str(key)), conditions) for key in states):
        return True, None
    if _capped(report):
        return None, "the state graph was capped, so the states within every budget are not all listed"
    return False, None


def goal_in_every_budget(scenario: Mapping[str, Any], report: Mapping[str, Any], budget: Budget,
                         rerun: Rerun) -> GoalAnswer:
    """Whether the goal is reachable with every resource within its own ``initial`` amount.

    ``report`` is the run's decoded report and ``budget`` how its budget was
    resolved; ``rerun(b, whole)`` runs the same scenario with budget argument
    ``b`` (``math.inf`` for none), at most once, and only when the run itself
    cannot answer.
    """
    resources = _resources(scenario)
    if not resources:
        return None, "the scenario has no resource"
    conditions = _conditions(scenario)
    if len(resources) >= 2:
        if isinstance(report.get("pareto_analysis"), Mapping):
            return _from_pareto(report, conditions)
        again = rerun(math.inf, True)
        if again is not None and isinstance(again.get("pareto_analysis"), Mapping):
            return _from_pareto(again, conditions)
        return None, ("the run ends before its timeline even with an unbounded budget (no goal state is "
                      "reachable in the first step's view), so the states within every budget are not listed")
    (name, resource), = resources.items()
    initial = resource.get("initial")
    if isinstance(initial, bool) or not isinstance(initial, (int, float)) or not math.isfinite(initial):
        return None, f"`{name}` has no finite initial amount"
    if budget.origin != "given" and budget.resource == name:
        own: Optional[Mapping[str, Any]] = report
    else:
        known = _known_by_monotony(report, budget.value, float(initial))
        if known is not None:
            return known, None
        own = rerun(float(initial), False)
    if own is None:
        return None, f"the run with budget {initial:g} (`{name}`'s initial amount) was refused"
    timeline = own.get("timeline")
    if not isinstance(timeline, list) or not timeline:
        # The run ended early: the goal is not reachable within that budget.
        return (False, None) if own.get("verdict") not in ("invalid_schema", "error") else (
            None, "the run with the resource's own amount was refused")
    first = timeline[0].get("goal_future_width")
    return (isinstance(first, (int, float)) and first > 0), None


def _known_by_monotony(report: Mapping[str, Any], given: float, initial: float) -> Optional[bool]:
    """The answer a run with budget ``given`` already gives for a budget ``initial``, when it does.

    Costs are never negative, so a larger budget reaches every state a
    smaller one reaches: goal futures at t=0 in a searched (or scaled) run
    with ``given`` <= ``initial`` mean the goal is reachable within
    ``initial`` too, and none with ``given`` >= ``initial`` mean it is not.
    Estimated counts (Continuous, Symbolic) carry no such guarantee.
    """
    if report.get("verdict") in ("invalid_schema", "error") or counts_kind(report) == "estimated":
        return None
    timeline = report.get("timeline") or ()
    first = timeline[0].get("goal_future_width") if timeline else 0
    if not isinstance(first, (int, float)) or isinstance(first, bool):
        return None
    if first > 0 and given <= initial:
        return True
    if first == 0 and given >= initial:
        return False
    return None


# ---------------------------------------------------------------------------
# The timeline's columns.


def goal_lost_at(report: Mapping[str, Any]) -> Optional[int]:
    """The first step whose goal futures are 0; None when they never are.

    A run that ends before its timeline because no goal state is reachable at
    the start has goal futures 0 from the first step: 0. A refused variant: None.
    """
    timeline = report.get("timeline") or ()
    if not timeline:
        return None if report.get("verdict") in ("invalid_schema", "error") else 0
    for step in timeline:
        if step.get("goal_future_width") == 0:
            return int(step["t"])
    return None


def horizon_of(scenario: Mapping[str, Any]) -> Optional[int]:
    """The scenario's ``time.horizon`` as a whole number of steps (None when it has none)."""
    time = scenario.get("time")
    horizon = time.get("horizon") if isinstance(time, Mapping) else None
    if isinstance(horizon, bool) or not isinstance(horizon, (int, float)) or not math.isfinite(horizon):
        return None
    return int(horizon)


def counts_kind(report: Mapping[str, Any]) -> Optional[str]:
    """``searched``, ``scaled`` or ``estimated``: how the per-step figures were obtained (None without a timeline)."""
    if not report.get("timeline"):
        return None
    if report.get("calculation_mode") in ("Continuous", "Symbolic"):
        return "estimated"
    return "scaled" if facts.is_scaled(report) else "searched"


def budget_columns(budget: Budget) -> Tuple[Optional[float], str]:
    """(``budget_used``, ``budget_source``)."""
    if budget.origin == "given":
        return budget.value, "given"
    if budget.origin == "none" or budget.resource is None:
        return None, "none"
    return (budget.value if math.isfinite(budget.value) else None), budget.resource


# ---------------------------------------------------------------------------
# User outcomes: paths into the report.


class OutcomeError(ValueError):
    """An outcome definition that cannot be used: says which and why."""


Step = Union[str, int, None]  # a member, an index (negative from the end), or None for every item
_PATH_TOKEN = re.compile(r"\.?([A-Za-z_][A-Za-z0-9_]*)|\[(-?\d+|\*)\]")
_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")


class ReportPath:
    """A path into the report, such as ``timeline[-1].future_width`` or ``timeline[*].goal_future_width``."""

    def __init__(self, text: str, steps: Sequence[Step]) -> None:
        self.text = text
        self.steps = tuple(steps)

    def __call__(self, report: Any) -> Any:
        """The value at the path, None where the report has none; lists and objects come back as JSON text."""
        value = _walk(report, self.steps)
        if isinstance(value, (list, dict)):
            return json.dumps(value, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
        if isinstance(value, float) and not math.isfinite(value):
            return None
        return value

    def __repr__(self) -> str:
        return f"ReportPath({self.text!r})"


def _walk(value: Any, steps: Sequence[Step]) -> Any:
    for i, step in enumerate(steps):
        if step is None:
            if not isinstance(value, list):
                return None
            return [_walk(item, steps[i + 1:]) for item in value]
        if isinstance(step, int):
            if not isinstance(value, list) or not -len(value) <= step < len(value):
                return None
            value = value[step]
        else:
            if not isinstance(value, Mapping) or step not in value:
                return None
            value = value[step]
    return value


def parse_report_path(text: str) -> ReportPath:
    """Reads ``a.b[0].c``, ``timeline[-1].x`` and ``timeline[*].x``; ``OutcomeError`` says where it stops."""
    steps: List[Step] = []
    position = 0
    while position < len(text):
        match = _PATH_TOKEN.match(text, position)
        if match is None or (position == 0 and text.startswith(".")):
            raise OutcomeError(f"{text!r}: cannot read the path at character {position + 1} "
                               "(write members with dots and items as [0], [-1] or [*])")
        if match.group(1) is not None:
            steps.append(match.group(1))
        else:
            steps.append(None if match.group(2) == "*" else int(match.group(2)))
        position = match.end()
    if not steps or not isinstance(steps[0], str):
        raise OutcomeError(f"{text!r}: a path starts with a member of the report, e.g. timeline[-1].future_width")
    return ReportPath(text, steps)


def check_outcome_name(name: str, taken: Sequence[str]) -> None:
    if not _NAME.match(name):
        raise OutcomeError(f"outcome name {name!r}: use letters, digits and _ (not starting with a digit)")
    if name in taken:
        raise OutcomeError(f"outcome name {name!r} is already a column; choose another")
