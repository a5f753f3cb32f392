// SPDX-License-Identifier: MIT
// The characters of the data-file format in one table: the class of every byte as the reader
// sees it, and which fields of the store refuse it. The table is built at compile time from the
// sets the public header names (LVI_WHITESPACE, LVI_TAMPER_CHARS, LVI_REFUSED_*), so that the
// reader's classifier, the writer, the checks of the operations and the explanation of a
// refusal all read the same rule. Internal to the library and its tests.
#ifndef KVXRT_DATAFILE_CHARSETS_H
#define KVXRT_DATAFILE_CHARSETS_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "kvxrt/datafile.h"

// Classes of the characters a normalised line holds, gathered while it is normalised so that
// classifying it needs no further search of the text: the low byte of the table's entries.
inline constexpr uint32_t lviClassWhite = 1;   // LVI_WHITESPACE: space, tab, LF, VT, FF, CR
inline constexpr uint32_t lviClassTamper = 2;  // LVI_TAMPER_CHARS: < > # @ ?
inline constexpr uint32_t lviClassOpen = 4;    // [
inline constexpr uint32_t lviClassClose = 8;   // ]
inline constexpr uint32_t lviClassEquals = 16; // =
inline constexpr uint32_t lviClassLf = 32;     // LF (inside a line a client's routine delivered)
inline constexpr uint32_t lviClassEnd = 64;    // NUL, where a line ends
inline constexpr uint32_t lviClassOdd = 128;   // other control characters and bytes 127-255

// The bit of the table's entries that marks a character the field (LVI_FIELD_*) refuses.
constexpr uint32_t lviRefusedIn(int32_t field) {
  return 256u << field;
}

namespace kvxrt::datafile {

// Every byte's classes and the fields that refuse it.
inline constexpr std::array<uint16_t, 256> charTable = [] {
  std::array<uint16_t, 256> table{};
  const auto add = [&table](const char *set, uint32_t bits) {
    for (const char *p = set; *p != '\0'; ++p) {
      table[static_cast<unsigned char>(*p)] =
          static_cast<uint16_t>(table[static_cast<unsigned char>(*p)] | bits);
    }
  };
  add(LVI_WHITESPACE, lviClassWhite);
  add("\n", lviClassLf);
  add(LVI_TAMPER_CHARS, lviClassTamper);
  add("[", lviClassOpen);
  add("]", lviClassClose);
  add("=", lviClassEquals);
  for (uint32_t c = 1; c < 256; ++c) {
    if ((c < 32 && table[c] == 0) || c >= 127) {
      table[c] = lviClassOdd;
    }
  }
  table[0] = lviClassEnd;
  add(LVI_REFUSED_SECTION_NAME, lviRefusedIn(LVI_FIELD_SECTION_NAME));
  add(LVI_REFUSED_VERSION, lviRefusedIn(LVI_FIELD_VERSION));
  add(LVI_REFUSED_KEY_NAME, lviRefusedIn(LVI_FIELD_KEY_NAME));
  add(LVI_REFUSED_VALUE, lviRefusedIn(LVI_FIELD_VALUE));
  return table;
}();

inline uint32_t charBits(char c) {
  return charTable[static_cast<unsigned char>(c)];
}

inline bool isWhite(char c) {
  return (charBits(c) & lviClassWhite) != 0;
}

inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether a line (or a key name, which starts its line) escapes the character and header
// checks when the key line before it is a sum line: it starts with "L" and a digit.
inline bool escapesChecks(const char *line) {
  return line[0] == 'L' && isDigit(line[1]);
}

// The first character of text that the classes `classes` hold, or null.
inline const char *firstOfClass(const char *text, uint32_t classes) {
  for (const char *p = text; *p != '\0'; ++p) {
    if ((charBits(*p) & classes) != 0) {
      return p;
    }
  }
  return nullptr;
}

// Why the store refuses text as the field (LVI_FIELD_*): LVI_REFUSE_*, with *at set to the
// character at fault for the reasons that have one. Reads at most limit + 1 characters of a
// text over the field's limit. (charsets.cpp)
int32_t refusalOf(int32_t field, const char *text, const char **at);

// Whether the store refuses text as the field (LVI_FIELD_*).
inline bool refused(int32_t field, const char *text) {
  const char *at = nullptr;
  return refusalOf(field, text, &at) != LVI_REFUSE_NONE;
}

} // namespace kvxrt::datafile

#endif // KVXRT_DATAFILE_CHARSETS_H
