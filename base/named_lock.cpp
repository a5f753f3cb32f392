// SPDX-License-Identifier: MIT
// Named inter-process locks on System V semaphores, and the lock names of files.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/features.h"
#include "base/lock_holder.h"
#include "base/named_lock.h"
#include "base/wrapper.h"
#include "kvxrt/base/lock.h"
#include "kvxrt/base/md5.h"

#ifndef PATH_MAX
#define PATH_MAX 1024
#endif

// Waiting for a busy lock queues in the kernel with a time-out where the system has a timed
// semaphore operation (KVXRT_HAVE_SEMTIMEDOP); elsewhere the waiter polls until the same
// deadline, counted in the set's second semaphore while it waits (see waitPolling).

namespace {

// semctl's fourth argument. Some systems declare it in <sys/sem.h>; Linux leaves it to the
// caller. A private name avoids clashing with a system declaration.
union SemArgument {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

constexpr std::array<char, 64> kNameAlphabet = {
    '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F',
    'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V',
    'W', 'X', 'Y', 'Z', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l',
    'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z', '-', '_'};

constexpr char kLockNamePrefix[] = "QWRB";
constexpr char kLockNameSuffix[] = ".lck";
constexpr int32_t kPathBufferSize = 257;
constexpr size_t kMaxWorkingDirectory = 256;
constexpr int kSemaphorePermissions = 0666;
constexpr long kAttemptSleepNanoseconds = 1000000;

bool setVanished(int error) {
  return error == EINVAL || error == EIDRM;
}

// The semaphores of a lock's set.
// - 0, the lock itself: 0 free, 1 held.
// - 1, the count of the processes waiting for it (see WaiterCount): the release keeps the set
//   while anyone is counted, since a waiter that sleeps on the doorbell or polls is queued
//   for nothing the kernel counts on the lock.
// - 2, where waiters sleep in the kernel, the doorbell: a waiter sleeps until it can take 1
//   from it, and a release with waiters counted adds 1 (when none is left unused), so that
//   each release wakes one sleeper, not all of them (see waitForLock).
// - 3, where waiters sleep in the kernel, the count of those queued for the lock itself,
//   which a release hands the lock: while anyone is counted there, the release rings no
//   doorbell.
// Semaphores 1 to 3 change with the undo adjustment only, each change undone by its own
// opposite, so that they count only live processes. Sets with fewer semaphores (made by hand
// or by another build) are used as they are, without what they lack.
constexpr unsigned short kWaitersSemaphore = 1;
constexpr unsigned short kDoorbellSemaphore = 2;
constexpr unsigned short kQueuedSemaphore = 3;
#if KVXRT_HAVE_SEMTIMEDOP
constexpr int kSetSemaphores = 4;
#else
constexpr int kSetSemaphores = 2;
#endif

// Where waiters poll (no timed semaphore operation), a newcomer leaves a free lock to the
// counted waiters, which would otherwise lose it to whoever tries between their pauses (see
// tryAcquire). Waiters that sleep in the kernel need no such rule: a waiter that has lost the
// lock once is handed it by a release (see waitForLock).
#if KVXRT_HAVE_SEMTIMEDOP
constexpr bool kNewcomersDefer = false;
#else
constexpr bool kNewcomersDefer = true;
#endif

int obtainSet(key_t key) {
  int id = semget(key, kSetSemaphores, IPC_CREAT | kSemaphorePermissions);
  for (int fewer = kSetSemaphores - 1; id < 0 && errno == EINVAL && fewer >= 1; --fewer) {
    // An existing set of fewer semaphores: used as it is.
    id = semget(key, fewer, IPC_CREAT | kSemaphorePermissions);
  }
  return id;
}

// Wait-for-zero and increment as one atomic operation (the first two of ops); the increment
// is undone by the system if the process dies holding the lock.
void acquireOps(sembuf *ops, short waitFlag) {
  ops[0] = sembuf{};
  ops[0].sem_num = 0;
  ops[0].sem_op = 0;
  ops[0].sem_flg = waitFlag;
  ops[1] = sembuf{};
  ops[1].sem_num = 0;
  ops[1].sem_op = 1;
  ops[1].sem_flg = static_cast<short>(SEM_UNDO | waitFlag);
}

sembuf waitersOp(short change) {
  sembuf op{};
  op.sem_num = kWaitersSemaphore;
  op.sem_op = change;
  op.sem_flg = static_cast<short>(IPC_NOWAIT | (change != 0 ? SEM_UNDO : 0));
  return op;
}

int semaphoreQuery(int id, int command, int semaphore = 0);

// Where waiters poll, the count of waiters defers a newcomer only while a waiter may stand
// behind it. A polling waiter that runs tries every pause (under a millisecond) and so takes a
// free lock at once; a lock that stays free, with waiters counted and no operation on its set
// for this long, has none behind the count: a waiter stopped (SIGSTOP) or a count raised by hand
// without the undo, by a process of any user, gone or not. The system keeps the time of a set's
// last operation in whole seconds, so the count is judged no live waiter's after 2 to 3 s.
constexpr time_t kStaleWaitersSeconds = 3;

// The set this thread took past a count of waiters found stale, and that count: its release
// removes the set unless more waiters came meanwhile, as it removes a set with none counted.
thread_local int takenPastStaleCount = -1;
thread_local int staleWaiters = 0;

// Whether the waiters counted in set id (a free lock) are a count that no waiter stands behind:
// no operation on the set for kStaleWaitersSeconds. A clock set back counts as stale, which
// costs at most a newcomer's place ahead of a waiter.
bool waitersStale(int id) {
  semid_ds info{};
  SemArgument argument{};
  argument.buf = &info;
  if (semctl(id, 0, IPC_STAT, argument) != 0) {
    return false;
  }
  const time_t idle = std::time(nullptr) - info.sem_otime;
  return idle >= kStaleWaitersSeconds || idle < 0;
}

// The newcomer's try that found a free lock with waiters counted: it takes the lock when the
// count is stale (see waitersStale), remembering the count for the release. False with errno
// (EAGAIN when the lock is busy or left to live waiters).
bool tryPastStaleWaiters(int id, sembuf *ops) {
  // A failed query leaves its errno: the set vanished, or cannot be read.
  const int value = semaphoreQuery(id, GETVAL);
  if (value < 0) {
    return false;
  }
  const int counted = value == 0 ? semaphoreQuery(id, GETVAL, kWaitersSemaphore) : 0;
  if (counted < 0) {
    return false;
  }
  if (value != 0 || counted == 0 || !waitersStale(id)) {
    errno = EAGAIN;
    return false;
  }
  if (semop(id, ops, 2) != 0) {
    return false;
  }
  takenPastStaleCount = id;
  staleWaiters = counted;
  return true;
}

bool tryAcquire(int id) {
  sembuf ops[3];
  acquireOps(ops, IPC_NOWAIT);
  if (kNewcomersDefer) {
    // Where waiters poll, a newcomer takes a free lock only when nobody waits for it: it
    // waits behind them instead, unless no live waiter stands behind the count. EFBIG: a set
    // without the count.
    //
    // First a look that changes nothing and carries no undo: an operation with the undo gives
    // the process an undo record of the set, and the system counts the exit of a process with
    // such a record as an operation on the set. Single tries that failed would then keep
    // renewing the time that tells a stale count of waiters (see waitersStale).
    sembuf look[2] = {ops[0], waitersOp(0)};
    if (semop(id, look, 2) != 0) {
      if (errno == EAGAIN) {
        return tryPastStaleWaiters(id, ops);
      }
      return errno == EFBIG && semop(id, ops, 2) == 0;
    }
    ops[2] = waitersOp(0);
    if (semop(id, ops, 3) == 0) {
      return true;
    }
    if (errno == EAGAIN) {
      return tryPastStaleWaiters(id, ops);
    }
    if (errno != EFBIG) {
      return false;
    }
  }
  return semop(id, ops, 2) == 0;
}

// The set that last succeeded for this thread: a release of exactly that set knows it holds the
// lock and spares the read of the value.
thread_local int heldByThisThread = -1;

enum class Attempt { held, busy, noSet };

// Another try after the set was found gone: obtain it again by its key (the lock is free when
// its set does not exist) and try once more.
Attempt reobtain(int32_t *lockId, key_t key) {
  int id = obtainSet(key);
  if (id < 0) {
    return Attempt::noSet;
  }
  *lockId = id;
  return tryAcquire(id) ? Attempt::held : Attempt::busy;
}

// One try. A set removed by another process's release is obtained again by its key and tried
// once more.
Attempt attemptOnce(int32_t *lockId, key_t key) {
  if (tryAcquire(*lockId)) {
    return Attempt::held;
  }
  if (!setVanished(errno)) {
    return Attempt::busy;
  }
  return reobtain(lockId, key);
}

// Whether the process number that the system reports for a set's last operation (GETPID) is
// that process's number in the caller's PID namespace, so that "no process of that number"
// proves it gone. Linux translates it since 4.17 and reports 0 for a process the caller cannot
// see (one of a parent or sibling namespace, when containers share the IPC namespace but not
// the PID namespace); before 4.17 it reported the number as the operating process saw it in
// its own namespace, which names another process, or none, here. Where process numbers are
// machine-wide (macOS) they are ours. Elsewhere the answer is not known, and no holder is
// ever proved gone.
bool lastOperatorNumbersAreOurs() {
#if KVXRT_HAVE_PID_NAMESPACES
  static std::atomic<int> known{-1};
  int answer = known.load(std::memory_order_relaxed);
  if (answer < 0) {
    utsname system{};
    unsigned major = 0;
    unsigned minor = 0;
    answer = uname(&system) == 0 && std::sscanf(system.release, "%u.%u", &major, &minor) == 2 &&
                     (major > 4 || (major == 4 && minor >= 17))
                 ? 1
                 : 0;
    known.store(answer, std::memory_order_relaxed);
  }
  return answer == 1;
#elif KVXRT_HAVE_SYSTEM_WIDE_PIDS
  return true;
#else
  return false;
#endif
}

// 1 when the set is held and the process of its last operation is provably gone, 0 when free
// or when that process may live, -1 when the set cannot be read.
//
// What it tells, and what it does not. The process of the last operation is gone when its
// number, as the system reports it in the caller's namespace, names no process there (ESRCH).
// A number of 0 means the process lives where the caller cannot see it (another PID
// namespace): not gone. A number that names a process, of any user, is alive. But the last
// operator is not necessarily the holder: any user may operate a set of permissions 0666, and
// one who adds 1 and takes it off again without the undo, then exits, leaves a live holder's
// set looking like one raised by hand by a process that is gone. No state of the set can tell
// the two apart, so the answer is never taken for the holder's death: acquirers do not take a
// set over on it (a holder that dies gives its lock back through its undo in any case), and
// kvxtool says "last operated by a process that is gone".
int holderGone(int id) {
  const int value = semaphoreQuery(id, GETVAL);
  if (value <= 0) {
    return value < 0 ? -1 : 0;
  }
  const int pid = semaphoreQuery(id, GETPID);
  if (pid < 0) {
    return -1;
  }
  if (pid == 0 || pid == getpid() || !lastOperatorNumbersAreOurs()) {
    return 0;
  }
  if (kill(pid, 0) == 0 || errno != ESRCH) {
    return 0; // alive (EPERM: alive, of another user)
  }
  // Read again: a live process may have released and taken the lock meanwhile.
  return semaphoreQuery(id, GETVAL) > 0 && semaphoreQuery(id, GETPID) == pid ? 1 : 0;
}

int64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A waiter's place among the waiters of a set: counted in the set's second semaphore while it
// waits. The count carries an undo adjustment, so a waiter that dies leaves it.
class WaiterCount {
public:
  // Counts the caller among the waiters of set id, once per set; a set without the count
  // (EFBIG) is not tried again.
  void joinOnce(int id) {
    if (joined_ == id) {
      return;
    }
    joined_ = id;
    sembuf op = waitersOp(1);
    counted_ = semop(id, &op, 1) == 0;
    doorbell_ = counted_;
  }
  // Whether the caller is counted in set id, the set it now uses.
  bool in(int id) const { return counted_ && joined_ == id; }
  // Whether the caller, counted in set id, sleeps on its doorbell: until the set proves to
  // have none.
  bool sleepsOnDoorbell(int id) const { return in(id) && doorbell_; }
  void noDoorbell() { doorbell_ = false; }
  // Leaves the count when the caller is counted in set id. A set since removed and made again
  // under a new identifier is left alone: its old identifier may name another set by now.
  void leave(int id) {
    if (in(id)) {
      sembuf op = waitersOp(-1);
      semop(id, &op, 1);
      counted_ = false;
    }
  }
  // The lock of set id taken and the counts left in one operation (a waiter queued for the
  // lock whose wait a signal interrupted tries too). False with errno when busy (EAGAIN) or
  // when the set is gone.
  bool take(int id) {
    sembuf ops[4];
    acquireOps(ops, IPC_NOWAIT);
    ops[2] = waitersOp(-1);
    int used = 3;
    if (queuedIn(id)) {
      ops[used] = waitersOp(-1);
      ops[used++].sem_num = kQueuedSemaphore;
    }
    if (semop(id, ops, static_cast<size_t>(used)) != 0) {
      return false;
    }
    counted_ = false;
    queued_ = false;
    return true;
  }
  // Counts the caller, counted in set id, among the waiters queued for the lock itself, once
  // per set; a set without that count (EFBIG) goes without.
  void joinQueueOnce(int id) {
    if (!in(id) || queuedIn_ == id) {
      return;
    }
    queuedIn_ = id;
    sembuf op = waitersOp(1);
    op.sem_num = kQueuedSemaphore;
    queued_ = semop(id, &op, 1) == 0;
  }
  // The operations of a take that sleeps until the lock is free and then takes it, queued in
  // the kernel: the pair, and the counts left where the caller is counted. Returns their
  // number (at most 4).
  int queuedTakeOps(int id, sembuf *ops) const {
    acquireOps(ops, 0);
    int used = 2;
    if (in(id)) {
      ops[used] = waitersOp(-1);
      ops[used++].sem_flg = SEM_UNDO;
    }
    if (queuedIn(id)) {
      ops[used] = waitersOp(-1);
      ops[used].sem_num = kQueuedSemaphore;
      ops[used++].sem_flg = SEM_UNDO;
    }
    return used;
  }
  // The queued take succeeded.
  void taken() {
    counted_ = false;
    queued_ = false;
  }
  // Leaves both counts where the caller is counted in set id (see leave).
  void leaveAll(int id) {
    if (queuedIn(id)) {
      sembuf op = waitersOp(-1);
      op.sem_num = kQueuedSemaphore;
      semop(id, &op, 1);
      queued_ = false;
    }
    leave(id);
  }

private:
  bool queuedIn(int id) const { return queued_ && queuedIn_ == id; }

  int joined_ = -1;
  bool counted_ = false;
  bool doorbell_ = false;
  int queuedIn_ = -1;
  bool queued_ = false;
};

// One try of a waiter: the take that leaves its count when it is counted in the set, else a
// newcomer's try. A set found gone is obtained again and tried; the waiter then joins the
// count of the set it now uses.
Attempt tryAsWaiter(WaiterCount &count, int32_t *lockId, key_t key) {
  Attempt result = Attempt::busy;
  if (count.in(*lockId)) {
    if (count.take(*lockId)) {
      return Attempt::held;
    }
    if (setVanished(errno)) {
      result = reobtain(lockId, key);
    }
  } else {
    result = attemptOnce(lockId, key);
  }
  if (result == Attempt::busy) {
    count.joinOnce(*lockId);
  }
  return result;
}

// The pauses of a polling waiter: the first one 500 us, each next one three quarters of the
// one before, down to 100 us; each varied by up to a quarter either way.
constexpr int64_t kFirstPauseNanoseconds = 500000;
constexpr int64_t kShortestPauseNanoseconds = 100000;

// The next pause of a polling waiter, varied by the xorshift state.
int64_t nextPause(int64_t pause, uint32_t *state) {
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *state = x;
  const int64_t spread = pause / 2;
  return pause - spread / 2 + static_cast<int64_t>(x % static_cast<uint32_t>(spread + 1));
}

// Waits for the lock until the deadline by polling, where the system has no timed semaphore
// operation (or refuses it). The waiter is counted among the set's waiters while it waits:
// a newcomer, the holder's own next try among them, leaves a free lock to the waiters (see
// tryAcquire), and the release keeps the set while anyone is counted. Each try takes the lock
// and leaves the count in one operation. The pause between tries shrinks as the wait grows,
// so whoever has waited longest tries most often and most likely finds the lock free first;
// the pauses vary so that waiters that came together do not try in step. A set made again
// (after a release by a build without the count, or a removal by hand) is joined again.
Attempt waitPolling(WaiterCount &count, int32_t *lockId, key_t key, int64_t deadline) {
  int64_t now = monotonicNanoseconds();
  uint32_t jitter = static_cast<uint32_t>(getpid()) * 2654435761u ^ static_cast<uint32_t>(now);
  jitter = jitter != 0 ? jitter : 1;
  int64_t pause = kFirstPauseNanoseconds;
  count.joinOnce(*lockId);
  for (;;) {
    if (now >= deadline) {
      count.leaveAll(*lockId);
      return Attempt::busy;
    }
    const int64_t left = deadline - now;
    const int64_t sleep = nextPause(pause, &jitter);
    kvxrt::sleepFully(static_cast<long>(left < sleep ? left : sleep));
    pause = pause * 3 / 4 > kShortestPauseNanoseconds ? pause * 3 / 4 : kShortestPauseNanoseconds;
    const Attempt result = tryAsWaiter(count, lockId, key);
    if (result != Attempt::busy) {
      // Held or failed after the counted set was found gone or removed: nothing to leave.
      return result;
    }
    now = monotonicNanoseconds();
  }
}

// Waits for the lock until the deadline, counted among the set's waiters throughout.
//
// Where the system has a timed semaphore operation, a waiter that finds the lock busy sleeps
// on the set's doorbell. A release wakes one sleeper, which then competes for the lock with
// whoever tries at that moment, as a newcomer does: the lock goes to a process that runs. It
// is not handed to a sleeper that still has to be scheduled while the releasing process, which
// wants it again for its next record, waits for that sleeper in turn, each record paying a
// sleep and a wake-up; nor are all sleepers woken at every release. A woken sleeper that loses,
// or a waiter that has waited 100 us (namedLockStarvingNanoseconds), queues for the lock
// itself instead: the kernel hands a released lock straight to the first such waiter, in the order
// they came, before any newcomer can try. So no waiter loses more than once to others who came
// later, and while such a waiter is queued the release rings no doorbell (the woken sleeper could
// only lose).
//
// The waiter does not spin before it sleeps. Every look at the lock is a system call that
// takes the set's kernel lock, which the holder needs for its release, and where busy
// processes outnumber processors a spinning waiter takes the processor the holder or the
// woken sleeper needs: measured, spins of 2 to 20 us cost records per second and CPU time per
// record beside sleeping at once, and made the longest waits many times the mean (the figures
// are in bench/README.md).
//
// Elsewhere the waiter polls (see waitPolling).
Attempt waitForLock(int32_t *lockId, key_t key, int64_t deadline) {
  WaiterCount count;
  count.joinOnce(*lockId);
#if KVXRT_HAVE_SEMTIMEDOP
  const int64_t start = monotonicNanoseconds();
  const int64_t starving =
      start + kvxrt::namedLockStarvingNanoseconds.load(std::memory_order_relaxed);
  bool lost = false;
  bool woken = false;
  for (;;) {
    // Counted first, then tried: a release after the try sees the count and rings.
    Attempt result = tryAsWaiter(count, lockId, key);
    if (result != Attempt::busy) {
      return result;
    }
    lost = lost || woken;
    const int64_t now = monotonicNanoseconds();
    if (now >= deadline) {
      count.leaveAll(*lockId);
      return Attempt::busy;
    }
    const bool queueForTheLock = lost || now >= starving;
    const int64_t until = queueForTheLock || deadline < starving ? deadline : starving;
    const int64_t left = until - now;
    timespec slice{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    sembuf ops[4];
    int opCount = 0;
    if (queueForTheLock) {
      count.joinQueueOnce(*lockId);
      opCount = count.queuedTakeOps(*lockId, ops);
    } else {
      // On the doorbell: take 1. Without a doorbell (a set of fewer semaphores, or not
      // counted): wait for the lock to be free.
      const bool doorbell = count.sleepsOnDoorbell(*lockId);
      ops[0] = sembuf{};
      ops[0].sem_num = doorbell ? kDoorbellSemaphore : 0;
      ops[0].sem_op = doorbell ? -1 : 0;
      opCount = 1;
    }
    woken = false;
    if (semtimedop(*lockId, ops, static_cast<size_t>(opCount), &slice) == 0) {
      if (queueForTheLock) {
        count.taken();
        return Attempt::held;
      }
      woken = true;
      continue;
    }
    const int error = errno;
    if (error == EFBIG && !queueForTheLock && ops[0].sem_num == kDoorbellSemaphore) {
      // A set without the doorbell: its waiters wait for the lock to be free.
      count.noDoorbell();
      continue;
    }
    if (setVanished(error)) {
      result = reobtain(lockId, key);
      if (result != Attempt::busy) {
        return result;
      }
      count.joinOnce(*lockId);
    } else if (error != EAGAIN && error != EINTR) {
      // ENOSYS, or refused otherwise: polled instead.
      return waitPolling(count, lockId, key, deadline);
    }
  }
#else
  return waitPolling(count, lockId, key, deadline);
#endif
}

// The release's decrement of the lock (see ptmReleaseNamedLock).
sembuf releaseOp() {
  sembuf op{};
  op.sem_num = 0;
  op.sem_op = -1;
  op.sem_flg = SEM_UNDO | IPC_NOWAIT;
  return op;
}

// Whether this thread's last release found waiters counted: its next release tries
// releaseToCountedWaiters before it reads the set.
thread_local bool releaseFoundWaiters = false;

// Releases the lock of set id, kept for its counted waiters, in one operation, which fails
// (EAGAIN) when nobody is counted. Where nobody is queued for the lock itself and the doorbell
// holds no ring that no sleeper took, the doorbell gets 1 with the release: one sleeper is
// woken, and unused rings never pile up. Otherwise (or where the set has no doorbell, EFBIG)
// the lock is released alone: the kernel hands it to the first waiter queued for it, or a
// sleeper already has a ring to wake to. "Counted" is tested by taking 1 off the count and
// putting it back, which fails when the count is 0.
bool releaseToCountedWaiters(int id) {
  sembuf counted[2] = {waitersOp(0), waitersOp(0)};
  counted[0].sem_op = -1;
  counted[0].sem_flg = IPC_NOWAIT;
  counted[1].sem_op = 1;
  counted[1].sem_flg = IPC_NOWAIT;
  sembuf ops[6] = {counted[0], counted[1], waitersOp(0), waitersOp(0), waitersOp(0), releaseOp()};
  ops[2].sem_num = kQueuedSemaphore;
  ops[3].sem_num = kDoorbellSemaphore;
  ops[4].sem_num = kDoorbellSemaphore;
  ops[4].sem_op = 1;
  if (semop(id, ops, 6) == 0) {
    return true;
  }
  sembuf alone[3] = {counted[0], counted[1], releaseOp()};
  return semop(id, alone, 3) == 0;
}

int semaphoreQuery(int id, int command, int semaphore) {
  SemArgument unused{};
  unused.val = 0;
  return semctl(id, semaphore, command, unused);
}

// Appends text to out at *length, keeping room for the terminator. False when it does not fit.
bool append(char *out, size_t capacity, size_t *length, const char *text, size_t textLength) {
  if (*length + textLength >= capacity) {
    return false;
  }
  std::memcpy(out + *length, text, textLength);
  *length += textLength;
  out[*length] = '\0';
  return true;
}

} // namespace

std::atomic<int64_t> kvxrt::namedLockStarvingNanoseconds{100000};

int kvxrt::namedLockHolder(int32_t lockId) {
  if (lockId < 0 || semaphoreQuery(lockId, GETVAL) <= 0) {
    return kLockFree;
  }
  // While the set is held, the process of its last operation is the holder (see holderGone):
  // 0 when it lives where this namespace cannot see it.
  const int pid = semaphoreQuery(lockId, GETPID);
  if (pid < 0) {
    return kLockFree;
  }
  if (pid > 0 && !lastOperatorNumbersAreOurs()) {
    return kLockHolderUnknown;
  }
  return pid;
}

extern "C" {

int ptmNameToKey(const char *name, uint32_t *key) {
  if (name == nullptr || key == nullptr) {
    return PTM_STATUS_LOCK_ARGUMENT;
  }
  size_t length = strnlen(name, PTM_LOCK_NAME_MAX + 1);
  if (length > PTM_LOCK_NAME_MAX) {
    return PTM_STATUS_LOCK_ARGUMENT;
  }
  uint8_t digest[PTM_MD5_DIGEST_SIZE];
  ptmMd5(name, length, digest);
  uint32_t sum = 0;
  for (int i = 0; i < PTM_MD5_DIGEST_SIZE; ++i) {
    sum += static_cast<uint32_t>(digest[i]) << i;
  }
  *key = sum;
  return 0;
}

int ptmEncodeName(const uint8_t *bytes, int32_t count, char *out, int32_t outSize) {
  if (bytes == nullptr || out == nullptr || count < 0 || outSize < 2) {
    return PTM_STATUS_LOCK_ARGUMENT;
  }
  unsigned accumulator = 0;
  int32_t used = 0;
  int32_t j = 0;
  // Position 3 of each group of four carries the low bits of the group's three bytes; it is
  // written only once all three were read, which the group's position guarantees.
  for (; j < outSize - 1 && (used < count || j % 4 == 3); ++j) {
    unsigned value = 0;
    if (j % 4 == 3) {
      value = accumulator;
      accumulator = 0;
    } else {
      unsigned b = bytes[used++];
      value = b >> 2;
      accumulator = (accumulator * 4 + (b & 3)) & 0xFF;
    }
    out[j] = kNameAlphabet[value & 63];
  }
  out[j] = '\0';
  return 0;
}

int ptmMakeLockName(const char *path, char *out, int32_t outSize) {
  if (path == nullptr || out == nullptr || outSize <= 256) {
    return PTM_STATUS_LOCK_ARGUMENT;
  }
  uint8_t digest[PTM_MD5_DIGEST_SIZE];
  ptmMd5(path, std::strlen(path), digest);
  char encoded[256];
  if (ptmEncodeName(digest, PTM_MD5_DIGEST_SIZE, encoded, sizeof encoded) != 0) {
    return PTM_STATUS_NO_DIGEST;
  }
  // The name's PTM_LOCK_NAME_LENGTH characters stay far below the outSize - 2 allowed.
  size_t capacity = static_cast<size_t>(outSize) - 1;
  size_t length = 0;
  out[0] = '\0';
  append(out, capacity, &length, kLockNamePrefix, sizeof kLockNamePrefix - 1);
  append(out, capacity, &length, encoded, std::strlen(encoded));
  append(out, capacity, &length, kLockNameSuffix, sizeof kLockNameSuffix - 1);
  out[outSize - 1] = '\0';
  return 0;
}

int ptmCanonicalPath(const char *path, char *out, int32_t outSize) {
  if (path == nullptr || out == nullptr || outSize <= 0 || path[0] == '\0') {
    return PTM_STATUS_NOT_CANONICAL;
  }
  char result[PATH_MAX + 1];
  size_t length = 0;
  result[0] = '\0';
  const char *file = nullptr;
  size_t fileLength = 0;
  const size_t pathLength = std::strlen(path);
  if (size_t directoryLength = kvxrt::lastComponentOffset(path, pathLength); directoryLength > 0) {
    // The directory part keeps its slash, which lets realpath resolve "/" and "dir/" alike.
    if (directoryLength < pathLength) {
      file = path + directoryLength;
      fileLength = pathLength - directoryLength;
    }
    char directory[PATH_MAX + 1];
    if (directoryLength > PATH_MAX) {
      return PTM_STATUS_NOT_CANONICAL;
    }
    std::memcpy(directory, path, directoryLength);
    directory[directoryLength] = '\0';
    if (realpath(directory, result) == nullptr) {
      return PTM_STATUS_NOT_CANONICAL;
    }
    length = std::strlen(result);
  } else {
    char cwd[kMaxWorkingDirectory + 1];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      return PTM_STATUS_NOT_CANONICAL;
    }
    length = std::strlen(cwd);
    std::memcpy(result, cwd, length + 1);
    file = path;
    fileLength = std::strlen(path);
  }
  if (file != nullptr) {
    // One separator only: the root directory already ends with '/'.
    if ((length == 0 || result[length - 1] != '/') &&
        !append(result, sizeof result, &length, "/", 1)) {
      return PTM_STATUS_NOT_CANONICAL;
    }
    if (!append(result, sizeof result, &length, file, fileLength)) {
      return PTM_STATUS_NOT_CANONICAL;
    }
  }
  if (length >= static_cast<size_t>(outSize)) {
    return PTM_STATUS_NOT_CANONICAL;
  }
  for (size_t i = 0; i <= length; ++i) {
    char c = result[i];
    out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return 0;
}

int ptmAcquireNamedLock(int32_t *lockId, const char *name, int32_t attempts) {
  if (lockId == nullptr || name == nullptr) {
    return PTM_STATUS_LOCK_ARGUMENT;
  }
  // A process takes the same few locks again and again: each thread keeps the key of the
  // last name, which spares the digest (a comparison costs far less than MD5).
  thread_local char lastName[PTM_LOCK_NAME_MAX + 1];
  thread_local uint32_t lastKey = 0;
  thread_local bool lastValid = false;
  uint32_t key = 0;
  if (lastValid && std::strcmp(lastName, name) == 0) {
    key = lastKey;
  } else {
    int rc = ptmNameToKey(name, &key);
    if (rc != 0) {
      return rc;
    }
    // ptmNameToKey accepted the name, so it fits.
    std::strcpy(lastName, name);
    lastKey = key;
    lastValid = true;
  }
  return ptmAcquireNamedLockKey(lockId, key, attempts);
}

int ptmAcquireNamedLockKey(int32_t *lockId, uint32_t key, int32_t attempts) {
  if (lockId == nullptr) {
    return PTM_STATUS_LOCK_ARGUMENT;
  }
  const key_t semKey = static_cast<key_t>(key);
  int id = obtainSet(semKey);
  if (id < 0) {
    return PTM_STATUS_NO_LOCK_SET;
  }
  *lockId = id;
  Attempt result = attemptOnce(lockId, semKey);
  if (result == Attempt::busy && attempts > 0) {
    // The bound of attempts tries 1 ms apart, kept as a deadline.
    const int64_t deadline =
        monotonicNanoseconds() + static_cast<int64_t>(attempts) * kAttemptSleepNanoseconds;
    result = waitForLock(lockId, semKey, deadline);
  }
  switch (result) {
  case Attempt::held:
    heldByThisThread = *lockId;
    return 0;
  case Attempt::noSet:
    return PTM_STATUS_NO_LOCK_SET;
  case Attempt::busy:
    break;
  }
  return PTM_STATUS_LOCK_BUSY;
}

int ptmNamedLockHolderGone(int32_t lockId) {
  if (lockId < 0) {
    return -1;
  }
  return holderGone(lockId);
}

int ptmNamedLockHeldByThisProcess(int32_t lockId) {
  if (lockId < 0) {
    return -1;
  }
  // Only a holder's acquiring operation leaves the value above 0, and it makes the holder the
  // set's last operator: a waiter's failed tries are no operations.
  const int value = semaphoreQuery(lockId, GETVAL);
  if (value <= 0) {
    return value < 0 ? -1 : 0;
  }
  const int pid = semaphoreQuery(lockId, GETPID);
  if (pid < 0) {
    return -1;
  }
  return pid == getpid() ? 1 : 0;
}

void ptmReleaseNamedLock(int32_t lockId) {
  if (lockId < 0) {
    return;
  }
  const bool pastStaleCount = lockId == takenPastStaleCount;
  if (pastStaleCount) {
    takenPastStaleCount = -1;
  }
  // Not held (or the set vanished): nothing to give back. The set this thread acquired last is
  // known to be held, which spares the read.
  if (lockId == heldByThisThread) {
    heldByThisThread = -1;
  } else if (semaphoreQuery(lockId, GETVAL) <= 0) {
    return;
  }
  int waiters = 0;
  if (kNewcomersDefer) {
    // Every acquirer waits for the value to reach zero (the first half of its atomic pair), so
    // the processes queued for this lock are the set's zero-waiters; nobody in the protocol
    // waits for an increase, and that count is not read.
    waiters = semaphoreQuery(lockId, GETZCNT);
    if (waiters < 0) {
      return;
    }
    if (waiters == 0) {
      // Polling waiters are counted in the second semaphore (none in a set without it). A
      // count that no live waiter stood behind when this holder took the lock, and that has
      // not grown since, keeps nothing: a waiter behind it that goes on finds the set gone and
      // makes it again.
      const int polling = semaphoreQuery(lockId, GETVAL, kWaitersSemaphore);
      waiters = polling > 0 && !(pastStaleCount && polling <= staleWaiters) ? polling : 0;
    }
  } else {
    // Every waiter of this build is counted (see waitForLock). With waiters counted, the
    // release is one operation (see releaseToCountedWaiters); a thread whose last release
    // found waiters tries that first. Otherwise the processes queued on the lock itself are
    // read: the waiters of a build without the count, or of a set of one semaphore.
    if (releaseFoundWaiters && releaseToCountedWaiters(lockId)) {
      return;
    }
    releaseFoundWaiters = semaphoreQuery(lockId, GETVAL, kWaitersSemaphore) > 0;
    if (releaseFoundWaiters && releaseToCountedWaiters(lockId)) {
      return;
    }
    waiters = semaphoreQuery(lockId, GETZCNT);
    if (waiters < 0) {
      return;
    }
  }
  if (waiters == 0) {
    // Removing the set while still holding it leaves no moment in which another process could
    // acquire a set that is about to vanish. Acquirers with the old identifier find it gone and
    // create the set afresh under the same key.
    SemArgument unused{};
    unused.val = 0;
    if (semctl(lockId, 0, IPC_RMID, unused) == 0 || setVanished(errno)) {
      return;
    }
    // Refused (a set of another user): give the lock back by decrementing.
  }
  // The decrement cancels the acquiring increment's undo adjustment; without it, the process
  // would take 1 off the semaphore again when it exits, freeing a lock someone else holds.
  sembuf op = releaseOp();
  semop(lockId, &op, 1);
}

int ptmFileLockName(const char *path, char *out, int32_t outSize) {
  if (out == nullptr || outSize <= 256) {
    return PTM_STATUS_LOCK_ARGUMENT;
  }
  char canonical[kPathBufferSize];
  if (ptmCanonicalPath(path, canonical, kPathBufferSize) != 0) {
    return PTM_STATUS_NOT_CANONICAL;
  }
  return ptmMakeLockName(canonical, out, outSize);
}

int ptmFileIdentityLockName(uint64_t device, uint64_t inode, char *out, int32_t outSize) {
  if (out == nullptr || outSize <= 256) {
    return PTM_STATUS_LOCK_ARGUMENT;
  }
  // Digits and a colon: a canonical path always starts with '/', so no path's lock name
  // digests the same text.
  char identity[48];
  std::snprintf(identity, sizeof identity, "%llu:%llu", static_cast<unsigned long long>(device),
                static_cast<unsigned long long>(inode));
  return ptmMakeLockName(identity, out, outSize);
}

int ptmLockFile(int32_t *lockId, const char *path, int32_t attempts) {
  if (lockId == nullptr || path == nullptr) {
    return PTM_STATUS_LOCK_ARGUMENT;
  }
  *lockId = -1;
  char name[kPathBufferSize];
  int rc = ptmFileLockName(path, name, kPathBufferSize);
  if (rc != 0) {
    return rc;
  }
  return ptmAcquireNamedLock(lockId, name, attempts);
}

} // extern "C"
