// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kvxrt/base/lock.h"
#include "kvxrt/testing.h"
#include "kvxrt/text.h"

namespace {

// Destination buffers sit in a larger region filled with 'X', so any byte written beyond the
// stated capacity shows up in the comparison.
constexpr size_t kRegion = 16;

std::string filledRegion() {
  return std::string(kRegion, 'X');
}

// Expected region: the given leading bytes, then the untouched 'X' filler.
std::string expectRegion(const std::string &written) {
  // resize pads the rest with 'X', up to the 16 bytes of filledRegion.
  std::string out = written;
  out.resize(kRegion, 'X');
  return out;
}

using CopyFn = void (*)(char *, size_t, const char *, size_t);

struct CopyCase {
  const char *name;
  size_t capacity;
  const char *source;
  size_t sourceLength;
  std::string written; // the bytes the copy must leave at the start of the region
};

// Each row's written is what the region must start with, and every byte past it must still be 'X'.
// For example, capacity 8 with "ab" (length 3) must write all 8 bytes: 2 letters and 6 NULs.
const CopyCase kCopyCases[] = {
    {"capacity 0 writes nothing", 0, "abc", 4, ""},
    {"capacity 0 with a one-character source", 0, "a", 1, ""},
    {"capacity 1, empty source: the NUL only", 1, "", 1, std::string("\0", 1)},
    {"capacity 1, abc: the single byte a, no terminator", 1, "abc", 4, "a"},
    {"source length 1 moves one character", 4, "a", 1, "a"},
    {"capacity 4, abcdef: abc and a NUL", 4, "abcdef", 7, std::string("abc\0", 4)},
    {"capacity 4, exact fit", 4, "abc", 4, std::string("abc\0", 4)},
    {"capacity 8, short source padded with NULs", 8, "ab", 3, std::string("ab\0\0\0\0\0\0", 8)},
    {"capacity 16, whole region written", 16, "0123456789abcdefXYZ", 20,
     std::string("0123456789abcde\0", 16)},
    {"null source writes nothing", 4, nullptr, 0, ""},
};

// Parameterized over both copy functions, so one table pins down the same behaviour for each.
class CopyHelpers : public ::testing::TestWithParam<CopyFn> {};

TEST_P(CopyHelpers, WriteExactlyWhatTheCapacityAllows) {
  for (const CopyCase &c : kCopyCases) {
    SCOPED_TRACE(c.name);
    std::string buffer = filledRegion();
    // Every capacity in the table is at most kRegion (16), so the call stays inside the buffer,
    // and overflow shows only as a changed 'X'.
    GetParam()(buffer.data(), c.capacity, c.source, c.sourceLength);
    EXPECT_EQ(buffer, expectRegion(c.written));
  }
}

// There are no expectations here. The test passes when these calls return without touching memory.
TEST_P(CopyHelpers, NullDestinationIsIgnored) {
  GetParam()(nullptr, 4, "abc", 4);
  GetParam()(nullptr, 0, "abc", 4);
}

// Named for the copy, not by the function's address (which changes from build to build), so
// that the test names stay the same.
INSTANTIATE_TEST_SUITE_P(InAndOut, CopyHelpers, ::testing::Values(&vStrCopyIn, &vStrCopyOut),
                         [](const ::testing::TestParamInfo<CopyFn> &info) {
                           // Any parameter other than vStrCopyIn is named "Out", which suits the
                           // two values listed above.
                           return std::string(info.param == &vStrCopyIn ? "In" : "Out");
                         });

TEST(StrCopyBounded, CopiesTheTextAndOneNulOnly) {
  struct Case {
    const char *name;
    size_t capacity;
    const char *source;
    std::string written;
  };
  // Unlike the padded copies, no padding is written. Capacity 4 with "ab" leaves the fourth byte
  // as 'X'.
  const Case cases[] = {
      {"capacity 0 writes nothing", 0, "ab", ""},
      {"capacity 1 stores the NUL", 1, "ab", std::string("\0", 1)},
      {"capacity 4, ab: fourth byte untouched", 4, "ab", std::string("ab\0", 3)},
      {"capacity 4, abcdef: cut to abc", 4, "abcdef", std::string("abc\0", 4)},
      {"capacity 16, empty source", 16, "", std::string("\0", 1)},
      {"null source writes nothing", 4, nullptr, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer = filledRegion();
    // The source-length argument is not used: pass a misleading one.
    EXPECT_EQ(vStrCopyBounded(buffer.data(), c.capacity, c.source, 1), buffer.data());
    EXPECT_EQ(buffer, expectRegion(c.written));
  }
  EXPECT_EQ(vStrCopyBounded(nullptr, 4, "ab", 3), nullptr);
}

// vTextFromSystem and vTextToAscii share their checks and clearing; one table covers both.
struct ConversionCase {
  const char *name;
  bool toAscii;
  const char *source; // null: pass a null source
  bool nullDestination;
  size_t capacity;
  // The value the conversion returns: VTEXT_NOT_CONVERTED, 0 or -1.
  int64_t result;
  std::string region;      // the destination region afterwards
  std::string sourceAfter; // the caller's source afterwards
};

// Five bytes: three ASCII letters and one two-byte UTF-8 sequence.
const std::string kCafe = "caf\xC3\xA9";

const ConversionCase kConversionCases[] = {
    {"system: copied without conversion", false, "abc", false, 8, VTEXT_NOT_CONVERTED,
     expectRegion(std::string("abc\0\0\0\0\0", 8)), "abc"},
    {"system: cut to capacity - 1", false, "hostname", false, 5, VTEXT_NOT_CONVERTED,
     expectRegion(std::string("host\0", 5)), "hostname"},
    {"system: bytes above 0x7F are kept", false, kCafe.c_str(), false, 8, VTEXT_NOT_CONVERTED,
     expectRegion(kCafe + std::string(3, '\0')), kCafe},
    {"system: capacity 0 leaves the destination alone", false, "abc", false, 0, -1, filledRegion(),
     "abc"},
    {"system: null destination", false, "abc", true, 8, -1, filledRegion(), "abc"},
    {"system: null source clears the destination", false, nullptr, false, 6, -1,
     expectRegion(std::string(6, '\0')), ""},
    {"ascii: UTF-8 cafe becomes caf??", true, kCafe.c_str(), false, 8, -1,
     expectRegion(std::string("caf??\0\0\0", 8)), "caf??"},
    {"ascii: plain cafe unchanged", true, "cafe", false, 8, 0,
     expectRegion(std::string("cafe\0\0\0\0", 8)), "cafe"},
    {"ascii: whole source rewritten although the copy is cut", true, kCafe.c_str(), false, 3, -1,
     expectRegion(std::string("ca\0", 3)), "caf??"},
    {"ascii: capacity 0 leaves source and destination alone", true, kCafe.c_str(), false, 0, -1,
     filledRegion(), kCafe},
    {"ascii: null source clears the destination", true, nullptr, false, 4, -1,
     expectRegion(std::string(4, '\0')), ""},
};

TEST(TextConversion, ResultDestinationAndSource) {
  for (const ConversionCase &c : kConversionCases) {
    SCOPED_TRACE(c.name);
    // The source is a writable copy because vTextToAscii rewrites it. A null source is compared as
    // "".
    std::string source = c.source != nullptr ? c.source : "";
    char *sourceArg = c.source != nullptr ? source.data() : nullptr;
    std::string buffer = filledRegion();
    char *destination = c.nullDestination ? nullptr : buffer.data();
    int64_t result = c.toAscii ? vTextToAscii(sourceArg, destination, c.capacity)
                               : vTextFromSystem(sourceArg, destination, c.capacity);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(buffer, c.region);
    EXPECT_EQ(source, c.sourceAfter);
  }
}

int sign(int32_t value) {
  // Only the sign of vStrCompare is checked, so any negative or positive size is mapped to -1 or
  // 1.
  return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

TEST(StrCompare, CountBoundsTheComparison) {
  struct Case {
    const char *name;
    const char *left;
    const char *right;
    size_t count;
    int sign;
  };
  // Both VTEXT_COMPARE_ALL and the huge counts compare whole texts. A count of 2 compares "ab"
  // with "ab" and gives 0. A null text sorts before any text, and two nulls are equal.
  const Case cases[] = {
      {"abc/abd, 2 bytes", "abc", "abd", 2, 0},
      {"abc/abd, whole texts", "abc", "abd", VTEXT_COMPARE_ALL, -1},
      {"abc/abd, literal 4294967295", "abc", "abd", 4294967295u, -1},
      {"abd/abc, 3 bytes", "abd", "abc", 3, 1},
      {"abc/abcd, 3 bytes", "abc", "abcd", 3, 0},
      {"abc/abcd, whole texts", "abc", "abcd", VTEXT_COMPARE_ALL, -1},
      {"abc/abcd, all-ones size_t", "abc", "abcd", SIZE_MAX, -1},
      {"count 0", "abc", "xyz", 0, 0},
      {"empty texts", "", "", VTEXT_COMPARE_ALL, 0},
      {"bytes compare unsigned", "\xE9", "a", VTEXT_COMPARE_ALL, 1},
      {"null left", nullptr, "a", VTEXT_COMPARE_ALL, -1},
      {"null right", "a", nullptr, VTEXT_COMPARE_ALL, 1},
      {"both null", nullptr, nullptr, VTEXT_COMPARE_ALL, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sign(vStrCompare(c.left, c.right, c.count)), c.sign);
  }
}

TEST(StrFind, CharactersAndPatterns) {
  // The bytes at offsets 0 to 6 are: a, /, b, 0xE9, /, c, NUL. The offsets below are counted on
  // this layout.
  const char text[] = "a/b\xE9/c";
  struct CharCase {
    const char *name;
    int character;
    int fromEnd;
    long offset; // -1: not found
  };
  // -23 is 0xE9 read as a signed char (233 - 256), so both rows find offset 3.
  const CharCase charCases[] = {
      {"first slash", '/', 0, 1},
      {"last slash", '/', 1, 4},
      {"absent", 'z', 0, -1},
      {"absent from the end", 'z', 1, -1},
      {"the NUL", 0, 0, 6},
      {"byte 0xE9 as unsigned value", 0xE9, 0, 3},
      {"byte 0xE9 as signed value", -23, 1, 3},
  };
  for (const CharCase &c : charCases) {
    SCOPED_TRACE(c.name);
    // The length argument is not used: pass a misleading one.
    const char *found = vStrFindChar(text, 1, c.character, c.fromEnd);
    EXPECT_EQ(found == nullptr ? -1 : found - text, c.offset);
  }
  EXPECT_EQ(vStrFindChar(nullptr, 0, 'a', 0), nullptr);

  struct StrCase {
    const char *name;
    const char *pattern;
    long offset;
  };
  // An empty pattern matches at 0. A pattern longer than the text finds nothing.
  const StrCase strCases[] = {
      {"middle", "b\xE9/", 2},
      {"start", "a/", 0},
      {"empty pattern", "", 0},
      {"absent", "b/", -1},
      {"longer than the text", "a/b\xE9/cd", -1},
  };
  for (const StrCase &c : strCases) {
    SCOPED_TRACE(c.name);
    const char *found = vStrFindStr(text, 1, c.pattern, 1);
    EXPECT_EQ(found == nullptr ? -1 : found - text, c.offset);
  }
  EXPECT_EQ(vStrFindStr(nullptr, 0, "a", 1), nullptr);
  EXPECT_EQ(vStrFindStr(text, 0, nullptr, 0), nullptr);
}

TEST(StrLength, BytesAndCharactersAgree) {
  struct Case {
    const char *name;
    const char *text;
    size_t length;
  };
  // Both functions count bytes, so the UTF-8 row gives 5 for both.
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"UTF-8 counts bytes", "caf\xC3\xA9", 5},
      {"null", nullptr, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vStrLength(c.text), c.length);
    EXPECT_EQ(vStrCharCount(c.text), c.length);
  }
  const char *text = "ab";
  EXPECT_EQ(vCharNext(text), text + 1);
  EXPECT_EQ(vCharNext(nullptr), nullptr);
}

class GetenvCopy : public ::testing::Test {
protected:
  // The process id in the name keeps concurrent test processes from sharing one variable.
  void SetUp() override { name_ = "KVXRT_TEXT_TEST_" + std::to_string(getpid()); }
  void TearDown() override {
    // Clears any armed allocation failure so that it cannot leak into the next test.
    ptmAllocFailClear();
    unsetenv(name_.c_str());
  }
  std::string name_;
};

TEST_F(GetenvCopy, ValuesUnsetEmptyAndNull) {
  struct Case {
    const char *name;
    const char *value; // null: unset
    const char *copy;  // null: no copy expected
    unsigned long allocations;
  };
  // An empty value gives null with no allocation, just like an unset one.
  const Case cases[] = {
      {"unset", nullptr, nullptr, 0},
      {"empty", "", nullptr, 0},
      {"one character", "x", "x", 1},
      {"path-like value", "/usr/bin:/bin", "/usr/bin:/bin", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value == nullptr) {
      unsetenv(name_.c_str());
    } else {
      setenv(name_.c_str(), c.value, 1);
    }
    unsigned long before = ptmAllocCount();
    char *copy = vGetenvCopy(name_.c_str());
    // Counts the allocations vGetenvCopy made, taken as the difference of ptmAllocCount.
    EXPECT_EQ(ptmAllocCount() - before, c.allocations);
    if (c.copy == nullptr) {
      EXPECT_EQ(copy, nullptr);
    } else {
      ASSERT_NE(copy, nullptr);
      EXPECT_STREQ(copy, c.copy);
      EXPECT_NE(copy, std::getenv(name_.c_str())); // a copy, not the environment's text
    }
    // free accepts the null of the cases that expect no copy.
    std::free(copy);
  }
  EXPECT_EQ(vGetenvCopy(nullptr), nullptr);
}

TEST_F(GetenvCopy, AllocationFailureGivesNull) {
  setenv(name_.c_str(), "value", 1);
  // Arms an allocation failure for the next call. The second call shows that a later allocation
  // succeeds again.
  ptmAllocFailAfter(0, 1);
  EXPECT_EQ(vGetenvCopy(name_.c_str()), nullptr);
  char *copy = vGetenvCopy(name_.c_str()); // the next allocation succeeds again
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "value");
  std::free(copy);
}

} // namespace
