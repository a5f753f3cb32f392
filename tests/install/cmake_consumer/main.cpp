// SPDX-License-Identifier: MIT
// A C++ client that finds the installed package with find_package(kvxrt).
#include <cstdio>

#include "kvxrt/kvxrt.h"

int main() {
  uint8_t digest[PTM_MD5_DIGEST_SIZE];
  ptmMd5("abc", 3, digest);
  std::puts(digest[0] == 0x90 ? "cmake consumer ok" : "cmake consumer: wrong digest");
  return digest[0] == 0x90 ? 0 : 1;
}
