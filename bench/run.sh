#!/usr/bin/env bash
# Runs every benchmark once with repetitions, counts the formatter's instructions with
# callgrind and the trace path's system calls with strace, and writes a Markdown report of
# medians and ratios against the goals.
#
#   bash bench/setup.sh                      # peers, valgrind, strace (once)
#   cmake --preset release && cmake --build --preset release -j2
#   bash bench/run.sh [build-dir] [out-dir]  # defaults: build/release, <build-dir>/bench-results
#
# KVXRT_BENCH_REPETITIONS (default 5) and KVXRT_BENCH_MIN_TIME (seconds, default 0.2) trade
# run time for steadier medians.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/release}
out=${2:-$build/bench-results}
bin=$build/bench
reps=${KVXRT_BENCH_REPETITIONS:-5}
min_time=${KVXRT_BENCH_MIN_TIME:-0.2}
mkdir -p "$out"

run() {
  local name=$1
  shift
  if [ ! -x "$bin/$name" ]; then
    echo "run.sh: $bin/$name not built, skipped" >&2
    return
  fi
  echo "== $name" >&2
  "$bin/$name" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
    --benchmark_min_time="$min_time" --benchmark_out="$out/$name.json" --benchmark_out_format=json "$@" \
    >"$out/$name.txt"
}

run md5_bench
run lock_bench
run lock_polling_bench
run vlist_bench
run format_peers_bench
run trace_bench
run datafile_bench

# Trace stress: 6 processes x 8 threads of records of 0 to 2,300 characters with two CPU hogs;
# records lost, torn or dropped, and the slowest call.
if [ -x "$bin/trace_bench" ]; then
  : >"$out/trace-stress.txt"
  for _ in 1 2 3; do
    "$bin/trace_bench" --stress=6:8:500:2 >>"$out/trace-stress.txt" || true
  done
fi

# Instructions per call: a fixed number of calls inside one function, counted by callgrind.
if command -v valgrind >/dev/null && [ -x "$bin/format_peers_bench" ]; then
  echo "== callgrind" >&2
  : >"$out/callgrind.tsv"
  for formatter in kvxrt snprintf stb fmt; do
    for case in d_small 08x pad_s_d s_eq_s_nl u_max template60 truncate16 mix; do
      calls=20000
      [ "$case" = mix ] && calls=70000
      log=$(valgrind --tool=callgrind --collect-atstart=no --toggle-collect=kvxbenchCountedCalls \
        --callgrind-out-file=/dev/null "$bin/format_peers_bench" --count="$formatter:$case:$calls" 2>&1) || continue
      collected=$(printf '%s\n' "$log" | sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
      printf '%s\t%s\t%s\t%s\n' "$formatter" "$case" "$calls" "$collected" >>"$out/callgrind.tsv"
    done
  done
else
  echo "run.sh: valgrind missing, no instruction counts" >&2
fi

# MD5 instructions per byte at each size, for both digests.
if command -v valgrind >/dev/null && [ -x "$bin/md5_bench" ]; then
  echo "== callgrind (MD5)" >&2
  : >"$out/md5-instr.tsv"
  for who in kvxrt openssl; do
    for sizes in 64:65536 1024:4096 1048576:4; do
      log=$(valgrind --tool=callgrind --collect-atstart=no --toggle-collect=kvxbenchDigests \
        --callgrind-out-file=/dev/null "$bin/md5_bench" --count="$who:$sizes" 2>&1) || continue
      printf '%s\t%s\t%s\t%s\n' "$who" "${sizes%%:*}" "${sizes##*:}" \
        "$(printf '%s\n' "$log" | sed -n 's/.*Collected : \([0-9]*\).*/\1/p')" >>"$out/md5-instr.tsv"
    done
  done
fi

# Instructions of one load and one save of the 10,000-section file, per loader and writer.
if command -v valgrind >/dev/null && [ -x "$bin/datafile_bench" ]; then
  echo "== callgrind (data-file load and save)" >&2
  : >"$out/datafile-instr.tsv"
  for loader in kvxrt inih gkeyfile fgets; do
    log=$(valgrind --tool=callgrind --collect-atstart=no --toggle-collect=kvxbenchLoadOnce \
      --callgrind-out-file=/dev/null "$bin/datafile_bench" --count-load="$loader" 2>&1) || continue
    printf 'load\t%s\t%s\n' "$loader" "$(printf '%s\n' "$log" | sed -n 's/.*Collected : \([0-9]*\).*/\1/p')" \
      >>"$out/datafile-instr.tsv"
  done
  # Open + count + close, five rounds each (the steady state of the benchmark's loop), with
  # the release's share of kvxrt's rounds; and one open + every key read + close.
  for loader in kvxrt inih gkeyfile fgets; do
    valgrind --tool=callgrind --collect-atstart=no --toggle-collect=kvxbenchCycleOnce \
      --callgrind-out-file="$out/cycle.cg" "$bin/datafile_bench" --count-cycle="$loader:5" >/dev/null 2>&1 || continue
    annotated=$(callgrind_annotate --inclusive=yes "$out/cycle.cg" 2>/dev/null)
    total=$(awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1; exit }' <<<"$annotated")
    printf 'cycle5\t%s\t%s\n' "$loader" "$total" >>"$out/datafile-instr.tsv"
    if [ "$loader" = kvxrt ]; then
      release=$(awk '/:lviCloseFileNoSave / { gsub(",", "", $1); print $1; exit }' <<<"$annotated")
      printf 'release5\t%s\t%s\n' "$loader" "$release" >>"$out/datafile-instr.tsv"
    fi
  done
  rm -f "$out/cycle.cg"
  log=$(valgrind --tool=callgrind --collect-atstart=no --toggle-collect=kvxbenchReadAllOnce \
    --callgrind-out-file=/dev/null "$bin/datafile_bench" --count-read-all 2>&1) &&
    printf 'read_all\tkvxrt\t%s\n' "$(printf '%s\n' "$log" | sed -n 's/.*Collected : \([0-9]*\).*/\1/p')" \
      >>"$out/datafile-instr.tsv"
  for saver in kvxrt fprintf_fsync; do
    log=$(valgrind --tool=callgrind --collect-atstart=no --toggle-collect=kvxbenchSaveOnce \
      --callgrind-out-file=/dev/null "$bin/datafile_bench" --count-save="$saver" 2>&1) || continue
    printf 'save\t%s\t%s\n' "$saver" "$(printf '%s\n' "$log" | sed -n 's/.*Collected : \([0-9]*\).*/\1/p')" \
      >>"$out/datafile-instr.tsv"
  done
fi

# Instructions per key added to one section, and how many of them the existence probe
# (lviGetKeyValue) takes: the rest holds the sum update and must not grow with the section.
if command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null && [ -x "$bin/datafile_bench" ]; then
  echo "== callgrind (data-file fill)" >&2
  : >"$out/fill.tsv"
  for keys in 1000 10000 100000; do
    valgrind --tool=callgrind --collect-atstart=no --toggle-collect=lviAddKey \
      --callgrind-out-file="$out/fill.cg" "$bin/datafile_bench" --fill="$keys" >/dev/null 2>&1 || continue
    annotated=$(callgrind_annotate --inclusive=yes "$out/fill.cg" 2>/dev/null)
    total=$(awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1; exit }' <<<"$annotated")
    probe=$(awk '/:lviGetKeyValue / { gsub(",", "", $1); print $1; exit }' <<<"$annotated")
    printf '%s\t%s\t%s\n' "$keys" "$total" "$probe" >>"$out/fill.tsv"
  done
  rm -f "$out/fill.cg"
fi

# User-space instructions of one trace record written to a file, and of one filtered-out call.
if command -v valgrind >/dev/null && [ -x "$bin/trace_bench" ]; then
  echo "== callgrind (trace)" >&2
  : >"$out/trace-instr.tsv"
  for mode in write=5000:1 masked=1000000; do
    log=$(valgrind --tool=callgrind --collect-atstart=no --toggle-collect=ptmTrace \
      --callgrind-out-file=/dev/null "$bin/trace_bench" --"$mode" 2>&1) || continue
    collected=$(printf '%s\n' "$log" | sed -n 's/.*Collected : \([0-9]*\).*/\1/p')
    calls=${mode##*=}
    calls=${calls%%:*}
    printf '%s\t%s\t%s\n' "${mode%%=*}" "$calls" "$collected" >>"$out/trace-instr.tsv"
  done
fi

# System calls per trace record: runs of N and 0 records, the difference divided by N.
if command -v strace >/dev/null && [ -x "$bin/trace_bench" ]; then
  echo "== strace" >&2
  : >"$out/strace.tsv"
  count_calls() { # prints the total number of system calls of one run
    strace -c -f -o "$out/strace.tmp" "$@" >/dev/null
    # The summary's last line: % time, seconds, usecs/call, calls, [errors,] "total".
    awk '$NF == "total" { print $4 }' "$out/strace.tmp" | tail -n 1
  }
  for processes in 1 2; do
    base=$(count_calls "$bin/trace_bench" --write="0:$processes")
    full=$(count_calls "$bin/trace_bench" --write="20000:$processes")
    printf 'write\t%s\t%s\t%s\t%s\n' "$processes" 20000 "$base" "$full" >>"$out/strace.tsv"
    cp "$out/strace.tmp" "$out/strace-write-$processes.txt"
  done
  base=$(count_calls "$bin/trace_bench" --masked=0)
  full=$(count_calls "$bin/trace_bench" --masked=1000000)
  printf 'masked\t1\t1000000\t%s\t%s\n' "$base" "$full" >>"$out/strace.tsv"
  rm -f "$out/strace.tmp"
else
  echo "run.sh: strace missing, no system-call counts" >&2
fi

python3 "$here/report.py" "$out" >"$out/report.md"
echo "report: $out/report.md" >&2
