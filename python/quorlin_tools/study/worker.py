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
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

from .definition import StudyDefinition
from .rows import run_point

__all__ = ["evaluate_points", "worker_main", "die_with_parent", "undo_malloc_trimming"]

Payload = Tuple[Dict[str, Any], str]  # (definition.to_json(), scenario text)

_CACHE: Dict[str, StudyDefinition] = {}


def _definition(payload: Payload) -> StudyDefinition:
    data, text = payload
    import json

    key = json.dumps(data, sort_keys=True) + "\0" + text
    found = _CACHE.get(key)
    if found is None:
        _CACHE.clear()
        found = _CACHE[key] = StudyDefinition.from_json(data, text)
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


def evaluate_points(payload: Payload, points: Sequence[int]) -> List[Tuple[int, Tuple[Any, ...], Tuple[Any, ...]]]:
    """The rows of ``points``: (point, input values, outcome) each."""
    undo_malloc_trimming()
    os.environ["QUORLIN_DIAGNOSTICS"] = "0"
    definition = _definition(payload)
    rows = []
    for point in points:
        values = definition.point(point)
        text, budget = definition.rewrite_values(values)
        rows.append((point, values, run_point(text, budget)))
    return rows


def worker_main(connection: Any, payload: Payload, parent: Optional[int] = None) -> None:
    """A local worker: takes (chunk id, points) from ``connection`` until it reads None.

    ``parent`` is the pid of the process that forked it, when known.
    """
    die_with_parent(parent)
    # The parent handles Ctrl-C and stops the workers itself.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    os.environ["QUORLIN_DIAGNOSTICS"] = "0"
    import quorlin  # noqa: F401  (once, before the first chunk)

    _definition(payload)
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
            connection.send((chunk, evaluate_points(payload, points)))
        except (BrokenPipeError, OSError):
            return

