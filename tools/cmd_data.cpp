// SPDX-License-Identifier: MIT
// kvxtool data: sectioned data files through the store's own operations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "base/wrapper.h"
#include "data_io.h"
#include "datafile/dropped_lines.h"
#include "datafile/lock_wait.h"
#include "kvxrt/datafile.h"
#include "kvxrt/vmsg.h"
#include "kvxtool.h"
#include "text_out.h"

namespace kvxtool {

namespace {

using json = nlohmann::ordered_json;

struct DataOptions {
  bool hasSeed = false;
  uint64_t seed = 0;
  bool codec = false;
  bool json = false;
  bool raw = false;   // get: the value's bytes as stored
  bool force = false; // write even a file whose load dropped lines or found damage
  bool keys = false;  // list every key as SECTION.VERSION.KEY=VALUE
  const std::string *version = nullptr;  // null: any version
  int32_t lockWaitMs = LVI_LOCK_WAIT_MS; // --wait, --no-wait: the longest wait for the lock
};

// The exit status of a failure status of the store. A name or value the store refuses, or
// a call it refuses, is a write refused for a writing command and a lookup of something
// that cannot be there for a reading one.
int exitFor(int32_t status, bool writing) {
  switch (status) {
  case 0:
    return kExitOk;
  case LVI_ERR_NOT_FOUND:
    return kExitNotFound;
  case LVI_ERR_TAMPERED:
    return writing ? kExitWriteRefused : kExitDamaged;
  case LVI_ERR_LOCK:
    return kExitBusy;
  case LVI_ERR_NOT_AUTHORIZED:
  case LVI_ERR_WRITE:
  case LVI_ERR_UNREAD_LINES:
  case LVI_ERR_KEY_EXISTS:
  case LVI_ERR_SECTION_EXISTS:
    return kExitWriteRefused;
  case LVI_ERR_PARAM:
  case LVI_ERR_BAD_KEY_NAME:
  case LVI_ERR_BAD_SECTION_NAME:
  case LVI_ERR_BAD_VERSION:
  case LVI_ERR_BAD_VALUE:
    return writing ? kExitWriteRefused : kExitNotFound;
  default:
    return kExitSystem; // no memory, no handle, a list operation that failed
  }
}

// How much of a file's start tells whether it is text at all.
constexpr size_t kSniffBytes = 4096;

// Why bytes from the start of a file are plainly not text, or an empty string: a NUL byte,
// or more than one byte in ten that is a control character or not part of UTF-8.
std::string whyNotText(std::string_view start) {
  start = start.substr(0, kSniffBytes);
  if (const size_t nul = start.find('\0'); nul != std::string_view::npos) {
    return "it holds a NUL byte at offset " + std::to_string(nul) + ": binary content";
  }
  if (const size_t odd = binaryBytes(start); odd * 10 > start.size()) {
    return std::to_string(odd) + " of its first " + std::to_string(start.size()) +
           " bytes are neither printable text nor UTF-8: binary content";
  }
  return "";
}

// What a failed load's line holds, in words.
std::string loadReason(const lviLoadFailure &failure) {
  const std::string detail = forPeople(failure.detail);
  switch (failure.reason) {
  case LVI_LOAD_CHARACTER:
    return "the character '" + detail + "', which no line may hold (" +
           listedCharacters(LVI_TAMPER_CHARS) + " are refused)";
  case LVI_LOAD_NO_CLOSE:
    return "\"[\" without \"]\"";
  case LVI_LOAD_SECTION_NAME:
    return "a section name over the limit of " + std::to_string(LVI_MAX_SECTION_NAME) +
           " characters";
  case LVI_LOAD_VERSION:
    return "a version over the limit of " + std::to_string(LVI_MAX_VERSION) + " characters";
  case LVI_LOAD_KEY_NAME:
    return "a key name over the limit of " + std::to_string(LVI_MAX_KEY_NAME) + " characters";
  case LVI_LOAD_EMPTY_KEY_NAME:
    return "a key line without a name before its \"=\"";
  case LVI_LOAD_VALUE:
    return "a value over the limit of " + std::to_string(LVI_MAX_VALUE) + " characters";
  case LVI_LOAD_EMPTY_VALUE:
    return "a key line without a value";
  case LVI_LOAD_SYSTEM_KEY:
    return "the key '" + detail + "' in the system section, which holds only FILENAME and " +
           "NUMSECTION";
  case LVI_LOAD_NO_MEMORY:
    return "no memory for its record";
  default:
    return "a list operation failed";
  }
}

// What the load of a file found that a save would drop or seal, one text a finding ("line 3:
// ..."), in the order of the lines they name; empty when nothing.
std::vector<std::string> describeFindings(const lviLoadFindings &found) {
  std::vector<std::string> out;
  if (found.droppedLines != 0) {
    std::string what = "text with neither \"=\" nor \"[\"";
    if (found.firstDropReason == LVI_DROP_BEFORE_HEADER) {
      what = "a key line before the first section header";
    } else if (found.firstDropReason == LVI_DROP_SYSTEM_AGAIN) {
      what = "a second system section";
    } else if (found.firstDropReason == LVI_DROP_NUL) {
      what = "a NUL byte with text after it";
    }
    std::string text = "line " + std::to_string(found.firstDroppedLine) + ": " + what +
                       ", which the store cannot read";
    if (found.firstDropReason == LVI_DROP_UNREAD_REST) {
      text = "line " + std::to_string(found.firstDroppedLine) +
             ": the load stopped here (a line the decoder refused, or a read error); the rest "
             "of the file was not read";
    }
    // The load counts the lines it dropped but keeps the reason of the first only.
    if (found.droppedLines > 1) {
      text += " (" + std::to_string(found.droppedLines) + " lines it cannot read in all)";
    }
    out.push_back(text);
  }
  if ((found.damage & LVI_DAMAGE_MISSING_SUM) != 0) {
    out.push_back("line " + std::to_string(found.unsummedLine) +
                  ": a section without a sum line, though the file's other sections have one");
  }
  if ((found.damage & LVI_DAMAGE_NO_FINAL_LF) != 0) {
    out.push_back("line " + std::to_string(found.lastLine) +
                  ": the last line ends without a line feed: the file may be cut short");
  }
  if ((found.damage & LVI_DAMAGE_SECTION_COUNT) != 0) {
    const std::string read = std::to_string(found.sectionsRead) + " " +
                             (found.sectionsRead == 1 ? "section was" : "sections were") + " read";
    out.push_back(found.statedSections < 0
                      ? "NUMSECTION is not a whole number, and " + read
                      : "NUMSECTION says " + std::to_string(found.statedSections) + ", but " +
                            read);
  }
  return out;
}

// Standard input handed to the store line by line, as its own read routine hands out a file.
struct InputLines {
  std::string text;
  size_t at = 0;
};

int32_t readInputLine(char *buffer, int32_t size, FILE *, void *userData) {
  auto *input = static_cast<InputLines *>(userData);
  if (size < 2 || input->at >= input->text.size()) {
    return 15;
  }
  const size_t room = static_cast<size_t>(size) - 1;
  size_t end = input->text.find('\n', input->at);
  end = end == std::string::npos ? input->text.size() : end + 1;
  const size_t length = std::min(end - input->at, room);
  std::memcpy(buffer, input->text.data() + input->at, length);
  buffer[length] = '\0';
  input->at += length;
  return 0;
}

int32_t discardLine(const char *, FILE *, void *) {
  return 0;
}

// A library handle with at most one open file; both are released when it goes. Failures are
// printed as "kvxtool: FILE: where: why (ID)".
class Store : NoCopy {
public:
  Store(const std::string &path, const DataOptions &options)
      : path_(path), shownPath_(path == "-" ? "standard input" : forPeople(path)),
        options_(options) {}
  ~Store() {
    if (file_ != nullptr) {
      lviCloseFileNoSave(&file_);
    }
    if (lib_ >= 0) {
      lviFreeLib(&lib_);
    }
  }

  // Opens the file for reading ("-": standard input). kExitOk or the failure's exit status
  // (reported).
  int openForReading() { return open(LVI_MODE_READ, 0u); }

  // Every command that writes opens its file here, holding the file's lock until it is
  // closed so that two processes changing one file cannot lose each other's change.
  int openForWriting(uint32_t mode) { return open(mode, LVI_OPEN_LOCK); }

  // Writes the file back with a sum line in every section and closes it.
  int close(bool fixSums) {
    uint32_t flags = LVI_SAVE_CSUM;
    flags |= options_.codec ? LVI_SAVE_ENCODE : 0u;
    flags |= fixSums ? LVI_SAVE_FIX_CSUM : 0u;
    flags |= options_.force ? LVI_SAVE_DROP_UNREAD : 0u;
    const int32_t status = lviCloseFile(&file_, flags, nullptr);
    if (status == LVI_ERR_NOT_AUTHORIZED || status == LVI_ERR_WRITE) {
      return fail("", systemReason(O_WRONLY, "cannot be written"), status);
    }
    if (status == LVI_ERR_UNREAD_LINES) {
      // The store's own message names the line.
      char line[VMSG_BUF_SIZE] = {};
      lviGetMessage(&lib_, line, sizeof line);
      dropMessages();
      std::fprintf(stderr, "kvxtool: %s: %s\n", shownPath_.c_str(), line);
      return kExitWriteRefused;
    }
    return check(status);
  }

  // The lines the load could not read, and the signs of damage it found (LVI_DAMAGE_* bits),
  // as the findings tell them.
  std::pair<size_t, size_t> findingCounts() const {
    lviLoadFindings found{};
    if (lviGetLoadFindings(file_, &found) != 0) {
      return {0, 0};
    }
    size_t signs = 0;
    for (uint32_t bits = found.damage; bits != 0; bits &= bits - 1) {
      ++signs;
    }
    return {found.droppedLines, signs};
  }

  // What the load found that a save would drop or seal (see describeFindings).
  std::vector<std::string> findings() const {
    lviLoadFindings found{};
    if (lviGetLoadFindings(file_, &found) != 0) {
      return {};
    }
    return describeFindings(found);
  }

  // Prints each finding as "kvxtool: FILE: <prefix><finding>", then, when the first line is
  // not the system header, the advice on --codec and --seed. Content that is plainly not
  // text is told as "not a data file" instead of line by line.
  void printFindings(const std::vector<std::string> &found, const std::string &prefix) const {
    if (const std::string why = whyNotDataFile(); !why.empty()) {
      std::fprintf(stderr, "kvxtool: %s: not a data file: %s\n", shownPath_.c_str(), why.c_str());
      return;
    }
    for (const std::string &finding : found) {
      std::fprintf(stderr, "kvxtool: %s: %s%s\n", shownPath_.c_str(), prefix.c_str(),
                   finding.c_str());
    }
    printCodecAdvice();
  }

  // kExitOk for 0; otherwise prints the failure of the store's status and returns its exit
  // status (exitFor). The messages the store leaves behind (its existence probes leave some)
  // are dropped either way.
  int check(int32_t status, const std::string &where = "", const std::string &why = "") {
    if (status == 0) {
      dropMessages();
      return kExitOk;
    }
    return fail(where, why, status);
  }

  // Prints "kvxtool: FILE: where: why (ID)", with the store's text for status in place of
  // an empty why (storeReason), and returns `exit`, or without it the exit status of status
  // (exitFor).
  int fail(const std::string &where, const std::string &why, int32_t status = 0,
           std::optional<int> exit = std::nullopt) {
    const std::string told = storeMessage(status);
    std::string line = "kvxtool: " + shownPath_ + ":";
    if (!where.empty()) {
      line += " " + where + ":";
    }
    const std::string reason = storeReason(why, status, told);
    if (!reason.empty()) {
      line += " " + reason;
    }
    if (line.back() == ':') {
      line.pop_back();
    }
    // The reasons echo input (a JSON parser's message quotes the bytes it stopped at).
    std::fprintf(stderr, "%s\n", forPeople(line).c_str());
    return exit ? *exit : exitFor(status, writing_);
  }

  // The lines the load dropped, each as "line N: its first characters" (escaped; a line cut
  // there ends in "..."), read from the file as it stands, and a last text for those whose
  // numbers the store did not keep. Empty when nothing was dropped. The store numbers the
  // pieces it reads (up to and including a line feed, at most LVI_READ_BUF_SIZE - 1 bytes);
  // N is the number of the whole line a dropped piece belongs to, as an editor counts it.
  std::vector<std::string> droppedLines() const {
    lviLoadFindings found{};
    if (lviGetLoadFindings(file_, &found) != 0 || found.droppedLines == 0) {
      return {};
    }
    const uint32_t *numbers = nullptr;
    const uint32_t kept = lviDroppedLineNumbers(file_, &numbers);
    std::string text;
    if (inputRead_) {
      text = input_.text;
    } else {
      std::ifstream in(path_, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    constexpr size_t kShown = 60;
    constexpr size_t kPiece = LVI_READ_BUF_SIZE - 1;
    std::vector<std::string> out;
    size_t at = 0;        // where the store's piece number `piece` starts
    size_t lineStart = 0; // where the whole line that piece belongs to starts
    uint32_t piece = 1;
    uint32_t line = 1;
    uint32_t lastListed = 0;
    for (uint32_t i = 0; i < kept; ++i) {
      for (; piece < numbers[i] && at < text.size(); ++piece) {
        const size_t feed = text.find('\n', at);
        at = std::min(feed == std::string::npos ? text.size() : feed + 1, at + kPiece);
        if (text[at - 1] == '\n') {
          ++line;
          lineStart = at;
        }
      }
      if (at >= text.size() && lineStart >= text.size()) {
        break;
      }
      if (line == lastListed) {
        continue; // another piece of a line already listed
      }
      lastListed = line;
      size_t end = text.find('\n', lineStart);
      end = end == std::string::npos ? text.size() : end;
      const std::string_view content = std::string_view(text).substr(lineStart, end - lineStart);
      std::string shown = "line " + std::to_string(line) + ": ";
      appendForPeople(shown, content.substr(0, kShown));
      shown += content.size() > kShown ? "..." : "";
      out.push_back(shown);
    }
    if (found.droppedLines > kept) {
      const size_t more = found.droppedLines - kept;
      out.push_back(std::to_string(more) + " more " + (more == 1 ? "line" : "lines") +
                    " after those, whose numbers were not kept");
    }
    return out;
  }

  // What a reading command tells once it has printed what it read: the load's findings and
  // the sections among `shown` whose stored sum differs from their keys, as warnings on
  // standard error (verify, `listed`, prints them itself and adds only the advice), and when
  // every sum of the file differs, that the seed may be another. kExitDamaged when there is
  // any, otherwise kExitOk.
  int warnDamage(std::span<const lviSectionInfo> shown, bool listed = false) {
    const std::vector<std::string> found = findings();
    std::vector<const lviSectionInfo *> differing;
    for (const lviSectionInfo &section : shown) {
      if (section.storedSum != 0 && section.sumMismatch != 0) {
        differing.push_back(&section);
      }
    }
    if (found.empty() && differing.empty()) {
      return kExitOk;
    }
    std::fflush(stdout); // the warnings follow what was printed
    if (!listed) {
      if (!found.empty()) {
        printFindings(found, "warning: ");
      }
      if (differing.size() == 1) {
        const lviSectionInfo &section = *differing.front();
        std::fprintf(stderr,
                     "kvxtool: %s: warning: %s: its stored sum differs from its keys (stored "
                     "%lld, keys give %lld): edited or damaged since it was written\n",
                     shownPath_.c_str(), sectionLabel(section.name, section.version).c_str(),
                     static_cast<long long>(section.storedSum),
                     static_cast<long long>(section.sum));
      } else if (!differing.empty()) {
        std::fprintf(stderr,
                     "kvxtool: %s: warning: %zu sections have a stored sum that differs from "
                     "their keys: edited or damaged since they were written\n",
                     shownPath_.c_str(), differing.size());
      }
    } else if (!found.empty() && whyNotDataFile().empty()) {
      printCodecAdvice();
    }
    if (!differing.empty()) {
      printSeedAdvice();
    }
    return kExitDamaged;
  }

  // When every section that has a sum has one that differs, the sums were most likely made
  // with another seed than this read's: says so.
  void printSeedAdvice() {
    std::vector<lviSectionInfo> all;
    if (sections(all) != kExitOk) {
      return;
    }
    size_t summed = 0;
    for (const lviSectionInfo &section : all) {
      if (section.storedSum != 0) {
        ++summed;
        if (section.sumMismatch == 0) {
          return;
        }
      }
    }
    if (summed > 0) {
      std::fprintf(stderr, "kvxtool: %s: every section's sum differs: %s\n", shownPath_.c_str(),
                   options_.hasSeed ? "written with another --seed, or without one?"
                                    : "written with a --seed (the sums use its low 32 bits)?");
    }
  }

  // Every section other than the system section, in file order.
  int sections(std::vector<lviSectionInfo> &out) {
    lviSectionInfo info{};
    int32_t status = lviGetFirstSection(file_, &info);
    if (status == LVI_ERR_PARAM || status == LVI_ERR_END) {
      return check(0); // no section at all, or only the system section
    }
    while (status == 0) {
      if (std::strcmp(info.name, LVI_SYSTEM_SECTION) != 0) {
        out.push_back(info);
      }
      status = lviGetNextSection(file_, &info);
    }
    return check(status == LVI_ERR_END ? 0 : status);
  }

  // Finds the section of that name: of the requested version, or the first of the name.
  // Returns kExitOk with `info` filled. When there is no such section, sets `absent` and
  // returns kExitNotFound without a report; any other failure is reported.
  int findSection(const std::string &name, lviSectionInfo &info, bool &absent) {
    absent = false;
    if (options_.version == nullptr) {
      std::vector<lviSectionInfo> all;
      if (int result = sections(all); result != kExitOk) {
        return result;
      }
      for (const lviSectionInfo &section : all) {
        if (name == section.name) {
          info = section;
          return kExitOk;
        }
      }
    }
    const char *version = options_.version != nullptr ? options_.version->c_str() : "";
    int32_t status = lviGetSection(file_, name.c_str(), version, &info);
    absent = status == LVI_ERR_NOT_FOUND;
    dropMessages();
    if (absent || status == 0) {
      return absent ? kExitNotFound : kExitOk;
    }
    std::string why = whyRefused(DataField::sectionName, name);
    if (why.empty()) {
      why = whyRefused(DataField::version, version);
    }
    return check(status, requested(name), why);
  }

  // The section as asked for: "[name]" or "[name version]".
  std::string requested(const std::string &name) const {
    return sectionLabel(name, options_.version != nullptr ? *options_.version : "");
  }

  // Reports a section that is not there.
  int noSection(const std::string &name) {
    return fail(requested(name),
                options_.version != nullptr ? "no section of that name and version"
                                            : "no section of that name",
                LVI_ERR_NOT_FOUND);
  }

  lviFile *file() const { return file_; }
  const std::string &path() const { return path_; }
  int32_t lib() const { return lib_; }
  const std::string &shownPath() const { return shownPath_; }
  const DataOptions &options() const { return options_; }

private:
  int open(uint32_t mode, uint32_t flags) {
    writing_ = mode != LVI_MODE_READ;
    if (path_ == "-" && !inputRead_) {
      input_.text.assign(std::istreambuf_iterator<char>(std::cin), {});
      inputRead_ = true;
    }
    // Text already read (standard input, or a scratch copy's) is handed to the store line
    // by line.
    const bool fromInput = inputRead_;
    // A seed given with the codec seeds the codec and the sums alike; the store takes a
    // handle's seed only with a codec named by the caller, so the default codec is named then.
    const bool explicitCodec = options_.hasSeed;
    int32_t status = lviInitLib(
        &lib_, options_.seed, fromInput ? LVI_IO_CALLER : LVI_IO_FILE,
        explicitCodec ? lviDefaultEncode : nullptr, explicitCodec ? lviDefaultDecode : nullptr,
        fromInput ? readInputLine : nullptr, fromInput ? discardLine : nullptr);
    if (status != 0) {
      lib_ = -1;
      return fail("", "", status);
    }
    if ((flags & LVI_OPEN_LOCK) != 0) {
      // On a terminal, a wait of more than a second says what it waits for.
      lviSetLockWait(lib_, options_.lockWaitMs, kLockNoticeMs,
                     isatty(STDERR_FILENO) != 0 ? tellWaiting : nullptr, this);
    }
    flags |= options_.codec ? LVI_OPEN_DECODE : 0u;
    status = lviOpenFile(lib_, path_.c_str(), mode, &file_, flags, fromInput ? &input_ : nullptr);
    if (status == LVI_ERR_NO_FILE) {
      int error = 0;
      const std::string why =
          systemReason(mode == LVI_MODE_READ ? O_RDONLY : O_RDWR, "cannot be opened", &error);
      // A file larger than any data file can be is not a data file: damage for a reader.
      const int exit = error == ENOENT  ? kExitNotFound
                       : writing_       ? kExitWriteRefused
                       : error == EFBIG ? kExitDamaged
                                        : kExitSystem;
      return fail("", why, status, exit);
    }
    if (status == LVI_ERR_TAMPERED) {
      lviLoadFailure failure{};
      lviGetLoadFailure(&lib_, &failure);
      if (const std::string why = whyNotDataFile(); !why.empty()) {
        return fail("", "not a data file: " + why, 0, exitFor(status, writing_));
      }
      const int exit = fail("line " + std::to_string(failure.line), loadReason(failure), status);
      printCodecAdvice();
      return exit;
    }
    return check(status);
  }

  // How long a lock wait goes on before it is told.
  static constexpr int32_t kLockNoticeMs = 1000;

  // Tells, once, that the open waits for the file's lock and for whom.
  static void tellWaiting(int holder, void *userData) {
    const auto *store = static_cast<const Store *>(userData);
    const std::string who = lockHolderText(holder);
    const int32_t waitMs = store->options_.lockWaitMs;
    std::fprintf(stderr,
                 "kvxtool: %s: waiting for its lock, held by %s (at most %d.%d s more; "
                 "--wait SECONDS, --no-wait)\n",
                 store->shownPath_.c_str(), who.c_str(), (waitMs - kLockNoticeMs) / 1000,
                 (waitMs - kLockNoticeMs) % 1000 / 100);
  }

public:
  // Why the file is plainly not a data file, or an empty string: its first line is not the
  // system header (decoded with --codec), and its first bytes are not text (whyNotText).
  std::string whyNotDataFile() const {
    if (firstLineIsSystemHeader()) {
      return "";
    }
    if (path_ == "-") {
      return whyNotText(input_.text);
    }
    std::string start(kSniffBytes, '\0');
    FILE *stream = std::fopen(path_.c_str(), "rb");
    if (stream == nullptr) {
      return "";
    }
    start.resize(std::fread(start.data(), 1, start.size(), stream));
    std::fclose(stream);
    return whyNotText(start);
  }

  // An encoded file read without --codec, or a plain one read with it, shows no system
  // header as its first line: says so.
  void printCodecAdvice() const {
    if (!firstLineIsSystemHeader()) {
      std::fprintf(stderr, "kvxtool: %s: %s\n", shownPath_.c_str(),
                   options_.codec ? "the first line does not decode to the system header: "
                                    "not written with --codec, or with another --seed?"
                                  : "the first line is not the system header: not a data "
                                    "file, or written with --codec?");
    }
  }

private:
  // Whether the first line, decoded when --codec is given, is the system section's header.
  bool firstLineIsSystemHeader() const {
    std::string first;
    if (path_ == "-") {
      first = input_.text.substr(0, input_.text.find('\n'));
    } else if (FILE *stream = std::fopen(path_.c_str(), "rb"); stream != nullptr) {
      char line[LVI_READ_BUF_SIZE] = {};
      if (std::fgets(line, sizeof line, stream) != nullptr) {
        first = line;
      }
      std::fclose(stream);
    }
    if (options_.codec) {
      char decoded[LVI_READ_BUF_SIZE] = {};
      lviDecodeRtn decode = options_.hasSeed ? lviDefaultDecode : nullptr;
      if (decode == nullptr) {
        return true; // the library's own seed is not known here: no advice
      }
      decode(first.c_str(), decoded, static_cast<int32_t>(sizeof decoded), options_.seed, nullptr);
      first = decoded;
    }
    return first.find("[" LVI_SYSTEM_SECTION) != std::string::npos;
  }

  // Why the system refuses to open the file that way, or `otherwise` when it does not; the
  // refusal's errno (0 for none) in *error when given.
  std::string systemReason(int how, const char *otherwise, int *error = nullptr) const {
    const int fd = ::open(path_.c_str(), how | O_NONBLOCK);
    const int refusal = fd >= 0 ? 0 : errno;
    if (error != nullptr) {
      *error = refusal;
    }
    if (fd >= 0) {
      // Opened here, so the store refused it for its size.
      struct stat info {};
      if (error != nullptr && ::fstat(fd, &info) == 0 && info.st_size > LVI_MAX_FILE_SIZE) {
        *error = EFBIG;
      }
      ::close(fd);
      return otherwise;
    }
    return std::strerror(refusal);
  }

  void dropMessages() {
    char line[VMSG_BUF_SIZE];
    while (lib_ >= 0 && lviGetMessage(&lib_, line, sizeof line) == 0) {
    }
  }

  // The store's own message for status among those it left (it says more than the catalogue
  // where it has more to say: why a save was refused, who held a lock), else the catalogue's
  // line; the messages are dropped.
  std::string storeMessage(int32_t status) {
    std::string told = status != 0 ? storeText(status) : std::string();
    char identifier[16];
    std::snprintf(identifier, sizeof identifier, "(LVI%04d)", static_cast<int>(status));
    char line[VMSG_BUF_SIZE];
    while (lib_ >= 0 && lviGetMessage(&lib_, line, sizeof line) == 0) {
      if (status != 0 && std::strstr(line, identifier) != nullptr) {
        told = line;
        while (!told.empty() && told.back() == ' ') {
          told.pop_back();
        }
      }
    }
    return told;
  }

  std::string path_;
  std::string shownPath_;
  DataOptions options_;
  InputLines input_;
  bool inputRead_ = false;
  int32_t lib_ = -1;
  lviFile *file_ = nullptr;
  bool writing_ = false; // opened to be written back

public:
  // Reads the same file (or takes the standard input already read) once more into a model
  // open for update, for changes to be discarded unsaved: the text is handed to the store
  // from memory, so neither the file's lock nor write permission is needed. kExitOk or the
  // failure's exit status (reported).
  int openScratchCopy(const Store &from) {
    if (from.inputRead_) {
      input_.text = from.input_.text;
    } else {
      std::ifstream in(path_, std::ios::binary);
      input_.text.assign(std::istreambuf_iterator<char>(in), {});
      if (in.bad()) {
        return fail("", "cannot be read a second time", 0, kExitSystem);
      }
    }
    inputRead_ = true;
    return open(LVI_MODE_UPDATE, 0u);
  }
};

const char *sumState(const lviSectionInfo &section) {
  if (section.storedSum == 0) {
    return "no sum";
  }
  return section.sumMismatch != 0 ? "sum differs" : "sum matches";
}

const char *plural(size_t count, const char *one, const char *many) {
  return count == 1 ? one : many;
}

// The section's line of show and verify: its label, the state of its sum, and whether it is
// a duplicate, appended to out.
void appendSectionLine(std::string &out, const lviSectionInfo &section, bool duplicate = false) {
  appendSectionLabel(out, section.name, section.version);
  out += "  ";
  out += sumState(section);
  if (section.storedSum != 0 && section.sumMismatch != 0) {
    char sums[64];
    std::snprintf(sums, sizeof sums, " (stored %lld, keys give %lld)",
                  static_cast<long long>(section.storedSum), static_cast<long long>(section.sum));
    out += sums;
  }
  if (duplicate) {
    out += "  duplicate: lookups reach the earlier section of this name and version";
  }
  out += '\n';
}

void printSectionLine(const lviSectionInfo &section) {
  std::string line;
  appendSectionLine(line, section);
  std::fputs(line.c_str(), stdout);
}

// What makes two sections the same for a lookup: name and version, or the name alone for
// "QELDIST", whose lookups match whatever the versions.
struct SectionIdentity {
  std::string_view name;
  std::string_view version;
  bool operator==(const SectionIdentity &) const = default;
};
struct SectionIdentityHash {
  size_t operator()(const SectionIdentity &identity) const {
    const std::hash<std::string_view> hash;
    return hash(identity.name) * 31u + hash(identity.version);
  }
};
SectionIdentity sectionIdentity(const lviSectionInfo &section) {
  const bool anyVersion = std::strcmp(section.name, LVI_ANY_VERSION_SECTION) == 0;
  return {section.name, anyVersion ? std::string_view() : std::string_view(section.version)};
}

// For each section, whether an earlier one has the same name and version: lookups by name
// and version always reach the first of equal sections, so the keys of a later one cannot be
// read.
std::vector<bool> findDuplicates(const std::vector<lviSectionInfo> &all) {
  std::vector<bool> duplicate(all.size(), false);
  // The first section of each identity, in a table of indices into `all` plus one (0 is a
  // free slot) that stays at most half full: no allocation per section.
  size_t slots = 16;
  while (slots < 2 * all.size()) {
    slots *= 2;
  }
  std::vector<uint32_t> first(slots, 0);
  for (size_t i = 0; i < all.size(); ++i) {
    const SectionIdentity identity = sectionIdentity(all[i]);
    size_t at = SectionIdentityHash{}(identity) & (slots - 1);
    for (; first[at] != 0 && !duplicate[i]; at = (at + 1) & (slots - 1)) {
      duplicate[i] = sectionIdentity(all[first[at] - 1]) == identity;
    }
    if (!duplicate[i]) {
      first[at] = static_cast<uint32_t>(i + 1);
    }
  }
  return duplicate;
}

// The keys of a section, as name and value.
using KeyList = std::vector<std::pair<std::string, std::string>>;

// The keys of each duplicate section (by its index in `all`). Lookups by name and version
// reach the first of equal sections, so they are read from a scratch copy of the model in
// which the earlier ones are deleted one by one; the copy is never saved. False when the
// copy cannot be made (the keys then go unshown).
bool duplicateKeys(Store &store, const std::vector<lviSectionInfo> &all,
                   const std::vector<bool> &duplicate, std::vector<KeyList> &out);

// Values can be 2500 characters long; one buffer serves every listing.
char valueBuffer[LVI_MAX_VALUE + 1];

// Calls each(name, value) for every key of the section, in order. The walk takes the count of
// keys the descriptor gives and stops after the last, without the call past it that would
// report the end.
template <typename Each> int forEachKey(Store &store, lviSectionInfo section, Each each) {
  char keyName[LVI_MAX_KEY_NAME + 1];
  int32_t status = 0;
  for (uint32_t k = 0; k < section.numKeys && status == 0; ++k) {
    status = (k == 0 ? lviGetFirstKey : lviGetNextKey)(store.file(), &section, keyName, valueBuffer,
                                                       sizeof valueBuffer);
    if (status == 0) {
      each(keyName, valueBuffer);
    }
  }
  if (status == 0 || status == LVI_ERR_END) {
    return store.check(0);
  }
  return store.check(status, sectionLabel(section.name, section.version));
}

bool duplicateKeys(Store &store, const std::vector<lviSectionInfo> &all,
                   const std::vector<bool> &duplicate, std::vector<KeyList> &out) {
  out.assign(all.size(), KeyList());
  if (std::find(duplicate.begin(), duplicate.end(), true) == duplicate.end()) {
    return true;
  }
  Store scratch(store.path(), store.options());
  if (scratch.openScratchCopy(store) != kExitOk) {
    return false;
  }
  for (size_t i = 0; i < all.size(); ++i) {
    if (!duplicate[i]) {
      continue;
    }
    // The earlier section of this name and version is the first one left: delete it, and
    // lookups reach this one.
    if (lviDeleteSection(scratch.file(), all[i].name, all[i].version) != 0) {
      scratch.check(0);
      return false;
    }
    KeyList &keys = out[i];
    if (forEachKey(scratch, all[i], [&keys](const char *name, const char *value) {
          keys.emplace_back(name, value);
        }) != kExitOk) {
      return false;
    }
  }
  scratch.check(0);
  return true;
}

json sectionJson(const lviSectionInfo &section) {
  json out = json::object();
  putText(out, "name", section.name);
  putText(out, "version", section.version);
  out["sum_state"] = section.storedSum == 0     ? "none"
                     : section.sumMismatch != 0 ? "differs"
                                                : "matches";
  out["stored_sum"] = section.storedSum == 0 ? json(nullptr) : json(section.storedSum);
  out["computed_sum"] = section.sum;
  out["num_keys"] = section.numKeys;
  return out;
}

// The whole file as one JSON document (show --json and export); its sections in `all`.
int documentJson(Store &store, json &document, std::vector<lviSectionInfo> &all) {
  if (int result = store.sections(all); result != kExitOk) {
    return result;
  }
  const std::vector<bool> duplicate = findDuplicates(all);
  std::vector<KeyList> duplicates;
  const bool duplicatesRead = duplicateKeys(store, all, duplicate, duplicates);
  document["sections"] = json::array();
  for (size_t i = 0; i < all.size(); ++i) {
    json section = sectionJson(all[i]);
    section["duplicate"] = static_cast<bool>(duplicate[i]);
    section["keys"] = json::array();
    if (duplicate[i] && duplicatesRead) {
      for (const auto &[name, value] : duplicates[i]) {
        json key = json::object();
        putText(key, "name", name);
        putText(key, "value", value);
        section["keys"].push_back(std::move(key));
      }
    } else if (!duplicate[i]) {
      int result = forEachKey(store, all[i], [&section](const char *name, const char *value) {
        json key = json::object();
        putText(key, "name", name);
        putText(key, "value", value);
        section["keys"].push_back(std::move(key));
      });
      if (result != kExitOk) {
        return result;
      }
    }
    document["sections"].push_back(std::move(section));
  }
  return kExitOk;
}

void printJson(const json &document) {
  std::printf("%s\n", document.dump(2).c_str());
}

// The operands after FILE.
using Operands = std::span<const std::string>;

int dataNew(Store &store, Operands) {
  const std::string &path = store.path();
  // The store's create mode empties an existing file; refuse to touch one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0) {
    return store.fail("", std::strerror(errno), 0, kExitWriteRefused);
  }
  ::close(fd);
  int result = store.openForWriting(LVI_MODE_CREATE);
  if (result == kExitOk) {
    result = store.close(false);
  }
  if (result != kExitOk) {
    ::unlink(path.c_str());
  }
  return result;
}

// Text gathered for an output stream and written in one piece. Unlike a string that is
// resized, it fills no byte it is about to overwrite.
class OutputLines {
public:
  // Room for `length` more bytes, which count once commit(length) is called.
  char *room(size_t length) {
    if (length > capacity_ - used_) {
      grow(used_ + length);
    }
    return data_.get() + used_;
  }
  void commit(size_t length) { used_ += length; }
  void append(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    commit(text.size());
  }
  void write(FILE *stream) {
    std::fwrite(data_.get(), 1, used_, stream);
    used_ = 0;
  }

private:
  void grow(size_t wanted) {
    const size_t capacity = std::max({wanted, 2 * capacity_, size_t{1} << 16});
    auto data = std::make_unique<char[]>(capacity);
    if (used_ > 0) {
      std::memcpy(data.get(), data_.get(), used_);
    }
    data_ = std::move(data);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  size_t used_ = 0;
  size_t capacity_ = 0;
};

// Prints every section and its keys; the sections in `all`.
int showSections(Store &store, std::vector<lviSectionInfo> &all) {
  if (store.options().json) {
    json document = json::object();
    putText(document, "file", store.shownPath());
    if (int result = documentJson(store, document, all); result != kExitOk) {
      return result;
    }
    printJson(document);
    return kExitOk;
  }
  if (int result = store.sections(all); result != kExitOk) {
    return result;
  }
  std::printf("%s: %zu %s\n", store.shownPath().c_str(), all.size(),
              plural(all.size(), "section", "sections"));
  const std::vector<bool> duplicate = findDuplicates(all);
  std::vector<KeyList> duplicates;
  const bool duplicatesRead = duplicateKeys(store, all, duplicate, duplicates);
  // A section's line and its key lines, built without printf and written at once.
  OutputLines lines;
  std::string text; // a line that needs more than copies
  auto printKey = [&lines, &text](const char *name, const char *value) {
    const size_t nameLength = std::strlen(name);
    const size_t valueLength = std::strlen(value);
    // The line goes in whole, then its text between the indent and the LF is tested once:
    // printable ASCII shows as it is, anything else is written again escaped.
    const size_t length = nameLength + valueLength + 6;
    char *p = lines.room(length);
    std::memcpy(p, "  ", 2);
    kvxrt::moveSmall(p + 2, name, nameLength);
    std::memcpy(p + 2 + nameLength, " = ", 3);
    kvxrt::moveSmall(p + 5 + nameLength, value, valueLength);
    p[length - 1] = '\n';
    if (const size_t shown = nameLength + 3 + valueLength;
        printableLength(std::string_view(p + 2, shown)) == shown) {
      lines.commit(length);
      return;
    }
    text = "  ";
    appendForPeople(text, name);
    text += " = ";
    appendForPeople(text, value);
    text += '\n';
    lines.append(text);
  };
  auto writeLines = [&lines] { lines.write(stdout); };
  // The sections are walked again beside `all`: the store takes a descriptor that names the
  // section it described last for that section, without looking it up by name. Should the two
  // part, the lookups give the same sections.
  lviSectionInfo walked{};
  int32_t walking = lviGetFirstSection(store.file(), &walked);
  for (size_t i = 0; i < all.size(); ++i) {
    while (walking == 0 && std::strcmp(walked.name, LVI_SYSTEM_SECTION) == 0) {
      walking = lviGetNextSection(store.file(), &walked);
    }
    text.clear();
    appendSectionLine(text, all[i], duplicate[i]);
    lines.append(text);
    if (duplicate[i] && duplicatesRead) {
      for (const auto &[name, value] : duplicates[i]) {
        printKey(name.c_str(), value.c_str());
      }
    } else if (duplicate[i]) {
      writeLines();
      std::printf("  (%u %s, not shown: the file could not be read a second time)\n",
                  all[i].numKeys, plural(all[i].numKeys, "key", "keys"));
    } else if (int result = forEachKey(store, all[i], printKey); result != kExitOk) {
      writeLines();
      return result;
    }
    writeLines();
    if (walking == 0 && i + 1 < all.size()) {
      walking = lviGetNextSection(store.file(), &walked);
    }
  }
  return kExitOk;
}

// One field of a list --keys line: a backslash is written twice, and in the section, the
// version and the key name (`name`) the separators "." and "=" are written "\." and "\=";
// then what forPeople escapes is escaped as it does (\xNN, \t, \uNNNN), and that cannot be
// read as an escape of the first kind since every backslash of the text is doubled.
std::string keysField(std::string_view text, bool name) {
  std::string escaped;
  for (const char c : text) {
    if (c == '\\' || (name && (c == '.' || c == '='))) {
      escaped += '\\';
    }
    escaped += c;
  }
  return forPeople(escaped);
}

// list --keys: every key as "SECTION.VERSION.KEY=VALUE", in file order; a section that
// repeats an earlier one's name and version gives its own keys, as show does.
int listKeys(Store &store, const std::string *sectionName, std::vector<lviSectionInfo> &all) {
  if (int result = store.sections(all); result != kExitOk) {
    return result;
  }
  const std::vector<bool> duplicate = findDuplicates(all);
  std::vector<KeyList> duplicates;
  const bool duplicatesRead = duplicateKeys(store, all, duplicate, duplicates);
  bool found = false;
  std::string line;
  for (size_t i = 0; i < all.size(); ++i) {
    if (sectionName != nullptr &&
        (*sectionName != all[i].name ||
         (store.options().version != nullptr && *store.options().version != all[i].version))) {
      continue;
    }
    found = true;
    const std::string prefix =
        keysField(all[i].name, true) + "." + keysField(all[i].version, true) + ".";
    auto printKey = [&](const char *name, const char *value) {
      line = prefix;
      line += keysField(name, true);
      line += '=';
      line += keysField(value, false);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stdout);
    };
    if (duplicate[i]) {
      if (duplicatesRead) {
        for (const auto &[name, value] : duplicates[i]) {
          printKey(name.c_str(), value.c_str());
        }
      }
    } else if (int result = forEachKey(store, all[i], printKey); result != kExitOk) {
      return result;
    }
  }
  if (sectionName != nullptr && !found) {
    return store.noSection(*sectionName);
  }
  return store.warnDamage(all);
}

int dataList(Store &store, Operands operands) {
  const std::string *sectionName = operands.empty() ? nullptr : &operands[0];
  const bool asJson = store.options().json;
  if (store.options().keys) {
    std::vector<lviSectionInfo> all;
    return listKeys(store, sectionName, all);
  }
  json document = json::object();
  putText(document, "file", store.shownPath());
  std::vector<lviSectionInfo> all;        // the sections listed, or the one whose keys are
  std::span<const lviSectionInfo> summed; // what the sums speak for: the keys listed
  if (sectionName == nullptr) {
    if (int result = store.sections(all); result != kExitOk) {
      return result;
    }
    document["sections"] = json::array();
    for (const lviSectionInfo &section : all) {
      if (asJson) {
        json entry = json::object();
        putText(entry, "name", section.name);
        putText(entry, "version", section.version);
        document["sections"].push_back(std::move(entry));
      } else if (section.version[0] == '\0') {
        std::printf("%s\n", forPeople(section.name).c_str());
      } else {
        std::printf("%s %s\n", forPeople(section.name).c_str(), forPeople(section.version).c_str());
      }
    }
  } else {
    lviSectionInfo info{};
    bool absent = false;
    if (int result = store.findSection(*sectionName, info, absent); result != kExitOk) {
      return absent ? store.noSection(*sectionName) : result;
    }
    all.push_back(info);
    summed = all;
    json section = json::object();
    putText(section, "name", info.name);
    putText(section, "version", info.version);
    document["section"] = section;
    document["keys"] = json::array();
    int result = forEachKey(store, info, [&](const char *name, const char *) {
      if (asJson) {
        json key = json::object();
        putText(key, "name", name);
        document["keys"].push_back(std::move(key));
      } else {
        std::printf("%s\n", forPeople(name).c_str());
      }
    });
    if (result != kExitOk) {
      return result;
    }
  }
  if (asJson) {
    printJson(document);
  }
  return store.warnDamage(summed);
}

int verifySums(Store &store) {
  std::vector<lviSectionInfo> all;
  if (int result = store.sections(all); result != kExitOk) {
    return result;
  }
  size_t differ = 0;
  size_t unsummed = 0;
  json differing = json::array();
  for (const lviSectionInfo &section : all) {
    if (section.storedSum == 0) {
      ++unsummed;
    } else if (section.sumMismatch != 0) {
      ++differ;
      if (store.options().json) {
        differing.push_back(sectionJson(section));
      } else {
        printSectionLine(section);
      }
    }
  }
  std::vector<std::string> findings = store.findings();
  bool notDataFile = false;
  if (!findings.empty()) {
    if (const std::string why = store.whyNotDataFile(); !why.empty()) {
      findings = {"not a data file: " + why};
      notDataFile = true;
    }
  }
  if (store.options().json) {
    json document = json::object();
    putText(document, "file", store.shownPath());
    document["sections"] = all.size();
    document["without_sum"] = unsummed;
    document["sum_differs"] = differ;
    document["differing"] = differing;
    document["findings"] = findings;
    printJson(document);
  } else {
    for (const std::string &finding : findings) {
      std::printf("%s\n", finding.c_str());
    }
    std::printf("%s: %zu %s, %zu without sum, %zu whose sum differs", store.shownPath().c_str(),
                all.size(), plural(all.size(), "section", "sections"), unsummed, differ);
    // The counts are those the findings above tell: a finding on unreadable lines names
    // how many there are.
    if (notDataFile) {
      std::printf(", not a data file");
    } else if (!findings.empty()) {
      const auto [unread, signs] = store.findingCounts();
      if (unread > 0) {
        std::printf(", %zu %s it cannot read", unread, plural(unread, "line", "lines"));
      }
      if (signs > 0) {
        std::printf(", %zu %s of damage", signs, plural(signs, "sign", "signs"));
      }
    }
    std::printf("\n");
  }
  return store.warnDamage(all, true);
}

// show says what the load found besides the sections, and which sums differ (as warnings).
int dataShow(Store &store, Operands) {
  std::vector<lviSectionInfo> all;
  const int result = showSections(store, all);
  return result == kExitOk ? store.warnDamage(all) : result;
}

// verify lists the findings itself; where there are some, the advice on --codec and --seed
// follows.
int dataVerify(Store &store, Operands) {
  return verifySums(store);
}

int dataFixSums(Store &store, Operands) {
  std::vector<lviSectionInfo> all;
  if (int result = store.sections(all); result != kExitOk) {
    return result;
  }
  if (int result = store.close(true); result != kExitOk) {
    return result;
  }
  for (const lviSectionInfo &section : all) {
    if (section.storedSum == 0 || section.sumMismatch != 0) {
      std::printf("%s  sum %s\n", sectionLabel(section.name, section.version).c_str(),
                  section.storedSum == 0 ? "added" : "fixed");
    }
  }
  return kExitOk;
}

int dataGet(Store &store, Operands operands) {
  const std::string &section = operands[0];
  const std::string &key = operands[1];
  lviSectionInfo info{};
  bool absent = false;
  if (int result = store.findSection(section, info, absent); result != kExitOk) {
    return absent ? store.noSection(section) : result;
  }
  const std::string where = sectionLabel(info.name, info.version) + " " + forPeople(key);
  int32_t status =
      lviGetKeyValue(store.file(), &info, key.c_str(), sizeof valueBuffer, valueBuffer);
  if (status == LVI_ERR_NOT_FOUND) {
    // The section is there: the store's status 6 is the missing key.
    return store.fail(where, "no key of that name", 7, kExitNotFound);
  }
  if (status == LVI_ERR_PARAM && key == LVI_CSUM_KEY) {
    return store.check(status, where, "CSUM is the name of the sum line, not a key");
  }
  if (int result = store.check(status, where, whyRefused(DataField::keyName, key));
      result != kExitOk) {
    return result;
  }
  if (store.options().json) {
    json document = json::object();
    putText(document, "file", store.shownPath());
    json sectionJson = json::object();
    putText(sectionJson, "name", info.name);
    putText(sectionJson, "version", info.version);
    document["section"] = sectionJson;
    putText(document, "key", key);
    putText(document, "value", valueBuffer);
    printJson(document);
  } else if (store.options().raw) {
    std::fwrite(valueBuffer, 1, std::strlen(valueBuffer), stdout);
    std::fputc('\n', stdout);
  } else {
    std::printf("%s\n", forPeople(valueBuffer).c_str());
  }
  return store.warnDamage(std::span(&info, 1));
}

// The value as the file will give it back: without the whitespace and "=" that start it and
// the whitespace that ends it, with each inner run of whitespace shrunk to its first character.
std::string readBack(const std::string &value) {
  auto white = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t from = 0;
  while (from < value.size() && (white(value[from]) || value[from] == '=')) {
    ++from;
  }
  size_t to = value.size();
  while (to > from && white(value[to - 1])) {
    --to;
  }
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i == from || !white(value[i]) || !white(value[i - 1])) {
      out += value[i];
    }
  }
  return out;
}

// The refusal of a change to the system section, which the store keeps itself.
bool refuseSystemSection(Store &store, const std::string &section) {
  if (section != LVI_SYSTEM_SECTION) {
    return false;
  }
  store.fail(sectionLabel(section, ""),
             "the system section is kept by the store and cannot be written", 0, kExitWriteRefused);
  return true;
}

// Why a key operation was refused, in words, from the texts it was given.
std::string keyReason(int32_t status, const std::string &key, const std::string &value) {
  if (status == LVI_ERR_PARAM && key == LVI_CSUM_KEY) {
    return "CSUM is the name of the sum line, not a key";
  }
  if (status == LVI_ERR_BAD_KEY_NAME) {
    return whyRefused(DataField::keyName, key);
  }
  if (status == LVI_ERR_BAD_VALUE) {
    return whyRefused(DataField::value, value);
  }
  return "";
}

int dataSet(Store &store, Operands operands) {
  const std::string &section = operands[0];
  const std::string &key = operands[1];
  const std::string &value = operands[2];
  lviSectionInfo info{};
  bool absent = false;
  if (int result = store.findSection(section, info, absent); result != kExitOk) {
    if (!absent) {
      return result;
    }
    const std::string *given = store.options().version;
    const std::string version = given != nullptr ? *given : "";
    const int32_t status = lviAddSection(store.file(), section.c_str(), version.c_str(), &info);
    if (status != 0) {
      std::string why = whyRefused(DataField::sectionName, section);
      if (why.empty()) {
        why = whyRefused(DataField::version, version);
      }
      return store.check(status, sectionLabel(section, version), why);
    }
  }
  const std::string where = sectionLabel(info.name, info.version) + " " + forPeople(key);
  int32_t status = lviSetKeyValue(store.file(), &info, key.c_str(), value.c_str());
  if (status == LVI_ERR_NOT_FOUND) {
    status = lviAddKey(store.file(), &info, key.c_str(), value.c_str()); // the key is new
  }
  if (int result = store.check(status, where, keyReason(status, key, value)); result != kExitOk) {
    return result;
  }
  if (const std::string stored = readBack(value); stored != value) {
    std::fprintf(stderr, "kvxtool: %s: %s: warning: the value will read back as \"%s\"\n",
                 store.shownPath().c_str(), where.c_str(), forPeople(stored).c_str());
  }
  return store.close(false);
}

int dataDel(Store &store, Operands operands) {
  const std::string &section = operands[0];
  const std::string *key = operands.size() == 2 ? &operands[1] : nullptr;
  lviSectionInfo info{};
  bool absent = false;
  if (int result = store.findSection(section, info, absent); result != kExitOk) {
    return absent ? store.noSection(section) : result;
  }
  std::string where = sectionLabel(info.name, info.version);
  int32_t status = 0;
  if (key != nullptr) {
    where += " " + forPeople(*key);
    status = lviDeleteKey(store.file(), &info, key->c_str());
    if (status == LVI_ERR_NOT_FOUND) {
      return store.fail(where, "no key of that name", 7, kExitNotFound);
    }
  } else {
    status = lviDeleteSection(store.file(), info.name, info.version);
  }
  if (int result = store.check(status, where, key != nullptr ? keyReason(status, *key, "") : "");
      result != kExitOk) {
    return result;
  }
  return store.close(false);
}

int dataExport(Store &store, Operands) {
  json document = json::object();
  std::vector<lviSectionInfo> all;
  if (int result = documentJson(store, document, all); result != kExitOk) {
    return result;
  }
  printJson(document);
  return store.warnDamage(all);
}

int dataImport(Store &store, Operands) {
  std::vector<std::string> refusals;
  std::vector<std::string> notes;
  const bool accepted =
      importJson(store.file(), store.lib(), std::cin, kImportLimit, refusals, &notes);
  for (const std::string &note : notes) {
    std::fprintf(stderr, "kvxtool: %s: %s\n", store.shownPath().c_str(), note.c_str());
  }
  if (!accepted) {
    for (const std::string &refusal : refusals) {
      store.fail("", refusal, 0, kExitWriteRefused);
    }
    return store.fail("",
                      "nothing imported: " + std::to_string(refusals.size()) + " " +
                          plural(refusals.size(), "refusal", "refusals"),
                      0, kExitWriteRefused);
  }
  return store.close(false);
}

// Decimal digits, or 0x and hexadecimal digits, for a value of 0 to 2^64-1; nothing else.
bool parseSeed(const std::string &text, uint64_t &seed) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
                            std::string::npos) {
    return false;
  }
  errno = 0;
  char *end = nullptr;
  const unsigned long long value = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
  if (errno != 0 || *end != '\0') {
    return false;
  }
  seed = value;
  return true;
}

// A file that set or import made because it was missing: removed again unless kept, and
// only while it is still the empty file that was made.
class NewFile : NoCopy {
public:
  ~NewFile() {
    struct stat now {};
    if (!path_.empty() && stat(path_.c_str(), &now) == 0 && now.st_dev == made_.st_dev &&
        now.st_ino == made_.st_ino && now.st_size == 0) {
      ::unlink(path_.c_str());
    }
  }

  // Makes path when nothing stands under the name. False, with errno, when it cannot be made.
  bool makeIfMissing(const std::string &path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 || errno != ENOENT) {
      return true; // the open says what is wrong with anything that stands there
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      return errno == EEXIST; // made by another process meanwhile
    }
    const bool known = fstat(fd, &made_) == 0;
    ::close(fd);
    if (known) {
      path_ = path;
    }
    return true;
  }

  void keep() { path_.clear(); }

private:
  std::string path_;
  struct stat made_ {};
};

// How a data action opens FILE.
enum class Access {
  create,         // made empty; refused when something stands under the name
  read,           // read; "-" reads standard input
  update,         // read and written back, under the file's lock
  updateOrCreate, // the same, made first when missing and removed again when the action fails
};

// What a data action reads from the command line, how it opens FILE, and what it does then
// (its options are in the command table).
struct DataAction {
  size_t minOperands; // after FILE
  size_t maxOperands;
  Access access;
  int (*run)(Store &store, Operands operands);
  bool takesValue = false; // the last operand is a VALUE, "-" or --value-file PATH
};

// The most a value read from standard input or --value-file may be: more than the store
// accepts, so that a longer one up to it meets the store's own refusal.
constexpr size_t kMaxValueRead = 8192;

// Reads the value of VALUE "-" (standard input) or --value-file PATH: the bytes as they
// stand, without one line feed that ends them. False, with the failure printed and its exit
// status in `status`, when it cannot be read.
bool readValue(const Command &command, const std::string *valueFile, std::string &value,
               int &status) {
  FILE *in = stdin;
  if (valueFile != nullptr) {
    in = std::fopen(valueFile->c_str(), "rb");
    if (in == nullptr) {
      const int error = errno;
      status = error == ENOENT ? kExitNotFound : kExitSystem;
      failure(command, forPeople(*valueFile) + ": " + std::strerror(error), status);
      return false;
    }
  }
  value.assign(kMaxValueRead + 1, '\0');
  const size_t got = std::fread(value.data(), 1, value.size(), in);
  const bool failed = std::ferror(in) != 0;
  const int error = errno;
  if (in != stdin) {
    std::fclose(in);
  }
  if (failed) {
    status = kExitSystem;
    failure(command,
            (valueFile != nullptr ? forPeople(*valueFile) : std::string("standard input")) + ": " +
                std::strerror(error),
            status);
    return false;
  }
  if (got > kMaxValueRead) {
    status = kExitWriteRefused;
    failure(command,
            (valueFile != nullptr ? forPeople(*valueFile) : std::string("standard input")) +
                ": the value is over " + std::to_string(kMaxValueRead) +
                " bytes long, over the limit of " + std::to_string(LVI_MAX_VALUE) + " characters",
            status);
    return false;
  }
  value.resize(got);
  if (!value.empty() && value.back() == '\n') {
    value.pop_back();
  }
  return true;
}

// Runs a data action: checks FILE, the operands and --seed, opens FILE as the action needs
// and runs it. A writing action refuses a file whose load dropped lines or found damage
// unless --force is given.
int runDataAction(const DataAction &action, const Command &command, const Arguments &args) {
  if (args.positional.size() < 2 || args.positional[1].empty()) {
    return usageError(command, "no file given");
  }
  Operands operands = Operands(args.positional).subspan(2);
  const std::string *valueFile = args.value("value-file");
  // --value-file stands for the VALUE operand.
  const size_t valueGiven = valueFile != nullptr ? 1 : 0;
  if (operands.size() + valueGiven < action.minOperands ||
      operands.size() + valueGiven > action.maxOperands) {
    return usageError(command, valueFile != nullptr && operands.size() == action.maxOperands
                                   ? "give VALUE or --value-file, not both"
                                   : "wrong number of arguments for '" + args.positional[0] + "'");
  }
  const std::string &path = args.positional[1];
  const bool writes = action.access != Access::read;
  if (path == "-" && writes) {
    return usageError(command, "'-' (standard input) is read by show, list, get, verify and "
                               "export");
  }
  DataOptions options;
  options.codec = args.has("codec");
  options.json = args.has("json");
  options.raw = args.has("raw");
  options.force = args.has("force");
  options.keys = args.has("keys");
  if (options.keys && options.json) {
    return usageError(command, "--keys and --json: give one");
  }
  options.version = args.value("section-version");
  if (const std::string *seed = args.value("seed"); seed != nullptr) {
    if (!parseSeed(*seed, options.seed)) {
      return usageError(command, "--seed needs a whole number from 0 to 2^64-1 (decimal, or "
                                 "hexadecimal after 0x)");
    }
    options.hasSeed = true;
  }
  if (!lockWait(command, args, LVI_LOCK_WAIT_MS, options.lockWaitMs)) {
    return kExitUsage;
  }
  // A value read from standard input or a file is read before FILE is opened or made.
  std::vector<std::string> withValue;
  if (action.takesValue && (valueFile != nullptr || operands.back() == "-")) {
    withValue.assign(operands.begin(), operands.begin() + (action.maxOperands - 1));
    withValue.emplace_back();
    if (int status = kExitOk; !readValue(command, valueFile, withValue.back(), status)) {
      return status;
    }
    operands = withValue;
  }

  Store store(path, options);
  if (path != "-") {
    if (path.size() > kMaxPath) {
      return store.fail("",
                        "the name is " + std::to_string(path.size()) +
                            " characters long, over the limit of " + std::to_string(kMaxPath),
                        0, kExitUsage);
    }
    // The store reads a directory as an empty file: refuse what is not a regular file.
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      return store.fail("", S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file",
                        LVI_ERR_NO_FILE, writes ? kExitWriteRefused : kExitDamaged);
    }
  }
  if (action.access == Access::create) {
    return action.run(store, operands);
  }
  // The first operand of a writing action is the section it changes.
  if (writes && !operands.empty() && refuseSystemSection(store, operands[0])) {
    return kExitWriteRefused;
  }
  // set and import make the file they are given, as new does, and remove it again when
  // they fail.
  NewFile created;
  if (action.access == Access::updateOrCreate && !created.makeIfMissing(path)) {
    return store.fail("", std::strerror(errno), 0, kExitWriteRefused);
  }
  if (int result = writes ? store.openForWriting(LVI_MODE_UPDATE) : store.openForReading();
      result != kExitOk) {
    return result;
  }
  if (writes && !store.options().force) {
    if (const std::vector<std::string> findings = store.findings(); !findings.empty()) {
      store.printFindings(findings, "");
      return store.fail("",
                        "not written, since writing would drop what the store cannot read or "
                        "seal the damage under fresh sums (--force writes it anyway)",
                        0, kExitWriteRefused);
    }
  }
  // What --force drops is told once it is written, so that it can be taken from a copy.
  const std::vector<std::string> dropped =
      writes && store.options().force ? store.droppedLines() : std::vector<std::string>();
  const int result = action.run(store, operands);
  if (result == kExitOk) {
    created.keep();
    for (const std::string &line : dropped) {
      std::fprintf(stderr, "kvxtool: %s: dropped %s\n", store.shownPath().c_str(), line.c_str());
    }
  }
  // What a damaged file lacks may be what its damage took: the damage is told, and is the
  // status.
  if (result == kExitNotFound && !writes) {
    if (const int damaged = store.warnDamage({}); damaged != kExitOk) {
      return damaged;
    }
  }
  return result;
}

// The handler of the action that `action` describes.
template <const DataAction &action> int handler(const Command &command, const Arguments &args) {
  return runDataAction(action, command, args);
}

constexpr DataAction kNewFile = {0, 0, Access::create, dataNew};
constexpr DataAction kShowFile = {0, 0, Access::read, dataShow};
constexpr DataAction kListFile = {0, 1, Access::read, dataList};
constexpr DataAction kGetKey = {2, 2, Access::read, dataGet};
constexpr DataAction kSetKey = {3, 3, Access::updateOrCreate, dataSet, true};
constexpr DataAction kDelKey = {1, 2, Access::update, dataDel};
constexpr DataAction kVerifyFile = {0, 0, Access::read, dataVerify};
constexpr DataAction kFixSums = {0, 0, Access::update, dataFixSums};
constexpr DataAction kExportFile = {0, 0, Access::read, dataExport};
constexpr DataAction kImportFile = {0, 0, Access::updateOrCreate, dataImport};

// The handlers that the action table names.
constexpr Handler kNewFileHandler = handler<kNewFile>;
constexpr Handler kShowFileHandler = handler<kShowFile>;
constexpr Handler kListFileHandler = handler<kListFile>;
constexpr Handler kGetKeyHandler = handler<kGetKey>;
constexpr Handler kSetKeyHandler = handler<kSetKey>;
constexpr Handler kDelKeyHandler = handler<kDelKey>;
constexpr Handler kVerifyFileHandler = handler<kVerifyFile>;
constexpr Handler kFixSumsHandler = handler<kFixSums>;
constexpr Handler kExportFileHandler = handler<kExportFile>;
constexpr Handler kImportFileHandler = handler<kImportFile>;

} // namespace

namespace {

constexpr OptionDef kDataOptions[] = {
    {"section-version", "", "V",
     "the section's version; without it the first section of that name is used,\n"
     "whatever its version, and set creates one with an empty version",
     nullptr, nullptr},
    {"version", "", "V",
     "the same as --section-version V when a value follows; --version alone (last,\n"
     "or before another option) prints the tool's version",
     "section-version", nullptr},
    {"seed", "", "N",
     "seed of the integrity sums, and with --codec of the codec too: a whole number\n"
     "from 0 to 2^64-1, decimal or hexadecimal after 0x. The sums use its low 32\n"
     "bits, so seeds that agree there give the same sums. Without it the library's\n"
     "default seed serves both",
     nullptr, nullptr},
    {"codec", "", nullptr, "the file's lines are encoded with the library's default codec", nullptr,
     nullptr},
    {"json", "", nullptr,
     "print one JSON document instead (the bytes exactly; kvxtool data --help gives\n"
     "its form)",
     nullptr, nullptr},
    {"raw", "", nullptr, "print the value as stored, byte for byte, then a line feed (no escaping)",
     nullptr, nullptr},
    {"force", "", nullptr,
     "write FILE even so: the lines the store cannot read are dropped (and listed on\n"
     "standard error) and damage gets fresh sums",
     nullptr, nullptr},
    {"keys", "", nullptr,
     "list every key, one a line, as SECTION.VERSION.KEY=VALUE (the help notes of\n"
     "kvxtool data --help tell the escaping)",
     nullptr, nullptr},
    {"value-file", "", "PATH",
     "read the value from the file PATH, as VALUE - reads it from standard input\n"
     "(one line feed that ends it is dropped)",
     nullptr, nullptr},
    kWaitOption,
    kNoWaitOption,
};

constexpr const char *kDataNew[] = {"seed", "codec", "wait", "no-wait"};
constexpr const char *kDataRead[] = {"json", "seed", "codec"};
constexpr const char *kDataList[] = {"section-version", "version", "keys", "json", "seed", "codec"};
constexpr const char *kDataGet[] = {"section-version", "version", "json", "raw", "seed", "codec"};
constexpr const char *kDataWrite[] = {"section-version", "version", "force",  "seed",
                                      "codec",           "wait",    "no-wait"};
constexpr const char *kDataSet[] = {"section-version", "version", "value-file", "force", "seed",
                                    "codec",           "wait",    "no-wait"};
constexpr const char *kDataPlain[] = {"seed", "codec"};
constexpr const char *kDataRewrite[] = {"force", "seed", "codec", "wait", "no-wait"};

constexpr ActionDef kDataActions[] = {
    {"new", "FILE", "create FILE holding no section (refused when FILE exists)", kDataNew,
     "kvxtool data new app.dat", kNewFileHandler},
    {"show", "FILE",
     "print every section with its sum state (no sum, sum matches, sum differs) and\n"
     "its keys; a section with the same name and version as an earlier one is marked\n"
     "\"duplicate\" (lookups reach the earlier one only)",
     kDataRead, "kvxtool data show app.dat", kShowFileHandler},
    {"list", "FILE [SECTION]",
     "print the sections (name and version), or the key names of SECTION, one a line;\n"
     "with --keys every key of FILE (or of the sections named SECTION) with its\n"
     "section and value, one a line, as SECTION.VERSION.KEY=VALUE",
     kDataList, "kvxtool data list app.dat Main\nkvxtool data list app.dat --keys",
     kListFileHandler},
    {"get", "FILE SECTION KEY",
     "print the value of KEY; control characters and bytes that are not UTF-8 are\n"
     "escaped (\\xNN, \\t) unless --raw or --json is given",
     kDataGet, "kvxtool data get app.dat Main Color --raw", kGetKeyHandler},
    {"set", "FILE SECTION KEY VALUE|--value-file PATH",
     "set KEY to VALUE, adding the section and the key when absent. VALUE - reads the\n"
     "value from standard input, and --value-file PATH from a file, so that it need\n"
     "not stand on the command line: the bytes as they stand, without one line feed\n"
     "that ends them (a value of \"-\" itself is set from a file). A line feed left\n"
     "inside is refused by the store, as on the command line (exit 5)",
     kDataSet,
     "kvxtool data set app.dat Main Color blue --section-version 2\n"
     "printf '%s\\n' \"$token\" | kvxtool data set app.dat Main Token -",
     kSetKeyHandler},
    {"del", "FILE SECTION [KEY]", "delete KEY, or the whole section when no KEY is given",
     kDataWrite, "kvxtool data del app.dat Main Color", kDelKeyHandler},
    {"verify", "FILE",
     "list the sections whose stored sum differs from their keys, and the lines the\n"
     "store cannot read or signs that FILE was cut short or edited; exit 3 when there\n"
     "is one",
     kDataRead, "kvxtool data verify app.dat", kVerifyFileHandler},
    {"fix-sums", "FILE", "rewrite every section's sum from its keys", kDataRewrite,
     "kvxtool data fix-sums app.dat", kFixSumsHandler},
    {"export", "FILE", "print the whole file as JSON (the document of show --json)", kDataPlain,
     "kvxtool data export app.dat > app.json", kExportFileHandler},
    {"import", "FILE < JSON",
     "read such a JSON document from standard input and set every key of it, adding\n"
     "sections and keys as needed; FILE is written only when every section and key\n"
     "is accepted, otherwise the refusals are listed and FILE is left as it was. The\n"
     "document is read as it arrives (at most 256 MiB)",
     kDataRewrite, "kvxtool data import copy.dat < app.json", kImportFileHandler},
};

constexpr const char *kDataNotes =
    "set, del, fix-sums and import write the file back with a sum line in every\n"
    "section; a section whose stored sum differs keeps that sum (and so stays\n"
    "detectable) until fix-sums. The system section S-y-S-t-E-m is kept by the store\n"
    "and cannot be written. FILE - reads standard input (show, list, get, verify,\n"
    "export).\n"
    "set and import create FILE when it does not exist. They, del and fix-sums refuse a\n"
    "FILE holding lines the store cannot read (text without \"=\" or \"[\", keys before\n"
    "the first section, text after a NUL byte) or showing damage (a last line without\n"
    "line feed, a section count that disagrees, a section missing its sum line):\n"
    "writing it would drop those lines or seal the damage under fresh sums (--force\n"
    "writes it anyway; the lines it drops are listed on standard error, by line number\n"
    "and first characters, to be recovered from a copy). Such a refusal exits 5.\n"
    "show, list, get, verify and export print what they read, then name on standard\n"
    "error what the load found and each section whose stored sum differs among those\n"
    "whose keys they print, and exit 3; when every sum differs, the seed is likely\n"
    "another (--seed). Content that is plainly not text (a NUL byte, many bytes neither\n"
    "printable nor UTF-8) is told as not a data file.\n"
    "The writing commands take the file's lock and wait at most 10 seconds while\n"
    "another process holds it (--wait SECONDS, --no-wait); on a terminal, a wait of\n"
    "more than a second says for whom. A wait that runs out names the holder and exits\n"
    "4.\n"
    "\n"
    "Limits and refused characters (the store's own):\n"
    "  section name  1 to 71 characters; no blank, tab or any of = [ ] < > # @ ?\n"
    "  version       0 to 20 characters; no blank, tab or any of ] < > # @ ?\n"
    "  key name      1 to 60 characters; no blank, tab or any of = [ < > # @ ?;\n"
    "                not CSUM (the name of the sum line)\n"
    "  value         1 to 2500 characters, not only blanks; no line break, carriage\n"
    "                return or any of [ < > # @ ?\n"
    "  file          at most 2147483647 bytes; a larger one is refused unread\n"
    "A value that starts or ends with blanks, or holds runs of blanks, reads back\n"
    "with those dropped or shrunk to one (set warns). A value that starts with \"=\" or\n"
    "a tab, ends with a tab, or holds a tab after other whitespace is refused: reading\n"
    "would drop that character, and the section's sum would no longer match.\n"
    "Values are printed with control characters and bytes that are not UTF-8\n"
    "escaped (\\xNN, \\t), and the invisible format characters (bidirectional\n"
    "controls, zero-width spaces and joiners, soft hyphens, tags and the like) and\n"
    "line and paragraph separators as \\uNNNN; --raw gives the bytes as stored,\n"
    "--json gives them exactly.\n"
    "\n"
    "list --keys prints one line a key, in file order: SECTION.VERSION.KEY=VALUE\n"
    "(\"Main.2.Color=blue\"; an empty version gives \"Main..Color=blue\"). In every\n"
    "field a backslash is written \\\\, and in SECTION, VERSION and KEY a \".\" is\n"
    "written \\. and a \"=\" \\=, so that the first unescaped \".\" ends SECTION, the\n"
    "next ends VERSION and the first unescaped \"=\" ends KEY; control characters,\n"
    "bytes that are not UTF-8 and invisible format characters are escaped as values\n"
    "are (\\xNN, \\t, \\uNNNN). A line ends at its line feed: no field holds one.\n"
    "\n"
    "JSON (stable; strings that are not UTF-8 are given with U+FFFD, and a field\n"
    "NAME_hex beside them holds the exact bytes in hexadecimal):\n"
    "  show, export  {\"file\", \"sections\": [{\"name\", \"version\", \"sum_state\":\n"
    "                \"none\"|\"matches\"|\"differs\", \"stored_sum\" (null when none),\n"
    "                \"computed_sum\", \"num_keys\", \"duplicate\" (an earlier section has\n"
    "                the same name and version), \"keys\": [{\"name\", \"value\"}]}]}\n"
    "                with sections and keys in file order (export leaves out \"file\")\n"
    "  list          {\"file\", \"sections\": [{\"name\", \"version\"}]}, or with SECTION\n"
    "                {\"file\", \"section\": {\"name\", \"version\"}, \"keys\": [{\"name\"}]}\n"
    "  get           {\"file\", \"section\": {\"name\", \"version\"}, \"key\", \"value\"}\n"
    "  verify        {\"file\", \"sections\", \"without_sum\", \"sum_differs\",\n"
    "                \"differing\": [sections as in show, without keys], \"findings\":\n"
    "                [texts naming unreadable lines and signs of damage]}\n"
    "  import reads \"sections\" with \"name\", \"version\" and \"keys\" (\"name\", \"value\")\n"
    "  and ignores the rest.\n"
    "\n"
    "Failures are printed as \"kvxtool: FILE: where: why (ID)\"; ID, such as LVI0007,\n"
    "is the store's message, which `kvxtool msg ID` prints. A file that does not load\n"
    "names the line.\n";

} // namespace

constinit const Command kDataCommand = {.name = "data",
                                        .summary = "work on sectioned data files",
                                        .actions = kDataActions,
                                        .options = kDataOptions,
                                        .help = kDataNotes};

} // namespace kvxtool
