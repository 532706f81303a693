"""A pytest hook, imported by conftest.py: every report that a test obtains
from simulate_local (module function or session method) is checked against
docs/schema/report.schema.json while the test runs, so the documented format
cannot drift from the engine's. The originals are put back after each test;
the wrappers keep their names, docstrings and text signatures."""

import functools
import json
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
REPORT_SCHEMA_PATH = os.path.join(ROOT, "docs", "schema", "report.schema.json")


@functools.lru_cache(maxsize=None)
def _report_checker():
    try:
        import jsonschema
    except ImportError:
        return None
    with open(REPORT_SCHEMA_PATH, encoding="utf-8") as f:
        validator = jsonschema.Draft202012Validator(json.load(f))

    def check(text):
        errors = [f"{list(e.absolute_path)}: {e.message}" for e in validator.iter_errors(json.loads(text))]
        assert not errors, "report does not match docs/schema/report.schema.json: " + "; ".join(errors[:5])
        return text

    return check


def _checked(original, check):
    @functools.wraps(original)
    def wrapper(*args, **kwargs):
        return check(original(*args, **kwargs))
    wrapper.__text_signature__ = original.__text_signature__
    return wrapper


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item):
    check = _report_checker() if "quorlin" in sys.modules else None
    if check is None:
        yield
        return
    quorlin = sys.modules["quorlin"]
    owners = [quorlin, quorlin.QuorlinSession, quorlin.BrevaneSession]
    originals = [owner.__dict__["simulate_local"] for owner in owners]
    for owner, original in zip(owners, originals):
        setattr(owner, "simulate_local", _checked(original, check))
    try:
        yield
    finally:
        for owner, original in zip(owners, originals):
            setattr(owner, "simulate_local", original)
