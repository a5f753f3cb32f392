// SPDX-License-Identifier: MIT
// The library's version, compiled in from the public header so that a program can tell the
// library it runs with from the headers it was built with.
#include "kvxrt/version.h"

uint32_t kvxrtVersion(void) {
  return KVXRT_VERSION_NUMBER;
}

const char *kvxrtVersionString(void) {
  return KVXRT_VERSION_STRING;
}
