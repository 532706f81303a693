"""Packaging, offline: the sdist round trip, `pip install .` and
`pip install -e .` from the source tree under the oldest and the newest
CPython here, what the wheel carries, and the one-line failure when a build
tool is missing."""

import base64
import email.parser
import glob
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tarfile
import zipfile

import pytest

import quorlin

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BACKEND = os.path.join(ROOT, "build_backend")
TYPING_FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "typing")
OFFLINE = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
SCENARIO = ('{"version": "1", "metadata": {"name": "n"}, "time": {"type": "discrete", "horizon": 2},'
            ' "resources": {}, "variables": {"x": {"type": "int", "initial": 0, "min": 0, "max": 3,'
            ' "discretization": 1}}, "actions": [], "transitions": [], "constraints": [],'
            ' "goal": {"type": "threshold", "conditions": []}}')
# Run inside an installed environment: where the module and the companion
# package come from, the installed version, and one local analysis (the
# same report as the module under test gives).
# The companion package's native path of studies loads too and runs the
# same scenario on two threads of its own.
PROBE = (
    "import importlib.metadata, importlib.util, json, os, sys, quorlin, _quorlin_study\n"
    "tools = importlib.util.find_spec('quorlin_tools')\n"
    "chunk = _quorlin_study.run_chunk([sys.argv[1]], [((), None, False), ((), 1.0, False)], 2)\n"
    "print(json.dumps({'module': os.path.realpath(quorlin.__file__),\n"
    "    'study': os.path.realpath(_quorlin_study.__file__),\n"
    "    'tools': tools and os.path.realpath(tools.origin),\n"
    "    'version': importlib.metadata.version('quorlin'),\n"
    "    'report': quorlin.simulate_local(sys.argv[1]),\n"
    "    'verdicts': [kind == 0 and columns[0] for kind, columns, _ in chunk]}))\n"
)
# Stands in for the companion package in the test when the tree has none yet.
PLACEHOLDER_CLI = "def main():\n    print('quorlin tools')\n    return 0\n"


def _pyenv_python(minor):
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = sorted(glob.glob(os.path.join(root, "versions", f"3.{minor}.*", "bin", "python3")))
    return found[-1] if found else None


OLDEST = _pyenv_python(8) or sys.executable
NEWEST = _pyenv_python(13)
PYTHONS = [p for p in (OLDEST, NEWEST) if p]


def _label(python):
    return os.path.basename(os.path.dirname(os.path.dirname(python)))


def _venv(python, path):
    subprocess.run([python, "-m", "venv", str(path)], check=True, timeout=300)
    return os.path.join(str(path), "bin", "python")


def _pip(python, *args, cwd=None):
    done = subprocess.run([python, "-m", "pip", *args], capture_output=True, text=True, timeout=900, env=OFFLINE,
                          cwd=cwd)
    assert done.returncode == 0, done.stdout + done.stderr
    return done


def _probe(python, cwd):
    done = subprocess.run([python, "-c", PROBE, SCENARIO], capture_output=True, text=True, timeout=120, cwd=cwd,
                          env=dict(OFFLINE, QUORLIN_DIAGNOSTICS="0"))
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    # Both modules from the same place, and the native path answers as the module does.
    assert os.path.dirname(found["study"]) == os.path.dirname(found["module"])
    verdict = json.loads(found["report"])["verdict"]
    assert found["verdicts"] == [verdict, json.loads(quorlin.simulate_local(SCENARIO, 1.0))["verdict"]]
    return found


def _mypy_clean(python):
    done = subprocess.run(["/usr/bin/mypy", "--python-executable", python, "--strict", "--no-incremental",
                           "--cache-dir", os.devnull, "usage_ok.py"],
                          capture_output=True, text=True, cwd=TYPING_FIXTURES, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


def _tree_files(top):
    """Relative paths of the files below `top`, without compiled caches."""
    found = set()
    for folder, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        found |= {os.path.relpath(os.path.join(folder, f), top) for f in files if not f.endswith(".pyc")}
    return found


def _check_wheel(wheel_path, source_root, project):
    """Checks RECORD, metadata, license, stubs and the companion package."""
    version = project["version"]
    assert os.path.basename(wheel_path) == f"quorlin-{version}-cp38-abi3-linux_x86_64.whl"
    info = f"quorlin-{version}.dist-info/"
    with zipfile.ZipFile(wheel_path) as wheel:
        names = set(wheel.namelist())
        listed = set()
        for line in wheel.read(info + "RECORD").decode().splitlines():
            name, digest, size = line.rsplit(",", 2)
            listed.add(name)
            if name == info + "RECORD":
                continue
            data = wheel.read(name)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert digest == "sha256=" + expected and int(size) == len(data), name
        assert listed == names
        assert "Tag: cp38-abi3-linux_x86_64" in wheel.read(info + "WHEEL").decode()

        metadata = email.parser.Parser().parsestr(wheel.read(info + "METADATA").decode())
        assert (metadata["Name"], metadata["Version"]) == (project["name"], version)
        assert metadata["Summary"] == project["description"]
        assert metadata["License"] == project["license"]["text"] == "MIT"
        assert metadata["Requires-Python"] == project["requires-python"]
        assert metadata.get_all("Classifier") == project["classifiers"]
        assert metadata["Description-Content-Type"] == "text/markdown"
        with open(os.path.join(source_root, "README.md")) as f:
            assert metadata.get_payload() == f.read()
        with open(os.path.join(source_root, "LICENSE"), "rb") as f:
            assert wheel.read(info + "LICENSE") == f.read()

        python_dir = os.path.join(source_root, "python")
        for package in ("quorlin-stubs", "quorlin_tools"):
            shipped = {n[len(package) + 1:] for n in names if n.startswith(package + "/")}
            assert shipped == _tree_files(os.path.join(python_dir, package)), package
            for name in shipped:
                with open(os.path.join(python_dir, package, name), "rb") as f:
                    assert wheel.read(f"{package}/{name}") == f.read(), name
        entry_points = wheel.read(info + "entry_points.txt").decode()
        assert entry_points == "[console_scripts]\nquorlin = quorlin_tools.cli:main\n"
        assert {n.split("/")[0] for n in names} == {"quorlin.abi3.so", "_quorlin_study.abi3.so", "quorlin-stubs",
                                                    "quorlin_tools", info.rstrip("/")}


def test_sdist_round_trip_installs_everywhere(tmp_path, project):
    targets = {p: _venv(p, tmp_path / f"env-{_label(p)}") for p in PYTHONS}
    build_python = targets[OLDEST]
    sdists = tmp_path / "sdists"
    sdists.mkdir()
    call = ("import sys; sys.path.insert(0, sys.argv[1]); import quorlin_build\n"
            "print(quorlin_build.build_sdist(sys.argv[2]))")
    name = subprocess.run([build_python, "-c", call, BACKEND, str(sdists)], capture_output=True, text=True,
                          check=True, cwd=str(tmp_path)).stdout.strip()
    base = f"quorlin-{project['version']}"
    assert name == f"{base}.tar.gz"
    tracked = subprocess.run(["git", "-C", ROOT, "ls-files", "--cached", "--others", "--exclude-standard"],
                             capture_output=True, text=True, check=True).stdout.split()
    with tarfile.open(sdists / name) as tar:
        members = {m.name for m in tar.getmembers()}
        assert members == {f"{base}/{p}" for p in tracked if os.path.isfile(os.path.join(ROOT, p))} | \
            {f"{base}/PKG-INFO"}
        tar.extractall(tmp_path / "unpacked")
    source = tmp_path / "unpacked" / base

    # Outside a git checkout the sdist is made from the files themselves.
    again = tmp_path / "again"
    again.mkdir()
    subprocess.run([build_python, "-c", call, str(source / "build_backend"), str(again)], check=True,
                   capture_output=True)
    with tarfile.open(again / name) as tar:
        assert {m.name for m in tar.getmembers()} == members

    # The wheel ships whatever python/quorlin_tools holds, but no compiled caches.
    tools = source / "python" / "quorlin_tools"
    if not tools.exists():
        tools.mkdir()
        (tools / "__init__.py").write_text("")
        (tools / "cli.py").write_text(PLACEHOLDER_CLI)
    (tools / "__pycache__").mkdir(exist_ok=True)
    (tools / "__pycache__" / "cli.cpython-38.pyc").write_bytes(b"stale")

    wheels = tmp_path / "wheels"
    _pip(build_python, "wheel", "-q", str(source), "-w", str(wheels), cwd=str(tmp_path))
    (wheel_path,) = glob.glob(str(wheels / "*.whl"))
    _check_wheel(wheel_path, str(source), project)

    for python, target in targets.items():
        _pip(target, "install", "-q", wheel_path)
        found = _probe(target, str(tmp_path))
        site = os.path.dirname(found["module"])
        assert site.endswith("site-packages") and found["tools"].startswith(site)
        assert (found["version"], found["report"]) == (project["version"], quorlin.simulate_local(SCENARIO))
        script = subprocess.run([os.path.join(os.path.dirname(target), "quorlin"), "--help"], capture_output=True,
                                text=True, timeout=60)
        assert script.returncode == 0, script.stderr
        if python == OLDEST:
            _mypy_clean(target)


def _quorlin_command_works(python, folder):
    """The installed `quorlin` command runs a bundled example and writes its page."""
    script = os.path.join(os.path.dirname(python), "quorlin")
    env = {k: v for k, v in OFFLINE.items() if k not in ("PYTHONPATH", "QUORLIN_DIAGNOSTICS")}
    run = subprocess.run([script, "run", "--example", "supply_run"], capture_output=True, text=True, timeout=120,
                         cwd=folder, env=env)
    assert run.returncode == 0, run.stderr
    assert "Verdict:        possible" in run.stdout and run.stderr == ""
    page = os.path.join(folder, "r.html")
    done = subprocess.run([script, "report", "--example", "supply_run", "-o", page], capture_output=True, text=True,
                          timeout=120, cwd=folder, env=env)
    assert done.returncode == 0, done.stderr
    with open(page, encoding="utf-8") as f:
        assert f.read().startswith("<!DOCTYPE html>")
    module = subprocess.run([python, "-m", "quorlin_tools", "check", "--strict", "--example", "lost_goal"],
                            capture_output=True, text=True, timeout=120, cwd=folder, env=env)
    assert (module.returncode, module.stdout) == (0, "lost_goal: no problems found\n"), module.stderr


@pytest.mark.parametrize("python", PYTHONS, ids=lambda p: _label(p))
def test_source_tree_installs_plain_and_editable(tmp_path, python, project):
    plain = _venv(python, tmp_path / "plain")
    _pip(plain, "install", "-q", ROOT, cwd=str(tmp_path))
    found = _probe(plain, str(tmp_path))
    assert os.path.dirname(found["module"]).endswith("site-packages")
    assert (found["version"], found["report"]) == (project["version"], quorlin.simulate_local(SCENARIO))
    _quorlin_command_works(plain, str(tmp_path))

    editable = _venv(python, tmp_path / "editable")
    _pip(editable, "install", "-q", "-e", ROOT, cwd=str(tmp_path))
    found = _probe(editable, str(tmp_path))
    # The module is the one in the build folder, so a rebuild is picked up.
    assert found["module"] == os.path.realpath(os.path.join(ROOT, "build", "release", "quorlin.abi3.so"))
    if os.path.isdir(os.path.join(ROOT, "python", "quorlin_tools")):
        assert found["tools"].startswith(os.path.realpath(os.path.join(ROOT, "python", "quorlin_tools")))
    assert (found["version"], found["report"]) == (project["version"], quorlin.simulate_local(SCENARIO))
    _quorlin_command_works(editable, str(tmp_path))
    if python == OLDEST:
        _mypy_clean(editable)


def _fake_tools(folder, compiler_fails_on=None):
    """A folder for PATH with the given tools: cmake, and a C++ compiler that
    fails only on inputs naming `compiler_fails_on`."""
    folder.mkdir(exist_ok=True)
    cmake = folder / "cmake"
    cmake.write_text("#!/bin/sh\nexit 0\n")
    compiler = folder / "c++"
    grep, cat = shutil.which("grep"), shutil.which("cat")
    check = f'{grep} -q "{compiler_fails_on}" && exit 1\n' if compiler_fails_on else f"{cat} >/dev/null\n"
    compiler.write_text("#!/bin/sh\n" + check + "exit 0\n")
    for tool in (cmake, compiler):
        tool.chmod(0o755)
    return folder


@pytest.mark.parametrize("case,named", [
    ("no cmake", "cmake is missing"),
    ("no compiler", "no C++ compiler"),
    ("no Python headers", "the Python headers"),
    ("no libcurl headers", "the libcurl headers (curl/curl.h)"),
])
def test_a_missing_build_tool_stops_with_one_line(tmp_path, case, named):
    # A tree with the backend and its project files but no build folder yet.
    tree = tmp_path / "tree"
    (tree / "build_backend").mkdir(parents=True)
    shutil.copy2(os.path.join(BACKEND, "quorlin_build.py"), tree / "build_backend")
    for name in ("pyproject.toml", "README.md", "LICENSE"):
        shutil.copy2(os.path.join(ROOT, name), tree)
    tools = tmp_path / "bin"
    tools.mkdir()
    env = {"PATH": str(tools), "HOME": str(tmp_path)}
    prelude = "import sys; sys.path.insert(0, sys.argv[1]); import quorlin_build\n"
    if case == "no compiler":
        (tools / "cmake").symlink_to(shutil.which("cmake"))
    if case == "no Python headers":
        _fake_tools(tools)
        prelude += "import sysconfig; sysconfig.get_paths = lambda: {'include': sys.argv[2]}\n"
    if case == "no libcurl headers":
        _fake_tools(tools, compiler_fails_on="curl/curl.h")
    call = prelude + "quorlin_build.build_wheel(sys.argv[2])\n"
    done = subprocess.run([sys.executable, "-c", call, str(tree / "build_backend"), str(tmp_path)],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 1
    assert done.stdout == ""
    (line,) = done.stderr.splitlines()
    assert line.startswith("quorlin build: ") and named in line and "bash scripts/ensure_packages.sh" in line


def test_pip_shows_the_missing_tool_line_without_a_traceback(tmp_path):
    python = _venv(OLDEST, tmp_path / "env")
    tools = tmp_path / "bin"
    tools.mkdir()
    done = subprocess.run([python, "-m", "pip", "wheel", ROOT, "-w", str(tmp_path / "out")], capture_output=True,
                          text=True, timeout=300, env=dict(OFFLINE, PATH=str(tools)), cwd=str(tmp_path))
    assert done.returncode != 0
    output = done.stdout + done.stderr
    assert "quorlin build: cmake is missing; install it with: bash scripts/ensure_packages.sh" in output
    assert "Traceback" not in output
