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

from typing import TYPE_CHECKING, Any, Dict, Mapping, Optional, Union

from .shared.lazy import resolve

if TYPE_CHECKING:  # the names resolve on first use, so `quorlin --help` imports none of them
    from .checks.rules import RULES, Finding, Rule, check_scenario, format_findings
    from .examples import Example, example_path, example_scenario, list_examples
    from .run.page import render_fragment, render_html
    from .run.records import (Alert, Narrative, Report, ReportFormatError, TimelineStep, load_report)
    from .run.summary import format_summary
    from .run.chart import render_svg
    from .study.api import run_study
    from .study.adaptive import find_threshold

__all__ = [
    "run_scenario", "load_report", "Report", "TimelineStep", "Alert", "Narrative", "ReportFormatError",
    "render_svg", "render_html", "render_fragment", "format_summary",
    "check_scenario", "format_findings", "Finding", "Rule", "RULES",
    "Example", "list_examples", "example_path", "example_scenario",
    "run_study", "find_threshold",
]

_HOMES: Dict[str, str] = {
    "RULES": "checks.rules", "Finding": "checks.rules", "Rule": "checks.rules",
    "check_scenario": "checks.rules", "format_findings": "checks.rules",
    "Example": "examples", "example_path": "examples", "example_scenario": "examples",
    "list_examples": "examples",
    "render_fragment": "run.page", "render_html": "run.page",
    "Alert": "run.records", "Narrative": "run.records", "Report": "run.records",
    "ReportFormatError": "run.records", "TimelineStep": "run.records", "load_report": "run.records",
    "format_summary": "run.summary", "render_svg": "run.chart", "run_study": "study.api",
    "find_threshold": "study.adaptive",
}


def __getattr__(name: str) -> Any:
    return resolve(__name__, globals(), _HOMES, name)


def __dir__() -> Any:
    return sorted(set(globals()) | set(__all__))


def run_scenario(scenario: Union[str, Mapping[str, Any]], budget: Optional[float] = None,
                 verbose: bool = False) -> "Report":
    """Runs ``quorlin.simulate_local`` on the scenario and loads the report.

    ``scenario`` is the scenario's JSON text or its decoded form (a dict).
    The engine's "[PERF]" timing lines on standard error appear only with
    ``verbose=True``; the environment variable that controls them,
    QUORLIN_DIAGNOSTICS, is as it was once the call returns (set it from
    several threads at once and the lines of one may show in another).

    Raises ``ValueError`` with the engine's message when it refuses the text
    (unreadable, or beyond the local limits), ``TypeError`` when ``scenario``
    is neither text nor a mapping.
    """
    import json
    import os

    import quorlin

    from .run.records import RunInput, load_report

    if isinstance(scenario, Mapping):
        text = json.dumps(dict(scenario), ensure_ascii=False, allow_nan=False)
    elif isinstance(scenario, str):
        text = scenario
    else:
        raise TypeError(f"scenario must be JSON text or a dict, not {type(scenario).__name__}")
    previous = os.environ.get("QUORLIN_DIAGNOSTICS")
    os.environ["QUORLIN_DIAGNOSTICS"] = "1" if verbose else "0"
    try:
        raw = quorlin.simulate_local(text, budget)
    finally:
        if previous is None:
            os.environ.pop("QUORLIN_DIAGNOSTICS", None)
        else:
            os.environ["QUORLIN_DIAGNOSTICS"] = previous
    try:
        decoded = dict(scenario) if isinstance(scenario, Mapping) else json.loads(text)
    except ValueError:
        decoded = None
    return load_report(raw, RunInput(decoded, budget) if isinstance(decoded, dict) else None)
