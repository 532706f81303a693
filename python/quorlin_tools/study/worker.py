"""What runs in a worker process (a local one or a Dask worker): points in, outcome rows out.

A worker rebuilds the definition once from its stored form, imports
``quorlin`` once, and keeps the engine's timing lines off. A local worker
ends when the process that started it dies, whatever kills it: on Linux the
kernel sends it SIGKILL then (the parent-death signal), and everywhere a
thread of the worker watches its parent process and ends it when the parent
is gone. A Dask worker runs the engine without Dask's malloc trimming.
"""

from __future__ import annotations

import os
import signal
import sys
import threading
import time
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from . import native
from .definition import StudyDefinition
from .rows import Checks, Point, run_point

__all__ = ["evaluate_points", "worker_main", "die_with_parent", "undo_malloc_trimming"]

#: (definition.to_json(), scenario text, the outcomes given as Python functions: name -> function)
Payload = Tuple[Dict[str, Any], str, Dict[str, Callable[..., Any]]]


class _Prepared:
    """What a worker keeps between chunks of one study: the definition, its outcomes, the checks seen."""

    def __init__(self, payload: Payload) -> None:
        data, text, functions = payload
        self.definition = StudyDefinition.from_json(data, text)
        self.extra = self.definition.extra(functions)
        self.checks = Checks(self.definition.scenario, self.definition.paths)
        #: The native path, where it gives the same rows (see native.py); None for the full path.
        self.native = native.NativeRunner.make(self.definition, self.checks, self.extra)


_CACHE: Dict[str, _Prepared] = {}


def _prepared(payload: Payload) -> _Prepared:
    import json

    key = json.dumps(payload[0], sort_keys=True) + "\0" + payload[1]
    found = _CACHE.get(key)
    if found is None:
        _CACHE.clear()
        found = _CACHE[key] = _Prepared(payload)
    return found


#: How often a worker's watcher thread looks for its parent.
PARENT_CHECK_SECONDS = 1.0

_PR_SET_PDEATHSIG = 1


def die_with_parent(parent: Optional[int]) -> None:
    """Ends this process when its parent dies (``parent``: the pid expected as parent, when known)."""
    if sys.platform.startswith("linux"):
        try:
            import ctypes

            libc = ctypes.CDLL(None, use_errno=True)
            libc.prctl(_PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0)
        except (OSError, AttributeError):  # pragma: no cover - no prctl: the watcher below still ends it
            pass
    start = os.getppid()
    # The parent may have died before the signal was asked for: then the worker was handed on already.
    if parent is not None and start != parent:
        os._exit(0)

    def watch() -> None:
        while True:
            time.sleep(PARENT_CHECK_SECONDS)
            if os.getppid() != start:
                os._exit(0)

    threading.Thread(target=watch, name="quorlin-parent-watch", daemon=True).start()


#: Dask's nanny starts its workers with MALLOC_TRIM_THRESHOLD_=65536, which also fixes glibc's mmap
#: threshold at its start value: every engine call then maps and unmaps its larger buffers (4 to 5 times
#: the CPU of a pool worker per point). A worker sets glibc's thresholds back to the top of their usual
#: range once, before the first point.
_M_TRIM_THRESHOLD, _M_MMAP_THRESHOLD = -1, -3
MMAP_THRESHOLD = 32 << 20
TRIM_THRESHOLD = 64 << 20
_malloc_done = False


def undo_malloc_trimming() -> bool:
    """Undoes MALLOC_TRIM_THRESHOLD_ in this process (glibc only); True when it was set."""
    global _malloc_done
    if _malloc_done:
        return False
    _malloc_done = True
    value = os.environ.pop("MALLOC_TRIM_THRESHOLD_", None)  # and not for the processes this one starts
    if value is None or not sys.platform.startswith("linux"):
        return False
    try:
        import ctypes

        libc = ctypes.CDLL(None)
        libc.mallopt(_M_MMAP_THRESHOLD, MMAP_THRESHOLD)
        libc.mallopt(_M_TRIM_THRESHOLD, TRIM_THRESHOLD)
    except (OSError, AttributeError):  # pragma: no cover - not glibc
        return False
    return True


def evaluate_points(payload: Payload, points: Sequence[int],
                    threads: int = 1) -> List[Tuple[int, Tuple[Any, ...], Tuple[Any, ...]]]:
    """The rows of ``points``: (point, input values, outcome) each; on the native path the points run on
    ``threads`` native threads (0: one per core)."""
    import json

    undo_malloc_trimming()
    os.environ["QUORLIN_DIAGNOSTICS"] = "0"
    prepared = _prepared(payload)
    if prepared.native is not None and native.extension() is not None:
        prepared.native.threads = threads
        return prepared.native.rows(points)
    definition = prepared.definition
    rows = []
    for point in points:
        values = definition.point(point)
        document, budget = definition.rewrite_document(values)
        text = json.dumps(document, ensure_ascii=False)
        rows.append((point, values, run_point(Point(document, text, budget), prepared.checks, prepared.extra)))
    return rows


def worker_main(connection: Any, payload: Payload, parent: Optional[int] = None, threads: int = 1) -> None:
    """A local worker: takes (chunk id, points) from ``connection`` until it reads None.

    ``parent`` is the pid of the process that forked it, when known; ``threads`` the native threads
    each chunk runs on.
    """
    die_with_parent(parent)
    # The parent handles Ctrl-C and stops the workers itself.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    os.environ["QUORLIN_DIAGNOSTICS"] = "0"
    import quorlin  # noqa: F401  (once, before the first chunk)

    native.extension()  # and the native path, when there is one

    _prepared(payload)
    connection.send("ready")
    while True:
        try:
            message: Optional[Tuple[int, Sequence[int]]] = connection.recv()
        except (EOFError, OSError):
            return
        if message is None:
            return
        chunk, points = message
        try:
            connection.send((chunk, evaluate_points(payload, points, threads)))
        except (BrokenPipeError, OSError):
            return

