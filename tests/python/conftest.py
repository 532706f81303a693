import os
import sys
import tomllib

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("QUORLIN_BUILD_DIR", os.path.join(ROOT, "build", "release"))
if BUILD_DIR not in sys.path:
    sys.path.insert(0, BUILD_DIR)
PYTHON_DIR = os.path.join(ROOT, "python")
if PYTHON_DIR not in sys.path:
    sys.path.insert(0, PYTHON_DIR)

# Every report a test gets from simulate_local must match docs/schema/report.schema.json.
from report_schema_hook import pytest_runtest_call  # noqa: E402,F401


def pytest_configure(config):
    config.addinivalue_line("markers", "serial: timed on the wall clock, so the test command runs it alone, "
                            "after the tests that run in parallel")


@pytest.fixture(scope="session")
def project():
    """The [project] table of pyproject.toml, where the version is written."""
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]
