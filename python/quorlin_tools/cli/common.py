"""What the subcommands share: exit statuses, errors, reading the scenario,
running the engine quietly and writing files."""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
from typing import IO, TYPE_CHECKING, Iterator, Optional, Tuple

if TYPE_CHECKING:
    from ..run.records import Report

EXIT_OK = 0
EXIT_FINDINGS = 1
EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_REJECTED = 3

_PERF_PREFIX = b"[PERF] "


from ..shared.text import one_line as one_line, printable as printable  # what the subcommands print through


class UsageError(Exception):
    """A usage or file error: the command stops with exit status 2."""


class Rejected(Exception):
    """The engine refused the scenario: exit status 3 with the message.

    ``lines``: the message is a reader error laid out on several lines (its source line and a caret), its
    control characters already escaped; any other message is shown on one line."""

    def __init__(self, message: str, lines: bool = False) -> None:
        super().__init__(message)
        self.lines = lines


_SGR = {"error": "1;31", "critical": "1;31", "warning": "1;33", "note": "1;36", "info": "1;36",
        "good": "1;32", "bad": "1;31", "dim": "2", "bold": "1"}


def colour_enabled(stream: object) -> bool:
    """Colour on a terminal, unless NO_COLOR is set; FORCE_COLOR turns it on anywhere."""
    if os.environ.get("NO_COLOR"):
        return False
    if os.environ.get("FORCE_COLOR", "") not in ("", "0"):
        return True
    isatty = getattr(stream, "isatty", None)
    return bool(isatty and isatty()) and os.environ.get("TERM") != "dumb"


def paint(text: str, style: str, enabled: bool) -> str:
    return f"\x1b[{_SGR[style]}m{text}\x1b[0m" if enabled and style in _SGR else text


def paint_findings(text: str, enabled: bool) -> str:
    """Finding lines with their ``severity[rule]`` in the severity's colour."""
    if not enabled:
        return text
    import re

    return re.sub(r"(?m)(: )(error|warning|note)(\[[a-z-]+\])",
                  lambda m: m.group(1) + paint(m.group(2) + m.group(3), m.group(2), True), text)


def add_source(sub: argparse.ArgumentParser) -> None:
    sub.add_argument("scenario", nargs="?", metavar="SCENARIO",
                     help="scenario JSON file, or - for standard input")
    sub.add_argument("--example", metavar="NAME", help="use the bundled example NAME instead of a file")


def add_budget(sub: argparse.ArgumentParser) -> None:
    sub.add_argument("--budget", type=float, metavar="B",
                     help="budget of the primary resource (default: resolved from the scenario's resources)")
    sub.add_argument("--verbose", action="store_true", help="show the engine's [PERF] timing lines")
    sub.add_argument("--no-check", action="store_true",
                     help="skip the checks that otherwise run first and print their warnings on stderr")


def read_source(args: argparse.Namespace) -> Tuple[str, str]:
    """(scenario text, display name)."""
    from ..examples import example_path, list_examples

    if args.example and args.scenario:
        raise UsageError("give either SCENARIO or --example, not both")
    if args.example:
        try:
            path = example_path(args.example)
        except KeyError:
            import difflib

            known = [e.name for e in list_examples()]
            close = difflib.get_close_matches(args.example, known, n=1, cutoff=0.5)
            hint = f"; did you mean {close[0]!r}?" if close else ""
            raise UsageError(f"no example named {args.example!r}{hint} (known: {', '.join(known)})") from None
        with open(path, encoding="utf-8") as f:
            return f.read(), args.example
    if not args.scenario:
        raise UsageError("give a SCENARIO file (or - for standard input) or --example NAME")
    if args.scenario == "-":
        return sys.stdin.read(), "<stdin>"
    try:
        with open(args.scenario, encoding="utf-8") as f:
            return f.read(), args.scenario
    except (OSError, UnicodeDecodeError) as exc:
        raise UsageError(f"cannot read {args.scenario}: {exc}") from None


def title_of(text: str) -> str:
    import json

    try:
        name = json.loads(text).get("metadata", {}).get("name")
    except (ValueError, AttributeError):
        return ""
    return name if isinstance(name, str) else ""


@contextlib.contextmanager
def diagnostics(verbose: bool) -> Iterator[None]:
    """Shows the engine's [PERF] lines only when ``verbose``; other stderr output
    passes. The variable QUORLIN_DIAGNOSTICS is as it was afterwards."""
    previous = os.environ.get("QUORLIN_DIAGNOSTICS")
    os.environ["QUORLIN_DIAGNOSTICS"] = "1" if verbose else "0"
    if verbose:
        try:
            yield
        finally:
            _restore_env(previous)
        return
    sys.stderr.flush()
    saved = os.dup(2)
    with _scratch_file() as captured:
        os.dup2(captured.fileno(), 2)
        try:
            yield
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            _restore_env(previous)
            captured.seek(0)
            kept = [line for line in captured.read().splitlines(keepends=True) if not line.startswith(_PERF_PREFIX)]
            if kept:
                sys.stderr.write(b"".join(kept).decode("utf-8", "replace"))
                sys.stderr.flush()


def _scratch_file() -> IO[bytes]:
    """An anonymous file in memory where there is one (no tempfile import), else a temporary file."""
    memfd_create = getattr(os, "memfd_create", None)
    if memfd_create is not None:
        try:
            return open(memfd_create("quorlin-stderr"), "w+b")
        except OSError:
            pass
    import tempfile

    return tempfile.TemporaryFile()


def _restore_env(previous: Optional[str]) -> None:
    if previous is None:
        os.environ.pop("QUORLIN_DIAGNOSTICS", None)
    else:
        os.environ["QUORLIN_DIAGNOSTICS"] = previous


def checked(text: str, name: str, skip: bool) -> str:
    """The scenario text to run: without a byte-order mark and, unless
    ``skip``, checked first. Warnings go to standard error with their line
    and column (errors are refusals, which the engine reports); a text the reader refuses raises ``Rejected``
    with its message, line and caret (the engine is not run)."""
    from ..checks.rules import ERROR, NOTE, check_scenario, format_finding, strip_bom

    if skip:
        return strip_bom(text)[0]
    findings = check_scenario(text)
    for f in findings:
        if f.rule == "reader-error":
            raise Rejected(reader_message(strip_bom(text)[0], f.message, f.line, f.column), lines=True)
    # Errors are what the engine refuses: its own message says so once, at the end.
    shown = [f for f in findings if f.severity not in (NOTE, ERROR)]
    enabled = colour_enabled(sys.stderr)
    for f in shown:
        sys.stderr.write(paint_findings("\n".join(format_finding(f, name)), enabled) + "\n")
    sys.stderr.flush()
    return strip_bom(text)[0]


def reader_message(text: str, message: str, line: Optional[int], column: Optional[int]) -> str:
    """The reader's message with the source line and a caret under the column."""
    if line is None or column is None:
        return f"Invalid schema: {one_line(message)}"
    lines = text.splitlines()
    source = lines[line - 1] if 0 < line <= len(lines) else ""
    byte_column = len(source[:column - 1].encode("utf-8")) + 1
    gutter = f"{line:>5} | "
    # Control characters of the message and the source line are shown escaped; the caret stays under
    # its character.
    before, after = one_line(source[:column - 1].expandtabs(1)), one_line(source[column - 1:].expandtabs(1))
    return (f"Invalid schema: {one_line(message)} at line {line} column {byte_column}\n{gutter}{before}{after}\n"
            + " " * (len(gutter) - 2) + "| " + " " * len(before) + "^")


def run_engine(text: str, budget: Optional[float], verbose: bool) -> str:
    """The report JSON text; ``Rejected`` when the engine refuses the text."""
    import math

    import quorlin

    if budget is not None and math.isnan(budget):
        raise UsageError("--budget must be a number")
    try:
        with diagnostics(verbose):
            raw: str = quorlin.simulate_local(text, budget)
            return raw
    except ValueError as exc:
        from ..checks.rules import reader_finding

        f = reader_finding(text, str(exc))
        if f.line is not None:
            raise Rejected(reader_message(text, f.message, f.line, f.column), lines=True) from None
        raise Rejected(str(exc)) from None


def simulate(text: str, budget: Optional[float], verbose: bool) -> Tuple[str, "Report"]:
    """(report JSON text, loaded report); ``Rejected`` when the engine refuses the text."""
    from ..run.records import load_report, run_input_of

    raw = run_engine(text, budget, verbose)
    return raw, load_report(raw, run_input_of(text, budget))


def write(path: str, content: str) -> None:
    if path == "-":
        sys.stdout.write(content)
        return
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)
    except OSError as exc:
        raise UsageError(f"cannot write {path}: {exc}") from None
