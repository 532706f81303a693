"""Scenario discovery over study rows: which inputs decide the bad outcome.

Everything here is a pure function over plain rows: dicts, or objects whose
attributes carry the documented column names (a mapping of varied inputs
under ``inputs`` is flattened, so ``row["resources.fuel.initial"]`` works).

* The bad outcome. By default the goal is lost: it is not reachable within
  every resource's own amount (``goal_in_every_budget`` is false), or goal
  futures reach 0 before the horizon (``goal_lost_at < horizon``). Rows of a
  study file of the first format, which lack those columns, read it as: a
  goal point of no return, no goal futures, or a verdict of goal lost or
  collapse. ``parse_bad("point_of_no_return <= 6")`` chooses another
  with a small expression language (never evaluated as Python): a column, a
  comparison (``< <= > >= == !=``), a number, a quoted text, ``null``,
  ``true`` or ``false``, joined with ``and``, ``or``, ``not`` and
  parentheses. Points the engine refused (an ``error``, or a verdict of
  ``invalid_schema`` or ``error``) are neither bad nor good: they are left
  out of the analysis and counted apart.
* PRIM, the patient rule induction method: start from the box holding every
  point; repeatedly peel off a small slice (``alpha``, 5 % of the box by
  default) at the low or high end of one input, choosing the slice whose
  removal raises the share of bad points the most per point removed; stop
  when the box would hold fewer than ``min_mass`` of all points (5 %) or no
  slice raises the share. Every box along the way forms the peeling
  trajectory. The chosen box is the one with the best balance of coverage
  and density (their harmonic mean), then pasted: a slice is added back on
  any side while that raises the density. Further boxes cover the bad points
  that the first one missed (the points inside earlier boxes are set aside),
  while a tenth of the bad points or more is left outside the boxes.
* The score of an input: how much knowing that input alone tells about the
  bad outcome, as the mutual information between the input (its distinct
  values, or ten equal-count bins when it has more than twenty) and the bad
  outcome, divided by the entropy of the bad outcome. 0 means the input says
  nothing; 1 means it decides the outcome by itself. Chosen because it needs
  no model fitting, is the same for grid and sampled designs, sees effects
  that are not monotonic, and reads as a share. It measures each input on its
  own: an outcome that only a combination decides shows in the PRIM box
  rather than in the scores.
"""

from __future__ import annotations

import bisect
import collections
import dataclasses
import functools
import itertools
import math
import operator
import re
from typing import (Any, Callable, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple)

__all__ = [
    "OUTCOME_COLUMNS", "BAD_VERDICTS", "REFUSED_VERDICTS", "BadExpressionError", "BadOutcome",
    "parse_bad", "default_bad", "as_record", "is_refused", "Bound", "Box", "Restriction", "PrimResult", "prim",
    "binomial_tail", "DEFAULT_BAD_MEANING", "as_bad",
    "input_scores", "Segment", "sweep_segments", "threshold_sentences", "Discovery", "discover",
    "worst_points",
]

# The outcome columns of a study row, in their documented order (the varied
# inputs come between ``point`` and ``verdict``).
OUTCOME_COLUMNS = (
    "point", "verdict", "calculation_mode", "trust_level", "initial_futures", "final_futures", "goal_omega",
    "point_of_no_return", "goal_point_of_no_return", "goal_reached_at", "critical_alerts", "warning_alerts",
    "goal_in_every_budget", "goal_lost_at", "horizon", "counts", "budget_used", "budget_source", "warnings",
    "warning_rules", "note", "error", "elapsed_ms",
)
BAD_VERDICTS = frozenset({"goal_impossible", "useless_but_valid", "impossible"})
REFUSED_VERDICTS = frozenset({"invalid_schema", "error"})
DEFAULT_BAD_TEXT = "the goal is lost"
#: What the default bad outcome means, in words.
DEFAULT_BAD_MEANING = ("the goal is not reachable within every budget (goal_in_every_budget is false), or goal "
                       "futures reach 0 before the horizon (goal_lost_at < horizon)")
COVER_SHARE = 0.1  # a further box is sought only while this share of the bad points is left outside the boxes
MAX_SEGMENTS = 8  # above this many runs along one input, no thresholds are written out
_INPUT_MAPPINGS = ("inputs", "values", "varied")


# ---------------------------------------------------------------------------
# Rows.


def as_record(row: Any) -> Dict[str, Any]:
    """The row as a flat dict of column name -> value."""
    if type(row) is dict:
        if not any(key in row for key in _INPUT_MAPPINGS):
            return row  # already flat: used as it is (nothing here writes to a record)
        record = row.copy()
    elif isinstance(row, Mapping):
        record = dict(row)
    elif callable(getattr(row, "as_dict", None)):
        record = dict(row.as_dict())
    elif dataclasses.is_dataclass(row) and not isinstance(row, type):
        record = {f.name: getattr(row, f.name) for f in dataclasses.fields(row)}
    elif hasattr(row, "_asdict"):
        record = dict(row._asdict())
    else:
        record = dict(vars(row))
    for key in _INPUT_MAPPINGS:
        inner = record.get(key)
        if isinstance(inner, Mapping):
            del record[key]
            for name, value in inner.items():
                record.setdefault(name, value)
    return record


def is_refused(record: Mapping[str, Any]) -> bool:
    error = record.get("error")
    return (error is not None and error != "") or record.get("verdict") in REFUSED_VERDICTS


# ---------------------------------------------------------------------------
# The bad outcome.


class BadExpressionError(ValueError):
    """The ``--bad`` expression cannot be read: says what and where."""


@dataclasses.dataclass(frozen=True)
class BadOutcome:
    """A predicate over rows: True bad, False good, None refused (left out)."""

    text: str
    test: Callable[[Mapping[str, Any]], bool]
    is_default: bool = False

    def __call__(self, record: Mapping[str, Any]) -> Optional[bool]:
        if is_refused(record):
            return None
        return bool(self.test(record))


def _goal_lost(record: Mapping[str, Any]) -> bool:
    if "goal_in_every_budget" not in record:  # rows of a study file of the first format
        return (record.get("goal_point_of_no_return") is not None or record.get("goal_omega") == 0
                or record.get("verdict") in BAD_VERDICTS)
    lost_at, horizon = record.get("goal_lost_at"), record.get("horizon")
    return record.get("goal_in_every_budget") is False or (
        lost_at is not None and (horizon is None or lost_at < horizon))


def default_bad() -> BadOutcome:
    return BadOutcome(DEFAULT_BAD_TEXT, _goal_lost, True)


_TOKEN = re.compile(r"""
    (?P<space>\s+)
  | (?P<number>(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)
  | (?P<text>"[^"]*"|'[^']*')
  | (?P<quoted>`[^`]+`)
  | (?P<name>[A-Za-z_][A-Za-z0-9_]*(?:\[\d+\])*(?:\.[A-Za-z_][A-Za-z0-9_-]*(?:\[\d+\])*)*)
  | (?P<op><=|>=|==|!=|<|>|=)
  | (?P<paren>[()])
  | (?P<minus>-)
""", re.VERBOSE)
_KEYWORDS = {"and", "or", "not"}
_CONSTANTS = {"null": None, "none": None, "true": True, "false": False}
_COMPARE: Dict[str, Callable[[Any, Any], Any]] = {
    "<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge,
    "==": operator.eq, "=": operator.eq, "!=": operator.ne,
}


def _tokens(expr: str) -> List[Tuple[str, str, int]]:
    out: List[Tuple[str, str, int]] = []
    pos = 0
    while pos < len(expr):
        m = _TOKEN.match(expr, pos)
        if m is None:
            raise BadExpressionError(f"unexpected {expr[pos]!r} at column {pos + 1} of {_shown(expr)}")
        kind = m.lastgroup or ""
        if kind != "space":
            value = m.group()
            if kind == "name" and value.lower() in _KEYWORDS:
                kind, value = value.lower(), value.lower()
            out.append((kind, value, pos))
        pos = m.end()
    out.append(("end", "", len(expr)))
    return out


#: How deeply parentheses and ``not`` may nest in a bad-outcome expression.
MAX_NESTING = 50


def _shown(expr: str, most: int = 80) -> str:
    """The expression as a message quotes it: cut to ``most`` characters."""
    return repr(expr if len(expr) <= most else expr[:most - 1] + "…")


class _Parser:
    def __init__(self, expr: str, columns: Optional[Iterable[str]]) -> None:
        self.expr = expr
        self.tokens = _tokens(expr)
        self.i = 0
        self.depth = 0
        self.columns = set(columns) if columns is not None else None

    def nest(self, token: Tuple[str, str, int]) -> None:
        self.depth += 1
        if self.depth > MAX_NESTING:
            raise BadExpressionError(f"nested more than {MAX_NESTING} levels deep (parentheses and 'not') at "
                                     f"column {token[2] + 1} of {_shown(self.expr)}; write it with fewer levels")

    def peek(self) -> Tuple[str, str, int]:
        return self.tokens[self.i]

    def take(self) -> Tuple[str, str, int]:
        token = self.tokens[self.i]
        self.i += 1
        return token

    def fail(self, what: str, token: Tuple[str, str, int]) -> BadExpressionError:
        found = "the end" if token[0] == "end" else repr(token[1])
        return BadExpressionError(f"{what} at column {token[2] + 1} of {_shown(self.expr)}, found {found}")

    def parse(self) -> Callable[[Mapping[str, Any]], bool]:
        test = self.disjunction()
        if self.peek()[0] != "end":
            raise self.fail("expected 'and', 'or' or the end", self.peek())
        return test

    def disjunction(self) -> Callable[[Mapping[str, Any]], bool]:
        parts = [self.conjunction()]
        while self.peek()[0] == "or":
            self.take()
            parts.append(self.conjunction())
        return parts[0] if len(parts) == 1 else (lambda r: any(p(r) for p in parts))

    def conjunction(self) -> Callable[[Mapping[str, Any]], bool]:
        parts = [self.negation()]
        while self.peek()[0] == "and":
            self.take()
            parts.append(self.negation())
        return parts[0] if len(parts) == 1 else (lambda r: all(p(r) for p in parts))

    def negation(self) -> Callable[[Mapping[str, Any]], bool]:
        if self.peek()[0] == "not":
            self.nest(self.take())
            inner = self.negation()
            self.depth -= 1
            return lambda r: not inner(r)
        if self.peek()[0] == "paren" and self.peek()[1] == "(":
            self.nest(self.take())
            inner = self.disjunction()
            token = self.take()
            if token[:2] != ("paren", ")"):
                raise self.fail("expected ')'", token)
            self.depth -= 1
            return inner
        return self.comparison()

    def operand(self) -> Tuple[bool, Any]:
        """(is a column, column name or constant value)."""
        token = self.take()
        kind, value = token[0], token[1]
        if kind == "minus":
            following = self.take()
            if following[0] != "number":
                raise self.fail("expected a number after '-'", following)
            return False, -float(following[1])
        if kind == "number":
            return False, float(value)
        if kind == "text":
            return False, value[1:-1]
        if kind in ("name", "quoted"):
            if kind == "name" and value.lower() in _CONSTANTS:
                return False, _CONSTANTS[value.lower()]
            name = value.strip("`") if kind == "quoted" else value
            if self.columns is not None and name not in self.columns:
                known = ", ".join(sorted(self.columns))
                raise BadExpressionError(f"unknown column {name!r} in {_shown(self.expr)} (columns: {known})")
            return True, name
        raise self.fail("expected a column, a number or a quoted text", token)

    def comparison(self) -> Callable[[Mapping[str, Any]], bool]:
        start = self.peek()
        left = self.operand()
        token = self.take()
        if token[0] != "op":
            raise self.fail("expected a comparison (< <= > >= == !=)", token)
        op = token[1]
        right = self.operand()
        if not (left[0] or right[0]):
            raise self.fail("a comparison needs a column on one side", start)
        return _compare(left, op, right)


def _value(operand: Tuple[bool, Any], record: Mapping[str, Any]) -> Any:
    is_column, value = operand
    if not is_column:
        return value
    return record.get(value)


def _compare(left: Tuple[bool, Any], op: str, right: Tuple[bool, Any]) -> Callable[[Mapping[str, Any]], bool]:
    fn = _COMPARE[op]
    ordering = op not in ("==", "=", "!=")

    def test(record: Mapping[str, Any]) -> bool:
        a, b = _value(left, record), _value(right, record)
        if a is None or b is None:
            return (a is b) if op in ("==", "=") else (a is not b) if op == "!=" else False
        if ordering and (isinstance(a, str) != isinstance(b, str)):
            return False
        try:
            return bool(fn(a, b))
        except TypeError:
            return False

    return test


def as_bad(bad: Any) -> BadOutcome:
    """A ``BadOutcome`` from one, from a function of a row (a flat dict), or the default for None."""
    if bad is None:
        return default_bad()
    if isinstance(bad, BadOutcome):
        return bad
    if callable(bad):
        return BadOutcome(getattr(bad, "__name__", None) or "a function of the row", bad)
    raise TypeError(f"bad must be an expression text, a function of the row or None, not {type(bad).__name__}")


def parse_bad(expr: Optional[str], columns: Optional[Iterable[str]] = None) -> BadOutcome:
    """The bad outcome named by ``expr`` (None or empty: the goal is lost).

    With ``columns`` given, a name that is not one of them is an error.
    """
    if expr is None or not expr.strip():
        return default_bad()
    return BadOutcome(expr.strip(), _Parser(expr, columns).parse())


# ---------------------------------------------------------------------------
# PRIM.


@dataclasses.dataclass(frozen=True)
class Bound:
    """The range of one input inside a box (inclusive); ``restricted_*`` says
    whether that side cuts into the data."""

    input: str
    low: float
    high: float
    restricted_low: bool
    restricted_high: bool

    @property
    def restricted(self) -> bool:
        return self.restricted_low or self.restricted_high

    def describe(self) -> str:
        lo, hi = _num(self.low), _num(self.high)
        if self.restricted_low and self.restricted_high:
            return lo if self.low == self.high else f"{lo} \u2264 {self.input} \u2264 {hi}"
        if self.restricted_low:
            return f"{self.input} \u2265 {lo}"
        if self.restricted_high:
            return f"{self.input} \u2264 {hi}"
        return f"{self.input}: any"


@dataclasses.dataclass(frozen=True)
class Restriction:
    """How much one restricted input of a box can be trusted.

    ``significance``: the chance of at least the box's bad points if the box's
    points were only as often bad as the points this restriction cuts off
    (those inside every other restriction of the box): a one-sided binomial
    test; small means the restriction matters. ``stability``: the share of
    ten PRIM runs on random halves of the points whose box of the same rank
    restricts the same input on the same side(s).
    """

    input: str
    significance: float
    stability: Optional[float]


@dataclasses.dataclass(frozen=True)
class Box:
    """A box in input space with its coverage (share of all bad points inside)
    and density (share of the points inside that are bad), both over every
    analysed point, and its counts. A further box is found among the points
    that earlier boxes left (``peeled_points`` of them, ``peeled_bad_points``
    bad); for the first box these are every point."""

    bounds: Tuple[Bound, ...]
    coverage: float
    density: float
    points: int
    bad_points: int
    peeled_points: Optional[int] = None
    peeled_bad_points: Optional[int] = None
    restrictions: Tuple[Restriction, ...] = ()

    @property
    def restricted(self) -> Tuple[Bound, ...]:
        return tuple(b for b in self.bounds if b.restricted)

    def contains(self, record: Mapping[str, Any]) -> bool:
        for b in self.bounds:
            value = record.get(b.input)
            if not isinstance(value, (int, float)) or not (b.low <= value <= b.high):
                return False
        return True

    def describe(self) -> str:
        parts = [b.describe() if not (b.restricted_low and b.restricted_high and b.low == b.high)
                 else f"{b.input} = {_num(b.low)}" for b in self.restricted]
        return " and ".join(parts) if parts else "every point"


@dataclasses.dataclass(frozen=True)
class PrimResult:
    inputs: Tuple[str, ...]
    trajectory: Tuple[Box, ...]   # the peeling trajectory of the first box, largest first
    chosen: int                   # index in ``trajectory`` of the box that was pasted into ``boxes[0]``
    boxes: Tuple[Box, ...]        # the chosen box after pasting, then the covering boxes
    points: int
    bad_points: int
    alpha: float
    paste_alpha: float
    min_mass: float
    # True when ``chosen`` was asked for (``box=``): that box as it stands on the trajectory, not pasted
    picked: bool = False


def _num(value: float) -> str:
    if isinstance(value, float) and value.is_integer() and abs(value) < 1e15:
        return str(int(value))
    return f"{value:.6g}"


class _Peeler:
    """Peels one box over the live points.

    Each input keeps its points in sorted order between two pointers; points
    peeled off along another input stay in place (marked out of the box) until
    they make up half of the range, when the range is rebuilt. A peel's counts
    come from C-level passes (running sums, bisection, slice sums) over just
    the slice it would remove.
    """

    def __init__(self, y: Sequence[int], live: bytearray, order: Sequence[Sequence[int]],
                 sorted_values: Sequence[Sequence[float]], sorted_y: Sequence[Sequence[int]]) -> None:
        self.inbox = bytearray(live)
        everything = all(live)
        self.order = [list(o) if everything else self._keep(o, o) for o in order]
        self.sv = [list(v) if everything else self._keep(o, v) for o, v in zip(order, sorted_values)]
        self.ys = [list(v) if everything else self._keep(o, v) for o, v in zip(order, sorted_y)]
        self.lo = [0] * len(self.order)
        self.hi = [len(o) for o in self.order]
        self.nbox = len(self.order[0]) if self.order else 0
        self.nbad = sum(self.ys[0]) if self.ys else 0
        self.limits = [(svj[0], svj[-1]) if svj else (0.0, 0.0) for svj in self.sv]
        self.full = list(self.limits)

    def _keep(self, ids: Sequence[int], values: Sequence[Any]) -> List[Any]:
        return list(itertools.compress(values, map(self.inbox.__getitem__, ids)))

    def _compact(self, j: int) -> None:
        lo, hi = self.lo[j], self.hi[j]
        ids = self.order[j][lo:hi]
        keep = self._alive(ids)
        self.order[j] = list(itertools.compress(ids, keep))
        self.sv[j] = list(itertools.compress(self.sv[j][lo:hi], keep))
        self.ys[j] = list(itertools.compress(self.ys[j][lo:hi], keep))
        self.lo[j], self.hi[j] = 0, len(self.order[j])

    def _alive(self, ids: Iterable[int]) -> List[int]:
        return list(map(self.inbox.__getitem__, ids))

    def _candidate(self, j: int, low_side: bool, target: int) -> Tuple[int, int, int]:
        """(points removed, bad points removed, new pointer) for a peel of input j."""
        ordj, svj, ysj = self.order[j], self.sv[j], self.ys[j]
        lo, hi = self.lo[j], self.hi[j]
        span = hi - lo
        m = min(span, int(target * span / self.nbox * 1.25) + 16)
        while True:
            ids = ordj[lo:lo + m] if low_side else ordj[hi - m:hi][::-1]
            alive = self._alive(ids)
            counts = list(itertools.accumulate(alive))
            if counts[-1] >= target or m == span:
                break
            m = min(span, 2 * m)
        k = bisect.bisect_left(counts, target)
        if low_side:
            cut = bisect.bisect_right(svj, svj[lo + k], lo, hi)
            if cut - lo <= len(alive):
                return counts[cut - lo - 1], sum(itertools.compress(ysj[lo:cut], alive)), cut
            alive = self._alive(ordj[lo:cut])
            return sum(alive), sum(itertools.compress(ysj[lo:cut], alive)), cut
        cut = bisect.bisect_left(svj, svj[hi - 1 - k], lo, hi)
        if hi - cut <= len(alive):
            return counts[hi - cut - 1], sum(itertools.compress(ysj[cut:hi][::-1], alive)), cut
        alive = self._alive(ordj[cut:hi])
        return sum(alive), sum(itertools.compress(ysj[cut:hi], alive)), cut

    def peel_once(self, alpha: float, min_count: int) -> bool:
        nbox, nbad = self.nbox, self.nbad
        density = nbad / nbox
        target = max(1, int(alpha * nbox))
        best: Optional[Tuple[float, int, bool, int, int, int]] = None
        for j in range(len(self.order)):
            for low_side in (True, False):
                removed, bad, cut = self._candidate(j, low_side, target)
                remaining = nbox - removed
                if remaining < min_count or remaining <= 0:
                    continue
                gain = ((nbad - bad) / remaining - density) / removed
                if gain > 0 and (best is None or gain > best[0]):
                    best = (gain, j, low_side, removed, bad, cut)
        if best is None:
            return False
        _, j, low_side, removed, bad, cut = best
        inbox, ordj = self.inbox, self.order[j]
        for i in (ordj[self.lo[j]:cut] if low_side else ordj[cut:self.hi[j]]):
            inbox[i] = 0
        if low_side:
            self.lo[j] = cut
        else:
            self.hi[j] = cut
        self.nbox -= removed
        self.nbad -= bad
        for k in range(len(self.order)):
            if 2 * self.nbox < self.hi[k] - self.lo[k]:
                self._compact(k)
        # the new limit: the value of the first (last) point still in the box
        svj, ordj, p = self.sv[j], self.order[j], self.lo[j]
        lo_limit, hi_limit = self.limits[j]
        if low_side:
            while not inbox[ordj[p]]:
                p += 1
            self.limits[j] = (svj[p], hi_limit)
        else:
            p = self.hi[j] - 1
            while not inbox[ordj[p]]:
                p -= 1
            self.limits[j] = (lo_limit, svj[p])
        return True


def _box(names: Sequence[str], limits: Sequence[Tuple[float, float]], full: Sequence[Tuple[float, float]],
         points: int, bad: int, total_bad: int) -> Box:
    bounds = tuple(Bound(name, lo, hi, lo > flo, hi < fhi)
                   for name, (lo, hi), (flo, fhi) in zip(names, limits, full))
    return Box(bounds, bad / total_bad if total_bad else 0.0, bad / points if points else 0.0, points, bad)


def _balance(box: Box) -> float:
    c, d = box.coverage, box.density
    return 0.0 if c + d == 0 else 2 * c * d / (c + d)


def _paste(y: Sequence[int], live: bytearray, order: Sequence[Sequence[int]],
           sorted_values: Sequence[Sequence[float]], limits: Sequence[Tuple[float, float]], alpha: float
           ) -> Tuple[List[Tuple[float, float]], int, int, bytearray]:
    """Widens the box while a slice on one side raises its density.

    (limits, points, bad points, per point the number of inputs it lies outside of).
    """
    d = len(order)
    n = len(y)
    lows = [lo for lo, _ in limits]
    highs = [hi for _, hi in limits]
    outside = bytearray(n)
    for j in range(d):
        ordj, svj = order[j], sorted_values[j]
        for i in itertools.chain(ordj[:bisect.bisect_left(svj, lows[j])], ordj[bisect.bisect_right(svj, highs[j]):]):
            outside[i] += 1
    nbox = nbad = 0
    for i in range(n):
        if live[i] and not outside[i]:
            nbox += 1
            nbad += y[i]
    while nbox:
        density = nbad / nbox
        target = max(1, int(alpha * nbox))
        best: Optional[Tuple[float, int, bool, int, int, float]] = None
        for j in range(d):
            ordj, svj = order[j], sorted_values[j]
            for low_side in (True, False):
                added = bad = 0
                last: Optional[float] = None
                p = bisect.bisect_left(svj, lows[j]) - 1 if low_side else bisect.bisect_right(svj, highs[j])
                step = -1 if low_side else 1
                while 0 <= p < n:
                    i = ordj[p]
                    if live[i] and outside[i] == 1:
                        v = svj[p]
                        if added >= target and v != last:
                            break
                        added += 1
                        bad += y[i]
                        last = v
                    p += step
                if not added or last is None:
                    continue
                new_density = (nbad + bad) / (nbox + added)
                if new_density > density and (best is None or new_density > best[0]):
                    best = (new_density, j, low_side, added, bad, last)
        if best is None:
            break
        _, j, low_side, added, bad, edge = best
        ordj, svj = order[j], sorted_values[j]
        if low_side:
            entering = ordj[bisect.bisect_left(svj, edge):bisect.bisect_left(svj, lows[j])]
            lows[j] = edge
        else:
            entering = ordj[bisect.bisect_right(svj, highs[j]):bisect.bisect_right(svj, edge)]
            highs[j] = edge
        for i in entering:
            outside[i] -= 1
        nbox += added
        nbad += bad
    return list(zip(lows, highs)), nbox, nbad, outside


def prim(columns: Sequence[Sequence[float]], outcome: Sequence[bool], names: Sequence[str], *,
         alpha: float = 0.05, paste_alpha: float = 0.05, min_mass: float = 0.05, max_boxes: int = 3,
         order: Optional[Sequence[Sequence[int]]] = None, box: Optional[int] = None) -> PrimResult:
    """PRIM over ``columns`` (one list of numbers per input, all of one length)
    for the 0/1 ``outcome``; see the module text for the method. ``order``
    may give each column's point indices in ascending value order. ``box``
    picks the first box from the peeling trajectory by its index (0 is every
    point; a negative index counts from the end) instead of the balance of
    coverage and density; that box is kept as it stands, without pasting."""
    if len(columns) != len(names):
        raise ValueError("one name per input column")
    n = len(outcome)
    if any(len(c) != n for c in columns):
        raise ValueError("every input column needs one value per point")
    if not (0 < alpha < 1 and 0 < paste_alpha < 1 and 0 < min_mass < 1):
        raise ValueError("alpha, paste_alpha and min_mass are fractions between 0 and 1")
    y = [1 if v else 0 for v in outcome]
    total_bad = sum(y)
    if n == 0 or total_bad == 0 or not columns:
        return PrimResult(tuple(names), (), 0, (), n, total_bad, alpha, paste_alpha, min_mass)
    if order is None:
        order = [sorted(range(n), key=c.__getitem__) for c in columns]
    sorted_values = [sorted(c) for c in columns]
    sorted_y = [list(map(y.__getitem__, o)) for o in order]
    min_count = max(1, math.ceil(min_mass * n))
    live = bytearray(b"\x01") * n
    trajectory: Tuple[Box, ...] = ()
    boxes: List[Box] = []
    chosen = 0
    picked = box is not None
    for round_ in range(max_boxes):
        left_bad = sum(itertools.compress(y, live))
        if sum(live) < min_count or left_bad == 0 or (round_ and left_bad < COVER_SHARE * total_bad):
            break
        peeler = _Peeler(y, live, order, sorted_values, sorted_y)
        full = list(peeler.full)
        steps = [_box(names, peeler.limits, full, peeler.nbox, peeler.nbad, total_bad)]
        while peeler.peel_once(alpha, min_count):
            steps.append(_box(names, peeler.limits, full, peeler.nbox, peeler.nbad, total_bad))
            if peeler.nbad == peeler.nbox:
                break
        if round_ == 0 and picked:
            assert box is not None
            if not -len(steps) <= box < len(steps):
                raise ValueError(f"box {box}: the peeling trajectory has boxes 0 to {len(steps) - 1}")
            chosen = box % len(steps)
            trajectory = tuple(steps)
            boxes.append(steps[chosen])
            break
        best = max(range(len(steps)), key=lambda k: (_balance(steps[k]), steps[k].coverage))
        limits = [(b.low, b.high) for b in steps[best].bounds]
        limits, points, bad, outside = _paste(y, live, order, sorted_values, limits, paste_alpha)
        found = _box(names, limits, full, points, bad, total_bad)
        if round_ == 0:
            trajectory, chosen = tuple(steps), best
        elif found.density <= total_bad / n or not found.restricted:
            break
        boxes.append(found)
        for i in range(n):
            if not outside[i]:
                live[i] = 0
    return PrimResult(tuple(names), trajectory, chosen, tuple(boxes), n, total_bad, alpha, paste_alpha, min_mass,
                      picked)


def binomial_tail(k: int, n: int, p: float) -> float:
    """P(X >= k) for X binomial(n, p)."""
    if k <= 0:
        return 1.0
    if k > n or p <= 0.0:
        return 0.0
    if p >= 1.0:
        return 1.0
    log_p, log_q = math.log(p), math.log1p(-p)
    terms = [math.lgamma(n + 1) - math.lgamma(j + 1) - math.lgamma(n - j + 1) + j * log_p + (n - j) * log_q
             for j in range(k, n + 1)]
    top = max(terms)
    return min(1.0, math.exp(top) * math.fsum(math.exp(t - top) for t in terms))


def _overall(box: Box, columns: Sequence[Sequence[float]], y: Sequence[int], total_bad: int) -> Box:
    """``box`` with its figures over every point, and each restriction's significance."""
    restricted = [(j, b) for j, b in enumerate(box.bounds) if b.restricted]
    n = len(y)
    # per point, how many restricted bounds it lies outside of, and the last one
    outside = [0] * n
    last = [-1] * n
    for j, b in restricted:
        lo, hi = b.low, b.high
        for i, v in enumerate(columns[j]):
            if not lo <= v <= hi:
                outside[i] += 1
                last[i] = j
    points = bad = 0
    cut: Dict[int, List[int]] = {j: [0, 0] for j, _ in restricted}  # points outside that bound alone, bad ones
    for i in range(n):
        if outside[i] == 0:
            points += 1
            bad += y[i]
        elif outside[i] == 1:
            counts = cut[last[i]]
            counts[0] += 1
            counts[1] += y[i]
    restrictions = []
    for j, bound in restricted:
        alone, alone_bad = cut[j]
        share = alone_bad / alone if alone else 0.0
        restrictions.append(Restriction(bound.input, binomial_tail(bad, points, share), None))
    return dataclasses.replace(box, coverage=bad / total_bad if total_bad else 0.0,
                               density=bad / points if points else 0.0, points=points, bad_points=bad,
                               peeled_points=box.points, peeled_bad_points=box.bad_points,
                               restrictions=tuple(restrictions))


STABILITY_RUNS = 10
STABILITY_SAMPLE = 5000  # the most points a half holds: past 10 000 points a half is a random 5 000


def _stability(boxes: Sequence[Box], columns: Sequence[Sequence[float]], y: Sequence[int], names: Sequence[str],
               options: Mapping[str, Any]) -> List[Box]:
    """Each restriction's stability: how often a PRIM run on a random half restricts the same input the same way."""
    import random

    n = len(y)
    if n < 8:
        return list(boxes)
    rng = random.Random(f"quorlin-prim-halves:{n}")
    seen: List[List[Box]] = []
    for _ in range(STABILITY_RUNS):
        half = sorted(rng.sample(range(n), min(n // 2, STABILITY_SAMPLE)))
        result = prim([[c[i] for i in half] for c in columns], [y[i] == 1 for i in half], names, **options)
        seen.append(list(result.boxes))
    out = []
    for rank, box in enumerate(boxes):
        kept = []
        for r in box.restrictions:
            bound = next(b for b in box.bounds if b.input == r.input)
            sides = (bound.restricted_low, bound.restricted_high)
            hits = 0
            for found in seen:
                other = found[rank].bounds if rank < len(found) else ()
                match = next((b for b in other if b.input == r.input), None)
                hits += match is not None and (match.restricted_low, match.restricted_high) == sides
            kept.append(dataclasses.replace(r, stability=hits / STABILITY_RUNS))
        out.append(dataclasses.replace(box, restrictions=tuple(kept)))
    return out


# ---------------------------------------------------------------------------
# Scores.


def _entropy(counts: Iterable[int]) -> float:
    counts = [c for c in counts if c]
    total = sum(counts)
    return -sum(c / total * math.log2(c / total) for c in counts) if total else 0.0


def _bins(values: Sequence[float], most: int = 20, bins: int = 10) -> List[int]:
    """Each value's bin: its distinct value when there are at most ``most``,
    else one of ``bins`` equal-count bins (equal values share a bin)."""
    distinct = set(values)
    if len(distinct) <= most:
        index = {v: k for k, v in enumerate(sorted(distinct))}
        return list(map(index.__getitem__, values))
    ordered = sorted(values)
    n = len(ordered)
    edges = sorted({ordered[n * k // bins] for k in range(1, bins)})
    return list(map(functools.partial(bisect.bisect_right, edges), values))


def input_scores(columns: Sequence[Sequence[float]], outcome: Sequence[bool], names: Sequence[str]
                 ) -> List[Tuple[str, float]]:
    """(input, share of the outcome's entropy that the input explains), highest first."""
    n = len(outcome)
    y = [1 if v else 0 for v in outcome]
    h = _entropy((sum(y), n - sum(y)))
    scores = []
    for name, column in zip(names, columns):
        if h == 0:
            scores.append((name, 0.0))
            continue
        joint = collections.Counter(zip(_bins(column), y))
        groups: Dict[int, List[int]] = {}
        for (b, v), count in joint.items():
            groups.setdefault(b, [0, 0])[v] = count
        conditional = sum((g[0] + g[1]) / n * _entropy(g) for g in groups.values())
        scores.append((name, max(0.0, min(1.0, (h - conditional) / h))))
    return sorted(scores, key=lambda s: -s[1])


# ---------------------------------------------------------------------------
# One varied input: where the outcome changes.


@dataclasses.dataclass(frozen=True)
class Segment:
    """Consecutive tried values of one input that share an outcome:
    "bad", "good" or "mixed" (both at one value, as sampled designs give)."""

    low: Any
    high: Any
    outcome: str
    points: int


def sweep_segments(records: Sequence[Mapping[str, Any]], name: str, bad: BadOutcome
                   ) -> Tuple[List[Segment], List[Any]]:
    """(segments over the values the engine analysed, values it refused everywhere)."""
    by_value: Dict[Any, List[int]] = {}
    for r in records:
        value = r.get(name)
        counts = by_value.setdefault(value, [0, 0, 0])
        outcome = bad(r)
        counts[0 if outcome is None else 1 if outcome else 2] += 1
    segments: List[Segment] = []
    refused: List[Any] = []
    for value in sorted(by_value, key=_sort_key):
        refused_n, bad_n, good_n = by_value[value]
        if bad_n == good_n == 0:
            refused.append(value)
            continue
        kind = "mixed" if bad_n and good_n else "bad" if bad_n else "good"
        if segments and segments[-1].outcome == kind:
            last = segments[-1]
            segments[-1] = Segment(last.low, value, kind, last.points + bad_n + good_n)
        else:
            segments.append(Segment(value, value, kind, bad_n + good_n))
    return segments, refused


def _sort_key(value: Any) -> Tuple[int, Any]:
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return (0, value)
    return (1, str(value))


def _v(value: Any) -> str:
    return _num(value) if isinstance(value, float) else str(value)


def threshold_sentences(records: Sequence[Mapping[str, Any]], name: str, bad: BadOutcome) -> List[str]:
    """The outcome along one input, in words: "the goal stays reachable for
    `resources.fuel.initial` ≥ 6 (it is lost for ≤ 5)"."""
    segments, refused = sweep_segments(records, name, bad)
    if bad.is_default:
        good_words, bad_words = "the goal stays reachable", "the goal is lost"
    else:
        good_words, bad_words = f"`{bad.text}` does not hold", f"`{bad.text}` holds"
    col = f"`{name}`"

    def span(s: Segment) -> str:
        return _v(s.low) if s.low == s.high else f"{_v(s.low)} to {_v(s.high)}"

    out: List[str] = []
    kinds = [s.outcome for s in segments]
    if not segments:
        out.append(f"the engine refused every value of {col} tried")
    elif kinds == ["good"]:
        out.append(f"{good_words} for every value of {col} tried ({span(segments[0])})")
    elif kinds == ["bad"]:
        out.append(f"{bad_words} for every value of {col} tried ({span(segments[0])})")
    elif kinds == ["bad", "good"]:
        out.append(f"{good_words} for {col} \u2265 {_v(segments[1].low)}; {bad_words} for {col} \u2264 "
                   f"{_v(segments[0].high)}")
    elif kinds == ["good", "bad"]:
        out.append(f"{good_words} for {col} \u2264 {_v(segments[0].high)}; {bad_words} for {col} \u2265 "
                   f"{_v(segments[1].low)}")
    elif len(segments) > MAX_SEGMENTS:
        out.append(f"the outcome changes {len(segments) - 1} times along {col}: no single threshold; the PRIM box "
                   "and the scores show what decides it")
    else:
        for kind, words in (("good", good_words), ("bad", bad_words), ("mixed", "the outcome varies")):
            spans = [span(s) for s in segments if s.outcome == kind]
            if spans:
                out.append(f"{words} for {col} in " + ", ".join(spans))
    if refused:
        shown = ", ".join(_v(v) for v in refused[:8]) + (" \u2026" if len(refused) > 8 else "")
        out.append(f"the engine refused {col} = {shown}")
    return out


# ---------------------------------------------------------------------------
# Everything together.


@dataclasses.dataclass(frozen=True)
class Discovery:
    bad: BadOutcome
    inputs: Tuple[str, ...]          # the numeric inputs analysed
    skipped_inputs: Tuple[str, ...]  # inputs with values that are not numbers
    analysed: int                    # points that are neither refused nor missing an input
    refused: int
    bad_points: int
    prim: Optional[PrimResult]
    scores: Tuple[Tuple[str, float], ...]

    @property
    def boxes(self) -> Tuple[Box, ...]:
        return self.prim.boxes if self.prim is not None else ()


def _numbers(values: Sequence[Any]) -> bool:
    """Whether every value is a finite int or float (not a bool)."""
    kinds = set(map(type, values))
    return kinds <= {int, float} and (float not in kinds or all(map(math.isfinite, values)))


def discover(records: Sequence[Mapping[str, Any]], inputs: Sequence[str], bad: Optional[BadOutcome] = None,
             stability: bool = True, **prim_options: Any) -> Discovery:
    """The bad outcome's PRIM boxes and the per-input scores over ``records``.

    ``bad`` is a ``BadOutcome``, a function of a row (a flat dict) that says
    whether it is bad, or None for the default. ``stability=False`` leaves
    out the ten PRIM runs on random halves (each restriction's stability is
    then None).
    """
    bad = as_bad(bad)
    kept: List[Mapping[str, Any]] = []
    outcome: List[bool] = []
    for r in records:
        verdict = bad(r)
        if verdict is not None:
            kept.append(r)
            outcome.append(verdict)
    numeric: List[str] = []
    columns: List[List[float]] = []
    for name in inputs:
        column: List[Any] = [r.get(name) for r in kept]
        if _numbers(column):
            numeric.append(name)
            columns.append([float(v) for v in column])
    skipped = tuple(name for name in inputs if name not in numeric)
    bad_points = sum(outcome)
    result = prim(columns, outcome, numeric, **prim_options) if numeric and outcome else None
    if result is not None and result.boxes:
        y = [1 if v else 0 for v in outcome]
        overall = [_overall(b, columns, y, bad_points) for b in result.boxes]
        options = {k: v for k, v in prim_options.items() if k != "box"}
        if stability:
            overall = _stability(overall, columns, y, numeric, options)
        result = dataclasses.replace(result, boxes=tuple(overall))
    scores = tuple(input_scores(columns, outcome, numeric)) if numeric and outcome else ()
    return Discovery(bad, tuple(numeric), skipped, len(outcome), len(records) - len(kept), bad_points, result,
                     scores)


def worst_points(records: Sequence[Mapping[str, Any]], bad: Optional[BadOutcome] = None, limit: int = 10
                 ) -> List[Mapping[str, Any]]:
    """The bad points that collapse soonest: the goal out of reach within every
    budget first, then the earliest goal loss, earliest goal point of no return,
    earliest point of no return, fewest goal futures, fewest final futures."""
    bad = as_bad(bad)
    far = float("inf")

    def key(r: Mapping[str, Any]) -> Tuple[float, ...]:
        def step(name: str) -> float:
            v = r.get(name)
            return far if v is None else float(v)
        return (0.0 if r.get("goal_in_every_budget") is False else 1.0, step("goal_lost_at"),
                step("goal_point_of_no_return"), step("point_of_no_return"), step("goal_omega"),
                step("final_futures"), step("point"))

    chosen = [r for r in records if bad(r)]
    chosen.sort(key=key)
    return chosen[:limit]
