/* SPDX-License-Identifier: MIT */
/* The reference's first program: opens a data file, reads a key, sets one, saves the file
   and writes a trace record about it.

   Usage: quick_start DATA_FILE TRACE_FILE
   The data file must hold a section "Network" version "1.5" (examples/sample.dat does). */
#include <stdio.h>

#include "kvxrt/kvxrt.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: quick_start DATA_FILE TRACE_FILE\n");
    return 2;
  }
  const char *dataPath = argv[1];
  const char *tracePath = argv[2];

  /* Trace records go to TRACE_FILE, and PTM_TRACE_ALL lets every record pass (tracing starts
     at level 0, which lets none pass). */
  if (ptmSetUserTraceFile(KTX_NULL, tracePath) != 0 || ptmSetTraceLevel(PTM_TRACE_ALL) != 0) {
    fprintf(stderr, "quick_start: %s: cannot trace there\n", tracePath);
    return 1;
  }

  /* A library handle: the store reads and writes the files itself (LVI_IO_FILE), with its
     default line codec and seed. */
  int32_t lib = -1;
  int32_t rc = lviInitLib(&lib, 0, LVI_IO_FILE, NULL, NULL, NULL, NULL);
  if (rc != LVI_OK) {
    fprintf(stderr, "quick_start: no library handle (status %d)\n", (int)rc);
    return 1;
  }

  /* Open for update; LVI_OPEN_LOCK keeps another process's change from being lost between
     this open and the save. */
  lviFile *file = NULL;
  rc = lviOpenFile(lib, dataPath, LVI_MODE_UPDATE, &file, LVI_OPEN_LOCK, NULL);
  if (rc != LVI_OK) {
    fprintf(stderr, "quick_start: %s: cannot open (status %d):\n", dataPath, (int)rc);
    lviPrintMessages(&lib, stderr); /* the store's messages say why */
    lviFreeLib(&lib);
    return 1;
  }

  /* Key operations find their section by the name and version in info. */
  lviSectionInfo info = {.name = "Network", .version = "1.5"};
  char port[LVI_MAX_VALUE + 1];
  rc = lviGetKeyValue(file, &info, "Port", sizeof port, port);
  if (rc == LVI_OK) {
    printf("Port = %s\n", port);
    rc = lviSetKeyValue(file, &info, "Port", "8443");
  }
  if (rc == LVI_OK) {
    /* Writes the model back with a sum line per section and closes the file. */
    rc = lviCloseFile(&file, LVI_SAVE_CSUM, NULL);
  }
  if (rc != LVI_OK) {
    fprintf(stderr, "quick_start: %s: status %d:\n", dataPath, (int)rc);
    lviPrintMessages(&lib, stderr);
    lviCloseFileNoSave(&file); /* does nothing when the file is closed already */
    lviFreeLib(&lib);
    return 1;
  }
  printf("Port set to 8443 in %s\n", dataPath);

  /* One information record: the operation's name, the source line, a printf-like message. */
  ptmTrace(PTM_TRACE_INFO, "KTXquickStart", __LINE__, "set Port of [%s %s] in %s", info.name,
           info.version, dataPath);
  ptmResetTrace();
  lviFreeLib(&lib);
  return 0;
}
