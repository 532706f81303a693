"""The refinement on the study page: the regions (good, bad, boundary cells) and the thresholds they give.

Drawn from the final cells of a refinement (``adaptive.Refinement``): a
uniform cell is one rectangle, pale where its points were sampled rather
than proven, and each boundary cell (its corners disagree, every point of
it was run) a dark one. The threshold sentences read the verdict of every
grid point, run or not.
"""

from __future__ import annotations

from html import escape
from typing import Any, Dict, List, Mapping, Sequence

from ..decisions import discovery as disc
from ..decisions.refine import BAD, GOOD, INFERRED, REFUSED, RUN, SAMPLED, UNKNOWN
from ..shared.svg import coord, number_text, svg_open

__all__ = ["regions_section", "regions_lines"]

# Solid colours (cells share their edge points, so translucent ones would darken where they meet).
_FILL = {GOOD: "#66bb6a", BAD: "#e57373", REFUSED: "#b0bec5", UNKNOWN: "#ff8f00"}
_PALE = {GOOD: "#c8e6c9", BAD: "#ffcdd2", REFUSED: "#eceff1", UNKNOWN: "#ff8f00"}
_NAME = {GOOD: "good", BAD: "bad", REFUSED: "refused", UNKNOWN: "boundary"}


def _v(value: Any) -> str:
    if isinstance(value, float) and value.is_integer() and abs(value) < 1e15:
        return str(int(value))
    return f"{value:.6g}" if isinstance(value, float) else str(value)


def _line_records(refinement: Any, fixed: Mapping[int, int], axis: int) -> List[Dict[str, Any]]:
    """The grid points along ``axis`` with the other input held at index ``fixed``: value and verdict."""
    definition = refinement.definition
    vary = definition.vary
    out = []
    for i, value in enumerate(vary[axis].values or ()):
        at = [fixed.get(d, 0) for d in range(len(vary))]
        at[axis] = i
        point = definition.grid_index(at)
        verdict = refinement.bad_at(point)
        record: Dict[str, Any] = {vary[axis].path: value, "bad": verdict}
        if verdict is None:
            record["error"] = "refused by the engine"
        out.append(record)
    return out


def _sentences(refinement: Any, records: Sequence[Mapping[str, Any]], name: str) -> List[str]:
    bad = disc.BadOutcome(refinement.bad.text, lambda r: bool(r.get("bad")), refinement.bad.is_default)
    return disc.threshold_sentences(records, name, bad)


def regions_lines(refinement: Any) -> List[str]:
    """What the refinement found, in sentences: what is exact, what is sampled, the thresholds."""
    result, definition = refinement.result, refinement.definition
    total = definition.total
    runs, inferred, sampled = result.count(RUN), result.count(INFERRED), result.count(SAMPLED)
    bad_points = result.outcome.count(BAD)
    boundary = sum(1 for c in result.cells if c.outcome == UNKNOWN)
    out = [f"{runs} runs of {total} grid points ({100.0 * runs / max(total, 1):.2g} %); the bad outcome "
           f"holds at {bad_points} points; {boundary} boundary cells"]
    if result.monotone:
        out.append(f"exact: every input is monotone for this bad outcome, so the {inferred} points not run are "
                   "inferred (a cell whose best corner is bad, or whose worst corner is good, is uniform)")
    else:
        verify = int((definition.search or {}).get("verify", 0))
        out.append(f"sampled: {sampled} points lie in cells whose corners and {verify} interior checks agree, not "
                   f"proven ({result.reason})")
    vary = definition.vary
    if len(vary) == 1:
        out += _sentences(refinement, _line_records(refinement, {}, 0), vary[0].path)
    else:
        for other, axis in ((1, 0), (0, 1)):
            values = vary[other].values or ()
            for at in sorted({0, len(values) - 1}):
                records = _line_records(refinement, {other: at}, axis)
                for sentence in _sentences(refinement, records, vary[axis].path):
                    out.append(f"at {vary[other].path} = {_v(values[at])}: {sentence}")
    return out


def _code(sentence: str) -> str:
    """Escaped, with `names` set as code."""
    import re

    return re.sub(r"`([^`]+)`", r"<code>\1</code>", escape(sentence))


def regions_section(refinement: Any) -> str:
    """The section of the study page: the regions drawn over the grid, and the sentences."""
    result, definition = refinement.result, refinement.definition
    vary = definition.vary
    nx, ny = result.nx, result.ny
    width = 720
    left, right, top, bottom = 86.0, 12.0, 24.0, 56.0
    plot_w = width - left - right
    plot_h = 60.0 if ny == 1 else min(420.0, max(160.0, plot_w * ny / nx))
    height = int(top + plot_h + bottom)
    cw, ch = plot_w / nx, plot_h / ny
    xname = vary[0].path
    yname = vary[1].path if len(vary) > 1 else ""
    out = [svg_open(width, height, f"Regions over {xname}" + (f" and {yname}" if yname else ""), "quorlin-regions")]
    out.append('<g class="regions">')
    cells = sorted(result.cells, key=lambda c: (c.outcome == UNKNOWN, -(c.x1 - c.x0 + 1) * (c.y1 - c.y0 + 1)))
    for cell in cells:
        x = left + cell.x0 * cw
        w = (cell.x1 - cell.x0 + 1) * cw
        y = top + (ny - 1 - cell.y1) * ch
        h = (cell.y1 - cell.y0 + 1) * ch
        how = "run" if cell.outcome == UNKNOWN else "sampled" if cell.sampled else (
            "inferred" if result.monotone else "run")
        fill = (_PALE if cell.sampled else _FILL)[cell.outcome]
        label = (f"{xname} {_v(vary[0].values[cell.x0])} to {_v(vary[0].values[cell.x1])}"
                 + (f", {yname} {_v(vary[1].values[cell.y0])} to {_v(vary[1].values[cell.y1])}" if yname else "")
                 + f": {_NAME[cell.outcome]} ({how})")
        out.append(f'<rect class="region" data-outcome="{_NAME[cell.outcome]}" data-how="{how}" x="{coord(x)}" '
                   f'y="{coord(y)}" width="{coord(w)}" height="{coord(h)}" fill="{fill}">'
                   f'<title>{escape(label)}</title></rect>')
    out.append("</g><g class=\"axes\" fill=\"#5b6670\">")
    xs = vary[0].values or ()
    for i in sorted({0, nx // 2, nx - 1}):
        out.append(f'<text x="{coord(left + (i + 0.5) * cw)}" y="{coord(top + plot_h + 18)}" text-anchor="middle">'
                   f"{escape(number_text(xs[i]))}</text>")
    if yname:
        ys = vary[1].values or ()
        for j in sorted({0, ny // 2, ny - 1}):
            out.append(f'<text x="{coord(left - 8)}" y="{coord(top + (ny - 1 - j + 0.5) * ch + 4)}" '
                       f'text-anchor="end">{escape(number_text(ys[j]))}</text>')
        out.append(f'<text x="{coord(left)}" y="{coord(top - 8)}" fill="#1d232a" font-weight="600">\u2191 '
                   f"{escape(yname)}</text>")
    out.append(f'<text x="{coord(width - right)}" y="{coord(top + plot_h + 40)}" text-anchor="end" fill="#1d232a" '
               f'font-weight="600">{escape(xname)} \u2192</text></g></svg>')
    legend = '<div class="legend">' + "".join(
        f'<span><i class="swatch" style="background:{_FILL[k]}"></i>{escape(t)}</span>'
        for k, t in ((GOOD, "good"), (BAD, "bad"), (UNKNOWN, "boundary cell (every point run)"), (REFUSED, "refused"))
        if any(c.outcome == k for c in result.cells))
    if any(c.sampled for c in result.cells):
        legend += (f'<span><i class="swatch" style="background:{_PALE[GOOD]}"></i><i class="swatch" '
                   f'style="background:{_PALE[BAD]}"></i>pale: sampled, not proven</span>')
    legend += "</div>"
    notes = "".join(f'<p class="note">{_code(line)}</p>' for line in regions_lines(refinement))
    return (f'<section class="chart refinement"><h2>Refinement: the verdict at every grid point</h2>'
            f'{"".join(out)}{legend}{notes}</section>')
