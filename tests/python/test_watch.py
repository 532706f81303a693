"""quorlin watch: one run per save whatever way the editor saves, the served
page following each save in a real browser, and a server that serves its
page, script, event stream and status on 127.0.0.1 and nothing else."""

import contextlib
import copy
import http.client
import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.request

import pytest

import quorlin_tools as qt
from quorlin_tools.watch import files, session
from quorlin_tools.watch.page import HEADER_POLICY
from quorlin_tools.watch.server import Hub, WatchServer
from test_cli import BUILD_DIR, PYTHON_DIR, cli

SUPPLY = json.loads(qt.example_scenario("supply_run"))


def edited(**changes):
    """supply_run with ``changes`` (dotted paths) applied, as indented JSON."""
    data = copy.deepcopy(SUPPLY)
    for dotted, value in changes.items():
        node = data
        *parents, last = dotted.split(".")
        for key in parents:
            node = node[int(key)] if isinstance(node, list) else node[key]
        node[last] = value
    return json.dumps(data, indent=2)


def save_in_place(path, text):
    """The way many editors save: truncate, then write, with a moment between."""
    with open(path, "r+", encoding="utf-8") as f:
        f.truncate(0)
        f.flush()
        time.sleep(0.005)
        f.write(text)


def save_by_rename(path, text):
    """The way others save: a temporary file renamed over the old one."""
    with open(str(path) + ".swp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(str(path) + ".swp", path)


@contextlib.contextmanager
def watching(*args, cwd):
    """A ``quorlin watch`` process on a free port: (process, url)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PYTHON_DIR, BUILD_DIR]))
    process = subprocess.Popen([sys.executable, "-m", "quorlin_tools", "watch", *args, "--port", "0"], cwd=str(cwd),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        first = process.stdout.readline()
        match = re.search(r" on (http://127\.0\.0\.1:\d+/) ", first)
        assert match, first + process.stderr.read()
        yield process, match.group(1)
    finally:
        if process.poll() is None:
            process.kill()
        process.communicate()


def status(url):
    with urllib.request.urlopen(url + "status", timeout=10) as answer:
        return json.load(answer)


# ---------------------------------------------------------------------------
# Noticing saves


class FakeClock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def _polls(watched, clock, seconds):
    """Every save ``watched`` reports while the clock moves on by ``seconds`` in poll steps."""
    found = []
    for _ in range(int(seconds / files.POLL_SECONDS) + 1):
        clock.now += files.POLL_SECONDS
        save = watched.poll()
        if save is not None:
            found.append(save)
    return found


def _truncate_then_write(path, text):
    path.write_text("", encoding="utf-8")
    yield
    path.write_text(text, encoding="utf-8")


def _in_two_parts(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text[:4])
        f.flush()
        yield
        f.write(text[4:])


def _rename_over(path, text):
    temporary = path.with_name(path.name + ".tmp")
    temporary.write_text(text, encoding="utf-8")
    yield
    os.replace(temporary, path)


def _delete_then_write(path, text):
    path.unlink()
    yield
    path.write_text(text, encoding="utf-8")


def _write_and_touch(path, text):
    path.write_text(text, encoding="utf-8")
    yield
    os.utime(path)


# (how the editor saves, the text it saves, the saves it gives)
SAVES = {
    "truncate then write": (_truncate_then_write, '{"v": 2}', ['{"v": 2}']),
    "written in two parts": (_in_two_parts, '{"v": 2}', ['{"v": 2}']),
    "temporary file renamed over it": (_rename_over, '{"v": 2}', ['{"v": 2}']),
    "deleted, then written again": (_delete_then_write, '{"v": 2}', ['{"v": 2}']),
    "the same content written again and touched": (_write_and_touch, '{"v": 1}', []),
    "a save that breaks the JSON, once it stays": (_write_and_touch, '{"v": ', ['{"v": ']),
}


@pytest.mark.parametrize("steps,text,saves", SAVES.values(), ids=list(SAVES))
def test_one_save_however_the_editor_writes_it(tmp_path, steps, text, saves):
    path = tmp_path / "plan.json"
    path.write_text('{"v": 1}', encoding="utf-8")
    clock = FakeClock()
    watched = files.SavedFile(str(path), clock=clock)
    assert watched.read().text == '{"v": 1}'
    for _ in steps(path, text):
        # A busy machine: the editor's steps lie half a second apart, and nothing is read in between.
        assert _polls(watched, clock, 0.5) == []
    assert [s.text for s in _polls(watched, clock, files.UNFINISHED_SECONDS + 0.1)] == saves
    assert _polls(watched, clock, 2.0) == []


# ---------------------------------------------------------------------------
# What a save gives


def _save(text):
    return files.Save(text, None, "digest")


OUTCOMES = {
    "a good scenario": (edited(), {}, "report", None),
    "JSON that stops short": (edited().replace('"horizon": 6', '"horizon": }'), {}, "invalid", "reader-error"),
    "an error the check finds": (edited(**{"actions.0.cost.fuel": -1}), {}, "invalid", "cost-negative"),
    "the memory guard": (edited(), {"QUORLIN_LOCAL_MEMORY_LIMIT": "1000"}, "stopped", "not enough memory: "),
}


@pytest.mark.parametrize("text,env,kind,detail", OUTCOMES.values(), ids=list(OUTCOMES))
def test_each_save_is_checked_then_run(monkeypatch, text, env, kind, detail):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    outcome = session.evaluate(_save(text), None)
    assert outcome.kind == kind
    if kind == "report":
        assert outcome.report.verdict == "possible"
    elif kind == "invalid":
        (error,) = [f for f in outcome.findings if f.severity == "error"]
        assert error.rule == detail and error.line is not None and error.column is not None
    else:
        assert outcome.message.startswith(detail) and "\n" not in outcome.message


def test_an_unreadable_save_is_a_one_line_message(tmp_path):
    outcome = session.evaluate(files.read_save(str(tmp_path / "gone.json")), None)
    assert outcome.kind == "stopped" and outcome.message.startswith("cannot read ")


def test_the_change_view_names_the_verdict_and_the_alerts_that_moved():
    from quorlin_tools.watch.page import change_view

    good = qt.run_scenario(edited())
    dry = qt.run_scenario(edited(**{"resources.fuel.initial": 1}))
    shorter = qt.run_scenario(edited(**{"time.horizon": 4}))
    there = change_view(good, dry, "run 1")
    assert "Verdict <code>possible</code> \u2192 <code>useless_but_valid</code>" in there
    assert 'class="appeared" data-code="RESOURCE_DEPLETION_RISK"' in there
    back = change_view(dry, good, "run 2")
    assert 'class="vanished" data-code="RESOURCE_DEPLETION_RISK"' in back and "appeared" not in back
    same = change_view(good, shorter, "run 1")
    assert "Verdict unchanged" in same and "The timelines part at t=1: futures 14 \u2192 11" in same
    svg = qt.render_svg(shorter, previous=good)
    assert svg.count('class="previous-omega-line"') == 1 and svg.count('class="previous-goal-line"') == 1
    # The axis holds both runs: the old run's last step sits at the right edge, the new one's before it.
    old_x = re.search(r'class="previous-omega-line" points="[^"]* ([\d.]+),[\d.]+"', svg).group(1)
    new_x = re.findall(r'class="omega-point" data-t="4"[^>]* cx="([\d.]+)"', svg)[0]
    assert float(new_x) < float(old_x)


def test_the_first_sample_of_a_study_spreads_over_the_design():
    from quorlin_tools.study.definition import StudyDefinition

    text = qt.example_scenario("supply_run")
    line = StudyDefinition.build(text, {"resources.fuel.initial": "1:100"})
    sample = session.first_sample(line)
    assert len(sample) == 36 and {0, 99} <= set(sample) and sample[:2] == [0, 99]
    square = StudyDefinition.build(text, {"resources.fuel.initial": "1:10", "time.horizon": "3:12"})
    sample = session.first_sample(square)
    values = [square.point(p) for p in sample]
    assert len(sample) == 36 and {v[0] for v in values} == {1, 3, 5, 6, 8, 10} and len(set(values)) == 36
    assert {(1, 3), (10, 12)} <= set(values)
    lhs = StudyDefinition.build(text, {"resources.fuel.initial": "1..10"}, design="lhs", samples=500)
    assert sorted(session.first_sample(lhs)) == list(range(36))
    # With choices, every choice at the same uncertain points (any first part of the sample stays paired).
    from quorlin_tools.study.api import build_definition

    routes = build_definition(qt.example_scenario("route_choice"), {"actions[1].cost.fuel": "1:40"},
                              choose={"actions": ["road", "ferry", "road+ferry"]})
    sample = session.first_sample(routes)
    cases = {c: sorted(p % 40 for p in sample if p // 40 == c) for c in range(3)}
    assert len(sample) == 36 and cases[0] == cases[1] == cases[2] and {0, 39} <= set(cases[0])
    assert {p // 40 for p in sample[:3]} == {0, 1, 2} and len({p % 40 for p in sample[:3]}) == 1


# ---------------------------------------------------------------------------
# The server


@pytest.mark.parametrize("address", ["0.0.0.0", "192.168.1.20", "::", "::1", "example.org"])
def test_the_server_refuses_any_address_but_loopback(address):
    with pytest.raises(ValueError, match="127.0.0.1 only"):
        WatchServer(Hub(), 0, address)


def test_the_command_refuses_another_bind_address(tmp_path):
    (tmp_path / "plan.json").write_text(edited(), encoding="utf-8")
    done = cli("watch", "plan.json", "--bind", "0.0.0.0", cwd=str(tmp_path))
    assert done.returncode == 2 and "127.0.0.1 only" in done.stderr and done.stdout == ""


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    folder = tmp_path_factory.mktemp("served")
    (folder / "plan.json").write_text(edited(), encoding="utf-8")
    (folder / "secret.txt").write_text("not for the page", encoding="utf-8")
    with watching("plan.json", cwd=folder) as (process, url):
        yield url


def _get(url, path, host=None):
    """(status, headers, body) of a GET sent exactly as written (no normalising of the path)."""
    port = int(url.rsplit(":", 1)[1].strip("/"))
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.putrequest("GET", path, skip_host=True, skip_accept_encoding=True)
    connection.putheader("Host", host or f"127.0.0.1:{port}")
    connection.endheaders()
    answer = connection.getresponse()
    body = answer.read() if path != "/events" else answer.read(200)
    connection.close()
    return answer.status, answer.headers, body


@pytest.mark.parametrize("path", ["/plan.json", "/secret.txt", "/../secret.txt", "/%2e%2e/secret.txt",
                                  "//secret.txt", "/watch.js/../secret.txt", "/./status/..", "/events/../plan.json",
                                  "/index.html", "http://127.0.0.1/secret.txt", "/..%2fsecret.txt"])
def test_nothing_but_the_page_is_served(served, path):
    code, headers, body = _get(served, path)
    assert code == 404 and b"not for the page" not in body


def test_the_page_comes_with_its_policy_and_only_from_this_host(served):
    code, headers, body = _get(served, "/")
    assert code == 200 and headers["Content-Security-Policy"] == HEADER_POLICY
    assert "script-src 'self'; connect-src 'self'" in HEADER_POLICY and HEADER_POLICY.startswith("default-src 'none'")
    assert headers["Cache-Control"] == "no-store" and b'<script src="/watch.js" defer></script>' in body
    assert b'<header class="banner"' in body and b"<noscript>" in body  # the report, with or without the script
    assert _get(served, "/watch.js")[1]["Content-Type"].startswith("text/javascript")
    assert _get(served, "/events")[2].startswith(b"retry: 1000\n\nid: 1\nevent: page\ndata: {")
    assert _get(served, "/", host="attacker.example:80")[0] == 403


# ---------------------------------------------------------------------------
# In the browser: one session for the whole edit sequence


def _shown(browser, version):
    from selenium.webdriver.support.ui import WebDriverWait

    WebDriverWait(browser, 15, poll_frequency=0.02).until(lambda b: b.execute_script(
        "var w = document.getElementById('quorlin-watch'); return w && w.getAttribute('data-version')") == str(version))
    return browser.find_element("id", "quorlin-watch")


def test_the_page_follows_every_save(browser, tmp_path):
    from selenium.webdriver.common.by import By

    path = tmp_path / "plan.json"
    path.write_text(edited(), encoding="utf-8")
    with watching("plan.json", cwd=tmp_path) as (process, url):
        browser.set_window_size(1100, 700)
        browser.get(url)
        page = _shown(browser, 1)
        assert "possible" in page.find_element(By.CSS_SELECTOR, ".banner").text
        from selenium.webdriver.support.ui import WebDriverWait

        WebDriverWait(browser, 10).until(lambda b: b.find_element("id", "watch-live").text == "following every save")

        # 1. In place: the fuel runs short, the goal is out of reach and an alert appears.
        save_in_place(path, edited(**{"resources.fuel.initial": 1}))
        page = _shown(browser, 2)
        assert "useless_but_valid" in page.find_element(By.CSS_SELECTOR, ".banner").text
        changes = page.find_element(By.CSS_SELECTOR, "section.changes")
        assert "Verdict possible \u2192 useless_but_valid" in changes.text
        assert changes.find_element(By.CSS_SELECTOR, ".appeared").get_attribute("data-code") == \
            "RESOURCE_DEPLETION_RISK"
        assert status(url)["runs"] == 2

        # 2. By rename: a shorter horizon, the goal back in reach, the alert gone.
        save_by_rename(path, edited(**{"time.horizon": 4}))
        page = _shown(browser, 3)
        assert "possible" in page.find_element(By.CSS_SELECTOR, ".banner").text
        assert page.find_element(By.CSS_SELECTOR, "section.changes .vanished").get_attribute("data-code") == \
            "RESOURCE_DEPLETION_RISK"
        assert status(url)["runs"] == 3

        # 3. Broken JSON: the finding with its line, column and rule, the last good report below.
        broken = edited(**{"time.horizon": 4}).replace('"horizon": 4', '"horizon": }')
        save_in_place(path, broken)
        page = _shown(browser, 4)
        finding = page.find_element(By.CSS_SELECTOR, "section.findings.invalid li.finding.error")
        line = broken.splitlines().index(next(s for s in broken.splitlines() if '"horizon": }' in s)) + 1
        assert (finding.get_attribute("data-rule"), finding.get_attribute("data-line")) == ("reader-error", str(line))
        assert f"plan.json:{line}:{finding.get_attribute('data-column')}" in finding.text
        assert "Last good report: run 3" in page.text and page.find_elements(By.CSS_SELECTOR, ".banner")
        assert status(url)["runs"] == 4

        # 4. Mended, scrolled down: the report again, the scroll position kept, the previous run drawn faintly.
        browser.execute_script("window.scrollTo(0, 500)")
        save_by_rename(path, edited())
        page = _shown(browser, 5)
        assert page.find_elements(By.CSS_SELECTOR, "section.findings.invalid") == []
        assert "Verdict unchanged: possible" in page.find_element(By.CSS_SELECTOR, "section.changes").text
        assert len(page.find_elements(By.CSS_SELECTOR, ".chart-wide svg .previous-omega-line")) == 1
        assert browser.execute_script("return window.scrollY") == 500
        time.sleep(0.2)  # no late second run of the last save
        assert status(url)["runs"] == 5
        assert [e for e in browser.get_log("browser") if e["level"] in ("SEVERE", "WARNING")] == []

        # Ctrl-C: the page says so, the watcher ends with 130.
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=15) == 130
        page = _shown(browser, 6)
        assert "interrupted: the watcher stopped (Ctrl-C) after run 5" in page.text
        assert "the watcher has stopped" in browser.find_element("id", "watch-live").text
        lines = process.stdout.read().splitlines()
        assert [line.split(": ")[1].split(" ")[0] for line in lines] == [
            "possible", "useless_but_valid", "possible", "cannot", "possible"]


# ---------------------------------------------------------------------------
# A study


def test_a_study_shows_a_first_answer_then_every_point(tmp_path):
    (tmp_path / "plan.json").write_text(edited(), encoding="utf-8")
    study = {"scenario": "plan.json", "vary": {"resources.fuel.initial": "1:40", "time.horizon": "3:5"}}
    (tmp_path / "study.json").write_text(json.dumps(study), encoding="utf-8")
    with watching("--study", "study.json", "-j", "1", cwd=tmp_path) as (process, url):
        line = process.stdout.readline()
        assert re.match(r"run 1 at [\d:]+: first answer from \d+ of 120 points", line), line
        assert re.match(r"run 1 at [\d:]+: 120 points", process.stdout.readline())
        assert status(url)["state"] == "study"
        save_in_place(tmp_path / "plan.json", edited(**{"actions.0.cost.fuel": 3}))
        assert "run 2" in process.stdout.readline() and "run 2" in process.stdout.readline()
        page = urllib.request.urlopen(url, timeout=10).read().decode()
        assert "quorlin study" in page and 'data-state="study"' in page
        save_by_rename(tmp_path / "study.json", json.dumps(dict(study, vary={"resources.fuel.nope": "1:4"})))
        line = process.stdout.readline()
        assert line.startswith("run 3 at ") and "resources.fuel.nope" in line
        assert status(url)["state"] == "invalid" and status(url)["runs"] == 3
