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
  points it holds;
* a study with choices (``--choose``): the choices ranked against the
  uncertainties (``choice_page``) in place of the sweep chart and the map.

Marks carry ``data-*`` attributes (verdict, point, value) so tests and users
can read the drawing back.
"""

from __future__ import annotations

import dataclasses
import math
import shlex
from html import escape
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple

from ..shared.page import NARROW_WIDTH, PAGE_CSS, html_page, path_html, responsive, table, wide_only, wrap_path
from ..shared.svg import Counts, Linear, coord, nice, number_text, svg_open, tick_text, ticks
from ..decisions import discovery as disc
from ..decisions import notes as study_notes

__all__ = ["VERDICT_COLOURS", "StudyView", "view_of", "render_study_html", "study_sections", "render_study_fragment",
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
    choices: List[str] = dataclasses.field(default_factory=list)  # the inputs that are choices (--choose)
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
        name = _scenario_title(definition) or str(getattr(definition, "scenario_name", name))
        design = str(getattr(definition, "design", design))
        total = getattr(definition, "total", None)
        describe = getattr(definition, "describe", None)
        facts.append(("Design", _DESIGNS.get(design, design)))
        for v in getattr(definition, "choose", ()):
            facts.append((f"Choice: {v.path}", str(getattr(v, "written", ""))))
        for v in getattr(definition, "vary", ()):
            facts.append((str(v.path), str(getattr(v, "written", ""))))
        if getattr(definition, "samples", None) is not None and design == "lhs":
            facts.append(("Samples, seed", f"{definition.samples}, {getattr(definition, 'seed', 0)}"))
        if getattr(definition, "budget", None) is not None:
            facts.append(("Budget of every run", number_text(definition.budget)))
        if callable(describe) and not facts:
            facts.append(("Definition", describe()))
    view = StudyView(records, list(inputs), name, facts, total, getattr(study, "path", None), design,
                     getattr(definition, "budget", None), [v.path for v in getattr(definition, "choose", ())])
    if design == "refine":
        from .adaptive import IncompleteError, replay_refinement

        try:
            view.refinement = replay_refinement(study)
        except IncompleteError:
            facts.append(("Refinement", "not finished: run the same command again"))
    return view


_DESIGNS = {"lhs": "Latin hypercube", "grid": "grid (every combination)",
            "threshold": "threshold search (points of the grid)", "refine": "refinement of the grid"}


def _scenario_title(definition: Any) -> Optional[str]:
    """The ``metadata.name`` of the study's scenario, when it has one."""
    import json

    try:
        metadata = json.loads(getattr(definition, "scenario_text", "") or "null").get("metadata")
    except (ValueError, AttributeError):
        return None
    name = metadata.get("name") if isinstance(metadata, dict) else None
    return name if isinstance(name, str) and name.strip() else None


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


def _inputs_html(record: Mapping[str, Any], inputs: Sequence[str]) -> str:
    """The inputs of a point as code that wraps at the dots of its paths and after its commas."""
    return '<code class="path">' + wrap_path(_inputs_text(record, inputs)) + "</code>"


def _command(path: Optional[str], point: Any) -> str:
    return f"quorlin study show {shlex.quote(path or 'STUDY.sqlite')} {point} --report"


# Legend keys carry their look inline, so that they show in a notebook too, where the page's styles are absent.
_SWATCH_STYLE = "display:inline-block;width:.8em;height:.8em;border-radius:2px;margin-right:6px;vertical-align:-1px;"
_LINE_STYLE = "display:inline-block;width:22px;border-top:3px solid;margin-right:6px;vertical-align:4px;"


def _legend(entries: Iterable[Tuple[str, str]]) -> str:
    return '<div class="legend">' + "".join(
        f'<span><i class="swatch" style="{_SWATCH_STYLE}background:{c}"></i>{escape(t)}</span>'
        for c, t in entries) + "</div>"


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
    cells = "".join(f"<div><dt>{wrap_path(k)}</dt><dd>{escape(v)}</dd></div>" for k, v in facts)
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
        rows = [[number_text(r.get("point")), _inputs_html(r, view.inputs),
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


@dataclasses.dataclass(frozen=True)
class _SweepMark:
    """One mark of the sweep chart: a value and its point, or a group of neighbouring values (their means)."""

    value: float
    points: int
    point: Any                 # the point's number when the mark is one point
    verdict: str               # the most common verdict
    label: str                 # the tooltip
    initial: Optional[float]
    final: Optional[float]     # None: no timeline
    goal: Optional[float]
    pnr: Optional[float]
    goal_pnr: Optional[float]


def _sweep(view: StudyView, bad: disc.BadOutcome) -> str:
    name = view.inputs[0]
    usable = [r for r in view.records if _numeric(r.get(name))]
    sentences = disc.threshold_sentences(view.records, name, bad)
    words = "".join(f"<li>{_inline_code(s)}</li>" for s in sentences)
    findings = f'<ul class="findings">{words}</ul>'
    if not usable:
        return f'<section class="sweep"><h2>Along {path_html(name)}</h2>{findings}</section>'
    values = sorted({float(r[name]) for r in usable})
    low, high = values[0], values[-1]
    grouped = len(values) > MAX_SWEEP_MARKS
    buckets: Dict[Any, List[Mapping[str, Any]]] = {}
    for r in usable:
        v = float(r[name])
        key = _group_key(v, low, high, MAX_SWEEP_MARKS // 2) if grouped else v
        buckets.setdefault(key, []).append(r)
    marks: List[_SweepMark] = []
    for key in sorted(buckets):
        group = buckets[key]
        v = _mean([g[name] for g in group]) or 0.0
        verdict = _majority(_verdict_key(g) for g in group)
        final = _mean([g.get("final_futures") for g in group])
        label = (f"{name}={_plain(v)}: {_words(verdict)}" if len(group) == 1 else
                 f"{len(group)} points around {name}={_plain(v)}: mostly {_words(verdict)}")
        marks.append(_SweepMark(v, len(group), group[0].get("point") if len(group) == 1 else None, verdict,
                                label + ("" if final is not None else "; no timeline"),
                                _mean([g.get("initial_futures") for g in group]), final,
                                _mean([g.get("goal_omega") for g in group]),
                                _mean([g.get("point_of_no_return") for g in group]),
                                _mean([g.get("goal_point_of_no_return") for g in group])))
    segments, _ = disc.sweep_segments(usable, name, bad)
    between = [(float(a.high), float(b.low)) for a, b in zip(segments, segments[1:])
               if _numeric(a.high) and _numeric(b.low)] if len(segments) <= disc.MAX_SEGMENTS else []
    chart = responsive(_sweep_svg(name, values, marks, between, 720, 400),
                       _sweep_svg(name, values, marks, between, NARROW_WIDTH, 360))
    keys = [f'<span><i class="line" style="{_LINE_STYLE}border-color:{_INITIAL}"></i>futures at the start</span>',
            f'<span><i class="line" style="{_LINE_STYLE}border-color:{_OMEGA}"></i>futures at the end</span>',
            f'<span><i class="line dashed" style="{_LINE_STYLE}border-top-style:dashed;border-color:{_GOAL}"></i>'
            "goal futures</span>"]
    if any(m.pnr is not None for m in marks):
        keys.append(f'<span style="color:{_PNR}">\u25c7 point of no return (step, right axis)</span>')
    if any(m.goal_pnr is not None for m in marks):
        keys.append(f'<span style="color:{_GOAL_PNR}">\u25b2 goal point of no return (step, right axis)</span>')
    if any(m.final is None for m in marks):
        keys.append("<span>dots under the axis: no timeline (the run ended before it, or was refused)</span>")
    legend = '<div class="legend">' + "".join(keys) + "</div>" + _verdict_legend(
        _verdict_key(r) for r in usable)
    note = (f'<p class="note">{number_text(len(usable))} points drawn as {len(marks)} groups of neighbouring values: '
            "each mark shows its group's mean, coloured by its most common verdict.</p>") if grouped else ""
    return (f'<section class="chart sweep"><h2>Along {path_html(name)}</h2>{findings}{chart}'
            f"{legend}{note}</section>")


def _sweep_svg(name: str, values: Sequence[float], marks: Sequence[_SweepMark],
               between: Sequence[Tuple[float, float]], width: int, height: int) -> str:
    """The sweep chart drawn for ``width``: the futures lines, the points by verdict, the steps on a second
    axis, the thresholds (``between`` two tried values), and a strip under the x axis for the points
    without a timeline. The narrow drawing leaves the tooltips to the wide one."""
    narrow = width < 500
    low, high = values[0], values[-1]
    left, right, top, bottom = (70.0, 40.0, 40.0, 90.0) if narrow else (94.0, 64.0, 40.0, 86.0)
    plot_bottom = height - bottom
    strip = plot_bottom + 28          # the centre of the strip of points without a timeline
    x = Linear(low, high, left, width - right)
    counts = [c for m in marks for c in (m.initial, m.final, m.goal) if c is not None]
    y = Counts(counts, top, plot_bottom)
    steps = [s for m in marks for s in (m.pnr, m.goal_pnr) if s is not None]
    step_top = nice(max(steps)) if steps else 1.0
    y2 = Linear(0.0, step_top, plot_bottom, top)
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
        for t in ticks(0.0, step_top, 4 if narrow else 5):
            out.append(f'<text x="{coord(width - right + 6)}" y="{coord(y2(t) + 4)}" fill="{_PNR}">'
                       f'{"" if narrow else "t="}{number_text(t)}</text>')
        out.append(f'<text x="{coord(width - 4)}" y="{coord(top - 16)}" text-anchor="end" fill="{_PNR}" '
                   f'font-weight="600">step</text></g>')
    if any(m.final is None for m in marks):
        out.append(f'<g class="no-timeline-strip"><rect x="{coord(left)}" y="{coord(strip - 9)}" '
                   f'width="{coord(width - right - left)}" height="18" fill="#eceff1"/>')
        words = ("no", "timeline") if narrow else ("no timeline",)
        for k, word in enumerate(words):
            yy = strip + 5 - 7 * (len(words) - 1) + 14 * k
            out.append(f'<text x="{coord(left - 8)}" y="{coord(yy)}" text-anchor="end" fill="#5b6670">{word}</text>')
        out.append("</g>")
    out.append('<g class="x-axis">')
    xticks = values if len(values) <= (7 if narrow else 12) else ticks(low, high, 5 if narrow else 8)
    for t in xticks:
        out.append(f'<text x="{coord(x(t))}" y="{coord(strip + 30)}" text-anchor="middle" fill="#5b6670">'
                   f"{number_text(t)}</text>")
    out.append(f'<line x1="{coord(left)}" x2="{coord(width - right)}" y1="{coord(plot_bottom)}" '
               f'y2="{coord(plot_bottom)}" stroke="#8a959e"/>'
               f'<text x="{coord(width - right)}" y="{coord(strip + 52)}" text-anchor="end" fill="#1d232a" '
               f'font-weight="600">{escape(name)}</text></g>')
    out.append('<g class="thresholds">')
    for below, above in between:
        xx = x((below + above) / 2)
        out.append(f'<line class="threshold" data-between="{_plain(below)} {_plain(above)}" x1="{coord(xx)}" '
                   f'x2="{coord(xx)}" '
                   f'y1="{coord(top)}" y2="{coord(plot_bottom)}" stroke="#1d232a" stroke-dasharray="3 3"/>')
    out.append("</g>")
    for attribute, colour, dash, css in (("initial", _INITIAL, "", "initial-line"), ("final", _OMEGA, "", "final-line"),
                                         ("goal", _GOAL, ' stroke-dasharray="7 4"', "goal-line")):
        pts = [f"{coord(x(m.value))},{coord(y(getattr(m, attribute)))}" for m in marks
               if getattr(m, attribute) is not None]
        if pts:
            out.append(f'<polyline class="{css}" points="{" ".join(pts)}" fill="none" stroke="{colour}" '
                       f'stroke-width="2.2" stroke-linejoin="round"{dash}/>')
    out.append('<g class="points">')
    radius = 5 if len(marks) < 80 else 3.5
    for m in marks:
        xx = x(m.value)
        if m.goal is not None:
            out.append(f'<circle class="goal-point" cx="{coord(xx)}" cy="{coord(y(m.goal))}" r="3" fill="#fff" '
                       f'stroke="{_GOAL}" stroke-width="1.5"/>')
        yy = y(m.final) if m.final is not None else strip
        flag = "" if m.final is not None else ' data-no-timeline="true"'
        point = f' data-point="{escape(str(m.point))}"' if m.points == 1 else ""
        tip = "" if narrow else f"<title>{escape(m.label)}</title>"
        out.append(f'<circle class="sweep-point" data-verdict="{escape(m.verdict)}" data-value="{_plain(m.value)}"'
                   f'{point} data-points="{m.points}"{flag} cx="{coord(xx)}" cy="{coord(yy)}" r="{radius}" '
                   f'fill="{_colour(m.verdict)}" stroke="#fff" stroke-width="1">{tip}</circle>')
        if m.pnr is not None:
            cy = y2(m.pnr)
            out.append(f'<path class="pnr-point" data-value="{_plain(m.value)}" data-t="{coord(m.pnr)}" '
                       f'd="M{coord(xx)} {coord(cy - 5)}L{coord(xx + 5)} {coord(cy)}L{coord(xx)} {coord(cy + 5)}'
                       f'L{coord(xx - 5)} {coord(cy)}Z" fill="none" stroke="{_PNR}" stroke-width="1.6"/>')
        if m.goal_pnr is not None:
            cy = y2(m.goal_pnr)
            out.append(f'<path class="goal-pnr-point" data-value="{_plain(m.value)}" data-t="{coord(m.goal_pnr)}" '
                       f'd="M{coord(xx)} {coord(cy - 5)}L{coord(xx + 5)} {coord(cy + 4)}L{coord(xx - 5)} {coord(cy + 4)}Z" '
                       f'fill="{_GOAL_PNR}" fill-opacity="0.5" stroke="{_GOAL_PNR}" stroke-width="1.2"/>')
    out.append("</g></svg>")
    return "".join(out)


def _inline_code(sentence: str) -> str:
    """Escapes a sentence and shows `quoted` names as code."""
    parts = sentence.split("`")
    return "".join(f"<code>{escape(p)}</code>" if i % 2 else escape(p) for i, p in enumerate(parts))


def _axis_groups(values: Sequence[float]) -> Tuple[List[float], bool]:
    distinct = sorted(set(values))
    return distinct, len(distinct) > MAX_MAP_AXIS


def _bins(count: int) -> int:
    """Groups along an axis with too many values to draw one by one: about four points per cell."""
    return max(5, min(_MAP_GROUPS, int(math.sqrt(count / 4))))


_GOOD, _MIDDLE, _BAD = (0x2E, 0x7D, 0x32), (0xF9, 0xA8, 0x25), (0xB7, 0x1C, 0x1C)


def _share_colour(share: float) -> str:
    """Green for no bad point, amber for half, red for all."""
    low, high, f = (_GOOD, _MIDDLE, share * 2) if share <= 0.5 else (_MIDDLE, _BAD, share * 2 - 1)
    return "#" + "".join(f"{round(a + (b - a) * f):02x}" for a, b in zip(low, high))


def _share_legend(bad: disc.BadOutcome) -> str:
    what = "the goal is lost" if bad.is_default else f"<code>{escape(bad.text)}</code>"
    ramp = f"linear-gradient(to right, {_share_colour(0)}, {_share_colour(0.5)}, {_share_colour(1)})"
    return ('<div class="legend"><span>share of the points in a cell where '
            f"{what}: 0\u202f%</span>"
            f'<span class="ramp" style="display:inline-block;width:120px;height:.8em;vertical-align:-1px;'
            f'background:{ramp}"></span><span>100\u202f%</span>'
            f'<span><i class="swatch" style="{_SWATCH_STYLE}background:{_colour("refused")}"></i>'
            "only refused points</span></div>")


def _verdict_map(view: StudyView, cell_column: str, bad: disc.BadOutcome) -> str:
    xname, yname = view.inputs[0], view.inputs[1]
    usable = [r for r in view.records if _numeric(r.get(xname)) and _numeric(r.get(yname))]
    if not usable:
        return ""
    xs, xgroup = _axis_groups([float(r[xname]) for r in usable])
    ys, ygroup = _axis_groups([float(r[yname]) for r in usable])
    groups = _bins(len(usable))
    grid = _MapGrid(xname, yname, xs, ys, len(xs) if not xgroup else groups, len(ys) if not ygroup else groups,
                    not xgroup, not ygroup)
    cells: Dict[Tuple[int, int], List[Mapping[str, Any]]] = {}
    for r in usable:
        cells.setdefault(grid.cell_of(float(r[xname]), float(r[yname])), []).append(r)
    shared = any(len(group) > 1 for group in cells.values())
    drawn = [_map_cell(cx, cy, group, grid, cell_column, bad, shared) for (cx, cy), group in sorted(cells.items())]
    chart = responsive(_map_svg(grid, drawn, 720), _map_svg(grid, drawn, NARROW_WIDTH))
    legend = _share_legend(bad) if shared else _verdict_legend(_verdict_key(r) for r in usable)
    what = "the goal is lost" if bad.is_default else f"<code>{escape(bad.text)}</code>"
    notes = []
    if len(view.inputs) > 2:
        others = len(view.inputs) - 2
        notes.append(f"The two inputs that score highest below; the study varies {others} more, so each cell "
                     f"holds every point with its pair of values and is coloured by the share of them where {what}.")
    elif shared:
        notes.append(f"{number_text(len(usable))} points binned into {len(cells)} cells of neighbouring values, each "
                     f"coloured by the share of its points where {what} (its tooltip gives the counts and the most "
                     "common verdict).")
    else:
        notes.append(f"Each cell is one point; where there is room it shows its <code>{escape(cell_column)}</code>, "
                     "and its tooltip gives its values.")
    note = "".join(f'<p class="note">{n}</p>' for n in notes)
    return (f'<section class="chart verdict-map"><h2>Verdict by {path_html(xname)} and {path_html(yname)}</h2>'
            f'{chart}{legend}{note}</section>')


@dataclasses.dataclass(frozen=True)
class _MapGrid:
    xname: str
    yname: str
    xs: Sequence[float]   # the distinct values along x (their bins when not ``x_exact``)
    ys: Sequence[float]
    nx: int
    ny: int
    x_exact: bool         # one column per value (else ``nx`` bins of equal width)
    y_exact: bool

    def cell_of(self, vx: float, vy: float) -> Tuple[int, int]:
        cx = self.xs.index(vx) if self.x_exact else _group_key(vx, self.xs[0], self.xs[-1], self.nx)
        cy = self.ys.index(vy) if self.y_exact else _group_key(vy, self.ys[0], self.ys[-1], self.ny)
        return cx, cy


@dataclasses.dataclass(frozen=True)
class _MapCell:
    cx: int
    cy: int
    verdict: str            # the most common verdict
    info: str               # its data-* attributes
    label: str              # the tooltip
    fill: str
    text: Optional[str]     # what the cell prints where there is room


def _map_cell(cx: int, cy: int, group: Sequence[Mapping[str, Any]], grid: _MapGrid, cell_column: str,
              bad: disc.BadOutcome, shared: bool) -> _MapCell:
    """One cell: a point coloured by its verdict, or, in a map whose cells hold several points, the share
    of its points that are bad."""
    key = _majority(_verdict_key(g) for g in group)
    if len(group) == 1 and not shared:
        g = group[0]
        value = g.get(cell_column)
        return _MapCell(cx, cy, key, f'data-point="{escape(str(g.get("point")))}" data-x="{_plain(g[grid.xname])}" '
                                     f'data-y="{_plain(g[grid.yname])}"',
                        f"{grid.xname}={_plain(g[grid.xname])}, {grid.yname}={_plain(g[grid.yname])}: "
                        f"{_words(key)}; {cell_column} {number_text(value)}", _colour(key), number_text(value))
    outcomes = [o for o in (bad(g) for g in group) if o is not None]
    count = sum(outcomes)
    share = count / len(outcomes) if outcomes else None
    info = f'data-points="{len(group)}" data-bad="{count}"'
    label = (f"{len(group)} points: " + (f"{count} bad ({_pct(share)}), " if share is not None else "")
             + f"mostly {_words(key)}")
    if share is None:
        return _MapCell(cx, cy, key, info, label, _colour("refused"), None)
    return _MapCell(cx, cy, key, info + f' data-share="{share:.4g}"', label, _share_colour(share), _pct(share))


def _map_svg(grid: _MapGrid, cells: Sequence[_MapCell], width: int) -> str:
    """The verdict map drawn for ``width`` (the narrow drawing leaves the data and tooltips to the wide one)."""
    narrow = width < 500
    xname, yname, xs, ys, nx, ny = grid.xname, grid.yname, grid.xs, grid.ys, grid.nx, grid.ny
    left, right, top, bottom = (48.0, 12.0, 30.0, 56.0) if narrow else (86.0, 12.0, 30.0, 56.0)
    cw = (width - left - right) / nx
    ch = min(max(cw * (0.9 if narrow else 0.6), 10.0), 40.0) if ny > 1 else 40.0
    height = int(top + ch * ny + bottom)
    font = min(13.0, cw / 4.2, ch * 0.55)
    # a label smaller than 12 units would be unreadable on a phone: the value stays in the tooltip
    labelled = nx <= MAX_LABELLED_AXIS and ny <= MAX_LABELLED_AXIS and font >= 12.0
    out = [svg_open(width, height, f"Verdict by {xname} and {yname}", "quorlin-map")]
    out.append('<g class="cells" stroke="#fff" stroke-width="1">')
    for c in cells:
        rx, ry = left + c.cx * cw, top + (ny - 1 - c.cy) * ch
        box = f'x="{coord(rx)}" y="{coord(ry)}" width="{coord(cw)}" height="{coord(ch)}" fill="{c.fill}"'
        if narrow:  # the wide drawing carries each cell's data and tooltip
            out.append(f"<rect {box}/>")
        else:
            out.append(f'<rect class="cell" data-verdict="{escape(c.verdict)}" {c.info} {box}>'
                       f"<title>{escape(c.label)}</title></rect>")
        if labelled and c.text is not None:
            out.append(f'<text class="cell-value" x="{coord(rx + cw / 2)}" y="{coord(ry + ch / 2 + font * 0.35)}" '
                       f'text-anchor="middle" fill="#fff" stroke="none" font-size="{coord(font)}">'
                       f"{escape(c.text)}</text>")
    out.append("</g>")
    out.append('<g class="axes">')
    every_x = max(1, math.ceil(nx / (6 if narrow else 12)))
    every_y = max(1, math.ceil(ny / (10 if narrow else 16)))
    if grid.x_exact:
        for i, v in enumerate(xs):
            if i % every_x == 0:
                out.append(f'<text x="{coord(left + (i + 0.5) * cw)}" y="{coord(top + ny * ch + 18)}" text-anchor="middle" '
                           f'fill="#5b6670">{number_text(v)}</text>')
    else:
        for t in ticks(xs[0], xs[-1], 4 if narrow else 6):
            xx = left + (t - xs[0]) / ((xs[-1] - xs[0]) or 1) * (width - left - right)
            out.append(f'<text x="{coord(xx)}" y="{coord(top + ny * ch + 18)}" text-anchor="middle" fill="#5b6670">'
                       f"{number_text(t)}</text>")
    if grid.y_exact:
        for i, v in enumerate(ys):
            if i % every_y == 0:
                out.append(f'<text x="{coord(left - 8)}" y="{coord(top + (ny - 1 - i + 0.5) * ch + 4)}" text-anchor="end" '
                           f'fill="#5b6670">{number_text(v)}</text>')
    else:
        for t in ticks(ys[0], ys[-1], 4 if narrow else 6):
            yy = top + ny * ch - (t - ys[0]) / ((ys[-1] - ys[0]) or 1) * ny * ch
            out.append(f'<text x="{coord(left - 8)}" y="{coord(yy + 4)}" text-anchor="end" fill="#5b6670">{number_text(t)}</text>')
    out.append(f'<text x="{coord(width - right)}" y="{coord(top + ny * ch + 40)}" text-anchor="end" fill="#1d232a" '
               f'font-weight="600">{escape(xname)} \u2192</text>'
               f'<text x="{coord(left)}" y="{coord(top - 10)}" fill="#1d232a" font-weight="600">\u2191 {escape(yname)}</text>')
    out.append("</g></svg>")
    return "".join(out)


def _tradeoff(result: disc.PrimResult) -> str:
    # drawn small (it shows at most 420 px wide), so its text stays above 11 px on a phone as well
    width, height = 360, 280
    left, right, top, bottom = 52.0, 16.0, 22.0, 46.0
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
        rows.append([path_html(b.input), escape(b.describe()),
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
        rows = [[path_html(name),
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
        rows.append([number_text(r.get("point")), _inputs_html(r, view.inputs),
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


def _body(view: StudyView, bad: disc.BadOutcome, cell_column: str, found: disc.Discovery,
          robust: Any = None) -> List[str]:
    counts = _counts(view.records)
    parts = [_banner(view, counts), _notes_section(view), _definition(view), _outcomes(view, counts)]
    if robust is not None:
        from .choice_page import robust_section

        parts.insert(3, robust_section(view.records, robust))
    elif view.refinement is not None:
        from .regions import regions_section

        parts.append(regions_section(view.refinement))
    elif len(view.inputs) == 1 and view.records:
        parts.append(_sweep(view, bad))
    elif len(view.inputs) == 2 and view.records:
        parts.append(_verdict_map(view, cell_column, bad))
    elif len(view.inputs) > 2 and len(found.scores) >= 2 and 0 < found.bad_points < found.analysed:
        top = [name for name, _ in found.scores[:2]]
        rest = [name for name in view.inputs if name not in top]
        parts.append(_verdict_map(dataclasses.replace(view, inputs=top + rest), cell_column, bad))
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


def _robust(view: StudyView, bad: disc.BadOutcome, metric: Optional[str], measure: Any) -> Any:
    """The choices ranked, for a study with choices; None without."""
    if not view.choices or not view.records:
        return None
    from .choice_page import robustness_of

    uncertain = [name for name in view.inputs if name not in view.choices]
    return robustness_of(view.records, view.choices, uncertain, bad, metric, measure)


def study_sections(study: Any, bad: Any = None, cell_column: str = "goal_omega",
                   inputs: Optional[Sequence[str]] = None, title: Optional[str] = None,
                   box: Optional[int] = None, metric: Optional[str] = None, measure: Any = None
                   ) -> Tuple[str, List[str]]:
    """(page title, the page's sections as HTML, styled by ``PAGE_CSS``); the arguments are
    ``render_study_html``'s."""
    view, bad = _resolve(study, bad, inputs)
    if title:
        view.name = title
    found = disc.discover(view.records, view.inputs, bad, **_box_option(box))
    return (f"{view.name} \u2014 quorlin study",
            _body(view, bad, cell_column, found, _robust(view, bad, metric, measure)))


def render_study_html(study: Any, bad: Any = None, cell_column: str = "goal_omega",
                      inputs: Optional[Sequence[str]] = None, title: Optional[str] = None,
                      box: Optional[int] = None, metric: Optional[str] = None, measure: Any = None) -> str:
    """The study page: ``study`` is a ``Study``, a ``StudyView`` or a sequence of rows (give ``inputs``);
    ``bad`` an expression text, a function of a row or a ``BadOutcome`` (default: the goal is lost);
    ``box`` picks a box of the peeling trajectory; ``metric`` and ``measure`` rank a study's choices."""
    page_title, sections = study_sections(study, bad, cell_column, inputs, title, box, metric, measure)
    return html_page(page_title, PAGE_CSS, sections)


def render_study_fragment(study: Any, bad: Any = None, cell_column: str = "goal_omega",
                          inputs: Optional[Sequence[str]] = None) -> str:
    """What a notebook shows: the counts and the sweep chart or verdict map (no page around it)."""
    view, bad = _resolve(study, bad, inputs)
    counts = _counts(view.records)
    parts = [f'<div class="quorlin-study" style="font-family:system-ui,sans-serif;max-width:760px">',
             f"<p><strong>Study of {escape(view.name)}</strong>: {number_text(len(view.records))} points; "
             + escape(", ".join(f"{number_text(n)} {_words(k)}" for k, n in _ordered(counts))) + "</p>"]
    robust = _robust(view, bad, None, None)
    if robust is not None:
        from .choice_page import robust_section

        parts.append(robust_section(view.records, robust))
    elif len(view.inputs) == 1 and view.records:
        parts.append(_sweep(view, bad))
    elif len(view.inputs) == 2 and view.records:
        parts.append(_verdict_map(view, cell_column, bad))
    parts.append("</div>")
    return wide_only("".join(parts)).replace("<section", "<div").replace("</section>", "</div>")


def format_study_findings(study: Any, bad: Any = None, inputs: Optional[Sequence[str]] = None,
                          box: Optional[int] = None, metric: Optional[str] = None, measure: Any = None) -> str:
    """The page's findings as terminal text."""
    view, bad = _resolve(study, bad, inputs)
    counts = _counts(view.records)
    out = [f"Points by verdict: " + (", ".join(f"{k} {n}" for k, n in _ordered(counts)) or "none stored")]
    robust = _robust(view, bad, metric, measure)
    if robust is not None:
        from .choice_page import robust_findings

        out.extend(robust_findings(robust))
    elif view.refinement is not None:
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
