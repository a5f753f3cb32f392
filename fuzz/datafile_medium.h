// SPDX-License-Identifier: MIT
// An in-memory medium for the data-file fuzz targets: lines served to a caller-I/O read routine
// and the lines a write routine collects.
#ifndef KVXRT_FUZZ_DATAFILE_MEDIUM_H
#define KVXRT_FUZZ_DATAFILE_MEDIUM_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace fuzzsupport {

struct Medium {
  std::vector<std::string> lines;
  size_t next = 0;
  std::string written;
};

// Copies the next line, cut to the buffer, into the (cleared) buffer; nothing at the end.
inline int32_t mediumReadLine(char *buffer, int32_t size, FILE * /*stream*/, void *userData) {
  auto *medium = static_cast<Medium *>(userData);
  if (medium->next < medium->lines.size()) {
    const std::string &line = medium->lines[medium->next++];
    const size_t take = line.size() < static_cast<size_t>(size - 1) ? line.size() : size - 1;
    std::memcpy(buffer, line.data(), take);
  }
  return 0;
}

inline int32_t mediumWriteLine(const char *line, FILE * /*stream*/, void *userData) {
  static_cast<Medium *>(userData)->written += line;
  return 0;
}

// Splits text into lines that keep their LF, as a line-reading routine delivers them.
inline std::vector<std::string> splitLines(const std::string &text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

} // namespace fuzzsupport

#endif // KVXRT_FUZZ_DATAFILE_MEDIUM_H
