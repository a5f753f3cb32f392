// SPDX-License-Identifier: MIT
// Process-wide lock state shared by the allocation and lock routines.
#ifndef KVXRT_BASE_PROCESS_LOCK_H
#define KVXRT_BASE_PROCESS_LOCK_H

#include <atomic>
#include <cstdint>

namespace kvxrt {

// Raised by a failed allocation outside the administration lock's holder. Relaxed atomics:
// the flag is a best-effort signal, but must not be a data race under ThreadSanitizer.
extern std::atomic<uint32_t> oomGenericFlag;

// Low 32 bits of the administration lock's holder, 0 when none.
extern std::atomic<uint32_t> adminLockHolder;

} // namespace kvxrt

#endif // KVXRT_BASE_PROCESS_LOCK_H
