#!/usr/bin/env bash
# Builds the module (build/release/quorlin.abi3.so) and runs the first example
# through the command line (python/quorlin_tools).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/ensure_packages.sh" build
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release \
  -DQUORLIN_BUILD_TESTS=OFF -DQUORLIN_BUILD_BENCH=OFF -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$root/build/release" -j "$(nproc)"
PYTHONPATH="$root/build/release:$root/python" /usr/bin/python3 -m quorlin_tools run --example supply_run
