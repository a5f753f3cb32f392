// SPDX-License-Identifier: MIT
// kvxtool trace: reading the records that the library's trace writer puts into a trace file
// and its numbered siblings.
#include "trace_records.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <span>
#include <system_error>
#include <utility>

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

std::vector<std::string> traceFiles(const std::string &path) {
  namespace fs = std::filesystem;
  std::vector<std::pair<fs::file_time_type, std::string>> siblings;
  for (int n = 0; n < 100; ++n) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%02d", n);
    std::string name = path + suffix;
    std::error_code error;
    if (!fs::is_regular_file(name, error)) {
      continue;
    }
    fs::file_time_type written = fs::last_write_time(name, error);
    if (!error) {
      siblings.emplace_back(written, name);
    }
  }
  // Equal times keep the order of their numbers.
  std::stable_sort(siblings.begin(), siblings.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<std::string> files;
  for (auto &sibling : siblings) {
    files.push_back(std::move(sibling.second));
  }
  std::error_code error;
  if (fs::exists(path, error)) {
    files.push_back(path);
  }
  return files;
}

} // namespace kvxtool
