/* SPDX-License-Identifier: MIT */
/* Loads the shared library with dlopen, has worker threads fill and empty lists (which leaves
 * released nodes kept by each thread), unloads the library while those threads are still alive,
 * and only then lets them end. A thread's end must not run code of the unloaded library. The
 * cycle runs twice, so that a second load finds nothing left of the first; at the end, a load
 * and unload by the loading thread alone must remove the library.
 *
 *   unload_with_threads <path of the shared library>
 *
 * Exits 0 when every step worked, 1 with a message otherwise (a crash shows as a signal). */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kvxrt/vlist.h"

enum { kWorkers = 3, kCycles = 2, kElements = 40 };

typedef int32_t (*NewFn)(vmsgContext *, void *, vlist **);
typedef int32_t (*AppendFn)(vmsgContext *, void *, vlist *, void *);
typedef int32_t (*EmptyFn)(vmsgContext *, void *, vlist *);
typedef int32_t (*FreeFn)(vmsgContext *, void *, vlist **);

struct Library {
  NewFn listNew;
  AppendFn listAppend;
  EmptyFn listMakeEmpty;
  FreeFn listFree;
};

/* The workers report that they used their lists, then wait until the library is gone. */
static pthread_mutex_t gMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gChanged = PTHREAD_COND_INITIALIZER;
static int gUsed;
static int gFailed;
static int gUnloaded;

/* Fills a list and empties it twice: the released nodes stay kept by the calling thread. */
static int useLists(const struct Library *lib) {
  for (int round = 0; round < 2; ++round) {
    vlist *list = NULL;
    if (lib->listNew(NULL, NULL, &list) != 0) {
      return -1;
    }
    for (intptr_t i = 0; i < kElements; ++i) {
      if (lib->listAppend(NULL, NULL, list, (void *)i) != 0) {
        return -1;
      }
    }
    if (lib->listMakeEmpty(NULL, NULL, list) != 0 || lib->listFree(NULL, NULL, &list) != 0) {
      return -1;
    }
  }
  return 0;
}

static void *worker(void *arg) {
  const int failed = useLists((const struct Library *)arg) != 0;
  pthread_mutex_lock(&gMutex);
  gFailed |= failed;
  ++gUsed;
  pthread_cond_broadcast(&gChanged);
  while (!gUnloaded) {
    pthread_cond_wait(&gChanged, &gMutex);
  }
  pthread_mutex_unlock(&gMutex);
  return NULL;
}

static int fail(const char *what) {
  fprintf(stderr, "unload_with_threads: %s\n", what);
  return 1;
}

/* Stores the address of routine `name` in the function pointer at `out` (ISO C has no cast
 * from dlsym's object pointer to a function pointer; POSIX makes their representations equal). */
static int resolve(void *handle, const char *name, void *out, size_t size) {
  void *address = dlsym(handle, name);
  if (address == NULL || size != sizeof address) {
    return 0;
  }
  memcpy(out, &address, size);
  return 1;
}

static int cycle(const char *path) {
  void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "unload_with_threads: %s\n", dlerror());
    return 1;
  }
  struct Library lib;
  if (!resolve(handle, "vlistNew", &lib.listNew, sizeof lib.listNew) ||
      !resolve(handle, "vlistAppend", &lib.listAppend, sizeof lib.listAppend) ||
      !resolve(handle, "vlistMakeEmpty", &lib.listMakeEmpty, sizeof lib.listMakeEmpty) ||
      !resolve(handle, "vlistFree", &lib.listFree, sizeof lib.listFree)) {
    return fail("the library lacks a list routine");
  }

  gUsed = 0;
  gFailed = 0;
  gUnloaded = 0;
  pthread_t threads[kWorkers];
  for (int i = 0; i < kWorkers; ++i) {
    if (pthread_create(&threads[i], NULL, worker, &lib) != 0) {
      return fail("cannot start a thread");
    }
  }
  /* The loading thread keeps nodes too. */
  if (useLists(&lib) != 0) {
    return fail("a list routine failed on the loading thread");
  }
  pthread_mutex_lock(&gMutex);
  while (gUsed < kWorkers) {
    pthread_cond_wait(&gChanged, &gMutex);
  }
  const int failed = gFailed;
  pthread_mutex_unlock(&gMutex);

  const int closed = dlclose(handle);

  pthread_mutex_lock(&gMutex);
  gUnloaded = 1;
  pthread_cond_broadcast(&gChanged);
  pthread_mutex_unlock(&gMutex);
  for (int i = 0; i < kWorkers; ++i) {
    pthread_join(threads[i], NULL);
  }
  if (failed) {
    return fail("a list routine failed on a worker thread");
  }
  if (closed != 0) {
    fprintf(stderr, "unload_with_threads: dlclose: %s\n", dlerror());
    return 1;
  }
  return 0;
}

/* Once the threads that used it have ended, nothing of the library's keeps it loaded: the
 * loading thread's own use does not, so a last load and unload removes it. */
static int unloadedForGood(const char *path) {
  void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  struct Library lib;
  if (handle == NULL || !resolve(handle, "vlistNew", &lib.listNew, sizeof lib.listNew) ||
      !resolve(handle, "vlistAppend", &lib.listAppend, sizeof lib.listAppend) ||
      !resolve(handle, "vlistMakeEmpty", &lib.listMakeEmpty, sizeof lib.listMakeEmpty) ||
      !resolve(handle, "vlistFree", &lib.listFree, sizeof lib.listFree)) {
    return fail("cannot load the library again");
  }
  if (useLists(&lib) != 0) {
    return fail("a list routine failed after the threads ended");
  }
  if (dlclose(handle) != 0) {
    return fail("the last dlclose failed");
  }
#if defined(__GLIBC__)
  /* Where dlclose unmaps a library nothing holds. */
  if (dlopen(path, RTLD_NOW | RTLD_NOLOAD) != NULL) {
    return fail("the library stays loaded after its last dlclose");
  }
#endif
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    return fail("usage: unload_with_threads <shared library>");
  }
  for (int i = 0; i < kCycles; ++i) {
    if (cycle(argv[1]) != 0) {
      return 1;
    }
  }
  return unloadedForGood(argv[1]);
}
