#!/usr/bin/env python3
"""Turns the results of bench/run.sh into Markdown tables: medians of the repetitions, their
coefficient of variation, ratios between kvxrt and its peers from the same run, and each goal
marked met or not met."""
import json
import os
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(out, name):
    """{run_name: {aggregate_name or 'single': entry}} of one benchmark program."""
    path = os.path.join(out, name + ".json")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data.get("benchmarks", []):
        run = b.get("run_name", b["name"])
        for suffix in ("/real_time", "/manual_time"):
            if run.endswith(suffix):
                run = run[: -len(suffix)]
        kind = b.get("aggregate_name", "single") if b.get("run_type") == "aggregate" else "single"
        runs.setdefault(run, {})[kind] = b
    return runs


class Results:
    def __init__(self, runs):
        self.runs = runs

    def entry(self, run):
        r = self.runs.get(run, {})
        return r.get("median") or r.get("single")

    def skipped(self, run):
        e = self.entry(run)
        if e is None:
            return "not run"
        if e.get("error_occurred"):
            return "skipped: " + e.get("error_message", "")
        return None

    def ns(self, run, clock="cpu_time"):
        e = self.entry(run)
        if e is None or e.get("error_occurred"):
            return None
        return e[clock] * UNIT_NS[e.get("time_unit", "ns")]

    def counter(self, run, name):
        e = self.entry(run)
        if e is None or e.get("error_occurred"):
            return None
        return e.get(name)

    def cv(self, run, clock="cpu_time"):
        e = self.runs.get(run, {}).get("cv")
        if e is None:
            return None
        return e[clock] * 100.0


def fmt(value, digits=1):
    if value is None:
        return "–"
    if abs(value) >= 100:
        return f"{value:,.0f}"
    return f"{value:.{digits}f}"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def verdict(ok):
    if ok is None:
        return "not measured"
    return "**met**" if ok else "**not met**"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    for row in rows:
        lines.append("| " + " | ".join(str(c) for c in row) + " |")
    return "\n".join(lines)


def formatter_section(out, lines):
    r = Results(load(out, "format_peers_bench"))
    if not r.runs:
        return
    cases = ["d_small", "08x", "pad_s_d", "s_eq_s_nl", "u_max", "template60", "truncate16", "mix"]
    labels = {
        "d_small": '"%d" small', "08x": '"%08x"', "pad_s_d": '"%-10s|%5d"', "s_eq_s_nl": '"%s=%s\\n" 20+20',
        "u_max": '"%u" 4294967295', "template60": "60-char, 4 conv.", "truncate16": "truncated to 16",
        "mix": "**mix (per call)**",
    }
    peers = ["kvxrt", "snprintf", "stb", "fmt"]
    instr = {}
    path = os.path.join(out, "callgrind.tsv")
    if os.path.exists(path):
        for line in open(path):
            f, c, calls, collected = line.rstrip("\n").split("\t")
            if collected:
                instr[(f, c)] = int(collected) / int(calls)

    def per_call(p, c):
        if c == "mix":
            v = r.counter(f"format/{p}/mix", "ns_per_call")
            return v * 1e9 if v is not None and v < 1 else v
        return r.ns(f"format/{p}/{c}")

    rows = []
    slower_than_stb = []
    for c in cases:
        t = {p: per_call(p, c) for p in peers}
        i = {p: instr.get((p, c)) for p in peers}
        vs_stb = ratio(t["kvxrt"], t["stb"])
        if c != "mix" and vs_stb is not None and vs_stb > 1.0:
            slower_than_stb.append(labels[c])
        rows.append([labels[c]] + [fmt(t[p]) for p in peers]
                    + [fmt(ratio(t["kvxrt"], t["snprintf"]), 2), fmt(vs_stb, 2)]
                    + [fmt(i[p], 0) for p in peers])
    lines.append("### Formatter: ns per call (CPU time, median) and instructions per call (callgrind)\n")
    lines.append(table(["format", "kvxrt ns", "snprintf ns", "stb ns", "fmt ns", "kvxrt/snprintf",
                        "kvxrt/stb", "kvxrt instr", "snprintf instr", "stb instr", "fmt instr"], rows))
    for p in peers:
        why = r.skipped(f"format/{p}/mix")
        if why:
            lines.append(f"\n{p}: {why}")
    mix_ratio = ratio(per_call("kvxrt", "mix"), per_call("snprintf", "mix"))
    mix_instr = instr.get(("kvxrt", "mix"))
    lines.append("")
    lines.append(f"- Goal mix time at most 0.5x snprintf: {fmt(mix_ratio, 3)}x, "
                 + verdict(None if mix_ratio is None else mix_ratio <= 0.5))
    lines.append(f"- Goal at most 500 instructions per call on the mix: {fmt(mix_instr, 0)}, "
                 + verdict(None if mix_instr is None else mix_instr <= 500))
    measured = any(per_call("stb", c) is not None for c in cases)
    lines.append("- Goal never slower than stbsp_snprintf on any format: "
                 + (("slower on " + ", ".join(slower_than_stb) + ", ") if slower_than_stb else "")
                 + verdict(None if not measured else not slower_than_stb))
    behind = []
    for c in cases:
        k = per_call("kvxrt", c)
        faster = [p for p in peers[1:] if per_call(p, c) is not None and k is not None and per_call(p, c) < k]
        if faster:
            behind.append(f"{labels[c]} (behind {', '.join(faster)})")
    lines.append("- Goal fastest of all peers on every format: "
                 + (("slower on " + ", ".join(behind) + ", ") if behind else "")
                 + verdict(None if per_call("kvxrt", "mix") is None else not behind))
    lines.append("")


def md5_section(out, lines):
    r = Results(load(out, "md5_bench"))
    if not r.runs:
        return
    per_byte = {}
    path = os.path.join(out, "md5-instr.tsv")
    if os.path.exists(path):
        for line in open(path):
            who, size, calls, collected = line.rstrip("\n").split("\t")
            if collected:
                per_byte[(who, int(size))] = int(collected) / (int(size) * int(calls))
    rows = []
    for size, label in ((64, "64 B"), (1024, "1 KiB"), (1048576, "1 MiB")):
        k = r.counter(f"md5/kvxrt/{size}", "bytes_per_second")
        o = r.counter(f"md5/openssl/{size}", "bytes_per_second")
        rows.append([label, fmt(k and k / 1e6), fmt(o and o / 1e6), fmt(ratio(k, o), 2),
                     fmt(r.cv(f"md5/kvxrt/{size}")), fmt(r.cv(f"md5/openssl/{size}")),
                     fmt(per_byte.get(("kvxrt", size)), 2), fmt(per_byte.get(("openssl", size)), 2)])
    lines.append("### MD5: throughput (MB/s from CPU time, median)\n")
    lines.append(table(["input", "kvxrt MB/s", "OpenSSL MD5() MB/s", "kvxrt/OpenSSL", "kvxrt cv %",
                        "OpenSSL cv %", "kvxrt instr/byte", "OpenSSL instr/byte"], rows))
    why = r.skipped("md5/openssl/1048576")
    if why:
        lines.append(f"\nOpenSSL: {why}")
    k = r.counter("md5/kvxrt/1048576", "bytes_per_second")
    o = r.counter("md5/openssl/1048576", "bytes_per_second")
    q = ratio(k, o)
    lines.append("")
    lines.append(f"- Goal at 1 MiB at least 0.9x OpenSSL: {fmt(q, 3)}x, " + verdict(None if q is None else q >= 0.9))
    qs = [ratio(r.counter(f"md5/kvxrt/{size}", "bytes_per_second"),
                r.counter(f"md5/openssl/{size}", "bytes_per_second")) for size in (64, 1024, 1048576)]
    lines.append(f"- Goal at 64 B, 1 KiB and 1 MiB at least 0.95x OpenSSL: {', '.join(fmt(q, 3) + 'x' for q in qs)}, "
                 + verdict(None if None in qs else all(q >= 0.95 for q in qs)))
    lines.append("")


def lock_section(out, lines):
    r = Results(load(out, "lock_bench"))
    if not r.runs:
        return
    bare = r.ns("lock/bare_semget_semop_rmid")
    names = [("lock/kvxrt_named", "kvxrt named lock (acquire + release)"),
             ("lock/bare_semget_semop_rmid", "bare semget + semop + IPC_RMID"),
             ("lock/bare_cycle_with_idle_check", "bare cycle + GETVAL, GETNCNT, GETZCNT before IPC_RMID"),
             ("lock/flock_open_fd", "flock on an open descriptor"),
             ("lock/posix_sem_open_once", "POSIX named semaphore, opened once"),
             ("lock/posix_sem_open_each", "POSIX named semaphore, sem_open each cycle"),
             ("lock/kvxrt_name_to_key", "kvxrt name-to-key alone (MD5 of the name)")]
    rows = [[label, fmt(r.ns(run)), fmt(r.cv(run)), fmt(ratio(r.ns(run), bare), 2)] for run, label in names]
    lines.append("### Named lock: ns per uncontended cycle (CPU time incl. kernel, median)\n")
    lines.append(table(["lock", "ns", "cv %", "x bare System V cycle"], rows))
    q = ratio(r.ns("lock/kvxrt_named"), bare)
    lines.append("")
    lines.append(f"- Goal within 1.1x of the bare cycle: {fmt(q, 3)}x, " + verdict(None if q is None else q <= 1.1))
    lines.append("")
    # The named lock's polling wait (systems without a timed semaphore operation) comes from
    # lock_polling_bench, which runs the same contended cases.
    polling = Results(load(out, "lock_polling_bench"))
    kinds = [(r, 0, "kvxrt named lock, asleep in the kernel"), (r, 3, "kvxrt trace file's lock"),
             (polling, 0, "kvxrt named lock, polling wait"), (r, 1, "flock"), (r, 2, "process-shared mutex")]
    rows = []
    spreads = {}
    for results, kind, label in kinds:
        hand = f"lock/handover_2_processes/kind:{kind}/iterations:400"
        cont = f"lock/contended_8_processes/kind:{kind}/each:200/iterations:1"
        h = results.ns(hand, "real_time")
        longest = results.counter(cont, "longest_wait_ms")
        mean = results.counter(cont, "mean_wait_us")
        spread = ratio(None if longest is None else longest * 1000.0, mean)
        spreads[label] = spread
        rows.append([label, fmt(None if h is None else h / 1000.0, 1),
                     fmt(results.counter(hand, "longest_handover_us"), 1), fmt(longest, 1), fmt(mean, 0),
                     fmt(spread, 1)])
    if any(row[1] != "–" for row in rows):
        lines.append("### Locks between processes: hand-over and fairness (wall time, median)\n")
        lines.append(table(["lock", "hand-over, mean us", "hand-over, longest us",
                            "8 processes: longest wait ms", "8 processes: mean wait us",
                            "longest / mean"], rows))
        lines.append("")
        qs = [spreads[label] for label in ("kvxrt named lock, asleep in the kernel", "kvxrt trace file's lock",
                                           "kvxrt named lock, polling wait")]
        lines.append("- Goal no waiter of 8 waits more than 10x the mean (named lock, trace file's lock, polling "
                     + f"wait): {', '.join(fmt(q, 1) + 'x' for q in qs)}, "
                     + verdict(None if None in qs else all(q <= 10 for q in qs)))
        lines.append("")


def list_section(out, lines):
    r = Results(load(out, "vlist_bench"))
    if not r.runs:
        return
    rows = []
    for depth in (0, 1000):
        k = r.ns(f"list/kvxrt/{depth}")
        m = r.ns(f"list/malloc_per_node/{depth}")
        s = r.ns(f"list/std_list/{depth}")
        c = r.ns(f"list/malloc_per_node_atomic_count/{depth}")
        rows.append([depth, fmt(k), fmt(m), fmt(c), fmt(s), fmt(ratio(k, m), 2), fmt(ratio(k, s), 2), fmt(ratio(c, m), 2)])
    lines.append("### List: ns per append + delete-head (CPU time, median)\n")
    lines.append(table(["elements held", "kvxrt", "malloc per node", "malloc per node + atomic count", "std::list<void*>",
                        "kvxrt/malloc list", "kvxrt/std::list", "atomic count/malloc list"], rows))
    qs = [ratio(r.ns(f"list/kvxrt/{d}"), r.ns(f"list/malloc_per_node/{d}")) for d in (0, 1000)]
    ok = None if None in qs else all(q <= 1.1 for q in qs)
    lines.append("")
    lines.append(f"- Goal within 1.1x of the malloc-per-node list: {', '.join(fmt(q, 3) + 'x' for q in qs)}, " + verdict(ok))
    lines.append(f"- Goal no slower than the malloc-per-node list (1.0x): {', '.join(fmt(q, 3) + 'x' for q in qs)}, "
                 + verdict(None if None in qs else all(q <= 1.0 for q in qs)))
    lines.append("")


def trace_section(out, lines):
    r = Results(load(out, "trace_bench"))
    if not r.runs:
        return
    strace = {}
    path = os.path.join(out, "strace.tsv")
    if os.path.exists(path):
        for line in open(path):
            kind, processes, n, base, full = line.rstrip("\n").split("\t")
            if base and full:
                strace[(kind, int(processes))] = (int(full) - int(base)) / (int(n) * (int(processes) if kind == "write" else 1))
    instr = {}
    path = os.path.join(out, "trace-instr.tsv")
    if os.path.exists(path):
        for line in open(path):
            kind, calls, collected = line.rstrip("\n").split("\t")
            if collected:
                instr[kind] = int(collected) / int(calls)
    m0 = r.ns("trace/masked_out/mask/0")
    m4 = r.ns("trace/masked_out/mask/4")
    one = r.counter("trace/file_1_process", "records_per_s")
    two = r.counter("trace/file_2_processes/5000", "records_per_s")
    rows = [
        ["filtered-out call, mask 0", fmt(m0, 2) + " ns, " + fmt(instr.get("masked"), 1) + " instructions",
         fmt(strace.get(("masked", 1)), 4) + " syscalls/call"],
        ["filtered-out call, mask 4 (level 2)", fmt(m4, 2) + " ns", ""],
        ["file, 1 process", fmt(one) + " records/s (wall), " + fmt(instr.get("write"), 0) + " user-space instructions per record",
         fmt(strace.get(("write", 1)), 2) + " syscalls/record"],
        ["file, 2 processes at once", fmt(two) + " records/s (wall, both)", fmt(strace.get(("write", 2)), 2) + " syscalls/record"],
        ["floor: write on a kept descriptor", fmt(r.counter("trace/floor/mode/0", "records_per_s")) + " records/s (wall)", "1"],
        ["floor: open + fstat + write + close", fmt(r.counter("trace/floor/mode/1", "records_per_s")) + " records/s (wall)", "4"],
        ["floor: the same inside a bare semget + semop + IPC_RMID", fmt(r.counter("trace/floor/mode/2", "records_per_s")) + " records/s (wall)", "7"],
    ]
    lines.append("### Trace: records of about 150 characters to a trace file\n")
    lines.append(table(["case", "median", "system calls (strace -c -f)"], rows))
    path = os.path.join(out, "trace-stress.txt")
    if os.path.exists(path):
        lines.append("")
        lines.append("Stress (records of 0 to 2,300 characters, rotation, 2 CPU hogs), one line per run:\n")
        for line in open(path):
            lines.append("    " + line.rstrip("\n"))
        lines.append("")
    size = r.counter("trace/file_1_process", "bytes_per_record")
    overlaps = r.counter("trace/file_2_processes/5000", "lock_overlaps")
    locks = r.counter("trace/file_2_processes/5000", "locks_per_record")
    lost = [r.counter("trace/file_1_process", "lost_or_torn"), r.counter("trace/file_2_processes/5000", "lost_or_torn")]
    lines.append("")
    lines.append(f"Record size {fmt(size, 0)} bytes; records lost or torn: {', '.join(fmt(x, 0) for x in lost)} "
                 f"(one, two processes); locks taken per record with two writers: {fmt(locks, 2)}; "
                 f"holders found inside the lock together: {fmt(overlaps, 0)}.\n")
    steady = strace.get(("write", 1))
    contended = strace.get(("write", 2))
    masked_calls = strace.get(("masked", 1))
    lines.append(f"- Goal filtered-out call at most 2 ns and no system call: {fmt(m0, 3)} ns, "
                 f"{fmt(masked_calls, 4)} calls, "
                 + verdict(None if m0 is None or masked_calls is None else m0 <= 2.0 and masked_calls == 0))
    lines.append(f"- Goal at most 11 system calls per record piece in steady state: {fmt(steady, 3)} in one process, "
                 + verdict(None if steady is None else steady <= 11)
                 + f" (two processes at once: {fmt(contended, 3)}, the extra calls being retries of a busy lock "
                   "and their sleeps)")
    lines.append(f"- Goal at least 250,000 records/s in one process: {fmt(one)}, "
                 + verdict(None if one is None else one >= 250000))
    lines.append("- Goal no two processes inside the lock at once: "
                 + verdict(None if overlaps is None or not locks else overlaps == 0 and lost[1] == 0))
    lines.append("")
    appenders_section(r, lines)


# Appenders of one trace file (trace/appenders): kvxrt's trace beside flock around
# open/write/close and two bare System V locks, at 1, 2 and 8 processes.
def appenders_section(r, lines):
    kinds = [(0, "kvxrt trace"), (1, "flock around open, fstat, write, close"),
             (2, "bare System V lock, set removed by each release"), (3, "bare System V lock, set kept")]
    def run(kind, processes):
        return f"trace/appenders/kind:{kind}/processes:{processes}/iterations:1"
    if r.counter(run(0, 1), "records_per_s") is None:
        return
    rows = []
    for kind, label in kinds:
        row = [label]
        for processes in (1, 2, 8):
            rate = r.counter(run(kind, processes), "records_per_s")
            cpu = r.counter(run(kind, processes), "cpu_us_per_record")
            row += [fmt(rate), fmt(cpu, 2)]
        rows.append(row)
    lines.append("### Trace: appenders of one trace file (records/s over all processes, wall; CPU us per record)\n")
    lines.append(table(["appender", "1 process", "CPU", "2 processes", "CPU", "8 processes", "CPU"], rows))
    lines.append("")
    bad = sum((r.counter(run(k, p), "lost_or_torn") or 0) + (r.counter(run(k, p), "lock_overlaps") or 0)
              for k, _ in kinds for p in (1, 2, 8))
    for processes in (2, 8):
        q = ratio(r.counter(run(0, processes), "records_per_s"), r.counter(run(1, processes), "records_per_s"))
        c = ratio(r.counter(run(0, processes), "cpu_us_per_record"), r.counter(run(1, processes), "cpu_us_per_record"))
        lines.append(f"- Goal {processes} processes at least 1.0x flock's records/s: {fmt(q, 2)}x, "
                     + verdict(None if q is None else q >= 1.0))
        lines.append(f"- Goal {processes} processes at most 1.5x flock's CPU per record: {fmt(c, 2)}x, "
                     + verdict(None if c is None else c <= 1.5))
    lines.append(f"- Goal whole records, none lost, no two holders inside the lock: {fmt(bad, 0)} found, "
                 + verdict(bad == 0))
    lines.append("")


def datafile_section(out, lines):
    r = Results(load(out, "datafile_bench"))
    if not r.runs:
        return
    instr = {}
    path = os.path.join(out, "datafile-instr.tsv")
    if os.path.exists(path):
        for line in open(path):
            kind, who, collected = line.rstrip("\n").split("\t")
            if collected:
                instr[(kind, who)] = int(collected)
    k = r.ns("datafile/load/kvxrt") / 1e6 if r.ns("datafile/load/kvxrt") else None
    peers = [("datafile/load/kvxrt", "kvxrt (with sums)", "kvxrt"), ("datafile/load/inih_lists", "inih into linked lists", "inih"),
             ("datafile/load/gkeyfile", "GKeyFile", "gkeyfile"), ("datafile/load/fgets_floor", "fgets splitter (floor)", "fgets")]
    rows = []
    for run, label, who in peers:
        t = r.ns(run)
        t = t / 1e6 if t is not None else None
        mem = r.counter(run, "model_per_file_byte")
        mi = instr.get(("load", who))
        rows.append([label, fmt(t, 2), fmt(r.cv(run)), fmt(ratio(t, k), 2), fmt(mi and mi / 1e6, 1), fmt(mem, 2),
                     r.skipped(run) or ""])
    size = r.counter("datafile/load/kvxrt", "file_bytes")
    lines.append(f"### Data files: load of 10,000 sections x 10 keys ({fmt(size and size / 1e6, 2)} MB), CPU time, median\n")
    lines.append(table(["loader", "ms", "cv %", "time / kvxrt time (goal: >= 2)", "million instructions (callgrind)",
                        "heap bytes per file byte", "note"], rows))
    inih = r.ns("datafile/load/inih_lists")
    gkey = r.ns("datafile/load/gkeyfile")
    kv = r.ns("datafile/load/kvxrt")
    mem = r.counter("datafile/load/kvxrt", "model_per_file_byte")
    qi, qg = ratio(inih, kv), ratio(gkey, kv)
    lines.append("")
    lines.append(f"- Goal load at least 2x faster than inih lists and GKeyFile: {fmt(qi, 3)}x, {fmt(qg, 3)}x, "
                 + verdict(None if qi is None or qg is None else qi >= 2 and qg >= 2))
    lines.append(f"- Goal model memory at most 3x the file size: {fmt(mem, 3)}x, " + verdict(None if mem is None else mem <= 3))
    lines.append(f"- Goal model memory at most 2.54x the file size (the model before the one-pass load): {fmt(mem, 3)}x, "
                 + verdict(None if mem is None else mem <= 2.54))
    li = instr.get(("load", "kvxrt"))
    per_byte = li / size if li and size else None
    lines.append(f"- Goal at most 12 instructions per byte loaded: {fmt(per_byte, 1)}, "
                 + verdict(None if per_byte is None else per_byte <= 12))
    lines.append("")

    # Open + count + close, the model released: what a client pays to learn what a file holds.
    cyc = {who: instr.get(("cycle5", who)) for who in ("kvxrt", "inih", "gkeyfile", "fgets")}
    release_instr = instr.get(("release5", "kvxrt"))
    kc = r.ns("datafile/open_count_close/kvxrt")
    floor_c = r.ns("datafile/open_count_close/fgets_floor")
    rows = []
    for who, label in (("kvxrt", "kvxrt (with sums)"), ("inih_lists", "inih into linked lists"),
                       ("gkeyfile", "GKeyFile"), ("fgets_floor", "fgets splitter (floor)")):
        run = f"datafile/open_count_close/{who}"
        t = r.ns(run)
        mi = cyc.get(who.split("_")[0])
        rows.append([label, fmt(t and t / 1e6, 2), fmt(r.cv(run)), fmt(ratio(t, kc), 2), fmt(ratio(t, floor_c), 2),
                     fmt(mi and mi / 5e6, 1), r.skipped(run) or ""])
    rel = r.ns("datafile/release/kvxrt")
    rows.append(["kvxrt: the release alone (lviCloseFileNoSave)", fmt(rel and rel / 1e6, 2), fmt(r.cv("datafile/release/kvxrt")),
                 fmt(ratio(rel, kc), 2), fmt(ratio(rel, floor_c), 2), fmt(release_instr and release_instr / 5e6, 1), ""])
    lines.append("### Data files: open + count the pairs + close (model released), same file, CPU time, median\n")
    lines.append(table(["loader", "ms", "cv %", "time / kvxrt time (goal: >= 3)", "x the floor (goal for kvxrt: <= 3)",
                        "million instructions per round (callgrind, 5 rounds)", "note"], rows))
    qi, qg = ratio(r.ns("datafile/open_count_close/inih_lists"), kc), ratio(r.ns("datafile/open_count_close/gkeyfile"), kc)
    qf = ratio(kc, floor_c)
    lines.append("")
    lines.append(f"- Goal open + count + close at least 3x faster than inih lists and GKeyFile: {fmt(qi, 3)}x, {fmt(qg, 3)}x, "
                 + verdict(None if qi is None or qg is None else qi >= 3 and qg >= 3))
    lines.append(f"- Goal open + count + close within 3x of the fgets floor: {fmt(qf, 3)}x, " + verdict(None if qf is None else qf <= 3))
    lines.append(f"- Goal open + count + close at most 1.0x the fgets floor: {fmt(qf, 3)}x, " + verdict(None if qf is None else qf <= 1.0))
    lines.append("")

    ra = r.ns("datafile/read_all_keys/kvxrt")
    show = r.ns("datafile/show_48mb/kvxtool", "real_time")
    verify = r.ns("datafile/show_48mb/kvxtool_verify", "real_time")
    show_load = r.ns("datafile/show_48mb/load")
    show_mem = r.counter("datafile/show_48mb/model", "model_per_file_byte")
    show_size = r.counter("datafile/show_48mb/load", "file_bytes")
    ra_instr = instr.get(("read_all", "kvxrt"))
    rows = [["open + every key and value through lviGetFirstKey / lviGetNextKey + close", fmt(ra and ra / 1e6, 2),
             fmt(r.cv("datafile/read_all_keys/kvxrt")), fmt(ratio(ra, kc), 2), fmt(ra_instr and ra_instr / 1e6, 1)],
            [f"`kvxtool data show` of 24,000 sections x 50 keys ({fmt(show_size and show_size / 1e6, 1)} MB), CPU time of the command",
             fmt(show and show / 1e6, 1), fmt(r.cv("datafile/show_48mb/kvxtool", "real_time")), fmt(ratio(show, show_load), 2), ""],
            ["its open + count + close", fmt(show_load and show_load / 1e6, 1), fmt(r.cv("datafile/show_48mb/load")), "1.00", ""],
            ["`kvxtool data verify` of the same file (a new process: the load, a line per section), CPU time of the command",
             fmt(verify and verify / 1e6, 1), fmt(r.cv("datafile/show_48mb/kvxtool_verify", "real_time")), fmt(ratio(verify, show_load), 2), ""]]
    lines.append("### Data files: reading every key (CPU time, median)\n")
    lines.append(table(["work", "ms", "cv %", "x its open + count + close", "million instructions (callgrind)"], rows))
    qa, qs = ratio(ra, kc), ratio(show, show_load)
    lines.append("")
    lines.append(f"- Goal open + read every key + close within 1.5x of open + close: {fmt(qa, 3)}x, " + verdict(None if qa is None else qa <= 1.5))
    qv = ratio(show, verify)
    show_indexed = r.counter("datafile/show_48mb/model", "indexed_per_file_byte")
    lines.append(f"- Goal `kvxtool data show` of the 48 MB file within 1.5x of its load as the command meets it "
                 f"(`kvxtool data verify`, a new process as well): {fmt(qv, 3)}x, " + verdict(None if qv is None else qv <= 1.5))
    lines.append(f"- (Not a goal) `kvxtool data show` against the load's open + count + close in this process, "
                 f"which finds the model's pages in use: {fmt(qs, 3)}x")
    lines.append(f"- Goal model memory of the 48 MB file at most 3x the file size: {fmt(show_mem, 3)}x as loaded, "
                 f"{fmt(show_indexed, 3)}x with every section's keys indexed, "
                 + verdict(None if show_indexed is None else show_indexed <= 3))
    lines.append("")

    save = r.ns("datafile/save/kvxrt", "real_time")
    floor_sync = r.ns("datafile/save/fprintf_floor/fsync/1", "real_time")
    floor = r.ns("datafile/save/fprintf_floor/fsync/0", "real_time")
    rows = [["kvxrt lviSaveFile with sums (temp file, flush to disk, rename)", fmt(save and save / 1e6, 2),
             fmt(r.cv("datafile/save/kvxrt", "real_time")), fmt(ratio(save, floor_sync), 2)],
            ["fprintf floor + fsync + rename", fmt(floor_sync and floor_sync / 1e6, 2),
             fmt(r.cv("datafile/save/fprintf_floor/fsync/1", "real_time")), "1.00"],
            ["fprintf floor + rename, no fsync", fmt(floor and floor / 1e6, 2),
             fmt(r.cv("datafile/save/fprintf_floor/fsync/0", "real_time")), fmt(ratio(floor, floor_sync), 2)]]
    rows[0].append(fmt(instr.get(("save", "kvxrt")) and instr[("save", "kvxrt")] / 1e6, 1))
    rows[1].append(fmt(instr.get(("save", "fprintf_fsync")) and instr[("save", "fprintf_fsync")] / 1e6, 1))
    rows[2].append("")
    lines.append("### Data files: save of the same file (wall time, median)\n")
    lines.append(table(["writer", "ms", "cv %", "x floor with fsync", "million user-space instructions (callgrind)"], rows))
    q = ratio(save, floor_sync)
    lines.append("")
    lines.append(f"- Goal save within 2x of the fprintf floor plus one flush: {fmt(q, 3)}x, " + verdict(None if q is None else q <= 2))
    lines.append("")

    rows = []
    for keys in (1000, 10000, 100000):
        load_key = r.counter(f"datafile/growth/load/keys/{keys}", "ns_per_key")
        load_key = load_key * 1e9 if load_key is not None and load_key < 1 else load_key
        rows.append([f"{keys:,}", fmt(load_key), fmt(r.ns(f"datafile/growth/lookup/keys/{keys}")),
                     fmt(r.ns(f"datafile/growth/add_delete_key/keys/{keys}")),
                     fmt(r.counter(f"datafile/growth/load/keys/{keys}", "model_per_file_byte"), 2)])
    lines.append("### Data files: growth with the number of keys (10 keys per section; CPU time, median)\n")
    lines.append(table(["keys in file", "load ns per key", "lookup ns (random section)", "add + delete key ns (random section)",
                        "heap bytes per file byte"], rows))
    rows = []
    first_per = last_per = None
    for count in (1000, 10000, 100000):
        per = r.counter(f"datafile/growth/add_keys_one_section/keys/{count}", "ns_per_add")
        per = per * 1e9 if per is not None and per < 1 else per
        probe = r.ns(f"datafile/growth/probe_one_section/keys/{count}")
        if first_per is None:
            first_per = per
        last_per = per
        rows.append([f"{count:,}", fmt(per), fmt(ratio(per, first_per), 2), fmt(probe)])
    lines.append("")
    lines.append("Adding keys one by one to one section (mean ns per add over the whole fill), and the existence probe "
                 "every add makes (lookup of an absent key in a section of that size):\n")
    lines.append(table(["keys added", "ns per add", "x the 1,000-key fill", "probe ns at that size"], rows))
    fill = {}
    path = os.path.join(out, "fill.tsv")
    if os.path.exists(path):
        for line in open(path):
            keys, total, probe = line.rstrip("\n").split("\t")
            if total and probe:
                fill[int(keys)] = (int(total) / int(keys), int(probe) / int(keys))
    if fill:
        rows = [[f"{k:,}", fmt(t, 0), fmt(p, 0), fmt(t - p, 0)] for k, (t, p) in sorted(fill.items())]
        lines.append("")
        lines.append("The same fill counted by callgrind (instructions per lviAddKey, and those of its existence "
                     "probe lviGetKeyValue):\n")
        lines.append(table(["keys added", "instructions per add", "of which the probe", "the rest (sum update included)"], rows))
    totals = [t for _, (t, p) in sorted(fill.items())]
    growth = ratio(totals[-1], totals[0]) if len(totals) >= 2 else None
    lines.append("")
    lines.append(f"- Goal adding keys one by one grows linearly: from 1,000 to 100,000 keys the time per add grows "
                 f"{fmt(ratio(last_per, first_per), 3)}x and the instructions per add, the existence probe included, "
                 f"{fmt(growth, 3)}x, "
                 + verdict(None if growth is None else growth <= 1.25))
    lines.append("")

    # Equal names against distinct ones in files of the same size and line count.
    rows = []
    worst = None
    works = [("load_lookup/keys:0", "open + lookup + close, 50,000 headers", "cpu_time"),
             ("kvxtool/keys:0", "`kvxtool data show`, 50,000 headers", "real_time", "/command:0"),
             ("kvxtool/keys:0", "`kvxtool data verify`, 50,000 headers", "real_time", "/command:1"),
             ("load_lookup/keys:1", "open + key lookup + close, 100,000 keys in one section", "cpu_time"),
             ("kvxtool/keys:1", "`kvxtool data get`, 100,000 keys in one section", "real_time", "/command:2")]
    for work in works:
        prefix, label, clock = work[0], work[1], work[2]
        suffix = work[3] if len(work) > 3 else ""
        equal = r.ns(f"datafile/duplicates/{prefix}/equal:1{suffix}", clock)
        distinct = r.ns(f"datafile/duplicates/{prefix}/equal:0{suffix}", clock)
        q = ratio(equal, distinct)
        if q is not None:
            worst = q if worst is None else max(worst, q)
        rows.append([label, fmt(equal and equal / 1e6, 2), fmt(distinct and distinct / 1e6, 2), fmt(q, 2)])
    lines.append("### Data files: equal names against distinct ones (CPU time, median)\n")
    lines.append(table(["work", "equal names ms", "distinct names ms", "x"], rows))
    lines.append("")
    lines.append(f"- Goal a file of equal section or key names at most 2x a file of distinct names of the same size: "
                 f"{fmt(worst, 3)}x at worst, " + verdict(None if worst is None else worst <= 2))
    lines.append("")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    lines = []
    ctx = None
    for name in ("md5_bench", "format_peers_bench", "lock_bench"):
        path = os.path.join(out, name + ".json")
        if os.path.exists(path):
            ctx = json.load(open(path)).get("context", {})
            break
    if ctx:
        lines.append(f"Run of {ctx.get('date', '')} on {ctx.get('host_name', '')}: {ctx.get('num_cpus', '')} CPUs at "
                     f"{ctx.get('mhz_per_cpu', '')} MHz, load average {', '.join(f'{x:.2f}' for x in ctx.get('load_avg', []))} "
                     f"at the start of the first program.\n")
    formatter_section(out, lines)
    md5_section(out, lines)
    datafile_section(out, lines)
    trace_section(out, lines)
    lock_section(out, lines)
    list_section(out, lines)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
