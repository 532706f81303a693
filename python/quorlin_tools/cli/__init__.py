"""The ``quorlin`` command and its subcommands, one module each; may import every other room.

Exit status: 0 for a report (``check``: nothing to flag), 1 when ``check``
flags an error (or, with ``--strict``, a warning) or the extension module
fails, 2 for a usage or file error, 3 when the engine refuses the scenario,
4 when the run needs more memory than it may take (the memory guard's refusal
or a failed allocation), 130 after Ctrl-C.

Each subcommand lives in its own module, named in ``SUBCOMMANDS``; a module
defines ``add_parser(commands)``, which adds the subparser and sets its
``handler`` default (parsed arguments -> exit status). Only the chosen
subcommand's module is imported (``quorlin --help`` imports them all), so a
module's import-time cost must stay at its argparse definitions: it imports
anything heavier inside its handler.
"""

from __future__ import annotations

import argparse
import importlib
import os
import sys
from typing import Any, Callable, Dict, List, Optional, Sequence

from .common import (EXIT_FAILURE, EXIT_FINDINGS, EXIT_OK, EXIT_REJECTED, EXIT_USAGE,  # noqa: F401
                              Rejected, UsageError, one_line, printable)

EXIT_MEMORY = 4
EXIT_INTERRUPTED = 130  # Ctrl-C, as shells report it

# How the memory guard's refusals begin; the rest says what needs the memory.
_MEMORY_REFUSAL = "Local Mode Violation: this scenario needs about "
_OUT_OF_MEMORY = ("out of memory: the local run needed more memory than this machine gave it. Set "
                  "QUORLIN_LOCAL_MEMORY_LIMIT (bytes) lower so that such scenarios are refused before they start, "
                  "or run them with the hosted evaluate().")

#: Subcommand name -> the module that defines it, in the order --help lists them.
SUBCOMMANDS: Dict[str, str] = {
    "run": "quorlin_tools.cli.run",
    "check": "quorlin_tools.cli.check",
    "report": "quorlin_tools.cli.report",
    "study": "quorlin_tools.cli.study",
    "threshold": "quorlin_tools.cli.threshold",
    "compare": "quorlin_tools.cli.compare",
    "watch": "quorlin_tools.cli.watch",
    "init": "quorlin_tools.cli.init",
    "explain": "quorlin_tools.cli.explain",
    "completion": "quorlin_tools.cli.completion",
}


def _examples_epilog() -> str:
    from ..examples import list_examples

    lines = ["examples (use with --example NAME):"]
    for example in list_examples():
        lines.append(f"  {example.name:<14} {example.description}")
    return "\n".join(lines)


class _Formatter(argparse.RawDescriptionHelpFormatter):
    """Reads the terminal width without importing shutil (and its compression modules)."""

    def __init__(self, prog: str, indent_increment: int = 2, max_help_position: int = 24,
                 width: Optional[int] = None) -> None:
        if width is None:
            try:
                width = int(os.environ.get("COLUMNS", "")) - 2
            except ValueError:
                try:
                    width = os.get_terminal_size(sys.__stdout__.fileno()).columns - 2
                except (AttributeError, ValueError, OSError):
                    width = 78
        super().__init__(prog, indent_increment, max_help_position, width)


class _Parser(argparse.ArgumentParser):
    """Computes the epilog (the list of examples) only when help is shown."""

    lazy_epilog: Optional[Callable[[], str]] = None

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        kwargs.setdefault("formatter_class", _Formatter)
        super().__init__(*args, **kwargs)

    def format_help(self) -> str:
        if self.lazy_epilog is not None and self.epilog is None:
            self.epilog = self.lazy_epilog()
        return super().format_help()


# The folder of quorlin_tools (this module lives in its cli/ folder).
_PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def versions() -> str:
    """The package's version and where the extension module comes from."""
    try:
        from importlib.metadata import PackageNotFoundError, version
    except ImportError:  # pragma: no cover (Python 3.7)
        package = "unknown"
    else:
        try:
            package = version("quorlin")
        except PackageNotFoundError:
            package = _source_version()
    lines = [f"quorlin_tools {package}: {_PACKAGE_DIR}"]
    try:
        import quorlin
    except ImportError as exc:
        lines.append(f"quorlin module: cannot be imported ({exc})")
    else:
        lines.append(f"quorlin module: {getattr(quorlin, '__file__', 'built in')} (abi3, Python "
                     f"{sys.version_info.major}.{sys.version_info.minor}.{sys.version_info.micro})")
    return "\n".join(lines)


def _source_version() -> str:
    """The version written in pyproject.toml, when running from a source tree."""
    import re

    path = os.path.join(os.path.dirname(os.path.dirname(_PACKAGE_DIR)), "pyproject.toml")
    try:
        with open(path, encoding="utf-8") as f:
            match = re.search(r'^version = "([^"]+)"$', f.read(), re.M)
    except OSError:
        return "unknown"
    return f"{match.group(1)} (from the source tree)" if match else "unknown"


class _Version(argparse.Action):
    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: object) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS,
                         help="show the package and module versions and exit")

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: object,
                 option_string: Optional[str] = None) -> None:
        sys.stdout.write(versions() + "\n")
        parser.exit(EXIT_OK)


def _chosen(argv: Sequence[str]) -> Optional[str]:
    """The subcommand named on the command line, if it is a known one."""
    for arg in argv:
        if not arg.startswith("-"):
            return arg if arg in SUBCOMMANDS else None
    return None


def _parser(only: Optional[str] = None) -> argparse.ArgumentParser:
    """The command's parser with every subcommand, or only with ``only``."""
    parser = _Parser(prog="quorlin",
                     description="Analyse how the reachable futures of a scenario shrink over time.")
    parser.lazy_epilog = _examples_epilog
    parser.add_argument("--version", action=_Version, help="show the package and module versions and exit")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    for name, module in SUBCOMMANDS.items():
        if only is None or name == only:
            importlib.import_module(module).add_parser(commands)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Entry point of the ``quorlin`` command; returns the exit status."""
    arguments: List[str] = list(argv) if argv is not None else sys.argv[1:]
    parser = _parser(_chosen(arguments))
    args = parser.parse_args(arguments)
    handler: Callable[[argparse.Namespace], int] = args.handler
    try:
        return handler(args)
    except UsageError as exc:
        parser.exit(EXIT_USAGE, f"quorlin {args.command}: error: {one_line(str(exc))}\n")
    except Rejected as exc:
        sys.stdout.flush()
        if str(exc).startswith(_MEMORY_REFUSAL):
            sys.stderr.write(f"quorlin {args.command}: not enough memory: {one_line(str(exc))}\n")
            return EXIT_MEMORY
        # A reader error shows its source line and a caret below it: its line feeds stay.
        shown = printable(str(exc)) if exc.lines else one_line(str(exc))
        sys.stderr.write(f"quorlin {args.command}: scenario rejected: {shown}\n")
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
        sys.stderr.write(f"quorlin {args.command}: the quorlin extension module cannot be imported: "
                         f"{one_line(str(exc))}\n")
        return EXIT_FAILURE
    except RuntimeError as exc:
        sys.stderr.write(f"quorlin {args.command}: {one_line(str(exc))}\n")
        return EXIT_FAILURE
    except BrokenPipeError:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_OK
    return EXIT_OK  # pragma: no cover




if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
