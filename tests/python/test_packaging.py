"""`pip install .` works offline: the in-tree backend builds one abi3 wheel
that installs and imports under the oldest and the newest CPython here."""

import base64
import glob
import hashlib
import os
import subprocess
import sys
import zipfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _pyenv_python(minor):
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = sorted(glob.glob(os.path.join(root, "versions", f"3.{minor}.*", "bin", "python3")))
    return found[-1] if found else None


def _venv(python, path):
    subprocess.run([python, "-m", "venv", path], check=True, timeout=300)
    return os.path.join(path, "bin", "python")


def test_wheel_builds_offline_and_installs_everywhere(tmp_path):
    oldest = _pyenv_python(8) or sys.executable
    newest = _pyenv_python(13)
    build_python = _venv(oldest, str(tmp_path / "build-env"))
    wheels = tmp_path / "wheels"
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    subprocess.run([build_python, "-m", "pip", "wheel", "-q", ROOT, "-w", str(wheels)],
                   check=True, timeout=900, env=env)
    (wheel_path,) = glob.glob(str(wheels / "*.whl"))
    assert os.path.basename(wheel_path) == "quorlin-0.3.17-cp38-abi3-linux_x86_64.whl"

    with zipfile.ZipFile(wheel_path) as wheel:
        info = "quorlin-0.3.17.dist-info/"
        assert "Tag: cp38-abi3-linux_x86_64" in wheel.read(info + "WHEEL").decode()
        assert "Name: quorlin" in wheel.read(info + "METADATA").decode()
        record = wheel.read(info + "RECORD").decode().splitlines()
        listed = set()
        for line in record:
            name, digest, size = line.rsplit(",", 2)
            listed.add(name)
            if name == info + "RECORD":
                continue
            data = wheel.read(name)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert digest == "sha256=" + expected and int(size) == len(data), name
        assert listed == set(wheel.namelist())

    for python in filter(None, [oldest, newest]):
        target = _venv(python, str(tmp_path / f"env-{os.path.basename(os.path.dirname(os.path.dirname(python)))}"))
        subprocess.run([target, "-m", "pip", "install", "-q", wheel_path], check=True, timeout=300, env=env)
        done = subprocess.run([target, "-c", "import quorlin; print(quorlin.QuorlinSession.__name__)"],
                              capture_output=True, text=True, timeout=60, cwd=str(tmp_path))
        assert done.stdout.strip() == "QuorlinSession", done.stderr
