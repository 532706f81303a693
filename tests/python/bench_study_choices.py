"""Benchmark of studies with choices (a script, not a test).

Run: QUORLIN_BUILD_DIR=build/release /usr/bin/python3 tests/python/bench_study_choices.py [run] [views] [--repeat R]
     ... bench_study_choices.py loop plain|choices [--points N]

- run: 20 choices x 500 uncertain points (10 000 runs) of the bundled
  supply_run example (the choice: resources.fuel.initial=1:20, how much fuel
  to take; the uncertainty: actions[0].cost.fuel=0.5..3, a Latin hypercube of
  500 points), against the plain 10 000-point study of the same 10 000
  scenarios (a grid of the 20 amounts by the 500 sampled costs), each with
  -j 2 worker processes, alternately, best of R. Target: the study with
  choices in the time of the plain one.
- loop: the first N points (default 1 000) of one of the two studies in this
  process, as a worker runs them (rewrite, engine, every column, the study's
  own outcomes), without workers or SQLite: the per-point work, steady under
  `valgrind --tool=callgrind --callgrind-out-file=/dev/null`, whose closing
  "Collected" line counts the instructions.
- views: on the stored rows of the study with choices, the robustness table
  (every metric), `quorlin study report FILE --metric regret` in this
  process (reading the file included) and the study page. Target: 1 s or
  less each.

Wall-clock figures depend on how loaded the machine is: the script prints
the load average, and CPU times beside the wall times.
"""

import argparse
import contextlib
import io
import os
import resource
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
from quorlin_tools.cli import main as quorlin_main  # noqa: E402
from quorlin_tools.study.api import build_definition, execute  # noqa: E402
from quorlin_tools.study.result import open_study  # noqa: E402

FUEL, COST = "resources.fuel.initial", "actions[0].cost.fuel"


def uptime():
    with open("/proc/loadavg") as f:
        return "load average " + " ".join(f.read().split()[:3])


def cpu():
    own, kids = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + kids.ru_utime + kids.ru_stime


def definitions():
    text = qt.example_scenario("supply_run")
    chosen = build_definition(text, {COST: "0.5..3"}, design="lhs", samples=500, scenario_name="supply_run",
                              choose={FUEL: "1:20"})
    costs = [chosen.uncertain.point(i)[0] for i in range(chosen.uncertain.total)]
    plain = build_definition(text, {FUEL: list(range(1, 21)), COST: costs}, scenario_name="supply_run")
    assert [chosen.rewrite(i) for i in range(0, 10_000, 997)] == [plain.rewrite(i) for i in range(0, 10_000, 997)]
    return chosen, plain


def run(repeat, folder):
    chosen, plain = definitions()
    print(f"# run: {chosen.describe()[:90]}... against {plain.total} plain points ({uptime()})")
    figures = {"plain": [], "choices": []}
    for rep in range(repeat):
        for name, d in (("plain", plain), ("choices", chosen)):
            db = os.path.join(folder, f"{name}{rep}.sqlite")
            wall, used = time.perf_counter(), cpu()
            result = execute(d, db, jobs=2)
            figures[name].append((time.perf_counter() - wall, cpu() - used))
            assert result.stored == 10_000
        print(f"  run {rep + 1}: plain {figures['plain'][-1][0]:.2f} s, choices {figures['choices'][-1][0]:.2f} s "
              f"wall ({uptime()})")
    for name, runs in figures.items():
        wall, used = min(w for w, _ in runs), min(c for _, c in runs)
        print(f"{name:8s}: best {wall:6.2f} s wall ({10_000 / wall:5.0f} points/s), {used:6.2f} s CPU "
              f"= {used / 10:.3f} ms/point")
    ratio_wall = min(w for w, _ in figures["choices"]) / min(w for w, _ in figures["plain"])
    ratio_cpu = min(c for _, c in figures["choices"]) / min(c for _, c in figures["plain"])
    print(f"choices / plain: {ratio_wall:.2f}x wall, {ratio_cpu:.2f}x CPU")
    return os.path.join(folder, "choices0.sqlite")


def loop(kind, points):
    import json

    from quorlin_tools.study.rows import Checks, Point, run_point

    chosen, plain = definitions()
    d = chosen if kind == "choices" else plain
    checks, extra = Checks(d.scenario, d.paths), d.extra()
    used = time.process_time()
    for index in range(points):
        document, budget = d.rewrite_document(d.point(index))
        run_point(Point(document, json.dumps(document, ensure_ascii=False), budget), checks, extra)
    used = time.process_time() - used
    print(f"loop {kind}: {points} points, {used:.2f} s CPU = {used / points * 1000:.3f} ms/point")


def best(fn, repeat):
    walls, cpus = [], []
    for _ in range(repeat):
        wall, used = time.perf_counter(), time.process_time()
        fn()
        walls.append(time.perf_counter() - wall)
        cpus.append(time.process_time() - used)
    return min(walls), min(cpus)


def views(db, repeat):
    study = open_study(db)
    print(f"# views on {len(study.rows)} stored rows, {len(study.robustness(boxes=False))} choices ({uptime()})")
    table = []
    for metric in ("satisficing", "regret", "worst"):
        table.append((f"robustness table, ranked by {metric}", *best(lambda: study.robustness(metric), repeat)))

    def report():
        with contextlib.redirect_stdout(io.StringIO()):
            assert quorlin_main(["study", "report", db, "--metric", "regret"]) == 0

    table.append(("study report FILE --metric regret (file read included)", *best(report, repeat)))
    page = study.to_html()
    table.append((f"study page ({len(page.encode()):,} bytes)", *best(lambda: study.to_html(), repeat)))
    width = max(len(name) for name, _, _ in table)
    print(f"{'case':<{width}}  wall s  CPU s")
    for name, wall, used in table:
        print(f"{name:<{width}}  {wall:6.3f}  {used:5.3f}")


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("parts", nargs="*", default=["run", "views"])
    parser.add_argument("--points", type=int, default=1000, help="loop: how many points")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--db", help="views: a stored study with choices (default: the one the run part wrote)")
    args = parser.parse_args(argv)
    if args.parts[:1] == ["loop"]:
        loop(args.parts[1] if len(args.parts) > 1 else "choices", args.points)
        return 0
    with tempfile.TemporaryDirectory() as folder:
        db = args.db
        if "run" in args.parts or db is None:
            db = run(args.repeat if "run" in args.parts else 1, folder)
        if "views" in args.parts:
            views(db, args.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
