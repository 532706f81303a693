"""``quorlin compare A B``: two runs side by side.

A and B are each a scenario file (run here), a report JSON file (as ``quorlin
run --json`` writes it), or ``FILE:POINT``, a point of a study file. The
comparison shows the inputs that differ, the headline fields of both, the
first timeline step where they part, the alerts that appear, vanish or change
from A to B, and both futures curves on one chart (``-o compare.html`` writes
that as a page).

Only argparse is imported with this module; the handler imports the rest.
"""

from __future__ import annotations

import argparse
import sys
from typing import TYPE_CHECKING, Any, Optional, Sequence

from .common import one_line, printable

if TYPE_CHECKING:
    from ..compare.core import Side
    from ..run.records import Report

__all__ = ["add_parser", "handle"]

EXIT_OK, EXIT_FAILURE, EXIT_USAGE, EXIT_REJECTED = 0, 1, 2, 3

_DESCRIPTION = """\
Compare two runs: A and B are each a scenario JSON file (run here), a report
JSON file (from `quorlin run --json`), or FILE:POINT, one point of a study
file. Prints every input that differs (each changed JSON path of the two
scenarios, and the budget), both headline results side by side (with the
horizon and the budget), the first timeline step where they part, and the
alerts that appear, vanish or change from A to B, paired by code and by the
resource or variable they name.

Exit status 0 after the comparison, 2 for a usage or file error, 3 when the
engine refuses a scenario."""


class _Usage(Exception):
    pass


class _Refused(Exception):
    pass


def add_parser(commands: Any) -> argparse.ArgumentParser:
    parser: argparse.ArgumentParser = commands.add_parser("compare", help="compare two runs side by side",
                                 description=_DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("a", metavar="A", help="scenario JSON, report JSON, or FILE:POINT of a study file")
    parser.add_argument("b", metavar="B", help="the same for the second run")
    parser.add_argument("--budget", type=float, metavar="B", help="budget of the primary resource for scenarios")
    parser.add_argument("-o", "--output", metavar="FILE", help="also write the comparison page (HTML; - for stdout)")
    parser.set_defaults(handler=handle)
    return parser


def _load(source: str, budget: Optional[float]) -> "Side":
    import json
    import math
    import os
    import re

    from ..run.records import ReportFormatError, load_report
    from ..shared.text import loads_answering_signals

    if budget is not None and math.isnan(budget):
        raise _Usage("--budget must be a number")
    match = re.fullmatch(r"(.+):(\d+)", source)
    if not os.path.exists(source) and match and os.path.isfile(match.group(1)):
        return _load_point(match.group(1), int(match.group(2)))
    try:
        with open(source, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as exc:
        raise _Usage(f"cannot read {source}: {exc}") from None
    try:
        document = loads_answering_signals(text)
    except ValueError as exc:
        raise _Usage(f"{source} is not JSON: {exc}") from None
    if isinstance(document, dict) and "verdict" in document and "timeline" in document:
        try:
            return _side(source, load_report(document))
        except ReportFormatError as exc:
            raise _Usage(f"{source} looks like a report but is not one: {exc}") from None
    return _side(source, _run(text, budget, source))


def _run(text: str, budget: Optional[float], where: str) -> "Report":
    import os

    import quorlin

    from ..run.records import load_report, run_input_of

    previous = os.environ.get("QUORLIN_DIAGNOSTICS")
    os.environ["QUORLIN_DIAGNOSTICS"] = "0"
    try:
        return load_report(quorlin.simulate_local(text, budget), run_input_of(text, budget))
    except ValueError as exc:
        raise _Refused(f"{where}: {exc}") from None
    finally:
        if previous is None:
            os.environ.pop("QUORLIN_DIAGNOSTICS", None)
        else:
            os.environ["QUORLIN_DIAGNOSTICS"] = previous


def _load_point(path: str, point: int) -> "Side":
    from ..study.store import StudyFileError, StudyStore

    try:
        store = StudyStore.open(path)
    except StudyFileError as exc:
        raise _Usage(str(exc)) from None
    with store:
        definition = store.definition
        if not 0 <= point < definition.total:
            raise _Usage(f"point {point} is not in {path} (its points are 0 to {definition.total - 1})")
        text, budget = definition.rewrite(point)
    return _side(f"{path}:{point}", _run(text, budget, f"{path}:{point}"))


def handle(args: argparse.Namespace) -> int:
    try:
        a = _load(args.a, args.budget)
        b = _load(args.b, args.budget)
        from ..compare.core import compare_sides, format_comparison
        from ..compare.page import render_comparison_html

        comparison = compare_sides(a, b)
        if args.output:
            page = render_comparison_html(comparison)
            if args.output == "-":
                sys.stdout.write(page)
                return EXIT_OK
            try:
                with open(args.output, "w", encoding="utf-8") as f:
                    f.write(page)
            except OSError as exc:
                raise _Usage(f"cannot write {args.output}: {exc}") from None
        sys.stdout.write(format_comparison(comparison) + "\n")
    except _Usage as exc:
        sys.stderr.write(f"quorlin compare: error: {one_line(str(exc))}\n")
        return EXIT_USAGE
    except _Refused as exc:
        sys.stderr.write(f"quorlin compare: scenario rejected: {printable(str(exc))}\n")
        return EXIT_REJECTED
    except ImportError as exc:
        sys.stderr.write(f"quorlin compare: the quorlin extension module cannot be imported: "
                         f"{one_line(str(exc))}\n")
        return EXIT_FAILURE
    return EXIT_OK


def main(argv: Optional[Sequence[str]] = None) -> int:  # pragma: no cover - `python -m quorlin_tools.compare`
    parser = argparse.ArgumentParser(prog="quorlin")
    add_parser(parser.add_subparsers(dest="command"))
    return handle(parser.parse_args(["compare", *(argv if argv is not None else sys.argv[1:])]))


def _side(label: str, report: "Report") -> "Side":
    from ..compare.core import Side

    return Side(label, report)
