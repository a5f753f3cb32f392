// SPDX-License-Identifier: MIT
#include "support/lines.h"

namespace testsupport {

int32_t memReadLine(char *buffer, int32_t size, FILE * /*stream*/, void *userData) {
  auto *io = static_cast<MemIo *>(userData);
  size_t n = 0;
  // One byte is kept for the terminator: with size 4 on "abcdef\n" the buffer gets "abc", and the
  // next call resumes at 'd'.
  while (io->pos < io->in.size() && n + 1 < static_cast<size_t>(size)) {
    const char c = io->in[io->pos++];
    buffer[n++] = c;
    if (c == '\n') {
      break;
    }
  }
  buffer[n] = '\0';
  // The end of `in` yields an empty buffer, not an error code.
  return 0;
}

int32_t memWriteLine(const char *line, FILE * /*stream*/, void *userData) {
  static_cast<MemIo *>(userData)->out += line;
  return 0;
}

} // namespace testsupport
