/* SPDX-License-Identifier: MIT */
/** @file
   @addtogroup kvxrt_cpp
   @par Locks
   kvxrt::NamedLock (a named inter-process lock, ptmAcquireNamedLock) and kvxrt::ProcessLock
   (a slot of the process lock table, ptmLockProcess) are Lockable and TimedLockable, so
   std::scoped_lock, std::unique_lock and std::lock_guard take them:
   - try_lock makes one try (0 attempts);
   - try_lock_for(d) maps d to the attempts of the C call, rounded up: milliseconds for a
     named lock (the wait's bound), microseconds for a process lock (one try and one pause of
     at least a microsecond per attempt, so the wait may last longer); try_lock_until waits
     for the time left until then;
   - lock waits until the lock is had. A failure other than a busy lock (a bad argument, no
     semaphore set) throws std::system_error with the status, or, without exceptions, ends the
     program (std::abort) as the standard mutexes do; a caller that wants the status calls
     acquire instead;
   - unlock releases the lock.

   Neither lock is recursive: the holder that asks again is refused (2 or EBUSY) after its
   attempts.
   @{ */
#ifndef KVXRT_LOCK_HPP
#define KVXRT_LOCK_HPP

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ratio>
#include <string_view>
#include <system_error>

#include "kvxrt/base/lock.h"
#include "kvxrt/error.hpp"

/** @} */

namespace kvxrt {
/** @addtogroup kvxrt_cpp
   @{ */

/** @cond KVXRT_DETAIL */
namespace detail {

// The attempts of a C call for a wait of d in units of Unit (rounded up), between 0 and the
// largest the call takes.
template <typename Unit, typename Rep, typename Period>
int32_t attemptsFor(const std::chrono::duration<Rep, Period> &d) noexcept {
  using Fraction = std::chrono::duration<double, typename Unit::period>;
  const double units = std::chrono::duration_cast<Fraction>(d).count();
  if (!(units > 0)) {
    return 0;
  }
  if (units >= static_cast<double>(INT32_MAX)) {
    return INT32_MAX;
  }
  const auto whole = static_cast<int32_t>(units);
  return static_cast<double>(whole) < units ? whole + 1 : whole;
}

// lock() of a lock type: tries with the longest wait the C call takes until the lock is had,
// as long as it is only busy; any other failure goes to lockFailed.
template <typename Lock> void waitForLock(Lock &lock, int busy, const char *what) {
  for (;;) {
    const std::error_code ec = lock.acquire(INT32_MAX);
    if (!ec) {
      return;
    }
    if (ec.value() != busy) {
      lockFailed(ec, what);
    }
  }
}

} // namespace detail
/** @endcond */

/** A named inter-process lock (kvxrt/base/lock.h): processes that use the same name share
   it. The lock is released when the object goes while holding it. A hold belongs to the
   process that took it, as the C calls have it: in a child process made by fork, the copy of
   an object whose parent holds the lock holds nothing, and its unlock and destructor leave
   the parent's hold alone. */
class NamedLock {
public:
  /** The lock of name. A name over PTM_LOCK_NAME_MAX characters or holding a NUL byte is
     kept as no name: every acquisition then fails with 1, as the C call does for a name it
     refuses. */
  explicit NamedLock(std::string_view name) noexcept : name_(name) {}
  /** Releases the lock when this object holds it. */
  ~NamedLock() { unlock(); }
  NamedLock(const NamedLock &) = delete;            /**< Neither copied nor moved. */
  NamedLock &operator=(const NamedLock &) = delete; /**< Neither copied nor moved. */

  /** Takes the lock with ptmAcquireNamedLock(name, attempts) and returns its status: empty
     when held; 1 for a refused name; 2 when still busy after attempts milliseconds; 3 when
     the semaphore set cannot be obtained. */
  std::error_code acquire(int32_t attempts) noexcept {
    if (!name_.fits()) {
      return lockError(1);
    }
    int32_t id = -1;
    const int status = ptmAcquireNamedLock(&id, name_.c_str(), attempts);
    if (status == 0) {
      id_ = id;
      holder_ = getpid();
    }
    return lockError(status);
  }

  /** Waits until the lock is had (see the group's description for failures). */
  void lock() { detail::waitForLock(*this, 2, "ptmAcquireNamedLock"); }

  /** One try: true when the lock is now held. */
  bool try_lock() noexcept { return !acquire(0); }

  /** Tries for at most timeout (rounded up to milliseconds): true when the lock is held. */
  template <typename Rep, typename Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period> &timeout) noexcept {
    return !acquire(detail::attemptsFor<std::chrono::milliseconds>(timeout));
  }

  /** Tries until deadline: true when the lock is held. */
  template <typename Clock, typename Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration> &deadline) noexcept {
    return try_lock_for(deadline - Clock::now());
  }

  /** Releases the lock (ptmReleaseNamedLock); nothing when this object does not hold it in
     this process. */
  void unlock() noexcept {
    if (heldHere()) {
      holder_ = 0;
      ptmReleaseNamedLock(id_);
    }
  }

  /** The identifier of the lock's semaphore set while this object holds it in this process,
     else -1. */
  int32_t id() const noexcept { return heldHere() ? id_ : -1; }

  /** The name, empty for a name that was refused. */
  std::string_view name() const noexcept { return name_.c_str(); }

private:
  bool heldHere() const noexcept { return holder_ != 0 && holder_ == getpid(); }

  detail::CText<PTM_LOCK_NAME_MAX> name_;
  int32_t id_ = -1;
  pid_t holder_ = 0; // the process that holds the lock through this object, 0 when none
};

/** A process lock: the mutex of one slot (1..7) of the process lock table, shared by the
   threads of the process. PTM_LOCK_GENERIC and PTM_LOCK_ADMIN are the slots of the global
   locks; taking them here skips the bookkeeping of ptmLockGlobal. */
class ProcessLock {
public:
  /** The lock of slot. A slot outside 1..7 makes every acquisition fail with 1. */
  explicit ProcessLock(int slot) noexcept : slot_(slot) {}
  ProcessLock(const ProcessLock &) = delete;            /**< Neither copied nor moved. */
  ProcessLock &operator=(const ProcessLock &) = delete; /**< Neither copied nor moved. */

  /** Takes the lock with ptmLockProcess(slot, attempts) and returns its status: empty when
     held; 1 for a bad slot or negative attempts; EBUSY when still busy after the attempts. */
  std::error_code acquire(int attempts) noexcept {
    return lockError(ptmLockProcess(slot_, "", attempts));
  }

  /** Waits until the lock is had (see the group's description for failures). */
  void lock() { detail::waitForLock(*this, EBUSY, "ptmLockProcess"); }

  /** One try: true when the lock is now held. */
  bool try_lock() noexcept { return !acquire(0); }

  /** Tries with one attempt per microsecond of timeout, rounded up: true when the lock is
     held. */
  template <typename Rep, typename Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period> &timeout) noexcept {
    return !acquire(detail::attemptsFor<std::chrono::microseconds>(timeout));
  }

  /** Tries as try_lock_for with the time left until deadline: true when the lock is held. */
  template <typename Clock, typename Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration> &deadline) noexcept {
    return try_lock_for(deadline - Clock::now());
  }

  /** Releases the lock (ptmUnlockProcess). */
  void unlock() noexcept { ptmUnlockProcess(slot_); }

  /** The slot. */
  int slot() const noexcept { return slot_; }

private:
  int slot_;
};

/** @} */
} // namespace kvxrt

#endif /* KVXRT_LOCK_HPP */
