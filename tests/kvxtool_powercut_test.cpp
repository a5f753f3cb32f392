// SPDX-License-Identifier: MIT
// kvxtool's writing commands under a power cut, on the test file system that forgets what was
// not flushed (tests/support/powercut/): `data set` and `data import`, on a file that exists
// and on a new one, cut right after every operation the file system counts and after the
// command returned. After each cut the file is the old version or the new one, whole (the new
// one when the command had succeeded), and the next save leaves nothing beside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kvxrt/datafile.h"
#include "support/files.h"
#include "support/powercut/powercut_fs.h"
#include "support/powercut/saves.h"
#include "support/process.h"

namespace {

using testsupport::CutRun;
using testsupport::PowerCutFs;
using testsupport::readFile;

#ifdef KVXTOOL_PATH
constexpr const char *kTool = KVXTOOL_PATH;
#else
constexpr const char *kTool = nullptr;
#endif

// Runs kvxtool with args, standard input from `input` (or /dev/null when empty), its output
// thrown away; in a child of runWithCut, so it only returns when exec fails.
int execTool(const std::vector<std::string> &args, const std::string &input) {
  const int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
  const int out = open("/dev/null", O_WRONLY);
  if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
    return 126;
  }
  std::vector<char *> argv{const_cast<char *>(kTool)};
  for (const std::string &arg : args) {
    argv.push_back(const_cast<char *>(arg.c_str()));
  }
  argv.push_back(nullptr);
  execv(kTool, argv.data());
  return 127;
}

// Some 10 KB of sections for `data import`, so that its save writes several pages.
std::string importDocument(const std::string &prefix, int sections) {
  std::string json = "{\"sections\": [";
  for (int s = 0; s < sections; ++s) {
    json += std::string(s == 0 ? "" : ",") + "{\"name\": \"" + prefix + std::to_string(s) +
            "\", \"version\": \"1\", \"keys\": [";
    for (int k = 0; k < 6; ++k) {
      json += std::string(k == 0 ? "" : ",") + "{\"name\": \"key" + std::to_string(k) +
              "\", \"value\": \"a value of key " + std::to_string(k) + " in section " +
              std::to_string(s) + "\"}";
    }
    json += "]}";
  }
  return json + "]}";
}

class KvxtoolPowerCut : public ::testing::Test {
protected:
  void SetUp() override {
    if (kTool == nullptr) {
      GTEST_SKIP() << "kvxtool is not built (KVXRT_BUILD_TOOLS is off)";
    }
    std::string why;
    // A child killed at a cut leaves the semaphore set of the lock it held (its undo frees the
    // lock, not the set): the sets go with an IPC namespace of the test's own.
    testsupport::ownIpcNamespace();
    fs_ = PowerCutFs::mount(&why);
    if (fs_ == nullptr) {
      GTEST_SKIP() << "no power-cut file system: " << why;
    }
    ASSERT_FALSE(inputs_.path().empty());
    testsupport::writeFile(inputs_.file("old.json"), importDocument("Section", 40));
    testsupport::writeFile(inputs_.file("new.json"), importDocument("Imported", 8));
    // The old version, made by kvxtool itself where no cut reaches.
    const std::string made = inputs_.file("old.dat");
    const std::string oldJson = inputs_.file("old.json");
    ASSERT_EQ(0, testsupport::exitStatusOfChild([&] {
                return execTool({"data", "import", made}, oldJson);
              }));
    old_ = readFile(made);
    ASSERT_GT(old_.size(), 8192u);
  }

  std::unique_ptr<PowerCutFs> fs_;
  testsupport::TempDir inputs_{"kvxrt-powercut-inputs"};
  std::string old_;
};

TEST_F(KvxtoolPowerCut, WritingCommandsLeaveTheOldFileOrTheNewOne) {
  struct Case {
    const char *name;
    bool existing;
    std::vector<std::string> args; // after the file's name
    const char *input;             // the standard input's file in inputs_, or ""
  };
  const std::vector<Case> cases = {
      {"kvxtool data set, existing file", true, {"Section20", "key3", "the new value"}, ""},
      {"kvxtool data set, new file", false, {"Main", "Color", "blue"}, ""},
      {"kvxtool data import, existing file", true, {}, "new.json"},
      {"kvxtool data import, new file", false, {}, "new.json"},
  };
  const std::string path = fs_->file("app.dat");
  int cuts = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"data", c.input[0] == '\0' ? "set" : "import", path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string input = c.input[0] == '\0' ? "" : inputs_.file(c.input);
    testsupport::CutSweep sweep;
    sweep.name = c.name;
    sweep.seedsPerPoint = 3;
    sweep.setUp = [&] {
      testsupport::emptyFileSystem(*fs_);
      if (c.existing) {
        testsupport::writeFile(path, old_);
        ASSERT_TRUE(testsupport::flushFileAndDirectory(path));
      }
    };
    sweep.operation = [&] { return execTool(args, input); };
    // The new version: what the command writes when nothing cuts it.
    sweep.setUp();
    ASSERT_EQ(0, testsupport::exitStatusOfChild(sweep.operation));
    const testsupport::SavedVersions versions{path, old_, readFile(path), !c.existing, {"app.dat"}};
    ASSERT_NE(old_, versions.fresh);
    sweep.check = [&](const CutRun &run) { testsupport::checkSaveAfterCut(*fs_, versions, run); };
    cuts += testsupport::sweepCuts(*fs_, sweep);
    if (HasFatalFailure()) {
      return;
    }
  }
  EXPECT_GT(cuts, 0);
}

} // namespace
