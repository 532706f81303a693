#!/usr/bin/env bash
# Runs every test: the C++ unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the Python tests against a release build, then
# each fuzz target for QUORLIN_FUZZ_SECONDS (default 30) seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/ensure_packages.sh" test

cmake -S "$root" -B "$root/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DQUORLIN_SANITIZE=ON \
  -DQUORLIN_BUILD_MODULE=OFF -DQUORLIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build/sanitize" -j "$(nproc)"
(cd "$root/build/sanitize" && ctest --output-on-failure -j "$(nproc)")

cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release \
  -DQUORLIN_BUILD_TESTS=OFF -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$root/build/release" -j "$(nproc)"
QUORLIN_BUILD_DIR="$root/build/release" /usr/bin/python3 -m pytest -q "$root/tests/python"

bash "$root/scripts/fuzz.sh" "${QUORLIN_FUZZ_SECONDS:-30}"
