// SPDX-License-Identifier: MIT
// kvxtool data show: the bytes of names and values as people read them, wherever a byte that
// is not printable ASCII stands in a long run of printable ones (the run is tested many bytes
// at a time, the last ones read from before the end).
#include "kvxtool_test_support.h"
#include "text_out.h"

namespace kvxtooltest {
namespace {

TEST_F(KvxtoolTest, DataShowEscapesAByteAtEveryPlaceOfARun) {
  struct Odd {
    const char *byte;
    const char *shown;
  };
  const Odd odds[] = {
      {"\t", "\\t"},     {"\x7f", "\\x7f"},        {"\x01", "\\x01"}, {"\x1f", "\\x1f"},
      {"\xff", "\\xff"}, {"\xc3\xa9", "\xc3\xa9"}, {"~", "~"},        {"\xe2\x80\xae", "\\u202e"},
  };
  // Longer than two of the 16-byte pieces the test reads, so that the byte falls in the first,
  // the second and the overlapping last piece.
  const std::string printable = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  for (const Odd &odd : odds) {
    for (size_t at = 0; at <= printable.size(); ++at) {
      SCOPED_TRACE(std::string(odd.shown) + " at " + std::to_string(at));
      // Between printable bytes: the reader drops whitespace that ends a value.
      const std::string value =
          "v" + printable.substr(0, at) + odd.byte + printable.substr(at) + "z";
      const std::string file = path("odd.dat");
      writeFile(file, "[S 1]\nk = " + value + "\n");
      Result shown = run({"data", "show", file});
      EXPECT_EQ(shown.status, 0) << shown.err;
      EXPECT_EQ(shown.out, file + ": 1 section\n[S 1]  no sum\n  k = v" + printable.substr(0, at) +
                               odd.shown + printable.substr(at) + "z\n");
    }
  }
}

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Every code point between two letters, against the Unicode character database: the format
// characters (general category Cf) and the line and paragraph separators are escaped as
// \uNNNN or \UNNNNNNNN, the controls as bytes, everything else stands as it is.
TEST(ForPeople, EscapesEveryFormatCharacterAndNothingPrintable) {
  // General category Cf (Unicode 15.1), then Zl and Zp.
  const std::pair<char32_t, char32_t> layout[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0x2028, 0x2029}};
  auto isLayout = [&](char32_t c) {
    for (const auto &[first, last] : layout) {
      if (c >= first && c <= last) {
        return true;
      }
    }
    return false;
  };
  size_t escaped = 0;
  for (char32_t c = 0x20; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) {
      continue; // no UTF-8 of its own
    }
    const std::string text = "a" + utf8(c) + "b";
    const std::string shown = kvxtool::forPeople(text);
    char expected[16];
    if (c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
      continue; // control bytes, shown as \xNN (DataShowEscapesAByteAtEveryPlaceOfARun)
    }
    if (isLayout(c)) {
      std::snprintf(expected, sizeof expected, c > 0xFFFF ? "a\\U%08xb" : "a\\u%04xb",
                    static_cast<unsigned>(c));
      ++escaped;
    } else {
      std::snprintf(expected, sizeof expected, "%s", text.c_str());
    }
    if (shown != expected) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << " shown as " << shown;
      break;
    }
  }
  EXPECT_EQ(escaped, 170u + 2u);
}

// The marks that trace show printed as they are: a right-to-left mark, an Arabic letter mark
// and a zero-width space in a record's message and operation name.
TEST_F(KvxtoolTest, TraceShowEscapesFormatCharacters) {
  const std::string rlm = "\xe2\x80\x8f", alm = "\xd8\x9c", zwsp = "\xe2\x80\x8b";
  const std::string file = path("marks.trc");
  writeFile(file, "Corvane KVX :Dec  7 20:27:46 :Process(12) :kvx" + zwsp +
                      "Open, Line : 12\nfile " + rlm + "cod.exe" + alm + "\n");
  for (const char *action : {"show", "tail"}) {
    SCOPED_TRACE(action);
    Result result = run({"trace", action, file});
    EXPECT_EQ(result.status, 0) << result.err;
    for (const std::string &raw : {rlm, alm, zwsp}) {
      EXPECT_EQ(result.out.find(raw), std::string::npos) << result.out;
    }
    EXPECT_NE(result.out.find("kvx\\u200bOpen"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("file \\u200fcod.exe\\u061c"), std::string::npos) << result.out;
  }
}

} // namespace
} // namespace kvxtooltest
