#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ from the example
scenarios and the scenarios the tests use. Run it again after changing the
seeds below; the files it writes are committed."""

import json
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def scenario(variables, actions, horizon=3, resources=None, transitions=(), constraints=(), goal=(),
             goal_type="threshold", **extra):
    doc = {
        "version": "1", "metadata": {"name": "seed"}, "time": {"type": "discrete", "horizon": horizon},
        "resources": resources if resources is not None else {"fuel": {"initial": 4, "min": 0}},
        "variables": variables, "actions": list(actions), "transitions": list(transitions),
        "constraints": list(constraints), "goal": {"type": goal_type, "conditions": list(goal)},
    }
    doc.update(extra)
    return doc


def var(initial, lo, hi, step=1, kind="int"):
    return {"type": kind, "initial": initial, "min": lo, "max": hi, "discretization": step}


def act(name, effects, cost=None, **extra):
    return dict({"name": name, "cost": cost if cost is not None else {"fuel": 1}, "effects": effects}, **extra)


def eff(op, value):
    return {"op": op, "value": value}


def cond(variable, op, value):
    return {"variable": variable, "operator": op, "value": value}


# The scenarios of the tests and benchmarks, plus a few that reach the
# other paths of the engine (transitions, every constraint kind, agents,
# discovery events, a failed validation, a negative cost).
SCENARIOS = {
    "minimal": scenario({}, [], resources={}),
    "climb": scenario({"x": var(0, 0, 4)}, [act("step", {"x": eff("add", 1)})], horizon=2,
                      resources={"fuel": {"initial": 2, "min": 0}}, goal=[cond("x", "gte", 2)]),
    "grid": scenario({"x": var(0, 0, 10), "y": var(0, 0, 10)},
                     [act("right", {"x": eff("add", 1)}), act("up", {"y": eff("add", 1)}),
                      act("diag", {"x": eff("add", 1), "y": eff("add", 1)}, cost={"fuel": 2})],
                     horizon=6, resources={"fuel": {"initial": 30, "min": 0}},
                     goal=[cond("x", "gte", 4), cond("y", "gte", 4)]),
    "dynamics": scenario(
        {"heat": var(2.5, 0, 3, 1, "float"), "load": var(2, 0, 2), "on": var(True, 0, 1, 1, "bool"),
         "mode": var("idle", 0, 1), "level": var(1, 0, 1)},
        [act("cool", {"heat": eff("decrement", 1.5), "level": eff("set", "load")},
             cost={"fuel": 1, "power": 0.5}, preconditions=["heat > 1 && load >= 1", "true"],
             valid_from=1, valid_until=5),
         act("scale", {"load": eff("affine", "0.5, 1"), "heat": eff("multiply", 1.1)}),
         act("wait", {})],
        horizon=8, resources={"fuel": {"initial": 6, "min": 0, "max": 6}, "power": {"initial": 2, "min": 0}},
        transitions=[{"name": "drift", "type": "recurring", "priority": 0, "effects": {"heat": eff("add", 0.5)}},
                     {"name": "trip", "type": "triggered", "priority": -1, "condition": "heat >= 2",
                      "effects": {"load": eff("set", 0)}, "valid_from": 2, "valid_until": 7}],
        constraints=[{"type": "threshold", "mode": "hard", "variable": "heat", "operator": "lte", "value": 3},
                     {"type": "non_negative", "mode": "soft", "variable": "load"},
                     {"type": "forbidden_zone", "mode": "hard", "variable": "level", "operator": "eq", "value": 2}],
        goal=[cond("heat", "lt", 4), cond("load", "eq", 3)], goal_type="composite",
        theorem_inputs={
            "agents": [{"id": "red", "budget": 3, "consumed_states": ["heat:2.5000|level:1.0000"],
                        "attacker_strength": 0.4, "role": "attacker"},
                       {"id": "blue", "role": "defender"}],
            "critical_epsilon": 0.1,
            "discovery_events": [{"time": 2, "new_states": ["s"], "new_edges": [{"from": "a", "to": "s", "cost": 1}]}],
            "composition_subsystems": [{"name": "core", "volume": 2, "thickness": 0.5, "kappa": 0.2}],
            "risk_profile": {"cost_fp": 1, "cost_fn": 5}, "coupling_gamma": 0.3, "reinforcement_beta": 0.2},
        volume_metrics={"omega_rel": 0.5, "omega_abs": {"type": "defined", "value": 2}, "scale_base": None,
                        "total_possible_states": 4, "total_box_volume": 2, "bounded_dims": 1, "total_dims": 1}),
    # Without actions: a long chain in Hybrid mode, and a space large enough
    # for Continuous mode.
    "hybrid": scenario({"x": var(0, 0, 600), "y": var(0, 0, 2)}, [], horizon=12, resources={},
                       transitions=[{"name": "tick", "type": "recurring", "priority": 0,
                                     "effects": {"x": eff("add", 1)}}],
                       goal=[cond("x", "gte", 5)]),
    "continuous": scenario({"x": var(0, 0, 1e6), "y": var(5, 0, 1e6, 0.5, "float")}, [], horizon=12,
                           transitions=[{"name": "fall", "type": "triggered", "priority": 1, "condition": "y > 1",
                                         "effects": {"y": eff("multiply", 0.5), "x": eff("add", "y")}}],
                           constraints=[{"type": "threshold", "mode": "hard", "variable": "x", "operator": "lt",
                                         "value": 100}],
                           goal=[cond("x", "gte", 3)]),
    "invalid": scenario({"x": var(0, 5, 1, 0)}, [act("step", {"x": eff("add", 1)})],
                        goal=[cond("x", "gte", 2)]),
    "negative_cost": scenario({"x": var(0, 0, 4)}, [act("step", {"x": eff("add", 1)}, cost={"fuel": -1})],
                              goal=[cond("x", "gte", 2)]),
}

# Records in the seq form, and documents the reader must refuse.
SCHEMA_EXTRAS = {
    "seq_form": '["1",["n",null],["discrete",2],{},{"x":["int",0,0,3,1]},'
                '[["a",{},{"x":["add",1]},null,0,null]],[],[],["threshold",[["x","gte",1]]],[],null]',
    "missing_transitions": '{"version":"1","metadata":{"name":"n"},"time":{"type":"discrete","horizon":1},'
                           '"resources":{},"variables":{},"actions":[],"constraints":[],'
                           '"goal":{"type":"threshold","conditions":[]}}',
}

JSON_EXTRAS = {
    "numbers": '[0,-0,1.5,-2e-3,1E+2,18446744073709551615,18446744073709551616,-9223372036854775808,'
               '-9223372036854775809,1e308,4.9e-324,1e-400,123456789012345678901234567890]',
    "strings": '{"a":"\\"\\\\\\/\\b\\f\\n\\r\\t","b":"\\u00e9\\ud83d\\ude00","c":"\u00e9\u3000","a":null}',
    "nesting": '{"x":[[[[{"y":[true,false,null]}]]]],"":{}}',
}

CONDITIONS = {
    "true": "true",
    "compare": "a >= 3",
    "chain": "a >= 3 && b < 2\0b == 1.5000001\0s > -inf",
    "unicode_spaces": "\u3000a\u00a0\u2009>=\u0085\t3\u205f",
    "odd": "a != 3\0a =< 3\0a > abc\0a > 1 || b > 2\0 true\0\0n == NaN",
    "numbers": "a > .5\0a < 5.\0a > +1e-3\0a < -INFINITY\0a == 0x10\0a > 1e400",
}


def write(target, name, text):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "w", encoding="utf-8", newline="") as f:
        f.write(text)


def main():
    shutil.rmtree(os.path.join(HERE, "corpus"), ignore_errors=True)
    docs = {name: json.dumps(doc, separators=(",", ":"), ensure_ascii=False) for name, doc in SCENARIOS.items()}
    examples = os.path.join(ROOT, "python", "quorlin_tools", "examples")
    for file in sorted(os.listdir(examples)):
        if file.endswith(".json"):
            with open(os.path.join(examples, file), encoding="utf-8") as f:
                docs["example_" + file[:-5]] = f.read()
    for name, text in docs.items():
        for target in ("json_reader", "scenario_reader", "engine_run"):
            write(target, name, text)
    write("engine_run", "climb_budget", docs["climb"] + "\nbudget=1.5")
    write("engine_run", "grid_budget", docs["grid"] + "\nbudget=-inf")
    for name, text in SCHEMA_EXTRAS.items():
        write("scenario_reader", name, text)
        write("engine_run", name, text)
    for name, text in JSON_EXTRAS.items():
        write("json_reader", name, text)
    for name, text in CONDITIONS.items():
        write("condition", name, text)


if __name__ == "__main__":
    main()
