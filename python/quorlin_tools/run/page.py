"""One self-contained HTML page for a report.

The page carries its styles inline, the chart as inline SVG, no scripts and a
content security policy that forbids every fetch, so it opens from disk with
no network and prints as it shows.
"""

from __future__ import annotations

import math
from html import escape
from typing import TYPE_CHECKING, Iterable, List, Mapping, Optional, Sequence, Tuple

from . import contradictions, facts
from .glossary import title_of
from ..shared.page import CHART_CSS, NARROW_WIDTH, html_page, responsive
from .records import Alert, Report, first_goal_loss
from .chart import (GOAL_COLOUR, OMEGA_COLOUR, STATUS_COLOURS, STATUS_LABELS, legend_entries,
                        render_svg)
from ..shared.text import clip

if TYPE_CHECKING:
    from ..checks.rules import Budget

__all__ = ["render_html", "render_fragment", "report_sections", "page_title", "REPORT_CSS", "VERDICT_STYLES",
           "MARK"]

#: The sign beside a word or sentence that the numbers next to it contradict (as in the terminal summary).
MARK = "\u2717"


def _ticks(text: str) -> str:
    """``text`` escaped, with `names` in backticks set as code."""
    parts = escape(text).split("`")
    return "".join(f"<code>{p}</code>" if i % 2 else p for i, p in enumerate(parts)) if len(parts) % 2 else escape(text)


def _abbr(text: str, term: Optional[str] = None) -> str:
    """``text`` escaped, inside an ``<abbr>`` whose title explains ``term`` (default: the text itself).

    Every word of the analysis the page prints goes through here, so a term that
    ``quorlin explain`` does not know shows as an ``<abbr>`` without a title.
    """
    title = title_of(term if term is not None else text)
    if not title:
        return f"<abbr>{escape(text)}</abbr>"
    return f'<abbr title="{escape(title)}">{escape(text)}</abbr>'


# verdict -> (banner colour, short label)
VERDICT_STYLES = {
    "possible": ("#2e7d32", "Goal reachable"),
    "goal_impossible": ("#7b1fa2", "Goal lost"),
    "impossible": ("#b71c1c", "Collapse"),
    "useless_but_valid": ("#e65100", "Goal never reachable"),
    "invalid_schema": ("#455a64", "Scenario refused"),
    "error": ("#455a64", "Scenario refused"),
}
_SEVERITY_ORDER = ("critical", "warning", "info")
_SEVERITY_COLOURS = {"critical": "#b71c1c", "warning": "#c78a00", "info": "#1565c0"}

REPORT_CSS = CHART_CSS + """
:root { --fg: #1d232a; --muted: #5b6670; --line: #d8dee4; --bg: #f4f6f8; }
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--fg);
  font: 16px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
main { max-width: 980px; margin: 0 auto; padding: 16px; }
h1 { font-size: 1.15rem; margin: 0 0 4px; font-weight: 600; opacity: .92; }
h2 { font-size: 1.1rem; margin: 0 0 8px; }
h3 { font-size: 1rem; margin: 12px 0 4px; }
.banner { color: #fff; border-radius: 12px; padding: 16px 20px; }
.banner .verdict { font-size: 1.6rem; font-weight: 700; line-height: 1.2; }
.banner .verdict code { font-size: .95rem; opacity: .85; font-weight: 400; }
.banner p { margin: 6px 0 0; font-size: 1.05rem; }
.banner p.timeline-note { font-weight: 600; }
abbr[title] { text-decoration: underline dotted; cursor: help; }
.banner abbr[title] { text-decoration-color: rgba(255,255,255,.6); }
h2 abbr[title] { text-decoration: none; }
ul.assumptions { margin: 4px 0 0; padding-left: 1.2em; }
section { background: #fff; border: 1px solid var(--line); border-radius: 12px; padding: 14px 18px; margin-top: 16px; }
.facts { display: grid; grid-template-columns: repeat(auto-fit, minmax(140px, 1fr)); gap: 8px 18px; margin: 0; }
.facts div { border-left: 3px solid var(--line); padding-left: 10px; }
.facts dt { color: var(--muted); font-size: .82rem; }
.facts dd { margin: 0; font-weight: 600; font-variant-numeric: tabular-nums; }
.chart svg { display: block; width: 100%; height: auto; }
.legend { display: flex; flex-wrap: wrap; gap: 4px 16px; font-size: .9rem; margin-top: 4px; }
.legend .line { display: inline-block; width: 22px; border-top: 3px solid; margin-right: 6px; vertical-align: 4px; }
.legend .line.dashed { border-top-style: dashed; }
.legend .mark { display: inline-block; height: 1.1em; border-left: 2px dashed; margin: 0 6px 0 4px; vertical-align: -3px; }
.legend .mark.dotted { border-left-style: dotted; }
.note { color: var(--muted); font-size: .9rem; margin: 6px 0 0; }
.table-wrap { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; font-size: .92rem; }
th, td { text-align: left; padding: 5px 8px; border-bottom: 1px solid var(--line); vertical-align: top; }
th { color: var(--muted); font-weight: 600; font-size: .82rem; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
code { font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; font-size: .86em; word-break: break-all; }
.status { display: inline-block; width: .75em; height: .75em; border-radius: 50%; margin-right: 6px; vertical-align: -1px; }
.alert { border-left: 4px solid; padding: 4px 10px; margin: 8px 0; }
.alert .code { font-weight: 700; font-size: .85rem; }
.alert .detail { color: var(--muted); font-size: .88rem; margin: 2px 0 0; }
.narrative p { margin: 4px 0 10px; }
.facts dd .why { display: block; color: var(--muted); font-weight: 400; font-size: .8rem; }
.contradiction { color: #b71c1c; }
p.contradiction { margin: -6px 0 10px; font-size: .9rem; }
td .contradiction, td .estimate { display: block; font-size: .82rem; }
td .estimate { color: var(--muted); }
.headline { font-size: 1.08rem; font-weight: 600; }
@media (max-width: 600px) {
  main { padding: 8px; }
  section { padding: 10px 12px; }
  .banner .verdict { font-size: 1.3rem; }
  table { font-size: .85rem; }
}
@media print {
  body { background: #fff; font-size: 11pt; }
  main { max-width: none; padding: 0; }
  section { border: none; padding: 0; margin-top: 14pt; break-inside: avoid; }
  .banner, .status, .alert, svg { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
  .table-wrap { overflow: visible; }
}
"""


# A page stays small whatever the report holds: long lists show their first
# rows and a count of the rest, long texts their first characters.
LIST_ROWS = 50
NAMES_SHOWN = 10
TEXT_CHARS = 2000


def _clip(text: str, limit: int = TEXT_CHARS) -> str:
    return clip(text, limit)


def _more(total: int, shown: int, what: str) -> str:
    """The note under a list cut to its first rows."""
    rest = total - shown
    if rest <= 0:
        return ""
    return f'<p class="note">\u2026 and {rest:,} more {escape(what)} (the first {shown:,} of {total:,} are shown)</p>'


def _names(names: Sequence[str]) -> str:
    shown = [_clip(n, 200) for n in names[:NAMES_SHOWN]]
    rest = len(names) - len(shown)
    return ", ".join(shown) + (f" and {rest:,} more" if rest > 0 else "")


def _fmt(value: Optional[float]) -> str:
    if value is None:
        return "none"
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, int):
        return f"{value:,}".replace(",", "\u202f")
    if not math.isfinite(value):
        return "not finite"
    if value.is_integer() and abs(value) < 1e15:
        return f"{int(value):,}".replace(",", "\u202f")
    return f"{value:.4g}"


def _step(value: Optional[int]) -> str:
    return "none" if value is None else f"t={value}"


def _h2(text: str, term: Optional[str] = None) -> str:
    return f"<h2>{_abbr(text, term)}</h2>"


def _table(headers: Sequence[str], rows: Iterable[Sequence[str]], numeric: Sequence[int] = (),
           terms: Optional[Mapping[str, str]] = None) -> str:
    """A table whose headers are terms (``terms`` maps a header to the glossary entry it stands for)."""
    head = "".join(f'<th{" class=num" if i in numeric else ""}>{_abbr(h, (terms or {}).get(h)) if h else ""}</th>'
                   for i, h in enumerate(headers))
    body = "".join("<tr>" + "".join(f'<td{" class=num" if i in numeric else ""}>{cell}</td>'
                                    for i, cell in enumerate(row)) + "</tr>" for row in rows)
    return f'<div class="table-wrap"><table><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table></div>'


def _banner(report: Report, title: Optional[str]) -> str:
    colour, label = VERDICT_STYLES.get(report.verdict, ("#455a64", report.verdict))
    heading = f"<h1>{escape(_clip(title, 200))}</h1>" if title else ""
    notes = "".join(f'<p class="timeline-note">{escape(n[0].upper() + n[1:])}.</p>'
                    for n in facts.verdict_notes(report.raw))
    return (f'<header class="banner" style="background:{colour}">{heading}'
            f'<div class="verdict">{escape(label)} <code>{_abbr(report.verdict)}</code></div>'
            f"<p>{escape(_clip(report.recommendation))}</p>{notes}</header>")


def _facts(report: Report, budget: Optional["Budget"]) -> str:
    if report.rejected:
        return ('<section class="summary"><p>The engine refused the scenario, so nothing was analysed. '
                "<code>quorlin check</code> lists what it would refuse.</p></section>")
    scaled = " (scaled)" if facts.is_scaled(report.raw) else ""
    pnr = _step(report.point_of_no_return) + (scaled if report.point_of_no_return is not None else "")
    start_goal = facts.initial_goal_futures(report.raw)
    items = [
        ("Trust", escape(report.trust_level), "trust"),
        ("Calculation mode", _abbr(report.calculation_mode) + (" (approximate)" if report.is_approximate else ""),
         None),
        ("Futures at t=0", escape(_fmt(report.initial_futures)), "\u03a9"),
        ("Goal futures at t=0", escape(_fmt(start_goal) if start_goal is not None else "none"), "goal futures"),
        ("Final goal count (goal_omega)", escape(_fmt(report.goal_omega)), "goal_omega"),
        ("Point of no return", escape(pnr), "point of no return"),
        ("Goal point of no return", escape(_step(report.goal_point_of_no_return)), "goal point of no return"),
        _goal_reached(report),
        ("Error bounds", escape(f"\u03b5 {_fmt(report.error_bounds.epsilon)}, confidence "
                                f"{_fmt(report.error_bounds.confidence)}"), "\u03b5"),
    ]
    if budget is not None:
        items.insert(2, ("Budget", escape(facts.budget_lines(budget)[0].split(" (")[0]), "budget"))
    cells = "".join(f"<div><dt>{_abbr(k, term)}</dt><dd>{v}</dd></div>" for k, v, term in items)
    assumptions = []
    if budget is not None:
        lines = facts.budget_lines(budget)
        assumptions.append("Budget: " + lines[0] + "".join(f"; it {line}" for line in lines[1:]) + ".")
    horizon = facts.horizon_note(report.raw, budget)
    if horizon:
        assumptions.append(f"Horizon: {horizon}.")
    scaling = facts.scaling_note(report.raw)
    if scaling:
        assumptions.append(scaling)
    listed = ("<h3>Assumptions</h3><ul class=\"assumptions\">"
              + "".join(f"<li>{_ticks(a)}</li>" for a in assumptions) + "</ul>") if assumptions else ""
    return f'<section class="summary"><dl class="facts">{cells}</dl>{listed}</section>'


def _goal_reached(report: Report) -> Tuple[str, str, Optional[str]]:
    label, value, meaning = facts.goal_reached(report.raw)
    return label, f'{escape(value)}<span class="why">{escape(meaning)}</span>', "goal_reached_at"


def _mark(text: str, check: str) -> str:
    """A contradiction mark: ``text`` says what the numbers show."""
    return f'<span class="contradiction" data-check="{escape(check)}">{MARK} {_ticks(text)}</span>'


def _chart_section(report: Report, previous: Optional[Report] = None) -> str:
    notes = []
    lost = first_goal_loss(report)
    scaling = facts.scaling_note(report.raw)
    if scaling:
        notes.append(scaling)
    elif report.goal_point_of_no_return is None and lost is not None:
        notes.append(f"Goal futures reach 0 at t={lost}, yet the report records no goal point of no return.")
    if report.is_approximate or report.calculation_mode in ("Symbolic", "Continuous"):
        notes.append(f"{report.calculation_mode} mode: the counts are estimates.")
    note = "".join(f'<p class="note">{escape(n)}</p>' for n in notes)
    keys = [f'<span><i class="line" style="border-color:{OMEGA_COLOUR}"></i>futures \u03a9</span>',
            f'<span><i class="line dashed" style="border-color:{GOAL_COLOUR}"></i>goal futures</span>']
    keys += [f'<span><i class="status" style="background:{colour}"></i>{escape(label)}</span>'
             for colour, label in legend_entries(report.timeline)]
    scaled = " (scaled)" if scaling else ""
    marks = [(report.point_of_no_return, "#b71c1c", "dashed", "point of no return" + scaled),
             (report.goal_point_of_no_return, "#7b1fa2", "dashed", "goal point of no return")]
    if report.goal_point_of_no_return is None:
        marks.append((lost, "#7b1fa2", "dotted", "goal futures reach 0" + scaled))
    keys += [f'<span><i class="mark {style}" style="border-color:{colour}"></i>{escape(label)} t={t}</span>'
             for t, colour, style, label in marks if t is not None]
    if previous is not None and previous.timeline and report.timeline:
        keys.append(f'<span class="previous-key"><i class="line faint" style="border-color:{OMEGA_COLOUR}"></i>'
                    f"faint: {_abbr('the previous run', 'previous run')}</span>")
    legend = f'<div class="legend">{"".join(keys)}</div>' if report.timeline else ""
    chart = responsive(render_svg(report, legend=False, previous=previous),
                       render_svg(report, NARROW_WIDTH, 300, legend=False, previous=previous))
    return f'<section class="chart">{_h2("Futures over time")}{chart}{legend}{note}</section>'


def _timeline_table(report: Report, budget: Optional["Budget"]) -> str:
    if not report.timeline:
        return ""
    rows = []
    marks = contradictions.status_marks(report.raw)
    zero_share = set(facts.zero_share_steps(report.raw, budget))
    for s in report.timeline:
        colour = STATUS_COLOURS.get(s.status, "#546e7a")
        label = STATUS_LABELS.get(s.status, s.status)
        status = f'<span class="status" style="background:{colour}"></span>{_abbr(label, s.status)}'
        mark = marks.get(s.t)
        if mark is not None:
            status += _mark(f"yet {mark.shows}", mark.check)
        goal = _fmt(s.goal_future_width)
        if s.t in zero_share:
            goal += f'<span class="estimate">{_abbr("proportional estimate")}</span>'
        rows.append([str(s.t), _fmt(s.future_width), goal, status, _abbr(_clip(s.collapse_pattern))])
    table = _table(["t", "futures", "goal futures", "status", "pattern"], rows, numeric=(0, 1, 2))
    notes = []
    if zero_share:
        steps = ", ".join(f"t={t}" for t in sorted(zero_share))
        notes.append(f"Goal futures at {steps}, where the budget share is 0, are {facts.ESTIMATE_NOTE}.")
    if marks:
        notes.append(f"{MARK} The status measures the room around the state point (its margin to the constraints), "
                     "not the change in futures.")
    note = "".join(f'<p class="note">{escape(n)}</p>' for n in notes)
    return f"<section>{_h2('Timeline')}{table}{note}</section>"


def _alerts(alerts: Sequence[Alert]) -> str:
    if not alerts:
        return f'<section class="alerts">{_h2("Alerts")}<p>No alerts.</p></section>'
    parts = [f'<section class="alerts">{_h2("Alerts")}']
    for severity in _SEVERITY_ORDER + tuple(sorted({a.severity for a in alerts} - set(_SEVERITY_ORDER))):
        group = [a for a in alerts if a.severity == severity]
        if not group:
            continue
        colour = _SEVERITY_COLOURS.get(severity, "#546e7a")
        parts.append(f"<h3>{escape(severity.capitalize())} ({len(group)})</h3>")
        for a in group[:LIST_ROWS]:
            detail = f'<p class="detail">{escape(_clip(a.detail))}</p>' if a.detail else ""
            parts.append(f'<div class="alert" style="border-color:{colour}"><div class="code">{_abbr(a.code)}</div>'
                         f"<div>{escape(_clip(a.message))}</div>{detail}</div>")
        parts.append(_more(len(group), min(len(group), LIST_ROWS), f"{severity} alerts"))
    parts.append("</section>")
    return "".join(parts)


def _narrative(report: Report) -> str:
    n = report.narrative
    if n is None:
        return ""
    paragraphs = [
        ("headline", None, n.headline),
        ("pre_mortem", "At the start", n.pre_mortem.summary),
        ("collapse_chronicle", "How it unfolded", n.collapse_chronicle.summary),
        ("post_mortem", "Outcome", n.post_mortem.summary),
        ("intervention", "What to do", n.intervention.action),
    ]
    marks = contradictions.narrative_marks(report.raw)
    body = []
    for part, heading, text in paragraphs:
        if heading is None:
            body.append(f'<p class="headline">{escape(_clip(text))}</p>')
        else:
            body.append(f"<h3>{escape(heading)}</h3><p>{escape(_clip(text))}</p>")
        body += [f'<p class="contradiction" data-check="{escape(m.check)}">{MARK} \u201c{_ticks(_clip(m.sentence))}'
                 f"\u201d: yet {_ticks(m.shows)}.</p>" for m in marks if m.part == part]
    return f'<section class="narrative">{_h2("Narrative")}' + "".join(body) + "</section>"


def _analyses(report: Report) -> str:
    parts: List[str] = []
    cd = report.critical_decisions
    if cd is not None and cd.ranked_transitions:
        moves = cd.ranked_transitions
        rows = [[f"<code>{escape(_clip(r.state))}</code>", _fmt(r.kappa), _fmt(r.impact_ratio), _abbr(r.status)]
                for r in moves[:LIST_ROWS]]
        parts.append(f"<section>{_h2('Critical decisions')}"
                     f'<p class="note">First moves from the start, highest impact first; threshold '
                     f"{_fmt(cd.optimal_threshold)}, current entropy {_fmt(cd.current_entropy)} bits.</p>"
                     + _table(["target state", "bits lost (\u03ba)", "impact ratio", "status"], rows, numeric=(1, 2),
                              terms={"status": "move status"})
                     + _more(len(moves), len(rows), "first moves") + "</section>")
    df = report.dominance_frontier
    if df is not None:
        rows = [[_abbr("frontier size"), _fmt(df.frontier_size)],
                [_abbr("best state"), f"<code>{escape(_clip(df.best_state))}</code>" if df.best_state else "none"],
                [_abbr("its cost"), _fmt(df.best_cost)], [_abbr("its futures"), _fmt(df.best_optionality)]]
        parts.append(f"<section>{_h2('Dominance frontier')}" + _table(["", ""], rows) + "</section>")
    pa = report.pareto_analysis
    if pa is not None:
        rows = [[escape(_clip(name, 200)), _fmt(budget)]
                for name, budget in zip(pa.resource_order[:LIST_ROWS], pa.budget[:LIST_ROWS])]
        direction = "no"
        if pa.scalar_direction is not None:
            shown = pa.scalar_direction[:LIST_ROWS]
            rest = len(pa.scalar_direction) - len(shown)
            direction = ("yes, along (" + ", ".join(_fmt(v) for v in shown)
                         + (f", \u2026 {rest:,} more" if rest > 0 else "") + ")")
        reachable = pa.reachable_states
        states = "".join(f"<li><code>{escape(_clip(k))}</code></li>" for k in reachable[:LIST_ROWS])
        parts.append(f"<section>{_h2('Pareto analysis')}"
                     + _table(["resource", "budget"], rows, numeric=(1,), terms={"budget": "pareto analysis"})
                     + _more(len(pa.resource_order), len(rows), "resources")
                     + f"<p>Costs reduce to one resource: {escape(direction)}.</p>"
                     f"<details><summary>{len(reachable)} states reachable within every budget</summary>"
                     f"<ul>{states}</ul>{_more(len(reachable), min(len(reachable), LIST_ROWS), 'states')}"
                     "</details></section>")
    ma = report.multi_agent_analysis
    if ma is not None:
        rows = [[escape(_clip(r.agent_id, 200)), _fmt(r.solo_optionality), _fmt(r.conditional_optionality),
                 _fmt(r.optionality_loss), escape(_names(r.interfering_agents) or "none")]
                for r in ma.reports[:LIST_ROWS]]
        extra = ""
        if ma.competitive is not None:
            c = ma.competitive
            extra = _table(["competitive bound", ""], [
                [_abbr("collapse rate without attack (\u03ba)"), _fmt(c.kappa_unperturbed)],
                [_abbr("adversarial premium"), _fmt(c.adversarial_premium)],
                [_abbr("collapse-rate bound under attack"), _fmt(c.kappa_competitive_bound)],
                [_abbr("lateral margin (\u03c4*)"), _fmt(c.tau_star)],
                [_abbr("Chebyshev centre"), ", ".join(_fmt(v) for v in c.chebyshev_center[:LIST_ROWS]) or "none"],
                [_abbr("Chebyshev radius"), _fmt(c.chebyshev_radius)]], numeric=(1,))
        parts.append(f"<section>{_h2('Multi-agent results')}"
                     + _table(["agent", "futures alone", "futures with others", "loss", "interfered by"], rows,
                              numeric=(1, 2, 3)) + _more(len(ma.reports), len(rows), "agents") + extra + "</section>")
    sp = report.survival_policy
    if sp is not None:
        parts.append(f"<section>{_h2('Survival policy')}<p><strong>{_abbr(sp.regime.capitalize(), sp.regime)}</strong> "
                     f"regime: {escape(_clip(sp.recommended_posture))}</p></section>")
    return "".join(parts)


def render_fragment(report: Report) -> str:
    """Banner, chart and headline as an HTML fragment (what a notebook shows)."""
    colour, label = VERDICT_STYLES.get(report.verdict, ("#455a64", report.verdict))
    headline = f"<p>{escape(_clip(report.narrative.headline))}</p>" if report.narrative else ""
    return (f'<div class="quorlin-report" style="font-family:system-ui,sans-serif;max-width:760px">'
            f'<div style="background:{colour};color:#fff;border-radius:8px;padding:8px 12px">'
            f"<strong>{escape(label)}</strong> ({escape(report.verdict)}): {escape(_clip(report.recommendation))}<br>"
            f"<small>trust {escape(report.trust_level)}, {escape(report.calculation_mode)} mode</small></div>"
            f"{render_svg(report)}{headline}</div>")


def report_sections(report: Report, title: Optional[str] = None, budget: Optional["Budget"] = None,
                    previous: Optional[Report] = None) -> List[str]:
    """The page's parts in order: banner, figures, chart, alerts, narrative,
    analyses, timeline (HTML, styled by ``REPORT_CSS``). With ``previous`` the
    chart draws that run's lines faintly under this one's."""
    return [
        _banner(report, title),
        _facts(report, budget),
        _chart_section(report, previous),
        _alerts(report.alerts),
        _narrative(report),
        _analyses(report),
        _timeline_table(report, budget),
    ]


def page_title(title: Optional[str]) -> str:
    """The title of a report page."""
    return f"{_clip(title, 200)} \u2014 quorlin report" if title else "quorlin report"


def render_html(report: Report, title: Optional[str] = None, budget: Optional["Budget"] = None) -> str:
    """The whole report page as one self-contained HTML document; with
    ``budget`` (``checks.resolve_budget``) it also shows the budget's story.

    A report of ``run_scenario`` knows what it was run from: its title then
    defaults to the scenario's ``metadata.name`` and its budget is resolved
    from the scenario.
    """
    run_input = report.run_input
    if run_input is not None:
        title = title if title is not None else run_input.name
        if budget is None and not report.rejected:
            budget = facts.budget_of(run_input.scenario, run_input.budget)
    return html_page(page_title(title), REPORT_CSS, report_sections(report, title, budget))
