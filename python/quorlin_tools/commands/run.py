"""``quorlin run``: run the local analysis and print a summary."""

from __future__ import annotations

import argparse
import sys

from . import common


def add_parser(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> argparse.ArgumentParser:
    run = commands.add_parser("run", help="run the local analysis and print a summary",
                              description="Run the local analysis and print a readable summary. "
                                          "Exit status 0 for a report, 2 for a usage or file error, "
                                          "3 when the engine refuses the scenario.")
    common.add_source(run)
    common.add_budget(run)
    run.add_argument("--json", action="store_true", help="print the report JSON itself")
    run.set_defaults(handler=handle)
    return run


def handle(args: argparse.Namespace) -> int:
    from ..summary import format_summary

    text, _ = common.read_source(args)
    raw, report = common.simulate(text, args.budget, args.verbose)
    if args.json:
        sys.stdout.write(raw + "\n")
    else:
        sys.stdout.write(format_summary(report, common.title_of(text)) + "\n")
    if report.rejected:
        raise common.Rejected(report.recommendation)
    return common.EXIT_OK
