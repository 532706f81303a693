"""``quorlin init``: write a small starter scenario to edit."""

from __future__ import annotations

import argparse
import os
import sys

from . import common

STARTER = """{
  "version": "1.0",
  "metadata": {
    "name": "Hike to the hut",
    "description": "A starter scenario; edit any part. time: the analysis looks horizon = 8 steps ahead. resources: water, 6 units; every action's cost is charged to it, and the budget (6 here, or --budget B) shrinks as B*(1 - t/H) over the horizon. variables: the state, each with bounds and a discretization step (distance walked, energy left). actions: the moves, each with a cost, effects on variables and optional preconditions ('name operator number', joined with &&). transitions: changes that happen by themselves (none here). constraints: hard limits every state must keep (energy never below 0). goal: the conditions a state must meet (distance at least 5). Run `quorlin check FILE`, `quorlin run FILE` and `quorlin report FILE`; `quorlin explain TERM` explains any word of the output."
  },
  "time": {"type": "discrete", "horizon": 8},
  "resources": {"water": {"initial": 6, "min": 0, "max": 6}},
  "variables": {
    "distance": {"type": "int", "initial": 0, "min": 0, "max": 6, "discretization": 1},
    "energy": {"type": "int", "initial": 2, "min": 0, "max": 4, "discretization": 1}
  },
  "actions": [
    {"name": "walk", "cost": {"water": 1},
     "effects": {"distance": {"op": "add", "value": 1}, "energy": {"op": "decrement", "value": 1}},
     "preconditions": ["energy > 0"]},
    {"name": "rest", "cost": {"water": 0},
     "effects": {"energy": {"op": "add", "value": 2}}}
  ],
  "transitions": [],
  "constraints": [
    {"type": "threshold", "mode": "hard", "variable": "energy", "operator": "gte", "value": 0}
  ],
  "goal": {"type": "threshold", "conditions": [{"variable": "distance", "operator": "gte", "value": 5}]}
}
"""


def add_parser(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> argparse.ArgumentParser:
    init = commands.add_parser("init", help="write a small starter scenario to edit",
                               description="Write a small, valid starter scenario (default scenario.json; - for "
                                           "standard output). Its metadata description explains each part. "
                                           "An existing file is kept unless --force is given.")
    init.add_argument("file", nargs="?", default="scenario.json", metavar="FILE", help="file to write")
    init.add_argument("--force", action="store_true", help="overwrite FILE if it exists")
    init.set_defaults(handler=handle)
    return init


def handle(args: argparse.Namespace) -> int:
    if args.file == "-":
        sys.stdout.write(STARTER)
        return common.EXIT_OK
    if os.path.exists(args.file) and not args.force:
        raise common.UsageError(f"{args.file} exists; give another FILE or --force to overwrite it")
    common.write(args.file, STARTER)
    sys.stdout.write(f"wrote {args.file}\nnext: quorlin check {args.file} && quorlin run {args.file}\n")
    return common.EXIT_OK
