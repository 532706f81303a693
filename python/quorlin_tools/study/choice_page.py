"""The study page's part for a study with choices: the choices ranked, where each fails, and the map of
choice against the one uncertainty.

* The choice table: one row per choice in rank order, with its satisficing
  share as a small bar and its 95 % interval, its worst case and where it
  happens, its regret (largest and 90th percentile) and where it fails.
* The map (when one input is uncertain): one row per choice, the uncertain
  value along the x axis; each cell is one point, green where the outcome is
  not bad ("safe"), purple where it is ("fails"), grey where the engine
  refused the point. With more than 100 distinct values the map draws 50
  groups of neighbouring values, each coloured by its most common outcome.
* Where each choice fails: the PRIM box over the uncertainties, on the
  choice's rows alone, with its coverage and density.

Marks carry ``data-*`` attributes (choice, value, outcome, point) so tests
and users can read the drawing back.
"""

from __future__ import annotations

import math
from html import escape
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

from ..decisions import discovery as disc
from ..decisions import robust
from ..shared.page import NARROW_WIDTH, responsive, table, wrap_path
from ..shared.svg import coord, number_text, svg_open, ticks

__all__ = ["OUTCOME_COLOURS", "robustness_of", "robust_section", "robust_findings", "MAX_MAP_VALUES"]

OUTCOME_COLOURS = {"safe": "#2e7d32", "fails": "#7b1fa2", "refused": "#78909c"}
_OUTCOME_WORDS = {"safe": "safe (the outcome is not bad)", "fails": "fails (the bad outcome)",
                  "refused": "refused by the engine"}
MAX_MAP_VALUES = 100   # above this many uncertain values the map draws groups
_GROUPS = 50
_BAR = 120.0           # the width of a share of 100 % in the table, in pixels


def robustness_of(records: Sequence[Mapping[str, Any]], choices: Sequence[str], uncertainties: Sequence[str],
                  bad: disc.BadOutcome, metric: Optional[str] = None, measure: Any = None) -> robust.Robustness:
    """The choices' robustness for the page and the findings (``measure`` a ``Measure`` or its text)."""
    if not isinstance(measure, robust.Measure):
        measure = robust.parse_measure(measure)
    return robust.robustness(records, choices, uncertainties, bad, measure, metric or "satisficing")


def _pct(x: Optional[float]) -> str:
    if x is None:
        return "none"
    return f"{100 * x:.0f}\u202f%" if x >= 0.1 or x in (0.0, 1.0) else f"{100 * x:.1f}\u202f%"


def _amount(x: Optional[float]) -> str:
    if x is None:
        return "none"
    return number_text(float(x)) if float(x).is_integer() else f"{x:.3g}"


def _choice_table(result: robust.Robustness) -> str:
    rows = []
    for row in result.rows:
        share = row.share or 0.0
        bar = (f'<span class="bar choice-share" data-choice="{escape(row.label)}" data-share="{share:.6g}" '
               f'style="width:{coord(max(share * _BAR, 0.5))}px;background:{OUTCOME_COLOURS["safe"]}"></span> ')
        interval = (f'<br><span class="note">{_pct(row.share_low)} to {_pct(row.share_high)}</span>'
                    if row.share is not None else "")
        where = ", ".join(f"{name}={_text(value)}" for name, value in row.worst_inputs.items())
        if row.worst is None:
            worst = "none"
        elif row.steady:
            worst = f'{_amount(row.worst)}<br><span class="note">in every case</span>'
        else:
            worst = (f'{_amount(row.worst)}<br><span class="note">point {row.worst_point}'
                     + (f": {escape(where)}" if where else "") + "</span>")
        regret = (f'{_amount(row.regret_max)} <span class="note">({_amount(row.regret_p90)})</span>'
                  if row.regret_max is not None else "none")
        if row.cases == 0:
            fails = "every point refused"
        elif row.safe == row.cases:
            fails = "never"
        elif row.safe == 0:
            fails = "in every case"
        elif row.box is not None:
            fails = f'<code class="path">{wrap_path(row.box.describe())}</code>'
        else:
            fails = "no box found"
        rows.append([str(row.rank), f'<code style="white-space:nowrap">{escape(row.label)}</code>',
                     f"{bar}{_pct(row.share)} <span class=\"note\">({row.safe} of {row.cases})</span>{interval}",
                     worst, regret, fails, number_text(row.refused)])
    return table(["rank", ", ".join(result.choices), "safe in (95 % interval)",
                  f"worst {result.measure.amounts}", "regret: largest (90th percentile)", "fails where", "refused"],
                 rows, numeric=(0, 4, 6))


def _text(value: Any) -> str:
    if isinstance(value, float):
        return disc._num(value)
    return str(value)


def _numeric(v: Any) -> bool:
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def _outcome(record: Mapping[str, Any], bad: disc.BadOutcome) -> str:
    verdict = bad(record)
    return "refused" if verdict is None else "fails" if verdict else "safe"


class _Cell:
    """One drawn cell: its row (choice) and column, its outcome, and its data and tooltip for the wide drawing."""

    __slots__ = ("row", "col", "outcome", "info", "tip")

    def __init__(self, row: int, col: int, outcome: str, info: str, tip: str) -> None:
        self.row, self.col, self.outcome, self.info, self.tip = row, col, outcome, info, tip


def _choice_map(records: Sequence[Mapping[str, Any]], result: robust.Robustness) -> str:
    """One row per choice (in rank order), the uncertain value along x; each cell safe, fails or refused."""
    name = result.uncertainties[0]
    usable = [r for r in records if _numeric(r.get(name))]
    if not usable:
        return ""
    values = sorted({float(r[name]) for r in usable})
    grouped = len(values) > MAX_MAP_VALUES
    low, high = values[0], values[-1]
    columns = _GROUPS if grouped else len(values)
    index = {v: i for i, v in enumerate(values)}
    rank = {row.label: row.rank for row in result.rows}
    labels = [row.label for row in result.rows]
    groups: Dict[Tuple[int, int], List[Mapping[str, Any]]] = {}
    for r in usable:
        label = robust._label({c: r.get(c) for c in result.choices})
        if label not in rank:
            continue
        x = float(r[name])
        col = (min(columns - 1, int((x - low) / ((high - low) or 1.0) * columns)) if grouped else index[x])
        groups.setdefault((rank[label] - 1, col), []).append(r)
    cells = []
    present = set()
    for (row, col), group in sorted(groups.items()):
        outcomes = [_outcome(g, result.bad) for g in group]
        key = max(("safe", "fails", "refused"), key=lambda k: (outcomes.count(k), k == "fails"))
        present.add(key)
        label = labels[row]
        if len(group) == 1:
            g = group[0]
            info = f'data-point="{escape(str(g.get("point")))}" data-x="{_text(g[name])}"'
            tip = f"{label}, {name}={_text(g[name])}: {_OUTCOME_WORDS[key]}; verdict {g.get('verdict')}"
        else:
            safe = outcomes.count("safe")
            info = f'data-points="{len(group)}" data-safe="{safe}"'
            tip = f"{label}, {len(group)} points around {name}={_text(float(group[0][name]))}: {safe} safe"
        cells.append(_Cell(row, col, key, info, tip))
    drawing = (name, labels, values, grouped, columns, cells)
    chart = responsive(_map_svg(*drawing, 720), _map_svg(*drawing, NARROW_WIDTH))
    legend = '<div class="legend">' + "".join(
        f'<span><i class="swatch" style="background:{OUTCOME_COLOURS[k]}"></i>{escape(_OUTCOME_WORDS[k])}</span>'
        for k in ("safe", "fails", "refused") if k in present) + "</div>"
    note = (f'<p class="note">{number_text(len(usable))} points drawn as {len(cells)} cells: {columns} groups of '
            "neighbouring values per choice, each coloured by its most common outcome.</p>" if grouped else
            '<p class="note">Each cell is one point: the choice of its row at the uncertain value of its column.</p>')
    return f'<div class="chart choice-map"><h3>Each choice along {escape(name)}</h3>{chart}{legend}{note}</div>'


def _map_svg(name: str, labels: Sequence[str], values: Sequence[float], grouped: bool, columns: int,
             cells: Sequence[_Cell], width: int) -> str:
    """The map drawn for ``width``: the wide drawing names each row at its left and carries each cell's data
    and tooltip; the narrow one, for phones, names each row above it."""
    narrow = width < 500
    low, high = values[0], values[-1]
    longest = max((len(label) for label in labels), default=4)
    left = 8.0 if narrow else min(260.0, 16.0 + 7.2 * longest)
    right, top, bottom = 12.0, 16.0, 52.0
    cw = (width - left - right) / columns
    band = 26.0 if len(labels) <= 12 else max(10.0, 312.0 / len(labels))
    caption = 18.0 if narrow else 0.0  # the row's name above its cells
    ch = band + caption
    height = int(top + ch * len(labels) + bottom)
    out = [svg_open(width, height, f"Outcome by choice and {name}", "quorlin-choice-map"), '<g class="cells">']
    for c in cells:
        rx, ry = left + c.col * cw, top + c.row * ch + caption
        box = (f'x="{coord(rx)}" y="{coord(ry)}" width="{coord(cw)}" height="{coord(band)}" '
               f'fill="{OUTCOME_COLOURS[c.outcome]}" stroke="#fff" stroke-width="{1 if cw > 4 else 0}"')
        if narrow:
            out.append(f"<rect {box}/>")
        else:
            out.append(f'<rect class="choice-cell" data-choice="{escape(labels[c.row])}" data-outcome="{c.outcome}" '
                       f"{c.info} {box}><title>{escape(c.tip)}</title></rect>")
    out.append('</g><g class="axes">')
    for row, label in enumerate(labels):
        if narrow:
            out.append(f'<text x="{coord(left)}" y="{coord(top + row * ch + 13)}" fill="#1d232a">{escape(label)}</text>')
        else:
            out.append(f'<text x="{coord(left - 8)}" y="{coord(top + (row + 0.5) * ch + 4)}" text-anchor="end" '
                       f'fill="#1d232a">{escape(label)}</text>')
    axis = top + len(labels) * ch + 18
    if grouped or len(values) > (8 if narrow else 16):
        for t in ticks(low, high, 4 if narrow else 6):
            xx = left + (t - low) / ((high - low) or 1.0) * (width - left - right)
            out.append(f'<text x="{coord(xx)}" y="{coord(axis)}" text-anchor="middle" fill="#5b6670">'
                       f"{number_text(t)}</text>")
    else:
        for i, v in enumerate(values):
            out.append(f'<text x="{coord(left + (i + 0.5) * cw)}" y="{coord(axis)}" text-anchor="middle" '
                       f'fill="#5b6670">{number_text(v)}</text>')
    out.append(f'<text x="{coord(width - right)}" y="{coord(axis + 22)}" text-anchor="end" fill="#1d232a" '
               f'font-weight="600">{escape(name)} \u2192</text></g></svg>')
    return "".join(out)


def _boxes(result: robust.Robustness) -> str:
    rows = []
    for row in result.rows:
        if row.box is None:
            continue
        box = row.box
        rows.append([f"<code>{escape(row.label)}</code>",
                     " and ".join(f'<code class="path">{wrap_path(b.describe())}</code>' for b in box.restricted)
                     or "every point",
                     _pct(box.coverage), _pct(box.density), number_text(box.points)])
    if not rows:
        return ""
    return ("<h3>Where each choice fails</h3>"
            + table(["choice", "box over the uncertainties", "coverage", "density", "points"], rows,
                    numeric=(2, 3, 4))
            + '<p class="note">The PRIM box over the uncertain inputs, found on the choice\'s own points: '
            "coverage is the share of its failures inside the box, density the share of the box's points that "
            "fail.</p>")


def robust_section(records: Sequence[Mapping[str, Any]], result: robust.Robustness) -> str:
    """The section of the study page on the choices."""
    what = ("the goal is lost" if result.bad.is_default else f"<code>{escape(result.bad.text)}</code>")
    measure = escape(result.measure.label) + ("" if result.measure.column == robust.INITIAL_GOAL_FUTURES
                                              else f" (<code>{escape(result.measure.name)}</code>)")
    parts = ['<section class="choices"><h2>Choices against uncertainties</h2>',
             f"<p>Every choice ran against the same {number_text(max((r.cases + r.refused for r in result.rows), default=0))} "
             f"uncertain points ({escape(', '.join(result.uncertainties))}). Ranked by "
             f"<strong>{escape(result.metric)}</strong>: {escape(robust.METRIC_WORDS[result.metric])}. A case is "
             f"safe when the bad outcome ({what}) does not hold; the worst case and the regret read the "
             f"{measure}.</p>",
             f'<p class="choice-summary">{escape(result.summary)}</p>',
             _choice_table(result),
             '<p class="note">Safe in: the share of the choice\'s points whose outcome is not bad, with its 95 % '
             "Wilson interval. Worst: the lowest value of the measured outcome and the first point where it "
             "happens. Regret: per uncertain point, how far the choice falls short of the best choice at that "
             "point; the largest, and in brackets the 90th percentile.</p>"]
    parts.append('<ul class="findings">' + "".join(
        f"<li><code>{escape(row.label)}</code>: {escape(row.words)}</li>" for row in result.rows) + "</ul>")
    if len(result.uncertainties) == 1:
        parts.append(_choice_map(records, result))
    parts.append(_boxes(result))
    parts.append("</section>")
    return "".join(parts)


def robust_findings(result: robust.Robustness) -> List[str]:
    """The ranking as lines of terminal text."""
    return [line.replace("\u202f", " ") for line in result.lines()]
