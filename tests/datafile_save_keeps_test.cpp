// SPDX-License-Identifier: MIT
// What a save keeps of the file: owner, group, mode, names, attributes, mounts, its size and
// memory limits, the temporary files of other saves, the file the open read.
#include "datafile_test_support.h"

namespace datafiletest {
namespace {

// ---- What a save keeps of the file ------------------------------------------------------

TEST_F(DatafileOps, SaveByAnotherUserKeepsOwnerGroupAndMode) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the file to other users";
  }
  // A file of root and group 4242 that the group may write, in a directory the group may
  // write; saved by nobody as a member of the group. A new file renamed over it would be
  // nobody's and shut the group out. Another user's file in a sticky directory is not
  // nobody's to write, whatever its mode: the open is refused and the file left alone.
  constexpr gid_t group = 4242;
  struct Case {
    const char *name;
    mode_t dirMode;
    uid_t fileOwner;
    mode_t fileMode;
    int status;
  };
  const Case cases[] = {
      {"group-writable file in a group-writable directory", 0775, 0, 0664, LVI_OK},
      {"world-writable file of another user in a sticky directory", 01777, 4343, 0666,
       LVI_ERR_NO_FILE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir shared("kvxrt_shared");
    ASSERT_EQ(0, chown(shared.path().c_str(), 0, group));
    ASSERT_EQ(0, chmod(shared.path().c_str(), c.dirMode));
    const std::string path = shared.file("data.txt");
    writeFile(path, "[S-y-S-t-E-m 1]\nFILENAME = x\nNUMSECTION = 1\n\n[Main 1]\na = 1\n");
    ASSERT_EQ(0, chown(path.c_str(), c.fileOwner, group));
    ASSERT_EQ(0, chmod(path.c_str(), c.fileMode));
    struct stat before {};
    ASSERT_EQ(0, stat(path.c_str(), &before));
    EXPECT_EQ(c.status,
              asNobody(group, [&] { return static_cast<int>(setAndClose(lib_.id(), path, "2")); }));
    struct stat after {};
    ASSERT_EQ(0, stat(path.c_str(), &after));
    EXPECT_EQ(c.fileOwner, after.st_uid);
    EXPECT_EQ(group, after.st_gid);
    EXPECT_EQ(c.fileMode, after.st_mode & 07777);
    EXPECT_EQ(before.st_ino, after.st_ino) << "rewritten where it stands";
    EXPECT_EQ(c.status == 0, readFile(path).find("a = 2\n") != std::string::npos);
    EXPECT_EQ(std::vector<std::string>{"data.txt"}, listDir(shared.path()));
  }
}

TEST_F(DatafileOps, SaveKeepsSecondNamesAndExtendedAttributes) {
  const std::string path = makeFile();
  const std::string second = dir_.file("second.txt");
  ASSERT_EQ(0, link(path.c_str(), second.c_str()));
  ASSERT_EQ(LVI_OK, setAndClose(lib_.id(), path, "via first name"));
  EXPECT_EQ(readFile(path), readFile(second)) << "both names hold the same file";
  EXPECT_NE(std::string::npos, readFile(second).find("a = via first name\n"));
  ASSERT_EQ(0, unlink(second.c_str()));

  // Where the library cannot list a file's attributes it does not know to keep them.
#if KVXRT_HAVE_FLISTXATTR
  const char value[] = "kept";
  if (setxattr(path.c_str(), "user.kvxrt", value, sizeof value, 0) != 0) {
    GTEST_SKIP() << "no extended attributes here: " << std::strerror(errno);
  }
  ASSERT_EQ(LVI_OK, setAndClose(lib_.id(), path, "with attribute"));
  char read[16] = {};
  EXPECT_EQ(static_cast<ssize_t>(sizeof value),
            getxattr(path.c_str(), "user.kvxrt", read, sizeof read));
  EXPECT_STREQ(value, read);
  EXPECT_NE(std::string::npos, readFile(path).find("a = with attribute\n"));
#endif
}

TEST_F(DatafileOps, SaveOfAFileMountedOverAnotherRewritesItInPlace) {
#if KVXRT_TEST_HAVE_LINUX_MOUNT
  // A name that a file is mounted over cannot be renamed over: the rename fails with EBUSY
  // after the new file was written, and the file is rewritten where it stands instead.
  const std::string path = makeFile();
  const std::string source = makeFile("source.txt");
  if (mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount a file over another here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{path};
  EXPECT_EQ(LVI_OK, setAndClose(lib_.id(), path, "through the mount"));
  EXPECT_NE(std::string::npos, readFile(source).find("a = through the mount\n"));
  umount2(path.c_str(), MNT_DETACH);
  EXPECT_EQ((std::vector<std::string>{"data.txt", "source.txt"}), listDir(dir_.path()));
#else
  GTEST_SKIP() << "mounts a file over another the Linux way";
#endif
}

// A data file of about 126 KB: one section of keys with values of 100 characters.
std::string largeFileText() {
  std::string text = "[S-y-S-t-E-m 1]\nFILENAME = d.dat\nNUMSECTION = 1\n\n[Main 1]\na = 1\n";
  for (int k = 0; text.size() < 126000; ++k) {
    text += "k" + std::to_string(k) + " = " + std::string(100, 'v') + "\n";
  }
  return text;
}

// Adds two keys of 2,400 characters to Main of path and closes the file with a save; the
// handle is closed without saving when that fails. The status of the save.
int32_t growAndClose(int32_t lib, const std::string &path) {
  lviFile *file = nullptr;
  int32_t status = lviOpenFile(lib, path.c_str(), LVI_MODE_UPDATE, &file, 0, nullptr);
  if (status != 0) {
    return 1000 + status;
  }
  lviSectionInfo info{};
  std::snprintf(info.name, sizeof info.name, "Main");
  std::snprintf(info.version, sizeof info.version, "1");
  const std::string longValue(2400, 'x');
  if (lviAddKey(file, &info, "new1", longValue.c_str()) != 0 ||
      lviAddKey(file, &info, "new2", longValue.c_str()) != 0) {
    status = 2000;
  } else {
    status = lviCloseFile(&file, LVI_SAVE_CSUM, nullptr);
  }
  if (file != nullptr) {
    lviCloseFileNoSave(&file);
  }
  return status;
}

TEST_F(DatafileOps, InPlaceSaveOnAFullFileSystemLeavesTheOriginal) {
#if KVXRT_TEST_HAVE_LINUX_MOUNT
  // A file system of 256 KiB and 3 inodes, filled up: no temporary file can be made, so the
  // file is rewritten in place, and it cannot grow.
  const std::string mountPoint = dir_.file("small");
  ASSERT_EQ(0, mkdir(mountPoint.c_str(), 0700));
  if (mount("kvxrt", mountPoint.c_str(), "tmpfs", 0, "size=256k,nr_inodes=3,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint};
  const std::string path = mountPoint + "/d.dat";
  const std::string original = largeFileText();
  writeFile(path, original);
  ASSERT_EQ(original, readFile(path));
  {
    const int fd = ::open((mountPoint + "/fill").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }
  EXPECT_EQ(LVI_ERR_WRITE, growAndClose(lib_.id(), path));
  EXPECT_EQ(original, readFile(path)) << "the original is byte-identical";
  EXPECT_EQ((std::vector<std::string>{"d.dat", "fill"}), listDir(mountPoint));
#else
  GTEST_SKIP() << "mounts a Linux tmpfs";
#endif
}

TEST_F(DatafileOps, InPlaceSaveBeyondTheSizeLimitLeavesTheOriginal) {
  // The directory is read-only, so the file is rewritten in place, and a file-size limit just
  // above its size stops it from growing.
  const std::string path = dir_.file("d.dat");
  const std::string original = largeFileText();
  writeFile(path, original);
  const int32_t status = saveWithReadOnlyDirectory(dir_.path(), path, [&]() -> int32_t {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = original.size() + 1000;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      return 3000;
    }
    return growAndClose(lib_.id(), path);
  });
  EXPECT_EQ(LVI_ERR_WRITE, status);
  EXPECT_EQ(original, readFile(path)) << "the original is byte-identical";
}

TEST_F(DatafileOps, InPlaceSaveWithoutMemoryLeavesTheOriginal) {
  // The new content of an in-place rewrite is built in memory before the file is touched.
  const std::string path = makeFile();
  const std::string original = readFile(path);
  const int32_t status = saveWithReadOnlyDirectory(dir_.path(), path, [&]() -> int32_t {
    lviFile *file = open(path);
    if (file == nullptr) {
      return 1000;
    }
    lviSectionInfo info = infoFor("Main", "1");
    if (lviSetKeyValue(file, &info, "a", "not saved") != 0) {
      return 2000;
    }
    ptmAllocFailAfter(0, -1);
    const int32_t closed = lviCloseFile(&file, 0, nullptr);
    ptmAllocFailClear();
    if (closed != 0 && file == nullptr) {
      return 3000;
    }
    lviCloseFileNoSave(&file);
    return closed;
  });
  EXPECT_EQ(LVI_ERR_NO_MEMORY, status);
  EXPECT_EQ(original, readFile(path));
}

// A save removes the temporary files of earlier saves of its file that nobody holds any more,
// and nothing else: not a user's file that merely looks alike, not the temporary file of a
// save still running (which holds its flock), not another file's, another user's or a link.
TEST_F(DatafileOps, SaveRemovesOnlyAbandonedTemporaryFilesOfItsOwn) {
  const std::string path = makeFile();
  const pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) {
    _exit(0);
  }
  ASSERT_EQ(0, testsupport::waitExitStatus(dead));
  struct Entry {
    std::string name;
    bool kept;
  };
  std::vector<Entry> entries = {
      {".data.txt.20240101.backup", true},
      {".data.txt.12.short", true},
      {".data.txt." + std::to_string(dead) + ".XyZ123", true},
      {".data.txt.kvxrt-save.InUse1", true},
      {".other.txt.kvxrt-save.AbCdEf", true},
      {".data.txt.kvxrt-save.Abandn", false},
  };
  for (const Entry &entry : entries) {
    writeFile(dir_.file(entry.name), "text");
  }
  // A running save holds the flock of its temporary file.
  const int inUse = ::open(dir_.file(".data.txt.kvxrt-save.InUse1").c_str(), O_RDONLY);
  ASSERT_GE(inUse, 0);
  ASSERT_EQ(0, flock(inUse, LOCK_EX));
  ASSERT_EQ(0, symlink("data.txt", dir_.file(".data.txt.kvxrt-save.Link01").c_str()));
  entries.push_back({".data.txt.kvxrt-save.Link01", true});
  if (geteuid() == 0) {
    const std::string foreign = dir_.file(".data.txt.kvxrt-save.Nobody");
    writeFile(foreign, "another user's");
    ASSERT_EQ(0, chown(foreign.c_str(), 65534, 65534));
    entries.push_back({".data.txt.kvxrt-save.Nobody", true});
  }
  ASSERT_EQ(LVI_OK, setAndClose(lib_.id(), path, "saved"));
  close(inUse);
  std::vector<std::string> expected = {"data.txt"};
  for (const Entry &entry : entries) {
    if (entry.kept) {
      expected.push_back(entry.name);
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, listDir(dir_.path()));
}

// A unused process number of this PID namespace (no process has it), or 0.
pid_t unusedProcessNumber() {
  FILE *limit = std::fopen("/proc/sys/kernel/pid_max", "r");
  long max = 32768;
  if (limit != nullptr) {
    if (std::fscanf(limit, "%ld", &max) != 1) {
      max = 32768;
    }
    std::fclose(limit);
  }
  for (long pid = max - 1; pid > max / 2; --pid) {
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      return static_cast<pid_t>(pid);
    }
  }
  return 0;
}

// The encode routine of a save that stops at its first line until told to go on: a save
// caught while its temporary file exists. userData points to two descriptors: the one it
// reports on, the one it waits on.
int32_t pausingEncode(const char *line, char *out, int32_t size, uint64_t, void *userData) {
  auto *fds = static_cast<int *>(userData);
  if (fds[0] >= 0) {
    char word = 1;
    const bool told = write(fds[0], &word, 1) == 1 && read(fds[1], &word, 1) == 1;
    close(fds[0]);
    fds[0] = -1;
    if (!told) {
      return 100;
    }
  }
  std::snprintf(out, static_cast<size_t>(size), "%s", line);
  return 0;
}

// Containers that share a directory but not the PID namespace: a save running in the other
// namespace keeps its temporary file through a save here, and both saves succeed (the later
// one wins). The other save's process has a number that names no process here.
TEST_F(DatafileOps, SaveKeepsTheTemporaryFileOfASaveInAnotherPidNamespace) {
  const std::string path = makeFile();
  int report[2];
  int resume[2];
  ASSERT_EQ(0, pipe(report));
  ASSERT_EQ(0, pipe(resume));
  const pid_t number = unusedProcessNumber();
  const pid_t other = testsupport::startInNewPidNamespace([&] {
    close(report[0]);
    close(resume[1]);
    // The first process of the namespace makes the saver with the chosen number, where the
    // system lets it choose.
    if (FILE *last = std::fopen("/proc/sys/kernel/ns_last_pid", "w"); last != nullptr) {
      std::fprintf(last, "%ld", static_cast<long>(number) - 1);
      std::fclose(last);
    }
    return testsupport::exitStatusOfChild([&] {
      Lib lib(LVI_IO_FILE, pausingEncode);
      lviFile *file = nullptr;
      if (lviOpenFile(lib.id(), path.c_str(), LVI_MODE_UPDATE, &file, 0, nullptr) != 0) {
        return 1;
      }
      lviSectionInfo info = infoFor("Main", "1");
      int fds[2] = {report[1], resume[0]};
      if (lviSetKeyValue(file, &info, "a", "from the other namespace") != 0) {
        return 2;
      }
      const int32_t status = lviCloseFile(&file, LVI_SAVE_ENCODE | LVI_SAVE_CSUM, fds);
      return status == 0 ? 0 : 10 + status;
    });
  });
  ASSERT_GT(other, 0);
  close(report[1]);
  close(resume[0]);
  char word = 0;
  if (read(report[0], &word, 1) != 1) {
    close(report[0]);
    close(resume[1]);
    const int status = testsupport::waitExitStatus(other);
    if (status == testsupport::kNoPidNamespace) {
      GTEST_SKIP() << "no new PID namespace here";
    }
    FAIL() << "the other save did not start: " << status;
  }
  EXPECT_EQ(2u, listDir(dir_.path()).size()) << "the file and the other save's temporary file";
  EXPECT_EQ(LVI_OK, setAndClose(lib_.id(), path, "from this namespace"));
  EXPECT_EQ(2u, listDir(dir_.path()).size()) << "the other save's temporary file is kept";
  EXPECT_EQ(1, write(resume[1], &word, 1));
  close(report[0]);
  close(resume[1]);
  EXPECT_EQ(0, testsupport::waitExitStatus(other)) << "the other save succeeded";
  EXPECT_NE(std::string::npos, readFile(path).find("a = from the other namespace\n"));
  EXPECT_EQ(std::vector<std::string>{"data.txt"}, listDir(dir_.path()));
}

TEST_F(DatafileOps, SaveWritesOnlyToTheFileTheOpenReadOrAnHonestReplacement) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as two users";
  }
  // Root works on a file in a sticky world-writable directory; between the open and the save
  // somebody changes what the name leads to. A regular file of the same owner with one name is
  // what another handle's or another tool's save leaves there: it is written. Anything else is
  // refused with its own reason, and nothing is written. The directory belongs to the file's
  // owner (root opens nobody's file in a sticky directory only when it is nobody's).
  testsupport::TempDir shared("kvxrt_sticky");
  ASSERT_EQ(0, chmod(shared.path().c_str(), 01777));
  testsupport::TempDir safe("kvxrt_victim");
  const std::string victim = safe.file("victim");
  const std::string victimText = "#!/bin/sh\necho root's own file\n";
  struct Case {
    const char *name;
    uid_t fileOwner;
    // Run between the open and the save, in a child as nobody where asked.
    bool byNobody;
    std::function<int()> change;
    int32_t status;
    const char *reason; // a part of the refusal's message
  };
  const std::string path = shared.file("kvxsec.dat");
  const std::string other = shared.file("other.dat");
  const std::string header = "[S-y-S-t-E-m 1]\n";
  const Case cases[] = {
      {"another user's link to a root file", 65534, true,
       [&] {
         return unlink(path.c_str()) == 0 && symlink(victim.c_str(), path.c_str()) == 0 ? 0 : 1;
       },
       LVI_ERR_NOT_AUTHORIZED, "symbolic link of another user"},
      {"the owner's link to another file", 0, false,
       [&] {
         return unlink(path.c_str()) == 0 && symlink(victim.c_str(), path.c_str()) == 0 ? 0 : 1;
       },
       LVI_ERR_NOT_AUTHORIZED, "replaced by a symbolic link"},
      {"another user's file renamed over the name", 0, false,
       [&] {
         writeFile(other, header);
         return chown(other.c_str(), 65534, 65534) == 0 ? rename(other.c_str(), path.c_str()) : 1;
       },
       LVI_ERR_NOT_AUTHORIZED, "another owner"},
      {"a second name of another file of the owner", 0, false,
       [&] { return unlink(path.c_str()) == 0 && link(victim.c_str(), path.c_str()) == 0 ? 0 : 1; },
       LVI_ERR_NOT_AUTHORIZED, "more than one name"},
      {"the owner's file renamed over the name", 0, false,
       [&] {
         writeFile(other, header);
         return rename(other.c_str(), path.c_str());
       },
       0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(victim, victimText);
    writeFile(path, "[S-y-S-t-E-m 1]\nFILENAME = x\nNUMSECTION = 1\n\n[Main 1]\na = 1\n");
    ASSERT_EQ(0, chown(path.c_str(), c.fileOwner, c.fileOwner));
    ASSERT_EQ(0, chown(shared.path().c_str(), c.fileOwner, c.fileOwner));
    lviFile *file = open(path);
    ASSERT_NE(nullptr, file);
    lviSectionInfo info = infoFor("Main", "1");
    ASSERT_EQ(LVI_OK, lviAddKey(file, &info, "user_chosen", "text"));
    ASSERT_EQ(0, c.byNobody ? asNobody(0, c.change) : c.change());
    const std::string afterSwap = readFile(path);
    lib_.clearMessages();
    EXPECT_EQ(c.status, lviSaveFile(&file, LVI_SAVE_CSUM, nullptr));
    EXPECT_EQ(c.status, lviCloseFile(&file, LVI_SAVE_CSUM, nullptr));
    EXPECT_EQ(victimText, readFile(victim)) << "the root file is untouched";
    EXPECT_EQ(std::vector<std::string>{"kvxsec.dat"}, listDir(shared.path()));
    if (c.status == 0) {
      EXPECT_EQ(nullptr, file);
      EXPECT_NE(std::string::npos, readFile(path).find("user_chosen = text\n"));
    } else {
      ASSERT_NE(nullptr, file);
      ASSERT_FALSE(lib_.messages().empty());
      const std::string message = lib_.messages()[0];
      EXPECT_NE(std::string::npos, message.find(ident(LVI_ERR_NOT_AUTHORIZED))) << message;
      EXPECT_NE(std::string::npos, message.find(c.reason)) << message;
      EXPECT_EQ(std::string::npos, message.find("not authorized")) << message;
      EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&file));
      EXPECT_EQ(afterSwap, readFile(path)) << "what the name leads to is untouched";
    }
    unlink(path.c_str());
  }
}

} // namespace
} // namespace datafiletest
