/* SPDX-License-Identifier: MIT */
/** @file
   @defgroup kvxrt_md5 MD5 digest
   @ingroup kvxrt_platform
   MD5 message digest (RFC 1321), incremental and one-shot.

   The routines cannot fail and return nothing.
   @{ */
#ifndef KVXRT_BASE_MD5_H
#define KVXRT_BASE_MD5_H

#include <stddef.h>
#include <stdint.h>

#include "kvxrt/api.h"

KVXRT_BEGIN_DECLS

/** Size of a digest in bytes. */
#define PTM_MD5_DIGEST_SIZE 16

/** Running state of one digest. Plain data: copy it to fork a digest midway. */
typedef struct ptmMd5Context {
  uint32_t state[4]; /**< the digest's running state */
  uint64_t length;   /**< bytes fed so far */
  uint8_t block[64]; /**< input bytes not yet digested */
} ptmMd5Context;

/** Starts a digest. */
KVXRT_API void ptmMd5Init(ptmMd5Context *ctx);

/** Feeds size bytes of data; any split of the input into calls gives the same digest.
   A null data pointer with size 0 is accepted. */
KVXRT_API void ptmMd5Update(ptmMd5Context *ctx, const void *data, size_t size);

/** Writes the 16-byte digest to out and leaves ctx to be initialised again. */
KVXRT_API void ptmMd5Final(ptmMd5Context *ctx, uint8_t out[PTM_MD5_DIGEST_SIZE]);

/** Digest of size bytes of data in one call. */
KVXRT_API void ptmMd5(const void *data, size_t size, uint8_t out[PTM_MD5_DIGEST_SIZE]);

/** @} */

KVXRT_END_DECLS

#endif /* KVXRT_BASE_MD5_H */
