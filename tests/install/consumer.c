/* A C11 client: includes every public header and links the installed library. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kvxrt/kvxrt.h"

int main(void) {
  uint8_t digest[PTM_MD5_DIGEST_SIZE];
  ptmMd5("abc", 3, digest);
  void *p = ptmMalloc(16);
  if (p == NULL || digest[0] != 0x90) {
    return 1;
  }
  free(p);
  if (ptmLockGlobal(PTM_LOCK_GENERIC) != 0) {
    return 1;
  }
  ptmUnlockGlobal(PTM_LOCK_GENERIC);
  puts("c consumer ok");
  return 0;
}
