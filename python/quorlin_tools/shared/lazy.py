"""Exports that a package resolves on first use, so importing it stays cheap."""

from __future__ import annotations

import importlib
from typing import Any, Dict, Mapping


def resolve(package: str, namespace: Dict[str, Any], homes: Mapping[str, str], name: str) -> Any:
    """Imports ``name`` from its module ``homes[name]`` below ``package`` and keeps it in ``namespace``."""
    home = homes.get(name)
    if home is None:
        raise AttributeError(f"module {package!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f"{package}.{home}"), name)
    namespace[name] = value
    return value
