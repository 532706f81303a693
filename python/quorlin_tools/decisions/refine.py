"""Refinement of a stepped grid of one or two inputs: the verdict at every grid point from few runs.

A pure algorithm over grid indices: the grid has ``nx`` values along the
first input and ``ny`` along the second (``ny`` is 1 for one input); point
``(i, j)`` is index ``i * ny + j``, the order of a study's grid. It asks
for batches of indices and is sent a ``Verdict`` for each (see
``threshold``); it never runs anything itself.

* It starts from a coarse grid (about ``COARSE`` cells along each input)
  and splits only the cells whose corners disagree, in halves along each
  input, down to the grid's own step.
* **Monotone inputs** (every input in the monotone table for this bad
  outcome): a cell whose best corner is bad, or whose worst corner is good,
  is uniform, and more generally any point below a bad run or above a good
  run (on every input at once) is known. The partition is exact: every
  point not run is *inferred*. Each level asks first for the best corners
  (one batch), then for the worst corners still unknown (a second batch).
  A run that contradicts this (a good point below a bad one, counts not
  searched, a refused run) sends the refinement to the general path,
  keeping every run made.
* **Otherwise** a cell whose corners agree is checked at ``verify``
  interior points (``VERIFY`` by default, placed by a fixed hash of the
  cell so the same study always checks the same points); a check that
  disagrees splits the cell. Points inside such cells are *sampled*, not
  proven. Once nothing is left to split, a uniform cell whose edges hold a
  run of another outcome (run while refining a neighbour) is split too.

The result holds the outcome of every point (bad, good, refused), how it
was obtained (``RUN``, ``INFERRED``, ``SAMPLED``) and the final cells.
"""

from __future__ import annotations

import dataclasses
from typing import Callable, Generator, List, Mapping, Optional, Sequence, Tuple

from .monotone import FALLS
from .threshold import Verdict

__all__ = ["RefineResult", "Cell", "refine", "run_refinement", "COARSE", "COARSE_MONOTONE", "VERIFY", "RUN", "INFERRED", "SAMPLED",
           "GOOD", "BAD", "REFUSED", "UNKNOWN", "HOW_WORDS"]

#: About this many cells along each input in the starting grid (inputs not all monotone).
COARSE = 16
#: The same when every input is monotone: the partition is exact whatever the start, and a coarser one runs less.
COARSE_MONOTONE = 4
#: Interior points that check a cell with agreeing corners when the inputs are not all monotone.
VERIFY = 2

# The outcome of a point.
UNKNOWN, GOOD, BAD, REFUSED = 0, 1, 2, 3
# How it was obtained.
RUN, INFERRED, SAMPLED = 1, 2, 3
HOW_WORDS = {RUN: "run", INFERRED: "inferred", SAMPLED: "sampled"}


@dataclasses.dataclass(frozen=True)
class Cell:
    """A cell of the final partition: the index ranges ``x0..x1`` and ``y0..y1`` (inclusive) and its outcome:
    ``GOOD``, ``BAD``, ``REFUSED`` when uniform, ``UNKNOWN`` for a boundary cell (its corners disagree; every
    point of it was run)."""

    x0: int
    x1: int
    y0: int
    y1: int
    outcome: int
    sampled: bool = False


@dataclasses.dataclass
class RefineResult:
    nx: int
    ny: int
    outcome: bytearray      # one per point: GOOD, BAD or REFUSED
    how: bytearray          # one per point: RUN, INFERRED or SAMPLED
    cells: List[Cell]
    monotone: bool          # the partition is exact by monotonicity
    reason: str
    runs: int
    batches: int

    @property
    def total(self) -> int:
        return self.nx * self.ny

    def count(self, how: int) -> int:
        return self.how.count(how)


def _outcome(verdict: Verdict) -> int:
    return REFUSED if verdict.bad is None else BAD if verdict.bad else GOOD


Request = List[int]
Told = Mapping[int, Verdict]
_Box = Tuple[int, int, int, int]


class _Grid:
    def __init__(self, nx: int, ny: int) -> None:
        self.nx, self.ny = nx, ny
        self.known = bytearray(nx * ny)  # outcome of each run point, UNKNOWN where not run
        self.runs = 0
        self.run: List[int] = []  # every index run, in order
        self.batches = 0
        self.uncovered = False

    def index(self, i: int, j: int) -> int:
        return i * self.ny + j

    def ask(self, points: Sequence[Tuple[int, int]]) -> Generator[Request, Told, List[int]]:
        wanted: List[int] = []
        seen = set()
        for i, j in points:
            k = i * self.ny + j
            if not self.known[k] and k not in seen:
                seen.add(k)
                wanted.append(k)
        if wanted:
            told = yield wanted
            self.batches += 1
            for k in wanted:
                verdict = told[k]
                self.known[k] = _outcome(verdict)
                if verdict.bad is not None and not verdict.covered:
                    self.uncovered = True
            self.runs += len(wanted)
            self.run.extend(wanted)
        return wanted


def _axis(n: int, coarse: int) -> List[int]:
    step = max(1, -(-(n - 1) // coarse))
    marks = list(range(0, n, step))
    if marks[-1] != n - 1:
        marks.append(n - 1)
    return marks


def _start(grid: _Grid, coarse: int) -> List[_Box]:
    xs, ys = _axis(grid.nx, coarse), _axis(grid.ny, coarse)
    xcells = list(zip(xs, xs[1:])) or [(0, 0)]
    ycells = list(zip(ys, ys[1:])) or [(0, 0)]
    return [(x0, x1, y0, y1) for x0, x1 in xcells for y0, y1 in ycells]


def _split(box: _Box) -> List[_Box]:
    x0, x1, y0, y1 = box
    xs = [(x0, (x0 + x1) // 2), ((x0 + x1) // 2, x1)] if x1 - x0 >= 2 else [(x0, x1)]
    ys = [(y0, (y0 + y1) // 2), ((y0 + y1) // 2, y1)] if y1 - y0 >= 2 else [(y0, y1)]
    return [(a, b, c, d) for a, b in xs for c, d in ys]


def _unit(box: _Box) -> bool:
    x0, x1, y0, y1 = box
    return x1 - x0 <= 1 and y1 - y0 <= 1


def _corners(box: _Box) -> List[Tuple[int, int]]:
    x0, x1, y0, y1 = box
    return sorted({(x0, y0), (x0, y1), (x1, y0), (x1, y1)})


# ---------------------------------------------------------------------------
# Monotone inputs: known points below a bad run and above a good run.


class _Orders:
    """Monotone inference in coordinates turned so that the bad outcome falls along both inputs."""

    def __init__(self, grid: _Grid, directions: Tuple[int, int]) -> None:
        self.grid = grid
        self.flip_x, self.flip_y = directions[0] != FALLS, directions[1] != FALLS
        self.top_bad = [-1] * grid.nx     # per canonical column: the highest canonical row run bad
        self.low_good = [grid.ny] * grid.nx  # the lowest canonical row run good
        self.suffix_bad: List[int] = []
        self.prefix_good: List[int] = []
        self.contradiction = False
        self.refused = False
        self.update(range(grid.nx * grid.ny) if any(grid.known) else [])

    def canon(self, i: int, j: int) -> Tuple[int, int]:
        return (self.grid.nx - 1 - i if self.flip_x else i), (self.grid.ny - 1 - j if self.flip_y else j)

    def uncanon(self, u: int, v: int) -> Tuple[int, int]:
        return self.canon(u, v)

    def update(self, indices: Sequence[int]) -> None:
        ny = self.grid.ny
        for k in indices:
            state = self.grid.known[k]
            if not state:
                continue
            u, v = self.canon(*divmod(k, ny))
            if state == BAD:
                self.top_bad[u] = max(self.top_bad[u], v)
            elif state == GOOD:
                self.low_good[u] = min(self.low_good[u], v)
            else:
                self.refused = True
        n = self.grid.nx
        suffix, best = [0] * n, -1
        for u in range(n - 1, -1, -1):
            best = max(best, self.top_bad[u])
            suffix[u] = best
        prefix, low = [0] * n, ny
        for u in range(n):
            low = min(low, self.low_good[u])
            prefix[u] = low
        self.suffix_bad, self.prefix_good = suffix, prefix
        # A good run at or below a bad one (on both inputs) contradicts monotonicity.
        self.contradiction = any(prefix[u] <= suffix[u] for u in range(n))

    def state(self, u: int, v: int) -> int:
        """BAD, GOOD or UNKNOWN at canonical (u, v), from the runs."""
        if self.suffix_bad[u] >= v:
            return BAD
        if self.prefix_good[u] <= v:
            return GOOD
        return UNKNOWN

    def broken(self) -> bool:
        return self.contradiction or self.refused or self.grid.uncovered


def _monotone(grid: _Grid, orders: "_Orders", coarse: int) -> Generator[Request, Told, Optional[List[Cell]]]:
    """The exact partition, or None when a run broke monotonicity (the general path takes over)."""
    if orders.broken():
        return None
    # Boxes in canonical coordinates: (u0, u1, v0, v1); worst corner (u0, v0), best (u1, v1).
    active = _start(grid, coarse)
    leaves: List[Cell] = []
    while active:
        for phase in ("best", "worst", "all"):
            if phase == "best":
                points = [(b[1], b[3]) for b in active]
            elif phase == "worst":
                points = [(b[0], b[2]) for b in active if orders.state(b[1], b[3]) != BAD]
            else:
                points = [c for b in active if _unit(b) and _open(orders, b) for c in _corners(b)]
            wanted = [orders.uncanon(u, v) for u, v in points if orders.state(u, v) == UNKNOWN]
            asked = yield from grid.ask(wanted)
            orders.update(asked)
            if orders.broken():
                return None
        following: List[_Box] = []
        for box in active:
            u0, u1, v0, v1 = box
            if orders.state(u1, v1) == BAD:
                leaves.append(_cell(orders, box, BAD))
            elif orders.state(u0, v0) == GOOD:
                leaves.append(_cell(orders, box, GOOD))
            elif _unit(box):
                leaves.append(_cell(orders, box, UNKNOWN))
            else:
                following.extend(_split(box))
        active = following
    return leaves


def _open(orders: _Orders, box: _Box) -> bool:
    u0, u1, v0, v1 = box
    return orders.state(u1, v1) != BAD and orders.state(u0, v0) != GOOD


def _cell(orders: _Orders, box: _Box, outcome: int) -> Cell:
    u0, u1, v0, v1 = box
    (a, c), (b, d) = orders.uncanon(u0, v0), orders.uncanon(u1, v1)
    return Cell(min(a, b), max(a, b), min(c, d), max(c, d), outcome)


# ---------------------------------------------------------------------------
# Any inputs: corners, then checks inside cells whose corners agree.


def _inside(box: _Box, count: int, seed: int) -> List[Tuple[int, int]]:
    """``count`` points of the box that are not its corners, placed by a hash of the box (the same every time)."""
    x0, x1, y0, y1 = box
    width, height = x1 - x0 + 1, y1 - y0 + 1
    corners = set(_corners(box))
    if width * height <= len(corners):
        return []
    out: List[Tuple[int, int]] = []
    x = (x0 * 0x9E3779B1 + x1 * 0x85EBCA77 + y0 * 0xC2B2AE3D + y1 * 0x27D4EB2F + seed * 0x165667B1) & 0xFFFFFFFF
    tries = 0
    while len(out) < count and tries < 8 * count + 8:
        tries += 1
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        i = x0 + (x >> 8) % width
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        j = y0 + (x >> 8) % height
        if (i, j) not in corners and (i, j) not in out:
            out.append((i, j))
    return out


def _general(grid: _Grid, coarse: int, verify: int, seed: int) -> Generator[Request, Told, List[Cell]]:
    active = _start(grid, coarse)
    leaves: List[Cell] = []
    while True:
        while active:
            yield from grid.ask([c for b in active for c in _corners(b)])
            agreeing = [b for b in active if not _unit(b) and len({grid.known[grid.index(*c)] for c in _corners(b)}) == 1]
            yield from grid.ask([p for b in agreeing for p in _inside(b, verify, seed)])
            following: List[_Box] = []
            for box in active:
                outcomes = {grid.known[grid.index(*c)] for c in _corners(box)}
                outcome = outcomes.pop() if len(outcomes) == 1 else UNKNOWN
                if outcome != UNKNOWN and not _unit(box):
                    checks = {grid.known[grid.index(*p)] for p in _inside(box, verify, seed)}
                    if checks - {outcome}:
                        outcome = UNKNOWN
                if outcome != UNKNOWN:
                    leaves.append(Cell(box[0], box[1], box[2], box[3], outcome, sampled=not _unit(box)))
                elif _unit(box):
                    leaves.append(Cell(box[0], box[1], box[2], box[3], UNKNOWN))
                else:
                    following.extend(_split(box))
            active = following
        # A uniform cell with a run of another outcome on its edges (run for a neighbour) is split too.
        kept: List[Cell] = []
        for cell in leaves:
            if cell.sampled and _edge_disagrees(grid, cell):
                active.extend(_split((cell.x0, cell.x1, cell.y0, cell.y1)))
            else:
                kept.append(cell)
        leaves = kept
        if not active:
            return leaves


def _edge_disagrees(grid: _Grid, cell: Cell) -> bool:
    known, ny = grid.known, grid.ny
    for i in (cell.x0, cell.x1):
        for j in range(cell.y0, cell.y1 + 1):
            state = known[i * ny + j]
            if state and state != cell.outcome:
                return True
    for j in (cell.y0, cell.y1):
        for i in range(cell.x0, cell.x1 + 1):
            state = known[i * ny + j]
            if state and state != cell.outcome:
                return True
    return False


# ---------------------------------------------------------------------------
# Together.


def refine(nx: int, ny: int = 1, monotone: Optional[Tuple[int, int]] = None, verify: int = VERIFY,
           coarse: int = COARSE, seed: int = 0, reason: str = "") -> Generator[Request, Told, RefineResult]:
    """The refinement of an ``nx`` × ``ny`` grid: yields lists of indices to run, is sent {index: Verdict},
    returns the ``RefineResult``. ``monotone`` gives each input's direction (``FALLS`` or ``RISES``) when
    every input is monotone for the bad outcome; ``verify`` the checks per cell otherwise."""
    if nx < 1 or ny < 1:
        raise ValueError("nothing to refine: no values")
    if verify < 0:
        raise ValueError("verify must be 0 or more")
    grid = _Grid(nx, ny)
    cells: Optional[List[Cell]] = None
    exact = False
    orders: Optional[_Orders] = None
    if monotone is not None:
        orders = _Orders(grid, (monotone[0], monotone[1] if len(monotone) > 1 else FALLS))
        cells = yield from _monotone(grid, orders, min(coarse, COARSE_MONOTONE))
        if cells is None:
            why = ("counts that were not searched" if grid.uncovered else "a refused run"
                   if REFUSED in grid.known else "a good run below a bad one")
            reason = f"{reason}; {why} broke monotonicity, so cells were checked instead" if reason else why
        else:
            exact = True
    if cells is None:
        cells = yield from _general(grid, coarse, verify, seed)
    outcome, how = _fill(grid, cells, orders if exact else None)
    return RefineResult(nx, ny, outcome, how, cells, exact, reason, grid.runs, grid.batches)


def _fill(grid: _Grid, cells: Sequence[Cell], orders: Optional[_Orders]) -> Tuple[bytearray, bytearray]:
    total = grid.nx * grid.ny
    outcome = bytearray(total)
    how = bytearray(total)
    ny = grid.ny
    # Larger cells first, so that a finer cell sharing an edge has the last word.
    for cell in sorted(cells, key=lambda c: -((c.x1 - c.x0 + 1) * (c.y1 - c.y0 + 1))):
        if cell.outcome == UNKNOWN:
            continue
        mark = INFERRED if orders is not None else SAMPLED
        for i in range(cell.x0, cell.x1 + 1):
            row = i * ny
            outcome[row + cell.y0:row + cell.y1 + 1] = bytes([cell.outcome]) * (cell.y1 - cell.y0 + 1)
            how[row + cell.y0:row + cell.y1 + 1] = bytes([mark]) * (cell.y1 - cell.y0 + 1)
    for k in grid.run:
        outcome[k] = grid.known[k]
        how[k] = RUN
    missing = _zeros(outcome)
    if orders is not None:  # the corners of boundary cells known from other runs
        for k in missing:
            outcome[k], how[k] = orders.state(*orders.canon(*divmod(k, ny))), INFERRED
        missing = _zeros(outcome)
    if missing:  # pragma: no cover - the cells tile the grid
        raise AssertionError(f"refinement left {len(missing)} points without an outcome")
    return outcome, how


def _zeros(data: bytearray) -> List[int]:
    out, at = [], data.find(0)
    while at >= 0:
        out.append(at)
        at = data.find(0, at + 1)
    return out


def run_refinement(nx: int, ny: int, evaluate: Callable[[List[int]], Mapping[int, Verdict]],
                   monotone: Optional[Tuple[int, int]] = None, verify: int = VERIFY, coarse: int = COARSE,
                   seed: int = 0, reason: str = "") -> RefineResult:
    """``refine`` driven by ``evaluate(indices) -> {index: Verdict}``."""
    walker = refine(nx, ny, monotone, verify, coarse, seed, reason)
    try:
        asked = next(walker)
        while True:
            asked = walker.send(evaluate(asked))
    except StopIteration as stop:
        result: RefineResult = stop.value
        return result
