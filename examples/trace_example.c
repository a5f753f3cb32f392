/* SPDX-License-Identifier: MIT */
/* Tracing to a file with a small size cap: the file rotates to numbered siblings as it fills,
   and the records show client-facing operation names as they are while masking the others.

   Usage: trace_example [DIRECTORY]   (default: the working directory; writes example.trc and
   its siblings example.trc.00, example.trc.01, ... there, and removes them at the end) */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "kvxrt/trace.h"

/* Prints the first line of each record of a trace file: the one naming the operation and
   the source line. */
static void showFile(const char *path) {
  FILE *in = fopen(path, "r");
  if (in == NULL) {
    return;
  }
  char line[1024];
  while (fgets(line, sizeof line, in) != NULL) {
    if (strstr(line, ", Line : ") != NULL) {
      printf("    %s", line);
    }
  }
  fclose(in);
}

int main(int argc, char **argv) {
  const char *dir = argc > 1 ? argv[1] : ".";
  char path[PTM_PATH_SIZE];
  if (snprintf(path, sizeof path, "%s/example.trc", dir) >= (int)sizeof path) {
    fprintf(stderr, "trace_example: directory name too long\n");
    return 1;
  }
  remove(path);

  /* Into the file, rotated whenever the next piece would pass 600 bytes; every level. The
     level comes last: tracing is off until then, so the change of destination itself is not
     traced. */
  if (ptmSetTraceLogMax(600) != 0 || ptmSetUserTraceFile(KTX_NULL, path) != 0 ||
      ptmSetTraceLevel(PTM_TRACE_ALL) != 0) {
    fprintf(stderr, "trace_example: cannot trace to %s\n", path);
    return 1;
  }

  /* Operations named in client-facing terms ("KTX" in the name, or an entry point of the
     application layer) appear as they are; the library's internal names are masked. */
  static const char *const operations[] = {"kvxOpenSession", "KTXsetUserErrorFile", "lviOpenFile",
                                           "vlistAppend"};
  for (int i = 0; i < 12; ++i) {
    ptmTrace(PTM_TRACE_INFO, operations[i % 4], 100 + i, "step %d of the session", i + 1);
  }
  ptmTrace(PTM_TRACE_ERROR, "lviOpenFile", 200, 2);
  ptmResetTrace();

  printf("names as records show them:\n");
  for (int i = 0; i < 4; ++i) {
    char field[PTM_TRACE_NAME_FIELD_SIZE];
    ptmTraceNameField(operations[i], field);
    printf("    %-20s -> %s\n", operations[i], field);
  }

  /* Oldest sibling first, the current file last. */
  int rotations = 0;
  for (int n = 0; n < 100; ++n) {
    char sibling[PTM_PATH_SIZE + 16]; /* the path, a dot and any int */
    struct stat st;
    snprintf(sibling, sizeof sibling, "%s.%02d", path, n);
    if (stat(sibling, &st) != 0) {
      break;
    }
    printf("%s (%lld bytes, rotated):\n", sibling, (long long)st.st_size);
    showFile(sibling);
    remove(sibling);
    ++rotations;
  }
  struct stat st;
  if (stat(path, &st) == 0) {
    printf("%s (%lld bytes, current):\n", path, (long long)st.st_size);
    showFile(path);
  }
  remove(path);
  printf("%d rotations\n", rotations);
  return rotations > 0 ? 0 : 1;
}
