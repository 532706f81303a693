"""One outcome row per point, and how it is drawn from a report.

The columns, in order: ``point``, one column per varied path (named by the
path), then ``OUTCOME_COLUMNS``. Everything but ``elapsed_ms`` is a pure
function of the rewritten scenario, so a row can be reproduced by hand with
``quorlin study show FILE POINT --report``.
"""

from __future__ import annotations

import json
import math
import time
from typing import Any, Callable, Dict, FrozenSet, List, Mapping, Optional, Sequence, Tuple

from . import outcomes

__all__ = ["OUTCOME_COLUMNS", "BOOL_COLUMNS", "StudyRow", "Point", "Checks", "outcome_of_report", "run_point",
           "columns"]

#: The outcome columns, after ``point`` and the varied inputs (and before the study's own outcomes).
OUTCOME_COLUMNS: Tuple[str, ...] = (
    "verdict", "calculation_mode", "trust_level", "initial_futures", "final_futures", "goal_omega",
    "point_of_no_return", "goal_point_of_no_return", "goal_reached_at", "critical_alerts", "warning_alerts",
    "goal_in_every_budget", "goal_lost_at", "horizon", "counts", "budget_used", "budget_source",
    "warnings", "warning_rules", "note", "error", "elapsed_ms",
)
#: Columns that hold true or false (SQLite keeps them as 1 and 0).
BOOL_COLUMNS = frozenset({"goal_in_every_budget"})

#: Outcome of one run: the values of OUTCOME_COLUMNS in order, then the study's own outcomes.
Outcome = Tuple[Any, ...]
#: A study's own outcomes: (name, function of the decoded report).
Extra = Sequence[Tuple[str, Callable[[Mapping[str, Any]], Any]]]


def columns(paths: Sequence[str], extra: Sequence[str] = ()) -> List[str]:
    """Every column of a study varying ``paths`` with its own outcomes ``extra``, in order."""
    return ["point", *paths, *OUTCOME_COLUMNS, *extra]


class StudyRow:
    """The outcome of one point.

    ``inputs`` maps each varied path to its value at this point (in the
    definition's order); the other attributes are the outcome columns, and
    ``outcomes`` maps the study's own outcomes (``--outcome``) to their
    values. A variant the engine refuses has ``error`` set (its message);
    when it was refused before any report (the local limits), the report
    columns are None.
    """

    __slots__ = ("point", "inputs", "outcomes") + OUTCOME_COLUMNS

    point: int
    inputs: Dict[str, Any]
    outcomes: Dict[str, Any]
    verdict: Optional[str]
    calculation_mode: Optional[str]
    trust_level: Optional[str]
    initial_futures: Optional[int]
    final_futures: Optional[int]
    goal_omega: Optional[int]
    point_of_no_return: Optional[int]
    goal_point_of_no_return: Optional[int]
    goal_reached_at: Optional[int]
    critical_alerts: Optional[int]
    warning_alerts: Optional[int]
    goal_in_every_budget: Optional[bool]
    goal_lost_at: Optional[int]
    horizon: Optional[int]
    counts: Optional[str]
    budget_used: Optional[float]
    budget_source: Optional[str]
    warnings: Optional[int]
    warning_rules: Optional[str]
    note: Optional[str]
    error: Optional[str]
    elapsed_ms: Optional[float]

    def __init__(self, point: int, inputs: Mapping[str, Any], outcome: Sequence[Any],
                 extra: Sequence[str] = ()) -> None:
        self.point = point
        self.inputs = dict(inputs)
        for name, value in zip(OUTCOME_COLUMNS, outcome):
            setattr(self, name, bool(value) if name in BOOL_COLUMNS and value is not None else value)
        for name in OUTCOME_COLUMNS[len(outcome):]:
            setattr(self, name, None)  # a study file written before the column existed
        self.outcomes = dict(zip(extra, outcome[len(OUTCOME_COLUMNS):]))

    @property
    def outcome(self) -> Outcome:
        """The outcome columns as a tuple, in column order (the study's own outcomes last)."""
        return tuple(getattr(self, name) for name in OUTCOME_COLUMNS) + tuple(self.outcomes.values())

    def as_dict(self) -> Dict[str, Any]:
        """Every column -> value, in column order (the inputs under their paths)."""
        out: Dict[str, Any] = {"point": self.point}
        out.update(self.inputs)
        out.update((name, getattr(self, name)) for name in OUTCOME_COLUMNS)
        out.update(self.outcomes)
        return out

    def values(self) -> List[Any]:
        return list(self.as_dict().values())

    def same_outcome(self, other: "StudyRow") -> bool:
        """Equal in every column except ``elapsed_ms`` (the one that depends on the machine)."""
        mine, theirs = self.as_dict(), other.as_dict()
        mine.pop("elapsed_ms")
        theirs.pop("elapsed_ms")
        return mine == theirs

    def __eq__(self, other: object) -> bool:
        return isinstance(other, StudyRow) and self.as_dict() == other.as_dict()

    def __repr__(self) -> str:
        inner = ", ".join(f"{k}={v!r}" for k, v in self.as_dict().items())
        return f"StudyRow({inner})"


_INDEX = {name: i for i, name in enumerate(OUTCOME_COLUMNS)}


def _outcome(values: Mapping[str, Any], extra: Sequence[Any] = ()) -> Outcome:
    return tuple(values.get(name) for name in OUTCOME_COLUMNS) + tuple(extra)


def outcome_of_report(report: Mapping[str, Any], elapsed_ms: Optional[float]) -> Outcome:
    """The columns that the report alone gives (the rest stay None; see ``Point.outcome``)."""
    return _outcome(_report_columns(report, elapsed_ms))


def _report_columns(report: Mapping[str, Any], elapsed_ms: Optional[float]) -> Dict[str, Any]:
    timeline = report.get("timeline") or []
    severities = [a.get("severity") for a in report.get("alerts") or []]
    verdict = report.get("verdict")
    return {
        "verdict": verdict, "calculation_mode": report.get("calculation_mode"),
        "trust_level": report.get("trust_level"),
        "initial_futures": timeline[0]["future_width"] if timeline else None,
        "final_futures": timeline[-1]["future_width"] if timeline else None,
        "goal_omega": report.get("goal_omega"), "point_of_no_return": report.get("point_of_no_return"),
        "goal_point_of_no_return": report.get("goal_point_of_no_return"),
        "goal_reached_at": report.get("goal_reached_at"),
        "critical_alerts": severities.count("critical"), "warning_alerts": severities.count("warning"),
        "goal_lost_at": outcomes.goal_lost_at(report),
        "counts": outcomes.counts_kind(report),
        "error": report.get("recommendation") if verdict in ("invalid_schema", "error") else None,
        "elapsed_ms": elapsed_ms,
    }


def refused(message: str, elapsed_ms: Optional[float], extra: int = 0) -> Outcome:
    """The outcome of a variant refused before any report: only ``error`` and ``elapsed_ms`` are set."""
    return _outcome({"error": message, "elapsed_ms": elapsed_ms}, (None,) * extra)


class Point:
    """What the study knows of one point before it runs: its scenario, decoded and as text, and its budget."""

    __slots__ = ("document", "text", "budget")

    def __init__(self, document: Mapping[str, Any], text: str, budget: Optional[float]) -> None:
        self.document, self.text, self.budget = document, text, budget


class Checks:
    """What depends on a point's scenario alone (its checks, its resolved budget, ``goal_in_every_budget``),
    kept for the points whose scenario is the same and only their budget differs."""

    def __init__(self, base: Optional[Mapping[str, Any]] = None, varied: Sequence[str] = (),
                 most: int = 4096) -> None:
        """``base`` is the study's scenario and ``varied`` its varied paths: the rules that read no varied
        part then run once, on the base. Without them every rule runs for every point."""
        self._seen: Dict[Any, Tuple[int, Optional[str], Any]] = {}
        self._base = base
        self._only: Optional[FrozenSet[str]] = None
        self._kept: List[Any] = []  # the base's findings of the rules that run once
        if base is not None:
            from ..checks.rules import check_document, rules_reading
            from .definition import BUDGET, parse_path

            self._only = rules_reading([tuple(str(step) for step in parse_path(path) if isinstance(step, str))
                                        for path in varied if path != BUDGET])
            everything, _ = check_document(base)
            self._kept = [f for f in everything if f.rule not in self._only]
        self._goals: Dict[Any, "outcomes.GoalAnswer"] = {}
        self._memo: Dict[Any, Any] = {}  # the scenario's parts that the points share, read once
        self._most = most

    def goal_answer(self, key: Any, answer: Callable[[], "outcomes.GoalAnswer"]) -> "outcomes.GoalAnswer":
        """``goal_in_every_budget`` depends on the scenario alone, not on the budget given: kept per scenario
        (under its text, or anything that tells scenarios apart as their texts do)."""
        found = self._goals.get(key)
        if found is None:
            found = answer()
            if len(self._goals) >= self._most:
                self._goals.clear()
            self._goals[key] = found
        return found

    def has_goal_answer(self, key: Any) -> bool:
        return key in self._goals

    def __call__(self, point: Point) -> Tuple[int, Optional[str], Any]:
        """(how many warnings and errors, their rules joined with commas, the resolved budget without --budget)."""
        return self.of(point.text, lambda: point.document)

    def of(self, key: Any, document: Callable[[], Mapping[str, Any]]) -> Tuple[int, Optional[str], Any]:
        """The same for the scenario ``document()``, kept under ``key`` (its text, or anything that tells
        scenarios apart as their texts do)."""
        found = self._seen.get(key)
        if found is None:
            from ..checks.rules import ERROR, WARNING, check_document, without_followers

            if len(self._memo) > 20 * self._most:
                self._memo.clear()
            findings, budget = check_document(document(), self._memo, self._only)
            if self._kept:
                findings = without_followers(self._kept + findings)
            flagged = [f for f in findings if f.severity in (ERROR, WARNING)]
            rules = ",".join(sorted({f.rule for f in flagged})) or None
            found = (len(flagged), rules, budget)
            if len(self._seen) >= self._most:
                self._seen.clear()
            self._seen[key] = found
        return found


def run_point(point: Point, checks: Optional[Checks] = None, extra: Extra = ()) -> Outcome:
    """Runs the engine on one point and draws every outcome column; a refused variant is an outcome with its error."""
    import quorlin

    from ..checks.rules import Budget

    checks = checks or Checks()
    warnings, rules, resolved = checks(point)
    budget: Budget = resolved if point.budget is None else resolved._replace(value=point.budget, origin="given",
                                                                            resource=None)
    used, source = outcomes.budget_columns(budget)
    start = time.perf_counter()
    try:
        text = quorlin.simulate_local(point.text, point.budget)
    except (ValueError, RuntimeError) as exc:
        values: Dict[str, Any] = {"error": str(exc), "elapsed_ms": _ms(start)}
        values.update(warnings=warnings, warning_rules=rules, budget_used=used, budget_source=source,
                      horizon=outcomes.horizon_of(point.document))
        return _outcome(values, (None,) * len(extra))
    elapsed = _ms(start)
    report = json.loads(text)
    values = _report_columns(report, elapsed)
    values.update(warnings=warnings, warning_rules=rules, budget_used=used, budget_source=source,
                  horizon=outcomes.horizon_of(point.document))
    if values["error"] is None:
        def rerun(other: Optional[float], whole: bool) -> Optional[Mapping[str, Any]]:
            try:
                text = quorlin.simulate_local(point.text, other)
            except (ValueError, RuntimeError):
                return None
            again: Mapping[str, Any] = json.loads(text) if whole else _first_step(text)
            return again

        answer, why = checks.goal_answer(point.text, lambda: outcomes.goal_in_every_budget(
            point.document, report, budget, rerun))
        values.update(goal_in_every_budget=answer, note=why)
    return _outcome(values, [_extra(function, report) for _, function in extra])


_DECODER = json.JSONDecoder()
_TIMELINE = '{"timeline":['


def _first_step(text: str) -> Mapping[str, Any]:
    """The report with its first timeline step only, when it has one (the report opens with its timeline)."""
    if text.startswith(_TIMELINE) and not text.startswith("]", len(_TIMELINE)):
        step, _ = _DECODER.raw_decode(text, len(_TIMELINE))
        return {"timeline": [step]}
    decoded: Mapping[str, Any] = json.loads(text)
    return decoded


def _extra(function: Callable[[Mapping[str, Any]], Any], report: Mapping[str, Any]) -> Any:
    value = function(report)
    if isinstance(value, (list, dict)):
        return json.dumps(value, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


def _ms(start: float) -> float:
    return round((time.perf_counter() - start) * 1000.0, 3)


def csv_value(value: Any) -> Any:
    """How a value is written in CSV: empty for None, JSON for texts that would be ambiguous."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float) and value.is_integer() and math.isfinite(value):
        return repr(value)
    if isinstance(value, (dict, list)):
        return json.dumps(value)
    return value
