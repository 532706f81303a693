"""Benchmarks of studies (a script, not a test).

Run: QUORLIN_BUILD_DIR=build/release /usr/bin/python3 tests/python/bench_study.py [throughput] [native]
[instructions] [columns] [memory] [dask]

- throughput: a 10 000-point grid over the bundled supply_run example
  (resources.fuel.initial=1:100 x budget=1:100), first as a sequential loop in
  this process doing the same rewrites, outcome extraction and SQLite writes,
  then with `-j 2` worker processes. Target: the workers at 1.6x the loop's
  throughput or more.
- columns: what the columns beyond the report's own (the goal within every
  budget, the budget's source, the checks of each point) cost per point, in
  this process, on the 10 000-point grid and on a 2 000-point Latin hypercube
  where no two points share a scenario. Target: at most 15 % of a point.
- native: the same grid back to back four ways: a plain loop of
  `quorlin.simulate_local` over the points' texts (made beforehand, reports not
  decoded), the study with `-j 2` on the full path (QUORLIN_NATIVE_STUDY=0),
  with `-j 2` on the native path (two processes of one native thread each), and
  on one worker process with two native threads. Targets: the native path at
  1.8x the plain loop on two free cores or more, and 3x the full path's `-j 2`.
- instructions: the same comparison in instructions per point, which a busy
  machine does not change (callgrind, each way in a process of its own, run
  over 400 and 1 200 points of the grid in a seeded random order; the
  difference over 800 points leaves start-up out): the plain loop; a worker's
  chunk on the full path and on the native path (rows made and pickled for
  the trip back); the parent's share (rows unpickled and stored).
- memory: the peak resident memory of the parent process (workers excluded)
  for a 1 000-point and a 100 000-point study, each in a fresh process.
- dask: the same 10 000-point grid on `--dask local` (2 worker processes):
  throughput and overhead per point.

Wall-clock figures depend on how loaded the machine is: the script prints
`uptime` before each part, and CPU times beside the wall times.
"""

import json
import os
import resource
import subprocess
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
from quorlin_tools.study.api import build_definition, execute  # noqa: E402
from quorlin_tools.study.rows import Checks, Point, outcome_of_report, run_point  # noqa: E402
from quorlin_tools.study.store import StudyStore  # noqa: E402

GRID = {"resources.fuel.initial": "1:100", "budget": "1:100"}


def uptime():
    with open("/proc/loadavg") as f:
        return "load average " + " ".join(f.read().split()[:3])


def definition(vary=None):
    return build_definition(qt.example_scenario("supply_run"), vary or GRID, scenario_name="supply_run")


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def self_cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def sequential(d, db):
    """The same work as a study, in this process: rewrite, run, extract, store in batches."""
    store = StudyStore.create_or_resume(db, d)
    checks = Checks(d.scenario, d.paths)
    for point in range(d.total):
        values = d.point(point)
        document, budget = d.rewrite_document(values)
        text = json.dumps(document, ensure_ascii=False)
        store.add([(point, values, run_point(Point(document, text, budget), checks))])
    store.close()


def _report_only(point):
    """A point's outcome as the report alone gives it: the engine, the decoding and the report's columns."""
    import quorlin

    start = time.perf_counter()
    report = json.loads(quorlin.simulate_local(point.text, point.budget))
    return outcome_of_report(report, time.perf_counter() - start)


def columns(repeats=3):
    designs = [("grid", definition()),
               ("lhs", build_definition(qt.example_scenario("supply_run"),
                                        {"resources.fuel.initial": "1..100", "budget": "1..100",
                                         "actions[0].cost.fuel": "0.5..3"}, design="lhs", samples=2000,
                                        scenario_name="supply_run"))]
    for name, d in designs:
        points = []
        for index in range(d.total):
            document, budget = d.rewrite_document(d.point(index))
            points.append(Point(document, json.dumps(document, ensure_ascii=False), budget))
        base, full = [], []
        for _ in range(repeats):
            cpu = self_cpu()
            for point in points:
                _report_only(point)
            base.append(self_cpu() - cpu)
            checks = Checks(d.scenario, d.paths)
            cpu = self_cpu()
            for point in points:
                run_point(point, checks)
            full.append(self_cpu() - cpu)
        b, f = min(base), min(full)
        print(f"# columns, {name} of {len(points)} points ({uptime()}): report only {b / len(points) * 1000:.3f} "
              f"ms/point, every column {f / len(points) * 1000:.3f} ms/point: +{(f - b) / b * 100:.0f} %")


def throughput(repeats=3):
    d = definition()
    print(f"# throughput: {d.describe()}")
    seq, par = [], []
    with tempfile.TemporaryDirectory() as folder:
        for rep in range(repeats):
            print(f"  run {rep + 1}: {uptime()}")
            wall, cpu = time.perf_counter(), self_cpu()
            sequential(d, os.path.join(folder, f"seq{rep}.sqlite"))
            seq.append((time.perf_counter() - wall, self_cpu() - cpu))
            wall, cpu, kids = time.perf_counter(), self_cpu(), children_cpu()
            execute(d, os.path.join(folder, f"j2_{rep}.sqlite"), jobs=2)
            par.append((time.perf_counter() - wall, self_cpu() - cpu, children_cpu() - kids))
    n = d.total
    seq_wall, seq_cpu = min(w for w, _ in seq), min(c for _, c in seq)
    par_wall, par_parent, par_workers = min(p[0] for p in par), min(p[1] for p in par), min(p[2] for p in par)
    print(f"sequential loop : best {seq_wall:6.2f} s wall ({n / seq_wall:6.0f} points/s), "
          f"{seq_cpu:5.2f} s CPU = {seq_cpu / n * 1000:.3f} ms/point")
    print(f"-j 2 workers    : best {par_wall:6.2f} s wall ({n / par_wall:6.0f} points/s), workers {par_workers:5.2f} s "
          f"CPU = {par_workers / n * 1000:.3f} ms/point, parent {par_parent:5.2f} s CPU = "
          f"{par_parent / n * 1000:.3f} ms/point")
    bound = max(par_parent, par_workers / 2)
    print(f"wall ratio {seq_wall / par_wall:.2f}x; on two free cores (CPU-bound): {seq_cpu / bound:.2f}x the loop")
    print(f"  after: {uptime()}")


def _timed(run):
    """(wall, own CPU, children's CPU) of ``run()``."""
    wall, cpu, kids = time.perf_counter(), self_cpu(), children_cpu()
    run()
    return time.perf_counter() - wall, self_cpu() - cpu, children_cpu() - kids


def _study(d, db, processes, threads, native):
    from quorlin_tools.study.runner import LocalPool, run_pending

    previous = os.environ.get("QUORLIN_NATIVE_STUDY")
    os.environ["QUORLIN_NATIVE_STUDY"] = "1" if native else "0"  # the workers inherit it
    try:
        payload = (d.to_json(), d.scenario_text, {})
        with StudyStore.create_or_resume(db, d) as store:
            run_pending(d, store, lambda pending: LocalPool(processes, payload, threads))
    finally:
        if previous is None:
            os.environ.pop("QUORLIN_NATIVE_STUDY")
        else:
            os.environ["QUORLIN_NATIVE_STUDY"] = previous


def native(repeats=3):
    import quorlin

    d = definition()
    n = d.total
    texts = [d.rewrite_values(d.point(p)) for p in range(n)]
    print(f"# native: {d.describe()}")

    def plain():
        for text, budget in texts:
            quorlin.simulate_local(text, budget)

    ways = [("plain loop of simulate_local", None),
            ("-j 2, full path", (2, 1, False)),
            ("-j 2, native path", (2, 1, True)),
            ("1 process x 2 native threads", (1, 2, True))]
    best = {name: None for name, _ in ways}
    with tempfile.TemporaryDirectory() as folder:
        for rep in range(repeats):
            print(f"  run {rep + 1}: {uptime()}")
            for k, (name, how) in enumerate(ways):
                if how is None:
                    got = _timed(plain)
                else:
                    db = os.path.join(folder, f"{rep}_{k}.sqlite")
                    got = _timed(lambda: _study(d, db, *how))
                best[name] = got if best[name] is None else tuple(map(min, best[name], got))
    plain_wall, plain_cpu, _ = best[ways[0][0]]
    print(f"{'':30} {'wall':>8} {'points/s':>9} {'parent CPU':>11} {'workers CPU':>12} "
          f"{'two free cores':>15} {'wall ratio':>10}")
    for name, how in ways:
        wall, parent, workers = best[name]
        if how is None:
            bound = parent
        else:
            bound = max(parent, workers / 2)
        print(f"{name:30} {wall:7.2f}s {n / wall:9.0f} {parent / n * 1000:8.3f} ms {workers / n * 1000:9.3f} ms "
              f"{plain_cpu / bound:14.2f}x {plain_wall / wall:9.2f}x")
    print("(per point CPU; 'two free cores': the plain loop's CPU over the busier of the parent and half the "
          "workers; best of each over the runs)")
    print(f"  after: {uptime()}")


INSTRUCTION_POINTS = (400, 1200)


def instructions_child(way, count):
    """One way of running the first ``count`` of the sample's points (everything they need made beforehand)."""
    import pickle
    import random

    import quorlin
    from quorlin_tools.study.worker import evaluate_points

    d = definition()
    sample = random.Random(26).sample(range(d.total), max(INSTRUCTION_POINTS))
    chunks = [sample[i:i + 400] for i in range(0, count, 400)]
    payload = (d.to_json(), d.scenario_text, {})
    if way == "plain":
        texts = [d.rewrite_values(d.point(p)) for p in sample]
        for text, budget in texts[:count]:
            quorlin.simulate_local(text, budget)
    elif way in ("full", "native"):
        os.environ["QUORLIN_NATIVE_STUDY"] = "1" if way == "native" else "0"
        evaluate_points(payload, sample[:1])  # the worker's preparation, done before its first chunk
        for chunk in chunks:
            pickle.dumps(evaluate_points(payload, chunk))
    else:  # the parent: rows unpickled and stored
        trips = [pickle.dumps(evaluate_points(payload, chunk)) for chunk in
                 [sample[i:i + 400] for i in range(0, max(INSTRUCTION_POINTS), 400)]]
        with tempfile.TemporaryDirectory() as folder:
            with StudyStore.create_or_resume(os.path.join(folder, "p.sqlite"), d) as store:
                for trip in trips[:len(chunks)]:
                    store.add(pickle.loads(trip))
                store.commit()


def instructions():
    import re

    print(f"# instructions per point (callgrind; {uptime()})")
    per_point = {}
    for way in ("plain", "full", "native", "parent"):
        counts = []
        for count in INSTRUCTION_POINTS:
            done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                                   sys.executable, __file__, "--instructions-child", way, str(count)],
                                  capture_output=True, text=True, check=True)
            counts.append(int(re.search(r"Collected : (\d+)", done.stderr).group(1)))
        per_point[way] = (counts[1] - counts[0]) / (INSTRUCTION_POINTS[1] - INSTRUCTION_POINTS[0])
        print(f"{way:7} {per_point[way]:12,.0f} instructions per point")
    plain, parent = per_point["plain"], per_point["parent"]
    for way in ("full", "native"):
        bound = max(parent, per_point[way] / 2)
        print(f"-j 2 on the {way} path, on two free cores: {plain / bound:.2f}x the plain loop "
              f"(the plain loop's instructions over the busier of the parent and half the workers)")


def memory_child(points):
    side = int(round(points ** 0.5))
    d = definition({"resources.fuel.initial": f"1:{side}", "budget": f"1:{points // side}"})
    with tempfile.TemporaryDirectory() as folder:
        start = time.perf_counter()
        result = execute(d, os.path.join(folder, "m.sqlite"), jobs=2)
        wall = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"{result.stored:7d} points: parent peak RSS {peak:6.1f} MiB ({wall:.1f} s wall)")


def memory():
    print(f"# memory of the parent process ({uptime()})")
    for points in (1_000, 100_000):
        subprocess.run([sys.executable, __file__, "--memory-child", str(points)], check=True)


def dask():
    try:
        import distributed  # noqa: F401
    except ImportError:
        print("# dask: skipped, python3-distributed is not installed")
        return
    small = definition({"budget": "1:4"})
    with tempfile.TemporaryDirectory() as folder:
        wall, cpu, kids = time.perf_counter(), self_cpu(), children_cpu()
        execute(small, os.path.join(folder, "small.sqlite"), jobs=2, dask="local")
        fixed_wall, fixed_cpu = time.perf_counter() - wall, self_cpu() - cpu + children_cpu() - kids
    print(f"# dask local, fixed cost (a 4-point study): {fixed_wall:.2f} s wall, {fixed_cpu:.2f} s CPU ({uptime()})")
    d = definition()
    print(f"# dask local: {d.describe()} ({uptime()})")
    with tempfile.TemporaryDirectory() as folder:
        wall, cpu, kids = time.perf_counter(), self_cpu(), children_cpu()
        result = execute(d, os.path.join(folder, "dask.sqlite"), jobs=2, dask="local")
        total_wall = time.perf_counter() - wall
        # The cluster's processes are waited for when it closes, so their CPU time counts as children's.
        parent, cluster = self_cpu() - cpu, children_cpu() - kids
    n = result.stored
    print(f"--dask local (2 workers): {total_wall:.2f} s wall with the cluster's start and stop "
          f"({n / total_wall:.0f} points/s), {result.seconds:.2f} s for the points; CPU: parent {parent:.2f} s, "
          f"cluster {cluster:.2f} s = {(parent + cluster) / n * 1000:.3f} ms/point in all, "
          f"{(parent + cluster - fixed_cpu) / n * 1000:.3f} ms/point without the fixed cost")
    print(f"  ({uptime()})")
    # The cost of one more point: studies of 10 000 and 30 000 points, on Dask and on -j 2, back to back,
    # each in a fresh process (the pool forks its workers only from a process without other threads, and
    # only then are they its children); the difference leaves the start and stop of the cluster, the
    # workers and the process out.
    marginal = {}
    for way in ("pool", "dask"):
        spent = {}
        for points in (10_000, 30_000):
            done = subprocess.run([sys.executable, __file__, "--marginal-child", way, str(points)],
                                  capture_output=True, text=True, check=True)
            spent[points] = float(done.stdout.split()[-1])
        marginal[way] = (spent[30_000] - spent[10_000]) / 20_000
        print(f"{'-j 2' if way == 'pool' else '--dask local':13}: {spent[10_000]:.2f} s CPU for 10 000 points, "
              f"{spent[30_000]:.2f} s for 30 000: {marginal[way] * 1000:.3f} ms per further point ({uptime()})")
    print(f"Dask per point: {marginal['dask'] / marginal['pool']:.2f}x the local pool's")


def marginal_child(way, points):
    study = definition({"resources.fuel.initial": "1:100", "budget": f"1:{points // 100}"})
    with tempfile.TemporaryDirectory() as folder:
        execute(study, os.path.join(folder, "m.sqlite"), jobs=2, dask="local" if way == "dask" else None)
    print(f"CPU {self_cpu() + children_cpu():.3f}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--marginal-child"]:
        marginal_child(sys.argv[2], int(sys.argv[3]))
        sys.exit(0)
    if sys.argv[1:2] == ["--instructions-child"]:
        instructions_child(sys.argv[2], int(sys.argv[3]))
        sys.exit(0)
    if sys.argv[1:2] == ["--memory-child"]:
        memory_child(int(sys.argv[2]))
        sys.exit(0)
    parts = sys.argv[1:] or ["throughput", "memory", "dask"]
    for part in parts:
        {"throughput": throughput, "native": native, "instructions": instructions, "columns": columns,
         "memory": memory, "dask": dask}[part]()
