"""Thresholds in words and on a page: what ``quorlin threshold`` prints and draws with ``-o``.

The page is self-contained like the study page (inline styles and SVG, no
script, nothing fetched): the threshold curve (the searched input up the y
axis, one column per combination of the other inputs), every run as a dot
coloured bad or good, the bracketing pair ringed, and a table with the
command that reproduces each bracketing run.
"""

from __future__ import annotations

import shlex
from html import escape
from typing import Any, List, Optional, Sequence

from ..decisions import discovery
from ..decisions.threshold import most_runs
from ..shared.page import PAGE_CSS, html_page, table
from ..shared.svg import Linear, coord, number_text, svg_open, ticks

__all__ = ["threshold_text", "render_threshold_html", "entry_lines", "method_words"]

_BAD, _GOOD, _REFUSED, _CURVE = "#b71c1c", "#2e7d32", "#78909c", "#1565c0"


def _v(value: Any) -> str:
    if isinstance(value, float) and value.is_integer() and abs(value) < 1e15:
        return str(int(value))
    return f"{value:.6g}" if isinstance(value, float) else str(value)


def _command(path: Optional[str], point: int) -> str:
    return f"quorlin study show {shlex.quote(path or 'STUDY.sqlite')} {point} --report"


def _bad_words(bad: discovery.BadOutcome) -> str:
    return (f"the goal is lost: {discovery.DEFAULT_BAD_MEANING}" if bad.is_default else f"`{bad.text}`")


def method_words(entry: Any) -> str:
    """How the answer was reached and what it proves."""
    result = entry.result
    if result.method == "bisection":
        return f"proven by bisection: the monotone table covers it ({result.reason})"
    if result.method == "ends" and result.proven:
        return f"proven by its two ends: the monotone table covers it ({result.reason})"
    if result.method == "swept":
        return ("not monotone: the probes showed more than one switch, so every value between disagreeing "
                f"probes was run ({result.reason})")
    if result.method == "probed":
        return ("found by bisection between two disagreeing probes, assuming one switch there; not proven "
                f"({result.reason})")
    return f"seen at the probes only; a switch between them is not ruled out ({result.reason})"


def entry_lines(entry: Any, name: str, path: Optional[str], largest: bool) -> List[str]:
    """The lines of one threshold: the answer, the bracketing pair and its commands, the switches, the runs."""
    result = entry.result
    out: List[str] = []
    if entry.pair is not None:
        low, high = entry.pair
        if largest:
            out.append(f"largest value before the bad outcome starts: {name} = {_v(entry.value)} "
                       f"(good at {_v(low)}, bad at {_v(high)})")
        else:
            out.append(f"the bad outcome stops at {name} = {_v(entry.value)} (bad at {_v(low)}, good at {_v(high)})")
    elif result.everywhere is not None:
        values = entry.values
        out.append(f"the bad outcome {'holds' if result.everywhere else 'does not hold'} at every value run, from "
                   f"{_v(values[0])} to {_v(values[-1])}: no threshold")
    elif not [s for s in result.switches]:
        out.append("every value run was refused by the engine: no threshold")
    else:
        want = "starts" if largest else "stops"
        out.append(f"the bad outcome never {want} along {name}")
    if len(result.switches) > 1 or (entry.pair is None and result.switches):
        turns = ", ".join(f"{'starts' if starts else 'stops'} between {_v(a)} and {_v(b)}"
                          for a, b, starts, _ in entry.switches())
        out.append(f"not monotone: the bad outcome {turns}" if len(result.switches) > 1
                   else f"the bad outcome {turns}")
    out.append(method_words(entry))
    bound = f" (at most {most_runs(result.n)} by bisection)" if result.method in ("bisection", "ends") \
        and result.proven else ""
    out.append(f"{len(result.runs)} runs for {result.n} values{bound}")
    if result.refused:
        shown = ", ".join(_v(entry.values[i]) for i in result.refused[:8])
        out.append(f"refused by the engine at {name} = {shown}{' …' if len(result.refused) > 8 else ''}")
    if entry.pair_points is not None:
        (a, b), (pa, pb) = entry.pair, entry.pair_points
        first, second = ("good", "bad") if largest else ("bad", "good")
        out.append(f"reproduce {name}={_v(a)} ({first}): {_command(path, pa)}")
        out.append(f"reproduce {name}={_v(b)} ({second}): {_command(path, pb)}")
    return out


def _others_text(entry: Any) -> str:
    return ", ".join(f"{k}={_v(v)}" for k, v in entry.others.items())


def threshold_text(found: Any) -> str:
    """What ``quorlin threshold`` prints: each threshold with its bracketing pair and commands."""
    out = [f"Threshold of {found.input} for {_bad_words(found.bad)}"]
    if not found.others:
        out += [f"  {line}" for line in entry_lines(found.entries[0], found.input, found.path, found.largest)]
    else:
        out.append(f"One threshold for each {', '.join(found.others)}:")
        for entry in found.entries:
            out.append(f"  {_others_text(entry)}:")
            out += [f"    {line}" for line in entry_lines(entry, found.input, found.path, found.largest)]
    stored = f" ({found.already} read from the study file)" if found.already else ""
    where = f" in {found.path}" if found.path else ""
    out.append(f"{found.runs} runs{stored}{where}; full grid {found.definition.total} points")
    return "\n".join(out)


# ---------------------------------------------------------------------------
# The page.


def _numeric(values: Sequence[Any]) -> bool:
    return all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values)


def _chart(found: Any) -> str:
    entries = found.entries
    values = entries[0].values
    if not _numeric(values):
        return ""
    xs: List[float]
    one_other = len(found.others) == 1 and _numeric([e.others[found.others[0]] for e in entries])
    xs = [float(e.others[found.others[0]]) for e in entries] if one_other else [float(i) for i in range(len(entries))]
    width, height = 720, 380
    left, right, top, bottom = 70.0, 20.0, 20.0, 56.0
    low_x, high_x = min(xs), max(xs)
    pad = (high_x - low_x) * 0.05 or 0.5
    sx = Linear(low_x - pad, high_x + pad, left, width - right)
    sy = Linear(float(values[0]), float(values[-1]), height - bottom, top)
    title = f"Threshold of {found.input}" + (f" for each {found.others[0]}" if one_other else "")
    out = [svg_open(width, height, title, "quorlin-threshold")]
    out.append('<g class="axes" fill="#5b6670">')
    for t in ticks(float(values[0]), float(values[-1]), 6):
        out.append(f'<line x1="{coord(left)}" x2="{coord(width - right)}" y1="{coord(sy(t))}" y2="{coord(sy(t))}" '
                   f'stroke="#eceff1"/><text x="{coord(left - 8)}" y="{coord(sy(t) + 4)}" text-anchor="end">'
                   f"{number_text(t)}</text>")
    if one_other:
        for t in ticks(low_x, high_x, 8) if high_x > low_x else [low_x]:
            out.append(f'<text x="{coord(sx(t))}" y="{coord(height - bottom + 18)}" text-anchor="middle">'
                       f"{number_text(t)}</text>")
        out.append(f'<text x="{coord(width - right)}" y="{coord(height - 12)}" text-anchor="end" fill="#1d232a" '
                   f'font-weight="600">{escape(found.others[0])} \u2192</text>')
    out.append(f'<text x="{coord(left)}" y="{coord(top - 6)}" fill="#1d232a" font-weight="600">\u2191 '
               f"{escape(found.input)}</text></g>")
    curve = [(sx(x), sy(float(e.value))) for x, e in zip(xs, entries) if e.value is not None]
    if len(curve) > 1:
        out.append(f'<polyline class="curve" fill="none" stroke="{_CURVE}" stroke-width="2" points="'
                   + " ".join(f"{coord(a)},{coord(b)}" for a, b in curve) + '"/>')
    radius = 3.0 if len(entries) < 60 else 2.0
    for x, entry in zip(xs, entries):
        pair = entry.result.pair or ()
        for index in entry.result.runs:
            verdict = entry.result.verdicts[index].bad
            colour = _REFUSED if verdict is None else _BAD if verdict else _GOOD
            kind = "refused" if verdict is None else "bad" if verdict else "good"
            value = entry.values[index]
            ring = (' stroke="#1d232a" stroke-width="2"' if index in pair else "")
            r = radius * 1.7 if index in pair else radius
            marked = ' data-pair="1"' if index in pair else ""
            out.append(f'<circle class="run" data-bad="{kind}" data-value="{escape(_v(value))}" '
                       f'data-point="{entry.point_of(index)}"{marked} '
                       f'cx="{coord(sx(x))}" cy="{coord(sy(float(value)))}" r="{coord(r)}" fill="{colour}"{ring}>'
                       f"<title>{escape(_others_text(entry) + ': ' if entry.others else '')}"
                       f"{escape(found.input)}={escape(_v(value))}: {kind} (point {entry.point_of(index)})</title>"
                       "</circle>")
    out.append("</svg>")
    legend = ('<div class="legend">'
              f'<span><i class="swatch" style="background:{_BAD}"></i>run, bad</span>'
              f'<span><i class="swatch" style="background:{_GOOD}"></i>run, good</span>'
              '<span>ringed: the bracketing pair</span>'
              + (f'<span><i class="line" style="border-color:{_CURVE}"></i>the threshold</span>' if len(curve) > 1
                 else "") + "</div>")
    return f'<section class="chart threshold-curve"><h2>{escape(title)}</h2>{"".join(out)}{legend}</section>'


def render_threshold_html(found: Any) -> str:
    """The threshold page: the curve, and a table of every threshold with its commands."""
    name = found.definition.scenario_name
    proven = all(e.result.proven for e in found.entries)
    banner = (f'<header class="banner"><h1>Threshold of {escape(found.input)} in {escape(name)}</h1>'
              f'<div class="verdict">{number_text(len(found.entries))} threshold'
              f'{"s" if len(found.entries) != 1 else ""} from {number_text(found.runs)} runs</div>'
              f"<p>{escape(_bad_words(found.bad))}; "
              f"{'every answer proven by the monotone table' if proven else 'some answers probed, not proven'}; "
              f"the full grid has {number_text(found.definition.total)} points</p></header>")
    rows = []
    for entry in found.entries:
        pair = entry.pair
        commands = ""
        if entry.pair_points is not None:
            commands = "".join(f'<code class="command">{escape(_command(found.path, p))}</code>'
                               for p in entry.pair_points)
        rows.append([escape(_others_text(entry) or "\u2014"),
                     escape("none" if entry.value is None else _v(entry.value)),
                     escape("\u2014" if pair is None else f"{_v(pair[0])} / {_v(pair[1])}"),
                     escape(method_words(entry)), number_text(entry.runs), commands])
    pair_head = "last good / first bad" if found.largest else "last bad / first good"
    listing = ('<section class="thresholds"><h2>Every threshold</h2>'
               + table([", ".join(found.others) or "other inputs", "threshold", pair_head, "how", "runs",
                        "reproduce the pair"], rows, numeric=(4,)) + "</section>")
    return html_page(f"{found.input} threshold \u2014 quorlin", PAGE_CSS, [banner, _chart(found), listing])
