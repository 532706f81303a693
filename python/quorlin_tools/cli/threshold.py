"""``quorlin threshold``: the smallest value of an input at which the bad outcome stops, with few runs.

Only the argument definitions live at import time; the handler imports the
study package when it runs.
"""

from __future__ import annotations

import argparse
import sys
from typing import Any

from . import study as study_command

USAGE = """quorlin threshold SCENARIO --vary PATH=LO:HI[:STEP] [--vary OTHER=VALUES ...] [options]
       quorlin threshold --example NAME --vary PATH=LO..HI --tol T [options]"""

DESCRIPTION = """\
Find where the bad outcome stops along the first --vary input (or, with
--largest, the largest value before it starts): the bracketing pair (the last
bad value and the first good one) and the command that reproduces each.

On the budget or a resource's initial amount, which the monotone table covers
for the default bad outcome, it bisects: at most ceil(log2 n) + 2 runs for n
values, and the pair is proven. On any other input it probes both ends and
three interior points first; it bisects where they show one switch (not
proven) and, where they show more, says "not monotone" and runs every value
between the disagreeing probes. Each further --vary gives one threshold per
value (a threshold curve), run in parallel. Every run is a row in the study
file (--db, default SCENARIO.threshold.sqlite): running the same command
again resumes, and `quorlin study show FILE POINT --report` reproduces any run.

Exit status 0, 2 for a usage or file error, 3 when the scenario cannot be
read, 130 after Ctrl-C."""


def add_parser(commands: Any) -> argparse.ArgumentParser:
    parser: argparse.ArgumentParser = commands.add_parser(
        "threshold", help="the value of an input at which the bad outcome stops, by bisection",
        usage=USAGE, description=DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("target", nargs="?", metavar="SCENARIO", help="scenario JSON file (- for standard input)")
    parser.add_argument("--example", metavar="NAME", help="use the bundled example NAME as the scenario")
    parser.add_argument("--vary", action="append", default=[], metavar="PATH=VALUES",
                        help="the searched input first (LO:HI[:STEP], ascending values, or LO..HI with --tol); "
                             "each further one draws a threshold per value")
    parser.add_argument("--tol", type=float, metavar="T", help="for LO..HI: the width of the final bracket")
    parser.add_argument("--largest", action="store_true",
                        help="the largest value before the bad outcome starts, in place of the smallest at which "
                             "it stops")
    parser.add_argument("--bad", metavar="EXPR",
                        help='the bad outcome, e.g. "point_of_no_return <= 6" (default: the goal is not reachable '
                             "within every budget, or goal futures reach 0 before the horizon)")
    parser.add_argument("--outcome", action="append", default=[], metavar="NAME=PATH",
                        help="a column of your own from each report, for --bad (repeat for more)")
    parser.add_argument("--budget", type=float, metavar="B", help="budget of every run (unless budget is varied)")
    parser.add_argument("-j", "--jobs", type=int, metavar="N", help="worker processes (default: every core)")
    parser.add_argument("--dask", metavar="ADDRESS", help="run on a Dask scheduler, or `local`")
    parser.add_argument("--db", metavar="FILE", help="study file (default: SCENARIO.threshold.sqlite here)")
    parser.add_argument("-o", "--output", metavar="FILE", help="also write the threshold page (HTML, - for standard "
                                                                 "output)")
    parser.set_defaults(handler=handle, file=None, design=None, samples=None, seed=None, operands=[])
    return parser


def handle(args: argparse.Namespace) -> int:
    """Runs ``quorlin threshold``; returns the exit status."""
    from ..study.adaptive import IncompleteError
    from ..study.dask_backend import DaskAddressError, DaskUnavailable
    from ..study.definition import StudyDefinitionError
    from ..study.store import StudyFileError

    try:
        return _run(args)
    except (study_command._Usage, StudyDefinitionError, StudyFileError, DaskUnavailable, DaskAddressError,
            IncompleteError) as exc:
        sys.stdout.flush()
        sys.stderr.write(f"quorlin threshold: error: {exc}\n")
        return study_command.EXIT_USAGE
    except study_command._Rejected as exc:
        sys.stdout.flush()
        sys.stderr.write(f"quorlin threshold: scenario rejected: {exc}\n")
        return study_command.EXIT_REJECTED


def _run(args: argparse.Namespace) -> int:
    from ..study.adaptive import _thresholds_in, threshold_definition, with_tolerance
    from ..study.api import check_base

    study_command.check_workers(args)
    if not args.vary:
        raise study_command._Usage("give the searched input: --vary PATH=LO:HI (e.g. --vary resources.fuel.initial=0:20)")
    vary, searched_range = with_tolerance(args.vary, args.tol)
    if searched_range is not None:
        args.vary = [f"{path}={','.join(map(str, values))}" for path, values in vary.items()]  # type: ignore
    base = study_command._definition(args)
    definition = threshold_definition(base, args.bad, args.largest, args.tol, searched_range)
    try:
        check_base(definition)
    except ValueError as exc:
        raise study_command._Rejected(str(exc)) from None
    db = args.db or f"{definition.scenario_name}.threshold.sqlite"
    try:
        found = _thresholds_in(definition, db, args.jobs, args.dask, {})
    except KeyboardInterrupt:
        sys.stdout.flush()
        sys.stderr.write(f"quorlin threshold: interrupted: every run so far is stored in {db}; run the same "
                         "command to continue\n")
        return study_command.EXIT_INTERRUPTED
    sys.stdout.write(found.text() + "\n")
    if args.output:
        page = found.to_html()
        if args.output == "-":
            sys.stdout.write(page)
        else:
            try:
                with open(args.output, "w", encoding="utf-8") as f:
                    f.write(page)
            except OSError as exc:
                raise study_command._Usage(f"cannot write {args.output}: {exc.strerror or exc}") from None
            sys.stderr.write(f"threshold page written to {args.output}\n")
    return study_command.EXIT_OK
