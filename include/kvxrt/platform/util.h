/* Portable utility routines: bounded copies, clocks, identifiers, random bytes. */
#ifndef KVXRT_PLATFORM_UTIL_H
#define KVXRT_PLATFORM_UTIL_H

#include <stddef.h>
#include <stdint.h>

#include "kvxrt/api.h"

KVXRT_BEGIN_DECLS

/* The calling thread's identifier, low 32 bits. */
KVXRT_API uint32_t ptmThreadId32(void);

/* The calling thread's identifier, widened to 64 bits. */
KVXRT_API uint64_t ptmThreadId(void);

/* The process identifier. */
KVXRT_API int32_t ptmProcessId(void);

KVXRT_END_DECLS

#endif /* KVXRT_PLATFORM_UTIL_H */
