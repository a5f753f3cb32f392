/* SPDX-License-Identifier: MIT */
/* A data file from start to end: create it, add sections and keys, save it with integrity
   sums, open it again, walk every section and key, verify the sums, and show the messages of
   a call the store refuses.

   Usage: datafile_example [FILE]   (default: a file in a temporary directory of its own,
   removed at the end) */
#define _POSIX_C_SOURCE 200809L /* mkdtemp */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kvxrt/datafile.h"

/* Prints the messages the store collected for the handle, and discards them. */
static void showMessages(int32_t lib) {
  char line[VMSG_BUF_SIZE];
  while (lviGetMessage(&lib, line, sizeof line) == LVI_OK) {
    printf("    %s\n", line);
  }
}

/* Discards the messages of calls that succeeded: lookups made on the way record a "not found"
   even when the call as a whole succeeds. */
static void dropMessages(int32_t lib) {
  char line[VMSG_BUF_SIZE];
  while (lviGetMessage(&lib, line, sizeof line) == LVI_OK) {
  }
}

/* Reports a failed call with the store's messages. */
static int failed(int32_t lib, const char *what, int32_t status) {
  fprintf(stderr, "datafile_example: %s failed with status %d\n", what, (int)status);
  lviPrintMessages(&lib, stderr);
  return 1;
}

struct entry {
  const char *section;
  const char *version;
  const char *key;
  const char *value;
};

static const struct entry entries[] = {
    {"network", "1", "host", "db.example.org"}, {"network", "1", "port", "5432"},
    {"network", "1", "timeout", "30 seconds"},  {"user", "2", "name", "Ada"},
    {"user", "2", "shell", "/bin/sh"},
};

static int create(int32_t lib, const char *path) {
  lviFile *file = NULL;
  lviSectionInfo info;
  int32_t rc = lviOpenFile(lib, path, LVI_MODE_CREATE, &file, 0, NULL);
  if (rc != LVI_OK) {
    return failed(lib, "create", rc);
  }
  for (size_t i = 0; i < sizeof entries / sizeof entries[0]; ++i) {
    const struct entry *e = &entries[i];
    memset(&info, 0, sizeof info);
    if (lviGetSection(file, e->section, e->version, &info) == LVI_ERR_NOT_FOUND) {
      rc = lviAddSection(file, e->section, e->version, &info);
      if (rc != LVI_OK) {
        lviCloseFileNoSave(&file);
        return failed(lib, "add section", rc);
      }
    }
    rc = lviAddKey(file, &info, e->key, e->value);
    if (rc != LVI_OK) {
      lviCloseFileNoSave(&file);
      return failed(lib, "add key", rc);
    }
  }
  dropMessages(lib);
  /* Written whole, with a CSUM line closing each section. */
  rc = lviCloseFile(&file, LVI_SAVE_CSUM, NULL);
  if (rc != LVI_OK) {
    lviCloseFileNoSave(&file);
    return failed(lib, "save", rc);
  }
  printf("created %s with %zu keys\n", path, sizeof entries / sizeof entries[0]);
  return 0;
}

/* Walks every section and key, and checks each section's sum against its keys. */
static int walkAndVerify(int32_t lib, lviFile *file) {
  int bad = 0;
  lviSectionInfo info;
  memset(&info, 0, sizeof info);
  for (int32_t rc = lviGetFirstSection(file, &info); rc == LVI_OK;
       rc = lviGetNextSection(file, &info)) {
    int64_t sum = 0;
    lviGetSectionSum(file, info.name, info.version, &sum);
    int verified = info.storedSum != 0 && info.sumMismatch == 0 && sum == info.storedSum;
    printf("[%s %s] %u keys, sum %lld: %s\n", info.name, info.version, (unsigned)info.numKeys,
           (long long)info.storedSum, verified ? "verified" : "DIFFERS");
    bad += !verified;

    char key[LVI_MAX_KEY_NAME + 1];
    char value[LVI_MAX_VALUE + 1];
    for (int32_t krc = lviGetFirstKey(file, &info, key, value, sizeof value); krc == LVI_OK;
         krc = lviGetNextKey(file, &info, key, value, sizeof value)) {
      printf("    %s = %s\n", key, value);
    }
  }
  /* The walks end on "no next element", which the store records as a message. */
  dropMessages(lib);
  return bad;
}

/* Calls the store refuses, and the messages it gives for them. */
static void showRefusals(int32_t lib, lviFile *file) {
  lviSectionInfo info;
  char value[LVI_MAX_VALUE + 1];
  memset(&info, 0, sizeof info);
  strcpy(info.name, "printer");
  strcpy(info.version, "1");
  int32_t rc = lviGetKeyValue(file, &info, "queue", sizeof value, value);
  printf("reading a key of a section that does not exist: status %d\n", (int)rc);
  showMessages(lib);

  rc = lviAddSection(file, "bad[name", "1", &info);
  printf("adding a section with a '[' in its name: status %d\n", (int)rc);
  showMessages(lib);
}

/* Runs the example on path; 0 when every section verified. */
static int runExample(const char *path);

int main(int argc, char **argv) {
  if (argc > 1) {
    return runExample(argv[1]);
  }
  /* Nothing is left behind in the working directory: the file lives in a directory of its
     own under TMPDIR (or /tmp), removed with it at the end. */
  const char *tmp = getenv("TMPDIR");
  char dir[512];
  if (tmp == NULL || *tmp == '\0') {
    tmp = "/tmp";
  }
  snprintf(dir, sizeof dir, "%s/datafile_example.XXXXXX", tmp);
  if (mkdtemp(dir) == NULL) {
    perror("datafile_example: temporary directory");
    return 1;
  }
  char path[600];
  snprintf(path, sizeof path, "%s/example.dat", dir);
  int result = runExample(path);
  remove(path);
  rmdir(dir);
  return result;
}

static int runExample(const char *path) {
  int32_t lib = -1;
  /* The store's own file routines and default codec; seed 0. */
  int32_t rc = lviInitLib(&lib, 0, LVI_IO_FILE, NULL, NULL, NULL, NULL);
  if (rc != LVI_OK) {
    fprintf(stderr, "datafile_example: no library handle (status %d)\n", (int)rc);
    return 1;
  }
  if (create(lib, path) != 0) {
    lviFreeLib(&lib);
    return 1;
  }

  lviFile *file = NULL;
  rc = lviOpenFile(lib, path, LVI_MODE_READ, &file, 0, NULL);
  if (rc != LVI_OK) {
    int result = failed(lib, "reopen", rc);
    lviFreeLib(&lib);
    return result;
  }
  int bad = walkAndVerify(lib, file);
  showRefusals(lib, file);
  lviCloseFileNoSave(&file);
  lviFreeLib(&lib);
  printf("%s\n", bad == 0 ? "every section verified" : "some sections differ");
  return bad == 0 ? 0 : 1;
}
