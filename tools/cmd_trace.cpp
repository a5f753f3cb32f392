// SPDX-License-Identifier: MIT
// kvxtool trace: the records of a trace file and its numbered siblings (show, tail, stat),
// and the masked form of operation names (unmask).
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "kvxrt/trace.h"
#include "kvxtool.h"
#include "text_out.h"
#include "trace_records.h"

namespace kvxtool {

namespace {

using json = nlohmann::ordered_json;

// The name field a trace record shows for `name`.
std::string nameField(const char *name) {
  char field[PTM_TRACE_NAME_FIELD_SIZE];
  size_t length = ptmTraceNameField(name, field);
  return std::string(field, length);
}

bool isMaskedName(const std::string &text) {
  if (text.size() != 16) {
    return false;
  }
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
      return false;
    }
  }
  return true;
}

int unmask(const Command &command, const Arguments &args) {
  if (args.positional.size() < 2) {
    return usageError(command, "no name given");
  }
  int status = kExitOk;
  for (auto arg = std::next(args.positional.begin()); arg != args.positional.end(); ++arg) {
    if (!isMaskedName(*arg)) {
      std::printf("%s  %s\n", forPeople(nameField(arg->c_str())).c_str(), forPeople(*arg).c_str());
    } else if (const char *name = operationOf(*arg); name != nullptr) {
      std::printf("%s  %s\n", nameField(name).c_str(), name);
    } else {
      status = failure(command, *arg + ": not the masked name of a known operation");
    }
  }
  return status;
}

// A record with the file it was read from and its time as a calendar time (-1: unknown).
struct Entry {
  std::string file;
  TraceRecord record;
  time_t when = -1;
};

// The calendar time of a record's "Mon dd hh:mm:ss", in the year that puts it at most a day
// after `reference` (the time its file was last written).
time_t recordTime(const std::string &text, time_t reference) {
  static constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char month[4] = {};
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (std::sscanf(text.c_str(), "%3s %d %d:%d:%d", month, &day, &hour, &minute, &second) != 5) {
    return -1;
  }
  int monthIndex = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::strcmp(month, kMonths[i]) == 0) {
      monthIndex = i;
    }
  }
  if (monthIndex < 0) {
    return -1;
  }
  tm now{};
  localtime_r(&reference, &now);
  for (int yearBack = 0; yearBack < 2; ++yearBack) {
    tm when{};
    when.tm_year = now.tm_year - yearBack;
    when.tm_mon = monthIndex;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    when.tm_isdst = -1;
    time_t result = mktime(&when);
    if (result != static_cast<time_t>(-1) && result <= reference + 86400) {
      return result;
    }
  }
  return -1;
}

// A file of the trace as readTrace read it: which file, and how many bytes of it.
struct FileRead {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  size_t size = 0;
};

// Reads an open file to its end in blocks and hands every record to visit, in bounded memory
// whatever the file's size. The bytes read go to *size. False with `why` on a read error.
template <typename Visit>
bool readRecords(int fd, std::string_view name, time_t written, Visit &&visit, std::string &why,
                 size_t *size = nullptr) {
  RecordStream stream;
  auto emit = [&](std::string_view text) {
    Entry entry;
    entry.file = std::string(name);
    entry.record = parseTraceRecord(text);
    entry.when = recordTime(entry.record.time, written);
    visit(std::move(entry));
  };
  static char buffer[65536];
  size_t total = 0;
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      why = std::strerror(errno);
      return false;
    }
    if (got == 0) {
      break;
    }
    total += static_cast<size_t>(got);
    stream.feed(std::string_view(buffer, static_cast<size_t>(got)), emit);
  }
  stream.finish(emit);
  if (size != nullptr) {
    *size = total;
  }
  return true;
}

// Every record of the trace, oldest first, to visit. False (reported) when there is no file
// at all or one cannot be read; siblings left out are named on standard error.
template <typename Visit>
bool readTrace(const Command &command, const std::string &path, Visit &&visit,
               std::vector<FileRead> *reads = nullptr,
               std::vector<std::pair<std::string, long long>> *sizes = nullptr) {
  TraceFiles trace = openTraceFiles(path);
  if (!trace.error.empty()) {
    failure(command, path + ": " + trace.error);
    return false;
  }
  for (const std::string &skipped : trace.skipped) {
    std::fprintf(stderr, "kvxtool %s: %s: left out\n", command.name, forPeople(skipped).c_str());
  }
  if (trace.files.empty()) {
    failure(command, path + ": no such trace file (nor numbered siblings)");
    return false;
  }
  for (const TraceFile &file : trace.files) {
    std::string why;
    size_t size = 0;
    if (!readRecords(file.fd, file.name, file.info.st_mtime, visit, why, &size)) {
      failure(command, file.name + ": cannot read: " + why);
      return false;
    }
    if (reads != nullptr) {
      reads->push_back(FileRead{file.name, file.info.st_dev, file.info.st_ino, size});
    }
    if (sizes != nullptr) {
      sizes->emplace_back(file.name, static_cast<long long>(file.info.st_size));
    }
  }
  return true;
}

std::string levelOf(const TraceRecord &record) {
  if (!record.wellFormed) {
    return "unparsed";
  }
  return record.error ? "error" : "info";
}

void printIndented(const std::string &text) {
  std::string_view rest = text;
  while (true) {
    const size_t end = rest.find('\n');
    std::printf("    %s\n", forPeople(rest.substr(0, end)).c_str());
    if (end == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(end + 1);
  }
}

void printEntry(const Entry &entry, bool asJson) {
  const TraceRecord &record = entry.record;
  if (asJson) {
    json line = json::object();
    putText(line, "file", entry.file);
    line["level"] = levelOf(record);
    if (record.wellFormed) {
      putText(line, "time", record.time);
      line["thread"] = record.thread;
      putText(line, "name", record.name);
      line["operation"] = record.operation.empty() ? json(nullptr) : json(record.operation);
      line["line"] = record.line;
    }
    if (record.error) {
      line["error_number"] = record.errorNumber;
      putText(line, "error_name", record.errorName);
    } else {
      putText(line, "message", record.message);
    }
    std::printf("%s\n", line.dump().c_str());
    return;
  }
  if (!record.wellFormed) {
    std::printf("(a record not in the trace layout, in %s)\n", forPeople(entry.file).c_str());
    printIndented(record.message);
    return;
  }
  std::string operation = record.operation.empty() ? record.name : record.operation;
  std::printf("%s %-5s thread %u  %s  line %d\n", forPeople(record.time).c_str(),
              levelOf(record).c_str(), record.thread, forPeople(operation).c_str(), record.line);
  if (record.error) {
    std::printf("    error %d: %s\n", record.errorNumber, forPeople(record.errorName).c_str());
  } else {
    printIndented(record.message);
  }
}

// "YYYY-MM-DD[ HH:MM[:SS]]" (also with "T"), or "HH:MM[:SS]" of today, in local time.
bool parseTime(const std::string &text, time_t &out) {
  tm when{};
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  char separator = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &used) == 3 && used == 10) {
    std::string rest = text.substr(10);
    if (!rest.empty()) {
      int more = 0;
      second = 0;
      if (std::sscanf(rest.c_str(), "%c%2d:%2d%n", &separator, &hour, &minute, &more) != 3 ||
          (separator != ' ' && separator != 'T')) {
        return false;
      }
      rest = rest.substr(static_cast<size_t>(more));
      if (!rest.empty() && (std::sscanf(rest.c_str(), ":%2d%n", &second, &more) != 1 ||
                            static_cast<size_t>(more) != rest.size())) {
        return false;
      }
    }
  } else {
    time_t now = time(nullptr);
    tm today{};
    localtime_r(&now, &today);
    year = today.tm_year + 1900;
    month = today.tm_mon + 1;
    day = today.tm_mday;
    int more = 0;
    if (std::sscanf(text.c_str(), "%2d:%2d%n", &hour, &minute, &more) != 2) {
      return false;
    }
    std::string rest = text.substr(static_cast<size_t>(more));
    if (!rest.empty() && (std::sscanf(rest.c_str(), ":%2d%n", &second, &more) != 1 ||
                          static_cast<size_t>(more) != rest.size())) {
      return false;
    }
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 ||
      hour < 0 || minute < 0 || second < 0) {
    return false;
  }
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = second;
  when.tm_isdst = -1;
  out = mktime(&when);
  return out != static_cast<time_t>(-1);
}

struct Filter {
  std::string level; // empty: any
  bool hasThread = false;
  uint32_t thread = 0;
  bool hasSince = false;
  time_t since = 0;
  bool hasUntil = false;
  time_t until = 0;
  std::string grep;

  bool passes(const Entry &entry) const {
    const TraceRecord &record = entry.record;
    if (!level.empty() && levelOf(record) != level) {
      return false;
    }
    if (hasThread && (!record.wellFormed || record.thread != thread)) {
      return false;
    }
    if ((hasSince || hasUntil) && entry.when < 0) {
      return false;
    }
    if ((hasSince && entry.when < since) || (hasUntil && entry.when > until)) {
      return false;
    }
    if (!grep.empty()) {
      std::string text =
          record.name + " " + record.operation + " " + record.message + " " + record.errorName;
      if (text.find(grep) == std::string::npos) {
        return false;
      }
    }
    return true;
  }
};

bool parseWhole(const std::string &text, uint64_t limit, uint64_t &value) {
  if (text.empty() || text.size() > 19 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  value = std::stoull(text);
  return value <= limit;
}

int show(const Command &command, const Arguments &args) {
  if (!allowOnly(command, args, "show", {"level", "pid", "since", "until", "grep", "json"})) {
    return kExitUsage;
  }
  if (args.positional.size() != 2 || args.positional[1].empty()) {
    return usageError(command,
                      args.positional.size() < 2 ? "no file given" : "show takes one trace file");
  }
  Filter filter;
  if (const std::string *level = args.value("level"); level != nullptr) {
    if (*level != "error" && *level != "info") {
      return usageError(command, "--level is error or info");
    }
    filter.level = *level;
  }
  if (const std::string *pid = args.value("pid"); pid != nullptr) {
    uint64_t value = 0;
    if (!parseWhole(*pid, UINT32_MAX, value)) {
      return usageError(command, "--pid needs a whole number");
    }
    filter.hasThread = true;
    filter.thread = static_cast<uint32_t>(value);
  }
  for (const char *name : {"since", "until"}) {
    if (const std::string *text = args.value(name); text != nullptr) {
      time_t when = 0;
      if (!parseTime(*text, when)) {
        return usageError(command, std::string("--") + name +
                                       " takes YYYY-MM-DD[ HH:MM[:SS]] or HH:MM[:SS]");
      }
      (std::strcmp(name, "since") == 0 ? filter.since : filter.until) = when;
      (std::strcmp(name, "since") == 0 ? filter.hasSince : filter.hasUntil) = true;
    }
  }
  if (const std::string *grep = args.value("grep"); grep != nullptr) {
    filter.grep = *grep;
  }
  const bool asJson = args.has("json");
  auto visit = [&](Entry &&entry) {
    if (filter.passes(entry)) {
      printEntry(entry, asJson);
    }
  };
  return readTrace(command, args.positional[1], visit) ? kExitOk : kExitFailed;
}

volatile std::sig_atomic_t followStopRequested = 0;

extern "C" void requestFollowStop(int) {
  followStopRequested = 1;
}

// Follows the trace file through rotations: reads what is appended to the file it has open;
// when the name leads to another file (a rotation moved the old one aside), reads the rest
// of the old one and goes on with the new. A record is shown once the next one starts, or
// once nothing has been added to it for a while.
// Shows the records written after what `reads` (the files readTrace read for the first
// records shown) held, as they arrive, through rotations.
void follow(const std::string &path, bool asJson, const std::vector<FileRead> &reads) {
  struct sigaction action {};
  action.sa_handler = requestFollowStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  FILE *file = nullptr;
  ino_t inode = 0;
  dev_t device = 0;
  std::string pending;
  int idleRounds = 0;
  auto openCurrent = [&]() {
    struct stat info {};
    std::string why;
    const int fd = openTraceFileForReading(path, info, why);
    file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (file == nullptr && fd >= 0) {
      close(fd);
    }
    if (file != nullptr) {
      inode = info.st_ino;
      device = info.st_dev;
    }
  };
  auto flush = [&](bool all) {
    const std::vector<size_t> starts = recordStarts(pending);
    if (starts.empty()) {
      if (all) {
        pending.clear();
      }
      return;
    }
    const size_t shownEnd = all ? starts.size() : starts.size() - 1;
    for (size_t i = 0; i < shownEnd; ++i) {
      const size_t end = i + 1 < starts.size() ? starts[i + 1] : pending.size();
      Entry entry;
      entry.file = path;
      entry.record = parseTraceRecord(std::string_view(pending).substr(starts[i], end - starts[i]));
      printEntry(entry, asJson);
    }
    pending.erase(0, all ? pending.size() : starts.back());
    // Output that can no longer be written (a full disk, a closed descriptor) ends the
    // following; the tool then reports the failed output and exits 1.
    if (!flushOutput()) {
      followStopRequested = 1;
    }
  };
  auto drain = [&]() {
    char buffer[65536];
    size_t got = 0;
    bool any = false;
    while (file != nullptr && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
      pending.append(buffer, got);
      any = true;
      // A record never grows past the bound: a file without record starts is not kept.
      if (pending.size() > kMaxRecordText) {
        flush(true);
      }
    }
    if (file != nullptr) {
      std::clearerr(file);
    }
    return any;
  };
  // Files already shown (the siblings there at the start, and each file followed once it has
  // been rotated away), by device and inode: several rotations between two looks leave
  // siblings that were never the followed file, and their records are shown from them.
  std::set<std::pair<dev_t, ino_t>> consumed;
  for (const FileRead &read : reads) {
    consumed.insert({read.device, read.inode});
  }
  // Shows the records of a file of the trace from byte `from` on.
  auto showFrom = [&](const TraceFile &sibling, off_t from) {
    std::string why;
    if (from > 0 && lseek(sibling.fd, from, SEEK_SET) != from) {
      return;
    }
    readRecords(
        sibling.fd, path, sibling.info.st_mtime,
        [&](Entry &&entry) { printEntry(entry, asJson); }, why);
    if (!flushOutput()) {
      followStopRequested = 1;
    }
  };
  auto showRotatedSiblings = [&]() {
    TraceFiles trace = openTraceFiles(path);
    for (const TraceFile &sibling : trace.files) {
      if (sibling.name != path &&
          consumed.insert({sibling.info.st_dev, sibling.info.st_ino}).second) {
        showFrom(sibling, 0);
      }
    }
  };
  // Start where the records already shown end: in the file read as the trace file, after
  // the bytes read of it, wherever rotations have moved it since.
  const FileRead *shown = !reads.empty() && reads.back().name == path ? &reads.back() : nullptr;
  openCurrent();
  if (shown != nullptr && file != nullptr && inode == shown->inode && device == shown->device) {
    std::fseek(file, static_cast<long>(shown->size), SEEK_SET);
  } else if (shown != nullptr) {
    if (file != nullptr) {
      std::fclose(file);
      file = nullptr;
    }
    TraceFiles trace = openTraceFiles(path);
    for (const TraceFile &sibling : trace.files) {
      if (sibling.name != path && sibling.info.st_dev == shown->device &&
          sibling.info.st_ino == shown->inode &&
          static_cast<size_t>(sibling.info.st_size) > shown->size) {
        showFrom(sibling, static_cast<off_t>(shown->size));
      }
    }
    showRotatedSiblings();
    openCurrent();
  }
  while (followStopRequested == 0) {
    const bool grew = drain();
    struct stat info {};
    const bool moved = stat(path.c_str(), &info) == 0 &&
                       (file == nullptr || info.st_ino != inode || info.st_dev != device);
    if (moved) {
      drain();
      flush(true);
      if (file != nullptr) {
        std::fclose(file);
        consumed.insert({device, inode});
      }
      showRotatedSiblings();
      openCurrent();
      continue;
    }
    if (grew) {
      idleRounds = 0;
      flush(false);
    } else if (++idleRounds == 5 && !pending.empty()) {
      flush(true);
    }
    timespec slice{0, 100 * 1000000L};
    nanosleep(&slice, nullptr);
  }
  drain();
  flush(true);
  if (file != nullptr) {
    std::fclose(file);
  }
}

int tail(const Command &command, const Arguments &args) {
  if (!allowOnly(command, args, "tail", {"lines", "follow", "json"})) {
    return kExitUsage;
  }
  if (args.positional.size() != 2 || args.positional[1].empty()) {
    return usageError(command,
                      args.positional.size() < 2 ? "no file given" : "tail takes one trace file");
  }
  uint64_t count = 10;
  if (const std::string *lines = args.value("lines"); lines != nullptr) {
    if (!parseWhole(*lines, 1000000000, count)) {
      return usageError(command, "-n needs a whole number");
    }
  }
  const std::string &path = args.positional[1];
  // Only the last `count` records are kept while the files are read.
  std::deque<Entry> entries;
  std::vector<FileRead> reads;
  auto visit = [&](Entry &&entry) {
    if (count == 0) {
      return;
    }
    if (entries.size() == count) {
      entries.pop_front();
    }
    entries.push_back(std::move(entry));
  };
  if (!readTrace(command, path, visit, &reads)) {
    return kExitFailed;
  }
  for (const Entry &entry : entries) {
    printEntry(entry, args.has("json"));
  }
  // Nothing is followed when what was shown could not be written.
  if (flushOutput() && args.has("follow")) {
    follow(path, args.has("json"), reads);
  }
  return kExitOk;
}

int statTrace(const Command &command, const Arguments &args) {
  if (!allowOnly(command, args, "stat", {})) {
    return kExitUsage;
  }
  if (args.positional.size() != 2 || args.positional[1].empty()) {
    return usageError(command,
                      args.positional.size() < 2 ? "no file given" : "stat takes one trace file");
  }
  // Counted as the files are read: nothing but the counts and two records is kept.
  std::vector<std::pair<std::string, long long>> sizes;
  std::vector<std::pair<std::string, size_t>> perFile;
  size_t total = 0;
  size_t errors = 0;
  size_t infos = 0;
  size_t unparsed = 0;
  std::optional<Entry> oldest;
  std::optional<Entry> newest;
  auto visit = [&](Entry &&entry) {
    if (perFile.empty() || perFile.back().first != entry.file) {
      perFile.emplace_back(entry.file, 0);
    }
    ++perFile.back().second;
    ++total;
    const std::string level = levelOf(entry.record);
    (level == "error" ? errors : level == "info" ? infos : unparsed) += 1;
    if (entry.when >= 0) {
      if (!oldest || entry.when < oldest->when) {
        oldest = entry;
      }
      if (!newest || entry.when >= newest->when) {
        newest = entry;
      }
    }
  };
  if (!readTrace(command, args.positional[1], visit, nullptr, &sizes)) {
    return kExitFailed;
  }
  const long long cap = ptmGetTraceLogMax();
  for (const auto &[file, size] : sizes) {
    size_t records = 0;
    for (const auto &[name, count] : perFile) {
      records += name == file ? count : 0;
    }
    std::printf("%s  %lld byte%s (%lld%% of the %lld-byte cap), %zu record%s\n",
                forPeople(file).c_str(), size, size == 1 ? "" : "s", cap > 0 ? size * 100 / cap : 0,
                cap, records, records == 1 ? "" : "s");
  }
  std::printf("records: %zu (%zu info, %zu error, %zu not in the trace layout)\n", total, infos,
              errors, unparsed);
  if (oldest) {
    std::printf("oldest: %s\nnewest: %s\n", forPeople(oldest->record.time).c_str(),
                forPeople(newest->record.time).c_str());
  }
  return kExitOk;
}

} // namespace

int runTrace(const Command &command, int argc, char **argv) {
  Arguments args;
  if (std::optional<int> done = startCommand(command, argc, argv,
                                             {{"level", true},
                                              {"pid", true},
                                              {"since", true},
                                              {"until", true},
                                              {"grep", true},
                                              {"json", false},
                                              {"lines", true, 'n'},
                                              {"follow", false}},
                                             "action", args)) {
    return *done;
  }
  const std::string &action = args.positional.front();
  if (action == "unmask") {
    if (!allowOnly(command, args, action, {})) {
      return kExitUsage;
    }
    return unmask(command, args);
  }
  if (action == "show") {
    return show(command, args);
  }
  if (action == "tail") {
    return tail(command, args);
  }
  if (action == "stat") {
    return statTrace(command, args);
  }
  return unknownAction(command, action);
}

} // namespace kvxtool
