/* SPDX-License-Identifier: MIT */
/** @file
   @defgroup kvxrt_lock Allocation, process locks and named locks
   @ingroup kvxrt_platform
   Allocation with out-of-memory bookkeeping, process locks and named inter-process locks.

   Statuses: 0 success. Allocation returns null on failure and raises the out-of-memory flag.
   The process locks return PTM_STATUS_LOCK_ARGUMENT (1) for a bad slot and EBUSY when the
   lock stayed busy; the global locks PTM_STATUS_BAD_CALL (11, bad argument) and
   PTM_STATUS_LOCK_TIMEOUT (133). The named locks return PTM_STATUS_LOCK_ARGUMENT (1) for a
   null or over-long argument, PTM_STATUS_LOCK_BUSY (2) when the lock is still busy after the
   wait, PTM_STATUS_NO_LOCK_SET (3) when its semaphore set cannot be obtained, and
   PTM_STATUS_NOT_CANONICAL (-2) when a path cannot be made canonical.
   @{ */
#ifndef KVXRT_BASE_LOCK_H
#define KVXRT_BASE_LOCK_H

#include <stddef.h>
#include <stdint.h>

#include "kvxrt/api.h"

KVXRT_BEGIN_DECLS

/** Status of a bad call (bad mode, null or over-long path, file that cannot be opened; a
   global lock other than the generic and the administration lock). */
#define PTM_STATUS_BAD_CALL 11
/** Status returned by client-facing operations when memory ran out while they held the
   generic lock. */
#define PTM_STATUS_OUT_OF_MEMORY 0xC8001007u
/** Status of a client-facing setter whose process lock was not obtained in its attempts. */
#define PTM_STATUS_LOCK_TIMEOUT 133

/* Statuses of the process and named locks. */
#define PTM_STATUS_LOCK_ARGUMENT 1    /**< a null, over-long or out-of-range argument */
#define PTM_STATUS_LOCK_BUSY 2        /**< the named lock is still busy after all attempts */
#define PTM_STATUS_NO_LOCK_SET 3      /**< the named lock's semaphore set cannot be obtained */
#define PTM_STATUS_NO_DIGEST (-1)     /**< the digest of a name cannot be computed (not today) */
#define PTM_STATUS_NOT_CANONICAL (-2) /**< a path cannot be made canonical */

/** Slots of the process lock table. */
#define PTM_LOCK_GENERIC 1
#define PTM_LOCK_ADMIN 2 /**< Slot of the administration lock. */

/* ---- Allocation ---------------------------------------------------------------------- */

/** The platform's malloc. On failure, and unless the calling thread holds the
   administration lock, the out-of-memory flag is raised. Returns null on failure.
   Memory is given back with the platform's free. */
KVXRT_API void *ptmMalloc(uint32_t size);

/** The platform's calloc, with the same bookkeeping as ptmMalloc. */
KVXRT_API void *ptmCalloc(uint32_t count, uint32_t size);

/** The out-of-memory flag: 1 once an allocation failed outside the administration lock's
   holder, cleared when the generic lock is taken or released. */
KVXRT_API uint32_t ptmOomFlag(void);

/** Low 32 bits of the thread that holds the administration lock, 0 when none. */
KVXRT_API uint32_t ptmAdminLockHolder(void);

/* ---- Process locks --------------------------------------------------------------------- */

/** Locks the mutex of slot 1..7 without blocking. After each failed try one attempt is
   counted and the caller sleeps 1 microsecond; a new try follows while fewer than `attempts`
   attempts have been counted. So attempts 0 makes one try and no sleep, and attempts n > 0
   makes at most n tries and n sleeps (the last sleep is not followed by a try). The name is
   accepted and ignored.
   Returns 0 when held; 1 for a slot outside 1..7 or negative attempts; otherwise the
   platform's busy code (EBUSY) of the last try. The mutexes are not recursive.
   @par Statuses
   0, #PTM_STATUS_LOCK_ARGUMENT, EBUSY */
KVXRT_API int ptmLockProcess(int slot, const char *name, int attempts);

/** Unlocks the mutex of slot 1..7; other slots are ignored. */
KVXRT_API void ptmUnlockProcess(int slot);

/** Takes the generic lock (which 1: 15000 attempts; clears the out-of-memory flag) or the
   administration lock (which 2: 20000 attempts; records the caller as holder).
   Returns 0, 11 when which is neither 1 nor 2, or 133 when the lock was not obtained.
   @par Statuses
   0, #PTM_STATUS_BAD_CALL, #PTM_STATUS_LOCK_TIMEOUT */
KVXRT_API int ptmLockGlobal(int which);

/** Releases the generic lock (clearing the out-of-memory flag) or the administration lock
   (clearing the holder). Other values do nothing. */
KVXRT_API void ptmUnlockGlobal(int which);

/** @} */
/** @addtogroup kvxrt_lock
   @par Named inter-process locks
   A named lock is a System V semaphore set whose first semaphore is the lock (0 free, 1 held)
   and whose key is derived from the name, so unrelated processes that agree on a name share
   the lock. The set is created with permissions 0666 by the first process that asks for it and
   is owned by that process's user; the release that leaves it free with nobody waiting
   removes it. The set's second semaphore counts the processes waiting (each with the undo, so
   a waiter that dies leaves the count), and the release keeps the set while anyone is counted.
   Waiting is bounded by a deadline. Where the system has a timed semaphore operation, the set
   has a third semaphore, a doorbell, and a fourth that counts the waiters queued for the lock
   itself: a waiter sleeps on the doorbell, each release wakes one sleeper,
   which competes for the lock with whoever tries at that moment, and a woken waiter that
   loses, or one that has waited 100 us, queues for the lock itself, which the next release hands
   it before anybody else can try (and then wakes no sleeper). So the lock passes between busy
   processes without a sleep for every hold, and no waiter loses it more than once to others
   who came later. A set made with fewer semaphores (by hand, or by an earlier version) is used
   as it is, its waiters waiting for the lock to be free. Elsewhere a newcomer leaves a free lock to
   the waiters counted, and each waiter tries again after pauses of 500 us shrinking to 100 us, the
   longest waiting trying most often. A polling waiter that runs takes a free lock within a pause,
   so a lock that stays free with waiters counted and no operation on its set for 2 to 3 seconds
   (the system keeps that time in whole seconds) has no live waiter behind the count (a waiter
   stopped with SIGSTOP, a count raised by hand without the undo): a newcomer then takes it, and its
   release removes the set unless more waiters were counted meanwhile. The acquiring increment is
   undone by the system when the holding process dies, whatever its PID namespace, so a dead holder
   never leaves a lock held, and no acquirer ever takes over a set it finds held: a set held by hand
   (without the undo) stays held until it is released by hand or removed (`kvxtool lock clean
   --held`).

   The sets are open to every user (0666) so that every user's processes share trace files and
   data files. The price: any process allowed to operate a set can break its lock. Setting the
   value to 0 by hand (semctl SETVAL) lets a second holder in while the first one still holds
   it; raising it by hand keeps everybody out until it is released or removed; removing the set
   (IPC_RMID, allowed to its owner and creator) lets the next acquirer in at once; an operation
   that adds 1 and takes it off again makes its process the set's last operator, so the
   process of the last operation (GETPID, ptmNamedLockHolderGone) says nothing sure about the
   holder, which is why nothing is decided on it. The other semaphores let nobody in: a count
   of waiters raised by hand keeps the set after every release (until `kvxtool lock clean`), a
   ring added by hand wakes a sleeper early (it tries, and queues if it loses), and a count of
   queued waiters raised by hand stops the rings (sleepers then queue after 100 us). The locks
   keep honest processes apart; they are no protection against a hostile process of a user who
   may operate the set.
   @{ */

/** Length of the lock name of a file, without terminator: "QWRB", 21 characters of digest,
   ".lck". */
#define PTM_LOCK_NAME_LENGTH 29

/** Longest name accepted by ptmNameToKey, in characters. */
#define PTM_LOCK_NAME_MAX 256

/** Derives the semaphore key of a name: the sum over i = 0..15 of d[i] << i, where d is the
   MD5 digest of the name's characters (terminator excluded); the key is below 2^24.
   Returns 0 and stores the key; 1 when name or key is null or the name has 257 characters or
   more (key unchanged); -1 when the digest cannot be computed (the built-in digest cannot
   fail, so this is not returned today).
   @par Statuses
   0, #PTM_STATUS_LOCK_ARGUMENT, #PTM_STATUS_NO_DIGEST */
KVXRT_API int ptmNameToKey(const char *name, uint32_t *key);

/** Encodes count bytes as name-safe characters (0-9, A-Z, a-z, '-', '_'), four characters for
   every three bytes: the top six bits of each byte in turn, then one character made of the
   low two bits of the group's three bytes. The low bits of a final incomplete group are
   dropped, so 16 bytes give 21 characters. At most outSize - 1 characters are written and
   out is always terminated. Returns 0; 1 when bytes or out is null, count is negative or
   outSize is below 2 (out untouched).
   @par Statuses
   0, #PTM_STATUS_LOCK_ARGUMENT */
KVXRT_API int ptmEncodeName(const uint8_t *bytes, int32_t count, char *out, int32_t outSize);

/** Writes the lock name of a path: "QWRB", the encoding of the MD5 digest of the path's
   characters, ".lck" (PTM_LOCK_NAME_LENGTH characters). Pass a canonical path (see
   ptmCanonicalPath) so that every spelling of one file gives one name. No file is created.
   Returns 0; 1 when path or out is null or outSize is 256 or less (out untouched); -1 when
   the digest cannot be computed (not returned today).
   @par Statuses
   0, #PTM_STATUS_LOCK_ARGUMENT, #PTM_STATUS_NO_DIGEST */
KVXRT_API int ptmMakeLockName(const char *path, char *out, int32_t outSize);

/** Canonical, upper-cased form of a file path, the same for every spelling of one file:
   - a path with '/' and ending in '/' is a directory, resolved with realpath;
   - a path with '/' otherwise is split after its last '/': the directory part is resolved
     with realpath and the file part is appended after one '/' (the file itself need not
     exist);
   - a path without '/' is appended to the current working directory (at most 256
     characters) after one '/'.
   Every lower-case ASCII letter is then converted to upper case. The working directory is
   never changed. Returns 0 with the terminated result in out; -2 when path or out is null,
   the path is empty, the directory cannot be resolved (it must exist), the working
   directory cannot be read, or the result does not fit in outSize - 1 characters (out is
   then untouched).
   @par Statuses
   0, #PTM_STATUS_NOT_CANONICAL */
KVXRT_API int ptmCanonicalPath(const char *path, char *out, int32_t outSize);

/** Takes the named lock. Derives the key of name, obtains (creating if absent) its semaphore
   set and stores the set's identifier through lockId as soon as it is obtained, whether or
   not the lock is then acquired. attempts 0 or less makes one try; otherwise, when the first
   try finds the lock busy, the caller waits for it until attempts milliseconds have passed
   (the bound of attempts tries 1 ms apart), asleep in the kernel where the system allows and
   woken by a release (see Named inter-process locks). A set removed by another process's
   release while the caller tries or waits is obtained again by its key, storing the new
   identifier. A set found held stays held: it is never removed or taken over, whatever is
   known of the process that operated it last (see ptmNamedLockHolderGone).
   Returns 0 when held; 1 when lockId or name is null; the status of ptmNameToKey when that
   fails (1, or -1, which is not returned today); 3 when the semaphore set cannot be obtained (for
   example a set of that key exists with permissions that exclude the caller); 2 when the lock is
   still busy after all attempts. Only the process that holds the lock may release it.
   @par Statuses
   0, #PTM_STATUS_LOCK_ARGUMENT, #PTM_STATUS_NO_DIGEST, #PTM_STATUS_NO_LOCK_SET,
   #PTM_STATUS_LOCK_BUSY */
KVXRT_API int ptmAcquireNamedLock(int32_t *lockId, const char *name, int32_t attempts);

/** ptmAcquireNamedLock with the key already derived from the name by ptmNameToKey, for
   callers that take one lock often and work its key out once. Returns as ptmAcquireNamedLock
   (0, 1 for a null lockId, 3, 2).
   @par Statuses
   0, #PTM_STATUS_LOCK_ARGUMENT, #PTM_STATUS_NO_LOCK_SET, #PTM_STATUS_LOCK_BUSY */
KVXRT_API int ptmAcquireNamedLockKey(int32_t *lockId, uint32_t key, int32_t attempts);

/** Releases a named lock held by the calling process. When nobody else waits on the set, the
   holder removes the set while still holding it, so no process can acquire a set that is
   about to vanish; the next acquirer creates it afresh. When others wait, or the set belongs
   to another user and may not be removed, the semaphore is decremented instead (with the
   undo adjustment of the acquiring increment cancelled). An identifier below 0, a set that
   has already vanished and a lock that is not held are ignored. */
KVXRT_API void ptmReleaseNamedLock(int32_t lockId);

/** Whether the named-lock set lockId is held while the process of its last operation is gone:
   1 when its value is above 0 and that process provably no longer exists (its number, as the
   system reports it in the caller's PID namespace, names no process); 0 when it is free, when
   that process is alive (a process of another user counts as alive), or when it cannot be
   told: the process lives in a PID namespace the caller cannot see (the system reports it as
   0), or the system reports numbers that may belong to another namespace (Linux before 4.17,
   systems other than Linux and macOS); -1 for a negative identifier or a set that cannot be
   read (vanished, or no read permission). The last operator is not necessarily the holder:
   any process that may operate the set becomes its last operator by adding 1 and taking it
   off again, so 1 is said of a set raised by hand by a process that is gone and, just as
   well, of a live holder's set operated so by a process that is gone since. It is no proof
   that nobody holds the lock: acquirers never take a set over on it, and `kvxtool lock list`
   and `lock clean` say "last operated by a process that is gone". The answer is a snapshot. */
KVXRT_API int ptmNamedLockHolderGone(int32_t lockId);

/** Whether the calling process holds the named-lock set lockId: 1 when its value is above 0 and
   the calling process made its last operation (which only the holder's acquiring operation
   leaves behind); 0 when it is free or another process holds it; -1 for a negative identifier
   or a set that cannot be read. Lets a caller that finds a lock busy tell its own hold (by
   another of its handles, for one) from another process's, instead of waiting for itself. */
KVXRT_API int ptmNamedLockHeldByThisProcess(int32_t lockId);

/** Writes the lock name of a file by its identity: the lock name (ptmMakeLockName) of the text
   "<device>:<inode>" in decimal, for the st_dev and st_ino of the file. Every name of one file
   (symbolic links, hard links, spellings) gives the one lock name; the text never starts with
   '/', so no canonical path gives the same name. A file replaced by another (a save that
   renames a new file over it) has a new identity and so a new lock name: a caller that took
   the lock checks afterwards that its path still leads to the file locked. Returns 0; 1 when
   out is null or outSize is 256 or less (out untouched).
   @par Statuses
   0, #PTM_STATUS_LOCK_ARGUMENT */
KVXRT_API int ptmFileIdentityLockName(uint64_t device, uint64_t inode, char *out, int32_t outSize);

/** Writes the lock name of a file: its canonical path (ptmCanonicalPath, 257 bytes), then
   that path's lock name (ptmMakeLockName). Returns 0; -2 when the path is null or cannot be
   made canonical; 1 when out is null or outSize is 256 or less. out is untouched on failure.
   @par Statuses
   0, #PTM_STATUS_NOT_CANONICAL, #PTM_STATUS_LOCK_ARGUMENT */
KVXRT_API int ptmFileLockName(const char *path, char *out, int32_t outSize);

/** Takes the lock of a file: ptmFileLockName, then ptmAcquireNamedLock with attempts.
   *lockId is set to -1 first, then as ptmAcquireNamedLock sets it. Returns 0 when held; 1
   when lockId or path is null; -2 when the path cannot be made canonical; otherwise the
   status of ptmAcquireNamedLock: 2 busy, 3 no set. Release with ptmReleaseNamedLock(*lockId)
   only after a 0.
   @par Statuses
   0, #PTM_STATUS_LOCK_ARGUMENT, #PTM_STATUS_NOT_CANONICAL, #PTM_STATUS_LOCK_BUSY,
   #PTM_STATUS_NO_LOCK_SET */
KVXRT_API int ptmLockFile(int32_t *lockId, const char *path, int32_t attempts);

/** @} */

KVXRT_END_DECLS

#endif /* KVXRT_BASE_LOCK_H */
