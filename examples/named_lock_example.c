/* SPDX-License-Identifier: MIT */
/* Two processes and one named lock: the parent holds it, the child finds it busy, then takes
   it as soon as the parent lets go. The lock is a System V semaphore set whose key is derived
   from the name, so any process on the machine that uses the same name shares it; the set is
   removed by the last release.

   Usage: named_lock_example [NAME]   (default: a name made from the process id) */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kvxrt/base/lock.h"

/* Bounded waits: one try, or up to 5000 tries 1 ms apart. */
#define ONE_TRY 0
#define FIVE_SECONDS 5000

static int child(const char *name, int toParent, int fromParent) {
  int32_t lockId = -1;
  int rc = ptmAcquireNamedLock(&lockId, name, ONE_TRY);
  printf("child:  one try while the parent holds it: %s (status %d)\n",
         rc == 2 ? "busy" : "unexpected", rc);
  fflush(stdout);
  char note = 'b';
  if (write(toParent, &note, 1) != 1 || read(fromParent, &note, 1) != 1) {
    return 1;
  }
  rc = ptmAcquireNamedLock(&lockId, name, FIVE_SECONDS);
  printf("child:  waiting up to five seconds: %s (status %d)\n", rc == 0 ? "held" : "not held", rc);
  fflush(stdout);
  if (rc == 0) {
    ptmReleaseNamedLock(lockId);
  }
  return rc == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
  char generated[64];
  snprintf(generated, sizeof generated, "kvxrt-example-lock-%ld", (long)getpid());
  const char *name = argc > 1 ? argv[1] : generated;

  int32_t lockId = -1;
  int rc = ptmAcquireNamedLock(&lockId, name, FIVE_SECONDS);
  if (rc != 0) {
    fprintf(stderr, "named_lock_example: cannot take %s (status %d)\n", name, rc);
    return 1;
  }
  printf("parent: holds %s\n", name);
  fflush(stdout);

  int up[2];
  int down[2];
  if (pipe(up) != 0 || pipe(down) != 0) {
    ptmReleaseNamedLock(lockId);
    return 1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    ptmReleaseNamedLock(lockId);
    return 1;
  }
  if (pid == 0) {
    close(up[0]);
    close(down[1]);
    _exit(child(name, up[1], down[0]));
  }
  close(up[1]);
  close(down[0]);

  /* Once the child has found the lock busy, let it go and wake the child. */
  char note;
  int told = read(up[0], &note, 1) == 1;
  ptmReleaseNamedLock(lockId);
  printf("parent: released it\n");
  fflush(stdout);
  told = told && write(down[1], &note, 1) == 1;
  close(down[1]);
  close(up[0]);

  int status = 0;
  waitpid(pid, &status, 0);
  int ok = told && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  printf("%s\n", ok ? "the lock passed from one process to the other" : "the child failed");
  return ok ? 0 : 1;
}
