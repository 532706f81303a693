"""Times simulate_local end to end (median of several runs).

Run: QUORLIN_BUILD_DIR=build/release python3 tests/python/bench_simulate_local.py
Targets: the graph-cap scenario under 250 ms, the small scenario under 2 ms.
The engine's diagnostic lines are sent to /dev/null while timing."""

import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.environ.get("QUORLIN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..",
                                                                     "build", "release")))
import quorlin  # noqa: E402


def scenario(variables, actions, horizon):
    return json.dumps({
        "version": "1", "metadata": {"name": "bench"}, "time": {"type": "discrete", "horizon": horizon},
        "resources": {"fuel": {"initial": 1000, "min": 0}},
        "variables": variables, "actions": actions, "transitions": [], "constraints": [],
        "goal": {"type": "threshold", "conditions": [{"variable": "x", "operator": "gte", "value": 5}]},
    })


def bounded(maximum):
    return {"type": "int", "initial": 0, "min": 0, "max": maximum, "discretization": 1}


def move(name, variable, amount, cost=1):
    return {"name": name, "cost": {"fuel": cost}, "effects": {variable: {"op": "add", "value": amount}}}


# More than 50 000 reachable states: the compiler stops at its node cap.
CAPPED = scenario({"x": bounded(300), "y": bounded(300)}, [move("right", "x", 1), move("up", "y", 1)], 12)
# Two variables, three actions, horizon 12.
SMALL = scenario({"x": bounded(10), "y": bounded(10)},
                 [move("right", "x", 1), move("up", "y", 1), move("back", "x", -1, 2)], 12)


def median_ms(text, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        quorlin.simulate_local(text)
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)


def main():
    saved = os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)
    try:
        quorlin.simulate_local(CAPPED)  # warm-up
        capped = median_ms(CAPPED, 9)
        small = median_ms(SMALL, 201)
    finally:
        os.dup2(saved, 2)
        os.close(devnull)
        os.close(saved)
    print(f"graph-cap scenario: {capped:.2f} ms median (target < 250 ms)")
    print(f"small scenario:     {small:.3f} ms median (target < 2 ms)")


if __name__ == "__main__":
    main()
