"""The frame every page of the companion shares: a self-contained HTML
document with its own styles inline, whose policy (unless a served page
brings its own) lets nothing be fetched and no script run."""

from __future__ import annotations

from html import escape
from typing import Iterable, Sequence

__all__ = ["PAGE_CSS", "CHART_CSS", "STATIC_POLICY", "NARROW_WIDTH", "WIDE_FROM", "html_page", "table", "path_html",
           "wrap_path", "responsive", "wide_only"]

#: The content security policy of a page opened from disk: no script runs and nothing is fetched.
STATIC_POLICY = "default-src 'none'; style-src 'unsafe-inline'; img-src data:"

#: The viewBox width of a chart's narrow variant, drawn for phones with text of the same size as the wide one.
NARROW_WIDTH = 340
#: From this screen width (CSS px) on, a page shows the wide variant of each chart.
WIDE_FROM = 761

#: How a page shows one of a chart's two variants: the wide one on a wide screen and on paper, the narrow one
#: (no wider than 440 px) on a phone, so that no chart text is scaled below its size.
CHART_CSS = f"""
.chart-narrow {{ display: none; }}
.chart-narrow svg {{ display: block; width: 100%; max-width: 440px; height: auto; margin: 0 auto; }}
@media (max-width: {WIDE_FROM - 1}px) {{
  .chart-wide {{ display: none; }}
  .chart-narrow {{ display: block; }}
}}
@media print {{
  .chart-wide {{ display: block !important; }}
  .chart-narrow {{ display: none !important; }}
}}
"""

#: The styles of the study and comparison pages.
PAGE_CSS = CHART_CSS + """
:root { --fg: #1d232a; --muted: #5b6670; --line: #d8dee4; --bg: #f4f6f8; }
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--fg);
  font: 16px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
main { max-width: 980px; margin: 0 auto; padding: 16px; }
h1 { font-size: 1.15rem; margin: 0 0 4px; font-weight: 600; opacity: .92; }
h2 { font-size: 1.1rem; margin: 0 0 8px; }
h3 { font-size: 1rem; margin: 12px 0 4px; }
.banner { color: #fff; background: #37474f; border-radius: 12px; padding: 16px 20px; }
.banner .verdict { font-size: 1.4rem; font-weight: 700; line-height: 1.25; }
.banner p { margin: 6px 0 0; font-size: 1.02rem; }
section { background: #fff; border: 1px solid var(--line); border-radius: 12px; padding: 14px 18px; margin-top: 16px; }
.facts { display: grid; grid-template-columns: repeat(auto-fit, minmax(160px, 1fr)); gap: 8px 18px; margin: 0; }
.facts div { border-left: 3px solid var(--line); padding-left: 10px; min-width: 0; }
.facts dt { color: var(--muted); font-size: .82rem; }
.facts dd { margin: 0; font-weight: 600; font-variant-numeric: tabular-nums; overflow-wrap: anywhere; }
.chart svg { display: block; width: 100%; height: auto; }
.small-chart svg { max-width: 420px; }
.legend { display: flex; flex-wrap: wrap; gap: 4px 16px; font-size: .9rem; margin-top: 4px; }
.legend .line { display: inline-block; width: 22px; border-top: 3px solid; margin-right: 6px; vertical-align: 4px; }
.legend .line.dashed { border-top-style: dashed; }
.note { color: var(--muted); font-size: .9rem; margin: 6px 0 0; }
.findings li { margin: 2px 0; }
.table-wrap { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; font-size: .92rem; }
th, td { text-align: left; padding: 5px 8px; border-bottom: 1px solid var(--line); vertical-align: top; }
th { color: var(--muted); font-weight: 600; font-size: .82rem; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
code { font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; font-size: .86em; overflow-wrap: anywhere; }
code.path { overflow-wrap: normal; }
.swatch { display: inline-block; width: .8em; height: .8em; border-radius: 2px; margin-right: 6px; vertical-align: -1px; }
.bar { display: inline-block; height: .7em; background: #90a4ae; border-radius: 2px; vertical-align: 0; }
.command { display: block; margin-top: 2px; }
@media (max-width: 600px) {
  main { padding: 8px; }
  section { padding: 10px 12px; }
  .banner .verdict { font-size: 1.2rem; }
  table { font-size: .82rem; }
  th, td { padding: 4px 5px; }
}
@media print {
  body { background: #fff; font-size: 11pt; }
  main { max-width: none; padding: 0; }
  section { border: none; padding: 0; margin-top: 14pt; break-inside: avoid; }
  .banner, .swatch, .bar, svg { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
  .banner { color: #000; background: #fff !important; border: 2px solid #37474f; }
  .table-wrap { overflow: visible; }
}
"""


def html_page(title: str, css: str, body: Iterable[str], policy: str = STATIC_POLICY,
              scripts: Sequence[str] = ()) -> str:
    """The whole document: ``title`` is escaped here, ``body`` holds HTML.

    ``policy`` is the page's content security policy; ``scripts`` are paths
    of scripts the page loads (which the policy must allow)."""
    return "\n".join([
        "<!DOCTYPE html>",
        '<html lang="en">',
        "<head>",
        '<meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        f'<meta http-equiv="Content-Security-Policy" content="{_attribute(policy)}">',
        f"<title>{escape(title)}</title>",
        f"<style>{css}</style>",
        *(f'<script src="{escape(src)}" defer></script>' for src in scripts),
        "</head>",
        "<body><main>",
        *body,
        "</main></body>",
        "</html>",
        "",
    ])


def responsive(wide: str, narrow: str) -> str:
    """A chart's two variants (each an SVG drawn for its width); the page's styles show one."""
    return f'<div class="chart-wide">{wide}</div><div class="chart-narrow">{narrow}</div>'


def wrap_path(text: str) -> str:
    """``text`` escaped, with a line-break opportunity after each dot and before each ``[``."""
    return escape(text).replace(".", ".<wbr>").replace("[", "<wbr>[")


def wide_only(html: str) -> str:
    """``html`` without the narrow variants of its charts: for a fragment shown without the page's styles."""
    import re

    return re.sub(r'<div class="chart-narrow">.*?</div>', "", html, flags=re.S)


def path_html(path: str) -> str:
    """A JSON path (``actions[0].cost.fuel``) as code that wraps only at its dots and before its
    indexes; a table too narrow for its parts scrolls inside its box."""
    return f'<code class="path">{wrap_path(path)}</code>'


def _attribute(text: str) -> str:
    """``text`` for a double-quoted attribute (single quotes stay as they are)."""
    return escape(text, quote=False).replace('"', "&quot;")


def table(headers: Sequence[str], rows: Iterable[Sequence[str]], numeric: Sequence[int] = ()) -> str:
    """A table in a box that scrolls sideways when it is wider than the screen; cells hold HTML."""
    head = "".join(f'<th{" class=num" if i in numeric else ""}>{escape(h)}</th>' for i, h in enumerate(headers))
    body = "".join("<tr>" + "".join(f'<td{" class=num" if i in numeric else ""}>{cell}</td>'
                                    for i, cell in enumerate(row)) + "</tr>" for row in rows)
    return f'<div class="table-wrap"><table><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table></div>'
