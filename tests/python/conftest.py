import os
import signal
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

# A suite started in the background of a shell without job control inherits SIGINT ignored, and every
# process it starts would too; the Ctrl-C tests need it delivered. A handler (unlike an ignored signal)
# is not inherited: the processes the tests start take Ctrl-C as they would from a terminal.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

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


CHROMIUM, CHROMEDRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"


def start_browser(profile):
    """Headless Chromium with networking off (loopback addresses excepted) and the profile folder ``profile``;
    None when chromium, chromedriver or selenium is missing."""
    if not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)):
        return None
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        return None
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=1100,900",
                 # No network: every host but 127.0.0.1 resolves nowhere, and every request to another
                 # address goes to a closed port.
                 "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--proxy-server=http://127.0.0.1:9",
                 f"--user-data-dir={profile}"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    """Headless Chromium with networking off and a profile of its own."""
    driver = start_browser(tmp_path_factory.mktemp("chromium-profile"))
    if driver is None:
        pytest.skip("chromium, chromedriver or selenium is not installed")
    yield driver
    driver.quit()
