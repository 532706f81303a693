"""``quorlin run``: run the local analysis and print a summary."""

from __future__ import annotations

import argparse
import re
import sys

from . import common


def add_parser(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> argparse.ArgumentParser:
    run = commands.add_parser("run", help="run the local analysis and print a summary",
                              description="Check the scenario (warnings on standard error), run the local "
                                          "analysis and print a readable summary. Exit status 0 for a report, "
                                          "2 for a usage or file error, 3 when the engine refuses the scenario, "
                                          "4 when the run needs more memory than it may take.")
    common.add_source(run)
    common.add_budget(run)
    run.add_argument("--json", action="store_true", help="print the report JSON itself")
    run.set_defaults(handler=handle)
    return run


def _severity(match: "re.Match[str]") -> str:
    return "  " + common.paint(f"[{match.group(1)}]", match.group(1), True)


def _coloured(summary: str, verdict: str) -> str:
    style = "good" if verdict == "possible" else "bad"
    lines = summary.split("\n")
    for i, line in enumerate(lines):
        if line.startswith("Verdict:"):
            head, _, notes = line.partition(" \u2014 ")
            lines[i] = (common.paint(head, style if not notes else "warning", True)
                        + (" \u2014 " + common.paint(notes, "warning", True) if notes else ""))
        else:
            lines[i] = re.sub(r"^  \[(critical|warning|info)\]", _severity, line)
    return "\n".join(lines)


def handle(args: argparse.Namespace) -> int:
    import json

    from ..checks.rules import resolve_budget
    from ..run.summary import summarize
    from ..shared.text import loads_answering_signals

    text, name = common.read_source(args)
    text = common.checked(text, name, args.no_check)
    raw = common.run_engine(text, args.budget, args.verbose)
    data = loads_answering_signals(raw)  # Ctrl-C is answered while a large report is read
    if args.json:
        sys.stdout.write(raw + "\n")
    else:
        budget = resolve_budget(json.loads(text), args.budget)
        # The summary quotes names and texts of the scenario: their control characters are shown escaped.
        summary = common.printable(summarize(data, common.title_of(text), budget))
        if common.colour_enabled(sys.stdout):
            summary = _coloured(summary, data["verdict"])
        sys.stdout.write(summary + "\n")
    if data["verdict"] in ("invalid_schema", "error"):
        raise common.Rejected(data["recommendation"])
    return common.EXIT_OK
