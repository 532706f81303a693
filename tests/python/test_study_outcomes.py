"""The outcome columns that answer the question asked (the goal within every
resource's own amount, when goal futures are lost, how the counts were
obtained, where the budget came from, the checks of each point, outcomes of
one's own) and the notes that keep a reader from misreading a study."""

import copy
import json
import sqlite3

import pytest

import quorlin_tools as qt
from quorlin_tools.cli import main as quorlin_main
from quorlin_tools.decisions import discovery as d
from quorlin_tools.decisions.notes import study_notes
from quorlin_tools.study import open_study
from quorlin_tools.study.outcomes import parse_report_path

# Two resources: drive and repair cost fuel, boat money and fuel, each sample 1 money. Reaching distance 8
# with two samples needs money 4 at the least (three drives, a repair, a drive, two samples).
FIELD = {
    "version": "1.0", "metadata": {"name": "Field survey"}, "time": {"type": "discrete", "horizon": 8},
    "resources": {"fuel": {"initial": 12, "min": 0, "max": 20}, "money": {"initial": 10, "min": 0, "max": 20}},
    "variables": {"distance": {"type": "int", "initial": 0, "min": 0, "max": 10, "discretization": 1},
                  "samples": {"type": "int", "initial": 0, "min": 0, "max": 4, "discretization": 1},
                  "health": {"type": "int", "initial": 3, "min": 0, "max": 4, "discretization": 1}},
    "actions": [
        {"name": "drive", "cost": {"fuel": 2, "money": 0},
         "effects": {"distance": {"op": "add", "value": 2}, "health": {"op": "decrement", "value": 1}},
         "preconditions": ["health > 0"]},
        {"name": "boat", "cost": {"fuel": 1, "money": 4}, "effects": {"distance": {"op": "add", "value": 3}},
         "preconditions": ["distance < 8"]},
        {"name": "sample", "cost": {"fuel": 0, "money": 1}, "effects": {"samples": {"op": "add", "value": 1}},
         "preconditions": ["distance >= 4"]},
        {"name": "repair", "cost": {"fuel": 1, "money": 2}, "effects": {"health": {"op": "add", "value": 2}}}],
    "transitions": [],
    "constraints": [{"type": "threshold", "mode": "hard", "variable": "health", "operator": "gte", "value": 0}],
    "goal": {"type": "threshold", "conditions": [{"variable": "distance", "operator": "gte", "value": 8},
                                                  {"variable": "samples", "operator": "gte", "value": 2}]},
}


def late_moves():
    """The field survey with every move opening at step 1: the first step's view holds no goal state."""
    doc = copy.deepcopy(FIELD)
    for action in doc["actions"]:
        action["valid_from"] = 1
    return doc


def study(scenario, vary, **options):
    return qt.run_study(scenario, vary, jobs=1, **options)


def by_point(result):
    return {row.point: row for row in result.rows}


def test_money_decides_the_goal_within_every_budget_while_the_verdict_follows_fuel():
    rows = study(FIELD, {"resources.money.initial": "0:8"}).rows
    assert [r.goal_in_every_budget for r in rows] == [False] * 4 + [True] * 5
    assert {r.verdict for r in rows} == {"possible"}, "the verdict follows the fuel budget alone"
    assert {(r.budget_used, r.budget_source, r.counts, r.horizon) for r in rows} == {(12.0, "fuel", "searched", 8)}
    assert not any(r.note for r in rows)


@pytest.mark.parametrize("fuel, budget, expected", [
    (0, 8, False),    # a rover with no fuel covers 8 km in a run given budget 8, but not within its fuel
    (8, 2, True),     # the given budget is too small; the fuel alone suffices
    (8, None, True),  # the budget comes from the fuel itself: the run answers
    (4, None, False),
])
def test_one_resource_reads_the_goal_count_of_a_run_within_its_own_amount(fuel, budget, expected):
    doc = json.loads(qt.example_scenario("supply_run"))
    doc["resources"]["fuel"]["initial"] = fuel
    row = study(doc, {"time.horizon": [doc["time"]["horizon"]]}, budget=budget).rows[0]
    assert row.goal_in_every_budget is expected
    assert row.budget_source == ("given" if budget is not None else "fuel")


def test_what_cannot_be_told_is_empty_with_its_reason_never_false():
    late = study(late_moves(), {"resources.money.initial": [10]}).rows[0]
    assert late.verdict == "useless_but_valid" and late.goal_lost_at == 0
    assert late.goal_in_every_budget is None and "ends before its timeline" in late.note
    no_resource = copy.deepcopy(FIELD)
    no_resource["resources"] = {}
    for action in no_resource["actions"]:
        action["cost"] = {}
    row = study(no_resource, {"time.horizon": [8]}).rows[0]
    assert row.goal_in_every_budget is None and row.note == "the scenario has no resource"
    assert (row.budget_used, row.budget_source) == (None, "none")


def test_scaled_counts_and_the_step_goal_futures_are_lost_match_the_single_run():
    row = study(qt.example_scenario("lost_goal"), {"time.horizon": [12]}).rows[0]
    report = qt.run_scenario(qt.example_scenario("lost_goal"))
    assert row.counts == "scaled"
    assert row.goal_lost_at == next(s.t for s in report.timeline if s.goal_future_width == 0) == 7


def test_own_outcomes_are_report_paths_stored_beside_the_columns(tmp_path, capsys):
    db = str(tmp_path / "s.sqlite")
    status = quorlin_main(["study", "--example", "supply_run", "--vary", "resources.fuel.initial=6,10",
                           "--outcome", "last=timeline[-1].future_width", "--outcome",
                           "goal=timeline[*].goal_future_width", "--outcome", "missing=nothing.here",
                           "--bad", "last < 2", "--db", db, "-j", "1"])
    assert status == 0
    result = open_study(db)
    rows = result.rows
    report = qt.run_scenario(result.scenario(1), result.budget(1))
    assert rows[1].outcomes["last"] == rows[1].final_futures
    assert json.loads(rows[1].outcomes["goal"]) == [s.goal_future_width for s in report.timeline]
    assert rows[1].outcomes["missing"] is None
    assert "Bad outcome (last < 2)" in capsys.readouterr().out


@pytest.mark.parametrize("argument, message", [
    ("last", "write NAME=PATH"),
    ("verdict=timeline[0].t", "already a column"),
    ("x=timeline[", "cannot read the path"),
    ("x=[0].t", "starts with a member"),
])
def test_bad_outcome_definitions_are_usage_errors(argument, message, tmp_path, capsys):
    status = quorlin_main(["study", "--example", "supply_run", "--vary", "budget=4", "--outcome", argument,
                           "--db", str(tmp_path / "s.sqlite")])
    assert status == 2 and message in capsys.readouterr().err
    assert not (tmp_path / "s.sqlite").exists()


def test_report_paths_walk_members_items_and_every_item():
    report = {"timeline": [{"t": 0, "w": 5}, {"t": 1, "w": 3}], "a": {"b": 1.5}}
    assert parse_report_path("timeline[-1].w")(report) == 3
    assert parse_report_path("timeline[*].w")(report) == "[5,3]"
    assert parse_report_path("a.b")(report) == 1.5
    assert parse_report_path("timeline[7].w")(report) is None


def test_the_default_bad_outcome_reads_the_new_columns():
    bad = d.default_bad()
    assert bad({"goal_in_every_budget": False, "goal_lost_at": None, "horizon": 8})
    assert bad({"goal_in_every_budget": True, "goal_lost_at": 3, "horizon": 8})
    assert not bad({"goal_in_every_budget": True, "goal_lost_at": 8, "horizon": 8})
    assert not bad({"goal_in_every_budget": None, "goal_lost_at": None, "horizon": 8})
    # rows of a study file of the first format keep the older reading
    assert bad({"verdict": "useless_but_valid", "goal_omega": 0})


# ---------------------------------------------------------------------------
# The notes.


def kinds(notes):
    return sorted((n.kind, n.subject) for n in notes)


def test_a_given_budget_over_a_varied_resource_is_named_and_fuel_still_matters():
    result = study(qt.example_scenario("supply_run"), {"resources.fuel.initial": "0:12:4", "budget": "2:12:5"})
    records = [r.as_dict() for r in result.rows]
    notes = study_notes(records, result.paths, None, "grid")
    assert ("budget-given", "resources.fuel.initial") in kinds(notes)
    scores = dict(result.discover().scores)
    assert scores["resources.fuel.initial"] > 0.1, "fuel decides goal_in_every_budget"


def test_mixed_budget_sources_and_the_checks_of_each_point_are_counted():
    result = study(FIELD, {"resources.fuel.initial": "1..12", "resources.money.initial": "1..14"},
                   design="lhs", samples=60, seed=3)
    records = [r.as_dict() for r in result.rows]
    notes = study_notes(records, result.paths, None, "lhs")
    from_money = [r for r in result.rows if r.budget_source == "money"]
    flagged = [r for r in result.rows if "budget-resource-mismatch" in (r.warning_rules or "")]
    assert from_money and flagged and {r.point for r in flagged} == {r.point for r in from_money}
    source = next(n for n in notes if n.kind == "budget-source")
    assert f"`money` on {len(from_money)} point" in source.text
    check = next(n for n in notes if n.kind == "check")
    assert (check.subject, check.points, check.example) == ("budget-resource-mismatch", len(flagged), flagged[0].point)
    assert all(r.warnings >= 1 for r in flagged)


def test_a_study_without_artefacts_has_no_note_and_a_silent_input_is_named():
    result = study(qt.example_scenario("supply_run"), {"budget": "4,6,8"})
    assert study_notes([r.as_dict() for r in result.rows], result.paths, None, "grid") == []
    silent = study(qt.example_scenario("supply_run"), {"budget": "4,8", "metadata.name": ["a", "b"]})
    notes = study_notes([r.as_dict() for r in silent.rows], silent.paths, None, "grid")
    assert kinds(notes) == [("no-effect", "metadata.name")]
    assert "no effect seen in this study" in notes[0].text


# ---------------------------------------------------------------------------
# PRIM figures over every point.


def test_every_box_is_measured_over_every_point_with_its_peeled_subset_apart():
    # Bad where x <= 2 (any y), and where y >= 8 with x >= 6; x, y on a 10 x 10 grid.
    rows = [{"point": i, "x": x, "y": y, "verdict": "possible", "bad": x <= 2 or (y >= 8 and x >= 6)}
            for i, (x, y) in enumerate((x, y) for x in range(10) for y in range(10))]
    found = d.discover(rows, ["x", "y"], lambda r: r["bad"])
    assert len(found.boxes) >= 2
    total_bad = sum(r["bad"] for r in rows)
    for box in found.boxes:
        inside = [r for r in rows if box.contains(r)]
        assert box.points == len(inside) and box.bad_points == sum(r["bad"] for r in inside)
        assert box.coverage == pytest.approx(box.bad_points / total_bad)
        assert box.density == pytest.approx(box.bad_points / box.points)
        assert all(0 <= r.significance <= 1 and 0 <= r.stability <= 1 for r in box.restrictions)
    second = found.boxes[1]
    assert second.peeled_points < len(rows), "the second box was found among the points the first left"
    picked = d.discover(rows, ["x", "y"], lambda r: r["bad"], box=0)
    assert picked.prim.picked and picked.boxes[0].points == len(rows)


@pytest.mark.parametrize("k, n, p, expected", [
    (3, 3, 0.5, 0.125), (0, 5, 0.3, 1.0), (1, 4, 0.0, 0.0), (2, 4, 0.5, 11 / 16), (6, 5, 0.5, 0.0)])
def test_binomial_tail(k, n, p, expected):
    assert d.binomial_tail(k, n, p) == pytest.approx(expected)


def test_a_file_of_the_first_format_is_read_but_not_resumed(tmp_path, capsys):
    db = str(tmp_path / "s.sqlite")
    args = ["study", "--example", "supply_run", "--vary", "budget=4,8", "--db", db, "-j", "1"]
    assert quorlin_main(args) == 0
    with sqlite3.connect(db) as connection:
        connection.execute("UPDATE study SET value = 'quorlin-study 1' WHERE key = 'format'")
    assert len(open_study(db).rows) == 2
    capsys.readouterr()
    assert quorlin_main(args) == 2
    assert "earlier version of quorlin" in capsys.readouterr().err


@pytest.mark.parametrize("vary", [
    {"resources.fuel.initial": [-1, 5, 30], "actions[0].cost.fuel": [-2, 1]},
    {"actions[2].preconditions[0]": ["distance >= 4", "distanse >= 4"], "time.horizon": [8, 40]},
    {"variables.health.initial": [3, 9], "goal.conditions[0].variable": ["distance", "distanc"]},
])
def test_checks_that_run_once_on_the_base_give_what_every_rule_run_per_point_gives(vary):
    from quorlin_tools.study.api import build_definition
    from quorlin_tools.study.rows import Checks, Point

    definition = build_definition(FIELD, vary)
    selective, everything = Checks(definition.scenario, definition.paths), Checks()
    fired = set()
    for index in range(definition.total):
        document, budget = definition.rewrite_document(definition.point(index))
        point = Point(document, json.dumps(document), budget)
        assert selective(point) == everything(point), definition.point(index)
        fired.add(everything(point)[1])
    assert len(fired) > 1, "the varied values make the checks differ"
