// SPDX-License-Identifier: MIT
// ptmRename across file systems under a power cut: the file is copied from an ordinary
// directory onto the test file system that forgets what was not flushed
// (tests/support/powercut/), renamed over the new name there, and removed from the old one.
// Cut right after every operation the file system counts and after the call returned: the new
// name holds what it held before or the whole file, and once the old name is gone the file is
// whole under the new one.
#include <gtest/gtest.h>

#include <string>

#include "kvxrt/platform.h"
#include "support/files.h"
#include "support/powercut/powercut_fs.h"

namespace {

using testsupport::CutRun;
using testsupport::pathExists;
using testsupport::PowerCutFs;
using testsupport::readFile;

TEST(PlatformPowerCut, ARenameAcrossFileSystemsLosesNothing) {
  std::string why;
  std::unique_ptr<PowerCutFs> fs = PowerCutFs::mount(&why);
  if (fs == nullptr) {
    GTEST_SKIP() << "no power-cut file system: " << why;
  }
  testsupport::TempDir source("kvxrt-powercut-source");
  ASSERT_FALSE(source.path().empty());
  const std::string from = source.file("moved.txt");
  const std::string to = fs->file("target.txt");
  std::string content;
  for (int i = 0; content.size() < 10000; ++i) {
    content += "line " + std::to_string(i) + " of the file that moves across file systems\n";
  }
  const std::string before = "what the new name held before\n";

  testsupport::CutSweep sweep;
  sweep.name = "ptmRename across file systems";
  sweep.setUp = [&] {
    testsupport::emptyFileSystem(*fs);
    testsupport::writeFile(to, before);
    ASSERT_TRUE(testsupport::flushFileAndDirectory(to));
    testsupport::writeFile(from, content);
  };
  sweep.operation = [&] { return ptmRename(from.c_str(), to.c_str()) == 0 ? 0 : 1; };
  sweep.check = [&](const CutRun &) {
    const std::string now = readFile(to);
    EXPECT_TRUE(now == before || now == content)
        << (now.empty() ? "an empty file" : "a part") << " of " << now.size() << " bytes";
    if (!pathExists(from)) {
      EXPECT_EQ(content, now) << "the old name is gone and the new one does not hold the file";
    }
  };
  EXPECT_GT(testsupport::sweepCuts(*fs, sweep), 0);
}

} // namespace
