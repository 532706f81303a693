"""Command line, checks and visual reports for quorlin scenarios.

    >>> import quorlin_tools as qt
    >>> report = qt.run_scenario(qt.example_scenario("supply_run"))
    >>> report.timeline[0].future_width
    18
    >>> svg = qt.render_svg(report); page = qt.render_html(report)
    >>> qt.check_scenario(qt.example_scenario("supply_run"))
    []

In a notebook a loaded report shows itself as its verdict and chart.
"""

from __future__ import annotations

from typing import Any, Optional

from .checks import RULES, Finding, Rule, check_scenario, format_findings
from .examples_catalog import Example, example_path, example_scenario, list_examples
from .html_report import render_fragment, render_html
from .report import (Alert, Narrative, Report, ReportFormatError, TimelineStep, load_report)
from .summary import format_summary
from .svg_chart import render_svg

__all__ = [
    "run_scenario", "load_report", "Report", "TimelineStep", "Alert", "Narrative", "ReportFormatError",
    "render_svg", "render_html", "render_fragment", "format_summary",
    "check_scenario", "format_findings", "Finding", "Rule", "RULES",
    "Example", "list_examples", "example_path", "example_scenario",
    "run_study",
]


def run_scenario(scenario_json: str, budget: Optional[float] = None) -> Report:
    """Runs ``quorlin.simulate_local`` on the scenario text and loads the report.

    Raises ``ValueError`` with the engine's message when it refuses the text
    (unreadable, or beyond the local limits).
    """
    import quorlin

    return load_report(quorlin.simulate_local(scenario_json, budget))


def run_study(*args: Any, **kwargs: Any) -> Any:
    """Runs a study: every variant of a scenario, one outcome row each (see ``quorlin_tools.study``).

    ``run_study(scenario, {"resources.fuel.initial": "4:12", "budget": [4, 6, 8]}, jobs=2)``
    returns a ``Study`` (its ``rows``, ``to_csv()``); the arguments are those of
    ``quorlin_tools.study.api.run_study``. The study package loads on first call.
    """
    from .study.api import run_study as run

    return run(*args, **kwargs)
