"""The ``quorlin`` command: run, check and report on a scenario.

Exit status: 0 for a report (``check``: nothing to flag), 1 when ``check``
flags an error (or, with ``--strict``, a warning) or the extension module
fails, 2 for a usage or file error, 3 when the engine refuses the scenario,
4 when the run needs more memory than it may take (the memory guard's refusal
or a failed allocation), 130 after Ctrl-C.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import math
import os
import sys
import tempfile
from typing import Iterator, Optional, Sequence, TextIO, Tuple

from .checks import ERROR, check_scenario, format_findings
from .examples_catalog import example_path, list_examples
from .html_report import render_html
from .report import Report, load_report
from .summary import format_summary
from .svg_chart import render_svg

EXIT_OK = 0
EXIT_FINDINGS = 1
EXIT_USAGE = 2
EXIT_REJECTED = 3
EXIT_FAILURE = 1
EXIT_MEMORY = 4
EXIT_INTERRUPTED = 130  # Ctrl-C, as shells report it

# How the memory guard's refusals begin; the rest says what needs the memory.
_MEMORY_REFUSAL = "Local Mode Violation: this scenario needs about "
_OUT_OF_MEMORY = ("out of memory: the local run needed more memory than this machine gave it. Set "
                  "QUORLIN_LOCAL_MEMORY_LIMIT (bytes) lower so that such scenarios are refused before they start, "
                  "or run them with the hosted evaluate().")

_PERF_PREFIX = b"[PERF] "


class _UsageError(Exception):
    pass


class _Rejected(Exception):
    pass


def _examples_epilog() -> str:
    lines = ["examples (use with --example NAME):"]
    for example in list_examples():
        lines.append(f"  {example.name:<14} {example.description}")
    return "\n".join(lines)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quorlin",
        description="Analyse how the reachable futures of a scenario shrink over time.",
        epilog=_examples_epilog(), formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    def add_source(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("scenario", nargs="?", metavar="SCENARIO",
                         help="scenario JSON file, or - for standard input")
        sub.add_argument("--example", metavar="NAME", help="use the bundled example NAME instead of a file")

    def add_budget(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("--budget", type=float, metavar="B", help="budget of the primary resource")
        sub.add_argument("--verbose", action="store_true", help="show the engine's [PERF] timing lines")

    run = commands.add_parser("run", help="run the local analysis and print a summary",
                              description="Run the local analysis and print a readable summary. "
                                          "Exit status 0 for a report, 2 for a usage or file error, "
                                          "3 when the engine refuses the scenario, 4 when the run needs "
                                          "more memory than it may take.")
    add_source(run)
    add_budget(run)
    run.add_argument("--json", action="store_true", help="print the report JSON itself")

    check = commands.add_parser("check", help="look for mistakes the engine accepts silently",
                                description="Check a scenario without running it: the reader's error with "
                                            "its line and column, and warnings for what the engine accepts "
                                            "silently. Exit status 1 on errors (with --strict also on warnings).")
    add_source(check)
    check.add_argument("--strict", action="store_true", help="exit non-zero on warnings too")

    report = commands.add_parser("report", help="write a self-contained HTML report (and/or the SVG chart)",
                                 description="Run the local analysis and write one self-contained HTML page.")
    add_source(report)
    add_budget(report)
    report.add_argument("-o", "--output", metavar="FILE", help="HTML file to write (- for standard output)")
    report.add_argument("--svg", metavar="FILE", help="also (or only) write the chart as an SVG file")
    return parser


def _read_source(args: argparse.Namespace) -> Tuple[str, str]:
    """(scenario text, display name)."""
    if args.example and args.scenario:
        raise _UsageError("give either SCENARIO or --example, not both")
    if args.example:
        try:
            path = example_path(args.example)
        except KeyError:
            names = ", ".join(e.name for e in list_examples())
            raise _UsageError(f"no example named {args.example!r} (known: {names})") from None
        with open(path, encoding="utf-8") as f:
            return f.read(), args.example
    if not args.scenario:
        raise _UsageError("give a SCENARIO file (or - for standard input) or --example NAME")
    if args.scenario == "-":
        return sys.stdin.read(), "<stdin>"
    try:
        with open(args.scenario, encoding="utf-8") as f:
            return f.read(), args.scenario
    except (OSError, UnicodeDecodeError) as exc:
        raise _UsageError(f"cannot read {args.scenario}: {exc}") from None


def _title(text: str) -> str:
    try:
        name = json.loads(text).get("metadata", {}).get("name")
    except (ValueError, AttributeError):
        return ""
    return name if isinstance(name, str) else ""


@contextlib.contextmanager
def _diagnostics(verbose: bool) -> Iterator[None]:
    """Shows the engine's [PERF] lines only when ``verbose``; other stderr output passes."""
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


def _simulate(text: str, budget: Optional[float], verbose: bool) -> Tuple[str, Report]:
    import quorlin

    if budget is not None and math.isnan(budget):
        raise _UsageError("--budget must be a number")
    try:
        with _diagnostics(verbose):
            raw = quorlin.simulate_local(text, budget)
    except ValueError as exc:
        raise _Rejected(str(exc)) from None
    return raw, load_report(raw)


def _write(path: str, content: str) -> None:
    if path == "-":
        sys.stdout.write(content)
        return
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)
    except OSError as exc:
        raise _UsageError(f"cannot write {path}: {exc}") from None


def _cmd_run(args: argparse.Namespace, out: TextIO) -> int:
    text, _ = _read_source(args)
    raw, report = _simulate(text, args.budget, args.verbose)
    if args.json:
        out.write(raw + "\n")
    else:
        out.write(format_summary(report, _title(text)) + "\n")
    if report.rejected:
        raise _Rejected(report.recommendation)
    return EXIT_OK


def _cmd_check(args: argparse.Namespace, out: TextIO) -> int:
    text, name = _read_source(args)
    findings = check_scenario(text)
    out.write(format_findings(findings, name) + "\n")
    if any(f.severity == ERROR for f in findings) or (args.strict and findings):
        return EXIT_FINDINGS
    return EXIT_OK


def _cmd_report(args: argparse.Namespace, out: TextIO) -> int:
    text, _ = _read_source(args)
    _, report = _simulate(text, args.budget, args.verbose)
    title = _title(text)
    if args.svg:
        _write(args.svg, render_svg(report, title=title or None))
    if args.output or not args.svg:
        _write(args.output or "-", render_html(report, title=title or None))
    if report.rejected:
        raise _Rejected(report.recommendation)
    return EXIT_OK


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Entry point of the ``quorlin`` command; returns the exit status."""
    parser = _parser()
    args = parser.parse_args(list(argv) if argv is not None else None)
    commands = {"run": _cmd_run, "check": _cmd_check, "report": _cmd_report}
    try:
        return commands[args.command](args, sys.stdout)
    except _UsageError as exc:
        parser.exit(EXIT_USAGE, f"quorlin {args.command}: error: {exc}\n")
    except _Rejected as exc:
        sys.stdout.flush()
        if str(exc).startswith(_MEMORY_REFUSAL):
            sys.stderr.write(f"quorlin {args.command}: not enough memory: {exc}\n")
            return EXIT_MEMORY
        sys.stderr.write(f"quorlin {args.command}: scenario rejected: {exc}\n")
        return EXIT_REJECTED
    except MemoryError:
        sys.stdout.flush()
        sys.stderr.write(f"quorlin {args.command}: {_OUT_OF_MEMORY}\n")
        return EXIT_MEMORY
    except KeyboardInterrupt:
        sys.stdout.flush()
        sys.stderr.write(f"quorlin {args.command}: interrupted\n")
        return EXIT_INTERRUPTED
    except ImportError as exc:
        sys.stderr.write(f"quorlin {args.command}: the quorlin extension module cannot be imported: {exc}\n")
        return EXIT_FAILURE
    except RuntimeError as exc:
        sys.stderr.write(f"quorlin {args.command}: {exc}\n")
        return EXIT_FAILURE
    except BrokenPipeError:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_OK
    return EXIT_OK  # pragma: no cover


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
