// SPDX-License-Identifier: MIT
// File checks, rename and the writable-directory probe on real files in a temporary directory.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kvxrt/platform/file.h"
#include "kvxrt/platform/query.h"
#include "kvxrt/vmsg.h"
#include "support/files.h"
#include "support/messages.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

// Child bodies return a string. A result that starts with this marker means skip rather than fail,
// and the reason follows the marker.
constexpr const char *kSkipMarker = "SKIP:";

using testsupport::messageText;
using testsupport::pathExists;
using testsupport::readFile;
using testsupport::writeFile;

mode_t permissions(const std::string &path) {
  struct stat st;
  EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
  // The mask 07777 keeps the set-id, sticky and rwx bits and drops the file-type bits, so a result
  // compares directly with a value such as 0640.
  return st.st_mode & 07777;
}

uid_t unprivilegedUid() {
  struct passwd *nobody = getpwnam("nobody");
  // When there is no "nobody" entry in the passwd database, a fixed uid is used instead.
  return nobody != nullptr ? nobody->pw_uid : 65534;
}

// Runs body in a child without the privileges of root, who reads and writes files whatever
// their modes. Returns kSkipMarker and the reason when no such child can be made.
std::string unprivileged(const std::function<std::string()> &body) {
  return testsupport::outputOfChild([&]() -> std::string {
    // A caller that is not root runs body unchanged. Root must switch users, and if the switch
    // fails the errno it left goes into the skip reason.
    if (geteuid() == 0) {
      if (!testsupport::becomeUser(unprivilegedUid())) {
        return std::string(kSkipMarker) + "cannot drop root privileges: " + std::strerror(errno);
      }
    }
    return body();
  });
}

// Each test gets its own temporary directory and message context. TearDown clears the context
// before removing the tree.
class FileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The directory is canonicalised so that expected strings match the canonical paths the
    // resolving checks write back, such as at("real").
    root_ = testsupport::realPath(testsupport::makeTempDir("kvxrt_file"));
    ASSERT_FALSE(root_.empty()) << std::strerror(errno);
    // Unprivileged children must be able to reach the fixtures.
    ASSERT_EQ(0, chmod(root_.c_str(), 0755));
  }
  void TearDown() override {
    vmsgClear(&context_);
    testsupport::removeTree(root_);
  }

  std::string at(const std::string &relative) const { return root_ + "/" + relative; }
  void makeFile(const std::string &relative, mode_t mode, const std::string &content = "data") {
    writeFile(at(relative), content);
    ASSERT_EQ(0, chmod(at(relative).c_str(), mode));
  }

  std::vector<std::string> messages() const { return testsupport::messageTexts(context_); }

  std::string root_;
  // The context starts with no entries. The tests expect a context with no entries to report
  // VMSG_MESSAGE as its severity.
  vmsgContext context_ = {};
};

// ---- File type checks -------------------------------------------------------------------------

using CheckFileType = FileTest;

// The return code equals the message number: 118 for a missing target, 126 for a non-regular file,
// 127 for a non-executable file, and 0 otherwise.
TEST_F(CheckFileType, EveryRefusalIsReportedOnce) {
  makeFile("plain", 0644);
  makeFile("tool", 0755);
  ASSERT_EQ(0, mkdir(at("dir").c_str(), 0755));
  // Link targets are relative to the link's directory, so "nowhere" means at("nowhere") and "dir"
  // means at("dir"). The expected messages name these targets, not the links.
  ASSERT_EQ(0, symlink("nowhere", at("dangling").c_str()));
  ASSERT_EQ(0, symlink("dir", at("dirlink").c_str()));

  struct Case {
    const char *name;
    std::string path;
    int wantExecutable;
    int rc;
    std::string message; // empty: nothing reported
  };
  // A wantExecutable of 2 is treated as unset, so the plain file passes as readable.
  const Case cases[] = {
      {"missing", at("missing"), 0, 118,
       "Error   (QEL0118): Unable to find `" + at("missing") + "': " + std::strerror(ENOENT) + "."},
      {"dangling link names its target", at("dangling"), 0, 118,
       "Error   (QEL0118): Unable to find `" + at("nowhere") + "': " + std::strerror(ENOENT) + "."},
      {"directory", at("dir"), 0, 126,
       "Error   (QEL0126): `" + at("dir") + "' is not a regular or plain file."},
      {"link to a directory names the directory", at("dirlink"), 0, 126,
       "Error   (QEL0126): `" + at("dir") + "' is not a regular or plain file."},
      {"not executable", at("plain"), 1, 127,
       "Error   (QEL0127): `" + at("plain") + "' is not an executable file."},
      {"readable plain file", at("plain"), 0, 0, ""},
      {"executable file", at("tool"), 1, 0, ""},
      {"a flag of 2 does not count as set", at("plain"), 2, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer is writable and VQUERY_PATH_SIZE long because the checks can rewrite the path in
    // place. A last argument of 0 leaves it untouched.
    char path[VQUERY_PATH_SIZE];
    std::strcpy(path, c.path.c_str());
    EXPECT_EQ(c.rc, qelCheckFileType(&context_, path, c.wantExecutable, 0));
    EXPECT_EQ(c.path, std::string(path)) << "the path is only rewritten on request";
    if (c.message.empty()) {
      EXPECT_EQ(0, context_.count);
      EXPECT_EQ(VMSG_MESSAGE, context_.severity);
    } else {
      ASSERT_EQ(1, context_.count);
      EXPECT_EQ(c.message, messageText(context_, 0));
      EXPECT_EQ(VMSG_ERROR, context_.severity);
    }
    // A null context gives the same code and simply has nowhere to report.
    EXPECT_EQ(c.rc, qelCheckFileType(nullptr, path, c.wantExecutable, 0)) << "without a context";
    vmsgClear(&context_);
  }
  // A null path returns -2 and adds no message.
  EXPECT_EQ(-2, qelCheckFileType(&context_, nullptr, 0, 0));
  EXPECT_EQ(0, context_.count);

  // The wrappers fix the flags.
  EXPECT_EQ(0, qelCheckReadableFile(nullptr, at("plain").c_str()));
  EXPECT_EQ(127, qelCheckExecutableFile(nullptr, at("plain").c_str()));
  EXPECT_EQ(0, qelCheckExecutableFile(nullptr, at("tool").c_str()));
}

TEST_F(CheckFileType, UnreadableFileGives105) {
  // Mode 0200 gives no read permission. As root the open would still succeed, so the check runs in
  // an unprivileged child, where it fails with EACCES.
  makeFile("secret", 0200);
  std::string path = at("secret");
  std::string result = unprivileged([&] {
    vmsgContext context = {};
    char name[VQUERY_PATH_SIZE];
    std::strcpy(name, path.c_str());
    int rc = qelCheckFileType(&context, name, 0, 0);
    std::string text = context.count == 1 ? messageText(context, 0) : "";
    vmsgClear(&context);
    // The code and the text are joined with '|' because only one string comes back from the child.
    return std::to_string(rc) + "|" + text;
  });
  if (result.rfind(kSkipMarker, 0) == 0) {
    GTEST_SKIP() << result;
  }
  EXPECT_EQ("105|Error   (QEL0105): Unable to open `" + path + "': " + std::strerror(EACCES) + ".",
            result);
}

TEST_F(CheckFileType, ResolveRewritesTheCallersPath) {
  makeFile("real", 0755);
  ASSERT_EQ(0, symlink("real", at("link").c_str()));

  struct Case {
    const char *name;
    const char *path; // relative to the temporary directory, which is the working directory
    int (*check)(vmsgContext *, char *);
    int rc;
    std::string after;
    bool reported;
  };
  // Each case that resolves adds QEL0135, quoting the name as given. A path that is already
  // canonical is left unchanged and reports nothing.
  const Case cases[] = {
      {"readable, through a link", "link", qelCheckReadableFileResolve, 0, at("real"), true},
      {"executable, through a link", "link", qelCheckExecutableFileResolve, 0, at("real"), true},
      {"relative name made absolute", "./real", qelCheckReadableFileResolve, 0, at("real"), true},
      {"already canonical", nullptr, qelCheckReadableFileResolve, 0, at("real"), false},
  };
  // The saved directory is restored when the test leaves by any route, a failed ASSERT included,
  // because chdir changes the directory for the whole process.
  struct ReturnTo {
    int fd = open(".", O_RDONLY);
    ~ReturnTo() {
      EXPECT_EQ(0, fchdir(fd));
      close(fd);
    }
  } returnTo;
  // Relative names such as "link" and "./real" are resolved against root_.
  ASSERT_EQ(0, chdir(root_.c_str()));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string given = c.path != nullptr ? c.path : at("real");
    char path[VQUERY_PATH_SIZE];
    std::strcpy(path, given.c_str());
    EXPECT_EQ(c.rc, c.check(&context_, path));
    EXPECT_EQ(c.after, std::string(path));
    if (c.reported) {
      ASSERT_EQ(1, context_.count);
      EXPECT_EQ("Message (QEL0135): Resolved path `" + given + "' to `" + at("real") + "'.",
                messageText(context_, 0));
    } else {
      EXPECT_EQ(0, context_.count);
    }
    // Even with the resolve note present, the severity stays VMSG_MESSAGE.
    EXPECT_EQ(VMSG_MESSAGE, context_.severity);
    vmsgClear(&context_);
  }

  // Only a flag of 1 resolves; the informational message leaves a higher severity alone.
  char path[VQUERY_PATH_SIZE] = "link";
  // A last argument of 2 neither rewrites the path nor reports anything.
  EXPECT_EQ(0, qelCheckFileType(&context_, path, 0, 2));
  EXPECT_STREQ("link", path);
  EXPECT_EQ(0, context_.count);
  // An error entry added first raises the severity. Resolving then adds a second entry, count 2,
  // and the severity stays at error.
  vmsgAdd(&context_, vmsgUtilTable, 121, VMSG_ERROR);
  EXPECT_EQ(0, qelCheckFileType(&context_, path, 0, 1));
  EXPECT_EQ(at("real"), std::string(path));
  EXPECT_EQ(2, context_.count);
  EXPECT_EQ(VMSG_ERROR, context_.severity);
}

// ---- Directory check --------------------------------------------------------------------------

using IsDirectory = FileTest;

TEST_F(IsDirectory, Table) {
  makeFile("plain", 0644);
  ASSERT_EQ(0, mkdir(at("dir").c_str(), 0755));
  ASSERT_EQ(0, symlink("dir", at("dirlink").c_str()));

  struct Case {
    const char *name;
    std::string path;
    int resolve;
    int rc;
    std::string after;
    std::string message;
  };
  // Without resolving, a link to a directory is accepted silently and left unchanged. With
  // resolving, the buffer is rewritten to at("dir").
  const Case cases[] = {
      {"directory", at("dir"), 1, 0, at("dir"), ""},
      {"link without resolving", at("dirlink"), 0, 0, at("dirlink"), ""},
      {"link resolved", at("dirlink"), 1, 0, at("dir"),
       "Message (QEL0135): Resolved path `" + at("dirlink") + "' to `" + at("dir") + "'."},
      {"regular file", at("plain"), 1, 137, at("plain"),
       "Error   (QEL0137): `" + at("plain") + "' is not a directory."},
      {"missing", at("missing"), 1, 118, at("missing"),
       "Error   (QEL0118): Unable to find `" + at("missing") + "': " + std::strerror(ENOENT) + "."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char path[VQUERY_PATH_SIZE];
    std::strcpy(path, c.path.c_str());
    EXPECT_EQ(c.rc, qelIsDirectory(&context_, path, c.resolve));
    EXPECT_EQ(c.after, std::string(path));
    if (c.message.empty()) {
      EXPECT_EQ(0, context_.count);
    } else {
      ASSERT_EQ(1, context_.count);
      EXPECT_EQ(c.message, messageText(context_, 0));
      // The severity follows the outcome: VMSG_MESSAGE for the resolve note, VMSG_ERROR for a
      // failure.
      EXPECT_EQ(c.rc == 0 ? VMSG_MESSAGE : VMSG_ERROR, context_.severity);
    }
    vmsgClear(&context_);
  }
  EXPECT_EQ(-2, qelIsDirectory(&context_, nullptr, 1));
  char plain[VQUERY_PATH_SIZE];
  std::strcpy(plain, at("plain").c_str());
  // A null context still yields 137 for a regular file.
  EXPECT_EQ(137, qelIsDirectory(nullptr, plain, 0));
}

// ---- Rename -------------------------------------------------------------------------------------

using Rename = FileTest;

TEST_F(Rename, WithinOneFileSystemKeepsThePermissions) {
  makeFile("old", 0640, "content");
  makeFile("new", 0600, "replaced");
  // The existing "new" (0600) is replaced, and the result has the old file's content and its mode
  // 0640.
  EXPECT_EQ(0, ptmRename(at("old").c_str(), at("new").c_str()));
  EXPECT_FALSE(pathExists(at("old")));
  EXPECT_EQ("content", readFile(at("new")));
  EXPECT_EQ(0640u, permissions(at("new")));

  // errno is reset so that ENOENT can only come from this call, and no target is created.
  errno = 0;
  EXPECT_EQ(-1, ptmRename(at("missing").c_str(), at("other").c_str()));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_FALSE(pathExists(at("other")));
  EXPECT_EQ(-1, ptmRename(nullptr, at("other").c_str()));
}

// A directory on another file system than the temporary directory, for copies across them.
class RenameAcross : public FileTest {
protected:
  void SetUp() override {
    FileTest::SetUp();
    struct stat tmp;
    struct stat shm;
    // The test needs /dev/shm to be a directory on a different device than root_ (compared by
    // st_dev). Only then does ptmRename have to copy.
    if (stat(root_.c_str(), &tmp) != 0 || stat("/dev/shm", &shm) != 0 || !S_ISDIR(shm.st_mode) ||
        tmp.st_dev == shm.st_dev) {
      GTEST_SKIP() << "no /dev/shm on a file system apart from /tmp; the copy across file "
                      "systems is not tested";
    }
    other_ = testsupport::makeTempDir("kvxrt_file", "/dev/shm");
    ASSERT_FALSE(other_.empty()) << std::strerror(errno);
    ASSERT_EQ(0, chmod(other_.c_str(), 0755));
  }
  void TearDown() override {
    // other_ stays empty when SetUp skipped before creating it.
    if (!other_.empty()) {
      testsupport::removeTree(other_);
    }
    FileTest::TearDown();
  }

  // Several blocks of the copy and a partial last one.
  static std::string bigContent() {
    std::string content;
    // Appending "0,1,2,..." until the string holds 5000 or more bytes makes the content depend on
    // position, so a block copied to the wrong place would not match.
    for (int i = 0; content.size() < 5000; ++i) {
      content += std::to_string(i) + ",";
    }
    return content;
  }

  std::string other_;
};

TEST_F(RenameAcross, CopiesRemovesTheOldNameAndKeepsThePermissions) {
  struct Case {
    const char *name;
    mode_t mode;
    mode_t expected;
  };
  // 07755 becomes 0755: the set-id and sticky bits are dropped, while the rwx bits are kept.
  const Case cases[] = {
      {"owner only", 0600, 0600},
      {"group and others read", 0644, 0644},
      {"executable", 0750, 0750},
      {"set-id and sticky bits are not carried to the caller's copy", 07755, 0755},
  };
  std::string content = bigContent();
  std::string target = other_ + "/new";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    makeFile("old", c.mode, content);
    writeFile(target, "previous content that is longer than nothing");
    // The target already exists with mode 0666, so the expected mode must come from the old file,
    // not from the file being replaced.
    ASSERT_EQ(0, chmod(target.c_str(), 0666));
    EXPECT_EQ(0, ptmRename(at("old").c_str(), target.c_str()));
    EXPECT_FALSE(pathExists(at("old")));
    EXPECT_EQ(content, readFile(target));
    EXPECT_EQ(c.expected, permissions(target));
    // Only "new" remains, so no intermediate copy is left beside it.
    EXPECT_EQ(std::vector<std::string>{"new"}, testsupport::listDir(other_))
        << "nothing is left beside the new name";
  }
}

// A new name as long as a name may be still leaves room for the copy's own name beside it, in
// a name cut after a whole character.
TEST_F(RenameAcross, LongNewNames) {
  std::string accents; // 127 two-byte characters: 254 bytes
  for (int i = 0; i < 127; ++i) {
    accents += "\xc3\xa9";
  }
  // Lengths fall on both sides of 248/249 and at 255 bytes. The accented cases put the two-byte
  // characters at odd or even byte offsets.
  const std::pair<const char *, std::string> cases[] = {
      {"248 characters", std::string(248, 'n')},
      {"249 characters", std::string(249, 'n')},
      {"255 characters", std::string(255, 'n')},
      {"255 bytes of two-byte characters after one byte", "n" + accents},
      {"254 bytes of two-byte characters", accents},
  };
  for (const auto &[name, last] : cases) {
    SCOPED_TRACE(name);
    makeFile("old", 0640, "moved");
    const std::string target = other_ + "/" + last;
    EXPECT_EQ(0, ptmRename(at("old").c_str(), target.c_str())) << std::strerror(errno);
    EXPECT_FALSE(pathExists(at("old")));
    EXPECT_EQ("moved", readFile(target));
    EXPECT_EQ(std::vector<std::string>{last}, testsupport::listDir(other_));
    // Removing the target keeps the next case's listing at a single entry.
    ASSERT_EQ(0, unlink(target.c_str()));
  }
}

// A link under the new name is replaced, never written through, whoever planted it and
// whenever: here another user plants links to a file of root's over and over while root
// moves files into a shared sticky directory under that name.
TEST_F(RenameAcross, NeverWritesThroughALinkRacedAtTheNewName) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a file that another user must not reach needs root";
  }
  std::string shared = other_ + "/shared";
  ASSERT_EQ(0, mkdir(shared.c_str(), 0777));
  // Mode 01777 lets the other user create links in the directory, and the sticky bit keeps entries
  // from being removed by users who do not own them.
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  // The victim belongs to root with mode 0600. A write through a link would change its content or
  // mode, and both are checked after every move.
  makeFile("victim", 0600, "precious");
  std::string victim = at("victim");
  std::string target = shared + "/new";

  // Through the pipe the child reports whether it dropped privileges. If it did not, the test
  // skips instead of racing a root child.
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t racer = fork();
  ASSERT_GE(racer, 0) << std::strerror(errno);
  if (racer == 0) {
    close(ready[0]);
    char state = testsupport::becomeUser(unprivilegedUid()) ? 'y' : 'n';
    if (write(ready[1], &state, 1) != 1 || state != 'y') {
      _exit(1);
    }
    close(ready[1]);
    // This loop never ends by itself. symlink fails while the name exists and succeeds again each
    // time the name is free.
    for (;;) {
      symlink(victim.c_str(), target.c_str());
    }
  }
  testsupport::ChildReaper stopRacer(racer);
  // The parent closes its write end so that read returns end-of-file, and started is false, if the
  // child exits without writing.
  close(ready[1]);
  char state = 'n';
  bool started = read(ready[0], &state, 1) == 1 && state == 'y';
  close(ready[0]);
  if (!started) {
    GTEST_SKIP() << "cannot run a process as another user";
  }

  constexpr int kMoves = 3000;
  int moved = 0;
  for (int i = 0; i < kMoves; ++i) {
    makeFile("old", 0640, "moved " + std::to_string(i));
    if (ptmRename(at("old").c_str(), target.c_str()) == 0) {
      ++moved;
    }
    struct stat st;
    // After each move the victim's mode and content are checked. The ASSERT stops at the first
    // change.
    ASSERT_EQ(0, stat(victim.c_str(), &st));
    ASSERT_EQ(0600u, st.st_mode & 07777) << "after move " << i;
    ASSERT_EQ("precious", readFile(victim)) << "after move " << i;
  }
  // Every move must succeed, so a planted link is replaced, not a reason to fail.
  EXPECT_EQ(kMoves, moved);
}

TEST_F(RenameAcross, FailedWriteKeepsTheOldName) {
  std::string content = bigContent();
  makeFile("old", 0600, content);
  std::string target = other_ + "/new";
  // A file-size limit below the content makes the copy's writes fail.
  std::string result = testsupport::outputOfChild([&] {
    // With SIGXFSZ ignored, going past the limit makes write fail with an error instead of killing
    // the child. The limit of 2048 bytes is below the roughly 5000-byte content.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {2048, 2048};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      return std::string(kSkipMarker) + "setrlimit: " + std::strerror(errno);
    }
    return std::to_string(ptmRename(at("old").c_str(), target.c_str()));
  });
  if (result.rfind(kSkipMarker, 0) == 0) {
    GTEST_SKIP() << result;
  }
  EXPECT_EQ("-1", result);
  // After the failure the old name still holds the full content, and no file exists under the new
  // name.
  EXPECT_EQ(content, readFile(at("old")));
  EXPECT_FALSE(pathExists(target)) << "the partial copy is removed";
}

// ---- Writable-directory probe -------------------------------------------------------------------

using ProbeWritableDir = FileTest;

TEST_F(ProbeWritableDir, LeavesNothingBehind) {
  // Every call here is expected to return 0, including a missing directory, a null one and a
  // 300-character name. The test's concern is that nothing is left behind.
  EXPECT_EQ(0, vProbeWritableDir(nullptr, nullptr, root_.c_str()));
  EXPECT_TRUE(fs::is_empty(root_));
  // A file planted under the probe's own name is removed by the probe.
  makeFile("_lt1wrd._", 0644, "stale");
  EXPECT_EQ(0, vProbeWritableDir(nullptr, nullptr, root_.c_str()));
  EXPECT_TRUE(fs::is_empty(root_)) << "a stale probe file is removed";
  EXPECT_EQ(0, vProbeWritableDir(nullptr, nullptr, at("missing").c_str()));
  EXPECT_EQ(0, vProbeWritableDir(nullptr, nullptr, nullptr));
  std::string tooLong(300, 'x');
  EXPECT_EQ(0, vProbeWritableDir(nullptr, nullptr, tooLong.c_str()));
}

// In a sticky, world-writable directory another user's link under the probe's name cannot be
// removed; the probe must then fail rather than write through the link.
TEST_F(ProbeWritableDir, NeverWritesThroughAPlantedLink) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "planting a link another user cannot remove needs root";
  }
  ASSERT_EQ(0, mkdir(at("shared").c_str(), 0777));
  ASSERT_EQ(0, chmod(at("shared").c_str(), 01777));
  // With mode 0666 the unprivileged child could write through the link, so only the probe's
  // refusal keeps "precious" intact.
  makeFile("victim", 0666, "precious");
  ASSERT_EQ(0, symlink(at("victim").c_str(), at("shared/_lt1wrd._").c_str()));

  std::string directory = at("shared");
  std::string result = unprivileged(
      [&] { return std::to_string(vProbeWritableDir(nullptr, nullptr, directory.c_str())); });
  if (result.rfind(kSkipMarker, 0) == 0) {
    GTEST_SKIP() << result;
  }
  EXPECT_EQ("0", result);
  EXPECT_EQ("precious", readFile(at("victim")));
  struct stat st;
  // lstat examines the link itself, which must still exist.
  ASSERT_EQ(0, lstat(at("shared/_lt1wrd._").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the other user's link stays";
}

} // namespace
