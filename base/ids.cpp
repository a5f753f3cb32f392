// SPDX-License-Identifier: MIT
// Thread and process identifiers, and the host name.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "base/host.h"
#include "kvxrt/base/util.h"

namespace {

// pthread_t is an integer on some systems and a pointer on others; widen either form.
template <class T> uint64_t widenThreadId(T id) {
  if constexpr (std::is_pointer_v<T>) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(id));
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<uint64_t>(id);
  } else {
    uint64_t value = 0;
    std::memcpy(&value, &id, sizeof(id) < sizeof(value) ? sizeof(id) : sizeof(value));
    return value;
  }
}

} // namespace

extern "C" {

uint64_t ptmThreadId(void) {
  return widenThreadId(pthread_self());
}

uint32_t ptmThreadId32(void) {
  return static_cast<uint32_t>(ptmThreadId());
}

int32_t ptmProcessId(void) {
  return static_cast<int32_t>(getpid());
}

} // extern "C"

int ptmHostName(char *buffer, int size) {
  if (buffer == nullptr || size < 1) {
    return 1;
  }
  std::memset(buffer, 0, static_cast<size_t>(size));
  constexpr char kNoName[] = "NONAME";
  std::memcpy(buffer, kNoName, std::min(sizeof kNoName - 1, static_cast<size_t>(size - 1)));
  const int rc = gethostname(buffer, static_cast<size_t>(size - 1)) == 0 ? 0 : -1;
  buffer[size - 1] = '\0';
  return rc;
}
