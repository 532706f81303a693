"""Times simulate_local end to end: median of several runs (CPU time of the
calling thread, as the machine is shared), the engine's own phase figures
(wall clock) and the peak memory of a process that runs one scenario.

Run: QUORLIN_BUILD_DIR=build/release python3 tests/python/bench_simulate_local.py [name ...]
     python3 tests/python/bench_simulate_local.py --write DIR   (the scenarios as files, for
     build/release/quorlin_bench --scenarios 5 DIR/*.json)
Targets: every scenario below 100 ms except `constraints_100k` (5 s) and the
small one (0.5 ms). Each scenario runs in a child process of its own so that
its peak memory is its own; a scenario that takes longer than the time limit
(QUORLIN_BENCH_TIMEOUT seconds, 120 by default) is reported as such.
The engine's diagnostic lines are read for the per-phase figures."""

import json
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

BUILD_DIR = os.environ.get("QUORLIN_BUILD_DIR",
                           os.path.join(os.path.dirname(__file__), "..", "..", "build", "release"))


def scenario(variables, actions, horizon=12, resources=None, constraints=(), transitions=(), goal_variable="x"):
    return json.dumps({
        "version": "1", "metadata": {"name": "bench"}, "time": {"type": "discrete", "horizon": horizon},
        "resources": resources or {"fuel": {"initial": 1000, "min": 0}},
        "variables": variables, "actions": list(actions), "transitions": list(transitions),
        "constraints": list(constraints),
        "goal": {"type": "threshold", "conditions": [{"variable": goal_variable, "operator": "gte", "value": 5}]},
    })


def bounded(maximum, minimum=0, initial=0):
    return {"type": "int", "initial": initial, "min": minimum, "max": maximum, "discretization": 1}


def unbounded(initial=0):
    return {"type": "int", "initial": initial, "discretization": 1}


def move(name, variable, amount, cost, preconditions=None):
    a = {"name": name, "cost": cost, "effects": {variable: {"op": "add", "value": amount}}}
    if preconditions:
        a["preconditions"] = preconditions
    return a


def amounts(names, amount):
    return {n: {"initial": amount, "min": 0} for n in names}


def chain_two(amount):
    """One variable as a chain, two moves with incomparable costs."""
    return scenario({"x": unbounded()},
                    [move("a", "x", 1, {"r1": 1, "r2": 2}), move("b", "x", 1, {"r1": 2, "r2": 1})],
                    resources=amounts(["r1", "r2"], amount))


FRACTIONS = [1.0, 0.13, 0.17, 0.59, 0.41]


def chain_five(amount, fractional):
    """One variable as a chain, five moves whose costs are the shifts of one vector."""
    names = [f"r{k}" for k in range(5)]
    base = FRACTIONS if fractional else [1, 2, 3, 4, 5]
    actions = [move(f"m{i}", "x", 1, {names[k]: base[(i + k) % 5] for k in range(5)}) for i in range(5)]
    return scenario({"x": unbounded()}, actions, resources=amounts(names, amount))


def one_hot(count, amount, costs=None):
    """One variable counting up; `count` "+1" moves, each charging only its own resource."""
    names = [f"r{i}" for i in range(count)]
    costs = costs or [1] * count
    actions = [move(f"m{i}", "x", 1, {names[i]: costs[i]}) for i in range(count)]
    return scenario({"x": unbounded()}, actions, resources=amounts(names, amount))


# Costs of five moves on five resources, every move charging every resource.
MIXED_FRACTIONS = [[0.37, 0.91, 0.13, 0.58, 0.22],
                   [0.83, 0.17, 0.46, 0.29, 0.71],
                   [0.24, 0.62, 0.79, 0.11, 0.53],
                   [0.66, 0.33, 0.27, 0.88, 0.19],
                   [0.15, 0.49, 0.61, 0.42, 0.97]]


def chain_mixed(amount):
    """One variable as a chain, five "+1" moves with fractional costs on all five resources."""
    names = [f"r{k}" for k in range(5)]
    actions = [move(f"m{i}", "x", 1, {names[k]: MIXED_FRACTIONS[i][k] for k in range(5)}) for i in range(5)]
    return scenario({"x": unbounded()}, actions, resources=amounts(names, amount))


def five_by_two(amount):
    """Five variables, each with two "+1" moves of incomparable cost."""
    variables = {v: bounded(8) for v in "vwxyz"}
    actions = []
    for v in "vwxyz":
        actions.append(move(f"{v}_a", v, 1, {"r1": 1, "r2": 2}))
        actions.append(move(f"{v}_b", v, 1, {"r1": 2, "r2": 1}))
    return scenario(variables, actions, resources=amounts(["r1", "r2"], amount))


def random_four(costs, first, second, seed):
    """Four variables, eight moves of random steps and the given costs; two resources."""
    rng = random.Random(seed)
    variables = {v: unbounded() for v in "wxyz"}
    actions = []
    for i in range(8):
        v = rng.choice("wxyz")
        step = rng.choice([-2, -1, 1, 2, 3])
        c1, c2 = costs(rng, i)
        actions.append(move(f"m{i}", v, step, {"r1": c1, "r2": c2}))
    return scenario(variables, actions, resources={"r1": {"initial": first, "min": 0},
                                                    "r2": {"initial": second, "min": 0}})


def integer_costs(rng, _):
    return rng.randint(0, 3), rng.randint(0, 3)


FRACTIONAL_PAIRS = [(1.0, 0.13), (0.17, 1.0), (0.59, 0.41), (0.31, 0.77), (0.83, 0.29), (0.47, 0.53),
                    (0.11, 0.97), (0.71, 0.23)]


def fractional_costs(_, i):
    return FRACTIONAL_PAIRS[i]


def fractional_four(first, second):
    """Four bounded variables, eight moves with fractional incomparable costs."""
    variables = {v: bounded(12) for v in "wxyz"}
    actions = []
    for i, v in enumerate("wxyzwxyz"):
        c1, c2 = FRACTIONAL_PAIRS[i]
        actions.append(move(f"m{i}", v, 1 if i < 4 else -1, {"r1": c1, "r2": c2}))
    return scenario(variables, actions, resources={"r1": {"initial": first, "min": 0},
                                                    "r2": {"initial": second, "min": 0}})


def parallel_first_moves(count, length=500):
    """`length` states in a line and `count` parallel moves out of the initial state."""
    actions = [move("step", "x", 1, {"fuel": 1})]
    for i in range(count):
        actions.append(move(f"jump{i}", "x", 1, {"fuel": 1 + i % 3}, ["x < 0.5"]))
    return scenario({"x": bounded(length - 1)}, actions)


def many_constraints(count):
    """No actions, five variables of 101 levels: Monte Carlo mode; `count` constraints that every
    sample meets, so each sample is tested against all of them."""
    variables = {v: bounded(100, initial=10) for v in "vwxyz"}
    constraints = [{"type": "threshold", "mode": "hard", "variable": "vwxyz"[i % 5], "operator": "gte",
                    "value": -(i % 97)} for i in range(count)]
    return scenario(variables, [], constraints=constraints)


def cap_three_resources():
    """Five variables (two unbounded), ten moves, three resources; hits the state cap."""
    variables = {"v": bounded(40), "w": bounded(40), "x": unbounded(), "y": unbounded(), "z": bounded(30)}
    names = ["r1", "r2", "r3"]
    actions = []
    for i, (v, step) in enumerate([("v", 1), ("v", -1), ("w", 1), ("w", -2), ("x", 1), ("x", -1),
                                   ("y", 2), ("y", -1), ("z", 1), ("z", -3)]):
        actions.append(move(f"m{i}", v, step, {names[k]: (i + k) % 4 for k in range(3)}))
    return scenario(variables, actions, resources=amounts(names, 50))


def dominance_432():
    """432 reachable states (12 x 6 x 6), two resources."""
    variables = {"x": bounded(11), "y": bounded(5), "z": bounded(5)}
    actions = [move("x_up", "x", 1, {"r1": 1, "r2": 0.5}), move("x_down", "x", -1, {"r1": 0.5, "r2": 1}),
               move("y_up", "y", 1, {"r1": 1, "r2": 1}), move("y_down", "y", -1, {"r1": 0.25, "r2": 0.5}),
               move("z_up", "z", 1, {"r1": 0.5, "r2": 0.25}), move("z_down", "z", -1, {"r1": 1, "r2": 2})]
    return scenario(variables, actions, resources=amounts(["r1", "r2"], 400))


def small():
    return scenario({"x": bounded(10), "y": bounded(10)},
                    [move("right", "x", 1, {"fuel": 1}), move("up", "y", 1, {"fuel": 1}),
                     move("back", "x", -1, {"fuel": 2})])


def grid_5751():
    """An 81 x 71 grid walked by four moves: 5 751 states, every one reached."""
    return scenario({"x": bounded(80), "y": bounded(70)},
                    [move("right", "x", 1, {"fuel": 1}), move("left", "x", -1, {"fuel": 1}),
                     move("up", "y", 1, {"fuel": 1}), move("down", "y", -1, {"fuel": 1})])


def capped_one_resource():
    return scenario({"x": bounded(300), "y": bounded(300)},
                    [move("right", "x", 1, {"fuel": 1}), move("up", "y", 1, {"fuel": 1})])


EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "python", "quorlin_tools", "examples")


def example(name):
    """A shipped example scenario, as text."""
    with open(os.path.join(EXAMPLES, name + ".json")) as f:
        return f.read()


def multiplied_transitions(transitions, moves):
    """One variable that moves multiply (factors 1.02 to 2.0), `transitions` triggered transitions that
    watch it and each set a flag, `moves` multiplying moves."""
    variables = {"x": bounded(20_000, initial=1), "flag": bounded(1)}
    actions = [{"name": f"grow{i}", "cost": {"fuel": 1},
                "effects": {"x": {"op": "multiply", "value": 1 + (i + 1) / moves}}} for i in range(moves)]
    rules = [{"name": f"watch{i:05d}", "type": "triggered", "priority": i % 7, "condition": f"x > {20_000 + i}",
              "effects": {"flag": {"op": "set", "value": 1}}} for i in range(transitions)]
    return scenario(variables, actions, transitions=rules)


def idle_moves(count, sides):
    """Two variables of `sides` levels walked by two moves, and `count` moves that change nothing."""
    variables = {"x": bounded(sides[0] - 1), "y": bounded(sides[1] - 1)}
    actions = [move("right", "x", 1, {"fuel": 1}), move("up", "y", 1, {"fuel": 1})]
    actions += [{"name": f"wait{i}", "cost": {"fuel": 1}, "effects": {}} for i in range(count)]
    return scenario(variables, actions)


def recurring_transitions(count):
    """`count` recurring transitions that alternately add to and take from one variable of a walk."""
    variables = {"x": bounded(200), "y": bounded(200)}
    actions = [move("right", "x", 1, {"fuel": 1}), move("left", "x", -1, {"fuel": 1}),
               move("up", "y", 1, {"fuel": 1}), move("down", "y", -1, {"fuel": 1})]
    rules = [{"name": f"drift{i:05d}", "type": "recurring", "priority": 0,
              "effects": {"y": {"op": "add", "value": 1 if i % 2 == 0 else -1}}} for i in range(count)]
    return scenario(variables, actions, transitions=rules)


def long_precondition(clauses):
    """A walk on 41 x 41 states where one move is guarded by a single precondition of `clauses` bounds
    joined by `&&` (every state tests it)."""
    guard = " && ".join(f"{'xy'[i % 2]} {'<' if i % 3 else '>='} {(60 + i % 50) if i % 3 else -(1 + i % 50)}"
                        for i in range(clauses))
    actions = [move("step", "x", 1, {"fuel": 1}, [guard]), move("up", "y", 1, {"fuel": 1}),
               move("back", "x", -1, {"fuel": 1})]
    return scenario({"x": bounded(40), "y": bounded(40)}, actions)


def hard_constraints(count):
    """A walk on 250 x 200 states (the state cap) under `count` hard threshold constraints on its two
    variables, all met inside the walk."""
    variables = {"x": bounded(249), "y": bounded(199)}
    actions = [move("right", "x", 1, {"fuel": 1}), move("up", "y", 1, {"fuel": 1}),
               move("left", "x", -1, {"fuel": 1})]
    constraints = [{"type": "threshold", "mode": "hard", "variable": "xy"[i % 2],
                    "operator": "lte" if i % 3 else "gte", "value": (250 + i % 89) if i % 3 else -(i % 97)}
                   for i in range(count)]
    return scenario(variables, actions, constraints=constraints)

def charges_two_of_many(actions, resources):
    """A walk on 6 x 4 states; `actions` moves without effects, each charging two of `resources` resources
    (every resource is looked up by every action that names it, and every one can run out)."""
    names = [f"r{i:05d}" for i in range(resources)]
    return scenario({"x": bounded(5), "y": bounded(3)},
                    [move("right", "x", 1, {names[0]: 1}), move("up", "y", 1, {names[1]: 1})]
                    + [{"name": f"pay{i}", "cost": {names[i % resources]: 1, names[(i + 1) % resources]: 2},
                        "effects": {}} for i in range(actions)],
                    resources={n: {"initial": 5, "min": 0} for n in names})


def binding_432():
    """432 states (12 x 6 x 6), six moves costing 1 to 3, one resource of 40: the budget binds, so
    every state's future count is a real bounded search (a state reaches about 8 in 10 of the others)."""
    variables = {"x": bounded(11), "y": bounded(5), "z": bounded(5)}
    actions = [move("x_up", "x", 1, {"fuel": 1}), move("x_down", "x", -1, {"fuel": 2}),
               move("y_up", "y", 1, {"fuel": 3}), move("y_down", "y", -1, {"fuel": 1}),
               move("z_up", "z", 1, {"fuel": 2}), move("z_down", "z", -1, {"fuel": 3})]
    return scenario(variables, actions, resources={"fuel": {"initial": 40, "min": 0}})


def vehicles(count, by_vehicle=True):
    """A 301 x 301 grid (past the state cap) and `count` vehicles, each with its own north, east, south
    and west moves (costs 1 to 3 by vehicle); listed vehicle by vehicle, so the moves into one state are
    never neighbours in the list, or (by_vehicle=False) direction by direction."""
    steps = [("n", "y", 1), ("e", "x", 1), ("s", "y", -1), ("w", "x", -1)]
    pairs = ([(v, d) for v in range(count) for d in steps] if by_vehicle
             else [(v, d) for d in steps for v in range(count)])
    actions = [move(f"v{v}_{name}", var, step, {"fuel": 1 + v % 3}) for v, (name, var, step) in pairs]
    return scenario({"x": bounded(300), "y": bounded(300)}, actions)


def interleaved_effects(count):
    """A 301 x 301 grid (past the state cap) and `count` actions whose effects cycle through four
    (x + 1, y + 1, x - 1, y - 1), costs 1 to 3."""
    steps = [("x", 1), ("y", 1), ("x", -1), ("y", -1)]
    actions = [move(f"a{i}", steps[i % 4][0], steps[i % 4][1], {"fuel": 1 + (i // 4) % 3}) for i in range(count)]
    return scenario({"x": bounded(300), "y": bounded(300)}, actions)


SCENARIOS = {
    "small": (small, 201),
    "capped_one_resource": (capped_one_resource, 9),
    "grid_5751": (grid_5751, 21),
    "chain2_amount22": (lambda: chain_two(22), 9),
    "chain2_amount26": (lambda: chain_two(26), 9),
    "chain5_amount8": (lambda: chain_five(8, False), 9),
    "chain5_fractional_amount8": (lambda: chain_five(8, True), 9),
    "one_hot5_amount10": (lambda: one_hot(5, 10), 5),
    "one_hot5_amount12": (lambda: one_hot(5, 12), 5),
    "one_hot6_amount6": (lambda: one_hot(6, 6), 5),
    "one_hot8_amount3": (lambda: one_hot(8, 3), 5),
    "one_hot5_fractional_amount10": (lambda: one_hot(5, 10, FRACTIONS), 5),
    "chain5_mixed_fractional_amount8": (lambda: chain_mixed(8), 5),
    "five_vars_two_moves_amount7": (lambda: five_by_two(7), 9),
    "random_integer_costs_cap": (lambda: random_four(integer_costs, 20, 100, 7), 5),
    "fractional_costs_40_160": (lambda: fractional_four(40, 160), 9),
    "parallel_first_moves_8000": (lambda: parallel_first_moves(8000), 5),
    "cap_three_resources": (cap_three_resources, 9),
    "dominance_432": (dominance_432, 51),
    "constraints_100k": (lambda: many_constraints(100_000), 3),
    "small_supply_run": (lambda: example("supply_run"), 201),
    "agents": (lambda: example("multi_agent"), 51),
    "transitions_2000_moves_50": (lambda: multiplied_transitions(2000, 50), 3),
    "idle_moves_2000_cap": (lambda: idle_moves(2000, (300, 300)), 3),
    "idle_moves_1000_50k": (lambda: idle_moves(1000, (250, 200)), 3),
    "recurring_10000": (lambda: recurring_transitions(10_000), 3),
    "precondition_1m_clauses": (lambda: long_precondition(1_000_000), 3),
    "hard_constraints_100k": (lambda: hard_constraints(100_000), 3),
    "parallel_first_moves_300k": (lambda: parallel_first_moves(300_000, 10), 3),
    "charges_two_of_5000_by_5000": (lambda: charges_two_of_many(5000, 5000), 3),
    "charges_two_of_10000_by_10000": (lambda: charges_two_of_many(10_000, 10_000), 3),
    "binding_432": (binding_432, 51),
    "vehicles_50": (lambda: vehicles(50), 3),
    "vehicles_50_by_direction": (lambda: vehicles(50, by_vehicle=False), 3),
    "vehicles_200": (lambda: vehicles(200), 3),
    "interleaved_2000": (lambda: interleaved_effects(2000), 3),
}

PHASES = ["compile", "critical_decisions", "dominance_frontier", "timeline loop total"]
DURATION = re.compile(r"([0-9.]+)\s*(ns|µs|us|ms|s)\b")
UNIT = {"ns": 1e-6, "µs": 1e-3, "us": 1e-3, "ms": 1.0, "s": 1e3}


def phase_ms(lines):
    """Milliseconds per phase from the diagnostic lines of one call."""
    out = {}
    for line in lines:
        for phase in PHASES:
            if line.startswith(f"[PERF] {phase}:"):
                m = DURATION.search(line[len(phase) + 8:])
                if m:
                    out[phase] = float(m.group(1)) * UNIT[m.group(2)]
    return out


def child(name):
    """Runs one scenario in this process and prints one JSON line of figures."""
    sys.path.insert(0, BUILD_DIR)
    import resource
    import quorlin
    make, runs = SCENARIOS[name]
    text = make()
    times, phases = [], []
    with tempfile.TemporaryFile(mode="w+") as err:
        saved = os.dup(2)
        os.dup2(err.fileno(), 2)
        try:
            quorlin.simulate_local(text)  # warm-up
            for _ in range(runs):
                err.seek(0)
                err.truncate()
                start = time.thread_time()
                quorlin.simulate_local(text)
                times.append((time.thread_time() - start) * 1e3)
                sys.stderr.flush()
                err.seek(0)
                phases.append(phase_ms(err.read().splitlines()))
        finally:
            os.dup2(saved, 2)
            os.close(saved)
    median_phases = {p: statistics.median(ph.get(p, 0.0) for ph in phases) for p in PHASES}
    print(json.dumps({"name": name, "bytes": len(text), "median_ms": statistics.median(times),
                      "phases_ms": median_phases,
                      "peak_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0}))


def main(names):
    timeout = float(os.environ.get("QUORLIN_BENCH_TIMEOUT", "120"))
    print(f"{'scenario':<28} {'bytes':>8} {'median CPU':>11} | wall: {'compile':>9} {'critical':>9} "
          f"{'frontier':>9} {'timeline':>9} | {'peak':>9}")
    for name in names or SCENARIOS:
        try:
            done = subprocess.run([sys.executable, __file__, "--child", name], capture_output=True, text=True,
                                  timeout=timeout, check=True)
        except subprocess.TimeoutExpired:
            print(f"{name:<28} {'':>8} > {timeout:.0f} s for all runs")
            continue
        r = json.loads(done.stdout.strip().splitlines()[-1])
        ph = r["phases_ms"]
        print(f"{name:<28} {r['bytes']:>8} {r['median_ms']:>8.2f} ms |       {ph['compile']:>6.2f} ms "
              f"{ph['critical_decisions']:>6.2f} ms {ph['dominance_frontier']:>6.2f} ms "
              f"{ph['timeline loop total']:>6.2f} ms | {r['peak_mib']:>5.1f} MiB")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--write":
        os.makedirs(sys.argv[2], exist_ok=True)
        for n, (make, _) in SCENARIOS.items():
            with open(os.path.join(sys.argv[2], n + ".json"), "w") as f:
                f.write(make())
    elif len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(sys.argv[2])
    else:
        main(sys.argv[1:])
