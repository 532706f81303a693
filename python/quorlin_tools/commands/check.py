"""``quorlin check``: look for mistakes the engine accepts silently."""

from __future__ import annotations

import argparse
import sys

from . import common


def add_parser(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> argparse.ArgumentParser:
    check = commands.add_parser("check", help="look for mistakes the engine accepts silently",
                                description="Check a scenario without running it: the reader's error with "
                                            "its line and column, and warnings for what the engine accepts "
                                            "silently. Exit status 1 on errors (with --strict also on warnings).")
    common.add_source(check)
    check.add_argument("--strict", action="store_true", help="exit non-zero on warnings too")
    check.set_defaults(handler=handle)
    return check


def handle(args: argparse.Namespace) -> int:
    from ..checks import ERROR, check_scenario, format_findings

    text, name = common.read_source(args)
    findings = check_scenario(text)
    sys.stdout.write(format_findings(findings, name) + "\n")
    if any(f.severity == ERROR for f in findings) or (args.strict and findings):
        return common.EXIT_FINDINGS
    return common.EXIT_OK
