"""Local runs that would outgrow memory or that the user stops: the memory
guard's refusal, MemoryError on a failed allocation and Ctrl-C."""

import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

import quorlin

LIMIT_VARIABLE = "QUORLIN_LOCAL_MEMORY_LIMIT"


def scenario(actions=(), resources=None, agents=None, x_max=249, y_max=199):
    """x and y on a grid (beyond the state cap by default), moved right and up."""
    doc = {
        "version": "1", "metadata": {"name": "guard"}, "time": {"type": "discrete", "horizon": 12},
        "resources": resources or {"fuel": {"initial": 1e9, "min": 0}},
        "variables": {"x": {"type": "int", "initial": 0, "min": 0, "max": x_max, "discretization": 1},
                      "y": {"type": "int", "initial": 0, "min": 0, "max": y_max, "discretization": 1}},
        "actions": [{"name": "right", "cost": {"fuel": 1}, "effects": {"x": {"op": "add", "value": 1}}},
                    {"name": "up", "cost": {"fuel": 1}, "effects": {"y": {"op": "add", "value": 1}}},
                    *actions],
        "transitions": [], "constraints": [],
        "goal": {"type": "threshold", "conditions": [{"variable": "x", "operator": "gte", "value": 1}]},
    }
    if agents is not None:
        doc["theorem_inputs"] = {"agents": agents}
    return json.dumps(doc)


def noops(count):
    return [{"name": f"noop{i}", "cost": {}, "effects": {}} for i in range(count)]


def jumps(count):
    """Moves to the states of the grid in turn: from every state each leads to another state, an arc
    per state and move (moves into one state would share an arc)."""
    return [{"name": f"j{i}", "cost": {},
             "effects": {"x": {"op": "set", "value": i % 250}, "y": {"op": "set", "value": i // 250 % 200}}}
            for i in range(count)]


SMALL = scenario(x_max=3, y_max=3)


def child(code, *argv, env=None):
    """Starts `code` in a fresh interpreter that has imported the module under test."""
    library = os.path.dirname(quorlin.__file__)
    prelude = f"import sys; sys.path.insert(0, {library!r}); import quorlin\n"
    return subprocess.Popen([sys.executable, "-c", prelude + code, *argv], env={**os.environ, **(env or {})},
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)


# Oversized inputs, each refused under the default limit before
# any work, with the part of the scenario that drives the need.
OVERSIZED = [
    ("actions", lambda: scenario(actions=jumps(6000)), "entries of `actions`"),
    ("resources", lambda: scenario(resources={f"r{i:05d}": {"initial": 10, "min": 0} for i in range(20000)},
                                   actions=[{"name": "spend", "cost": {f"r{i:05d}": 1 for i in range(20000)},
                                             "effects": {}}]),
     "entries of `resources` that actions charge"),
    ("agents", lambda: scenario(agents=[{"id": f"agent{i}", "consumed_states": ["x:1.0000|y:0.0000"]}
                                        for i in range(14000)]), "agents of `theorem_inputs.agents`"),
]


@pytest.mark.parametrize("name,build,driver", OVERSIZED, ids=[c[0] for c in OVERSIZED])
def test_oversized_scenarios_are_refused_with_what_drives_them(monkeypatch, name, build, driver):
    monkeypatch.delenv(LIMIT_VARIABLE, raising=False)
    session = quorlin.QuorlinSession(build())
    with pytest.raises(ValueError) as caught:
        session.simulate_local()
    message = str(caught.value)
    assert message.startswith("Local Mode Violation: this scenario needs about ")
    assert "more than the local memory limit of" in message
    assert driver in message
    assert message.endswith("Use evaluate() for cloud execution: the hosted service serves such scenarios.")


def test_the_limit_comes_from_the_environment_and_a_refused_session_stays_usable(monkeypatch):
    session = quorlin.QuorlinSession(SMALL)
    monkeypatch.setenv(LIMIT_VARIABLE, str(1 << 20))
    with pytest.raises(ValueError) as caught:
        session.simulate_local()
    assert "more than the local memory limit of 1.0 MiB (QUORLIN_LOCAL_MEMORY_LIMIT)" in str(caught.value)
    assert "the state graph" in str(caught.value)
    monkeypatch.setenv(LIMIT_VARIABLE, str(1 << 30))
    assert json.loads(session.simulate_local())["timeline"]


@pytest.mark.parametrize("setting", ["lots", "-5", "1e9", "12 "])
def test_a_malformed_limit_is_refused(monkeypatch, setting):
    monkeypatch.setenv(LIMIT_VARIABLE, setting)
    with pytest.raises(ValueError, match=f"QUORLIN_LOCAL_MEMORY_LIMIT must be a whole number of bytes, got '{setting}'"):
        quorlin.simulate_local(SMALL)


def test_a_failed_allocation_raises_memory_error_and_the_session_survives():
    # The guard is lifted and the address space capped below what the run
    # needs, so an allocation fails somewhere inside the engine.
    code = (
        "import json, resource\n"
        "session = quorlin.QuorlinSession(sys.argv[1])\n"
        "resource.setrlimit(resource.RLIMIT_AS, (800 << 20, 800 << 20))\n"
        "try:\n    session.simulate_local()\n"
        "except BaseException as e:\n    print(type(e).__name__, flush=True)\n"
        "else:\n    print('returned', flush=True)\n"
        "session.update_schema(sys.argv[2])\n"
        "print(len(json.loads(session.simulate_local())['timeline']))\n"
    )
    proc = child(code, scenario(actions=jumps(1000)), SMALL, env={LIMIT_VARIABLE: str(1 << 40)})
    out, _ = proc.communicate(timeout=300)
    assert out.split() == ["MemoryError", "13"]


@pytest.mark.serial  # timed on the wall clock: runs alone, after the parallel tests
def test_ctrl_c_stops_a_long_run_quickly_and_the_session_stays_usable():
    # The child reports when it starts the run and when KeyboardInterrupt
    # reaches it, on the clock shared by every process of the machine.
    code = (
        "import json, time\n"
        "session = quorlin.QuorlinSession(sys.argv[1])\n"
        "print('running', flush=True)\n"
        "try:\n    session.simulate_local()\n"
        "except KeyboardInterrupt:\n    print('interrupted', time.monotonic(), flush=True)\n"
        "else:\n    print('finished', flush=True)\n"
        "session.update_schema(sys.argv[2])\n"
        "print(len(json.loads(session.simulate_local())['timeline']), flush=True)\n"
    )
    proc = child(code, scenario(actions=jumps(1000)), SMALL, env={LIMIT_VARIABLE: str(1 << 40)})
    try:
        assert proc.stdout.readline().strip() == "running"
        time.sleep(0.5)  # well inside the run, which takes seconds
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        word, at = proc.stdout.readline().split()
        assert word == "interrupted"
        assert float(at) - sent < 0.1
        assert proc.stdout.readline().strip() == "13"
        assert proc.wait(timeout=60) == 0
    finally:
        proc.kill()
        proc.wait()


def amount_chain(length=200, amount=16):
    """A chain whose five steps each charge five resources in a different
    mix: the amounts left at a state differ with the mix (and the order) of
    steps taken to it, and few of them cover another."""
    shares = [0.13, 0.29, 0.41, 0.53, 0.67]
    names = [f"r{k}" for k in range(5)]
    doc = {
        "version": "1", "metadata": {"name": "amounts"}, "time": {"type": "discrete", "horizon": 12},
        "resources": {name: {"initial": amount + k * 0.5, "min": 0} for k, name in enumerate(names)},
        "variables": {"x": {"type": "int", "initial": 0, "min": 0, "max": length, "discretization": 1}},
        "actions": [{"name": f"step{i}", "cost": {names[k]: shares[(i + k) % 5] for k in range(5)},
                     "effects": {"x": {"op": "add", "value": 1}}} for i in range(5)],
        "transitions": [], "constraints": [],
        "goal": {"type": "threshold", "conditions": [{"variable": "x", "operator": "gte", "value": 1}]},
    }
    return json.dumps(doc)


def test_the_remaining_amounts_kept_per_state_stay_within_the_limit(monkeypatch):
    # The scenario alone fits the limit; the vectors of amounts left pile up
    # during the run until they would outgrow it, which ends the call.
    monkeypatch.setenv(LIMIT_VARIABLE, str(8 << 20))
    with pytest.raises(ValueError) as caught:
        quorlin.simulate_local(amount_chain())
    message = str(caught.value)
    assert message.startswith("Local Mode Violation: this scenario needs about ")
    assert "more than the local memory limit of 8.0 MiB (QUORLIN_LOCAL_MEMORY_LIMIT)" in message
    assert "Most of it goes to the Pareto analysis of separate resource amounts: " in message
    assert "over the 5 resources that actions charge" in message
    assert message.endswith("Use evaluate() for cloud execution: the hosted service serves such scenarios.")


WORK_VARIABLE = "QUORLIN_LOCAL_WORK_LIMIT"


def test_the_pareto_analysis_stops_past_the_work_limit_and_the_session_stays_usable(monkeypatch):
    # Counted in vector comparisons, so a small limit stops the same
    # scenario at the same point on every machine.
    monkeypatch.delenv(LIMIT_VARIABLE, raising=False)
    session = quorlin.QuorlinSession(amount_chain(amount=8))
    monkeypatch.setenv(WORK_VARIABLE, "1000")
    with pytest.raises(ValueError) as caught:
        session.simulate_local()
    message = str(caught.value)
    assert message.startswith("Local Mode Violation: the Pareto analysis of separate resource amounts needs more "
                              "than the local work limit of 1000 vector comparisons (QUORLIN_LOCAL_WORK_LIMIT)")
    assert message.endswith("Use evaluate() for cloud execution: the hosted service serves such scenarios.")
    monkeypatch.setenv(WORK_VARIABLE, "")  # unset: the default limit
    report = json.loads(session.simulate_local())
    assert len(report["pareto_analysis"]["reachable_states"]) > 1


@pytest.mark.parametrize("setting", ["lots", "-5", "1e9", "12 "])
def test_a_malformed_work_limit_is_refused(monkeypatch, setting):
    monkeypatch.setenv(WORK_VARIABLE, setting)
    with pytest.raises(ValueError,
                       match=f"QUORLIN_LOCAL_WORK_LIMIT must be a whole number of comparisons, got '{setting}'"):
        quorlin.simulate_local(SMALL)


# ---------------------------------------------------------------------------
# The guard's promise: a run it lets through stays below its estimate.

def grid_doc(x_max=249, y_max=199, actions=(), resources=None, variables=None, agents=None):
    """The grid of `scenario` as a dict, to be grown by the shapes below."""
    doc = json.loads(scenario(x_max=x_max, y_max=y_max, actions=actions, resources=resources, agents=agents))
    doc["variables"].update(variables or {})
    return doc


def charges_few_of_many(actions=3000, resources=3000):
    """Every action charges two of many resources."""
    names = [f"r{i:05d}" for i in range(resources)]
    return grid_doc(x_max=3, y_max=3, resources={n: {"initial": 5, "min": 0} for n in names},
                    actions=[{"name": f"pay{i}", "cost": {names[i % resources]: 1, names[(i + 1) % resources]: 2},
                              "effects": {}} for i in range(actions)])


def own_resource_each(count=2000):
    names = [f"r{i:05d}" for i in range(count)]
    return grid_doc(x_max=3, y_max=3, resources={n: {"initial": 5, "min": 0} for n in names},
                    actions=[{"name": f"pay{i}", "cost": {n: 1}, "effects": {}} for i, n in enumerate(names)])


def long_start_key(moves=300, text=100_000):
    return grid_doc(x_max=3, y_max=3, actions=noops(moves),
                    variables={"note": {"type": "float", "initial": "z" * text, "discretization": 1}})


def escaped_name_listed(length=100):
    """A variable name of control characters, shown in each of the 50 000 keys
    the report lists (two resources list every reachable state)."""
    return grid_doc(resources={"fuel": {"initial": 1e9, "min": 0}, "spare": {"initial": 1, "min": 0}},
                    variables={"\x01" * length: {"type": "int", "initial": 0, "discretization": 1}})


def many_agents(count=1000):
    return grid_doc(x_max=20, y_max=20,
                    agents=[{"id": f"agent{i}", "consumed_states": ["x:1.0000|y:0.0000"]} for i in range(count)])


def many_resources(count=20000):
    names = [f"r{i:05d}" for i in range(count)]
    return grid_doc(x_max=3, y_max=3, resources={n: {"initial": 10, "min": 0} for n in names},
                    actions=[{"name": "spend", "cost": {n: 1 for n in names}, "effects": {}}])


def long_names(length=20000):
    resources = {f"{k}" * length: {"initial": 5, "min": 0} for k in "abcde"}
    return grid_doc(x_max=20, y_max=3, resources=resources,
                    actions=[{"name": "n" * length, "cost": {name: 1 for name in resources}, "effects": {}}],
                    variables={"v" * length: {"type": "int", "initial": 0, "discretization": 1}})


def huge_array(zeros=200_000):
    return grid_doc(x_max=20, y_max=3, resources={"fuel": {"initial": 1e9, "min": 0}, "spare": {"initial": 1, "min": 0}},
                    variables={"blob": {"type": "float", "initial": [0] * zeros, "discretization": 1}})


SHAPES = [
    ("actions charging few of many resources", charges_few_of_many),
    ("actions each charging their own resource", own_resource_each),
    ("moves that change nothing out of a long start key", long_start_key),
    ("a name of control characters in 50 000 listed keys", escaped_name_listed),
    ("a grid at the state cap", grid_doc),
    ("many agents claiming a state", many_agents),
    ("one action charging many resources", many_resources),
    ("long names", long_names),
    ("a huge array in every key", huge_array),
]

# The child's run: the peak resident size is reset just before the call, so
# the figure is what the run itself added.
MEASURE = """
import os
def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))
with open(sys.argv[1]) as f:
    session = quorlin.QuorlinSession(f.read())
os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
before = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
report = session.simulate_local()
print(status("VmHWM") - before, len(report), flush=True)
"""

MEASURE_LIMIT = 1536 << 20


def guard_estimate(text):
    """The guard's figure in bytes, read from its refusal under a limit of one byte."""
    os.environ[LIMIT_VARIABLE] = "1"
    try:
        with pytest.raises(ValueError) as caught:
            quorlin.simulate_local(text)
    finally:
        del os.environ[LIMIT_VARIABLE]
    mib = re.match(r"Local Mode Violation: this scenario needs about ([0-9.]+) MiB", str(caught.value))
    return float(mib.group(1)) * (1 << 20), str(caught.value)


def measure_run(text, tmp_path):
    path = tmp_path / "scenario.json"
    path.write_text(text)
    proc = child(MEASURE, str(path), env={LIMIT_VARIABLE: str(MEASURE_LIMIT)})
    out, _ = proc.communicate(timeout=600)
    assert proc.returncode == 0, out
    peak, report_length = (int(x) for x in out.split())
    return peak, report_length


@pytest.mark.parametrize("name,build", SHAPES, ids=[s[0] for s in SHAPES])
def test_a_run_the_guard_lets_through_stays_below_its_estimate(name, build, tmp_path):
    text = json.dumps(build())
    estimate, message = guard_estimate(text)
    assert estimate <= MEASURE_LIMIT, f"the shape is meant to be accepted: {message}"
    peak, _ = measure_run(text, tmp_path)
    assert peak <= estimate, f"{name}: peak {peak / (1 << 20):.1f} MiB above the estimate {message}"


# ---------------------------------------------------------------------------
# Ctrl-C in every stage: each shape makes one stage take most of the call.
# The child runs the call once so that the test learns how long it takes,
# then again while the test sends SIGINT halfway through (earlier, should the
# call end first). KeyboardInterrupt must come during the call within 0.1 s of the
# child's CPU time (allowed three times over, and a few seconds of wall time,
# for a loaded machine), and the interpreter must stay usable. The signal
# comes from the test: the child holds its interpreter lock for the call.

STAGE_CHILD = """
import os, time
from quorlin_tools.run.records import load_report
from quorlin_tools.run.page import render_html
small = sys.argv[1]
{prepare}
def stage():
    {stage}
def attempt():
    print("go", flush=True)
    try:
        stage()
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), time.process_time(), flush=True)
        return True
    except ValueError:
        pass
    print("done", flush=True)
    return False
attempt()
for _ in range(3):
    if attempt():
        break
    try:  # the stage ended before the signal came: take it here
        time.sleep(30)
    except KeyboardInterrupt:
        pass
os.environ["QUORLIN_LOCAL_MEMORY_LIMIT"] = str(1 << 32)
print(len(json.loads(quorlin.simulate_local(small))["timeline"]), flush=True)
"""


def cpu_seconds(pid):
    """The CPU time a process has used so far, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class StderrTail:
    """The last lines a child wrote to standard error, read as they come."""

    def __init__(self, stream):
        self.last_lines = []
        threading.Thread(target=self._watch, args=(stream,), daemon=True).start()

    def _watch(self, stream):
        for line in stream:
            self.last_lines = (self.last_lines + [line])[-5:]


IGNORED_NUMBERS = (SMALL[:-1] + ',"notes":[' + ",".join(["1"] * 15_000_000) + "]}")

STAGES = [
    ("reading the scenario", {}, "text = sys.argv[2]",
     "quorlin.QuorlinSession(text)", lambda: IGNORED_NUMBERS),
    ("the estimate", {LIMIT_VARIABLE: "1"}, "session = quorlin.QuorlinSession(sys.argv[2])",
     "session.simulate_local()",
     lambda: json.dumps(grid_doc(x_max=3, y_max=3, resources={f"r{i}": {"initial": 1, "min": 0} for i in range(1000)},
                                 actions=[{"name": f"a{i}", "cost": {f"r{(i + k) % 1000}": 1 for k in range(50)},
                                           "effects": {}} for i in range(40000)]))),
    ("the cost tables and the Pareto analysis", {LIMIT_VARIABLE: str(4 << 30)},
     "session = quorlin.QuorlinSession(sys.argv[2])", "session.simulate_local()",
     lambda: json.dumps(own_resource_each(4000))),
    ("the remaining amounts of the Pareto analysis", {LIMIT_VARIABLE: str(16 << 20)},
     "session = quorlin.QuorlinSession(sys.argv[2])", "session.simulate_local()", lambda: amount_chain()),
    ("copying keys and writing the report", {LIMIT_VARIABLE: str(4 << 30)},
     "session = quorlin.QuorlinSession(sys.argv[2])", "session.simulate_local()",
     lambda: json.dumps(long_start_key(300))),
    ("rendering the page", {LIMIT_VARIABLE: str(4 << 30)},
     "raw = quorlin.QuorlinSession(sys.argv[2]).simulate_local()", "render_html(load_report(raw))",
     lambda: json.dumps(charges_few_of_many(20000, 20))),
]


@pytest.mark.parametrize("name,env,prepare,stage,build", STAGES, ids=[s[0] for s in STAGES])
def test_ctrl_c_stops_every_stage_quickly_and_the_interpreter_stays_usable(name, env, prepare, stage, build, tmp_path):
    path = tmp_path / "scenario.json"
    path.write_text(build())
    code = STAGE_CHILD.format(prepare=prepare.replace("sys.argv[2]", "open(sys.argv[2]).read()"), stage=stage)
    library = os.path.dirname(quorlin_tools_dir())
    prelude = f"import json, sys; sys.path.insert(0, {os.path.dirname(quorlin.__file__)!r}); import quorlin\n"
    proc = subprocess.Popen([sys.executable, "-c", prelude + code, SMALL, str(path)],
                            env={**os.environ, "QUORLIN_DIAGNOSTICS": "0", "PYTHONPATH": library, **env},
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        clock = StderrTail(proc.stderr)
        assert proc.stdout.readline().strip() == "go"
        started = time.monotonic()
        assert proc.stdout.readline().strip() == "done"
        ended = time.monotonic()
        for fraction in (0.5, 0.25, 0.1):
            assert proc.stdout.readline().strip() == "go"
            time.sleep((ended - started) * fraction)
            cpu, sent = cpu_seconds(proc.pid), time.monotonic()
            proc.send_signal(signal.SIGINT)
            answer = proc.stdout.readline().split() or ["exited:", *clock.last_lines]
            if answer[0] == "interrupted":
                break
            assert answer == ["done"], answer
        assert answer[0] == "interrupted", f"{name}: the stage always ended before the signal ({ended - started:.3f} s)"
        assert float(answer[2]) - cpu < 0.3, f"{name}: {float(answer[2]) - cpu:.3f} s of CPU time after the signal"
        assert float(answer[1]) - sent < 3.0, f"{name}: {float(answer[1]) - sent:.3f} s after the signal"
        assert proc.stdout.readline().strip() == "13"
        assert proc.wait(timeout=60) == 0
    finally:
        proc.kill()
        proc.wait()


def quorlin_tools_dir():
    import quorlin_tools
    return os.path.dirname(quorlin_tools.__file__)
