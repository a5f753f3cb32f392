// SPDX-License-Identifier: MIT
// Bounded text helpers over single-byte text.
#include <cstdlib>
#include <cstring>

#include "base/wrapper.h"
#include "kvxrt/base/lock.h"
#include "kvxrt/text.h"

namespace {

// Common checks and clearing of the two conversions. Returns false (result -1) when the
// arguments leave nothing to copy; the destination is cleared whenever it may be written.
bool prepareDestination(const char *source, char *destination, size_t capacity) {
  if (destination == nullptr || capacity == 0) {
    return false;
  }
  std::memset(destination, 0, capacity);
  return source != nullptr;
}

void copyInto(char *destination, size_t capacity, const char *source, size_t sourceLength) {
  // A capacity of 0 leaves no room, not even for a terminator.
  if (destination == nullptr || source == nullptr || capacity == 0) {
    return;
  }
  if (capacity == 1 || sourceLength == 1) {
    // Single characters move without a terminator.
    destination[0] = source[0];
    return;
  }
  std::strncpy(destination, source, capacity - 1);
  destination[capacity - 1] = '\0';
}

} // namespace

extern "C" {

int64_t vTextFromSystem(const char *source, char *destination, size_t capacity) {
  if (!prepareDestination(source, destination, capacity)) {
    return VTEXT_ERR_ARGUMENT;
  }
  kvxrt::copyBounded(destination, capacity, source);
  return VTEXT_NOT_CONVERTED;
}

int64_t vTextToAscii(char *source, char *destination, size_t capacity) {
  if (!prepareDestination(source, destination, capacity)) {
    return VTEXT_ERR_ARGUMENT;
  }
  int64_t result = 0;
  for (char *p = source; *p != '\0'; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) {
      *p = '?';
      result = VTEXT_REPLACED;
    }
  }
  kvxrt::copyBounded(destination, capacity, source);
  return result;
}

void vStrCopyIn(char *destination, size_t capacity, const char *source, size_t sourceLength) {
  copyInto(destination, capacity, source, sourceLength);
}

void vStrCopyOut(char *destination, size_t capacity, const char *source, size_t sourceLength) {
  copyInto(destination, capacity, source, sourceLength);
}

char *vStrCopyBounded(char *destination, size_t capacity, const char *source,
                      size_t /*sourceLength*/) {
  if (destination != nullptr && source != nullptr && capacity != 0) {
    kvxrt::copyBounded(destination, capacity, source);
  }
  return destination;
}

char *vStrFindChar(const char *text, size_t /*length*/, int character, int fromEnd) {
  if (text == nullptr) {
    return nullptr;
  }
  // The character is taken as a signed byte, so 0xE9 and -23 find the same byte.
  int byte = static_cast<signed char>(static_cast<unsigned char>(character));
  const char *found = fromEnd != 0 ? std::strrchr(text, byte) : std::strchr(text, byte);
  return const_cast<char *>(found);
}

int32_t vStrCompare(const char *left, const char *right, size_t count) {
  if (left == nullptr || right == nullptr) {
    return left == right ? 0 : (left == nullptr ? -1 : 1);
  }
  int result =
      count == VTEXT_COMPARE_ALL ? std::strcmp(left, right) : std::strncmp(left, right, count);
  return static_cast<int32_t>(result);
}

char *vStrFindStr(const char *text, size_t /*textLength*/, const char *pattern,
                  size_t /*patternLength*/) {
  if (text == nullptr || pattern == nullptr) {
    return nullptr;
  }
  return const_cast<char *>(std::strstr(text, pattern));
}

size_t vStrLength(const char *text) {
  return text == nullptr ? 0 : std::strlen(text);
}

char *vCharNext(const char *position) {
  return position == nullptr ? nullptr : const_cast<char *>(position + 1);
}

size_t vStrCharCount(const char *text) {
  size_t count = 0;
  if (text == nullptr) {
    return 0;
  }
  for (const char *p = text; *p != '\0'; p = vCharNext(p)) {
    ++count;
  }
  return count;
}

char *vGetenvCopy(const char *name) {
  if (name == nullptr) {
    return nullptr;
  }
  const char *value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') {
    return nullptr;
  }
  return kvxrt::copyText(value);
}

} // extern "C"
