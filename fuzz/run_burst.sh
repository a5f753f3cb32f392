#!/bin/sh
# Builds the fuzz targets (the `fuzz` preset: clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a burst of executions, starting from a copy of
# its committed corpus so that the corpus in the tree is never changed.
#
# The burst is repeatable: a fixed seed and a fixed number of executions give the same inputs
# on every run of the same build, so a burst that passes here passes in CI. For exploring,
# KVXRT_FUZZ_SEED=0 takes a fresh random seed each time.
#
# The targets run KVXRT_FUZZ_PARALLEL at a time (default 2, one per core of the CI machine);
# each target's inputs do not depend on what runs beside it.
#
# usage: fuzz/run_burst.sh [executions per target, default 200000; -1 runs until the cap]
# environment: KVXRT_FUZZ_SEED (default 1), KVXRT_FUZZ_MAX_SECONDS (cap per target, 180),
#              KVXRT_FUZZ_BUILD_DIR (default build/fuzz), KVXRT_FUZZ_JOBS (build jobs, 2),
#              KVXRT_FUZZ_PARALLEL (targets run at once, 2)
#
# Exits 0 when every target ran without a finding; otherwise 1, keeping the work directory
# with the logs and the crashing inputs.
set -eu

runs=${1:-200000}
seed=${KVXRT_FUZZ_SEED:-1}
cap=${KVXRT_FUZZ_MAX_SECONDS:-180}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KVXRT_FUZZ_BUILD_DIR:-$root/build/fuzz}
case $build in /*) ;; *) build=$PWD/$build ;; esac # the targets run from the work directory

# The preset builds the library with the fuzzer's coverage instrumentation too.
cmake -S "$root" --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "${KVXRT_FUZZ_JOBS:-2}"
# A library without the instrumentation would leave libFuzzer blind to the code under test:
# its objects call the coverage hooks of the comparisons (trace-cmp) when it has it.
if ! nm "$build/libkvxrt.a" 2>/dev/null | grep -q ' U __sanitizer_cov_trace_cmp'; then
  echo "fuzz burst: $build/libkvxrt.a is built without the fuzzer's coverage instrumentation" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kvxrt-fuzz-XXXXXX")
parallel=${KVXRT_FUZZ_PARALLEL:-2}
case $parallel in '' | *[!0-9]* | 0) parallel=1 ;; esac

# Runs one target from a copy of its corpus and leaves its verdict in $work/NAME.verdict;
# fails on a finding.
run_target() {
  target=$1
  name=$(basename "$target")
  mkdir -p "$work/$name"
  if [ -d "$root/fuzz/corpus/$name" ]; then
    cp "$root/fuzz/corpus/$name"/* "$work/$name"/ 2>/dev/null || true
  fi
  log="$work/$name.log"
  if (cd "$work" && "$target" -seed="$seed" -runs="$runs" -max_total_time="$cap" -timeout=25 \
        -print_final_stats=1 \
        -artifact_prefix="$work/$name-" "$work/$name" >"$log" 2>&1); then
    done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
    echo "$name: ${done_runs:-?} executions in ${took:-?} s (seed $seed), no finding" \
      >"$work/$name.verdict"
  else
    {
      echo "$name: FINDING (log $log)"
      grep -E 'check failed|ERROR|SUMMARY|Test unit written' "$log" | head -20 || true
    } >"$work/$name.verdict"
    return 1
  fi
}

# Waits for the targets started since the last call and prints their verdicts in order.
failed=0
started=""
pids=""
collect() {
  for pid in $pids; do
    if ! wait "$pid"; then
      failed=1
    fi
  done
  for name in $started; do
    cat "$work/$name.verdict" 2>/dev/null || echo "$name: no verdict (log $work/$name.log)"
  done
  started=""
  pids=""
}

count=0
for target in "$build"/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  run_target "$target" &
  pids="$pids $!"
  started="$started $(basename "$target")"
  count=$((count + 1))
  if [ $((count % parallel)) -eq 0 ]; then
    collect
  fi
done
collect

if [ "$failed" -ne 0 ]; then
  echo "fuzz burst failed; logs and inputs kept in $work"
  exit 1
fi
rm -rf "$work"
