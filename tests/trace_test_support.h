// SPDX-License-Identifier: MIT
// Helpers shared by the trace test programs: temporary directories, file reading, capture
// of standard output and error, a collecting trace handler and a child process that holds a
// named lock.
#ifndef KVXRT_TESTS_TRACE_TEST_SUPPORT_H
#define KVXRT_TESTS_TRACE_TEST_SUPPORT_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kvxrt/base/lock.h"
#include "kvxrt/trace.h"
#include "support/files.h"
#include "support/process.h"

namespace tracetest {

// A directory under /tmp, removed with its files on destruction.
class TempDir : public testsupport::TempDir {
public:
  TempDir() : testsupport::TempDir("kvxrt-trace") {}
};

using testsupport::fileSize;
using testsupport::readFile;
using testsupport::writeFile;

inline bool exists(const std::string &path) {
  return testsupport::pathExists(path);
}

// Redirects a descriptor (1 or 2) into a temporary file until finish() returns the text.
class FdCapture {
public:
  explicit FdCapture(int fd) : fd_(fd) {
    fflush(stdout);
    fflush(stderr);
    char name[] = "/tmp/kvxrt-trace-capture-XXXXXX";
    int temp = mkstemp(name);
    path_ = name;
    saved_ = dup(fd_);
    dup2(temp, fd_);
    close(temp);
  }
  FdCapture(const FdCapture &) = delete;
  FdCapture &operator=(const FdCapture &) = delete;
  ~FdCapture() { finish(); }
  std::string finish() {
    if (saved_ >= 0) {
      fflush(stdout);
      fflush(stderr);
      dup2(saved_, fd_);
      close(saved_);
      saved_ = -1;
      text_ = readFile(path_);
      unlink(path_.c_str());
    }
    return text_;
  }

private:
  int fd_;
  int saved_ = -1;
  std::string path_;
  std::string text_;
};

// Trace handler that keeps every piece it receives.
struct Piece {
  int32_t level;
  std::string text;
  int32_t length;
  bool terminated;
};

inline std::vector<Piece> &collectedPieces() {
  static std::vector<Piece> pieces;
  return pieces;
}

inline int32_t collectPiece(int32_t level, const char *text, int32_t length) {
  collectedPieces().push_back(
      Piece{level, std::string(text, static_cast<size_t>(length)), length, text[length] == '\0'});
  return 0;
}

inline std::string collectedText() {
  std::string all;
  for (const Piece &piece : collectedPieces()) {
    all += piece.text;
  }
  return all;
}

// A child process holding a named lock (or a file's lock) until release() or destruction.
class LockHolder {
public:
  // Holds the named lock `name`, or the lock of file `path` when byFile is set.
  LockHolder(const std::string &nameOrPath, bool byFile) {
    int ready[2];
    int done[2];
    if (pipe(ready) != 0 || pipe(done) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(done[1]);
      int32_t lockId = -1;
      int rc = byFile ? ptmLockFile(&lockId, nameOrPath.c_str(), 0)
                      : ptmAcquireNamedLock(&lockId, nameOrPath.c_str(), 0);
      char status = rc == 0 ? 'y' : 'n';
      (void)!write(ready[1], &status, 1);
      char wait = 0;
      (void)!read(done[0], &wait, 1);
      if (rc == 0) {
        ptmReleaseNamedLock(lockId);
      }
      _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    done_ = done[1];
    char status = 'n';
    held_ = read(ready[0], &status, 1) == 1 && status == 'y';
    close(ready[0]);
  }
  LockHolder(const LockHolder &) = delete;
  LockHolder &operator=(const LockHolder &) = delete;
  ~LockHolder() { release(); }
  bool held() const { return held_; }
  void release() {
    if (pid_ > 0) {
      char go = 'x';
      (void)!write(done_, &go, 1);
      close(done_);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool held_ = false;
};

// What another user plants at a path in a shared directory.
enum class Plant { link, fifo };

// Each thing another user can plant, with its name for the test's trace.
struct PlantCase {
  const char *label;
  Plant what;
};
inline constexpr PlantCase kPlants[] = {{"link", Plant::link}, {"FIFO", Plant::fifo}};

// Plants a symbolic link to target (or a FIFO) at path from a child process that runs as
// nobody. Returns 0 when planted, 1 when the child cannot switch users (the caller skips),
// 2 when the planting failed.
inline int plantAsNobody(Plant what, const std::string &path, const std::string &target = "") {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(1);
    }
    int rc =
        what == Plant::link ? symlink(target.c_str(), path.c_str()) : mkfifo(path.c_str(), 0666);
    _exit(rc == 0 ? 0 : 2);
  }
  const int status = pid < 0 ? -1 : testsupport::waitExitStatus(pid);
  return status < 0 ? 2 : status;
}

// A directory like /tmp inside a temporary directory: world-writable and sticky, reachable by
// every user.
class SharedStickyDir {
public:
  SharedStickyDir() {
    path_ = dir_.file("shared");
    ok_ = chmod(dir_.path().c_str(), 0755) == 0 && mkdir(path_.c_str(), 0777) == 0 &&
          chmod(path_.c_str(), 01777) == 0;
  }
  bool ok() const { return ok_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  // A file outside the shared directory, standing for a file another user must not reach.
  std::string privateFile(const std::string &name) const { return dir_.file(name); }

private:
  TempDir dir_;
  std::string path_;
  bool ok_ = false;
};

// Puts the trace configuration back to its start state (mask 0, no destination).
inline void resetTraceState() {
  ptmResetTrace();
  ptmSetTraceLevel(0);
  ptmSetTraceLogMax(PTM_TRACE_LOG_MAX_DEFAULT);
  ptmSetLastError(0);
  collectedPieces().clear();
}

} // namespace tracetest

#endif // KVXRT_TESTS_TRACE_TEST_SUPPORT_H
