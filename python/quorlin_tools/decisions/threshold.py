"""Thresholds along one input: where the bad outcome stops (or starts), found with few runs.

A pure search over the indices ``0 .. n-1`` of the input's values, in
ascending order. It asks for indices in batches and is told what each run
gave (a ``Verdict``: bad, good or refused, and whether the monotone table's
condition held at that run); it never runs anything itself. ``search`` is a
generator (``send`` the verdicts of each batch it yields); ``find_switch``
drives it with a callback.

* **Monotone path.** When the monotone table covers the input and the bad
  outcome (``monotone`` is ``FALLS`` or ``RISES``): both ends, then
  bisection between them. At most ⌈log₂ n⌉ + 2 runs for n values (refused
  values aside). The bracketing pair is proven by monotonicity. Should a
  run contradict the table (the ends the wrong way round, counts not
  searched) the search goes on the probing path, keeping every run made.
* **Probing path.** Both ends and ``PROBES`` interior points at equal
  spacing (a quarter, a half and three quarters of the way). Where the
  probes show one switch, bisection inside that bracket, assuming the
  switch is the only one there (said in the result). Where they show more
  than one, the input is *not monotone*: every value inside each
  disagreeing bracket is run (a sweep), so each switch found is exact, and
  all are listed. Where every probe agrees, no switch was seen, which is
  not a proof that there is none.
* **Refused values** (the engine refused the variant) are neither bad nor
  good: bisection steps to the next value inside the bracket, and the
  result lists them.

The answer: the smallest value at which the bad outcome stops (the first
good value after a bad one), or with ``largest`` the largest value before
it starts (the last good value before a bad one). Either way the result
keeps the bracketing pair and every switch seen.
"""

from __future__ import annotations

import dataclasses
from typing import Callable, Dict, Generator, List, Mapping, Optional, Sequence, Tuple

from .monotone import FALLS, RISES

__all__ = ["Verdict", "Switch", "ThresholdResult", "search", "find_switch", "probe_indices", "PROBES",
           "most_runs"]

#: Interior probes of the probing path, at equal spacing between the ends.
PROBES = 3


@dataclasses.dataclass(frozen=True)
class Verdict:
    """What one run says: ``bad`` True, False or None (refused); ``covered``: the monotone table's condition
    held at this run (its counts were searched)."""

    bad: Optional[bool]
    covered: bool = True


@dataclasses.dataclass(frozen=True)
class Switch:
    """Where the outcome turns: ``before`` and ``after`` are the last index with one outcome and the first with
    the other; ``starts`` is True where the bad outcome starts (good, then bad). ``exact`` when every value
    between the two was run (they are neighbours, or refused values lie between)."""

    before: int
    after: int
    starts: bool
    exact: bool


@dataclasses.dataclass
class ThresholdResult:
    """The outcome of one search.

    ``answer`` is the index asked for (None when there is no such switch);
    ``pair`` its bracketing pair (last bad and first good, or with
    ``largest`` last good and first bad). ``method``: ``bisection`` (the
    monotone table, proven), ``probed`` (one switch between two probes,
    bisected assuming it is the only one there), ``swept`` (the probes showed
    several switches: their brackets were run value by value) or ``ends``
    (no switch: proven on the monotone path, only probed otherwise).
    """

    n: int
    largest: bool
    answer: Optional[int]
    pair: Optional[Tuple[int, int]]
    method: str
    proven: bool
    monotone: bool                  # False when more than one switch was seen ("not monotone")
    switches: List[Switch]
    runs: List[int]                 # every index run, in the order asked
    verdicts: Dict[int, Verdict]
    reason: str                     # why this path: the table's entry, or why it did not apply
    everywhere: Optional[bool] = None  # no switch seen: True every run bad, False every run good
    refused: List[int] = dataclasses.field(default_factory=list)

    @property
    def not_monotone(self) -> bool:
        return not self.monotone


def most_runs(n: int) -> int:
    """The most runs the monotone path makes for ``n`` values (none refused): ⌈log₂ n⌉ + 2."""
    return (max(n, 1) - 1).bit_length() + 2 if n > 1 else 1


def probe_indices(n: int, probes: int = PROBES) -> List[int]:
    """Both ends and ``probes`` interior indices at equal spacing (every index when there are few)."""
    if n <= probes + 2:
        return list(range(n))
    return sorted({round(k * (n - 1) / (probes + 1)) for k in range(probes + 2)})


Request = List[int]
Told = Mapping[int, Verdict]


class _State:
    def __init__(self, n: int) -> None:
        self.n = n
        self.known: Dict[int, Verdict] = {}
        self.runs: List[int] = []

    def ask(self, indices: Sequence[int]) -> List[int]:
        """The indices not yet known, in order, without repeats."""
        out = []
        for i in indices:
            if i not in self.known and i not in out:
                out.append(i)
        return out

    def take(self, told: Told, asked: Sequence[int]) -> None:
        for i in asked:
            verdict = told.get(i)
            if verdict is None:
                raise KeyError(f"no verdict for index {i}")
            self.known[i] = verdict
            self.runs.append(i)

    def refused(self) -> List[int]:
        return sorted(i for i, v in self.known.items() if v.bad is None)

    def uncovered(self) -> Optional[int]:
        return next((i for i in sorted(self.known) if self.known[i].bad is not None and not self.known[i].covered),
                    None)


def _gather(state: _State, indices: Sequence[int]) -> Generator[Request, Told, None]:
    wanted = state.ask(indices)
    if wanted:
        told = yield wanted
        state.take(told, wanted)


def _first_answered(state: _State, order: Sequence[int]) -> Generator[Request, Told, Optional[int]]:
    """The first index of ``order`` whose run was not refused, asking one at a time."""
    for i in order:
        yield from _gather(state, [i])
        if state.known[i].bad is not None:
            return i
    return None


def _bisect(state: _State, low: int, high: int) -> Generator[Request, Told, Tuple[int, int, bool]]:
    """Narrows a bracket whose ends disagree to two neighbouring answered indices; the last item says whether
    a run on the way was not covered by the table (the search is then only as good as its probes)."""
    assert state.known[low].bad != state.known[high].bad
    while True:
        inside = [i for i in range(low + 1, high)]
        if not inside:
            return low, high, False
        middle = (low + high) // 2
        order = sorted(inside, key=lambda i: (abs(i - middle), i))
        found = yield from _first_answered(state, order)
        if found is None:
            return low, high, False  # every value between was refused
        if not state.known[found].covered:
            return low, high, True
        if state.known[found].bad == state.known[low].bad:
            low = found
        else:
            high = found


def _switches(state: _State) -> List[Switch]:
    answered = [i for i in sorted(state.known) if state.known[i].bad is not None]
    out = []
    for a, b in zip(answered, answered[1:]):
        if state.known[a].bad != state.known[b].bad:
            exact = all(i in state.known for i in range(a + 1, b))
            out.append(Switch(a, b, bool(state.known[b].bad), exact))
    return out


def _result(state: _State, largest: bool, method: str, proven: bool, reason: str) -> ThresholdResult:
    switches = _switches(state)
    wanted = [s for s in switches if s.starts == largest]
    answer: Optional[int] = None
    pair: Optional[Tuple[int, int]] = None
    if wanted:
        chosen = wanted[-1] if largest else wanted[0]
        pair = (chosen.before, chosen.after)
        answer = chosen.before if largest else chosen.after
    everywhere = None
    answered = [v.bad for v in state.known.values() if v.bad is not None]
    if not switches and answered:
        everywhere = bool(answered[0])
    return ThresholdResult(state.n, largest, answer, pair, method, proven, len(switches) <= 1, switches,
                           list(state.runs), dict(state.known), reason, everywhere, state.refused())


def search(n: int, monotone: Optional[int] = None, largest: bool = False, reason: str = "",
           probes: int = PROBES) -> Generator[Request, Told, ThresholdResult]:
    """The search over ``n`` values: yields lists of indices to run, is sent {index: Verdict}, returns the result.

    ``monotone`` is ``FALLS`` (bad at low values), ``RISES`` or None (probe);
    ``reason`` says why (it is kept in the result).
    """
    if n < 1:
        raise ValueError("nothing to search: no values")
    state = _State(n)
    if monotone in (FALLS, RISES):
        yield from _gather(state, [0, n - 1])  # both ends in one batch
        low = yield from _first_answered(state, range(n))
        high: Optional[int] = None
        if low is not None and low < n - 1:
            high = yield from _first_answered(state, range(n - 1, low, -1))
        if low is None:
            return _result(state, largest, "ends", False, "every value was refused")
        uncovered = state.uncovered()
        expected_low_bad = monotone == FALLS
        if uncovered is not None:
            reason = f"value index {uncovered}: counts not searched, so the monotone table does not cover it"
        elif high is not None and state.known[low].bad != state.known[high].bad \
                and state.known[low].bad != expected_low_bad:
            reason = "the ends contradict the monotone table"
        else:
            if high is None or state.known[low].bad == state.known[high].bad:
                return _result(state, largest, "ends", True, reason)
            low, high, broken = yield from _bisect(state, low, high)
            if not broken:
                return _result(state, largest, "bisection", True, reason)
            reason = "a run on the way had counts that were not searched, so the monotone table does not cover it"
        reason += "; probed instead"
    return (yield from _probe(state, largest, reason, probes))


def _probe(state: _State, largest: bool, reason: str, probes: int) -> Generator[Request, Told, ThresholdResult]:
    yield from _gather(state, probe_indices(state.n, probes))
    brackets = _switches(state)
    brackets = [s for s in brackets if not s.exact]
    settled = _switches(state)
    if len(settled) == 0:
        return _result(state, largest, "ends", False, reason)
    if len(settled) == 1:
        if brackets:
            s = brackets[0]
            yield from _bisect(state, s.before, s.after)
        return _result(state, largest, "probed", False, reason)
    # More than one switch: run every value inside each bracket.
    yield from _gather(state, [i for s in brackets for i in range(s.before + 1, s.after)])
    return _result(state, largest, "swept", False, reason)


def find_switch(n: int, evaluate: Callable[[List[int]], Mapping[int, Verdict]], monotone: Optional[int] = None,
                largest: bool = False, reason: str = "", probes: int = PROBES) -> ThresholdResult:
    """``search`` driven by ``evaluate(indices) -> {index: Verdict}``."""
    walker = search(n, monotone, largest, reason, probes)
    try:
        asked = next(walker)
        while True:
            asked = walker.send(evaluate(asked))
    except StopIteration as stop:
        result: ThresholdResult = stop.value
        return result
