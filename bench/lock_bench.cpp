// One acquire + release of an uncontended named lock, beside the other ways one process can
// lock out another: flock on an open descriptor, a POSIX named semaphore, and the bare System
// V cycle the named lock is built on (create the set, take it with undo, remove it).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kvxrt/platform/lock.h"

namespace {

// Names and keys carry the process id, so two runs on one machine never share a lock.
const char *lockName() {
  static char name[64];
  std::snprintf(name, sizeof name, "KVXBENCH_LOCK_%ld", static_cast<long>(getpid()));
  return name;
}

void namedLock(benchmark::State &state) {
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
void nameToKey(benchmark::State &state) {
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

void flockOpenDescriptor(benchmark::State &state) {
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
void posixNamedSemaphore(benchmark::State &state) {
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
void posixNamedSemaphoreOpenEachTime(benchmark::State &state) {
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

} // namespace

BENCHMARK(namedLock)->Name("lock/kvxrt_named");
BENCHMARK(bareSemCycle<false>)->Name("lock/bare_semget_semop_rmid");
BENCHMARK(bareSemCycle<true>)->Name("lock/bare_cycle_with_idle_check");
BENCHMARK(flockOpenDescriptor)->Name("lock/flock_open_fd");
BENCHMARK(posixNamedSemaphore)->Name("lock/posix_sem_open_once");
BENCHMARK(posixNamedSemaphoreOpenEachTime)->Name("lock/posix_sem_open_each");
BENCHMARK(nameToKey)->Name("lock/kvxrt_name_to_key");
