/* SPDX-License-Identifier: MIT */
/** @file
   @defgroup kvxrt_testing Hooks for tests
   Hooks for tests: they let a client's own test programs make the library's allocations or a
   data file's line encoding fail on purpose, to exercise out-of-memory and error paths. They
   are exported like the rest of the interface but are not meant for production code, and
   kvxrt/kvxrt.h does not include this header.
   @{ */
#ifndef KVXRT_TESTING_H
#define KVXRT_TESTING_H

#include <stdint.h>

#include "kvxrt/api.h"

KVXRT_BEGIN_DECLS

/* ---- Allocation failures ------------------------------------------------------------- */

/** Arranges allocation failures in ptmMalloc and ptmCalloc. The next `skip` allocation
   requests are left alone (a negative skip counts as 0), then the `count` requests after them
   fail (a negative count: every one from then on; 0: none). Each call replaces the previous
   arrangement. The failures are real: the routines return null and do their bookkeeping, and
   ptmAllocCount counts them. ptmAllocFailClear ends it. Costs one atomic load per allocation
   while disarmed. */
KVXRT_API void ptmAllocFailAfter(long skip, long count);
/** Ends the allocation failures that ptmAllocFailAfter arranged. */
KVXRT_API void ptmAllocFailClear(void);

/** Number of allocation requests made through ptmMalloc and ptmCalloc since the process
   started, failed ones included. Lets a test count the allocations of a scenario run on one
   thread; requests made by several threads at once may be counted short. */
KVXRT_API unsigned long ptmAllocCount(void);

/* ---- Line codec failures ------------------------------------------------------------- */

/** The state of lviTestFailingEncode: lines still to encode, then the status to fail with. */
typedef struct lviTestCodecFail {
  int32_t linesLeft; /**< lines still to encode before the failure */
  int32_t status;    /**< the status the encoding then fails with */
} lviTestCodecFail;

/** An encode routine (an lviEncodeRtn of kvxrt/datafile.h) that encodes like the default codec
   while userData's `linesLeft` > 0, counting each line down, and then returns its `status`.
   Install it with lviInitLib and pass the address of an lviTestCodecFail as userData of the
   save. With a null userData it never fails. */
KVXRT_API int32_t lviTestFailingEncode(const char *line, char *out, int32_t size, uint64_t seed,
                                       void *userData);

/** @} */

KVXRT_END_DECLS

#endif /* KVXRT_TESTING_H */
