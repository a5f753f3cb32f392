// SPDX-License-Identifier: MIT
// kvxtool: showing stored bytes, for people on a terminal and in JSON documents.
#include "text_out.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/features.h"

#if KVXRT_HAVE_SSE2
#include <emmintrin.h>
#endif

namespace kvxtool {

namespace {

// The length of the well-formed UTF-8 sequence at text[at], or 0 when there is none; the
// code point goes to *codePoint.
size_t utf8Sequence(std::string_view text, size_t at, char32_t *codePoint) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  char32_t value = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    least = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0u) != 0x80u) {
      return 0;
    }
    value = (value << 6) | (byte(at + i) & 0x3Fu);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  *codePoint = value;
  return length;
}

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Characters that are not shown as themselves: every format character (Unicode general
// category Cf, as of Unicode 15.1), invisible or changing how a terminal lays out what
// follows them: the bidirectional marks, embeddings, overrides and isolates, which can make a
// line read in another order than it is stored, the zero-width spaces and joiners, which can
// make two different names look alike, the soft hyphen, the byte order mark, the invisible
// operators, the interlinear annotations and the tags; and the line and paragraph separators
// (Zl, Zp), which can start what looks like a new line. In order, for a binary search.
constexpr CodePointRange kEscapedCharacters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

constexpr bool inOrder() {
  for (size_t i = 1; i < std::size(kEscapedCharacters); ++i) {
    if (kEscapedCharacters[i - 1].last >= kEscapedCharacters[i].first ||
        kEscapedCharacters[i].first > kEscapedCharacters[i].last) {
      return false;
    }
  }
  return true;
}
static_assert(inOrder(), "the ranges are sorted and apart");

bool escapedCharacter(char32_t codePoint) {
  const auto *range = std::upper_bound(
      std::begin(kEscapedCharacters), std::end(kEscapedCharacters), codePoint,
      [](char32_t value, const CodePointRange &candidate) { return value < candidate.first; });
  return range != std::begin(kEscapedCharacters) && codePoint <= (range - 1)->last;
}

void appendHexByte(std::string &out, unsigned char byte, const char *prefix) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%s%02x", prefix, byte);
  out += digits;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Whether the 8 bytes at p are all printable ASCII (0x20 to 0x7E), tested in one word: a
// byte below 0x20 borrows into its top bit when 0x20 is taken from it (the lowest such byte
// does so for certain: the printable bytes below it borrow nothing), and a byte of 0x7F or
// more has its top bit set once 1 is added to it (or before). A borrow or carry between bytes
// starts only at a byte that is not printable, so it never makes a printable word fail.
// The same for the 4 bytes at p, with a 32-bit Word.
template <typename Word = uint64_t> bool allPrintable(const char *p) {
  Word word = 0;
  std::memcpy(&word, p, sizeof word);
  constexpr auto ones = static_cast<Word>(0x0101010101010101u);
  constexpr auto tops = static_cast<Word>(0x8080808080808080u);
  const Word below = (word - 0x20 * ones) & ~word;
  const Word above = (word + ones) | word;
  return ((below | above) & tops) == 0;
}

#if KVXRT_HAVE_SSE2
// Bit i set when p[i] is printable ASCII: moved down by 0x20 and then by 0x80 to the bottom of
// the signed range, such a byte stays below -0x80 + 0x5F.
uint32_t printableBytes(const char *p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i moved = _mm_add_epi8(bytes, _mm_set1_epi8(static_cast<char>(0x80 - 0x20)));
  return static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(-0x80 + 0x5F)))));
}
#endif

} // namespace

size_t printableLength(std::string_view text) {
#if KVXRT_HAVE_SSE2
  if (text.size() >= 16) {
    // 16 bytes at a time, the last 16 read from before the end.
    const char *const p = text.data();
    const size_t n = text.size();
    size_t at = 0;
    for (; n - at >= 16; at += 16) {
      if (const uint32_t mask = printableBytes(p + at); mask != 0xffffu) {
        return at + static_cast<size_t>(std::countr_one(mask));
      }
    }
    const size_t left = n - at;
    const uint32_t mask = printableBytes(p + n - 16) >> (16 - left);
    return at + std::min(left, static_cast<size_t>(std::countr_one(mask)));
  }
#endif
  // A text of 4 to 7 bytes (a usual key name) in two overlapping words of 4.
  if (text.size() >= 4 && text.size() < 8 && allPrintable<uint32_t>(text.data()) &&
      allPrintable<uint32_t>(text.data() + text.size() - 4)) {
    return text.size();
  }
  size_t plain = 0;
  while (text.size() - plain >= 8 && allPrintable(text.data() + plain)) {
    plain += 8;
  }
  // Fewer than 8 left of a text of at least 8: its last word, read from before them.
  if (plain < text.size() && text.size() - plain < 8 && text.size() >= 8 &&
      allPrintable(text.data() + text.size() - 8)) {
    return text.size();
  }
  while (plain < text.size() && static_cast<unsigned char>(text[plain] - 0x20) < 0x5F) {
    ++plain;
  }
  return plain;
}

std::string forPeople(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendForPeople(out, text);
  return out;
}

void appendForPeople(std::string &out, std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    // Printable ASCII stands as it is: a whole run of it is taken at once.
    const size_t plain = at + printableLength(text.substr(at));
    out.append(text.substr(at, plain - at));
    at = plain;
    if (at == text.size()) {
      break;
    }
    char32_t codePoint = 0;
    const size_t length = utf8Sequence(text, at, &codePoint);
    if (length == 0) {
      appendHexByte(out, static_cast<unsigned char>(text[at]), "\\x");
      ++at;
      continue;
    }
    if (codePoint == '\t') {
      out += "\\t";
    } else if (codePoint < 0x20 || codePoint == 0x7F) {
      appendHexByte(out, static_cast<unsigned char>(codePoint), "\\x");
    } else if (codePoint >= 0x80 && codePoint <= 0x9F) {
      for (size_t i = 0; i < length; ++i) {
        appendHexByte(out, static_cast<unsigned char>(text[at + i]), "\\x");
      }
    } else if (escapedCharacter(codePoint)) {
      // "\uNNNN" in the Basic Multilingual Plane, "\UNNNNNNNN" beyond it, as in C.
      char escaped[12];
      std::snprintf(escaped, sizeof escaped, codePoint > 0xFFFF ? "\\U%08x" : "\\u%04x",
                    static_cast<unsigned>(codePoint));
      out += escaped;
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
}

bool isUtf8(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    char32_t codePoint = 0;
    const size_t length = utf8Sequence(text, at, &codePoint);
    if (length == 0) {
      return false;
    }
    at += length;
  }
  return true;
}

size_t binaryBytes(std::string_view text) {
  size_t odd = 0;
  size_t at = 0;
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      odd += (c < 0x20 && (c < '\t' || c > '\r')) || c == 0x7F ? 1 : 0;
      ++at;
      continue;
    }
    char32_t codePoint = 0;
    const size_t length = utf8Sequence(text, at, &codePoint);
    if (length == 0) {
      // A sequence that the end of the text cuts is no sign of binary content.
      const bool cut = text.size() - at < 4 && (c & 0xC0) == 0xC0;
      odd += cut ? 0 : 1;
      at += 1;
      continue;
    }
    at += length;
  }
  return odd;
}

void putText(nlohmann::ordered_json &out, const std::string &field, std::string_view text) {
  if (isUtf8(text)) {
    out[field] = std::string(text);
    return;
  }
  std::string shown;
  std::string hex;
  size_t at = 0;
  while (at < text.size()) {
    char32_t codePoint = 0;
    const size_t length = utf8Sequence(text, at, &codePoint);
    if (length == 0) {
      shown += "\xEF\xBF\xBD"; // U+FFFD
      ++at;
      continue;
    }
    shown.append(text.substr(at, length));
    at += length;
  }
  for (char c : text) {
    appendHexByte(hex, static_cast<unsigned char>(c), "");
  }
  out[field] = shown;
  out[field + "_hex"] = hex;
}

bool getText(const nlohmann::ordered_json &object, const std::string &field, std::string &text,
             std::string &why) {
  if (const auto hex = object.find(field + "_hex"); hex != object.end()) {
    if (!hex->is_string() || hex->get_ref<const std::string &>().size() % 2 != 0) {
      why = "\"" + field + "_hex\" is not a string of hexadecimal digit pairs";
      return false;
    }
    const std::string &digits = hex->get_ref<const std::string &>();
    text.clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
      const int high = hexDigit(digits[i]);
      const int low = hexDigit(digits[i + 1]);
      if (high < 0 || low < 0) {
        why = "\"" + field + "_hex\" is not a string of hexadecimal digit pairs";
        return false;
      }
      text += static_cast<char>(high * 16 + low);
    }
    return true;
  }
  const auto plain = object.find(field);
  if (plain == object.end() || !plain->is_string()) {
    why = "\"" + field + "\" is missing or not a string";
    return false;
  }
  text = plain->get<std::string>();
  return true;
}

} // namespace kvxtool
