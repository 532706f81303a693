"""Studies that choose their own points: thresholds by bisection and the refinement of a grid.

The searches themselves are pure (``decisions.threshold``,
``decisions.refine``); this module feeds them. Their points are numbered as
in the full grid of the varied inputs, and every run is a row of the study
file (design ``threshold`` or ``refine``, with the search's options kept in
the definition), so ``quorlin study show FILE POINT`` reproduces any run.
The searches are deterministic: running the same command again reads the
stored rows back instead of running them, and goes on where it stopped.
Ctrl-C stores every row received and raises ``KeyboardInterrupt``.
"""

from __future__ import annotations

import collections
import dataclasses
import itertools
import os
from decimal import Decimal
from typing import (Any, Callable, Deque, Dict, Generator, List, Mapping, Optional, Sequence, Tuple, Union)

from ..decisions import discovery
from ..decisions import monotone as mono
from ..decisions.refine import HOW_WORDS, BAD, GOOD, VERIFY, RefineResult, refine
from ..decisions.threshold import ThresholdResult, Verdict, search
from .definition import MAX_POINTS, StudyDefinition, StudyDefinitionError, Varied
from .rows import StudyRow, columns, csv_value
from .store import RawRow, StudyStore

__all__ = ["Threshold", "Thresholds", "Refinement", "find_threshold", "refine_study", "threshold_definition",
           "refine_definition", "run_thresholds", "run_refinement", "replay_refinement", "replay_thresholds",
           "IncompleteError", "write_refined_csv"]


class IncompleteError(Exception):
    """The study file holds only part of the search: run the same command again to finish it."""


# ---------------------------------------------------------------------------
# Definitions


def _ascending(varied: Varied, what: str) -> None:
    values = varied.values or ()
    numeric = all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values)
    if not numeric or any(b <= a for a, b in zip(values, values[1:])):
        raise StudyDefinitionError(f"{varied.path}: {what} needs numbers in ascending order "
                                   f"(a stepped range such as 0:20:2.5), not {varied.written}")


def with_tolerance(vary: Union[Mapping[str, Any], Sequence[str]], tol: Optional[float]
                   ) -> Tuple[Union[Mapping[str, Any], Sequence[str]], Optional[str]]:
    """``vary`` with its first input's continuous range LO..HI written as the values LO, LO+tol, ..., HI;
    and that range's text (None when there is none to expand)."""
    if isinstance(vary, str):
        vary = [vary]
    items: List[Tuple[str, Any]] = list(vary.items()) if isinstance(vary, Mapping) else [
        (str(item).partition("=")[0].strip(), str(item).partition("=")[2].strip()) for item in vary]
    if not items:
        return vary, None
    path, written = items[0]
    text = written.strip() if isinstance(written, str) else None
    if text is None or ".." not in text or "," in text:
        if tol is not None:
            raise StudyDefinitionError(f"--tol applies to a continuous range LO..HI; {path}={written} already has its "
                                       "values")
        return vary, None
    if tol is None or not tol > 0:
        raise StudyDefinitionError(f"{path}: the continuous range {text} needs --tol T (the width of the final "
                                   "bracket), or give a stepped range LO:HI:STEP")
    try:
        low, high = (Decimal(end.strip()) for end in text.split(".."))
        step = Decimal(repr(float(tol)))
    except (ValueError, ArithmeticError):
        raise StudyDefinitionError(f"{path}: continuous range {text!r} needs two numbers, as in 2.5..9") from None
    if high < low:
        raise StudyDefinitionError(f"{path}: continuous range {text!r} is empty (its end lies below its start)")
    count = int((high - low) / step) + 1
    if count + 1 > MAX_POINTS:
        raise StudyDefinitionError(f"{path}: {text} in steps of {tol:g} is {count} values; a study holds at most "
                                   f"{MAX_POINTS} points")
    values = [low + i * step for i in range(count)]
    if values[-1] < high:
        values.append(high)
    listed = [int(v) if v == v.to_integral_value() else float(v) for v in values]
    expanded = [(path, listed), *items[1:]]
    return dict(expanded), text


def _columns_of(definition: StudyDefinition) -> List[str]:
    return columns(definition.paths, definition.outcome_names)


def threshold_definition(base: StudyDefinition, bad: Optional[str] = None, largest: bool = False,
                         tol: Optional[float] = None, searched_range: Optional[str] = None) -> StudyDefinition:
    """The definition of a threshold search: ``base``'s first input is searched, the others make the curve.

    ``searched_range`` is the text of a continuous range that ``with_tolerance`` expanded in steps of ``tol``.
    """
    if base.design != "grid":
        raise StudyDefinitionError("a threshold search runs on the values of its inputs; --design does not apply")
    vary = list(base.vary)
    if searched_range is not None:
        vary[0].written = f"{searched_range} to {tol:g}"
    _ascending(vary[0], "the searched input")
    for v in vary[1:]:
        if v.continuous:
            raise StudyDefinitionError(f"{v.path}: a continuous range {v.written} gives no values to draw the "
                                       "threshold curve at; give a list or a stepped range")
    search = {"kind": "threshold", "input": vary[0].path, "largest": bool(largest), "bad": bad or None,
              "tol": tol}
    definition = StudyDefinition(base.scenario_text, vary, "threshold", None, 0, base.budget, base.scenario_name,
                                 base.outcomes, search)
    _bad(definition)  # a mistake in --bad is said before anything runs
    return definition


def refine_definition(base: StudyDefinition, bad: Optional[str] = None, verify: int = VERIFY) -> StudyDefinition:
    """The definition of a refinement of ``base``'s grid (one or two inputs on stepped ranges)."""
    if base.design != "grid":
        raise StudyDefinitionError("--refine refines a grid; --design does not apply")
    if not 1 <= len(base.vary) <= 2:
        raise StudyDefinitionError(f"--refine takes one or two varied inputs, not {len(base.vary)}")
    for v in base.vary:
        _ascending(v, "--refine")
    if isinstance(verify, bool) or not isinstance(verify, int) or verify < 0:
        raise StudyDefinitionError(f"--verify {verify!r}: give a whole number of 0 or more")
    search = {"kind": "refine", "bad": bad or None, "verify": verify}
    definition = StudyDefinition(base.scenario_text, base.vary, "refine", None, 0, base.budget, base.scenario_name,
                                 base.outcomes, search)
    _bad(definition)
    return definition


def _bad(definition: StudyDefinition) -> discovery.BadOutcome:
    assert definition.search is not None
    try:
        return discovery.parse_bad(definition.search.get("bad"), _columns_of(definition))
    except discovery.BadExpressionError as exc:
        raise StudyDefinitionError(f"--bad: {exc}") from None


def _verdict(bad: discovery.BadOutcome, record: Mapping[str, Any]) -> Verdict:
    return Verdict(bad(record), mono.covered(record))


# ---------------------------------------------------------------------------
# Running batches of points


class Runner:
    """Runs batches of points of ``definition`` into its study file; points already stored are read back.

    Use as a context manager; ``records(points)`` returns {point: row as a dict}.
    """

    def __init__(self, definition: StudyDefinition, db: str, jobs: Optional[int] = None,
                 dask: Optional[str] = None, functions: Optional[Mapping[str, Callable[..., Any]]] = None) -> None:
        self.definition, self.db, self.jobs, self.dask = definition, db, jobs, dask
        self.functions = dict(functions or {})
        self.known: Dict[int, Dict[str, Any]] = {}
        self.ran = 0
        self.worker_deaths = 0
        self.store: Optional[StudyStore] = None
        self.pool: Any = None
        self.interrupted = False

    def __enter__(self) -> "Runner":
        self.definition.extra(self.functions)
        self.store = StudyStore.create_or_resume(self.db, self.definition)
        self.known = {row.point: row.as_dict() for row in self.store.rows()}
        return self

    def __exit__(self, *exc: Any) -> None:
        try:
            if self.pool is not None:
                if self.interrupted or exc[0] is not None:
                    self.pool.terminate()
                else:
                    self.pool.close()
        finally:
            if self.store is not None:
                self.store.close()

    def _pool(self) -> Any:
        if self.pool is None:
            from .runner import LocalPool, default_jobs
            from .worker import Payload

            payload: Payload = (self.definition.to_json(), self.definition.scenario_text, self.functions)
            if self.dask:
                from .dask_backend import DaskPool, import_distributed

                import_distributed()
                self.pool = DaskPool(self.dask, self.jobs, payload)
            else:
                self.pool = LocalPool(self.jobs or default_jobs(), payload)
        return self.pool

    def records(self, points: Sequence[int]) -> Dict[int, Dict[str, Any]]:
        missing = [p for p in dict.fromkeys(points) if p not in self.known]
        if missing:
            self._run(missing)
        return {p: self.known[p] for p in points}

    def _keep(self, rows: Sequence[RawRow]) -> None:
        assert self.store is not None
        self.store.add(rows)
        paths, extra = self.definition.paths, self.definition.outcome_names
        for point, values, outcome in rows:
            self.known[point] = StudyRow(point, dict(zip(paths, values)), outcome, extra).as_dict()
        self.ran += len(rows)

    def _run(self, points: List[int]) -> None:
        from .rows import refused
        from .runner import _Stop

        pool = self._pool()
        workers = max(1, getattr(pool, "jobs", 1))
        size = max(1, min(64, -(-len(points) // (workers * 2))))
        queue: Deque[Tuple[List[int], int]] = collections.deque(
            (points[i:i + size], 0) for i in range(0, len(points), size))
        held: Dict[int, Tuple[List[int], int]] = {}
        ids = itertools.count()
        with _Stop() as stop:
            try:
                while (queue or held) and not stop.requested:
                    while queue and pool.free_slots() > 0:
                        chunk = next(ids)
                        held[chunk] = queue.popleft()
                        pool.submit(chunk, held[chunk][0])
                    for kind, chunk, payload in pool.poll(0.2):
                        chunk_points, attempt = held.pop(chunk)
                        if kind == "rows":
                            self._keep(payload)
                        elif kind == "requeue":
                            queue.appendleft((chunk_points, attempt))
                        elif attempt == 0:  # lost with its worker: each point once more, on its own
                            self.worker_deaths += 1
                            queue.extendleft(([p], 1) for p in reversed(chunk_points))
                        else:
                            self.worker_deaths += 1
                            message = f"the worker process running this point died twice ({payload})"
                            self._keep([(p, self.definition.point(p),
                                         refused(message, None, len(self.definition.outcomes)))
                                        for p in chunk_points])
                if stop.requested:
                    raise KeyboardInterrupt
            except KeyboardInterrupt:
                self.interrupted = True
                raise
            finally:
                assert self.store is not None
                self.store.commit()


Evaluate = Callable[[Sequence[int]], Mapping[int, Mapping[str, Any]]]


def _drive(walkers: Dict[Any, Generator[List[int], Mapping[int, Verdict], Any]],
           to_point: Callable[[Any, int], int], evaluate: Evaluate,
           bad: discovery.BadOutcome) -> Dict[Any, Any]:
    """Runs every walker to its end, each step one batch holding every walker's request."""
    asked: Dict[Any, List[int]] = {}
    results: Dict[Any, Any] = {}
    for key, walker in walkers.items():
        try:
            asked[key] = next(walker)
        except StopIteration as stop:
            results[key] = stop.value
    while asked:
        points = [to_point(key, i) for key, indices in asked.items() for i in indices]
        records = evaluate(points)
        following: Dict[Any, List[int]] = {}
        for key, indices in asked.items():
            told = {i: _verdict(bad, records[to_point(key, i)]) for i in indices}
            try:
                following[key] = walkers[key].send(told)
            except StopIteration as stop:
                results[key] = stop.value
        asked = following
    return results


# ---------------------------------------------------------------------------
# Thresholds


@dataclasses.dataclass
class Threshold:
    """The threshold of the searched input at one combination of the other inputs (``others``)."""

    others: Dict[str, Any]
    result: ThresholdResult
    values: Tuple[Any, ...]          # the searched input's values
    point_of: Callable[[int], int]   # value index -> point number in the study file

    @property
    def value(self) -> Any:
        """The answer: the smallest value at which the bad outcome stops (with ``largest``: the largest before
        it starts), or None."""
        return None if self.result.answer is None else self.values[self.result.answer]

    @property
    def pair(self) -> Optional[Tuple[Any, Any]]:
        """The bracketing values: (last bad, first good), or with ``largest`` (last good, first bad)."""
        pair = self.result.pair
        return None if pair is None else (self.values[pair[0]], self.values[pair[1]])

    @property
    def pair_points(self) -> Optional[Tuple[int, int]]:
        pair = self.result.pair
        return None if pair is None else (self.point_of(pair[0]), self.point_of(pair[1]))

    @property
    def runs(self) -> int:
        return len(self.result.runs)

    def switches(self) -> List[Tuple[Any, Any, bool, bool]]:
        """Every switch seen: (value before, value after, whether the bad outcome starts there, exact)."""
        return [(self.values[s.before], self.values[s.after], s.starts, s.exact) for s in self.result.switches]


@dataclasses.dataclass
class Thresholds:
    """The result of ``find_threshold``: one ``Threshold`` per combination of the other inputs."""

    definition: StudyDefinition
    path: Optional[str]
    input: str
    others: List[str]
    entries: List[Threshold]
    bad: discovery.BadOutcome
    largest: bool
    ran: int = 0            # runs made now
    already: int = 0        # runs read back from the study file

    @property
    def runs(self) -> int:
        return sum(e.runs for e in self.entries)

    def __getitem__(self, index: int) -> Threshold:
        return self.entries[index]

    def __len__(self) -> int:
        return len(self.entries)

    @property
    def value(self) -> Any:
        """The threshold when no other input varies."""
        return self.entries[0].value

    def text(self) -> str:
        """What ``quorlin threshold`` prints."""
        from .threshold_text import threshold_text

        return threshold_text(self)

    def to_html(self) -> str:
        from .threshold_text import render_threshold_html

        return render_threshold_html(self)


def _threshold_parts(definition: StudyDefinition) -> Tuple[discovery.BadOutcome, int, List[Tuple[int, ...]],
                                                          Optional[int], str]:
    search_options = definition.search or {}
    bad = _bad(definition)
    n = len(definition.vary[0].values or ())
    combos = list(itertools.product(*(range(len(v.values or ())) for v in definition.vary[1:])))
    turn, reason = mono.direction(definition.vary[0].path, search_options.get("bad"))
    return bad, n, combos, turn, reason


def run_thresholds(definition: StudyDefinition, evaluate: Evaluate, path: Optional[str] = None) -> Thresholds:
    """Every threshold of ``definition`` (design ``threshold``), runs through ``evaluate(points) -> records``."""
    search_options = definition.search or {}
    largest = bool(search_options.get("largest"))
    bad, n, combos, turn, reason = _threshold_parts(definition)
    walkers = {combo: search(n, turn, largest, reason) for combo in combos}

    def to_point(combo: Tuple[int, ...], i: int) -> int:
        return definition.grid_index((i, *combo))

    results = _drive(dict(walkers), to_point, evaluate, bad)
    values = tuple(definition.vary[0].values or ())
    others = [v.path for v in definition.vary[1:]]
    entries = []
    for combo in combos:
        chosen = {v.path: (v.values or ())[i] for v, i in zip(definition.vary[1:], combo)}
        entries.append(Threshold(chosen, results[combo], values, _point_of(definition, combo)))
    return Thresholds(definition, path, definition.vary[0].path, others, entries, bad, largest)


def _point_of(definition: StudyDefinition, combo: Tuple[int, ...]) -> Callable[[int], int]:
    return lambda i: definition.grid_index((i, *combo))


def _reading(known: Mapping[int, Mapping[str, Any]]) -> Evaluate:
    def evaluate(points: Sequence[int]) -> Mapping[int, Mapping[str, Any]]:
        missing = [p for p in points if p not in known]
        if missing:
            raise IncompleteError(f"the search stopped before point {missing[0]} was run; run the same "
                                  "command again to finish it")
        return {p: known[p] for p in points}
    return evaluate


def replay_thresholds(study: Any) -> Thresholds:
    """The thresholds of a study file of design ``threshold`` (a ``Study``), from its stored rows only."""
    known = {row.point: row.as_dict() for row in study.rows}
    return run_thresholds(study.definition, _reading(known), study.path)


def find_threshold(scenario: Any, vary: Union[Mapping[str, Any], Sequence[str]], *, bad: Optional[str] = None,
                   largest: bool = False, tol: Optional[float] = None, budget: Optional[float] = None,
                   jobs: Optional[int] = None, db: Optional[str] = None, dask: Optional[str] = None,
                   outcomes: Optional[Mapping[str, Any]] = None) -> Thresholds:
    """The threshold of the first varied input: the smallest value at which the bad outcome stops.

    ``vary`` is as for ``run_study`` (a mapping path -> values, or ``PATH=VALUES``
    texts); the first input is searched (numbers in ascending order, or a
    continuous range ``LO..HI`` with ``tol``), each further one gives one
    threshold per value (a curve). ``largest`` asks for the largest value
    before the bad outcome starts instead. ``bad`` is an expression over the
    columns (default: the goal is lost). On the budget and resources'
    initial amounts it bisects (at most ceil(log2 n) + 2 runs, proven by
    monotonicity); on other inputs it probes first and says "not monotone"
    where the outcome turns more than once. With ``db`` every run is a row of
    that study file (design ``threshold``) and a second call resumes it.
    Returns ``Thresholds``; raises ``StudyDefinitionError`` for a bad
    definition and ``KeyboardInterrupt`` after Ctrl-C, once every run is stored.
    """
    from .api import _functions, build_definition, check_base

    vary, searched_range = with_tolerance(vary, tol)
    base = build_definition(scenario, vary, budget=budget, outcomes=outcomes)
    definition = threshold_definition(base, bad, largest, tol, searched_range)
    check_base(definition)
    found: Thresholds = _with_file(db, lambda file: _thresholds_in(definition, file, jobs, dask, _functions(outcomes)))
    return found


def _thresholds_in(definition: StudyDefinition, db: str, jobs: Optional[int], dask: Optional[str],
                   functions: Mapping[str, Callable[..., Any]], keep: bool = True) -> Thresholds:
    with Runner(definition, db, jobs, dask, functions) as runner:
        result = run_thresholds(definition, runner.records, db)
    result.ran, result.already = runner.ran, len(runner.known) - runner.ran
    return result


def _with_file(db: Optional[str], work: Callable[[str], Any]) -> Any:
    if db is not None:
        return work(db)
    import tempfile

    with tempfile.TemporaryDirectory(prefix="quorlin-study-") as folder:
        result = work(os.path.join(folder, "study.sqlite"))
        if hasattr(result, "path"):
            result.path = None
        return result


# ---------------------------------------------------------------------------
# Refinement


@dataclasses.dataclass
class Refinement:
    """The result of a refinement: the verdict at every grid point (``result``) and where it came from."""

    definition: StudyDefinition
    result: RefineResult
    bad: discovery.BadOutcome
    path: Optional[str] = None
    ran: int = 0
    already: int = 0

    @property
    def paths(self) -> List[str]:
        return self.definition.paths

    def bad_at(self, point: int) -> Optional[bool]:
        """Whether the bad outcome holds at grid point ``point`` (None where the engine refused it)."""
        state = self.result.outcome[point]
        return True if state == BAD else False if state == GOOD else None

    def how(self, point: int) -> str:
        """``run``, ``inferred`` (proven by monotonicity) or ``sampled`` (its cell's corners and checks agree)."""
        return HOW_WORDS[self.result.how[point]]

    @property
    def runs(self) -> int:
        return self.result.runs

    @property
    def total(self) -> int:
        return self.definition.total


def _refine_parts(definition: StudyDefinition) -> Tuple[discovery.BadOutcome, Optional[Tuple[int, int]], str]:
    bad = _bad(definition)
    text = (definition.search or {}).get("bad")
    turns, reasons = [], []
    for path in definition.paths:
        turn, why = mono.direction(path, text)
        turns.append(turn)
        reasons.append(f"{path}: {why}")
    known = [t for t in turns if t is not None]
    if len(known) == len(turns):
        return bad, (known[0], known[-1]), "; ".join(reasons)
    return bad, None, "; ".join(r for r, t in zip(reasons, turns) if t is None)


def run_refinement(definition: StudyDefinition, evaluate: Evaluate, path: Optional[str] = None) -> Refinement:
    """The refinement of ``definition`` (design ``refine``), runs through ``evaluate(points) -> records``."""
    bad, turns, reason = _refine_parts(definition)
    sizes = [len(v.values or ()) for v in definition.vary]
    nx, ny = sizes[0], (sizes[1] if len(sizes) > 1 else 1)
    verify = int((definition.search or {}).get("verify", VERIFY))
    walker = refine(nx, ny, turns, verify, reason=reason)
    result = _drive({0: walker}, lambda _, i: i, evaluate, bad)[0]
    return Refinement(definition, result, bad, path)


def replay_refinement(study: Any) -> Refinement:
    """The refinement of a study file of design ``refine`` (a ``Study``), from its stored rows only."""
    known = {row.point: row.as_dict() for row in study.rows}
    return run_refinement(study.definition, _reading(known), study.path)


def refine_study(scenario: Any, vary: Union[Mapping[str, Any], Sequence[str]], *, bad: Optional[str] = None,
                 verify: int = VERIFY, budget: Optional[float] = None, jobs: Optional[int] = None,
                 db: Optional[str] = None, dask: Optional[str] = None,
                 outcomes: Optional[Mapping[str, Any]] = None) -> Refinement:
    """The verdict at every point of a grid of one or two inputs, running only where it turns."""
    from .api import _functions, build_definition, check_base

    base = build_definition(scenario, vary, budget=budget, outcomes=outcomes)
    definition = refine_definition(base, bad, verify)
    check_base(definition)
    found: Refinement = _with_file(db, lambda file: refine_in(definition, file, jobs, dask, _functions(outcomes)))
    return found


def refine_in(definition: StudyDefinition, db: str, jobs: Optional[int] = None, dask: Optional[str] = None,
              functions: Optional[Mapping[str, Callable[..., Any]]] = None) -> Refinement:
    with Runner(definition, db, jobs, dask, functions) as runner:
        refinement = run_refinement(definition, runner.records, db)
    refinement.ran, refinement.already = runner.ran, len(runner.known) - runner.ran
    return refinement


def write_refined_csv(refinement: Refinement, rows: Mapping[int, StudyRow], out: Any) -> int:
    """Every grid point: the stored row where it was run, else its inputs; then ``how`` and ``bad``."""
    import csv

    definition = refinement.definition
    header = [*columns(definition.paths, definition.outcome_names), "how", "bad"]
    blank = [""] * (len(header) - 3 - len(definition.paths))
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(header)
    for point in range(definition.total):
        row = rows.get(point)
        if row is not None:
            cells = [csv_value(v) for v in row.values()]
        else:
            cells = [point, *(csv_value(v) for v in definition.point(point)), *blank]
        writer.writerow([*cells, refinement.how(point), csv_value(refinement.bad_at(point))])
    return definition.total
