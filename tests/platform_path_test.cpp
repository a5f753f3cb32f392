// SPDX-License-Identifier: MIT
// User, environment and path queries: tables of cases for the text operations, real
// directories, links and processes for the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "kvxrt/base/lock.h"
#include "kvxrt/platform/query.h"
#include "kvxrt/testing.h"
#include "kvxrt/vmsg.h"
#include "support/files.h"
#include "support/messages.h"
#include "support/process.h"

namespace {

// Sets (or unsets, with nullopt) environment variables for one scope and restores them.
class EnvGuard {
public:
  // Saves the current value, or its absence, before changing it, so that the destructor can put it
  // back; setting one name twice saves it twice.
  void set(const char *name, std::optional<std::string> value) {
    const char *old = std::getenv(name);
    // The old value is copied into a std::string at once, because the pointer from getenv may not
    // survive the setenv or unsetenv that follows.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    // Restores in reverse order, so when a name was set more than once its earliest saved value is
    // applied last and wins.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

private:
  // Pairs of name and previous value; nullopt means the variable was unset before.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Returns to the working directory it found when it goes out of scope.
class CwdGuard {
public:
  // Holds a descriptor for the starting directory rather than its path, so the way back does not
  // depend on resolving a name again; if open fails, fd_ is -1 and the destructor does nothing.
  CwdGuard() : fd_(open(".", O_RDONLY)) {}
  ~CwdGuard() {
    if (fd_ >= 0) {
      EXPECT_EQ(0, fchdir(fd_));
      close(fd_);
    }
  }

private:
  int fd_;
};

using testsupport::messageText;

// A user id without a password entry, for running as a user the system does not know.
uid_t unknownUid() {
  // Searches upward from 54321 for the first id that getpwuid does not know, stopping below 60000.
  for (uid_t uid = 54321; uid < 60000; ++uid) {
    if (getpwuid(uid) == nullptr) {
      return uid;
    }
  }
  // The loop never yields 0, so 0 can mark that every id in the range has a password entry.
  return 0;
}

constexpr const char *kSkipMarker = "SKIP:";

// Runs body in a child that has become a user without a password entry. Returns
// kSkipMarker and the reason when that is not possible.
std::string asUnknownUser(const std::function<std::string()> &body) {
  // Both refusals come back as text starting with kSkipMarker rather than as failures, so callers
  // turn them into skipped tests.
  uid_t uid = unknownUid();
  if (uid == 0) {
    return std::string(kSkipMarker) + "no free user id found";
  }
  if (geteuid() != 0) {
    return std::string(kSkipMarker) + "changing to a user without password entry needs root";
  }
  // The body runs through outputOfChild, so the identity change stays in a child process and the
  // test process keeps its own user.
  return testsupport::outputOfChild([&]() -> std::string {
    if (!testsupport::becomeUser(uid)) {
      // A failed switch inside the child is reported with the skip marker as well, so the caller
      // skips instead of failing.
      return std::string(kSkipMarker) + "setuid failed: " + std::strerror(errno);
    }
    return body();
  });
}

// ---- Normalising, head and tail -----------------------------------------------------------

TEST(NormalizePath, Table) {
  struct Case {
    const char *name;
    std::string path;
    std::string expected;
  };
  // Runs of '/' and '\\' collapse to one '/', inner "/." pieces vanish while a leading "./" and a
  // trailing "/." stay, ".." is left alone, and the result is cut to 255 characters: the
  // 301-character input keeps '/' plus 254 'x'.
  const Case cases[] = {
      {"doubled separators and dot pieces", "/usr//./lib/./x", "/usr/lib/x"},
      {"leading ./ stays", "./a", "./a"},
      {"back-slashes", "a\\b//./c", "a/b/c"},
      {"mixed separator run", "a\\/\\\\b", "a/b"},
      {"repeated dot pieces", "/././x", "/x"},
      {"trailing /. stays", "a/.", "a/."},
      {"dot-dot not interpreted", "../a/../b", "../a/../b"},
      {"dot names are not dot pieces", "/.a/b./", "/.a/b./"},
      {"empty", "", ""},
      {"cut to 255 characters", "/" + std::string(300, 'x'), "/" + std::string(254, 'x')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The function works in place, so the path is copied into a writable, NUL-terminated buffer.
    std::vector<char> buffer(c.path.begin(), c.path.end());
    buffer.push_back('\0');
    EXPECT_EQ(0, vNormalizePath(buffer.data()));
    EXPECT_EQ(c.expected, std::string(buffer.data()));
  }
  // A null path is refused with -2, the error code these query functions use throughout.
  EXPECT_EQ(-2, vNormalizePath(nullptr));
}

TEST(PathTailHead, Table) {
  struct Case {
    const char *path;
    int n;
    int outSize;
    int tailRc;
    const char *tail;
    int headRc;
    const char *head;
  };
  // The tail is the last n components, the head what comes before them, without its separator. For
  // "a/b/c", n 2 gives "b/c" and "a", and n 3 gives everything and an empty head. An n of zero,
  // below zero or past the component count gives -2 for both. A trailing '/' makes an empty last
  // component, and a head that would be only the root separator is refused. Output holds at most
  // outSize-1 characters: size 4 gives "mno" and "abc".
  const Case cases[] = {
      {"a/b/c", 1, 64, 0, "c", 0, "a/b"},
      {"a/b/c", 2, 64, 0, "b/c", 0, "a"},
      {"a/b/c", 3, 64, 0, "a/b/c", 0, ""},
      {"a/b/c", 4, 64, -2, "", -2, ""},
      {"a/b/", 1, 64, 0, "", 0, "a/b"},
      {"c", 1, 64, 0, "c", 0, ""},
      {"c", 2, 64, -2, "", -2, ""},
      {"/c", 1, 64, 0, "c", -2, ""},
      {"/a/b", 1, 64, 0, "b", 0, "/a"},
      {"/a/b", 2, 64, 0, "a/b", -2, ""},
      {"a\\\\b//c", 1, 64, 0, "c", 0, "a/b"},
      {"a/b/c", 0, 64, -2, "", -2, ""},
      {"a/b/c", -1, 64, -2, "", -2, ""},
      // The copies stop at the size of the output buffer.
      {"abcdef/ghijkl/mnopqr", 1, 4, 0, "mno", 0, "abc"},
      {"abcdef/ghijkl/mnopqr", 2, 1, 0, "", 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.path) + " n=" + std::to_string(c.n) +
                 " size=" + std::to_string(c.outSize));
    for (bool tail : {true, false}) {
      SCOPED_TRACE(tail ? "tail" : "head");
      // Both calls normalise the path in place, so each gets a fresh copy of the case's text.
      char path[VQUERY_PATH_SIZE];
      std::strcpy(path, c.path);
      char out[64];
      // Filling with '#' lets the loop below see any byte written at or beyond outSize.
      std::memset(out, '#', sizeof out);
      int rc = tail ? vPathTail(path, out, c.outSize, c.n) : vPathHead(path, out, c.outSize, c.n);
      EXPECT_EQ(tail ? c.tailRc : c.headRc, rc);
      EXPECT_EQ(std::string(tail ? c.tail : c.head), std::string(out));
      // With outSize 4, only bytes 0 to 3 may change; every byte from 4 on must still be '#'.
      for (size_t i = static_cast<size_t>(c.outSize); i < sizeof out; ++i) {
        ASSERT_EQ('#', out[i]) << "byte " << i << " beyond the output size was written";
      }
    }
  }
}

TEST(PathTailHead, NormaliseTheCallersPathAndRefuseNulls) {
  char path[VQUERY_PATH_SIZE] = "a//b\\c";
  char out[VQUERY_PATH_SIZE];
  EXPECT_EQ(0, vPathTail(path, out, sizeof out, 1));
  // The caller's path is left normalised: "a//b\\c" has become "a/b/c".
  EXPECT_STREQ("a/b/c", path);
  EXPECT_EQ(-2, vPathTail(nullptr, out, sizeof out, 1));
  EXPECT_EQ(-2, vPathHead(path, nullptr, sizeof out, 1));
  // An output size of 0 is refused like a null pointer, since there is no room even for the NUL.
  EXPECT_EQ(-2, vPathHead(path, out, 0, 1));
}

// ---- Real directories -----------------------------------------------------------------------

// A fresh directory under /tmp, named by its real path (so that /tmp being a link does not
// matter), removed with everything in it.
class TempDirTest : public ::testing::Test {
protected:
  void SetUp() override {
    // realPath resolves the links in the temporary directory's name, so the paths built with at()
    // match what the functions under test report after resolving.
    root_ = testsupport::realPath(testsupport::makeTempDir("kvxrt_path"));
    ASSERT_FALSE(root_.empty()) << std::strerror(errno);
  }
  void TearDown() override { testsupport::removeTree(root_); }

  // Joins with a single '/', so relative is expected not to start with one.
  std::string at(const std::string &relative) const { return root_ + "/" + relative; }
  void makeDir(const std::string &relative) const {
    ASSERT_EQ(0, mkdir(at(relative).c_str(), 0755));
  }
  void makeFile(const std::string &relative, mode_t mode = 0644) const {
    int fd = open(at(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    close(fd);
    // chmod after open, because the umask may clear bits of the mode given to open, and the
    // FindInPath cases depend on exact execute bits.
    ASSERT_EQ(0, chmod(at(relative).c_str(), mode));
  }
  void makeLink(const std::string &relative, const std::string &target) const {
    ASSERT_EQ(0, symlink(target.c_str(), at(relative).c_str())) << std::strerror(errno);
  }

  std::string root_;
};

using AbsolutePath = TempDirTest;

TEST_F(AbsolutePath, Table) {
  CwdGuard cwd;
  // Relative inputs resolve against the working directory, so it is moved to root_; CwdGuard moves
  // it back.
  ASSERT_EQ(0, chdir(root_.c_str()));
  struct Case {
    const char *path;
    int outSize;
    int rc;
    std::string expected;
  };
  // Relative paths get the working directory and '/' in front and are then normalised; absolute
  // ones are only normalised ("/abs//x/./y" becomes "/abs/x/y") and need not exist. Output holds
  // outSize-1 characters: size 3 gives "/a".
  const Case cases[] = {
      {"./tool", 256, 0, at("tool")},       {"tool", 256, 0, at("tool")},
      {"sub//./x", 256, 0, at("sub/x")},    {"./", 256, 0, root_ + "/"},
      {"/abs//x/./y", 256, 0, "/abs/x/y"},  {"/abs", 3, 0, "/a"},
      {"./tool", 5, 0, root_.substr(0, 4)}, {"", 256, -2, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("'") + c.path + "' size " + std::to_string(c.outSize));
    char out[VQUERY_PATH_SIZE];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(c.rc, vAbsolutePath(nullptr, c.path, out, c.outSize));
    // For the empty path the expected text is "" although out was filled with '#', so even the
    // refusal terminates out at its first byte.
    EXPECT_EQ(c.expected, std::string(out));
  }
  char out[VQUERY_PATH_SIZE];
  EXPECT_EQ(-2, vAbsolutePath(nullptr, nullptr, out, sizeof out));
  EXPECT_EQ(-2, vAbsolutePath(nullptr, "x", nullptr, sizeof out));
  EXPECT_EQ(-2, vAbsolutePath(nullptr, "x", out, 0));

  ASSERT_EQ(0, chdir("/"));
  // With "/" as the working directory, joining gives "/tool" rather than "//tool".
  EXPECT_EQ(0, vAbsolutePath(nullptr, "./tool", out, sizeof out));
  EXPECT_STREQ("/tool", out) << "the root directory is not followed by a second separator";
}

TEST_F(AbsolutePath, UnreadableWorkingDirectoryGives128) {
  CwdGuard cwd;
  makeDir("gone");
  ASSERT_EQ(0, chdir(at("gone").c_str()));
  ASSERT_EQ(0, rmdir(at("gone").c_str()));
  // The failure can only be provoked where getcwd refuses a removed directory; elsewhere the test
  // skips.
  char probe[PATH_MAX];
  if (getcwd(probe, sizeof probe) != nullptr) {
    GTEST_SKIP() << "this system still reports a removed working directory";
  }
  char out[VQUERY_PATH_SIZE] = "stale";
  // 128 reports an unreadable working directory, and out is emptied rather than left as "stale".
  EXPECT_EQ(128, vAbsolutePath(nullptr, "x", out, sizeof out));
  EXPECT_STREQ("", out);
  // The same state does not hurt an absolute path, which never asks for the working directory.
  EXPECT_EQ(0, vAbsolutePath(nullptr, "/x", out, sizeof out)) << "absolute paths need no cwd";
}

using CanonicalPath = TempDirTest;

TEST_F(CanonicalPath, ResolvesTheDirectoryPartPhysically) {
  makeDir("a");
  makeDir("a/b");
  makeFile("a/file");
  // lnk leads into a/b, so "lnk/.." resolved physically is a, not root_.
  makeLink("lnk", "a/b");
  makeLink("dirlink", "a");
  std::string longDir(200, 'd');
  makeDir(longDir);
  makeDir(longDir + "/" + std::string(60, 'e'));
  // The link s has a short name, but it leads more than 260 characters below root_, which gives
  // the "result too long" case its input.
  makeLink("s", longDir + "/" + std::string(60, 'e'));

  struct Case {
    const char *name;
    std::string path;
    std::string expected;
  };
  // Links and ".." in the directory part are resolved physically, and the final name is appended
  // as written, so a missing file in a real directory still works. When the directory part does
  // not exist, or the result would be too long, the path is left as it was and 0 is still
  // returned.
  const Case cases[] = {
      {"plain file", at("a/file"), at("a/file")},
      {"through ..", at("a/b/../file"), at("a/file")},
      {"link then .. is physical", at("lnk/../f"), at("a/f")},
      {"directory through a link", at("dirlink"), at("a")},
      {"missing file in a real directory", at("dirlink/none"), at("a/none")},
      {"dot pieces", at("./a/./b"), at("a/b")},
      {"missing directory leaves the path", at("none/x"), at("none/x")},
      {"result too long leaves the path", at("s/f"), at("s/f")},
      {"only the root separator", "/kvxrt-no-such-entry", "/kvxrt-no-such-entry"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the strcpy into the fixed-size buffer below.
    ASSERT_LT(c.path.size(), static_cast<size_t>(VQUERY_PATH_SIZE));
    char path[VQUERY_PATH_SIZE];
    std::strcpy(path, c.path.c_str());
    EXPECT_EQ(0, vCanonicalPath(path));
    EXPECT_EQ(c.expected, std::string(path));
  }
  // Unlike the other query functions, a null path gives 0 here.
  EXPECT_EQ(0, vCanonicalPath(nullptr));

  CwdGuard cwd;
  ASSERT_EQ(0, chdir(at("a").c_str()));
  char relative[VQUERY_PATH_SIZE] = "b/../file";
  // A relative input resolves against the working directory and comes back absolute.
  EXPECT_EQ(0, vCanonicalPath(relative));
  EXPECT_EQ(at("a/file"), std::string(relative));
}

// Another thread that reads the working directory while canonical names are made must never
// see anything but its own directory.
TEST_F(CanonicalPath, NeverMovesTheWorkingDirectory) {
  makeDir("elsewhere");
  makeFile("elsewhere/f");
  char before[PATH_MAX];
  ASSERT_NE(nullptr, getcwd(before, sizeof before));

  // The working directory is shared by every thread of a process, so resolving names by changing
  // directory would show up here whenever the watcher samples during the change.
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  // Samples the working directory as fast as it can until done is set, counting every failure or
  // difference.
  std::thread watcher([&] {
    char now[PATH_MAX];
    while (!done.load()) {
      if (getcwd(now, sizeof now) == nullptr || std::strcmp(now, before) != 0) {
        ++mismatches;
      }
    }
  });
  std::string input = at("elsewhere/f");
  for (int i = 0; i < 2000; ++i) {
    char path[VQUERY_PATH_SIZE];
    std::strcpy(path, input.c_str());
    // The result is not checked; only the working directory matters here.
    vCanonicalPath(path);
  }
  // done is atomic, so the watcher's loop sees the store and ends before the join.
  done = true;
  watcher.join();
  EXPECT_EQ(0, mismatches.load());
}

using FollowLinks = TempDirTest;

TEST_F(FollowLinks, Table) {
  makeDir("dir");
  makeFile("dir/file");
  makeDir("opt");
  makeDir("opt/x");
  makeFile("opt/x/y");
  makeLink("opt/l", "x/y");
  makeLink("opt/up", "../dir/file");
  // A chain that mixes relative and absolute targets: chain2 points at chain3 by its full path.
  makeLink("chain1", "chain2");
  makeLink("chain2", at("chain3"));
  makeLink("chain3", "dir/file");
  makeLink("loopA", "loopB");
  makeLink("loopB", "loopA");
  makeLink("self", "self");
  makeLink("dangling", "nowhere");
  // 40 links in a row: following stops after 32 of them.
  for (int i = 0; i < 40; ++i) {
    // Each link lN points to lN+1, so following one step at a time is visible in the name where it
    // stops.
    makeLink("l" + std::to_string(i), "l" + std::to_string(i + 1));
  }
  makeLink("l40", "dir/file");

  struct Case {
    const char *name;
    std::string path;
    int outSize;
    std::string expected;
  };
  // Following stops at the first name that is not a link, whether it exists or not (dangling gives
  // root_/nowhere), or after 32 steps: l0 ends at l32, and the two-link loop ends back at loopA
  // after an even 32.
  const Case cases[] = {
      {"not a link", at("dir/file"), 256, at("dir/file")},
      {"relative target from the link's directory", at("opt/l"), 256, at("opt/x/y")},
      {"relative target through ..", at("opt/up"), 256, at("dir/file")},
      {"chain of relative and absolute targets", at("chain1"), 256, at("dir/file")},
      {"loop of two links", at("loopA"), 256, at("loopA")},
      {"link to itself", at("self"), 256, at("self")},
      {"dangling link", at("dangling"), 256, at("nowhere")},
      {"chain longer than 32 links", at("l0"), 256, at("l32")},
      {"no room for a name", at("opt/l"), 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char out[VQUERY_PATH_SIZE];
    std::memset(out, '#', sizeof out);
    // Every case returns 0, loops and dangling links included; only out shows the result.
    EXPECT_EQ(0, qelFollowSoftLinksIf(nullptr, c.path.c_str(), out, c.outSize));
    EXPECT_EQ(c.expected, std::string(out));
    for (size_t i = static_cast<size_t>(c.outSize); i < sizeof out; ++i) {
      ASSERT_EQ('#', out[i]) << "byte " << i << " beyond the output size was written";
    }
  }

  CwdGuard cwd;
  ASSERT_EQ(0, chdir(at("opt").c_str()));
  char out[VQUERY_PATH_SIZE];
  // A bare link name in the working directory has its target taken relative to that directory, and
  // the result comes back absolute.
  EXPECT_EQ(0, qelFollowSoftLinksIf(nullptr, "l", out, sizeof out));
  EXPECT_EQ(at("opt/x/y"), std::string(out)) << "a link name without '/' takes its target";
  // A null path also returns 0.
  EXPECT_EQ(0, qelFollowSoftLinksIf(nullptr, nullptr, out, sizeof out));
}

using FindInPath = TempDirTest;

TEST_F(FindInPath, Table) {
  makeDir("bin1");
  makeDir("bin2");
  makeFile("bin1/runme", 0644);
  makeFile("bin2/tool", 0755);
  makeFile("bin2/runme", 0755);
  makeDir("bin2/adir");
  std::string longEntry = "/" + std::string(300, 'z');
  // The list holds a missing directory, an empty entry between the two colons, and then the two
  // real ones.
  std::string list = at("missing") + "::" + at("bin1") + ":" + at("bin2");

  struct Case {
    const char *name;
    std::string dirList;
    const char *program;
    int outSize;
    int rc;
    std::string expected;
  };
  // Only regular files with an execute bit count: runme in bin1 is passed over and adir is
  // refused. Over-long entries are skipped, relative ones made absolute against the working
  // directory. A name holding '/' is not searched but made absolute without any check that it
  // exists. Output is cut to outSize-1 characters: size 5 keeps 4.
  const Case cases[] = {
      {"found after a missing and an empty entry", list, "tool", 256, 0, at("bin2/tool")},
      {"a file without execute bit is passed over", list, "runme", 256, 0, at("bin2/runme")},
      {"a directory is no program", list, "adir", 256, -2, ""},
      {"not found", list, "absent", 256, -2, ""},
      {"over-long entry is skipped", longEntry + ":" + at("bin2"), "tool", 256, 0, at("bin2/tool")},
      {"relative entry made absolute", "bin2", "tool", 256, 0, at("bin2/tool")},
      {"name with a separator is not searched", list, "./absent", 256, 0, at("absent")},
      {"cut to the output size", list, "tool", 5, 0, at("bin2/tool").substr(0, 4)},
  };
  CwdGuard cwd;
  ASSERT_EQ(0, chdir(root_.c_str()));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char out[VQUERY_PATH_SIZE] = "stale";
    EXPECT_EQ(c.rc, vFindInPath(nullptr, c.dirList.c_str(), c.program, out, c.outSize));
    // A failed search writes "" over "stale", so out is never left holding old text.
    EXPECT_EQ(c.expected, std::string(out));
  }
  char out[VQUERY_PATH_SIZE];
  EXPECT_EQ(-2, vFindInPath(nullptr, list.c_str(), nullptr, out, sizeof out));
  EXPECT_EQ(-2, vFindInPath(nullptr, list.c_str(), "tool", nullptr, sizeof out));
  EXPECT_EQ(-2, vFindInPath(nullptr, list.c_str(), "tool", out, 0));
}

TEST(FindInPathSystem, EmptyEntryStandsForTheRoot) {
  struct stat st;
  if (stat("/bin/ls", &st) != 0) {
    GTEST_SKIP() << "/bin/ls does not exist on this system";
  }
  char out[VQUERY_PATH_SIZE];
  // The empty entry stands for the root, where no ls exists, so the search continues to /bin.
  EXPECT_EQ(0, vFindInPath(nullptr, "/nonexistent::/bin", "ls", out, sizeof out));
  EXPECT_STREQ("/bin/ls", out);
}

TEST_F(FindInPath, ListFromTheEnvironment) {
  makeDir("bin");
  makeFile("bin/tool", 0755);
  std::string pathValue = "/nonexistent:" + at("bin");
  EnvGuard env;
  env.set("PATH", pathValue);
  char out[VQUERY_PATH_SIZE];

  // A null directory list falls back to PATH in the process environment.
  EXPECT_EQ(0, vFindInPath(nullptr, nullptr, "tool", out, sizeof out));
  EXPECT_EQ(at("bin/tool"), std::string(out));
  // With a null environment array, vFindInEnvPath also reads the process's own PATH.
  EXPECT_EQ(0, vFindInEnvPath(nullptr, nullptr, "tool", out, sizeof out));
  EXPECT_EQ(at("bin/tool"), std::string(out));

  std::string entry = "PATH=" + at("bin");
  // std::begin and std::end of a string literal take in its NUL, so the vector is already
  // terminated.
  std::vector<char> home(std::begin("HOME=/x"), std::end("HOME=/x"));
  std::vector<char> pathEntry(entry.begin(), entry.end());
  pathEntry.push_back('\0');
  char *const withPath[] = {home.data(), pathEntry.data(), nullptr};
  char *const withoutPath[] = {home.data(), nullptr};
  // PATH is unset first, so success with withPath proves that the array is read, not the process
  // environment.
  env.set("PATH", std::nullopt);
  std::strcpy(out, "kept");
  EXPECT_EQ(0, vFindInEnvPath(nullptr, withPath, "tool", out, sizeof out));
  EXPECT_EQ(at("bin/tool"), std::string(out));
  std::strcpy(out, "kept");
  // Without a PATH entry the call fails with -2 and leaves out as it was ("kept"), whereas a
  // failing vFindInPath empties out.
  EXPECT_EQ(-2, vFindInEnvPath(nullptr, withoutPath, "tool", out, sizeof out));
  EXPECT_STREQ("kept", out);
  // With PATH unset and no array, both functions have no list to search.
  EXPECT_EQ(-2, vFindInEnvPath(nullptr, nullptr, "tool", out, sizeof out));
  EXPECT_EQ(-2, vFindInPath(nullptr, nullptr, "tool", out, sizeof out));
}

// ---- Environment and identity ---------------------------------------------------------------

TEST(Getenv, AppendsWithinTheCapacity) {
  constexpr const char *kVar = "KVXRT_PATH_TEST_VAR";
  struct Case {
    const char *name;
    std::optional<std::string> value;
    const char *initial;
    int length;
    int rc;
    const char *expected;
  };
  // The value is appended to the text already in the buffer, and length is the whole capacity
  // including the NUL: "xy" plus "abcdef" in 5 bytes gives "xyab". A full buffer gets nothing but
  // still returns 0, while an empty or unset variable gives -2 and leaves the buffer alone.
  const Case cases[] = {
      {"value alone", "abc", "", 16, 0, "abc"},
      {"appended to the text there", "abc", "x", 16, 0, "xabc"},
      {"empty variable", "", "keep", 16, -2, "keep"},
      {"unset variable", std::nullopt, "keep", 16, -2, "keep"},
      {"cut at the capacity", "abcdef", "xy", 5, 0, "xyab"},
      {"full buffer gets nothing", "abc", "abcd", 5, 0, "abcd"},
      {"capacity one", "abc", "", 1, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard env;
    env.set(kVar, c.value);
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    std::strcpy(buffer, c.initial);
    EXPECT_EQ(c.rc, vGetenv(kVar, buffer, c.length));
    EXPECT_STREQ(c.expected, buffer);
    // Bytes past both the capacity and the initial text with its NUL must still be '#'.
    for (size_t i = std::max(static_cast<size_t>(c.length), std::strlen(c.initial) + 1);
         i < sizeof buffer; ++i) {
      ASSERT_EQ('#', buffer[i]) << "byte " << i << " beyond the capacity was written";
    }
  }
}

TEST(Getenv, RefusalsLeaveTheBufferAlone) {
  constexpr const char *kVar = "KVXRT_PATH_TEST_VAR";
  EnvGuard env;
  env.set(kVar, "value");
  char buffer[16] = "keep";

  // Arms an allocation failure so that vGetenv cannot make its working copy; the buffer must still
  // read "keep" afterwards.
  ptmAllocFailAfter(0, 1);
  EXPECT_EQ(-2, vGetenv(kVar, buffer, sizeof buffer)) << "the working copy could not be made";
  ptmAllocFailClear();
  EXPECT_STREQ("keep", buffer);

  EXPECT_EQ(-2, vGetenv(nullptr, buffer, sizeof buffer));
  EXPECT_EQ(-2, vGetenv(kVar, nullptr, sizeof buffer));
  EXPECT_EQ(-2, vGetenv(kVar, buffer, 0));
  EXPECT_STREQ("keep", buffer);

  // A buffer without a NUL in its capacity is terminated at its last byte.
  char unterminated[8];
  std::memset(unterminated, 'q', sizeof unterminated);
  EXPECT_EQ(0, vGetenv(kVar, unterminated, 4));
  // With no NUL in the 4-byte capacity, byte 3 becomes the NUL, leaving "qqq" with no room to
  // append.
  EXPECT_STREQ("qqq", unterminated);
}

TEST(WebServerRoot, UnsetReports150) {
  EnvGuard env;
  env.set("WEB_ROOT_DIR", std::nullopt);
  vmsgContext context = {};
  char buffer[VQUERY_PATH_SIZE] = "";
  // With WEB_ROOT_DIR unset the result is 150 with exactly one error message in the context, and
  // the buffer stays empty.
  EXPECT_EQ(150, vGetWebServerRoot(&context, nullptr, buffer, sizeof buffer));
  EXPECT_STREQ("", buffer);
  ASSERT_EQ(1, context.count);
  EXPECT_EQ(VMSG_ERROR, context.severity);
  EXPECT_EQ("Error   (QEL0150): Unable to determine Web Server root directory.  Please set "
            "environment variable WEB_ROOT_DIR to the full path of the root directory and "
            "restart.",
            messageText(context, 0));
  // Clears the context's messages, so the count checked at the end starts from 0 again.
  vmsgClear(&context);

  // A null context still reports 150, with nowhere to put the message.
  EXPECT_EQ(150, vGetWebServerRoot(nullptr, nullptr, buffer, sizeof buffer));

  env.set("WEB_ROOT_DIR", "/srv/www");
  EXPECT_EQ(0, vGetWebServerRoot(&context, nullptr, buffer, sizeof buffer));
  EXPECT_STREQ("/srv/www", buffer);
  EXPECT_EQ(0, context.count);
}

TEST(UserName, PasswordEntryComesFirst) {
  struct passwd *entry = getpwuid(getuid());
  if (entry == nullptr || entry->pw_name[0] == '\0') {
    GTEST_SKIP() << "the real user has no password entry";
  }
  EnvGuard env;
  env.set("USER", "someone-else");
  char name[80];
  // The name from the password entry wins over USER, which is set to something else.
  EXPECT_EQ(0, vGetUserName(name, sizeof name));
  EXPECT_EQ(std::string(entry->pw_name), name);
  char shortName[3];
  // Cut to size-1 characters: a 3-byte buffer gets the first 2.
  EXPECT_EQ(0, vGetUserName(shortName, sizeof shortName));
  EXPECT_EQ(std::string(entry->pw_name).substr(0, 2), shortName);
  // A null buffer still returns 0.
  EXPECT_EQ(0, vGetUserName(nullptr, 10));
}

TEST(UserName, FallsBackThroughItsSources) {
  char login[256];
  // A recorded login name comes before the environment, so the fallbacks can only be seen without
  // one.
  if (getlogin_r(login, sizeof login) == 0 && login[0] != '\0') {
    GTEST_SKIP() << "the system records a login name (" << login
                 << "), so the environment is never consulted";
  }
  struct Case {
    const char *name;
    std::optional<std::string> user;
    std::optional<std::string> logname;
    int size;
    std::string expected;
  };
  // The unknown user has no password entry, so the sources are USER, then LOGNAME, with an empty
  // value treated as unset, then the literal "NONAME". The name is cut to size-1 characters and
  // also to 79 by an 80-byte scratch copy, even when the buffer is larger.
  const Case cases[] = {
      {"USER first", "alice", "bob", 80, "alice"},
      {"LOGNAME when USER is unset", std::nullopt, "bob", 80, "bob"},
      {"LOGNAME when USER is empty", "", "bob", 80, "bob"},
      {"no source at all", std::nullopt, std::nullopt, 80, "NONAME"},
      {"NONAME cut to the buffer", std::nullopt, std::nullopt, 4, "NON"},
      {"name cut to the buffer", "alice", std::nullopt, 3, "al"},
      {"name cut to the 80-byte scratch", std::string(100, 'u'), std::nullopt, 200,
       std::string(79, 'u')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string result = asUnknownUser([&] {
      EnvGuard env;
      env.set("USER", c.user);
      env.set("LOGNAME", c.logname);
      // The buffer starts as '#' bytes with no NUL, so reading the result as a C string relies on
      // vGetUserName terminating within size.
      std::vector<char> name(static_cast<size_t>(c.size), '#');
      int rc = vGetUserName(name.data(), c.size);
      // The result crosses from the child to the parent as text, so code and name are joined as
      // "rc:name".
      return std::to_string(rc) + ":" + std::string(name.data());
    });
    // A prefix check: a skip raised inside the child arrives as text starting with the marker.
    if (result.rfind(kSkipMarker, 0) == 0) {
      GTEST_SKIP() << result;
    }
    EXPECT_EQ("0:" + c.expected, result);
  }
}

// A set-user-id program takes its environment from whoever runs it: it must not believe the
// caller's USER, LOGNAME or PATH. Root installs a set-user-id copy of a probe program and a
// plain copy, and runs both as a user without a password entry, with USER=root and a PATH
// that leads to a program of the caller's choosing.
class SecureExecution : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "installing a set-user-id program needs root";
    }
    // Id 0 is what unknownUid returns when every id in its range has an entry.
    uid_ = unknownUid();
    if (uid_ == 0) {
      GTEST_SKIP() << "no free user id found";
    }
    // The copies must sit on a file system that honours the set-user-id bit.
    for (const char *parent : {"/tmp", "/var/tmp"}) {
      // Takes the first of /tmp and /var/tmp that is not mounted nosuid.
      struct statvfs fs;
      if (statvfs(parent, &fs) == 0 && (fs.f_flag & ST_NOSUID) == 0) {
        dir_ = testsupport::makeTempDir("kvxrt_secure", parent);
        break;
      }
    }
    if (dir_.empty()) {
      GTEST_SKIP() << "no temporary directory allows set-user-id programs";
    }
    // Traversal rights for the unknown user, who has to reach and execute the copies.
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    ASSERT_EQ(0, mkdir((dir_ + "/bin").c_str(), 0755));
    // A script named like the probe's argument, placed in bin so that a PATH search by the plain
    // probe finds it.
    testsupport::writeFile(dir_ + "/bin/kvxprobe_tool", "#!/bin/sh\n");
    ASSERT_EQ(0, chmod((dir_ + "/bin/kvxprobe_tool").c_str(), 0755));
    std::string probe = testsupport::readFile(KVXRT_SECURE_ENV_PROBE);
    ASSERT_FALSE(probe.empty());
    for (const char *copy : {"/setuid_probe", "/plain_probe"}) {
      testsupport::writeFile(dir_ + copy, probe);
      // Root ownership makes the set-user-id bit give an effective id of 0.
      ASSERT_EQ(0, chown((dir_ + copy).c_str(), 0, 0));
    }
    ASSERT_EQ(0, chmod((dir_ + "/plain_probe").c_str(), 0755));
    // 04755 adds the set-user-id bit; the plain copy stays 0755.
    ASSERT_EQ(0, chmod((dir_ + "/setuid_probe").c_str(), 04755));
  }
  void TearDown() override {
    if (!dir_.empty()) {
      testsupport::removeTree(dir_);
    }
  }

  // The probe's line, run as the unknown user with the hostile environment.
  std::string runAsUser(const std::string &probe) {
    std::string program = dir_ + probe;
    std::string path = "PATH=" + dir_ + "/bin";
    int out[2];
    if (pipe(out) != 0) {
      return "pipe failed";
    }
    pid_t child = fork();
    if (child == 0) {
      // The child's standard output goes into the pipe, so the probe's line can be read by the
      // parent.
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      char *const argv[] = {const_cast<char *>(program.c_str()),
                            const_cast<char *>("kvxprobe_tool"), nullptr};
      char *const envp[] = {const_cast<char *>("USER=root"), const_cast<char *>("LOGNAME=root"),
                            const_cast<char *>(path.c_str()),
                            const_cast<char *>("WEB_ROOT_DIR=/caller/chosen"), nullptr};
      // The identity is dropped before execve, so only the set-user-id bit can bring the effective
      // id back to 0.
      if (testsupport::becomeUser(uid_)) {
        execve(program.c_str(), argv, envp);
      }
      // _exit keeps a failed child from running the test process's exit handlers.
      _exit(127);
    }
    // Closing the write end in the parent lets the read see end of file once the child exits.
    close(out[1]);
    std::string text;
    int status = -1;
    if (child > 0) {
      status = testsupport::outputAndExitStatus(child, out[0], &text);
    } else {
      close(out[0]);
    }
    // Any nonzero status, or a failed fork, is returned as readable text, so the comparison shows
    // why.
    return status == 0 ? text : "probe failed with status " + std::to_string(status);
  }

  uid_t uid_ = 0;
  std::string dir_;
};

TEST_F(SecureExecution, SetUserIdProgramIgnoresUserLognamePathAndWebRoot) {
  char login[256];
  bool loginRecorded = getlogin_r(login, sizeof login) == 0 && login[0] != '\0';
  std::string found = dir_ + "/bin/kvxprobe_tool";

  std::string plain = runAsUser("/plain_probe");
  // Without a password entry or a recorded login, the plain probe takes USER=root from its
  // environment.
  std::string ordinaryUser = loginRecorded ? std::string(login) : "root";
  EXPECT_EQ("euid=" + std::to_string(uid_) + " user=" + ordinaryUser + " path=0:" + found +
                " envpath=0 webroot=0:/caller/chosen\n",
            plain)
      << "an ordinary program takes the variables";

  std::string setuid = runAsUser("/setuid_probe");
  // On systems that ignore the bit, the probe runs with the unknown user's id and the test cannot
  // say anything.
  if (setuid.rfind("euid=0 ", 0) != 0) {
    GTEST_SKIP() << "the set-user-id bit was not honoured: " << setuid;
  }
  // The set-user-id probe ignores the environment and reports as when USER, LOGNAME, PATH and
  // WEB_ROOT_DIR are unset: NONAME, -2, -2 and 150.
  std::string secureUser = loginRecorded ? std::string(login) : "NONAME";
  EXPECT_EQ("euid=0 user=" + secureUser + " path=-2: envpath=-2 webroot=150:\n", setuid)
      << "as when the variables are unset";
}

TEST(UserHomeDir, FromThePasswordEntryOrNodir) {
  struct passwd *entry = getpwuid(getuid());
  if (entry != nullptr) {
    vmsgContext context = {};
    char home[VQUERY_PATH_SIZE];
    EXPECT_EQ(0, vGetUserHomeDir(&context, home));
    // The home directory is cut to 255 characters.
    EXPECT_EQ(std::string(entry->pw_dir).substr(0, 255), home);
    EXPECT_EQ(0, context.count);
  }
  // A null output buffer is refused with -2.
  EXPECT_EQ(-2, vGetUserHomeDir(nullptr, nullptr));

  std::string result = asUnknownUser([] {
    vmsgContext context = {};
    char home[VQUERY_PATH_SIZE];
    int rc = vGetUserHomeDir(&context, home);
    std::string text = context.count == 1 ? messageText(context, 0) : "";
    std::string out =
        std::to_string(rc) + "|" + home + "|" + std::to_string(context.severity) + "|" + text;
    vmsgClear(&context);
    return out;
  });
  if (result.rfind(kSkipMarker, 0) == 0) {
    GTEST_SKIP() << result;
  }
  // For the unknown user, code 136, "NODIR" in the buffer, severity 1 and a warning whose text
  // begins with this prefix; rfind at position 0 is a prefix check.
  EXPECT_EQ(0u, result.rfind("136|NODIR|1|Warning (QEL0136): Unable to determine user's home "
                             "directory: ",
                             0))
      << result;
}

TEST(HostName, PresetThenTheSystemsName) {
  char expected[256];
  ASSERT_EQ(0, gethostname(expected, sizeof expected));
  char name[256];
  std::memset(name, '#', sizeof name);
  EXPECT_EQ(0, vGetHostName(name, sizeof name));
  EXPECT_STREQ(expected, name);
  // A null buffer or a zero size returns 1.
  EXPECT_EQ(1, vGetHostName(nullptr, 10));
  EXPECT_EQ(1, vGetHostName(name, 0));
  char tiny[1] = {'#'};
  // Size 1 leaves room only for the NUL, so the name comes back empty.
  vGetHostName(tiny, 1);
  EXPECT_EQ('\0', tiny[0]);
}

TEST(Ids, MatchTheProcess) {
  uint32_t id = 0;
  EXPECT_EQ(0, vGetRealUserId(&id));
  EXPECT_EQ(static_cast<uint32_t>(getuid()), id);
  EXPECT_EQ(0, vGetEffectiveUserId(&id));
  EXPECT_EQ(static_cast<uint32_t>(geteuid()), id);
  EXPECT_EQ(0, vGetProcessId(&id));
  EXPECT_EQ(static_cast<uint32_t>(getpid()), id);
  // Each id query refuses a null output pointer with -2.
  EXPECT_EQ(-2, vGetRealUserId(nullptr));
  EXPECT_EQ(-2, vGetEffectiveUserId(nullptr));
  EXPECT_EQ(-2, vGetProcessId(nullptr));
}

} // namespace
