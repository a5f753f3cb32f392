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

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// The rollback copies in the directory of the data file.
std::vector<std::string> rollbackCopies(const std::string &dir) {
  std::vector<std::string> copies;
  for (const std::string &name : listDir(dir)) {
    if (name.rfind(".kvxrt-rollback-", 0) == 0) {
      copies.push_back(dir + "/" + name);
    }
  }
  return copies;
}

// Kills saves of the old version, made through the name `through`, as they enter each of
// their positioned writes (pwrite) in turn until one leaves a file that is neither the old one
// nor the new one (a rewrite in place begun, not finished), and returns with that file on
// disk; false when no kill did. Files that a kill left whole are opened once, which clears
// what it left. (Only the writes count: the number of other system calls may differ from one
// child to the next, as under a sanitizer.)
bool killWhereTorn(int32_t lib, const std::string &path, const std::string &through,
                   const std::string &old) {
  writeFile(path, old);
  lviFile *saved = nullptr;
  if (lviOpenFile(lib, through.c_str(), LVI_MODE_UPDATE, &saved, 0, nullptr) != 0 ||
      switchVersion(saved, true) != 0 || lviCloseFile(&saved, LVI_SAVE_CSUM, nullptr) != 0) {
    return false;
  }
  const std::string written = readFile(path);
  for (int k = 1; k < 1000; ++k) {
    writeFile(path, old);
    lviFile *file = nullptr;
    const int ended = testsupport::endStatusKilledAtSystemCall(
        [&] {
          return lviOpenFile(lib, through.c_str(), LVI_MODE_UPDATE, &file, 0, nullptr) != 0 ||
                         switchVersion(file, true) != 0
                     ? 1
                     : 0;
        },
        [&] { return lviCloseFile(&file, LVI_SAVE_CSUM, nullptr) == 0 ? 0 : 3; }, k, SYS_pwrite64);
    if (ended != 128 + SIGKILL) {
      return false;
    }
    if (const std::string left = readFile(path); left != old && left != written) {
      return true;
    }
    lviFile *next = nullptr;
    if (lviOpenFile(lib, path.c_str(), LVI_MODE_READ, &next, 0, nullptr) == 0) {
      lviCloseFileNoSave(&next);
    }
  }
  return false;
}

bool canTrace() {
  return testsupport::endStatusKilledAtSystemCall([] { return 0; }, [] { return 0; }, 1000) !=
         testsupport::kNoTracing;
}

// A rollback copy that is not this user's own or the data file's owner's, or that is reached
// through a symbolic link, is never applied: the open reads the file as it stands and leaves
// the copy. The copy as its maker left it is applied by the next open.
TEST_F(DatafileCrash, ARollbackCopyOfAnotherUserOrThroughALinkIsNotApplied) {
  if (!canTrace()) {
    GTEST_SKIP() << "this process may not trace its children";
  }
  ASSERT_EQ(0, link(path_.c_str(), dir_.file("second.name").c_str()));
  const testsupport::TempDir elsewhere("kvxrt_crash_copy");
  struct Case {
    const char *label;
    bool asNobody; // the copy given to another user (else: moved away, a link in its place)
  };
  for (const Case &c : {Case{"another user's copy", true}, Case{"a link to a copy", false}}) {
    SCOPED_TRACE(c.label);
    if (c.asNobody && geteuid() != 0) {
      std::cout << "[          ] not root: no copy of another user can be made\n";
      continue;
    }
    ASSERT_TRUE(killWhereTorn(lib_, path_, path_, old_));
    const std::string torn = readFile(path_);
    const std::vector<std::string> copies = rollbackCopies(dir_.path());
    ASSERT_EQ(1u, copies.size());
    const std::string &copy = copies[0];
    const std::string moved = elsewhere.file("copy");
    if (c.asNobody) {
      ASSERT_EQ(0, chown(copy.c_str(), testsupport::nobodyUid(), testsupport::nobodyUid()));
    } else {
      ASSERT_EQ(0, rename(copy.c_str(), moved.c_str()));
      ASSERT_EQ(0, symlink(moved.c_str(), copy.c_str()));
    }
    lviFile *file = nullptr;
    lviOpenFile(lib_, path_.c_str(), LVI_MODE_READ, &file, 0, nullptr);
    if (file != nullptr) {
      lviCloseFileNoSave(&file);
    }
    EXPECT_TRUE(torn == readFile(path_)) << "the copy was applied";
    EXPECT_TRUE(testsupport::pathExists(copy)) << "the copy was removed";

    // The copy as its maker left it.
    if (c.asNobody) {
      ASSERT_EQ(0, chown(copy.c_str(), 0, 0));
    } else {
      ASSERT_EQ(0, unlink(copy.c_str()));
      ASSERT_EQ(0, rename(moved.c_str(), copy.c_str()));
    }
    ASSERT_EQ(LVI_OK, lviOpenFile(lib_, path_.c_str(), LVI_MODE_READ, &file, 0, nullptr));
    expectWholeModel(file, true);
    EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&file));
    EXPECT_TRUE(old_ == readFile(path_));
    EXPECT_TRUE(rollbackCopies(dir_.path()).empty());
  }
}

// A save through a symbolic link to a file with two names keeps its rollback copy beside the
// file the link leads to, where an open through the link, or through either name of the file,
// looks for it.
TEST_F(DatafileCrash, InPlaceSaveThroughASymbolicLinkIsUndoneThroughEveryName) {
  if (!canTrace()) {
    GTEST_SKIP() << "this process may not trace its children";
  }
  const std::string second = dir_.file("second.name");
  ASSERT_EQ(0, link(path_.c_str(), second.c_str()));
  const testsupport::TempDir links("kvxrt_crash_links");
  const std::string symbolic = links.file("model.link");
  ASSERT_EQ(0, symlink(path_.c_str(), symbolic.c_str()));
  for (const std::string &opener : {symbolic, path_, second}) {
    SCOPED_TRACE("opened through " + opener);
    ASSERT_TRUE(killWhereTorn(lib_, path_, symbolic, old_));
    EXPECT_EQ(1u, rollbackCopies(dir_.path()).size()) << "the copy is beside the file";
    EXPECT_TRUE(rollbackCopies(links.path()).empty());
    lviFile *file = nullptr;
    ASSERT_EQ(LVI_OK, lviOpenFile(lib_, opener.c_str(), LVI_MODE_READ, &file, 0, nullptr));
    expectWholeModel(file, true);
    EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&file));
    EXPECT_TRUE(old_ == readFile(path_));
    EXPECT_TRUE(rollbackCopies(dir_.path()).empty());
  }
}

// A save in place while another process holds the file's rollback copy (an in-place save of
// that process running) waits for it, and when it is held for the whole wait, refuses with 12
// and touches neither the file nor the copy. Once the holder is gone, the next save removes
// the copy it left unfinished and writes the file.
TEST_F(DatafileCrash, SaveInPlaceWhileAnotherProcessHoldsTheRollbackCopy) {
  ASSERT_EQ(0, link(path_.c_str(), dir_.file("second.name").c_str()));
  struct stat info {};
  ASSERT_EQ(0, stat(path_.c_str(), &info));
  char name[64];
  std::snprintf(name, sizeof name, ".kvxrt-rollback-%llx",
                static_cast<unsigned long long>(info.st_ino));
  const std::string copy = dir_.file(name);
  int ready[2];
  int done[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(done));
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(ready[0]);
    close(done[1]);
    const int fd = open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    const char held = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    char word = 0;
    _exit(write(ready[1], &held, 1) == 1 && read(done[0], &word, 1) >= 0 ? 0 : 1);
  }
  testsupport::ChildReaper reaper(holder);
  close(ready[1]);
  close(done[0]);
  char held = 'n';
  ASSERT_EQ(1, read(ready[0], &held, 1));
  close(ready[0]);
  ASSERT_EQ('y', held);

  lviFile *file = nullptr;
  ASSERT_EQ(LVI_OK, lviOpenFile(lib_, path_.c_str(), LVI_MODE_UPDATE, &file, 0, nullptr));
  ASSERT_EQ(LVI_OK, switchVersion(file, true));
  EXPECT_EQ(LVI_ERR_LOCK, lviSaveFile(&file, LVI_SAVE_CSUM, nullptr));
  std::string messages;
  char text[512];
  while (lviGetMessage(&lib_, text, sizeof text) == LVI_OK) {
    messages += text;
  }
  EXPECT_NE(std::string::npos, messages.find("rewriting it in place")) << messages;
  EXPECT_TRUE(old_ == readFile(path_));
  EXPECT_TRUE(testsupport::pathExists(copy));

  close(done[1]);
  reaper.release();
  ASSERT_EQ(0, testsupport::waitExitStatus(holder));
  EXPECT_EQ(LVI_OK, lviSaveFile(&file, LVI_SAVE_CSUM, nullptr));
  EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&file));
  EXPECT_TRUE(new_ == readFile(path_));
  EXPECT_EQ((std::vector<std::string>{"model.dat", "second.name"}), listDir(dir_.path()));
}

} // namespace
