"""Robust choices: which choice keeps the outcome good across the uncertain cases.

A study with choices runs every choice against the same uncertain points, so
each uncertain point (a *case*) has one row per choice and the choices can be
compared case by case (a paired comparison). Everything here is a pure
function over plain rows (dicts, or anything ``discovery.as_record`` reads):

* **Satisficing share**: the share of a choice's cases whose outcome is not
  bad (the default bad outcome, or any ``BadOutcome``), with a 95 % Wilson
  score interval. Wilson rather than the textbook p ± 1.96·sqrt(p(1-p)/n)
  because it stays inside [0, 1] and keeps a width when every case is safe
  (or none is), which is exactly where robust choices sit. It treats the
  cases as a sample of the uncertainty; on a grid it says how much the share
  could move with another grid of the same size.
* **Worst case**: the worst value of a measured outcome (default: goal
  futures at t=0; any column, higher is better unless said otherwise) over
  the choice's cases, and the first point where it happens.
* **Regret**: per case, how far the choice's measured outcome falls short of
  the best choice's in the same case; reported as its maximum and its 90th
  percentile (nearest rank: 90 % of the cases have a regret at or below it).
* **Where it fails**: the PRIM box (``discovery``) over the uncertainties, on
  this choice's rows only.
* **Ranking**: by one of the three metrics (``satisficing``: highest share
  first; ``regret``: lowest maximum regret first; ``worst``: best worst case
  first), the others breaking ties, with the margin of the leader over the
  runner-up; for the satisficing share also the paired count of cases where
  one is safe and the other fails, and the exact sign test on them.

Refused rows (an ``error``) are neither safe nor bad: they are counted apart
and left out of every figure, as in scenario discovery.
"""

from __future__ import annotations

import dataclasses
import math
from typing import Any, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple

from . import discovery as disc

__all__ = ["METRICS", "METRIC_WORDS", "Measure", "DEFAULT_MEASURE", "INITIAL_GOAL_FUTURES", "MeasureError",
           "parse_measure", "ChoiceRobustness", "Robustness", "robustness", "wilson_interval", "nearest_rank",
           "sign_test"]

#: The ranking metrics, and what each ranks by, in words.
METRICS = ("satisficing", "regret", "worst")
METRIC_WORDS = {
    "satisficing": "the share of cases where the outcome is not bad, highest first",
    "regret": "the largest shortfall against the best choice in the same case, lowest first",
    "worst": "the worst value of the measured outcome, best first",
}
#: The column that holds the goal futures at t=0 in a study with choices.
INITIAL_GOAL_FUTURES = "initial_goal_futures"
Z95 = 1.959963984540054
REGRET_QUANTILE = 0.9


class MeasureError(ValueError):
    """A measured outcome that cannot be read: names the column."""


@dataclasses.dataclass(frozen=True)
class Measure:
    """The outcome that the worst case and the regret read: a column, higher is better unless ``lower``."""

    column: str
    lower: bool = False
    words: str = ""
    unit: str = ""

    @property
    def name(self) -> str:
        """How it is written on the command line: ``COLUMN`` or ``COLUMN:lower``."""
        return f"{self.column}:lower" if self.lower else self.column

    @property
    def label(self) -> str:
        """What it is, in words (``goal futures at t=0``)."""
        return self.words or self.column

    @property
    def amounts(self) -> str:
        """What its amounts count, in words (``goal futures``)."""
        return self.unit or self.column

    def value(self, record: Mapping[str, Any]) -> Optional[float]:
        """The row's value as a number, or None when it has none."""
        value = record.get(self.column)
        if value is None and self.column == INITIAL_GOAL_FUTURES and record.get("initial_futures") is None:
            # The run ended before its timeline: that happens when no goal state is reachable at t=0.
            return 0.0
        if isinstance(value, bool):
            return float(value)
        if isinstance(value, (int, float)) and math.isfinite(value):
            return float(value)
        return None

    def score(self, record: Mapping[str, Any]) -> Optional[float]:
        """The value with higher always better."""
        value = self.value(record)
        return None if value is None else (-value if self.lower else value)


DEFAULT_MEASURE = Measure(INITIAL_GOAL_FUTURES, False, "goal futures at t=0", "goal futures")


def parse_measure(text: Optional[str], columns: Optional[Sequence[str]] = None) -> Measure:
    """``COLUMN`` (higher is better) or ``COLUMN:lower``; None or empty for goal futures at t=0."""
    if text is None or not text.strip():
        return DEFAULT_MEASURE
    column, _, side = text.strip().partition(":")
    column, side = column.strip(), side.strip()
    if side not in ("", "lower", "higher"):
        raise MeasureError(f"{text!r}: write COLUMN, or COLUMN:lower when a lower value is better")
    if columns is not None and column not in columns:
        raise MeasureError(f"unknown column {column!r} (columns: {', '.join(columns)})")
    if column == DEFAULT_MEASURE.column and side != "lower":
        return DEFAULT_MEASURE
    return Measure(column, side == "lower")


# ---------------------------------------------------------------------------
# Small statistics.


def wilson_interval(successes: int, n: int, z: float = Z95) -> Tuple[float, float]:
    """The Wilson score interval of a share ``successes / n`` (95 % by default)."""
    if n <= 0:
        return (0.0, 1.0)
    p = successes / n
    z2 = z * z
    centre = (p + z2 / (2 * n)) / (1 + z2 / n)
    half = z / (1 + z2 / n) * math.sqrt(p * (1 - p) / n + z2 / (4 * n * n))
    return (max(0.0, centre - half), min(1.0, centre + half))


def nearest_rank(values: Sequence[float], q: float) -> Optional[float]:
    """The ``q`` quantile by nearest rank: the smallest value with at least a share ``q`` at or below it."""
    if not values:
        return None
    ordered = sorted(values)
    return ordered[max(0, math.ceil(q * len(ordered)) - 1)]


def sign_test(wins: int, losses: int) -> float:
    """Two-sided exact sign test: the chance of a split at least this uneven if either side were as likely."""
    n = wins + losses
    if n == 0:
        return 1.0
    return min(1.0, 2 * disc.binomial_tail(max(wins, losses), n, 0.5))


# ---------------------------------------------------------------------------
# The result.


@dataclasses.dataclass(frozen=True)
class ChoiceRobustness:
    """One choice's robustness over its cases (its rows that the engine did not refuse).

    ``share`` is the satisficing share with its 95 % Wilson interval
    ``share_low``..``share_high``; ``worst`` the worst measured value, first
    met at ``worst_point`` (whose uncertain inputs are ``worst_inputs``);
    ``regret_max`` and ``regret_p90`` the largest and the 90th percentile
    shortfall against the best choice of each case; ``box`` the PRIM box over
    the uncertainties where this choice's bad outcomes concentrate (None when
    it never or always fails); ``words`` says it all in one sentence.
    """

    rank: int
    choice: Dict[str, Any]
    label: str
    cases: int
    refused: int
    safe: int
    share: Optional[float]
    share_low: Optional[float]
    share_high: Optional[float]
    worst: Optional[float]
    worst_point: Optional[int]
    worst_inputs: Dict[str, Any]
    regret_max: Optional[float]
    regret_p90: Optional[float]
    box: Optional[disc.Box]
    words: str
    #: True when the measured outcome is the same in every case (so the worst case is no particular point)
    steady: bool = False

    @property
    def failures(self) -> int:
        return self.cases - self.safe

    def as_dict(self) -> Dict[str, Any]:
        """The figures as a flat dict (the box as its description), in the order of the table."""
        out: Dict[str, Any] = {"rank": self.rank, "choice": self.label}
        out.update(self.choice)
        out.update(cases=self.cases, refused=self.refused, safe=self.safe, share=self.share,
                   share_low=self.share_low, share_high=self.share_high, worst=self.worst,
                   worst_point=self.worst_point, regret_max=self.regret_max, regret_p90=self.regret_p90,
                   fails_where=None if self.box is None else self.box.describe(), words=self.words)
        return out


@dataclasses.dataclass(frozen=True)
class Robustness:
    """The choices ranked by ``metric``, best first, with the margin of the leader over the runner-up.

    ``margin`` is in the metric's own unit (a share for ``satisficing``, the
    measured outcome for ``regret`` and ``worst``), 0 for a tie, None with
    fewer than two ranked choices. ``paired`` is (cases where the leader is
    safe and the runner-up fails, the reverse, the sign test's p), over the
    cases both have.
    """

    metric: str
    bad: disc.BadOutcome
    measure: Measure
    choices: Tuple[str, ...]
    uncertainties: Tuple[str, ...]
    rows: Tuple[ChoiceRobustness, ...]
    margin: Optional[float]
    paired: Optional[Tuple[int, int, float]]
    summary: str

    def __iter__(self) -> Iterator[ChoiceRobustness]:
        return iter(self.rows)

    def __len__(self) -> int:
        return len(self.rows)

    def __getitem__(self, index: int) -> ChoiceRobustness:
        return self.rows[index]

    @property
    def tied(self) -> bool:
        return self.margin == 0

    def to_pandas(self) -> Any:
        """The table as a pandas DataFrame, one row per choice in rank order (pandas is optional)."""
        try:
            import pandas
        except ImportError:
            raise ImportError("Robustness.to_pandas needs pandas, which is not installed (pip install pandas)") \
                from None
        return pandas.DataFrame([row.as_dict() for row in self.rows])

    def lines(self) -> List[str]:
        """The ranking as terminal text: a heading, one line per choice, the summary."""
        what = "the goal is lost" if self.bad.is_default else self.bad.text
        out = [f"Choices of {', '.join(self.choices)} ranked by {self.metric}: {METRIC_WORDS[self.metric]}. "
               f"Bad outcome: {what}; measured outcome: {self.measure.label}."]
        for row in self.rows:
            out.append(f"  {row.rank}. {row.label}: {row.words}")
        out.append(f"  {self.summary}")
        return out


# ---------------------------------------------------------------------------
# The computation.


def _text(value: Any) -> str:
    if isinstance(value, float):
        return disc._num(value)
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def _pct(x: float) -> str:
    return f"{100 * x:.0f} %" if x >= 0.1 or x == 0 or x == 1 else f"{100 * x:.1f} %"


def _amount(value: float) -> str:
    return disc._num(float(value)) if float(value).is_integer() else f"{value:.3g}"


def _label(choice: Mapping[str, Any]) -> str:
    """A choice in words: its value alone when one column makes the choice, else ``name=value`` pairs."""
    if len(choice) == 1:
        return _text(next(iter(choice.values())))
    return ", ".join(f"{name}={_text(value)}" for name, value in choice.items())


class _Choice:
    """What is gathered of one choice while reading the rows."""

    def __init__(self, key: Tuple[Any, ...], choices: Sequence[str]) -> None:
        self.key = key
        self.values = dict(zip(choices, key))
        self.records: List[Mapping[str, Any]] = []
        self.refused = 0
        self.safe = 0
        self.verdicts: Dict[Any, bool] = {}  # case -> bad
        self.worst: Optional[Tuple[float, int, Mapping[str, Any]]] = None
        self.best: Optional[float] = None
        self.regrets: List[float] = []


def robustness(records: Sequence[Any], choices: Sequence[str], uncertainties: Sequence[str],
               bad: Any = None, measure: Optional[Measure] = None, metric: str = "satisficing",
               boxes: bool = True) -> Robustness:
    """The robustness of each choice over ``records``, ranked by ``metric``.

    ``choices`` are the columns that make a choice (their values together
    name one), ``uncertainties`` the columns of the uncertain inputs; rows
    with the same uncertain values are one case (the n-th such row of each
    choice pairs with the n-th of every other, so repeated values in a
    sampled design still pair one to one). ``bad`` is a ``BadOutcome``, a
    function of a row, or None for the goal being lost; ``measure`` the
    outcome of the worst case and the regret (default: goal futures at t=0).
    ``boxes=False`` leaves the PRIM boxes out.
    """
    if metric not in METRICS:
        raise ValueError(f"metric {metric!r}: known metrics are {', '.join(METRICS)}")
    if not choices:
        raise ValueError("no choice columns: a study needs --choose to compare choices")
    outcome = disc.as_bad(bad)
    read: Measure = measure or DEFAULT_MEASURE
    flat = [disc.as_record(r) for r in records]
    if flat and all(isinstance(r.get("point"), int) for r in flat):
        flat.sort(key=lambda r: int(r["point"]))
    by_choice: Dict[Tuple[Any, ...], _Choice] = {}
    seen: Dict[Tuple[Any, ...], int] = {}
    cases: Dict[Any, List[Tuple[_Choice, float]]] = {}
    for record in flat:
        key = tuple(record.get(name) for name in choices)
        entry = by_choice.get(key)
        if entry is None:
            entry = by_choice[key] = _Choice(key, choices)
        uncertain = (key, tuple(record.get(name) for name in uncertainties))
        nth = seen.get(uncertain, 0)
        seen[uncertain] = nth + 1
        case = (uncertain[1], nth)
        verdict = outcome(record)
        if verdict is None:
            entry.refused += 1
            continue
        entry.records.append(record)
        entry.safe += not verdict
        entry.verdicts[case] = verdict
        score = read.score(record)
        if score is None:
            continue
        cases.setdefault(case, []).append((entry, score))
        if entry.worst is None or score < entry.worst[0]:
            entry.worst = (score, int(record.get("point", 0) or 0), record)
        if entry.best is None or score > entry.best:
            entry.best = score
    for members in cases.values():
        best = max(score for _, score in members)
        for entry, score in members:
            entry.regrets.append(best - score)
    unranked = [_figures(entry, uncertainties, outcome, read, boxes) for entry in by_choice.values()]
    ranked = sorted(range(len(unranked)), key=lambda i: (_rank_key(unranked[i], metric, read.lower), i))
    rows = tuple(dataclasses.replace(unranked[i], rank=k + 1) for k, i in enumerate(ranked))
    margin = _margin(rows, metric)
    paired = None
    if len(rows) >= 2:
        first, second = by_choice[_key(rows[0], choices)], by_choice[_key(rows[1], choices)]
        paired = _paired(first, second)
    summary = _summary(rows, metric, margin, paired, read)
    return Robustness(metric, outcome, read, tuple(choices), tuple(uncertainties), rows, margin, paired, summary)


def _key(row: ChoiceRobustness, choices: Sequence[str]) -> Tuple[Any, ...]:
    return tuple(row.choice[name] for name in choices)


def _figures(entry: _Choice, uncertainties: Sequence[str], bad: disc.BadOutcome, measure: Measure,
             boxes: bool) -> ChoiceRobustness:
    n = len(entry.records)
    share = low = high = None
    if n:
        share = entry.safe / n
        low, high = wilson_interval(entry.safe, n)
    worst = worst_point = None
    worst_inputs: Dict[str, Any] = {}
    if entry.worst is not None:
        score, worst_point, record = entry.worst
        worst = -score if measure.lower else score
        worst_inputs = {name: record.get(name) for name in uncertainties}
    regret_max = max(entry.regrets) if entry.regrets else None
    regret_p90 = nearest_rank(entry.regrets, REGRET_QUANTILE)
    box = None
    if boxes and uncertainties and 0 < entry.safe < n:
        found = disc.discover(entry.records, uncertainties, bad, stability=False)
        box = found.boxes[0] if found.boxes else None
    steady = entry.worst is not None and entry.best == entry.worst[0]
    row = ChoiceRobustness(0, dict(entry.values), _label(entry.values), n, entry.refused, entry.safe, share, low,
                           high, worst, worst_point, worst_inputs, regret_max, regret_p90, box, "", steady)
    return dataclasses.replace(row, words=_words(row, measure))


_FAR = float("inf")


def _rank_key(row: ChoiceRobustness, metric: str, lower: bool) -> Tuple[float, ...]:
    """Smaller ranks first: the metric, then the others to break its ties; a missing figure ranks last."""
    share = -row.share if row.share is not None else _FAR
    regret = row.regret_max if row.regret_max is not None else _FAR
    p90 = row.regret_p90 if row.regret_p90 is not None else _FAR
    worst = _FAR if row.worst is None else (row.worst if lower else -row.worst)
    if metric == "satisficing":
        return (share, regret, p90, worst)
    if metric == "regret":
        return (regret, p90, share, worst)
    return (worst, share, regret, p90)


def _margin(rows: Sequence[ChoiceRobustness], metric: str) -> Optional[float]:
    if len(rows) < 2:
        return None
    first, second = rows[0], rows[1]
    if metric == "satisficing":
        if first.share is None or second.share is None:
            return None
        return first.share - second.share
    if metric == "regret":
        if first.regret_max is None or second.regret_max is None:
            return None
        return second.regret_max - first.regret_max
    if first.worst is None or second.worst is None:
        return None
    return abs(first.worst - second.worst)


def _paired(first: _Choice, second: _Choice) -> Tuple[int, int, float]:
    """(cases where ``first`` is safe and ``second`` fails, the reverse, the sign test's p)."""
    a, b = first.verdicts, second.verdicts
    wins = sum(1 for case, failed in a.items() if case in b and not failed and b[case])
    losses = sum(1 for case, failed in a.items() if case in b and failed and not b[case])
    return wins, losses, sign_test(wins, losses)


def _words(row: ChoiceRobustness, measure: Measure) -> str:
    if not row.cases:
        return f"every one of its {row.refused} points was refused by the engine"
    parts = [f"safe in {_pct(row.share or 0.0)} of {row.cases} cases (95 % interval "
             f"{_pct(row.share_low or 0.0)} to {_pct(row.share_high or 0.0)})"]
    if row.steady and row.worst is not None:
        parts.append(f"{_amount(row.worst)} {measure.amounts} in every case")
    elif row.worst is not None:
        where = ", ".join(f"{name}={_text(value)}" for name, value in row.worst_inputs.items())
        parts.append(f"at worst {_amount(row.worst)} {measure.amounts}"
                     + (f" (point {row.worst_point}: {where})" if where else f" (point {row.worst_point})"))
    if row.regret_max is not None:
        if row.regret_max == 0:
            parts.append("never short of the best choice")
        else:
            parts.append(f"never more than {_amount(row.regret_max)} {measure.amounts} short of the best choice "
                         f"({_amount(row.regret_p90 or 0.0)} or less in 90 % of cases)")
    if row.safe == 0:
        parts.append("fails in every case")
    elif row.safe == row.cases:
        parts.append("never fails")
    elif row.box is not None:
        parts.append(f"fails where {row.box.describe()} ({_pct(row.box.density)} of the cases there fail, "
                     f"holding {_pct(row.box.coverage)} of its failures)")
    if row.refused:
        parts.append(f"{row.refused} refused point{'s' if row.refused != 1 else ''} left out")
    return "; ".join(parts)


def _summary(rows: Sequence[ChoiceRobustness], metric: str, margin: Optional[float],
             paired: Optional[Tuple[int, int, float]], measure: Measure) -> str:
    if not rows:
        return "No choice has a row yet."
    if len(rows) == 1:
        return f"{rows[0].label} is the only choice with rows."
    first, second = rows[0], rows[1]
    if margin is None:
        return f"{first.label} ranks first; {second.label} has no figure to compare."
    if metric == "satisficing":
        lead = (f"safe in {_pct(first.share or 0.0)} of cases against {_pct(second.share or 0.0)} for "
                f"{second.label}")
        gap = f"a margin of {100 * margin:.0f} percentage points" if margin else "a tie on the share"
    elif metric == "regret":
        lead = ("never short of the best choice" if not first.regret_max else
                f"never more than {_amount(first.regret_max)} {measure.amounts} short of the best choice")
        lead += f", against up to {_amount(second.regret_max or 0.0)} short for {second.label}"
        gap = f"a margin of {_amount(margin)}" if margin else "a tie on the largest regret"
    else:
        lead = (f"keeping at worst {_amount(first.worst or 0.0)} {measure.amounts} against "
                f"{_amount(second.worst or 0.0)} for {second.label}")
        gap = f"a margin of {_amount(margin)}" if margin else "a tie on the worst case"
    if not margin:
        same = _rank_key(first, metric, measure.lower) == _rank_key(second, metric, measure.lower)
        gap += "; the two are tied on every figure" if same else "; the next figures decide the order"
    text = f"{first.label} ranks first, {lead} ({gap})"
    if paired is not None and (paired[0] or paired[1]):
        wins, losses, p = paired
        text += (f". Case by case, {first.label} is safe where {second.label} fails in {wins} "
                 f"case{'s' if wins != 1 else ''} and the reverse holds in {losses} (sign test p = {_p(p)})")
    return text + "."


def _p(p: float) -> str:
    return "< 0.001" if p < 0.001 else f"{p:.3f}"
