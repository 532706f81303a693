"""The companion package's rooms and its public names: each room imports only
the rooms below it, and every name the README and docs show can be imported."""

import ast
import glob
import importlib
import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE = os.path.join(ROOT, "python", "quorlin_tools")

# room -> the rooms it may import; the command line and the package root may import every room.
ALLOWED = {
    "shared": set(),
    "examples": set(),
    "checks": {"shared"},
    "run": {"checks", "shared"},
    "decisions": {"shared"},
    "compare": {"run", "shared"},
    "study": {"decisions", "run", "checks", "examples", "shared"},
    "watch": {"study", "compare", "run", "checks", "examples", "shared"},
}


def imported_rooms(path):
    """(room imported, line) for every import of the package in ``path``, nested and type-only ones included."""
    relative = os.path.relpath(path, PACKAGE).split(os.sep)
    package = ["quorlin_tools", *relative[:-1]]
    for node in ast.walk(ast.parse(open(path, encoding="utf-8").read())):
        if isinstance(node, ast.ImportFrom) and node.level:
            target = package[:len(package) - node.level + 1] + (node.module.split(".") if node.module else
                                                                 [node.names[0].name])
        elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith("quorlin_tools"):
            target = node.module.split(".")
        elif isinstance(node, ast.Import):
            target = next((a.name.split(".") for a in node.names if a.name.startswith("quorlin_tools")), None)
            if target is None:
                continue
        else:
            continue
        yield (target[1] if len(target) > 1 else ""), node.lineno


def test_rooms_import_only_the_rooms_below_them():
    wrong = []
    for path in glob.glob(os.path.join(PACKAGE, "**", "*.py"), recursive=True):
        room = os.path.relpath(path, PACKAGE).split(os.sep)[0]
        if room not in ALLOWED:
            assert room in ("cli", "__init__.py", "__main__.py"), f"{room} is a room without a rule here"
            continue
        wrong += [f"{os.path.relpath(path, ROOT)}:{line} imports {target or 'the package root'}"
                  for target, line in imported_rooms(path) if target != room and target not in ALLOWED[room]]
    assert not wrong, "\n".join(wrong)


def test_every_room_opens_with_a_docstring_that_says_what_it_may_import():
    for room in [*ALLOWED, "cli"]:
        module = importlib.import_module(f"quorlin_tools.{room}")
        first = (module.__doc__ or "").strip().splitlines()[0] if module.__doc__ else ""
        assert first, f"quorlin_tools.{room} has no docstring"
        assert "import" in first, f"quorlin_tools.{room}: {first!r} does not say what it may import"


def documented_names():
    names = set()
    for path in [os.path.join(ROOT, "README.md"), *glob.glob(os.path.join(ROOT, "docs", "*.md"))]:
        text = open(path, encoding="utf-8").read()
        names |= {f"quorlin_tools.{m}" for m in re.findall(r"\bqt\.([A-Za-z_][\w.]*[\w])", text)}
        names |= set(re.findall(r"\bquorlin_tools(?:\.[A-Za-z_]\w*)+", text))
        for module, listed in re.findall(r"from (quorlin_tools[\w.]*) import ([\w, ]+)", text):
            names |= {f"{module}.{name.strip()}" for name in listed.split(",") if name.strip()}
    return sorted(names)


@pytest.mark.parametrize("dotted", documented_names())
def test_every_name_the_docs_show_imports(dotted):
    parts = dotted.split(".")
    for split in range(len(parts), 0, -1):
        try:
            value = importlib.import_module(".".join(parts[:split]))
        except ImportError:
            continue
        for attribute in parts[split:]:
            value = getattr(value, attribute)
        return
    pytest.fail(f"{dotted} does not import")


def test_the_root_exports_what_it_lists():
    import quorlin_tools

    for name in quorlin_tools.__all__:
        assert getattr(quorlin_tools, name) is not None, name


def test_the_readme_layout_lists_every_room_and_only_folders_that_exist():
    text = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    tree = text.split("## Layout", 1)[1].split("```text", 1)[1].split("```", 1)[0]
    listed = {line.split()[0].rstrip("/") for line in tree.strip().splitlines()}
    assert all(os.path.isdir(os.path.join(ROOT, folder)) for folder in listed), sorted(
        f for f in listed if not os.path.isdir(os.path.join(ROOT, f)))
    rooms = {f"python/quorlin_tools/{name}" for name in os.listdir(PACKAGE)
             if os.path.isfile(os.path.join(PACKAGE, name, "__init__.py"))}
    engine = {f"engine/{name}" for name in os.listdir(os.path.join(ROOT, "engine"))
              if os.path.isdir(os.path.join(ROOT, "engine", name))}
    assert rooms | engine <= listed, sorted((rooms | engine) - listed)
