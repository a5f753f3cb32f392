// SPDX-License-Identifier: MIT
// The named lock's tuning that tests may change. Internal: not exported.
#ifndef KVXRT_BASE_NAMED_LOCK_H
#define KVXRT_BASE_NAMED_LOCK_H

#include <atomic>
#include <cstdint>

namespace kvxrt {

// How long a waiter sleeps on the doorbell, at most, before it queues for the lock itself
// (100 us: some tens of holds of a trace record). Tests lengthen it to watch sleepers on the
// doorbell, which a waiter otherwise leaves after 100 us.
extern std::atomic<int64_t> namedLockStarvingNanoseconds;

} // namespace kvxrt

#endif // KVXRT_BASE_NAMED_LOCK_H
