"""``quorlin completion``: a shell completion script."""

from __future__ import annotations

import argparse
import sys
from typing import Dict, List

from . import common

SHELLS = ("bash", "zsh", "fish")


def add_parser(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> argparse.ArgumentParser:
    completion = commands.add_parser("completion", help="print a shell completion script",
                                     description="Print a completion script for bash, zsh or fish. For example "
                                                 "`quorlin completion bash > ~/.local/share/bash-completion/"
                                                 "completions/quorlin`, or `source <(quorlin completion zsh)`.")
    completion.add_argument("shell", choices=SHELLS, help="the shell")
    completion.set_defaults(handler=handle)
    return completion


def _options() -> Dict[str, List[str]]:
    """Every subcommand and its options, read from the parser itself."""
    from . import _parser

    parser = _parser()
    out: Dict[str, List[str]] = {}
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            for name, sub in action.choices.items():
                out[name] = sorted(o for a in sub._actions for o in a.option_strings if o.startswith("--"))
    return out


def _bash(options: Dict[str, List[str]], examples: List[str], terms: List[str]) -> str:
    cases = "\n".join(f'        {name}) opts="{" ".join(opts)}" ;;' for name, opts in options.items())
    return f"""# bash completion for quorlin
_quorlin() {{
    local cur prev cmd opts
    cur="${{COMP_WORDS[COMP_CWORD]}}"
    prev="${{COMP_WORDS[COMP_CWORD-1]}}"
    cmd="${{COMP_WORDS[1]}}"
    if [ "$COMP_CWORD" -eq 1 ]; then
        COMPREPLY=( $(compgen -W "{' '.join(options)} --help --version" -- "$cur") )
        return
    fi
    case "$prev" in
        --example) COMPREPLY=( $(compgen -W "{' '.join(examples)}" -- "$cur") ); return ;;
        --format) COMPREPLY=( $(compgen -W "text json github sarif" -- "$cur") ); return ;;
    esac
    case "$cmd" in
{cases}
        *) opts="" ;;
    esac
    if [ "$cmd" = completion ]; then
        COMPREPLY=( $(compgen -W "{' '.join(SHELLS)}" -- "$cur") ); return
    fi
    if [ "$cmd" = explain ]; then
        COMPREPLY=( $(compgen -W "{' '.join(t for t in terms if ' ' not in t)}" -- "$cur") ); return
    fi
    if [[ "$cur" == -* ]]; then
        COMPREPLY=( $(compgen -W "$opts --help" -- "$cur") )
    else
        COMPREPLY=( $(compgen -f -X '!*.json' -- "$cur") $(compgen -d -- "$cur") )
    fi
}}
complete -o filenames -F _quorlin quorlin
"""


def _zsh(options: Dict[str, List[str]], examples: List[str], terms: List[str]) -> str:
    return "#compdef quorlin\n# zsh completion for quorlin: the bash completion through bashcompinit\n" \
           "autoload -U +X bashcompinit && bashcompinit\n" + _bash(options, examples, terms)


def _fish(options: Dict[str, List[str]], examples: List[str], terms: List[str]) -> str:
    lines = ["# fish completion for quorlin", "complete -c quorlin -f",
             f"complete -c quorlin -n __fish_use_subcommand -a '{' '.join(options)}'",
             "complete -c quorlin -n __fish_use_subcommand -l version -d 'show the versions'"]
    for name, opts in options.items():
        for opt in opts:
            lines.append(f"complete -c quorlin -n '__fish_seen_subcommand_from {name}' -l {opt[2:]}")
    lines.append(f"complete -c quorlin -n '__fish_seen_subcommand_from run check report' -l example -x "
                 f"-a '{' '.join(examples)}'")
    lines.append("complete -c quorlin -n '__fish_seen_subcommand_from run check report' -F -a '(__fish_complete_suffix .json)'")
    lines.append("complete -c quorlin -n '__fish_seen_subcommand_from check' -l format -x -a 'text json github sarif'")
    lines.append(f"complete -c quorlin -n '__fish_seen_subcommand_from completion' -a '{' '.join(SHELLS)}'")
    lines.append(f"complete -c quorlin -n '__fish_seen_subcommand_from explain' -a "
                 f"'{' '.join(t for t in terms if ' ' not in t)}'")
    return "\n".join(lines) + "\n"


def handle(args: argparse.Namespace) -> int:
    from ..examples import list_examples
    from ..run.glossary import ENTRIES

    writers = {"bash": _bash, "zsh": _zsh, "fish": _fish}
    examples = [e.name for e in list_examples()]
    sys.stdout.write(writers[args.shell](_options(), examples, list(ENTRIES)))
    return common.EXIT_OK
