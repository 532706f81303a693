"""The "[PERF]" diagnostic lines: they never cost the report, they stay off
descriptor 2 when Python has no standard error, and QUORLIN_DIAGNOSTICS=0
turns them off (read at every call)."""

import json
import os
import subprocess
import sys

import pytest

import quorlin

SCENARIO = json.dumps({
    "version": "1", "metadata": {"name": "climb"}, "time": {"type": "discrete", "horizon": 3},
    "resources": {"fuel": {"initial": 3, "min": 0}},
    "variables": {"x": {"type": "int", "initial": 0, "min": 0, "max": 4, "discretization": 1}},
    "actions": [{"name": "step", "cost": {"fuel": 1}, "effects": {"x": {"op": "add", "value": 1}}}],
    "transitions": [], "constraints": [],
    "goal": {"type": "threshold", "conditions": [{"variable": "x", "operator": "gte", "value": 2}]},
})
LIBRARY = os.path.dirname(os.path.abspath(quorlin.__file__))
PRELUDE = "import os, sys\nsys.path.insert(0, sys.argv[1])\nimport quorlin\nscenario = sys.argv[2]\n"


@pytest.fixture(scope="module")
def expected_report():
    return quorlin.simulate_local(SCENARIO)


def _full_device():
    return open("/dev/full", "w")


def _read_only():
    return open(os.devnull, "r")


def _pipe_without_reader():
    read_end, write_end = os.pipe()
    os.close(read_end)
    return os.fdopen(write_end, "w")


@pytest.mark.parametrize("open_stderr", [_full_device, _read_only, _pipe_without_reader],
                         ids=["full device", "read-only descriptor", "pipe without reader"])
def test_failed_writes_still_return_the_report(open_stderr, expected_report):
    body = "print(quorlin.simulate_local(scenario))\nprint(quorlin.QuorlinSession(scenario).simulate_local())\n"
    with open_stderr() as target:
        done = subprocess.run([sys.executable, "-c", PRELUDE + body, LIBRARY, SCENARIO], stdout=subprocess.PIPE,
                              stderr=target, text=True, timeout=120)
    assert done.returncode == 0
    assert done.stdout.splitlines() == [expected_report, expected_report]


def test_without_python_stderr_a_file_on_descriptor_2_stays_untouched(tmp_path, expected_report):
    # Python starts with descriptor 2 closed (sys.stderr is None); the next
    # file the program opens takes descriptor 2.
    body = (
        "assert sys.stderr is None\n"
        "log = open(sys.argv[3], 'w')\n"
        "assert log.fileno() == 2\n"
        "print(quorlin.simulate_local(scenario))\n"
        "log.close()\n"
    )
    path = tmp_path / "data.txt"
    done = subprocess.run([sys.executable, "-c", PRELUDE + body, LIBRARY, SCENARIO, str(path)],
                          stdout=subprocess.PIPE, text=True, timeout=120, preexec_fn=lambda: os.close(2))
    assert done.returncode == 0
    assert done.stdout.strip() == expected_report
    assert path.read_text() == ""


def test_lines_follow_the_setting_and_sys_stderr_at_each_call(expected_report):
    # (QUORLIN_DIAGNOSTICS or None for unset, sys.stderr kept, lines expected)
    cases = [
        (None, True, True),
        ("0", True, False),
        ("1", True, True),
        ("", True, True),
        (None, False, False),
        ("0", False, False),
        (None, True, True),
    ]
    body = (
        "import json\n"
        "saved = sys.stderr\n"
        "for setting, keep, _ in json.loads(sys.argv[3]):\n"
        "    os.environ.pop('QUORLIN_DIAGNOSTICS', None)\n"
        "    if setting is not None:\n"
        "        os.environ['QUORLIN_DIAGNOSTICS'] = setting\n"
        "    sys.stderr = saved if keep else None\n"
        "    print(quorlin.simulate_local(scenario))\n"
        "    print(quorlin.QuorlinSession(scenario).simulate_local())\n"
        "    os.write(2, b'--\\n')\n"
    )
    done = subprocess.run([sys.executable, "-c", PRELUDE + body, LIBRARY, SCENARIO, json.dumps(cases)],
                          capture_output=True, text=True, timeout=120,
                          env={k: v for k, v in os.environ.items() if k != "QUORLIN_DIAGNOSTICS"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [expected_report] * (2 * len(cases))
    segments = done.stderr.split("--\n")
    assert segments[-1] == ""
    for (setting, keep, expected), segment in zip(cases, segments):
        lines = segment.splitlines()
        assert all(line.startswith("[PERF] ") for line in lines), segment
        if expected:
            # Both calls of the case write their lines, starting with the compile time.
            assert sum(line.startswith("[PERF] compile: ") for line in lines) == 2, (setting, keep, segment)
        else:
            assert lines == [], (setting, keep, segment)
