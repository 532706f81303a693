"""Two runs side by side: the headline fields of both, the first timeline step
where they part, and the alerts that appear or vanish from A to B."""

from __future__ import annotations

import dataclasses
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple

if TYPE_CHECKING:
    from ..run.records import Alert, Report

__all__ = ["Side", "Comparison", "compare_reports", "format_comparison"]

@dataclasses.dataclass(frozen=True)
class Side:
    label: str
    report: "Report"


@dataclasses.dataclass(frozen=True)
class Comparison:
    a: Side
    b: Side
    parting_step: Optional[int]   # the first step t where the timelines differ (None: they never part)
    parting_detail: str           # what differs there, in words
    appeared: Tuple["Alert", ...]  # alerts of B whose code A does not have
    vanished: Tuple["Alert", ...]  # alerts of A whose code B does not have
    changed: Tuple[Tuple["Alert", "Alert"], ...]  # same code, another message or severity

    def summary_rows(self) -> List[Tuple[str, str, str]]:
        """(field, A, B) for the headline fields."""
        return [(name, _field(self.a.report, key), _field(self.b.report, key)) for name, key in _FIELDS]


_FIELDS = (
    ("verdict", "verdict"), ("trust", "trust_level"), ("mode", "calculation_mode"),
    ("futures at the start", "omega_start"), ("futures at the end", "omega_end"), ("goal futures", "goal_omega"),
    ("point of no return", "point_of_no_return"), ("goal point of no return", "goal_point_of_no_return"),
    ("goal reached at", "goal_reached_at"), ("alerts", "alerts"),
)


def _field(report: "Report", key: str) -> str:
    if key == "omega_start":
        return str(report.timeline[0].future_width) if report.timeline else "none"
    if key == "omega_end":
        return str(report.timeline[-1].future_width) if report.timeline else "none"
    if key in ("point_of_no_return", "goal_point_of_no_return", "goal_reached_at"):
        value = getattr(report, key)
        return "none" if value is None else f"t={value}"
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


def compare_reports(a: "Report", b: "Report", label_a: str = "A", label_b: str = "B") -> Comparison:
    """The comparison of two loaded reports."""
    parting: Optional[int] = None
    detail = ""
    for sa, sb in zip(a.timeline, b.timeline):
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
        na, nb = len(a.timeline), len(b.timeline)
        if na != nb:
            longer, name = (a, label_a) if na > nb else (b, label_b)
            parting = longer.timeline[min(na, nb)].t
            detail = f"only {name} has steps from t={parting} on"
    codes_a = {x.code: x for x in a.alerts}
    codes_b = {x.code: x for x in b.alerts}
    appeared = tuple(x for x in b.alerts if x.code not in codes_a)
    vanished = tuple(x for x in a.alerts if x.code not in codes_b)
    changed = tuple((codes_a[c], x) for c, x in codes_b.items()
                    if c in codes_a and (codes_a[c].message, codes_a[c].severity) != (x.message, x.severity))
    return Comparison(Side(label_a, a), Side(label_b, b), parting, detail, appeared, vanished, changed)


def format_comparison(c: Comparison) -> str:
    """The comparison as terminal text."""
    rows = c.summary_rows()
    width = max(len(r[0]) for r in rows)
    wa = max(len("A"), *(len(r[1]) for r in rows))
    out = [f"A: {c.a.label}", f"B: {c.b.label}", ""]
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
