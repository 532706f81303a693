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
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(json_reader scenario_reader condition engine_run)

build="$root/build/fuzz"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DQUORLIN_BUILD_FUZZ=ON -DQUORLIN_BUILD_TESTS=OFF -DQUORLIN_BUILD_MODULE=OFF \
  -DQUORLIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

declare -A dictionary=([json_reader]=json [scenario_reader]=scenario [condition]=condition
                       [engine_run]=scenario)
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  echo "fuzzing $target for ${seconds}s"
  # -timeout: one input taking longer than this fails the run;
  # -rss_limit_mb: so does growing past this much memory.
  if ! "$build/fuzz/fuzz_$target" "$corpus" "$root/fuzz/corpus/$target" \
      -dict="$root/fuzz/dict/${dictionary[$target]}.dict" -max_total_time="$seconds" \
      -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts/" -print_final_stats=1 \
      >"$build/$target.log" 2>&1; then
    tail -n 60 "$build/$target.log"
    echo "fuzz target $target failed; see $build/$target.log and $artifacts/" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$build/$target.log" || true
done
