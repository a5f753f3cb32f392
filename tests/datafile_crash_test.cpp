// SPDX-License-Identifier: MIT
// Saves of the data-file store killed part-way: whatever the moment of death, the file on disk
// must be the old or the new version, whole, and load with sums that agree with its keys.
//
// Kill points: a child process saves through a library handle whose line encoder counts the
// lines and raises SIGKILL at the k-th one, for every k up to the last line. Random kills: a
// child saves in a loop, alternating between the two versions, and is killed at a random
// moment, 300 times. System calls: a child saves a file with two names (a hard link), which
// the store rewrites in place, and is killed as it enters the k-th system call of the save,
// for every k up to the last; the next open must find the old or the new version whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kvxrt/datafile.h"
#include "support/files.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

using testsupport::listDir;
using testsupport::readFile;
using testsupport::writeFile;

// Line encoder of the child: passes every line through unchanged and kills the process when
// the line numbered killAtLine (from 1) comes up. 0 never kills.
int killAtLine = 0;
int linesEncoded = 0;

int32_t killingEncode(const char *line, char *out, int32_t size, uint64_t /*seed*/,
                      void * /*userData*/) {
  if (++linesEncoded == killAtLine) {
    raise(SIGKILL);
  }
  const size_t length = std::strlen(line);
  if (length >= static_cast<size_t>(size)) {
    return LVI_ERR_PARAM;
  }
  std::memcpy(out, line, length + 1);
  return 0;
}

constexpr int kSections = 60;
constexpr int kKeys = 8;
constexpr int kRandomKills = 300;
const char kChangedSection[] = "Section30";
const char kAddedSection[] = "Added";

lviSectionInfo infoFor(const char *name, const char *version) {
  lviSectionInfo info{};
  std::snprintf(info.name, sizeof info.name, "%s", name);
  std::snprintf(info.version, sizeof info.version, "%s", version);
  return info;
}

// Turns the old version of the model into the new one or back: one value changes and a
// section with two keys comes or goes. Returns the first non-zero status.
int32_t switchVersion(lviFile *file, bool toNew) {
  lviSectionInfo info = infoFor(kChangedSection, "1");
  int32_t status = lviSetKeyValue(file, &info, "key3", toNew ? "the new value" : "the old value");
  if (status != 0) {
    return status;
  }
  if (!toNew) {
    return lviDeleteSection(file, kAddedSection, "2");
  }
  lviSectionInfo added{};
  if ((status = lviAddSection(file, kAddedSection, "2", &added)) != 0) {
    return status;
  }
  if ((status = lviAddKey(file, &added, "first", "one")) != 0) {
    return status;
  }
  return lviAddKey(file, &added, "second", "two");
}

class DatafileCrash : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.file("model.dat");
    ASSERT_EQ(LVI_OK, lviInitLib(&lib_, 0, LVI_IO_FILE, killingEncode, nullptr, nullptr, nullptr));

    lviFile *file = nullptr;
    ASSERT_EQ(LVI_OK, lviOpenFile(lib_, path_.c_str(), LVI_MODE_CREATE, &file, 0, nullptr));
    for (int s = 0; s < kSections; ++s) {
      lviSectionInfo info{};
      const std::string name = "Section" + std::to_string(s);
      ASSERT_EQ(LVI_OK, lviAddSection(file, name.c_str(), "1", &info));
      for (int k = 0; k < kKeys; ++k) {
        const std::string key = "key" + std::to_string(k);
        const std::string value = "the old value of " + key + " in " + name;
        ASSERT_EQ(LVI_OK, lviAddKey(file, &info, key.c_str(), value.c_str()));
      }
    }
    lviSectionInfo changed = infoFor(kChangedSection, "1");
    ASSERT_EQ(LVI_OK, lviSetKeyValue(file, &changed, "key3", "the old value"));
    ASSERT_EQ(LVI_OK, lviCloseFile(&file, LVI_SAVE_CSUM, nullptr));
    old_ = readFile(path_);

    ASSERT_EQ(LVI_OK, lviOpenFile(lib_, path_.c_str(), LVI_MODE_UPDATE, &file, 0, nullptr));
    ASSERT_EQ(LVI_OK, switchVersion(file, true));
    ASSERT_EQ(LVI_OK, lviCloseFile(&file, LVI_SAVE_CSUM, nullptr));
    new_ = readFile(path_);
    ASSERT_NE(old_, new_);
    // Saving the new version back to the old one gives the old bytes again.
    ASSERT_EQ(LVI_OK, lviOpenFile(lib_, path_.c_str(), LVI_MODE_UPDATE, &file, 0, nullptr));
    ASSERT_EQ(LVI_OK, switchVersion(file, false));
    ASSERT_EQ(LVI_OK, lviCloseFile(&file, LVI_SAVE_CSUM, nullptr));
    ASSERT_EQ(old_, readFile(path_));
  }

  void TearDown() override { lviFreeLib(&lib_); }

  // The file is the old or the new version, and loads with every sum agreeing.
  void expectWholeFile() {
    const std::string now = readFile(path_);
    ASSERT_TRUE(now == old_ || now == new_) << "a cut or mixed file of " << now.size() << " bytes";
    lviFile *file = nullptr;
    ASSERT_EQ(LVI_OK, lviOpenFile(lib_, path_.c_str(), LVI_MODE_READ, &file, 0, nullptr));
    expectWholeModel(file, now == old_);
    EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&file));
  }

  // The model has every section of the old or the new version, each with a sum that agrees.
  static void expectWholeModel(lviFile *file, bool isOld) {
    lviSectionInfo info{};
    int sections = 0;
    for (int32_t s = lviGetFirstSection(file, &info); s == 0; s = lviGetNextSection(file, &info)) {
      EXPECT_EQ(0u, info.sumMismatch) << info.name;
      EXPECT_NE(0, info.storedSum) << info.name << " has no sum line";
      EXPECT_EQ(info.storedSum, info.sum) << info.name;
      ++sections;
    }
    EXPECT_EQ(isOld ? kSections : kSections + 1, sections);
  }

  // Removes what a killed save left beside the file; returns how many such files there were.
  int removeLeftovers() {
    int found = 0;
    for (const auto &entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().filename() != "model.dat") {
        ++found;
        fs::remove(entry.path());
      }
    }
    return found;
  }

  testsupport::TempDir dir_{"kvxrt_crash"};
  std::string path_;
  int32_t lib_ = -1;
  std::string old_;
  std::string new_;
};

TEST_F(DatafileCrash, KilledAtEveryLineOfASave) {
  int killPoints = 0;
  int leftovers = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE("killed at line " + std::to_string(k));
    writeFile(path_, old_);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      killAtLine = k;
      lviFile *file = nullptr;
      if (lviOpenFile(lib_, path_.c_str(), LVI_MODE_UPDATE, &file, 0, nullptr) != 0 ||
          switchVersion(file, true) != 0) {
        _exit(2);
      }
      // Half the kill points close the file, half keep it open: both write it whole.
      const int32_t status = k % 2 == 0
                                 ? lviSaveFile(&file, LVI_SAVE_CSUM | LVI_SAVE_ENCODE, nullptr)
                                 : lviCloseFile(&file, LVI_SAVE_CSUM | LVI_SAVE_ENCODE, nullptr);
      _exit(status == 0 ? 0 : 3);
    }
    const int ended = testsupport::waitEndStatus(child);
    ASSERT_NE(-1, ended);
    expectWholeFile();
    leftovers += removeLeftovers();
    if (ended < 128) {
      // The save wrote every line before reaching k: the new version is in place.
      ASSERT_EQ(0, ended);
      EXPECT_EQ(new_, readFile(path_));
      EXPECT_GT(killPoints, kSections * kKeys);
      break;
    }
    ASSERT_EQ(128 + SIGKILL, ended);
    EXPECT_EQ(old_, readFile(path_)) << "the old file changed before the new one was complete";
    ++killPoints;
    if (HasFailure()) {
      break;
    }
  }
  std::cout << "[          ] " << killPoints << " kill points, " << leftovers
            << " left a temporary file behind\n";
}

TEST_F(DatafileCrash, KilledAtRandomMomentsOfRepeatedSaves) {
  // How long one save takes here, to aim the kills at the saves rather than the start-up.
  lviFile *file = nullptr;
  ASSERT_EQ(LVI_OK, lviOpenFile(lib_, path_.c_str(), LVI_MODE_UPDATE, &file, 0, nullptr));
  const auto started = std::chrono::steady_clock::now();
  constexpr int kTimedSaves = 5;
  for (int i = 0; i < kTimedSaves; ++i) {
    ASSERT_EQ(LVI_OK, lviSaveFile(&file, LVI_SAVE_CSUM, nullptr));
  }
  const auto perSave = (std::chrono::steady_clock::now() - started) / kTimedSaves;
  ASSERT_EQ(LVI_OK, lviCloseFileNoSave(&file));
  const int spanMicros = static_cast<int>(
      std::chrono::duration_cast<std::chrono::microseconds>(perSave * 4).count() + 200);

  const unsigned seed = 20240611;
  std::mt19937 random(seed);
  int newVersions = 0;
  int leftovers = 0;
  for (int round = 0; round < kRandomKills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round) + " of seed " + std::to_string(seed));
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      lviFile *mine = nullptr;
      if (lviOpenFile(lib_, path_.c_str(), LVI_MODE_UPDATE, &mine, 0, nullptr) != 0) {
        _exit(2);
      }
      // The model on disk may be either version; start from the old one.
      lviSectionInfo probe{};
      if (lviGetSection(mine, kAddedSection, "2", &probe) == 0 && switchVersion(mine, false) != 0) {
        _exit(3);
      }
      if (write(ready[1], "r", 1) != 1) {
        _exit(4);
      }
      for (unsigned i = 0;; ++i) {
        if (switchVersion(mine, i % 2 == 0) != 0 ||
            lviSaveFile(&mine, LVI_SAVE_CSUM, nullptr) != 0) {
          _exit(5);
        }
      }
    }
    close(ready[1]);
    char byte = 0;
    const bool childReady = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (childReady) {
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, spanMicros)(random)));
    }
    kill(child, SIGKILL);
    const int ended = testsupport::waitEndStatus(child);
    ASSERT_TRUE(childReady) << "the child could not start saving";
    ASSERT_EQ(128 + SIGKILL, ended) << "the child stopped on its own";
    expectWholeFile();
    newVersions += readFile(path_) == new_ ? 1 : 0;
    leftovers += removeLeftovers();
    if (HasFailure()) {
      break;
    }
  }
  std::cout << "[          ] " << kRandomKills << " random kills: " << newVersions
            << " left the new version, " << kRandomKills - newVersions << " the old; " << leftovers
            << " left a temporary file behind\n";
}

// A file with a second name is rewritten in place. The child saves it, growing (old to new) or
// shrinking (new to old, where the new content is written over a longer file before the cut),
// and is killed as it enters the k-th system call of the save, for every k until a save runs
// to its end. Whatever the kill left on disk, the next open, through either name, puts the old
// content back or keeps the whole new one (which one is the next open's to find: the old one
// unless the new one was complete), and the save after it leaves no rollback copy behind.
TEST_F(DatafileCrash, KilledBeforeEverySystemCallOfAnInPlaceSave) {
  const std::string other = dir_.file("second.name");
  ASSERT_EQ(0, link(path_.c_str(), other.c_str()));
  const std::vector<std::string> names = {"model.dat", "second.name"};
  struct Direction {
    const char *label;
    bool toNew;
  };
  for (const Direction &direction : {Direction{"growing", true}, Direction{"shrinking", false}}) {
    const std::string &from = direction.toNew ? old_ : new_;
    const std::string &to = direction.toNew ? new_ : old_;
    int killPoints = 0;
    int mixed = 0;
    for (int k = 1;; ++k) {
      SCOPED_TRACE(std::string(direction.label) + " save killed at system call " +
                   std::to_string(k));
      writeFile(path_, from); // the same file: both names keep it
      lviFile *file = nullptr;
      const int ended = testsupport::endStatusKilledAtSystemCall(
          [&] {
            return lviOpenFile(lib_, path_.c_str(), LVI_MODE_UPDATE, &file, 0, nullptr) != 0 ||
                           switchVersion(file, direction.toNew) != 0
                       ? 1
                       : 0;
          },
          [&] {
            const int32_t status = k % 2 == 0 ? lviSaveFile(&file, LVI_SAVE_CSUM, nullptr)
                                              : lviCloseFile(&file, LVI_SAVE_CSUM, nullptr);
            return status == 0 ? 0 : 3;
          },
          k);
      if (ended == testsupport::kNoTracing) {
        GTEST_SKIP() << "this process may not trace its children";
      }
      ASSERT_NE(-1, ended);
      const std::string left = readFile(path_);
      mixed += left != old_ && left != new_ ? 1 : 0;

      // The next open, for reading, through one name or the other.
      const std::string &through = k % 3 == 0 ? other : path_;
      lviFile *next = nullptr;
      ASSERT_EQ(LVI_OK, lviOpenFile(lib_, through.c_str(), LVI_MODE_READ, &next, 0, nullptr));
      const std::string seen = readFile(path_);
      ASSERT_TRUE(seen == from || seen == to)
          << "the open found a cut or mixed file of " << seen.size() << " bytes";
      EXPECT_TRUE(seen == readFile(other));
      expectWholeModel(next, seen == old_);
      ASSERT_EQ(LVI_OK, lviCloseFileNoSave(&next));
      // The next save, in place again.
      ASSERT_EQ(LVI_OK, lviOpenFile(lib_, path_.c_str(), LVI_MODE_UPDATE, &next, 0, nullptr));
      ASSERT_EQ(LVI_OK, lviCloseFile(&next, LVI_SAVE_CSUM, nullptr));
      EXPECT_TRUE(seen == readFile(path_));
      EXPECT_EQ(names, listDir(dir_.path())) << "a rollback or temporary file stayed";
      if (ended < 128) {
        // The save made every system call before reaching k: the new version is in place.
        ASSERT_EQ(0, ended);
        EXPECT_TRUE(to == seen);
        break;
      }
      ASSERT_EQ(128 + SIGKILL, ended);
      ++killPoints;
      if (HasFailure()) {
        break;
      }
    }
    // Without torn files to mend, the test would show nothing.
    EXPECT_GT(mixed, 0);
    std::cout << "[          ] " << direction.label << ": " << killPoints << " kill points, "
              << mixed << " left a mixed file on disk\n";
  }
}

} // namespace
