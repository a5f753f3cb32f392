// SPDX-License-Identifier: MIT
// Who holds a named lock, for callers that tell people what they wait for. Internal: the
// library's own layers and kvxtool use it; it is not exported.
#ifndef KVXRT_BASE_LOCK_HOLDER_H
#define KVXRT_BASE_LOCK_HOLDER_H

#include <cstdint>

namespace kvxrt {

// The holder of a named lock (the set of ptmAcquireNamedLock's lockId) as this process can
// name it, read from the set without changing it.
enum : int {
  kLockFree = -1,          // not held, or the set cannot be read (it vanished)
  kLockHolderUnknown = -2, // held, but the system reports numbers that need not be ours
  kLockHolderHidden = 0,   // held by a process this PID namespace cannot see
};
// The holder's process id (> 0) in this PID namespace, or one of the values above.
int namedLockHolder(int32_t lockId);

} // namespace kvxrt

#endif // KVXRT_BASE_LOCK_HOLDER_H
