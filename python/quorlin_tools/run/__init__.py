"""The single run: records, timeline facts, glossary, terminal summary, chart and page; imports ``checks`` and ``shared``.

A report shows itself in a notebook through the page's fragment, which this
package registers by name, so the records never import the page.
"""

from ..shared import hooks as _hooks

_hooks.register("report_html", "quorlin_tools.run.page:render_fragment")
