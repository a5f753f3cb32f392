// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/random.h"
#include "kvxrt/base/util.h"
#include "support/files.h"
#include "support/process.h"

namespace {

namespace rnd = kvxrt::random;

// Destination buffers sit in a larger region filled with 'X', so any byte written beyond the
// stated size shows up in the comparison.
constexpr size_t kRegion = 12;

// Pads the expected bytes with 'X' up to kRegion. For example, "abc\0" (4 bytes) becomes those 4
// bytes followed by 8 'X', and an empty string becomes 12 'X', which means the call touched
// nothing.
std::string expectRegion(const std::string &written) {
  std::string out = written;
  out.resize(kRegion, 'X');
  return out;
}

// ---- Bounded copies ----------------------------------------------------------------------

TEST(StrCopy, CopiesAtMostSizeMinusOne) {
  // One row per call: size is the destination size given to the call, result is the length it must
  // return, and written is the exact byte run expected at the start of the region, terminator
  // included.
  struct Case {
    const char *name;
    const char *source;
    size_t size;
    size_t result;
    std::string written;
  };
  // The "abcdef" row shows the return value is the count actually copied, not the source length:
  // size 4 leaves room for 3 characters plus the terminator, so it returns 3. The "size 8, abc"
  // row shows the bytes after the terminator keep their 'X', so nothing is padded.
  const Case cases[] = {
      {"size 0 writes nothing", "abc", 0, 0, ""},
      {"size 1 writes the terminator only", "abc", 1, 0, std::string("\0", 1)},
      {"size 4, abcdef: abc", "abcdef", 4, 3, std::string("abc\0", 4)},
      {"size 8, abc: no padding", "abc", 8, 3, std::string("abc\0", 4)},
      {"empty source", "", 8, 0, std::string("\0", 1)},
      {"null source", nullptr, 8, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh 'X' region for each case, so bytes written by one case cannot satisfy the next one's
    // comparison.
    std::string buffer(kRegion, 'X');
    EXPECT_EQ(ptmStrCopy(buffer.data(), c.source, c.size), c.result);
    EXPECT_EQ(buffer, expectRegion(c.written));
  }
  // A null destination returns 0 even with a nonzero size; there is no region to compare.
  EXPECT_EQ(ptmStrCopy(nullptr, "abc", 4), 0u);
}

// Unlike the copy, the append returns the length of the destination plus the source, whether or
// not it fitted. For example, "abc" + "def" returns 6 at every size here, and the bytes written
// are what the size allows.
TEST(StrAppend, ReportsTheLengthItWantedToWrite) {
  struct Case {
    const char *name;
    std::string initial; // bytes at the start of the region
    const char *source;
    size_t size;
    size_t result;
    std::string written;
  };
  // Trace of the first row: size 5 holds 4 characters plus the terminator, and "abc" uses 3 of
  // them, so only 'd' is appended before the NUL. The result is still 3 + 3 = 6. With size 0, the
  // destination is not read, and the result is just strlen("def") = 3.
  const Case cases[] = {
      {"abc + def in 5: abcd", std::string("abc\0", 4), "def", 5, 6, std::string("abcd\0", 5)},
      {"abc + def in 7: all of it", std::string("abc\0", 4), "def", 7, 6,
       std::string("abcdef\0", 7)},
      {"no room left: nothing written", std::string("abc\0", 4), "def", 4, 6,
       std::string("abc\0", 4)},
      {"destination not terminated within size", "abc", "def", 3, 6, "abc"},
      {"size 0", std::string("\0", 1), "def", 0, 3, std::string("\0", 1)},
      {"empty destination", std::string("\0", 1), "def", 8, 3, std::string("def\0", 4)},
      {"empty source", std::string("abc\0", 4), "", 8, 3, std::string("abc\0", 4)},
      {"null source", std::string("abc\0", 4), nullptr, 8, 0, std::string("abc\0", 4)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The initial bytes are followed by 'X', so a row whose initial text has no NUL gives the
    // function a destination that is not terminated within size.
    std::string buffer = expectRegion(c.initial);
    EXPECT_EQ(ptmStrAppend(buffer.data(), c.source, c.size), c.result);
    EXPECT_EQ(buffer, expectRegion(c.written));
  }
  // A null destination returns 0, the same as a null source, rather than a wanted length.
  EXPECT_EQ(ptmStrAppend(nullptr, "abc", 4), 0u);
}

// The checked copy returns 0 when the whole source fits, -1 when it was cut, and -2 for a null
// pointer. It fills every byte after the text up to size with zeros and still ends with a
// terminator when cut: for example, "abcde" into 5 bytes gives "abcd\0" and -1.
TEST(StrCopyChecked, ZeroFillsAndReportsTruncation) {
  struct Case {
    const char *name;
    const char *source;
    size_t size;
    int result;
    std::string written;
  };
  // The "size 1" rows separate a cut from a fit. With "a", there is no room for the character, so
  // the result is -1. With "", the terminator alone is the whole text, so the result is 0. Size 0
  // returns 0 without touching the region.
  const Case cases[] = {
      {"5 characters into 5 bytes: truncated", "abcde", 5, -1, std::string("abcd\0", 5)},
      {"5 characters into 6 bytes", "abcde", 6, 0, std::string("abcde\0", 6)},
      {"short source zero-fills the rest", "ab", 6, 0, std::string("ab\0\0\0\0", 6)},
      {"size 1 with text", "a", 1, -1, std::string("\0", 1)},
      {"size 1, empty source", "", 1, 0, std::string("\0", 1)},
      {"size 0 writes nothing", "abc", 0, 0, ""},
      {"null source", nullptr, 6, -2, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer(kRegion, 'X');
    EXPECT_EQ(ptmStrCopyChecked(buffer.data(), c.source, c.size), c.result);
    EXPECT_EQ(buffer, expectRegion(c.written));
  }
  // A null destination is -2, the same status as a null source.
  EXPECT_EQ(ptmStrCopyChecked(nullptr, "abc", 4), -2);
}

// ---- Versions and base names -------------------------------------------------------------

TEST(CompareVersions, MajorThenMinor) {
  // The call returns 1, 0 or -1 for greater, equal or less, and 2 when either argument is null.
  struct Case {
    const char *a;
    const char *b;
    int result;
  };
  // Each part is compared as a number, not as text: "7.10" beats "7.9" because 10 > 9. A missing
  // minor number reads as 0, so "7" equals "7.0".
  const Case cases[] = {
      {"7.10", "7.9", 1},
      {"7", "7.0", 0},
      {"1.2", "1.3", -1},
      {"2.0", "1.99", 1},
      {"abc", "0.0", 0},                    // nothing parses: 0.0
      {" 2.1", "2.1", 0},                   // leading blanks are skipped
      {"3. 1", "3.1", 0},                   // so are blanks before the minor number
      {"2 .1", "2.0", 0},                   // the point must follow the major at once
      {"3.-1", "3.0", -1},                  // signs are read
      {"-1.5", "0.0", -1},                  // signs are read
      {"4.2beta", "4.2", 0},                // trailing text is ignored
      {"99999999999.0", "2147483647.0", 0}, // out of range is clamped
      {nullptr, "1.0", 2},
      {"1.0", nullptr, 2},
  };
  for (const Case &c : cases) {
    // The label replaces null with "(null)", because a std::string cannot be built from a null
    // pointer.
    SCOPED_TRACE(std::string(c.a != nullptr ? c.a : "(null)") + " vs " +
                 (c.b != nullptr ? c.b : "(null)"));
    EXPECT_EQ(ptmCompareVersions(c.a, c.b), c.result);
  }
}

// The result is the text after the last '/' or '\\', with either separator accepted. A trailing
// separator stays with the component before it ("a/b/" gives "b/"). A path made only of
// separators, or ending in two, keeps one separator ("//" and "a/b//" give "/").
TEST(BaseName, LastComponent) {
  struct Case {
    const char *path;
    const char *base;
  };
  const Case cases[] = {
      {"a/b/c", "c"},  {"a/b/", "b/"},  {"abc", "abc"}, {"", ""},
      {"/", "/"},      {"/abs", "abs"}, {"a\\b", "b"},  {"a\\b\\", "b\\"},
      {"a/b\\c", "c"}, {"//", "/"},     {"a/b//", "/"}, {"x/", "x/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // Filling with 'X' means the comparison passes only if the call writes its own terminator, not
    // one left by value initialisation.
    std::array<char, 32> output{};
    output.fill('X');
    EXPECT_EQ(ptmBaseName(c.path, output.data()), 0);
    EXPECT_STREQ(output.data(), c.base);
    // Working in place gives the same result.
    std::array<char, 32> inPlace{};
    // Every path in the table is far shorter than the 32-byte array, so strcpy stays inside it.
    std::strcpy(inPlace.data(), c.path);
    // The same pointer for input and output: the result must not depend on the output being
    // separate from the path.
    EXPECT_EQ(ptmBaseName(inPlace.data(), inPlace.data()), 0);
    EXPECT_STREQ(inPlace.data(), c.base);
  }
  std::array<char, 8> output{};
  // Either null pointer gives -2.
  EXPECT_EQ(ptmBaseName(nullptr, output.data()), -2);
  EXPECT_EQ(ptmBaseName("a/b", nullptr), -2);
}

// ---- Clocks ------------------------------------------------------------------------------

TEST(Clocks, ReadTheCurrentTime) {
  // Two successive reads must succeed and must not go backwards.
  uint32_t first = 0;
  uint32_t second = 0;
  EXPECT_EQ(ptmElapsedSeconds(&first), 0);
  EXPECT_EQ(ptmElapsedSeconds(&second), 0);
  EXPECT_GE(second, first);
  // A null output pointer gives 2, not the -2 the string helpers use.
  EXPECT_EQ(ptmElapsedSeconds(nullptr), 2);

  // The library time must fall between two std::time reads, so it counts in the same seconds as
  // time(). A null pointer gives -1.
  time_t before = std::time(nullptr);
  int64_t now = 0;
  EXPECT_EQ(ptmGetTime(&now), 0);
  EXPECT_GE(now, static_cast<int64_t>(before));
  EXPECT_LE(now, static_cast<int64_t>(std::time(nullptr)));
  EXPECT_EQ(ptmGetTime(nullptr), -1);

  // The result is below one million, so it is the microsecond part within a second, not a running
  // count.
  EXPECT_LT(ptmMicroseconds(), 1000000u);
}

TEST(Identifiers, ProcessAndThreads) {
  EXPECT_EQ(ptmProcessId(), static_cast<int32_t>(getpid()));
  // The 32-bit thread id is the 64-bit one cut to its low 32 bits, and repeated calls on one
  // thread agree.
  EXPECT_EQ(ptmThreadId32(), static_cast<uint32_t>(ptmThreadId()));
  EXPECT_EQ(ptmThreadId(), ptmThreadId());

  // Filled in by the second thread with both of its ids.
  struct Seen {
    uint64_t id;
    uint32_t id32;
  };
  Seen other{};
  pthread_t thread{};
  // The lambda captures nothing, so it converts to the plain function pointer that pthread_create
  // needs. It writes through arg into other.
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void *arg) -> void * {
                  *static_cast<Seen *>(arg) = {ptmThreadId(), ptmThreadId32()};
                  return nullptr;
                },
                &other),
            0);
  // Joining before reading other makes the thread's writes visible here.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  // A second thread must report a different id, and its 32-bit id follows the same cut rule.
  EXPECT_NE(other.id, ptmThreadId());
  EXPECT_EQ(other.id32, static_cast<uint32_t>(other.id));
}

TEST(CalendarWrappers, ReturnTheLibraryResults) {
  const time_t clock = 1700000000; // 2023-11-14 22:13:20 UTC
  // The buffer and its size are passed to the text wrappers. Only the returned string is checked.
  std::array<char, 64> unused{};
  struct tm unusedTm {};

  struct tm *utc = ptmGmTime(&clock, &unusedTm);
  ASSERT_NE(utc, nullptr);
  // tm_year counts years from 1900, so this checks the year together with the UTC hour of the
  // fixed instant.
  EXPECT_EQ(utc->tm_year, 123);
  EXPECT_EQ(utc->tm_hour, 22);
  std::string asc = ptmAsctime(utc, unused.data(), unused.size());
  EXPECT_EQ(asc, "Tue Nov 14 22:13:20 2023\n");

  // The expected text comes from std::ctime itself, so the check holds in any local time zone.
  std::string expectedCtime = std::ctime(&clock);
  EXPECT_EQ(ptmCtime(&clock, unused.data(), unused.size()), expectedCtime);
  // A null second argument still yields a result.
  struct tm *local = ptmLocalTime(&clock, nullptr);
  ASSERT_NE(local, nullptr);
  // The result is copied first because mktime may adjust the struct it is given. Converting the
  // local breakdown back must give the original instant.
  struct tm copy = *local;
  EXPECT_EQ(ptmMkTime(&copy), clock);

  time_t stored = 0;
  // The returned value and the stored one must agree, and both lie after the fixed instant above.
  time_t returned = ptmTime(&stored);
  EXPECT_EQ(returned, stored);
  EXPECT_GT(returned, clock);

  // Null inputs give null pointers, and mktime gives (time_t)-1, as the library calls do on
  // failure.
  EXPECT_EQ(ptmGmTime(nullptr, nullptr), nullptr);
  EXPECT_EQ(ptmLocalTime(nullptr, nullptr), nullptr);
  EXPECT_EQ(ptmCtime(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(ptmAsctime(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(ptmMkTime(nullptr), static_cast<time_t>(-1));
}

TEST(CalendarWrappers, StrtokSplitsAtAnyDelimiter) {
  // A writable array, because tokenising writes NULs into the text.
  char text[] = "a,b;;c";
  // The state carries the scan position between calls: the first call passes the text, and every
  // later call passes nullptr.
  char *state = nullptr;
  std::vector<std::string> tokens;
  for (char *t = ptmStrtok(text, ",;", &state); t != nullptr;
       t = ptmStrtok(nullptr, ",;", &state)) {
    tokens.emplace_back(t);
  }
  // A run of delimiters such as ";;" yields no empty token, so there are three tokens, not four.
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "c"}));
  // With null delimiters or state, the call returns nullptr at once.
  EXPECT_EQ(ptmStrtok(text, nullptr, nullptr), nullptr);
}

// ---- Files and rights --------------------------------------------------------------------

class TempDir : public ::testing::Test {
protected:
  // Stops the test early when the temporary directory has no path.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  // Writes content in binary and records the path in files_. The path is returned even when fopen
  // failed, with the failure left to EXPECT_NE. The count in files_ also gives later callers
  // unique names.
  std::string makeFile(const std::string &name, const std::string &content) {
    std::string path = dir_.file(name);
    FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    }
    files_.push_back(path);
    return path;
  }
  testsupport::TempDir dir_{"kvxrt_util"};
  std::vector<std::string> files_;
};

// Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and sticky
// bits.
mode_t permissions(const std::string &path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

using SetFileAccess = TempDir;

// All cases act on one file in order. Classes 4 and -1 return 0 and leave the mode the owner-rw
// case set, which is why both expect 0644.
TEST_F(SetFileAccess, PermissionsByClass) {
  std::string path = makeFile("file", "x");
  struct Case {
    int accessClass;
    int result;
    mode_t mode; // expected afterwards; the previous case's mode for "changes nothing"
  };
  const Case cases[] = {
      {PTM_ACCESS_READ_WRITE, 0, 0666},
      {PTM_ACCESS_READ_ONLY, 0, 0444},
      {PTM_ACCESS_EXECUTE, 0, 0111},
      {PTM_ACCESS_OWNER_RW, 0, 0644},
      {4, 0, 0644},
      {-1, 0, 0644},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("class " + std::to_string(c.accessClass));
    EXPECT_EQ(ptmSetFileAccess(path.c_str(), c.accessClass), c.result);
    EXPECT_EQ(permissions(path), c.mode);
  }
  // A null path returns 1, and a file that does not exist returns -1.
  EXPECT_EQ(ptmSetFileAccess(nullptr, 0), 1);
  EXPECT_EQ(ptmSetFileAccess(dir_.file("missing").c_str(), 0), -1);
}

bool exists(const std::string &path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// Builds a candidate name in /var from a drawn number.
std::string varName(int number) {
  return "/var/" + std::to_string(number);
}

// The first two names the system-directory probe draws in the current second: its names follow
// from the clock (rand() seeded with the seconds), so a test that runs the probe in the same
// second knows them.
struct ProbeNames {
  time_t clock;
  std::string first;
  std::string second;
};

// Seeds rand() with the current seconds modulo 1000 and takes the next two draws. srand resets the
// global sequence, so a probe that seeds the same way in the same second draws the same two
// numbers.
ProbeNames drawProbeNames() {
  ProbeNames names{std::time(nullptr), "", ""};
  std::srand(static_cast<unsigned>(names.clock % 1000));
  names.first = varName(std::rand());
  names.second = varName(std::rand());
  return names;
}

TEST(CanWriteSystemDir, AdministratorSucceedsAndLeavesNothing) {
  // The probe writes into /var, so the test is skipped without an effective uid of 0.
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs administrator rights";
  }
  // Recreate the name the probe will draw, so that we can tell what it left behind; retry
  // when the second changes under us.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The names are drawn before the probe runs. If the second changes before the probe ends, the
    // probe may have used another seed, and the loop tries again.
    const ProbeNames names = drawProbeNames();
    // The name must not exist beforehand, or finding it afterwards would say nothing about the
    // probe.
    ASSERT_FALSE(exists(names.first));
    int result = ptmCanWriteSystemDir();
    if (std::time(nullptr) == names.clock) {
      EXPECT_EQ(result, 0);
      // In the same second, the probe used exactly this name and must have removed it.
      EXPECT_FALSE(exists(names.first));
      return;
    }
  }
  GTEST_SKIP() << "the clock kept changing during the probe";
}

TEST(CanWriteSystemDir, TakesASecondNameWhenTheFirstExists) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs administrator rights";
  }
  // The probe's names follow from the clock; retry when the second changes under us.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const ProbeNames names = drawProbeNames();
    ASSERT_FALSE(exists(names.first));
    // Taking the first name forces the probe onto the second draw.
    ASSERT_EQ(mkdir(names.first.c_str(), 0700), 0);
    int result = ptmCanWriteSystemDir();
    // All results are gathered before rmdir, so the directory is removed on every attempt, even
    // one discarded for a changed second.
    bool sameSecond = std::time(nullptr) == names.clock;
    bool firstKept = exists(names.first);
    bool secondGone = !exists(names.second);
    rmdir(names.first.c_str());
    if (sameSecond) {
      EXPECT_EQ(result, 0);
      // The probe must not remove a directory it did not make, and it must remove the one it made
      // under the second name.
      EXPECT_TRUE(firstKept);
      EXPECT_TRUE(secondGone);
      return;
    }
  }
  GTEST_SKIP() << "the clock kept changing during the probe";
}

// Without uid 0, the probe is called directly. With uid 0, a forked child switches to uid 65534
// and exits 3 if it cannot switch, 0 if the probe refuses, and 1 otherwise.
TEST(CanWriteSystemDir, OrdinaryUserIsRefused) {
  if (geteuid() != 0) {
    EXPECT_EQ(ptmCanWriteSystemDir(), -1);
    return;
  }
  EXPECT_EQ(testsupport::exitStatusOfChild([] {
              if (!testsupport::becomeUser(65534)) {
                return 3;
              }
              return ptmCanWriteSystemDir() == -1 ? 0 : 1;
            }),
            0);
}

// ---- Random bytes ------------------------------------------------------------------------

TEST(RandomBytes, ArgumentsAndDeviceOutput) {
  std::array<uint8_t, 64> buffer{};
  // A null pointer or a negative count gives -2. A count of 0 succeeds and must leave the buffer
  // untouched.
  EXPECT_EQ(ptmRandomBytes(nullptr, 4), -2);
  EXPECT_EQ(ptmRandomBytes(buffer.data(), -1), -2);
  EXPECT_EQ(ptmRandomBytes(buffer.data(), 0), 0);
  EXPECT_EQ(buffer, (std::array<uint8_t, 64>{}));

  std::array<uint8_t, 64> other{};
  // Two separate 64-byte draws must not be equal.
  ASSERT_EQ(ptmRandomBytes(buffer.data(), 64), 0);
  ASSERT_EQ(ptmRandomBytes(other.data(), 64), 0);
  EXPECT_NE(buffer, other);
}

TEST(RandomBytes, PoolArguments) {
  std::array<uint8_t, 8> buffer{};
  // The pool calls follow the same argument rules as the device call.
  EXPECT_EQ(ptmRandomByte(nullptr), -2);
  EXPECT_EQ(ptmFillRandom(nullptr, 4), -2);
  EXPECT_EQ(ptmFillRandom(buffer.data(), -1), -2);
  EXPECT_EQ(ptmFillRandom(buffer.data(), 0), 0);
  EXPECT_EQ(buffer, (std::array<uint8_t, 8>{}));
}

TEST(RandomBytes, FallbackChainsItsBlocks) {
  // Unlike a real buffer with count 0, a null pointer is refused even when the count is 0.
  EXPECT_EQ(rnd::fallbackBytes(nullptr, 4), -2);
  EXPECT_EQ(rnd::fallbackBytes(nullptr, 0), -2);
  std::array<uint8_t, 48> buffer{};
  EXPECT_EQ(rnd::fallbackBytes(buffer.data(), -1), -2);
  EXPECT_EQ(rnd::fallbackBytes(buffer.data(), 0), 0);
  EXPECT_EQ(buffer, (std::array<uint8_t, 48>{}));

  // Starts all zero, so the first count is compared against an empty chain value.
  std::array<uint8_t, rnd::kHashSize> previousChain{};
  // The counts fall on both sides of multiples of kHashSize, so partial and whole final blocks are
  // both covered.
  for (int32_t count : {1, 15, 16, 17, 32, 40, 48}) {
    SCOPED_TRACE("count " + std::to_string(count));
    // 0xAA marks every byte, so a write past the count shows up below.
    buffer.fill(0xAA);
    ASSERT_EQ(rnd::fallbackBytes(buffer.data(), count), 0);
    // The last block stays as the chain value; its first bytes are the last ones emitted.
    std::array<uint8_t, rnd::kHashSize> chain{};
    rnd::lastHash(chain.data());
    // Rounds count - 1 down to a multiple of kHashSize, the start of the block that holds the
    // final byte. count - lastBlock is then how many of that block's bytes were emitted, from 1 up
    // to kHashSize.
    int32_t lastBlock = (count - 1) / rnd::kHashSize * rnd::kHashSize;
    EXPECT_EQ(std::memcmp(chain.data(), buffer.data() + lastBlock,
                          static_cast<size_t>(count - lastBlock)),
              0);
    for (size_t i = static_cast<size_t>(count); i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], 0xAA) << "byte " << i << " written beyond the count";
    }
    // Chaining makes every call differ from the one before, even within one microsecond: the
    // whole chain value is compared (a few output bytes may match by chance).
    EXPECT_NE(chain, previousChain);
    // Kept for the next count's comparison.
    previousChain = chain;
  }
}

// Points the random device at a file of known bytes for the duration of a test.
class RandomDevice : public TempDir {
protected:
  // The file holds kPoolSize bytes given by (i * 7 + 3) & 0xFF, for example 3, 10, 17, 24 for the
  // first four. overrideDevice makes the library read this file in place of the system device.
  void SetUp() override {
    TempDir::SetUp();
    pattern_.resize(rnd::kPoolSize);
    for (size_t i = 0; i < pattern_.size(); ++i) {
      pattern_[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    }
    device_ = makeFile("device", pattern_);
    ASSERT_TRUE(rnd::overrideDevice(device_.c_str()));
  }
  void TearDown() override {
    // Passing nullptr undoes the override, so later tests read the real device again.
    rnd::overrideDevice(nullptr);
    TempDir::TearDown();
  }
  // Hands out the rest of the pool, so that the next byte fills it again.
  static void drainPool() {
    uint8_t byte = 0;
    while (rnd::poolIndex() < rnd::kPoolSize) {
      ASSERT_EQ(ptmRandomByte(&byte), 0);
    }
  }
  // Turns the stored char back into the unsigned byte the library hands out.
  uint8_t patternByte(size_t i) const { return static_cast<uint8_t>(pattern_[i]); }
  std::string pattern_;
  std::string device_;
};

TEST_F(RandomDevice, ReadsExactlyTheBytesAsked) {
  std::array<uint8_t, 20> buffer{};
  ASSERT_EQ(ptmRandomBytes(buffer.data(), 20), 0);
  // The 20 bytes are the file's first 20, so the device is read from its start.
  EXPECT_EQ(std::memcmp(buffer.data(), pattern_.data(), buffer.size()), 0);
}

// When the device gives fewer bytes than asked, or none, the call still returns 0, and every byte
// comes from the fallback.
TEST_F(RandomDevice, ShortOrMissingDeviceFallsBack) {
  struct Case {
    const char *name;
    std::string content;
    bool missing; // no file at all
  };
  const Case cases[] = {
      {"device delivers 3 of 20 bytes", "abc", false},
      {"empty device", "", false},
      {"no device", "", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The "missing" path is never created. The other cases get a new file named after the size of
    // files_, so no two cases share one.
    std::string path = c.missing ? dir_.file("missing")
                                 : makeFile("short" + std::to_string(files_.size()), c.content);
    ASSERT_TRUE(rnd::overrideDevice(path.c_str()));
    std::array<uint8_t, 20> buffer{};
    ASSERT_EQ(ptmRandomBytes(buffer.data(), 20), 0);
    // The fallback filled the whole buffer: its last block is the chain value.
    std::array<uint8_t, rnd::kHashSize> chain{};
    rnd::lastHash(chain.data());
    // The offset 16 and length 4 name the last four of the 20 bytes. They must equal the start of
    // the fallback's chain value, which ties the whole buffer to the fallback and not to the
    // file's bytes.
    EXPECT_EQ(std::memcmp(chain.data(), buffer.data() + 16, 4), 0);
  }
  // A 300-character path is refused with false.
  std::string tooLong(300, 'a');
  EXPECT_FALSE(rnd::overrideDevice(tooLong.c_str()));
}

TEST_F(RandomDevice, PoolRefillsAfterEvery1024Bytes) {
  // Empties the pool first, so the count of fills starts at a known point.
  drainPool();
  unsigned long fills = rnd::poolFills();
  std::vector<uint8_t> bytes(rnd::kPoolSize + 1);
  ASSERT_EQ(ptmFillRandom(bytes.data(), static_cast<int32_t>(bytes.size())), 0);
  EXPECT_EQ(rnd::poolFills(), fills + 2); // the first byte and the 1025th each filled it
  // Trace: byte 0 refills, bytes 0 to kPoolSize - 1 use that fill, and the last byte refills again
  // and takes index 0. The index is left at 1.
  EXPECT_EQ(rnd::poolIndex(), 1);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Each fill reads the file from its start, so byte i equals pattern byte i modulo kPoolSize.
    ASSERT_EQ(bytes[i], patternByte(i % rnd::kPoolSize)) << "byte " << i;
  }
}

TEST_F(RandomDevice, Random32TakesTheFirstByteAsMostSignificant) {
  drainPool();
  // After draining, the next four bytes are pattern bytes 0 to 3, that is 3, 10, 17, 24. Read high
  // byte first, they give 0x030A1118.
  uint32_t expected = static_cast<uint32_t>(patternByte(0)) << 24 |
                      static_cast<uint32_t>(patternByte(1)) << 16 |
                      static_cast<uint32_t>(patternByte(2)) << 8 | patternByte(3);
  EXPECT_EQ(ptmRandom32(), expected);
  drainPool();
  // The pool is drained again so ptmRandom31 sees the same four bytes. It clears the top bit,
  // which is already 0 here, so the value is unchanged.
  EXPECT_EQ(ptmRandom31(), static_cast<int32_t>(expected & 0x7FFFFFFFu));
}

TEST(RandomBytes, NonNegativeNegatesNegativeValues) {
  struct Case {
    uint32_t value;
    int32_t result;
  };
  // Values with the top bit set are read as negative int32 and negated: 0xFFFFFFFF is -1 and gives
  // 1, and 0x80000001 gives INT32_MAX. 0x80000000 stays INT32_MIN.
  const Case cases[] = {
      {0, 0},
      {1, 1},
      {0x7FFFFFFFu, INT32_MAX},
      {0x80000000u, INT32_MIN}, // no positive counterpart
      {0x80000001u, INT32_MAX},
      {0xFFFFFFFFu, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(rnd::nonNegative(c.value), c.result);
  }
  // Many draws from both public calls must be at least zero.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_GE(ptmRandom31(), 0);
    ASSERT_GE(ptmRandomNonNegative(), 0);
  }
}

// A forked child inherits the parent's pool; it must not hand out the parent's bytes.
TEST(RandomBytes, ForkedChildDrawsOtherBytes) {
  uint8_t byte = 0;
  ASSERT_EQ(ptmRandomByte(&byte), 0); // the pool belongs to this process now
  // Leave enough pool bytes that the parent's draws below need no refill of their own.
  while (rnd::poolIndex() > rnd::kPoolSize - 64) {
    ASSERT_EQ(ptmRandomByte(&byte), 0);
  }

  // Carries the child's 32 bytes to the parent.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child inherits a pool with bytes left, yet its draw must cause exactly one refill. It
  // exits 0 only if the draw, the refill and the write all succeeded. _exit skips the test
  // framework's exit handlers in the copy.
  if (child == 0) {
    close(fds[0]);
    std::array<uint8_t, 32> drawn{};
    unsigned long fills = rnd::poolFills();
    int status = ptmFillRandom(drawn.data(), static_cast<int32_t>(drawn.size()));
    bool refilled = rnd::poolFills() == fills + 1;
    ssize_t written = write(fds[1], drawn.data(), drawn.size());
    _exit(status == 0 && refilled && written == static_cast<ssize_t>(drawn.size()) ? 0 : 1);
  }
  // Closing the unused write end lets read return end of input if the child dies without writing.
  close(fds[1]);
  std::array<uint8_t, 32> parent{};
  ASSERT_EQ(ptmFillRandom(parent.data(), static_cast<int32_t>(parent.size())), 0);
  std::array<uint8_t, 32> fromChild{};
  size_t got = 0;
  // Reads until 32 bytes arrive, retrying after EINTR and stopping at end of input or an error.
  while (got < fromChild.size()) {
    ssize_t n = read(fds[0], fromChild.data() + got, fromChild.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  // The exit status is checked before the byte count, so a failing child is reported with its
  // cause.
  EXPECT_EQ(testsupport::waitExitStatus(child), 0) << "the child did not refill its pool";
  ASSERT_EQ(got, fromChild.size());
  // The parent's bytes come from the inherited pool and the child's from a new fill, so they must
  // differ.
  EXPECT_NE(parent, fromChild);
}

} // namespace
