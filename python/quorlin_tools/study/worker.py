"""What runs in a worker process (a local one or a Dask worker): points in, outcome rows out.

A worker rebuilds the definition once from its stored form, imports
``quorlin`` once, and keeps the engine's timing lines off.
"""

from __future__ import annotations

import os
import signal
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from .definition import StudyDefinition
from .rows import Checks, Point, run_point

__all__ = ["evaluate_points", "worker_main"]

#: (definition.to_json(), scenario text, the outcomes given as Python functions: name -> function)
Payload = Tuple[Dict[str, Any], str, Dict[str, Callable[..., Any]]]


class _Prepared:
    """What a worker keeps between chunks of one study: the definition, its outcomes, the checks seen."""

    def __init__(self, payload: Payload) -> None:
        data, text, functions = payload
        self.definition = StudyDefinition.from_json(data, text)
        self.extra = self.definition.extra(functions)
        self.checks = Checks(self.definition.scenario, self.definition.paths)


_CACHE: Dict[str, _Prepared] = {}


def _prepared(payload: Payload) -> _Prepared:
    import json

    key = json.dumps(payload[0], sort_keys=True) + "\0" + payload[1]
    found = _CACHE.get(key)
    if found is None:
        _CACHE.clear()
        found = _CACHE[key] = _Prepared(payload)
    return found


def evaluate_points(payload: Payload, points: Sequence[int]) -> List[Tuple[int, Tuple[Any, ...], Tuple[Any, ...]]]:
    """The rows of ``points``: (point, input values, outcome) each."""
    import json

    os.environ["QUORLIN_DIAGNOSTICS"] = "0"
    prepared = _prepared(payload)
    definition = prepared.definition
    rows = []
    for point in points:
        values = definition.point(point)
        document, budget = definition.rewrite_document(values)
        text = json.dumps(document, ensure_ascii=False)
        rows.append((point, values, run_point(Point(document, text, budget), prepared.checks, prepared.extra)))
    return rows


def worker_main(connection: Any, payload: Payload) -> None:
    """A local worker: takes (chunk id, points) from ``connection`` until it reads None."""
    # The parent handles Ctrl-C and stops the workers itself.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    os.environ["QUORLIN_DIAGNOSTICS"] = "0"
    import quorlin  # noqa: F401  (once, before the first chunk)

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
            connection.send((chunk, evaluate_points(payload, points)))
        except (BrokenPipeError, OSError):
            return

