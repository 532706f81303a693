"""``quorlin report``: write a self-contained HTML page (and/or the SVG chart)."""

from __future__ import annotations

import argparse
import os
import sys

from . import common


def add_parser(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> argparse.ArgumentParser:
    report = commands.add_parser("report", help="write a self-contained HTML report (and/or the SVG chart)",
                                 description="Check the scenario (warnings on standard error), run the local "
                                             "analysis and write one self-contained HTML page: by default "
                                             "SCENARIO.html beside the scenario file (report.html in the current "
                                             "folder for standard input and examples); the path is printed.")
    common.add_source(report)
    common.add_budget(report)
    report.add_argument("-o", "--output", metavar="FILE", help="HTML file to write (- for standard output)")
    report.add_argument("--svg", metavar="FILE", help="also (or only) write the chart as an SVG file")
    report.set_defaults(handler=handle)
    return report


def default_output(args: argparse.Namespace) -> str:
    """SCENARIO.html beside a scenario file; report.html for standard input and examples."""
    if args.example or not args.scenario or args.scenario == "-":
        return "report.html"
    stem, _ = os.path.splitext(str(args.scenario))
    return stem + ".html"


def handle(args: argparse.Namespace) -> int:
    import json

    from ..checks.rules import resolve_budget
    from ..run.page import render_html
    from ..run.chart import render_svg

    text, name = common.read_source(args)
    text = common.checked(text, name, args.no_check)
    _, report = common.simulate(text, args.budget, args.verbose)
    title = common.title_of(text)
    if args.svg:
        common.write(args.svg, render_svg(report, title=title or None))
        if args.svg != "-":
            sys.stdout.write(f"wrote {args.svg}\n")
    if args.output or not args.svg:
        output = args.output or default_output(args)
        budget = None if report.rejected else resolve_budget(json.loads(text), args.budget)
        common.write(output, render_html(report, title=title or None, budget=budget))
        if output != "-":
            sys.stdout.write(f"wrote {output}\n")
    if report.rejected:
        raise common.Rejected(report.recommendation)
    return common.EXIT_OK
