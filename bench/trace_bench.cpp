// SPDX-License-Identifier: MIT
// Trace records of about 150 characters appended to a trace file, from one process and from
// two processes at once, and the cost of a call that the level mask filters out.
//
// Modes for system-call counting (bench/run.sh runs them under `strace -c -f`):
//   trace_bench --write=<records>:<processes>   each process appends <records> records
//   trace_bench --masked=<calls>                 <calls> filtered-out calls
//   trace_bench --stress=<processes>:<threads>:<records>:<hogs>
//       every thread of every process appends <records> records of 0 to 2,300 characters to
//       one trace file with a cap that makes about 50 files (it rotates), while <hogs> spin on
//       the CPU; then every file is read back and the records found whole and once are
//       counted. Prints the records lost, torn or doubled, the drops the library counted, and
//       the slowest trace call.
// The difference between a run with N records and a run with 0 gives the calls per record.
//
// Mutual exclusion: on GNU/Linux the benchmark is linked with --wrap for the named-lock
// acquires (by name and by key) and the release, and the wrappers keep a count, in memory
// shared by every process of the run, of holders inside the lock. A holder that finds another
// one inside is counted as an overlap; the two-process benchmark reports that count, the
// locks taken per record, and the records lost or torn.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "kvxrt/base/lock.h"
#include "kvxrt/trace.h"

namespace {

struct Shared {
  std::atomic<int> inside;
  std::atomic<long> overlaps;
  std::atomic<long> acquired;
};

Shared *makeShared() {
  void *page =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED)
    return nullptr;
  return new (page) Shared{};
}

// Created before main, so that every forked writer shares it.
Shared *const gShared = makeShared();

} // namespace

#if KVXRT_BENCH_WRAP_LOCKS
extern "C" int __real_ptmAcquireNamedLock(int32_t *lockId, const char *name, int32_t attempts);
extern "C" int __real_ptmAcquireNamedLockKey(int32_t *lockId, uint32_t key, int32_t attempts);
extern "C" void __real_ptmReleaseNamedLock(int32_t lockId);

namespace {
// One acquire may be made of the other (by name through by key); only the outermost counts.
thread_local int gAcquireDepth = 0;

int countedAcquire(int rc) {
  if (rc == 0 && gAcquireDepth == 0 && gShared != nullptr) {
    gShared->acquired.fetch_add(1, std::memory_order_relaxed);
    if (gShared->inside.fetch_add(1) != 0)
      gShared->overlaps.fetch_add(1);
  }
  return rc;
}
} // namespace

extern "C" int __wrap_ptmAcquireNamedLock(int32_t *lockId, const char *name, int32_t attempts) {
  ++gAcquireDepth;
  int rc = __real_ptmAcquireNamedLock(lockId, name, attempts);
  --gAcquireDepth;
  return countedAcquire(rc);
}

extern "C" int __wrap_ptmAcquireNamedLockKey(int32_t *lockId, uint32_t key, int32_t attempts) {
  ++gAcquireDepth;
  int rc = __real_ptmAcquireNamedLockKey(lockId, key, attempts);
  --gAcquireDepth;
  return countedAcquire(rc);
}

extern "C" void __wrap_ptmReleaseNamedLock(int32_t lockId) {
  if (lockId >= 0 && gShared != nullptr)
    gShared->inside.fetch_sub(1);
  __real_ptmReleaseNamedLock(lockId);
}
#endif

namespace {

const char *const kOperation = "benchTraceWriter";
const char *const kFiller = "the quick brown fox jumps over the lazy dog";

// A temporary directory with one trace file, configured as the trace destination with every
// level on and a size cap that no run reaches (steady state: no rotation).
class TraceFile {
public:
  TraceFile() {
    std::snprintf(dir_, sizeof dir_, "/tmp/kvxbench-trace-%ld-XXXXXX", static_cast<long>(getpid()));
    if (mkdtemp(dir_) == nullptr)
      return;
    std::snprintf(path_, sizeof path_, "%s/trace.log", dir_);
    ptmSetTraceLogMax(INT32_MAX);
    // The level goes up only once the file is set, so the note that setting the file writes
    // about the previous destination (standard error) is filtered out.
    ptmSetTraceLevel(0);
    ok_ = ptmSetUserTraceFile(KTX_NULL, path_) == 0;
    ptmSetTraceLevel(PTM_TRACE_ALL);
  }
  ~TraceFile() {
    ptmSetTraceLevel(0);
    ptmResetTrace();
    unlink(path_);
    rmdir(dir_);
  }
  bool ok() const { return ok_; }
  const char *path() const { return path_; }
  void truncate() const {
    int fd = open(path_, O_WRONLY | O_TRUNC);
    if (fd >= 0)
      close(fd);
  }
  long size() const {
    struct stat info;
    return stat(path_, &info) == 0 ? static_cast<long>(info.st_size) : -1;
  }

private:
  char dir_[96] = {};
  char path_[128] = {};
  bool ok_ = false;
};

void writeRecords(int writer, long count) {
  for (long n = 0; n < count; ++n) {
    ptmTrace(PTM_TRACE_INFO, kOperation, __LINE__, "bench record w%d n%08ld: %s", writer, n,
             kFiller);
  }
}

// Checks the file written by `writers` processes of `perWriter` records each: every record is
// a header line followed by its message line, each writer's records arrive complete and in
// order. Returns the number of records missing or torn.
long checkRecords(const char *path, int writers, long perWriter) {
  FILE *file = std::fopen(path, "r");
  if (file == nullptr)
    return writers * perWriter;
  long next[8] = {};
  long bad = 0;
  char line[4096];
  bool expectMessage = false;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, "Corvane KVX :", 13) == 0) {
      if (expectMessage)
        ++bad;
      expectMessage = true;
      continue;
    }
    int writer = -1;
    long n = -1;
    if (std::sscanf(line, "bench record w%d n%ld:", &writer, &n) == 2 && writer >= 0 &&
        writer < 8) {
      if (!expectMessage || n != next[writer])
        ++bad;
      next[writer] = n + 1;
    }
    expectMessage = false;
  }
  std::fclose(file);
  for (int w = 0; w < writers; ++w)
    bad += perWriter - next[w] > 0 ? perWriter - next[w] : 0;
  return bad;
}

void maskedOut(benchmark::State &state) {
  const int32_t mask = static_cast<int32_t>(state.range(0));
  ptmSetTraceLevel(mask);
  int32_t n = 0;
  for (auto _ : state) {
    ptmTrace(PTM_TRACE_INFO, kOperation, __LINE__, "bench record %d: %s", n, kFiller);
    ++n;
  }
  ptmSetTraceLevel(0);
}

union SemArgument {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

// Floors of one record of the same size, without building it: what the system calls of the
// file append cost alone. Mode 0: write on a descriptor kept open. Mode 1: open, fstat, write,
// close per record. Mode 2: mode 1 inside a bare System V lock cycle made for the record
// (semget creating the set, semop taking it with undo, IPC_RMID), the least a lock that leaves
// nothing behind between records costs.
void fileFloor(benchmark::State &state) {
  const int mode = static_cast<int>(state.range(0));
  TraceFile trace;
  if (!trace.ok()) {
    state.SkipWithError("trace file could not be set");
    return;
  }
  char record[160];
  const int length =
      std::snprintf(record, sizeof record,
                    "Corvane KVX :Dec 12 15:41:33 :Process(402995008) :CFE9D13CD546B17E, "
                    "Line : 170\nbench record w0 n%08d: %s\n",
                    0, kFiller);
  const key_t key = static_cast<key_t>(0x4C000000 | (getpid() & 0xFFFFFF));
  int kept = open(trace.path(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  for (auto _ : state) {
    int id = -1;
    if (mode == 2) {
      id = semget(key, 1, IPC_CREAT | 0666);
      sembuf take = {};
      take.sem_op = 1;
      take.sem_flg = SEM_UNDO | IPC_NOWAIT;
      semop(id, &take, 1);
    }
    if (mode == 0) {
      benchmark::DoNotOptimize(write(kept, record, static_cast<size_t>(length)));
    } else {
      int fd = open(trace.path(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      struct stat info;
      fstat(fd, &info);
      benchmark::DoNotOptimize(write(fd, record, static_cast<size_t>(length)));
      close(fd);
    }
    if (mode == 2) {
      SemArgument unused{};
      semctl(id, 0, IPC_RMID, unused);
    }
  }
  close(kept);
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void oneProcess(benchmark::State &state) {
  TraceFile trace;
  if (!trace.ok()) {
    state.SkipWithError("trace file could not be set");
    return;
  }
  trace.truncate();
  long n = 0;
  for (auto _ : state) {
    ptmTrace(PTM_TRACE_INFO, kOperation, __LINE__, "bench record w%d n%08ld: %s", 0, n++, kFiller);
  }
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  state.counters["bytes_per_record"] =
      static_cast<double>(trace.size()) / static_cast<double>(n > 0 ? n : 1);
  state.counters["lost_or_torn"] = static_cast<double>(checkRecords(trace.path(), 1, n));
}

// Each iteration: a forked writer and this process append `perWriter` records each, at once.
void twoProcesses(benchmark::State &state) {
  const long perWriter = state.range(0);
  TraceFile trace;
  if (!trace.ok() || gShared == nullptr) {
    state.SkipWithError("trace file or shared page could not be set up");
    return;
  }
  gShared->overlaps = 0;
  gShared->acquired = 0;
  long bad = 0;
  long records = 0;
  for (auto _ : state) {
    trace.truncate();
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
      writeRecords(1, perWriter);
      _exit(0);
    }
    writeRecords(0, perWriter);
    int status = 0;
    waitpid(child, &status, 0);
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    state.PauseTiming();
    bad += checkRecords(trace.path(), 2, perWriter);
    records += 2 * perWriter;
    state.ResumeTiming();
  }
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
  state.counters["lost_or_torn"] = static_cast<double>(bad);
#if KVXRT_BENCH_WRAP_LOCKS
  state.counters["lock_overlaps"] = static_cast<double>(gShared->overlaps.load());
  state.counters["locks_per_record"] = static_cast<double>(gShared->acquired.load()) /
                                       static_cast<double>(records > 0 ? records : 1);
#endif
}

// Appenders of one trace file, side by side: kvxrt's trace, and the ways a program could append
// the same records itself (what a user would otherwise write).
enum Appender {
  kKvxrtTrace = 0,     // ptmTrace
  kFlockOpen = 1,      // open, flock, fstat, write, close (the close releases the lock)
  kBareSemRemoved = 2, // System V lock, the set removed by each release; a busy try yields
  kBareSemKept = 3,    // the same with the set kept: a release decrements
};

// One record as the peers write it: the header line and the message, about as long as
// ptmTrace's.
int peerRecord(char *out, size_t size, int writer, long n) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm parts;
  localtime_r(&now.tv_sec, &parts);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%b %d %H:%M:%S", &parts);
  return std::snprintf(out, size,
                       "Corvane KVX :%s :Process(%ld) :%s, Line : %d\n"
                       "bench record w%d n%08ld: %s\n",
                       stamp, static_cast<long>(getpid()), kOperation, __LINE__, writer, n,
                       kFiller);
}

// The bare System V lock of the peers: a set of one semaphore, taken with the undo by a
// wait-for-zero and an increment; a busy try yields the processor and tries again.
class BareSemLock {
public:
  explicit BareSemLock(key_t key, bool removeOnRelease) : key_(key), remove_(removeOnRelease) {}
  void acquire() {
    for (;;) {
      if (id_ < 0) {
        id_ = semget(key_, 1, IPC_CREAT | 0666);
      }
      sembuf ops[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO | IPC_NOWAIT}};
      if (semop(id_, ops, 2) == 0) {
        return;
      }
      if (errno == EINVAL || errno == EIDRM) {
        id_ = -1;
      } else {
        sched_yield();
      }
    }
  }
  void release() {
    if (remove_) {
      SemArgument unused{};
      semctl(id_, 0, IPC_RMID, unused);
      id_ = -1;
    } else {
      sembuf op = {0, -1, SEM_UNDO | IPC_NOWAIT};
      semop(id_, &op, 1);
    }
  }
  // Removes the set of the key, whoever made it.
  void removeSet() {
    const int id = semget(key_, 1, 0);
    SemArgument unused{};
    if (id >= 0) {
      semctl(id, 0, IPC_RMID, unused);
    }
  }

private:
  key_t key_;
  bool remove_;
  int id_ = -1;
};

void peerHolds() {
  if (gShared != nullptr && gShared->inside.fetch_add(1) != 0) {
    gShared->overlaps.fetch_add(1);
  }
}

void peerLeaves() {
  if (gShared != nullptr) {
    gShared->inside.fetch_sub(1);
  }
}

// Appends `count` records as writer `writer` with the appender `kind`.
void appendRecords(Appender kind, const char *path, key_t key, int writer, long count) {
  if (kind == kKvxrtTrace) {
    writeRecords(writer, count);
    return;
  }
  BareSemLock sem(key, kind == kBareSemRemoved);
  char record[256];
  for (long n = 0; n < count; ++n) {
    const int length = peerRecord(record, sizeof record, writer, n);
    if (kind == kFlockOpen) {
      int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      flock(fd, LOCK_EX);
      peerHolds();
      struct stat info;
      fstat(fd, &info);
      benchmark::DoNotOptimize(write(fd, record, static_cast<size_t>(length)));
      peerLeaves();
      close(fd);
      continue;
    }
    sem.acquire();
    peerHolds();
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    struct stat info;
    fstat(fd, &info);
    benchmark::DoNotOptimize(write(fd, record, static_cast<size_t>(length)));
    close(fd);
    peerLeaves();
    sem.release();
  }
}

double childrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Each iteration: `processes` forked writers append 20,000 records in all to one trace file at
// once. Wall time from the first fork to the last exit; CPU time (user and system) of the
// writers per record; every record checked whole and every writer's records complete and in
// order; holders found inside the lock together.
void appenders(benchmark::State &state) {
  const auto kind = static_cast<Appender>(state.range(0));
  const int processes = static_cast<int>(state.range(1));
  const long perWriter = 20000 / processes;
  TraceFile trace;
  if (!trace.ok() || gShared == nullptr) {
    state.SkipWithError("trace file or shared page could not be set up");
    return;
  }
  const key_t key = static_cast<key_t>(0x4D000000 | (getpid() & 0xFFFFFF));
  gShared->overlaps = 0;
  gShared->acquired = 0;
  long bad = 0;
  long records = 0;
  double cpu = 0;
  for (auto _ : state) {
    trace.truncate();
    const double cpuBefore = childrenCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> children;
    for (int w = 0; w < processes; ++w) {
      pid_t child = fork();
      if (child == 0) {
        appendRecords(kind, trace.path(), key, w, perWriter);
        _exit(0);
      }
      children.push_back(child);
    }
    for (pid_t child : children) {
      waitpid(child, nullptr, 0);
    }
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    cpu += childrenCpuSeconds() - cpuBefore;
    state.PauseTiming();
    bad += checkRecords(trace.path(), processes, perWriter);
    records += processes * perWriter;
    state.ResumeTiming();
  }
  BareSemLock(key, true).removeSet();
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
  state.counters["cpu_us_per_record"] = cpu * 1e6 / static_cast<double>(records > 0 ? records : 1);
  state.counters["lost_or_torn"] = static_cast<double>(bad);
  state.counters["lock_overlaps"] = static_cast<double>(gShared->overlaps.load());
}

// --write=<records>:<processes>
int writeMode(const char *option) {
  long records = 0;
  int processes = 0;
  if (std::sscanf(option, "%ld:%d", &records, &processes) != 2 || records < 0 || processes < 1 ||
      processes > 8) {
    std::fprintf(stderr, "usage: --write=<records>:<processes 1..8>\n");
    return 2;
  }
  TraceFile trace;
  if (!trace.ok()) {
    std::fprintf(stderr, "trace file could not be set\n");
    return 1;
  }
  trace.truncate();
  for (int w = 1; w < processes; ++w) {
    if (fork() == 0) {
      writeRecords(w, records);
      _exit(0);
    }
  }
  writeRecords(0, records);
  for (int w = 1; w < processes; ++w)
    wait(nullptr);
  // The records are not read back here: reading would add its own system calls to the count.
  std::printf("wrote %ld records in %d processes, %ld bytes", records * processes, processes,
              trace.size());
#if KVXRT_BENCH_WRAP_LOCKS
  std::printf(", %ld lock overlaps", gShared != nullptr ? gShared->overlaps.load() : -1L);
#endif
  std::printf("\n");
  return 0;
}

// --masked=<calls>
int maskedMode(const char *option) {
  long calls = std::atol(option);
  ptmSetTraceLevel(0);
  for (long n = 0; n < calls; ++n) {
    ptmTrace(PTM_TRACE_INFO, kOperation, static_cast<int32_t>(n), "bench record %ld: %s", n,
             kFiller);
  }
  std::printf("%ld filtered-out calls\n", calls);
  return 0;
}

// Counted drops where the library counts them (weak: the mode also builds against a library
// without the count, and then reports what the files show).
extern "C" __attribute__((weak)) uint64_t ptmTraceDroppedCount(void);

struct StressShared {
  std::atomic<long long> slowestNs;
  std::atomic<long long> dropped;
};

long long monotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Counts the records of the stress run found whole in the files of dir, and how many were
// found more than once or torn.
void countStressRecords(const char *dir, int writers, int records, long &whole, long &bad) {
  std::vector<unsigned char> seen(static_cast<size_t>(writers) * static_cast<size_t>(records));
  whole = 0;
  bad = 0;
  DIR *listing = opendir(dir);
  if (listing == nullptr) {
    return;
  }
  while (dirent *entry = readdir(listing)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    std::string path = std::string(dir) + "/" + entry->d_name;
    FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
      continue;
    }
    std::string text;
    char chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
      text.append(chunk, got);
    }
    std::fclose(file);
    const std::string label = "Corvane KVX :";
    size_t start = text.find(label);
    while (start != std::string::npos) {
      size_t next = text.find(label, start + 1);
      std::string one =
          text.substr(start, next == std::string::npos ? std::string::npos : next - start);
      start = next;
      size_t at = one.find("\nS");
      int writer = -1;
      int n = -1;
      int length = -1;
      int consumed = 0;
      if (at == std::string::npos ||
          std::sscanf(one.c_str() + at + 1, "S%d-%d:%d:%n", &writer, &n, &length, &consumed) != 3 ||
          writer < 0 || writer >= writers || n < 0 || n >= records) {
        ++bad;
        continue;
      }
      const size_t body = at + 1 + static_cast<size_t>(consumed);
      if (one.size() != body + static_cast<size_t>(length) + 5 ||
          one.compare(body + static_cast<size_t>(length), 5, ":END\n") != 0) {
        ++bad;
        continue;
      }
      unsigned char &mark =
          seen[static_cast<size_t>(writer) * static_cast<size_t>(records) + static_cast<size_t>(n)];
      if (mark != 0) {
        ++bad;
      } else {
        mark = 1;
        ++whole;
      }
    }
  }
  closedir(listing);
}

// --stress=<processes>:<threads>:<records>:<hogs>
int stressMode(const char *option) {
  int processes = 0;
  int threads = 0;
  int records = 0;
  int hogs = 0;
  if (std::sscanf(option, "%d:%d:%d:%d", &processes, &threads, &records, &hogs) != 4 ||
      processes < 1 || threads < 1 || records < 0 || hogs < 0 || processes * threads > 256) {
    std::fprintf(stderr, "usage: --stress=<processes>:<threads>:<records>:<hogs>\n");
    return 2;
  }
  char dir[96];
  std::snprintf(dir, sizeof dir, "/tmp/kvxbench-stress-%ld-XXXXXX", static_cast<long>(getpid()));
  if (mkdtemp(dir) == nullptr) {
    return 1;
  }
  char path[160];
  std::snprintf(path, sizeof path, "%s/trace.log", dir);
  ptmSetTraceLevel(0);
  if (ptmSetUserTraceFile(KTX_NULL, path) != 0) {
    return 1;
  }
  // About 50 files for the run, far from the 100 numbered names that would start overwriting.
  const long long expected = static_cast<long long>(processes) * threads * records * 1220;
  ptmSetTraceLogMax(static_cast<int32_t>(expected / 50 > 200000 ? expected / 50 : 200000));
  ptmSetTraceLevel(PTM_TRACE_ALL);
  void *page = mmap(nullptr, sizeof(StressShared), PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    return 1;
  }
  auto *shared = new (page) StressShared{};
  std::vector<pid_t> hogPids;
  for (int h = 0; h < hogs; ++h) {
    pid_t pid = fork();
    if (pid == 0) {
      std::atomic<unsigned long> spin{0};
      for (;;) {
        spin.fetch_add(1, std::memory_order_relaxed);
      }
    }
    hogPids.push_back(pid);
  }
  const long long start = monotonicNs();
  std::vector<pid_t> writers;
  for (int p = 0; p < processes; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      const uint64_t droppedBefore = ptmTraceDroppedCount != nullptr ? ptmTraceDroppedCount() : 0;
      std::vector<std::thread> team;
      for (int t = 0; t < threads; ++t) {
        team.emplace_back([=] {
          const int writer = p * threads + t;
          std::string fill(2300, static_cast<char>('a' + writer % 26));
          unsigned state = 12345u + static_cast<unsigned>(writer) * 7919u;
          long long slowest = 0;
          for (int n = 0; n < records; ++n) {
            state = state * 1103515245u + 12345u;
            const int length = static_cast<int>((state >> 8) % 2301u);
            const long long before = monotonicNs();
            ptmTrace(PTM_TRACE_INFO, kOperation, n, "S%d-%d:%d:%.*s:END", writer, n, length, length,
                     fill.c_str());
            const long long took = monotonicNs() - before;
            slowest = took > slowest ? took : slowest;
          }
          long long most = shared->slowestNs.load();
          while (slowest > most && !shared->slowestNs.compare_exchange_weak(most, slowest)) {
          }
        });
      }
      for (std::thread &member : team) {
        member.join();
      }
      if (ptmTraceDroppedCount != nullptr) {
        shared->dropped.fetch_add(static_cast<long long>(ptmTraceDroppedCount() - droppedBefore));
      }
      _exit(0);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    waitpid(pid, nullptr, 0);
  }
  const double seconds = static_cast<double>(monotonicNs() - start) / 1e9;
  for (pid_t pid : hogPids) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  long whole = 0;
  long bad = 0;
  const int total = processes * threads;
  countStressRecords(dir, total, records, whole, bad);
  const long written = static_cast<long>(total) * records;
  std::printf(
      "stress: %d processes x %d threads x %d records, %d CPU hogs: %.2f s, %.0f records/s; "
      "lost %ld, torn or doubled %ld, counted drops %s%lld, slowest call %.1f ms\n",
      processes, threads, records, hogs, seconds, static_cast<double>(written) / seconds,
      written - whole, bad, ptmTraceDroppedCount != nullptr ? "" : "n/a ",
      ptmTraceDroppedCount != nullptr ? shared->dropped.load() : 0LL,
      static_cast<double>(shared->slowestNs.load()) / 1e6);
  ptmSetTraceLevel(0);
  ptmResetTrace();
  if (DIR *listing = opendir(dir)) {
    while (dirent *entry = readdir(listing)) {
      if (entry->d_name[0] != '.') {
        unlink((std::string(dir) + "/" + entry->d_name).c_str());
      }
    }
    closedir(listing);
  }
  rmdir(dir);
  munmap(page, sizeof(StressShared));
  return 0;
}

} // namespace

BENCHMARK(maskedOut)->Name("trace/masked_out/mask")->Arg(0)->Arg(PTM_TRACE_ERROR);
BENCHMARK(oneProcess)->Name("trace/file_1_process")->UseRealTime();
BENCHMARK(fileFloor)->Name("trace/floor/mode")->Arg(0)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(twoProcesses)->Name("trace/file_2_processes")->Arg(5000)->UseManualTime();
BENCHMARK(appenders)
    ->Name("trace/appenders")
    ->ArgNames({"kind", "processes"}) // kinds: see Appender
    ->ArgsProduct({{kKvxrtTrace, kFlockOpen, kBareSemRemoved, kBareSemKept}, {1, 2, 8}})
    ->Iterations(1)
    ->UseManualTime();

int main(int argc, char **argv) {
  for (int a = 1; a < argc; ++a) {
    if (std::strncmp(argv[a], "--write=", 8) == 0)
      return writeMode(argv[a] + 8);
    if (std::strncmp(argv[a], "--masked=", 9) == 0)
      return maskedMode(argv[a] + 9);
    if (std::strncmp(argv[a], "--stress=", 9) == 0)
      return stressMode(argv[a] + 9);
  }
  return runRegisteredBenchmarks(argc, argv);
}
