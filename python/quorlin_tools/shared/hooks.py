"""Named renderers that a lower room calls and a higher room provides.

A room registers ``"module:attribute"`` under a name; the first call imports
the module, so registering costs nothing and no module imports the one that
renders it. Imports nothing of the package.
"""

from __future__ import annotations

import importlib
from typing import Any, Callable, Dict

__all__ = ["register", "call"]

_TARGETS: Dict[str, str] = {}
_RESOLVED: Dict[str, Callable[..., Any]] = {}


def register(name: str, target: str) -> None:
    """Makes ``call(name, ...)`` call ``target``, written ``"package.module:attribute"``."""
    _TARGETS[name] = target
    _RESOLVED.pop(name, None)


def call(name: str, *args: Any) -> Any:
    """Calls what ``name`` was registered to; ``LookupError`` when nothing was."""
    function = _RESOLVED.get(name)
    if function is None:
        target = _TARGETS.get(name)
        if target is None:
            raise LookupError(f"no renderer registered as {name!r}")
        module, _, attribute = target.partition(":")
        function = getattr(importlib.import_module(module), attribute)
        _RESOLVED[name] = function
    return function(*args)
