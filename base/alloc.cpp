// SPDX-License-Identifier: MIT
// Allocation with out-of-memory bookkeeping, and the allocation-failure test hook.
#include <atomic>
#include <cstdlib>

#include "base/alloc_internal.h"
#include "base/process_lock.h"
#include "kvxrt/base/lock.h"
#include "kvxrt/base/util.h"
#include "kvxrt/testing.h"

namespace kvxrt {

// Failure injection. `allocHookArmed` is the only thing the fast path reads; it is published
// last (release) and read with acquire, so a thread that sees the hook armed also sees its
// counts.
std::atomic<bool> allocHookArmed{false};
// A plain load and store rather than an atomic increment: the count serves tests that count
// the requests of one thread's scenario, and a locked increment on every allocation would
// cost the hot paths of the library more than the count is worth.
std::atomic<unsigned long> allocRequests{0};

} // namespace kvxrt

namespace {

using kvxrt::allocHookArmed;
using kvxrt::allocRequests;

std::atomic<long> gSkip{0};
std::atomic<long> gFailures{0}; // failures still to deliver; negative: unlimited

inline void countRequest() {
  allocRequests.store(allocRequests.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

bool injectedFailure() {
  if (!allocHookArmed.load(std::memory_order_acquire)) {
    return false;
  }
  if (gSkip.load(std::memory_order_relaxed) > 0 &&
      gSkip.fetch_sub(1, std::memory_order_relaxed) > 0) {
    return false;
  }
  long left = gFailures.load(std::memory_order_relaxed);
  while (left != 0) {
    long next = left < 0 ? left : left - 1;
    if (gFailures.compare_exchange_weak(left, next, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void noteFailure() {
  if (ptmThreadId32() != kvxrt::adminLockHolder.load(std::memory_order_relaxed)) {
    kvxrt::oomGenericFlag.store(1, std::memory_order_relaxed);
  }
}

} // namespace

bool kvxrt::allocGrantedArmed() {
  if (!injectedFailure()) {
    return true;
  }
  noteFailure();
  return false;
}

extern "C" {

void *ptmMalloc(uint32_t size) {
  countRequest();
  void *p = injectedFailure() ? nullptr : std::malloc(size);
  if (p == nullptr) {
    noteFailure();
  }
  return p;
}

void *ptmCalloc(uint32_t count, uint32_t size) {
  countRequest();
  void *p = injectedFailure() ? nullptr : std::calloc(count, size);
  if (p == nullptr) {
    noteFailure();
  }
  return p;
}

uint32_t ptmOomFlag(void) {
  return kvxrt::oomGenericFlag.load(std::memory_order_relaxed);
}

uint32_t ptmAdminLockHolder(void) {
  return kvxrt::adminLockHolder.load(std::memory_order_relaxed);
}

void ptmAllocFailAfter(long skip, long count) {
  allocHookArmed.store(false, std::memory_order_relaxed);
  gSkip.store(skip < 0 ? 0 : skip, std::memory_order_relaxed);
  gFailures.store(count, std::memory_order_relaxed);
  allocHookArmed.store(count != 0, std::memory_order_release);
}

void ptmAllocFailClear(void) {
  allocHookArmed.store(false, std::memory_order_relaxed);
  gSkip.store(0, std::memory_order_relaxed);
  gFailures.store(0, std::memory_order_relaxed);
}

unsigned long ptmAllocCount(void) {
  return allocRequests.load(std::memory_order_relaxed);
}

} // extern "C"
