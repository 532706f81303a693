"""Two runs side by side: the inputs that differ, the headline fields of both,
the first timeline step where they part, and the alerts that appear, vanish
or change from A to B."""

from __future__ import annotations

import dataclasses
import json
import re
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple

from ..run import facts

if TYPE_CHECKING:
    from ..run.records import Alert, Report, RunInput

__all__ = ["Side", "Comparison", "InputDifference", "ABSENT", "compare_reports", "compare_sides",
           "input_differences", "alert_subject", "format_comparison", "value_text"]


@dataclasses.dataclass(frozen=True)
class Side:
    """One run: its label, its report and what it was made from (None for a report read from its JSON)."""

    label: str
    report: "Report"
    run_input: Optional["RunInput"] = None

    @property
    def known_input(self) -> Optional["RunInput"]:
        return self.run_input if self.run_input is not None else self.report.run_input


class _Absent:
    def __repr__(self) -> str:
        return "ABSENT"


#: The value of a path that one scenario does not have.
ABSENT: Any = _Absent()


@dataclasses.dataclass(frozen=True)
class InputDifference:
    path: str    # a JSON path as `quorlin check` prints it (actions[1].cost.fuel), or "budget"
    a: Any       # the value in A (ABSENT when A does not have the path)
    b: Any


@dataclasses.dataclass(frozen=True)
class Comparison:
    a: Side
    b: Side
    parting_step: Optional[int]   # the first step t where the timelines differ (None: they never part)
    parting_detail: str           # what differs there, in words
    appeared: Tuple["Alert", ...]  # alerts of B with no alert of the same code and subject in A
    vanished: Tuple["Alert", ...]  # alerts of A with no alert of the same code and subject in B
    changed: Tuple[Tuple["Alert", "Alert"], ...]  # same code and subject, another message or severity
    # every input that differs (None when a side's scenario is unknown, e.g. a report file)
    inputs: Optional[Tuple[InputDifference, ...]] = None

    def summary_rows(self) -> List[Tuple[str, str, str]]:
        """(field, A, B) for the headline fields."""
        return [(name, _field(self.a, key), _field(self.b, key)) for name, key in _FIELDS]


_FIELDS = (
    ("verdict", "verdict"), ("trust", "trust_level"), ("mode", "calculation_mode"),
    ("horizon", "horizon"), ("budget", "budget"),
    ("futures at the start", "omega_start"), ("futures at the end", "omega_end"), ("goal futures", "goal_omega"),
    ("point of no return", "point_of_no_return"), ("goal point of no return", "goal_point_of_no_return"),
    ("start meets the goal", "goal_reached_at"), ("alerts", "alerts"),
)


def _field(side: Side, key: str) -> str:
    report = side.report
    run_input = side.known_input
    if key == "horizon":
        if run_input is not None:
            time = run_input.scenario.get("time")
            horizon = time.get("horizon") if isinstance(time, Mapping) else None
            return value_text(horizon) if horizon is not None else "none"
        return f"{report.timeline[-1].t} (from the timeline)" if report.timeline else "unknown"
    if key == "budget":
        if run_input is None:
            return "unknown (a report file)"
        return facts.budget_short(facts.budget_of(run_input.scenario, run_input.budget))
    if key == "omega_start":
        return str(report.timeline[0].future_width) if report.timeline else "none"
    if key == "omega_end":
        return str(report.timeline[-1].future_width) if report.timeline else "none"
    if key in ("point_of_no_return", "goal_point_of_no_return"):
        value = getattr(report, key)
        return "none" if value is None else f"t={value}"
    if key == "goal_reached_at":
        label, value, _ = facts.goal_reached(report.raw)
        return str(value) if label == "Start meets the goal" else f"may be reached {value} (Symbolic)"
    if key == "alerts":
        counts: Dict[str, int] = {}
        for a in report.alerts:
            counts[a.severity] = counts.get(a.severity, 0) + 1
        return ", ".join(f"{n} {s}" for s, n in sorted(counts.items(), key=lambda kv: _SEVERITY.get(kv[0], 9))) \
            or "none"
    if key == "calculation_mode" and report.is_approximate:
        return f"{report.calculation_mode} (approximate)"
    return str(getattr(report, key))


_SEVERITY = {"critical": 0, "warning": 1, "info": 2}
_STATUS_WORDS = {"goal_collapse": "goal lost"}
_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")


# ---------------------------------------------------------------------------
# Inputs.


def _member(path: str, name: str) -> str:
    step = f".{name}" if _IDENTIFIER.match(name) else f"[{json.dumps(name, ensure_ascii=False)}]"
    return (path + step) if path else step.lstrip(".")


def _same(a: Any, b: Any) -> bool:
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b or (a != a and b != b)
    return type(a) is type(b) and a == b


def _differences(a: Any, b: Any, path: str) -> Iterator[InputDifference]:
    if isinstance(a, Mapping) and isinstance(b, Mapping):
        for name in [*a, *(k for k in b if k not in a)]:
            yield from _differences(a.get(name, ABSENT), b.get(name, ABSENT), _member(path, str(name)))
    elif isinstance(a, list) and isinstance(b, list):
        for i in range(max(len(a), len(b))):
            yield from _differences(a[i] if i < len(a) else ABSENT, b[i] if i < len(b) else ABSENT,
                                    f"{path}[{i}]")
    elif not _same(a, b):
        yield InputDifference(path or "(the whole scenario)", a, b)


def input_differences(a: Mapping[str, Any], b: Mapping[str, Any],
                      budgets: Tuple[Optional[float], Optional[float]] = (None, None)
                      ) -> Tuple[InputDifference, ...]:
    """Every JSON path whose value differs between the scenarios ``a`` and ``b`` (decoded), in A's order
    then B's, and ``budget`` when the budgets given to the runs differ."""
    found = list(_differences(a, b, ""))
    given_a, given_b = budgets
    if not _same(given_a, given_b):
        found.append(InputDifference("budget", ABSENT if given_a is None else given_a,
                                     ABSENT if given_b is None else given_b))
    return tuple(found)


def value_text(value: Any, limit: int = 80) -> str:
    """A scenario value as the comparison prints it: JSON, "(absent)" for a path the scenario does not have."""
    if value is ABSENT:
        return "(absent)"
    if isinstance(value, float) and value.is_integer() and abs(value) < 1e15:
        text = str(int(value))
    else:
        text = json.dumps(value, ensure_ascii=False, separators=(", ", ": "))
    return text if len(text) <= limit else text[:limit - 1] + "\u2026"


# ---------------------------------------------------------------------------
# Alerts.


def alert_subject(alert: "Alert") -> Optional[str]:
    """The resource or variable an alert names (its first `quoted` name), if any."""
    match = re.search(r"`([^`]+)`", alert.message)
    return match.group(1) if match else None


def _keyed(alerts: Sequence["Alert"]) -> Dict[Tuple[str, Optional[str], int], "Alert"]:
    """Each alert under (code, subject, how many before it had both), so that repeats pair in order."""
    seen: Dict[Tuple[str, Optional[str]], int] = {}
    out: Dict[Tuple[str, Optional[str], int], "Alert"] = {}
    for alert in alerts:
        key = (alert.code, alert_subject(alert))
        out[(*key, seen.get(key, 0))] = alert
        seen[key] = seen.get(key, 0) + 1
    return out


def _steps(n: int) -> str:
    return f"{n} step" if n == 1 else f"{n} steps"


# ---------------------------------------------------------------------------
# Everything together.


def compare_sides(a: Side, b: Side) -> Comparison:
    """The comparison of two runs."""
    ra, rb = a.report, b.report
    parting: Optional[int] = None
    detail = ""
    for sa, sb in zip(ra.timeline, rb.timeline):
        diffs = []
        if sa.future_width != sb.future_width:
            diffs.append(f"futures {sa.future_width} \u2192 {sb.future_width}")
        if sa.goal_future_width != sb.goal_future_width:
            diffs.append(f"goal futures {sa.goal_future_width} \u2192 {sb.goal_future_width}")
        if sa.status != sb.status:
            diffs.append(f"status {_STATUS_WORDS.get(sa.status, sa.status)} \u2192 "
                         f"{_STATUS_WORDS.get(sb.status, sb.status)}")
        if sa.t != sb.t:
            diffs.append(f"step t={sa.t} \u2192 t={sb.t}")
        if diffs:
            parting, detail = sa.t, ", ".join(diffs)
            break
    else:
        na, nb = len(ra.timeline), len(rb.timeline)
        if na != nb:
            longer, name = (ra, a.label) if na > nb else (rb, b.label)
            extra = longer.timeline[min(na, nb):]
            parting = extra[0].t
            span = f"t={extra[0].t}" if len(extra) == 1 else f"t={extra[0].t} to t={extra[-1].t}"
            detail = f"only {name} has {_steps(len(extra))} more ({span})"
    keyed_a, keyed_b = _keyed(ra.alerts), _keyed(rb.alerts)
    appeared = tuple(x for k, x in keyed_b.items() if k not in keyed_a)
    vanished = tuple(x for k, x in keyed_a.items() if k not in keyed_b)
    changed = tuple((keyed_a[k], x) for k, x in keyed_b.items()
                    if k in keyed_a and (keyed_a[k].message, keyed_a[k].severity) != (x.message, x.severity))
    inputs = None
    input_a, input_b = a.known_input, b.known_input
    if input_a is not None and input_b is not None:
        inputs = input_differences(input_a.scenario, input_b.scenario, (input_a.budget, input_b.budget))
    return Comparison(a, b, parting, detail, appeared, vanished, changed, inputs)


def compare_reports(a: "Report", b: "Report", label_a: str = "A", label_b: str = "B") -> Comparison:
    """The comparison of two loaded reports (their inputs too when each knows its ``run_input``)."""
    return compare_sides(Side(label_a, a), Side(label_b, b))


def _unknown_inputs(c: Comparison) -> str:
    reports = [side.label for side in (c.a, c.b) if side.known_input is None]
    return ("Inputs: not compared, " + " and ".join(reports)
            + (" is a report" if len(reports) == 1 else " are reports") + " without its scenario.")


def format_comparison(c: Comparison) -> str:
    """The comparison as terminal text."""
    rows = c.summary_rows()
    width = max(len(r[0]) for r in rows)
    wa = max(len("A"), *(len(r[1]) for r in rows))
    out = [f"A: {c.a.label}", f"B: {c.b.label}", ""]
    if c.inputs is None:
        out.append(_unknown_inputs(c))
    elif not c.inputs:
        out.append("Inputs: the same scenario and budget.")
    else:
        out.append(f"Inputs that differ ({len(c.inputs)}):")
        pw = max(len(d.path) for d in c.inputs)
        for d in c.inputs:
            out.append(f"  {d.path:<{pw}}  {value_text(d.a)} \u2192 {value_text(d.b)}")
    out.append("")
    out.append(f"{'':<{width}}  {'A':<{wa}}  B")
    for name, va, vb in rows:
        mark = "" if va == vb else "   (differs)"
        out.append(f"{name:<{width}}  {va:<{wa}}  {vb}{mark}")
    out.append("")
    if not (c.a.report.timeline or c.b.report.timeline):
        out.append("Neither run has a timeline (no reachable state meets the goal, or the scenario was refused).")
    elif c.parting_step is None:
        out.append("The timelines do not part: every step has the same futures, goal futures and status.")
    else:
        out.append(f"The timelines part at t={c.parting_step}: {c.parting_detail}.")
    for title, alerts in (("Alerts that appear in B", c.appeared), ("Alerts that vanish in B", c.vanished)):
        if alerts:
            out.append(f"{title}:")
            out += [f"  [{x.severity}] {x.code}: {x.message}" for x in alerts]
    if c.changed:
        out.append("Alerts whose text changes:")
        for x, y in c.changed:
            out.append(f"  {x.code}: [{x.severity}] {x.message}")
            out.append(f"  {' ' * len(x.code)}  \u2192 [{y.severity}] {y.message}")
    if not (c.appeared or c.vanished or c.changed):
        out.append("Alerts: the same in both.")
    return "\n".join(out)
