"""What runs in a worker process (a local one or a Dask worker): points in, outcome rows out.

A worker rebuilds the definition once from its stored form, imports
``quorlin`` once, and keeps the engine's timing lines off.
"""

from __future__ import annotations

import os
import signal
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

from .definition import StudyDefinition
from .rows import run_point

__all__ = ["evaluate_points", "worker_main"]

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


def evaluate_points(payload: Payload, points: Sequence[int]) -> List[Tuple[int, Tuple[Any, ...], Tuple[Any, ...]]]:
    """The rows of ``points``: (point, input values, outcome) each."""
    os.environ["QUORLIN_DIAGNOSTICS"] = "0"
    definition = _definition(payload)
    rows = []
    for point in points:
        values = definition.point(point)
        text, budget = definition.rewrite_values(values)
        rows.append((point, values, run_point(text, budget)))
    return rows


def worker_main(connection: Any, payload: Payload) -> None:
    """A local worker: takes (chunk id, points) from ``connection`` until it reads None."""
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

