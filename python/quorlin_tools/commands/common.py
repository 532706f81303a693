"""What the subcommands share: exit statuses, errors, reading the scenario,
running the engine quietly and writing files."""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
from typing import TYPE_CHECKING, Iterator, Optional, Tuple

if TYPE_CHECKING:
    from ..report import Report

EXIT_OK = 0
EXIT_FINDINGS = 1
EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_REJECTED = 3

_PERF_PREFIX = b"[PERF] "


class UsageError(Exception):
    """A usage or file error: the command stops with exit status 2."""


class Rejected(Exception):
    """The engine refused the scenario: exit status 3 with the message."""


def add_source(sub: argparse.ArgumentParser) -> None:
    sub.add_argument("scenario", nargs="?", metavar="SCENARIO",
                     help="scenario JSON file, or - for standard input")
    sub.add_argument("--example", metavar="NAME", help="use the bundled example NAME instead of a file")


def add_budget(sub: argparse.ArgumentParser) -> None:
    sub.add_argument("--budget", type=float, metavar="B", help="budget of the primary resource")
    sub.add_argument("--verbose", action="store_true", help="show the engine's [PERF] timing lines")


def read_source(args: argparse.Namespace) -> Tuple[str, str]:
    """(scenario text, display name)."""
    from ..examples_catalog import example_path, list_examples

    if args.example and args.scenario:
        raise UsageError("give either SCENARIO or --example, not both")
    if args.example:
        try:
            path = example_path(args.example)
        except KeyError:
            names = ", ".join(e.name for e in list_examples())
            raise UsageError(f"no example named {args.example!r} (known: {names})") from None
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
    import tempfile

    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as captured:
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


def _restore_env(previous: Optional[str]) -> None:
    if previous is None:
        os.environ.pop("QUORLIN_DIAGNOSTICS", None)
    else:
        os.environ["QUORLIN_DIAGNOSTICS"] = previous


def simulate(text: str, budget: Optional[float], verbose: bool) -> Tuple[str, "Report"]:
    """(report JSON text, loaded report); ``Rejected`` when the engine refuses the text."""
    import math

    import quorlin

    from ..report import load_report

    if budget is not None and math.isnan(budget):
        raise UsageError("--budget must be a number")
    try:
        with diagnostics(verbose):
            raw = quorlin.simulate_local(text, budget)
    except ValueError as exc:
        raise Rejected(str(exc)) from None
    return raw, load_report(raw)


def write(path: str, content: str) -> None:
    if path == "-":
        sys.stdout.write(content)
        return
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)
    except OSError as exc:
        raise UsageError(f"cannot write {path}: {exc}") from None
