/* SPDX-License-Identifier: MIT */
/* Prints what the library makes of the environment's user name and program search, for the
   tests that run a set-user-id copy of this program as another user:
   "euid=<effective uid> user=<vGetUserName> path=<vFindInPath status>:<program found>
   envpath=<vFindInEnvPath status> webroot=<vGetWebServerRoot status>:<root>". argv[1] names
   the program to search for. */
#include <stdio.h>
#include <unistd.h>

#include "kvxrt/platform/query.h"

int main(int argc, char **argv) {
  char name[80];
  char found[VQUERY_PATH_SIZE];
  char foundAgain[VQUERY_PATH_SIZE];
  const char *program = argc > 1 ? argv[1] : "sh";
  vGetUserName(name, (int)sizeof name);
  int rc = vFindInPath(NULL, NULL, program, found, (int)sizeof found);
  int envRc = vFindInEnvPath(NULL, NULL, program, foundAgain, (int)sizeof foundAgain);
  char root[VQUERY_PATH_SIZE] = "";
  int rootRc = vGetWebServerRoot(NULL, NULL, root, (int)sizeof root);
  printf("euid=%u user=%s path=%d:%s envpath=%d webroot=%d:%s\n", (unsigned)geteuid(), name, rc,
         found, envRc, rootRc, root);
  return 0;
}
