"""The plain-text summary that ``quorlin run`` prints."""

from __future__ import annotations

from typing import List

from .report import Report, first_goal_loss

__all__ = ["format_summary"]

_SEVERITIES = ("critical", "warning", "info")
# The summary stays readable whatever the report holds: each severity shows
# its first alerts and a count of the rest; long texts are cut.
ALERTS_SHOWN = 20
TEXT_CHARS = 300


def _clip(text: str, limit: int = TEXT_CHARS) -> str:
    if len(text) <= limit:
        return text
    return f"{text[:limit]}\u2026 ({len(text) - limit:,} more characters)"


def _step(value: object) -> str:
    return "none" if value is None else f"t={value}"


def format_summary(report: Report, title: str = "") -> str:
    out: List[str] = []
    if title:
        title = _clip(title)
        out.append(title)
        out.append("=" * len(title))
    out.append(f"Verdict:        {report.verdict}")
    out.append(f"Recommendation: {_clip(report.recommendation)}")
    approximate = ", approximate" if report.is_approximate else ""
    out.append(f"Trust:          {report.trust_level} ({report.calculation_mode} mode{approximate})")
    if report.timeline:
        out.append("")
        width = max(len("futures"), *(len(str(s.future_width)) for s in report.timeline))
        goal_width = max(len("goal futures"), *(len(str(s.goal_future_width)) for s in report.timeline))
        t_width = max(2, *(len(str(s.t)) for s in report.timeline))
        out.append(f"{'t':>{t_width}}  {'futures':>{width}}  {'goal futures':>{goal_width}}  status")
        for s in report.timeline:
            out.append(f"{s.t:>{t_width}}  {s.future_width:>{width}}  {s.goal_future_width:>{goal_width}}  {s.status}")
    out.append("")
    if report.rejected:
        out.append("The engine refused the scenario: nothing was analysed.")
        return "\n".join(out)
    if not report.timeline:
        out.append("Timeline: none (no reachable state meets the goal, so the run ended before the timeline;")
        out.append("          `quorlin check` may show why)")
        out.append("")
    out.append(f"Point of no return:      {_step(report.point_of_no_return)}")
    out.append(f"Goal point of no return: {_step(report.goal_point_of_no_return)}")
    lost = first_goal_loss(report)
    if report.goal_point_of_no_return is None and lost is not None:
        out.append(f"Goal futures reach 0:    t={lost} (not recorded as a goal point of no return)")
    out.append("")
    if report.alerts:
        out.append(f"Alerts ({len(report.alerts)}):")
        known = [a for a in report.alerts if a.severity in _SEVERITIES]
        others = [a for a in report.alerts if a.severity not in _SEVERITIES]
        groups = [(severity, [a for a in known if a.severity == severity]) for severity in _SEVERITIES]
        for severity, group in groups + [("other", others)]:
            for a in group[:ALERTS_SHOWN]:
                out.append(f"  [{a.severity}] {_clip(a.code, 80)}: {_clip(a.message)}")
            if len(group) > ALERTS_SHOWN:
                out.append(f"  \u2026 and {len(group) - ALERTS_SHOWN:,} more {severity} alerts")
    else:
        out.append("Alerts: none")
    if report.narrative is not None:
        out.append("")
        out.append(f"Headline:     {_clip(report.narrative.headline)}")
        out.append(f"Intervention: {_clip(report.narrative.intervention.action)}")
    return "\n".join(out)
