"""Choices against uncertainties: the robustness metrics against a hand computation,
a route that is safe exactly while an uncertain cost stays low, the choice
definition's errors, and ranking again from a stored file without the engine."""

import contextlib
import hashlib
import io
import json
import os

import pytest

import quorlin
import quorlin_tools as qt
from quorlin_tools.cli import main as quorlin_main
from quorlin_tools.decisions import robust
from quorlin_tools.decisions.discovery import default_bad
from quorlin_tools.study import open_study

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COST = "actions[1].cost.fuel"


# ---------------------------------------------------------------------------
# The metrics on rows whose answer is worked out by hand.

# Ten cases x = 0..9. A keeps 10 everywhere; B is best where x <= 2 and fails from x = 8 on; C and D
# are the same choice twice (a tie), keeping 5 everywhere. The measured outcome is `m`.
MEASURED = {
    "A": [10] * 10,
    "B": [20, 12, 12, 8, 8, 8, 4, 4, 0, 0],
    "C": [5] * 10,
    "D": [5] * 10,
}


def synthetic():
    rows = []
    for choice, values in MEASURED.items():
        for x, m in enumerate(values):
            rows.append({"point": len(rows), "choice": choice, "x": x, "m": m, "error": None,
                         "fails": choice == "B" and x >= 8})
    return rows


BAD = robust.disc.BadOutcome("fails", lambda r: r["fails"])
M = robust.Measure("m")


def test_metrics_match_a_hand_computation():
    # Best per case: 20 at x=0, 12 at x=1..2, 10 from x=3. Regrets, sorted:
    #   A: 0 (x7), 2, 2, 10 -> largest 10, 90th percentile (9th of 10) 2
    #   B: 0, 0, 0, 2, 2, 2, 6, 6, 10, 10 -> 10 and 10
    #   C, D: 5 (x7), 7, 7, 15 -> 15 and 7
    ranked = robust.robustness(synthetic(), ["choice"], ["x"], BAD, M, "satisficing")
    figures = {r.label: (r.safe, r.cases, r.worst, r.worst_point, r.regret_max, r.regret_p90) for r in ranked}
    assert figures == {"A": (10, 10, 10, 0, 10, 2), "B": (8, 10, 0, 18, 10, 10),
                       "C": (10, 10, 5, 20, 15, 7), "D": (10, 10, 5, 30, 15, 7)}
    b = next(r for r in ranked if r.label == "B")
    # Wilson for 8 of 10: (p + z²/2n) / (1 + z²/n) -/+ z / (1 + z²/n) · sqrt(p(1-p)/n + z²/4n²)
    assert (b.share, b.share_low, b.share_high) == pytest.approx((0.8, 0.49016, 0.94332), abs=1e-5)
    assert (b.box.describe(), b.box.density, b.box.coverage) == ("x \u2265 8", 1.0, 1.0)
    assert b.worst_inputs == {"x": 8} and not b.steady and next(r for r in ranked if r.label == "A").steady

    # Satisficing: A, C and D are always safe; A's smaller regret breaks the tie on the share, C and D
    # stay in the order they came; B last. The leader and the runner-up are never apart case by case.
    assert [r.label for r in ranked] == ["A", "C", "D", "B"] and [r.rank for r in ranked] == [1, 2, 3, 4]
    assert ranked.margin == 0 and ranked.tied and ranked.paired == (0, 0, 1.0)
    assert "a tie on the share; the next figures decide the order" in ranked.summary
    # Regret: A and B share the largest regret 10; A's 90th percentile (2 against 10) decides.
    by_regret = robust.robustness(synthetic(), ["choice"], ["x"], BAD, M, "regret")
    assert [r.label for r in by_regret] == ["A", "B", "C", "D"] and by_regret.margin == 0
    # Worst case: 10, 5, 5, 0; the leader keeps 5 more than the runner-up.
    by_worst = robust.robustness(synthetic(), ["choice"], ["x"], BAD, M, "worst")
    assert [r.label for r in by_worst] == ["A", "C", "D", "B"] and by_worst.margin == 5
    # Two choices the same in every case: a tie on every figure, said in words.
    twins = robust.robustness([r for r in synthetic() if r["choice"] in "CD"], ["choice"], ["x"], BAD, M)
    assert twins.margin == 0 and "tied on every figure" in twins.summary
    assert [r.regret_max for r in twins] == [0, 0]
    # Lower is better: the same rows read as costs; the worst case is then the highest, B's 20.
    lower = robust.robustness(synthetic(), ["choice"], ["x"], BAD, robust.Measure("m", lower=True), "worst")
    assert [(r.label, r.worst) for r in lower] == [("C", 5), ("D", 5), ("A", 10), ("B", 20)]


def test_pairs_follow_the_cases_and_refused_rows_are_left_out():
    # The rows come in any order; B's point at x=1 is refused. A sampled design may repeat a case's values:
    # the n-th such row of one choice pairs with the n-th of the other.
    rows = [{"point": 5, "choice": "B", "x": 1, "m": None, "error": "Local Mode Violation", "fails": False},
            {"point": 0, "choice": "A", "x": 0, "m": 3, "error": None, "fails": False},
            {"point": 1, "choice": "A", "x": 1, "m": 3, "error": None, "fails": True},
            {"point": 2, "choice": "A", "x": 0, "m": 1, "error": None, "fails": True},
            {"point": 3, "choice": "B", "x": 0, "m": 4, "error": None, "fails": False},
            {"point": 4, "choice": "B", "x": 0, "m": 0, "error": None, "fails": True}]
    ranked = robust.robustness(rows, ["choice"], ["x"], BAD, M)
    a, b = sorted(ranked, key=lambda r: r.label)
    assert (a.cases, a.refused, a.safe, b.cases, b.refused, b.safe) == (3, 0, 1, 2, 1, 1)
    # case (x=0, first): A 3, B 4; case (x=0, second): A 1, B 0; case x=1: A alone (B refused).
    # A's regrets 1, 0, 0: the 90th percentile by nearest rank is the 3rd of 3
    assert (a.regret_max, a.regret_p90, b.regret_max) == (1, 1, 1)
    assert "1 refused point left out" in b.words


# ---------------------------------------------------------------------------
# A route that is safe exactly while the uncertain ferry price stays at 6 or below: two ferry trips
# (4 km each) reach the camp 8 km away on 12 fuel when 2·price <= 12.

CHOICES = {"actions": ["road", "ferry", "road+ferry"]}


@pytest.fixture(scope="module")
def routes(tmp_path_factory):
    folder = tmp_path_factory.mktemp("routes")
    definition = {"example": "route_choice", "choose": CHOICES, "vary": {COST: "1:8"}}
    jsonschema = pytest.importorskip("jsonschema")
    with open(os.path.join(ROOT, "docs", "schema", "study.schema.json"), encoding="utf-8") as f:
        jsonschema.validate(definition, json.load(f))
    (folder / "routes.json").write_text(json.dumps(definition))
    db = str(folder / "routes.sqlite")
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        assert quorlin_main(["study", "--file", str(folder / "routes.json"), "--db", db, "-j", "2"]) == 0
        # The same definition given on the command line is the same study: it resumes, with nothing left to run.
        assert quorlin_main(["study", "--example", "route_choice", "--choose", "actions=road,ferry,ferry+road",
                             "--vary", f"{COST}=1,2,3,4,5,6,7,8", "--db", db]) == 0
    ROUTES_RUN.append(out.getvalue())
    return db


ROUTES_RUN = []  # what the run printed


def test_the_ferry_is_safe_exactly_while_its_price_stays_low(routes):
    study = open_study(routes)
    assert (study.choice_paths, study.uncertain_paths, study.total) == (["actions"], [COST], 24)
    # The paired design: point c·8 + u is choice c at the u-th price, the same prices for every choice.
    assert [(r.inputs["actions"], r.inputs[COST]) for r in study.rows] == [
        (choice, price) for choice in CHOICES["actions"] for price in range(1, 9)]
    ferry = [r for r in study.rows if r.inputs["actions"] == "ferry"]
    bad = default_bad()
    assert [price for price, r in enumerate(ferry, 1) if not bad(r.as_dict())] == list(range(1, 7))
    # A row is the direct run of its rewritten scenario: the ferry choice has no road.
    text, budget = study.definition.rewrite(ferry[2].point)
    assert [a["name"] for a in json.loads(text)["actions"]] == ["ferry", "scout"]
    direct = qt.run_scenario(text, budget)
    assert ferry[2].outcomes["initial_goal_futures"] == direct.timeline[0].goal_future_width == 11
    assert ferry[7].outcomes["initial_goal_futures"] == 0  # the run ends before its timeline

    ranked = study.robustness()
    assert [(r.label, r.share) for r in ranked] == [("road+ferry", 1.0), ("road", 1.0), ("ferry", 0.75)]
    last = ranked[2]
    bound = next(b for b in last.box.bounds if b.restricted)
    assert (bound.input, bound.low, bound.restricted_low, bound.restricted_high) == (COST, 7, True, False)
    assert (last.worst, last.worst_inputs) == (0, {COST: 7})
    assert ranked[0].regret_max == 0 and ranked[1].regret_max == 12  # the cheap ferry beats the road by 12
    assert "  road+ferry ranks first, safe in 100 % of cases" in ROUTES_RUN[0]  # the run's end ranks the choices
    assert f"24 of 24 points stored in {routes}, 24 from an earlier run" in ROUTES_RUN[0]
    try:
        import pandas  # noqa: F401
    except ImportError:
        with pytest.raises(ImportError, match="^Robustness.to_pandas needs pandas"):
            ranked.to_pandas()
    else:
        assert list(ranked.to_pandas()["choice"]) == ["road+ferry", "road", "ferry"]


def test_ranking_again_from_the_file_runs_nothing_and_changes_nothing(routes, monkeypatch, capsys):
    def digest():
        return {name: hashlib.sha256(open(os.path.join(os.path.dirname(routes), name), "rb").read()).hexdigest()
                for name in sorted(os.listdir(os.path.dirname(routes)))}

    before = digest()

    def refuse(*args, **kwargs):
        raise AssertionError("the engine was called")

    monkeypatch.setattr(quorlin, "simulate_local", refuse)
    monkeypatch.setattr(quorlin, "QuorlinSession", refuse)
    capsys.readouterr()
    assert quorlin_main(["study", "report", routes, "--metric", "regret", "--bad", "initial_goal_futures < 9"]) == 0
    out = capsys.readouterr().out
    assert out.startswith("Choices of actions ranked by regret")
    # the regret reads the goal futures at t=0 whatever the bad outcome: 0 for both routes, 9 for the
    # ferry alone (at prices 7 and 8), 12 for the road alone (at prices 1 and 2)
    assert [line.split(":")[0].strip() for line in out.splitlines()[1:4]] == ["1. road+ferry", "2. ferry",
                                                                             "3. road"]
    assert "2. ferry: safe in 38 % of 8 cases" in out  # 9 or more goal futures only at prices 1 to 3
    assert digest() == before


def test_the_choice_table_and_map_draw_the_rows(routes):
    from html.parser import HTMLParser

    class Marks(HTMLParser):
        def __init__(self):
            super().__init__()
            self.found = []

        def handle_starttag(self, tag, attrs):
            attrs = dict(attrs)
            if {"choice-share", "choice-cell"} & set((attrs.get("class") or "").split()):
                self.found.append(attrs)

    study = open_study(routes)
    page = Marks()
    page.feed(study.to_html(metric="worst"))
    bars = [m for m in page.found if "choice-share" in m["class"]]
    cells = [m for m in page.found if "choice-cell" in m["class"]]
    assert [(b["data-choice"], float(b["data-share"])) for b in bars] == [
        ("road+ferry", 1.0), ("road", 1.0), ("ferry", 0.75)]
    bad = default_bad()
    by_point = {r.point: r for r in study.rows}
    assert len(cells) == 24
    for cell in cells:
        row = by_point[int(cell["data-point"])]
        assert (cell["data-choice"], float(cell["data-x"])) == (row.inputs["actions"], row.inputs[COST])
        assert cell["data-outcome"] == ("fails" if bad(row.as_dict()) else "safe")


# ---------------------------------------------------------------------------
# Definitions.

BAD_CHOICES = [
    (["--choose", "actions=road,boat"], "no action named 'boat'"),
    (["--choose", "actions=road,road+ferry,ferry+road"], "a set of actions is given twice"),
    (["--choose", f"{COST}=1,2"], f"{COST}: chosen and also varied"),
    (["--choose", "resources.fuel.initial=-1,12"], "--choose resources.fuel.initial=-1: initial -1 is below min 0"),
    (["--choose", "time.horizon=8,13"], "--choose time.horizon=13: horizon 13 exceeds the local limit"),
    (["--choose", "resources.fuel.initial=4..12"], "a choice takes a list of values"),
    (["--choose", "budget=4,8", "--budget", "6"], "budget: chosen and also given as --budget"),
    (["--vary", "budget=4,8", "--metric", "regret"], "--metric ranks the choices of a study with choices"),
    (["--choose", "budget=4,8", "--measure", "goal"], "--measure: unknown column 'goal'"),
    (["--choose", "budget=4,8", "--refine"], "--refine refines a grid of one or two inputs; it does not take"),
]


@pytest.mark.parametrize("arguments,message", BAD_CHOICES, ids=[" ".join(a) for a, _ in BAD_CHOICES])
def test_bad_choices_are_usage_errors_before_anything_runs(arguments, message, tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    vary = [] if "--vary" in arguments else ["--vary", f"{COST}=1:3"]
    assert quorlin_main(["study", "--example", "route_choice", *arguments, *vary]) == 2
    err = capsys.readouterr().err
    assert err.startswith("quorlin study: error: ") and message in err, err
    assert os.listdir(tmp_path) == []


def test_every_choice_meets_the_same_sampled_points():
    from quorlin_tools.study.api import build_definition

    d = build_definition(qt.example_scenario("route_choice"), {COST: "1..9", "time.horizon": "4:8"}, design="lhs",
                         samples=7, seed=3, choose=["budget=8,12", "actions=ferry,none"])
    sample = [d.uncertain.point(u) for u in range(7)]
    assert d.total == 28 and len(set(sample)) == 7
    assert [d.point(i) for i in range(d.total)] == [
        (budget, actions, *values) for budget in (8, 12) for actions in ("ferry", "none") for values in sample]
    document, budget = d.rewrite_document(d.point(23))  # budget 12, no ferry, the 3rd sampled point
    assert budget == 12 and [a["name"] for a in document["actions"]] == ["road", "scout"]
    assert (document["actions"][0]["cost"]["fuel"], document["time"]["horizon"]) == (2, sample[2][1])


def test_the_help_names_the_choices(capsys):
    with pytest.raises(SystemExit) as done:
        quorlin_main(["study", "--help"])
    assert done.value.code == 0
    out = capsys.readouterr().out
    assert "--choose PATH=VALUES" in out and "--metric {satisficing,regret,worst}" in out
