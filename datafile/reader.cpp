// SPDX-License-Identifier: MIT
// The reader: reads the lines of a file through the store's block reader or the handle's
// routine, normalises and classifies them, and builds the file's model from them.
#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sys/stat.h>

#include "base/features.h"
#include "base/wrapper.h"
#include "datafile/checksum.h"
#include "datafile/internal.h"
#include "kvxrt/base/lock.h"

#if KVXRT_HAVE_SSE2
#include <emmintrin.h>
#endif

using kvxrt::datafile::charTable;
using kvxrt::datafile::Checksum;
using kvxrt::datafile::escapesChecks;
using kvxrt::datafile::firstOfClass;
using kvxrt::datafile::isDigit;
using kvxrt::datafile::isWhite;
using kvxrt::datafile::KeySum;

int64_t kvxrt::datafile::readFailAt = -1;

namespace {

// Class bits of every byte (the low byte of the format's table, the terminating NUL with its
// own bit), in a table of bytes so that the normaliser tests one small entry per character.
constexpr uint32_t classEnd = lviClassEnd;
constexpr std::array<uint8_t, 256> charClass = [] {
  std::array<uint8_t, 256> table{};
  for (size_t c = 0; c < 256; ++c) {
    table[c] = static_cast<uint8_t>(charTable[c] & 0xffu);
  }
  return table;
}();

bool hasClass(char c, uint32_t classes) {
  return (charClass[static_cast<unsigned char>(c)] & classes) != 0;
}

// Value of a sum line of `length` characters (terminated): optional sign and leading digits as
// atol reads them (saturating at the range of a 64-bit long), then cut to 32 bits.
uint32_t parseStoredSum(const char *text, size_t length) {
  if (length <= 18) {
    // The usual line, digits alone: too few of them to reach the end of the range.
    uint64_t digits = 0;
    size_t i = 0;
    for (; i < length && isDigit(text[i]); ++i) {
      digits = digits * 10u + static_cast<uint64_t>(text[i] - '0');
    }
    if (i == length && length > 0) {
      return static_cast<uint32_t>(digits);
    }
  }
  const char *p = text;
  while (isWhite(*p)) {
    ++p;
  }
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? static_cast<uint64_t>(LLONG_MAX) + 1u : LLONG_MAX;
  for (; isDigit(*p); ++p) {
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (magnitude > (limit - digit) / 10u) {
      magnitude = limit;
      break;
    }
    magnitude = magnitude * 10u + digit;
  }
  const uint64_t value = negative ? 0u - magnitude : magnitude;
  return static_cast<uint32_t>(value);
}

// Records a kept character that has a class at output position pos.
struct Marks {
  size_t first = SIZE_MAX;
  size_t last = SIZE_MAX;
  uint32_t seen = 0;

  void mark(size_t pos, uint32_t cls) {
    if (first == SIZE_MAX) {
      first = pos;
    }
    last = pos;
    seen |= cls;
  }

  // Describes a finished line of `length` characters in info.
  void describe(size_t length, lviLineInfo *info) const {
    info->length = length;
    info->classes = seen;
    info->firstMarked = first == SIZE_MAX ? length : first;
    info->lastMarked = last == SIZE_MAX ? length : last;
    info->shape = lviLineShape::other;
  }
};

// Bytes a line buffer holds after the terminator of its longest line, so that the search for
// the next byte with a class may read 16 bytes wherever it stands before the terminator.
constexpr size_t lineSlack = 16;

// The bytes without a class, which the block scan below passes over: 33 to 126 except # (35),
// < = > ? @ (60 to 64), [ (91) and ] (93). The scan's constants hold exactly when the table
// agrees.
constexpr bool scanAgreesWithTable() {
  for (uint32_t c = 0; c < 256; ++c) {
    const bool plain =
        c >= 33 && c <= 126 && c != '#' && (c < '<' || c > '@') && c != '[' && c != ']';
    if (plain != (charClass[c] == 0)) {
      return false;
    }
  }
  return true;
}
static_assert(scanAgreesWithTable(), "the block scan's plain bytes differ from the table's");

#if KVXRT_HAVE_SSE2
// Bit i set when p[i] has a class: plain bytes are 33 to 126 except # (35), < = > ? @ (60 to
// 64), [ (91) and ] (93). A range [lo, hi] is one addition that moves lo to -128 and one
// signed compare; the bytes outside 33..126 come out of the mask of those inside.
uint32_t classedBytes(const unsigned char *p) {
  const auto within = [](__m128i v, int lo, int hi) {
    const __m128i moved = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(128 - lo)));
    return _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(hi - lo - 127)), moved);
  };
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i hash = _mm_cmpeq_epi8(v, _mm_set1_epi8('#'));
  const __m128i brackets =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('[')), _mm_cmpeq_epi8(v, _mm_set1_epi8(']')));
  const __m128i special = _mm_or_si128(within(v, '<', '@'), _mm_or_si128(hash, brackets));
  const auto plain = static_cast<uint32_t>(_mm_movemask_epi8(within(v, 33, 126)));
  return (plain ^ 0xffffu) | static_cast<uint32_t>(_mm_movemask_epi8(special));
}

// Bit i set when p[i] is an LF.
uint32_t lineFeeds(const unsigned char *p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
}

#else
// Bit i set when p[i] has a class, as the SSE2 version gives it.
uint32_t classedBytes(const unsigned char *p) {
  uint32_t mask = 0;
  for (uint32_t i = 0; i < 16; ++i) {
    mask |= (charClass[p[i]] != 0 ? 1u : 0u) << i;
  }
  return mask;
}

// Bit i set when p[i] is an LF.
uint32_t lineFeeds(const unsigned char *p) {
  uint32_t mask = 0;
  for (uint32_t i = 0; i < 16; ++i) {
    mask |= (p[i] == '\n' ? 1u : 0u) << i;
  }
  return mask;
}
#endif

// A key line of the common shape, "name=value", "name =value", "name= value" or
// "name = value", whose characters with a class are `count` (1 to 3) characters from `first`
// on and no others: they are the separator, the "=" among them and the blanks around it, with
// a name before and a value after them, within the limits. Describes the line in *info, or
// returns false; looks at no other byte and changes nothing.
[[gnu::always_inline]] inline bool describeKeyLine(const unsigned char *base, size_t length,
                                                   size_t first, size_t count, lviLineInfo *info) {
  const size_t last = first + count - 1;
  if (first == 0 || last + 1 >= length) {
    return false;
  }
  const unsigned char *separator = base + first;
  const bool shaped = count == 1 ? separator[0] == '='
                      : count == 2
                          ? (separator[0] == '=' && separator[1] == ' ') ||
                                (separator[0] == ' ' && separator[1] == '=')
                          : separator[0] == ' ' && separator[1] == '=' && separator[2] == ' ';
  if (!shaped || first > LVI_MAX_KEY_NAME || length - last - 1 > LVI_MAX_VALUE) {
    return false;
  }
  *info = lviLineInfo{
      length,  lviClassEquals | (count > 1 ? lviClassWhite : 0u), first, last, lviLineShape::key,
      last + 1};
  return true;
}

// Recognises a line of one of the common shapes (lviLineShape), which normalisation leaves
// as it is, from the positions of its characters with a class: it holds one to three of them
// (count; more never make a common shape), and they are the separator of a key line (see
// describeKeyLine) or the brackets and blank of a header. Describes the line in *info, or
// returns false for any other line; looks at no other byte and changes nothing.
[[gnu::always_inline]] inline bool shapeFromMarks(const unsigned char *base, size_t length,
                                                  const size_t (&marked)[3], size_t count,
                                                  lviLineInfo *info) {
  if (length < 2 || count == 0) {
    return false;
  }
  const size_t first = marked[0];
  const size_t last = marked[count - 1];
  if (base[0] != '[') {
    return last == first + count - 1 && describeKeyLine(base, length, first, count, info);
  }
  // "[name version]" or "[name]".
  auto at = [&](size_t i) { return base[marked[i]]; };
  const bool versioned = count == 3 && at(1) == ' ' && marked[1] > 1 && last > marked[1] + 1;
  if (!(versioned || count == 2) || last != length - 1 || at(count - 1) != ']') {
    return false;
  }
  const size_t nameEnd = versioned ? marked[1] : last;
  if (nameEnd - 1 > LVI_MAX_SECTION_NAME || nameEnd == 1 ||
      (versioned && last - nameEnd - 1 > LVI_MAX_VERSION)) {
    return false;
  }
  *info = lviLineInfo{length,
                      lviClassOpen | lviClassClose | (versioned ? lviClassWhite : 0u),
                      first,
                      last,
                      lviLineShape::header,
                      nameEnd};
  return true;
}

// The common shape of a line whose characters with a class are the bits of `marks` (a line
// of at most 64 characters), as shapeFromMarks sees it. A key line's marks stand together, so
// that they shift down to 1, 3 or 7.
bool shapeFromMask(const unsigned char *base, size_t length, uint64_t marks, lviLineInfo *info) {
  if (marks != 0 && base[0] != '[') {
    const auto first = static_cast<size_t>(std::countr_zero(marks));
    const uint64_t together = marks >> first;
    const size_t count = together == 1 ? 1 : together == 3 ? 2 : together == 7 ? 3 : 0;
    return count != 0 && describeKeyLine(base, length, first, count, info);
  }
  // The lowest three bits, without a loop: countr_zero of an empty mask is 64, past any line.
  const uint64_t second = marks & (marks - 1);
  const uint64_t third = second & (second - 1);
  if ((third & (third - 1)) != 0) {
    return false;
  }
  const size_t marked[3] = {static_cast<size_t>(std::countr_zero(marks)),
                            static_cast<size_t>(std::countr_zero(second)),
                            static_cast<size_t>(std::countr_zero(third))};
  const size_t count = marks == 0 ? 0 : second == 0 ? 1 : third == 0 ? 2 : 3;
  return shapeFromMarks(base, length, marked, count, info);
}

// Recognises a line of a common shape (see shapeFromMarks). Reads the line 16 bytes at a time
// (the buffer holds lineSlack bytes after end). Describes the line and terminates it at end;
// returns false, having changed nothing, for any other line.
bool describeCommon(char *line, char *end, lviLineInfo *info) {
  auto *const base = reinterpret_cast<unsigned char *>(line);
  const auto length = static_cast<size_t>(end - line);
  size_t marked[3] = {};
  size_t count = 0;
  for (size_t at = 0; at < length; at += 16) {
    uint32_t mask = classedBytes(base + at);
    if (length - at < 16) {
      mask &= (1u << (length - at)) - 1u;
    }
    for (; mask != 0; mask &= mask - 1) {
      if (count == 3) {
        return false;
      }
      marked[count++] = at + static_cast<size_t>(std::countr_zero(mask));
    }
  }
  if (!shapeFromMarks(base, length, marked, count, info)) {
    return false;
  }
  *end = '\0';
  return true;
}

// Classifies a line that normalisation leaves as it is: no leading whitespace, no run of
// whitespace, no trailing whitespace. Reads the line 16 bytes at a time (the buffer holds
// lineSlack bytes after end) and looks only at the bytes that have a class. Returns false,
// having changed nothing, for any other line.
bool describeUnchanged(char *line, char *end, lviLineInfo *info) {
#if KVXRT_HAVE_SSE2
  auto *const base = reinterpret_cast<unsigned char *>(line);
  auto *const stop = reinterpret_cast<unsigned char *>(end);
  if (base == stop || (charClass[*base] & lviClassWhite) != 0) {
    return false;
  }
  Marks marks;
  for (unsigned char *p = base;; p += 16) {
    uint32_t mask = classedBytes(p);
    if (const auto left = static_cast<size_t>(stop - p); left < 16) {
      mask |= 1u << left;
    }
    for (; mask != 0; mask &= mask - 1) {
      unsigned char *q = p + std::countr_zero(mask);
      const uint32_t cls = q == stop ? classEnd : charClass[*q];
      if ((cls & classEnd) != 0) {
        *q = '\0';
        marks.describe(static_cast<size_t>(q - base), info);
        return true;
      }
      if ((cls & lviClassWhite) != 0 &&
          (q + 1 == stop || (charClass[q[1]] & (lviClassWhite | classEnd)) != 0)) {
        return false;
      }
      marks.mark(static_cast<size_t>(q - base), cls);
    }
  }
#else
  (void)line;
  (void)end;
  (void)info;
  return false;
#endif
}

// Normalises line in place and returns its new length, describing it in *info. The line ends
// at end, or at a NUL before it; the byte at end belongs to the line and receives the
// terminator (it is the line's terminator already, or the LF that ends it, which
// normalisation drops in any case). With dropFinalLf a line made only of whitespace loses the
// LF that ends it (other lines lose it with their trailing whitespace), as if it had been
// removed first. With slack, the buffer holds lineSlack bytes after end, and a line that
// stays as it is (the usual case) is only described.
template <bool slack> size_t normalize(char *line, char *end, bool dropFinalLf, lviLineInfo *info) {
  if constexpr (slack) {
    if (describeCommon(line, end, info) || describeUnchanged(line, end, info)) {
      return info->length;
    }
  }
  *end = '\0';
  auto *const base = reinterpret_cast<unsigned char *>(line);
  unsigned char *r = base;
  while ((charClass[*r] & lviClassWhite) != 0) {
    ++r;
  }
  if (*r == '\0') {
    // Whitespace only: left for the parser to ignore.
    auto length = static_cast<size_t>(r - base);
    if (dropFinalLf && length > 0 && line[length - 1] == '\n') {
      line[--length] = '\0';
    }
    *info = lviLineInfo{length, 0, length, length};
    return length;
  }
  Marks marks;
  unsigned char *w = base;
  for (;;) {
    const unsigned char c = *r;
    const uint32_t cls = charClass[c];
    if (cls == 0) {
      *w++ = c;
      ++r;
    } else if ((cls & classEnd) != 0) {
      break;
    } else if ((cls & lviClassWhite) != 0) {
      do {
        ++r;
      } while ((charClass[*r] & lviClassWhite) != 0);
      if (*r == '\0') {
        break; // trailing whitespace
      }
      marks.mark(static_cast<size_t>(w - base), cls);
      *w++ = c; // a run shrinks to its first character
    } else {
      marks.mark(static_cast<size_t>(w - base), cls);
      *w++ = c;
      ++r;
    }
  }
  *w = '\0';
  const auto length = static_cast<size_t>(w - base);
  marks.describe(length, info);
  return length;
}

// Decodes line into decoded (lviReadBufSize bytes) when the file asks for it. Returns the line
// to classify, or null when the decode routine gave an empty line.
char *decodeIfAsked(const lviLib *lib, const lviFile *file, char *line, char *decoded) {
  if ((file->openFlags & LVI_OPEN_DECODE) == 0) {
    return line;
  }
  // The library's own decoder terminates what it writes; a client's gets a cleared buffer.
  if (lib->rtnDecode == lviDefaultDecode) {
    decoded[0] = '\0';
  } else {
    std::memset(decoded, 0, lviReadBufSize);
  }
  lib->rtnDecode(line, decoded, lviReadBufSize, lib->seed, file->userData);
  decoded[lviReadBufSize - 1] = '\0';
  return decoded[0] == '\0' ? nullptr : decoded;
}

// Reads one line through the handle's read routine into buffer (lviReadBufSize bytes):
// false at the end of input.
bool readThroughRoutine(const lviLib *lib, lviFile *file, char *buffer) {
  // The store's own routine terminates what it reads; a client's gets a cleared buffer.
  if (lib->rtnReadLine == lviStdReadLine) {
    buffer[0] = '\0';
  } else {
    std::memset(buffer, 0, lviReadBufSize);
  }
  lib->rtnReadLine(buffer, lviReadBufSize, file->stream, file->userData);
  buffer[lviReadBufSize - 1] = '\0';
  return buffer[0] != '\0';
}

} // namespace

void lviNormalizeLine(char *line) {
  lviLineInfo info{};
  normalize<false>(line, line + std::strlen(line), false, &info);
}

int32_t lviReadLine(const lviLib *lib, lviFile *file, char *buffer, lviLineInfo *info) {
  if (!readThroughRoutine(lib, file, buffer)) {
    return 1;
  }
  char decoded[lviReadBufSize];
  const char *line = decodeIfAsked(lib, file, buffer, decoded);
  if (line == nullptr) {
    return LVI_ERR_PARAM;
  }
  if (line != buffer) {
    std::memcpy(buffer, line, std::strlen(line) + 1);
  }
  normalize<false>(buffer, buffer + std::strlen(buffer), true, info);
  return 0;
}

namespace {

// The parts of a line of a common shape, as lviParseLine's rules read them.
[[gnu::always_inline]] inline lviLineKind parseCommon(lviParseState *state, const char *line,
                                                      const lviLineInfo &info) {
  if (info.shape == lviLineShape::key) {
    state->escaped = false;
    state->keyName = line;
    state->keyNameLength = info.firstMarked;
    state->lastKeyIsSum = info.firstMarked == 4 && std::memcmp(line, LVI_CSUM_KEY, 4) == 0;
    state->value = line + info.split;
    state->valueLength = info.length - info.split;
    state->plain = true;
    return lviLineKind::key;
  }
  if (info.shape == lviLineShape::header) {
    state->escaped = false;
    state->sectionName = line + 1;
    state->sectionNameLength = info.split - 1;
    state->sectionVersion = line + info.split + 1;
    state->sectionVersionLength =
        info.split == info.lastMarked ? 0 : info.lastMarked - info.split - 1;
    return lviLineKind::header;
  }
  return lviLineKind::ignored;
}

// A malformed line, and why (LVI_LOAD_*): detail is the refused character, or NUL.
lviLineKind malformed(lviParseState *state, int32_t reason, char detail = '\0') {
  state->failure = reason;
  state->failureDetail = detail;
  return lviLineKind::malformed;
}

} // namespace

lviLineKind lviParseLine(lviParseState *state, const char *line, const lviLineInfo &info) {
  if (info.shape != lviLineShape::other) {
    return parseCommon(state, line, info);
  }
  const uint32_t classes = info.classes;
  // A line that follows a sum line and starts with "L" and a digit escapes the character
  // and header checks.
  const bool afterSum = state->lastKeyIsSum && escapesChecks(line);
  state->escaped = afterSum && (classes & (lviClassTamper | lviClassOpen)) != 0;
  if (!afterSum) {
    if ((classes & lviClassTamper) != 0) {
      return malformed(state, LVI_LOAD_CHARACTER, *firstOfClass(line, lviClassTamper));
    }
    if ((classes & lviClassOpen) != 0) {
      if ((classes & lviClassClose) == 0) {
        return malformed(state, LVI_LOAD_NO_CLOSE);
      }
      const char *p = line;
      while (isWhite(*p) || *p == '[') {
        ++p;
      }
      const char *start = p;
      while (*p != '\0' && !isWhite(*p) && *p != ']') {
        ++p;
      }
      const auto nameLength = static_cast<size_t>(p - start);
      if (nameLength > LVI_MAX_SECTION_NAME) {
        return malformed(state, LVI_LOAD_SECTION_NAME);
      }
      std::memcpy(state->name, start, nameLength);
      state->sectionName = state->name;
      state->sectionNameLength = nameLength;
      while (isWhite(*p)) {
        ++p;
      }
      size_t versionLength = 0;
      for (; *p != '\0' && *p != ']'; ++p) {
        if (isWhite(*p)) {
          continue;
        }
        if (versionLength == LVI_MAX_VERSION) {
          return malformed(state, LVI_LOAD_VERSION);
        }
        state->version[versionLength++] = *p;
      }
      state->sectionVersion = state->version;
      state->sectionVersionLength = versionLength;
      return lviLineKind::header;
    }
  }
  if ((classes & lviClassEquals) == 0) {
    // Blank lines are the writer's own separators; any other text is lost to a save.
    return line[0] == '\0' || isWhite(line[0]) ? lviLineKind::blank : lviLineKind::ignored;
  }
  // A normalised line starts with a character other than whitespace, and everything before
  // the first character with a class belongs to the name.
  const char *p = line + info.firstMarked;
  while (!hasClass(*p, lviClassWhite | lviClassEquals | classEnd)) {
    ++p;
  }
  const auto nameLength = static_cast<size_t>(p - line);
  if (nameLength > LVI_MAX_KEY_NAME) {
    return malformed(state, LVI_LOAD_KEY_NAME);
  }
  state->keyName = line;
  state->keyNameLength = nameLength;
  state->lastKeyIsSum = nameLength == 4 && std::memcmp(line, LVI_CSUM_KEY, 4) == 0;
  while (hasClass(*p, lviClassWhite | lviClassEquals)) {
    ++p;
  }
  // The value runs to the end of the line, or to an LF that a client's read routine left
  // inside it.
  const auto valueStart = static_cast<size_t>(p - line);
  size_t valueLength = info.length - valueStart;
  if ((classes & lviClassLf) != 0) {
    if (const void *lf = std::memchr(p, '\n', valueLength); lf != nullptr) {
      valueLength = static_cast<size_t>(static_cast<const char *>(lf) - p);
    }
  }
  if (valueLength > LVI_MAX_VALUE) {
    return malformed(state, LVI_LOAD_VALUE);
  }
  if (nameLength == 0 || valueLength == 0) {
    return malformed(state, nameLength == 0 ? LVI_LOAD_EMPTY_KEY_NAME : LVI_LOAD_EMPTY_VALUE);
  }
  state->value = p;
  state->valueLength = valueLength;
  // Nothing with a class in the name, and nothing after the value's start.
  state->plain = info.firstMarked == nameLength && info.lastMarked < valueStart;
  return lviLineKind::key;
}

namespace {

// Reads a file that the store opened in blocks and hands out its lines as the store's own
// read routine (fgets into lviReadBufSize bytes) delivers them: up to and including an LF, at
// most lviReadBufSize - 1 bytes, a text that ends at its first NUL, and the end of input at
// a line that starts with NUL or where a read error cuts a line. The lines stay inside the
// block, which spares copying them. The block comes from the library handle's cache (a small
// file gets one of its size) and goes back there at the end of the load.
class BlockReader {
public:
  BlockReader(FILE *stream, lviFile *file, lviBlockCache *cache)
      : stream_(stream), file_(file), cache_(cache), atEnd_(stream == nullptr) {}
  ~BlockReader() {
    if (block_ != nullptr) {
      lviBlockDrop(block_, cache_);
    }
  }
  BlockReader(const BlockReader &) = delete;
  BlockReader &operator=(const BlockReader &) = delete;

  // The next line, or null at the end of input or when no block could be had; *end is set
  // where it ends. A line that ends with LF ends at that LF, unless keepLf asks for the LF:
  // the line is then terminated after it, as is a line without LF. Either way the byte at
  // *end belongs to the line, which may be changed in place up to there; it stays valid until
  // the next call.
  char *next(bool keepLf, char **end) {
    if (holding_) {
      buffer_[pos_] = held_;
      holding_ = false;
    }
    if (end_ - pos_ < pieceMax && !atEnd_) {
      refill();
    }
    if (pos_ == end_) {
      return nullptr;
    }
    char *start = buffer_ + pos_;
    const size_t available = std::min(end_ - pos_, pieceMax);
    const void *lf = std::memchr(start, '\n', available);
    const size_t length =
        lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - start) + 1 : available;
    if (lf == nullptr && failed_ && length < pieceMax) {
      return nullptr;
    }
    if (start[0] == '\0') {
      // The input ends here, as it does for the store's read routine. Text after this point
      // is what a save would drop; NUL bytes and empty lines are not.
      textAfterNul_ = textFollows();
      return nullptr;
    }
    // The line ends at its first NUL, as fgets delivers it; text behind that NUL is lost.
    const char *nul = static_cast<const char *>(std::memchr(start, '\0', length));
    lostToNul_ = nul != nullptr && holdsText(nul, start + length);
    pos_ += length;
    if (lf != nullptr && !keepLf) {
      *end = start + length - 1;
      return start;
    }
    if (pos_ < end_) {
      held_ = buffer_[pos_];
      holding_ = true;
    }
    buffer_[pos_] = '\0';
    *end = buffer_ + pos_;
    return start;
  }

  // The next line when it ends with an LF among its first 64 bytes and has a common shape
  // (see shapeFromMarks): described in *info, terminated at its LF and taken. Null, having
  // taken nothing, for any other line, which next() then delivers, and for every line once
  // fewer than 64 bytes of input are left. Such a line is one piece and holds no NUL (a NUL
  // has a class that no common shape admits). The line's end and its classed bytes are found
  // in the same pass over 16-byte pieces.
  char *nextCommon(lviLineInfo *info) {
    if (holding_) {
      buffer_[pos_] = held_;
      holding_ = false;
    }
    if (end_ - pos_ < pieceMax && !atEnd_) {
      refill();
    }
    if (end_ - pos_ < 64) {
      return nullptr; // the last few lines of the input, which next() takes as they come
    }
    auto *const base = reinterpret_cast<unsigned char *>(buffer_) + pos_;
    uint64_t marks = 0;
    for (size_t at = 0; at < 64; at += 16) {
      const uint32_t feeds = lineFeeds(base + at);
      const uint32_t classed = classedBytes(base + at);
      if (feeds != 0) {
        const auto lf = static_cast<uint32_t>(std::countr_zero(feeds));
        marks |= uint64_t{classed & ((1u << lf) - 1u)} << at;
        const size_t length = at + lf;
        if (length == 0) {
          *info = lviLineInfo{0, 0, 0, 0}; // an empty line: the writer's separator
        } else if (!shapeFromMask(base, length, marks, info)) {
          return nullptr;
        }
        base[length] = '\0';
        pos_ += length + 1;
        return reinterpret_cast<char *>(base);
      }
      marks |= uint64_t{classed} << at;
    }
    return nullptr;
  }

  // Whether the input ended because no block could be had.
  bool outOfMemory() const { return outOfMemory_; }

  // Whether the line next() delivered last holds text behind a NUL byte, which the line's
  // reading leaves out.
  bool lostToNul() const { return lostToNul_; }

  // Whether the input ended at a line that starts with a NUL byte and text follows it.
  bool textAfterNul() const { return textAfterNul_; }

  // Whether reading the file failed: the input then ends where the failure cut it, the line
  // it cut included.
  bool readFailed() const { return failed_; }

  // Whether the input after the line next() delivered last holds text (see holdsText); reads
  // it to its end.
  bool textFollowsLine() {
    if (holding_) {
      buffer_[pos_] = held_;
      holding_ = false;
    }
    return block_ != nullptr && textFollows();
  }

  // Whether [from, to) holds a byte other than NUL and LF.
  static bool holdsText(const char *from, const char *to) {
    return std::any_of(from, to, [](char c) { return c != '\0' && c != '\n'; });
  }

  // Whether the last byte read from the file is an LF (false for an empty file).
  bool endedWithLf() const { return lastByte_ == '\n'; }

private:
  static constexpr size_t pieceMax = lviReadBufSize - 1;
  // A small file gets a block of its size, but never less than this.
  static constexpr size_t smallestBlock = 8192;

  bool takeBlock() {
    size_t wanted = lviCachedBlockSize;
    struct stat st {};
    if (fstat(fileno(stream_), &st) == 0 && st.st_size >= 0) {
      wanted = static_cast<size_t>(std::min<uint64_t>(
          lviBlockHeader + lineSlack +
              std::max<uint64_t>(static_cast<uint64_t>(st.st_size) + 1, smallestBlock),
          lviCachedBlockSize));
    }
    size_t got = 0;
    block_ = lviBlockTake(cache_, wanted, &got);
    if (block_ == nullptr) {
      outOfMemory_ = true;
      return false;
    }
    file_->blockBytes += got;
    buffer_ = block_ + lviBlockHeader;
    capacity_ = got - lviBlockHeader - lineSlack;
    return true;
  }

  // Whether the input from the current position to its end holds a byte other than NUL and
  // LF; reads it to that end.
  bool textFollows() {
    for (;;) {
      if (holdsText(buffer_ + pos_, buffer_ + end_)) {
        return true;
      }
      pos_ = end_;
      if (atEnd_) {
        return false;
      }
      refill();
    }
  }

  void refill() {
    if (block_ == nullptr && !takeBlock()) {
      atEnd_ = true;
      return;
    }
    std::memmove(buffer_, buffer_ + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    while (end_ < capacity_ && !atEnd_) {
      size_t wanted = capacity_ - end_;
      const bool failHere = kvxrt::datafile::readFailAt >= 0 &&
                            read_ + wanted > static_cast<uint64_t>(kvxrt::datafile::readFailAt);
      if (failHere) {
        wanted = static_cast<size_t>(
            static_cast<uint64_t>(kvxrt::datafile::readFailAt) -
            std::min<uint64_t>(read_, static_cast<uint64_t>(kvxrt::datafile::readFailAt)));
      }
      const size_t got = std::fread(buffer_ + end_, 1, wanted, stream_);
      if (got > 0) {
        lastByte_ = buffer_[end_ + got - 1];
      }
      end_ += got;
      read_ += got;
      if (got < wanted || failHere) {
        atEnd_ = true;
        // Short of the point of failure the file ended of itself.
        failed_ = (failHere && got == wanted) || std::ferror(stream_) != 0;
      }
    }
  }

  FILE *stream_;
  lviFile *file_;
  lviBlockCache *cache_;
  bool atEnd_;
  bool failed_ = false;
  bool outOfMemory_ = false;
  bool lostToNul_ = false;
  bool textAfterNul_ = false;
  bool holding_ = false;
  char held_ = 0;
  char lastByte_ = 0;
  char *block_ = nullptr;
  char *buffer_ = nullptr; // the block's text, with lineSlack bytes after capacity_
  size_t capacity_ = 0;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t read_ = 0; // bytes read from the file
};

// The stream of a file the load reads, or null for a file that the open emptied: a file
// opened to be made anew has nothing to read, and its stream is open for writing only.
FILE *readableStream(const lviFile *file) {
  return file->openMode == LVI_MODE_CREATE ? nullptr : file->stream;
}

// The lines of one load, through the block reader for the store's own read routine or
// through the handle's routine otherwise, decoded when the file asks for it and normalised.
class LineSource {
public:
  // Lines whose text a NUL hides are noted in *found as dropped.
  LineSource(lviLib *lib, lviFile *file, lviLoadNotes *found)
      : lib_(lib), file_(file), found_(found), decode_((file->openFlags & LVI_OPEN_DECODE) != 0),
        blocks_(lib->rtnReadLine == lviStdReadLine ? readableStream(file) : nullptr, file,
                &lib->blocks),
        useBlocks_(lib->rtnReadLine == lviStdReadLine) {}

  // Whether the input ended because memory ran out.
  bool outOfMemory() const { return blocks_.outOfMemory(); }

  // The next normalised line, number `number` of the input, or null at the end of input, or
  // where the input stops early: a read error, or a line the decode routine gave back empty.
  // The input that such a stop leaves unread, when it holds text, is noted in the findings as
  // dropped (LVI_DROP_UNREAD_REST, at the line where the input stopped).
  char *next(lviLineInfo *info, uint32_t number) {
    if (useBlocks_ && !decode_) {
      if (char *line = blocks_.nextCommon(info); line != nullptr) {
        return line;
      }
    }
    char *end = nullptr;
    char *line = useBlocks_ ? nextBlockLine(number, &end) : nextRoutineLine(&end);
    if (line == nullptr) {
      return nullptr;
    }
    if (decode_) {
      char *decoded = decodeIfAsked(lib_, file_, line, decoded_);
      if (decoded == nullptr) {
        // The load ends here. What the decode routine refused and what follows it are lost
        // to a save, unless they are only line ends (and NUL bytes).
        if (BlockReader::holdsText(line, end) || (useBlocks_ && blocks_.textFollowsLine())) {
          lviNoteDropped(found_, number, LVI_DROP_UNREAD_REST);
        }
        return nullptr;
      }
      line = decoded;
      end = line + std::strlen(line);
    }
    normalize<true>(line, end, true, info);
    return line;
  }

  // Whether the input read ended with LF: the file's last byte, or the last line a client's
  // routine delivered.
  bool endedWithLf() const { return useBlocks_ ? blocks_.endedWithLf() : lastEndedWithLf_; }

private:
  // The next line of the store's block reader, its end in *end; null at the end of input.
  char *nextBlockLine(uint32_t number, char **end) {
    char *line = blocks_.next(decode_, end);
    if (line != nullptr ? blocks_.lostToNul() : blocks_.textAfterNul()) {
      lviNoteDropped(found_, number, LVI_DROP_NUL);
    }
    if (line == nullptr && blocks_.readFailed()) {
      lviNoteDropped(found_, number, LVI_DROP_UNREAD_REST);
    }
    return line;
  }

  // The next line of the handle's read routine, its end in *end; null at the end of input.
  char *nextRoutineLine(char **end) {
    if (!readThroughRoutine(lib_, file_, read_)) {
      return nullptr;
    }
    *end = read_ + std::strlen(read_);
    lastEndedWithLf_ = (*end)[-1] == '\n';
    return read_;
  }

  const lviLib *lib_;
  lviFile *file_;
  lviLoadNotes *found_;
  bool decode_;
  BlockReader blocks_;
  bool useBlocks_;
  bool lastEndedWithLf_ = false;
  char read_[lviReadBufSize + lineSlack] = {};
  char decoded_[lviReadBufSize + lineSlack] = {};
};

// The checksum of a key line that lviParseLine classified, over its name, "=" and its value.
uint32_t keyChecksum(const lviParseState &key, const KeySum &sums) {
  if (key.plain) {
    return sums.plainKey(key.keyName, key.keyNameLength, key.value, key.valueLength);
  }
  Checksum sum(sums.offset());
  sum.feed(key.keyName, key.keyNameLength);
  sum.feed("=", 1);
  sum.feed(key.value, key.valueLength);
  return sum.total;
}

// Makes a key line of the common shape (which lies in a buffer with lineSlack bytes after it)
// one piece, "name=value": the name moves up against its "=", over the blanks around it.
// Returns where the name now starts.
char *joinCommonKey(char *line, const lviLineInfo &info) {
  const size_t nameLength = info.firstMarked;
  const size_t blanks = info.split - nameLength - 1;
  char *name = line + blanks;
  if (blanks > 0) {
    kvxrt::moveSmall(name, line, nameLength);
    name[nameLength] = '=';
  }
  return name;
}

bool keyIs(const lviParseState &key, const char *name) {
  return key.keyNameLength == std::strlen(name) &&
         std::memcmp(key.keyName, name, key.keyNameLength) == 0;
}

// The value of a NUMSECTION line as a whole number (decimal digits only, up to INT32_MAX), or
// -1 when it is not one.
int64_t statedCount(const char *value, size_t length) {
  if (length == 0 || length > 10) {
    return -1;
  }
  int64_t count = 0;
  for (size_t i = 0; i < length; ++i) {
    if (!isDigit(value[i])) {
      return -1;
    }
    count = count * 10 + (value[i] - '0');
  }
  return count <= INT32_MAX ? count : -1;
}

// The sections appended with their hashes, in list order, indexed once the whole file is read.
struct AppendedSections {
  lviIndexedNode *entries = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;

  AppendedSections() = default;
  ~AppendedSections() { std::free(entries); }
  AppendedSections(const AppendedSections &) = delete;
  AppendedSections &operator=(const AppendedSections &) = delete;

  bool reserve() {
    if (count < capacity) {
      return true;
    }
    const uint32_t grown = capacity == 0 ? 256 : capacity * 2;
    if (grown > UINT32_MAX / sizeof(lviIndexedNode)) {
      return false;
    }
    auto *more = static_cast<lviIndexedNode *>(
        ptmMalloc(static_cast<uint32_t>(grown * sizeof(lviIndexedNode))));
    if (more == nullptr) {
      return false;
    }
    if (count > 0) {
      std::memcpy(more, entries, count * sizeof(lviIndexedNode));
    }
    std::free(entries);
    entries = more;
    capacity = grown;
    return true;
  }
};

// Builds a file's model from its lines as they come, one line at a time: the open section
// with the running sum of its keys, the reader's state (system section, dropping), and what
// the load finds on the way. A load that stops gives back the section not yet handed to the
// file; the keys and sections it carved stay in the file's blocks, released with the model.
class ModelBuilder {
public:
  ModelBuilder(vmsgContext *ctx, lviLib *lib, lviFile *file, lviLoadNotes *found)
      : ctx_(ctx), lib_(lib), file_(file), found_(found), sums_(lib->seed) {}
  ~ModelBuilder() {
    lviSectionFree(ctx_, current_);
    lviKeyArenaRelease(&keys_);
    lviKeyArenaRelease(&sections_);
    file_->blockBytes += keys_.taken + sections_.taken;
  }
  ModelBuilder(const ModelBuilder &) = delete;
  ModelBuilder &operator=(const ModelBuilder &) = delete;

  // Takes line `number` of the input, normalised and described in info: 0, or the status
  // that ends the load (reported, and noted for lviGetLoadFailure).
  int32_t take(char *line, const lviLineInfo &info, uint32_t number) {
    number_ = number;
    if (info.shape == lviLineShape::key && current_ != nullptr && !inSystem_ &&
        !(info.firstMarked == 4 && std::memcmp(line, LVI_CSUM_KEY, 4) == 0)) {
      return takeCommonKey(line, info);
    }
    switch (info.shape != lviLineShape::other ? parseCommon(&state_, line, info)
                                              : lviParseLine(&state_, line, info)) {
    case lviLineKind::malformed:
      lviNoteLoadFailure(lib_, number_, state_.failure, &state_.failureDetail,
                         state_.failureDetail != '\0' ? 1 : 0);
      return lviReport(ctx_, LVI_ERR_TAMPERED);
    case lviLineKind::blank:
      return 0;
    case lviLineKind::ignored:
      lviNoteDropped(found_, number_, LVI_DROP_TEXT);
      return 0;
    case lviLineKind::header:
      return takeHeader();
    case lviLineKind::key:
      return takeKey(line);
    }
    return 0;
  }

  // Ends the load after its last line, number lastLine: the open section goes to the file,
  // the findings to the file, and the sections into their index. 0, or 14.
  int32_t finish(uint32_t lastLine, bool endedWithLf) {
    number_ = lastLine;
    if (current_ != nullptr) {
      if (const int32_t status = closeSection(); status != 0) {
        return status;
      }
    }
    found_->lastLine = lastLine;
    found_->sectionsRead = file_->numSections;
    if (lastLine > 0 && !endedWithLf) {
      found_->damage |= LVI_DAMAGE_NO_FINAL_LF;
    }
    if (haveStatedCount_ && found_->statedSections != static_cast<int64_t>(file_->numSections)) {
      found_->damage |= LVI_DAMAGE_SECTION_COUNT;
    }
    if (summedSections_ > 0 && found_->unsummedLine != 0) {
      found_->damage |= LVI_DAMAGE_MISSING_SUM;
    } else {
      found_->unsummedLine = 0;
    }
    file_->findings = *found_;
    return lviSectionIndexBuild(file_, appended_.entries, appended_.count) ? 0 : outOfMemory();
  }

  // Ends the load for want of memory, at the line taken last: 14.
  int32_t outOfMemory() { return failed(LVI_LOAD_NO_MEMORY, lviReport(ctx_, LVI_ERR_NO_MEMORY)); }

private:
  // Notes where the load stopped and why, for lviGetLoadFailure, and passes status on.
  int32_t failed(int32_t reason, int32_t status) {
    lviNoteLoadFailure(lib_, number_, reason, "", 0);
    return status;
  }

  // The usual line: a key of the common shape in an ordinary section, taken without the
  // parse's state.
  int32_t takeCommonKey(char *line, const lviLineInfo &info) {
    state_.lastKeyIsSum = false;
    const size_t nameLength = info.firstMarked;
    const size_t valueLength = info.length - info.split;
    const char *name = joinCommonKey(line, info);
    const uint32_t keySum = sums_.plainText(reinterpret_cast<const unsigned char *>(name),
                                            nameLength + 1 + valueLength);
    return appendKey(name, nameLength, name + nameLength + 1, valueLength, keySum) ? 0
                                                                                   : outOfMemory();
  }

  int32_t takeHeader() {
    if (current_ != nullptr) {
      if (const int32_t status = closeSection(); status != 0) {
        return status;
      }
    }
    headerLine_ = number_;
    sectionHasSum_ = false;
    if (state_.sectionNameLength == sizeof LVI_SYSTEM_SECTION - 1 &&
        std::memcmp(state_.sectionName, LVI_SYSTEM_SECTION, state_.sectionNameLength) == 0) {
      if (systemSeen_) {
        inSystem_ = false; // a later system section is dropped with its lines
        lviNoteDropped(found_, number_, LVI_DROP_SYSTEM_AGAIN);
        return 0;
      }
      inSystem_ = true;
      systemSeen_ = true;
    } else {
      inSystem_ = false;
    }
    const int32_t status =
        lviSectionNewInArena(ctx_, &sections_, state_.sectionName, state_.sectionNameLength,
                             state_.sectionVersion, state_.sectionVersionLength, &current_);
    if (status != 0) {
      return failed(LVI_LOAD_NO_MEMORY, status);
    }
    running_ = 0;
    return 0;
  }

  int32_t takeKey(char *line) {
    if (current_ == nullptr) {
      // Before the first header, or inside a second system section.
      lviNoteDropped(found_, number_,
                     headerLine_ == 0 ? LVI_DROP_BEFORE_HEADER : LVI_DROP_SYSTEM_AGAIN);
      return 0;
    }
    if (inSystem_) {
      if (keyIs(state_, "NUMSECTION")) {
        haveStatedCount_ = true;
        found_->statedSections = statedCount(state_.value, state_.valueLength);
        return 0;
      }
      if (keyIs(state_, "FILENAME")) {
        return 0;
      }
      lviNoteLoadFailure(lib_, number_, LVI_LOAD_SYSTEM_KEY, state_.keyName, state_.keyNameLength);
      return lviReport(ctx_, LVI_ERR_TAMPERED);
    }
    if (state_.lastKeyIsSum) {
      takeSumLine(line);
      return 0;
    }
    // A line of the common shape came here only as a sum line or outside an ordinary
    // section.
    if (!appendKey(state_.keyName, state_.keyNameLength, state_.value, state_.valueLength,
                   keyChecksum(state_, sums_))) {
      return outOfMemory();
    }
    if (state_.escaped) {
      ++file_->escapedKeys;
    }
    return 0;
  }

  // A sum line of an ordinary section, compared with the keys read so far; the keys are the
  // running total. The value ends the line except where a client's read routine left an
  // inner LF.
  void takeSumLine(char *line) {
    line[state_.value - line + static_cast<ptrdiff_t>(state_.valueLength)] = '\0';
    current_->storedSum = parseStoredSum(state_.value, state_.valueLength);
    current_->sum = running_;
    if (current_->storedSum != 0 && current_->storedSum != current_->sum) {
      current_->sumMismatch = 1;
    }
    sectionHasSum_ = true;
  }

  // Hands the open section to the file's list (its keys are indexed by their first lookup).
  int32_t closeSection() {
    current_->sum = running_;
    if (!appended_.reserve()) {
      return outOfMemory();
    }
    kvxrt::vlistLinkTail(file_->sections, &current_->node);
    appended_.entries[appended_.count++] = lviIndexedNode{file_->sections->tail, current_->hash};
    if (!inSystem_) { // the open section is the system section exactly while inSystem_ holds
      ++file_->numSections;
      if (sectionHasSum_) {
        ++summedSections_;
      } else if (found_->unsummedLine == 0) {
        found_->unsummedLine = headerLine_;
      }
    }
    current_ = nullptr;
    return 0;
  }

  // Appends a key made from a piece of text (name, "=" or another byte, value) to the open
  // section: false without memory.
  bool appendKey(const char *name, size_t nameLength, const char *value, size_t valueLength,
                 uint32_t keySum) {
    lviKey *key = value == name + nameLength + 1
                      ? lviKeyNewJoined(&keys_, name, nameLength, valueLength)
                      : lviKeyNewInArena(&keys_, name, nameLength, value, valueLength);
    if (key == nullptr) {
      return false;
    }
    kvxrt::vlistLinkTail(current_->keys, &key->node);
    ++current_->numKeys;
    running_ += keySum;
    return true;
  }

  vmsgContext *ctx_;
  lviLib *lib_;
  lviFile *file_;
  lviLoadNotes *found_;
  const KeySum sums_;
  // The keys are carved from shared blocks: one allocation for many keys, and none for the
  // blocks the library handle kept from models released before. The sections stand in blocks
  // of their own, so that a walk over the sections reads them one after the other instead of
  // one in every stretch of keys.
  lviKeyArena keys_{nullptr, &file_->blocks, 0, 0, &lib_->blocks, 0};
  lviKeyArena sections_{nullptr, &file_->blocks, 0, 0, &lib_->blocks, 0};
  AppendedSections appended_;
  lviParseState state_{};
  lviSection *current_ = nullptr; // not yet in the file's list
  uint32_t number_ = 0;           // the line taken last
  bool inSystem_ = false;
  bool systemSeen_ = false;
  uint32_t running_ = 0;
  // The line of the latest header (0 before the first), and the sum lines per ordinary
  // section: a file whose sections have them, but one, was cut or edited.
  uint32_t headerLine_ = 0;
  bool sectionHasSum_ = false;
  uint32_t summedSections_ = 0;
  bool haveStatedCount_ = false;
};

} // namespace

// Reads the file's lines (LineSource) and hands each to the model (ModelBuilder).
int32_t lviLoad(vmsgContext *ctx, lviFile *file) {
  lviLib *lib = lviSlot(file->lib);
  if (lib == nullptr) {
    return LVI_ERR_BAD_LIB;
  }
  lib->lastLoad = lviLoadFailure{};
  lviLoadNotes found{lviNoFindings(), file}; // the file's, once the whole file is read
  lviForgetDropped(file);
  LineSource lines(lib, file, &found);
  ModelBuilder model(ctx, lib, file, &found);
  uint32_t number = 0;
  lviLineInfo info{};
  while (char *line = lines.next(&info, number + 1)) {
    ++number;
    if (const int32_t status = model.take(line, info, number); status != 0) {
      return status;
    }
  }
  if (lines.outOfMemory()) {
    return model.outOfMemory();
  }
  return model.finish(number, lines.endedWithLf());
}
