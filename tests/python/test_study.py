"""Studies: rows equal direct runs, definition errors, resume after Ctrl-C, a killed
worker, and the Dask path."""

import copy
import itertools
import json
import os
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

import quorlin
import quorlin_tools as qt
from quorlin_tools.cli import main as quorlin_main
from quorlin_tools.study import open_study

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.path.abspath(os.environ.get("QUORLIN_BUILD_DIR", os.path.join(ROOT, "build", "release")))
PYTHON_DIR = os.path.join(ROOT, "python")

OUTCOME = ["verdict", "calculation_mode", "trust_level", "initial_futures", "final_futures", "goal_omega",
           "point_of_no_return", "goal_point_of_no_return", "goal_reached_at", "critical_alerts",
           "warning_alerts", "error"]

# 90 points of about 30 ms each (the state cap is hit at every point): long enough to stop part-way.
SLOW = ["--example", "state_cap", "--vary", "goal.conditions[0].value=1:10", "--vary",
        "goal.conditions[1].value=1:9"]


def cli(*args, cwd, wait=True):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, BUILD_DIR]))
    env.pop("QUORLIN_DIAGNOSTICS", None)
    command = [sys.executable, "-m", "quorlin_tools", "study", *args]
    if not wait:
        return subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
    return subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=300)


def direct(text, budget=None):
    """The outcome columns as a direct simulate_local call gives them."""
    os.environ["QUORLIN_DIAGNOSTICS"] = "0"
    try:
        raw = quorlin.simulate_local(text, budget)
    except ValueError as exc:
        return dict.fromkeys(OUTCOME, None) | {"error": str(exc)}
    finally:
        del os.environ["QUORLIN_DIAGNOSTICS"]
    r = qt.load_report(raw)
    severities = [a.severity for a in r.alerts]
    return {"verdict": r.verdict, "calculation_mode": r.calculation_mode, "trust_level": r.trust_level,
            "initial_futures": r.timeline[0].future_width if r.timeline else None,
            "final_futures": r.timeline[-1].future_width if r.timeline else None,
            "goal_omega": r.goal_omega, "point_of_no_return": r.point_of_no_return,
            "goal_point_of_no_return": r.goal_point_of_no_return, "goal_reached_at": r.goal_reached_at,
            "critical_alerts": severities.count("critical"), "warning_alerts": severities.count("warning"),
            "error": r.recommendation if r.rejected else None}


def outcome(row):
    return {name: getattr(row, name) for name in OUTCOME}


def stored(db):
    """(point, every column but elapsed_ms) for each stored row, and the count of distinct points."""
    with sqlite3.connect(db) as connection:
        rows = connection.execute("SELECT * FROM points ORDER BY point").fetchall()
        distinct = connection.execute("SELECT count(DISTINCT point) FROM points").fetchone()[0]
    return [row[:-1] for row in rows], distinct


def test_rows_equal_direct_runs_including_refused_variants(tmp_path):
    # fuel -1 is below its min (the engine answers "invalid_schema"); horizon 13 is beyond the local limit
    # (simulate_local raises): both are rows with their error, never an abort.
    fuels, horizons = [-1, 4, 10], [6, 13]
    db = str(tmp_path / "supply.sqlite")
    study = qt.run_study(qt.example_scenario("supply_run"),
                         {"resources.fuel.initial": fuels, "time.horizon": "6,13"}, jobs=2, db=db)
    assert study.columns[:3] == ["point", "resources.fuel.initial", "time.horizon"]
    assert [(r.point, r.inputs) for r in study.rows] == [
        (i, {"resources.fuel.initial": f, "time.horizon": h})
        for i, (f, h) in enumerate(itertools.product(fuels, horizons))]
    base = json.loads(qt.example_scenario("supply_run"))
    for row in study.rows:
        variant = copy.deepcopy(base)
        variant["resources"]["fuel"]["initial"] = row.inputs["resources.fuel.initial"]
        variant["time"]["horizon"] = row.inputs["time.horizon"]
        assert outcome(row) == direct(json.dumps(variant)), row
        assert row.elapsed_ms >= 0
    errors = {(r.inputs["resources.fuel.initial"], r.inputs["time.horizon"]): r.error for r in study.rows}
    assert errors[(4, 13)].startswith("Local Mode Violation: Max 12 horizon")
    assert errors[(-1, 6)].startswith("Schema error")
    assert errors[(10, 6)] is None

    # The file holds the same rows, and `show --report` reproduces a point's report by hand.
    assert [r.as_dict() for r in open_study(db).rows] == [r.as_dict() for r in study.rows]
    shown = cli("show", db, "3", "--report", cwd=str(tmp_path))
    variant = copy.deepcopy(base)
    variant["resources"]["fuel"]["initial"], variant["time"]["horizon"] = 4, 13
    assert shown.returncode == 3 and "Max 12 horizon" in shown.stderr
    shown = cli("show", db, "4", "--report", cwd=str(tmp_path))
    variant["resources"]["fuel"]["initial"], variant["time"]["horizon"] = 10, 6
    os.environ["QUORLIN_DIAGNOSTICS"] = "0"
    try:
        assert shown.stdout.strip() == quorlin.simulate_local(json.dumps(variant))
    finally:
        del os.environ["QUORLIN_DIAGNOSTICS"]


BAD_VARY = [
    (["--vary", "resources.fule.initial=4:12"], "resources.fule.initial: the scenario has no 'fule' in resources"),
    (["--vary", "time.horizon=2.5,6"], "time.horizon: 2.5 does not fit here; it holds a whole number of 0 or more"),
    (["--vary", "constraints[0].mode=hard,firm"], "'firm' does not fit here; it holds one of hard, soft"),
    (["--vary", "actions[5].cost.fuel=1"], "actions[5].cost.fuel: the scenario has 2 items in actions"),
    (["--vary", "actions[0].cost.water=1,2"], "the scenario has no 'water' in actions[0].cost"),
    (["--vary", "resources.fuel=4"], "resources.fuel: names a record, not a single value"),
    (["--vary", "resources.fuel.initial=12:4"], "range '12:4' is empty"),
    (["--vary", "resources.fuel.initial=0:20:0"], "range '0:20:0' needs a step above 0"),
    (["--vary", "resources.fuel.initial=0:x"], "range '0:x' needs numbers"),
    (["--vary", "resources.fuel.initial=2.5..9"], "a continuous range 2.5..9 needs --design lhs"),
    (["--vary", "resources.fuel.initial=4,,6"], "has an empty item"),
    (["--vary", 'metadata.name="a,b'], "opens a quoted text it never closes"),
    (["--vary", "budget=4,4"], "budget: a value is given twice"),
    (["--vary", "resources.fuel.initial"], "write PATH=VALUES"),
    (["--vary", "resources..fuel=1"], "not a path"),
    (["--vary", "budget=1", "--vary", "budget=2"], "budget: varied twice"),
    (["--vary", "budget=1", "--budget", "3"], "varied and also given as --budget"),
    (["--vary", "budget=1..2", "--design", "lhs", "--samples", "0"], "the design is empty"),
    (["--vary", "budget=1:3", "--design", "cube"], "known designs are grid and lhs"),
    ([], "nothing varies"),
]


@pytest.mark.parametrize("arguments,message", BAD_VARY, ids=[" ".join(a) or "none" for a, _ in BAD_VARY])
def test_bad_definitions_are_usage_errors_naming_the_path(arguments, message, tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert quorlin_main(["study", "--example", "supply_run", *arguments]) == 2
    err = capsys.readouterr().err
    assert err.startswith("quorlin study: error: ") and message in err, err
    assert os.listdir(tmp_path) == []  # nothing ran, no study file


@pytest.mark.parametrize("written,values", [
    ('"a,b",c', ("a,b", "c")),
    (' "p,q" , r', ("p,q", "r")),
    ('"say \\"hi, there\\"",x', ('say "hi, there"', "x")),
    ('"a..b"', ("a..b",)),
    ('it"s,x', ('it"s', "x")),
])
def test_quoted_list_items_keep_their_commas(written, values, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert quorlin_main(["study", "--example", "supply_run", "--vary", f"metadata.name={written}", "--db",
                         "names.sqlite"]) == 0
    assert tuple(r.inputs["metadata.name"] for r in open_study("names.sqlite").rows) == values


def _wait_for_rows(db, process, at_least=1):
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with sqlite3.connect(db) as connection:
                if connection.execute("SELECT count(*) FROM points").fetchone()[0] >= at_least:
                    return
        except sqlite3.Error:
            pass
        time.sleep(0.05)
    raise AssertionError("the study stored no row in time")


def test_resume_after_ctrl_c_stores_every_point_once_with_the_same_rows(tmp_path):
    db = str(tmp_path / "interrupted.sqlite")
    process = cli(*SLOW, "-j", "2", "--db", db, cwd=str(tmp_path), wait=False)
    _wait_for_rows(db, process)
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=120)
    assert process.returncode == 130, err
    part, distinct = stored(db)
    assert len(part) == distinct and 0 < len(part) < 90
    assert f"{len(part)} of 90 points stored in {db}; run the same command to continue" in err

    again = cli(*SLOW, "-j", "2", "--db", db, cwd=str(tmp_path))
    assert again.returncode == 0, again.stderr
    assert f"90 of 90 points stored in {db}, {len(part)} from an earlier run" in again.stdout
    resumed, distinct = stored(db)
    assert distinct == 90 and set(part) <= set(resumed)  # rows stored before Ctrl-C are kept as they were

    # The uninterrupted run, its definition written as a study file: the same rows.
    definition = {"example": "state_cap", "vary": {"goal.conditions[0].value": "1:10",
                                                   "goal.conditions[1].value": list(range(1, 10))}}
    with open(os.path.join(ROOT, "docs", "schema", "study.schema.json"), encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema = pytest.importorskip("jsonschema")
    jsonschema.validate(definition, schema)
    (tmp_path / "study.json").write_text(json.dumps(definition))
    whole = cli("--file", "study.json", "-j", "2", cwd=str(tmp_path))
    assert whole.returncode == 0, whole.stderr
    assert stored(str(tmp_path / "state_cap.study.sqlite"))[0] == resumed

    # Another definition against the interrupted run's file is refused, naming the file.
    other = cli("--example", "state_cap", "--vary", "budget=1,2", "--db", db, cwd=str(tmp_path))
    assert other.returncode == 2
    assert f"{db} holds another study (grid of 90 points: goal.conditions[0].value=1:10" in other.stderr


def _descendants(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            for child in f.read().split():
                found.append(int(child))
                found.extend(_descendants(int(child)))
    return found


def test_a_killed_worker_loses_no_point_and_duplicates_none(tmp_path):
    db = str(tmp_path / "killed.sqlite")
    process = cli(*SLOW, "-j", "2", "--db", db, cwd=str(tmp_path), wait=False)
    _wait_for_rows(db, process)
    workers = _descendants(process.pid)
    assert workers, "no worker process found"
    os.kill(workers[0], signal.SIGKILL)
    out, err = process.communicate(timeout=300)
    assert process.returncode == 0, err
    assert "90 of 90 points stored" in out
    rows, distinct = stored(db)
    assert len(rows) == distinct == 90
    with sqlite3.connect(db) as connection:
        assert connection.execute("SELECT count(*) FROM points WHERE error IS NOT NULL").fetchone()[0] == 0


def test_dask_local_cluster_gives_the_rows_of_local_workers(tmp_path):
    pytest.importorskip("distributed", reason="Dask distributed (python3-distributed) is not installed")
    vary = {"resources.fuel.initial": "4:9", "budget": [4, 8], "time.horizon": [6, 13]}
    text = qt.example_scenario("supply_run")
    local = qt.run_study(text, vary, jobs=2)
    dask = qt.run_study(text, vary, jobs=2, dask="local", db=str(tmp_path / "dask.sqlite"))
    assert len(dask.rows) == 24
    assert [(r.point, r.inputs, outcome(r)) for r in dask.rows] == \
        [(r.point, r.inputs, outcome(r)) for r in local.rows]
