// SPDX-License-Identifier: MIT
// How long an open with LVI_OPEN_LOCK waits for the file's lock, and who is told while it
// waits. Internal: kvxtool sets them from its --wait and --no-wait; the exported interface
// keeps the fixed wait of LVI_LOCK_WAIT_MS.
#ifndef KVXRT_DATAFILE_LOCK_WAIT_H
#define KVXRT_DATAFILE_LOCK_WAIT_H

#include <cstdint>

// Called once when an open of the handle has waited noticeAfterMs for the file's lock and
// another process still holds it; holder as kvxrt::namedLockHolder gives it (base/
// lock_holder.h). It runs on the waiting thread, between two waits.
using lviLockWaitingRtn = void (*)(int holder, void *userData);

// Sets, for the later opens of the library handle `lib`, the longest wait of LVI_OPEN_LOCK
// in milliseconds (0: one try) and the routine told after noticeAfterMs of it (null: none).
// Returns 0; 9 for a handle that is not valid; 11 for a negative time.
int32_t lviSetLockWait(int32_t lib, int32_t waitMs, int32_t noticeAfterMs,
                       lviLockWaitingRtn waiting, void *userData);

#endif // KVXRT_DATAFILE_LOCK_WAIT_H
