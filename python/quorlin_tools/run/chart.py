"""The futures chart: Ω and goal futures per step as one inline SVG.

One point per timeline step (class ``omega-point``, coloured by the step's
status, with ``data-t``), the goal futures as a second series, vertical
markers at the point of no return (``marker-pnr``) and the goal point of no
return (``marker-goal-pnr``), each with ``data-t``. When the counts span two
decades or more the y axis is logarithmic (log10 of 1 + count, so a count of
0 stays on the chart).
"""

from __future__ import annotations

import dataclasses
import math
from typing import List, Optional, Sequence, Tuple
from html import escape as _html_escape

from .records import Report, TimelineStep, first_goal_loss
from .facts import is_scaled


def escape(text: str) -> str:
    """&, < and > as entities (quotes stay as they are)."""
    return _html_escape(text, quote=False)


__all__ = ["render_svg", "STATUS_COLOURS", "STATUS_LABELS", "uses_log_scale", "legend_entries",
           "OMEGA_COLOUR", "GOAL_COLOUR"]

# Step status -> (colour, legend text); one table for the chart, the page and the legend.
_STATUSES: Tuple[Tuple[str, str, str], ...] = (
    ("safe", "#2e7d32", "safe"),
    ("narrowing", "#c78a00", "narrowing"),
    ("critical", "#e65100", "critical"),
    ("goal_collapse", "#7b1fa2", "goal lost"),
    ("collapsed", "#b71c1c", "collapsed"),
)
STATUS_COLOURS = {name: colour for name, colour, _ in _STATUSES}
STATUS_LABELS = {name: label for name, _, label in _STATUSES}
_OTHER_COLOUR = "#546e7a"
GOAL_COLOUR = "#1565c0"
OMEGA_COLOUR = "#37474f"
LOG_RANGE = 100.0
_EMPTY_REASONS = {
    "invalid_schema": "The engine refused the scenario.",
    "error": "The engine refused the scenario.",
    "useless_but_valid": "No reachable state meets the goal.",
    "impossible": "No reachable state meets the goal.",
}  # largest/smallest positive count from which the axis turns logarithmic


@dataclasses.dataclass(frozen=True)
class _Frame:
    width: float
    height: float
    bottom: float = 78.0
    left: float = 72.0
    right: float = 20.0
    top: float = 34.0

    @property
    def plot_width(self) -> float:
        return self.width - self.left - self.right

    @property
    def plot_height(self) -> float:
        return self.height - self.top - self.bottom


def _num(value: float) -> str:
    text = f"{value:.2f}".rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def uses_log_scale(values: Sequence[int]) -> bool:
    positive = [v for v in values if v > 0]
    return bool(positive) and max(positive) / min(positive) >= LOG_RANGE


def _nice_max(value: float) -> float:
    if value <= 0:
        return 1.0
    magnitude = 10.0 ** math.floor(math.log10(value))
    for factor in (1.0, 2.0, 2.5, 5.0, 10.0):
        if value <= factor * magnitude:
            return factor * magnitude
    return 10.0 * magnitude  # pragma: no cover


class _Scale:
    def __init__(self, values: Sequence[int], frame: _Frame) -> None:
        self.frame = frame
        self.log = uses_log_scale(values)
        top = max(values, default=0)
        if self.log:
            powers = max(1, math.ceil(math.log10(max(top, 1))))
            self.decades = math.log10(10.0 ** powers + 1)
            self.ticks: List[float] = [0.0] + [10.0 ** k for k in range(powers + 1)]
        else:
            self.top = _nice_max(float(top))
            self.ticks = [self.top * i / 5 for i in range(6)]

    def y(self, value: float) -> float:
        fraction = math.log10(value + 1) / self.decades if self.log else value / self.top
        fraction = min(max(fraction, 0.0), 1.0)
        return self.frame.top + self.frame.plot_height * (1.0 - fraction)


def _tick_label(value: float) -> str:
    if value >= 1e6:
        exponent = int(round(math.log10(value)))
        if math.isclose(value, 10 ** exponent):
            return f"1e{exponent}"
    return f"{value:,.0f}".replace(",", "\u202f") if value.is_integer() else f"{value:g}"


def _x_positions(steps: Sequence[TimelineStep], frame: _Frame,
                 span_of: Optional[Sequence[TimelineStep]] = None) -> List[float]:
    """x of each step; the axis runs over the steps of ``span_of`` (default: ``steps`` themselves)."""
    axis = span_of or steps
    first, last = min(s.t for s in axis), max(s.t for s in axis)
    if first == last:
        return [frame.left + frame.plot_width / 2 for _ in steps]
    return [frame.left + frame.plot_width * (s.t - first) / (last - first) for s in steps]


#: Below this width the chart is laid out for a phone: larger text, fewer step labels, marker names in the legend.
COMPACT_BELOW = 500


def render_svg(report: Report, width: int = 720, height: int = 380, title: Optional[str] = None,
               legend: bool = True, previous: Optional[Report] = None) -> str:
    """The chart of ``report`` as a standalone SVG document (no external references).

    ``legend=False`` leaves the legend out (the HTML page draws its own).
    Below 500 units of width the chart is laid out for a narrow screen (the
    page draws one at 340 for phones): its text is larger, fewer steps are
    labelled, the markers' names move to the legend and the legend wraps.
    ``previous``, an earlier report, draws its futures and goal futures faintly
    under the new ones (``previous-omega-line``, ``previous-goal-line``), both
    on axes that hold the two runs.
    """
    compact = width < COMPACT_BELOW
    font = 13.0 if compact else 12.0
    markers = _markers(report)
    named = [(f"mark{' dotted' if dash == _DOTTED else ''}", colour, f"{label} t={t}")
             for _, t, colour, label, dash in markers if compact and t is not None]
    rows = _legend_rows(report.timeline, float(width), font, compact, named) if legend else []
    frame = _Frame(float(width), float(height), 46.0 + 22.0 * len(rows) + (10.0 if rows else 0.0),
                   left=60.0 if compact else 72.0, right=14.0 if compact else 20.0)
    steps = report.timeline
    heading = title or "Futures per step"
    out: List[str] = [
        f'<svg xmlns="http://www.w3.org/2000/svg" class="quorlin-chart" viewBox="0 0 {width} {height}" '
        f'width="{width}" height="{height}" role="img" '
        f'font-family="system-ui, -apple-system, Segoe UI, Roboto, sans-serif" font-size="{_num(font)}">',
        f"<title>{escape(heading)}</title>",
        f'<rect x="0" y="0" width="{width}" height="{height}" fill="#ffffff"/>',
    ]
    if not steps:
        lines = [(15, f"No timeline: the run ended before it ({report.verdict}).")]
        if compact:
            lines = [(15, "No timeline: the run ended before it"), (15, f"({report.verdict}).")]
        lines.append((13, _EMPTY_REASONS.get(report.verdict, "")))
        for k, (size, text) in enumerate(lines):
            out.append(f'<text x="{_num(width / 2)}" y="{_num(height / 2 + 24 * k)}" text-anchor="middle" '
                       f'fill="#5b6670" font-size="{size}">{escape(text)}</text>')
        out.append("</svg>")
        return "\n".join(out)

    before = previous.timeline if previous is not None else []
    values = [s.future_width for s in [*steps, *before]] + [s.goal_future_width for s in [*steps, *before]]
    scale = _Scale(values, frame)
    xs = _x_positions(steps, frame, [*steps, *before])
    band = frame.plot_width / max(len(steps) - 1, 1) if len(steps) > 1 else frame.plot_width
    if before and len(steps) > 1:
        band = (xs[-1] - xs[0]) / (len(steps) - 1)  # the steps may hold only part of the shared axis
    plot_bottom = frame.top + frame.plot_height

    out.append('<g class="status-bands">')
    for x, step in zip(xs, steps):
        left = max(frame.left, x - band / 2)
        right = min(frame.left + frame.plot_width, x + band / 2)
        colour = STATUS_COLOURS.get(step.status, _OTHER_COLOUR)
        out.append(f'<rect class="status-band" data-t="{step.t}" data-status="{escape(step.status)}" '
                   f'x="{_num(left)}" y="{_num(frame.top)}" width="{_num(max(right - left, 0.0))}" '
                   f'height="{_num(frame.plot_height)}" fill="{colour}" fill-opacity="0.12"/>')
    out.append("</g>")

    out.append('<g class="y-axis">')
    for tick in scale.ticks:
        y = scale.y(tick)
        out.append(f'<line x1="{_num(frame.left)}" x2="{_num(frame.left + frame.plot_width)}" y1="{_num(y)}" '
                   f'y2="{_num(y)}" stroke="#d8dee4" stroke-width="1"/>')
        out.append(f'<text x="{_num(frame.left - 8)}" y="{_num(y + 4)}" text-anchor="end" fill="#5b6670">'
                   f'{escape(_tick_label(tick))}</text>')
    axis_name = "futures (log scale)" if scale.log else "futures"
    out.append(f'<text x="{_num(frame.left)}" y="{_num(frame.top - 14)}" fill="#1d232a" font-weight="600">'
               f'{axis_name}</text>')
    out.append("</g>")

    out.append('<g class="x-axis">')
    label_every = max(1, math.ceil(len(steps) / max(3, int(frame.plot_width // (2.6 * font)))))
    for i, (x, step) in enumerate(zip(xs, steps)):
        if i % label_every == 0 or i == len(steps) - 1:
            out.append(f'<text x="{_num(x)}" y="{_num(plot_bottom + 18)}" text-anchor="middle" fill="#5b6670">'
                       f"{step.t}</text>")
    out.append(f'<text x="{_num(frame.left + frame.plot_width)}" y="{_num(plot_bottom + 34)}" text-anchor="end" '
               f'fill="#1d232a" font-weight="600">step t</text>')
    out.append(f'<line x1="{_num(frame.left)}" x2="{_num(frame.left + frame.plot_width)}" y1="{_num(plot_bottom)}" '
               f'y2="{_num(plot_bottom)}" stroke="#8a959e" stroke-width="1"/>')
    out.append("</g>")

    by_t = {s.t: x for x, s in zip(xs, steps)}
    out.append('<g class="markers">')
    label_rows = 0
    for css, t, colour, label, dash in markers:
        if t is None or t not in by_t:
            continue
        x = by_t[t]
        anchor = "end" if x > frame.left + frame.plot_width * 0.6 else "start"
        dx = -6 if anchor == "end" else 6
        out.append(f'<g class="marker {css}" data-t="{t}">'
                   f'<line x1="{_num(x)}" x2="{_num(x)}" y1="{_num(frame.top)}" y2="{_num(plot_bottom)}" '
                   f'stroke="{colour}" stroke-width="2"{dash}/>'
                   + ("" if compact else
                      f'<text x="{_num(x + dx)}" y="{_num(frame.top + 14 + 16 * label_rows)}" text-anchor="{anchor}" '
                      f'fill="{colour}" font-weight="600">{escape(label)} t={t}</text>') + "</g>")
        label_rows += 1
    out.append("</g>")

    def polyline(css: str, ys: Sequence[float], colour: str, extra: str, at: Sequence[float] = xs) -> str:
        points = " ".join(f"{_num(x)},{_num(y)}" for x, y in zip(at, ys))
        return (f'<polyline class="{css}" points="{points}" fill="none" stroke="{colour}" '
                f'stroke-width="2.5" stroke-linejoin="round"{extra}/>')

    if before:
        at = _x_positions(before, frame, [*steps, *before])
        faint = ' stroke-opacity="0.3"'
        out.append('<g class="previous">')
        out.append(polyline("previous-goal-line", [scale.y(s.goal_future_width) for s in before], GOAL_COLOUR,
                            ' stroke-dasharray="7 4"' + faint, at))
        out.append(polyline("previous-omega-line", [scale.y(s.future_width) for s in before], OMEGA_COLOUR,
                            faint, at))
        out.append("</g>")

    goal_ys = [scale.y(s.goal_future_width) for s in steps]
    omega_ys = [scale.y(s.future_width) for s in steps]
    out.append(polyline("goal-line", goal_ys, GOAL_COLOUR, ' stroke-dasharray="7 4"'))
    out.append(polyline("omega-line", omega_ys, OMEGA_COLOUR, ""))

    out.append('<g class="goal-points">')
    for x, y, step in zip(xs, goal_ys, steps):
        out.append(f'<circle class="goal-point" data-t="{step.t}" data-value="{step.goal_future_width}" '
                   f'cx="{_num(x)}" cy="{_num(y)}" r="3.5" fill="#ffffff" stroke="{GOAL_COLOUR}" stroke-width="2">'
                   f"<title>t={step.t}: {step.goal_future_width} goal futures</title></circle>")
    out.append("</g>")
    out.append('<g class="omega-points">')
    for x, y, step in zip(xs, omega_ys, steps):
        colour = STATUS_COLOURS.get(step.status, _OTHER_COLOUR)
        out.append(f'<circle class="omega-point" data-t="{step.t}" data-value="{step.future_width}" '
                   f'data-status="{escape(step.status)}" cx="{_num(x)}" cy="{_num(y)}" r="5.5" fill="{colour}" '
                   f'stroke="#ffffff" stroke-width="1.5"><title>t={step.t}: {step.future_width} futures, '
                   f"{step.goal_future_width} goal futures, {escape(step.status)}</title></circle>")
    out.append("</g>")

    if legend:
        out.append(_legend(frame, rows))
    out.append("</svg>")
    return "\n".join(out)


_DASHED = ' stroke-dasharray="6 4"'
_DOTTED = ' stroke-dasharray="2 4"'


def _markers(report: Report) -> List[Tuple[str, Optional[int], str, str, str]]:
    """(css class, step, colour, name, dash) of each vertical marker."""
    scaled = " (scaled)" if is_scaled(report.raw) else ""
    markers = [("marker-pnr", report.point_of_no_return, "#b71c1c", "point of no return" + scaled, _DASHED),
               ("marker-goal-pnr", report.goal_point_of_no_return, "#7b1fa2", "goal point of no return", _DASHED)]
    if report.goal_point_of_no_return is None:
        markers.append(("marker-goal-zero", first_goal_loss(report), "#7b1fa2", "goal futures reach 0" + scaled,
                        _DOTTED))
    return markers


def legend_entries(steps: Sequence[TimelineStep]) -> List[Tuple[str, str]]:
    """(colour, label) of each status present in ``steps``, in table order."""
    present = {s.status for s in steps}
    return [(colour, label) for name, colour, label in _STATUSES if name in present]


# A legend entry: (kind, colour, label) with kind "line", "dashed" or "dot"; placed as (x, entry) per row.
_Entry = Tuple[str, str, str]


def _legend_rows(steps: Sequence[TimelineStep], width: float, font: float, compact: bool,
                 named: Sequence[_Entry] = ()) -> List[List[Tuple[float, _Entry]]]:
    """The legend's entries placed left to right, wrapping into rows that fit ``width``."""
    entries: List[_Entry] = [("line", OMEGA_COLOUR, "futures \u03a9"), ("dashed", GOAL_COLOUR, "goal futures")]
    entries += [("dot", colour, label) for colour, label in legend_entries(steps)]
    entries += named
    left, right = (12.0, width - 12.0) if compact else (72.0, width - 20.0)
    rows: List[List[Tuple[float, _Entry]]] = [[]]
    x = left
    for entry in entries:
        size = (28.0 if entry[0] != "dot" else 14.0) + 0.6 * font * len(entry[2]) + 14.0
        if rows[-1] and x + size > right:
            rows.append([])
            x = left
        rows[-1].append((x, entry))
        x += size
    return rows if entries else []


def _legend(frame: _Frame, rows: Sequence[Sequence[Tuple[float, _Entry]]]) -> str:
    parts = ['<g class="legend">']
    y = frame.height - 22.0 * len(rows) + 6
    for row in rows:
        for x, (kind, colour, label) in row:
            if kind == "dot":
                parts.append(f'<circle cx="{_num(x + 5)}" cy="{_num(y - 4)}" r="5" fill="{colour}"/>'
                             f'<text x="{_num(x + 14)}" y="{_num(y)}" fill="#1d232a">{escape(label)}</text>')
            elif kind.startswith("mark"):
                dash = _DOTTED if kind.endswith("dotted") else _DASHED
                parts.append(f'<line x1="{_num(x + 8)}" x2="{_num(x + 8)}" y1="{_num(y - 12)}" y2="{_num(y + 3)}" '
                             f'stroke="{colour}" stroke-width="2"{dash}/>'
                             f'<text x="{_num(x + 28)}" y="{_num(y)}" fill="{colour}">{escape(label)}</text>')
            else:
                dash = ' stroke-dasharray="7 4"' if kind == "dashed" else ""
                parts.append(f'<line x1="{_num(x)}" x2="{_num(x + 22)}" y1="{_num(y - 4)}" y2="{_num(y - 4)}" '
                             f'stroke="{colour}" stroke-width="2.5"{dash}/>'
                             f'<text x="{_num(x + 28)}" y="{_num(y)}" fill="#1d232a">{escape(label)}</text>')
        y += 22.0
    parts.append("</g>")
    return "".join(parts)
