// SPDX-License-Identifier: MIT
// The table of process mutexes and the generic and administration lock wrappers.
#include <pthread.h>

#include "base/process_lock.h"
#include "base/wrapper.h"
#include "kvxrt/base/lock.h"
#include "kvxrt/base/util.h"

namespace kvxrt {
std::atomic<uint32_t> oomGenericFlag{0};
std::atomic<uint32_t> adminLockHolder{0};
} // namespace kvxrt

namespace {

struct ProcessLockSlot {
  const char *name; // labels the slot only
  pthread_mutex_t mutex;
};

ProcessLockSlot processLockTable[7] = {
    {"QWRBlmprcgeneric", PTHREAD_MUTEX_INITIALIZER},
    {"QWRBlmprcadmin", PTHREAD_MUTEX_INITIALIZER},
    {"QWRBcgprcinit", PTHREAD_MUTEX_INITIALIZER},
    {"QWRBlmprcevent", PTHREAD_MUTEX_INITIALIZER},
    {"QWRBlmprctraceque", PTHREAD_MUTEX_INITIALIZER},
    {nullptr, PTHREAD_MUTEX_INITIALIZER},
    {nullptr, PTHREAD_MUTEX_INITIALIZER},
};

constexpr int kGenericAttempts = 15000;
constexpr int kAdminAttempts = 20000;

} // namespace

extern "C" {

int ptmLockProcess(int slot, const char * /*name*/, int attempts) {
  if (slot < 1 || slot > 7 || attempts < 0) {
    return PTM_STATUS_LOCK_ARGUMENT;
  }
  pthread_mutex_t *mutex = &processLockTable[slot - 1].mutex;
  // Each counted attempt is a 1-microsecond sleep; a try follows every sleep but the last,
  // so `attempts` bounds the number of tries (at least one).
  int rc = pthread_mutex_trylock(mutex);
  for (int counted = 0; rc != 0 && attempts > 0;) {
    kvxrt::sleepFully(1000);
    if (++counted >= attempts) {
      break;
    }
    rc = pthread_mutex_trylock(mutex);
  }
  return rc;
}

void ptmUnlockProcess(int slot) {
  if (slot >= 1 && slot <= 7) {
    pthread_mutex_unlock(&processLockTable[slot - 1].mutex);
  }
}

int ptmLockGlobal(int which) {
  int attempts = 0;
  if (which == PTM_LOCK_GENERIC) {
    attempts = kGenericAttempts;
  } else if (which == PTM_LOCK_ADMIN) {
    attempts = kAdminAttempts;
  } else {
    return PTM_STATUS_BAD_CALL;
  }
  if (ptmLockProcess(which, nullptr, attempts) != 0) {
    return PTM_STATUS_LOCK_TIMEOUT;
  }
  if (which == PTM_LOCK_GENERIC) {
    kvxrt::oomGenericFlag.store(0, std::memory_order_relaxed);
  } else {
    kvxrt::adminLockHolder.store(ptmThreadId32(), std::memory_order_relaxed);
  }
  return 0;
}

void ptmUnlockGlobal(int which) {
  if (which == PTM_LOCK_GENERIC) {
    kvxrt::oomGenericFlag.store(0, std::memory_order_relaxed);
  } else if (which == PTM_LOCK_ADMIN) {
    kvxrt::adminLockHolder.store(0, std::memory_order_relaxed);
  } else {
    return;
  }
  ptmUnlockProcess(which);
}

} // extern "C"
