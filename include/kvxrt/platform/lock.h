/* Allocation with out-of-memory bookkeeping, process locks and named inter-process locks. */
#ifndef KVXRT_PLATFORM_LOCK_H
#define KVXRT_PLATFORM_LOCK_H

#include <stddef.h>
#include <stdint.h>

#include "kvxrt/api.h"

KVXRT_BEGIN_DECLS

/* Status returned by client-facing operations when memory ran out while they held the
   generic lock. */
#define PTM_STATUS_OUT_OF_MEMORY 0xC8001007u
/* Status of a client-facing setter whose process lock was not obtained in its attempts. */
#define PTM_STATUS_LOCK_TIMEOUT 133

/* Slots of the process lock table. */
#define PTM_LOCK_GENERIC 1
#define PTM_LOCK_ADMIN 2

/* ---- Allocation ---------------------------------------------------------------------- */

/* The platform's malloc. On failure, and unless the calling thread holds the
   administration lock, the out-of-memory flag is raised. Returns null on failure.
   Memory is given back with the platform's free. */
KVXRT_API void *ptmMalloc(uint32_t size);

/* The platform's calloc, with the same bookkeeping as ptmMalloc. */
KVXRT_API void *ptmCalloc(uint32_t count, uint32_t size);

/* The out-of-memory flag: 1 once an allocation failed outside the administration lock's
   holder, cleared when the generic lock is taken or released. */
KVXRT_API uint32_t ptmOomFlag(void);

/* Low 32 bits of the thread that holds the administration lock, 0 when none. */
KVXRT_API uint32_t ptmAdminLockHolder(void);

/* Test hook for allocation failures. After `skip` further allocations have succeeded, the
   next `count` allocations fail (a negative count: every one from then on). The failures are
   real: the routines return null and do their bookkeeping. ptmAllocFailClear ends it.
   Costs one relaxed atomic load per allocation while disarmed. */
KVXRT_API void ptmAllocFailAfter(long skip, long count);
KVXRT_API void ptmAllocFailClear(void);

/* Number of allocation requests made through ptmMalloc and ptmCalloc since the process
   started, failed ones included. Lets a test count the allocations of a scenario. */
KVXRT_API unsigned long ptmAllocCount(void);

/* ---- Process locks --------------------------------------------------------------------- */

/* Locks the mutex of slot 1..7, trying `attempts` more times after the first try with a
   1-microsecond sleep between tries. The name is accepted and ignored.
   Returns 0 when held; 1 for a slot outside 1..7 or negative attempts; otherwise the
   platform's busy code (EBUSY) of the last try. The mutexes are not recursive. */
KVXRT_API int ptmLockProcess(int slot, const char *name, int attempts);

/* Unlocks the mutex of slot 1..7; other slots are ignored. */
KVXRT_API void ptmUnlockProcess(int slot);

/* Takes the generic lock (which 1: 15000 attempts; clears the out-of-memory flag) or the
   administration lock (which 2: 20000 attempts; records the caller as holder).
   Returns 0, 11 when which is neither 1 nor 2, or 133 when the lock was not obtained. */
KVXRT_API int ptmLockGlobal(int which);

/* Releases the generic lock (clearing the out-of-memory flag) or the administration lock
   (clearing the holder). Other values do nothing. */
KVXRT_API void ptmUnlockGlobal(int which);

KVXRT_END_DECLS

#endif /* KVXRT_PLATFORM_LOCK_H */
