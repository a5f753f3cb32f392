#!/bin/sh
# Builds the fuzz targets (the `fuzz` preset: clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a short burst, starting from a copy of its
# committed corpus so that the corpus in the tree is never changed.
#
# usage: fuzz/run_burst.sh [seconds per target, default 60]
# environment: KVXRT_FUZZ_BUILD_DIR (default build/fuzz), KVXRT_FUZZ_JOBS (build jobs, 2)
#
# Exits 0 when every target ran its time without a finding; otherwise 1, keeping the work
# directory with the logs and the crashing inputs.
set -eu

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KVXRT_FUZZ_BUILD_DIR:-$root/build/fuzz}

# The library is built with the fuzzer's coverage instrumentation too, so that libFuzzer is
# guided by the code under test and not only by the harness.
cmake -S "$root" --preset fuzz -B "$build" -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" -j "${KVXRT_FUZZ_JOBS:-2}"

work=$(mktemp -d "${TMPDIR:-/tmp}/kvxrt-fuzz-XXXXXX")
failed=0
for target in "$build"/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  mkdir -p "$work/$name"
  if [ -d "$root/fuzz/corpus/$name" ]; then
    cp "$root/fuzz/corpus/$name"/* "$work/$name"/ 2>/dev/null || true
  fi
  log="$work/$name.log"
  if (cd "$work" && "$target" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
        -artifact_prefix="$work/$name-" "$work/$name" >"$log" 2>&1); then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$name: ${runs:-?} executions in ${seconds} s, no finding"
  else
    failed=1
    echo "$name: FINDING (log $log)"
    grep -E 'check failed|ERROR|SUMMARY|Test unit written' "$log" | head -20 || true
  fi
done

if [ "$failed" -ne 0 ]; then
  echo "fuzz burst failed; logs and inputs kept in $work"
  exit 1
fi
rm -rf "$work"
