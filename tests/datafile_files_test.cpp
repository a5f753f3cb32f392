// SPDX-License-Identifier: MIT
// Opening and closing data files, library handles, caller I/O and the lock of a file.
#include "datafile_test_support.h"

namespace datafiletest {
namespace {

// ---- Files -----------------------------------------------------------------------------

TEST_F(DatafileOps, OpenModesAndArguments) {
  lviFile *const sentinel = reinterpret_cast<lviFile *>(&dir_); // failures must reset it
  lviFile *file = sentinel;
  const std::string missing = dir_.file("missing.txt");
  struct Case {
    const char *name;
    std::string path;
    uint32_t mode;
    int32_t status;
  };
  const Case cases[] = {
      {"mode 3", makeFile(), 3, LVI_ERR_PARAM},
      {"missing file, read", missing, LVI_MODE_READ, LVI_ERR_NO_FILE},
      {"missing file, update", missing, LVI_MODE_UPDATE, LVI_ERR_NO_FILE},
      {"name of 256 characters", std::string(256, 'n'), LVI_MODE_CREATE, LVI_ERR_PARAM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    lib_.clearMessages();
    file = sentinel;
    EXPECT_EQ(c.status, lviOpenFile(lib_.id(), c.path.c_str(), c.mode, &file, 0, nullptr));
    EXPECT_EQ(nullptr, file);
    ASSERT_EQ(1u, lib_.messages().size());
    EXPECT_NE(std::string::npos, lib_.messages()[0].find(ident(c.status)));
  }
  EXPECT_EQ(LVI_ERR_PARAM, lviOpenFile(lib_.id(), nullptr, LVI_MODE_READ, &file, 0, nullptr));
  EXPECT_EQ(LVI_ERR_PARAM, lviOpenFile(lib_.id(), "x", LVI_MODE_READ, nullptr, 0, nullptr));
  EXPECT_EQ(LVI_ERR_BAD_LIB, lviOpenFile(100, "x", LVI_MODE_READ, &file, 0, nullptr));
  EXPECT_EQ(LVI_ERR_BAD_LIB, lviOpenFile(lib_.id() + 1, "x", LVI_MODE_READ, &file, 0, nullptr));

  // Mode 2 creates the file and starts empty: no section at all, not even the system one.
  file = open(missing, LVI_MODE_CREATE);
  ASSERT_NE(nullptr, file);
  lviSectionInfo info{};
  lib_.clearMessages();
  EXPECT_EQ(LVI_ERR_PARAM, lviGetFirstSection(file, &info));
  EXPECT_EQ(std::vector<std::string>{kMsg11}, lib_.messages());
  EXPECT_EQ(LVI_OK, lviCloseFile(&file, 0, nullptr));
  EXPECT_EQ(nullptr, file);
  EXPECT_EQ("[S-y-S-t-E-m 1]\nFILENAME = " + missing + "\nNUMSECTION = 0\n", readFile(missing));

  // A tampered file fails to open and leaves nothing behind.
  const std::string tampered = dir_.file("tampered.txt");
  writeFile(tampered, "[S-y-S-t-E-m 1]\n[A 1]\nk = a#b\n");
  lib_.clearMessages();
  EXPECT_EQ(LVI_ERR_TAMPERED,
            lviOpenFile(lib_.id(), tampered.c_str(), LVI_MODE_UPDATE, &file, 0, nullptr));
  EXPECT_EQ(nullptr, file);
  EXPECT_EQ(std::vector<std::string>{"Error   (LVI0008): Error : File is found to be tampered"},
            lib_.messages());
}

// A file larger than the store can hold is refused at once, unread, in every mode that reads
// it (with the lock too), with the limit in the message; the create mode, which empties it,
// takes it. The files are sparse: they cost no disk.
TEST_F(DatafileOps, AFileLargerThanTheStoreCanHoldIsRefusedUnread) {
  const std::string big = dir_.file("big.dat");
  for (const off_t size : {off_t{LVI_MAX_FILE_SIZE} + 1, off_t{50} << 30}) {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const int made = ftruncate(fd, size);
    close(fd);
    if (made != 0) {
      GTEST_SKIP() << "no sparse file of " << size << " bytes here";
    }
    for (uint32_t flags : {0u, static_cast<uint32_t>(LVI_OPEN_LOCK)}) {
      for (uint32_t mode : {LVI_MODE_READ, LVI_MODE_UPDATE}) {
        SCOPED_TRACE(std::to_string(size) + " bytes, mode " + std::to_string(mode) + ", flags " +
                     std::to_string(flags));
        lib_.clearMessages();
        lviFile *file = nullptr;
        EXPECT_EQ(LVI_ERR_NO_FILE,
                  lviOpenFile(lib_.id(), big.c_str(), mode, &file, flags, nullptr));
        EXPECT_EQ(nullptr, file);
        ASSERT_EQ(1u, lib_.messages().size());
        EXPECT_NE(std::string::npos,
                  lib_.messages()[0].find("larger than the store can hold (2147483647 bytes"))
            << lib_.messages()[0];
      }
    }
    struct stat info {};
    ASSERT_EQ(0, stat(big.c_str(), &info));
    EXPECT_EQ(size, info.st_size) << "refused, not changed";
  }
  lviFile *file = open(big, LVI_MODE_CREATE);
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(LVI_OK, lviCloseFile(&file, 0, nullptr));
  EXPECT_EQ("[S-y-S-t-E-m 1]\nFILENAME = " + big + "\nNUMSECTION = 0\n", readFile(big));
}

TEST_F(DatafileOps, ReadModeRefusesChangesAndWritesNothing) {
  const std::string path = makeFile();
  const std::string before = readFile(path);
  lviFile *file = open(path, LVI_MODE_READ);
  ASSERT_NE(nullptr, file);
  lviSectionInfo info = infoFor("Main", "1");
  const std::string model = modelState(file);
  lib_.clearMessages();
  EXPECT_EQ(LVI_ERR_PARAM, lviAddKey(file, &info, "new", "value"));
  EXPECT_EQ((std::vector<std::string>{kMsg6, kMsg11}), lib_.messages()) << "probe, then refusal";
  EXPECT_EQ(LVI_ERR_PARAM, lviSetKeyValue(file, &info, "a", "x"));
  EXPECT_EQ(LVI_ERR_PARAM, lviSetCurrentKeyValue(file, &info, "x"));
  EXPECT_EQ(LVI_ERR_PARAM, lviDeleteKey(file, &info, "a"));
  EXPECT_EQ(LVI_ERR_PARAM, lviDeleteCurrentKey(file, &info));
  EXPECT_EQ(LVI_ERR_PARAM, lviDeleteSection(file, "Main", "1"));
  EXPECT_EQ(LVI_ERR_PARAM, lviDeleteCurrentSection(file, &info));
  EXPECT_EQ(LVI_ERR_PARAM, lviSaveFile(&file, 0, nullptr));
  EXPECT_EQ(model, modelState(file));

  lviSectionInfo added{};
  EXPECT_EQ(LVI_OK, lviAddSection(file, "Added", "1", &added)) << "adding a section is allowed";
  int64_t sum = -1;
  EXPECT_EQ(LVI_OK, lviGetSectionSum(file, "Main", "1", &sum));
  EXPECT_EQ(LVI_OK, lviCloseFile(&file, LVI_SAVE_CSUM, nullptr));
  EXPECT_EQ(before, readFile(path));
}

TEST_F(DatafileOps, ReleasedLibraryHandle) {
  const std::string path = makeFile();
  int32_t other = -1;
  ASSERT_EQ(LVI_OK, lviInitLib(&other, 0, LVI_IO_FILE, nullptr, nullptr, nullptr, nullptr));
  lviFile *file = nullptr;
  ASSERT_EQ(LVI_OK, lviOpenFile(other, path.c_str(), LVI_MODE_UPDATE, &file, 0, nullptr));
  const int32_t slot = other;
  ASSERT_EQ(LVI_OK, lviFreeLib(&other));

  lviSectionInfo info = infoFor("Main", "1");
  char buffer[64];
  int64_t sum = 0;
  const std::pair<const char *, int32_t> results[] = {
      {"get section", lviGetSection(file, "Main", "1", &info)},
      {"first section", lviGetFirstSection(file, &info)},
      {"next section", lviGetNextSection(file, &info)},
      {"add section", lviAddSection(file, "X", "1", &info)},
      {"delete section", lviDeleteSection(file, "Main", "1")},
      {"delete current section", lviDeleteCurrentSection(file, &info)},
      {"section sum", lviGetSectionSum(file, "Main", "1", &sum)},
      {"get key", lviGetKeyValue(file, &info, "a", sizeof buffer, buffer)},
      {"first key", lviGetFirstKey(file, &info, buffer, buffer, sizeof buffer)},
      {"next key", lviGetNextKey(file, &info, buffer, buffer, sizeof buffer)},
      {"add key", lviAddKey(file, &info, "k", "v")},
      {"set key", lviSetKeyValue(file, &info, "a", "v")},
      {"set current key", lviSetCurrentKeyValue(file, &info, "v")},
      {"delete key", lviDeleteKey(file, &info, "a")},
      {"delete current key", lviDeleteCurrentKey(file, &info)},
      {"save", lviSaveFile(&file, 0, nullptr)},
      {"close", lviCloseFile(&file, 0, nullptr)},
      {"close without saving", lviCloseFileNoSave(&file)},
  };
  for (const auto &[name, status] : results) {
    EXPECT_EQ(LVI_ERR_BAD_LIB, status) << name;
  }
  EXPECT_TRUE(lib_.messages().empty()) << "no other handle's context is touched";

  // The lowest free slot comes back to the same number, which makes the file usable again.
  ASSERT_EQ(LVI_OK, lviInitLib(&other, 0, LVI_IO_FILE, nullptr, nullptr, nullptr, nullptr));
  ASSERT_EQ(slot, other);
  EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&file));
  lviFreeLib(&other);

  lviFile *none = nullptr;
  EXPECT_EQ(LVI_ERR_PARAM, lviCloseFile(&none, 0, nullptr));
  EXPECT_EQ(LVI_ERR_PARAM, lviCloseFile(nullptr, 0, nullptr));
  EXPECT_EQ(LVI_ERR_PARAM, lviCloseFileNoSave(&none));
  EXPECT_EQ(LVI_ERR_PARAM, lviSaveFile(&none, 0, nullptr));
  EXPECT_EQ(LVI_ERR_PARAM, lviGetFirstSection(nullptr, &info));
}

TEST_F(DatafileOps, CallerIoSaves) {
  Lib caller(LVI_IO_CALLER);
  MemIo io;
  io.in = "[S-y-S-t-E-m 1]\n[A 1]\nk = v\n";
  lviFile *file = nullptr;
  ASSERT_EQ(LVI_OK, lviOpenFile(caller.id(), "name", LVI_MODE_READ, &file, 0, &io));
  // In caller-I/O mode the write routine decides where lines go, whatever the open mode.
  ASSERT_EQ(LVI_OK, lviSaveFile(&file, 0, &io));
  ASSERT_EQ(LVI_OK, lviSaveFile(&file, 0, &io));
  const std::string once = "[S-y-S-t-E-m 1]\nFILENAME = name\nNUMSECTION = 1\n\n[A 1]\nk = v\n";
  EXPECT_EQ(once + once, io.out);
  io.out.clear();
  ASSERT_EQ(LVI_OK, lviCloseFile(&file, 0, &io));
  EXPECT_EQ(once, io.out);
}

// Two handles of one caller on one file: each close writes the file, the later one wins, as
// when a single handle saves twice.
TEST_F(DatafileOps, LaterCloseOfASecondHandleSaves) {
  const std::string path = makeFile();
  for (const uint32_t saveFlags : {0u, static_cast<uint32_t>(LVI_SAVE_CSUM)}) {
    SCOPED_TRACE(saveFlags);
    lviFile *first = open(path);
    lviFile *second = open(path);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    lviSectionInfo info = infoFor("Main", "1");
    ASSERT_EQ(LVI_OK, lviSetKeyValue(first, &info, "a", "first"));
    ASSERT_EQ(LVI_OK, lviSetKeyValue(second, &info, "b", "second"));
    EXPECT_EQ(LVI_OK, lviCloseFile(&first, saveFlags, nullptr));
    EXPECT_EQ(LVI_OK, lviSaveFile(&second, saveFlags, nullptr));
    EXPECT_EQ(LVI_OK, lviCloseFile(&second, saveFlags, nullptr));
    if (second != nullptr) {
      lviCloseFileNoSave(&second);
    }
    const std::string text = readFile(path);
    EXPECT_NE(std::string::npos, text.find("b = second\n")) << text;
    EXPECT_NE(std::string::npos, text.find("a = 1\n")) << text;
  }
}

// The lock name of the file at path as LVI_OPEN_LOCK takes it (by the file's identity).
std::string fileLockName(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
  char name[PTM_LOCK_NAME_MAX + 1] = "";
  EXPECT_EQ(0, ptmFileIdentityLockName(st.st_dev, st.st_ino, name, sizeof name));
  return name;
}

// Forks a process that opens the file at path with LVI_OPEN_LOCK (on library handle lib, which
// the fork copies) and then holds it until it is killed. Returns once that open has answered:
// the process, with the open's status in *opened; -1 when no process could be made.
pid_t startLockHolder(int32_t lib, const std::string &path, int *opened) {
  int ready[2];
  if (pipe(ready) != 0) {
    return -1;
  }
  const pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    lviFile *file = nullptr;
    const char status = static_cast<char>(
        lviOpenFile(lib, path.c_str(), LVI_MODE_UPDATE, &file, LVI_OPEN_LOCK, nullptr));
    if (write(ready[1], &status, 1) != 1) {
      _exit(1);
    }
    for (;;) {
      pause();
    }
  }
  close(ready[1]);
  char status = 1;
  *opened = holder > 0 && read(ready[0], &status, 1) == 1 ? status : -1;
  close(ready[0]);
  return holder;
}

TEST_F(DatafileOps, LockOfAKilledHolderLetsTheNextOneIn) {
  const std::string path = makeFile();
  int opened = -1;
  const pid_t holder = startLockHolder(lib_.id(), path, &opened);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(LVI_OK, opened);
  // While the holder lives, the lock is taken.
  int32_t lockId = -1;
  EXPECT_EQ(2, ptmAcquireNamedLock(&lockId, fileLockName(path).c_str(), 1));
  ASSERT_EQ(0, kill(holder, SIGKILL));
  EXPECT_EQ(-1, testsupport::waitExitStatus(holder));
  lviFile *file = nullptr;
  ASSERT_EQ(LVI_OK,
            lviOpenFile(lib_.id(), path.c_str(), LVI_MODE_UPDATE, &file, LVI_OPEN_LOCK, nullptr));
  EXPECT_EQ(2, ptmAcquireNamedLock(&lockId, fileLockName(path).c_str(), 1))
      << "held until the close";
  EXPECT_EQ(LVI_OK, lviCloseFile(&file, 0, nullptr));
  ASSERT_EQ(0, ptmAcquireNamedLock(&lockId, fileLockName(path).c_str(), 1))
      << "given back by the close";
  ptmReleaseNamedLock(lockId);
}

// The wait for a lock another process holds is the handle's to set: without a wait the open
// fails at once naming the holder; with one, the routine told while it waits learns who holds
// the lock, and the open goes on once the holder is gone.
TEST_F(DatafileOps, LockWaitIsSetAndToldWithItsHolder) {
  const std::string path = makeFile();
  int opened = -1;
  const pid_t holder = startLockHolder(lib_.id(), path, &opened);
  ASSERT_GE(holder, 0);
  testsupport::ChildReaper reaper(holder);
  ASSERT_EQ(LVI_OK, opened);

  ASSERT_EQ(LVI_OK, lviSetLockWait(lib_.id(), 0, 0, nullptr, nullptr));
  lib_.clearMessages();
  lviFile *file = nullptr;
  EXPECT_EQ(LVI_ERR_LOCK,
            lviOpenFile(lib_.id(), path.c_str(), LVI_MODE_UPDATE, &file, LVI_OPEN_LOCK, nullptr));
  ASSERT_FALSE(lib_.messages().empty());
  EXPECT_NE(std::string::npos,
            lib_.messages().back().find("is held by process " + std::to_string(holder)))
      << lib_.messages().back();

  // Told at once (no notice time), the routine ends the holder: the wait then has the lock.
  struct Told {
    pid_t holder;
    int seen = -1;
    int calls = 0;
  } told{holder};
  auto tell = [](int who, void *data) {
    auto *t = static_cast<Told *>(data);
    t->seen = who;
    ++t->calls;
    kill(t->holder, SIGKILL);
  };
  ASSERT_EQ(LVI_OK, lviSetLockWait(lib_.id(), 600000, 0, tell, &told));
  ASSERT_EQ(LVI_OK,
            lviOpenFile(lib_.id(), path.c_str(), LVI_MODE_UPDATE, &file, LVI_OPEN_LOCK, nullptr));
  EXPECT_EQ(1, told.calls);
  EXPECT_EQ(holder, told.seen);
  EXPECT_EQ(-1, testsupport::waitExitStatus(holder));
  reaper.release();
  EXPECT_EQ(LVI_OK, lviCloseFile(&file, 0, nullptr));
  EXPECT_EQ(LVI_ERR_PARAM, lviSetLockWait(lib_.id(), -1, 0, nullptr, nullptr));
  EXPECT_EQ(LVI_ERR_BAD_LIB, lviSetLockWait(LVI_MAX_LIBS, 0, 0, nullptr, nullptr));
}

// A save that stays open (lviSaveFile) keeps the lock of the file it wrote: the lock follows
// the new file that its rename put under the name, and the one of the old file is given back.
TEST_F(DatafileOps, LockFollowsTheFileASaveWrote) {
  const std::string path = makeFile();
  const std::string before = fileLockName(path);
  lviFile *file = nullptr;
  ASSERT_EQ(LVI_OK,
            lviOpenFile(lib_.id(), path.c_str(), LVI_MODE_UPDATE, &file, LVI_OPEN_LOCK, nullptr));
  lviSectionInfo info = infoFor("Main", "1");
  ASSERT_EQ(LVI_OK, lviSetKeyValue(file, &info, "a", "saved"));
  ASSERT_EQ(LVI_OK, lviSaveFile(&file, LVI_SAVE_CSUM, nullptr));
  const std::string after = fileLockName(path);
  ASSERT_NE(before, after) << "the save renamed a new file over the old one";
  int32_t lockId = -1;
  EXPECT_EQ(0, testsupport::exitStatusOfChild([&] {
              int32_t id = -1;
              return ptmAcquireNamedLock(&id, after.c_str(), 0) == 2 ? 0 : 1;
            }))
      << "the new file's lock is held";
  EXPECT_EQ(0, ptmAcquireNamedLock(&lockId, before.c_str(), 0)) << "the old one was given back";
  ptmReleaseNamedLock(lockId);
  EXPECT_EQ(LVI_OK, lviCloseFile(&file, LVI_SAVE_CSUM, nullptr));
  ASSERT_EQ(0, ptmAcquireNamedLock(&lockId, fileLockName(path).c_str(), 0));
  ptmReleaseNamedLock(lockId);
}

// Every name of one file (a symbolic link, a second hard link) shares the file's lock: two
// processes adding keys through two names lose none of them, and every call succeeds.
TEST_F(DatafileOps, TwoNamesOfOneFileShareOneLock) {
  struct Case {
    const char *name;
    int (*makeName)(const char *, const char *);
  };
  const Case cases[] = {{"symbolic link", symlink}, {"hard link", link}};
  constexpr int kRounds = 40;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = makeFile("real.dat");
    const std::string alias = dir_.file("alias.dat");
    ASSERT_EQ(0, c.makeName(c.makeName == symlink ? "real.dat" : path.c_str(), alias.c_str()));
    auto writer = [&](const std::string &name, char tag) {
      return testsupport::exitStatusOfChild([&, tag] {
        Lib lib;
        int failures = 0;
        for (int round = 0; round < kRounds; ++round) {
          lviFile *file = nullptr;
          if (lviOpenFile(lib.id(), name.c_str(), LVI_MODE_UPDATE, &file, LVI_OPEN_LOCK, nullptr) !=
              0) {
            ++failures;
            continue;
          }
          lviSectionInfo info = infoFor("Main", "1");
          const std::string key = std::string(1, tag) + std::to_string(round);
          if (lviAddKey(file, &info, key.c_str(), "v") != 0 ||
              lviCloseFile(&file, LVI_SAVE_CSUM, nullptr) != 0) {
            ++failures;
            lviCloseFileNoSave(&file);
          }
        }
        return failures;
      });
    };
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      _exit(writer(alias, 'y'));
    }
    EXPECT_EQ(0, writer(path, 'x')) << "calls through the first name that failed";
    EXPECT_EQ(0, testsupport::waitExitStatus(other)) << "calls through the second name that failed";
    lviFile *file = open(path);
    ASSERT_NE(nullptr, file);
    lviSectionInfo info = infoFor("Main", "1");
    ASSERT_EQ(LVI_OK, lviGetSection(file, "Main", "1", &info));
    EXPECT_EQ(3u + 2 * kRounds, info.numKeys) << "keys kept of " << 3 + 2 * kRounds;
    EXPECT_EQ(0u, info.sumMismatch);
    lviCloseFileNoSave(&file);
    unlink(alias.c_str());
    unlink(path.c_str());
  }
}

// The create mode with the lock makes or empties the file only once its lock is held: a
// missing file, a link that leads nowhere, a file with content.
TEST_F(DatafileOps, LockedCreateMakesOrEmptiesTheFile) {
  struct Case {
    const char *name;
    std::function<void()> prepare;
    std::string openedAs;
    std::string written; // the file that ends up holding the model
  };
  const std::string path = dir_.file("made.dat");
  const std::string link = dir_.file("link.dat");
  const Case cases[] = {
      {"missing file", [] {}, path, path},
      {"link leading nowhere", [&] { ASSERT_EQ(0, symlink("made.dat", link.c_str())); }, link,
       path},
      {"file with content", [&] { makeFile("made.dat"); }, path, path},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    lviFile *file = nullptr;
    ASSERT_EQ(LVI_OK, lviOpenFile(lib_.id(), c.openedAs.c_str(), LVI_MODE_CREATE, &file,
                                  LVI_OPEN_LOCK, nullptr));
    EXPECT_EQ(0u, file->numSections);
    EXPECT_EQ("", readFile(c.written)) << "emptied once the lock is held";
    lviSectionInfo info{};
    ASSERT_EQ(LVI_OK, lviAddSection(file, "New", "1", &info));
    EXPECT_EQ(LVI_OK, lviCloseFile(&file, 0, nullptr));
    EXPECT_NE(std::string::npos, readFile(c.written).find("[New 1]\n"));
    unlink(link.c_str());
    unlink(path.c_str());
  }
  lviFile *file = nullptr;
  EXPECT_EQ(LVI_ERR_NO_FILE, lviOpenFile(lib_.id(), dir_.file("none/x.dat").c_str(),
                                         LVI_MODE_CREATE, &file, LVI_OPEN_LOCK, nullptr));
  EXPECT_EQ(nullptr, file);
  EXPECT_EQ(std::vector<std::string>{}, listDir(dir_.path()));
}

// A second open with LVI_OPEN_LOCK of a file whose lock this process already holds, by any
// name, would wait for itself: it answers at once with LVI_ERR_LOCK and says why.
TEST_F(DatafileOps, SecondLockedOpenInOneProcessAnswersAtOnce) {
  const std::string path = makeFile();
  const std::string alias = dir_.file("alias.txt");
  ASSERT_EQ(0, symlink("data.txt", alias.c_str()));
  lviFile *first = nullptr;
  ASSERT_EQ(LVI_OK,
            lviOpenFile(lib_.id(), path.c_str(), LVI_MODE_UPDATE, &first, LVI_OPEN_LOCK, nullptr));
  for (const std::string &name : {path, alias}) {
    SCOPED_TRACE(name);
    lib_.clearMessages();
    lviFile *second = nullptr;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(LVI_ERR_LOCK, lviOpenFile(lib_.id(), name.c_str(), LVI_MODE_UPDATE, &second,
                                        LVI_OPEN_LOCK, nullptr));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::milliseconds(LVI_LOCK_WAIT_MS)) << "no wait for itself";
    EXPECT_EQ(nullptr, second);
    ASSERT_FALSE(lib_.messages().empty());
    const std::string message = lib_.messages().back();
    EXPECT_NE(std::string::npos, message.find(ident(LVI_ERR_LOCK))) << message;
    EXPECT_NE(std::string::npos, message.find("held by this process")) << message;
  }
  EXPECT_EQ(LVI_OK, lviCloseFile(&first, 0, nullptr));
  lviFile *again = nullptr;
  ASSERT_EQ(LVI_OK,
            lviOpenFile(lib_.id(), alias.c_str(), LVI_MODE_UPDATE, &again, LVI_OPEN_LOCK, nullptr));
  EXPECT_EQ(LVI_OK, lviCloseFile(&again, 0, nullptr));
}

} // namespace
} // namespace datafiletest
