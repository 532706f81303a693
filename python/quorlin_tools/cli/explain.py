"""``quorlin explain``: what an alert code, status, verdict, mode or term means."""

from __future__ import annotations

import argparse
import sys

from . import common


def add_parser(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> argparse.ArgumentParser:
    explain = commands.add_parser("explain", help="explain an alert code, status, verdict or term",
                                  description="Explain an alert code (RESOURCE_DEPLETION_RISK), a step status "
                                              "(goal_collapse), a verdict, a calculation mode, a collapse "
                                              "pattern, a first move's status (robustly_safe), a survival regime "
                                              "or a term (omega, kappa, horizon, 'corridor trap', 'dominance "
                                              "frontier', goal_reached_at, contradiction): every word the pages "
                                              "print. Without TERM, list everything it knows.")
    explain.add_argument("term", nargs="*", metavar="TERM", help="what to explain (several words are joined)")
    explain.set_defaults(handler=handle)
    return explain


def handle(args: argparse.Namespace) -> int:
    from ..run.glossary import ENTRIES, lookup, suggest

    if not args.term:
        width = max(len(k) for k in ENTRIES)
        for kind in dict.fromkeys(k for k, _, _ in ENTRIES.values()):
            sys.stdout.write(f"{kind}es:\n" if kind.endswith("s") else f"{kind}s:\n")
            for key, (k, short, _) in ENTRIES.items():
                if k == kind:
                    sys.stdout.write(f"  {key:<{width}}  {short}\n")
        return common.EXIT_OK
    term = " ".join(args.term)
    found = lookup(term)
    if found is None:
        close = suggest(term)
        hint = f"; did you mean {' or '.join(repr(c) for c in close)}?" if close else ""
        raise common.UsageError(f"nothing to explain for {term!r}{hint} (quorlin explain lists every term)")
    kind, short, long = ENTRIES[found]
    import textwrap

    sys.stdout.write(f"{found} ({kind}): {short}\n\n" + textwrap.fill(long, width=78) + "\n")
    return common.EXIT_OK
