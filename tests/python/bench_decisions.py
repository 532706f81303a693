"""Benchmarks of the searches that choose their own points (a script, not a test).

Run: QUORLIN_BUILD_DIR=build/release /usr/bin/python3 tests/python/bench_decisions.py [threshold] [refine]

- threshold: the threshold of `budget` in supply_run over 1 000 values
  (0:99.9:0.1), a monotone input. Target: at most 12 runs.
- refine: two inputs of 1 000 values each, one smooth boundary.
  * monotone: "walk or ride", whose goal within every budget needs
    fuel + money >= 50 (resources.fuel.initial and resources.money.initial,
    0:99.9:0.1 each, budget 200). Target: at most 0.5 % of the grid's runs.
  * not monotone: supply_run over the fuel cost and the distance of an
    advance (actions[0].cost.fuel=0.01:10:0.01, actions[0].effects.distance.value
    =0.01:10:0.01, with fuel 40 and the distance kept to 60); neither input
    is in the monotone table, so cells are checked at 2 interior points.
    Target: at most 2 % of the grid's runs.
  Each prints the runs, their share of the full grid's 1 000 000 runs, the
  batches, the wall time and the full grid's time estimated from the mean
  run. The verdicts are checked against the full grid on a 100 x 100 corner
  of the same study (every point run), which must agree everywhere.
"""

import json
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.path.abspath(os.environ.get("QUORLIN_BUILD_DIR", os.path.join(ROOT, "build", "release")))
for path in (BUILD_DIR, os.path.join(ROOT, "python")):
    if path not in sys.path:
        sys.path.insert(0, path)

os.environ["QUORLIN_DIAGNOSTICS"] = "0"

import quorlin_tools as qt  # noqa: E402
from quorlin_tools.decisions.discovery import default_bad  # noqa: E402
from quorlin_tools.study.adaptive import refine_study  # noqa: E402

WALK = {"version": "1.0", "metadata": {"name": "Walk or ride"}, "time": {"type": "discrete", "horizon": 6},
        "resources": {"fuel": {"initial": 30, "min": 0}, "money": {"initial": 30, "min": 0}},
        "variables": {"distance": {"type": "int", "initial": 0, "min": 0, "max": 60, "discretization": 1}},
        "actions": [{"name": "walk", "cost": {"fuel": 1}, "effects": {"distance": {"op": "add", "value": 1}}},
                    {"name": "ride", "cost": {"money": 1}, "effects": {"distance": {"op": "add", "value": 1}}}],
        "transitions": [], "constraints": [],
        "goal": {"type": "threshold", "conditions": [{"variable": "distance", "operator": "gte", "value": 50}]}}


def rover():
    doc = json.loads(qt.example_scenario("supply_run"))
    doc["resources"]["fuel"] = {"initial": 40, "min": 0, "max": 40}
    doc["variables"]["distance"]["max"] = 60
    doc["variables"]["battery"]["initial"] = 6
    return doc


def uptime():
    with open("/proc/loadavg") as f:
        return "load average " + " ".join(f.read().split()[:3])


def threshold():
    print(f"threshold ({uptime()})")
    start = time.perf_counter()
    found = qt.find_threshold(qt.example_scenario("supply_run"), ["budget=0:99.9:0.1"], jobs=2)
    entry = found[0]
    print(f"  budget over {entry.result.n} values: threshold {entry.value}, pair {entry.pair}, "
          f"{entry.runs} runs ({entry.result.method}), {time.perf_counter() - start:.1f} s")


def refine_case(name, scenario, vary, corner, **options):
    print(f"refine, {name} ({uptime()})")
    with tempfile.TemporaryDirectory() as folder:
        start = time.perf_counter()
        refined = refine_study(scenario, vary, jobs=2, db=os.path.join(folder, "r.sqlite"), **options)
        wall = time.perf_counter() - start
        rows = qt.study.open_study(os.path.join(folder, "r.sqlite")).rows
    mean_ms = sum(r.elapsed_ms or 0 for r in rows) / max(len(rows), 1)
    total = refined.total
    result = refined.result
    print(f"  {result.runs} runs of {total} ({100.0 * result.runs / total:.3f} %), {result.batches} batches, "
          f"{'exact' if result.monotone else 'sampled'}; {result.count(2)} inferred, {result.count(3)} sampled; "
          f"{wall:.1f} s wall; the full grid: {total} runs, about {total * mean_ms / 1000.0 / 60:.0f} min of "
          f"engine time at {mean_ms:.2f} ms a run")
    # The full grid on a corner of 100 x 100 values around the boundary, every point run.
    paths = list(vary)
    grid = qt.run_study(scenario, {paths[0]: corner[0], paths[1]: corner[1]}, jobs=2, **options)
    bad = default_bad()
    values = [refined.definition.vary[0].values, refined.definition.vary[1].values]
    index = [{v: i for i, v in enumerate(vs)} for vs in values]
    wrong = sum(1 for row in grid.rows if refined.bad_at(refined.definition.grid_index(
        (index[0][row.inputs[paths[0]]], index[1][row.inputs[paths[1]]]))) != bad(row.as_dict()))
    print(f"  checked against the full grid on {len(grid.rows)} points: {wrong} differ")


def refine():
    refine_case("monotone (walk or ride, fuel x money)", WALK,
                {"resources.fuel.initial": "0:99.9:0.1", "resources.money.initial": "0:99.9:0.1"},
                ("20:29.9:0.1", "20:29.9:0.1"), budget=200)
    refine_case("not monotone (supply_run, cost x distance of an advance)", rover(),
                {"actions[0].cost.fuel": "0.01:10:0.01", "actions[0].effects.distance.value": "0.01:10:0.01"},
                ("4.01:5:0.01", "1.01:2:0.01"))


if __name__ == "__main__":
    chosen = sys.argv[1:] or ["threshold", "refine"]
    for part in chosen:
        {"threshold": threshold, "refine": refine}[part]()
