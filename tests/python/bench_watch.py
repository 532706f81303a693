"""Benchmark of quorlin watch (not a test): from a save to the updated page in
headless Chromium, over scripted saves, and how many runs they cause.

    QUORLIN_BUILD_DIR=build/release /usr/bin/python3 tests/python/bench_watch.py [--saves 100] [--example state_cap]

Each save changes the goal's last threshold (cycling through three values, so
every save changes the content), alternately truncating and writing the file
in place and renaming a temporary file over it. The time of a save runs from
just before the file is written to the moment the page's script swapped in
the new page (``data-shown-at``, the browser's clock; both clocks are this
machine's). Prints the 50th and 95th percentiles and the largest time, the
median time of a run as the watcher measures it (check and engine), where
the time goes (noticing the save, running it and rendering the page,
delivering it to the browser), and the number of runs the saves caused. Wall-clock times: the machine is shared, so
run it when it is quiet.
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from conftest import BUILD_DIR, PYTHON_DIR, start_browser  # noqa: E402
from test_watch import save_by_rename, save_in_place, watching  # noqa: E402

import quorlin_tools as qt  # noqa: E402


def status(url):
    with urllib.request.urlopen(url + "status", timeout=10) as answer:
        return json.load(answer)


def shown_at(browser, version, timeout=30.0):
    """The browser's time (ms since the epoch) at which it showed page ``version``."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = browser.execute_script(
            "var w = document.getElementById('quorlin-watch');"
            "return w && w.getAttribute('data-version') === arguments[0] ?"
            " document.documentElement.getAttribute('data-shown-at') : null", str(version))
        if found:
            return int(found)
        time.sleep(0.005)
    raise TimeoutError(f"page {version} was not shown within {timeout} s")


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--saves", type=int, default=100)
    parser.add_argument("--example", default="state_cap")
    parser.add_argument("--pause", type=float, default=0.2, help="seconds between a page shown and the next save")
    args = parser.parse_args(argv)
    os.environ["PYTHONPATH"] = os.pathsep.join([PYTHON_DIR, BUILD_DIR])

    scenario = json.loads(qt.example_scenario(args.example))
    condition = scenario["goal"]["conditions"][-1]
    base = condition["value"]
    folder = tempfile.mkdtemp(prefix="bench-watch-")
    path = os.path.join(folder, "plan.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(scenario, f, indent=2)
    browser = start_browser(tempfile.mkdtemp(prefix="bench-watch-profile-"))
    if browser is None:
        sys.exit("chromium, chromedriver or selenium is missing (scripts/ensure_packages.sh test installs them)")
    times, runs_ms, noticed, published, delivered = [], [], [], [], []
    try:
        with watching("plan.json", cwd=folder) as (process, url):
            browser.get(url)
            time.sleep(1.0)  # the page loaded and its event stream open
            for i in range(1, args.saves + 1):
                condition["value"] = base + i % 3
                text = json.dumps(scenario, indent=2)
                time.sleep(args.pause)
                started = time.time() * 1000.0
                (save_in_place if i % 2 else save_by_rename)(path, text)
                shown = shown_at(browser, i + 1)
                times.append(shown - started)
                now = status(url)
                runs_ms.append(now["milliseconds"])
                noticed.append(now["started"] * 1000.0 - started)
                published.append((now["published"] - now["started"]) * 1000.0)
                delivered.append(shown - now["published"] * 1000.0)
            time.sleep(0.5)
            runs = status(url)["runs"] - 1  # the first run is the watcher's start, not a save
    finally:
        browser.quit()
    ordered = sorted(times)
    p95 = ordered[min(len(ordered) - 1, int(round(0.95 * len(ordered))) - 1)]
    print(f"{args.example}: {args.saves} saves, {runs} runs")
    print(f"save to updated page: median {statistics.median(times):.0f} ms, 95th percentile {p95:.0f} ms, "
          f"largest {max(times):.0f} ms")
    print(f"a run (check and engine, as the watcher measures it): median {statistics.median(runs_ms):.0f} ms")
    print(f"medians: save to run started {statistics.median(noticed):.0f} ms, run started to page published "
          f"{statistics.median(published):.0f} ms, published to shown {statistics.median(delivered):.0f} ms")
    return 0 if runs == args.saves else 1


if __name__ == "__main__":
    sys.exit(main())
