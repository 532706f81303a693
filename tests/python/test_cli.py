"""The quorlin command through subprocess, the scenario checks, the bundled
examples and the typed report records."""

import copy
import dataclasses
import glob
import json
import math
import os
import re
import signal
import subprocess
import sys
import time

import pytest

import quorlin
import quorlin_tools as qt
from quorlin_tools.run import records as report_module

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.path.abspath(os.environ.get("QUORLIN_BUILD_DIR", os.path.join(ROOT, "build", "release")))
PYTHON_DIR = os.path.join(ROOT, "python")
SUPPLY = json.loads(qt.example_scenario("supply_run"))


def cli(*args, stdin=None, env=None, cwd=None, python=None):
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, BUILD_DIR]))
    environment.pop("QUORLIN_DIAGNOSTICS", None)
    environment.update(env or {})
    return subprocess.run([python or sys.executable, "-m", "quorlin_tools", *args], input=stdin,
                          capture_output=True, text=True, env=environment, cwd=cwd, timeout=120)


def quiet_simulate(text, budget=None):
    os.environ["QUORLIN_DIAGNOSTICS"] = "0"
    try:
        return quorlin.simulate_local(text, budget)
    finally:
        del os.environ["QUORLIN_DIAGNOSTICS"]


def scenario(**changes):
    """The supply run with changes applied: each key is a path like 'actions.0.cost'."""
    data = copy.deepcopy(SUPPLY)
    for path, value in changes.items():
        *parents, last = path.split(".")
        target = data
        for part in parents:
            target = target[int(part)] if isinstance(target, list) else target[part]
        if isinstance(target, list):
            target[int(last)] = value
        elif value is DELETE:
            del target[last]
        else:
            target[last] = value
    return json.dumps(data)


DELETE = object()

# ---------------------------------------------------------------------------
# quorlin run

SCALED = " (scaled counts, not searched)"
SCALING_NOTE = "Note: Per-step counts are scaled, not searched: the state graph keeps "

RUN_LINES = {
    "supply_run": ["Verdict:        possible\n", "Trust:          High (Discrete mode)",
                   "Budget:         10 (from `fuel`, the largest initial amount among the resources actions charge)",
                   "shrinks as B\u00b7(1 \u2212 t/H) over the horizon H=6: 10 at t=0, 5 at t=3, 0 at t=6",
                   " 0       18             4  narrowing", " 6        1             1  safe",
                   "Point of no return:      none", "Final goal count:        4 (goal_omega)", "Alerts: none"],
    "two_resources": ["Verdict:        possible\n", " 0       29            19  narrowing",
                      "limits the costs of `fuel`\n",
                      "[critical] RESOURCE_DEPLETION_RISK: Resource `money` may deplete"],
    "multi_agent": ["Verdict:        possible\n", " 0       20            10  narrowing",
                    "[warning] RESOURCE_DEPLETION_RISK"],
    "state_cap": ["Verdict:        possible \u2014 but futures reach 0 at t=12" + SCALED,
                  "Trust:          Medium (Symbolic mode, approximate)", "[warning] CAPACITY_OVERFLOW",
                  "[info] SYMBOLIC_MODE_ACTIVE", " 0    33975         12741  narrowing", SCALING_NOTE + "50000 states",
                  "Point of no return:      t=12 (from the scaled counts)", "Goal futures at t=0:     12741",
                  "Final goal count:        33975 (goal_omega)"],
    "route_choice": ["Verdict:        possible\n", " 0       44            16  narrowing",
                     "Goal futures at t=0:     16", "Alerts: none"],
    "lost_goal": ["Verdict:        possible \u2014 but goal futures reach 0 at t=7 and futures at t=12" + SCALED,
                  "Point of no return:      t=12 (from the scaled counts)", "Goal point of no return: none",
                  "Goal futures reach 0:    t=7 (scaled counts record none)", SCALING_NOTE + "1681 states",
                  " 7      135             0  goal_collapse", "12        0             0  collapsed"],
}


@pytest.mark.parametrize("name", sorted(RUN_LINES))
def test_run_prints_the_summary_of_each_example(name):
    done = cli("run", "--example", name)
    assert done.returncode == 0, done.stderr
    for line in RUN_LINES[name] + ["Recommendation: ", "Headline:     ", "Intervention: "]:
        assert line in done.stdout, (line, done.stdout)
    assert "[PERF]" not in done.stderr
    assert done.stdout.startswith(json.loads(qt.example_scenario(name))["metadata"]["name"] + "\n")


def test_every_example_has_a_summary_case():
    assert {e.name for e in qt.list_examples()} == set(RUN_LINES)


def test_run_json_prints_the_report_text_itself_and_stdin_reads_the_scenario():
    text = qt.example_scenario("supply_run")
    done = cli("run", "-", "--json", "--budget", "8", stdin=text)
    assert done.returncode == 0, done.stderr
    assert done.stdout == quiet_simulate(text, 8) + "\n"
    assert json.loads(done.stdout)["timeline"][0]["future_width"] < 18


@pytest.mark.parametrize("extra_env", [{}, {"QUORLIN_DIAGNOSTICS": "1"}, {"QUORLIN_DIAGNOSTICS": "0"}])
def test_perf_lines_only_with_verbose(extra_env):
    quiet = cli("run", "--example", "supply_run", env=extra_env)
    loud = cli("run", "--example", "supply_run", "--verbose", env=extra_env)
    assert quiet.returncode == loud.returncode == 0
    assert "[PERF]" not in quiet.stderr + quiet.stdout
    assert "[PERF] compile:" in loud.stderr and "[PERF]" not in loud.stdout
    assert quiet.stdout == loud.stdout


BAD_INPUTS = [
    # (arguments, standard input, exit status, text expected on stderr)
    (["run", "no/such/file.json"], None, 2, "cannot read no/such/file.json"),
    (["run"], None, 2, "give a SCENARIO"),
    (["run", "x.json", "--example", "supply_run"], None, 2, "not both"),
    (["run", "--example", "nope"], None, 2, "known: lost_goal, multi_agent, route_choice, state_cap, supply_run, two_resources"),
    (["run", "--example", "supply_run", "--budget", "lots"], None, 2, "invalid float value"),
    (["run", "--example", "supply_run", "--budget", "nan"], None, 2, "--budget must be a number"),
    (["frobnicate"], None, 2, "invalid choice"),
    ([], None, 2, "required"),
    (["run", "-"], '{"version": "1.0",', 3, "Invalid schema: EOF while parsing a value at line 1 column 18"),
    (["run", "-"], scenario(**{"variables.v%d" % i: {"type": "int", "initial": 0, "discretization": 1}
                               for i in range(4)}), 3, "Local Mode Violation: Max 5 variables"),
    (["run", "-"], scenario(**{"time.horizon": 13}), 3, "Local Mode Violation: Max 12 horizon"),
    (["run", "-", "--json"], scenario(**{"variables.battery.max": 0}), 3,
     "Schema error: Variable 'battery': min (0) must be < max (0)"),
    (["run", "-"], scenario(**{"actions.1.cost": {"fuel": -1}}), 3, "System algebra violation detected"),
    (["report", "-", "-o", "out.html"], "[", 3, "Invalid schema: "),
    (["report", "--example", "supply_run", "-o", "no/such/dir/out.html"], None, 2, "cannot write no/such/dir"),
    (["check", "missing.json"], None, 2, "cannot read missing.json"),
]


@pytest.mark.parametrize("args,stdin,status,message", BAD_INPUTS, ids=[c[3][:40] for c in BAD_INPUTS])
def test_bad_inputs_exit_with_their_status(args, stdin, status, message, tmp_path):
    done = cli(*args, stdin=stdin, cwd=str(tmp_path))
    assert done.returncode == status, (done.stdout, done.stderr)
    assert message in done.stderr, done.stderr
    assert "Traceback" not in done.stderr
    if args[:1] == ["report"]:
        assert not (tmp_path / "out.html").exists()


@pytest.mark.parametrize("changes,status,shown,hidden", [
    ({"variables.battery.discretization": 0}, 3, "The engine refused the scenario: nothing was analysed.",
     "Point of no return"),
    ({"actions.0.preconditions": ["batery > 0"]}, 0, "Timeline: none (no reachable state meets the goal",
     "futures  goal futures"),
])
def test_run_explains_a_report_without_timeline(changes, status, shown, hidden):
    done = cli("run", "-", stdin=scenario(**changes))
    assert done.returncode == status
    assert shown in done.stdout and hidden not in done.stdout
    if status == 3:  # the refusal's message once, on standard error
        message = "Schema error: Variable 'battery': discretization must be > 0"
        assert message not in done.stdout and done.stderr.count("discretization") == 1, done.stderr


@pytest.mark.parametrize("command", ["run", "check"])
def test_a_missing_extension_module_is_one_line_not_a_traceback(command, tmp_path):
    done = cli(command, "--example", "supply_run", env={"PYTHONPATH": PYTHON_DIR}, cwd=str(tmp_path))
    assert done.returncode == 1
    assert done.stderr == (f"quorlin {command}: the quorlin extension module cannot be imported: "
                           "No module named 'quorlin'\n")


def test_rejected_report_still_prints_the_report_with_json():
    done = cli("run", "-", "--json", stdin=scenario(**{"variables.battery.discretization": 0}))
    assert done.returncode == 3
    assert json.loads(done.stdout)["verdict"] == "invalid_schema"


def test_report_writes_a_self_contained_page_and_the_chart(tmp_path):
    done = cli("report", "--example", "lost_goal", "-o", "r.html", "--svg", "c.svg", cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    page = (tmp_path / "r.html").read_text(encoding="utf-8")
    chart = (tmp_path / "c.svg").read_text(encoding="utf-8")
    assert page.startswith("<!DOCTYPE html>") and "<svg" in page and chart.startswith("<svg")
    for text in (page, chart):
        assert not re.search(r"<script|<link|@import|url\(|\b(src|href)\s*=", text, re.I)
        assert set(re.findall(r"https?://[^\s\"'<>]+", text)) == {"http://www.w3.org/2000/svg"}
    only_page = cli("report", "--example", "supply_run", "-o", "-")
    assert only_page.returncode == 0 and only_page.stdout.startswith("<!DOCTYPE html>")


def test_console_module_runs_under_the_oldest_python():
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = sorted(glob.glob(os.path.join(root, "versions", "3.8.*", "bin", "python3")))
    if not found:
        pytest.skip("no CPython 3.8 here")
    for args in (["run", "--example", "state_cap"], ["check", "--example", "two_resources", "--strict"]):
        done = cli(*args, python=found[-1])
        assert done.returncode == 0, done.stderr


# ---------------------------------------------------------------------------
# quorlin check: one case per rule (and more where a rule has several shapes).

CHECK_CASES = [
    # (rule, severity, changes to the supply run, JSON path, text in the message)
    ("unknown-key", "warning", {"actions.0.precondition": ["battery > 0"]}, "actions[0].precondition",
     "did you mean `preconditions`?"),
    ("unknown-key", "warning", {"resources.fuel.maximum": 3}, "resources.fuel.maximum", "did you mean `max`?"),
    ("condition-syntax", "warning", {"actions.0.preconditions": ["battery != 0"]}, "actions[0].preconditions[0]",
     "operator `!=`"),
    ("condition-syntax", "warning", {"actions.0.preconditions": ["battery > 0 || distance < 2"]},
     "actions[0].preconditions[0]", "does not parse"),
    ("condition-syntax", "warning", {"actions.0.preconditions": ["battery > low"]}, "actions[0].preconditions[0]",
     "`low` is not a number"),
    ("condition-syntax", "warning",
     {"transitions": [{"name": "drain", "type": "triggered", "priority": 0,
                       "condition": "battery > 0 && distance < 8", "effects": {}}]},
     "transitions[0].condition", "with `&&` it is always false"),
    ("condition-unknown-variable", "warning", {"actions.0.preconditions": ["distance < 9 && batery > 0"]},
     "actions[0].preconditions[0]", "`batery > 0` names `batery`, which is no variable, so it reads as 0; "
                                    "did you mean `battery`?"),
    ("trigger-without-condition", "warning",
     {"transitions": [{"name": "leak", "type": "triggered", "priority": 0,
                       "effects": {"battery": {"op": "decrement", "value": 1}}}]}, "transitions[0]", "never fires"),
    ("goal-unknown-variable", "warning",
     {"goal.conditions": [{"variable": "distanse", "operator": "gte", "value": 8}]}, "goal.conditions[0].variable",
     "did you mean `distance`?"),
    ("goal-without-conditions", "warning", {"goal.conditions": []}, "goal.conditions", "no conditions"),
    ("effect-unknown-variable", "warning", {"actions.1.effects": {"batery": {"op": "add", "value": 2}}},
     "actions[1].effects.batery", "is ignored; did you mean `battery`?"),
    ("effect-operand", "warning", {"actions.0.effects.distance": {"op": "add", "value": "speed"}},
     "actions[0].effects.distance.value", "operand `speed` is no variable"),
    ("effect-operand", "warning", {"actions.0.effects.distance": {"op": "affine", "value": "2; 1"}},
     "actions[0].effects.distance.value", "affine operand"),
    ("cost-unknown-resource", "warning", {"actions.1.cost": {"fule": 1}}, "actions[1].cost.fule",
     "did you mean `fuel`?"),
    ("cost-negative", "error", {"actions.1.cost": {"fuel": -1}}, "actions[1].cost.fuel", "negative cost -1"),
    ("constraint-unknown-variable", "warning", {"constraints.0.variable": "batt"}, "constraints[0].variable",
     "never applies"),
    ("variable-initial-out-of-bounds", "warning", {"variables.battery.initial": 99}, "variables.battery.initial",
     "initial 99 lies outside [0, 6]"),
    ("variable-bounds", "error", {"variables.battery.min": 4, "variables.battery.max": 4}, "variables.battery",
     "min (4) is not below max (4)"),
    ("variable-discretization", "error", {"variables.distance.discretization": 0},
     "variables.distance.discretization", "discretization 0 is not above 0"),
    ("resource-bounds", "error", {"resources.fuel.min": 10}, "resources.fuel", "min (10) is not below max (10)"),
    ("resource-initial-below-min", "error", {"resources.fuel.initial": -1}, "resources.fuel.initial",
     "initial -1 is below min 0"),
    ("resource-initial-above-max", "warning", {"resources.fuel.initial": 12}, "resources.fuel.initial",
     "initial 12 is above max 10"),
    ("action-window", "warning", {"actions.0.valid_from": 5, "actions.0.valid_until": 3}, "actions[0]",
     "`advance` is never available"),
    ("action-window", "warning", {"actions.1.valid_from": 7}, "actions[1].valid_from", "beyond the horizon 6"),
    ("transition-window", "warning",
     {"transitions": [{"name": "wear", "type": "recurring", "priority": 0, "valid_from": 4, "valid_until": 2,
                       "effects": {}}]}, "transitions[0]", "applied at every step"),
    ("duplicate-name", "warning", {"actions.1.name": "advance"}, "actions[1].name", "also the name of actions[0]"),
    ("budget-resource-mismatch", "warning",
     {"resources.cash": {"initial": 20, "min": 0, "max": 20}, "actions.1.cost": {"cash": 1}},
     "actions[0].cost.fuel", "`advance` is charged its `fuel` cost against a budget of 20 taken from `cash`"),
    ("cost-unlimited-resource", "note",
     {"resources.water": {"initial": 5, "min": 0, "max": 5}, "actions.1.cost": {"fuel": 1, "water": 2}},
     "actions[1].cost.water", "the budget never limits this `water` cost: the futures count charges "
                              "`recharge` in `fuel` only"),
    ("local-limits", "error", {"time.horizon": 13}, "time.horizon", "the hosted `evaluate` serves"),
    ("local-limits", "error", {"variables.v%d" % i: {"type": "int", "initial": 0, "min": 0, "max": 1,
                                                        "discretization": 1} for i in range(7)},
     "variables", "9 variables exceed the local limit of 5 and the engine's own limit of 8"),
]

FINDING = re.compile(r"^(?P<source>[^\s:]+):(?P<line>\d+):(?P<column>\d+): (?P<severity>error|warning|note)"
                     r"\[(?P<rule>[a-z-]+)\](?: (?P<path>\S+):)? (?P<message>.*)$")


def findings_of(output):
    return [m.groupdict() for m in map(FINDING.match, output.splitlines()) if m]


@pytest.mark.parametrize("rule,severity,changes,path,text", CHECK_CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CHECK_CASES)])
def test_check_flags_each_rule_at_its_path(rule, severity, changes, path, text):
    done = cli("check", "-", stdin=scenario(**changes))
    found = findings_of(done.stdout)
    assert [(f["rule"], f["severity"], f["path"]) for f in found] == [(rule, severity, path)], done.stdout
    assert text in found[0]["message"]
    assert done.returncode == (1 if severity == "error" else 0)


def test_every_rule_has_a_check_case():
    assert {r.id for r in qt.RULES} == {c[0] for c in CHECK_CASES} | {"reader-error", "byte-order-mark"}


def test_check_shows_the_reader_error_with_a_caret_under_its_column():
    text = json.dumps(SUPPLY, indent=2, ensure_ascii=False).replace('"Supply run"', '"Überland – run"')
    text = text.replace('"horizon": 6', '"horizon": }')
    done = cli("check", "-", stdin=text)
    assert done.returncode == 1
    lines = done.stdout.splitlines()
    (finding,) = findings_of(done.stdout)
    assert finding["rule"] == "reader-error" and finding["message"] == "expected value"
    assert lines[0].startswith(f"<stdin>:{finding['line']}:{finding['column']}: error[reader-error]")
    source = next(i for i, line in enumerate(lines) if line.rstrip().endswith('"horizon": }'))
    caret = lines[source + 1]
    assert caret.endswith("^") and lines[source][len(caret) - 1] == "}"
    assert lines[-1] == "1 error, 0 warnings"

    shifted = text.replace('"Überland – run"', '"Überland – run", "x": ]')
    done = cli("check", "-", stdin=shifted)
    line, caret = [l for l in done.stdout.splitlines() if l.startswith("  ")][:2]
    assert line[len(caret) - 1] == "]", done.stdout


SEQ_FORM = scenario(**{"resources.fuel": [10, 0, 10], "actions.1": ["recharge", {"fuel": 1},
                                                                     {"battery": ["add", 2]}, None, 0, None]})


@pytest.mark.parametrize("text", [qt.example_scenario(e.name) for e in qt.list_examples()] + [SEQ_FORM],
                         ids=[e.name for e in qt.list_examples()] + ["array-form-records"])
def test_check_passes_clean_scenarios_even_when_strict(text):
    done = cli("check", "--strict", "-", stdin=text)
    assert done.returncode == 0, done.stdout
    if "courier_service" in text:  # two budgets on purpose: the money costs are notes, not mistakes
        assert [(f["severity"], f["rule"], f["path"]) for f in findings_of(done.stdout)] == [
            ("note", "cost-unlimited-resource", "actions[0].cost.money"),
            ("note", "cost-unlimited-resource", "actions[2].cost.money")]
        assert done.stdout.endswith("\n0 errors, 0 warnings, 2 notes\n")
    else:
        assert done.stdout == "<stdin>: no problems found\n"


def test_strict_fails_on_warnings_only_and_the_issue_typos_are_all_flagged():
    typos = scenario(**{"actions.0.preconditions": ["batery > 0"], "actions.1.cost": {"fule": 1},
                        "actions.1.effects": {"battery": {"op": "add", "value": 2}, "charge": {"op": "add", "value": 1}},
                        "variables.battery.initial": 99})
    lenient, strict = cli("check", "-", stdin=typos), cli("check", "--strict", "-", stdin=typos)
    assert (lenient.returncode, strict.returncode) == (0, 1)
    assert {f["rule"] for f in findings_of(strict.stdout)} == {
        "condition-unknown-variable", "cost-unknown-resource", "effect-unknown-variable",
        "variable-initial-out-of-bounds"}
    assert strict.stdout.splitlines()[-1] == "0 errors, 4 warnings"
    # What the engine makes of the precondition typo: a confident report with nothing to warn.
    report = qt.load_report(quiet_simulate(scenario(**{"actions.0.preconditions": ["batery > 0"]})))
    assert (report.verdict, report.timeline, report.alerts) == ("useless_but_valid", [], [])


# ---------------------------------------------------------------------------
# The bundled examples show what they claim.


def _run(name):
    os.environ["QUORLIN_DIAGNOSTICS"] = "0"
    try:
        return qt.run_scenario(qt.example_scenario(name))
    finally:
        del os.environ["QUORLIN_DIAGNOSTICS"]


def test_examples_show_what_they_claim():
    supply = _run("supply_run")
    assert supply.verdict == "possible" and supply.timeline[0].future_width == 18

    two = _run("two_resources")
    assert two.pareto_analysis is not None and two.pareto_analysis.resource_order == ["fuel", "money"]
    assert not two.pareto_analysis.scalar_reducible
    assert len(two.pareto_analysis.reachable_states) != two.initial_futures

    agents = _run("multi_agent")
    assert agents.multi_agent_analysis is not None and agents.multi_agent_analysis.competitive is not None
    assert [r.agent_id for r in agents.multi_agent_analysis.reports] == ["ferry", "tanker", "blockade"]
    assert all(r.optionality_loss > 0 for r in agents.multi_agent_analysis.reports)

    capped = _run("state_cap")
    assert capped.calculation_mode == "Symbolic" and capped.capacity_overflow > 0
    assert "SYMBOLIC_MODE_ACTIVE" in [a.code for a in capped.alerts]

    lost = _run("lost_goal")
    goal_zero = [s.t for s in lost.timeline if s.goal_future_width == 0 and s.future_width > 0]
    assert goal_zero[0] == 7 and 0 < goal_zero[0] < lost.timeline[-1].t
    assert lost.timeline[6].goal_future_width > 0 and lost.point_of_no_return == 12


def test_examples_are_reachable_from_python():
    names = [e.name for e in qt.list_examples()]
    assert names == sorted(names) and "supply_run" in names
    assert all(e.description.endswith(".") for e in qt.list_examples())
    with open(qt.example_path("supply_run"), encoding="utf-8") as f:
        assert f.read() == qt.example_scenario("supply_run")
    # what list_examples returns is accepted wherever a name is
    assert [qt.example_scenario(e) for e in qt.list_examples()] == [qt.example_scenario(n) for n in names]
    with pytest.raises(KeyError, match="known: lost_goal"):
        qt.example_path("../supply_run")


# ---------------------------------------------------------------------------
# Typed report records.


def _unmapped(value, raw, path=""):
    """Members of the JSON that no dataclass field carries."""
    missing = []
    if dataclasses.is_dataclass(value):
        names = {f.name for f in dataclasses.fields(value)}
        for key, item in raw.items():
            if key not in names:
                missing.append(f"{path}.{key}")
            else:
                missing += _unmapped(getattr(value, key), item, f"{path}.{key}")
    elif isinstance(value, list):
        for i, (v, r) in enumerate(zip(value, raw)):
            missing += _unmapped(v, r, f"{path}[{i}]")
    return missing


WITH_THEOREM_INPUTS = scenario(theorem_inputs={
    "discovery_events": [{"time": 2, "new_states": ["s"], "new_edges": [{"from": "a", "to": "b", "cost": 1}]}],
    "composition_subsystems": [{"name": "a", "volume": 2, "thickness": 0.5, "kappa": 0.1},
                               {"name": "b", "volume": 3, "thickness": 0.25, "kappa": 0.2}]})


@pytest.mark.parametrize("name", sorted(RUN_LINES) + ["theorem inputs"])
def test_loaded_reports_carry_every_member(name):
    report = qt.load_report(quiet_simulate(WITH_THEOREM_INPUTS)) if name == "theorem inputs" else _run(name)
    assert _unmapped(report, report.raw) == []
    assert isinstance(report.timeline[0].future_width, int)
    assert isinstance(report.timeline[0].omega_abs, report_module.OmegaAbs)
    assert report.narrative is not None and isinstance(report.narrative.headline, str)
    assert json.loads(report.to_json()) == report.raw
    if name == "theorem inputs":
        assert report.dynamic_evolution.discovery_count == 1
        assert report.composition_analysis.subsystem_names == ["a", "b"]


def test_loader_maps_null_numbers_and_names_bad_members():
    raw = json.loads(quiet_simulate(qt.example_scenario("supply_run")))
    raw["timeline"][2]["kappa"] = None
    raw["dominance_frontier"]["best_cost"] = None
    report = qt.load_report(raw)
    assert math.isnan(report.timeline[2].kappa) and report.dominance_frontier.best_cost is None

    for mutate, message in [
        (lambda r: r["timeline"][1].__setitem__("future_width", "18"), r"timeline\[1\]\.future_width: expected a count"),
        (lambda r: r["timeline"][0].__setitem__("future_width", -1), r"timeline\[0\]\.future_width"),
        (lambda r: r["alerts"].append({"code": "X", "severity": "info"}), r"alerts\[0\]\.message: missing"),
        (lambda r: r.pop("verdict"), r"^verdict: missing"),
        (lambda r: r["narrative"]["pre_mortem"].__setitem__("dominant_variables", "distance"),
         r"narrative\.pre_mortem\.dominant_variables: expected an array"),
    ]:
        broken = copy.deepcopy(raw)
        mutate(broken)
        with pytest.raises(qt.ReportFormatError, match=message):
            qt.load_report(broken)
    with pytest.raises(ValueError, match="not JSON"):
        qt.load_report("{")


def test_refused_scenario_loads_as_a_rejected_report():
    report = qt.load_report(quiet_simulate(scenario(**{"variables.battery.max": 0})))
    assert report.rejected and report.timeline == [] and report.narrative is None
    assert "<svg" in report._repr_html_() and "No timeline" in report._repr_html_()


def test_package_type_checks_for_the_oldest_python():
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--python-version", "3.8",
                           "--ignore-missing-imports", "--no-incremental", os.path.join(PYTHON_DIR, "quorlin_tools")],
                          capture_output=True, text=True, timeout=300)
    if "No module named mypy" in done.stderr:
        pytest.skip("mypy is not installed for this interpreter")
    assert done.returncode == 0, done.stdout + done.stderr


# ---------------------------------------------------------------------------
# Running out of memory and Ctrl-C: one line each, with their own status

# The run of an address-space-capped command: the guard is lifted so that an
# allocation inside the engine fails. 1 500 moves that change nothing on a
# 250 x 200 grid need far more than the cap.
_CAPPED = """
import resource, sys
from quorlin_tools.cli import main
resource.setrlimit(resource.RLIMIT_AS, (800 << 20, 800 << 20))
sys.exit(main(sys.argv[1:]))
"""


def _wide_grid(jumps):
    """A 250 × 200 grid (the state cap) and `jumps` moves to its states in turn: from every state each
    leads to another state, an arc per state and move, seconds of work and gigabytes."""
    data = copy.deepcopy(SUPPLY)
    data["variables"] = {"x": {"type": "int", "initial": 0, "min": 0, "max": 249, "discretization": 1},
                         "y": {"type": "int", "initial": 0, "min": 0, "max": 199, "discretization": 1}}
    data["actions"] = ([{"name": "right", "cost": {}, "effects": {"x": {"op": "add", "value": 1}}},
                        {"name": "up", "cost": {}, "effects": {"y": {"op": "add", "value": 1}}}]
                       + [{"name": f"j{i}", "cost": {}, "effects": {"x": {"op": "set", "value": i % 250},
                                                                     "y": {"op": "set", "value": i // 250 % 200}}}
                          for i in range(jumps)])
    data["transitions"], data["constraints"] = [], []
    data["goal"] = {"type": "threshold", "conditions": [{"variable": "x", "operator": "gte", "value": 1}]}
    return json.dumps(data)


@pytest.mark.parametrize("command", ["run", "report"])
@pytest.mark.parametrize("case,env,python_code,needle", [
    ("the guard refuses", {"QUORLIN_LOCAL_MEMORY_LIMIT": str(1 << 20)}, None,
     "not enough memory: Local Mode Violation: this scenario needs about "),
    ("an allocation fails", {"QUORLIN_LOCAL_MEMORY_LIMIT": str(1 << 40)}, _CAPPED,
     "out of memory: the local run needed more memory than this machine gave it. Set QUORLIN_LOCAL_MEMORY_LIMIT"),
])
def test_running_out_of_memory_is_one_line_with_its_own_status(command, case, env, python_code, needle, tmp_path):
    text = _wide_grid(1500) if python_code else SUPPLY_TEXT
    args = [command, "-"] + (["-o", "out.html"] if command == "report" else [])
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, BUILD_DIR]), **env)
    if python_code:
        done = subprocess.run([sys.executable, "-c", python_code, *args], input=text, capture_output=True,
                              text=True, env=environment, cwd=str(tmp_path), timeout=300)
    else:
        done = cli(*args, stdin=text, env=env, cwd=str(tmp_path))
    assert done.returncode == 4, (done.stdout, done.stderr)
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"quorlin {command}: ") and needle in lines[0], done.stderr
    assert "evaluate()" in lines[0] and "QUORLIN_LOCAL_MEMORY_LIMIT" in lines[0]
    assert not (tmp_path / "out.html").exists()


SUPPLY_TEXT = json.dumps(SUPPLY)


def test_ctrl_c_ends_the_command_with_one_line():
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, BUILD_DIR]),
                       QUORLIN_LOCAL_MEMORY_LIMIT=str(1 << 40))
    proc = subprocess.Popen([sys.executable, "-m", "quorlin_tools", "run", "-"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment)
    try:
        proc.stdin.write(_wide_grid(1000))
        proc.stdin.close()
        proc.stdin = None  # communicate() must not flush it again
        time.sleep(2.0)  # the run takes far longer
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 130, err
    assert err == "quorlin run: interrupted\n"
