"""The module's Python surface: names, signatures, docstrings, argument
conversion and schema errors."""

import glob
import json
import math
import os
import subprocess
import sys

import pytest

import quorlin

MINIMAL = json.dumps({
    "version": "1", "metadata": {"name": "n"}, "time": {"type": "discrete", "horizon": 3},
    "resources": {}, "variables": {}, "actions": [], "transitions": [], "constraints": [],
    "goal": {"type": "threshold", "conditions": []},
})

METHODS = [
    ("evaluate", "($self, budget=None, capability=None)",
     "Evaluates the current schema by delegating to the cloud API."),
    ("simulate_local", "($self, budget=None)", "Capped local execution (Max 5 vars, 12 horizon). Offline-ready."),
    ("solve_reachability", "($self, payload_json)", None),
    ("solve_fragility", "($self, payload_json)", None),
    ("solve_trajectory", "($self, payload_json)", None),
    ("solve_multiagent", "($self, payload_json)", None),
    ("solve_competition", "($self, payload_json)", None),
    ("solve_pareto", "($self, payload_json)", None),
    ("validate", "($self)", "Validate the held schema. POST /v1/validate {schema}."),
    ("compile", "($self)",
     "Compile the held schema into a state-graph. POST /v1/compile {schema}.\n"
     "Returns state_space / start_state / goal_states, which are the inputs\n"
     "the state-graph solve_* endpoints expect."),
    ("entropy_trace", "($self, budget=None, capability=None)",
     "Entropy decay trace over the held schema's horizon.\n"
     "POST /v1/solve/entropy-trace {schema, budget, capability}."),
    ("solve_adversarial", "($self, payload_json)", None),
    ("solve_saddle_point", "($self, payload_json)", None),
    ("solve_nash", "($self, payload_json)", None),
    ("solve_adversarial_allocation", "($self, payload_json)", None),
    ("solve_entropy_trace", "($self, payload_json)",
     "Full-control entropy trace. Prefer entropy_trace() for the\nschema-native convenience path."),
    ("solve_criticality", "($self, payload_json)", None),
    ("solve_audit", "($self, payload_json)", None),
    ("solve_observer", "($self, payload_json)", None),
    ("solve_compose", "($self, payload_json)", None),
    ("solve_interventional", "($self, payload_json)", None),
    ("solve_thermodynamics", "($self, payload_json)", None),
    ("solve_renormalize", "($self, payload_json)", None),
    ("solve_curvature", "($self, payload_json)", None),
    ("solve_reflexive", "($self, payload_json)", None),
    ("solve_gradient", "($self, payload_json)", None),
    ("solve_epistemic", "($self, payload_json)", None),
    ("solve_topology", "($self, payload_json)", None),
    ("update_schema", "($self, schema_json)", "Update the underlying schema for the session."),
]


def test_module_exports_exactly_four_names_in_order():
    public = [k for k in vars(quorlin) if not k.startswith("__")]
    assert public == ["simulate", "simulate_local", "QuorlinSession", "BrevaneSession"]
    assert quorlin.__doc__ == ""
    assert quorlin.simulate.__text_signature__ == \
        "(schema_json, budget=None, api_key=None, base_url=None, capability=None)"
    assert quorlin.simulate_local.__text_signature__ == "(schema_json, budget=None)"
    assert not quorlin.simulate.__doc__ and not quorlin.simulate_local.__doc__


@pytest.mark.parametrize("cls", [quorlin.QuorlinSession, quorlin.BrevaneSession])
def test_class_surface(cls):
    own = [k for k in vars(cls) if not k.startswith("__")]
    assert own == [name for name, _, _ in METHODS]
    assert "__init__" not in vars(cls) and "__new__" in vars(cls)
    assert not cls.__doc__
    # Before 3.10 the interpreter drops a heap type's signature from its doc.
    if sys.version_info >= (3, 10):
        assert cls.__text_signature__ == "(schema_json, api_key=None, base_url=None)"
    documented = cls is quorlin.QuorlinSession
    for name, signature, doc in METHODS:
        method = getattr(cls, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ == (doc if documented else None), name
    session = cls(MINIMAL)
    assert not hasattr(session, "__dict__")
    with pytest.raises(AttributeError):
        session.schema = 1


def test_classes_are_independent():
    q = quorlin.QuorlinSession(MINIMAL)
    b = quorlin.BrevaneSession(MINIMAL)
    assert not isinstance(q, quorlin.BrevaneSession) and not isinstance(b, quorlin.QuorlinSession)
    assert not issubclass(quorlin.BrevaneSession, quorlin.QuorlinSession)


@pytest.mark.parametrize("text, message", [
    ("{}", "Invalid schema: missing field `version` at line 1 column 2"),
    (MINIMAL[:-1], "Invalid schema: EOF while parsing an object at line 1 column %d" % (len(MINIMAL) - 1)),
    (MINIMAL + "{}", "Invalid schema: trailing characters at line 1 column %d" % (len(MINIMAL) + 1)),
    ("[" * 100000, "Invalid schema: invalid type: sequence, expected a string at line 1 column 1"),
    ('{"version": "a\x00b"}', "Invalid schema: control character (\\u0000-\\u001F) found while "
                             "parsing a string at line 1 column 15"),
    ('{"version": "1", "metadata": {"name": 1e999}}', "Invalid schema: number out of range at line 1 column 43"),
])
def test_invalid_schema_raises_value_error(text, message):
    with pytest.raises(ValueError) as err:
        quorlin.QuorlinSession(text)
    assert str(err.value) == message
    with pytest.raises(ValueError) as err:
        quorlin.simulate(text)
    assert str(err.value) == message


def test_surrogates_and_wrong_types_are_rejected_cleanly():
    with pytest.raises(ValueError):
        quorlin.QuorlinSession("\ud800")
    with pytest.raises(TypeError, match="argument 'schema_json': must be str, not bytes"):
        quorlin.QuorlinSession(MINIMAL.encode())
    with pytest.raises(TypeError, match="argument 'api_key': must be str, not int"):
        quorlin.QuorlinSession(MINIMAL, api_key=5)
    with pytest.raises(TypeError, match="argument 'base_url': must be str, not list"):
        quorlin.QuorlinSession(MINIMAL, None, [])
    session = quorlin.QuorlinSession(MINIMAL)
    with pytest.raises(TypeError, match="argument 'budget': must be real number, not str"):
        session.evaluate("10")
    with pytest.raises(TypeError, match="argument 'budget': must be real number, not str"):
        session.simulate_local(budget="10")
    with pytest.raises(TypeError, match="argument 'capability': must be str, not int"):
        session.evaluate(capability=1)
    with pytest.raises(TypeError, match="argument 'payload_json': must be str, not dict"):
        session.solve_nash({})
    with pytest.raises(TypeError):
        session.validate(1)
    with pytest.raises(TypeError):
        session.evaluate(1, "full", 3)
    with pytest.raises(TypeError):
        session.evaluate(bogus=1)
    with pytest.raises(TypeError):
        quorlin.QuorlinSession()


@pytest.mark.parametrize("capability, message", [
    ("FULLX", "Invalid capability 'fullx'. Supported: 'full' or 'lite'."),
    ("Lite ", "Invalid capability 'lite '. Supported: 'full' or 'lite'."),
    ("", "Invalid capability ''. Supported: 'full' or 'lite'."),
])
def test_bad_capability_is_refused_before_any_request(capability, message):
    # The base URL points nowhere: a request would fail with a RuntimeError.
    session = quorlin.QuorlinSession(MINIMAL, base_url="http://127.0.0.1:9")
    for call in (session.evaluate, session.entropy_trace):
        with pytest.raises(ValueError) as err:
            call(capability=capability)
        assert str(err.value) == message
    with pytest.raises(ValueError):
        quorlin.simulate(MINIMAL, capability=capability, base_url="http://127.0.0.1:9")


def test_failed_update_keeps_the_previous_schema():
    session = quorlin.QuorlinSession(MINIMAL)
    six = json.loads(MINIMAL)
    six["variables"] = {f"v{i}": {"type": "int", "initial": 0, "discretization": 1} for i in range(6)}
    assert session.update_schema(json.dumps(six)) is None
    with pytest.raises(ValueError, match="Invalid schema: "):
        session.update_schema("{broken")
    with pytest.raises(ValueError, match="Max 5 variables"):
        session.simulate_local()


def test_budget_accepts_any_real_number():
    class Half:
        def __float__(self):
            return 0.5

    session = quorlin.QuorlinSession(MINIMAL, base_url="http://127.0.0.1:9")
    for budget in (10, 2.5, Half(), math.inf, math.nan, True, None):
        with pytest.raises(RuntimeError, match="^API Request Failed: "):
            session.evaluate(budget, "lite")


def test_abi3_build_imports_under_every_cpython():
    import quorlin as built
    library = built.__file__
    assert library.endswith("quorlin.abi3.so")
    pyenv_root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip() \
        if _has("pyenv") else os.path.expanduser("~/.pyenv")
    interpreters = []
    for minor in range(8, 14):
        found = sorted(glob.glob(os.path.join(pyenv_root, "versions", f"3.{minor}.*", "bin", "python3")))
        if found:
            interpreters.append(found[-1])
    if not interpreters:
        pytest.skip("no pyenv interpreters on this machine")
    code = (
        "import sys; sys.path.insert(0, sys.argv[1]); import quorlin; "
        "s = quorlin.QuorlinSession(sys.argv[2]); "
        "print(sys.version_info[:2], type(s).__name__)"
    )
    for python in interpreters:
        done = subprocess.run([python, "-c", code, os.path.dirname(library), MINIMAL],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, (python, done.stderr)
        assert done.stdout.strip().endswith("QuorlinSession"), python


def test_sub_interpreters_are_refused():
    code = (
        "import sys; sys.path.insert(0, sys.argv[1]); import quorlin\n"
        "try:\n    import _xxsubinterpreters as interpreters\n"
        "except ImportError:\n    import _interpreters as interpreters\n"
        "i = interpreters.create()\n"
        "try:\n"
        "    interpreters.run_string(i, 'import sys; sys.path.insert(0, %r); import quorlin' % sys.argv[1])\n"
        "except Exception as e:\n    print('refused', type(e).__name__, e)\n"
        "else:\n    print('imported')\n"
    )
    done = subprocess.run([sys.executable, "-c", code, os.path.dirname(quorlin.__file__)],
                          capture_output=True, text=True, timeout=60)
    if "No module named" in done.stderr:
        pytest.skip("this interpreter offers no sub-interpreters")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("refused"), done.stdout


def test_reimport_returns_the_same_module():
    import importlib
    first = sys.modules.pop("quorlin")
    try:
        again = importlib.import_module("quorlin")
        assert again is first
    finally:
        sys.modules["quorlin"] = first


def _has(command):
    from shutil import which
    return which(command) is not None
