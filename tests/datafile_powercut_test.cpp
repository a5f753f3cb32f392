// SPDX-License-Identifier: MIT
// Saves of the data-file store under a power cut, on the test file system that forgets what
// was not flushed (tests/support/powercut/): the power goes right after each operation of a
// save that the file system counts (every write, flush, creation, rename and removal), once
// losing everything unflushed and twice keeping a random part of it. After each cut the next
// open finds the old content or the new, whole (never a mix, never an empty file where one
// existed; the new one whenever the save had returned), and the next save leaves no
// temporary file behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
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
using testsupport::saveWith;

constexpr int kSections = 40;
constexpr int kKeys = 6;

lviSectionInfo infoFor(const char *name, const char *version) {
  lviSectionInfo info{};
  std::snprintf(info.name, sizeof info.name, "%s", name);
  std::snprintf(info.version, sizeof info.version, "%s", version);
  return info;
}

// The old version: kSections sections of kKeys keys, some 10 KB, so that a save writes
// several pages.
int32_t fillOld(lviFile *file) {
  for (int s = 0; s < kSections; ++s) {
    lviSectionInfo info{};
    const std::string name = "Section" + std::to_string(s);
    if (int32_t status = lviAddSection(file, name.c_str(), "1", &info); status != 0) {
      return status;
    }
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = "key" + std::to_string(k);
      const std::string value = "the old value of " + key + " in " + name;
      if (int32_t status = lviAddKey(file, &info, key.c_str(), value.c_str()); status != 0) {
        return status;
      }
    }
  }
  return 0;
}

// The new version: one value changes and a section comes at the end.
int32_t makeNew(lviFile *file) {
  lviSectionInfo changed = infoFor("Section20", "1");
  if (int32_t status = lviSetKeyValue(file, &changed, "key3", "the new value"); status != 0) {
    return status;
  }
  lviSectionInfo added{};
  if (int32_t status = lviAddSection(file, "Added", "2", &added); status != 0) {
    return status;
  }
  return lviAddKey(file, &added, "first", "one");
}

class DatafilePowerCut : public ::testing::Test {
protected:
  void SetUp() override {
    std::string why;
    // A child killed at a cut leaves the semaphore set of the lock it held (its undo frees the
    // lock, not the set): the sets go with an IPC namespace of the test's own.
    testsupport::ownIpcNamespace();
    fs_ = PowerCutFs::mount(&why);
    if (fs_ == nullptr) {
      GTEST_SKIP() << "no power-cut file system: " << why;
    }
    path_ = fs_->file("model.dat");
  }

  // The old version on the disk, under its name (and a second one where linked).
  void putOld() {
    testsupport::emptyFileSystem(*fs_);
    ASSERT_EQ(0, saveWith(path_, LVI_MODE_CREATE, fillOld));
    if (!secondName_.empty()) {
      ASSERT_EQ(0, link(path_.c_str(), fs_->file(secondName_).c_str()));
      ASSERT_TRUE(testsupport::flushFileAndDirectory(path_));
    }
  }

  // Learns the old and the new bytes: the old version, then a save of the new one.
  void learnVersions() {
    putOld();
    old_ = readFile(path_);
    ASSERT_EQ(0, saveWith(path_, LVI_MODE_UPDATE, makeNew));
    new_ = readFile(path_);
    ASSERT_GT(old_.size(), 8192u);
    ASSERT_NE(old_, new_);
  }

  // What the cut save may leave, and the names the directory holds after the next save.
  testsupport::SavedVersions versions(bool firstSave) const {
    testsupport::SavedVersions versions{path_, old_, new_, firstSave, {"model.dat"}};
    if (!secondName_.empty()) {
      versions.names.push_back(secondName_);
    }
    return versions;
  }

  void sweep(const std::string &name, bool firstSave) {
    testsupport::CutSweep sweep;
    sweep.name = name;
    if (firstSave) {
      sweep.setUp = [this] { testsupport::emptyFileSystem(*fs_); };
      sweep.operation = [this] { return saveWith(path_, LVI_MODE_CREATE, fillOld); };
    } else {
      sweep.setUp = [this] { putOld(); };
      sweep.operation = [this] { return saveWith(path_, LVI_MODE_UPDATE, makeNew); };
    }
    sweep.check = [this, firstSave](const CutRun &run) {
      testsupport::checkSaveAfterCut(*fs_, versions(firstSave), run);
    };
    EXPECT_GT(testsupport::sweepCuts(*fs_, sweep), 0);
  }

  std::unique_ptr<PowerCutFs> fs_;
  std::string path_;
  std::string secondName_;
  std::string old_;
  std::string new_;
};

TEST_F(DatafilePowerCut, ASaveByRenameLeavesTheOldFileOrTheNewOne) {
  learnVersions();
  sweep("save by rename", false);
}

TEST_F(DatafilePowerCut, AFirstSaveLeavesNoFileOrTheWholeNewOne) {
  testsupport::emptyFileSystem(*fs_);
  ASSERT_EQ(0, saveWith(path_, LVI_MODE_CREATE, fillOld));
  new_ = readFile(path_);
  sweep("first save of a new file", true);
}

TEST_F(DatafilePowerCut, ASaveInPlaceLeavesTheOldFileOrTheNewOne) {
  secondName_ = "second-name.dat";
  learnVersions();
  sweep("save in place (hard link)", false);
}

} // namespace
