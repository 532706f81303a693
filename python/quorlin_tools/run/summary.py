"""The plain-text summary that ``quorlin run`` prints."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, List, Mapping, Optional

from . import contradictions, facts
from ..shared.text import clip

if TYPE_CHECKING:
    from ..checks.rules import Budget
    from .records import Report

__all__ = ["format_summary", "summarize"]

_SEVERITIES = ("critical", "warning", "info")
# The summary stays readable whatever the report holds: each severity shows
# its first alerts and a count of the rest; long texts are cut.
ALERTS_SHOWN = 20
TEXT_CHARS = 300
#: The sign beside a word or sentence that the numbers next to it contradict.
MARK = "\u2717"


def _clip(text: str, limit: int = TEXT_CHARS) -> str:
    return clip(text, limit)


def _step(value: object) -> str:
    return "none" if value is None else f"t={value}"


def format_summary(report: "Report", title: str = "", budget: Optional["Budget"] = None) -> str:
    """The summary of ``report``; with ``budget`` (``checks.resolve_budget``) it
    also says what the budget is, where it comes from and whose costs it limits
    (a report of ``run_scenario`` resolves it from the scenario it was run from)."""
    run_input = report.run_input
    if budget is None and run_input is not None and not report.rejected:
        budget = facts.budget_of(run_input.scenario, run_input.budget)
    return summarize(report.raw, title, budget)


def summarize(data: Mapping[str, Any], title: str = "", budget: Optional["Budget"] = None) -> str:
    """The summary from the report's decoded JSON (what ``format_summary`` prints)."""
    out: List[str] = []
    if title:
        title = _clip(title)
        out.append(title)
        out.append("=" * len(title))
    notes = facts.verdict_notes(data)
    out.append(f"Verdict:        {data['verdict']}" + ("".join(" \u2014 " + n for n in notes)))
    rejected = data["verdict"] in ("invalid_schema", "error")
    if not rejected:
        out.append(f"Recommendation: {_clip(data['recommendation'])}")
    approximate = ", approximate" if data.get("is_approximate") else ""
    out.append(f"Trust:          {data['trust_level']} ({data['calculation_mode']} mode{approximate})")
    if budget is not None and not rejected:
        lines = facts.budget_lines(budget)
        out.append(f"Budget:         {lines[0]}")
        out.extend(f"                {line}" for line in lines[1:])
    horizon = None if rejected else facts.horizon_note(data, budget)
    if horizon:
        out.append(f"Horizon:        {horizon}")
    timeline = data.get("timeline") or []
    if timeline:
        out.append("")
        width = max(len("futures"), *(len(str(s["future_width"])) for s in timeline))
        goal_width = max(len("goal futures"), *(len(str(s["goal_future_width"])) for s in timeline))
        t_width = max(2, *(len(str(s["t"])) for s in timeline))
        marks = contradictions.status_marks(data)
        zero_share = facts.zero_share_steps(data, budget)
        out.append(f"{'t':>{t_width}}  {'futures':>{width}}  {'goal futures':>{goal_width}}  status")
        for s in timeline:
            mark = marks.get(s["t"])
            out.append(f"{s['t']:>{t_width}}  {s['future_width']:>{width}}  {s['goal_future_width']:>{goal_width}}"
                       f"  {s['status']}"
                       + (f"  {MARK} yet {mark.shows}" if mark else ""))
        notes = []
        if zero_share:
            steps = ", ".join(f"t={t}" for t in zero_share)
            notes.append(f"Goal futures at {steps}, where the budget share is 0, are {facts.ESTIMATE_NOTE}.")
        if marks:
            notes.append(f"{MARK} the status measures the room around the state point (its margin to the "
                         "constraints), not the change in futures (quorlin explain status).")
        scaling = facts.scaling_note(data)
        if scaling:
            notes.append("Note: " + scaling)
        if notes:
            out.append("")
            out.extend(notes)
    out.append("")
    if rejected:
        out.append("The engine refused the scenario: nothing was analysed.")
        return "\n".join(out)
    if not timeline:
        out.append("Timeline: none (no reachable state meets the goal, so the run ended before the timeline;")
        out.append("          `quorlin check` may show why)")
        out.append("")
    scaled = " (from the scaled counts)" if facts.is_scaled(data) else ""
    pnr = data.get("point_of_no_return")
    out.append(f"Point of no return:      {_step(pnr)}{scaled if pnr is not None else ''}")
    out.append(f"Goal point of no return: {_step(data.get('goal_point_of_no_return'))}")
    lost = facts.first_goal_zero(data)
    if data.get("goal_point_of_no_return") is None and lost is not None:
        why = "scaled counts record none" if scaled else "not recorded as a goal point of no return"
        out.append(f"Goal futures reach 0:    t={lost} ({why})")
    if timeline:
        out.append(f"Futures at t=0:          {timeline[0]['future_width']}")
        out.append(f"Goal futures at t=0:     {timeline[0]['goal_future_width']}")
    out.append(f"Final goal count:        {data['goal_omega']} (goal_omega)")
    label, value, meaning = facts.goal_reached(data)
    out.append(f"{label + ':':<24} {value} ({meaning})")
    out.append("")
    alerts = data.get("alerts") or []
    if alerts:
        out.append(f"Alerts ({len(alerts)}):")
        known = [a for a in alerts if a["severity"] in _SEVERITIES]
        others = [a for a in alerts if a["severity"] not in _SEVERITIES]
        groups = [(severity, [a for a in known if a["severity"] == severity]) for severity in _SEVERITIES]
        for severity, group in groups + [("other", others)]:
            for a in group[:ALERTS_SHOWN]:
                out.append(f"  [{a['severity']}] {_clip(a['code'], 80)}: {_clip(a['message'])}")
            if len(group) > ALERTS_SHOWN:
                out.append(f"  \u2026 and {len(group) - ALERTS_SHOWN:,} more {severity} alerts")
    else:
        out.append("Alerts: none")
    narrative = data.get("narrative")
    if isinstance(narrative, Mapping):
        out.append("")
        out.append(f"Headline:     {_clip(narrative['headline'])}")
        out.append(f"Intervention: {_clip(narrative['intervention']['action'])}")
        narrative_marks = contradictions.narrative_marks(data)
        if narrative_marks:
            out.append("")
            out.append("The numbers contradict these sentences of the narrative:")
            headings = {part: heading for part, _, heading in contradictions.PARTS}
            for m in narrative_marks:
                out.append(f"  {MARK} {headings[m.part]}: \u201c{_clip(m.sentence, 200)}\u201d")
                out.append(f"    yet {m.shows}")
    return "\n".join(out)
