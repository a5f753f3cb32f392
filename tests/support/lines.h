// SPDX-License-Identifier: MIT
// Caller-I/O line routines of the data-file store over text kept in memory.
#ifndef KVXRT_TESTS_SUPPORT_LINES_H
#define KVXRT_TESTS_SUPPORT_LINES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace testsupport {

// The medium of one file: `in` is served from `pos` on, what is written is appended to `out`.
// Pass its address as the userData of the store's calls.
struct MemIo {
  std::string in;
  size_t pos = 0;
  std::string out;
};

// Read routine: the next line of `in`, its LF included, as much as fits in size - 1 bytes;
// an empty buffer at the end. Always 0.
int32_t memReadLine(char *buffer, int32_t size, FILE *stream, void *userData);

// Write routine: appends the line to `out`. Always 0.
int32_t memWriteLine(const char *line, FILE *stream, void *userData);

} // namespace testsupport

#endif // KVXRT_TESTS_SUPPORT_LINES_H
