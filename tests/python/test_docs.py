"""The reference documentation and the JSON Schemas under docs/ against the
engine: example scenarios validate, the scenario schema refuses what the
engine refuses, and docs/report.md, the report schema and real reports name
the same members."""

import copy
import glob
import json
import os
import re

import pytest

import quorlin

jsonschema = pytest.importorskip("jsonschema")

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCS = os.path.join(ROOT, "docs")


def load_schema(name):
    with open(os.path.join(DOCS, "schema", name), encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    return schema


SCENARIO_SCHEMA = load_schema("scenario.schema.json")
REPORT_SCHEMA = load_schema("report.schema.json")
SCENARIO_VALIDATOR = jsonschema.Draft202012Validator(SCENARIO_SCHEMA)
REPORT_VALIDATOR = jsonschema.Draft202012Validator(REPORT_SCHEMA)

EXAMPLES = sorted(glob.glob(os.path.join(ROOT, "examples", "*.json")) +
                  glob.glob(os.path.join(ROOT, "python", "quorlin_tools", "examples", "*.json")))


def base(**changes):
    doc = {
        "version": "1", "metadata": {"name": "docs"}, "time": {"type": "discrete", "horizon": 4},
        "resources": {"fuel": {"initial": 6, "min": 0}},
        "variables": {"x": {"type": "int", "initial": 0, "min": 0, "max": 6, "discretization": 1}},
        "actions": [{"name": "up", "cost": {"fuel": 1}, "effects": {"x": {"op": "add", "value": 1}}}],
        "transitions": [], "constraints": [],
        "goal": {"type": "threshold", "conditions": [{"variable": "x", "operator": "gte", "value": 3}]},
    }
    doc.update(changes)
    return doc


def grid(*names, top=30):
    return {n: {"type": "int", "initial": 0, "min": 0, "max": top, "discretization": 1} for n in names}


def step(name, var, value=1, **cost):
    return {"name": name, "cost": cost, "effects": {var: {"op": "add", "value": value}}}


# Scenarios whose reports together show every member of every record that a
# local run can produce.
REPORT_SCENARIOS = {
    "refused: min equals max": base(variables={"x": {"type": "int", "initial": 0, "min": 5, "max": 5,
                                                     "discretization": 1}}),
    "refused: negative cost": base(actions=[step("up", "x", fuel=-1)]),
    "early end: goal out of reach": base(goal={"type": "threshold", "conditions": [
        {"variable": "x", "operator": "gte", "value": 100}]}),
    # More than 500 states with a finite budget: the count falls to 0 at the
    # horizon (point of no return); two resources, agents with an attacker,
    # discovery events, subsystems and a hard constraint that samples.
    "large graph with every analysis": base(
        resources={"fuel": {"initial": 60, "min": 0}, "money": {"initial": 5, "min": 0}},
        variables=grid("x", "y"),
        actions=[step("ux", "x", fuel=1), step("uy", "y", fuel=1, money=0.5)],
        constraints=[{"type": "threshold", "mode": "hard", "variable": "x", "operator": "lte", "value": 25}],
        theorem_inputs={
            "agents": [{"id": "a", "consumed_states": ["x:1.0000|y:0.0000"], "role": "attacker",
                        "attacker_strength": 0.5}, {"id": "b", "budget": 10}],
            "discovery_events": [{"time": 2, "new_states": ["s"], "new_edges": [{"from": "a", "to": "b", "cost": 1}]}],
            "composition_subsystems": [{"name": "p", "volume": 2, "thickness": 1, "kappa": 0.1},
                                       {"name": "q", "volume": 3, "thickness": 2, "kappa": 0.2}],
            "risk_profile": {"cost_fp": 1, "cost_fn": 2}, "coupling_gamma": 0.5, "reinforcement_beta": 0.2}),
    # Costs in a fixed proportion make the Pareto analysis scalar.
    "proportional costs": base(
        resources={"fuel": {"initial": 6, "min": 0}, "money": {"initial": 12, "min": 0}},
        actions=[step("up", "x", fuel=1, money=2), step("leap", "x", 2, fuel=2, money=4)]),
    # One variable drifting into its upper face: a corridor trap.
    "corridor": base(time={"type": "discrete", "horizon": 2}, resources={"fuel": {"initial": 2, "min": 0}},
                     variables={"x": {"type": "int", "initial": 0, "min": 0, "max": 4, "discretization": 1}},
                     goal={"type": "threshold", "conditions": [{"variable": "x", "operator": "gte", "value": 2}]}),
    "hard constraint violated by a move": base(constraints=[
        {"type": "threshold", "mode": "hard", "variable": "x", "operator": "lte", "value": 4}]),
    "symbolic: state cap hit": base(
        time={"type": "discrete", "horizon": 12}, resources={"fuel": {"initial": 1000, "min": 0}},
        variables=grid("x", "y", top=300), actions=[step("ux", "x", fuel=1), step("uy", "y", "x", fuel=1)]),
    "continuous: no actions, large space": base(
        actions=[], variables=grid("x", "y", top=1000),
        transitions=[{"name": "drift", "type": "recurring", "priority": 0, "effects": {"x": {"op": "add", "value": 1}}}],
        goal={"type": "threshold", "conditions": [{"variable": "x", "operator": "gte", "value": 0}]}),
    "late action with a discovery event": base(
        actions=[dict(step("up", "x", fuel=1), valid_from=2)], theorem_inputs={"discovery_events": [{"time": 2}]},
        goal={"type": "threshold", "conditions": [{"variable": "x", "operator": "gte", "value": 0}]}),
}


def run(doc):
    return json.loads(quorlin.simulate_local(json.dumps(doc)))


@pytest.fixture(scope="module")
def reports():
    docs = dict(REPORT_SCENARIOS)
    for path in EXAMPLES:
        with open(path, encoding="utf-8") as f:
            docs[os.path.basename(path)] = json.load(f)
    return {name: run(doc) for name, doc in docs.items()}


def test_examples_exist_validate_and_run():
    assert EXAMPLES, "no example scenarios found"
    for path in EXAMPLES:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        errors = [f"{list(e.absolute_path)}: {e.message}" for e in SCENARIO_VALIDATOR.iter_errors(doc)]
        assert not errors, (path, errors)
        assert run(doc)["verdict"] not in ("invalid_schema", "error"), path


def test_every_report_validates(reports):
    # The hook in conftest.py checks every report of the rest of the suite;
    # these cover the refused, early-end and every-analysis shapes.
    for name, report in reports.items():
        errors = [f"{list(e.absolute_path)}: {e.message}" for e in REPORT_VALIDATOR.iter_errors(report)]
        assert not errors, (name, errors)


def test_report_scenarios_validate_against_the_scenario_schema():
    for name, doc in REPORT_SCENARIOS.items():
        if name.startswith("refused"):
            continue
        assert not list(SCENARIO_VALIDATOR.iter_errors(doc)), name


def change(path, value):
    """A copy of the supply-style base scenario with one value replaced
    (value None removes the key)."""
    doc = base(resources={"fuel": {"initial": 6, "min": 0}},
               transitions=[{"name": "leak", "type": "triggered", "priority": 0, "condition": "x > 2",
                             "effects": {"x": {"op": "decrement", "value": 1}}}])
    target = doc
    for key in path[:-1]:
        target = target[key]
    if value is None:
        del target[path[-1]]
    else:
        target[path[-1]] = value
    return doc


# (case, document, where the schema points, what the engine says)
INVALID_SCENARIOS = [
    ("missing transitions", change(["transitions"], None), [], "missing field `transitions`"),
    ("unknown time type", change(["time", "type"], "continuous"), ["time", "type"], "unknown variant `continuous`"),
    ("negative horizon", change(["time", "horizon"], -1), ["time", "horizon"], "integer `-1`, expected usize"),
    ("fractional horizon", change(["time", "horizon"], 2.5), ["time", "horizon"], "`2.5`, expected usize"),
    ("boolean effect value", change(["actions", 0, "effects", "x", "value"], True),
     ["actions", 0, "effects", "x", "value"], "untagged enum EffectValue"),
    ("symbol as goal operator", change(["goal", "conditions", 0, "operator"], ">="),
     ["goal", "conditions", 0, "operator"], "unknown variant `>=`"),
    ("priority beyond 32 bits", change(["transitions", 0, "priority"], 2 ** 31),
     ["transitions", 0, "priority"], "`2147483648`, expected i32"),
    ("text for a whole number", change(["actions", 0, "valid_from"], "later"),
     ["actions", 0, "valid_from"], "expected usize"),
    ("zero discretization", change(["variables", "x", "discretization"], 0),
     ["variables", "x", "discretization"], "Schema error: Variable 'x': discretization must be > 0, got 0"),
    ("negative cost", change(["actions", 0, "cost", "fuel"], -1),
     ["actions", 0, "cost", "fuel"], "Action 'up' has negative cost for resource 'fuel'"),
]


@pytest.mark.parametrize("case,doc,where,engine_says", INVALID_SCENARIOS, ids=[c[0] for c in INVALID_SCENARIOS])
def test_scenario_schema_refuses_what_the_engine_refuses(case, doc, where, engine_says):
    error = jsonschema.exceptions.best_match(SCENARIO_VALIDATOR.iter_errors(doc))
    assert error is not None, case
    assert list(error.absolute_path) == where, (case, error.message)
    if not where:  # a missing key is reported on its parent, naming the key
        assert "'transitions'" in error.message
    text = json.dumps(doc)
    try:
        report = json.loads(quorlin.simulate_local(text))
    except ValueError as e:
        message = str(e)
    else:  # read, but refused by the engine's own checks
        assert report["verdict"] in ("invalid_schema", "error"), case
        message = report["recommendation"] + " " + " ".join(a["message"] for a in report["alerts"])
    assert engine_says in message, (case, message)


def test_scenario_schema_flags_conditions_the_engine_reads_as_false():
    cases = [
        (["x > 1"], True), (["x >= 1 && x < 5", "true"], True), ([" x == 2.5e0 "], True),
        (["x>1"], False), (["x != 1"], False), (["x > 1 || x < 0"], False), (["x > abc"], False), ([""], False),
    ]
    for preconditions, accepted in cases:
        doc = change(["actions", 0, "preconditions"], preconditions)
        assert SCENARIO_VALIDATOR.is_valid(doc) == accepted, preconditions
    for condition, accepted in [("x > 2", True), ("true", True), (" true", False), ("x > 1 && x < 3", False)]:
        doc = change(["transitions", 0, "condition"], condition)
        assert SCENARIO_VALIDATOR.is_valid(doc) == accepted, condition


# ---- member names: docs/report.md, the report schema and real reports ----

# Maps keyed by names chosen by the scenario: their keys are not members.
MAPS = {"sensitivity_report.primary_culprits", "sensitivity_report.variable_elasticity",
        "conditional_reachability.constraint_binding_frequency", "active_constraint_report.binding_at"}
# Records that a local run never fills; documented for other producers.
NEVER_LOCAL = {"recommended_path", "multi_agent_analysis.nash_equilibrium",
               "multi_agent_analysis.adversarial_allocation",
               "multi_agent_analysis.adversarial_allocation.system_allocations[]"}


def documented_members():
    """Record path -> member names, from the tables of docs/report.md. A
    record section's heading names its path(s) in backticks; its table rows
    start with the member name in backticks."""
    with open(os.path.join(DOCS, "report.md"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    members, paths, in_code = {}, None, False
    for line in lines:
        if line.startswith("```"):
            in_code = not in_code
        elif in_code:
            continue
        elif line.startswith("#"):
            found = re.findall(r"`([a-z_.\[\]]+)`", line)
            paths = found or None
            for p in paths or []:
                assert p not in members, f"{p} documented twice"
                members[p] = []
        elif paths and (m := re.match(r"\| `([a-z_]+)` \|", line)):
            for p in paths:
                members[p].append(m.group(1))
    return members


def schema_members():
    defs = REPORT_SCHEMA["$defs"]

    def objects(node):
        if "$ref" in node:
            return objects(defs[node["$ref"].split("/")[-1]])
        found = [node] if "properties" in node else []
        for key in ("anyOf", "oneOf"):
            for option in node.get(key, []):
                found += objects(option)
        if "items" in node:
            found += objects(node["items"])
        return found

    members = {}

    def walk(node, path):
        for obj in objects(node):
            names = members.setdefault(path, [])
            for name, sub in obj["properties"].items():
                if name not in names:
                    names.append(name)
                sub_path = f"{path}.{name}" if path != "report" else name
                array = sub.get("type") == "array" or any(
                    "items" in o for o in [sub] + sub.get("anyOf", []) if isinstance(o, dict))
                if "$ref" in sub or "anyOf" in sub or "oneOf" in sub or array:
                    walk(sub, sub_path + ("[]" if array else ""))

    walk(REPORT_SCHEMA, "report")
    return {p: m for p, m in members.items() if m}


def observed_members(reports):
    members = {}

    def walk(value, path):
        if isinstance(value, list):
            for item in value:
                walk(item, path + "[]")
        elif isinstance(value, dict) and path not in MAPS:
            names = members.setdefault(path, set())
            for name, sub in value.items():
                names.add(name)
                walk(sub, f"{path}.{name}" if path != "report" else name)

    for report in reports.values():
        walk(report, "report")
    return members


def omega_measure_paths(members):
    """The Ω measure appears under three names with one layout; its variants
    show `value` only when defined."""
    return {p for p in members if p.endswith("omega_abs")}


def test_report_doc_schema_and_reports_name_the_same_members(reports):
    documented = documented_members()
    in_schema = schema_members()
    # docs/report.md and the schema: same records, same members, same order.
    assert set(documented) == set(in_schema)
    for path in documented:
        assert documented[path] == in_schema[path], path
    # Real reports: every member they write is documented, and every
    # documented member shows up in some report.
    observed = observed_members(reports)
    for path in omega_measure_paths(observed):
        assert observed[path] == {"type", "value"}, path
    assert set(observed) == set(documented) - NEVER_LOCAL
    for path, names in observed.items():
        expected = set(documented[path]) - {p.rsplit(".", 1)[-1] for p in NEVER_LOCAL if p.startswith(path + ".")}
        assert names == expected, (path, names ^ expected)


def test_report_member_order_matches_the_documentation(reports):
    documented = documented_members()
    report = reports["large graph with every analysis"]
    written = [k for k in report]
    assert written == [k for k in documented["report"] if k in report]
    assert list(report["timeline"][0]) == documented["timeline[]"]


# ---- docs/scenario.md and docs/hosted.md against the schema and the module ----

# The key tables of docs/scenario.md, in document order, and the scenario
# schema's record each one describes.
SCENARIO_TABLES = ["(top level)", "metadata", "time", "resource", "variable", "action", "effect", "transition",
                   "constraint", "goal", "goal_condition", "theorem_inputs", "agent", "discovery_event",
                   "discovery_edge", "subsystem", "risk_profile", "volume_metrics"]


def markdown_tables(name, first_header):
    """Rows of every table whose first header cell is first_header, as lists
    of cells (backticks kept), outside fenced code."""
    with open(os.path.join(DOCS, name), encoding="utf-8") as f:
        lines = f.read().splitlines()
    tables, current, in_code = [], None, False
    for line in lines:
        if line.startswith("```"):
            in_code = not in_code
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.startswith("|") and not in_code else None
        if cells is None:
            current = None
        elif cells[0] == first_header:
            current = []
            tables.append(current)
        elif current is not None and not set(cells[0]) <= {"-"}:
            current.append(cells)
    return tables


def test_scenario_doc_lists_the_schema_keys_and_which_are_required():
    tables = markdown_tables("scenario.md", "Key")
    assert len(tables) == len(SCENARIO_TABLES)
    for record, rows in zip(SCENARIO_TABLES, tables):
        definition = SCENARIO_SCHEMA if record == "(top level)" else SCENARIO_SCHEMA["$defs"][record]
        keys = [row[0].strip("`") for row in rows]
        in_schema = [k for k in definition["properties"] if k != "$schema"]
        assert keys == in_schema, record
        required = [row[0].strip("`") for row in rows if row[2].startswith("required")]
        assert required == definition["required"], record


def test_hosted_doc_lists_every_hosted_method_with_the_path_it_posts_to():
    from test_hosted import SOLVE_PATHS  # checked there against a live server

    rows = [row for table in markdown_tables("hosted.md", "Method") for row in table]
    documented = {row[0].strip("`"): row[1].strip("`") for row in rows}
    assert documented == dict(SOLVE_PATHS)
    schema_calls = {row[0].strip("`").split("(")[0]: row[1].strip("`")
                    for table in markdown_tables("hosted.md", "Python call") for row in table}
    assert schema_calls == {"evaluate": "/v1/simulate", "entropy_trace": "/v1/solve/entropy-trace",
                            "compile": "/v1/compile", "validate": "/v1/validate",
                            "quorlin.simulate": "/v1/simulate"}
    methods = {k for k in vars(quorlin.QuorlinSession) if not k.startswith("_")}
    assert methods == set(documented) | (set(schema_calls) - {"quorlin.simulate"}) | {"simulate_local", "update_schema"}


def test_refused_scenario_example_in_the_report_doc_is_what_the_engine_writes(reports):
    with open(os.path.join(DOCS, "report.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index('{"timeline":[]')
    example = text[start:text.index("```", start)]
    documented = json.loads(example)
    assert documented == reports["refused: min equals max"]
    assert list(documented) == list(reports["refused: min equals max"])
