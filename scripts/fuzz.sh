#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for a fixed time, one after the other. Fails on the first
# crash, leak, sanitizer report or timeout; the input that caused it is left
# in build/fuzz/artifacts/<target>/.
#
#   scripts/fuzz.sh [seconds per target, default 30] [target ...]
#
# Each target starts from its seed corpus (fuzz/corpus/<target>, never
# written to) and keeps what it finds in build/fuzz/corpus/<target>, so later
# runs on the same build tree carry on from there.
#
# QUORLIN_FUZZ_BUILD names another build folder configured with
# -DQUORLIN_BUILD_FUZZ=ON (the test command reuses its sanitized build);
# QUORLIN_FUZZ_PARALLEL runs that many targets at once (default 1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(json_reader scenario_reader condition engine_run)

build=${QUORLIN_FUZZ_BUILD:-$root/build/fuzz}
parallel=${QUORLIN_FUZZ_PARALLEL:-1}
if [[ -z ${QUORLIN_FUZZ_BUILD:-} ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
    -DQUORLIN_BUILD_FUZZ=ON -DQUORLIN_BUILD_TESTS=OFF -DQUORLIN_BUILD_MODULE=OFF \
    -DQUORLIN_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

declare -A dictionary=([json_reader]=json [scenario_reader]=scenario [condition]=condition
                       [engine_run]=scenario)
fuzz_one() {
  local target=$1 corpus="$build/corpus/$1" artifacts="$build/artifacts/$1"
  mkdir -p "$corpus" "$artifacts"
  # -timeout: one input taking longer than this fails the run;
  # -rss_limit_mb: so does growing past this much memory.
  "$build/fuzz/fuzz_$target" "$corpus" "$root/fuzz/corpus/$target" \
    -dict="$root/fuzz/dict/${dictionary[$target]}.dict" -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts/" -print_final_stats=1 \
    >"$build/$target.log" 2>&1
}

report() {
  local target=$1 status=$2
  if ((status != 0)); then
    tail -n 60 "$build/$target.log"
    echo "fuzz target $target failed; see $build/$target.log and $build/artifacts/$target/" >&2
    return 1
  fi
  echo "$target: $(grep -E '^stat::number_of_executed_units' "$build/$target.log" || echo done)"
}

# Runs the targets in batches of $parallel and stops after the first batch with a failure.
for ((first = 0; first < ${#targets[@]}; first += parallel)); do
  batch=("${targets[@]:first:parallel}")
  pids=()
  for target in "${batch[@]}"; do
    echo "fuzzing $target for ${seconds}s"
    fuzz_one "$target" &
    pids+=($!)
  done
  failed=0
  for i in "${!batch[@]}"; do
    status=0
    wait "${pids[$i]}" || status=$?
    report "${batch[$i]}" "$status" || failed=1
  done
  ((failed == 0)) || exit 1
done
