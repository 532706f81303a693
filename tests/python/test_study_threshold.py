"""Thresholds by bisection and grids by refinement: the answers equal those of the full grid, with the
run counts promised, "not monotone" where the outcome turns twice, and a refinement that resumes after
Ctrl-C."""

import copy
import csv
import io
import json
import os
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

import quorlin_tools as qt
from quorlin_tools.decisions import monotone
from quorlin_tools.decisions.discovery import default_bad
from quorlin_tools.decisions.refine import BAD, GOOD, run_refinement
from quorlin_tools.decisions.threshold import Verdict, most_runs
from quorlin_tools.study import open_study
from quorlin_tools.study.adaptive import replay_refinement

from test_study import cli

SUPPLY = json.loads(qt.example_scenario("supply_run"))

# The goal is met between 8 and 14 km: an advance of 2 to 14 km gets there, 0 or 1 km do not (the fuel
# runs out first) and 15 km or more overshoot, so the outcome turns twice along the advance.
WINDOW = copy.deepcopy(SUPPLY)
WINDOW["variables"]["distance"]["max"] = 40
WINDOW["goal"]["conditions"].append({"variable": "distance", "operator": "lte", "value": 14})

# (id, scenario, searched input, options, answer, bracketing pair, method, switches as (before, after, starts))
FAMILIES = [
    ("fuel amount", SUPPLY, "resources.fuel.initial=0:20", {}, 8, (7, 8), "bisection", [(7, 8, False)]),
    ("budget, 1000 values", SUPPLY, "budget=0:999", {}, 8, (7, 8), "bisection", [(7, 8, False)]),
    ("money via the goal within every budget", json.loads(qt.example_scenario("two_resources")),
     "resources.money.initial=0:8", {}, 4, (3, 4), "bisection", [(3, 4, False)]),
    ("a cost, more is worse", SUPPLY, "actions[0].cost.fuel=0:8", {"largest": True}, 2, (2, 3), "probed",
     [(2, 3, True)]),
    ("a cost, asking where the bad outcome stops", SUPPLY, "actions[0].cost.fuel=0:8", {}, None, None, "probed",
     [(2, 3, True)]),
    ("an effect with two switches", WINDOW, "actions[0].effects.distance.value=0:30", {}, 2, (1, 2), "swept",
     [(1, 2, False), (14, 15, True)]),
    ("the same, largest", WINDOW, "actions[0].effects.distance.value=0:30", {"largest": True}, 14, (14, 15),
     "swept", [(1, 2, False), (14, 15, True)]),
]


def sweep(scenario, vary, **options):
    """Whether the bad outcome holds at each value, from every run of a grid."""
    study = qt.run_study(scenario, [vary], jobs=2, **options)
    bad = default_bad()
    return {row.inputs[vary.split("=")[0]]: bad(row.as_dict()) for row in study.rows}


@pytest.mark.parametrize("name,scenario,vary,options,answer,pair,method,switches", FAMILIES,
                         ids=[f[0] for f in FAMILIES])
def test_thresholds_on_families_with_known_switches(name, scenario, vary, options, answer, pair, method,
                                                    switches, tmp_path):
    db = str(tmp_path / "t.sqlite")
    found = qt.find_threshold(scenario, [vary], jobs=2, db=db, **options)
    entry = found[0]
    assert (entry.value, entry.pair, entry.result.method) == (answer, pair, method)
    assert [(a, b, starts) for a, b, starts, _ in entry.switches()] == switches
    assert entry.result.not_monotone == (len(switches) > 1)
    assert entry.result.proven == (method == "bisection")
    n = len(found.definition.vary[0].values)
    if method == "bisection":
        assert entry.runs <= most_runs(n) and (n < 1000 or entry.runs <= 12)
    # Every run is a row of the study file at its grid point, and agrees with a sweep (of the first 31
    # values where there are many, which hold the switch).
    path = vary.split("=")[0]
    full = sweep(scenario, vary if n <= 50 else f"{path}=0:30")
    if n > 50:
        assert answer == min(v for v in full if not full[v])
    stored = {row.point: row for row in open_study(db).rows}
    assert sorted(stored) == sorted(entry.point_of(i) for i in entry.result.runs)
    for i, verdict in entry.result.verdicts.items():
        value = entry.values[i]
        assert stored[entry.point_of(i)].inputs[path] == value
        assert value not in full or verdict.bad == full[value], value
    if method == "swept":  # every switch of the full sweep was found, exactly
        values = sorted(full)
        turns = [(a, b) for a, b in zip(values, values[1:]) if full[a] != full[b]]
        assert [(a, b) for a, b, _, exact in entry.switches() if exact] == turns


def test_threshold_curve_and_the_command_line(tmp_path):
    scenario = qt.example_scenario("two_resources")
    (tmp_path / "two.json").write_text(scenario, encoding="utf-8")
    args = ["two.json", "--vary", "resources.money.initial=0:8", "--vary", "resources.fuel.initial=0,2,4,8",
            "-j", "2", "-o", "curve.html"]
    done = subprocess.run([*cli_command("threshold"), *args], cwd=tmp_path, capture_output=True, text=True,
                          env=cli_env(), timeout=300)
    assert done.returncode == 0, done.stderr
    grid = qt.run_study(scenario, {"resources.fuel.initial": "0,2,4,8", "resources.money.initial": "0:8"}, jobs=2)
    bad = default_bad()
    for fuel in (0, 2, 4, 8):
        row = [bad(r.as_dict()) for r in grid.rows if r.inputs["resources.fuel.initial"] == fuel]
        first_good = next((m for m, b in enumerate(row) if not b and m and row[m - 1]), None)
        block = done.stdout.split(f"resources.fuel.initial={fuel}:\n", 1)[1]
        line = block.splitlines()[0]
        if first_good is None:
            assert "no threshold" in line or "never stops" in line, line
        else:
            assert line.strip() == (f"the bad outcome stops at resources.money.initial = {first_good} "
                                    f"(bad at {first_good - 1}, good at {first_good})")
            assert "quorlin study show two.threshold.sqlite" in block
    page = (tmp_path / "curve.html").read_text(encoding="utf-8")
    assert page.count('data-pair="1"') >= 2 and "<script" not in page and 'class="curve"' in page

    again = subprocess.run([*cli_command("threshold"), *args[:-2]], cwd=tmp_path, capture_output=True, text=True,
                           env=cli_env(), timeout=300)
    assert again.returncode == 0 and "read from the study file" in again.stdout
    runs = int(again.stdout.splitlines()[-1].split()[0])
    assert again.stdout.splitlines()[-1].startswith(f"{runs} runs ({runs} read from the study file)")

    shown = cli("show", "two.threshold.sqlite", "3", cwd=str(tmp_path))
    assert shown.returncode == 0 and json.loads(shown.stdout)["resources"]["money"]["initial"] == 0


def cli_env():
    from test_study import BUILD_DIR, PYTHON_DIR

    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, BUILD_DIR]))
    env.pop("QUORLIN_DIAGNOSTICS", None)
    return env


def cli_command(sub):
    return [sys.executable, "-m", "quorlin_tools", sub]


USAGE = [
    (["--example", "supply_run", "--vary", "budget=8,4,6"], "needs numbers in ascending order"),
    (["--example", "supply_run", "--vary", "budget=0..10"], "needs --tol T"),
    (["--example", "supply_run", "--vary", "budget=0:10", "--tol", "0.5"], "--tol applies to a continuous range"),
    (["--example", "supply_run", "--vary", "budget=0:10", "--bad", "fuel < 3"], "--bad: unknown column 'fuel'"),
    (["--example", "supply_run"], "give the searched input"),
]


@pytest.mark.parametrize("args,message", USAGE, ids=[m for _, m in USAGE])
def test_threshold_usage_errors_name_what_is_wrong(args, message, tmp_path):
    done = subprocess.run([*cli_command("threshold"), *args], cwd=tmp_path, capture_output=True, text=True,
                          env=cli_env(), timeout=120)
    assert done.returncode == 2 and message in done.stderr and "Traceback" not in done.stderr, done.stderr
    assert not list(tmp_path.iterdir())


def test_a_continuous_range_is_searched_to_the_tolerance():
    found = qt.find_threshold(SUPPLY, ["budget=0..20"], tol=0.25, jobs=1)
    low, high = found[0].pair
    assert low < 8 <= high and high - low <= 0.25 and found[0].result.proven


# ---------------------------------------------------------------------------
# Refinement


REFINED = [
    ("monotone inputs", SUPPLY, {"resources.fuel.initial": "0:49", "budget": "0:12.25:0.25"}, {}, True),
    ("an effect and a cost", WINDOW, {"actions[0].effects.distance.value": "1:50", "actions[0].cost.fuel": "0.1:5:0.1"},
     {}, False),
]


@pytest.mark.parametrize("name,scenario,vary,options,exact", REFINED, ids=[r[0] for r in REFINED])
def test_refinement_gives_the_full_grids_verdict_at_every_point(name, scenario, vary, options, exact, tmp_path):
    # Both the refinement and the full grid run in a `quorlin study` process of their own.
    rows = grid_rows(scenario, vary, tmp_path, **options)
    db = str(tmp_path / "r.sqlite")
    done = cli(str(tmp_path / "grid.json"), *(f"--vary={p}={v}" for p, v in vary.items()), "--refine", "-j", "2",
               "--db", db, *(["--budget", str(options["budget"])] if "budget" in options else []),
               cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    refined = replay_refinement(open_study(db))
    assert f"{refined.runs} runs of {refined.total} points" in done.stdout
    bad = default_bad()
    assert [refined.bad_at(row.point) for row in rows] == [bad(row.as_dict()) for row in rows]
    assert refined.result.monotone == exact
    hows = {refined.how(p) for p in range(refined.total)}
    assert hows == ({"run", "inferred"} if exact else {"run", "sampled"})
    assert refined.runs < refined.total / (4 if exact else 2)
    # Every run is a row, equal to the grid's row for that point.
    stored = open_study(db).rows
    assert len(stored) == refined.runs
    by_point = {row.point: row for row in rows}
    assert all(row.same_outcome(by_point[row.point]) for row in stored)

    exported = cli("export", db, "--csv", "-", cwd=str(tmp_path))
    table = list(csv.DictReader(io.StringIO(exported.stdout)))
    assert len(table) == refined.total and list(table[0])[-2:] == ["how", "bad"]
    assert [(r["how"], r["bad"]) for r in table] == [
        (refined.how(p), "true" if refined.bad_at(p) else "false") for p in range(refined.total)]
    assert all((r["verdict"] == "") == (r["how"] != "run") for r in table)

    page = open_study(db).to_html()
    assert 'class="chart refinement"' in page and 'data-outcome="boundary"' in page
    assert ("exact: every input is monotone" in page) == exact and ("sampled, not proven" in page) != exact


def grid_rows(scenario, vary, folder, budget=None):
    """The rows of the full grid, run by `quorlin study` in a process of its own (so that the test's check of
    every report against the schema does not run in its workers)."""
    source = folder / "grid.json"
    source.write_text(scenario if isinstance(scenario, str) else json.dumps(scenario), encoding="utf-8")
    args = [str(source), *(f"--vary={path}={values}" for path, values in vary.items()), "-j", "2", "--db",
            str(folder / "grid.sqlite")]
    done = cli(*args, *(["--budget", str(budget)] if budget is not None else []), cwd=str(folder))
    assert done.returncode == 0, done.stderr
    return open_study(str(folder / "grid.sqlite")).rows


def _synthetic(nx, ny, bad_at, turns=None, verify=2):
    return run_refinement(nx, ny, lambda ks: {k: Verdict(bad_at(*divmod(k, ny))) for k in ks}, turns, verify)


SHAPES = [
    ("diagonal, monotone", lambda i, j: i + j < 40, (monotone.FALLS, monotone.FALLS), True),
    ("turned the other way on one input", lambda i, j: i - j > 5, (monotone.RISES, monotone.FALLS), True),
    ("a disc", lambda i, j: (i - 25) ** 2 + (j - 25) ** 2 < 150, None, False),
    ("a strip along one input", lambda i, j: 10 <= j < 13, None, False),
    ("the table contradicted: probed instead", lambda i, j: i + j > 40, (monotone.FALLS, monotone.FALLS), False),
]


@pytest.mark.parametrize("name,bad_at,turns,exact", SHAPES, ids=[s[0] for s in SHAPES])
def test_refinement_on_synthetic_shapes(name, bad_at, turns, exact):
    result = _synthetic(50, 50, bad_at, turns)
    assert [result.outcome[k] for k in range(2500)] == [BAD if bad_at(*divmod(k, 50)) else GOOD
                                                         for k in range(2500)]
    assert result.monotone == exact
    one = _synthetic(50, 1, lambda i, j: bad_at(i, 20), (turns[0],) if turns else None)
    assert [one.outcome[k] for k in range(50)] == [BAD if bad_at(i, 20) else GOOD for i in range(50)]


BAD_DIRECTIONS = [
    (None, monotone.FALLS),
    ("goal_omega < 3 or final_futures <= 10", monotone.FALLS),
    ("not (goal_in_every_budget == true)", monotone.FALLS),
    ("goal_lost_at == null", monotone.RISES),
    ("goal_omega < 3 or goal_omega > 8", None),
    ("goal_lost_at > 2", None),
    ("verdict == 'possible'", None),
]


@pytest.mark.parametrize("expr,turn", BAD_DIRECTIONS, ids=[str(e) for e, _ in BAD_DIRECTIONS])
def test_the_monotone_table_reads_the_direction_of_a_bad_outcome(expr, turn):
    assert monotone.outcome_direction(expr) == turn
    assert monotone.direction("resources.fuel.initial", expr)[0] == turn
    assert monotone.direction("actions[0].cost.fuel", expr)[0] is None


def test_a_refinement_stopped_by_ctrl_c_resumes_to_the_same_verdicts(tmp_path):
    # About 30 ms a point (the state cap is hit at every point): slow enough to stop part-way.
    args = ["study", "--example", "state_cap", "--vary", "goal.conditions[0].value=1:10", "--vary",
            "goal.conditions[1].value=1:9", "--refine", "-j", "2", "--db", "r.sqlite"]
    env = cli_env()
    process = subprocess.Popen([sys.executable, "-m", "quorlin_tools", *args], cwd=tmp_path, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    db = tmp_path / "r.sqlite"
    (tmp_path / "grid").mkdir()
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with sqlite3.connect(str(db)) as connection:
                if connection.execute("SELECT count(*) FROM points").fetchone()[0] >= 4:
                    break
        except sqlite3.Error:
            pass
        time.sleep(0.05)
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=120)
    if process.returncode == 0:
        pytest.skip("the refinement finished before it could be stopped")
    assert process.returncode == 130 and "run the same command to continue" in err, err
    stopped = len(open_study(str(db)).rows)
    resumed = subprocess.run([sys.executable, "-m", "quorlin_tools", *args], cwd=tmp_path, env=env,
                             capture_output=True, text=True, timeout=300)
    assert resumed.returncode == 0, resumed.stderr
    assert f", {stopped} from an earlier run" in resumed.stdout
    exported = list(csv.DictReader(io.StringIO(cli("export", "r.sqlite", "--csv", "-", cwd=str(tmp_path)).stdout)))
    rows = grid_rows(qt.example_scenario("state_cap"), {"goal.conditions[0].value": "1:10",
                                                        "goal.conditions[1].value": "1:9"}, tmp_path / "grid")
    bad = default_bad()
    assert [r["bad"] == "true" for r in exported] == [bad(row.as_dict()) for row in rows]
    assert sum(r["how"] == "run" for r in exported) == len(open_study(str(db)).rows)
