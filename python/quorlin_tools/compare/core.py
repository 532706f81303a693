"""``quorlin compare A B``: two runs side by side.

A and B are each a scenario file (run here), a report JSON file (as ``quorlin
run --json`` writes it), or ``FILE:POINT``, a point of a study file. The
comparison shows the headline fields of both, the first timeline step where
they part, the alerts that appear or vanish from A to B, and both futures
curves on one chart (``-o compare.html`` writes that as a page).

Only argparse is imported with this module; the handler imports the rest.
"""

from __future__ import annotations

import argparse
import dataclasses
import sys
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple

if TYPE_CHECKING:
    from ..run.records import Alert, Report

__all__ = ["Side", "Comparison", "compare_reports", "format_comparison", "render_comparison_html",
           "add_parser", "handle"]

EXIT_OK, EXIT_FAILURE, EXIT_USAGE, EXIT_REJECTED = 0, 1, 2, 3

_DESCRIPTION = """\
Compare two runs: A and B are each a scenario JSON file (run here), a report
JSON file (from `quorlin run --json`), or FILE:POINT, one point of a study
file. Prints both headline results side by side, the first timeline step
where they part, and the alerts that appear or vanish from A to B.

Exit status 0 after the comparison, 2 for a usage or file error, 3 when the
engine refuses a scenario."""


class _Usage(Exception):
    pass


class _Refused(Exception):
    pass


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


# ---------------------------------------------------------------------------
# The page.

_A_COLOURS = ("#1565c0", "#64b5f6")
_B_COLOURS = ("#e65100", "#ffb74d")


def _chart(c: Comparison) -> str:
    from html import escape

    from ..study.page import _Counts, _Linear, _s, _svg_open, _tick_text

    width, height = 720, 380
    left, right, top, bottom = 72.0, 20.0, 36.0, 46.0
    steps = [s.t for side in (c.a, c.b) for s in side.report.timeline]
    out = [_svg_open(width, height, "Futures per step, A and B", "quorlin-compare-chart")]
    if not steps:
        out.append(f'<text x="{width / 2}" y="{height / 2}" text-anchor="middle" fill="#5b6670">'
                   "Neither run has a timeline.</text></svg>")
        return "".join(out)
    x = _Linear(float(min(steps)), float(max(steps)), left, width - right)
    counts = [float(v) for side in (c.a, c.b) for s in side.report.timeline
              for v in (s.future_width, s.goal_future_width)]
    y = _Counts(counts, top, height - bottom)
    for t in y.ticks:
        out.append(f'<line x1="{left}" x2="{width - right}" y1="{_s(y(t))}" y2="{_s(y(t))}" stroke="#e3e8ec"/>'
                   f'<text x="{left - 8}" y="{_s(y(t) + 4)}" text-anchor="end" fill="#5b6670">{_tick_text(t)}</text>')
    every = max(1, -(-len(set(steps)) // 13))
    for k, t in enumerate(sorted(set(steps))):
        if k % every == 0:
            out.append(f'<text x="{_s(x(t))}" y="{_s(height - bottom + 18)}" text-anchor="middle" fill="#5b6670">'
                       f"{t}</text>")
    out.append(f'<text x="{left}" y="{top - 14}" fill="#1d232a" font-weight="600">'
               f'{"futures (log scale)" if y.log else "futures"}</text>'
               f'<text x="{width - right}" y="{height - 8}" text-anchor="end" fill="#1d232a" font-weight="600">'
               "step t</text>")
    if c.parting_step is not None:
        xx = x(c.parting_step)
        out.append(f'<g class="marker marker-parting" data-t="{c.parting_step}"><line x1="{_s(xx)}" x2="{_s(xx)}" '
                   f'y1="{top}" y2="{height - bottom}" stroke="#1d232a" stroke-width="1.5" stroke-dasharray="5 4"/>'
                   f'<text x="{_s(xx + 6)}" y="{top + 12}" fill="#1d232a">they part at t={c.parting_step}</text></g>')
    for name, side, (omega, goal) in (("a", c.a, _A_COLOURS), ("b", c.b, _B_COLOURS)):
        tl = side.report.timeline
        if not tl:
            continue
        for series, colour, dash in (("omega", omega, ""), ("goal", goal, ' stroke-dasharray="7 4"')):
            pts = " ".join(f"{_s(x(s.t))},{_s(y(s.future_width if series == 'omega' else s.goal_future_width))}"
                           for s in tl)
            out.append(f'<polyline class="{name}-{series}-line" points="{pts}" fill="none" stroke="{colour}" '
                       f'stroke-width="2.4"{dash}/>')
        for s in tl:
            out.append(f'<circle class="{name}-point" data-t="{s.t}" data-value="{s.future_width}" '
                       f'cx="{_s(x(s.t))}" cy="{_s(y(s.future_width))}" r="4" fill="{omega}" stroke="#fff">'
                       f"<title>{name.upper()} t={s.t}: {s.future_width} futures, {s.goal_future_width} goal futures, "
                       f"{escape(s.status)}</title></circle>")
    out.append("</svg>")
    return "".join(out)


def render_comparison_html(c: Comparison) -> str:
    """The comparison as one self-contained page (no scripts, no fetches)."""
    from html import escape

    from ..shared.page import html_page
    from ..study.page import _CSS, _table

    rows = [[escape(name), escape(va), escape(vb) + ("" if va == vb else " <strong>(differs)</strong>")]
            for name, va, vb in c.summary_rows()]
    parting = ("The timelines do not part." if c.parting_step is None else
               f"The timelines part at <strong>t={c.parting_step}</strong>: {escape(c.parting_detail)}.")
    alert_parts = []
    for title, group, css in (("Appear in B", c.appeared, "appeared"), ("Vanish in B", c.vanished, "vanished")):
        if group:
            items = "".join(f'<li class="{css}" data-code="{escape(x.code)}"><strong>{escape(x.code)}</strong> '
                            f"[{escape(x.severity)}]: {escape(x.message)}</li>" for x in group)
            alert_parts.append(f"<h3>{title}</h3><ul>{items}</ul>")
    if c.changed:
        items = "".join(f'<li class="changed" data-code="{escape(x.code)}"><strong>{escape(x.code)}</strong>: '
                        f"{escape(x.message)} \u2192 {escape(y.message)}</li>" for x, y in c.changed)
        alert_parts.append(f"<h3>Text changes</h3><ul>{items}</ul>")
    alerts = "".join(alert_parts) or "<p>The same alerts in both.</p>"
    legend = ('<div class="legend">'
              f'<span><i class="line" style="border-color:{_A_COLOURS[0]}"></i>A futures</span>'
              f'<span><i class="line dashed" style="border-color:{_A_COLOURS[1]}"></i>A goal futures</span>'
              f'<span><i class="line" style="border-color:{_B_COLOURS[0]}"></i>B futures</span>'
              f'<span><i class="line dashed" style="border-color:{_B_COLOURS[1]}"></i>B goal futures</span></div>')
    return html_page("quorlin comparison", _CSS, [
        f'<header class="banner"><h1>Comparison</h1><div class="verdict">{escape(c.a.report.verdict)} \u2192 '
        f"{escape(c.b.report.verdict)}</div><p>A: <code>{escape(c.a.label)}</code><br>B: "
        f"<code>{escape(c.b.label)}</code></p></header>",
        '<section class="summary"><h2>Side by side</h2>' + _table(["", "A", "B"], rows) + "</section>",
        f'<section class="chart"><h2>Futures per step</h2><p class="parting">{parting}</p>{_chart(c)}{legend}'
        "</section>",
        f'<section class="alerts"><h2>Alerts from A to B</h2>{alerts}</section>',
    ])


# ---------------------------------------------------------------------------
# Command line.


def add_parser(commands: Any) -> argparse.ArgumentParser:
    parser: argparse.ArgumentParser = commands.add_parser("compare", help="compare two runs side by side",
                                 description=_DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("a", metavar="A", help="scenario JSON, report JSON, or FILE:POINT of a study file")
    parser.add_argument("b", metavar="B", help="the same for the second run")
    parser.add_argument("--budget", type=float, metavar="B", help="budget of the primary resource for scenarios")
    parser.add_argument("-o", "--output", metavar="FILE", help="also write the comparison page (HTML; - for stdout)")
    parser.set_defaults(handler=handle)
    return parser


def _load(source: str, budget: Optional[float]) -> Side:
    import json
    import math
    import os
    import re

    from ..run.records import ReportFormatError, load_report

    if budget is not None and math.isnan(budget):
        raise _Usage("--budget must be a number")
    match = re.fullmatch(r"(.+):(\d+)", source)
    if not os.path.exists(source) and match and os.path.isfile(match.group(1)):
        return _load_point(match.group(1), int(match.group(2)))
    try:
        with open(source, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as exc:
        raise _Usage(f"cannot read {source}: {exc}") from None
    try:
        document = json.loads(text)
    except ValueError as exc:
        raise _Usage(f"{source} is not JSON: {exc}") from None
    if isinstance(document, dict) and "verdict" in document and "timeline" in document:
        try:
            return Side(source, load_report(document))
        except ReportFormatError as exc:
            raise _Usage(f"{source} looks like a report but is not one: {exc}") from None
    return Side(source, _run(text, budget, source))


def _run(text: str, budget: Optional[float], where: str) -> "Report":
    import os

    import quorlin

    from ..run.records import load_report

    previous = os.environ.get("QUORLIN_DIAGNOSTICS")
    os.environ["QUORLIN_DIAGNOSTICS"] = "0"
    try:
        return load_report(quorlin.simulate_local(text, budget))
    except ValueError as exc:
        raise _Refused(f"{where}: {exc}") from None
    finally:
        if previous is None:
            os.environ.pop("QUORLIN_DIAGNOSTICS", None)
        else:
            os.environ["QUORLIN_DIAGNOSTICS"] = previous


def _load_point(path: str, point: int) -> Side:
    from ..study.store import StudyFileError, StudyStore

    try:
        store = StudyStore.open(path)
    except StudyFileError as exc:
        raise _Usage(str(exc)) from None
    with store:
        definition = store.definition
        if not 0 <= point < definition.total:
            raise _Usage(f"point {point} is not in {path} (its points are 0 to {definition.total - 1})")
        text, budget = definition.rewrite(point)
    return Side(f"{path}:{point}", _run(text, budget, f"{path}:{point}"))


def handle(args: argparse.Namespace) -> int:
    try:
        a = _load(args.a, args.budget)
        b = _load(args.b, args.budget)
        comparison = compare_reports(a.report, b.report, a.label, b.label)
        if args.output:
            page = render_comparison_html(comparison)
            if args.output == "-":
                sys.stdout.write(page)
                return EXIT_OK
            try:
                with open(args.output, "w", encoding="utf-8") as f:
                    f.write(page)
            except OSError as exc:
                raise _Usage(f"cannot write {args.output}: {exc}") from None
        sys.stdout.write(format_comparison(comparison) + "\n")
    except _Usage as exc:
        sys.stderr.write(f"quorlin compare: error: {exc}\n")
        return EXIT_USAGE
    except _Refused as exc:
        sys.stderr.write(f"quorlin compare: scenario rejected: {exc}\n")
        return EXIT_REJECTED
    except ImportError as exc:
        sys.stderr.write(f"quorlin compare: the quorlin extension module cannot be imported: {exc}\n")
        return EXIT_FAILURE
    return EXIT_OK


def main(argv: Optional[Sequence[str]] = None) -> int:  # pragma: no cover - `python -m quorlin_tools.compare`
    parser = argparse.ArgumentParser(prog="quorlin")
    add_parser(parser.add_subparsers(dest="command"))
    return handle(parser.parse_args(["compare", *(argv if argv is not None else sys.argv[1:])]))
