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
#include <iterator>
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

// Reads a whole file; identity, when given, receives the device and inode of what was read.
bool readWhole(const std::string &path, std::string &text, std::string &why,
               struct stat *identity = nullptr) {
  FILE *in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) {
    why = std::strerror(errno);
    return false;
  }
  if (identity != nullptr && fstat(fileno(in), identity) != 0) {
    *identity = {};
  }
  text.clear();
  char buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
    text.append(buffer, got);
  }
  const bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed) {
    why = "read error";
    return false;
  }
  return true;
}

// A file of the trace as readTrace read it: which file, and how many bytes of it.
struct FileRead {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  size_t size = 0;
};

// Appends the records of one file's text.
void addRecords(const std::string &file, std::string_view text, time_t written,
                std::vector<Entry> &out) {
  const std::vector<size_t> starts = recordStarts(text);
  for (size_t i = 0; i < starts.size(); ++i) {
    const size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    Entry entry;
    entry.file = file;
    entry.record = parseTraceRecord(text.substr(starts[i], end - starts[i]));
    entry.when = recordTime(entry.record.time, written);
    out.push_back(std::move(entry));
  }
}

time_t writtenAt(const std::string &path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mtime : time(nullptr);
}

// Every record of the trace, oldest first. False (reported) when there is no file at all.
bool readTrace(const Command &command, const std::string &path, std::vector<Entry> &entries,
               std::vector<std::string> *files = nullptr, std::vector<FileRead> *reads = nullptr) {
  std::vector<std::string> names = traceFiles(path);
  if (names.empty()) {
    failure(command, path + ": no such trace file (nor numbered siblings)");
    return false;
  }
  for (const std::string &name : names) {
    std::string text;
    std::string why;
    struct stat identity {};
    if (!readWhole(name, text, why, &identity)) {
      failure(command, name + ": cannot read: " + why);
      return false;
    }
    if (reads != nullptr) {
      reads->push_back(FileRead{name, identity.st_dev, identity.st_ino, text.size()});
    }
    addRecords(name, text, writtenAt(name), entries);
  }
  if (files != nullptr) {
    *files = names;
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
  std::vector<Entry> entries;
  if (!readTrace(command, args.positional[1], entries)) {
    return kExitFailed;
  }
  for (const Entry &entry : entries) {
    if (filter.passes(entry)) {
      printEntry(entry, args.has("json"));
    }
  }
  return kExitOk;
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
    file = std::fopen(path.c_str(), "rb");
    struct stat info {};
    if (file != nullptr && fstat(fileno(file), &info) == 0) {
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
  auto identity = [](const std::string &name, std::pair<dev_t, ino_t> &id) {
    struct stat info {};
    if (stat(name.c_str(), &info) != 0) {
      return false;
    }
    id = {info.st_dev, info.st_ino};
    return true;
  };
  for (const FileRead &read : reads) {
    consumed.insert({read.device, read.inode});
  }
  auto showRotatedSiblings = [&]() {
    for (const std::string &name : traceFiles(path)) {
      std::pair<dev_t, ino_t> id;
      if (name == path || !identity(name, id) || !consumed.insert(id).second) {
        continue;
      }
      std::string text;
      std::string why;
      if (readWhole(name, text, why)) {
        pending += text;
        flush(true);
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
    for (const std::string &name : traceFiles(path)) {
      std::pair<dev_t, ino_t> id;
      std::string text;
      std::string why;
      if (name != path && identity(name, id) && id == std::make_pair(shown->device, shown->inode) &&
          readWhole(name, text, why) && text.size() > shown->size) {
        pending += text.substr(shown->size);
        flush(true);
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
  std::vector<Entry> entries;
  std::vector<FileRead> reads;
  if (!readTrace(command, path, entries, nullptr, &reads)) {
    return kExitFailed;
  }
  const size_t first = entries.size() > count ? entries.size() - count : 0;
  for (size_t i = first; i < entries.size(); ++i) {
    printEntry(entries[i], args.has("json"));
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
  std::vector<Entry> entries;
  std::vector<std::string> files;
  if (!readTrace(command, args.positional[1], entries, &files)) {
    return kExitFailed;
  }
  const long long cap = ptmGetTraceLogMax();
  for (const std::string &file : files) {
    struct stat info {};
    long long size = ::stat(file.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
    size_t records = 0;
    for (const Entry &entry : entries) {
      records += entry.file == file ? 1 : 0;
    }
    std::printf("%s  %lld byte%s (%lld%% of the %lld-byte cap), %zu record%s\n",
                forPeople(file).c_str(), size, size == 1 ? "" : "s", cap > 0 ? size * 100 / cap : 0,
                cap, records, records == 1 ? "" : "s");
  }
  size_t errors = 0;
  size_t infos = 0;
  size_t unparsed = 0;
  const Entry *oldest = nullptr;
  const Entry *newest = nullptr;
  for (const Entry &entry : entries) {
    const std::string level = levelOf(entry.record);
    (level == "error" ? errors : level == "info" ? infos : unparsed) += 1;
    if (entry.when >= 0) {
      if (oldest == nullptr || entry.when < oldest->when) {
        oldest = &entry;
      }
      if (newest == nullptr || entry.when >= newest->when) {
        newest = &entry;
      }
    }
  }
  std::printf("records: %zu (%zu info, %zu error, %zu not in the trace layout)\n", entries.size(),
              infos, errors, unparsed);
  if (oldest != nullptr) {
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
