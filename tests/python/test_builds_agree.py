"""Reports of two builds, byte for byte: random scenarios, the bundled examples and the
bench's smaller shapes run through `simulate_local` of a baseline build and of this one.

The engine's speed-ups (level counts, parallel moves held once, direct indexing in the
compiler) must leave every report unchanged; this is the check that they do. It needs a
baseline build of the module, for example of main:

    git worktree add --detach /tmp/base main
    cmake -S /tmp/base -B /tmp/base/build/release -DCMAKE_BUILD_TYPE=Release \\
          -DQUORLIN_BUILD_TESTS=OFF -DQUORLIN_BUILD_BENCH=OFF && cmake --build /tmp/base/build/release
    QUORLIN_BASELINE_BUILD_DIR=/tmp/base/build/release QUORLIN_BUILD_DIR=build/release \\
          python3 -m pytest tests/python/test_builds_agree.py

As a script, with more scenarios: python3 tests/python/test_builds_agree.py BASE_DIR NEW_DIR
[--count N] [--seed S] [--bench] (--bench adds every bench scenario, the large ones too).
Without QUORLIN_BASELINE_BUILD_DIR the test is skipped."""

import json
import os
import random
import subprocess
import sys
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "..", "python", "quorlin_tools", "examples")


# ---------------------------------------------------------------------------
# Random scenarios

def _number(rng, choices):
    return rng.choice(choices)


def _condition(rng, names):
    op = rng.choice([">", "<", ">=", "<=", "=="])
    return f"{rng.choice(names)} {op} {rng.choice([0, 1, 2, 3, 5, 0.5, -1])}"


def _effect(rng, names):
    op = rng.choice(["add", "add", "add", "set", "multiply", "decrement", "affine"])
    if op == "add":
        value = rng.choice([1, 1, -1, -1, 2, -2, 0.5, 3])
    elif op == "set":
        value = rng.choice([0, 1, 2, 5, rng.choice(names)])
    elif op == "multiply":
        value = rng.choice([2, 0.5, 1.5, -1, 0])
    elif op == "decrement":
        value = rng.choice([1, 2, 0.25, rng.choice(names)])
    else:
        value = rng.choice(["2, 1", "0.5, 0", "1, -1", 3, "bad"])
    return {"op": op, "value": value}


def _cost(rng, resources, style):
    cost = {}
    for r in resources:
        if rng.random() < 0.7:
            if style == "integer":
                cost[r] = rng.randint(0, 3)
            elif style == "quarters":
                cost[r] = rng.choice([0, 0.25, 0.5, 0.75, 1, 1.5])
            else:
                cost[r] = rng.choice([0.1, 0.13, 0.3, 1.0, 0.59, 2.5])
    if rng.random() < 0.05:
        cost["unknown"] = 1
    return cost


def random_scenario(rng):
    """One scenario within the local limits; most have a few hundred states or fewer, some
    more than 500 (scaled counts), a few hit the state cap."""
    variable_count = rng.choice([1, 2, 2, 3, 3, 4, 5])
    names = ["v", "w", "x", "y", "z"][:variable_count]
    big = rng.random() < 0.08
    variables = {}
    for n in names:
        step = rng.choice([1, 1, 1, 1, 0.5, 2, 0.25])
        if rng.random() < 0.15:
            variables[n] = {"type": "int", "initial": rng.choice([0, 1, 3]), "discretization": step}
        else:
            top = rng.choice([1, 2, 3, 4, 5, 6, 8, 11]) if not big else rng.choice([40, 120, 300])
            variables[n] = {"type": "int", "initial": rng.choice([0, 0, 1, top, -1]), "min": 0, "max": top,
                            "discretization": step}
        if rng.random() < 0.03:
            variables[n]["initial"] = rng.choice(["open", True, None])
    resources = {}
    for r in rng.sample(["fuel", "money", "time"], rng.choice([0, 1, 1, 1, 2, 2, 3])):
        resources[r] = {"initial": rng.choice([0, 1, 3, 5, 8, 10, 20, 40, 2.5, 1000]), "min": 0}
        if rng.random() < 0.1:
            resources[r]["max"] = resources[r]["initial"] + 5
    style = rng.choice(["integer", "integer", "quarters", "fractional"])
    base = []
    for i in range(rng.randint(1, 7)):
        action = {"name": f"a{i}", "cost": _cost(rng, list(resources), style), "effects": {}}
        if rng.random() < 0.9:
            for target in rng.sample(names, min(len(names), rng.choice([1, 1, 1, 2]))):
                action["effects"][target] = _effect(rng, names)
        if rng.random() < 0.25:
            action["preconditions"] = [_condition(rng, names)]
            if rng.random() < 0.3:
                action["preconditions"][0] += " && " + _condition(rng, names)
        if rng.random() < 0.1:
            action["valid_from"] = rng.randint(0, 4)
        if rng.random() < 0.1:
            action["valid_until"] = rng.randint(2, 10)
        base.append(action)
    # Repeats of the same moves: listed together, interleaved (one "vehicle" after the other)
    # or as moves without effects among them.
    actions = list(base)
    layout = rng.choice(["plain", "plain", "interleaved", "together", "waits"])
    copies = rng.randint(1, 4)
    if layout == "interleaved":
        actions = []
        for c in range(copies + 1):
            for a in base:
                actions.append(dict(a, name=f"{a['name']}_{c}", cost=_cost(rng, list(resources), style)
                                    if rng.random() < 0.5 else a["cost"]))
    elif layout == "together":
        actions = [dict(a, name=f"{a['name']}_{c}") for a in base for c in range(copies + 1)]
    elif layout == "waits":
        for c in range(copies):
            at = rng.randint(0, len(actions))
            wait = {"name": f"wait{c}", "cost": _cost(rng, list(resources), style), "effects": {}}
            if rng.random() < 0.3:
                wait["preconditions"] = [_condition(rng, names)]
            actions.insert(at, wait)
    transitions = []
    for i in range(rng.choice([0, 0, 0, 1, 2])):
        t = {"name": f"t{i}", "type": rng.choice(["recurring", "triggered"]), "priority": rng.randint(-1, 2),
             "effects": {rng.choice(names): _effect(rng, names)}}
        if t["type"] == "triggered":
            t["condition"] = _condition(rng, names)
        transitions.append(t)
    constraints = []
    for _ in range(rng.choice([0, 0, 1, 2])):
        constraints.append({"type": rng.choice(["threshold", "non_negative", "forbidden_zone"]),
                            "mode": rng.choice(["hard", "hard", "soft"]), "variable": rng.choice(names),
                            "operator": rng.choice(["gte", "lte", "gt", "lt", "eq"]),
                            "value": rng.choice([0, 1, 2, 4, 6])})
    goal = {"type": "threshold", "conditions": []}
    for _ in range(rng.choice([0, 1, 1, 1, 2])):
        goal["conditions"].append({"variable": rng.choice(names), "operator": rng.choice(["gte", "lte", "eq"]),
                                   "value": rng.choice([0, 1, 2, 3, 4])})
    scenario = {"version": "1", "metadata": {"name": "random"},
                "time": {"type": "discrete", "horizon": rng.choice([0, 1, 3, 6, 12, 12])},
                "resources": resources, "variables": variables, "actions": actions, "transitions": transitions,
                "constraints": constraints, "goal": goal}
    if rng.random() < 0.15:
        scenario["theorem_inputs"] = {"agents": [
            {"id": "a", "budget": rng.choice([2, 5]), "consumed_states": []},
            {"id": "b", "consumed_states": [], "role": rng.choice(["neutral", "attacker"])}]}
    budget = rng.choice([None, None, None, 0, 2, 5.5, 12, 40])
    return json.dumps(scenario), budget


def scenarios(count, seed, bench=False):
    """(label, text, budget) of the random scenarios, the examples and the bench's shapes."""
    rng = random.Random(seed)
    out = [(f"random {seed}:{i}",) + random_scenario(rng) for i in range(count)]
    for name in sorted(os.listdir(EXAMPLES)):
        if name.endswith(".json"):
            with open(os.path.join(EXAMPLES, name)) as f:
                text = f.read()
            out.append((f"example {name}", text, None))
            out.append((f"example {name} budget 3", text, 3))
    sys.path.insert(0, HERE)
    import bench_simulate_local
    small = ["small", "dominance_432", "binding_432", "chain2_amount22", "parallel_first_moves_8000",
             "fractional_costs_40_160", "cap_three_resources", "vehicles_50"]
    for name, (make, _) in bench_simulate_local.SCENARIOS.items():
        if bench or name in small:
            out.append((f"bench {name}", make(), None))
    return out


# ---------------------------------------------------------------------------
# Running one build

def _run_all(build_dir, items, out_path):
    """In a child process: every item through `simulate_local` of the build in `build_dir`."""
    sys.path.insert(0, build_dir)
    import quorlin
    with open(out_path, "w") as out:
        for label, text, budget in items:
            try:
                report = quorlin.simulate_local(text) if budget is None else quorlin.simulate_local(text, budget)
                result = {"report": report}
            except Exception as e:  # the same refusal in both builds
                result = {"error": f"{type(e).__name__}: {e}"}
            out.write(json.dumps(result) + "\n")


def run_build(build_dir, items):
    with tempfile.TemporaryDirectory() as tmp:
        inputs = os.path.join(tmp, "in.json")
        outputs = os.path.join(tmp, "out.jsonl")
        with open(inputs, "w") as f:
            json.dump(items, f)
        env = dict(os.environ, QUORLIN_DIAGNOSTICS="0")
        subprocess.run([sys.executable, os.path.abspath(__file__), "--child", build_dir, inputs, outputs],
                       check=True, env=env)
        with open(outputs) as f:
            return [json.loads(line) for line in f]


def differences(base_dir, new_dir, items):
    base = run_build(base_dir, items)
    new = run_build(new_dir, items)
    return [(label, b, n) for (label, _, _), b, n in zip(items, base, new) if b != n]


def _first_difference(a, b):
    a, b = json.dumps(a), json.dumps(b)
    i = next((k for k in range(min(len(a), len(b))) if a[k] != b[k]), min(len(a), len(b)))
    return f"at {i}: {a[max(0, i - 80):i + 80]!r} against {b[max(0, i - 80):i + 80]!r}"


BASELINE = os.environ.get("QUORLIN_BASELINE_BUILD_DIR")
BUILD_DIR = os.environ.get("QUORLIN_BUILD_DIR", os.path.join(HERE, "..", "..", "build", "release"))


@pytest.mark.skipif(not BASELINE, reason="QUORLIN_BASELINE_BUILD_DIR names no baseline build")
def test_reports_are_byte_identical_to_the_baseline_build():
    items = scenarios(int(os.environ.get("QUORLIN_AGREE_COUNT", "150")), seed=26)
    found = differences(BASELINE, BUILD_DIR, items)
    assert not found, f"{len(found)} reports differ; first: {found[0][0]} " + _first_difference(found[0][1],
                                                                                                  found[0][2])


def main(argv):
    if argv[:1] == ["--child"]:
        with open(argv[2]) as f:
            _run_all(argv[1], [tuple(i) for i in json.load(f)], argv[3])
        return 0
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("base")
    parser.add_argument("new")
    parser.add_argument("--count", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--bench", action="store_true")
    args = parser.parse_args(argv)
    items = scenarios(args.count, args.seed, args.bench)
    found = differences(args.base, args.new, items)
    for label, b, n in found:
        print(f"DIFFERS: {label} " + _first_difference(b, n))
    print(f"{len(items)} scenarios, {len(found)} differ")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
