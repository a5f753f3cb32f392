// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "format/format_internal.h"
#include "kvxrt/format.h"

// Formats handed to the platform's snprintf here are odd or built at run time on purpose.
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#endif

namespace {

// Larger than any size a test passes, so room past that size is always there for the overrun check
// in run.
constexpr size_t kBufferSize = 2048;
// Marker that every byte past the given size must still hold after a call.
constexpr char kUntouched = '\x7f';

// One call of the formatter into a buffer of the given size.
using Call = int (*)(char *buffer, int32_t size);

// Wraps a fixed fmt_snprintf call in a captureless lambda, so it converts to Call and the buffer
// size can vary per run.
#define FMT_CALL(...)                                                                              \
  [](char *buffer, int32_t size) { return fmt_snprintf(buffer, size, __VA_ARGS__); }

struct Outcome {
  std::string text;
  int result;
};

// Runs `call` into a buffer of `size` bytes inside a larger one, and checks that nothing
// past the given size was touched.
Outcome run(Call call, int32_t size) {
  // The whole buffer, not just size bytes, is filled with the marker so writes beyond size can be
  // found.
  std::vector<char> buffer(kBufferSize, kUntouched);
  const int result = call(buffer.data(), size);
  // Stops at the first stray byte so one overrun gives one failure.
  for (size_t i = static_cast<size_t>(size); i < buffer.size(); ++i) {
    if (buffer[i] != kUntouched) {
      ADD_FAILURE() << "byte " << i << " written past size " << size;
      break;
    }
  }
  // strnlen bounded by size keeps the text within the room given, even where no terminator was
  // stored.
  return {std::string(buffer.data(), strnlen(buffer.data(), static_cast<size_t>(size))), result};
}

// Passes the arguments through a va_list so fmt_vsnprintf is reached the way a wrapper of it would
// reach it.
int viaVsnprintf(char *buffer, int32_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int result = fmt_vsnprintf(buffer, size, format, args);
  va_end(args);
  return result;
}

// fmt_vsprintf takes no size; its room is fixed, as VariantsShareTheCore checks.
int viaVsprintf(char *buffer, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int result = fmt_vsprintf(buffer, format, args);
  va_end(args);
  return result;
}

const unsigned char kThreeBytes[] = {0x01, 0xAB, 0xFF};
// More bytes than one dump fits: each byte takes three characters, so 341 bytes give 1023
// characters and a 342nd would need 1026.
const std::vector<unsigned char> kManyBytes(400, 0x5a);

std::string repeat(const std::string &piece, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) {
    s += piece;
  }
  return s;
}

struct EdgeCase {
  const char *name;
  Call call;
  int32_t size;
  std::string text;
  int result;
};

// Expected text and result of single calls; where the room is too small the text is the first size
// - 1 characters and the result -1, so "abcd" at size 4 gives "abc". With '-' and '0' together
// zeros pad on the right (42 in width 5 gives "42000"), widths above 1024 are dropped, and %ld and
// %lx keep the low 32 bits, so 0x1234567890 gives "34567890".
const EdgeCase kEdgeCases[] = {
    {"empty format", FMT_CALL(""), 16, "", 0},
    {"empty format, size 1", FMT_CALL(""), 1, "", 0},
    {"plain text, size 1", FMT_CALL("a"), 1, "", -1},
    {"abcd, size 4", FMT_CALL("abcd"), 4, "abc", -1},
    {"abcd, size 5", FMT_CALL("abcd"), 5, "abcd", 4},
    {"width 5, blank pad, -42", FMT_CALL("%5d", -42), 64, "  -42", 5},
    {"width 5, zero pad, -42", FMT_CALL("%05d", -42), 64, "-0042", 5},
    {"width 5, left, -42", FMT_CALL("%-5d", -42), 64, "-42  ", 5},
    {"width 5, left with zero pad, 42", FMT_CALL("%-05d", 42), 64, "42000", 5},
    {"width 5, left with zero pad, -42", FMT_CALL("%-05d", -42), 64, "-4200", 5},
    {"x of 255", FMT_CALL("%x", 255), 64, "ff", 2},
    {"X of 255", FMT_CALL("%X", 255), 64, "ff", 2},
    {"o of 8", FMT_CALL("%o", 8), 64, "10", 2},
    {"o of all ones", FMT_CALL("%o", 0xFFFFFFFFu), 64, "37777777777", 11},
    {"u of all ones", FMT_CALL("%u", 0xFFFFFFFFu), 64, "4294967295", 10},
    {"d of 0", FMT_CALL("%d", 0), 64, "0", 1},
    {"x of 0", FMT_CALL("%x", 0), 64, "0", 1},
    {"upper-case D U O", FMT_CALL("%D %U %O", -3, 7u, 9u), 64, "-3 7 11", 7},
    {"most negative int", FMT_CALL("%d", INT_MIN), 64, "-2147483648", 11},
    {"most negative int, zero pad", FMT_CALL("%012d", INT_MIN), 64, "-02147483648", 12},
    {"precision 3 cuts s", FMT_CALL("%.3s", "abcdef"), 64, "abc", 3},
    {"width 6 precision 3", FMT_CALL("%6.3s", "abcdef"), 64, "   abc", 6},
    {"precision 0 is absent", FMT_CALL("%.0s", "abc"), 64, "abc", 3},
    {"precision from * cuts s", FMT_CALL("%.*s", 2, "abcdef"), 64, "ab", 2},
    {"negative precision from * is absent", FMT_CALL("%.*s", -1, "abc"), 64, "abc", 3},
    {"precision 2000 is absent", FMT_CALL("%.2000s", "abc"), 64, "abc", 3},
    {"null s", FMT_CALL("[%s]", static_cast<const char *>(nullptr)), 64, "[]", 2},
    {"null s with width", FMT_CALL("[%3s]", static_cast<const char *>(nullptr)), 64, "[   ]", 5},
    {"left-justified s", FMT_CALL("%-5s|", "ab"), 64, "ab   |", 6},
    {"zero flag on c pads with blanks", FMT_CALL("%05c", 'x'), 64, "    x", 5},
    {"zero flag on s pads with blanks", FMT_CALL("%05s", "ab"), 64, "   ab", 5},
    {"c of a zero byte is empty", FMT_CALL("[%3c]", 0), 64, "[   ]", 5},
    {"c takes the low byte", FMT_CALL("%c", 0x141), 64, "A", 1},
    {"width -7 from *", FMT_CALL("%*d|", -7, 42), 64, "42|", 3},
    {"width 2000 from *", FMT_CALL("%*d|", 2000, 42), 64, "42|", 3},
    {"width 2000 from digits", FMT_CALL("%2000d|", 42), 64, "42|", 3},
    {"width of many digits", FMT_CALL("%99999999999d|", 42), 64, "42|", 3},
    {"width 1024 is kept", FMT_CALL("%1024d", 42), 2048, std::string(1022, ' ') + "42", 1024},
    {"width from * pads", FMT_CALL("%*d", 4, 7), 64, "   7", 4},
    {"H dump of three bytes", FMT_CALL("%H", kThreeBytes, 3), 64, "01 ab ff ", 9},
    {"h dump with width", FMT_CALL("%-8h|", kThreeBytes, 2), 64, "01 ab   |", 9},
    {"h dump of 400 bytes stops at 341", FMT_CALL("%h", kManyBytes.data(), 400), 2048,
     repeat("5a ", 341), 1023},
    {"h dump of count 0", FMT_CALL("[%h]", kThreeBytes, 0), 64, "[]", 2},
    {"h dump of negative count", FMT_CALL("[%h]", kThreeBytes, -5), 64, "[]", 2},
    {"h dump of a null pointer", FMT_CALL("[%h]", static_cast<const void *>(nullptr), 5), 64, "[]",
     2},
    {"H dump of a null pointer with width",
     FMT_CALL("[%4H]", static_cast<const void *>(nullptr), 5), 64, "[    ]", 6},
    {"ld of a 64-bit value", FMT_CALL("%ld", static_cast<int64_t>(0x180000005)), 64, "-2147483643",
     11},
    {"lx of a 64-bit value", FMT_CALL("%lx", static_cast<int64_t>(0x1234567890)), 64, "34567890",
     8},
    {"doubled percent", FMT_CALL("100%%!"), 64, "100%!", 5},
    {"format ends in a percent", FMT_CALL("100%"), 64, "100%", 4},
    {"format ends inside a specification", FMT_CALL("a%-05.3l"), 64, "a%", 2},
    {"format ends in a percent, no room", FMT_CALL("ab%"), 3, "ab", -1},
    {"unknown conversion", FMT_CALL("%q"), 64, "q", 1},
    {"unknown conversion drops width", FMT_CALL("[%-5q]"), 64, "[q]", 3},
    {"percent after width", FMT_CALL("%5%"), 64, "%", 1},
    {"llu", FMT_CALL("%llu", 5u), 64, "lu", 2},
    {"zero flag after left flag is a conversion", FMT_CALL("%0-5d", 1), 64, "-5d", 3},
    {"several conversions", FMT_CALL("%s=%d (%x)\n", "key", -1, 4096u), 64, "key=-1 (1000)\n", 14},
};

// Both text and result are checked for every row, so a right text with a wrong count still fails.
TEST(FormatTest, EdgeCases) {
  for (const auto &c : kEdgeCases) {
    SCOPED_TRACE(c.name);
    const Outcome got = run(c.call, c.size);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.result, c.result);
  }
}

// Sizes 0, -1 and INT32_MIN are refused before any byte is stored; a null format is refused too,
// yet at size 8 it still leaves an empty string.
TEST(FormatTest, RefusesNullBufferAndSizeBelowOne) {
  char buffer[8];
  for (const int32_t size : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(size);
    std::memset(buffer, kUntouched, sizeof buffer);
    EXPECT_EQ(fmt_snprintf(buffer, size, "abc"), -1);
    EXPECT_EQ(buffer[0], kUntouched);
  }
  EXPECT_EQ(fmt_snprintf(nullptr, 8, "abc"), -1);
  EXPECT_EQ(fmt_snprintf(buffer, 8, nullptr), -1);
  EXPECT_STREQ(buffer, "");
}

TEST(FormatTest, VariantsShareTheCore) {
  char buffer[FMT_SCRATCH_SIZE];
  // "ab|  7" is 6 characters and fits in 8; with size 4 only "ab|" fits and the result is -1.
  EXPECT_EQ(viaVsnprintf(buffer, 8, "%s|%3d", "ab", 7), 6);
  EXPECT_STREQ(buffer, "ab|  7");
  EXPECT_EQ(viaVsnprintf(buffer, 4, "%s|%3d", "ab", 7), -1);
  EXPECT_STREQ(buffer, "ab|");

  // fmt_vsprintf's capacity is FMT_SCRATCH_SIZE, terminator included.
  EXPECT_EQ(viaVsprintf(buffer, "%1023d", 5), 1023);
  EXPECT_EQ(std::strlen(buffer), 1023u);
  // A width of 1024 overflows the fixed room: the call gives -1 and leaves the 1023 characters
  // that fit.
  EXPECT_EQ(viaVsprintf(buffer, "%1024d", 5), -1);
  EXPECT_EQ(std::strlen(buffer), 1023u);
}

// ---- Differential test against the platform's snprintf -------------------------------------

struct Arg {
  // Selects which of i, u and s dispatch passes; the other two are ignored.
  enum Kind { Int, Unsigned, Text } kind;
  int i;
  unsigned u;
  const char *s;
};

// Calls f with the arguments of `args` as their own types (at most N of them), followed by an
// unused int so that a call never has a format without arguments.
template <size_t N, class F, class... A> int dispatch(const std::vector<Arg> &args, F f, A... a) {
  // N bounds the recursion, so only finitely many argument counts are instantiated; at 0 the
  // gathered pack is used as it stands.
  if constexpr (N == 0) {
    return f(a..., 0);
  } else {
    // sizeof...(A) counts the arguments gathered so far, which is also the index of the next; for
    // {Int 5, Text "ab"} the pack grows to (5), then (5, "ab"), and f gets (5, "ab", 0).
    if (args.size() == sizeof...(A)) {
      return f(a..., 0);
    }
    const Arg &arg = args[sizeof...(A)];
    switch (arg.kind) {
    case Arg::Int:
      return dispatch<N - 1>(args, f, a..., arg.i);
    case Arg::Unsigned:
      return dispatch<N - 1>(args, f, a..., arg.u);
    default:
      return dispatch<N - 1>(args, f, a..., arg.s);
    }
  }
}

// The most conversions one format gets, and the depth dispatch is instantiated with.
constexpr size_t kMaxConversions = 4;

class Generator {
public:
  // A fixed seed makes every run produce the same formats.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Uniform over 0 to n - 1; n must be at least 1.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  uint32_t integer() {
    static const uint32_t kSpecial[] = {0,          1,          7,          8,          9,
                                        10,         15,         16,         99,         100,
                                        0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF, 0xFFFFFFFE};
    // One third each: boundary values, small numbers from -1000 to 999 carried in uint32_t, and
    // full 32-bit random ones.
    switch (below(3)) {
    case 0:
      return kSpecial[below(static_cast<int>(std::size(kSpecial)))];
    case 1:
      // below(2000) gives 0 to 1999; subtracting 1000 in unsigned arithmetic wraps the negatives,
      // so -1 becomes 0xFFFFFFFF.
      return static_cast<uint32_t>(below(2000)) - 1000;
    default:
      return static_cast<uint32_t>(rng_());
    }
  }

  // Appends one conversion to `format` and its argument to `args`.
  void conversion(std::string &format, std::vector<Arg> &args, std::vector<std::string> &texts) {
    static const char kConversions[] = "duoxsc";
    const char conv = kConversions[below(6)];
    const bool numeric = conv != 's' && conv != 'c';
    format += '%';
    // The two flags together, and the 0 flag on s and c, behave differently by design.
    const int flags = below(3);
    if (flags == 1) {
      format += '-';
    } else if (flags == 2 && numeric) {
      format += '0';
    }
    if (below(2) == 0) {
      // A quarter of the widths range from 1 to 1024, the rest from 1 to 30; 1024 is the largest
      // width the formatter keeps.
      format += std::to_string(1 + below(below(4) == 0 ? 1024 : 30));
    }
    // Precision goes only on s, since the formatter ignores it on d and x where the platform does
    // not.
    if (conv == 's' && below(2) == 0) {
      // A precision of 0 is "no precision" here.
      format += '.' + std::to_string(1 + below(25));
    }
    format += conv;
    switch (conv) {
    case 'd':
      args.push_back({Arg::Int, static_cast<int>(integer()), 0, nullptr});
      break;
    case 'c':
      // A zero byte is an empty text here.
      args.push_back({Arg::Int, 1 + below(255), 0, nullptr});
      break;
    case 's': {
      std::string text;
      // One text in eight is up to 299 characters long, the others up to 24, all printable ASCII
      // from blank to '~'.
      const int len = below(below(8) == 0 ? 300 : 25);
      for (int i = 0; i < len; ++i) {
        text += static_cast<char>(' ' + below(95));
      }
      texts.push_back(text);
      // The pointer is filled in by the caller once every text exists.
      args.push_back({Arg::Text, 0, 0, nullptr});
      break;
    }
    default:
      // u, o and x take an unsigned argument.
      args.push_back({Arg::Unsigned, 0, integer(), nullptr});
      break;
    }
  }

  std::string literal() {
    // Two empty pieces make an empty literal more likely; "x%%y" puts a doubled percent between
    // conversions.
    static const char kPieces[][6] = {"", "", " ", "|", "=", "ab", "\n", "x%%y", "[]"};
    return kPieces[below(static_cast<int>(std::size(kPieces)))];
  }

private:
  std::mt19937 rng_;
};

TEST(FormatTest, AgreesWithPlatformSnprintf) {
  constexpr uint32_t kSeed = 20240611;
  constexpr int kRounds = 20000;
  Generator gen(kSeed);
  std::vector<char> ours(kBufferSize);
  std::vector<char> theirs(kBufferSize);
  int failures = 0;
  // Stops after ten mismatches so a broken formatter does not flood the log.
  for (int round = 0; round < kRounds && failures < 10; ++round) {
    std::string format = gen.literal();
    std::vector<Arg> args;
    std::vector<std::string> texts;
    texts.reserve(kMaxConversions);
    const int conversions = 1 + gen.below(static_cast<int>(kMaxConversions));
    for (int i = 0; i < conversions; ++i) {
      gen.conversion(format, args, texts);
      format += gen.literal();
    }
    // Pointers are taken only once every text has been added, so growing texts cannot move a
    // string already pointed to.
    size_t next = 0;
    for (auto &arg : args) {
      if (arg.kind == Arg::Text) {
        arg.s = texts[next++].c_str();
      }
    }
    // One call in four gets 1 to 40 bytes to force truncation; the rest get 1500.
    const auto size = static_cast<int32_t>(gen.below(4) == 0 ? 1 + gen.below(40) : 1500);

    const int got = dispatch<kMaxConversions>(
        args, [&](auto... a) { return fmt_snprintf(ours.data(), size, format.c_str(), a...); });
    const int want = dispatch<kMaxConversions>(args, [&](auto... a) {
      return std::snprintf(theirs.data(), static_cast<size_t>(size), format.c_str(), a...);
    });
    // The platform returns the full length even when it truncates, while fmt_snprintf gives -1
    // unless text and terminator fit; with want 5 and size 5 the expected result is -1.
    const int expected = want < size ? want : -1;
    // Both truncate to the same prefix, so the texts are compared in every case.
    if (got != expected || std::strcmp(ours.data(), theirs.data()) != 0) {
      ++failures;
      // The seed and round are enough to regenerate the failing format.
      ADD_FAILURE() << "seed " << kSeed << " round " << round << " format \"" << format
                    << "\" size " << size << ": got " << got << " \"" << ours.data()
                    << "\", platform " << want << " \"" << theirs.data() << "\"";
    }
  }
}

// platform may be null where a conversion has no platform meaning, and platformText where the
// platform's text is not fixed here.
struct Difference {
  const char *name;
  Call ours;
  Call platform;
  const char *oursText;
  const char *platformText;
};

// Same shape as FMT_CALL but calling std::snprintf, so both sides go through run with the same
// overrun check.
#define PLATFORM_CALL(...)                                                                         \
  [](char *buffer, int32_t size) {                                                                 \
    return std::snprintf(buffer, static_cast<size_t>(size), __VA_ARGS__);                          \
  }

// Where this formatter departs from the platform's on purpose. The platform's column holds
// what the C standard prescribes; the unknown-conversion rows have no standard meaning there.
const Difference kDifferences[] = {
    {"X gives lower case", FMT_CALL("%X", 0xBEEFu), PLATFORM_CALL("%X", 0xBEEFu), "beef", "BEEF"},
    {"precision ignored on d", FMT_CALL("%.5d", 42), PLATFORM_CALL("%.5d", 42), "42", "00042"},
    {"precision ignored on x", FMT_CALL("%6.4x", 0xAu), PLATFORM_CALL("%6.4x", 0xAu), "     a",
     "  000a"},
    {"llu is l, an unknown l, then text", FMT_CALL("%llu", static_cast<unsigned long long>(5)),
     PLATFORM_CALL("%llu", static_cast<unsigned long long>(5)), "lu", "5"},
    {"width above 1024 is dropped", FMT_CALL("%1025d", 1), PLATFORM_CALL("%1025d", 1), "1",
     nullptr},
    {"negative width from * does not left-justify", FMT_CALL("%*d|", -3, 1),
     PLATFORM_CALL("%*d|", -3, 1), "1|", "1  |"},
    {"left-justified zero pad pads with zeros", FMT_CALL("%-04d", 7), PLATFORM_CALL("%-04d", 7),
     "7000", "7   "},
    {"precision 0 on s is none", FMT_CALL("%.0s", "abc"), PLATFORM_CALL("%.0s", "abc"), "abc", ""},
    {"unknown conversion stored literally", FMT_CALL("%5q"), nullptr, "q", nullptr},
    {"l before an unknown conversion", FMT_CALL("%lk"), nullptr, "k", nullptr},
};

// Each of our texts must equal its result in length; where a platform call exists its text must
// differ from ours and, when given, match the row.
TEST(FormatTest, DocumentedDifferencesFromPlatform) {
  for (const auto &d : kDifferences) {
    SCOPED_TRACE(d.name);
    const Outcome ours = run(d.ours, static_cast<int32_t>(kBufferSize));
    EXPECT_EQ(ours.text, d.oursText);
    EXPECT_EQ(ours.result, static_cast<int>(ours.text.size()));
    if (d.platform != nullptr) {
      const Outcome platform = run(d.platform, static_cast<int32_t>(kBufferSize));
      EXPECT_NE(platform.text, ours.text);
      if (d.platformText != nullptr) {
        EXPECT_EQ(platform.text, d.platformText);
      }
    }
  }
}

// ---- Overflow: every size from 1 to the full length + 1 -------------------------------------

struct OverflowCase {
  const char *name;
  Call call;
};

// Mixed pieces, so that across the sizes truncation falls in literal text, padding, digits, a dump
// and percent handling.
const OverflowCase kOverflowCases[] = {
    {"literal text", FMT_CALL("abcdefgh")},
    {"padded numbers and text", FMT_CALL("%5d|%-6s|%08x|%-05d", -42, "ab", 0xBEEFu, -3)},
    {"zero-padded negative", FMT_CALL("%08d", -1234)},
    {"precision and dump", FMT_CALL("<%.3s:%H>", "abcdef", kThreeBytes, 3)},
    {"percents and unknown conversions", FMT_CALL("%%%q%5%x%")},
};

// At size len + 1 the whole text fits and the result is len; every smaller size gives -1 and the
// first size - 1 characters, as "abcdefgh" at size 8 gives "abcdefg".
TEST(FormatTest, OverflowAtEverySize) {
  for (const auto &c : kOverflowCases) {
    SCOPED_TRACE(c.name);
    const Outcome full = run(c.call, static_cast<int32_t>(kBufferSize));
    // Fatal, so a case that fails even in the full buffer stops before its length drives the loop.
    ASSERT_GE(full.result, 0);
    const auto len = static_cast<int32_t>(full.text.size());
    ASSERT_EQ(full.result, len);
    for (int32_t size = 1; size <= len + 1; ++size) {
      SCOPED_TRACE("size " + std::to_string(size));
      const Outcome cut = run(c.call, size);
      EXPECT_EQ(cut.result, size > len ? len : -1);
      EXPECT_EQ(cut.text, full.text.substr(0, static_cast<size_t>(size - 1)));
    }
  }
}

TEST(FormatTest, DecimalsOfEveryLengthInEveryRoom) {
  // Numbers of every length, with and without a sign, between literal text, in every buffer
  // size from 1 to well past the full length: the text around them stays whole and nothing
  // is stored past the buffer.
  std::vector<uint32_t> values = {0, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  // Values on both sides of each power of ten from 10 to 1000000000 change the digit count; power
  // runs in 64 bits so the step to 10000000000 ends the loop without wrapping.
  for (uint64_t power = 10; power <= 1000000000; power *= 10) {
    for (const uint64_t v : {power - 1, power, power + 1}) {
      values.push_back(static_cast<uint32_t>(v));
    }
  }
  // "%d%d" takes the value twice and puts two numbers back to back; the one-conversion formats
  // ignore the second argument.
  for (const char *format : {"<%u>", "<%d>", "%u", "%d%d"}) {
    for (const uint32_t value : values) {
      SCOPED_TRACE(std::string(format) + " " + std::to_string(value));
      char want[64];
      // The platform's text is the reference; at most 22 characters, so sizes up to len + 24 stay
      // inside the 64-byte buffers.
      const int len = std::snprintf(want, sizeof want, format, value, value);
      for (int32_t size = 1; size <= len + 24; ++size) {
        SCOPED_TRACE("size " + std::to_string(size));
        char got[64];
        std::memset(got, kUntouched, sizeof got);
        EXPECT_EQ(fmt_snprintf(got, size, format, value, value), size > len ? len : -1);
        EXPECT_EQ(std::string(got),
                  std::string(want, static_cast<size_t>(std::min(len, size - 1))));
        // The tail from size to the end of got must still hold the marker.
        EXPECT_EQ(std::string(got + size, sizeof got - static_cast<size_t>(size)),
                  std::string(sizeof got - static_cast<size_t>(size), kUntouched));
      }
    }
  }
}

// ---- Rendering helpers ----------------------------------------------------------------------

TEST(FormatTest, NumberHelpersMatchPlatform) {
  using Helper = size_t (*)(char *, uint32_t);
  // Each helper writes the digits of a value and returns their count, compared with the platform's
  // %u, %o and %x.
  struct Row {
    const char *platformFormat;
    Helper helper;
  };
  const Row rows[] = {{"%u", kvxrt::format::do_decimal},
                      {"%o", kvxrt::format::do_octal},
                      {"%x", kvxrt::format::do_hex}};
  const uint32_t values[] = {0,   1,    7,     8,      9,       10,         15,         16,
                             99,  100,  101,   999,    1000,    65535,      99999999,   100000000,
                             511, 4095, 32767, 999999, 1000000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  for (const auto &row : rows) {
    for (const uint32_t value : values) {
      SCOPED_TRACE(std::string(row.platformFormat) + " " + std::to_string(value));
      char want[16];
      std::snprintf(want, sizeof want, row.platformFormat, value);
      char got[16];
      // With the marker fill, EXPECT_STREQ only passes if the helper stored its own terminator.
      std::memset(got, kUntouched, sizeof got);
      const size_t len = row.helper(got, value);
      EXPECT_STREQ(got, want);
      EXPECT_EQ(len, std::strlen(want));
    }
  }
}

// 400 dump bytes stop at 1023 characters, with the terminator at index 1023 and index 1024
// untouched; a null source writes an empty string and returns 0.
TEST(FormatTest, BufferHelperStaysInItsRoom) {
  std::vector<char> out(kvxrt::format::kBufferRoom + 16, kUntouched);
  EXPECT_EQ(kvxrt::format::do_buffer(out.data(), kManyBytes.data(), 400), 1023u);
  EXPECT_EQ(out[1023], '\0');
  EXPECT_EQ(out[1024], kUntouched);
  EXPECT_EQ(kvxrt::format::do_buffer(out.data(), nullptr, 3), 0u);
  EXPECT_STREQ(out.data(), "");
}

} // namespace
