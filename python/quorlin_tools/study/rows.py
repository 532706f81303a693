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
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

__all__ = ["OUTCOME_COLUMNS", "StudyRow", "outcome_of_report", "run_point", "columns"]

#: The outcome columns, after ``point`` and the varied inputs.
OUTCOME_COLUMNS: Tuple[str, ...] = (
    "verdict", "calculation_mode", "trust_level", "initial_futures", "final_futures", "goal_omega",
    "point_of_no_return", "goal_point_of_no_return", "goal_reached_at", "critical_alerts", "warning_alerts",
    "error", "elapsed_ms",
)

#: Outcome of one run, in the order of OUTCOME_COLUMNS.
Outcome = Tuple[Any, ...]


def columns(paths: Sequence[str]) -> List[str]:
    """Every column of a study varying ``paths``, in order."""
    return ["point", *paths, *OUTCOME_COLUMNS]


class StudyRow:
    """The outcome of one point.

    ``inputs`` maps each varied path to its value at this point (in the
    definition's order); the other attributes are the outcome columns. A
    variant the engine refuses has ``error`` set (its message); when it was
    refused before any report (the local limits), the report columns are None.
    """

    __slots__ = ("point", "inputs") + OUTCOME_COLUMNS

    point: int
    inputs: Dict[str, Any]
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
    error: Optional[str]
    elapsed_ms: Optional[float]

    def __init__(self, point: int, inputs: Mapping[str, Any], outcome: Sequence[Any]) -> None:
        self.point = point
        self.inputs = dict(inputs)
        for name, value in zip(OUTCOME_COLUMNS, outcome):
            setattr(self, name, value)

    @property
    def outcome(self) -> Outcome:
        """The outcome columns as a tuple, in column order."""
        return tuple(getattr(self, name) for name in OUTCOME_COLUMNS)

    def as_dict(self) -> Dict[str, Any]:
        """Every column -> value, in column order (the inputs under their paths)."""
        out: Dict[str, Any] = {"point": self.point}
        out.update(self.inputs)
        out.update(zip(OUTCOME_COLUMNS, self.outcome))
        return out

    def values(self) -> List[Any]:
        return list(self.as_dict().values())

    def same_outcome(self, other: "StudyRow") -> bool:
        """Equal in every column except ``elapsed_ms`` (the one that depends on the machine)."""
        return (self.point, self.inputs, self.outcome[:-1]) == (other.point, other.inputs, other.outcome[:-1])

    def __eq__(self, other: object) -> bool:
        return isinstance(other, StudyRow) and self.as_dict() == other.as_dict()

    def __repr__(self) -> str:
        inner = ", ".join(f"{k}={v!r}" for k, v in self.as_dict().items())
        return f"StudyRow({inner})"


def outcome_of_report(report: Mapping[str, Any], elapsed_ms: Optional[float]) -> Outcome:
    """The outcome columns of one decoded report."""
    timeline = report.get("timeline") or []
    severities = [a.get("severity") for a in report.get("alerts") or []]
    verdict = report.get("verdict")
    error = report.get("recommendation") if verdict in ("invalid_schema", "error") else None
    return (verdict, report.get("calculation_mode"), report.get("trust_level"),
            timeline[0]["future_width"] if timeline else None,
            timeline[-1]["future_width"] if timeline else None,
            report.get("goal_omega"), report.get("point_of_no_return"), report.get("goal_point_of_no_return"),
            report.get("goal_reached_at"), severities.count("critical"), severities.count("warning"),
            error, elapsed_ms)


def refused(message: str, elapsed_ms: Optional[float]) -> Outcome:
    """The outcome of a variant refused before any report: only ``error`` and ``elapsed_ms`` are set."""
    return (None,) * 11 + (message, elapsed_ms)


def run_point(scenario_text: str, budget: Optional[float]) -> Outcome:
    """Runs the engine once and keeps the outcome; a refused variant is an outcome with its error."""
    import quorlin

    start = time.perf_counter()
    try:
        text = quorlin.simulate_local(scenario_text, budget)
    except (ValueError, RuntimeError) as exc:
        return refused(str(exc), _ms(start))
    elapsed = _ms(start)
    return outcome_of_report(json.loads(text), elapsed)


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
