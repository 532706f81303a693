"""The plain-text summary that ``quorlin run`` prints."""

from __future__ import annotations

from typing import List

from .report import Report, first_goal_loss

__all__ = ["format_summary"]

_SEVERITIES = ("critical", "warning", "info")


def _step(value: object) -> str:
    return "none" if value is None else f"t={value}"


def format_summary(report: Report, title: str = "") -> str:
    out: List[str] = []
    if title:
        out.append(title)
        out.append("=" * len(title))
    out.append(f"Verdict:        {report.verdict}")
    out.append(f"Recommendation: {report.recommendation}")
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
        for severity in _SEVERITIES:
            for a in known:
                if a.severity == severity:
                    out.append(f"  [{severity}] {a.code}: {a.message}")
        for a in others:
            out.append(f"  [{a.severity}] {a.code}: {a.message}")
    else:
        out.append("Alerts: none")
    if report.narrative is not None:
        out.append("")
        out.append(f"Headline:     {report.narrative.headline}")
        out.append(f"Intervention: {report.narrative.intervention.action}")
    return "\n".join(out)
