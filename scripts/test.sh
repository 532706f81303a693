#!/usr/bin/env bash
# Runs every test:
#   1. one clang build under AddressSanitizer and UndefinedBehaviorSanitizer,
#      instrumented for fuzzing, that serves both the C++ unit tests and the
#      libFuzzer targets (build/sanitize), the tests' own code without
#      optimisation;
#   2. the Python tests, in parallel, against a release build (build/release);
#   3. each fuzz target for QUORLIN_FUZZ_SECONDS (default 30) seconds, two at a time.
# Object files are cached in build/ccache, so a second run after a small
# change recompiles only what changed. Each step prints its wall time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

started=$SECONDS
step_started=$SECONDS
step() {
  local now=$SECONDS
  (( now == started )) || echo "[test] $step_name: $((now - step_started)) s" >&2
  step_name=$1
  step_started=$now
}

step_name=packages
# What the C++ steps need first; the rest (the browser, the type checkers, the
# Python packages) installs while they build and run.
bash "$root/scripts/ensure_packages.sh" native-tests
mkdir -p "$root/build"
bash "$root/scripts/ensure_packages.sh" test >"$root/build/packages.log" 2>&1 &
packages_pid=$!

# One cache for every build of this checkout, the packaging tests' temporary
# trees included: they live in build/pytest, below the checkout, and paths
# below the checkout are hashed relative to the folder of each build.
export CCACHE_DIR="$root/build/ccache" CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=2G
# The unit tests share one precompiled header; the cache may then keep their objects.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

step "sanitized build"
cmake -S "$root" -B "$root/build/sanitize" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DQUORLIN_BUILD_FUZZ=ON -DQUORLIN_BUILD_TESTS=ON \
  -DQUORLIN_BUILD_MODULE=OFF -DQUORLIN_BUILD_BENCH=OFF -DQUORLIN_QUICK_TESTS_BUILD=ON >/dev/null
cmake --build "$root/build/sanitize" -j "$jobs"

step "C++ unit tests"
# Shards of the one test binary, a process per shard, not per test: three
# shards a core, each core taking the next shard when its last one ends, so
# that a few long tests in one shard do not leave the other core idle.
shards=$((jobs * 3))
rm -f "$root"/build/sanitize/unit_tests.*
seq 0 $((shards - 1)) | GTEST_TOTAL_SHARDS=$shards xargs -P "$jobs" -I{} sh -c \
  'GTEST_SHARD_INDEX=$1 "$2" --gtest_brief=1 >"$3.$1.log" 2>&1 || echo "$1" >>"$3.failed"' \
  shard {} "$root/build/sanitize/quorlin_tests" "$root/build/sanitize/unit_tests"
if [[ -e $root/build/sanitize/unit_tests.failed ]]; then
  while read -r shard; do cat "$root/build/sanitize/unit_tests.$shard.log"; done <"$root/build/sanitize/unit_tests.failed"
  echo "C++ unit tests failed" >&2
  exit 1
fi
grep -h "tests ran\|PASSED" "$root"/build/sanitize/unit_tests.*.log

step "release build"
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DQUORLIN_BUILD_TESTS=OFF \
  -DQUORLIN_BUILD_BENCH=OFF -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$root/build/release" -j "$jobs"

step "the other packages"
wait "$packages_pid" || { cat "$root/build/packages.log" >&2; echo "installing the test packages failed" >&2; exit 1; }

step "Python tests"
# Tests timed on the wall clock run alone, after the others.
export QUORLIN_BUILD_DIR="$root/build/release"
/usr/bin/python3 -m pytest -q -n "$jobs" --durations=5 -m "not serial" --basetemp="$root/build/pytest" \
  "$root/tests/python"
/usr/bin/python3 -m pytest -q -m serial --basetemp="$root/build/pytest-serial" "$root/tests/python"

step fuzzing
QUORLIN_FUZZ_BUILD="$root/build/sanitize" QUORLIN_FUZZ_PARALLEL=$jobs \
  bash "$root/scripts/fuzz.sh" "${QUORLIN_FUZZ_SECONDS:-30}"

step done
echo "[test] all steps: $((SECONDS - started)) s" >&2
