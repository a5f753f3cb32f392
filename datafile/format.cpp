// The data-file format: integrity sums, the reader that builds a model from lines, and the
// writer that emits a model as lines.
#include <array>
#include <bit>
#include <climits>
#include <cstring>
#include <utility>

#include "datafile/records.h"

namespace {

// Weights of the integrity checksum, one per counted character, cycling every 200.
constexpr std::array<uint32_t, 200> weight = {
    1373, 101,  103,  1327, 1321, 113,  127,  1303, 1301, 139,  1289, 1283, 163,  167,  1259, 1249,
    181,  191,  1229, 1223, 199,  211,  1201, 1193, 229,  233,  1171, 1163, 251,  257,  1129, 1123,
    271,  277,  1103, 1097, 293,  307,  1087, 1069, 317,  331,  1051, 1049, 349,  353,  1031, 1021,
    373,  379,  1009, 997,  397,  401,  977,  971,  421,  431,  947,  941,  443,  449,  919,  911,
    463,  467,  883,  881,  491,  499,  859,  857,  521,  523,  829,  827,  557,  563,  811,  809,
    577,  587,  773,  769,  601,  607,  751,  743,  619,  631,  727,  719,  647,  653,  691,  683,
    673,  677,  661,  659,  701,  709,  643,  641,  733,  739,  617,  613,  757,  761,  599,  593,
    787,  797,  571,  569,  821,  823,  547,  541,  839,  853,  509,  503,  863,  877,  487,  479,
    887,  907,  461,  457,  929,  937,  439,  433,  953,  967,  419,  409,  983,  991,  389,  383,
    1013, 1019, 367,  359,  1033, 1039, 347,  337,  1061, 1063, 313,  311,  1091, 1093, 283,  281,
    1109, 1117, 269,  263,  1151, 1153, 241,  239,  1181, 1187, 227,  223,  1213, 1217, 197,  193,
    1231, 1237, 179,  173,  1277, 1279, 157,  151,  1291, 1297, 137,  131,  1307, 1319, 109,  107,
    1361, 1367, 97,   1381, 149,  1399, 1409, 1423};

// Class bits of every byte (see records.h), with one more bit for the terminating NUL so that
// the normaliser tests a single table entry per character.
constexpr uint32_t classEnd = 64;
constexpr std::array<uint8_t, 256> charClass = [] {
  std::array<uint8_t, 256> table{};
  for (const char c : {' ', '\t', '\n', '\v', '\f', '\r'}) {
    table[static_cast<unsigned char>(c)] = lviClassWhite;
  }
  table['\n'] |= lviClassLf;
  for (const char c : {'<', '>', '#', '@', '?'}) {
    table[static_cast<unsigned char>(c)] = lviClassTamper;
  }
  table['['] = lviClassOpen;
  table[']'] = lviClassClose;
  table['='] = lviClassEquals;
  table[0] = classEnd;
  return table;
}();

// Value of each byte in the checksum: c - 32 for the printable characters after the blank,
// the byte itself for every other; 0 marks the blank, which is skipped.
constexpr std::array<uint32_t, 256> charValue = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t c = 0; c < 256; ++c) {
    table[c] = (c >= 33 && c <= 126) ? c - 32 : c;
  }
  table[' '] = 0;
  return table;
}();

// For each weight index, where the run of counted characters that starts there ends: at the
// next multiple of 14 (a scramble follows), or at 200 (the weights start again).
constexpr std::array<uint8_t, 200> nextStop = [] {
  std::array<uint8_t, 200> table{};
  for (uint32_t i = 0; i < 200; ++i) {
    const uint32_t next = (i / 14 + 1) * 14;
    table[i] = static_cast<uint8_t>(next > 200 ? 200 : next);
  }
  return table;
}();

bool hasClass(char c, uint32_t classes) {
  return (charClass[static_cast<unsigned char>(c)] & classes) != 0;
}

// The checksum of a text fed in pieces: lets a key's sum run over its name, "=" and its
// value without formatting them into a buffer first.
struct Checksum {
  uint32_t off;
  uint32_t mult = 1;
  uint32_t idx = 0;
  uint32_t total = 0;

  explicit Checksum(uint64_t seed) : off(static_cast<uint32_t>(seed) % 99u) {}

  void scramble() {
    uint32_t n = total == 0 ? 0u : 1u + static_cast<uint32_t>(std::bit_width(total));
    if (n < 3) {
      n = 3;
    }
    const uint32_t top = 1u << (n - 2);
    const uint32_t fb = n - 1 >= 32 ? 0u : 1u << (n - 1);
    mult = (off * mult) % 13u + 1u;
    for (uint32_t i = 0; i < mult; ++i) {
      const uint32_t old = total;
      total = old << 1;
      if ((old & top) != 0) {
        total = (total | 1u) ^ fb;
      }
    }
  }

  // Counts the characters in runs that end at the next scramble (after counted character 14,
  // 28, ... 196 of a cycle) or at the end of the cycle of 200 weights, so that the loop over
  // the characters only adds; off is taken once per run, which the wrapping sum allows. A
  // blank has the value 0: it adds nothing and does not advance the weight index.
  void feed(const char *text, size_t length) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *const end = p + length;
    for (;;) {
      const uint32_t stop = nextStop[idx];
      uint32_t i = idx;
      uint32_t added = 0;
      for (; i < stop && p < end; ++p) {
        const uint32_t v = charValue[*p];
        added += weight[i] * v;
        i += v != 0 ? 1u : 0u;
      }
      total += added - off * (i - idx);
      if (i < stop) {
        idx = i; // the text ended inside the run
        return;
      }
      if (stop == weight.size()) {
        idx = 0;
      } else {
        idx = stop;
        scramble();
      }
    }
  }
};

// The checksum of "<name>=<value>", fed in its three parts.
uint32_t keyChecksum(const char *name, size_t nameLength, const char *value, size_t valueLength,
                     uint64_t seed) {
  Checksum sum(seed);
  sum.feed(name, nameLength);
  sum.feed("=", 1);
  sum.feed(value, valueLength);
  return sum.total;
}

uint32_t keyChecksum(const lviKey *key, uint64_t seed) {
  return keyChecksum(key->name, std::strlen(key->name), key->value, std::strlen(key->value), seed);
}

bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Value of a sum line: optional sign and leading digits as atol reads them (saturating at the
// range of a 64-bit long), then cut to 32 bits.
uint32_t parseStoredSum(const char *text) {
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

// One output line under construction, bounded by the line buffer.
class LineBuilder {
public:
  explicit LineBuilder(char *buffer) : buffer_(buffer) { buffer_[0] = '\0'; }

  LineBuilder &add(const char *text) { return add(text, std::strlen(text)); }

  LineBuilder &add(const char *text, size_t length) {
    const auto room = static_cast<size_t>(lviWriteBufSize - 1 - length_);
    if (length > room) {
      length = room;
    }
    std::memcpy(buffer_ + length_, text, length);
    length_ += static_cast<int32_t>(length);
    buffer_[length_] = '\0';
    return *this;
  }

  LineBuilder &add(int32_t number) {
    char digits[16];
    int count = 0;
    // Work on the magnitude as unsigned so that INT32_MIN converts as well.
    uint32_t magnitude =
        number < 0 ? 0u - static_cast<uint32_t>(number) : static_cast<uint32_t>(number);
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10u);
      magnitude /= 10u;
    } while (magnitude != 0);
    char text[17];
    int pos = 0;
    if (number < 0) {
      text[pos++] = '-';
    }
    while (count > 0) {
      text[pos++] = digits[--count];
    }
    text[pos] = '\0';
    return add(text);
  }

private:
  char *buffer_;
  int32_t length_ = 0;
};

// The file name as written on the FILENAME line. The reader ignores that value, but the line
// must still read back as a key line of the system section: characters that would make it
// malformed or a section header become '_', and a name that would leave the value empty (the
// reader drops the whitespace and "=" that start a value) is written as "_".
void writableFileName(const char *name, char *out, size_t capacity) {
  size_t n = 0;
  bool nothingLeft = true;
  for (const char *p = name; *p != '\0' && n + 1 < capacity; ++p) {
    char c = *p;
    if (std::strchr("<>#@?[\n\r", c) != nullptr) {
      c = '_';
    }
    if (!isWhite(c) && c != '=') {
      nothingLeft = false;
    }
    out[n++] = c;
  }
  out[n] = '\0';
  if (nothingLeft) {
    std::strcpy(out, "_");
  }
}

// Emits one formatted line: encodes it when asked, then hands it to the write routine.
class Emitter {
public:
  Emitter(vmsgContext *ctx, const lviLib *lib, lviFile *file, uint32_t saveFlags)
      : ctx_(ctx), lib_(lib), file_(file), encode_((saveFlags & LVI_SAVE_ENCODE) != 0) {}

  char *line() { return line_; }

  int32_t emit() {
    if (encode_) {
      encoded_[0] = '\0';
      const int32_t status =
          lib_->rtnEncode(line_, encoded_, lviWriteBufSize, lib_->seed, file_->userData);
      if (status != 0) {
        return lviReport(ctx_, status);
      }
      encoded_[lviWriteBufSize - 1] = '\0';
      std::memcpy(line_, encoded_, std::strlen(encoded_) + 1);
    }
    lib_->rtnWriteLine(line_, file_->stream, file_->userData);
    return 0;
  }

private:
  vmsgContext *ctx_;
  const lviLib *lib_;
  lviFile *file_;
  bool encode_;
  char line_[lviWriteBufSize];
  char encoded_[lviWriteBufSize];
};

// Stops a load: releases the section not yet handed to the file and passes the status on.
int32_t abandon(vmsgContext *ctx, lviSection *pending, int32_t status) {
  lviSectionFree(ctx, pending);
  return status;
}

} // namespace

extern "C" uint32_t lviStringSum(const char *text, uint64_t seed) {
  if (text == nullptr) {
    return 0;
  }
  Checksum sum(seed);
  sum.feed(text, std::strlen(text));
  return sum.total;
}

int32_t lviKeySum(vmsgContext *ctx, const lviKey *key, uint64_t seed, uint32_t *sum) {
  if (key == nullptr || sum == nullptr) {
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  *sum = keyChecksum(key, seed);
  return 0;
}

int32_t lviSectionSum(vmsgContext *ctx, uint64_t seed, lviSection *section) {
  if (section == nullptr) {
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  uint32_t total = 0;
  vlistMoveToHead(ctx, nullptr, section->keys);
  void *elt = nullptr;
  while (vlistGetElt(ctx, nullptr, section->keys, &elt) == 0) {
    uint32_t keySum = 0;
    const int32_t status = lviKeySum(ctx, static_cast<const lviKey *>(elt), seed, &keySum);
    if (status != 0) {
      return status;
    }
    total += keySum;
    if (vlistMoveToNext(ctx, nullptr, section->keys) != 0) {
      break;
    }
  }
  section->sum = total;
  section->sumStale = 0;
  return 0;
}

// ---- Reader ----------------------------------------------------------------------------

namespace {

// Normalises line in place and returns its new length; *classes receives the classes of the
// characters kept. With dropFinalLf a line made only of whitespace loses the LF that ends it
// (other lines lose it with their trailing whitespace), as if it had been removed first.
size_t normalize(char *line, bool dropFinalLf, uint32_t *classes) {
  char *r = line;
  while ((charClass[static_cast<unsigned char>(*r)] & lviClassWhite) != 0) {
    ++r;
  }
  if (*r == '\0') {
    // Whitespace only: left for the parser to ignore.
    auto length = static_cast<size_t>(r - line);
    if (dropFinalLf && length > 0 && line[length - 1] == '\n') {
      line[--length] = '\0';
    }
    *classes = 0;
    return length;
  }
  char *w = line;
  uint32_t seen = 0;
  for (;;) {
    const char c = *r;
    const uint32_t cls = charClass[static_cast<unsigned char>(c)];
    if (cls == 0) {
      *w++ = c;
      ++r;
    } else if ((cls & classEnd) != 0) {
      break;
    } else if ((cls & lviClassWhite) != 0) {
      do {
        ++r;
      } while ((charClass[static_cast<unsigned char>(*r)] & lviClassWhite) != 0);
      if (*r == '\0') {
        break; // trailing whitespace
      }
      *w++ = c; // a run shrinks to its first character
      seen |= cls;
    } else {
      *w++ = c;
      ++r;
      seen |= cls;
    }
  }
  *w = '\0';
  *classes = seen;
  return static_cast<size_t>(w - line);
}

} // namespace

void lviNormalizeLine(char *line) {
  uint32_t classes = 0;
  normalize(line, false, &classes);
}

int32_t lviReadLine(const lviLib *lib, lviFile *file, char *buffer, lviLineInfo *info) {
  // The store's own routine terminates what it reads; a client's gets a cleared buffer.
  if (lib->rtnReadLine == lviStdReadLine) {
    buffer[0] = '\0';
  } else {
    std::memset(buffer, 0, lviReadBufSize);
  }
  lib->rtnReadLine(buffer, lviReadBufSize, file->stream, file->userData);
  buffer[lviReadBufSize - 1] = '\0';
  if (buffer[0] == '\0') {
    return 1;
  }
  if ((file->openFlags & LVI_OPEN_DECODE) != 0) {
    char decoded[lviReadBufSize];
    if (lib->rtnDecode == lviDefaultDecode) {
      decoded[0] = '\0';
    } else {
      std::memset(decoded, 0, sizeof decoded);
    }
    lib->rtnDecode(buffer, decoded, lviReadBufSize, lib->seed, file->userData);
    decoded[lviReadBufSize - 1] = '\0';
    if (decoded[0] == '\0') {
      return LVI_ERR_PARAM;
    }
    std::memcpy(buffer, decoded, std::strlen(decoded) + 1);
  }
  info->length = normalize(buffer, true, &info->classes);
  return 0;
}

lviLineKind lviParseLine(lviParseState *state, const char *line, const lviLineInfo &info) {
  const uint32_t classes = info.classes;
  // A line that follows a sum line and starts with "L" and a digit escapes the character
  // and header checks.
  const bool afterSum =
      line[0] == 'L' && isDigit(line[1]) && std::strcmp(state->keyName, LVI_CSUM_KEY) == 0;
  if (!afterSum) {
    if ((classes & lviClassTamper) != 0) {
      return lviLineKind::malformed;
    }
    if ((classes & lviClassOpen) != 0) {
      if ((classes & lviClassClose) == 0) {
        return lviLineKind::malformed;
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
        return lviLineKind::malformed;
      }
      std::memcpy(state->name, start, nameLength);
      state->name[nameLength] = '\0';
      while (isWhite(*p)) {
        ++p;
      }
      size_t versionLength = 0;
      for (; *p != '\0' && *p != ']'; ++p) {
        if (isWhite(*p)) {
          continue;
        }
        if (versionLength == LVI_MAX_VERSION) {
          return lviLineKind::malformed;
        }
        state->version[versionLength++] = *p;
      }
      state->version[versionLength] = '\0';
      return lviLineKind::header;
    }
  }
  if ((classes & lviClassEquals) == 0) {
    return lviLineKind::ignored;
  }
  const char *p = line;
  while (hasClass(*p, lviClassWhite)) {
    ++p;
  }
  const char *start = p;
  while (!hasClass(*p, lviClassWhite | lviClassEquals | classEnd)) {
    ++p;
  }
  const auto nameLength = static_cast<size_t>(p - start);
  if (nameLength > LVI_MAX_KEY_NAME) {
    return lviLineKind::malformed;
  }
  std::memcpy(state->keyName, start, nameLength);
  state->keyName[nameLength] = '\0';
  state->keyNameLength = nameLength;
  while (hasClass(*p, lviClassWhite | lviClassEquals)) {
    ++p;
  }
  // The value runs to the end of the line, or to an LF that a client's read routine left
  // inside it.
  size_t valueLength = static_cast<size_t>(line + info.length - p);
  if ((classes & lviClassLf) != 0) {
    if (const void *lf = std::memchr(p, '\n', valueLength); lf != nullptr) {
      valueLength = static_cast<size_t>(static_cast<const char *>(lf) - p);
    }
  }
  if (valueLength > LVI_MAX_VALUE || nameLength == 0 || valueLength == 0) {
    return lviLineKind::malformed;
  }
  state->value = p;
  state->valueLength = valueLength;
  return lviLineKind::key;
}

int32_t lviLoad(vmsgContext *ctx, lviFile *file) {
  const lviLib *lib = lviSlot(file->lib);
  if (lib == nullptr) {
    return LVI_ERR_BAD_LIB;
  }
  char line[lviReadBufSize];
  lviParseState state{};
  lviSection *current = nullptr; // not yet in the file's list
  bool inSystem = false;
  uint32_t systemSeen = 0;
  uint32_t running = 0;

  // Hands the open section to the file's list.
  auto closeSection = [&]() -> int32_t {
    current->sum = running;
    if (vlistAppend(ctx, nullptr, file->sections, current) != 0) {
      return abandon(ctx, std::exchange(current, nullptr), lviReport(ctx, LVI_ERR_PARAM));
    }
    if (std::strcmp(current->name, LVI_SYSTEM_SECTION) != 0) {
      ++file->numSections;
    }
    current = nullptr;
    return 0;
  };

  lviLineInfo info{};
  while (lviReadLine(lib, file, line, &info) == 0) {
    switch (lviParseLine(&state, line, info)) {
    case lviLineKind::malformed:
      return abandon(ctx, current, lviReport(ctx, LVI_ERR_TAMPERED));
    case lviLineKind::ignored:
      break;
    case lviLineKind::header: {
      if (current != nullptr) {
        const int32_t status = closeSection();
        if (status != 0) {
          return status;
        }
      }
      if (std::strcmp(state.name, LVI_SYSTEM_SECTION) == 0) {
        if (systemSeen > 0) {
          inSystem = false; // a later system section is dropped with its lines
          break;
        }
        inSystem = true;
        ++systemSeen;
      } else {
        inSystem = false;
      }
      const int32_t status = lviSectionNew(ctx, state.name, state.version, &current);
      if (status != 0) {
        return status;
      }
      running = 0;
      break;
    }
    case lviLineKind::key: {
      if (current == nullptr) {
        break;
      }
      // The value ends the line except where a client's read routine left an inner LF.
      char *value = line + (state.value - line);
      value[state.valueLength] = '\0';
      if (inSystem) {
        if (std::strcmp(state.keyName, "FILENAME") == 0 ||
            std::strcmp(state.keyName, "NUMSECTION") == 0) {
          break;
        }
        return abandon(ctx, current, lviReport(ctx, LVI_ERR_TAMPERED));
      }
      if (std::strcmp(state.keyName, LVI_CSUM_KEY) == 0) {
        // Compared with the keys read so far; the keys are the running total.
        current->storedSum = parseStoredSum(value);
        current->sum = running;
        if (current->storedSum != 0 && current->storedSum != current->sum) {
          current->sumMismatch = 1;
        }
        break;
      }
      lviKey *key = lviKeyNew(state.keyName, state.keyNameLength, value, state.valueLength);
      if (key == nullptr) {
        return abandon(ctx, current, lviReport(ctx, LVI_ERR_NO_MEMORY));
      }
      if (vlistAppend(ctx, nullptr, current->keys, key) != 0) {
        lviKeyFree(key);
        return abandon(ctx, current, lviReport(ctx, LVI_ERR_PARAM));
      }
      ++current->numKeys;
      running +=
          keyChecksum(key->name, state.keyNameLength, key->value, state.valueLength, lib->seed);
      break;
    }
    }
  }
  if (current != nullptr) {
    return closeSection();
  }
  return 0;
}

// ---- Writer ----------------------------------------------------------------------------

int32_t lviWrite(vmsgContext *ctx, lviFile *file, uint32_t saveFlags) {
  const lviLib *lib = lviSlot(file->lib);
  if (lib == nullptr) {
    return LVI_ERR_BAD_LIB;
  }
  Emitter out(ctx, lib, file, saveFlags);
  char fileName[LVI_MAX_FILE_NAME + 2];
  writableFileName(file->fileName, fileName, sizeof fileName);

  LineBuilder(out.line()).add("[").add(LVI_SYSTEM_SECTION).add(" 1]\n");
  int32_t status = out.emit();
  if (status != 0) {
    return status;
  }
  LineBuilder(out.line()).add("FILENAME = ").add(fileName).add("\n");
  if ((status = out.emit()) != 0) {
    return status;
  }
  LineBuilder(out.line())
      .add("NUMSECTION = ")
      .add(static_cast<int32_t>(file->numSections))
      .add("\n");
  if ((status = out.emit()) != 0) {
    return status;
  }

  if (vlistMoveToHead(ctx, nullptr, file->sections) != 0) {
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  void *elt = nullptr;
  for (bool more = vlistGetElt(ctx, nullptr, file->sections, &elt) == 0; more;
       more = vlistMoveToNext(ctx, nullptr, file->sections) == 0 &&
              vlistGetElt(ctx, nullptr, file->sections, &elt) == 0) {
    auto *section = static_cast<lviSection *>(elt);
    if (std::strcmp(section->name, LVI_SYSTEM_SECTION) == 0) {
      continue;
    }
    LineBuilder(out.line()).add("\n");
    if ((status = out.emit()) != 0) {
      return status;
    }
    LineBuilder(out.line()).add("[").add(section->name).add(" ").add(section->version).add("]\n");
    if ((status = out.emit()) != 0) {
      return status;
    }
    if (vlistMoveToHead(ctx, nullptr, section->keys) != 0) {
      return lviReport(ctx, LVI_ERR_PARAM);
    }
    uint32_t total = 0;
    void *keyElt = nullptr;
    for (bool moreKeys = vlistGetElt(ctx, nullptr, section->keys, &keyElt) == 0; moreKeys;
         moreKeys = vlistMoveToNext(ctx, nullptr, section->keys) == 0 &&
                    vlistGetElt(ctx, nullptr, section->keys, &keyElt) == 0) {
      const auto *key = static_cast<const lviKey *>(keyElt);
      uint32_t keySum = 0;
      if (key == nullptr) {
        return lviKeySum(ctx, key, lib->seed, &keySum);
      }
      // Each text is measured once, for the line and for the key's sum.
      const size_t nameLength = std::strlen(key->name);
      const size_t valueLength = std::strlen(key->value);
      LineBuilder(out.line())
          .add(key->name, nameLength)
          .add(" = ", 3)
          .add(key->value, valueLength)
          .add("\n", 1);
      if ((status = out.emit()) != 0) {
        return status;
      }
      total += keyChecksum(key->name, nameLength, key->value, valueLength, lib->seed);
    }
    section->sum = total;
    section->sumStale = 0;
    if ((saveFlags & LVI_SAVE_CSUM) != 0) {
      uint32_t written = section->sum;
      if (section->storedSum != 0 && section->sumMismatch != 0 &&
          (saveFlags & LVI_SAVE_FIX_CSUM) == 0) {
        written = section->storedSum;
      }
      LineBuilder(out.line()).add(LVI_CSUM_KEY " = ").add(static_cast<int32_t>(written)).add("\n");
      if ((status = out.emit()) != 0) {
        return status;
      }
    }
  }
  return 0;
}
