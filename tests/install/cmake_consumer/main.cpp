// SPDX-License-Identifier: MIT
// A C++17 client that finds the installed package with find_package(kvxrt) and uses the C
// headers and the C++ layer.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kvxrt/kvxrt.h"
#include "kvxrt/kvxrt.hpp"

int main() {
  uint8_t digest[PTM_MD5_DIGEST_SIZE];
  ptmMd5("abc", 3, digest);
  kvxrt::Library lib;
  const bool libraryOk = !lib.init() && lib.get() >= 0;
  const std::string message = kvxrt::datafileError(LVI_ERR_NOT_FOUND).message();
  const bool messageOk = message == "Error : No matching section found";
  kvxrt::ProcessLock lock(PTM_LOCK_ADMIN + 1);
  bool lockOk = false;
  {
    std::scoped_lock hold(lock);
    lockOk = !lock.try_lock();
  }
  const bool ok = digest[0] == 0x90 && libraryOk && messageOk && lockOk;
  std::puts(ok ? "cmake consumer ok" : "cmake consumer: wrong digest, handle, message or lock");
  return ok ? 0 : 1;
}
