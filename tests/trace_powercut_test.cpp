// SPDX-License-Identifier: MIT
// Trace appends across rotations under a power cut, on the test file system that forgets what
// was not flushed (tests/support/powercut/). The trace writer flushes nothing (a record costs
// no disk flush), so a cut may lose any record not yet written back, and a disk that wrote
// back part of the last pages leaves the last record of a file torn. After each cut every
// record the files hold is whole but at most a torn one at the very end of a file, and the
// next record appended after the reboot starts on a line of its own: a torn record never
// runs into a whole one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvxrt/trace.h"
#include "support/files.h"
#include "support/powercut/powercut_fs.h"
#include "support/process.h"

namespace {

using testsupport::CutRun;
using testsupport::PowerCutFs;

constexpr int kRecords = 24;
constexpr int kCap = 6000; // a rotation every few records
const char kHeader[] = "Corvane KVX :";

// The body of record n: lengths from 40 to some 1500 bytes, so that records cross pages.
std::string bodyOf(int n) {
  return "rec " + std::to_string(n) + " " +
         std::string(static_cast<size_t>(40 + (n * 397) % 1500), static_cast<char>('a' + n % 26)) +
         "|end " + std::to_string(n);
}

// Appends records first to first + count - 1 to the trace file at path, with the cap.
int writeRecords(const std::string &path, int first, int count) {
  ptmSetTraceLevel(PTM_TRACE_ALL);
  ptmSetTraceLogMax(kCap);
  if (ptmSetUserTraceFile(0, path.c_str()) != 0) {
    return 2;
  }
  for (int n = first; n < first + count; ++n) {
    ptmTrace(PTM_TRACE_INFO, "powercut", 42, "%s", bodyOf(n).c_str());
  }
  return ptmTraceDroppedCount() == 0 ? 0 : 3;
}

// What a trace file holds: the numbers of its whole records, in order, and the torn ones
// (text that is no whole record: a cut record, or one that another ran into).
struct Parsed {
  std::vector<int> whole;
  int torn = 0;
  bool tornAtEndOnly = true; // every torn record is the last thing in the file
};

// A whole record at text[at]: its header line, then the body of its number. Its length, or 0.
size_t wholeRecordAt(const std::string &text, size_t at, int *number) {
  if (text.compare(at, sizeof kHeader - 1, kHeader) != 0) {
    return 0;
  }
  const size_t headerEnd = text.find('\n', at);
  if (headerEnd == std::string::npos || text.compare(headerEnd - 11, 11, ", Line : 42") != 0 ||
      text.compare(headerEnd + 1, 4, "rec ") != 0) {
    return 0;
  }
  const size_t bodyEnd = text.find('\n', headerEnd + 1);
  if (bodyEnd == std::string::npos) {
    return 0;
  }
  const int n = std::atoi(text.c_str() + headerEnd + 5);
  if (text.compare(headerEnd + 1, bodyEnd - headerEnd - 1, bodyOf(n)) != 0) {
    return 0;
  }
  *number = n;
  return bodyEnd + 1 - at;
}

Parsed parse(const std::string &text) {
  Parsed parsed;
  for (size_t at = 0; at < text.size();) {
    int n = 0;
    if (const size_t length = wholeRecordAt(text, at, &n); length != 0) {
      parsed.whole.push_back(n);
      at += length;
      continue;
    }
    // Torn: up to the next record that starts a line.
    ++parsed.torn;
    const size_t next = text.find(std::string("\n") + kHeader, at);
    if (next == std::string::npos) {
      break;
    }
    parsed.tornAtEndOnly = false;
    at = next + 1;
  }
  return parsed;
}

// The trace file and its rotated siblings.
std::vector<std::string> traceFiles(const PowerCutFs &fs) {
  std::vector<std::string> files;
  for (const std::string &name : testsupport::listDir(fs.path())) {
    if (name.rfind("app.trc", 0) == 0) {
      files.push_back(fs.file(name));
    }
  }
  return files;
}

TEST(TracePowerCut, EveryRecordTheFilesHoldIsWholeAcrossRotations) {
  std::string why;
  std::unique_ptr<PowerCutFs> fs = PowerCutFs::mount(&why);
  if (fs == nullptr) {
    GTEST_SKIP() << "no power-cut file system: " << why;
  }
  const std::string path = fs->file("app.trc");
  int withRecords = 0;
  testsupport::CutSweep sweep;
  sweep.name = "trace appends across rotations";
  sweep.seedsPerPoint = 4;
  sweep.setUp = [&] { testsupport::emptyFileSystem(*fs); };
  sweep.operation = [&] { return writeRecords(path, 0, kRecords); };
  sweep.check = [&](const CutRun &) {
    int held = 0;
    for (const std::string &file : traceFiles(*fs)) {
      SCOPED_TRACE(file);
      const Parsed parsed = parse(testsupport::readFile(file));
      EXPECT_LE(parsed.torn, 1);
      EXPECT_TRUE(parsed.tornAtEndOnly) << "a torn record in the middle of the file";
      held += static_cast<int>(parsed.whole.size());
    }
    withRecords += held > 0 ? 1 : 0;
    // The next writer after the reboot: its records are whole, whatever the cut left.
    ASSERT_EQ(0, testsupport::exitStatusOfChild([&] { return writeRecords(path, 100, 3); }));
    std::vector<int> later;
    for (const std::string &file : traceFiles(*fs)) {
      SCOPED_TRACE(file);
      const Parsed parsed = parse(testsupport::readFile(file));
      EXPECT_LE(parsed.torn, 1);
      for (int n : parsed.whole) {
        if (n >= 100) {
          later.push_back(n);
        }
      }
    }
    std::sort(later.begin(), later.end());
    EXPECT_EQ((std::vector<int>{100, 101, 102}), later) << "a record ran into a torn one";
  };
  EXPECT_GT(testsupport::sweepCuts(*fs, sweep), 0);
  // Without a flush nothing need survive; with part of the pages written back, some does.
  EXPECT_GT(withRecords, 0);
}

} // namespace
