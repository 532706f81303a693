"""Runs the pending points of a study on worker processes and stores their rows.

The scheduler hands points out in chunks (sized so that a chunk takes about a
tenth of a second, which keeps the per-point overhead small for
sub-millisecond runs), writes each returned chunk to the study file and keeps
track of which chunk each worker holds. A worker that dies (killed, out of
memory) loses only its current chunk: those points are retried one by one,
and a point whose retry dies too is stored with an error. Ctrl-C stops the
workers; every row already received is committed.

Two pools share the scheduler: ``LocalPool`` (worker processes forked from
a single-threaded parent, or started by the multiprocessing ``forkserver``
when the parent runs other threads, where a fork would be unsafe) and
``DaskPool`` (``dask_backend``).
"""

from __future__ import annotations

import collections
import os
import signal
import sys
import threading
import time
from typing import IO, Any, Callable, Deque, Dict, Iterator, List, Optional, Sequence, Tuple

from .definition import StudyDefinition, iter_points
from .rows import OUTCOME_COLUMNS, refused
from .store import RawRow, StudyStore

__all__ = ["RunResult", "LocalPool", "run_pending", "TerminalProgress", "default_jobs", "max_jobs", "check_jobs",
           "PoolLost"]

#: A chunk aims to take this long on a local worker (a pool may set its own ``chunk_seconds``).
CHUNK_SECONDS = 0.1
MAX_CHUNK = 2048

Event = Tuple[str, int, Any]  # ("rows", chunk, rows) | ("lost", chunk, reason) | ("requeue", chunk, None)


def default_jobs() -> int:
    """Every core this process may use."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


#: The most worker processes per core that ``-j`` may ask for.
JOBS_PER_CORE = 4


def max_jobs() -> int:
    """The most worker processes a study may start here: JOBS_PER_CORE per usable core."""
    return JOBS_PER_CORE * default_jobs()


def check_jobs(jobs: Optional[int]) -> None:
    """Raises ``ValueError`` (a usage error) for a worker count below 1 or above ``max_jobs()``."""
    if jobs is None:
        return
    if isinstance(jobs, bool) or not isinstance(jobs, int):
        raise ValueError(f"-j {jobs!r}: give a whole number of worker processes")
    if jobs < 1:
        raise ValueError(f"-j {jobs}: give 1 or more worker processes")
    cores = default_jobs()
    if jobs > JOBS_PER_CORE * cores:
        raise ValueError(f"-j {jobs}: at most {JOBS_PER_CORE * cores} worker processes here ({JOBS_PER_CORE} per "
                         f"core, {cores} core{'s' if cores != 1 else ''}); more only wait for a core")


class PoolLost(RuntimeError):
    """The pool can run nothing more (a Dask scheduler that went away): the run stops like after Ctrl-C."""


class RunResult:
    """How a run went: ``stored`` rows written now, ``already`` found from an earlier run, ``total`` points."""

    def __init__(self, total: int, already: int) -> None:
        self.total = total
        self.already = already
        self.stored = 0
        self.worker_deaths = 0
        self.interrupted = False
        #: Why the pool stopped part-way (a Dask scheduler lost), when it did; the run then counts as interrupted.
        self.lost: Optional[str] = None
        self.seconds = 0.0

    @property
    def done(self) -> int:
        return self.already + self.stored


# ---------------------------------------------------------------------------
# Local worker processes


class _Worker:
    def __init__(self, context: Any, payload: Any, threads: int = 1) -> None:
        from .worker import worker_main

        self.connection, child = context.Pipe(duplex=True)
        # A forked worker knows its parent; one started by the forkserver has the forkserver as parent.
        parent = os.getpid() if context.get_start_method() == "fork" else None
        self.process = context.Process(target=worker_main, args=(child, payload, parent, threads), daemon=True,
                                       name="quorlin-study-worker")
        self.process.start()
        child.close()
        self.held: Deque[int] = collections.deque()
        self.ready = False


class WorkerStartError(RuntimeError):
    pass


class LocalPool:
    """``jobs`` worker processes; each holds at most two chunks (one running, one waiting in its pipe) and
    runs a chunk's points on ``threads`` native threads where the native path serves the study."""

    DEPTH = 2

    def __init__(self, jobs: int, payload: Any, threads: int = 1) -> None:
        import multiprocessing

        self.context: Any
        # Fork is quick and safe while this process has one thread (as the command line has); with
        # more (a notebook, a server), the forkserver starts workers from a clean process instead.
        if threading.active_count() == 1:
            self.context = multiprocessing.get_context("fork")
        else:
            self.context = multiprocessing.get_context("forkserver")
            self.context.set_forkserver_preload(["quorlin", "quorlin_tools.study.worker"])
        self.payload = payload
        self.jobs = jobs
        self.threads = threads
        self.workers: List[_Worker] = [_Worker(self.context, payload, threads) for _ in range(jobs)]
        self.deaths = 0

    def free_slots(self) -> int:
        return sum(self.DEPTH - len(w.held) for w in self.workers)

    def submit(self, chunk: int, points: Sequence[int]) -> None:
        worker = min(self.workers, key=lambda w: len(w.held))
        worker.held.append(chunk)
        try:
            worker.connection.send((chunk, list(points)))
        except (BrokenPipeError, OSError):
            pass  # its death shows on the next poll, and the chunk with it

    def poll(self, timeout: float) -> List[Event]:
        from multiprocessing.connection import wait

        waitables: Dict[Any, _Worker] = {}
        for w in self.workers:
            waitables[w.connection] = w
            waitables[w.process.sentinel] = w
        events: List[Event] = []
        for ready in wait(list(waitables), timeout):
            worker = waitables[ready]
            if worker not in self.workers:
                continue
            if ready is worker.connection:
                try:
                    events.extend(self._receive(worker))
                    continue
                except (EOFError, OSError):
                    pass
            events.extend(self._buried(worker))
        return events

    def _receive(self, worker: _Worker) -> List[Event]:
        message = worker.connection.recv()
        if message == "ready":
            worker.ready = True
            return []
        chunk, rows = message
        if worker.held and worker.held[0] == chunk:
            worker.held.popleft()
        else:  # pragma: no cover - a worker answers in order
            worker.held.remove(chunk)
        return [("rows", chunk, rows)]

    def _buried(self, worker: _Worker) -> List[Event]:
        """A worker that died: what it finished before, its current chunk lost, the rest requeued."""
        events: List[Event] = []
        try:
            while worker.connection.poll():
                events.extend(self._receive(worker))
        except (EOFError, OSError):
            pass
        worker.process.join(5)
        code = worker.process.exitcode
        reason = (f"killed by signal {-code}" if code is not None and code < 0
                  else f"exit status {code}")
        self.workers.remove(worker)
        worker.connection.close()
        if not worker.ready:
            raise WorkerStartError(f"a worker process could not start ({reason}); its error is above")
        if worker.held:
            events.append(("lost", worker.held.popleft(), reason))
            events.extend(("requeue", chunk, None) for chunk in worker.held)
        self.deaths += 1
        self.workers.append(_Worker(self.context, self.payload, self.threads))
        return events

    def close(self) -> None:
        for w in self.workers:
            try:
                w.connection.send(None)
            except (BrokenPipeError, OSError):
                pass
        deadline = time.monotonic() + 2.0
        for w in self.workers:
            w.process.join(max(0.0, deadline - time.monotonic()))
        self.terminate()

    def terminate(self) -> None:
        for w in self.workers:
            if w.process.is_alive():
                w.process.terminate()
        for w in self.workers:
            w.process.join(2.0)
            if w.process.is_alive():  # pragma: no cover
                w.process.kill()
                w.process.join()
            w.connection.close()
        self.workers = []


# ---------------------------------------------------------------------------
# Progress


class TerminalProgress:
    """A one-line bar on a terminal: points done of total, rate, time left."""

    def __init__(self, stream: IO[str], total: int, already: int) -> None:
        self.stream, self.total, self.done = stream, total, already
        self.start = time.monotonic()
        self.fresh = 0
        self.last = 0.0

    def advance(self, count: int) -> None:
        self.done += count
        self.fresh += count
        now = time.monotonic()
        if now - self.last >= 0.2 or self.done >= self.total:
            self.last = now
            self.draw(now)

    def draw(self, now: float) -> None:
        elapsed = max(now - self.start, 1e-9)
        rate = self.fresh / elapsed
        left = (self.total - self.done) / rate if rate > 0 else None
        width = 24
        filled = int(width * self.done / self.total) if self.total else width
        eta = "--:--" if left is None else _clock(left)
        self.stream.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total} points  "
                          f"{rate:,.0f}/s  {eta} left ")
        self.stream.flush()

    def close(self) -> None:
        self.stream.write("\r\033[K")
        self.stream.flush()


def _clock(seconds: float) -> str:
    seconds = int(seconds + 0.5)
    hours, rest = divmod(seconds, 3600)
    return f"{hours}:{rest // 60:02d}:{rest % 60:02d}" if hours else f"{rest // 60}:{rest % 60:02d}"


# ---------------------------------------------------------------------------
# The scheduler


class _Stop:
    """Turns SIGINT into a flag while the run is on (only possible on the main thread)."""

    def __init__(self) -> None:
        self.requested = False
        self.previous: Any = None

    def __enter__(self) -> "_Stop":
        if threading.current_thread() is threading.main_thread():
            self.previous = signal.signal(signal.SIGINT, self._handle)
        return self

    def _handle(self, signum: int, frame: Any) -> None:
        self.requested = True

    def __exit__(self, *exc: Any) -> None:
        if self.previous is not None:
            signal.signal(signal.SIGINT, self.previous)


def run_pending(definition: StudyDefinition, store: StudyStore, pool_factory: Callable[[int], Any],
                progress: Optional[Callable[[int, int], Any]] = None) -> RunResult:
    """Runs every point not yet in ``store`` on the pool that ``pool_factory(pending)`` makes; returns how it
    went. ``pending`` is the number of points left, so a pool need start no more workers than that.

    ``progress(total, already)`` may return an object with ``advance(n)`` and ``close()``. A failure of the
    study file (``StudyFileError``) stops the workers and is raised once every row it could keep is stored.
    """
    from .store import StudyFileError

    started = time.monotonic()
    done = store.done()
    already = sum(done)
    result = RunResult(definition.total, already)
    if already == definition.total:
        return result
    source: Iterator[int] = iter_points(definition, done)
    del done
    bar = progress(definition.total, already) if progress else None
    queue: Deque[Tuple[List[int], int]] = collections.deque()
    held: Dict[int, Tuple[List[int], int]] = {}
    size = 4
    next_id = 0
    remaining = definition.total - already
    pool = None
    failure: Optional[BaseException] = None
    with _Stop() as stop:
        try:
            pool = pool_factory(remaining)
            workers = getattr(pool, "jobs", 1)
            while not stop.requested:
                while pool.free_slots() > 0:
                    if queue:
                        item = queue.popleft()
                    else:
                        # Smaller chunks towards the end keep every worker busy to the last point; a pool
                        # whose chunks cost more to hand out keeps them at a share of the full size.
                        floor = int(size * getattr(pool, "tail_chunk_share", 0.0))
                        limit = max(1, min(size, max(remaining // (workers * 4), floor) or 1))
                        points = [p for _, p in zip(range(limit), source)]
                        if not points:
                            break
                        item = (points, 0)
                    held[next_id] = item
                    pool.submit(next_id, item[0])
                    next_id += 1
                if not held:
                    break
                for kind, chunk, payload in pool.poll(0.2):
                    points, attempt = held.pop(chunk)
                    if kind == "rows":
                        rows: List[RawRow] = payload
                        store.add(rows)
                        result.stored += len(rows)
                        remaining -= len(rows)
                        if bar:
                            bar.advance(len(rows))
                        size = _next_size(size, rows, getattr(pool, "chunk_seconds", CHUNK_SECONDS),
                                          getattr(pool, "max_chunk", MAX_CHUNK))
                    elif kind == "requeue":
                        queue.appendleft((points, attempt))
                    elif attempt == 0:  # lost: retry each point of the chunk once, on its own
                        result.worker_deaths += 1
                        queue.extendleft(([p], 1) for p in reversed(points))
                    else:
                        result.worker_deaths += 1
                        rows = [(p, definition.point(p),
                                 refused(f"the worker process running this point died twice ({payload})", None,
                                         len(definition.outcomes)))
                                for p in points]
                        store.add(rows)
                        result.stored += len(rows)
                        remaining -= len(rows)
                        if bar:
                            bar.advance(len(rows))
            result.interrupted = stop.requested
        except KeyboardInterrupt:
            result.interrupted = True
        except PoolLost as exc:
            result.interrupted = True
            result.lost = str(exc)
        except StudyFileError as exc:
            failure = exc
        finally:
            try:
                if pool is not None:
                    if result.interrupted or held or failure is not None:
                        pool.terminate()
                    else:
                        pool.close()
            finally:
                try:
                    store.commit()
                except StudyFileError as exc:
                    failure = failure or exc
                if bar:
                    bar.close()
    if failure is not None:
        raise failure
    result.seconds = time.monotonic() - started
    return result


_ELAPSED = OUTCOME_COLUMNS.index("elapsed_ms")


def _next_size(size: int, rows: Sequence[RawRow], seconds: float = CHUNK_SECONDS, most: int = MAX_CHUNK) -> int:
    times = [row[2][_ELAPSED] for row in rows if row[2][_ELAPSED] is not None]
    if not times:
        return size
    mean_ms = max(sum(times) / len(times), 0.02) + 0.05  # plus the rewrite and the trip back
    wanted = int(seconds * 1000.0 / mean_ms)
    return max(1, min(most, wanted, size * 4))


def progress_for(stream: IO[str]) -> Optional[Callable[[int, int], TerminalProgress]]:
    """A progress bar factory when ``stream`` is a terminal, else None."""
    try:
        if not stream.isatty():
            return None
    except (AttributeError, ValueError):
        return None
    return lambda total, already: TerminalProgress(stream, total, already)


def stderr_progress() -> Optional[Callable[[int, int], TerminalProgress]]:
    return progress_for(sys.stderr)
