/* SPDX-License-Identifier: MIT */
/* A C11 client: includes every public header and links the installed library. Its calls
   reach every family of the library, so that a static link pulls in the objects of each. */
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

  /* Formatter, tracing (off: nothing is written), paths and file checks. */
  char text[32];
  fmt_snprintf(text, sizeof text, "%d-%s", 7, "x");
  ptmTrace(PTM_TRACE_INFO, "consumer", __LINE__, "%s", "not traced");
  char found[VQUERY_PATH_SIZE];
  vFindInPath(NULL, "/bin:/usr/bin", "sh", found, (int)sizeof found);
  qelCheckReadableFile(NULL, "/nonexistent/kvxrt-consumer");

  /* The data-file store refuses a file that does not exist. */
  int32_t lib = -1;
  lviFile *file = NULL;
  if (lviInitLib(&lib, 0, LVI_IO_FILE, NULL, NULL, NULL, NULL) != LVI_OK ||
      lviOpenFile(lib, "/nonexistent/kvxrt-consumer.dat", LVI_MODE_READ, &file, 0, NULL) !=
          LVI_ERR_NO_FILE) {
    return 1;
  }
  lviFreeLib(&lib);

  /* A list holding one element. */
  vlist *list = NULL;
  static int element = 1;
  if (vlistNew(NULL, NULL, &list) != 0 || vlistAppend(NULL, NULL, list, &element) != 0 ||
      vlistFree(NULL, NULL, &list) != 0 || strcmp(text, "7-x") != 0) {
    return 1;
  }
  /* The library it runs with is the one whose headers it was built with. */
  if (kvxrtVersion() != KVXRT_VERSION_NUMBER ||
      strcmp(kvxrtVersionString(), KVXRT_VERSION_STRING) != 0) {
    return 1;
  }
  puts("c consumer ok");
  return 0;
}
