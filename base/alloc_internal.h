// SPDX-License-Identifier: MIT
// The bookkeeping of ptmMalloc without the allocation, for containers that reuse storage they
// released: a reused block is still one request, counted and subject to failure injection.
#ifndef KVXRT_BASE_ALLOC_INTERNAL_H
#define KVXRT_BASE_ALLOC_INTERNAL_H

#include <atomic>

namespace kvxrt {

// Whether the allocation-failure hook is armed, and the count of requests (ptmAllocCount).
extern std::atomic<bool> allocHookArmed;
extern std::atomic<unsigned long> allocRequests;

// The armed path of allocGranted: false, with the failure noted as ptmMalloc notes it, when
// the hook fails this request.
bool allocGrantedArmed();

// Counts one allocation request and answers whether it may be served, exactly as ptmMalloc
// would before calling malloc. A request it refuses has been noted as an allocation failure.
inline bool allocGranted() {
  allocRequests.store(allocRequests.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return !allocHookArmed.load(std::memory_order_acquire) || allocGrantedArmed();
}

} // namespace kvxrt

#endif // KVXRT_BASE_ALLOC_INTERNAL_H
