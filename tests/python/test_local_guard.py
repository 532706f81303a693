"""Local runs that would outgrow memory or that the user stops: the memory
guard's refusal, MemoryError on a failed allocation and Ctrl-C."""

import json
import os
import signal
import subprocess
import sys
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
    ("actions", lambda: scenario(actions=noops(6000)), "entries of `actions`"),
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
    proc = child(code, scenario(actions=noops(1500)), SMALL, env={LIMIT_VARIABLE: str(1 << 40)})
    out, _ = proc.communicate(timeout=300)
    assert out.split() == ["MemoryError", "13"]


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
    proc = child(code, scenario(actions=noops(1000)), SMALL, env={LIMIT_VARIABLE: str(1 << 40)})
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
