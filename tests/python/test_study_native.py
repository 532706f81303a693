"""The native path of studies against the full path: every column of every row the same (and of the
same type), on random scenarios and every bundled example with refused and invalid variants; the same
rows on one thread and on several; Ctrl-C stops a chunk."""

import json
import os
import random
import signal
import sys
import threading
import time

import pytest

import quorlin_tools as qt
from quorlin_tools.study import native
from quorlin_tools.study.api import build_definition
from quorlin_tools.study.rows import OUTCOME_COLUMNS, Checks, Point, run_point

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_builds_agree import random_scenario  # noqa: E402

pytestmark = pytest.mark.skipif(native.extension() is None, reason="the _quorlin_study extension is not built")

ELAPSED = OUTCOME_COLUMNS.index("elapsed_ms")


def full_rows(definition, points):
    """The rows as the full path gives them: the rewritten scenario as text, simulate_local, the decoded report."""
    checks = Checks(definition.scenario, definition.paths)
    rows = []
    for point in points:
        values = definition.point(point)
        document, budget = definition.rewrite_document(values)
        rows.append((point, values, run_point(Point(document, json.dumps(document, ensure_ascii=False), budget),
                                              checks)))
    return rows


def native_rows(definition, points, threads=2):
    runner = native.NativeRunner.make(definition, Checks(definition.scenario, definition.paths), [], threads)
    assert runner is not None
    return runner.rows(points), runner.counter


def comparable(rows):
    """Every column but elapsed_ms, each with its type (True and 1 differ)."""
    return [(point, values, [(type(v).__name__, v) for i, v in enumerate(outcome) if i != ELAPSED])
            for point, values, outcome in rows]


def assert_same_rows(definition, full_path_points=0):
    points = range(definition.total)
    rows, counter = native_rows(definition, points)
    assert comparable(rows) == comparable(full_rows(definition, points))
    assert all(isinstance(outcome[ELAPSED], float) and outcome[ELAPSED] >= 0 for _, _, outcome in rows)
    assert (counter.native, counter.full) == (definition.total - full_path_points, full_path_points)
    return rows


def _random_study(rng):
    """A random scenario (of the smaller ones) and a design over its parts, with refused and invalid variants."""
    while True:
        text, _ = random_scenario(rng)
        scenario = json.loads(text)
        if all(isinstance(v.get("max", 0), int) and v.get("max", 0) <= 11 for v in scenario["variables"].values()):
            break
    vary = {"time.horizon": [3, 13]}  # 13: beyond the local limit, refused before any report
    for name, resource in scenario["resources"].items():
        initial = resource["initial"]
        vary[f"resources.{name}.initial"] = [initial, -1] if initial != -1 else [initial]  # -1: invalid_schema
        break
    if scenario["actions"] and scenario["actions"][0]["effects"]:
        target = sorted(scenario["actions"][0]["effects"])[0]
        vary[f"actions[0].effects.{target}.value"] = [0.5, "2, 1"]
    vary[f"variables.{sorted(scenario['variables'])[0]}.initial"] = [1, "open"]
    vary["budget"] = [2, 40.5]
    return text, vary


def test_native_columns_equal_the_full_reports_on_random_scenarios():
    rng = random.Random(2)
    for _ in range(12):
        text, vary = _random_study(rng)
        assert_same_rows(build_definition(text, vary))


@pytest.mark.parametrize("name", [e.name for e in qt.list_examples() if e.name != "state_cap"])
def test_native_columns_equal_the_full_reports_on_the_examples(name):
    text = qt.example_scenario(name)
    scenario = json.loads(text)
    vary = {"time.horizon": [scenario["time"]["horizon"], 13], "budget": [0.5, 3, 1e9]}
    for resource in sorted(scenario.get("resources") or {}):
        vary[f"resources.{resource}.initial"] = [-1, scenario["resources"][resource]["initial"]]
    vary["metadata.name"] = ['a "quoted" Ω\n\tname', "plain"]
    rows = assert_same_rows(build_definition(text, vary))
    errors = {outcome[OUTCOME_COLUMNS.index("error")] or "" for _, _, outcome in rows}
    assert any(e.startswith("Local Mode Violation: Max 12 horizon") for e in errors)
    if scenario.get("resources"):
        verdicts = {outcome[0] for _, _, outcome in rows}
        assert "invalid_schema" in verdicts


def test_the_state_cap_example_and_the_memory_guard(monkeypatch):
    definition = build_definition(qt.example_scenario("state_cap"), {"budget": [5, 50]})
    assert_same_rows(definition)
    for limit, starts in (("1000", "Local Mode Violation: this scenario needs about"),
                          ("lots", "QUORLIN_LOCAL_MEMORY_LIMIT must be a whole number")):
        monkeypatch.setenv("QUORLIN_LOCAL_MEMORY_LIMIT", limit)
        rows = assert_same_rows(definition)
        assert all(outcome[OUTCOME_COLUMNS.index("error")].startswith(starts) for _, _, outcome in rows)


@pytest.mark.parametrize("scenario_change, vary, full_path_points", [
    # A key the scenario does not have yet is added at the end of its record, as json.dumps writes it.
    (None, {"actions[0].valid_from": [0, 2], "budget": [4]}, 0),
    # A scenario text that cannot be encoded (an unpaired surrogate): every point on the full path, refused.
    ({"metadata": {"name": "\ud800"}}, {"budget": [1, 2]}, 2),
])
def test_texts_built_around_the_holes(scenario_change, vary, full_path_points):
    scenario = json.loads(qt.example_scenario("supply_run"))
    scenario.update(scenario_change or {})
    assert_same_rows(build_definition(json.dumps(scenario), vary), full_path_points)


def test_a_refusal_of_the_reader_names_the_column_of_the_point_text():
    scenario = json.loads(qt.example_scenario("supply_run"))
    scenario["actions"][1]["effects"]["battery"]["value"] = [2]  # after the holes: its column moves with them
    definition = build_definition(json.dumps(scenario), {"metadata.name": ["a", "Ωmega, a longer name"],
                                                         "resources.fuel.initial": [3, 10]})
    rows = assert_same_rows(definition)
    errors = {outcome[OUTCOME_COLUMNS.index("error")] for _, _, outcome in rows}
    assert len(errors) == 4 and all(e.startswith("Invalid schema: ") and " column " in e for e in errors)


def test_a_chunk_on_several_threads_gives_the_rows_of_one_thread():
    definition = build_definition(qt.example_scenario("two_resources"),
                                  {"resources.fuel.initial": "0:20", "budget": "1:12"})
    points = range(definition.total)
    one, _ = native_rows(definition, points, threads=1)
    three, counter = native_rows(definition, points, threads=3)
    assert comparable(one) == comparable(three)
    assert counter.native == definition.total


def test_ctrl_c_stops_a_chunk_promptly():
    definition = build_definition(qt.example_scenario("state_cap"), {"budget": "1:400"})
    runner = native.NativeRunner.make(definition, Checks(definition.scenario, definition.paths), [], 2)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        runner.rows(range(definition.total))  # about 16 s of runs
    assert time.monotonic() - start < 2.0
    timer.join()
    # The extension is usable again afterwards.
    rows, _ = native_rows(definition, range(2))
    assert comparable(rows) == comparable(full_rows(definition, range(2)))
