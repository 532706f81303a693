"""Memory a local run holds per byte of scenario text (peak resident size).

Run: QUORLIN_BUILD_DIR=build/release python3 tests/python/bench_local_memory.py [zeros]"""

import os
import subprocess
import sys

# Memory per byte of scenario text, measured in a fresh interpreter: the peak
# resident size added by reading the scenario, and then by a local run. The
# scenario holds one variable whose initial value is an array of zeros (kept
# as given and shown in every state key), plus a small grid.
MEMORY_PROBE = """
import json, os, resource, sys
sys.path.insert(0, sys.argv[1])
import quorlin
n = int(sys.argv[2])
text = ('{"version":"1","metadata":{"name":"m"},"time":{"type":"discrete","horizon":2},"resources":{},'
        '"variables":{"blob":{"type":"float","initial":[' + ",".join(["0"] * n) + '],"discretization":1},'
        '"x":{"type":"int","initial":0,"min":0,"max":3,"discretization":1}},'
        '"actions":[{"name":"a","cost":{},"effects":{"x":{"op":"add","value":1}}}],"transitions":[],'
        '"constraints":[],"goal":{"type":"threshold","conditions":[{"variable":"x","operator":"gte","value":2}]}}')
peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
start = peak()
session = quorlin.QuorlinSession(text)
read = peak()
devnull = os.open(os.devnull, os.O_WRONLY); os.dup2(devnull, 2)
session.simulate_local()
print(len(text), read - start, peak() - read)
"""


def memory_per_text_byte(zeros):
    library = os.environ.get("QUORLIN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build",
                                                                 "release"))
    out = subprocess.run([sys.executable, "-c", MEMORY_PROBE, library, str(zeros)], stdout=subprocess.PIPE,
                         text=True, check=True).stdout.split()
    size, read, run = (int(x) for x in out)
    print(f"array of {zeros} zeros ({size / 1e6:.0f} MB of text): reading {read / size:.1f} bytes per byte, "
          f"run adds {run / size:.1f} bytes per byte")


if __name__ == "__main__":
    memory_per_text_byte(int(sys.argv[1]) if len(sys.argv) > 1 else 4_000_000)
