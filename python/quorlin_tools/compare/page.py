"""The comparison as one self-contained page: both timelines on one chart, the
fields side by side, the alerts from A to B."""

from __future__ import annotations

from html import escape

from ..shared.page import NARROW_WIDTH, PAGE_CSS, html_page, path_html, responsive, table
from ..shared.svg import Counts, Linear, coord, svg_open, tick_text
from .core import Comparison, _unknown_inputs, value_text

__all__ = ["render_comparison_html"]

_A_COLOURS = ("#1565c0", "#64b5f6")
_B_COLOURS = ("#e65100", "#ffb74d")


def _chart(c: Comparison, width: int = 720, height: int = 380) -> str:
    narrow = width < 500
    left, right, top, bottom = (60.0, 14.0, 36.0, 46.0) if narrow else (72.0, 20.0, 36.0, 46.0)
    steps = [s.t for side in (c.a, c.b) for s in side.report.timeline]
    out = [svg_open(width, height, "Futures per step, A and B", "quorlin-compare-chart")]
    if not steps:
        out.append(f'<text x="{width / 2}" y="{height / 2}" text-anchor="middle" fill="#5b6670">'
                   "Neither run has a timeline.</text></svg>")
        return "".join(out)
    x = Linear(float(min(steps)), float(max(steps)), left, width - right)
    counts = [float(v) for side in (c.a, c.b) for s in side.report.timeline
              for v in (s.future_width, s.goal_future_width)]
    y = Counts(counts, top, height - bottom)
    for t in y.ticks:
        out.append(f'<line x1="{left}" x2="{width - right}" y1="{coord(y(t))}" y2="{coord(y(t))}" stroke="#e3e8ec"/>'
                   f'<text x="{left - 8}" y="{coord(y(t) + 4)}" text-anchor="end" fill="#5b6670">{tick_text(t)}</text>')
    every = max(1, -(-len(set(steps)) // max(3, int((width - left - right) // 34))))
    for k, t in enumerate(sorted(set(steps))):
        if k % every == 0:
            out.append(f'<text x="{coord(x(t))}" y="{coord(height - bottom + 18)}" text-anchor="middle" fill="#5b6670">'
                       f"{t}</text>")
    out.append(f'<text x="{left}" y="{top - 14}" fill="#1d232a" font-weight="600">'
               f'{"futures (log scale)" if y.log else "futures"}</text>'
               f'<text x="{width - right}" y="{height - 8}" text-anchor="end" fill="#1d232a" font-weight="600">'
               "step t</text>")
    if c.parting_step is not None:
        xx = x(c.parting_step)
        end = xx > left + (width - left - right) * 0.6
        anchor = ' text-anchor="end"' if end else ""
        out.append(f'<g class="marker marker-parting" data-t="{c.parting_step}"><line x1="{coord(xx)}" x2="{coord(xx)}" '
                   f'y1="{top}" y2="{height - bottom}" stroke="#1d232a" stroke-width="1.5" stroke-dasharray="5 4"/>'
                   f'<text x="{coord(xx - 6 if end else xx + 6)}" y="{top + 12}" fill="#1d232a"'
                   f'{anchor}>they part at t={c.parting_step}</text></g>')
    for name, side, (omega, goal) in (("a", c.a, _A_COLOURS), ("b", c.b, _B_COLOURS)):
        tl = side.report.timeline
        if not tl:
            continue
        for series, colour, dash in (("omega", omega, ""), ("goal", goal, ' stroke-dasharray="7 4"')):
            pts = " ".join(f"{coord(x(s.t))},{coord(y(s.future_width if series == 'omega' else s.goal_future_width))}"
                           for s in tl)
            out.append(f'<polyline class="{name}-{series}-line" points="{pts}" fill="none" stroke="{colour}" '
                       f'stroke-width="2.4"{dash}/>')
        for s in tl:
            out.append(f'<circle class="{name}-point" data-t="{s.t}" data-value="{s.future_width}" '
                       f'cx="{coord(x(s.t))}" cy="{coord(y(s.future_width))}" r="4" fill="{omega}" stroke="#fff">'
                       f"<title>{name.upper()} t={s.t}: {s.future_width} futures, {s.goal_future_width} goal futures, "
                       f"{escape(s.status)}</title></circle>")
    out.append("</svg>")
    return "".join(out)


def render_comparison_html(c: Comparison) -> str:
    """The comparison as one self-contained page (no scripts, no fetches)."""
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
    if c.inputs is None:
        inputs = f"<p>{escape(_unknown_inputs(c))}</p>"
    elif not c.inputs:
        inputs = "<p>The same scenario and budget.</p>"
    else:
        inputs = table(["input", "A", "B"], [[path_html(d.path), f"<code>{escape(value_text(d.a))}</code>",
                                             f"<code>{escape(value_text(d.b))}</code>"] for d in c.inputs])
    legend = ('<div class="legend">'
              f'<span><i class="line" style="border-color:{_A_COLOURS[0]}"></i>A futures</span>'
              f'<span><i class="line dashed" style="border-color:{_A_COLOURS[1]}"></i>A goal futures</span>'
              f'<span><i class="line" style="border-color:{_B_COLOURS[0]}"></i>B futures</span>'
              f'<span><i class="line dashed" style="border-color:{_B_COLOURS[1]}"></i>B goal futures</span></div>')
    inputs_known = [side.known_input for side in (c.a, c.b)]
    names = list(dict.fromkeys(i.name for i in inputs_known if i is not None and i.name))
    title = (" vs ".join(names) + " \u2014 quorlin comparison") if names else "quorlin comparison"
    return html_page(title, PAGE_CSS, [
        f'<header class="banner"><h1>Comparison</h1><div class="verdict">{escape(c.a.report.verdict)} \u2192 '
        f"{escape(c.b.report.verdict)}</div><p>A: <code>{escape(c.a.label)}</code><br>B: "
        f"<code>{escape(c.b.label)}</code></p></header>",
        f'<section class="inputs"><h2>Inputs that differ</h2>{inputs}</section>',
        '<section class="summary"><h2>Side by side</h2>' + table(["", "A", "B"], rows) + "</section>",
        f'<section class="chart"><h2>Futures per step</h2><p class="parting">{parting}</p>'
        f'{responsive(_chart(c), _chart(c, NARROW_WIDTH, 300))}{legend}'
        "</section>",
        f'<section class="alerts"><h2>Alerts from A to B</h2>{alerts}</section>',
    ])
