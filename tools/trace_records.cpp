// SPDX-License-Identifier: MIT
// kvxtool trace: reading the records that the library's trace writer puts into a trace file
// and its numbered siblings.
#include "trace_records.h"

#include "base/features.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <utility>

#include "base/safe_open.h"
#include "base/wrapper.h"
#include "kvxrt/trace.h"

namespace kvxtool {

namespace {

constexpr std::string_view kProcess = "Process(";
constexpr std::string_view kLine = ", Line : ";
constexpr std::string_view kError = "\tError# : ";

// The operations whose names the library traces, from its operation-name tables.
constexpr std::span<const char *const> kNameTables[] = {MessageArr_trace, MessageArr_vlogutil,
                                                        MessageArr_lmerror};

bool takeNumber(std::string_view &text, uint64_t &value) {
  size_t digits = 0;
  value = 0;
  while (digits < text.size() && digits < 19 &&
         std::isdigit(static_cast<unsigned char>(text[digits])) != 0) {
    value = value * 10 + static_cast<uint64_t>(text[digits] - '0');
    ++digits;
  }
  text.remove_prefix(digits);
  return digits > 0;
}

bool takePrefix(std::string_view &text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) {
    return false;
  }
  text.remove_prefix(prefix.size());
  return true;
}

// A decimal number of the writer's "%d": an optional "-", then digits, within int32_t. A
// number out of that range is not one the writer wrote.
bool takeInt32(std::string_view &text, int32_t &value) {
  const bool negative = takePrefix(text, "-");
  uint64_t magnitude = 0;
  if (!takeNumber(text, magnitude) ||
      magnitude > (negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1)) {
    return false;
  }
  const int64_t wide = static_cast<int64_t>(magnitude);
  value = static_cast<int32_t>(negative ? -wide : wide);
  return true;
}

} // namespace

TraceRecord parseTraceRecord(std::string_view text) {
  TraceRecord record;
  record.message = std::string(text);
  std::string_view rest = text;
  if (!takePrefix(rest, kRecordStart)) {
    return record;
  }
  const size_t process = rest.find(kProcess);
  if (process == std::string_view::npos) {
    return record;
  }
  // The time field is "Mon dd hh:mm:ss " and a colon, or the colon alone.
  std::string_view time = rest.substr(0, process);
  if (time.empty() || time.back() != ':') {
    return record;
  }
  time.remove_suffix(1);
  while (!time.empty() && time.back() == ' ') {
    time.remove_suffix(1);
  }
  rest.remove_prefix(process + kProcess.size());
  uint64_t number = 0;
  if (!takeNumber(rest, number) || !takePrefix(rest, ") :")) {
    return record;
  }
  const size_t lineField = rest.find(kLine);
  if (lineField == std::string_view::npos || lineField >= PTM_TRACE_NAME_FIELD_SIZE) {
    return record;
  }
  record.name = std::string(rest.substr(0, lineField));
  rest.remove_prefix(lineField + kLine.size());
  int32_t line = 0;
  if (!takeInt32(rest, line) || !takePrefix(rest, "\n")) {
    return record;
  }
  record.time = std::string(time);
  record.thread = static_cast<uint32_t>(number);
  record.line = line;
  if (const char *operation = operationOf(record.name); operation != nullptr) {
    record.operation = operation;
  }
  if (takePrefix(rest, kError)) {
    int32_t error = 0;
    if (!takeInt32(rest, error) || !takePrefix(rest, " : ") || rest.size() < 2 ||
        rest.substr(rest.size() - 2) != " \n") {
      record.message = std::string(text);
      return record;
    }
    record.error = true;
    record.errorNumber = error;
    record.errorName = std::string(rest.substr(0, rest.size() - 2));
    record.message.clear();
    record.wellFormed = true;
    return record;
  }
  if (rest.empty() || rest.back() != '\n') {
    record.message = std::string(text);
    return record;
  }
  rest.remove_suffix(1);
  record.message = std::string(rest);
  record.wellFormed = true;
  return record;
}

std::vector<size_t> recordStarts(std::string_view text) {
  std::vector<size_t> starts;
  if (text.substr(0, kRecordStart.size()) == kRecordStart) {
    starts.push_back(0);
  }
  size_t at = 0;
  while ((at = text.find(kRecordStart, at + 1)) != std::string_view::npos) {
    if (text[at - 1] == '\n') {
      starts.push_back(at);
    }
  }
  return starts;
}

std::vector<TracePiece> splitTrace(std::string_view text) {
  std::vector<TracePiece> pieces;
  // Where the open piece began, and of what kind; a record or unparsed text runs up to the
  // next line that starts a record or a note.
  size_t begin = 0;
  PieceKind kind = PieceKind::unparsed;
  auto close = [&](size_t end) {
    if (end > begin) {
      pieces.push_back(TracePiece{kind, begin, end});
    }
  };
  size_t line = 0;
  while (line < text.size()) {
    const size_t newline = text.find('\n', line);
    const size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
    const std::string_view rest = text.substr(line);
    if (rest.substr(0, kRecordStart.size()) == kRecordStart) {
      close(line);
      begin = line;
      kind = PieceKind::record;
    } else if (rest.substr(0, kNoteStart.size()) == kNoteStart) {
      close(line);
      pieces.push_back(TracePiece{PieceKind::note, line, next});
      begin = next;
      kind = PieceKind::unparsed;
    }
    line = next;
  }
  close(text.size());
  return pieces;
}

const char *operationOf(std::string_view field) {
  std::string wanted(field);
  bool masked = wanted.size() == 16;
  for (char &c : wanted) {
    masked = masked && std::isxdigit(static_cast<unsigned char>(c)) != 0;
  }
  if (masked) {
    for (char &c : wanted) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  for (std::span<const char *const> table : kNameTables) {
    for (const char *name : table) {
      char written[PTM_TRACE_NAME_FIELD_SIZE];
      const size_t length = ptmTraceNameField(name, written);
      if (std::string_view(written, length) == wanted) {
        return name;
      }
    }
  }
  return nullptr;
}

std::optional<size_t> RecordStream::next(bool atEnd) {
  const size_t startSize = kRecordStart.size();
  if (!inRecord_) {
    // Look for a record start: at the beginning only after a line feed, else after one.
    size_t at = 0;
    bool found = false;
    while ((at = pending_.find(kRecordStart, at)) != std::string::npos) {
      if (at == 0 ? afterLineFeed_ : pending_[at - 1] == '\n') {
        found = true;
        break;
      }
      ++at;
    }
    if (!found) {
      // Keep only what could still begin a start once more bytes come.
      if (pending_.size() > startSize) {
        afterLineFeed_ = pending_[pending_.size() - startSize - 1] == '\n';
        keepOutside(pending_.size() - startSize);
      }
      return std::nullopt;
    }
    afterLineFeed_ = at == 0 ? afterLineFeed_ : true;
    keepOutside(at);
    inRecord_ = true;
    skipping_ = false;
    skippingLine_ = false;
  }
  size_t at = 1;
  while ((at = pending_.find(kRecordStart, at)) != std::string::npos) {
    if (pending_[at - 1] == '\n') {
      return at;
    }
    ++at;
  }
  if (pending_.size() > kMaxRecordText) {
    skipping_ = true;
    return kMaxRecordText;
  }
  if (atEnd && !pending_.empty()) {
    return pending_.size();
  }
  return std::nullopt;
}

void RecordStream::keepOutside(size_t length) {
  size_t from = 0;
  if (skippingLine_) {
    const size_t lineEnd = pending_.find('\n');
    from = lineEnd == std::string::npos || lineEnd >= length ? length : lineEnd + 1;
    skippingLine_ = from == length && (length == 0 || pending_[length - 1] != '\n');
  }
  if (!skipping_ && from < length) {
    outside_.append(pending_, from, length - from);
  }
  pending_.erase(0, length);
}

void RecordStream::drop(size_t length) {
  afterLineFeed_ = length > 0 && pending_[length - 1] == '\n';
  pending_.erase(0, length);
  // After a record that was cut, its rest is no record: look for the next start.
  inRecord_ = !skipping_;
}

TraceFiles::TraceFiles(TraceFiles &&other) noexcept
    : files(std::move(other.files)), skipped(std::move(other.skipped)),
      error(std::move(other.error)), errorNumber(other.errorNumber) {
  other.files.clear();
}

TraceFiles::~TraceFiles() {
  for (TraceFile &file : files) {
    if (file.fd >= 0) {
      close(file.fd);
    }
  }
}

std::string refusalText(int error) {
  switch (error) {
  case ELOOP:
    return "refused: a symbolic link that another user owns, a link with a second name in a "
           "directory that others may write, or too many links";
  case EPERM:
    return "refused: it belongs to another user, or lies in another user's directory";
  case EINVAL:
    return "not a regular file";
  case EMLINK:
    return "refused: a file with several links in a directory that others may write";
  case EFBIG:
    return "larger than a trace file can grow (the largest size cap is " +
           std::to_string(PTM_TRACE_LOG_MAX_LIMIT) + " bytes)";
  default:
    return std::strerror(error);
  }
}

namespace {

timespec modified(const struct stat &info) {
#if KVXRT_HAVE_STAT_ST_MTIM
  return info.st_mtim;
#elif KVXRT_HAVE_STAT_ST_MTIMESPEC
  return info.st_mtimespec;
#else
  return timespec{info.st_mtime, 0};
#endif
}

// A file the resolver opened for reading, refused (EFBIG) when it is larger than any trace
// file can grow: such a file was not written by the trace writer, and reading it (a sparse
// file costs its maker no disk) would take time without bound. info stays filled.
int refuseOversized(int fd, const struct stat &info) {
  if (fd >= 0 && info.st_size > static_cast<off_t>(PTM_TRACE_LOG_MAX_LIMIT)) {
    close(fd);
    errno = EFBIG;
    return -1;
  }
  return fd;
}

// Opens the entry `name` of a resolved directory for reading (never blocking).
int openEntry(const PtmSafeDir &directory, const char *name, struct stat &info) {
  PtmSafeDir entry;
  entry.fd = directory.fd;
  entry.info = directory.info;
  entry.from = directory.from;
  std::snprintf(entry.leaf, sizeof entry.leaf, "%s", name);
  return refuseOversized(ptmSafeOpenIn(&entry, O_RDONLY, 0, 0, &info), info);
}

} // namespace

int openTraceFileForReading(const std::string &path, struct stat &info, std::string &why) {
  int fd = refuseOversized(ptmSafeOpen(path.c_str(), O_RDONLY, 0, 0, &info), info);
  if (fd < 0) {
    why = refusalText(errno);
  }
  return fd;
}

TraceFiles openTraceFiles(const std::string &path) {
  TraceFiles result;
  PtmSafeDir directory;
  if (ptmSafeResolveParent(path.c_str(), &directory) != 0) {
    result.errorNumber = errno;
    result.error = refusalText(errno);
    return result;
  }
  kvxrt::ScopeExit closeDirectory([&directory] { ptmSafeDirClose(&directory); });

  TraceFile main;
  main.name = path;
  main.fd = openEntry(directory, directory.leaf, main.info);
  const bool mainOversized = main.fd < 0 && errno == EFBIG;
  if (main.fd < 0 && errno != ENOENT && !mainOversized) {
    result.errorNumber = errno;
    result.error = refusalText(errno);
    return result;
  }
  if (mainOversized) {
    // Left out like a sibling: the numbered files may still hold the trace.
    result.skipped.push_back(path + ": " + refusalText(EFBIG));
  }
  const bool mainThere = main.fd >= 0 || mainOversized;
  const uid_t owner = mainThere ? main.info.st_uid : geteuid();
  std::vector<TraceFile> siblings;
  for (int n = 0; n < 100; ++n) {
    // Room for the longest leaf and any int, so that the compiler sees no truncation.
    char name[kPtmSafeNameMax + 16];
    std::snprintf(name, sizeof name, "%s.%02d", directory.leaf, n);
    struct stat seen {};
    if (std::strlen(name) > kPtmSafeNameMax ||
        fstatat(directory.fd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    TraceFile sibling;
    sibling.name = path + (name + std::strlen(directory.leaf));
    sibling.fd = openEntry(directory, name, sibling.info);
    if (sibling.fd < 0) {
      result.skipped.push_back(sibling.name + ": " + refusalText(errno));
      continue;
    }
    if (sibling.info.st_uid != owner) {
      result.skipped.push_back(sibling.name + ": owned by another user than " +
                               (mainThere ? "the trace file" : "you"));
      close(sibling.fd);
      continue;
    }
    siblings.push_back(std::move(sibling));
  }
  // Equal times keep the order of their numbers.
  std::stable_sort(siblings.begin(), siblings.end(), [](const TraceFile &a, const TraceFile &b) {
    const timespec x = modified(a.info);
    const timespec y = modified(b.info);
    return x.tv_sec != y.tv_sec ? x.tv_sec < y.tv_sec : x.tv_nsec < y.tv_nsec;
  });
  result.files = std::move(siblings);
  if (main.fd >= 0) {
    result.files.push_back(std::move(main));
  }
  return result;
}

} // namespace kvxtool
