// SPDX-License-Identifier: MIT
// Portable utility routines: bounded copies, versions, base names, clocks, file permissions,
// the administrator-rights probe and the calendar and token wrappers.
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/wrapper.h"
#include "kvxrt/base/util.h"

namespace {

// Indexed by the access class of ptmSetFileAccess; a class outside 0 to 3 matches no entry, and
// the file is then left as it is.
constexpr std::array<mode_t, 4> kAccessModes = {0666, 0444, 0111, 0644};

// One "%d" conversion as sscanf performs it: leading white space, an optional sign and
// decimal digits. Values beyond the int range are clamped rather than left undefined.
// Returns false, with *end unchanged, when no digits follow.
bool scanInt(const char *text, const char **end, int *value) {
  // strtol skips leading white space and takes an optional sign, so "  -7x" yields -7 with stop on
  // 'x'. Values beyond long saturate there, and values beyond int are clamped below.
  char *stop = nullptr;
  long parsed = std::strtol(text, &stop, 10);
  if (stop == text) {
    return false;
  }
  if (parsed > INT_MAX) {
    parsed = INT_MAX;
  } else if (parsed < INT_MIN) {
    parsed = INT_MIN;
  }
  *value = static_cast<int>(parsed);
  *end = stop;
  return true;
}

struct Version {
  int major = 0;
  int minor = 0;
};

// Reads "major.minor"; any missing part stays 0. So "3" and "3.0" both read as {3, 0}, and "3x"
// reads as {3, 0} because parsing stops at anything but a '.'.
Version readVersion(const char *text) {
  Version version;
  const char *p = text;
  if (!scanInt(p, &p, &version.major)) {
    return version;
  }
  if (*p != '.') {
    return version;
  }
  ++p;
  scanInt(p, &p, &version.minor);
  return version;
}

int compareInts(int a, int b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

// Tries to create and at once remove "/var/<number>". Returns 0 on success, otherwise errno.
int probeDirectory(int number) {
  std::array<char, 32> name{};
  std::snprintf(name.data(), name.size(), "%s%d", "/var/", number);
  if (mkdir(name.data(), 0666) != 0) {
    return errno;
  }
  rmdir(name.data());
  return 0;
}

} // namespace

extern "C" {

// Returns 0 for a null pointer or a zero size without touching destination; otherwise the result
// is whatever copyBounded reports.
size_t ptmStrCopy(char *destination, const char *source, size_t size) {
  if (destination == nullptr || source == nullptr || size == 0) {
    return 0;
  }
  return kvxrt::copyBounded(destination, size, source);
}

size_t ptmStrAppend(char *destination, const char *source, size_t size) {
  if (destination == nullptr || source == nullptr) {
    return 0;
  }
  // strnlen bounds the scan, so a destination with no terminator within size gives used == size.
  // Then nothing is written and the result is size plus the source length.
  size_t used = strnlen(destination, size);
  size_t sourceLength = std::strlen(source);
  // Returns the length the joined string would have had. For example, size 8, "abc" and "defgh"
  // give room 4, so "abcdefg" is written and 8 is returned; a result at or above size shows
  // truncation.
  if (used + 1 < size) {
    size_t room = size - used - 1;
    size_t length = sourceLength < room ? sourceLength : room;
    std::memmove(destination + used, source, length);
    destination[used + length] = '\0';
  }
  return used + sourceLength;
}

int ptmStrCopyChecked(char *destination, const char *source, size_t size) {
  if (destination == nullptr || source == nullptr) {
    return PTM_STATUS_NULL_ARGUMENT;
  }
  if (size == 0) {
    return 0;
  }
  // The zero fill pads the rest of the buffer. It also terminates the copy whenever the source is
  // shorter than size.
  std::memset(destination, 0, size);
  size_t length = strnlen(source, size);
  std::memcpy(destination, source, length);
  if (length < size) {
    return 0;
  }
  // The source filled the whole buffer: size 4 and "abcd" copy 4 bytes, then this overwrites the
  // last one, leaving "abc".
  destination[size - 1] = '\0';
  return PTM_STATUS_TRUNCATED;
}

int ptmCompareVersions(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) {
    // 2 lies outside the -1, 0, 1 of an ordered comparison, so a null argument can be told apart.
    return 2;
  }
  Version left = readVersion(a);
  Version right = readVersion(b);
  // Majors decide first, numerically: "10.2" against "9.15" gives 1, while "3.4" against "3.10"
  // compares 4 with 10 and gives -1.
  if (left.major != right.major) {
    return compareInts(left.major, right.major);
  }
  return compareInts(left.minor, right.minor);
}

int ptmBaseName(const char *path, char *output) {
  if (path == nullptr || output == nullptr) {
    return PTM_STATUS_NULL_ARGUMENT;
  }
  size_t length = std::strlen(path);
  size_t searchEnd = length;
  if (searchEnd > 0 && isSeparator(path[searchEnd - 1])) {
    --searchEnd; // a trailing separator stays part of the last component
  }
  size_t start = searchEnd;
  while (start > 0 && !isSeparator(path[start - 1])) {
    --start;
  }
  // Copies the tail together with its terminator; memmove lets output overlap path. For example,
  // "a/b/" gives "b/", "/" gives "/", and "c" gives "c".
  std::memmove(output, path + start, length - start + 1);
  return 0;
}

int ptmElapsedSeconds(uint32_t *result) {
  if (result == nullptr) {
    return PTM_STATUS_NULL_RESULT;
  }
  struct tms usage {};
  // times counts clock ticks from an arbitrary fixed point. Dividing by ticks per second gives
  // whole seconds, kept in 32 bits.
  clock_t ticks = times(&usage);
  long perSecond = sysconf(_SC_CLK_TCK);
  if (ticks == static_cast<clock_t>(-1) || perSecond <= 0) {
    return PTM_STATUS_NO_CLOCK;
  }
  *result = static_cast<uint32_t>(static_cast<unsigned long long>(ticks) /
                                  static_cast<unsigned long long>(perSecond));
  return 0;
}

int ptmGetTime(int64_t *result) {
  if (result == nullptr) {
    return PTM_STATUS_NO_TIME;
  }
  time_t now = std::time(nullptr);
  *result = static_cast<int64_t>(now);
  // The value is stored even when it is reported as a failure. A time of -1 (no clock) or 0 both
  // give PTM_STATUS_NO_TIME.
  return now < 1 ? PTM_STATUS_NO_TIME : 0;
}

uint32_t ptmMicroseconds(void) {
  struct timeval now {};
  if (gettimeofday(&now, nullptr) != 0) {
    return 0;
  }
  // Only the microseconds within the current second, 0 to 999999. A failed call also gives 0.
  return static_cast<uint32_t>(now.tv_usec);
}

int ptmSetFileAccess(const char *path, int accessClass) {
  if (path == nullptr) {
    return PTM_STATUS_NULL_PATH;
  }
  if (accessClass < 0 || static_cast<size_t>(accessClass) >= kAccessModes.size()) {
    return 0;
  }
  return chmod(path, kAccessModes[static_cast<size_t>(accessClass)]) == 0 ? 0 : PTM_STATUS_REFUSED;
}

int ptmCanWriteSystemDir(void) {
  time_t now = std::time(nullptr);
  long seed = now != static_cast<time_t>(-1) ? static_cast<long>(now) : std::rand();
  // The seed is the time reduced below 1000, or a rand value when there is no time. The directory
  // number is drawn from that sequence.
  std::srand(static_cast<unsigned>(seed % 1000));
  int failure = probeDirectory(std::rand());
  // A second name is tried only when the first already exists. Any other error, such as EACCES,
  // counts at once as no right to write.
  if (failure == EEXIST) {
    failure = probeDirectory(std::rand());
  }
  return failure == 0 ? 0 : PTM_STATUS_REFUSED;
}

// The second argument is ignored; the pointer returned is the C library's own storage for
// localtime. The same holds for the ctime, gmtime and asctime wrappers below.
struct tm *ptmLocalTime(const time_t *clock, struct tm * /*unusedResult*/) {
  return clock == nullptr ? nullptr : std::localtime(clock);
}

char *ptmCtime(const time_t *clock, char * /*unusedBuffer*/, size_t /*unusedLength*/) {
  return clock == nullptr ? nullptr : std::ctime(clock);
}

struct tm *ptmGmTime(const time_t *clock, struct tm * /*unusedResult*/) {
  return clock == nullptr ? nullptr : std::gmtime(clock);
}

time_t ptmMkTime(struct tm *timeRecord) {
  return timeRecord == nullptr ? static_cast<time_t>(-1) : std::mktime(timeRecord);
}

time_t ptmTime(time_t *clock) {
  return std::time(clock);
}

char *ptmAsctime(const struct tm *timeRecord, char * /*unusedBuffer*/, size_t /*unusedLength*/) {
  return timeRecord == nullptr ? nullptr : std::asctime(timeRecord);
}

// strtok keeps its position internally, so the state argument is ignored. A null text continues
// the previous scan.
char *ptmStrtok(char *text, const char *delimiters, char ** /*unusedState*/) {
  return delimiters == nullptr ? nullptr : std::strtok(text, delimiters);
}

} // extern "C"
