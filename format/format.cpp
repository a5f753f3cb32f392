// SPDX-License-Identifier: MIT
// The bounded formatter: one core behind fmt_vsnprintf, fmt_vsprintf and fmt_snprintf.
#include <array>
#include <bit>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/format_internal.h"
#include "kvxrt/format.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// "00" "01" ... "99": two decimal digits per division halves the divisions of a number.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> table{};
  for (int i = 0; i < 100; ++i) {
    table[2 * i] = static_cast<char>('0' + i / 10);
    table[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return table;
}();

// "00" "01" ... "ff".
constexpr std::array<char, 512> kHexPairs = [] {
  std::array<char, 512> table{};
  for (int i = 0; i < 256; ++i) {
    table[2 * i] = kHexDigits[i >> 4];
    table[2 * i + 1] = kHexDigits[i & 15];
  }
  return table;
}();

// The characters that end a run of literal text in the format.
constexpr std::array<bool, 256> kEndsLiteral = [] {
  std::array<bool, 256> table{};
  table['\0'] = true;
  table['%'] = true;
  return table;
}();

// The characters that may follow '%' before the conversion: '%' itself, the flags, width and
// precision, and the length 'l'.
constexpr std::array<bool, 256> kOpensModifiers = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {'%', '-', '*', '.', 'l'}) {
    table[c] = true;
  }
  for (unsigned char c = '0'; c <= '9'; ++c) {
    table[c] = true;
  }
  return table;
}();

// Literal text is copied in blocks of this many characters while the room allows.
constexpr ptrdiff_t kLiteralBlock = 8;

// Short texts and pad runs are stored as one block of this many bytes when the room allows.
constexpr size_t kShortBlock = 16;

// Room for the digits of any 32-bit number (11 octal digits) before the end of the area.
constexpr size_t kNumberRoom = 16;
static_assert(kNumberRoom >= kvxrt::format::kOctalRoom - 1);

// Width and precision beyond this count as absent.
constexpr uint32_t kMaxWidth = 1024;

inline void putPair(char *p, uint32_t pair) {
  std::memcpy(p, &kDigitPairs[2 * static_cast<size_t>(pair)], 2);
}

// Digits are rendered backwards, ending just before `end`; each returns the first digit and
// stores nothing before it. The decimal pairs come from quotients of the value itself by
// 100, 10^4, 10^6 and 10^8, which do not wait for one another, rather than from a chain of
// divisions by 100 each waiting for the last.
inline char *decimalBackwards(char *end, uint32_t value) {
  char *p = end;
  uint32_t lead = value;
  if (value >= 100) {
    const uint32_t q2 = value / 100;
    putPair(p - 2, value - q2 * 100);
    lead = q2;
    p -= 2;
    if (value >= 10000) {
      const uint32_t q4 = value / 10000;
      putPair(p - 2, q2 - q4 * 100);
      lead = q4;
      p -= 2;
      if (value >= 1000000) {
        const uint32_t q6 = value / 1000000;
        putPair(p - 2, q4 - q6 * 100);
        lead = q6;
        p -= 2;
        if (value >= 100000000) {
          const uint32_t q8 = value / 100000000;
          putPair(p - 2, q6 - q8 * 100);
          lead = q8;
          p -= 2;
        }
      }
    }
  }
  if (lead >= 10) {
    p -= 2;
    putPair(p, lead);
  } else {
    *--p = static_cast<char>('0' + lead);
  }
  return p;
}

// Number of decimal digits of value: the bit length gives it to within one.
inline size_t decimalLength(uint32_t value) {
  static constexpr uint32_t kPowers[] = {1,      10,      100,      1000,      10000,
                                         100000, 1000000, 10000000, 100000000, 1000000000};
  const auto bits = static_cast<uint32_t>(std::bit_width(value | 1));
  const uint32_t guess = bits * 1233 >> 12; // bits * log10(2), never above the answer
  return guess + ((value | 1) >= kPowers[guess] ? 1 : 0);
}

// The eight decimal digits of value < 10^8, zero-filled, as the bytes of a word with the first
// digit in the lowest byte: the halves by 10^4, their hundreds and then the tens of all four
// pairs are worked out side by side in the lanes of one register.
inline uint64_t eightDigits(uint32_t value) {
  const uint32_t high = value / 10000;
  const uint64_t halves = high | static_cast<uint64_t>(value - high * 10000) << 32;
  const uint64_t hundreds = (halves * 10486 >> 20) & 0x0000007f0000007fu; // each lane / 100
  const uint64_t pairs = hundreds | (halves - hundreds * 100) << 16;
  const uint64_t tens = (pairs * 103 >> 10) & 0x000f000f000f000fu; // each lane / 10
  return (tens | (pairs - tens * 10) << 8) | 0x3030303030303030u;
}

// Stores the decimal digits of value at out and returns their number. A number of five to
// eight digits is stored as a whole word of eight bytes: up to three bytes past the digits,
// where later output or the terminator goes, are stored too.
inline size_t decimalForward(char *out, uint32_t value) {
  if (std::endian::native == std::endian::little && value >= 10000) {
    if (value >= 100000000) {
      const size_t n = value >= 1000000000 ? 10 : 9;
      const uint32_t top = value / 100000000;
      const uint64_t digits = eightDigits(value - top * 100000000);
      if (top >= 10) {
        putPair(out, top);
      } else {
        *out = static_cast<char>('0' + top);
      }
      std::memcpy(out + n - 8, &digits, 8);
      return n;
    }
    const size_t n =
        5 + (value >= 100000 ? 1 : 0) + (value >= 1000000 ? 1 : 0) + (value >= 10000000 ? 1 : 0);
    const uint64_t digits = eightDigits(value) >> (8 * (8 - n));
    std::memcpy(out, &digits, 8);
    return n;
  }
  const size_t n = decimalLength(value);
  decimalBackwards(out + n, value);
  return n;
}

inline char *octalBackwards(char *end, uint32_t value) {
  char *p = end;
  do {
    *--p = static_cast<char>('0' + (value & 7));
    value >>= 3;
  } while (value != 0);
  return p;
}

inline char *hexBackwards(char *end, uint32_t value) {
  char *p = end;
  while (value >= 256) {
    p -= 2;
    std::memcpy(p, &kHexPairs[2 * (value & 255)], 2);
    value >>= 8;
  }
  if (value >= 16) {
    p -= 2;
    std::memcpy(p, &kHexPairs[2 * value], 2);
  } else {
    *--p = kHexDigits[value];
  }
  return p;
}

// Copies a backwards-rendered text to the start of `out` and terminates it.
inline size_t moveToFront(char *out, const char *first, const char *end) {
  const auto len = static_cast<size_t>(end - first);
  std::memmove(out, first, len);
  out[len] = '\0';
  return len;
}

inline bool isDigit(char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}

// Reads a run of decimal digits starting with `c`; leaves `c` on the first non-digit.
// Values past kMaxWidth stop growing (no overflow) and are neutralised by the caller.
inline uint32_t readNumber(const char *&f, char &c) {
  uint32_t n = 0;
  while (isDigit(c)) {
    if (n <= kMaxWidth) {
      n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    c = *f++;
  }
  return n;
}

inline uint32_t clampWidth(int value) {
  return value < 0 || static_cast<uint32_t>(value) > kMaxWidth ? 0 : static_cast<uint32_t>(value);
}

// Writes at most `room` bytes of the pieces of a conversion that does not fit; the caller
// then cuts the output. Kept out of line: it only runs once per overflowing call.
[[gnu::noinline]] char *emitCut(char *out, size_t room, bool signFirst, size_t leadPad,
                                bool signAfterPad, const char *text, size_t len, size_t trailPad,
                                char pad) {
  auto fill = [&](char c, size_t n) {
    const size_t k = n < room ? n : room;
    std::memset(out, c, k);
    out += k;
    room -= k;
  };
  auto put = [&](const char *p, size_t n) {
    const size_t k = n < room ? n : room;
    std::memcpy(out, p, k);
    out += k;
    room -= k;
  };
  fill('-', signFirst ? 1 : 0);
  fill(pad, leadPad);
  fill('-', signAfterPad ? 1 : 0);
  put(text, len);
  fill(pad, trailPad);
  return out;
}

// Stores `n` pad characters. A short run is stored as one 16-byte block when the room
// allows: the excess lies where later output or the terminator goes, or past the terminator.
inline char *fillPad(char *out, const char *limit, char pad, size_t n) {
  if (n <= kShortBlock && limit - out >= static_cast<ptrdiff_t>(kShortBlock)) {
    std::memset(out, pad, kShortBlock);
  } else {
    std::memset(out, pad, n);
  }
  return out + n;
}

// Stores a converted text with its sign and padding and returns the new end of the output.
// When it does not fit, stores what does, terminates the output there and returns null.
// `shortText`: kShortBlock bytes may be read from text.
[[gnu::always_inline]] inline char *placeText(char *out, char *const limit, const char *text,
                                              size_t len, bool shortText, bool negative,
                                              uint32_t width, bool left, char pad) {
  const size_t signLen = negative ? 1 : 0;
  const size_t padCount = width > len + signLen ? width - len - signLen : 0;
  const auto room = static_cast<size_t>(limit - out);
  const bool zeroPad = pad == '0';
  if (len + signLen + padCount > room) {
    out = emitCut(out, room, negative && zeroPad, left ? 0 : padCount, negative && !zeroPad, text,
                  len, left ? padCount : 0, pad);
    *out = '\0';
    return nullptr;
  }
  if (padCount == 0) {
    if (negative) {
      *out++ = '-';
    }
  } else {
    if (negative && zeroPad) {
      *out++ = '-';
    }
    if (!left) {
      out = fillPad(out, limit, pad, padCount);
    }
    if (negative && !zeroPad) {
      *out++ = '-';
    }
  }
  if (shortText && limit - out >= static_cast<ptrdiff_t>(kShortBlock)) {
    std::memcpy(out, text, kShortBlock);
  } else {
    std::memcpy(out, text, len);
  }
  out += len;
  if (left && padCount != 0) {
    out = fillPad(out, limit, pad, padCount);
  }
  return out;
}

// A dump of bytes (%h), rendered in a frame of its own: the large rendering area stays out of
// the frame of the formatter's common paths.
[[gnu::noinline]] char *placeDump(char *out, char *const limit, const void *bytes, int count,
                                  uint32_t width, bool left, char pad) {
  // The rendering area is never cleared: the dump states its length.
  char scratch[FMT_SCRATCH_SIZE];
  const size_t len = kvxrt::format::do_buffer(scratch, bytes, count);
  return placeText(out, limit, scratch, len, false, false, width, left, pad);
}

// Inlined into both entry points that take a size: the extra call would cost a tenth of a
// short conversion.
[[gnu::always_inline]] inline int formatCore(char *buffer, int32_t size, const char *f,
                                             va_list args) {
  if (buffer == nullptr || size < 1) {
    return FMT_ERR_NOT_STORED;
  }
  if (f == nullptr) {
    buffer[0] = '\0';
    return FMT_ERR_NOT_STORED;
  }
  char *out = buffer;
  // Characters may be stored up to `limit`; the terminator always has its byte there.
  char *const limit = buffer + (size - 1);

  // Numbers and the character of %c are rendered backwards, ending at numberEnd. The
  // kShortBlock bytes after it stay zero, so a short text can be read as one block of
  // kShortBlock bytes without touching indeterminate memory.
  char number[kNumberRoom + kShortBlock];
  char *const numberEnd = number + kNumberRoom;
  std::memset(numberEnd, 0, kShortBlock);

  for (;;) {
    // Literal text up to the next '%'. While a block's worth of room is left, characters are
    // stored before they are tested: a stored '%' or NUL is overwritten by what follows or is
    // the terminator's own byte, so no bounds test is needed per character.
    char c = *f;
    if (!kEndsLiteral[static_cast<unsigned char>(c)]) {
      while (limit - out >= kLiteralBlock) {
        for (ptrdiff_t i = 0; i < kLiteralBlock; ++i) {
          const char lit = f[i];
          out[i] = lit;
          if (kEndsLiteral[static_cast<unsigned char>(lit)]) {
            f += i;
            out += i;
            goto literalEnd;
          }
        }
        f += kLiteralBlock;
        out += kLiteralBlock;
      }
      for (;;) {
        c = *f;
        if (kEndsLiteral[static_cast<unsigned char>(c)]) {
          break;
        }
        if (out == limit) {
          *out = '\0';
          return FMT_ERR_NOT_STORED;
        }
        *out++ = c;
        ++f;
      }
    }
  literalEnd:
    if (*f == '\0') {
      *out = '\0';
      return static_cast<int>(out - buffer);
    }

    // A conversion specification: f is on its '%'.
    f += 2;
    c = f[-1];
    bool left = false;
    char pad = ' ';
    uint32_t width = 0;
    uint32_t precision = 0;
    // Most conversions carry no flag, width, precision or length: one test skips them all.
    if (kOpensModifiers[static_cast<unsigned char>(c)]) {
      if (c == '%') {
        if (out == limit) {
          *out = '\0';
          return FMT_ERR_NOT_STORED;
        }
        *out++ = '%';
        continue;
      }
      if (c == '-') {
        left = true;
        c = *f++;
      }
      pad = c == '0' ? '0' : ' ';
      if (c == '*') {
        width = clampWidth(va_arg(args, int));
        c = *f++;
      } else {
        width = readNumber(f, c);
        if (width > kMaxWidth) {
          width = 0;
        }
      }
      if (c == '.') {
        c = *f++;
        if (c == '*') {
          precision = clampWidth(va_arg(args, int));
          c = *f++;
        } else {
          precision = readNumber(f, c);
          if (precision > kMaxWidth) {
            precision = 0;
          }
        }
      }
      if (c == 'l') {
        c = *f++;
      }
    }

    const char *text;
    size_t len;
    bool negative = false;
    // Whether kShortBlock bytes may be read from text (it lies in `number`).
    bool shortText = true;
    switch (c) {
    case 'd':
    case 'D': {
      const int value = va_arg(args, int);
      auto magnitude = static_cast<uint32_t>(value);
      if (value < 0) {
        negative = true;
        magnitude = 0u - magnitude;
      }
      // Without a width, and with room for any number, the digits go straight to the output.
      if (width == 0 && limit - out >= static_cast<ptrdiff_t>(kNumberRoom)) {
        *out = '-';
        out += negative ? 1 : 0;
        out += decimalForward(out, magnitude);
        continue;
      }
      text = decimalBackwards(numberEnd, magnitude);
      break;
    }
    case 'u':
    case 'U': {
      const unsigned int value = va_arg(args, unsigned int);
      if (width == 0 && limit - out >= static_cast<ptrdiff_t>(kNumberRoom)) {
        out += decimalForward(out, value);
        continue;
      }
      text = decimalBackwards(numberEnd, value);
      break;
    }
    case 'o':
    case 'O':
      text = octalBackwards(numberEnd, va_arg(args, unsigned int));
      break;
    case 'x':
    case 'X':
      text = hexBackwards(numberEnd, va_arg(args, unsigned int));
      break;
    case 'c': {
      const auto byte = static_cast<char>(va_arg(args, int));
      text = numberEnd - 1;
      number[kNumberRoom - 1] = byte;
      // A zero byte would end the text: it renders as an empty one.
      text += byte == '\0' ? 1 : 0;
      pad = ' ';
      break;
    }
    case 's': {
      const char *s = va_arg(args, const char *);
      pad = ' ';
      shortText = false;
      if (s == nullptr) {
        text = "";
        len = 0;
      } else {
        text = s;
        len = precision != 0 ? strnlen(s, precision) : std::strlen(s);
      }
      break;
    }
    case 'h':
    case 'H': {
      const void *bytes = va_arg(args, const void *);
      const int count = va_arg(args, int);
      out = placeDump(out, limit, bytes, count, width, left, pad);
      if (out == nullptr) {
        return FMT_ERR_NOT_STORED;
      }
      continue;
    }
    case '\0':
      // The format ended inside a specification.
      if (out == limit) {
        *out = '\0';
        return FMT_ERR_NOT_STORED;
      }
      *out++ = '%';
      *out = '\0';
      return static_cast<int>(out - buffer);
    default:
      if (out == limit) {
        *out = '\0';
        return FMT_ERR_NOT_STORED;
      }
      *out++ = c;
      continue;
    }
    if (shortText) {
      len = static_cast<size_t>(numberEnd - text);
    }

    out = placeText(out, limit, text, len, shortText, negative, width, left, pad);
    if (out == nullptr) {
      return FMT_ERR_NOT_STORED;
    }
  }
}

} // namespace

namespace kvxrt::format {

size_t do_decimal(char *out, uint32_t value) {
  char digits[kDecimalRoom];
  char *const end = digits + sizeof digits;
  return moveToFront(out, decimalBackwards(end, value), end);
}

size_t do_octal(char *out, uint32_t value) {
  char digits[kOctalRoom];
  char *const end = digits + sizeof digits;
  return moveToFront(out, octalBackwards(end, value), end);
}

size_t do_hex(char *out, uint32_t value) {
  char digits[kHexRoom];
  char *const end = digits + sizeof digits;
  return moveToFront(out, hexBackwards(end, value), end);
}

size_t do_buffer(char *out, const void *bytes, int count) {
  if (bytes == nullptr || count <= 0) {
    out[0] = '\0';
    return 0;
  }
  const int n = count < kBufferMaxBytes ? count : kBufferMaxBytes;
  const auto *in = static_cast<const unsigned char *>(bytes);
  char *p = out;
  for (int i = 0; i < n; ++i) {
    p[0] = kHexDigits[in[i] >> 4];
    p[1] = kHexDigits[in[i] & 15];
    p[2] = ' ';
    p += 3;
  }
  *p = '\0';
  return static_cast<size_t>(p - out);
}

} // namespace kvxrt::format

extern "C" {

int fmt_vsnprintf(char *buffer, int32_t size, const char *format, va_list args) {
  return formatCore(buffer, size, format, args);
}

int fmt_vsprintf(char *buffer, const char *format, va_list args) {
  return fmt_vsnprintf(buffer, FMT_SCRATCH_SIZE, format, args);
}

int fmt_snprintf(char *buffer, int32_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int result = formatCore(buffer, size, format, args);
  va_end(args);
  return result;
}

} // extern "C"
