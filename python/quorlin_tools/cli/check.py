"""``quorlin check``: look for mistakes the engine accepts silently."""

from __future__ import annotations

import argparse
import sys
from typing import TYPE_CHECKING, Any, Dict, List, Sequence, Tuple

from . import common

if TYPE_CHECKING:
    from ..checks.rules import Finding

FORMATS = ("text", "json", "github", "sarif")


def add_parser(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> argparse.ArgumentParser:
    check = commands.add_parser("check", help="look for mistakes the engine accepts silently",
                                description="Check scenarios without running them: the reader's error with "
                                            "its line and column, errors for what the engine would refuse and "
                                            "warnings for what it accepts silently, each with its line and "
                                            "column. Several files and glob patterns may be given. Exit status "
                                            "1 on errors (with --strict also on warnings), 2 when a file cannot "
                                            "be read.")
    check.add_argument("scenario", nargs="*", metavar="SCENARIO",
                       help="scenario JSON files or glob patterns (quoted), or - for standard input")
    check.add_argument("--example", metavar="NAME", help="check the bundled example NAME instead of a file")
    check.add_argument("--strict", action="store_true", help="exit non-zero on warnings too")
    check.add_argument("--format", choices=FORMATS, default="text",
                       help="text for people (default), json, github (workflow annotations) or sarif")
    check.set_defaults(handler=handle)
    return check


def _sources(args: argparse.Namespace) -> List[Tuple[str, str]]:
    """(display name, text) of every file to check, in the order given."""
    import glob

    if args.example:
        if args.scenario:
            raise common.UsageError("give either SCENARIO or --example, not both")
        one = argparse.Namespace(example=args.example, scenario=None)
        text, name = common.read_source(one)
        return [(name, text)]
    if not args.scenario:
        raise common.UsageError("give SCENARIO files (or - for standard input) or --example NAME")
    names: List[str] = []
    for pattern in args.scenario:
        if pattern != "-" and glob.has_magic(pattern):
            matched = sorted(glob.glob(pattern, recursive=True))
            if not matched:
                raise common.UsageError(f"no file matches {pattern}")
            names.extend(matched)
        else:
            names.append(pattern)
    out = []
    for name in names:
        text, shown = common.read_source(argparse.Namespace(example=None, scenario=name))
        out.append((shown, text))
    return out


def _escape_github(text: str, property_value: bool = False) -> str:
    text = text.replace("%", "%25").replace("\r", "%0D").replace("\n", "%0A")
    return text.replace(":", "%3A").replace(",", "%2C") if property_value else text


def _github(results: Sequence[Tuple[str, Sequence["Finding"]]]) -> str:
    kinds = {"error": "error", "warning": "warning", "note": "notice"}
    lines = []
    for name, findings in results:
        for f in findings:
            place = f"file={_escape_github(name, True)}"
            if f.line is not None:
                place += f",line={f.line},col={f.column}"
            title = _escape_github(f"quorlin {f.rule}", True)
            message = f"{f.path}: {f.message}" if f.path else f.message
            lines.append(f"::{kinds.get(f.severity, 'warning')} {place},title={title}::{_escape_github(common.printable(message))}")
    return "\n".join(lines)


def _as_dict(name: str, f: "Finding") -> Dict[str, Any]:
    return {"file": name, "line": f.line, "column": f.column, "rule": f.rule, "severity": f.severity,
            "path": f.path, "message": f.message}


def _sarif(results: Sequence[Tuple[str, Sequence["Finding"]]]) -> Dict[str, Any]:
    from ..checks.rules import RULES

    levels = {"error": "error", "warning": "warning", "note": "note"}
    rules = [{"id": r.id, "shortDescription": {"text": r.summary},
              "defaultConfiguration": {"level": levels.get(r.severity, "warning")}} for r in RULES]
    found = []
    for name, findings in results:
        for f in findings:
            region = {"startLine": f.line, "startColumn": f.column} if f.line is not None else {}
            location: Dict[str, Any] = {"physicalLocation": {"artifactLocation": {"uri": name}}}
            if region:
                location["physicalLocation"]["region"] = region
            if f.path:
                location["logicalLocations"] = [{"fullyQualifiedName": f.path}]
            found.append({"ruleId": f.rule, "level": levels.get(f.severity, "warning"),
                          "message": {"text": f.message}, "locations": [location]})
    return {"version": "2.1.0", "$schema": "https://json.schemastore.org/sarif-2.1.0.json",
            "runs": [{"tool": {"driver": {"name": "quorlin", "rules": rules}},
                      "columnKind": "unicodeCodePoints", "results": found}]}


def handle(args: argparse.Namespace) -> int:
    import json

    from ..checks.rules import ERROR, check_scenario, count_findings, format_findings

    results = [(name, check_scenario(text)) for name, text in _sources(args)]
    every = [f for _, findings in results for f in findings]
    if args.format == "text":
        out = [format_findings(findings, name) for name, findings in results]
        if len(results) > 1:
            out.append(f"{len(results)} files checked: {count_findings(every)}")
        sys.stdout.write(common.paint_findings("\n".join(out), common.colour_enabled(sys.stdout)) + "\n")
    elif args.format == "json":
        sys.stdout.write(json.dumps([_as_dict(name, f) for name, findings in results for f in findings],
                                    indent=2, ensure_ascii=False) + "\n")
    elif args.format == "github":
        text = _github(results)
        sys.stdout.write(text + "\n" if text else "")
    else:
        sys.stdout.write(json.dumps(_sarif(results), indent=2, ensure_ascii=False) + "\n")
    if args.format != "text":
        sys.stderr.write(f"{len(results)} file{'s' if len(results) != 1 else ''} checked: "
                         f"{count_findings(every)}\n")
    failing = [f for f in every if f.severity == ERROR or (args.strict and f.severity != "note")]
    return common.EXIT_FINDINGS if failing else common.EXIT_OK
