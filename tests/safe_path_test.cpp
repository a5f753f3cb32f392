// SPDX-License-Identifier: MIT
// The safe path resolver and the files that go through it (trace and error files, ptmRename),
// against a real unprivileged user: the test process is root, and user nobody, in forked
// children, plants links, files and directories in the shared places of a temporary tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "base/safe_open.h"
#include "kvxrt/datafile.h"
#include "kvxrt/platform/file.h"
#include "kvxrt/trace.h"
#include "support/files.h"
#include "support/process.h"
#include "support/protections.h"

namespace {

using testsupport::pathExists;
using testsupport::readFile;
using testsupport::writeFile;

constexpr int kAppend = O_WRONLY | O_APPEND | O_CREAT;

// A tree made by root:
//   shared/    01777  a sticky directory anyone may write (as /tmp)
//   open/      0777   a directory anyone may write, not sticky
//   rootonly/  0700   holding secret ("precious")
//   victim     0644   ("precious")
//   theirs/    0755   a directory that nobody owns
class SafePath : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "another user's files need root to arrange";
    }
    root_ = testsupport::realPath(testsupport::makeTempDir("kvxrt_safe"));
    ASSERT_FALSE(root_.empty()) << std::strerror(errno);
    ASSERT_EQ(0, chmod(root_.c_str(), 0755));
    directory("shared", 01777);
    directory("open", 0777);
    directory("rootonly", 0700);
    directory("theirs", 0755);
    ASSERT_EQ(0, chown(at("theirs").c_str(), testsupport::nobodyUid(), testsupport::nobodyUid()));
    writeFile(at("rootonly/secret"), "precious");
    writeFile(at("victim"), "precious");
    ASSERT_EQ(0, chmod(at("victim").c_str(), 0644));
  }
  void TearDown() override {
    if (!root_.empty()) {
      testsupport::removeTree(root_);
    }
  }

  std::string at(const std::string &name) const { return root_ + "/" + name; }

  void directory(const std::string &name, mode_t mode) {
    ASSERT_EQ(0, mkdir(at(name).c_str(), 0700));
    ASSERT_EQ(0, chmod(at(name).c_str(), mode));
  }

  // Runs body as user nobody; its text must be "ok". Skips the test when no such child can
  // be made.
  void asNobody(const std::function<std::string()> &body) {
    std::string result = testsupport::outputAsNobody(body);
    if (result.rfind(testsupport::kNotUnprivileged, 0) == 0) {
      GTEST_SKIP() << result;
    }
    ASSERT_EQ("ok", result);
  }

  // nobody plants symbolic links (name -> target).
  void linksByNobody(const std::vector<std::pair<std::string, std::string>> &links) {
    asNobody([&]() -> std::string {
      for (const auto &[name, target] : links) {
        if (symlink(target.c_str(), at(name).c_str()) != 0) {
          return "symlink " + name + ": " + std::strerror(errno);
        }
      }
      return "ok";
    });
  }

  // nobody makes files with a content.
  void filesByNobody(const std::vector<std::string> &names) {
    asNobody([&]() -> std::string {
      for (const std::string &name : names) {
        int fd = open(at(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd < 0) {
          return "create " + name + ": " + std::strerror(errno);
        }
        close(fd);
      }
      return "ok";
    });
  }

  // Opens with the resolver; the errno of a refusal, or 0 after writing "+" to what opened.
  int openAndAppend(const std::string &name, int flags = kAppend, unsigned options = 0) {
    errno = 0;
    int fd = ptmSafeOpen(at(name).c_str(), flags, 0644, options, nullptr);
    if (fd < 0) {
      return errno != 0 ? errno : -1;
    }
    EXPECT_EQ(1, write(fd, "+", 1));
    close(fd);
    return 0;
  }

  void expectUntouched() {
    EXPECT_EQ("precious", readFile(at("victim")));
    EXPECT_EQ("precious", readFile(at("rootonly/secret")));
    EXPECT_EQ(std::vector<std::string>{"secret"}, testsupport::listDir(at("rootonly")));
  }

  std::string root_;
};

TEST_F(SafePath, OrdinaryPathsOpenAsOpenWould) {
  // root's own links, in a directory only root writes and in the sticky one.
  ASSERT_EQ(0, symlink(at("victim").c_str(), at("own-link").c_str()));
  ASSERT_EQ(0, symlink(at("victim").c_str(), at("shared/own-link").c_str()));
  ASSERT_EQ(0, symlink("open", at("dir-link").c_str()));
  ASSERT_EQ(0, symlink(at("open").c_str(), at("shared/dir-link").c_str()));
  ASSERT_EQ(0, symlink("loop", at("loop").c_str()));
  ASSERT_EQ(0, mkdir(at("open/sub").c_str(), 0755));
  struct Case {
    const char *name;
    int flags;
  } cases[] = {{"open/new.trc", kAppend},
               {"open//sub/../new.trc", kAppend},
               {"./open/./sub/x.trc", kAppend},
               {"own-link", O_WRONLY | O_APPEND},
               {"shared/own-link", kAppend},
               {"dir-link/new.trc", kAppend},
               {"shared/dir-link/sub/../new.trc", kAppend},
               {"shared/mine.trc", kAppend}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0, openAndAppend(c.name, c.flags));
  }
  EXPECT_EQ("precious++", readFile(at("victim")));
  EXPECT_EQ("++++", readFile(at("open/new.trc")));
  EXPECT_EQ(ELOOP, openAndAppend("loop/x"));
  EXPECT_EQ(ELOOP, openAndAppend("loop"));
  int fd = ptmSafeOpen(at("open/new.trc").c_str(), kAppend, 0644, 0, nullptr);
  ASSERT_GE(fd, 0);
  EXPECT_NE(0, fcntl(fd, F_GETFL) & O_APPEND) << "the status flags asked for stay";
  close(fd);

  // Created with the mode, less the umask; the descriptor's fstat handed back.
  struct stat info {};
  fd = ptmSafeOpen(at("open/moded").c_str(), kAppend, 0640, 0, &info);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  close(fd);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(0640 & ~mask, info.st_mode & 07777);
  EXPECT_TRUE(S_ISREG(info.st_mode));

  // O_TRUNC empties a file that passed; O_EXCL refuses an existing one.
  writeFile(at("open/full"), "abc");
  fd = ptmSafeOpen(at("open/full").c_str(), O_WRONLY | O_TRUNC, 0, 0, &info);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ("", readFile(at("open/full")));
  EXPECT_EQ(-1, ptmSafeOpen(at("open/full").c_str(), kAppend | O_EXCL, 0644, 0, nullptr));
  EXPECT_EQ(EEXIST, errno);

  for (const char *bad : {"open/", "open/.", "open/..", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(-1, ptmSafeOpen(bad[0] == '\0' ? bad : at(bad).c_str(), kAppend, 0644, 0, nullptr));
  }
  EXPECT_EQ(ENOENT, openAndAppend("open/missing", O_WRONLY));
  // Refused: *info stays as it was.
  info.st_size = 77;
  EXPECT_EQ(-1, ptmSafeOpen(at("open/sub").c_str(), O_RDONLY, 0, 0, &info));
  EXPECT_EQ(EINVAL, errno) << "a directory is no file";
  EXPECT_EQ(77, info.st_size);
}

// A link or another user's directory higher up the path leads nowhere: nobody's link to a
// root-only directory, a relative one climbing out, and a directory nobody made holding links
// to root's files.
TEST_F(SafePath, ALinkOrAnotherUsersDirectoryHigherUpLeadsNowhere) {
  linksByNobody({{"shared/d", at("rootonly")},
                 {"shared/up", "../rootonly"},
                 {"shared/l.trc", at("victim")},
                 {"theirs/app.trc", at("rootonly/secret")},
                 {"theirs/rel.trc", "../rootonly/secret"},
                 {"theirs/dir", at("rootonly")}});
  filesByNobody({"theirs/own.trc"});
  struct Case {
    const char *name;
    int error;
  } cases[] = {
      {"shared/l.trc", ELOOP},      {"shared/d/app.trc", ELOOP}, {"shared/d/secret", ELOOP},
      {"shared/up/app.trc", ELOOP}, {"theirs/app.trc", ELOOP},   {"theirs/rel.trc", EPERM},
      {"theirs/dir/secret", ELOOP}, {"theirs/new.trc", EPERM},   {"theirs/../victim", EPERM}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error, openAndAppend(c.name));
    PtmSafeDir dir;
    if (ptmSafeResolveParent(at(c.name).c_str(), &dir) == 0) {
      EXPECT_NE(0, openAndAppend(c.name, O_WRONLY | O_TRUNC));
      ptmSafeDirClose(&dir);
    }
  }
  expectUntouched();
  EXPECT_FALSE(pathExists(at("theirs/new.trc")));
  // nobody's own file in nobody's directory: root may write to it, the owner has it anyway.
  EXPECT_EQ(0, openAndAppend("theirs/own.trc"));
}

// The writable-directory probe removes and makes its file only where the resolver leads.
TEST_F(SafePath, TheDirectoryProbeFollowsNoPlantedLink) {
  linksByNobody({{"shared/d", at("rootonly")}});
  writeFile(at("rootonly/_lt1wrd._"), "kept");
  EXPECT_EQ(0, vProbeWritableDir(nullptr, nullptr, at("shared/d").c_str()));
  EXPECT_EQ("kept", readFile(at("rootonly/_lt1wrd._")));
  writeFile(at("open/_lt1wrd._"), "stale");
  EXPECT_EQ(0, vProbeWritableDir(nullptr, nullptr, at("open").c_str()));
  EXPECT_FALSE(pathExists(at("open/_lt1wrd._"))) << "a stale probe is removed where it may be";
}

// A FIFO or a device never blocks an open, whatever the access mode; a dangling link that
// nobody planted makes root create nothing.
TEST_F(SafePath, NothingBlocksAndNothingIsCreatedThroughAPlantedLink) {
  asNobody([&]() -> std::string {
    return mkfifo(at("shared/fifo").c_str(), 0666) == 0 &&
                   symlink(at("rootonly/new").c_str(), at("shared/dangling").c_str()) == 0 &&
                   symlink("/dev/zero", at("shared/zero").c_str()) == 0
               ? "ok"
               : std::strerror(errno);
  });
  for (int flags : {O_RDONLY, O_WRONLY, O_RDWR, kAppend}) {
    SCOPED_TRACE(flags);
    EXPECT_NE(0, openAndAppend("shared/fifo", flags));
  }
  int reader = open(at("shared/fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(EINVAL, openAndAppend("shared/fifo", O_WRONLY)) << "opened at once, then refused";
  close(reader);
  ASSERT_EQ(0, mkfifo(at("open/rootfifo").c_str(), 0600));
  EXPECT_EQ(EINVAL, openAndAppend("open/rootfifo", O_RDONLY)) << "a FIFO is no regular file";
  EXPECT_EQ(ELOOP, openAndAppend("shared/dangling", kAppend | O_TRUNC));
  EXPECT_EQ(ELOOP, openAndAppend("shared/zero", O_RDONLY));
  expectUntouched();
}

// A character device is allowed where the caller asks, and only when named directly.
TEST_F(SafePath, ACharacterDeviceOnlyWhereAllowedAndNamedDirectly) {
  int fd = ptmSafeOpen("/dev/null", kAppend, 0644, kPtmSafeCharDevice, nullptr);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK) << "a device is handed back blocking";
  close(fd);
  EXPECT_EQ(-1, ptmSafeOpen("/dev/null", kAppend, 0644, 0, nullptr));
  EXPECT_EQ(EINVAL, errno);
  ASSERT_EQ(0, symlink("/dev/null", at("null-link").c_str()));
  EXPECT_EQ(EINVAL, openAndAppend("null-link", kAppend, kPtmSafeCharDevice));
}

// A hard link that nobody made to root's file, in a directory others may write, is refused:
// the kernel's protection is turned off, as it is on many systems and on macOS.
TEST_F(SafePath, AHardLinkInADirectoryOthersMayWriteIsRefused) {
  testsupport::KernelProtectionsOff unprotected;
  if (!unprotected.off()) {
    GTEST_SKIP() << unprotected.why();
  }
  asNobody([&]() -> std::string {
    return link(at("victim").c_str(), at("shared/h.trc").c_str()) == 0 &&
                   link(at("victim").c_str(), at("open/h.trc").c_str()) == 0
               ? "ok"
               : std::string("link: ") + std::strerror(errno);
  });
  for (const char *name : {"shared/h.trc", "open/h.trc"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(EMLINK, openAndAppend(name));
  }
  expectUntouched();
  // root's own second name in a directory only root writes is an ordinary file.
  ASSERT_EQ(0, link(at("victim").c_str(), at("second").c_str()));
  EXPECT_EQ(0, openAndAppend("second"));
}

// A second name that nobody gave to one of root's symbolic links (as any user may where hard
// links are not protected) is not followed where nobody may have made that name: in a sticky
// directory, one that anyone may write, one that nobody's group may write, or nobody's own;
// as the last component or higher up. root's own second name of its link, in a directory
// only root writes, is followed.
TEST_F(SafePath, ASecondNameOfRootsLinkIsNotFollowedWhereOthersMayName) {
  testsupport::KernelProtectionsOff unprotected;
  if (!unprotected.off()) {
    GTEST_SKIP() << unprotected.why();
  }
  directory("group", 0770);
  ASSERT_EQ(0, chown(at("group").c_str(), 0, testsupport::nobodyUid()));
  ASSERT_EQ(0, symlink(at("rootonly/secret").c_str(), at("to-secret").c_str()));
  ASSERT_EQ(0, symlink(at("rootonly").c_str(), at("to-rootonly").c_str()));
  asNobody([&]() -> std::string {
    for (const char *place : {"shared", "open", "group", "theirs"}) {
      const std::string dir = at(place);
      if (link(at("to-secret").c_str(), (dir + "/f.trc").c_str()) != 0 ||
          link(at("to-rootonly").c_str(), (dir + "/d").c_str()) != 0) {
        return std::string("link in ") + place + ": " + std::strerror(errno);
      }
    }
    return "ok";
  });
  for (const char *place : {"shared", "open", "group", "theirs"}) {
    const std::string dir = place;
    struct Case {
      std::string name;
      int flags;
    } cases[] = {{dir + "/f.trc", kAppend},
                 {dir + "/f.trc", O_WRONLY | O_TRUNC},
                 {dir + "/d/new.trc", kAppend},
                 {dir + "/d/secret", O_WRONLY | O_APPEND},
                 {dir + "/d/secret", O_WRONLY | O_TRUNC}};
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name + " flags " + std::to_string(c.flags));
      EXPECT_EQ(ELOOP, openAndAppend(c.name, c.flags));
    }
    SCOPED_TRACE(place);
    writeFile(at("mover"), "moved");
    EXPECT_EQ(-1, ptmRename(at("mover").c_str(), at(dir + "/d/secret").c_str()));
    EXPECT_EQ(ELOOP, errno);
    expectUntouched();
  }
  ASSERT_EQ(0, link(at("to-secret").c_str(), at("second").c_str()));
  EXPECT_EQ(0, openAndAppend("second", O_WRONLY | O_APPEND));
  EXPECT_EQ("precious+", readFile(at("rootonly/secret")));
}

// A file that nobody made in a sticky directory, or in one anyone may write without the sticky
// bit, is not root's to append to, even when the kernel would let root open it
// (protected_regular off); nobody's file in nobody's own sticky directory is.
TEST_F(SafePath, AnotherUsersFileWhereAnyoneMayWriteIsRefused) {
  testsupport::KernelProtectionsOff unprotected;
  if (!unprotected.off()) {
    GTEST_SKIP() << unprotected.why();
  }
  filesByNobody({"shared/x.trc", "open/x.trc"});
  ASSERT_EQ(0, mkdir(at("shared/their-sticky").c_str(), 01777));
  ASSERT_EQ(0, chown(at("shared/their-sticky").c_str(), testsupport::nobodyUid(), 0));
  filesByNobody({"shared/their-sticky/y.trc"});
  for (const char *name : {"shared/x.trc", "open/x.trc"}) {
    for (int flags : {kAppend, O_WRONLY, O_RDWR | O_TRUNC, O_RDONLY}) {
      SCOPED_TRACE(std::string(name) + " flags " + std::to_string(flags));
      EXPECT_EQ(EPERM, openAndAppend(name, flags));
    }
    EXPECT_EQ("", readFile(at(name)));
  }
  EXPECT_EQ(0, openAndAppend("shared/their-sticky/y.trc"));
}

// nobody swaps a name between its own file and a link to root's file as fast as it can, in a
// directory anyone may write: every open either gets nobody's file or is refused, and root's
// file is never written. Checking one name and then opening another cannot be raced: the
// object opened is the object checked.
TEST_F(SafePath, ANameSwappedDuringTheOpensNeverLeadsToRootsFile) {
  int stop[2];
  ASSERT_EQ(0, pipe(stop));
  const pid_t flipper = fork();
  ASSERT_GE(flipper, 0);
  if (flipper == 0) {
    close(stop[1]);
    if (!testsupport::becomeUser(testsupport::nobodyUid())) {
      _exit(2);
    }
    const std::string name = at("open/x.trc");
    const std::string link = at("open/x.link");
    const std::string file = at("open/x.file");
    pollfd done{stop[0], POLLIN, 0};
    while (poll(&done, 1, 0) == 0) {
      if (symlink(at("victim").c_str(), link.c_str()) == 0) {
        rename(link.c_str(), name.c_str());
      }
      int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      if (fd >= 0) {
        close(fd);
        rename(file.c_str(), name.c_str());
      }
    }
    _exit(0);
  }
  close(stop[0]);
  int opened = 0;
  int refused = 0;
  for (int i = 0; i < 20000; ++i) {
    (openAndAppend("open/x.trc", O_WRONLY | O_APPEND) == 0 ? opened : refused) += 1;
  }
  close(stop[1]);
  EXPECT_EQ(0, testsupport::waitExitStatus(flipper));
  EXPECT_EQ(20000, opened + refused);
  expectUntouched();
}

// The trace writer and the error files: a refused file is a counted, dropped record.
class SafeTrace : public SafePath {
protected:
  void SetUp() override {
    SafePath::SetUp();
    if (IsSkipped()) {
      return;
    }
    ptmResetTrace();
    ptmSetTraceLevel(7);
  }
  void TearDown() override {
    ptmResetTrace();
    ptmSetTraceLevel(0);
    KTXsetUserErrorFile(0, nullptr);
    SafePath::TearDown();
  }

  // Writes one record; whether it was dropped.
  bool recordDropped() {
    const uint64_t before = ptmTraceDroppedCount();
    ptmTrace(PTM_TRACE_INFO, "kvxSubmitRequest", __LINE__, "%s", "a record");
    return ptmTraceDroppedCount() == before + 1;
  }
};

TEST_F(SafeTrace, APlantedPathIsRefusedWhenSet) {
  testsupport::KernelProtectionsOff unprotected;
  if (!unprotected.off()) {
    GTEST_SKIP() << unprotected.why();
  }
  linksByNobody({{"shared/d", at("rootonly")}, {"theirs/app.trc", at("victim")}});
  filesByNobody({"shared/planted.trc"});
  ASSERT_EQ(0, symlink(at("victim").c_str(), at("to-victim").c_str()));
  asNobody([&]() -> std::string {
    return link(at("victim").c_str(), at("shared/h.trc").c_str()) == 0 &&
                   link(at("to-victim").c_str(), at("shared/hl.trc").c_str()) == 0
               ? "ok"
               : "link failed";
  });
  for (const char *name : {"shared/d/app.trc", "theirs/app.trc", "theirs/new.trc",
                           "shared/planted.trc", "shared/h.trc", "shared/hl.trc"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(PTM_STATUS_BAD_CALL, ptmSetUserTraceFile(KTX_NULL, at(name).c_str()));
    EXPECT_EQ(PTM_STATUS_BAD_CALL, KTXsetUserErrorFile(0, at(name).c_str()));
    EXPECT_EQ(-2, ptmSetBackendErrorFile(at(name).c_str()));
  }
  expectUntouched();
  EXPECT_EQ("", readFile(at("shared/planted.trc")));
}

// The writer keeps the trace file's directory between records; when nobody swaps it for a
// link afterwards, the next record is dropped, never written through the link, and the
// rotation moves nothing outside the directory.
TEST_F(SafeTrace, ADirectorySwappedAfterwardsDropsTheRecord) {
  ASSERT_EQ(0, mkdir(at("open/logs").c_str(), 0755));
  ASSERT_EQ(0, ptmSetUserTraceFile(KTX_NULL, at("open/logs/app.trc").c_str()));
  EXPECT_FALSE(recordDropped());
  EXPECT_FALSE(recordDropped());
  asNobody([&]() -> std::string {
    return rename(at("open/logs").c_str(), at("open/old").c_str()) == 0 &&
                   symlink(at("rootonly").c_str(), at("open/logs").c_str()) == 0
               ? "ok"
               : std::strerror(errno);
  });
  ptmSetTraceLogMax(1); // every record would rotate
  EXPECT_TRUE(recordDropped());
  ptmSetTraceLogMax(PTM_TRACE_LOG_MAX_DEFAULT);
  expectUntouched();
  // nobody's file under root's name in a directory anyone may write is refused too.
  asNobody([&]() -> std::string {
    return unlink(at("open/logs").c_str()) == 0 && mkdir(at("open/logs").c_str(), 0777) == 0 &&
                   chmod(at("open/logs").c_str(), 0777) == 0 &&
                   symlink(at("victim").c_str(), at("open/logs/app.trc").c_str()) == 0
               ? "ok"
               : std::strerror(errno);
  });
  EXPECT_TRUE(recordDropped()) << "nobody's directory, nobody's link";
  expectUntouched();
}

// The writer keeps the trace file open between records; when nobody puts a link to root's
// file, or a second name of it, in its place, the next record is dropped.
TEST_F(SafeTrace, AFileSwappedAfterwardsDropsTheRecord) {
  testsupport::KernelProtectionsOff unprotected;
  if (!unprotected.off()) {
    GTEST_SKIP() << unprotected.why();
  }
  ASSERT_EQ(0, ptmSetUserTraceFile(KTX_NULL, at("open/app.trc").c_str()));
  EXPECT_FALSE(recordDropped());
  struct Case {
    const char *name;
    int (*plant)(const char *victim, const char *name);
  } cases[] = {{"a link", [](const char *v, const char *n) { return symlink(v, n); }},
               {"a second name", [](const char *v, const char *n) { return link(v, n); }}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    asNobody([&]() -> std::string {
      return rename(at("open/app.trc").c_str(), at("open/moved.trc").c_str()) == 0 &&
                     c.plant(at("victim").c_str(), at("open/app.trc").c_str()) == 0
                 ? "ok"
                 : std::strerror(errno);
    });
    EXPECT_TRUE(recordDropped());
    expectUntouched();
    ASSERT_EQ(0, unlink(at("open/app.trc").c_str()));
    ASSERT_EQ(0, rename(at("open/moved.trc").c_str(), at("open/app.trc").c_str()));
    EXPECT_FALSE(recordDropped()) << "the file itself again";
  }
}

// Data files in every mode: a refused file is a status, never a hang or a write elsewhere.
class SafeData : public SafePath {
protected:
  static constexpr const char *kContent =
      "[S-y-S-t-E-m 1]\nFILENAME = x\nNUMSECTION = 1\n\n[Main 1]\na = 1\n";

  void SetUp() override {
    SafePath::SetUp();
    if (IsSkipped()) {
      return;
    }
    ASSERT_EQ(LVI_OK, lviInitLib(&lib_, 0, LVI_IO_FILE, nullptr, nullptr, nullptr, nullptr));
  }
  void TearDown() override {
    if (lib_ >= 0) {
      lviFreeLib(&lib_);
    }
    SafePath::TearDown();
  }

  // Opens name in mode, sets a key and closes with a save; the first failing status.
  int32_t setAndSave(const std::string &name, uint32_t mode, uint32_t flags = 0) {
    lviFile *file = nullptr;
    int32_t status = lviOpenFile(lib_, at(name).c_str(), mode, &file, flags, nullptr);
    if (status != 0) {
      return status;
    }
    lviSectionInfo info{};
    std::snprintf(info.name, sizeof info.name, "Main");
    std::snprintf(info.version, sizeof info.version, "1");
    status = lviSetKeyValue(file, &info, "a", "2");
    if (status == 0) {
      status = lviCloseFile(&file, LVI_SAVE_CSUM, nullptr);
    }
    if (file != nullptr) {
      lviCloseFileNoSave(&file);
    }
    return status;
  }

  int32_t lib_ = -1;
};

TEST_F(SafeData, APlantedPathIsAStatusInEveryMode) {
  linksByNobody({{"shared/d", at("rootonly")},
                 {"shared/l.dat", at("victim")},
                 {"theirs/app.dat", at("victim")}});
  asNobody([&]() -> std::string {
    return mkfifo(at("shared/fifo.dat").c_str(), 0666) == 0 ? "ok" : std::strerror(errno);
  });
  ASSERT_EQ(0, mkfifo(at("open/fifo.dat").c_str(), 0600));
  struct Case {
    const char *name;
    uint32_t mode;
    uint32_t flags;
  } cases[] = {
      {"shared/d/secret", LVI_MODE_UPDATE, 0},  {"shared/d/secret", LVI_MODE_CREATE, 0},
      {"shared/d/new.dat", LVI_MODE_CREATE, 0}, {"shared/l.dat", LVI_MODE_CREATE, 0},
      {"shared/l.dat", LVI_MODE_READ, 0},       {"theirs/app.dat", LVI_MODE_UPDATE, 0},
      {"theirs/new.dat", LVI_MODE_CREATE, 0},   {"shared/fifo.dat", LVI_MODE_READ, 0},
      {"open/fifo.dat", LVI_MODE_READ, 0},      {"open/fifo.dat", LVI_MODE_UPDATE, LVI_OPEN_LOCK},
      {"open/fifo.dat", LVI_MODE_CREATE, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(c.mode));
    EXPECT_NE(0, setAndSave(c.name, c.mode, c.flags));
  }
  expectUntouched();
  EXPECT_FALSE(pathExists(at("theirs/new.dat")));
  // After the refusals the lock of the FIFO's name is free: an ordinary file opens at once.
  ASSERT_EQ(0, unlink(at("open/fifo.dat").c_str()));
  writeFile(at("open/fifo.dat"), kContent);
  EXPECT_EQ(0, setAndSave("open/fifo.dat", LVI_MODE_UPDATE, LVI_OPEN_LOCK));
}

// A second name of root's file that nobody planted in a directory others may write is not
// rewritten in place, and a link planted higher up after the open moves no save elsewhere.
TEST_F(SafeData, SavesWriteOnlyWhereTheResolverLeads) {
  testsupport::KernelProtectionsOff unprotected;
  if (!unprotected.off()) {
    GTEST_SKIP() << unprotected.why();
  }
  writeFile(at("victim"), kContent);
  writeFile(at("rootonly/secret"), kContent);
  asNobody([&]() -> std::string {
    return link(at("victim").c_str(), at("open/h.dat").c_str()) == 0 ? "ok" : std::strerror(errno);
  });
  EXPECT_NE(0, setAndSave("open/h.dat", LVI_MODE_UPDATE));
  EXPECT_EQ(kContent, readFile(at("victim")));
  // A second name of root's link to a root-only file, in the sticky directory: neither
  // rewritten nor replaced, in any mode.
  ASSERT_EQ(0, symlink(at("rootonly/secret").c_str(), at("to-secret").c_str()));
  asNobody([&]() -> std::string {
    return link(at("to-secret").c_str(), at("shared/hl.dat").c_str()) == 0 ? "ok"
                                                                           : std::strerror(errno);
  });
  for (uint32_t mode : {LVI_MODE_READ, LVI_MODE_UPDATE, LVI_MODE_CREATE}) {
    SCOPED_TRACE(mode);
    EXPECT_NE(0, setAndSave("shared/hl.dat", mode));
  }
  EXPECT_EQ(kContent, readFile(at("rootonly/secret")));
  EXPECT_EQ(std::vector<std::string>{"secret"}, testsupport::listDir(at("rootonly")));

  // Opened through a directory of root's; before the save nobody swaps the directory for a
  // link to a root-only one holding a file of the same name.
  ASSERT_EQ(0, mkdir(at("open/logs").c_str(), 0755));
  writeFile(at("open/logs/secret"), kContent);
  lviFile *file = nullptr;
  ASSERT_EQ(LVI_OK,
            lviOpenFile(lib_, at("open/logs/secret").c_str(), LVI_MODE_UPDATE, &file, 0, nullptr));
  asNobody([&]() -> std::string {
    return rename(at("open/logs").c_str(), at("open/old").c_str()) == 0 &&
                   symlink(at("rootonly").c_str(), at("open/logs").c_str()) == 0
               ? "ok"
               : std::strerror(errno);
  });
  lviSectionInfo info{};
  std::snprintf(info.name, sizeof info.name, "Main");
  std::snprintf(info.version, sizeof info.version, "1");
  ASSERT_EQ(LVI_OK, lviSetKeyValue(file, &info, "a", "2"));
  EXPECT_EQ(LVI_ERR_NOT_AUTHORIZED, lviSaveFile(&file, LVI_SAVE_CSUM, nullptr));
  lviCloseFileNoSave(&file);
  EXPECT_EQ(kContent, readFile(at("rootonly/secret")));
  EXPECT_EQ(std::vector<std::string>{"secret"}, testsupport::listDir(at("rootonly")));
}

// ptmRename works in the directories the resolver reached: a link higher up either name is
// refused, and across file systems a FIFO or a device source is refused without blocking.
TEST_F(SafePath, RenameResolvesBothNamesAndNeverBlocks) {
  linksByNobody({{"shared/d", at("rootonly")}});
  writeFile(at("open/a"), "moved");
  EXPECT_EQ(-1, ptmRename(at("open/a").c_str(), at("shared/d/secret").c_str()));
  EXPECT_EQ(ELOOP, errno);
  EXPECT_EQ(-1, ptmRename(at("shared/d/secret").c_str(), at("open/b").c_str()));
  expectUntouched();
  EXPECT_EQ(0, ptmRename(at("open/a").c_str(), at("open/b").c_str()));
  EXPECT_EQ("moved", readFile(at("open/b")));

  // Another file system for the copy: /dev/shm where it is one.
  struct stat here {};
  struct stat there {};
  if (stat("/dev/shm", &there) != 0 || stat(root_.c_str(), &here) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const std::string elsewhere = testsupport::makeTempDir("kvxrt_safe", "/dev/shm");
  ASSERT_FALSE(elsewhere.empty());
  ASSERT_EQ(0, mkfifo((elsewhere + "/fifo").c_str(), 0600));
  ASSERT_EQ(0, symlink("/dev/zero", (elsewhere + "/zero").c_str()));
  for (const char *source : {"/fifo", "/zero"}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(-1, ptmRename((elsewhere + source).c_str(), at("open/copy").c_str()));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_FALSE(pathExists(at("open/copy")));
  }
  writeFile(elsewhere + "/plain", "across");
  EXPECT_EQ(0, ptmRename((elsewhere + "/plain").c_str(), at("open/copy").c_str()));
  EXPECT_EQ("across", readFile(at("open/copy")));
  EXPECT_FALSE(pathExists(elsewhere + "/plain"));
  EXPECT_EQ(std::vector<std::string>({"b", "copy"}), testsupport::listDir(at("open")));
  testsupport::removeTree(elsewhere);
}

} // namespace
