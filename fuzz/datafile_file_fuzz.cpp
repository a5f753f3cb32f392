// SPDX-License-Identifier: MIT
// The store's reader of files opened by name against its reader of client lines, on arbitrary
// bytes.
//
// A file-mode handle reads a file in blocks and cuts the lines out of them itself; a
// caller-I/O handle takes one line at a time from the client's routine. The bytes are written
// to a file and opened by name, and loaded again through a caller-I/O routine that serves
// them from memory as fgets would; both loads must give the same status and the same model:
// the sections in order with name, version, sums and flags, their keys with name and value,
// the section count and the count of keys that escaped the reader's checks. A third load, by
// name through the store's own stdio routine called as a client routine (one fgets a line),
// shows that the memory routine serves the lines fgets serves; it runs when the flags ask for
// it and whenever the first two loads disagree. The loads must agree on what they dropped and
// the damage they found too.
//
// A save must never drop a line that the load could not read unless asked to: whenever the
// bytes hold a line, not blank, with neither "=" nor "[" (decoded as the reader decodes it),
// or a line the decode routine refuses (one starting with byte 127, which ends the load), a
// load that succeeds counts dropped lines; and whenever a load counts any, a save in file
// mode without LVI_SAVE_DROP_UNREAD is refused with 22 and leaves the file's bytes as they
// were.
//
// Input: byte 0 holds the flags, byte 1 the length of the filler lines, then the file's bytes.
// Flags: bit 0 open with LVI_OPEN_DECODE; bit 1 encode each line with the default codec before
// it is written; bit 2 put filler lines in front (13312 bytes and 16 more per unit of byte 1),
// so that short inputs cross the end of the reader's first block and its refills; bit 3 expand
// runs, so that short inputs make lines at the read limit: a byte 1 followed by a count n
// stands for n * 16 more copies of the byte before it (32768 bytes at most in all); bit 4 run
// the third load.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "datafile/internal.h"
#include "fuzz/fuzz_support.h"
#include "kvxrt/datafile.h"

namespace {

constexpr uint64_t kSeed = 0x5eed;

// The file the input is written to: one per process, reused for every input and removed at
// exit, and before a failed check aborts.
class TempFile {
public:
  TempFile() {
    const char *dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kvxrt-file-fuzz-XXXXXX";
    // The store refuses a longer name, and every load would then fail alike.
    if (path_.size() > LVI_MAX_FILE_NAME) {
      std::fprintf(stderr, "%s: the temporary directory's name is too long\n", path_.c_str());
      std::abort();
    }
    fd_ = mkstemp(path_.data());
    if (fd_ < 0) {
      std::perror(path_.c_str());
      std::abort();
    }
  }
  ~TempFile() { remove(); }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;

  const char *path() const { return path_.c_str(); }

  // Replaces the file's content with text.
  bool write(const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n =
          pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return ftruncate(fd_, static_cast<off_t>(text.size())) == 0;
  }

  void remove() {
    if (fd_ >= 0) {
      close(fd_);
      unlink(path_.c_str());
      fd_ = -1;
    }
  }

private:
  std::string path_;
  int fd_ = -1;
};

TempFile &tempFile() {
  static TempFile file;
  return file;
}

#define FILE_CHECK(cond)                                                                           \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      tempFile().remove();                                                                         \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)

// The file's bytes as a client's read routine serves them.
struct MemoryFile {
  const std::string *bytes;
  size_t pos = 0;
};

// Serves the next line as fgets reads it into `size` bytes: up to and including an LF, at
// most size - 1 bytes, NULs copied like any other byte; nothing at the end of the bytes.
int32_t memoryReadLine(char *buffer, int32_t size, FILE * /*stream*/, void *userData) {
  auto *file = static_cast<MemoryFile *>(userData);
  const size_t left = file->bytes->size() - file->pos;
  if (size < 2 || left == 0) {
    return LVI_ERR_END;
  }
  const char *start = file->bytes->data() + file->pos;
  size_t take = std::min(left, static_cast<size_t>(size) - 1);
  if (const void *lf = std::memchr(start, '\n', take); lf != nullptr) {
    take = static_cast<size_t>(static_cast<const char *>(lf) - start) + 1;
  }
  std::memcpy(buffer, start, take);
  buffer[take] = '\0';
  file->pos += take;
  return 0;
}

int32_t discardLine(const char * /*line*/, FILE * /*stream*/, void * /*userData*/) {
  return 0;
}

// The default codec's decoder, except that it gives an empty line for a line that starts with
// byte 127 (which the codec leaves as it is): a client's decoder that gives up on a line.
int32_t refusingDecode(const char *line, char *out, int32_t size, uint64_t seed, void *userData) {
  if (line != nullptr && line[0] == '\x7f' && out != nullptr && size > 0) {
    out[0] = '\0';
    return LVI_ERR_PARAM;
  }
  return lviDefaultDecode(line, out, size, seed, userData);
}

// Decodes a line as the reader's decode routine does: false when it refuses the line.
bool decodeLine(std::string &line) {
  std::vector<char> decoded(line.size() + 1, '\0');
  refusingDecode(line.c_str(), decoded.data(), static_cast<int32_t>(decoded.size()), kSeed,
                 nullptr);
  line = decoded.data();
  return !line.empty();
}

// The store's own stdio routine behind another address, so that the reader calls it once a
// line as it calls a client's.
int32_t fgetsThroughRoutine(char *buffer, int32_t size, FILE *stream, void *userData) {
  return lviStdReadLine(buffer, size, stream, userData);
}

struct Key {
  std::string name;
  std::string value;
  bool operator==(const Key &) const = default;
};

struct Section {
  std::string name;
  std::string version;
  uint32_t sum;
  uint32_t storedSum;
  uint32_t sumMismatch;
  uint32_t numKeys;
  uint32_t sumStale;
  std::vector<Key> keys;
  bool operator==(const Section &) const = default;
};

// The outcome of one load: its status, the messages it left and the model, walked through
// the records themselves, so that sections of the same name and version are all seen.
struct Load {
  int32_t status = 0;
  int32_t messages = 0;
  uint32_t numSections = 0;
  uint32_t escapedKeys = 0;
  std::vector<Section> sections;
  // What lviGetLoadFindings gives.
  uint32_t droppedLines = 0;
  uint32_t firstDroppedLine = 0;
  int32_t firstDropReason = 0;
  uint32_t damage = 0;
  uint32_t lastLine = 0;
  int64_t statedSections = 0;
  uint32_t unsummedLine = 0;
  bool operator==(const Load &) const = default;
};

Load load(int32_t lib, const char *name, uint32_t openFlags, void *userData) {
  Load result;
  vmsgClear(lviSlot(lib)->msgContext);
  lviFile *file = nullptr;
  result.status = lviOpenFile(lib, name, LVI_MODE_READ, &file, openFlags, userData);
  int32_t count = -1;
  FILE_CHECK(lviGetNumMessages(&lib, &count) == 0);
  result.messages = count;
  if (result.status != 0) {
    FILE_CHECK(file == nullptr);
    return result;
  }
  FILE_CHECK(file != nullptr);
  result.numSections = file->numSections;
  result.escapedKeys = file->escapedKeys;
  lviLoadFindings found{};
  FILE_CHECK(lviGetLoadFindings(file, &found) == 0);
  result.droppedLines = found.droppedLines;
  result.firstDroppedLine = found.firstDroppedLine;
  result.firstDropReason = found.firstDropReason;
  result.damage = found.damage;
  result.lastLine = found.lastLine;
  result.statedSections = found.statedSections;
  result.unsummedLine = found.unsummedLine;
  for (const vlistNode *node = file->sections->head; node != nullptr; node = node->next) {
    const auto *s = static_cast<const lviSection *>(node->elt);
    Section section{s->name,        s->version, s->sum,      s->storedSum,
                    s->sumMismatch, s->numKeys, s->sumStale, {}};
    for (const vlistNode *k = s->keys->head; k != nullptr; k = k->next) {
      const auto *key = static_cast<const lviKey *>(k->elt);
      section.keys.push_back({key->name(), key->value});
    }
    FILE_CHECK(section.keys.size() == s->numKeys);
    result.sections.push_back(std::move(section));
  }
  FILE_CHECK(lviCloseFileNoSave(&file) == 0);
  return result;
}

void printLoad(const char *how, const Load &l) {
  std::fprintf(stderr, "%s: status %d, %d messages, %u sections, %u escaped keys\n", how, l.status,
               l.messages, l.numSections, l.escapedKeys);
  std::fprintf(stderr,
               "  dropped %u (first %u, reason %d), damage %u, last line %u, stated %lld, "
               "unsummed %u\n",
               l.droppedLines, l.firstDroppedLine, l.firstDropReason, l.damage, l.lastLine,
               static_cast<long long>(l.statedSections), l.unsummedLine);
  for (const Section &s : l.sections) {
    std::fprintf(stderr, "  [%s %s] sum %u stored %u mismatch %u keys %u stale %u\n",
                 s.name.c_str(), s.version.c_str(), s.sum, s.storedSum, s.sumMismatch, s.numKeys,
                 s.sumStale);
    for (const Key &k : s.keys) {
      std::fprintf(stderr, "    %s = %s\n", k.name.c_str(), k.value.c_str());
    }
  }
}

// Encodes each line (the bytes before its LF) with the default codec, up to a NUL in it.
std::string encodeLines(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  std::vector<char> encoded;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end;
    const std::string line = text.substr(start, end - start);
    const size_t plain = std::strlen(line.c_str());
    encoded.assign(plain + 1, '\0');
    FILE_CHECK(lviDefaultEncode(line.c_str(), encoded.data(), static_cast<int32_t>(plain + 1),
                                kSeed, nullptr) == 0);
    out.append(encoded.data(), plain);
    out.append(line, plain, std::string::npos);
    if (end < text.size()) {
      out.push_back('\n');
    }
    start = end + 1;
  }
  return out;
}

// The input with each run marker (byte 1, then a count n) replaced by n * 16 copies of the
// byte before it, up to kMaxExpanded bytes in all so that an input of many markers stays fast.
constexpr size_t kMaxExpanded = 32768;

std::string expandRuns(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x01' && i + 1 < text.size()) {
      const char repeated = out.empty() ? 'x' : out.back();
      const size_t count = 16 * static_cast<size_t>(static_cast<unsigned char>(text[++i]));
      out.append(std::min(count, kMaxExpanded - std::min(kMaxExpanded, out.size())), repeated);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Lines of letters without "=", `length` bytes in all, which every reader ignores, encoded
// when the file is read decoded so that they decode to themselves. The reader passes over
// such lines 16 bytes at a time, which keeps long fillers cheap.
std::string fillerLines(size_t length, bool encoded) {
  static const std::string plainLine = std::string(255, 'f') + '\n';
  static const std::string encodedLine = encodeLines(plainLine);
  const std::string &full = encoded ? encodedLine : plainLine;
  std::string text;
  text.reserve(length);
  while (length - text.size() >= full.size()) {
    text += full;
  }
  if (text.size() < length) {
    std::string last(length - text.size() - 1, 'f');
    last.push_back('\n');
    text += encoded ? encodeLines(last) : last;
  }
  return text;
}

// Whether the bytes hold a line that every load must drop: not blank, with neither "=" nor
// "[", as the reader sees it. The reader takes a line up to and including its LF, at most
// LVI_READ_BUF_SIZE - 1 bytes at a time (a longer line gives several), up to a NUL in it and
// decoded when `decode`; the input ends at a piece that starts with NUL. A piece the decode
// routine refuses ends the input too, and is such a line itself (it holds byte 127).
bool holdsUnreadableLine(const std::string &text, bool decode) {
  constexpr size_t pieceMax = LVI_READ_BUF_SIZE - 1;
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.size(), start + pieceMax);
    if (const size_t lf = text.find('\n', start); lf != std::string::npos && lf < end) {
      end = lf + 1;
    }
    if (text[start] == '\0') {
      return false;
    }
    std::string line = text.substr(start, end - start);
    line.resize(std::strlen(line.c_str()));
    if (decode && !decodeLine(line)) {
      return true;
    }
    if (line.find_first_not_of(" \t\n\v\f\r") != std::string::npos &&
        line.find_first_of("=[") == std::string::npos) {
      return true;
    }
    start = end;
  }
  return false;
}

// The lines whose text a NUL hides from the reader, which only a load that reads the file
// itself can see: a line with text after a NUL in it, and the line that ends the input by
// starting with NUL when text (anything but NUL and LF) follows. Counted and numbered as the
// load numbers lines.
struct NulDrops {
  uint32_t count = 0;
  uint32_t firstLine = 0;
};

NulDrops nulDrops(const std::string &text, bool decode) {
  constexpr size_t pieceMax = LVI_READ_BUF_SIZE - 1;
  const auto holdsText = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (text[i] != '\0' && text[i] != '\n') {
        return true;
      }
    }
    return false;
  };
  NulDrops drops;
  const auto note = [&drops](uint32_t line) {
    if (drops.count++ == 0) {
      drops.firstLine = line;
    }
  };
  uint32_t line = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.size(), start + pieceMax);
    if (const size_t lf = text.find('\n', start); lf != std::string::npos && lf < end) {
      end = lf + 1;
    }
    if (text[start] == '\0') {
      if (holdsText(start, text.size())) {
        note(line + 1);
      }
      break;
    }
    if (const size_t nul = text.find('\0', start); nul < end && holdsText(nul, end)) {
      note(line + 1);
    }
    if (decode) {
      std::string piece = text.substr(start, end - start);
      piece.resize(std::strlen(piece.c_str()));
      if (!decodeLine(piece)) {
        break; // a refused line ends the input
      }
    }
    ++line;
    start = end;
  }
  return drops;
}

// The number of the line the decode routine refuses, where the input ends, as the load
// numbers lines; 0 when the input ends before any such line (at its end, or at a piece that
// starts with NUL).
uint32_t refusedLine(const std::string &text) {
  constexpr size_t pieceMax = LVI_READ_BUF_SIZE - 1;
  uint32_t line = 0;
  for (size_t start = 0; start < text.size() && text[start] != '\0'; ++line) {
    size_t end = std::min(text.size(), start + pieceMax);
    if (const size_t lf = text.find('\n', start); lf != std::string::npos && lf < end) {
      end = lf + 1;
    }
    if (text[start] == '\x7f') {
      return line + 1;
    }
    start = end;
  }
  return 0;
}

// A save without LVI_SAVE_DROP_UNREAD of a file whose load dropped lines: refused with 22,
// the file's bytes unchanged.
void checkSaveRefused(int32_t lib, const char *name, uint32_t openFlags, const std::string &text) {
  lviFile *file = nullptr;
  FILE_CHECK(lviOpenFile(lib, name, LVI_MODE_UPDATE, &file, openFlags, nullptr) == 0);
  FILE_CHECK(lviSaveFile(&file, LVI_SAVE_CSUM, nullptr) == LVI_ERR_UNREAD_LINES);
  FILE_CHECK(lviCloseFile(&file, 0, nullptr) == LVI_ERR_UNREAD_LINES);
  FILE_CHECK(lviCloseFileNoSave(&file) == 0);
  FILE *stream = std::fopen(name, "rb");
  FILE_CHECK(stream != nullptr);
  std::string now(text.size() + 1, '\0');
  const size_t got = std::fread(now.data(), 1, now.size(), stream);
  std::fclose(stream);
  FILE_CHECK(got == text.size() && now.compare(0, got, text) == 0);
}

int32_t newLib(int32_t ioMode) {
  int32_t lib = -1;
  FILE_CHECK(lviInitLib(&lib, kSeed, ioMode, lviDefaultEncode, refusingDecode, memoryReadLine,
                        discardLine) == 0);
  return lib;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzsupport::InputReader input(data, size);
  const uint8_t flags = input.byte();
  const uint8_t fillerUnits = input.byte();
  const uint32_t openFlags = (flags & 1) != 0 ? LVI_OPEN_DECODE : 0;
  std::string text = input.rest();
  if ((flags & 8) != 0) {
    text = expandRuns(text);
  }
  if ((flags & 2) != 0) {
    text = encodeLines(text);
  }
  if ((flags & 4) != 0) {
    text = fillerLines(13312 + 16 * static_cast<size_t>(fillerUnits), openFlags != 0) + text;
  }

  TempFile &file = tempFile();
  FILE_CHECK(file.write(text));

  int32_t fileLib = newLib(LVI_IO_FILE);
  const Load byBlocks = load(fileLib, file.path(), openFlags, nullptr);
  FILE_CHECK(byBlocks.status != LVI_ERR_NO_FILE);

  int32_t callerLib = newLib(LVI_IO_CALLER);
  MemoryFile memory{&text};
  // A routine hands out text that ends at its first NUL, which hides whether the last line
  // ended with LF after it, and the text behind a NUL; the block reader sees the file's bytes.
  const bool holdsNul = text.find('\0') != std::string::npos;
  const NulDrops hidden = holdsNul ? nulDrops(text, openFlags != 0) : NulDrops{};
  // The block reader reads past a NUL, and past a line the decoder refused, to see whether
  // text follows: it alone knows whether the file's last byte is a line feed.
  const bool readsPastTheEnd = holdsNul || (openFlags != 0 && refusedLine(text) != 0);
  auto asBlocksSeeIt = [&](Load seen) {
    if (readsPastTheEnd) {
      seen.damage =
          (seen.damage & ~LVI_DAMAGE_NO_FINAL_LF) | (byBlocks.damage & LVI_DAMAGE_NO_FINAL_LF);
    }
    if (seen.status == 0 && hidden.count > 0) {
      // A line's NUL is noted before anything else about the line.
      if (seen.droppedLines == 0 || hidden.firstLine <= seen.firstDroppedLine) {
        seen.firstDroppedLine = hidden.firstLine;
        seen.firstDropReason = LVI_DROP_NUL;
      }
      seen.droppedLines += hidden.count;
    }
    return seen;
  };
  const Load byLines = asBlocksSeeIt(load(callerLib, file.path(), openFlags, &memory));

  if ((flags & 16) != 0 || !(byBlocks == byLines)) {
    lviSlot(fileLib)->rtnReadLine = fgetsThroughRoutine;
    const Load byFgets = asBlocksSeeIt(load(fileLib, file.path(), openFlags, nullptr));
    if (!(byBlocks == byLines) || !(byFgets == byLines)) {
      printLoad("opened by name", byBlocks);
      printLoad("client lines from memory", byLines);
      printLoad("opened by name, one fgets a line", byFgets);
    }
    FILE_CHECK(byFgets == byLines);
  }
  FILE_CHECK(byBlocks == byLines);

  if (byBlocks.status == 0) {
    FILE_CHECK(byBlocks.droppedLines > 0 || !holdsUnreadableLine(text, openFlags != 0));
    // A refused line ends the load, and the rest of the file is noted as dropped there.
    if (const uint32_t refused = openFlags != 0 ? refusedLine(text) : 0; refused != 0) {
      FILE_CHECK(byBlocks.lastLine == refused - 1);
      FILE_CHECK(byBlocks.firstDroppedLine != 0 && byBlocks.firstDroppedLine <= refused);
      FILE_CHECK(byBlocks.firstDroppedLine < refused ||
                 byBlocks.firstDropReason == LVI_DROP_UNREAD_REST ||
                 byBlocks.firstDropReason == LVI_DROP_NUL);
    }
    if (byBlocks.droppedLines > 0) {
      lviSlot(fileLib)->rtnReadLine = lviStdReadLine;
      checkSaveRefused(fileLib, file.path(), openFlags, text);
    }
  }

  FILE_CHECK(lviFreeLib(&fileLib) == 0);
  FILE_CHECK(lviFreeLib(&callerLib) == 0);
  return 0;
}
