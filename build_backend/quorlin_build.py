"""A small PEP 517 / PEP 660 backend: builds the extension with CMake and
writes one abi3 wheel (one build for every CPython from 3.8 on), an editable
wheel, or an sdist. It needs nothing from a package index.

Everything about the project (name, version, summary, readme, license,
classifiers, console scripts) is read from pyproject.toml.

The module is built in the project's release build folder, build/release
(the one scripts/build.sh uses), so a second install only rebuilds what
changed (a read-only source tree builds in a temporary folder instead).
Only the two module targets are built (quorlin and the companion package's
_quorlin_study), with every available core.
"""

import base64
import hashlib
import io
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TAG = "cp38-abi3-linux_x86_64"
MODULE_FILE = "quorlin.abi3.so"
# The companion package's native path of studies, a module of its own beside quorlin.
STUDY_MODULE_FILE = "_quorlin_study.abi3.so"
BUILD_DIR = os.path.join("build", "release")
# Pure-Python packages kept under python/, shipped at the wheel root when present.
PURE_PACKAGES = ("quorlin-stubs", "quorlin_tools")
LICENSE_FILES = ("LICENSE",)
ENSURE = "bash scripts/ensure_packages.sh"
SKIPPED_NAMES = {"__pycache__", ".git", ".pytest_cache"}
SKIPPED_TOP = {"build", "dist"}
ZIP_TIME = (2020, 1, 1, 0, 0, 0)


class BuildFailure(SystemExit):
    """Ends the build with one line on standard error, without a traceback."""

    def __init__(self, message):
        super().__init__(f"quorlin build: {message}")


# ---- pyproject.toml ---------------------------------------------------------

def _parse_toml_subset(text):
    """Tables of strings, arrays of strings and inline tables of strings:
    the part of TOML this project's pyproject.toml uses (for interpreters
    without tomllib)."""
    pos = 0
    data = {}
    table = data

    def skip(allow_newlines):
        nonlocal pos
        while pos < len(text):
            c = text[pos]
            if c in " \t\r" or (allow_newlines and c == "\n"):
                pos += 1
            elif c == "#":
                while pos < len(text) and text[pos] != "\n":
                    pos += 1
            else:
                break

    def string():
        nonlocal pos
        quote = text[pos]
        pos += 1
        out = []
        while text[pos] != quote:
            c = text[pos]
            if c == "\\" and quote == '"':
                pos += 1
                escape = text[pos]
                if escape == "u":
                    out.append(chr(int(text[pos + 1:pos + 5], 16)))
                    pos += 4
                else:
                    out.append({"n": "\n", "t": "\t", '"': '"', "\\": "\\"}[escape])
            else:
                out.append(c)
            pos += 1
        pos += 1
        return "".join(out)

    def key():
        nonlocal pos
        if text[pos] in "\"'":
            return string()
        start = pos
        while pos < len(text) and (text[pos].isalnum() or text[pos] in "-_"):
            pos += 1
        if start == pos:
            raise ValueError(f"pyproject.toml: a key was expected at offset {start}")
        return text[start:pos]

    def value():
        nonlocal pos
        c = text[pos]
        if c in "\"'":
            return string()
        if c == "[":
            pos += 1
            items = []
            while True:
                skip(True)
                if text[pos] == "]":
                    pos += 1
                    return items
                items.append(value())
                skip(True)
                if text[pos] == ",":
                    pos += 1
        if c == "{":
            pos += 1
            items = {}
            while True:
                skip(False)
                if text[pos] == "}":
                    pos += 1
                    return items
                name = key()
                skip(False)
                pos += 1  # "="
                skip(False)
                items[name] = value()
                skip(False)
                if text[pos] == ",":
                    pos += 1
        if text.startswith("true", pos) or text.startswith("false", pos):
            word = "true" if text.startswith("true", pos) else "false"
            pos += len(word)
            return word == "true"
        raise ValueError(f"pyproject.toml: unsupported value at offset {pos}")

    while True:
        skip(True)
        if pos >= len(text):
            return data
        if text[pos] == "[":
            pos += 1
            names = [key()]
            while text[pos] == ".":
                pos += 1
                names.append(key())
            pos += 1  # "]"
            table = data
            for name in names:
                table = table.setdefault(name, {})
            continue
        name = key()
        skip(False)
        if text[pos] != "=":
            raise ValueError(f"pyproject.toml: '=' expected after {name}")
        pos += 1
        skip(False)
        table[name] = value()


def _pyproject():
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()
    try:
        import tomllib
    except ImportError:
        return _parse_toml_subset(text)
    return tomllib.loads(text)


def _project():
    return _pyproject()["project"]


def _read_text(relative):
    with open(os.path.join(ROOT, relative), encoding="utf-8") as f:
        return f.read()


def _metadata():
    project = _project()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project['description']}",
        f"License: {project['license']['text']}",
        f"Requires-Python: {project['requires-python']}",
    ]
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    for extra, requirements in project.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {r}; extra == "{extra}"' for r in requirements]
    lines += [f"License-File: {name}" for name in LICENSE_FILES]
    readme = project.get("readme")
    if readme:
        lines.append("Description-Content-Type: text/markdown")
        return "\n".join(lines) + "\n\n" + _read_text(readme)
    return "\n".join(lines) + "\n"


def _base_name():
    project = _project()
    return f"{project['name']}-{project['version']}"


def _dist_info():
    return f"{_base_name()}.dist-info"


def _wheel_file():
    return f"Wheel-Version: 1.0\nGenerator: quorlin_build\nRoot-Is-Purelib: false\nTag: {TAG}\n"


def _entry_points(shipped_packages):
    """entry_points.txt for the console scripts whose package the wheel holds."""
    scripts = _project().get("scripts", {})
    kept = []
    for name, target in scripts.items():
        package = target.split(":")[0].split(".")[0]
        if package in shipped_packages:
            kept.append(f"{name} = {target}")
        else:
            print(f"quorlin build: console script '{name}' left out: python/{package} is missing",
                  file=sys.stderr)
    return "[console_scripts]\n" + "\n".join(kept) + "\n" if kept else None


# ---- checks and the CMake build ---------------------------------------------

def _compiler():
    given = os.environ.get("CXX")
    if given:
        command = shlex.split(given)
        return command if shutil.which(command[0]) else None
    for name in ("c++", "g++", "clang++"):
        if shutil.which(name):
            return [name]
    return None


def _python_include():
    return sysconfig.get_paths().get("include") or ""


def _require_build_tools(python_headers):
    """Stops with one line naming the first missing tool or header (the
    Python headers only when `python_headers` says they will be used)."""
    if not shutil.which("cmake"):
        raise BuildFailure(f"cmake is missing; install it with: {ENSURE}")
    compiler = _compiler()
    if compiler is None:
        raise BuildFailure(f"no C++ compiler (c++, g++ or clang++, or $CXX) was found; install one with: {ENSURE}")
    include = _python_include()
    if python_headers and not os.path.isfile(os.path.join(include, "Python.h")):
        raise BuildFailure(f"the Python headers (Python.h in {include or 'an include folder'}) are missing; "
                           f"install them with: {ENSURE}")
    probe = subprocess.run(compiler + ["-E", "-x", "c++", "-", "-o", os.devnull], input=b"#include <curl/curl.h>\n",
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        raise BuildFailure(f"the libcurl headers (curl/curl.h) are missing; install them with: {ENSURE}")


def _cached_interpreter(build_dir):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                if line.startswith("Python3_EXECUTABLE:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


def _jobs():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 2


def _run(command, what):
    done = subprocess.run(command, stdout=sys.stderr)
    if done.returncode != 0:
        raise BuildFailure(f"{what} failed (exit status {done.returncode}); its output is above")


def _build_module(build_dir):
    """Builds quorlin.abi3.so and _quorlin_study.abi3.so in `build_dir`; returns the path of the first."""
    configure = ["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                 "-DQUORLIN_SANITIZE=OFF", "-DQUORLIN_BUILD_MODULE=ON"]
    # The module uses only the stable ABI of 3.8, so the headers of whichever
    # interpreter configured the folder first serve every later build; keeping
    # them avoids recompiling when another interpreter installs.
    cached = _cached_interpreter(build_dir)
    first_configure = not cached or not os.path.exists(cached)
    _require_build_tools(python_headers=first_configure)
    if first_configure:
        configure += ["-DQUORLIN_BUILD_TESTS=OFF", "-DQUORLIN_BUILD_BENCH=OFF",
                      f"-DPython3_EXECUTABLE={os.path.realpath(sys.executable)}",
                      f"-DPython3_INCLUDE_DIR={_python_include()}"]
    _run(configure, "cmake configure")
    build = ["cmake", "--build", build_dir, "--target", "quorlin_module", "quorlin_study_module"]
    if not os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL"):
        build += ["--parallel", str(_jobs())]
    _run(build, "cmake --build")
    return os.path.join(build_dir, MODULE_FILE)


# ---- wheels -------------------------------------------------------------------

def _package_files():
    """(archive name, path) of every file of the pure-Python packages."""
    found = []
    for package in PURE_PACKAGES:
        top = os.path.join(ROOT, "python", package)
        for folder, dirs, files in os.walk(top):
            dirs[:] = sorted(d for d in dirs if d not in SKIPPED_NAMES)
            for name in sorted(files):
                if name.endswith((".pyc", ".pyo")):
                    continue
                path = os.path.join(folder, name)
                found.append((os.path.relpath(path, os.path.join(ROOT, "python")).replace(os.sep, "/"), path))
    return found


def _shipped_packages(files):
    return {name.split("/")[0] for name, _ in files}


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def _dist_info_files(shipped_packages):
    info = _dist_info()
    files = [(f"{info}/METADATA", _metadata().encode()), (f"{info}/WHEEL", _wheel_file().encode())]
    entry_points = _entry_points(shipped_packages)
    if entry_points:
        files.append((f"{info}/entry_points.txt", entry_points.encode()))
    for name in LICENSE_FILES:
        with open(os.path.join(ROOT, name), "rb") as f:
            files.append((f"{info}/{name}", f.read()))
    return files


def _write_wheel(wheel_directory, files):
    """Writes the wheel with its RECORD; `files` holds (name, bytes, executable)."""
    record_name = f"{_dist_info()}/RECORD"
    record = "\n".join([_record_line(n, d) for n, d, _ in files] + [f"{record_name},,", ""])
    wheel_name = f"{_base_name()}-{TAG}.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for arcname, data, executable in files:
            info = zipfile.ZipInfo(arcname, date_time=ZIP_TIME)
            info.external_attr = (0o755 if executable else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
        wheel.writestr(zipfile.ZipInfo(record_name, date_time=ZIP_TIME), record)
    return wheel_name


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    path = os.path.join(metadata_directory, _dist_info())
    os.makedirs(path, exist_ok=True)
    shipped = _shipped_packages(_package_files())
    for arcname, data in _dist_info_files(shipped):
        with open(os.path.join(metadata_directory, arcname), "wb") as f:
            f.write(data)
    return _dist_info()


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    if os.access(ROOT, os.W_OK):
        libraries = _read_modules(_build_module(os.path.join(ROOT, BUILD_DIR)))
    else:  # a read-only source tree builds in a temporary folder
        with tempfile.TemporaryDirectory(prefix="quorlin-build-") as build_dir:
            libraries = _read_modules(_build_module(build_dir))
    packages = _package_files()
    files = [(name, data, True) for name, data in libraries]
    for arcname, path in packages:
        with open(path, "rb") as f:
            files.append((arcname, f.read(), False))
    files += [(n, d, False) for n, d in _dist_info_files(_shipped_packages(packages))]
    return _write_wheel(wheel_directory, files)


def _read_modules(module):
    """(file name, bytes) of both modules, which the build put side by side."""
    found = []
    for name in (MODULE_FILE, STUDY_MODULE_FILE):
        with open(os.path.join(os.path.dirname(module), name), "rb") as f:
            found.append((name, f.read()))
    return found


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """A wheel holding one .pth file that puts the build folder (for the
    module) and python/ (for the pure-Python packages) on sys.path: a
    rebuilt module or an edited package is used without reinstalling."""
    module = _build_module(os.path.join(ROOT, BUILD_DIR))
    pth = f"{os.path.dirname(module)}\n{os.path.join(ROOT, 'python')}\n"
    files = [(f"__editable__.{_base_name()}.pth", pth.encode(), False)]
    files += [(n, d, False) for n, d in _dist_info_files(_shipped_packages(_package_files()))]
    return _write_wheel(wheel_directory, files)


# ---- sdist --------------------------------------------------------------------

def _source_files():
    """The files of the source tree: those git knows (tracked, or new and not
    ignored) or, outside a git checkout, every file but build output."""
    top = subprocess.run(["git", "-C", ROOT, "rev-parse", "--show-toplevel"], capture_output=True, text=True)
    listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True)
    in_checkout = top.returncode == 0 and os.path.realpath(top.stdout.strip()) == os.path.realpath(ROOT)
    if in_checkout and listed.returncode == 0:
        names = sorted({n for n in listed.stdout.decode().split("\0") if n})
        return [n for n in names if os.path.isfile(os.path.join(ROOT, n))]
    found = []
    for folder, dirs, files in os.walk(ROOT):
        relative = os.path.relpath(folder, ROOT)
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_NAMES and not (relative == "." and d in SKIPPED_TOP))
        found += [os.path.normpath(os.path.join(relative, f)) for f in sorted(files)
                  if not f.endswith((".pyc", ".so")) and f != "PKG-INFO"]
    return found


def build_sdist(sdist_directory, config_settings=None):
    base = _base_name()
    name = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for relative in _source_files():
            tar.add(os.path.join(ROOT, relative), arcname=f"{base}/{relative}", recursive=False)
        data = _metadata().encode()
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        info.size = len(data)
        info.mode = 0o644
        tar.addfile(info, io.BytesIO(data))
    return name
