// The bounded formatter: one core behind fmt_vsnprintf, fmt_vsprintf and fmt_snprintf.
#include <array>
#include <cstdarg>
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

// Width and precision beyond this count as absent.
constexpr uint32_t kMaxWidth = 1024;

// Digits are rendered backwards, ending just before `end`; each returns the first digit.
inline char *decimalBackwards(char *end, uint32_t value) {
  char *p = end;
  while (value >= 100) {
    const uint32_t pair = value % 100;
    value /= 100;
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * pair], 2);
  }
  if (value >= 10) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * value], 2);
  } else {
    *--p = static_cast<char>('0' + value);
  }
  return p;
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
  do {
    *--p = kHexDigits[value & 15];
    value >>= 4;
  } while (value != 0);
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

int formatCore(char *buffer, int32_t size, const char *f, va_list args) {
  if (buffer == nullptr || size < 1) {
    return -1;
  }
  if (f == nullptr) {
    buffer[0] = '\0';
    return -1;
  }
  char *out = buffer;
  // Characters may be stored up to `limit`; the terminator always has its byte there.
  char *const limit = buffer + (size - 1);
  // The rendering area: numbers use its last bytes, a dump the whole of it. It is never
  // cleared: every conversion states the length of what it rendered.
  char scratch[FMT_SCRATCH_SIZE];
  char *const numberEnd = scratch + sizeof scratch;

  for (;;) {
    char c = *f;
    // Literal text up to the next '%'.
    while (c != '%') {
      if (c == '\0') {
        *out = '\0';
        return static_cast<int>(out - buffer);
      }
      if (out == limit) {
        *out = '\0';
        return -1;
      }
      *out++ = c;
      c = *++f;
    }
    f += 2;
    c = f[-1];
    if (c == '%') {
      if (out == limit) {
        *out = '\0';
        return -1;
      }
      *out++ = '%';
      continue;
    }

    bool left = false;
    if (c == '-') {
      left = true;
      c = *f++;
    }
    char pad = c == '0' ? '0' : ' ';
    uint32_t width;
    if (c == '*') {
      width = clampWidth(va_arg(args, int));
      c = *f++;
    } else {
      width = readNumber(f, c);
      if (width > kMaxWidth) {
        width = 0;
      }
    }
    uint32_t precision = 0;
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

    const char *text;
    size_t len;
    bool negative = false;
    switch (c) {
    case 'd':
    case 'D': {
      const int value = va_arg(args, int);
      auto magnitude = static_cast<uint32_t>(value);
      if (value < 0) {
        negative = true;
        magnitude = 0u - magnitude;
      }
      text = decimalBackwards(numberEnd, magnitude);
      len = static_cast<size_t>(numberEnd - text);
      break;
    }
    case 'u':
    case 'U':
      text = decimalBackwards(numberEnd, va_arg(args, unsigned int));
      len = static_cast<size_t>(numberEnd - text);
      break;
    case 'o':
    case 'O':
      text = octalBackwards(numberEnd, va_arg(args, unsigned int));
      len = static_cast<size_t>(numberEnd - text);
      break;
    case 'x':
    case 'X':
      text = hexBackwards(numberEnd, va_arg(args, unsigned int));
      len = static_cast<size_t>(numberEnd - text);
      break;
    case 'h':
    case 'H': {
      const void *bytes = va_arg(args, const void *);
      const int count = va_arg(args, int);
      len = kvxrt::format::do_buffer(scratch, bytes, count);
      text = scratch;
      break;
    }
    case 'c':
      scratch[0] = static_cast<char>(va_arg(args, int));
      text = scratch;
      len = scratch[0] != '\0' ? 1 : 0;
      pad = ' ';
      break;
    case 's': {
      const char *s = va_arg(args, const char *);
      pad = ' ';
      if (s == nullptr) {
        text = "";
        len = 0;
      } else {
        text = s;
        len = precision != 0 ? strnlen(s, precision) : std::strlen(s);
      }
      break;
    }
    case '\0':
      // The format ended inside a specification.
      if (out == limit) {
        *out = '\0';
        return -1;
      }
      *out++ = '%';
      *out = '\0';
      return static_cast<int>(out - buffer);
    default:
      if (out == limit) {
        *out = '\0';
        return -1;
      }
      *out++ = c;
      continue;
    }

    const size_t signLen = negative ? 1 : 0;
    const size_t padCount = width > len + signLen ? width - len - signLen : 0;
    const auto room = static_cast<size_t>(limit - out);
    if (len + signLen + padCount > room) {
      const bool zeroPad = pad == '0';
      out = emitCut(out, room, negative && zeroPad, left ? 0 : padCount, negative && !zeroPad, text,
                    len, left ? padCount : 0, pad);
      *out = '\0';
      return -1;
    }
    if (padCount == 0) {
      if (negative) {
        *out++ = '-';
      }
      std::memcpy(out, text, len);
      out += len;
    } else {
      if (negative && pad == '0') {
        *out++ = '-';
      }
      if (!left) {
        std::memset(out, pad, padCount);
        out += padCount;
      }
      if (negative && pad == ' ') {
        *out++ = '-';
      }
      std::memcpy(out, text, len);
      out += len;
      if (left) {
        std::memset(out, pad, padCount);
        out += padCount;
      }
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
  return formatCore(buffer, FMT_SCRATCH_SIZE, format, args);
}

int fmt_snprintf(char *buffer, int32_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int result = formatCore(buffer, size, format, args);
  va_end(args);
  return result;
}

} // extern "C"
