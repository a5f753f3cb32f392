/* SPDX-License-Identifier: MIT */
/** @file
   @defgroup kvxrt_util Portable utilities
   @ingroup kvxrt_platform
   Portable utility routines: bounded copies, a version comparison, clocks, identifiers,
   random bytes, file permissions by class, an administrator-rights probe, and thin wrappers
   of the C library's calendar and token routines. These are leaf routines: none of them
   traces or takes a lock.

   Statuses: 0 success; each routine states its others: mostly PTM_STATUS_NULL_ARGUMENT (-2)
   for a null argument and PTM_STATUS_TRUNCATED or PTM_STATUS_REFUSED (-1) for a truncated
   copy or a refusal of the platform (errno tells why), ptmElapsedSeconds
   PTM_STATUS_NULL_RESULT (2) and PTM_STATUS_NO_CLOCK (3). The wrappers return the C
   library's own result.
   @{ */
#ifndef KVXRT_BASE_UTIL_H
#define KVXRT_BASE_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "kvxrt/api.h"

KVXRT_BEGIN_DECLS

/* Statuses of the utility routines (besides 0, success). */
#define PTM_STATUS_NULL_ARGUMENT (-2) /**< a null argument or a negative count: nothing done */
#define PTM_STATUS_NO_RANDOM (-2)     /**< the random pool cannot be filled */
#define PTM_STATUS_TRUNCATED (-1)     /**< the copy was cut to the buffer */
#define PTM_STATUS_REFUSED (-1)       /**< the platform refused (errno tells why) */
#define PTM_STATUS_NO_TIME (-1)       /**< no result, or a calendar time below 1 */
#define PTM_STATUS_NULL_PATH 1        /**< ptmSetFileAccess: a null path */
#define PTM_STATUS_NULL_RESULT 2      /**< ptmElapsedSeconds: a null result */
#define PTM_STATUS_NO_CLOCK 3         /**< ptmElapsedSeconds: the clock cannot be read */

/* ---- Bounded copies -------------------------------------------------------------------- */

/** Copies at most size - 1 characters of source and always terminates. Returns the number of
   characters copied; returns 0 and writes nothing when an argument is null or size is 0. */
KVXRT_API size_t ptmStrCopy(char *destination, const char *source, size_t size);

/** Appends source after the text in destination, within a buffer of size bytes, terminating
   whenever anything is written. Returns the length of the destination's text plus the length
   of source, whether or not it all fitted (so a result >= size means truncation). When the
   destination holds no NUL within size bytes its length counts as size and nothing is
   written; with no room left nothing is written. Returns 0 when an argument is null. */
KVXRT_API size_t ptmStrAppend(char *destination, const char *source, size_t size);

/** Zero-fills the size bytes of destination and copies at most size bytes of source.
   Returns 0 when the copy ended with a NUL inside the buffer; otherwise forces the last byte
   to NUL and returns -1 (truncated). Returns -2 for a null argument (nothing written), and 0
   without writing for a size of 0.
   @par Statuses
   0, #PTM_STATUS_TRUNCATED, #PTM_STATUS_NULL_ARGUMENT */
KVXRT_API int ptmStrCopyChecked(char *destination, const char *source, size_t size);

/* ---- Versions and paths ---------------------------------------------------------------- */

/** Reads "major.minor" from each text as sscanf's "%d.%d" would (a part that does not parse
   counts as 0; a value beyond the int range is clamped to it). Compares majors, then minors.
   Returns -1 when a is lower, 1 when higher, 0 when equal, 2 when either text is null. */
KVXRT_API int ptmCompareVersions(const char *a, const char *b);

/** Copies the text after the last '/' or '\' of path into output. One separator at the very
   end is stepped over before searching, so "a/b/" gives "b/"; a path without a separator is
   copied whole. The result is never longer than path: output must hold strlen(path) + 1
   bytes (it may be path itself). Returns 0, or -2 for a null argument (nothing written).
   @par Statuses
   0, #PTM_STATUS_NULL_ARGUMENT */
KVXRT_API int ptmBaseName(const char *path, char *output);

/* ---- Clocks and identifiers -------------------------------------------------------------- */

/** Stores the platform's elapsed-time tick count divided by its ticks per second (the whole
   seconds since an arbitrary point in the past), truncated to 32 bits.
   Returns 0; 2 for a null result (nothing stored); 3 when the clock cannot be read.
   @par Statuses
   0, #PTM_STATUS_NULL_RESULT, #PTM_STATUS_NO_CLOCK */
KVXRT_API int ptmElapsedSeconds(uint32_t *result);

/** Stores the current calendar time in seconds. Returns 0; -1 when the time read is below 1
   (the value is stored all the same) or when result is null (nothing stored).
   @par Statuses
   0, #PTM_STATUS_NO_TIME */
KVXRT_API int ptmGetTime(int64_t *result);

/** The calling thread's identifier, low 32 bits. */
KVXRT_API uint32_t ptmThreadId32(void);

/** The calling thread's identifier, widened to 64 bits. */
KVXRT_API uint64_t ptmThreadId(void);

/** The process identifier. */
KVXRT_API int32_t ptmProcessId(void);

/** The microseconds part (0..999999) of the current time of day; 0 when it cannot be read. */
KVXRT_API uint32_t ptmMicroseconds(void);

/* ---- Files and rights ------------------------------------------------------------------- */

/** @{ */
/** Permission classes of ptmSetFileAccess. */
#define PTM_ACCESS_READ_WRITE 0 /**< 0666 */
#define PTM_ACCESS_READ_ONLY 1  /**< 0444 */
#define PTM_ACCESS_EXECUTE 2    /**< 0111 */
#define PTM_ACCESS_OWNER_RW 3   /**< 0644 */
/** @} */

/** Sets the permission bits of the file at path by class (see PTM_ACCESS_*). Any other class
   changes nothing and returns 0. Returns 0; 1 for a null path; -1 when the platform refuses
   (errno tells why).
   @par Statuses
   0, #PTM_STATUS_NULL_PATH, #PTM_STATUS_REFUSED */
KVXRT_API int ptmSetFileAccess(const char *path, int accessClass);

/** Administrator-rights probe: creates a directory "/var/<number>" (the number drawn from the
   C library's generator, which this call seeds with the current time modulo 1000) with
   permissions 0666 and removes it at once. When the name exists already, one more name is
   tried. Returns 0 when a directory could be created (and was removed), -1 otherwise.
   @par Statuses
   0, #PTM_STATUS_REFUSED */
KVXRT_API int ptmCanWriteSystemDir(void);

/** @} */
/** @addtogroup kvxrt_util
   @par Random bytes
   The pool of 1024 bytes, its index and the fallback chain are process-wide and not guarded:
   callers on several threads may receive the same bytes. The pool is filled on first use,
   again after every 1024 bytes handed out, and again in a process that was forked after the
   last fill, so parent and child never hand out the same pool bytes.
   @{ */

/** Fills count bytes of buffer from the platform's random device; when the device cannot
   deliver all count bytes, the digest-based fallback generator fills the whole buffer
   instead. Returns 0 (count 0: at once, nothing written); -2 for a null buffer or a negative
   count.
   @par Statuses
   0, #PTM_STATUS_NULL_ARGUMENT */
KVXRT_API int ptmRandomBytes(void *buffer, int32_t count);

/** Stores the next byte of the pool, filling the pool first when needed.
   Returns 0; -2 for a null reference or when the pool cannot be filled (index unchanged).
   @par Statuses
   0, #PTM_STATUS_NULL_ARGUMENT, #PTM_STATUS_NO_RANDOM */
KVXRT_API int ptmRandomByte(uint8_t *byte);

/** Takes count bytes one by one from the pool. Returns 0 (count 0: at once); -2 for a null
   buffer or a negative count; otherwise the first failure of ptmRandomByte, with the bytes
   before it written.
   @par Statuses
   0, #PTM_STATUS_NULL_ARGUMENT, #PTM_STATUS_NO_RANDOM */
KVXRT_API int ptmFillRandom(void *buffer, int32_t count);

/** A pool byte, or, when the pool fails, a byte from the C library's generator (seeded once
   per process with the current time). */
KVXRT_API uint8_t ptmRandomByteOrRand(void);

/** Four bytes of ptmRandomByteOrRand, the first one most significant. */
KVXRT_API uint32_t ptmRandom32(void);

/** ptmRandom32 with the top bit cleared: 0..2147483647. */
KVXRT_API int32_t ptmRandom31(void);

/** The ptmRandom32 value read as signed 32-bit and negated when negative. Never negative,
   except for the single value 0x80000000, which has no positive counterpart and is returned
   as INT32_MIN. */
KVXRT_API int32_t ptmRandomNonNegative(void);

/** @} */
/** @addtogroup kvxrt_util
   @par Calendar and token wrappers
   Each returns the C library's own result. The text and broken-down-time results live in the
   C library's shared static storage, so these wrappers are not safe for concurrent use. The
   extra buffer (and length) arguments are accepted and ignored; they may be null. A null
   clock or time record returns null (ptmMkTime: -1) instead of crashing.
   @{ */

/** localtime(clock). */
KVXRT_API struct tm *ptmLocalTime(const time_t *clock, struct tm *unusedResult);

/** ctime(clock): "Www Mmm dd hh:mm:ss yyyy\n". */
KVXRT_API char *ptmCtime(const time_t *clock, char *unusedBuffer, size_t unusedLength);

/** gmtime(clock). */
KVXRT_API struct tm *ptmGmTime(const time_t *clock, struct tm *unusedResult);

/** mktime(timeRecord). */
KVXRT_API time_t ptmMkTime(struct tm *timeRecord);

/** time(clock); clock may be null. */
KVXRT_API time_t ptmTime(time_t *clock);

/** asctime(timeRecord). */
KVXRT_API char *ptmAsctime(const struct tm *timeRecord, char *unusedBuffer, size_t unusedLength);

/** strtok(text, delimiters): text null continues the previous scan; null delimiters return
   null. */
KVXRT_API char *ptmStrtok(char *text, const char *delimiters, char **unusedState);

/** @} */

KVXRT_END_DECLS

#endif /* KVXRT_BASE_UTIL_H */
