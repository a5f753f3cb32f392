// SPDX-License-Identifier: MIT
// kvxtool trace: the records of a trace file and its numbered siblings (show, tail, stat),
// and the masked form of operation names (unmask).
#include "base/features.h"

#include <regex.h>
#if KVXRT_HAVE_INOTIFY
#include <sys/inotify.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/wrapper.h"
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

// The operation names of a --names file: one a line, blanks around them and empty lines
// ignored. False (reported, errno kept for the exit status) when the file cannot be read;
// the report begins with `from` (what named the file) when it is not empty.
bool readNames(const Command &command, const std::string &path, std::vector<std::string> &names,
               const std::string &from = "") {
  FILE *in = std::fopen(path.c_str(), "r");
  if (in == nullptr) {
    const int error = errno;
    failure(command, from + forPeople(path) + ": " + std::strerror(error),
            error == ENOENT ? kExitNotFound : kExitSystem);
    errno = error;
    return false;
  }
  char line[4096];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    std::string_view name = line;
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())) != 0) {
      name.remove_suffix(1);
    }
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front())) != 0) {
      name.remove_prefix(1);
    }
    if (!name.empty()) {
      names.emplace_back(name);
    }
  }
  // A file that opens but cannot be read (a directory) is not an empty list of names.
  if (std::ferror(in) != 0) {
    const int error = errno;
    std::fclose(in);
    failure(command, from + forPeople(path) + ": " + std::strerror(error), kExitSystem);
    errno = error;
    return false;
  }
  std::fclose(in);
  return true;
}

// The environment variable naming the --names file taken when none is given.
constexpr const char *kNamesVariable = "KVXTOOL_TRACE_NAMES";

// The names of --names FILE, or of the file KVXTOOL_TRACE_NAMES names when --names is not
// given (unset or empty: none). False (reported) when the file cannot be read; `status` then
// holds the exit status.
bool readClientNames(const Command &command, const Arguments &args, std::vector<std::string> &names,
                     int &status) {
  const std::string *option = args.value("names");
  const char *variable = std::getenv(kNamesVariable);
  if (option == nullptr && (variable == nullptr || *variable == '\0')) {
    return true;
  }
  const std::string file = option != nullptr ? *option : std::string(variable);
  if (!readNames(command, file, names,
                 option == nullptr ? std::string(kNamesVariable) + "=" : std::string())) {
    status = errno == ENOENT ? kExitNotFound : kExitSystem;
    return false;
  }
  return true;
}

// A client's own operation names by the masked name field its records show, taken by a
// reader from --names (or KVXTOOL_TRACE_NAMES) before it reads: one command a process.
std::map<std::string, std::string> clientNames;

// Loads clientNames for a reader; kExitOk or the exit status of the failure reported.
int loadClientNames(const Command &command, const Arguments &args) {
  std::vector<std::string> names;
  int status = kExitOk;
  if (!readClientNames(command, args, names, status)) {
    return status;
  }
  for (const std::string &name : names) {
    clientNames.try_emplace(nameField(name.c_str()), name);
  }
  return kExitOk;
}

int unmask(const Command &command, const Arguments &args) {
  if (args.positional.size() < 2) {
    return usageError(command, "no name given");
  }
  std::vector<std::string> extra;
  if (int status = kExitOk; !readClientNames(command, args, extra, status)) {
    return status;
  }
  int status = kExitOk;
  for (auto arg = std::next(args.positional.begin()); arg != args.positional.end(); ++arg) {
    if (!isMaskedName(*arg)) {
      std::printf("%s  %s\n", forPeople(nameField(arg->c_str())).c_str(), forPeople(*arg).c_str());
      continue;
    }
    if (const char *name = operationOf(*arg); name != nullptr) {
      std::printf("%s  %s\n", nameField(name).c_str(), name);
      continue;
    }
    std::string upper = *arg;
    for (char &c : upper) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const auto found = std::find_if(extra.begin(), extra.end(), [&upper](const std::string &n) {
      return nameField(n.c_str()) == upper;
    });
    if (found != extra.end()) {
      std::printf("%s  %s\n", upper.c_str(), forPeople(*found).c_str());
    } else {
      status = failure(command,
                       *arg + ": not the masked name of a known operation" +
                           (extra.empty() ? " (--names FILE adds a program's own)" : ""),
                       kExitNotFound);
    }
  }
  return status;
}

// A record, a note or unparsed text, with the file it was read from and its time as a
// calendar time (-1: unknown).
struct Entry {
  std::string file;
  PieceKind kind = PieceKind::record;
  TraceRecord record; // for notes and unparsed text, `message` holds the text
  time_t when = -1;
  size_t bytes = 0; // the length of its text in the file
};

// What a reader found of the trace layout: the records and notes, and the bytes of text
// outside them. Text without a single record or note is not a trace file.
struct LayoutCount {
  size_t pieces = 0;
  size_t skipped = 0;

  void count(const Entry &entry) {
    (entry.kind == PieceKind::unparsed ? skipped : pieces) +=
        entry.kind == PieceKind::unparsed ? entry.bytes : 1;
  }
  bool notATrace() const { return pieces == 0 && skipped > 0; }
};

// Tells that `path` holds no record; returns kExitDamaged.
int notATraceFile(const Command &command, const std::string &path, const LayoutCount &layout,
                  bool shown) {
  return failure(command,
                 (path == "-" ? "standard input" : path) + ": not a trace file: no record in its " +
                     std::to_string(layout.skipped) + " bytes of text" +
                     (shown ? "" : ", which are not shown"),
                 kExitDamaged);
}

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

// A file of the trace as readTrace read it: which file and, for the file at the trace's name,
// a descriptor that stands where the reading ended (-1 for the others), for the follower.
struct FileRead {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  int fd = -1;
};

// The entry of one piece of a file's text.
Entry entryOf(std::string_view file, std::string_view text, const TracePiece &piece,
              time_t written) {
  Entry entry;
  entry.file = std::string(file);
  entry.kind = piece.kind;
  entry.bytes = piece.end - piece.begin;
  const std::string_view part = text.substr(piece.begin, piece.end - piece.begin);
  if (piece.kind == PieceKind::record) {
    entry.record = parseTraceRecord(part);
    entry.when = recordTime(entry.record.time, written);
    if (entry.record.operation.empty() && isMaskedName(entry.record.name)) {
      std::string upper = entry.record.name;
      for (char &c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      if (const auto found = clientNames.find(upper); found != clientNames.end()) {
        entry.record.operation = found->second;
      }
    }
  } else {
    std::string_view line = part;
    while (!line.empty() && line.back() == '\n') {
      line.remove_suffix(1);
    }
    entry.record.message = std::string(line);
  }
  return entry;
}

// Reads an open file to its end in blocks and hands every record, note and unparsed text to
// visit, in bounded memory whatever the file's size. False with `why` on a read error.
template <typename Visit>
bool readRecords(int fd, std::string_view name, time_t written, Visit &&visit, std::string &why) {
  RecordStream stream;
  auto emit = [&](std::string_view text, bool) {
    for (const TracePiece &piece : splitTrace(text)) {
      visit(entryOf(name, text, piece, written));
    }
  };
  static char buffer[65536];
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
    stream.feed(std::string_view(buffer, static_cast<size_t>(got)), emit);
  }
  stream.finish(emit);
  return true;
}

// Every record of the trace, oldest first, to visit ("-": of standard input). kExitOk, or
// the exit status of the failure reported: kExitNotFound when there is no file at all (quietly
// when quietWhenAbsent), kExitSystem when one cannot be read; siblings left out are named on
// standard error.
template <typename Visit>
int readTrace(const Command &command, const std::string &path, Visit &&visit,
              std::vector<FileRead> *reads = nullptr,
              std::vector<std::pair<std::string, long long>> *sizes = nullptr,
              bool quietWhenAbsent = false) {
  if (path == "-") {
    std::string why;
    if (!readRecords(STDIN_FILENO, "standard input", time(nullptr), visit, why)) {
      return failure(command, "standard input: cannot read: " + why, kExitSystem);
    }
    return kExitOk;
  }
  TraceFiles trace = openTraceFiles(path);
  if (!trace.error.empty()) {
    // A missing directory is not found, a directory or device not a trace file; a refusal
    // (another user's file, a link the resolver does not follow) is the system's.
    const int status = trace.errorNumber == ENOENT   ? kExitNotFound
                       : trace.errorNumber == EINVAL ? kExitDamaged
                                                     : kExitSystem;
    return failure(command, path + ": " + trace.error, status);
  }
  for (const std::string &skipped : trace.skipped) {
    std::fprintf(stderr, "kvxtool %s: %s: left out\n", command.name, forPeople(skipped).c_str());
  }
  if (trace.files.empty() && quietWhenAbsent) {
    return kExitNotFound;
  }
  if (trace.files.empty()) {
    return failure(command,
                   path + (trace.skipped.empty()
                               ? ": no such trace file (nor numbered siblings)"
                               : ": nothing to read: every file of the trace was left out"),
                   kExitNotFound);
  }
  for (const TraceFile &file : trace.files) {
    std::string why;
    if (!readRecords(file.fd, file.name, file.info.st_mtime, visit, why)) {
      return failure(command, file.name + ": cannot read: " + why, kExitSystem);
    }
    if (reads != nullptr) {
      reads->push_back(FileRead{file.name, file.info.st_dev, file.info.st_ino,
                                file.name == path ? dup(file.fd) : -1});
    }
    if (sizes != nullptr) {
      sizes->emplace_back(file.name, static_cast<long long>(file.info.st_size));
    }
  }
  return kExitOk;
}

std::string levelOf(const Entry &entry) {
  if (entry.kind == PieceKind::note) {
    return "note";
  }
  if (entry.kind == PieceKind::unparsed || !entry.record.wellFormed) {
    return "unparsed";
  }
  return entry.record.error ? "error" : "info";
}

// ISO 8601 with the year and the local offset: "2026-12-13T09:52:03+01:00".
std::string isoTime(time_t when) {
  tm local{};
  localtime_r(&when, &local);
  char text[40];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local) == 0) {
    return "";
  }
  std::string out = text;
  if (out.size() >= 5) {
    out.insert(out.size() - 2, ":"); // +0100 -> +01:00
  }
  return out;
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
  const bool wellFormed = entry.kind == PieceKind::record && record.wellFormed;
  if (asJson) {
    json line = json::object();
    putText(line, "file", entry.file);
    line["level"] = levelOf(entry);
    if (wellFormed) {
      line["time"] = entry.when >= 0 ? json(isoTime(entry.when)) : json(nullptr);
      putText(line, "time_text", record.time);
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
  if (entry.kind == PieceKind::note) {
    std::printf("%s\n", forPeople(record.message).c_str());
    return;
  }
  if (!wellFormed) {
    std::printf("(text not in the trace layout, in %s)\n", forPeople(entry.file).c_str());
    printIndented(record.message);
    return;
  }
  std::string operation = record.operation.empty() ? record.name : record.operation;
  std::printf("%s %-5s thread %u  %s  line %d\n", forPeople(record.time).c_str(),
              levelOf(entry).c_str(), record.thread, forPeople(operation).c_str(), record.line);
  if (record.error) {
    std::printf("    error %d: %s\n", record.errorNumber, forPeople(record.errorName).c_str());
  } else {
    printIndented(record.message);
  }
}

// The start of the local day `days` days after the one of `now`.
time_t startOfDay(time_t now, int days) {
  tm day{};
  localtime_r(&now, &day);
  day.tm_mday += days;
  day.tm_hour = 0;
  day.tm_min = 0;
  day.tm_sec = 0;
  day.tm_isdst = -1;
  return mktime(&day);
}

// "now", "today", "yesterday", "tomorrow" (the day's start), or "N UNIT ago" with UNIT one
// of s, sec, second, min, minute, h, hour, d, day, w, week (also in the plural), as journal
// readers take them. False when the text is none of these.
bool parseRelativeTime(const std::string &text, time_t now, time_t &out) {
  if (text == "now") {
    out = now;
    return true;
  }
  const std::pair<const char *, int> days[] = {{"today", 0}, {"yesterday", -1}, {"tomorrow", 1}};
  for (const auto &[word, offset] : days) {
    if (text == word) {
      out = startOfDay(now, offset);
      return out != static_cast<time_t>(-1);
    }
  }
  unsigned long long count = 0;
  int used = 0;
  char unit[16] = {};
  char ago[8] = {};
  if (std::sscanf(text.c_str(), "%6llu %15[a-z] %7s%n", &count, unit, ago, &used) != 3 ||
      static_cast<size_t>(used) != text.size() || std::strcmp(ago, "ago") != 0 ||
      !std::isdigit(static_cast<unsigned char>(text[0]))) {
    return false;
  }
  const std::pair<const char *, long long> units[] = {
      {"s", 1},        {"sec", 1},     {"secs", 1},      {"second", 1},    {"seconds", 1},
      {"min", 60},     {"mins", 60},   {"minute", 60},   {"minutes", 60},  {"m", 60},
      {"h", 3600},     {"hour", 3600}, {"hours", 3600},  {"d", 86400},     {"day", 86400},
      {"days", 86400}, {"w", 604800},  {"week", 604800}, {"weeks", 604800}};
  for (const auto &[name, seconds] : units) {
    if (std::strcmp(unit, name) == 0) {
      out = now - static_cast<time_t>(static_cast<long long>(count) * seconds);
      return true;
    }
  }
  return false;
}

// "YYYY-MM-DD[ HH:MM[:SS]]" (also with "T"), "HH:MM[:SS]" of today, in local time, or a
// relative time (parseRelativeTime).
bool parseTime(const std::string &text, time_t &out) {
  if (parseRelativeTime(text, time(nullptr), out)) {
    return true;
  }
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

// An extended regular expression, compiled once and freed with its holder.
class Pattern : NoCopy {
public:
  ~Pattern() {
    if (compiled_) {
      regfree(&regex_);
    }
  }

  // Compiles the expression; on failure returns the reason.
  std::string compile(const std::string &expression, bool ignoreCase) {
    const int flags = REG_EXTENDED | REG_NOSUB | (ignoreCase ? REG_ICASE : 0);
    const int status = regcomp(&regex_, expression.c_str(), flags);
    if (status != 0) {
      char why[256];
      regerror(status, &regex_, why, sizeof why);
      return why;
    }
    compiled_ = true;
    return "";
  }

  bool active() const { return compiled_; }
  bool matches(const std::string &text) const {
    return regexec(&regex_, text.c_str(), 0, nullptr, 0) == 0;
  }

private:
  regex_t regex_{};
  bool compiled_ = false;
};

struct Filter {
  std::string level; // empty: any
  bool hasThread = false;
  uint32_t thread = 0;
  bool hasSince = false;
  time_t since = 0;
  bool hasUntil = false;
  time_t until = 0;
  Pattern grep;

  bool any() const { return !level.empty() || hasThread || hasSince || hasUntil || grep.active(); }

  bool passes(const Entry &entry) const {
    const TraceRecord &record = entry.record;
    const bool wellFormed = entry.kind == PieceKind::record && record.wellFormed;
    if (!level.empty() && levelOf(entry) != level) {
      return false;
    }
    if (hasThread && (!wellFormed || record.thread != thread)) {
      return false;
    }
    if ((hasSince || hasUntil) && entry.when < 0) {
      return false;
    }
    if ((hasSince && entry.when < since) || (hasUntil && entry.when > until)) {
      return false;
    }
    if (grep.active()) {
      const std::string *fields[] = {&record.name, &record.operation, &record.message,
                                     &record.errorName};
      bool found = false;
      for (const std::string *field : fields) {
        found = found || (!field->empty() && grep.matches(*field));
      }
      if (!found) {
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

// Why no record passed the filters, to help the next try.
std::string noMatchHint(const Arguments &args, size_t read) {
  std::string hint = "no record of the " + std::to_string(read) + " read passes the filters";
  if (args.has("thread")) {
    hint += "; --thread (also --pid) takes the thread identifier of the records' Process "
            "field, not a process id (kvxtool trace show FILE --json lists \"thread\")";
  }
  if (args.has("grep")) {
    hint += "; --grep takes an extended regular expression, case-sensitive unless -i is given";
  }
  if (args.has("since") || args.has("until")) {
    hint += "; --since and --until are local times";
  }
  return hint;
}

// The filters of `args` (--level, --thread, --since, --until, --grep, -i) into `filter`:
// kExitOk, or the status of the usage error reported.
int parseFilter(const Command &command, const Arguments &args, Filter &filter) {
  if (const std::string *level = args.value("level"); level != nullptr) {
    if (*level != "error" && *level != "info" && *level != "note" && *level != "unparsed") {
      return usageError(command, "--level is error, info, note or unparsed");
    }
    filter.level = *level;
  }
  if (const std::string *thread = args.value("thread"); thread != nullptr) {
    uint64_t value = 0;
    if (!parseWhole(*thread, UINT32_MAX, value)) {
      return usageError(command, "--thread needs a whole number from 0 to 4294967295");
    }
    filter.hasThread = true;
    filter.thread = static_cast<uint32_t>(value);
  }
  for (const char *name : {"since", "until"}) {
    if (const std::string *text = args.value(name); text != nullptr) {
      time_t when = 0;
      if (!parseTime(*text, when)) {
        return usageError(command, std::string("--") + name +
                                       " takes YYYY-MM-DD[ HH:MM[:SS]], HH:MM[:SS], now, today, "
                                       "yesterday, tomorrow or N UNIT ago (such as '10 min "
                                       "ago')");
      }
      (std::strcmp(name, "since") == 0 ? filter.since : filter.until) = when;
      (std::strcmp(name, "since") == 0 ? filter.hasSince : filter.hasUntil) = true;
    }
  }
  if (args.has("ignore-case") && !args.has("grep")) {
    return usageError(command, "-i (--ignore-case) goes with --grep");
  }
  if (const std::string *grep = args.value("grep"); grep != nullptr) {
    if (std::string why = filter.grep.compile(*grep, args.has("ignore-case")); !why.empty()) {
      return usageError(command, "--grep: " + why);
    }
  }
  return kExitOk;
}

int show(const Command &command, const Arguments &args) {
  if (args.positional.size() != 2 || args.positional[1].empty()) {
    return usageError(command,
                      args.positional.size() < 2 ? "no file given" : "show takes one trace file");
  }
  Filter filter;
  if (const int status = parseFilter(command, args, filter); status != kExitOk) {
    return status;
  }
  if (const int status = loadClientNames(command, args); status != kExitOk) {
    return status;
  }
  const bool asJson = args.has("json");
  // Newest first: what passes is kept, and printed once every file is read.
  const bool reverse = args.has("reverse");
  std::vector<Entry> passed;
  size_t seen = 0;
  size_t shown = 0;
  auto pass = [&](const Entry &entry) {
    if (filter.passes(entry)) {
      if (reverse) {
        passed.push_back(entry);
      } else {
        printEntry(entry, asJson);
      }
      ++shown;
    }
  };
  // Text before the first record is held back, up to kHeldText bytes, until a record shows
  // that the files are a trace: text that holds none is not shown at all.
  constexpr size_t kHeldText = 1 << 20;
  LayoutCount layout;
  std::vector<Entry> held;
  size_t heldBytes = 0;
  size_t dropped = 0;
  auto visit = [&](Entry &&entry) {
    ++seen;
    layout.count(entry);
    if (layout.pieces == 0) {
      if (heldBytes + entry.bytes > kHeldText) {
        dropped += heldBytes + entry.bytes;
        heldBytes = 0;
        held.clear();
      } else {
        heldBytes += entry.bytes;
        held.push_back(std::move(entry));
      }
      return;
    }
    for (const Entry &before : held) {
      pass(before);
    }
    held.clear();
    if (dropped > 0) {
      std::fprintf(stderr,
                   "kvxtool trace: %s: the %zu bytes before the first record are not in the "
                   "trace layout and are not shown\n",
                   forPeople(args.positional[1]).c_str(), dropped);
      dropped = 0;
    }
    pass(entry);
  };
  if (const int status = readTrace(command, args.positional[1], visit); status != kExitOk) {
    return status;
  }
  if (layout.notATrace()) {
    return notATraceFile(command, args.positional[1], layout, false);
  }
  for (auto entry = passed.rbegin(); entry != passed.rend(); ++entry) {
    printEntry(*entry, asJson);
  }
  if (shown == 0 && seen > 0 && filter.any()) {
    return failure(command, noMatchHint(args, seen), kExitNotFound);
  }
  return kExitOk;
}

// ---- following the trace -------------------------------------------------------------------

// A file by what it is rather than by its name, which rotation changes.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FileId &) const = default;
};

FileId fileIdOf(const struct stat &info) {
  return FileId{info.st_dev, info.st_ino};
}

// Signals received while following: the first ends it after what the trace holds by then has
// been shown, a second at once.
volatile std::sig_atomic_t followStops = 0;

extern "C" void requestFollowStop(int) {
  followStops = followStops + 1;
}

// Where KVXTOOL_TEST_FOLLOW_PAUSE names a file that exists, the follower stops itself
// (SIGSTOP) as it starts following and between its look at the trace's name and its listing
// of the numbered siblings: a test rotates the trace at exactly that point, then lets it go on.
void pauseForTest() {
  const char *pause = std::getenv("KVXTOOL_TEST_FOLLOW_PAUSE");
  if (pause != nullptr && access(pause, F_OK) == 0) {
    raise(SIGSTOP);
  }
}

// A file being shown: open, read as far as its descriptor stands, with the record that may
// still grow held back in `stream`.
struct FollowedFile {
  FileId id;
  kvxrt::UniqueFd fd;
  RecordStream stream;
  FollowedFile(FileId file, int descriptor) : id(file), fd(descriptor) {}
};

// A descriptor held while its holder lives (-1: none yet).
struct HeldFile : NoCopy {
  int fd;
  explicit HeldFile(int descriptor) : fd(descriptor) {}
  ~HeldFile() {
    if (fd >= 0) {
      close(fd);
    }
  }
};

// All that the follower knows. `files` holds what is still to be shown, oldest first: every
// file but the last has left the trace's name (rotation moved it aside, or it was removed),
// so it grows no more and is shown to its end, then dropped; the last is the file the name
// led to at the last look, shown as it grows. `known` holds every file shown, being shown or
// read before following began, whatever its name now, so that none is shown twice. A look
// only appends files; a read only moves the first file on, or drops it at its end.
struct Follower {
  std::string path;
  bool asJson = false;
  const Filter *filter = nullptr; // what is shown; null: everything
  std::deque<FollowedFile> files;
  // Each known file is held open while it is a file of the trace, so that its inode number
  // cannot pass to a new file meanwhile (a new file of a known number would never be shown);
  // one that the last listing no longer found is let go.
  std::map<FileId, HeldFile> known;
  bool listed = false;        // the siblings were listed since following began
  std::set<std::string> told; // what was said on standard error once (siblings left out)
  size_t taken = 0;           // files queued since following began
  size_t moves = 0;           // moves and removals of the trace's name the watch saw
  size_t missed = 0;          // files rotated away unread, as told so far
  int watch = -1;             // a watch of the trace's directory, -1 without one
  int idleLooks = 0;          // looks in a row that found nothing new
};

// Says `text` on standard error, once per follower.
void tellOnce(Follower &follower, const std::string &text) {
  if (follower.told.insert(text).second) {
    std::fprintf(stderr, "kvxtool trace: %s\n", forPeople(text).c_str());
  }
}

// Starts watching the trace's directory for moves and removals of the trace's name: each is
// a file leaving the name, and a file that left it and was never taken up was missed.
void startWatch(Follower &follower) {
#if KVXRT_HAVE_INOTIFY
  const size_t slash = follower.path.rfind('/');
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : follower.path.substr(0, slash);
  follower.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Moves to and creations are watched too, though not counted: the watch merges an event
  // with the one before it when the two are alike, and they come between two moves away.
  if (follower.watch >= 0 &&
      inotify_add_watch(follower.watch, directory.c_str(),
                        IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE) < 0) {
    close(follower.watch);
    follower.watch = -1;
  }
#else
  (void)follower;
#endif
}

// Counts the moves and removals of the trace's name that the watch has seen so far.
void countMoves(Follower &follower) {
#if KVXRT_HAVE_INOTIFY
  if (follower.watch < 0) {
    return;
  }
  const size_t slash = follower.path.rfind('/');
  const std::string leaf =
      slash == std::string::npos ? follower.path : follower.path.substr(slash + 1);
  alignas(inotify_event) char events[16384];
  ssize_t got;
  while ((got = read(follower.watch, events, sizeof events)) > 0) {
    for (ssize_t at = 0; at < got;) {
      const auto *event = reinterpret_cast<const inotify_event *>(events + at);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        tellOnce(follower, follower.path + ": too many changes at once to count: rotated files "
                                           "may have been replaced before they could be read");
      } else if ((event->mask & (IN_MOVED_FROM | IN_DELETE)) != 0 && event->len > 0 &&
                 leaf == event->name) {
        ++follower.moves;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
#else
  (void)follower;
#endif
}

// Tells of the files that left the trace's name and were replaced before they could be read:
// the moves the watch counted beyond the files taken up that have left the name. Called
// after a look, which counts the moves before it lists the siblings, the count is never too
// high (a file that left since is taken up, its move counted at the next look), and it is
// exact from then on, but for rotations before following began.
void tellMissed(Follower &follower) {
  // At least taken - 1 files have left the name: nothing more to tell below that.
  if (follower.moves + 1 <= follower.taken + follower.missed) {
    return;
  }
  struct stat named {};
  const bool lastAtName = !follower.files.empty() && stat(follower.path.c_str(), &named) == 0 &&
                          fileIdOf(named) == follower.files.back().id;
  const size_t left = follower.taken - (lastAtName ? 1 : 0);
  const size_t missed = follower.moves > left ? follower.moves - left : 0;
  if (missed > follower.missed) {
    const size_t more = missed - follower.missed;
    std::fprintf(stderr,
                 "kvxtool trace: %s: %zu rotated file%s replaced before %s could be read: "
                 "%s records are not shown\n",
                 forPeople(follower.path).c_str(), more, more == 1 ? " was" : "s were",
                 more == 1 ? "it" : "they", more == 1 ? "its" : "their");
    follower.missed = missed;
  }
}

// Queues a file unless it is known, and holds it as known; the descriptor is the follower's
// either way.
void take(Follower &follower, const struct stat &info, int fd) {
  const auto [entry, added] = follower.known.try_emplace(fileIdOf(info), -1);
  if (!added) {
    // Known: held from now on if it was not (a file read before following began).
    if (entry->second.fd < 0) {
      entry->second.fd = fd;
    } else {
      close(fd);
    }
    return;
  }
  entry->second.fd = dup(fd);
  follower.files.emplace_back(fileIdOf(info), fd);
  ++follower.taken;
}

// Lets go of the known files that are neither among `present` (what the last listing found)
// nor queued: they were removed or replaced, and their numbers may pass to new files.
void forgetGone(Follower &follower, const std::set<FileId> &present) {
  for (auto entry = follower.known.begin(); entry != follower.known.end();) {
    const bool queued =
        std::any_of(follower.files.begin(), follower.files.end(),
                    [&](const FollowedFile &file) { return file.id == entry->first; });
    entry =
        present.count(entry->first) != 0 || queued ? std::next(entry) : follower.known.erase(entry);
  }
}

// Looks at the trace's name. When it no longer leads to the last file queued, takes up the
// files not known yet: the numbered siblings, oldest first, then the file at the name. The
// file at the name is opened before the siblings are listed: one rotated away between the
// two is found among the siblings, in its place, rather than lost.
void look(Follower &follower) {
  // Moves counted here happened before the listing below.
  countMoves(follower);
  // The name leads to the last file queued: no rotation since it was taken up. Without a file
  // at the name (between a rotation's rename and the new file, or before the first), the
  // siblings are listed all the same.
  struct stat named {};
  if (follower.listed && stat(follower.path.c_str(), &named) == 0 && !follower.files.empty() &&
      fileIdOf(named) == follower.files.back().id) {
    return;
  }
  follower.listed = true;
  struct stat info {};
  std::string why;
  const int fd = openTraceFileForReading(follower.path, info, why);
  if (fd < 0 && errno != ENOENT) {
    tellOnce(follower, follower.path + ": " + why);
  }
  kvxrt::UniqueFd current(fd);
  pauseForTest();
  TraceFiles trace = openTraceFiles(follower.path);
  std::set<FileId> present;
  for (TraceFile &file : trace.files) {
    if (file.name != follower.path) {
      present.insert(fileIdOf(file.info));
      take(follower, file.info, std::exchange(file.fd, -1));
    }
  }
  for (const std::string &skipped : trace.skipped) {
    tellOnce(follower, skipped + ": left out");
  }
  if (current.valid()) {
    present.insert(fileIdOf(info));
    take(follower, info, current.release());
  }
  forgetGone(follower, present);
}

// Shows the records and other text of a file's bytes.
auto shower(const Follower &follower) {
  return [&follower](std::string_view text, bool) {
    const time_t now = time(nullptr);
    for (const TracePiece &piece : splitTrace(text)) {
      const Entry entry = entryOf(follower.path, text, piece, now);
      if (follower.filter == nullptr || follower.filter->passes(entry)) {
        printEntry(entry, follower.asJson);
      }
    }
  };
}

// Reads the next block of the first file queued and shows the records it completes. The
// first file, once read to its end, is shown to its end and dropped when a later one is
// queued: it has left the name, and nothing is appended to it any more. False when there was
// nothing to read.
bool readBlock(Follower &follower) {
  if (follower.files.empty()) {
    return false;
  }
  FollowedFile &file = follower.files.front();
  static char buffer[65536];
  ssize_t got;
  while ((got = read(file.fd.get(), buffer, sizeof buffer)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    file.stream.feed(std::string_view(buffer, static_cast<size_t>(got)), shower(follower));
    return true;
  }
  if (got < 0) {
    tellOnce(follower, follower.path + ": cannot read: " + std::strerror(errno));
  }
  if (follower.files.size() == 1) {
    return false;
  }
  file.stream.finish(shower(follower));
  follower.files.pop_front();
  return true;
}

// Nothing new at the name: the last record of the file there is shown once it has not grown
// for a while, and a file cut shorter than what was read of it is read again from its start.
void idle(Follower &follower) {
  if (follower.files.empty()) {
    return;
  }
  FollowedFile &file = follower.files.front();
  struct stat now {};
  const off_t at = lseek(file.fd.get(), 0, SEEK_CUR);
  if (fstat(file.fd.get(), &now) == 0 && at > now.st_size) {
    file.stream.finish(shower(follower));
    lseek(file.fd.get(), 0, SEEK_SET);
    std::fprintf(stderr, "kvxtool trace: %s: file truncated; following it from its start\n",
                 forPeople(follower.path).c_str());
    return;
  }
  if (++follower.idleLooks == 5) {
    file.stream.finish(shower(follower));
  }
}

// Shows the records written after those that tail read (`reads`, the last of them open when
// it is the file at the trace's name), as they arrive, across rotations, until a signal ends
// it: the first one after what the trace holds then has been shown. Returns the exit status.
int follow(const std::string &path, bool asJson, const Filter &filter,
           const std::vector<FileRead> &reads) {
  struct sigaction action {};
  action.sa_handler = requestFollowStop;
  action.sa_flags = SA_RESTART; // output held up by a slow reader goes on after the signal
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  Follower follower;
  follower.path = path;
  follower.asJson = asJson;
  follower.filter = &filter;
  // The files read before: known, held from the first listing on (the file at the name, from
  // now on).
  for (const FileRead &read : reads) {
    const FileId id{read.device, read.inode};
    follower.known.try_emplace(id, read.fd >= 0 ? dup(read.fd) : -1);
    if (read.fd >= 0) {
      follower.files.emplace_back(id, read.fd);
      follower.taken = 1;
    }
  }
  startWatch(follower);
  kvxrt::ScopeExit closeWatch([&follower] {
    if (follower.watch >= 0) {
      close(follower.watch);
    }
  });
  pauseForTest();
  bool written = true;
  while (followStops == 0 && written) {
    look(follower);
    tellMissed(follower);
    if (readBlock(follower)) {
      follower.idleLooks = 0;
    } else {
      idle(follower);
      timespec slice{0, 100 * 1000000L};
      nanosleep(&slice, nullptr);
    }
    // Output that can no longer be written (a full disk, a closed descriptor) ends the
    // following; the tool then reports the failed output and exits 1.
    written = flushOutput();
  }
  if (followStops == 1 && written) {
    do {
      look(follower);
    } while (followStops == 1 && readBlock(follower) && flushOutput());
    if (followStops == 1 && !follower.files.empty()) {
      follower.files.back().stream.finish(shower(follower));
      tellMissed(follower);
    }
  }
  return follower.missed > 0 ? kExitDamaged : kExitOk;
}

int tail(const Command &command, const Arguments &args) {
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
  const bool following = args.has("follow");
  if (path == "-" && following) {
    return usageError(command, "--follow follows a file, not standard input");
  }
  Filter filter;
  if (const int status = parseFilter(command, args, filter); status != kExitOk) {
    return status;
  }
  if (const int status = loadClientNames(command, args); status != kExitOk) {
    return status;
  }
  // Only the last `count` records that pass the filters are kept while the files are read.
  std::deque<Entry> entries;
  std::vector<FileRead> reads; // the files read, for the follower
  LayoutCount layout;
  size_t seen = 0;
  size_t passed = 0;
  auto visit = [&](Entry &&entry) {
    layout.count(entry);
    ++seen;
    if (!filter.passes(entry)) {
      return;
    }
    ++passed;
    if (count == 0) {
      return;
    }
    if (entries.size() == count) {
      entries.pop_front();
    }
    entries.push_back(std::move(entry));
  };
  if (const int status =
          readTrace(command, path, visit, following ? &reads : nullptr, nullptr, following);
      status != kExitOk) {
    if (!following) {
      return status;
    }
    // As tail -F does: a trace that does not exist yet is waited for.
    std::fprintf(stderr, "kvxtool trace: %s: no trace file yet; waiting for it\n",
                 forPeople(path).c_str());
  }
  if (layout.notATrace()) {
    return notATraceFile(command, path, layout, false);
  }
  for (const Entry &entry : entries) {
    printEntry(entry, args.has("json"));
  }
  // Nothing is followed when what was shown could not be written.
  if (flushOutput() && following) {
    return follow(path, args.has("json"), filter, reads);
  }
  if (passed == 0 && seen > 0 && filter.any() && !following) {
    return failure(command, noMatchHint(args, seen), kExitNotFound);
  }
  return kExitOk;
}

int statTrace(const Command &command, const Arguments &args) {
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
  size_t notes = 0;
  std::optional<Entry> oldest;
  std::optional<Entry> newest;
  LayoutCount layout;
  long long cap = 0;
  if (const std::string *text = args.value("cap"); text != nullptr) {
    uint64_t value = 0;
    if (!parseWhole(*text, INT64_MAX, value) || value == 0) {
      return usageError(command, "--cap needs a whole number of bytes above 0");
    }
    cap = static_cast<long long>(value);
  }
  auto visit = [&](Entry &&entry) {
    layout.count(entry);
    const std::string level = levelOf(entry);
    if (level == "note") {
      ++notes;
      return;
    }
    if (perFile.empty() || perFile.back().first != entry.file) {
      perFile.emplace_back(entry.file, 0);
    }
    ++perFile.back().second;
    ++total;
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
  if (const int status = readTrace(command, args.positional[1], visit, nullptr, &sizes);
      status != kExitOk) {
    return status;
  }
  // The cap is the writer's setting, which no file records: a share of it only for --cap.
  for (const auto &[file, size] : sizes) {
    size_t records = 0;
    for (const auto &[name, count] : perFile) {
      records += name == file ? count : 0;
    }
    std::printf("%s  %lld byte%s", forPeople(file).c_str(), size, size == 1 ? "" : "s");
    if (cap > 0) {
      std::printf(" (%lld%% of the %lld-byte cap)", size * 100 / cap, cap);
    }
    std::printf(", %zu record%s\n", records, records == 1 ? "" : "s");
  }
  std::printf("records: %zu (%zu info, %zu error, %zu not in the trace layout)", total, infos,
              errors, unparsed);
  if (notes > 0) {
    std::printf(", %zu %s of the writer\n", notes, notes == 1 ? "note" : "notes");
  } else {
    std::printf("\n");
  }
  if (oldest) {
    std::printf("oldest: %s\nnewest: %s\n", forPeople(oldest->record.time).c_str(),
                forPeople(newest->record.time).c_str());
  }
  if (layout.notATrace()) {
    return notATraceFile(command, args.positional[1], layout, true);
  }
  return kExitOk;
}

constexpr OptionDef kTraceOptions[] = {
    {"level", "", "L",
     "error (records of an error number), info (the other records), note (the\n"
     "writer's notes, such as \"# Switched Trace-Log file to ...\") or unparsed (text\n"
     "that does not follow the record layout)",
     nullptr, "error info note unparsed"},
    {"thread", "", "T",
     "records whose Process field shows T: the writing thread's identifier (low 32\n"
     "bits), which is not a process id",
     nullptr, nullptr},
    {"pid", "", "T",
     "the same as --thread T (kept for old scripts: the field holds a thread\n"
     "identifier, not a process id)",
     "thread", nullptr},
    {"since", "", "TIME",
     "records written at TIME or later; TIME is YYYY-MM-DD[ HH:MM[:SS]],\n"
     "HH:MM[:SS] of today, now, today, yesterday, tomorrow, or N UNIT ago (UNIT:\n"
     "s, sec, min, h, hour, d, day, w, week, also in the plural), local time.\n"
     "Records carry no year: each is taken in the year that puts it before its\n"
     "file was last written",
     nullptr, nullptr},
    {"until", "", "TIME", "records written at TIME or earlier (TIME as for --since)", nullptr,
     nullptr},
    {"grep", "", "RE",
     "records whose operation, name, message or error name matches the extended\n"
     "regular expression RE (POSIX, as grep -E)",
     nullptr, nullptr},
    {"ignore-case", "i", nullptr, "--grep ignores case", nullptr, nullptr},
    {"json", "", nullptr,
     "one JSON object a line: {\"file\", \"level\", \"time\" (ISO 8601 with the year\n"
     "and the local offset, null when unknown), \"time_text\" (the record's own time\n"
     "text), \"thread\", \"name\", \"operation\" (null when unknown), \"line\", then\n"
     "\"message\", or \"error_number\" and \"error_name\"}; levels \"note\" and\n"
     "\"unparsed\" have \"file\", \"level\" and \"message\" only",
     nullptr, nullptr},
    {"lines", "n", "N", "the last N records (default 10)", nullptr, nullptr},
    {"follow", "fF", nullptr,
     "then print new records as they are written, each once and whole, file after\n"
     "file across rotations, until interrupted: SIGINT or SIGTERM ends it once what\n"
     "the trace holds then is printed, a second one at once. A file that does not\n"
     "exist yet is waited for (-f and -F alike). Rotated files replaced before they\n"
     "could be read are counted on standard error, and the exit status is then 3",
     nullptr, nullptr},
    {"cap", "", "BYTES",
     "the size cap the writing program set (5000000 unless it set another; no file\n"
     "records it): each file's size is also given as a share of it",
     nullptr, nullptr},
    {"names", "", "FILE",
     "operation names to know beside the library's own, one a line (a client's own\n"
     "traced operations); without it, those of the file KVXTOOL_TRACE_NAMES names",
     nullptr, nullptr},
    {"reverse", "r", nullptr, "newest first", nullptr, nullptr},
};

constexpr const char *kTraceShow[] = {"level", "thread",      "pid",  "since", "until",
                                      "grep",  "ignore-case", "json", "names", "reverse"};
constexpr const char *kTraceTail[] = {"lines", "follow",      "level", "thread", "pid",  "since",
                                      "until", "ignore-case", "grep",  "json",   "names"};
constexpr const char *kTraceStat[] = {"cap"};
constexpr const char *kTraceUnmask[] = {"names"};

constexpr ActionDef kTraceActions[] = {
    {"show", "FILE",
     "print the records of the trace file FILE and of its numbered siblings (FILE.00\n"
     "... FILE.99, which rotation moved aside), oldest first, one record per block:\n"
     "time, level, thread, operation and line, then the message indented. Masked\n"
     "operation names of known operations are shown unmasked; the writer's notes and\n"
     "text outside records are shown too. FILE - reads standard input. Exit 1 when\n"
     "a filter is given and no record of a non-empty trace passes it; text without\n"
     "a single record is not a trace file: it is not shown, its size is told and\n"
     "the exit status is 3 (so for tail and stat)",
     kTraceShow, "kvxtool trace show app.trc --level error --since '1 hour ago'", show},
    {"tail", "FILE",
     "print the last N records that pass the filters (those of show); with --follow\n"
     "go on with the new ones that pass them. Exit 1 without --follow when a filter\n"
     "is given and no record of a non-empty trace passes it",
     kTraceTail, "kvxtool trace tail app.trc -n 20 -f --level error --grep 'fetch|store'", tail},
    {"stat", "FILE",
     "the files with their sizes (with --cap, as a share of the writer's size cap),\n"
     "the number of records by level, the oldest and the newest record's time",
     kTraceStat, "kvxtool trace stat app.trc --cap 2000000", statTrace},
    {"unmask", "NAME...|HEX...",
     "for each NAME print the name field a trace record shows for that operation:\n"
     "the masked form (16 hexadecimal digits) or, for a client-facing operation, the\n"
     "name itself. For each HEX (16 hexadecimal digits, as found in a trace file)\n"
     "print the known operation whose masked form it is; exit 1 when none is. Every\n"
     "operation the library traces is known, and those of --names FILE",
     kTraceUnmask, "kvxtool trace unmask 0123456789ABCDEF --names my-operations.txt", unmask},
};

} // namespace

constinit const Command kTraceCommand = {
    .name = "trace",
    .summary = "read trace files; mask operation names, or find the name behind one",
    .actions = kTraceActions,
    .options = kTraceOptions,
    .help = "Record texts are printed with control characters escaped (\\xNN).\n"
            "KVXTOOL_TRACE_NAMES names a file of operation names, one a line, that show,\n"
            "tail and unmask know when --names is not given: a client's own operations are\n"
            "then shown by name rather than masked.\n"};

} // namespace kvxtool
