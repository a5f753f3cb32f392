// SPDX-License-Identifier: MIT
// The test file system that forgets what was not flushed (tests/support/powercut/): what a
// cut keeps of writes, new names, renames, links and removals, flushed or not, and the cut
// after the Nth counted operation of a child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/powercut/powercut_fs.h"

namespace {

using testsupport::CutMode;
using testsupport::pathExists;
using testsupport::PowerCutFs;
using testsupport::readFile;

bool writeWhole(const std::string &path, const std::string &text, int flags) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  if (fd < 0) {
    return false;
  }
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && written;
}

bool flush(const std::string &path, int flags = O_RDONLY) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  const bool flushed = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) {
    close(fd);
  }
  return flushed;
}

class PowerCutFsTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string why;
    fs_ = PowerCutFs::mount(&why);
    if (fs_ == nullptr) {
      GTEST_SKIP() << "no power-cut file system: " << why;
    }
  }

  // Writes "old" to `a`, flushed with its directory: what every case starts from.
  void makeOld() {
    ASSERT_TRUE(writeWhole(fs_->file("a"), "old", O_TRUNC));
    ASSERT_TRUE(testsupport::flushFileAndDirectory(fs_->file("a")));
  }

  std::unique_ptr<PowerCutFs> fs_;
};

TEST_F(PowerCutFsTest, ACutKeepsWhatWasFlushedAndNothingElse) {
  struct Case {
    const char *name;
    std::function<bool(PowerCutFs &)> act;
    const char *a; // content of "a" after the cut, nullptr for none
    const char *b; // the same for "b"
  };
  const auto dir = [](PowerCutFs &fs) { return flush(fs.path(), O_RDONLY | O_DIRECTORY); };
  const std::vector<Case> cases = {
      {"write, not flushed",
       [](PowerCutFs &fs) { return writeWhole(fs.file("a"), "new", O_TRUNC); }, "old", nullptr},
      {"write, file flushed",
       [](PowerCutFs &fs) {
         return writeWhole(fs.file("a"), "new", O_TRUNC) && flush(fs.file("a"));
       },
       "new", nullptr},
      {"new file, flushed, directory not",
       [](PowerCutFs &fs) { return writeWhole(fs.file("b"), "b", 0) && flush(fs.file("b")); },
       "old", nullptr},
      {"new file, directory flushed, file not",
       [dir](PowerCutFs &fs) { return writeWhole(fs.file("b"), "b", 0) && dir(fs); }, "old", ""},
      {"new file, both flushed",
       [dir](PowerCutFs &fs) {
         return writeWhole(fs.file("b"), "b", 0) && flush(fs.file("b")) && dir(fs);
       },
       "old", "b"},
      {"rename, directory not flushed",
       [](PowerCutFs &fs) { return rename(fs.file("a").c_str(), fs.file("b").c_str()) == 0; },
       "old", nullptr},
      {"rename, directory flushed",
       [dir](PowerCutFs &fs) {
         return rename(fs.file("a").c_str(), fs.file("b").c_str()) == 0 && dir(fs);
       },
       nullptr, "old"},
      {"removal, directory not flushed",
       [](PowerCutFs &fs) { return unlink(fs.file("a").c_str()) == 0; }, "old", nullptr},
      {"removal, directory flushed",
       [dir](PowerCutFs &fs) { return unlink(fs.file("a").c_str()) == 0 && dir(fs); }, nullptr,
       nullptr},
      {"hard link, directory flushed, written through it",
       [dir](PowerCutFs &fs) {
         return link(fs.file("a").c_str(), fs.file("b").c_str()) == 0 && dir(fs) &&
                writeWhole(fs.file("b"), "new", O_TRUNC) && flush(fs.file("b"));
       },
       "new", "new"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(fs_->file("b").c_str());
    makeOld();
    ASSERT_TRUE(c.act(*fs_));
    EXPECT_FALSE(fs_->cutNow(CutMode::dropUnflushed, 0));
    // Until the power is back, nothing is served.
    EXPECT_FALSE(pathExists(fs_->file("a")));
    fs_->powerOn();
    EXPECT_EQ(c.a != nullptr, pathExists(fs_->file("a")));
    EXPECT_EQ(c.b != nullptr, pathExists(fs_->file("b")));
    if (c.a != nullptr) {
      EXPECT_EQ(c.a, readFile(fs_->file("a")));
    }
    if (c.b != nullptr) {
      EXPECT_EQ(c.b, readFile(fs_->file("b")));
    }
    // Two names of one file after the cut only where a link was made.
    struct stat a {};
    struct stat b {};
    if (stat(fs_->file("a").c_str(), &a) == 0 && stat(fs_->file("b").c_str(), &b) == 0) {
      EXPECT_EQ(a.st_ino == b.st_ino ? 2u : 1u, a.st_nlink);
    }
  }
}

TEST_F(PowerCutFsTest, TheSecondModeKeepsAPrefixOfTheWritesInWholePages) {
  const std::string old(3 * 4096 + 100, 'o');
  const std::string fresh(3 * 4096 + 100, 'n');
  std::vector<size_t> seen;
  for (uint64_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ASSERT_TRUE(writeWhole(fs_->file("a"), old, O_TRUNC));
    ASSERT_TRUE(testsupport::flushFileAndDirectory(fs_->file("a")));
    // Written at offset 0 in one go: pieces end at 4096, 8192, 12288 and the end.
    ASSERT_TRUE(writeWhole(fs_->file("a"), fresh, 0));
    fs_->cutNow(CutMode::keepPrefix, seed);
    fs_->powerOn();
    const std::string after = readFile(fs_->file("a"));
    ASSERT_EQ(old.size(), after.size());
    const size_t kept = after.find('o') == std::string::npos ? after.size() : after.find('o');
    EXPECT_TRUE(kept % 4096 == 0 || kept == after.size()) << kept;
    EXPECT_EQ(fresh.substr(0, kept) + old.substr(kept), after);
    seen.push_back(kept);
  }
  // The seeds reach more than one length (the choice is the seed's, the same every run).
  std::sort(seen.begin(), seen.end());
  EXPECT_GT(std::unique(seen.begin(), seen.end()) - seen.begin(), 2);
}

TEST_F(PowerCutFsTest, ACutAfterTheNthOperationEndsTheChildThere) {
  makeOld();
  // Create, write, flush the file, flush the directory: four counted operations.
  const auto operation = [this] {
    const std::string path = fs_->file("b");
    return writeWhole(path, "b", 0) && testsupport::flushFileAndDirectory(path) ? 0 : 1;
  };
  int endStatus = -1;
  const uint64_t total = testsupport::countOperations(*fs_, operation, &endStatus);
  EXPECT_EQ(0, endStatus);
  EXPECT_EQ(4u, total);
  const char *expected[] = {nullptr, nullptr, nullptr, nullptr, "b"};
  for (uint64_t at = 1; at <= total; ++at) {
    SCOPED_TRACE("cut after operation " + std::to_string(at));
    unlink(fs_->file("b").c_str());
    ASSERT_TRUE(flush(fs_->path(), O_RDONLY | O_DIRECTORY));
    const testsupport::CutRun run =
        testsupport::runWithCut(*fs_, at, CutMode::dropUnflushed, 0, operation);
    EXPECT_TRUE(run.cutDuringOperation);
    EXPECT_EQ(128 + SIGKILL, run.endStatus);
    EXPECT_EQ(expected[at] != nullptr, pathExists(fs_->file("b")));
    if (expected[at] != nullptr) {
      EXPECT_EQ(expected[at], readFile(fs_->file("b")));
    }
  }
}

} // namespace
