"""Peak memory and time of hosted calls that receive very large bodies.

Run: QUORLIN_BUILD_DIR=build/release python3 tests/python/bench_hosted_body.py
Each case runs one compile() call in a fresh child process against the
scripted loopback server and reports the child's peak resident memory (and
the same figure for a child that only imports the module and builds the
session), the wall time and how the call ended.
Goal: the peak stays within about twice the body size above the baseline."""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.path.abspath(os.environ.get("QUORLIN_BUILD_DIR", os.path.join(HERE, "..", "..", "build", "release")))
sys.path[:0] = [BUILD_DIR, HERE]
from test_hosted import SCENARIO_JSON, ScriptedServer  # noqa: E402
MIB = 1 << 20

CHILD = r"""
import resource, sys, time
sys.path.insert(0, sys.argv[1])
import quorlin
session = quorlin.QuorlinSession(sys.argv[2], None, sys.argv[3])
started = time.monotonic()
outcome = "no call"
if sys.argv[4] == "call":
    try:
        text = session.compile()
        outcome = "returned %d characters" % len(text)
        del text
    except Exception as error:
        outcome = "%s: %s" % (type(error).__name__, str(error)[:90])
elapsed = time.monotonic() - started
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024, "%.2f" % elapsed, outcome)
"""

CASES = [
    ("256 MiB ASCII, Content-Length", {"body_fill": {"pattern": "abcdefgh", "size": 256 * MIB}}),
    ("256 MiB ASCII, chunked", {"body_fill": {"pattern": "abcdefgh", "size": 256 * MIB}, "chunked": True}),
    ("256 MiB iso-8859-1 (every byte non-ASCII)",
     {"body_fill": {"pattern": "\xe9", "size": 256 * MIB},
      "headers": [["Content-Type", "text/plain; charset=iso-8859-1"]]}),
    ("200 MB invalid us-ascii",
     {"body_fill": {"pattern": "\xff", "size": 200_000_000},
      "headers": [["Content-Type", "text/plain; charset=us-ascii"]]}),
    ("256 MiB invalid UTF-8", {"body_fill": {"pattern": "\xff", "size": 256 * MIB}}),
]


def run_child(server, mode):
    done = subprocess.run([sys.executable, "-c", CHILD, BUILD_DIR, SCENARIO_JSON, server.url(), mode],
                          capture_output=True, text=True, timeout=120)
    return done.stdout.strip() or done.stderr.strip()[-200:]


def main():
    os.environ.pop("http_proxy", None)
    os.environ["no_proxy"] = "127.0.0.1,localhost"
    server = ScriptedServer()
    try:
        print(f"{'case':45} peak MB, seconds, outcome")
        print(f"{'baseline (import and session only)':45} {run_child(server, 'none')}")
        for name, response in CASES:
            # Three copies: a failing case makes three attempts.
            server.script(*[dict(response, status=200)] * 3)
            print(f"{name:45} {run_child(server, 'call')}")
    finally:
        server.stop()


if __name__ == "__main__":
    main()
