"""The example scenarios that travel with the package, and their catalogue; imports nothing of the package.

Each example is a scenario file in this folder;
its ``metadata.description`` is the sentence that says what it shows.
"""

from __future__ import annotations

import json
import os
from typing import List, NamedTuple, Union

__all__ = ["Example", "list_examples", "example_path", "example_scenario"]

EXAMPLES_DIR = os.path.dirname(os.path.abspath(__file__))


class Example(NamedTuple):
    name: str
    title: str
    description: str
    path: str


def _names() -> List[str]:
    return sorted(f[:-5] for f in os.listdir(EXAMPLES_DIR) if f.endswith(".json"))


def list_examples() -> List[Example]:
    """Every bundled example, in name order."""
    found = []
    for name in _names():
        path = example_path(name)
        with open(path, encoding="utf-8") as f:
            metadata = json.load(f).get("metadata", {})
        found.append(Example(name, metadata.get("name", name), metadata.get("description") or "", path))
    return found


def example_path(name: Union[str, Example]) -> str:
    """The file of the example called ``name`` (or of an ``Example`` that ``list_examples`` returned);
    ``KeyError`` lists the known names."""
    if isinstance(name, Example):
        name = name.name
    if name not in _names():
        raise KeyError(f"no example named {name!r}; known: {', '.join(_names())}")
    return os.path.join(EXAMPLES_DIR, name + ".json")


def example_scenario(name: Union[str, Example]) -> str:
    """The scenario JSON text of the example called ``name``, or of an ``Example`` from ``list_examples``."""
    with open(example_path(name), encoding="utf-8") as f:
        return f.read()
