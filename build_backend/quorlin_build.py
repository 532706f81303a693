"""A small PEP 517 backend: builds the extension with CMake and writes an
abi3 wheel (one build for every CPython from 3.8 on). It needs nothing
from a package index."""

import base64
import hashlib
import io
import os
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

NAME = "quorlin"
VERSION = "0.3.17"
TAG = "cp38-abi3-linux_x86_64"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

METADATA = f"""Metadata-Version: 2.1
Name: {NAME}
Version: {VERSION}
Summary: Counts how the reachable futures of a modelled system shrink over time.
Requires-Python: >=3.8
"""

WHEEL = f"""Wheel-Version: 1.0
Generator: quorlin_build
Root-Is-Purelib: false
Tag: {TAG}
"""


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def _dist_info():
    return f"{NAME}-{VERSION}.dist-info"


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    path = os.path.join(metadata_directory, _dist_info())
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "METADATA"), "w") as f:
        f.write(METADATA)
    with open(os.path.join(path, "WHEEL"), "w") as f:
        f.write(WHEEL)
    return _dist_info()


def _build_extension(build_dir):
    configure = [
        "cmake", "-S", ROOT, "-B", build_dir,
        "-DCMAKE_BUILD_TYPE=Release",
        "-DQUORLIN_BUILD_TESTS=OFF",
        "-DQUORLIN_BUILD_BENCH=OFF",
        f"-DPython3_EXECUTABLE={sys.executable}",
    ]
    include = sysconfig.get_paths().get("include")
    if include:
        configure.append(f"-DPython3_INCLUDE_DIR={include}")
    subprocess.run(configure, check=True, stdout=sys.stderr)
    jobs = str(os.cpu_count() or 2)
    subprocess.run(["cmake", "--build", build_dir, "--target", "quorlin_module", "-j", jobs],
                   check=True, stdout=sys.stderr)
    return os.path.join(build_dir, "quorlin.abi3.so")


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with tempfile.TemporaryDirectory(prefix="quorlin-build-") as build_dir:
        with open(_build_extension(build_dir), "rb") as f:
            library = f.read()
    files = [
        ("quorlin.abi3.so", library),
        (f"{_dist_info()}/METADATA", METADATA.encode()),
        (f"{_dist_info()}/WHEEL", WHEEL.encode()),
    ]
    record_name = f"{_dist_info()}/RECORD"
    record = "\n".join([_record_line(n, d) for n, d in files] + [f"{record_name},,", ""])
    wheel_name = f"{NAME}-{VERSION}-{TAG}.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for arcname, data in files:
            info = zipfile.ZipInfo(arcname, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if arcname.endswith(".so") else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
        wheel.writestr(zipfile.ZipInfo(record_name, date_time=(2020, 1, 1, 0, 0, 0)), record)
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    base = f"{NAME}-{VERSION}"
    name = f"{base}.tar.gz"
    tracked = subprocess.run(["git", "-C", ROOT, "ls-files"], capture_output=True, text=True)
    paths = tracked.stdout.split() if tracked.returncode == 0 else []
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as tar:
        for rel in paths:
            tar.add(os.path.join(ROOT, rel), arcname=f"{base}/{rel}")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = METADATA.encode()
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return name
