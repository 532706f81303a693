"""``quorlin report``: write a self-contained HTML page (and/or the SVG chart)."""

from __future__ import annotations

import argparse

from . import common


def add_parser(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> argparse.ArgumentParser:
    report = commands.add_parser("report", help="write a self-contained HTML report (and/or the SVG chart)",
                                 description="Run the local analysis and write one self-contained HTML page.")
    common.add_source(report)
    common.add_budget(report)
    report.add_argument("-o", "--output", metavar="FILE", help="HTML file to write (- for standard output)")
    report.add_argument("--svg", metavar="FILE", help="also (or only) write the chart as an SVG file")
    report.set_defaults(handler=handle)
    return report


def handle(args: argparse.Namespace) -> int:
    from ..html_report import render_html
    from ..svg_chart import render_svg

    text, _ = common.read_source(args)
    _, report = common.simulate(text, args.budget, args.verbose)
    title = common.title_of(text)
    if args.svg:
        common.write(args.svg, render_svg(report, title=title or None))
    if args.output or not args.svg:
        common.write(args.output or "-", render_html(report, title=title or None))
    if report.rejected:
        raise common.Rejected(report.recommendation)
    return common.EXIT_OK
