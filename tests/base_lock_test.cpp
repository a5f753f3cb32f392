// SPDX-License-Identifier: MIT
// Process locks, allocation bookkeeping, lock names and named inter-process locks. The named
// locks are real System V semaphores shared with real child processes.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/features.h"
#include "base/named_lock.h"
#include "kvxrt/base/lock.h"
#include "kvxrt/base/util.h"
#include "kvxrt/testing.h"
#include "support/files.h"
#include "support/process.h"

namespace {

// ---- Helpers ---------------------------------------------------------------------------

union SemArgument {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

int semQuery(int id, int command, int semaphore = 0) {
  SemArgument arg{};
  return semctl(id, semaphore, command, arg);
}

uint32_t keyOf(const std::string &name) {
  uint32_t key = 0;
  EXPECT_EQ(ptmNameToKey(name.c_str(), &key), 0) << name;
  return key;
}

// The identifier of the set that currently exists for name, or -1 with errno set.
int existingSet(const std::string &name) {
  return semget(static_cast<key_t>(keyOf(name)), 0, 0);
}

void sleepMilliseconds(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&t, &t) == -1 && errno == EINTR) {
  }
}

// Whether state comes true within a bound long enough for any loaded machine (it is looked at
// every millisecond for up to 10 s).
bool eventually(const std::function<bool()> &state) {
  for (int i = 0; i < 10000 && !state(); ++i) {
    sleepMilliseconds(1);
  }
  return state();
}

// A forked child process running `body`, with a byte channel each way. The body's return
// value is the child's exit status. A child whose parent goes away sees end-of-file on its
// channel and should return.
class Child {
public:
  class Link {
  public:
    Link(int in, int out) : in_(in), out_(out) {}
    bool signal() const {
      char c = 1;
      return write(out_, &c, 1) == 1;
    }
    bool await() const {
      char c = 0;
      ssize_t n;
      while ((n = read(in_, &c, 1)) == -1 && errno == EINTR) {
      }
      return n == 1;
    }

  private:
    int in_;
    int out_;
  };

  explicit Child(const std::function<int(const Link &)> &body) {
    int toChild[2];
    int toParent[2];
    if (pipe(toChild) != 0 || pipe(toParent) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(toChild[1]);
      close(toParent[0]);
      int status = body(Link(toChild[0], toParent[1]));
      _exit(status);
    }
    close(toChild[0]);
    close(toParent[1]);
    link_ = std::make_unique<Link>(toParent[0], toChild[1]);
    in_ = toParent[0];
    out_ = toChild[1];
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
    }
  }

  ~Child() {
    closeChannel();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // Tells the child to go on; waits for the child's signal.
  bool tell() const { return link_ && link_->signal(); }
  bool awaitChild() const { return link_ && link_->await(); }
  pid_t pid() const { return pid_; }

  // Waits for the child to end: its exit status, or 128 + the signal that ended it.
  int join() {
    closeChannel();
    pid_t pid = pid_;
    pid_ = -1;
    return pid > 0 ? testsupport::waitEndStatus(pid) : -1;
  }

private:
  void closeChannel() {
    if (in_ >= 0) {
      close(in_);
      close(out_);
      in_ = out_ = -1;
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::unique_ptr<Link> link_;
};

// Exit statuses of children that take a named lock.
constexpr int kChildOk = 0;
constexpr int kChildNotAcquired = 10;
constexpr int kChildNoParent = 11;
constexpr int kChildCannotSwitchUser = 12;

// A child that takes the lock (waiting for it up to attempts ms), reports, waits for the word
// and releases it.
int holdUntilTold(const Child::Link &link, const std::string &name, int32_t attempts = 0) {
  int32_t id = -1;
  if (ptmAcquireNamedLock(&id, name.c_str(), attempts) != 0) {
    return kChildNotAcquired;
  }
  link.signal();
  bool told = link.await();
  ptmReleaseNamedLock(id);
  return told ? kChildOk : kChildNoParent;
}

// A child that takes the lock, reports, waits for the word and, once the parent has had time
// to start its attempts, ends its hold with `end` (false when that failed), given the lock's
// identifier.
int holdThenEnd(const Child::Link &link, const std::string &name,
                const std::function<bool(int32_t)> &end) {
  int32_t id = -1;
  if (ptmAcquireNamedLock(&id, name.c_str(), 0) != 0) {
    return kChildNotAcquired;
  }
  link.signal();
  const bool told = link.await();
  sleepMilliseconds(50);
  const bool ended = end(id);
  return told && ended ? kChildOk : kChildNoParent;
}

// Each test takes its lock names from here; afterwards no set of those names may remain.
class NamedLockTest : public ::testing::Test {
protected:
  std::string lockName(const char *tag) {
    static int serial = 0;
    std::string name =
        "kvxrt-lock-test-" + std::to_string(getpid()) + "-" + tag + "-" + std::to_string(++serial);
    return track(name);
  }

  // Names made elsewhere (the lock name of a file) are checked as well.
  std::string track(const std::string &name) {
    names_.push_back(name);
    return name;
  }

  void TearDown() override {
    for (const auto &name : names_) {
      int id = existingSet(name);
      if (id >= 0) {
        ADD_FAILURE() << "semaphore set left behind for " << name;
        SemArgument arg{};
        semctl(id, 0, IPC_RMID, arg);
      } else {
        EXPECT_EQ(errno, ENOENT) << name;
      }
    }
  }

private:
  std::vector<std::string> names_;
};

// ---- Process locks ---------------------------------------------------------------------

TEST(ProcessLock, RefusesBadSlotsAndAttempts) {
  const struct {
    const char *label;
    int slot;
    int attempts;
  } cases[] = {
      {"slot 0", 0, 0}, {"slot 8", 8, 0}, {"negative slot", -1, 5}, {"negative attempts", 1, -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ptmLockProcess(c.slot, "name", c.attempts), 1);
  }
  ptmUnlockProcess(0); // ignored
  ptmUnlockProcess(8);
}

TEST(ProcessLock, HeldMutexIsBusyAndNotRecursive) {
  ASSERT_EQ(ptmLockProcess(3, "QWRBcgprcinit", 0), 0);
  EXPECT_EQ(ptmLockProcess(3, nullptr, 0), EBUSY);
  EXPECT_EQ(ptmLockProcess(3, nullptr, 5), EBUSY);
  // Another thread sees the same busy mutex.
  int fromThread = -1;
  std::thread([&] { fromThread = ptmLockProcess(3, nullptr, 2); }).join();
  EXPECT_EQ(fromThread, EBUSY);
  // Only slots 1 and 2 are the global wrappers' business.
  ptmUnlockGlobal(3);
  EXPECT_EQ(ptmLockProcess(3, nullptr, 0), EBUSY);
  ptmUnlockProcess(3);
  EXPECT_EQ(ptmLockProcess(3, nullptr, 0), 0);
  ptmUnlockProcess(3);
}

TEST(ProcessLock, GlobalWrappers) {
  EXPECT_EQ(ptmLockGlobal(3), 11);
  EXPECT_EQ(ptmLockGlobal(0), 11);
  ASSERT_EQ(ptmLockGlobal(PTM_LOCK_ADMIN), 0);
  EXPECT_EQ(ptmAdminLockHolder(), ptmThreadId32());
  EXPECT_EQ(ptmLockProcess(PTM_LOCK_ADMIN, nullptr, 0), EBUSY);
  ptmUnlockGlobal(PTM_LOCK_ADMIN);
  EXPECT_EQ(ptmAdminLockHolder(), 0u);
  ASSERT_EQ(ptmLockGlobal(PTM_LOCK_GENERIC), 0);
  EXPECT_EQ(ptmLockProcess(PTM_LOCK_GENERIC, nullptr, 0), EBUSY);
  ptmUnlockGlobal(PTM_LOCK_GENERIC);
  EXPECT_EQ(ptmLockProcess(PTM_LOCK_GENERIC, nullptr, 0), 0);
  ptmUnlockProcess(PTM_LOCK_GENERIC);
}

// ---- Allocation bookkeeping ------------------------------------------------------------

TEST(Allocation, FailureRaisesFlagOutsideTheAdministrationLockHolder) {
  enum class Admin { none, heldByCaller, heldByOtherThread };
  const struct {
    const char *label;
    Admin admin;
    bool calloc;
    uint32_t flag;
  } cases[] = {
      {"malloc, admin lock free", Admin::none, false, 1},
      {"calloc, admin lock free", Admin::none, true, 1},
      {"malloc, caller holds admin lock", Admin::heldByCaller, false, 0},
      {"calloc, caller holds admin lock", Admin::heldByCaller, true, 0},
      {"malloc, other thread holds admin lock", Admin::heldByOtherThread, false, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // Taking and releasing the generic lock clears the flag.
    ASSERT_EQ(ptmLockGlobal(PTM_LOCK_GENERIC), 0);
    ptmUnlockGlobal(PTM_LOCK_GENERIC);
    ASSERT_EQ(ptmOomFlag(), 0u);

    auto failOne = [&] {
      ptmAllocFailAfter(0, 1);
      void *p = c.calloc ? ptmCalloc(4, 8) : ptmMalloc(32);
      ptmAllocFailClear();
      EXPECT_EQ(p, nullptr);
      std::free(p);
    };
    if (c.admin == Admin::heldByOtherThread) {
      std::atomic<int> stage{0};
      std::thread holder([&] {
        EXPECT_EQ(ptmLockGlobal(PTM_LOCK_ADMIN), 0);
        stage = 1;
        while (stage != 2) {
          std::this_thread::yield();
        }
        ptmUnlockGlobal(PTM_LOCK_ADMIN);
      });
      while (stage != 1) {
        std::this_thread::yield();
      }
      failOne();
      stage = 2;
      holder.join();
    } else if (c.admin == Admin::heldByCaller) {
      ASSERT_EQ(ptmLockGlobal(PTM_LOCK_ADMIN), 0);
      failOne();
      ptmUnlockGlobal(PTM_LOCK_ADMIN);
    } else {
      failOne();
    }
    EXPECT_EQ(ptmOomFlag(), c.flag);
    ASSERT_EQ(ptmLockGlobal(PTM_LOCK_GENERIC), 0);
    EXPECT_EQ(ptmOomFlag(), 0u);
    ptmUnlockGlobal(PTM_LOCK_GENERIC);
  }
}

// The failure hook: which of six requests after arming fail, and the request count that
// includes the failed ones. Requests alternate between ptmMalloc and ptmCalloc.
TEST(Allocation, FailureHookSkipsThenFailsCountRequests) {
  const struct {
    const char *label;
    long skip;
    long count;
    const char *failures; // one letter per request: F fails, - succeeds
  } cases[] = {
      {"first request fails", 0, 1, "F-----"},
      {"skip two, fail two", 2, 2, "--FF--"},
      {"negative count fails every one", 3, -1, "---FFF"},
      {"count 0 fails none", 0, 0, "------"},
      {"negative skip counts as 0", -4, 2, "FF----"},
      {"skip beyond the requests", 6, 1, "------"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ptmAllocFailAfter(99, 99); // replaced by the next arrangement
    ptmAllocFailAfter(c.skip, c.count);
    const unsigned long before = ptmAllocCount();
    std::string seen;
    for (int i = 0; i < 6; ++i) {
      void *p = i % 2 == 0 ? ptmMalloc(16) : ptmCalloc(2, 8);
      seen += p == nullptr ? 'F' : '-';
      std::free(p);
    }
    EXPECT_EQ(ptmAllocCount() - before, 6u);
    ptmAllocFailClear();
    EXPECT_EQ(seen, c.failures);
    void *p = ptmMalloc(16);
    EXPECT_NE(p, nullptr) << "cleared";
    std::free(p);
  }
}

// ---- Names and keys --------------------------------------------------------------------

TEST(LockName, EncodeName) {
  const uint8_t ff0001[] = {0xFF, 0x00, 0x01};
  const uint8_t boundaries[] = {9 * 4, 10 * 4, 35 * 4, 36 * 4, 61 * 4, 62 * 4};
  const uint8_t lowBits[] = {1, 2, 3, 0xFF};
  const struct {
    const char *label;
    const uint8_t *bytes;
    int32_t count;
    int32_t outSize;
    const char *expected;
  } cases[] = {
      {"one full group", ff0001, 3, 16, "_00n"},
      {"alphabet edges", boundaries, 6, 16, "9AZ0az-0"},
      {"low bits of a group", lowBits, 3, 16, "000R"},
      {"incomplete group drops low bits", lowBits, 4, 16, "000R_"},
      {"bounded by outSize", ff0001, 3, 3, "_0"},
      {"smallest outSize", ff0001, 3, 2, "_"},
      {"no bytes", ff0001, 0, 16, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    char out[16];
    std::memset(out, '#', sizeof out);
    ASSERT_EQ(ptmEncodeName(c.bytes, c.count, out, c.outSize), 0);
    EXPECT_STREQ(out, c.expected);
  }

  // 16 bytes, a digest's worth, give 21 characters.
  uint8_t digest[16];
  std::memset(digest, 0xFF, sizeof digest);
  char out[64];
  ASSERT_EQ(ptmEncodeName(digest, 16, out, sizeof out), 0);
  EXPECT_STREQ(out, std::string(21, '_').c_str());
}

TEST(LockName, EncodeNameRefusesBadArguments) {
  const uint8_t bytes[] = {1, 2, 3};
  char out[8] = "keep";
  const struct {
    const char *label;
    const uint8_t *bytes;
    int32_t count;
    char *out;
    int32_t outSize;
  } cases[] = {
      {"null bytes", nullptr, 3, out, 8},    {"null out", bytes, 3, nullptr, 8},
      {"negative count", bytes, -1, out, 8}, {"outSize 1", bytes, 3, out, 1},
      {"outSize 0", bytes, 3, out, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ptmEncodeName(c.bytes, c.count, c.out, c.outSize), 1);
    EXPECT_STREQ(out, "keep");
  }
}

TEST(LockName, NameToKey) {
  uint32_t key = 0;
  ASSERT_EQ(ptmNameToKey("abc", &key), 0);
  EXPECT_EQ(key, 0x7ED652u); // from the digest 900150983cd24fb0d6963f7d28e17f72
  ASSERT_EQ(ptmNameToKey("", &key), 0);
  EXPECT_EQ(key, 0x844E76u);

  const std::string longest(256, 'k');
  const std::string tooLong(257, 'k');
  key = 0;
  EXPECT_EQ(ptmNameToKey(longest.c_str(), &key), 0);
  EXPECT_NE(key, 0u);
  EXPECT_LT(key, 1u << 24);
  key = 7;
  EXPECT_EQ(ptmNameToKey(tooLong.c_str(), &key), 1);
  EXPECT_EQ(key, 7u);
  EXPECT_EQ(ptmNameToKey(nullptr, &key), 1);
  EXPECT_EQ(ptmNameToKey("abc", nullptr), 1);
}

TEST(LockName, MakeLockName) {
  char out[300];
  ASSERT_EQ(ptmMakeLockName("/TMP/TRACE.LOG", out, 257), 0);
  EXPECT_STREQ(out, "QWRB5NLXjR8Tqk96AnOKm0naD.lck");
  EXPECT_EQ(std::strlen(out), size_t{PTM_LOCK_NAME_LENGTH});

  std::strcpy(out, "keep");
  EXPECT_EQ(ptmMakeLockName(nullptr, out, 257), 1);
  EXPECT_EQ(ptmMakeLockName("/TMP/X", nullptr, 257), 1);
  EXPECT_EQ(ptmMakeLockName("/TMP/X", out, 256), 1);
  EXPECT_STREQ(out, "keep");
}

// Canonical paths are tried from inside a fresh temporary directory holding "sub/".
class CanonicalPathTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(getcwd(savedCwd_, sizeof savedCwd_), nullptr);
    dir_ = testsupport::makeTempDir("kvxrt-lock");
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
    const std::string resolved = testsupport::realPath(dir_);
    ASSERT_FALSE(resolved.empty());
    upperDir_ = upper(resolved);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }

  void TearDown() override {
    EXPECT_EQ(chdir(savedCwd_), 0);
    if (!dir_.empty()) {
      testsupport::removeTree(dir_);
    }
  }

  static std::string upper(std::string text) {
    for (auto &c : text) {
      if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
      }
    }
    return text;
  }

  char savedCwd_[PATH_MAX] = {};
  std::string dir_;
  std::string upperDir_;
};

TEST_F(CanonicalPathTest, SpellingsOfOneFileShareOneLockName) {
  const std::string spellings[] = {
      dir_ + "/trace.log",
      dir_ + "/TRACE.LOG",
      "trace.log",
      "./trace.log",
      "sub/../trace.log",
      "sub/../Trace.Log",
      dir_ + "/sub/../trace.log",
  };
  const std::string expected = upperDir_ + "/TRACE.LOG";
  char expectedName[257];
  ASSERT_EQ(ptmMakeLockName(expected.c_str(), expectedName, sizeof expectedName), 0);
  for (const auto &path : spellings) {
    SCOPED_TRACE(path);
    char canonical[257];
    ASSERT_EQ(ptmCanonicalPath(path.c_str(), canonical, sizeof canonical), 0);
    EXPECT_EQ(canonical, expected);
    char name[257];
    ASSERT_EQ(ptmFileLockName(path.c_str(), name, sizeof name), 0);
    EXPECT_STREQ(name, expectedName);
  }
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(dir_.c_str(), resolved), nullptr);
  EXPECT_STREQ(cwd, resolved); // the working directory was left alone
}

// The lock of a file by its identity: one name for every name of the file, another one for
// the file that replaces it, none shared with a path's lock name.
TEST_F(CanonicalPathTest, NamesOfOneFileShareOneIdentityLockName) {
  testsupport::writeFile("data.dat", "x");
  ASSERT_EQ(symlink("data.dat", "alias.dat"), 0);
  ASSERT_EQ(link("data.dat", "sub/hard.dat"), 0);
  auto identityName = [](const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    char name[257] = "";
    EXPECT_EQ(ptmFileIdentityLockName(st.st_dev, st.st_ino, name, sizeof name), 0);
    EXPECT_EQ(std::strlen(name), size_t{PTM_LOCK_NAME_LENGTH});
    return std::string(name);
  };
  const std::string expected = identityName("data.dat");
  const std::string others[] = {"alias.dat", "sub/hard.dat", "sub/../data.dat", dir_ + "/data.dat"};
  for (const std::string &path : others) {
    SCOPED_TRACE(path);
    EXPECT_EQ(identityName(path), expected);
  }
  char pathName[257];
  ASSERT_EQ(ptmFileLockName("data.dat", pathName, sizeof pathName), 0);
  EXPECT_NE(expected, pathName);
  testsupport::writeFile("new.dat", "y");
  ASSERT_EQ(rename("new.dat", "data.dat"), 0);
  EXPECT_NE(identityName("alias.dat"), expected) << "a file renamed over the name is another file";
  char out[300] = "keep";
  EXPECT_EQ(ptmFileIdentityLockName(1, 2, nullptr, 257), 1);
  EXPECT_EQ(ptmFileIdentityLockName(1, 2, out, 256), 1);
  EXPECT_STREQ(out, "keep");
}

TEST_F(CanonicalPathTest, Results) {
  const std::string missing = dir_ + "/missing/trace.log";
  const std::string expectedFile = upperDir_ + "/TRACE.LOG";
  const int32_t exact = static_cast<int32_t>(expectedFile.size()) + 1;
  const struct {
    const char *label;
    std::string path;
    int32_t outSize;
    int status;
    std::string expected;
  } cases[] = {
      {"directory with trailing slash", "sub/", 257, 0, upperDir_ + "/SUB"},
      {"root directory", "/", 257, 0, "/"},
      {"file in the root directory", "/kvxrt-none", 257, 0, "/KVXRT-NONE"},
      {"directory must exist", missing, 257, -2, ""},
      {"result exactly fits", "trace.log", exact, 0, expectedFile},
      {"result one too long", "trace.log", exact - 1, -2, ""},
      {"empty path", "", 257, -2, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    char out[300] = "keep";
    ASSERT_EQ(ptmCanonicalPath(c.path.c_str(), out, c.outSize), c.status);
    EXPECT_EQ(out, c.status == 0 ? c.expected : std::string("keep"));
  }
  char out[8];
  EXPECT_EQ(ptmCanonicalPath(nullptr, out, sizeof out), -2);
  EXPECT_EQ(ptmCanonicalPath("x", nullptr, 8), -2);
  EXPECT_EQ(ptmFileLockName(missing.c_str(), out, 257), -2);
  int32_t id = 5;
  EXPECT_EQ(ptmLockFile(&id, missing.c_str(), 1), -2);
  EXPECT_EQ(id, -1);
}

TEST_F(CanonicalPathTest, NameWithoutSlashInRootDirectory) {
  ASSERT_EQ(chdir("/"), 0);
  char out[257];
  ASSERT_EQ(ptmCanonicalPath("name.log", out, sizeof out), 0);
  EXPECT_STREQ(out, "/NAME.LOG");
}

// ---- Named locks within one process ----------------------------------------------------

TEST_F(NamedLockTest, AcquireReleaseInOneProcess) {
  const std::string name = lockName("single");
  const std::string tooLong(257, 'n');
  int32_t id = -1;
  EXPECT_EQ(ptmAcquireNamedLock(nullptr, name.c_str(), 1), 1);
  EXPECT_EQ(ptmAcquireNamedLock(&id, nullptr, 1), 1);
  EXPECT_EQ(ptmAcquireNamedLock(&id, tooLong.c_str(), 1), 1);
  EXPECT_EQ(id, -1);

  ASSERT_EQ(ptmAcquireNamedLock(&id, name.c_str(), 0), 0);
  ASSERT_GE(id, 0);
  EXPECT_EQ(semQuery(id, GETVAL), 1);
  // Not recursive: the holder asking again is refused, and its identifier is stored.
  int32_t again = -1;
  EXPECT_EQ(ptmAcquireNamedLock(&again, name.c_str(), 3), 2);
  EXPECT_EQ(again, id);

  ptmReleaseNamedLock(id);
  EXPECT_EQ(existingSet(name), -1);
  EXPECT_EQ(errno, ENOENT);
  // Releasing again, or an identifier below 0, is harmless.
  ptmReleaseNamedLock(id);
  ptmReleaseNamedLock(-1);

  // The next acquirer creates the set afresh.
  ASSERT_EQ(ptmAcquireNamedLock(&id, name.c_str(), 1), 0);
  ptmReleaseNamedLock(id);
}

TEST_F(NamedLockTest, ReleaseOfAFreeLockDoesNothing) {
  const std::string name = lockName("free");
  int id = semget(static_cast<key_t>(keyOf(name)), 1, IPC_CREAT | 0666);
  ASSERT_GE(id, 0);
  ptmReleaseNamedLock(id);
  EXPECT_EQ(semQuery(id, GETVAL), 0);
  EXPECT_EQ(existingSet(name), id);
  SemArgument arg{};
  semctl(id, 0, IPC_RMID, arg);
}

TEST_F(NamedLockTest, LockFile) {
  const std::string path = "/tmp/kvxrt-lockfile-" + std::to_string(getpid()) + ".log";
  char name[257];
  ASSERT_EQ(ptmFileLockName(path.c_str(), name, sizeof name), 0);
  track(name);
  int32_t id = -1;
  ASSERT_EQ(ptmLockFile(&id, path.c_str(), 1), 0);
  int32_t other = -1;
  EXPECT_EQ(ptmAcquireNamedLock(&other, name, 0), 2); // the same lock under its name
  ptmReleaseNamedLock(id);
}

TEST_F(NamedLockTest, KeyFormIsTheSameLockAsTheName) {
  const std::string name = lockName("bykey");
  track(name.c_str());
  uint32_t key = 0;
  ASSERT_EQ(ptmNameToKey(name.c_str(), &key), 0);
  int32_t id = -1;
  ASSERT_EQ(ptmAcquireNamedLockKey(&id, key, 1), 0);
  int32_t other = -1;
  EXPECT_EQ(ptmAcquireNamedLock(&other, name.c_str(), 0), 2);
  EXPECT_EQ(other, id);
  ptmReleaseNamedLock(id);
  EXPECT_EQ(ptmAcquireNamedLockKey(nullptr, key, 1), 1);
}

// ---- Named locks between processes -----------------------------------------------------

TEST_F(NamedLockTest, BusyWhileAnotherProcessHoldsIt) {
  const std::string name = lockName("busy");
  Child holder([&](const Child::Link &link) { return holdUntilTold(link, name); });
  ASSERT_TRUE(holder.awaitChild());

  int32_t id = -1;
  EXPECT_EQ(ptmAcquireNamedLock(&id, name.c_str(), 300), 2);
  EXPECT_GE(id, 0); // stored although the lock was not acquired
  EXPECT_EQ(existingSet(name), id);

  ASSERT_TRUE(holder.tell());
  EXPECT_EQ(holder.join(), kChildOk);
  // The holder released with nobody waiting: the set is gone.
  EXPECT_EQ(existingSet(name), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(NamedLockTest, KilledHolderGivesTheLockBack) {
  const std::string name = lockName("killed");
  Child holder([&](const Child::Link &link) { return holdUntilTold(link, name); });
  ASSERT_TRUE(holder.awaitChild());
  int32_t id = -1;
  EXPECT_EQ(ptmAcquireNamedLock(&id, name.c_str(), 0), 2);

  ASSERT_EQ(kill(holder.pid(), SIGKILL), 0);
  EXPECT_EQ(holder.join(), 128 + SIGKILL);
  ASSERT_EQ(ptmAcquireNamedLock(&id, name.c_str(), 1), 0);
  ptmReleaseNamedLock(id);
}

TEST_F(NamedLockTest, IdentifierFromBeforeAReleaseStillLeadsToTheLock) {
  const std::string name = lockName("stale");
  // Release while the parent is in the middle of its attempts, which began with the set that
  // this release removes.
  Child holder([&](const Child::Link &link) {
    return holdThenEnd(link, name, [](int32_t id) {
      ptmReleaseNamedLock(id);
      return true;
    });
  });
  ASSERT_TRUE(holder.awaitChild());
  const int before = existingSet(name);
  ASSERT_GE(before, 0);
  ASSERT_TRUE(holder.tell());

  int32_t id = -1;
  EXPECT_EQ(ptmAcquireNamedLock(&id, name.c_str(), 5000), 0);
  // A waiter queued in the kernel is seen by the release, which keeps the set for it; a
  // polling waiter finds the set removed and creates it again under the same key. Either way
  // the identifier stored leads to the lock.
  EXPECT_EQ(existingSet(name), id);
  ptmReleaseNamedLock(id);
  EXPECT_EQ(holder.join(), kChildOk);
}

// A set removed under a waiter (here by hand, as `kvxtool lock clean` or an administrator
// might) is obtained again by its key, and the waiter gets the lock of the new set.
TEST_F(NamedLockTest, SetRemovedUnderAWaiterIsObtainedAgain) {
  const std::string name = lockName("removed");
  Child holder([&](const Child::Link &link) {
    return holdThenEnd(link, name, [](int32_t id) {
      SemArgument arg{};
      return semctl(id, 0, IPC_RMID, arg) == 0;
    });
  });
  ASSERT_TRUE(holder.awaitChild());
  const int before = existingSet(name);
  ASSERT_GE(before, 0);
  ASSERT_TRUE(holder.tell());
  int32_t id = -1;
  EXPECT_EQ(ptmAcquireNamedLock(&id, name.c_str(), 5000), 0);
  EXPECT_NE(id, before);
  EXPECT_EQ(existingSet(name), id);
  ptmReleaseNamedLock(id);
  EXPECT_EQ(holder.join(), kChildOk);
}

// The waiter queues in the kernel: the holder sees it among the set's waiters, and the release
// hands the lock straight to it (the set stays, and the waiter holds it). The hand-over time
// is reported, not judged: timing belongs to the lock benchmark.
TEST_F(NamedLockTest, WaiterQueuesAndEntersAtTheRelease) {
  const std::string name = lockName("handover");
  struct Shared {
    std::atomic<long long> releasedAt;
  };
  void *memory =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto *shared = new (memory) Shared{};
  auto nowNs = [] {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  Child holder([&](const Child::Link &link) {
    int32_t id = -1;
    if (ptmAcquireNamedLock(&id, name.c_str(), 0) != 0) {
      return kChildNotAcquired;
    }
    link.signal();
    // Wait (bounded) until the parent is queued on the set, then release.
    int queued = 0;
    for (int i = 0; i < 5000 && (queued = semQuery(id, GETZCNT)) < 1; ++i) {
      sleepMilliseconds(1);
    }
    shared->releasedAt.store(nowNs());
    ptmReleaseNamedLock(id);
    return queued >= 1 ? kChildOk : kChildNotAcquired;
  });
  ASSERT_TRUE(holder.awaitChild());
  const int set = existingSet(name);
  int32_t id = -1;
  ASSERT_EQ(ptmAcquireNamedLock(&id, name.c_str(), 20000), 0);
  const long long enteredAt = nowNs();
  const int status = holder.join();
#if KVXRT_HAVE_SEMTIMEDOP
  EXPECT_EQ(status, kChildOk); // the waiter was seen queued on the set
  EXPECT_EQ(id, set);          // and the release kept the set for it
#else
  (void)status;
  (void)set;
#endif
  EXPECT_EQ(semQuery(id, GETVAL), 1);
  RecordProperty("handover_us", std::to_string((enteredAt - shared->releasedAt.load()) / 1000));
  ptmReleaseNamedLock(id);
  munmap(memory, sizeof(Shared));
}

// A set held without the undo adjustment by a process that then went away looks exactly like
// the set of a live holder that another user operated (1 added and taken off again, without
// the undo) before going away: in both, the process of the set's last operation is gone, and
// nothing else in the set tells them apart. So no acquirer takes such a set over, neither at
// its first try nor while it waits: the set and its value stay as they are. What
// ptmNamedLockHolderGone says is what is known: the last operator is gone.
TEST_F(NamedLockTest, SetWhoseLastOperatorIsGoneIsNeverTakenOver) {
  struct Case {
    const char *what;
    bool liveHolder;    // a holder with the undo holds the lock throughout
    bool operatorExits; // the process that operated the set last goes away
    bool asNobody;      // that process runs as nobody
  };
  const Case cases[] = {
      {"raised by hand, raiser alive", false, false, false},
      {"raised by hand, raiser gone", false, true, false},
      {"raised by hand by nobody, gone", false, true, true},
      {"live holder, nobody added and took off 1, gone", true, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = lockName("lastop");
    const key_t key = static_cast<key_t>(keyOf(name));
    std::unique_ptr<Child> holder;
    if (c.liveHolder) {
      holder = std::make_unique<Child>(
          [&](const Child::Link &link) { return holdUntilTold(link, name); });
      ASSERT_TRUE(holder->awaitChild());
    }
    Child other([&](const Child::Link &link) {
      if (c.asNobody && geteuid() == 0 && !testsupport::becomeUser(65534)) {
        return kChildCannotSwitchUser;
      }
      const int id = semget(key, 1, IPC_CREAT | 0666);
      sembuf up = {};
      up.sem_op = 1; // without undo
      sembuf down = up;
      down.sem_op = -1;
      if (id < 0 || semop(id, &up, 1) != 0 || (c.liveHolder && semop(id, &down, 1) != 0)) {
        return kChildNotAcquired;
      }
      link.signal();
      if (!c.operatorExits) {
        link.await();
      }
      return kChildOk;
    });
    ASSERT_TRUE(other.awaitChild());
    const int set = existingSet(name);
    ASSERT_GE(set, 0);
    if (c.operatorExits) {
      EXPECT_EQ(other.join(), kChildOk);
    }
    EXPECT_EQ(semQuery(set, GETVAL), 1);
    EXPECT_EQ(ptmNamedLockHolderGone(set), c.operatorExits ? 1 : 0);
    for (const int32_t attempts : {0, 150}) {
      SCOPED_TRACE("attempts " + std::to_string(attempts));
      int32_t id = -1;
      EXPECT_EQ(ptmAcquireNamedLock(&id, name.c_str(), attempts), 2);
      EXPECT_EQ(id, set);
      EXPECT_EQ(existingSet(name), set) << "the set was not removed";
      EXPECT_EQ(semQuery(set, GETVAL), 1);
    }
    if (!c.operatorExits) {
      ASSERT_TRUE(other.tell());
      EXPECT_EQ(other.join(), kChildOk);
    }
    if (holder) {
      // The holder still holds its lock, and its release gives it back and removes the set.
      ASSERT_TRUE(holder->tell());
      EXPECT_EQ(holder->join(), kChildOk);
      EXPECT_EQ(existingSet(name), -1);
    } else {
      SemArgument arg{};
      EXPECT_EQ(semctl(set, 0, IPC_RMID, arg), 0);
    }
  }
  EXPECT_EQ(ptmNamedLockHolderGone(-1), -1);
}

// Containers that share the IPC namespace but not the PID namespace: the waiter cannot see the
// holder (the system reports the set's last process as 0, and no process of the holder's
// number exists there), but the holder lives. Neither a single try nor a wait takes the lock
// over, and the holder's set stays.
TEST_F(NamedLockTest, HolderInAnotherPidNamespaceIsNotTakenOver) {
  const std::string name = lockName("pidns");
  int32_t held = -1;
  ASSERT_EQ(ptmAcquireNamedLock(&held, name.c_str(), 0), 0);
  constexpr int kTookIt = 1;
  constexpr int kOtherStatus = 2;
  constexpr int kSaidGone = 3;
  for (const int32_t attempts : {0, 120}) {
    SCOPED_TRACE("attempts " + std::to_string(attempts));
    const pid_t waiter = testsupport::startInNewPidNamespace([&] {
      int32_t id = -1;
      const int got = ptmAcquireNamedLock(&id, name.c_str(), attempts);
      if (got == 0) {
        ptmReleaseNamedLock(id);
        return kTookIt;
      }
      if (got != 2) {
        return kOtherStatus;
      }
      return ptmNamedLockHolderGone(id) == 0 ? kChildOk : kSaidGone;
    });
    ASSERT_GT(waiter, 0);
    const int status = testsupport::waitExitStatus(waiter);
    if (status == testsupport::kNoPidNamespace) {
      ptmReleaseNamedLock(held);
      GTEST_SKIP() << "no new PID namespace here";
    }
    EXPECT_EQ(status, kChildOk);
    EXPECT_EQ(existingSet(name), held) << "the holder's set is not removed";
    EXPECT_EQ(semQuery(held, GETVAL), 1);
  }
  ptmReleaseNamedLock(held);
}

TEST_F(NamedLockTest, HeldByThisProcess) {
  const std::string name = lockName("mine");
  int32_t id = -1;
  ASSERT_EQ(ptmAcquireNamedLock(&id, name.c_str(), 0), 0);
  EXPECT_EQ(ptmNamedLockHeldByThisProcess(id), 1);
  Child other([&](const Child::Link &) {
    return ptmNamedLockHeldByThisProcess(id) == 0 ? kChildOk : kChildNotAcquired;
  });
  EXPECT_EQ(other.join(), kChildOk) << "another process does not hold it";
  ptmReleaseNamedLock(id);
  EXPECT_EQ(ptmNamedLockHeldByThisProcess(id), -1) << "the set went with the release";
  EXPECT_EQ(ptmNamedLockHeldByThisProcess(-1), -1);
  const int set = semget(static_cast<key_t>(keyOf(name)), 1, IPC_CREAT | 0666);
  ASSERT_GE(set, 0);
  EXPECT_EQ(ptmNamedLockHeldByThisProcess(set), 0) << "free";
  SemArgument arg{};
  semctl(set, 0, IPC_RMID, arg);
}

// When another process waits on the set, the release decrements instead of removing the set;
// that decrement must also cancel the undo adjustment, or the releasing process takes the
// lock away from its next holder when it exits.
TEST_F(NamedLockTest, ReleaseWithAWaiterKeepsTheSetAndTheNextHolder) {
  const std::string name = lockName("waiter");
  Child holder([&](const Child::Link &link) {
    int status = holdUntilTold(link, name);
    link.signal();
    link.await(); // stay alive until the parent holds the lock
    return status;
  });
  ASSERT_TRUE(holder.awaitChild());
  const int set = existingSet(name);
  ASSERT_GE(set, 0);
  Child waiter([&](const Child::Link &) {
    sembuf op = {};
    op.sem_op = 0; // block until the semaphore is 0
    return semop(set, &op, 1) == 0 ? kChildOk : kChildNotAcquired;
  });
  for (int i = 0; i < 5000 && semQuery(set, GETZCNT) < 1; ++i) {
    sleepMilliseconds(1);
  }
  ASSERT_EQ(semQuery(set, GETZCNT), 1);

  ASSERT_TRUE(holder.tell());
  ASSERT_TRUE(holder.awaitChild());
  EXPECT_EQ(waiter.join(), kChildOk);
  EXPECT_EQ(existingSet(name), set); // not removed: somebody was waiting

  int32_t id = -1;
  ASSERT_EQ(ptmAcquireNamedLock(&id, name.c_str(), 1), 0);
  EXPECT_EQ(id, set);
  ASSERT_TRUE(holder.tell());
  EXPECT_EQ(holder.join(), kChildOk);
  EXPECT_EQ(semQuery(set, GETVAL), 1); // still ours after the earlier holder exited
  int32_t other = -1;
  Child contender([&](const Child::Link &) {
    return ptmAcquireNamedLock(&other, name.c_str(), 0) == 2 ? kChildOk : kChildNotAcquired;
  });
  EXPECT_EQ(contender.join(), kChildOk);
  ptmReleaseNamedLock(id);
  EXPECT_EQ(existingSet(name), -1);
}

// Where waiters poll, each one is counted in the set's second semaphore while it waits: the
// release keeps the set for it, and the waiter takes the lock and leaves the count at once. A
// waiter that gives up at its deadline leaves the count too.
TEST_F(NamedLockTest, PollingWaiterIsCountedAndTheReleaseKeepsTheSetForIt) {
#if KVXRT_HAVE_SEMTIMEDOP
  GTEST_SKIP() << "waiters queue in the kernel in this build";
#else
  const std::string name = lockName("counted");
  Child holder([&](const Child::Link &link) { return holdUntilTold(link, name); });
  ASSERT_TRUE(holder.awaitChild());
  const int set = existingSet(name);
  ASSERT_GE(set, 0);
  int32_t id = -1;
  EXPECT_EQ(ptmAcquireNamedLock(&id, name.c_str(), 20), 2);
  EXPECT_EQ(semQuery(set, GETVAL, 1), 0);

  Child waiter([&](const Child::Link &link) { return holdUntilTold(link, name, 20000); });
  for (int i = 0; i < 5000 && semQuery(set, GETVAL, 1) < 1; ++i) {
    sleepMilliseconds(1);
  }
  ASSERT_EQ(semQuery(set, GETVAL, 1), 1);

  ASSERT_TRUE(holder.tell());
  EXPECT_EQ(holder.join(), kChildOk);
  ASSERT_TRUE(waiter.awaitChild()); // the waiter holds the lock
  EXPECT_EQ(existingSet(name), set);
  EXPECT_EQ(semQuery(set, GETVAL), 1);
  EXPECT_EQ(semQuery(set, GETVAL, 1), 0);
  ASSERT_TRUE(waiter.tell());
  EXPECT_EQ(waiter.join(), kChildOk);
  EXPECT_EQ(existingSet(name), -1); // nobody counted any more: removed by the release
#endif
}

// A newcomer's first try does not take a free lock while others are counted as waiting for
// it; once it waits, it is one of them and takes it. A waiter that dies leaves the count (its
// undo adjustment).
TEST_F(NamedLockTest, NewcomerLeavesAFreeLockToCountedWaiters) {
#if KVXRT_HAVE_SEMTIMEDOP
  GTEST_SKIP() << "waiters queue in the kernel in this build";
#else
  const std::string name = lockName("newcomer");
  const key_t key = static_cast<key_t>(keyOf(name));
  Child counted([&](const Child::Link &link) {
    const int id = semget(key, 2, IPC_CREAT | 0666);
    sembuf op = {};
    op.sem_num = 1;
    op.sem_op = 1;
    op.sem_flg = SEM_UNDO;
    if (id < 0 || semop(id, &op, 1) != 0) {
      return kChildNotAcquired;
    }
    link.signal();
    link.await();
    return kChildOk;
  });
  ASSERT_TRUE(counted.awaitChild());
  const int set = existingSet(name);
  ASSERT_GE(set, 0);
  int32_t id = -1;
  EXPECT_EQ(ptmAcquireNamedLock(&id, name.c_str(), 0), 2);
  EXPECT_EQ(semQuery(set, GETVAL), 0); // free, but left to the waiter
  ASSERT_EQ(ptmAcquireNamedLock(&id, name.c_str(), 5000), 0);
  EXPECT_EQ(semQuery(set, GETVAL, 1), 1); // the other waiter is still counted
  ptmReleaseNamedLock(id);
  EXPECT_EQ(existingSet(name), set); // kept for it
  EXPECT_EQ(semQuery(set, GETVAL), 0);

  ASSERT_EQ(kill(counted.pid(), SIGKILL), 0);
  EXPECT_EQ(counted.join(), 128 + SIGKILL);
  EXPECT_EQ(semQuery(set, GETVAL, 1), 0);
  ASSERT_EQ(ptmAcquireNamedLock(&id, name.c_str(), 0), 0);
  EXPECT_EQ(id, set);
  ptmReleaseNamedLock(id);
#endif
}

// Where waiters poll, a count of waiters that no live waiter stands behind (raised without the
// undo by a process of another user that is gone, or left by a waiter stopped with SIGSTOP)
// keeps a free lock from a newcomer's single try only until the set has seen no operation for
// a few seconds; the newcomer then takes it, and its release removes the set. Single tries
// made by processes that end after their try (as a command's are) do not keep the count
// looking live.
TEST_F(NamedLockTest, CountOfWaitersThatNobodyStandsBehindLeavesAFreeLockFree) {
#if KVXRT_HAVE_SEMTIMEDOP
  GTEST_SKIP() << "waiters queue in the kernel in this build";
#else
  enum class Kind { raisedByNobody, stoppedWaiter };
  struct Case {
    const char *what;
    Kind kind;
    bool triesInOwnProcesses;
  };
  const Case cases[] = {
      {"count raised by nobody, who is gone", Kind::raisedByNobody, false},
      {"count raised by nobody, tried by processes that end", Kind::raisedByNobody, true},
      {"waiter stopped", Kind::stoppedWaiter, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = lockName("stale");
    const key_t key = static_cast<key_t>(keyOf(name));
    std::unique_ptr<Child> waiter;
    if (c.kind == Kind::raisedByNobody) {
      const int raised = testsupport::exitStatusOfChild([&] {
        if (geteuid() == 0 && !testsupport::becomeUser(65534)) {
          return kChildCannotSwitchUser;
        }
        const int id = semget(key, 2, IPC_CREAT | 0666);
        sembuf op = {};
        op.sem_num = 1;
        op.sem_op = 1; // counted, without undo
        return id >= 0 && semop(id, &op, 1) == 0 ? kChildOk : kChildNotAcquired;
      });
      ASSERT_EQ(raised, kChildOk);
    } else {
      Child holder([&](const Child::Link &link) { return holdUntilTold(link, name); });
      ASSERT_TRUE(holder.awaitChild());
      const int held = existingSet(name);
      waiter = std::make_unique<Child>(
          [&](const Child::Link &link) { return holdUntilTold(link, name, 600000); });
      for (int i = 0; i < 5000 && semQuery(held, GETVAL, 1) < 1; ++i) {
        sleepMilliseconds(1);
      }
      ASSERT_EQ(semQuery(held, GETVAL, 1), 1);
      ASSERT_EQ(kill(waiter->pid(), SIGSTOP), 0);
      ASSERT_TRUE(holder.tell());
      EXPECT_EQ(holder.join(), kChildOk);
    }
    const int set = existingSet(name);
    ASSERT_GE(set, 0);
    EXPECT_EQ(semQuery(set, GETVAL), 0);
    EXPECT_EQ(semQuery(set, GETVAL, 1), 1);
    // Tries until the count is found stale; the bound is far beyond the few seconds that takes.
    int32_t id = -1;
    int got = 2;
    for (int i = 0; i < 300 && got == 2; ++i) {
      if (c.triesInOwnProcesses) {
        got = testsupport::exitStatusOfChild([&] {
          int32_t childId = -1;
          const int result = ptmAcquireNamedLock(&childId, name.c_str(), 0);
          if (result == 0) {
            ptmReleaseNamedLock(childId);
          }
          return result;
        });
      } else {
        got = ptmAcquireNamedLock(&id, name.c_str(), 0);
      }
      if (got == 2) {
        sleepMilliseconds(50);
      }
    }
    ASSERT_EQ(got, 0);
    if (!c.triesInOwnProcesses) {
      EXPECT_EQ(id, set);
      ptmReleaseNamedLock(id);
    }
    EXPECT_EQ(existingSet(name), -1) << "the release removes the set";
    if (waiter) {
      ASSERT_EQ(kill(waiter->pid(), SIGKILL), 0);
      EXPECT_EQ(waiter->join(), 128 + SIGKILL);
    }
  }
#endif
}

// A set created by another user may not be removed by the releasing process; the release
// then gives the lock back by decrementing.
TEST_F(NamedLockTest, ReleaseOfASetOfAnotherUserDecrements) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs to switch users";
  }
  const std::string name = lockName("foreign");
  const int set = semget(static_cast<key_t>(keyOf(name)), 1, IPC_CREAT | 0666);
  ASSERT_GE(set, 0); // created and owned by this process's user

  Child other([&](const Child::Link &link) {
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      return kChildCannotSwitchUser;
    }
    int32_t childId = -1;
    if (ptmAcquireNamedLock(&childId, name.c_str(), 0) != 0) {
      return kChildNotAcquired;
    }
    ptmReleaseNamedLock(childId);
    link.signal();
    link.await();
    return kChildOk;
  });
  if (!other.awaitChild()) {
    SemArgument arg{};
    semctl(set, 0, IPC_RMID, arg);
    int status = other.join();
    if (status == kChildCannotSwitchUser) {
      GTEST_SKIP() << "cannot switch to another user here";
    }
    FAIL() << "child ended with " << status;
  }
  EXPECT_EQ(existingSet(name), set); // the removal was refused
  EXPECT_EQ(semQuery(set, GETVAL), 0);
  int32_t id = -1;
  ASSERT_EQ(ptmAcquireNamedLock(&id, name.c_str(), 0), 0);
  ASSERT_TRUE(other.tell());
  EXPECT_EQ(other.join(), kChildOk);
  EXPECT_EQ(semQuery(set, GETVAL), 1); // the other user's exit left the lock alone
  ptmReleaseNamedLock(id);
}

// ---- Waiters that sleep in the kernel ---------------------------------------------------
// A waiter sleeps on the set's doorbell (its third semaphore) for its first 100 us; these
// tests lengthen that so as to watch it there.

constexpr unsigned short kCountSemaphore = 1;
constexpr unsigned short kDoorbellSemaphore = 2;
constexpr unsigned short kQueuedSemaphore = 3;

class DoorbellTest : public NamedLockTest {
protected:
  void SetUp() override {
#if !KVXRT_HAVE_SEMTIMEDOP
    GTEST_SKIP() << "waiters poll in this build";
#endif
    kvxrt::namedLockStarvingNanoseconds.store(int64_t{600} * 1000000000);
  }
  void TearDown() override {
    kvxrt::namedLockStarvingNanoseconds.store(starving_);
    NamedLockTest::TearDown();
  }

  // The last holder, told to release, ends; nobody waits any more, so its release removed
  // the set.
  static void lastHolderReleases(Child &holder, const std::string &name) {
    ASSERT_TRUE(holder.tell());
    EXPECT_EQ(holder.join(), kChildOk);
    EXPECT_EQ(existingSet(name), -1);
  }

private:
  const int64_t starving_ = kvxrt::namedLockStarvingNanoseconds.load();
};

// A release wakes one sleeper, not all of them: the woken one takes the lock, the other sleeps
// on until the next release. Each waiter is counted in the set while it waits.
TEST_F(DoorbellTest, ReleaseWakesOneSleeper) {
  const std::string name = lockName("doorbell");
  Child holder([&](const Child::Link &link) { return holdUntilTold(link, name); });
  ASSERT_TRUE(holder.awaitChild());
  const int set = existingSet(name);
  ASSERT_GE(set, 0);
  Child first([&](const Child::Link &link) { return holdUntilTold(link, name, 600000); });
  Child second([&](const Child::Link &link) { return holdUntilTold(link, name, 600000); });
  ASSERT_TRUE(eventually([&] { return semQuery(set, GETNCNT, kDoorbellSemaphore) == 2; }));
  EXPECT_EQ(semQuery(set, GETVAL, kCountSemaphore), 2);

  ASSERT_TRUE(holder.tell());
  EXPECT_EQ(holder.join(), kChildOk);
  ASSERT_TRUE(eventually([&] { return semQuery(set, GETVAL) == 1; }));
  const pid_t taker = semQuery(set, GETPID);
  ASSERT_TRUE(taker == first.pid() || taker == second.pid()) << taker;
  Child &woken = taker == first.pid() ? first : second;
  Child &sleeping = taker == first.pid() ? second : first;
  EXPECT_EQ(semQuery(set, GETNCNT, kDoorbellSemaphore), 1); // the other still sleeps
  EXPECT_EQ(semQuery(set, GETZCNT), 0);                     // and did not lose
  EXPECT_EQ(semQuery(set, GETVAL, kCountSemaphore), 1);

  ASSERT_TRUE(woken.awaitChild());
  ASSERT_TRUE(woken.tell());
  EXPECT_EQ(woken.join(), kChildOk);
  ASSERT_TRUE(sleeping.awaitChild());
  EXPECT_EQ(semQuery(set, GETVAL, kCountSemaphore), 0);
  lastHolderReleases(sleeping, name);
}

// A woken sleeper that finds the lock taken (here: rung by hand while the lock is held, as when
// a newcomer takes it first) queues for the lock itself. The next release rings nobody and the
// kernel hands the lock to that waiter within the release, before a newcomer can try.
TEST_F(DoorbellTest, WokenSleeperThatLosesIsHandedTheLockByTheNextRelease) {
  const std::string name = lockName("loser");
  Child holder([&](const Child::Link &link) { return holdUntilTold(link, name); });
  ASSERT_TRUE(holder.awaitChild());
  const int set = existingSet(name);
  ASSERT_GE(set, 0);
  Child waiter([&](const Child::Link &link) { return holdUntilTold(link, name, 600000); });
  ASSERT_TRUE(eventually([&] { return semQuery(set, GETNCNT, kDoorbellSemaphore) == 1; }));

  sembuf ring = {};
  ring.sem_num = kDoorbellSemaphore;
  ring.sem_op = 1;
  ASSERT_EQ(semop(set, &ring, 1), 0);
  ASSERT_TRUE(eventually([&] { return semQuery(set, GETZCNT) == 1; }));
  EXPECT_EQ(semQuery(set, GETNCNT, kDoorbellSemaphore), 0);
  EXPECT_EQ(semQuery(set, GETVAL, kDoorbellSemaphore), 0); // the ring was taken

  ASSERT_TRUE(holder.tell());
  EXPECT_EQ(holder.join(), kChildOk);
  // Handed over inside the release: held by the waiter the moment the holder is gone.
  EXPECT_EQ(semQuery(set, GETVAL), 1);
  EXPECT_EQ(semQuery(set, GETPID), waiter.pid());
  EXPECT_EQ(semQuery(set, GETVAL, kDoorbellSemaphore), 0);
  EXPECT_EQ(semQuery(set, GETVAL, kCountSemaphore), 0);
  int32_t id = -1;
  EXPECT_EQ(ptmAcquireNamedLock(&id, name.c_str(), 0), 2);

  ASSERT_TRUE(waiter.awaitChild());
  lastHolderReleases(waiter, name);
}

// A waiter queued for the lock whose wait a signal interrupts while the lock comes free takes
// it with its next try, and leaves the count of queued waiters with it: a count left behind
// would keep every later release from ringing the doorbell.
TEST_F(DoorbellTest, QueuedWaiterInterruptedBySignalLeavesTheQueuedCount) {
  const std::string name = lockName("interrupted");
  Child holder([&](const Child::Link &link) { return holdUntilTold(link, name); });
  ASSERT_TRUE(holder.awaitChild());
  const int set = existingSet(name);
  ASSERT_GE(set, 0);
  Child waiter([&](const Child::Link &link) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigaction(SIGUSR1, &action, nullptr); // no SA_RESTART: the wait returns EINTR
    return holdUntilTold(link, name, 600000);
  });
  ASSERT_TRUE(eventually([&] { return semQuery(set, GETNCNT, kDoorbellSemaphore) == 1; }));
  sembuf ring = {};
  ring.sem_num = kDoorbellSemaphore;
  ring.sem_op = 1;
  ASSERT_EQ(semop(set, &ring, 1), 0);
  ASSERT_TRUE(eventually([&] { return semQuery(set, GETZCNT) == 1; }));
  EXPECT_EQ(semQuery(set, GETVAL, kQueuedSemaphore), 1);

  // Stopped, the waiter leaves the kernel's queue; the release then frees the lock.
  ASSERT_EQ(kill(waiter.pid(), SIGSTOP), 0);
  int stopped = 0;
  ASSERT_EQ(waitpid(waiter.pid(), &stopped, WUNTRACED), waiter.pid());
  ASSERT_TRUE(WIFSTOPPED(stopped));
  ASSERT_TRUE(holder.tell());
  EXPECT_EQ(holder.join(), kChildOk);
  EXPECT_EQ(semQuery(set, GETVAL), 0);
  ASSERT_EQ(kill(waiter.pid(), SIGUSR1), 0);
  ASSERT_EQ(kill(waiter.pid(), SIGCONT), 0);

  ASSERT_TRUE(waiter.awaitChild());
  EXPECT_EQ(semQuery(set, GETPID), waiter.pid());
  EXPECT_EQ(semQuery(set, GETVAL, kQueuedSemaphore), 0);
  EXPECT_EQ(semQuery(set, GETVAL, kCountSemaphore), 0);
  lastHolderReleases(waiter, name);
}

// A waiter that gives up at its deadline, or dies while it waits, leaves the count (the
// latter through its undo adjustment) and no ring behind: the release then finds nobody
// waiting and removes the set.
TEST_F(DoorbellTest, WaiterThatGivesUpOrDiesLeavesNothingBehind) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed while it waits" : "gives up at its deadline");
    const std::string name = lockName(killed ? "killed" : "deadline");
    Child holder([&](const Child::Link &link) { return holdUntilTold(link, name); });
    ASSERT_TRUE(holder.awaitChild());
    const int set = existingSet(name);
    ASSERT_GE(set, 0);
    if (killed) {
      Child waiter([&](const Child::Link &link) { return holdUntilTold(link, name, 600000); });
      ASSERT_TRUE(eventually([&] { return semQuery(set, GETNCNT, kDoorbellSemaphore) == 1; }));
      ASSERT_EQ(kill(waiter.pid(), SIGKILL), 0);
      EXPECT_EQ(waiter.join(), 128 + SIGKILL);
    } else {
      Child waiter([&](const Child::Link &) {
        int32_t id = -1;
        return ptmAcquireNamedLock(&id, name.c_str(), 30) == 2 ? kChildOk : kChildNotAcquired;
      });
      EXPECT_EQ(waiter.join(), kChildOk);
    }
    EXPECT_EQ(semQuery(set, GETVAL, kCountSemaphore), 0);
    EXPECT_EQ(semQuery(set, GETVAL, kDoorbellSemaphore), 0);
    EXPECT_EQ(semQuery(set, GETNCNT, kDoorbellSemaphore), 0);
    lastHolderReleases(holder, name);
  }
}

// Sets of one or two semaphores (made by hand, or by a build without the doorbell) are used as
// they are: a waiter on them waits for the lock to be free and gets it at the release.
TEST_F(DoorbellTest, SetsWithoutTheDoorbellStillPassTheLockOn) {
  for (const int semaphores : {1, 2}) {
    SCOPED_TRACE(std::to_string(semaphores) + " semaphores");
    const std::string name = lockName("fewer");
    const int set = semget(static_cast<key_t>(keyOf(name)), semaphores, IPC_CREAT | 0666);
    ASSERT_GE(set, 0);
    Child holder([&](const Child::Link &link) { return holdUntilTold(link, name); });
    ASSERT_TRUE(holder.awaitChild());
    EXPECT_EQ(existingSet(name), set);
    Child waiter([&](const Child::Link &link) { return holdUntilTold(link, name, 600000); });
    ASSERT_TRUE(eventually([&] { return semQuery(set, GETZCNT) == 1; }));
    if (semaphores == 2) {
      EXPECT_EQ(semQuery(set, GETVAL, kCountSemaphore), 1);
    }
    ASSERT_TRUE(holder.tell());
    EXPECT_EQ(holder.join(), kChildOk);
    ASSERT_TRUE(waiter.awaitChild());
    EXPECT_EQ(semQuery(set, GETPID), waiter.pid());
    lastHolderReleases(waiter, name);
  }
}

TEST_F(NamedLockTest, ProcessesNeverHoldTheLockTogether) {
  constexpr int kProcesses = 4;
  constexpr int kRounds = 5000;
  struct Shared {
    std::atomic<int> inside;
    std::atomic<int> mostInside;
    std::atomic<int> failures;
    long counter;
  };
  void *memory =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto *shared = new (memory) Shared{};
  const std::string name = lockName("stress");

  std::vector<std::unique_ptr<Child>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(std::make_unique<Child>([&](const Child::Link &link) {
      if (!link.await()) {
        return kChildNoParent;
      }
      for (int round = 0; round < kRounds; ++round) {
        int32_t id = -1;
        if (ptmAcquireNamedLock(&id, name.c_str(), 20000) != 0) {
          shared->failures.fetch_add(1);
          continue;
        }
        int now = shared->inside.fetch_add(1) + 1;
        int most = shared->mostInside.load();
        while (now > most && !shared->mostInside.compare_exchange_weak(most, now)) {
        }
        volatile long *counter = &shared->counter;
        long seen = *counter;
        *counter = seen + 1;
        shared->inside.fetch_sub(1);
        ptmReleaseNamedLock(id);
      }
      return kChildOk;
    }));
  }
  for (auto &child : children) {
    ASSERT_TRUE(child->tell());
  }
  for (auto &child : children) {
    EXPECT_EQ(child->join(), kChildOk);
  }
  EXPECT_EQ(shared->failures.load(), 0);
  EXPECT_EQ(shared->mostInside.load(), 1);
  EXPECT_EQ(shared->counter, long{kProcesses} * kRounds);
  munmap(memory, sizeof(Shared));
}

} // namespace
