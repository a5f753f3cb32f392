// SPDX-License-Identifier: MIT
// One acquire + release of an uncontended named lock, beside the other ways one process can
// lock out another: flock on an open descriptor, a POSIX named semaphore, and the bare System
// V cycle the named lock is built on (create the set, take it with undo, remove it).
// Contended, between processes, beside flock and a process-shared mutex: the hand-over time
// from one process's release to the entry of the process waiting for it (ping-pong), and the
// longest and mean wait of 8 processes taking the lock in turn.
//
// Built twice: lock_bench with the library's lock, and lock_polling_bench with the lock's
// polling wait (systems without a timed semaphore operation), which runs the contended cases
// of the named lock only.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <new>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kvxrt/base/lock.h"
#include "kvxrt/trace.h"

namespace {

// Names and keys carry the process id, so two runs on one machine never share a lock.
const char *lockName() {
  static char name[64];
  std::snprintf(name, sizeof name, "KVXBENCH_LOCK_%ld", static_cast<long>(getpid()));
  return name;
}

[[maybe_unused]] void namedLock(benchmark::State &state) {
  const char *name = lockName();
  for (auto _ : state) {
    int32_t id = -1;
    if (ptmAcquireNamedLock(&id, name, 0) != 0) {
      state.SkipWithError("ptmAcquireNamedLock failed");
      break;
    }
    ptmReleaseNamedLock(id);
  }
}

// What the named lock adds in user space before its first system call: the key derivation.
[[maybe_unused]] void nameToKey(benchmark::State &state) {
  const char *name = lockName();
  uint32_t key = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ptmNameToKey(name, &key));
    benchmark::DoNotOptimize(key);
  }
}

union SemArgument {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

// The floor of a System V lock that leaves nothing behind when idle: get (creating) the set,
// take it with the undo adjustment, remove it. With idleCheck, the check a shared lock makes
// before removing its set comes first: the value and the two waiter counts, one semctl each.
// Keys above 2^24 stay clear of the named lock's.
template <bool idleCheck> void bareSemCycle(benchmark::State &state) {
  const key_t key =
      static_cast<key_t>((idleCheck ? 0x4D000000 : 0x4B000000) | (getpid() & 0xFFFFFF));
  for (auto _ : state) {
    int id = semget(key, 1, IPC_CREAT | 0666);
    sembuf take = {};
    take.sem_op = 1;
    take.sem_flg = SEM_UNDO | IPC_NOWAIT;
    if (id < 0 || semop(id, &take, 1) != 0) {
      state.SkipWithError("semget/semop failed");
      break;
    }
    SemArgument unused{};
    if (idleCheck) {
      benchmark::DoNotOptimize(semctl(id, 0, GETVAL, unused));
      benchmark::DoNotOptimize(semctl(id, 0, GETNCNT, unused));
      benchmark::DoNotOptimize(semctl(id, 0, GETZCNT, unused));
    }
    semctl(id, 0, IPC_RMID, unused);
  }
}

[[maybe_unused]] void flockOpenDescriptor(benchmark::State &state) {
  char path[] = "/tmp/kvxbench-flock-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("mkstemp failed");
    return;
  }
  for (auto _ : state) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      state.SkipWithError("flock failed");
      break;
    }
    flock(fd, LOCK_UN);
  }
  close(fd);
  unlink(path);
}

// A named semaphore opened once, as a client keeps it: trywait + post.
[[maybe_unused]] void posixNamedSemaphore(benchmark::State &state) {
  char name[64];
  std::snprintf(name, sizeof name, "/kvxbench-sem-%ld", static_cast<long>(getpid()));
  sem_t *sem = sem_open(name, O_CREAT, 0666, 1);
  if (sem == SEM_FAILED) {
    state.SkipWithError("sem_open failed");
    return;
  }
  for (auto _ : state) {
    if (sem_trywait(sem) != 0) {
      state.SkipWithError("sem_trywait failed");
      break;
    }
    sem_post(sem);
  }
  sem_close(sem);
  sem_unlink(name);
}

// The same semaphore looked up by name on every cycle, as the named lock is.
[[maybe_unused]] void posixNamedSemaphoreOpenEachTime(benchmark::State &state) {
  char name[64];
  std::snprintf(name, sizeof name, "/kvxbench-sem2-%ld", static_cast<long>(getpid()));
  for (auto _ : state) {
    sem_t *sem = sem_open(name, O_CREAT, 0666, 1);
    if (sem == SEM_FAILED || sem_trywait(sem) != 0) {
      state.SkipWithError("sem_open/sem_trywait failed");
      break;
    }
    sem_post(sem);
    sem_close(sem);
  }
  sem_unlink(name);
}

// ---- Contended, between processes ---------------------------------------------------------

long long nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void spinNs(long long ns) {
  const long long end = nowNs() + ns;
  while (nowNs() < end) {
  }
}

void sleepNs(long ns) {
  timespec t{0, ns};
  while (nanosleep(&t, &t) == -1 && errno == EINTR) {
  }
}

constexpr int kMaxRounds = 4096;
constexpr int kContenders = 8;

// Memory shared by the processes of one contended case.
struct Contended {
  pthread_mutex_t mutex;
  std::atomic<int> ready;
  std::atomic<int> waiting; // round + 1 announced by the waiter of the round
  std::atomic<long long> releasedAt;
  std::atomic<long long> handover[kMaxRounds]; // ns, 0 until measured
  std::atomic<long long> maxWait;
  std::atomic<long long> sumWait;
  std::atomic<long> waits;
};

Contended *makeContended() {
  void *page =
      mmap(nullptr, sizeof(Contended), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    return nullptr;
  }
  auto *shared = new (page) Contended{};
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(&shared->mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return shared;
}

void freeContended(Contended *shared) {
  pthread_mutex_destroy(&shared->mutex);
  munmap(shared, sizeof(Contended));
}

// kKvxrtTraceFile: the lock of a trace file, as the trace writer takes it (ptmLockTraceFile,
// with its own bound of attempts), for a trace file set before the processes are forked.
enum LockKind { kKvxrtNamed = 0, kFlock = 1, kSharedMutex = 2, kKvxrtTraceFile = 3 };

// One process's handle on the lock of a contended case; made after the fork (flock locks
// belong to the open file, which each process opens for itself).
class ProcessLockHandle {
public:
  ProcessLockHandle(LockKind kind, Contended *shared, const char *path, const char *name)
      : kind_(kind), shared_(shared), name_(name) {
    if (kind_ == kFlock) {
      fd_ = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
  }
  ~ProcessLockHandle() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  ProcessLockHandle(const ProcessLockHandle &) = delete;
  ProcessLockHandle &operator=(const ProcessLockHandle &) = delete;
  bool acquire() {
    switch (kind_) {
    case kKvxrtNamed:
      return ptmAcquireNamedLock(&id_, name_, 60000) == 0;
    case kKvxrtTraceFile:
      return ptmLockTraceFile(&id_) == 0;
    case kFlock:
      return flock(fd_, LOCK_EX) == 0;
    case kSharedMutex:
      return pthread_mutex_lock(&shared_->mutex) == 0;
    }
    return false;
  }
  void release() {
    switch (kind_) {
    case kKvxrtNamed:
      ptmReleaseNamedLock(id_);
      break;
    case kKvxrtTraceFile:
      ptmUnlockTraceFile(id_);
      break;
    case kFlock:
      flock(fd_, LOCK_UN);
      break;
    case kSharedMutex:
      pthread_mutex_unlock(&shared_->mutex);
      break;
    }
  }

private:
  LockKind kind_;
  Contended *shared_;
  const char *name_;
  int fd_ = -1;
  int32_t id_ = -1;
};

struct ContendedSetup {
  char path[64];
  char name[64];
  ContendedSetup(const char *tag) {
    std::snprintf(path, sizeof path, "/tmp/kvxbench-%s-%ld", tag, static_cast<long>(getpid()));
    std::snprintf(name, sizeof name, "KVXBENCH_%s_%ld", tag, static_cast<long>(getpid()));
  }
  ~ContendedSetup() { unlink(path); }
};

// Round r of the ping-pong: process r % 2 holds the lock; the other announces that it waits
// and asks for it; the holder lets it settle in its wait, notes the time and releases; the
// waiter notes how long after the release it entered. Then the roles swap.
void pingPongRounds(int self, int rounds, ProcessLockHandle &lock, Contended *shared) {
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == self) {
      while (shared->waiting.load() != r + 1) {
        sched_yield();
      }
      sleepNs(300000); // the waiter is queued (or polling) by now
      shared->releasedAt.store(nowNs());
      lock.release();
      // Locks that do not hand over (flock, a mutex) would let this process take the lock
      // straight back: the next round starts once the waiter is in.
      while (shared->handover[r].load() == 0) {
        sched_yield();
      }
    } else {
      shared->waiting.store(r + 1);
      lock.acquire();
      const long long latency = nowNs() - shared->releasedAt.load();
      shared->handover[r].store(latency > 0 ? latency : 1);
    }
  }
  if (rounds % 2 == self) {
    lock.release(); // the last round's waiter holds the lock at the end
  }
}

void pingPong(benchmark::State &state) {
  const auto kind = static_cast<LockKind>(state.range(0));
  const int rounds = static_cast<int>(state.max_iterations);
  Contended *shared = makeContended();
  if (shared == nullptr || rounds > kMaxRounds) {
    state.SkipWithError("shared page or rounds");
    return;
  }
  ContendedSetup setup("pingpong");
  pid_t child = fork();
  if (child == 0) {
    ProcessLockHandle lock(kind, shared, setup.path, setup.name);
    while (shared->ready.load() == 0) {
      sched_yield();
    }
    pingPongRounds(1, rounds, lock, shared);
    _exit(0);
  }
  ProcessLockHandle lock(kind, shared, setup.path, setup.name);
  lock.acquire();
  shared->ready.store(1);
  // This process runs its side of each round as the benchmark's iteration; a round it hands
  // over is measured by the child, and its time is taken from there.
  long long longest = 0;
  int r = 0;
  for (auto _ : state) {
    if (r % 2 == 0) {
      while (shared->waiting.load() != r + 1) {
        sched_yield();
      }
      sleepNs(300000);
      shared->releasedAt.store(nowNs());
      lock.release();
      while (shared->handover[r].load() == 0) {
        sched_yield();
      }
    } else {
      shared->waiting.store(r + 1);
      lock.acquire();
      const long long latency = nowNs() - shared->releasedAt.load();
      shared->handover[r].store(latency > 0 ? latency : 1);
    }
    const long long ns = shared->handover[r].load();
    longest = ns > longest ? ns : longest;
    state.SetIterationTime(static_cast<double>(ns) / 1e9);
    ++r;
  }
  if (r % 2 == 0) {
    lock.release();
  }
  waitpid(child, nullptr, 0);
  state.counters["longest_handover_us"] = static_cast<double>(longest) / 1000.0;
  freeContended(shared);
}

// Each of 8 processes takes the lock `perProcess` times: asks, waits, holds it 20 us, releases,
// works 20 us. The wait of every acquisition is kept.
void contenders(benchmark::State &state) {
  const auto kind = static_cast<LockKind>(state.range(0));
  const int perProcess = static_cast<int>(state.range(1));
  ContendedSetup setup("contend");
  if (kind == kKvxrtTraceFile) {
    // Level 0: the file's lock is taken, no record is written.
    ptmSetTraceLevel(0);
    if (ptmSetUserTraceFile(KTX_NULL, setup.path) != 0) {
      state.SkipWithError("trace file could not be set");
      return;
    }
  }
  for (auto _ : state) {
    Contended *shared = makeContended();
    if (shared == nullptr) {
      state.SkipWithError("shared page");
      return;
    }
    const long long start = nowNs();
    pid_t children[kContenders];
    for (int p = 0; p < kContenders; ++p) {
      children[p] = fork();
      if (children[p] == 0) {
        ProcessLockHandle lock(kind, shared, setup.path, setup.name);
        shared->ready.fetch_add(1);
        while (shared->ready.load() < kContenders) {
          sched_yield();
        }
        for (int n = 0; n < perProcess; ++n) {
          const long long asked = nowNs();
          if (!lock.acquire()) {
            _exit(1);
          }
          const long long waited = nowNs() - asked;
          spinNs(20000);
          lock.release();
          long long most = shared->maxWait.load();
          while (waited > most && !shared->maxWait.compare_exchange_weak(most, waited)) {
          }
          shared->sumWait.fetch_add(waited);
          shared->waits.fetch_add(1);
          spinNs(20000);
        }
        _exit(0);
      }
    }
    for (pid_t child : children) {
      waitpid(child, nullptr, 0);
    }
    state.SetIterationTime(static_cast<double>(nowNs() - start) / 1e9);
    state.counters["longest_wait_ms"] = static_cast<double>(shared->maxWait.load()) / 1e6;
    state.counters["mean_wait_us"] =
        static_cast<double>(shared->sumWait.load()) /
        static_cast<double>(shared->waits.load() > 0 ? shared->waits.load() : 1) / 1000.0;
    freeContended(shared);
  }
  if (kind == kKvxrtTraceFile) {
    ptmResetTrace();
  }
}

} // namespace

#if KVXRT_BENCH_POLLING
BENCHMARK(pingPong)
    ->Name("lock/handover_2_processes")
    ->ArgName("kind")
    ->Arg(kKvxrtNamed)
    ->Iterations(400)
    ->UseManualTime();
BENCHMARK(contenders)
    ->Name("lock/contended_8_processes")
    ->ArgNames({"kind", "each"})
    ->Args({kKvxrtNamed, 200})
    ->Args({kKvxrtTraceFile, 200})
    ->Iterations(1)
    ->UseManualTime();
#else
BENCHMARK(pingPong)
    ->Name("lock/handover_2_processes")
    ->ArgName("kind") // 0 kvxrt named lock, 1 flock, 2 process-shared mutex
    ->Arg(kKvxrtNamed)
    ->Arg(kFlock)
    ->Arg(kSharedMutex)
    ->Iterations(400)
    ->UseManualTime();
BENCHMARK(contenders)
    ->Name("lock/contended_8_processes")
    ->ArgNames({"kind", "each"})
    ->Args({kKvxrtNamed, 200})
    ->Args({kKvxrtTraceFile, 200})
    ->Args({kFlock, 200})
    ->Args({kSharedMutex, 200})
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(namedLock)->Name("lock/kvxrt_named");
BENCHMARK(bareSemCycle<false>)->Name("lock/bare_semget_semop_rmid");
BENCHMARK(bareSemCycle<true>)->Name("lock/bare_cycle_with_idle_check");
BENCHMARK(flockOpenDescriptor)->Name("lock/flock_open_fd");
BENCHMARK(posixNamedSemaphore)->Name("lock/posix_sem_open_once");
BENCHMARK(posixNamedSemaphoreOpenEachTime)->Name("lock/posix_sem_open_each");
BENCHMARK(nameToKey)->Name("lock/kvxrt_name_to_key");
#endif
