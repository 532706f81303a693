"""The type stubs: they agree with the module, and mypy and pyright find them
in an installed environment, accept correct use and report each mistake."""

import ast
import inspect
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

import quorlin

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STUBS = os.path.join(ROOT, "python", "quorlin-stubs")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "typing")
MYPY = "/usr/bin/mypy"
PYRIGHT = os.path.join(ROOT, "build", "node", "node_modules", ".bin", "pyright")


def _stub_tree():
    with open(os.path.join(STUBS, "__init__.pyi")) as f:
        return ast.parse(f.read())


def _stub_signature(node):
    """(names, defaults as source text, return annotation) of a stub function."""
    args = node.args
    assert not args.posonlyargs and not args.kwonlyargs and not args.vararg and not args.kwarg, node.name
    names = [a.arg for a in args.args]
    defaults = [None] * (len(names) - len(args.defaults)) + [ast.unparse(d) for d in args.defaults]
    return names, defaults, ast.unparse(node.returns)


def _runtime_signature(function, drop_first):
    params = list(inspect.signature(function).parameters.values())[1 if drop_first else 0:]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params)
    return [p.name for p in params], [None if p.default is p.empty else repr(p.default) for p in params]


def _methods(node, classes):
    """The methods of a stub class followed by those of its bases, in order."""
    own = [m for m in node.body if isinstance(m, ast.FunctionDef)]
    return own + [m for base in node.bases for m in _methods(classes[ast.unparse(base)], classes)]


def test_stubs_describe_exactly_the_module_surface():
    tree = _stub_tree()
    defined = [n for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))]
    classes = {n.name: n for n in defined if isinstance(n, ast.ClassDef)}
    # A private class only gathers what both sessions share: type checkers
    # alone may see it, and the module must not have it.
    for node in defined:
        if node.name.startswith("_"):
            assert isinstance(node, ast.ClassDef) and not node.bases, node.name
            assert [ast.unparse(d) for d in node.decorator_list] == ["type_check_only"], node.name
            assert not hasattr(quorlin, node.name), node.name
    public = [n for n in defined if not n.name.startswith("_")]
    assert [n.name for n in public] == [k for k in vars(quorlin) if not k.startswith("__")]
    for node in public:
        runtime = getattr(quorlin, node.name)
        assert ast.get_docstring(node), node.name
        if isinstance(node, ast.FunctionDef):
            names, defaults, returns = _stub_signature(node)
            assert (names, defaults) == _runtime_signature(runtime, False), node.name
            assert returns == "str"
            continue
        assert [ast.unparse(d) for d in node.decorator_list] == ["final"], node.name
        # The bases are private: neither session derives from the other.
        assert all(ast.unparse(b).startswith("_") for b in node.bases), node.name
        methods = _methods(node, classes)
        assert [m.name for m in methods] == ["__new__"] + [k for k in vars(runtime) if not k.startswith("__")]
        for method in methods:
            names, defaults, returns = _stub_signature(method)
            where = f"{node.name}.{method.name}"
            if method.name == "__new__":
                runtime_names = ["schema_json", "api_key", "base_url"]
                assert (names, defaults) == (["cls"] + runtime_names, [None, None, "None", "None"])
                assert returns == node.name
                continue
            assert names[0] == "self", where
            assert (names[1:], defaults[1:]) == _runtime_signature(getattr(runtime, method.name), True), where
            assert returns == ("None" if method.name == "update_schema" else "str"), where
            assert "Raises:" in ast.get_docstring(method), where


@pytest.fixture(scope="module")
def installed_python(tmp_path_factory):
    """A virtual environment holding the stubs and the module the way an
    installation lays them out, so both checkers search it as users' do."""
    env = tmp_path_factory.mktemp("typed-env")
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(env)], check=True, timeout=120)
    python = str(env / "bin" / "python")
    site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
                          capture_output=True, text=True, check=True).stdout.strip()
    shutil.copytree(STUBS, os.path.join(site, "quorlin-stubs"), ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy2(quorlin.__file__, site)
    return python


def _marked_lines(name):
    with open(os.path.join(FIXTURES, name)) as f:
        return {i for i, line in enumerate(f, start=1) if "# mistake:" in line}


def _mypy_lines(python, name, *options):
    if not os.path.exists(MYPY):
        pytest.fail("mypy is missing: run bash scripts/ensure_packages.sh")
    done = subprocess.run([MYPY, "--python-executable", python, "--no-incremental", "--cache-dir", os.devnull,
                           *options, name], capture_output=True, text=True, cwd=FIXTURES, timeout=300)
    assert done.returncode in (0, 1), done.stdout + done.stderr
    lines = {int(m.group(1)) for m in re.finditer(rf"^{re.escape(name)}:(\d+): error:", done.stdout, re.M)}
    return lines, done.stdout


def _pyright_diagnostics(python, name):
    if not os.access(PYRIGHT, os.X_OK):
        pytest.fail("pyright is missing: run bash scripts/ensure_packages.sh")
    done = subprocess.run([PYRIGHT, "--pythonpath", python, "--outputjson", name],
                          capture_output=True, text=True, cwd=FIXTURES, timeout=300)
    assert done.returncode in (0, 1), done.stdout + done.stderr
    return json.loads(done.stdout)["generalDiagnostics"]


@pytest.mark.parametrize("name,expected", [
    ("usage_ok.py", set()),
    ("usage_mistakes.py", _marked_lines("usage_mistakes.py")),
])
def test_mypy_reports_exactly_the_mistakes(installed_python, name, expected):
    lines, output = _mypy_lines(installed_python, name, *(["--strict"] if not expected else []))
    assert lines == expected, output


@pytest.mark.parametrize("name,expected", [
    ("usage_ok.py", set()),
    ("usage_mistakes.py", _marked_lines("usage_mistakes.py")),
])
def test_pyright_reports_exactly_the_mistakes(installed_python, name, expected):
    diagnostics = _pyright_diagnostics(installed_python, name)
    # The clean file runs in strict mode: not even a warning is allowed.
    if not expected:
        assert diagnostics == []
    errors = {d["range"]["start"]["line"] + 1 for d in diagnostics if d["severity"] == "error"}
    assert errors == expected, diagnostics

