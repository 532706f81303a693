"""Benchmark of the study views (not a test): PRIM on 100 000 rows x 6
inputs, and the study page of a 100 000-point study (time and size).

    PYTHONPATH=python /usr/bin/python3 tests/python/bench_study_views.py [--points N] [--repeat R]

Reports CPU time (the machine is shared), the best of R runs. The rows are
synthetic (uniform inputs, bad when x0 < 3 and x1 > 5, 2 % label noise), so
no engine run is needed.
"""

import argparse
import random
import sys
import time

from quorlin_tools.decisions import discovery as d
from quorlin_tools.study.page import render_study_html


def rows(n, inputs, seed=1):
    rng = random.Random(seed)
    names = [f"x{k}" for k in range(inputs)]
    out = []
    for i in range(n):
        values = {name: round(rng.random() * 10, 3) for name in names}
        lost = (values["x0"] < 3 and values.get("x1", 9) > 5) != (rng.random() < 0.02)
        out.append({"point": i, **values, "verdict": "goal_impossible" if lost else "possible",
                    "calculation_mode": "Discrete", "trust_level": "High", "initial_futures": 120,
                    "final_futures": int(values["x0"] * 7), "goal_omega": 0 if lost else 3,
                    "point_of_no_return": None, "goal_point_of_no_return": 2 if lost else None,
                    "goal_reached_at": None, "critical_alerts": 0, "warning_alerts": 1, "error": None,
                    "elapsed_ms": 0.4})
    return out, names


def best(fn, repeat):
    times = []
    result = None
    for _ in range(repeat):
        start = time.process_time()
        result = fn()
        times.append(time.process_time() - start)
    return min(times), result


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)
    n = args.points
    table = []
    records, names = rows(n, 6)
    bad = d.default_bad()
    columns = [[r[name] for r in records] for name in names]
    outcome = [bool(bad(r)) for r in records]
    t, _ = best(lambda: d.prim(columns, outcome, names, max_boxes=1), args.repeat)
    table.append((f"PRIM, one box, {n} rows x 6 inputs", t, None))
    t, _ = best(lambda: d.prim(columns, outcome, names), args.repeat)
    table.append((f"PRIM with covering (up to 3 boxes), {n} x 6", t, None))
    t, _ = best(lambda: d.input_scores(columns, outcome, names), args.repeat)
    table.append((f"input scores, {n} x 6", t, None))
    for inputs in (6, 2, 1):
        data, inames = rows(n, inputs) if inputs != 6 else (records, names)
        t, page = best(lambda: render_study_html(data, inputs=inames), args.repeat)
        table.append((f"study page, {n} points, {inputs} input(s)", t, len(page.encode())))
    width = max(len(r[0]) for r in table)
    print(f"{'case':<{width}}  CPU s   page bytes")
    for name, seconds, size in table:
        print(f"{name:<{width}}  {seconds:5.2f}   {'' if size is None else f'{size:,}'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
