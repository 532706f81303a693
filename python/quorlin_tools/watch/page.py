"""The served page: the report page of ``quorlin report`` (or the study page)
with a bar saying which run it shows, the change view since the previous
run, the findings of a save that cannot run, and a small update script.

The page is the static page plus one script loaded from its own origin; its
content security policy (in the page and, stricter, in the server's header)
lets that script connect to the same origin and nothing else. Without the
script the page shows the run that was current when it was loaded; a reload
shows the latest.

Everything the page shows sits in ``<div id="quorlin-watch">`` inside
``<main>``: each event of the stream carries that content, which the script
swaps in, keeping the scroll position.
"""

from __future__ import annotations

from html import escape
from typing import Any, Dict, List, Optional, Sequence

from ..checks.rules import ERROR, Finding, count_findings
from ..compare.core import compare_reports
from ..run.glossary import title_of
from ..run.records import Report
from ..shared.page import html_page
from ..shared.text import clip

__all__ = ["PAGE_POLICY", "HEADER_POLICY", "SCRIPT_PATH", "SCRIPT", "CSS", "term", "bar", "change_view",
           "findings_section", "message_section", "last_good_heading", "content", "document", "event_fields"]

#: The policy written in the page: its own script, connections to its own origin, inline styles, nothing else.
PAGE_POLICY = ("default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'unsafe-inline'; "
               "img-src data:; base-uri 'none'; form-action 'none'")
#: The policy the server sends with every answer: the page's, and no other site may frame it.
HEADER_POLICY = PAGE_POLICY + "; frame-ancestors 'none'"
SCRIPT_PATH = "/watch.js"

SCRIPT = """\
// quorlin watch: follows the watcher's event stream and swaps in each new page, keeping the scroll position.
(function () {
  "use strict";
  function root() { return document.getElementById("quorlin-watch"); }
  function say(text, lost) {
    var live = document.getElementById("watch-live");
    if (live) { live.textContent = text; live.className = lost ? "watch-live lost" : "watch-live"; }
  }
  if (!window.EventSource || !root()) { return; }
  var following = "following every save";
  var stopped = false;
  var source = new EventSource("/events");
  say("connecting\\u2026", false);
  source.addEventListener("open", function () { say(following, false); });
  source.addEventListener("page", function (event) {
    var next = JSON.parse(event.data);
    var shown = root();
    var same = shown && shown.getAttribute("data-instance") === next.instance &&
      Number(shown.getAttribute("data-version")) >= next.version;
    if (!same) {
      var x = window.scrollX, y = window.scrollY;
      document.querySelector("main").innerHTML = next.main;
      document.title = next.title;
      window.scrollTo(x, y);
      document.documentElement.setAttribute("data-shown-at", String(Date.now()));
    }
    stopped = next.stopped;
    if (stopped) { source.close(); say("the watcher has stopped; this is the last page it sent", true); }
    else { say(following, false); }
  });
  source.addEventListener("error", function () {
    if (!stopped && source.readyState !== EventSource.OPEN) {
      say("not connected: the watcher has stopped or cannot be reached; this is the last page it sent", true);
    }
  });
}());
"""

CSS = """
.watch-bar { display: flex; flex-wrap: wrap; gap: 2px 12px; align-items: baseline; font-size: .9rem;
  color: var(--muted); margin: 0 0 12px; }
.watch-bar strong { color: var(--fg); }
.watch-live { color: #2e7d32; }
.watch-live.lost { color: #b71c1c; }
.legend .line.faint { opacity: .3; }
section.changes ul, section.findings ul { margin: 4px 0 0; padding-left: 1.2em; }
section.changes li { margin: 2px 0; }
.appeared { color: #b71c1c; }
.vanished { color: #2e7d32; }
section.findings.invalid, section.stopped { border: 2px solid #b71c1c; }
section.findings li { margin: 4px 0; }
.finding .where { font-weight: 600; }
.finding.error .severity { color: #b71c1c; font-weight: 700; }
.finding.warning .severity { color: #c78a00; font-weight: 700; }
.finding.note .severity { color: #1565c0; font-weight: 700; }
.finding pre { margin: 4px 0 0; padding: 6px 8px; background: var(--bg); border-radius: 6px; overflow-x: auto;
  font-size: .85rem; }
section.stopped .message { font-weight: 600; margin: 0; }
h2.last-good { margin: 24px 0 0; font-size: 1rem; color: var(--muted); }
"""


def term(text: str, key: str) -> str:
    """``text`` escaped, inside an ``<abbr>`` whose title is what ``quorlin explain KEY`` says in one line."""
    title = title_of(key)
    return f'<abbr title="{escape(title)}">{escape(text)}</abbr>' if title else escape(text)


def bar(name: str, run: int, saved: str, milliseconds: Optional[float], note: str = "") -> str:
    """The line above everything: which file, which run, when it was saved and how long it ran
    (``note``, HTML, says more)."""
    took = f"<span>ran in {milliseconds:,.0f} ms</span>" if milliseconds is not None else ""
    extra = f'<span class="watch-note">{note}</span>' if note else ""
    return (f'<div class="watch-bar"><strong>quorlin watch</strong><code>{escape(clip(name, 200))}</code>'
            f'<span class="watch-run">run {run}</span><span>saved {escape(saved)}</span>{took}{extra}'
            '<span id="watch-live" class="watch-live">reload the page to see a later save</span></div>')


# ---------------------------------------------------------------------------
# What changed since the previous run


def change_view(before: Report, after: Report, since: str) -> str:
    """The section that says what changed from ``before`` to ``after``: the verdict, the alerts that
    appeared, vanished or changed their text, the headline figures that moved and where the timelines part."""
    c = compare_reports(before, after, "the previous run", "this run")
    items: List[str] = []
    if before.verdict != after.verdict:
        items.append(f'<li class="verdict-change">Verdict <code>{escape(before.verdict)}</code> \u2192 '
                     f"<code>{escape(after.verdict)}</code></li>")
    else:
        items.append(f'<li class="verdict-same">Verdict unchanged: <code>{escape(after.verdict)}</code></li>')
    moved = [("appeared", a) for a in c.appeared] + [("vanished", a) for a in c.vanished] + [
        ("changed", a) for _, a in c.changed]
    for what, a in moved:
        items.append(f'<li class="{what}" data-code="{escape(a.code)}">Alert {what}: <strong>{escape(a.code)}</strong> '
                     f"({escape(a.severity)}): {escape(clip(a.message, 300))}</li>")
    for name, old, new in c.summary_rows():
        if name not in ("verdict", "alerts") and old != new:
            items.append(f'<li class="figure">{escape(name[0].upper() + name[1:])}: {escape(old)} \u2192 '
                         f"{escape(new)}</li>")
    if c.parting_step is not None:
        items.append(f'<li class="parting" data-t="{c.parting_step}">The timelines part at t={c.parting_step}: '
                     f"{escape(c.parting_detail)}</li>")
    if len(items) == 1 and before.verdict == after.verdict:
        items.append("<li>No alert, headline figure or step of the timeline changed.</li>")
    faint = ("<p class=\"note\">The chart draws the previous run's futures and goal futures faintly under "
             "this run's.</p>") if before.timeline and after.timeline else ""
    heading = term(f"Since {since}", "previous run")
    return f'<section class="changes"><h2>{heading}</h2><ul>{"".join(items)}</ul>{faint}</section>'


# ---------------------------------------------------------------------------
# A save that cannot run, and a run that stopped


def _finding(f: Finding, name: str) -> str:
    position = f":{f.line}:{f.column}" if f.line is not None else ""
    where = f" <code>{escape(clip(f.path, 200))}</code>:" if f.path else ""
    source = ""
    if f.source_line is not None and f.column is not None:
        gutter = f"{f.line:>5} | "
        caret = " " * (len(gutter) - 2) + "| " + " " * (f.column - 1) + "^"
        source = f"<pre>{escape(clip(gutter + f.source_line.expandtabs(1), 400))}\n{escape(caret)}</pre>"
    line = f' data-line="{f.line}" data-column="{f.column}"' if f.line is not None else ""
    return (f'<li class="finding {escape(f.severity)}" data-rule="{escape(f.rule)}"{line}>'
            f'<span class="where">{escape(clip(name, 200))}{position}</span>: '
            f'<span class="severity">{escape(f.severity)}[{escape(f.rule)}]</span>{where} '
            f"{escape(clip(f.message, 2000))}{source}</li>")


def findings_section(findings: Sequence[Finding], name: str, last_good: Optional[int]) -> str:
    """The findings of ``quorlin check``; when one is an error the save cannot run and this says so."""
    errors = sum(f.severity == ERROR for f in findings)
    items = "".join(_finding(f, name) for f in findings)
    if not errors:
        return (f'<section class="findings"><h2>Check: {escape(count_findings(findings))}</h2>'
                f"<ul>{items}</ul></section>")
    below = (f"Below: the last good report (run {last_good})." if last_good is not None
             else "No save has run yet.")
    return (f'<section class="findings invalid"><h2>This save cannot run: {escape(count_findings(findings))}</h2>'
            f'<ul>{items}</ul><p class="note">The watcher goes on: save again once it is mended. {below}</p>'
            "</section>")


def message_section(message: str, last_good: Optional[int], going_on: bool = True) -> str:
    """A run refused by the memory guard or stopped, in its one line (and whether the watcher goes on)."""
    below = f" Below: the last good report (run {last_good})." if last_good is not None else ""
    note = f'<p class="note">The watcher goes on: save again to run again.{below}</p>' if going_on else ""
    return f'<section class="stopped"><p class="message">{escape(clip(message, 2000))}</p>{note}</section>'


def last_good_heading(run: int, saved: str) -> str:
    """The heading above the last good report."""
    words = term("Last good report", "last good report")
    return f'<h2 class="last-good">{words}: run {run}, saved {escape(saved)}</h2>'


# ---------------------------------------------------------------------------
# The document


def content(parts: Sequence[str], instance: str, version: int, kind: str) -> str:
    """What ``<main>`` holds: the parts inside the element the script swaps."""
    return (f'<div id="quorlin-watch" data-instance="{escape(instance)}" data-version="{version}" '
            f'data-state="{escape(kind)}">' + "".join(parts) + "</div>")


def document(title: str, css: str, main: str) -> str:
    """The whole served page around ``main`` (from ``content``)."""
    return html_page(title, css + CSS, [
        main,
        '<noscript><p class="note">Without its script this page does not follow saves: reload it to see the '
        "latest run.</p></noscript>",
    ], policy=PAGE_POLICY, scripts=[SCRIPT_PATH])


def event_fields(title: str, main: str, instance: str, version: int, stopped: bool) -> Dict[str, Any]:
    """The data of one event of the stream."""
    return {"instance": instance, "version": version, "title": title, "main": main, "stopped": stopped}

