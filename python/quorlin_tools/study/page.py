"""The study page: one self-contained HTML file, and the same findings as text.

Like the single-run page it carries its styles inline, draws with inline SVG,
runs no script and forbids every fetch, fits a 390 px phone screen and
prints. What it shows depends on the study:

* always: the definition, the points by verdict, the points the engine
  refused, scenario discovery (PRIM boxes and input scores) and the worst
  points, each with the command that reproduces its full report;
* one varied input: the sweep chart (futures and goal futures against the
  value, points coloured by verdict, the points of no return on a second
  axis) and the thresholds in words;
* two varied inputs: the verdict map, one cell per point (or per group of
  points when there are too many to draw one by one); more inputs: the map
  over the two that score highest, each cell the most common verdict of the
  points it holds.

Marks carry ``data-*`` attributes (verdict, point, value) so tests and users
can read the drawing back.
"""

from __future__ import annotations

import dataclasses
import math
import shlex
from html import escape
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple

from ..shared.page import PAGE_CSS, html_page, table
from ..shared.svg import Counts, Linear, coord, nice, number_text, svg_open, tick_text, ticks
from ..decisions import discovery as disc
from ..decisions import notes as study_notes

__all__ = ["VERDICT_COLOURS", "StudyView", "view_of", "render_study_html", "render_study_fragment",
           "format_study_findings", "MAX_SWEEP_MARKS", "MAX_MAP_AXIS", "MAX_LABELLED_AXIS"]

# verdict -> (colour, words); refused points share one grey.
_VERDICTS: Tuple[Tuple[str, str, str], ...] = (
    ("possible", "#2e7d32", "goal reachable"),
    ("goal_impossible", "#7b1fa2", "goal lost"),
    ("useless_but_valid", "#e65100", "goal never reachable"),
    ("impossible", "#b71c1c", "collapse"),
    ("refused", "#78909c", "refused by the engine"),
)
VERDICT_COLOURS = {name: colour for name, colour, _ in _VERDICTS}
_VERDICT_WORDS = {name: words for name, _, words in _VERDICTS}
_OTHER = "#546e7a"
_OMEGA, _INITIAL, _GOAL = "#37474f", "#90a4ae", "#1565c0"
_PNR, _GOAL_PNR = "#b71c1c", "#7b1fa2"
MAX_SWEEP_MARKS = 300      # above this many values the sweep chart draws groups
MAX_MAP_AXIS = 100         # above this many values along an axis the map draws groups
MAX_LABELLED_AXIS = 16     # cells carry their value up to this many per axis
_MAP_GROUPS = 50
_LISTED_REFUSALS = 20
_WORST = 10

# ---------------------------------------------------------------------------
# What the page is drawn from.


@dataclasses.dataclass
class StudyView:
    """Plain data for the page: flat records, the varied inputs, the definition."""

    records: List[Dict[str, Any]]
    inputs: List[str]
    name: str = "scenario"
    facts: List[Tuple[str, str]] = dataclasses.field(default_factory=list)
    total: Optional[int] = None
    path: Optional[str] = None
    design: str = "grid"
    budget: Optional[float] = None  # the budget given to every run, if any
    refinement: Any = None  # a refine design's verdict at every grid point, when its search is finished


def view_of(study: Any, inputs: Optional[Sequence[str]] = None) -> StudyView:
    """A ``StudyView`` of a ``Study`` object, or of a sequence of rows (then give ``inputs``)."""
    if isinstance(study, StudyView):
        return study
    rows = getattr(study, "rows", study)
    records = [disc.as_record(r) for r in rows]
    definition = getattr(study, "definition", None)
    if inputs is None:
        inputs = list(getattr(study, "paths", None) or getattr(definition, "paths", None) or [])
    if not inputs and records:
        known = set(disc.OUTCOME_COLUMNS)
        inputs = [k for k in records[0] if k not in known]
    facts: List[Tuple[str, str]] = []
    name = "scenario"
    design = "grid"
    total = None
    if definition is not None:
        name = str(getattr(definition, "scenario_name", name))
        design = str(getattr(definition, "design", design))
        total = getattr(definition, "total", None)
        describe = getattr(definition, "describe", None)
        facts.append(("Design", _DESIGNS.get(design, design)))
        for v in getattr(definition, "vary", ()):
            facts.append((str(v.path), str(getattr(v, "spec", ""))))
        if getattr(definition, "samples", None) is not None and design == "lhs":
            facts.append(("Samples, seed", f"{definition.samples}, {getattr(definition, 'seed', 0)}"))
        if getattr(definition, "budget", None) is not None:
            facts.append(("Budget of every run", number_text(definition.budget)))
        if callable(describe) and not facts:
            facts.append(("Definition", describe()))
    view = StudyView(records, list(inputs), name, facts, total, getattr(study, "path", None), design,
                     getattr(definition, "budget", None))
    if design == "refine":
        from .adaptive import IncompleteError, replay_refinement

        try:
            view.refinement = replay_refinement(study)
        except IncompleteError:
            facts.append(("Refinement", "not finished: run the same command again"))
    return view


_DESIGNS = {"lhs": "Latin hypercube", "grid": "grid (every combination)",
            "threshold": "threshold search (points of the grid)", "refine": "refinement of the grid"}


# ---------------------------------------------------------------------------
# Small helpers.


def _plain(value: Any) -> str:
    """A number as the command line takes it (no thin spaces)."""
    if isinstance(value, float) and value.is_integer() and abs(value) < 1e15:
        return str(int(value))
    return f"{value:.6g}" if isinstance(value, float) else str(value)


def _pct(x: float) -> str:
    return f"{100 * x:.0f}\u202f%" if x >= 0.1 or x == 0 else f"{100 * x:.1f}\u202f%"


def _verdict_key(record: Mapping[str, Any]) -> str:
    return "refused" if disc.is_refused(record) else str(record.get("verdict"))


def _colour(key: str) -> str:
    return VERDICT_COLOURS.get(key, _OTHER)


def _words(key: str) -> str:
    return _VERDICT_WORDS.get(key, key)


def _inputs_text(record: Mapping[str, Any], inputs: Sequence[str]) -> str:
    return ", ".join(f"{name}={_plain(record.get(name))}" for name in inputs)


def _command(path: Optional[str], point: Any) -> str:
    return f"quorlin study show {shlex.quote(path or 'STUDY.sqlite')} {point} --report"


def _legend(entries: Iterable[Tuple[str, str]]) -> str:
    return '<div class="legend">' + "".join(
        f'<span><i class="swatch" style="background:{c}"></i>{escape(t)}</span>' for c, t in entries) + "</div>"


def _verdict_legend(keys: Iterable[str]) -> str:
    present = set(keys)
    return _legend((_colour(k), _words(k)) for k, _, _ in _VERDICTS if k in present) if present else ""


# ---------------------------------------------------------------------------
# Sections.


def _counts(records: Sequence[Mapping[str, Any]]) -> Dict[str, int]:
    counts: Dict[str, int] = {}
    for r in records:
        key = _verdict_key(r)
        counts[key] = counts.get(key, 0) + 1
    return counts


def _ordered(counts: Mapping[str, int]) -> List[Tuple[str, int]]:
    known = [name for name, _, _ in _VERDICTS]
    return ([(k, counts[k]) for k in known if k in counts]
            + sorted((k, v) for k, v in counts.items() if k not in known))


def _banner(view: StudyView, counts: Mapping[str, int]) -> str:
    stored = len(view.records)
    total = view.total if view.total is not None else stored
    parts = [f"{number_text(n)} {_words(k)}" for k, n in _ordered(counts)]
    of = f" of {number_text(total)}" if total != stored else ""
    return (f'<header class="banner"><h1>Study of {escape(view.name)}</h1>'
            f'<div class="verdict">{number_text(stored)}{of} points</div>'
            f"<p>{escape(', '.join(parts) or 'no point stored yet')}</p></header>")


def _definition(view: StudyView) -> str:
    facts = list(view.facts) or [("Varied inputs", ", ".join(view.inputs) or "none")]
    if view.path:
        facts.append(("Study file", view.path))
    cells = "".join(f"<div><dt>{escape(k)}</dt><dd>{escape(v)}</dd></div>" for k, v in facts)
    return f'<section class="definition"><h2>Definition</h2><dl class="facts">{cells}</dl></section>'


def _outcomes(view: StudyView, counts: Mapping[str, int]) -> str:
    stored = len(view.records) or 1
    rows = []
    for key, n in _ordered(counts):
        share = n / stored
        rows.append([f'<span class="swatch" style="background:{_colour(key)}"></span>{escape(_words(key))}',
                     f"<code>{escape(key)}</code>", number_text(n),
                     f'<span class="bar" style="width:{coord(max(share * 100, 0.5))}px"></span> {_pct(share)}'])
    parts = ['<section class="outcomes"><h2>Points by verdict</h2>',
             table(["outcome", "verdict", "points", "share"], rows, numeric=(2,))]
    refused = [r for r in view.records if disc.is_refused(r)]
    if refused:
        listed = refused[:_LISTED_REFUSALS]
        rows = [[number_text(r.get("point")), f"<code>{escape(_inputs_text(r, view.inputs))}</code>",
                 escape(str(r.get("error") or r.get("verdict")))] for r in listed]
        more = (f'<p class="note">and {number_text(len(refused) - len(listed))} more; '
                "<code>quorlin study export</code> lists them all.</p>") if len(refused) > len(listed) else ""
        parts.append(f"<h3>Refused by the engine ({number_text(len(refused))})</h3>"
                     + table(["point", "inputs", "message"], rows, numeric=(0,)) + more)
    parts.append("</section>")
    return "".join(parts)


def _numeric(v: Any) -> bool:
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def _group_key(value: float, low: float, high: float, groups: int) -> int:
    if high == low:
        return 0
    return min(groups - 1, int((value - low) / (high - low) * groups))


def _majority(keys: Iterable[str]) -> str:
    counts: Dict[str, int] = {}
    for k in keys:
        counts[k] = counts.get(k, 0) + 1
    order = {name: i for i, (name, _, _) in enumerate(_VERDICTS)}
    return max(counts, key=lambda k: (counts[k], -order.get(k, 99)))


def _mean(values: Sequence[Any]) -> Optional[float]:
    numbers = [float(v) for v in values if _numeric(v)]
    return sum(numbers) / len(numbers) if numbers else None


def _sweep(view: StudyView, bad: disc.BadOutcome) -> str:
    name = view.inputs[0]
    usable = [r for r in view.records if _numeric(r.get(name))]
    sentences = disc.threshold_sentences(view.records, name, bad)
    words = "".join(f"<li>{_inline_code(s)}</li>" for s in sentences)
    findings = f'<ul class="findings">{words}</ul>'
    if not usable:
        return f'<section class="sweep"><h2>Along {escape(name)}</h2>{findings}</section>'
    values = sorted({float(r[name]) for r in usable})
    low, high = values[0], values[-1]
    grouped = len(values) > MAX_SWEEP_MARKS
    # marks: (x value, records)
    marks: List[Tuple[float, List[Mapping[str, Any]]]] = []
    buckets: Dict[Any, List[Mapping[str, Any]]] = {}
    for r in usable:
        v = float(r[name])
        key = _group_key(v, low, high, MAX_SWEEP_MARKS // 2) if grouped else v
        buckets.setdefault(key, []).append(r)
    for key in sorted(buckets):
        group = buckets[key]
        marks.append((_mean([g[name] for g in group]) or 0.0, group))

    width, height = 720, 400
    left, right, top, bottom = 76.0, 64.0, 40.0, 58.0
    x = Linear(low, high, left, width - right)
    counts: List[float] = []
    for _, group in marks:
        for column in ("initial_futures", "final_futures", "goal_omega"):
            m = _mean([g.get(column) for g in group])
            if m is not None:
                counts.append(m)
    y = Counts(counts, top, height - bottom)
    steps = [float(r[c]) for r in usable for c in ("point_of_no_return", "goal_point_of_no_return")
             if _numeric(r.get(c))]
    step_top = nice(max(steps)) if steps else 1.0
    y2 = Linear(0.0, step_top, height - bottom, top)
    out = [svg_open(width, height, f"Outcome along {name}", "quorlin-sweep")]
    out.append('<g class="y-axis">')
    for t in y.ticks:
        yy = y(t)
        out.append(f'<line x1="{coord(left)}" x2="{coord(width - right)}" y1="{coord(yy)}" y2="{coord(yy)}" stroke="#e3e8ec"/>'
                   f'<text x="{coord(left - 8)}" y="{coord(yy + 4)}" text-anchor="end" fill="#5b6670">{tick_text(t)}</text>')
    out.append(f'<text x="{coord(left)}" y="{coord(top - 16)}" fill="#1d232a" font-weight="600">'
               f'{"futures (log scale)" if y.log else "futures"}</text></g>')
    if steps:
        out.append('<g class="y2-axis">')
        for t in ticks(0.0, step_top, 5):
            out.append(f'<text x="{coord(width - right + 8)}" y="{coord(y2(t) + 4)}" fill="{_PNR}">t={number_text(t)}</text>')
        out.append(f'<text x="{coord(width - 6)}" y="{coord(top - 16)}" text-anchor="end" fill="{_PNR}" '
                   f'font-weight="600">step</text></g>')
    out.append('<g class="x-axis">')
    xticks = values if len(values) <= 12 else ticks(low, high, 8)
    for t in xticks:
        out.append(f'<text x="{coord(x(t))}" y="{coord(height - bottom + 20)}" text-anchor="middle" fill="#5b6670">'
                   f"{number_text(t)}</text>")
    out.append(f'<line x1="{coord(left)}" x2="{coord(width - right)}" y1="{coord(height - bottom)}" '
               f'y2="{coord(height - bottom)}" stroke="#8a959e"/>'
               f'<text x="{coord(width - right)}" y="{coord(height - bottom + 42)}" text-anchor="end" fill="#1d232a" '
               f'font-weight="600">{escape(name)}</text></g>')
    # thresholds: between segments of different outcome
    segments, _ = disc.sweep_segments(usable, name, bad)
    out.append('<g class="thresholds">')
    for a, b in zip(segments, segments[1:]) if len(segments) <= disc.MAX_SEGMENTS else ():
        if _numeric(a.high) and _numeric(b.low):
            xx = x((float(a.high) + float(b.low)) / 2)
            out.append(f'<line class="threshold" data-between="{_plain(a.high)} {_plain(b.low)}" x1="{coord(xx)}" '
                       f'x2="{coord(xx)}" y1="{coord(top)}" y2="{coord(height - bottom)}" stroke="#1d232a" '
                       f'stroke-dasharray="3 3"/>')
    out.append("</g>")
    for column, colour, dash, css in (("initial_futures", _INITIAL, "", "initial-line"),
                                      ("final_futures", _OMEGA, "", "final-line"),
                                      ("goal_omega", _GOAL, ' stroke-dasharray="7 4"', "goal-line")):
        pts = []
        for v, group in marks:
            m = _mean([g.get(column) for g in group])
            if m is not None:
                pts.append(f"{coord(x(v))},{coord(y(m))}")
        if pts:
            out.append(f'<polyline class="{css}" points="{" ".join(pts)}" fill="none" stroke="{colour}" '
                       f'stroke-width="2.2" stroke-linejoin="round"{dash}/>')
    out.append('<g class="points">')
    for v, group in marks:
        verdict = _majority(_verdict_key(g) for g in group)
        final = _mean([g.get("final_futures") for g in group])
        goal = _mean([g.get("goal_omega") for g in group])
        xx = x(v)
        label = (f"{name}={_plain(v)}: {_words(verdict)}" if len(group) == 1 else
                 f"{len(group)} points around {name}={_plain(v)}: mostly {_words(verdict)}")
        if goal is not None:
            out.append(f'<circle class="goal-point" cx="{coord(xx)}" cy="{coord(y(goal))}" r="3" fill="#fff" '
                       f'stroke="{_GOAL}" stroke-width="1.5"/>')
        yy = y(final) if final is not None else height - bottom
        point = f' data-point="{escape(str(group[0].get("point")))}"' if len(group) == 1 else ""
        out.append(f'<circle class="sweep-point" data-verdict="{escape(verdict)}" data-value="{_plain(v)}"'
                   f'{point} data-points="{len(group)}" cx="{coord(xx)}" cy="{coord(yy)}" r="{5 if len(marks) < 80 else 3.5}" '
                   f'fill="{_colour(verdict)}" stroke="#fff" stroke-width="1"><title>{escape(label)}</title></circle>')
        for column, colour, css in (("point_of_no_return", _PNR, "pnr-point"),
                                    ("goal_point_of_no_return", _GOAL_PNR, "goal-pnr-point")):
            m = _mean([g.get(column) for g in group])
            if m is None:
                continue
            cy = y2(m)
            if css == "pnr-point":
                shape = (f'<path class="{css}" data-value="{_plain(v)}" data-t="{coord(m)}" '
                         f'd="M{coord(xx)} {coord(cy - 5)}L{coord(xx + 5)} {coord(cy)}L{coord(xx)} {coord(cy + 5)}L{coord(xx - 5)} {coord(cy)}Z" '
                         f'fill="none" stroke="{colour}" stroke-width="1.6"/>')
            else:
                shape = (f'<path class="{css}" data-value="{_plain(v)}" data-t="{coord(m)}" '
                         f'd="M{coord(xx)} {coord(cy - 5)}L{coord(xx + 5)} {coord(cy + 4)}L{coord(xx - 5)} {coord(cy + 4)}Z" '
                         f'fill="{colour}" fill-opacity="0.5" stroke="{colour}" stroke-width="1.2"/>')
            out.append(shape)
    out.append("</g></svg>")
    keys = [f'<span><i class="line" style="border-color:{_INITIAL}"></i>futures at the start</span>',
            f'<span><i class="line" style="border-color:{_OMEGA}"></i>futures at the end</span>',
            f'<span><i class="line dashed" style="border-color:{_GOAL}"></i>goal futures</span>',
]
    if any(_numeric(r.get("point_of_no_return")) for r in usable):
        keys.append(f'<span style="color:{_PNR}">\u25c7 point of no return (step, right axis)</span>')
    if any(_numeric(r.get("goal_point_of_no_return")) for r in usable):
        keys.append(f'<span style="color:{_GOAL_PNR}">\u25b2 goal point of no return (step, right axis)</span>')
    legend = '<div class="legend">' + "".join(keys) + "</div>" + _verdict_legend(
        _verdict_key(r) for r in usable)
    note = (f'<p class="note">{number_text(len(usable))} points drawn as {len(marks)} groups of neighbouring values: '
            "each mark shows its group's mean, coloured by its most common verdict.</p>") if grouped else ""
    return (f'<section class="chart sweep"><h2>Along {escape(name)}</h2>{findings}{"".join(out)}'
            f"{legend}{note}</section>")


def _inline_code(sentence: str) -> str:
    """Escapes a sentence and shows `quoted` names as code."""
    parts = sentence.split("`")
    return "".join(f"<code>{escape(p)}</code>" if i % 2 else escape(p) for i, p in enumerate(parts))


def _axis_groups(values: Sequence[float]) -> Tuple[List[float], bool]:
    distinct = sorted(set(values))
    return distinct, len(distinct) > MAX_MAP_AXIS


def _verdict_map(view: StudyView, cell_column: str) -> str:
    xname, yname = view.inputs[0], view.inputs[1]
    usable = [r for r in view.records if _numeric(r.get(xname)) and _numeric(r.get(yname))]
    if not usable:
        return ""
    key_of = {id(r): _verdict_key(r) for r in usable}
    xs, xgroup = _axis_groups([float(r[xname]) for r in usable])
    ys, ygroup = _axis_groups([float(r[yname]) for r in usable])
    xi = ({v: i for i, v in enumerate(xs)} if not xgroup else None)
    yi = ({v: i for i, v in enumerate(ys)} if not ygroup else None)
    nx = len(xs) if not xgroup else _MAP_GROUPS
    ny = len(ys) if not ygroup else _MAP_GROUPS
    cells: Dict[Tuple[int, int], List[Mapping[str, Any]]] = {}
    for r in usable:
        vx, vy = float(r[xname]), float(r[yname])
        cx = xi[vx] if xi is not None else _group_key(vx, xs[0], xs[-1], nx)
        cy = yi[vy] if yi is not None else _group_key(vy, ys[0], ys[-1], ny)
        cells.setdefault((cx, cy), []).append(r)
    labelled = nx <= MAX_LABELLED_AXIS and ny <= MAX_LABELLED_AXIS
    width = 720
    left, right, top, bottom = 86.0, 12.0, 30.0, 56.0
    cw = (width - left - right) / nx
    ch = min(max(cw * 0.6, 10.0), 40.0) if ny > 1 else 40.0
    height = int(top + ch * ny + bottom)
    out = [svg_open(width, height, f"Verdict by {xname} and {yname}", "quorlin-map")]
    out.append('<g class="cells">')
    font = min(13.0, cw / 4.2, ch * 0.55)
    for (cx, cy), group in sorted(cells.items()):
        key = _majority(key_of[id(g)] for g in group)
        rx, ry = left + cx * cw, top + (ny - 1 - cy) * ch
        if len(group) == 1:
            g = group[0]
            info = (f'data-point="{escape(str(g.get("point")))}" data-x="{_plain(g[xname])}" '
                    f'data-y="{_plain(g[yname])}"')
            label = f"{xname}={_plain(g[xname])}, {yname}={_plain(g[yname])}: {_words(key)}"
            value = g.get(cell_column)
            label += f"; {cell_column} {number_text(value)}"
        else:
            info = f'data-points="{len(group)}"'
            label = f"{len(group)} points: mostly {_words(key)}"
            value = None
        out.append(f'<rect class="cell" data-verdict="{escape(key)}" {info} x="{coord(rx)}" y="{coord(ry)}" '
                   f'width="{coord(cw)}" height="{coord(ch)}" fill="{_colour(key)}" stroke="#fff" stroke-width="1">'
                   f"<title>{escape(label)}</title></rect>")
        if labelled and len(group) == 1:
            out.append(f'<text class="cell-value" x="{coord(rx + cw / 2)}" y="{coord(ry + ch / 2 + font * 0.35)}" '
                       f'text-anchor="middle" fill="#fff" font-size="{coord(font)}">{escape(number_text(value))}</text>')
    out.append("</g>")
    out.append('<g class="axes">')
    every_x = max(1, math.ceil(nx / 12))
    every_y = max(1, math.ceil(ny / 16))
    if xi is not None:
        for i, v in enumerate(xs):
            if i % every_x == 0:
                out.append(f'<text x="{coord(left + (i + 0.5) * cw)}" y="{coord(top + ny * ch + 18)}" text-anchor="middle" '
                           f'fill="#5b6670">{number_text(v)}</text>')
    else:
        for t in ticks(xs[0], xs[-1], 6):
            xx = left + (t - xs[0]) / ((xs[-1] - xs[0]) or 1) * (width - left - right)
            out.append(f'<text x="{coord(xx)}" y="{coord(top + ny * ch + 18)}" text-anchor="middle" fill="#5b6670">'
                       f"{number_text(t)}</text>")
    if yi is not None:
        for i, v in enumerate(ys):
            if i % every_y == 0:
                out.append(f'<text x="{coord(left - 8)}" y="{coord(top + (ny - 1 - i + 0.5) * ch + 4)}" text-anchor="end" '
                           f'fill="#5b6670">{number_text(v)}</text>')
    else:
        for t in ticks(ys[0], ys[-1], 6):
            yy = top + ny * ch - (t - ys[0]) / ((ys[-1] - ys[0]) or 1) * ny * ch
            out.append(f'<text x="{coord(left - 8)}" y="{coord(yy + 4)}" text-anchor="end" fill="#5b6670">{number_text(t)}</text>')
    out.append(f'<text x="{coord(width - right)}" y="{coord(top + ny * ch + 40)}" text-anchor="end" fill="#1d232a" '
               f'font-weight="600">{escape(xname)} \u2192</text>'
               f'<text x="{coord(left)}" y="{coord(top - 10)}" fill="#1d232a" font-weight="600">\u2191 {escape(yname)}</text>')
    out.append("</g></svg>")
    legend = _verdict_legend(key_of.values())
    notes = []
    shared = any(len(group) > 1 for group in cells.values())
    if len(view.inputs) > 2:
        others = len(view.inputs) - 2
        notes.append(f"The two inputs that score highest below; the study varies {others} more, so each cell "
                     "holds every point with its pair of values and shows their most common verdict.")
    elif labelled and not shared:
        notes.append(f"Each cell is one point and shows its <code>{escape(cell_column)}</code>.")
    elif xgroup or ygroup or shared:
        notes.append(f"{number_text(len(usable))} points drawn as {len(cells)} cells of neighbouring values, each "
                     "coloured by its most common verdict.")
    else:
        notes.append(f"Each cell is one point; hover a cell (or zoom in) for its values and "
                     f"<code>{escape(cell_column)}</code>.")
    note = "".join(f'<p class="note">{n}</p>' for n in notes)
    return (f'<section class="chart verdict-map"><h2>Verdict by {escape(xname)} and {escape(yname)}</h2>'
            f'{"".join(out)}{legend}{note}</section>')


def _tradeoff(result: disc.PrimResult) -> str:
    width, height = 420, 300
    left, right, top, bottom = 56.0, 16.0, 20.0, 50.0
    x = Linear(0.0, 1.0, left, width - right)
    y = Linear(0.0, 1.0, height - bottom, top)
    out = [svg_open(width, height, "Coverage and density along the peeling", "quorlin-tradeoff")]
    for t in (0.0, 0.25, 0.5, 0.75, 1.0):
        out.append(f'<line x1="{coord(left)}" x2="{coord(width - right)}" y1="{coord(y(t))}" y2="{coord(y(t))}" stroke="#e3e8ec"/>'
                   f'<text x="{coord(left - 6)}" y="{coord(y(t) + 4)}" text-anchor="end" fill="#5b6670">{_pct(t)}</text>'
                   f'<text x="{coord(x(t))}" y="{coord(height - bottom + 18)}" text-anchor="middle" fill="#5b6670">'
                   f"{_pct(t)}</text>")
    out.append(f'<text x="{coord(width - right)}" y="{coord(height - 8)}" text-anchor="end" fill="#1d232a" '
               f'font-weight="600">coverage</text>'
               f'<text x="{coord(left)}" y="{coord(top - 6)}" fill="#1d232a" font-weight="600">density</text>')
    base = result.bad_points / result.points if result.points else 0.0
    out.append(f'<line class="base-density" x1="{coord(left)}" x2="{coord(width - right)}" y1="{coord(y(base))}" '
               f'y2="{coord(y(base))}" stroke="#8a959e" stroke-dasharray="4 3"/>')
    pts = " ".join(f"{coord(x(b.coverage))},{coord(y(b.density))}" for b in result.trajectory)
    out.append(f'<polyline points="{pts}" fill="none" stroke="#546e7a" stroke-width="1.5"/>')
    for k, b in enumerate(result.trajectory):
        chosen = k == result.chosen
        css = "peel-step chosen-step" if chosen else "peel-step"
        out.append(f'<circle class="{css}" data-step="{k}" cx="{coord(x(b.coverage))}" cy="{coord(y(b.density))}" '
                   f'r="{6 if chosen else 3}" fill="{"#fff" if chosen else "#546e7a"}" '
                   f'stroke="{"#1d232a" if chosen else "none"}" stroke-width="2"><title>box {k}: coverage '
                   f"{_pct(b.coverage)}, density {_pct(b.density)}, {b.points} points</title></circle>")
    if result.boxes:
        b = result.boxes[0]
        cx, cy = x(b.coverage), y(b.density)
        out.append(f'<path class="pasted-box" d="M{coord(cx)} {coord(cy - 7)}L{coord(cx + 7)} {coord(cy)}L{coord(cx)} {coord(cy + 7)}'
                   f'L{coord(cx - 7)} {coord(cy)}Z" fill="#c62828"><title>chosen box after pasting: coverage '
                   f"{_pct(b.coverage)}, density {_pct(b.density)}</title></path>")
    out.append("</svg>")
    return "".join(out)


def _goal_words(record: Mapping[str, Any]) -> str:
    within = record.get("goal_in_every_budget")
    words = {True: "goal within every budget", False: "goal out of reach within every budget",
             None: "goal within every budget unknown"}[within if within in (True, False) else None]
    lost = record.get("goal_lost_at")
    return words + ("" if lost is None else f", goal futures 0 from t={lost}")


def _significance(p: float) -> str:
    return "< 0.001" if p < 0.001 else f"{p:.3f}"


def _stability(value: Optional[float]) -> str:
    return "" if value is None else f"{round(value * disc.STABILITY_RUNS)} of {disc.STABILITY_RUNS}"


def _box_table(box: disc.Box, inputs: Sequence[str]) -> str:
    figures = {r.input: r for r in box.restrictions}
    rows = []
    for b in box.bounds:
        if not b.restricted:
            continue
        r = figures.get(b.input)
        rows.append([f"<code>{escape(b.input)}</code>", escape(b.describe()),
                     f"{number_text(b.low)} to {number_text(b.high)}",
                     _significance(r.significance) if r else "", _stability(r.stability) if r else ""])
    return (table(["input", "bound", "range inside the box", "significance", "stability"], rows, numeric=(3, 4))
            + '<p class="note">Significance: the chance of so many bad points in the box if they were only as '
            "common as among the points this bound cuts off (a one-sided binomial test; small means the bound "
            "matters). Stability: how many of ten PRIM runs on random halves of the points bound the same input "
            "on the same side.</p>")


def _notes_section(view: StudyView) -> str:
    found = study_notes.study_notes(view.records, view.inputs, view.budget, view.design)
    if not found:
        return ""
    items = "".join(f'<li class="note-{escape(n.kind)}">{_inline_code(n.text)}'
                    + (f' <code class="command">{escape(_command(view.path, n.example))}</code>'
                       if n.example is not None else "") + "</li>" for n in found)
    return f'<section class="notes"><h2>Read this first</h2><ul class="findings">{items}</ul></section>'


def _peeled(box: disc.Box) -> str:
    if box.peeled_points is None or box.peeled_points == box.points:
        return ""
    return (f" (found among the {number_text(box.peeled_points)} points the earlier boxes left, "
            f"{number_text(box.peeled_bad_points)} of them bad)")


def _discovery_section(view: StudyView, found: disc.Discovery) -> str:
    what = "the goal is lost" if found.bad.is_default else f"<code>{escape(found.bad.text)}</code>"
    parts = ['<section class="discovery"><h2>What drives the bad outcome</h2>',
             f"<p>Bad outcome: {what}"
             + (f" ({escape(disc.DEFAULT_BAD_MEANING)})" if found.bad.is_default else "")
             + f". {number_text(found.bad_points)} of {number_text(found.analysed)} analysed points"
             + (f" ({_pct(found.bad_points / found.analysed)})" if found.analysed else "")
             + (f"; {number_text(found.refused)} refused points left out" if found.refused else "") + ".</p>"]
    if found.skipped_inputs:
        parts.append(f'<p class="note">Left out (values that are not numbers): '
                     f'{escape(", ".join(found.skipped_inputs))}.</p>')
    result = found.prim
    if found.analysed == 0 or result is None:
        parts.append("<p>Nothing to analyse.</p></section>")
        return "".join(parts)
    if found.bad_points == 0:
        parts.append("<p>No analysed point has the bad outcome.</p></section>")
        return "".join(parts)
    if found.bad_points == found.analysed:
        parts.append("<p>Every analysed point has the bad outcome: no input range avoids it.</p></section>")
        return "".join(parts)
    if result.boxes:
        box = result.boxes[0]
        picked = (f" (box {result.chosen} of the {len(result.trajectory)} on the peeling trajectory, as chosen, "
                  "not pasted)" if result.picked else "")
        parts.append(f'<h3>The chosen box{escape(picked)}</h3><p class="box-summary">'
                     f"{_inline_code(_box_sentence(box))}</p>")
        parts.append(_box_table(box, found.inputs))
        if len(result.boxes) > 1:
            rows = [[str(k + 1), _inline_code(" and ".join(f"`{b.describe()}`" for b in other.restricted)),
                     _pct(other.coverage), _pct(other.density), number_text(other.points),
                     f"{number_text(other.peeled_points or 0)} ({number_text(other.peeled_bad_points or 0)} bad)"]
                    for k, other in enumerate(result.boxes) if k > 0]
            parts.append("<h3>Further boxes (the bad points the first missed)</h3>"
                         + table(["box", "bounds", "coverage", "density", "points", "found among"], rows,
                                 numeric=(2, 3, 4))
                         + '<p class="note">Coverage and density are over every analysed point; a further box is '
                         "found among the points that the earlier boxes left (last column).</p>")
    parts.append('<h3>Coverage against density</h3><div class="chart small-chart">' + _tradeoff(result) + "</div>"
                 '<p class="note">Each dot is a box along the peeling, from every point (right) to the smallest box '
                 "(left); the ringed dot is the chosen one, the red diamond the same box after pasting, the dashed "
                 "line the share of bad points overall.</p>")
    if found.scores:
        rows = [[f"<code>{escape(name)}</code>",
                 f'<span class="bar" style="width:{coord(max(score * 120, 0.5))}px"></span> {score:.2f}']
                for name, score in found.scores]
        parts.append("<h3>How much each input decides it</h3>" + table(["input", "score (0 to 1)"], rows)
                     + '<p class="note">The share of the uncertainty about the bad outcome that knowing this input '
                     "alone removes (mutual information over the outcome's entropy).</p>")
        given = study_notes.budget_given_note(view.inputs, view.budget)
        if given is not None:
            parts.append(f'<p class="note note-budget-given">{_inline_code(given.text)}</p>')
    parts.append("</section>")
    return "".join(parts)


def _box_sentence(box: disc.Box) -> str:
    bounds = " and ".join(f"`{b.describe()}`" for b in box.restricted) or "every point"
    return (f"{bounds}: holds {_pct(box.coverage)} of the bad points (coverage) and {_pct(box.density)} of "
            f"its {number_text(box.points)} points are bad (density).")


def _worst_section(view: StudyView, bad: disc.BadOutcome) -> str:
    worst = disc.worst_points(view.records, bad, _WORST)
    if not worst:
        return ""
    rows = []
    for r in worst:
        rows.append([number_text(r.get("point")), f"<code>{escape(_inputs_text(r, view.inputs))}</code>",
                     f'<span class="swatch" style="background:{_colour(_verdict_key(r))}"></span>'
                     f"{escape(str(r.get('verdict')))}",
                     _step(r.get("goal_point_of_no_return")), _step(r.get("point_of_no_return")),
                     number_text(r.get("goal_omega")),
                     f'<code class="command">{escape(_command(view.path, r.get("point")))}</code>'])
    return ('<section class="worst"><h2>Worst points</h2><p class="note">The bad points that lose the goal soonest; '
            "each command prints the point's full report.</p>"
            + table(["point", "inputs", "verdict", "goal PNR", "PNR", "goal futures", "reproduce"], rows,
                     numeric=(0, 5)) + "</section>")


def _step(v: Any) -> str:
    return "none" if v is None else f"t={v}"


# ---------------------------------------------------------------------------
# The page.


def _body(view: StudyView, bad: disc.BadOutcome, cell_column: str, found: disc.Discovery) -> List[str]:
    counts = _counts(view.records)
    parts = [_banner(view, counts), _notes_section(view), _definition(view), _outcomes(view, counts)]
    if view.refinement is not None:
        from .regions import regions_section

        parts.append(regions_section(view.refinement))
    elif len(view.inputs) == 1 and view.records:
        parts.append(_sweep(view, bad))
    elif len(view.inputs) == 2 and view.records:
        parts.append(_verdict_map(view, cell_column))
    elif len(view.inputs) > 2 and len(found.scores) >= 2 and 0 < found.bad_points < found.analysed:
        top = [name for name, _ in found.scores[:2]]
        rest = [name for name in view.inputs if name not in top]
        parts.append(_verdict_map(dataclasses.replace(view, inputs=top + rest), cell_column))
    if view.records:
        parts.append(_discovery_section(view, found))
        parts.append(_worst_section(view, bad))
    return parts


def _resolve(study: Any, bad: Any, inputs: Optional[Sequence[str]]) -> Tuple[StudyView, disc.BadOutcome]:
    view = view_of(study, inputs)
    if bad is None or isinstance(bad, str):
        extra = getattr(getattr(study, "definition", None), "outcome_names", ())
        columns = set(disc.OUTCOME_COLUMNS) | set(view.inputs) | set(extra)
        bad = disc.parse_bad(bad, columns)
    else:
        bad = disc.as_bad(bad)
    return view, bad


def _box_option(box: Optional[int]) -> Dict[str, Any]:
    return {} if box is None else {"box": box}


def render_study_html(study: Any, bad: Any = None, cell_column: str = "goal_omega",
                      inputs: Optional[Sequence[str]] = None, title: Optional[str] = None,
                      box: Optional[int] = None) -> str:
    """The study page: ``study`` is a ``Study``, a ``StudyView`` or a sequence of rows (give ``inputs``);
    ``bad`` an expression text, a function of a row or a ``BadOutcome`` (default: the goal is lost);
    ``box`` picks a box of the peeling trajectory."""
    view, bad = _resolve(study, bad, inputs)
    if title:
        view.name = title
    found = disc.discover(view.records, view.inputs, bad, **_box_option(box))
    page_title = f"{view.name} \u2014 quorlin study"
    return html_page(page_title, PAGE_CSS, [
        *_body(view, bad, cell_column, found),
    ])


def render_study_fragment(study: Any, bad: Any = None, cell_column: str = "goal_omega",
                          inputs: Optional[Sequence[str]] = None) -> str:
    """What a notebook shows: the counts and the sweep chart or verdict map (no page around it)."""
    view, bad = _resolve(study, bad, inputs)
    counts = _counts(view.records)
    parts = [f'<div class="quorlin-study" style="font-family:system-ui,sans-serif;max-width:760px">',
             f"<p><strong>Study of {escape(view.name)}</strong>: {number_text(len(view.records))} points; "
             + escape(", ".join(f"{number_text(n)} {_words(k)}" for k, n in _ordered(counts))) + "</p>"]
    if len(view.inputs) == 1 and view.records:
        parts.append(_sweep(view, bad))
    elif len(view.inputs) == 2 and view.records:
        parts.append(_verdict_map(view, cell_column))
    parts.append("</div>")
    return "".join(parts).replace("<section", "<div").replace("</section>", "</div>")


def format_study_findings(study: Any, bad: Any = None, inputs: Optional[Sequence[str]] = None,
                          box: Optional[int] = None) -> str:
    """The page's findings as terminal text."""
    view, bad = _resolve(study, bad, inputs)
    counts = _counts(view.records)
    out = [f"Points by verdict: " + (", ".join(f"{k} {n}" for k, n in _ordered(counts)) or "none stored")]
    if view.refinement is not None:
        from .regions import regions_lines

        out += [f"Refinement: {line.replace('`', '')}" if i == 0 else f"  {line.replace('`', '')}"
                for i, line in enumerate(regions_lines(view.refinement))]
    elif len(view.inputs) == 1 and view.records:
        for sentence in disc.threshold_sentences(view.records, view.inputs[0], bad):
            out.append(f"Along {view.inputs[0]}: {sentence.replace('`', '')}")
    found = disc.discover(view.records, view.inputs, bad, **_box_option(box))
    notes = study_notes.study_notes(view.records, view.inputs, view.budget, view.design)
    for note in notes:
        out.append(f"Note: {note.text.replace('`', '')}")
        if note.example is not None:
            out.append(f"    {_command(view.path, note.example)}")
    what = f"the goal is lost: {disc.DEFAULT_BAD_MEANING}" if bad.is_default else bad.text
    if found.analysed:
        out.append(f"Bad outcome ({what}): {found.bad_points} of {found.analysed} analysed points"
                   f" ({_pct(found.bad_points / found.analysed)})")
    for k, found_box in enumerate(found.boxes):
        where = (f", found among the {found_box.peeled_points} points the earlier boxes left"
                 if found_box.peeled_points not in (None, found_box.points) else "")
        out.append(f"  box {k + 1}: {found_box.describe()}: coverage {_pct(found_box.coverage)}, density "
                   f"{_pct(found_box.density)}, {found_box.points} points{where}")
        for figure in found_box.restrictions:
            out.append(f"    {figure.input}: significance {_significance(figure.significance)}, stability "
                       f"{_stability(figure.stability)}")
    if found.scores and 0 < found.bad_points < found.analysed:
        out.append("  inputs that decide it (0 to 1): "
                   + ", ".join(f"{name} {score:.2f}" for name, score in found.scores))
    worst = disc.worst_points(view.records, bad, 3)
    if worst:
        out.append("Worst points:")
        for r in worst:
            out.append(f"  point {r.get('point')} ({_inputs_text(r, view.inputs)}): {r.get('verdict')}, "
                       f"{_goal_words(r)}, goal point of no return {_step(r.get('goal_point_of_no_return'))}")
            out.append(f"    {_command(view.path, r.get('point'))}")
    return "\n".join(out).replace("\u202f", " ")
