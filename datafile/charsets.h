// SPDX-License-Identifier: MIT
// The characters of the data-file format. Internal to the library and its tests.
#ifndef KVXRT_DATAFILE_CHARSETS_H
#define KVXRT_DATAFILE_CHARSETS_H

#include <cstdint>

// Classes of the characters a normalised line holds, gathered while it is normalised so that
// classifying it needs no further search of the text.
inline constexpr uint32_t lviClassWhite = 1;   // space, tab, LF, VT, FF, CR
inline constexpr uint32_t lviClassTamper = 2;  // < > # @ ?
inline constexpr uint32_t lviClassOpen = 4;    // [
inline constexpr uint32_t lviClassClose = 8;   // ]
inline constexpr uint32_t lviClassEquals = 16; // =
inline constexpr uint32_t lviClassLf = 32;     // LF (inside a line a client's routine delivered)
inline constexpr uint32_t lviClassOdd = 128;   // other control characters and bytes 127-255

// Characters as the reader sees them, for the reader, the writer and the checks of the
// operations.
namespace kvxrt::datafile {

inline bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

} // namespace kvxrt::datafile

#endif // KVXRT_DATAFILE_CHARSETS_H
