"""Scenario discovery on rows whose answer is known: the bad-outcome
expressions, PRIM boxes with their coverage and density, the input scores and
the thresholds along one input."""

import random
import re

import pytest

from quorlin_tools.decisions import discovery as d

NAMES = ["x", "y"]


def synthetic_rows(noise=0.0, continuous=False, seed=7, repeats=20):
    """x and y on 0..9 (a grid, or uniform over [0, 10)), bad exactly when
    x < 3 and y > 5; ``noise`` flips that share of the labels."""
    rng = random.Random(seed)
    xs, ys, bad = [], [], []
    for x in range(10):
        for y in range(10):
            for _ in range(repeats):
                px, py = (x + rng.random(), y + rng.random()) if continuous else (x, y)
                xs.append(px)
                ys.append(py)
                bad.append((px < 3 and py > 5) != (rng.random() < noise))
    return xs, ys, bad


def box_counts(box, xs, ys, bad):
    inside = [box.bounds[0].low <= x <= box.bounds[0].high and box.bounds[1].low <= y <= box.bounds[1].high
              for x, y in zip(xs, ys)]
    points = sum(inside)
    bad_in = sum(1 for i, b in zip(inside, bad) if i and b)
    return points, bad_in


@pytest.mark.parametrize("noise,continuous", [(0.0, False), (0.05, False), (0.1, False), (0.0, True), (0.1, True)],
                         ids=["grid", "grid 5% noise", "grid 10% noise", "continuous", "continuous 10% noise"])
def test_prim_recovers_the_box_with_its_coverage_and_density(noise, continuous):
    xs, ys, bad = synthetic_rows(noise, continuous)
    result = d.prim([xs, ys], bad, NAMES)
    box = result.boxes[0]
    x_bound, y_bound = box.bounds
    # x < 3 and y > 5, to within one grid step; nothing else cut
    assert x_bound.restricted_high and not x_bound.restricted_low and abs(x_bound.high - 2) <= 1
    assert y_bound.restricted_low and not y_bound.restricted_high and abs(y_bound.low - 6) <= 1
    if continuous:
        assert abs(x_bound.high - 3) <= 1 and abs(y_bound.low - 5) <= 1
    points, bad_in = box_counts(box, xs, ys, bad)
    assert (box.points, box.bad_points) == (points, bad_in)
    assert box.coverage == pytest.approx(bad_in / sum(bad))
    assert box.density == pytest.approx(bad_in / points)
    if noise == 0.0 and not continuous:
        assert (x_bound.high, y_bound.low, box.coverage, box.density) == (2, 6, 1.0, 1.0)
        assert box.describe() == "x \u2264 2 and y \u2265 6"
    # the trajectory starts with every point and ends no smaller than the minimum mass
    first = result.trajectory[0]
    assert (first.points, first.coverage) == (len(bad), 1.0) and not first.restricted
    assert all(b.points >= 0.05 * len(bad) for b in result.trajectory)
    assert 0 <= result.chosen < len(result.trajectory)


def test_prim_covers_a_second_region_and_handles_degenerate_outcomes():
    xs, ys, bad = [], [], []
    for f in range(13):
        for c in range(1, 6):
            xs.append(f)
            ys.append(c)
            bad.append(f < 6 or (f < 8 and c > 3))
    boxes = d.prim([xs, ys], bad, ["f", "c"]).boxes
    assert [b.describe() for b in boxes[:2]] == ["f \u2264 5", "f \u2264 7 and c \u2265 4"]
    assert [(b.points, b.density) for b in boxes[:2]] == [(30, 1.0), (4, 1.0)]
    assert sum(b.coverage for b in boxes[:2]) == pytest.approx(1.0)
    for outcome in ([False] * len(xs), []):
        empty = d.prim([xs[:len(outcome)], ys[:len(outcome)]], outcome, ["f", "c"])
        assert empty.boxes == () and empty.trajectory == ()
    with pytest.raises(ValueError, match="one value per point"):
        d.prim([xs, ys[:-1]], bad, ["f", "c"])


def test_scores_rank_the_deciding_input_first():
    rng = random.Random(3)
    rows = [{"a": rng.random() * 10, "b": rng.random() * 10, "c": rng.randrange(3)} for _ in range(4000)]
    outcome = [r["a"] < 4 for r in rows]
    scores = dict(d.input_scores([[r[k] for r in rows] for k in "abc"], outcome, list("abc")))
    assert scores["a"] > 0.9 and scores["b"] < 0.05 and scores["c"] < 0.05
    assert d.input_scores([[1, 2, 3]], [True, True, True], ["a"]) == [("a", 0.0)]


ROW = {"point": 4, "x": 2.5, "verdict": "possible", "goal_omega": 3, "point_of_no_return": 5,
       "goal_point_of_no_return": None, "error": None, "trust_level": "High"}

EXPRESSIONS = [
    ("point_of_no_return <= 6", True),
    ("point_of_no_return <= 4", False),
    ("goal_point_of_no_return != null", False),
    ("goal_point_of_no_return == null and x > 2", True),
    ("not (verdict == 'possible' or x < -1)", False),
    ("verdict = \"possible\" and (goal_omega < 1 or trust_level == 'High')", True),
    ("x >= 2.5e0 and x < 3", True),
    ("goal_point_of_no_return < 3", False),   # an absent value satisfies no ordering
    ("verdict > 3", False),                    # text against a number: never true
    ("`x` > 1", True),
]


@pytest.mark.parametrize("expr,expected", EXPRESSIONS, ids=[e for e, _ in EXPRESSIONS])
def test_bad_expressions(expr, expected):
    bad = d.parse_bad(expr, ROW)
    assert bad(ROW) is expected
    assert bad(dict(ROW, error="too large")) is None  # refused points are left out whatever the expression


BAD_EXPRESSIONS = {
    "x <": "expected a column, a number or a quoted text at column 4",
    "x < 3 and": "at column 10",
    "(x < 3": "expected ')'",
    "3 < 4": "needs a column",
    "points < 2": "unknown column 'points'",
    "x $ 3": "unexpected '$' at column 3",
    "x": "expected a comparison",
    "x < 3 y": "expected 'and', 'or' or the end",
    "__import__('os')": "unknown column '__import__'",
}


@pytest.mark.parametrize("expr", BAD_EXPRESSIONS, ids=list(BAD_EXPRESSIONS))
def test_bad_expression_errors_say_what_and_where(expr):
    with pytest.raises(d.BadExpressionError, match=re.escape(BAD_EXPRESSIONS[expr])):
        d.parse_bad(expr, ROW)


DEFAULT_CASES = [
    ({"verdict": "possible", "goal_omega": 4, "goal_point_of_no_return": None}, False),
    ({"verdict": "possible", "goal_omega": 0, "goal_point_of_no_return": None}, True),
    ({"verdict": "goal_impossible", "goal_omega": 4, "goal_point_of_no_return": 3}, True),
    ({"verdict": "useless_but_valid", "goal_omega": 0, "goal_point_of_no_return": None}, True),
    ({"verdict": "impossible", "goal_omega": 0, "goal_point_of_no_return": None}, True),
    ({"verdict": "invalid_schema", "goal_omega": 0, "goal_point_of_no_return": None}, None),
    ({"verdict": None, "goal_omega": None, "error": "beyond the local limits"}, None),
]


@pytest.mark.parametrize("row,expected", DEFAULT_CASES)
def test_default_bad_outcome_is_the_goal_lost(row, expected):
    assert d.parse_bad(None)(row) is expected


SWEEPS = [
    ([0, 0, 0, 1, 1], None, ["the goal stays reachable for `f` \u2265 3; the goal is lost for `f` \u2264 2"]),
    ([1, 1, 0, 0, 0], None, ["the goal stays reachable for `f` \u2264 1; the goal is lost for `f` \u2265 2"]),
    ([1, 1, 1, 1, 1], None, ["the goal stays reachable for every value of `f` tried (0 to 4)"]),
    ([0, 1, 0, 1, 1], None, ["the goal stays reachable for `f` in 1, 3 to 4", "the goal is lost for `f` in 0, 2"]),
    ([None, 0, 1, 1, 1], None, ["the goal stays reachable for `f` \u2265 2; the goal is lost for `f` \u2264 1",
                                "the engine refused `f` = 0"]),
    ([0, 0, 1, 1, 1], "goal_omega == 0",
     ["`goal_omega == 0` does not hold for `f` \u2265 2; `goal_omega == 0` holds for `f` \u2264 1"]),
]


@pytest.mark.parametrize("reachable,expr,expected", SWEEPS)
def test_thresholds_along_one_input_in_words(reachable, expr, expected):
    rows = []
    for f, ok in enumerate(reachable):
        rows.append({"point": f, "f": f, "verdict": None if ok is None else "possible" if ok else "goal_impossible",
                     "goal_omega": None if ok is None else 2 if ok else 0, "goal_point_of_no_return": None,
                     "error": "refused" if ok is None else None})
    assert d.threshold_sentences(rows, "f", d.parse_bad(expr)) == expected


def test_rows_as_objects_with_an_inputs_mapping():
    class Row:
        __slots__ = ("point", "inputs", "verdict", "error")

        def __init__(self, point, value):
            self.point, self.inputs, self.verdict, self.error = point, {"a.b[0]": value}, "possible", None

        def as_dict(self):
            return {"point": self.point, **self.inputs, "verdict": self.verdict, "error": self.error}

    assert d.as_record(Row(3, 1.5)) == {"point": 3, "a.b[0]": 1.5, "verdict": "possible", "error": None}
    assert d.as_record({"point": 1, "inputs": {"p": 2}}) == {"point": 1, "p": 2}
