// SPDX-License-Identifier: MIT
// Trace configuration (destination, level mask, last error, size cap) and the trace file with
// its rotation to numbered siblings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/safe_open.h"
#include "diag/trace_internal.h"
#include "kvxrt/base/lock.h"

namespace kvxrt::diag {

char cgtraceLogG[PTM_PATH_SIZE];
std::atomic<FILE *> cgtraceFileG{nullptr};
std::atomic<ptmTraceHandler> pgiUserTraceHandler{nullptr};
std::atomic<int32_t> LM_ERR_CODE{0};
std::atomic<int32_t> LOG_MAX{PTM_TRACE_LOG_MAX_DEFAULT};
TraceLockName traceLockNameG;
constinit thread_local bool holdingTraceFileLock = false;

} // namespace kvxrt::diag

namespace {

using namespace kvxrt::diag;

// Attempts at the trace-file lock, 1 ms apart: a writer waits at most about 300 ms and then
// skips its piece rather than hold up its caller.
constexpr int32_t kTraceLockAttempts = 300;
constexpr size_t kWorkBufferSize = PTM_PATH_SIZE + 1;
constexpr size_t kNumberedNameMax = PTM_PATH_SIZE - 1; // characters of "<path>.NN"
constexpr int kRotationSlots = 100;

// Number given to the rotated file when all numbered names are taken; -1 after a rotation
// that found a free name, so that the next full-house rotation starts at 00.
int32_t traceRotateIndex = -1;

const char *modeLabel(int32_t mode) {
  switch (mode) {
  case KTX_STDOUT:
    return "KTX_STDOUT";
  case KTX_STDERR:
    return "KTX_STDERR";
  default:
    return "KTX_NULL";
  }
}

// Copies a text of at most size - 1 characters; the caller has checked the length.
void copyPath(char *out, size_t size, const char *text) {
  size_t length = strnlen(text, size - 1);
  std::memcpy(out, text, length);
  out[length] = '\0';
}

// Owns a file descriptor. The trace files are written through descriptors opened for
// appending: no stream buffer, no allocation while the trace-file lock is held.
class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  ~Descriptor() { close(); }
  bool valid() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Writes one note line "<text><path>\n"; a note that cannot be written is dropped.
  void note(const char *text, const char *path) const {
    char line[PTM_PATH_SIZE + 64];
    int length = snprintf(line, sizeof line, "%s%s\n", text, path);
    if (length > 0) {
      size_t size =
          static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1;
      for (size_t done = 0; done < size;) {
        ssize_t written = write(fd_, line + done, size - done);
        if (written < 0 && errno == EINTR) {
          continue;
        }
        if (written <= 0) {
          break;
        }
        done += static_cast<size_t>(written);
      }
    }
  }

private:
  int fd_;
};

// The semaphore key of a file's lock: its canonical path, the lock name, then the key.
int32_t fileLockKey(const char *path, uint32_t *key) {
  char lockName[PTM_PATH_SIZE + 1];
  if (ptmFileLockName(path, lockName, sizeof lockName) != 0 || ptmNameToKey(lockName, key) != 0) {
    return -2;
  }
  return 0;
}

// Whether the directory that a trace path names exists (the working directory for a bare
// name). Tells a path whose canonical form is too long from one whose directory is missing.
bool directoryOfPathExists(const char *path, size_t length) {
  const char *slash = nullptr;
  for (size_t i = length; i > 0; --i) {
    if (path[i - 1] == '/') {
      slash = path + i - 1;
      break;
    }
  }
  char directory[PTM_PATH_SIZE];
  if (slash == nullptr) {
    directory[0] = '.';
    directory[1] = '\0';
  } else {
    size_t size = slash == path ? 1 : static_cast<size_t>(slash - path);
    std::memcpy(directory, path, size);
    directory[size] = '\0';
  }
  struct stat info;
  return stat(directory, &info) == 0 && S_ISDIR(info.st_mode);
}

// A trace path that could not work: its numbered siblings cannot be named (it could never
// rotate, and every record after the cap would be dropped), or its directory exists but its
// canonical form is too long for the lock name (every record would be dropped). A path whose
// directory is missing is left to the open, which reports it.
bool unusableTracePath(const char *path, size_t length) {
  if (length + 3 > kNumberedNameMax) {
    return true;
  }
  char lockName[PTM_PATH_SIZE + 1];
  return ptmFileLockName(path, lockName, sizeof lockName) != 0 &&
         directoryOfPathExists(path, length);
}

} // namespace

namespace kvxrt::diag {

int openForAppendSafely(const char *path, struct stat *info) {
  return ptmSafeOpen(path, O_WRONLY | O_APPEND | O_CREAT, 0666, kPtmSafeCharDevice, info);
}

bool touchForAppend(const char *path) {
  int fd = openForAppendSafely(path, nullptr);
  if (fd < 0) {
    return false;
  }
  close(fd);
  return true;
}

void refreshTraceLockName() {
  traceLockNameG.valid = false;
  copyPath(traceLockNameG.source, sizeof traceLockNameG.source, cgtraceLogG);
  if (cgtraceLogG[0] != '\0' && fileLockKey(cgtraceLogG, &traceLockNameG.key) == 0) {
    traceLockNameG.valid = true;
  }
}

int32_t traceLockKeyFor(const char *path, uint32_t *key) {
  if (path == nullptr || path[0] == '\0') {
    return -2;
  }
  if (traceLockNameG.valid && std::strcmp(traceLockNameG.source, path) == 0) {
    *key = traceLockNameG.key;
    return 0;
  }
  return fileLockKey(path, key);
}

int32_t lockTraceFileByKey(uint32_t key, int32_t *lockId) {
  *lockId = -1;
  if (ptmAcquireNamedLockKey(lockId, key, kTraceLockAttempts) != 0) {
    // A set obtained without the lock is not ours to release.
    *lockId = -1;
    return -2;
  }
  return 0;
}

int32_t traceSizeCheck(char *path, int64_t size, int32_t *pending) {
  if (size < 0) {
    size = 0;
  }
  if (size + *pending <= LOG_MAX.load(std::memory_order_relaxed)) {
    return 0;
  }
  char kept[PTM_PATH_SIZE];
  copyPath(kept, sizeof kept, path);
  char rotated[PTM_PATH_SIZE];
  if (ptmRotateTraceFile(kept, rotated) != 0) {
    return -2;
  }
  // The switch opens a new, empty file under the trace path and leaves that path in the
  // buffer again.
  copyPath(path, PTM_PATH_SIZE, rotated);
  if (PTM_ChangeTraceFile(path, kept, 2) != 0) {
    copyPath(path, PTM_PATH_SIZE, kept);
    return -2;
  }
  int32_t now = ptmGetFileSize(path);
  *pending = now < 0 ? 0 : now;
  return 1;
}

} // namespace kvxrt::diag

extern "C" {

int32_t ptmSetUserTraceFile(int32_t mode, const char *path) {
  ptmTrace(PTM_TRACE_INFO, MessageArr_trace[0], __LINE__, "(%s , %s )", modeLabel(mode),
           path != nullptr ? path : "(null)");
  switch (mode) {
  case KTX_NULL:
    break;
  case KTX_STDOUT:
    cgtraceFileG.store(stdout, std::memory_order_relaxed);
    return 0;
  case KTX_STDERR:
    cgtraceFileG.store(stderr, std::memory_order_relaxed);
    return 0;
  default:
    return PTM_STATUS_BAD_CALL;
  }
  if (path == nullptr || path[0] == '\0') {
    return PTM_STATUS_BAD_CALL;
  }
  if (size_t length = strnlen(path, PTM_PATH_SIZE);
      length < PTM_PATH_SIZE && unusableTracePath(path, length)) {
    return PTM_STATUS_BAD_CALL;
  }
  cgtraceFileG.store(nullptr, std::memory_order_relaxed);
  forgetTraceFile();
  char *work = static_cast<char *>(ptmCalloc(kWorkBufferSize, 1));
  if (work == nullptr) {
    return static_cast<int32_t>(PTM_STATUS_OUT_OF_MEMORY);
  }
  // A path that fills the work buffer without its terminator is too long for the trace path:
  // refused rather than cut.
  size_t length = strnlen(path, kWorkBufferSize - 1);
  if (length >= PTM_PATH_SIZE) {
    std::free(work);
    return PTM_STATUS_BAD_CALL;
  }
  std::memcpy(work, path, length);
  std::memset(cgtraceLogG, 0, sizeof cgtraceLogG);
  copyPath(cgtraceLogG, sizeof cgtraceLogG, work);
  std::free(work);
  if (!touchForAppend(cgtraceLogG)) {
    cgtraceLogG[0] = '\0';
    refreshTraceLockName();
    LM_ERR_CODE.store(PTM_ERR_LOG_FILE_OPEN, std::memory_order_relaxed);
    return PTM_STATUS_BAD_CALL;
  }
  refreshTraceLockName();
  return 0;
}

int32_t ptmSetUserTraceHandler(ptmTraceHandler handler) {
  if (handler != nullptr) {
    pgiUserTraceHandler.store(handler, std::memory_order_relaxed);
  }
  return 0;
}

int32_t ptmResetTrace(void) {
  forgetTraceFile();
  std::memset(cgtraceLogG, 0, sizeof cgtraceLogG);
  refreshTraceLockName();
  cgtraceFileG.store(nullptr, std::memory_order_relaxed);
  pgiUserTraceHandler.store(nullptr, std::memory_order_relaxed);
  return 0;
}

int32_t ptmSetTraceLevel(int32_t level) {
  if (level == PTM_TRACE_COMPOSITE || (level >= 0 && level <= PTM_TRACE_ALL)) {
    gServerTraceLevel.store(level, std::memory_order_relaxed);
    return 0;
  }
  gServerTraceLevel.store(PTM_TRACE_ERROR, std::memory_order_relaxed);
  return PTM_STATUS_BAD_CALL;
}

int32_t ptmGetTraceLevel(void) {
  return gServerTraceLevel.load(std::memory_order_relaxed);
}

int32_t ptmIsTraceLevelOn(int32_t level) {
  int32_t mask = gServerTraceLevel.load(std::memory_order_relaxed);
  return (mask == PTM_TRACE_ALL || (level & mask) != 0) ? 1 : 0;
}

void ptmSetLastError(int32_t code) {
  LM_ERR_CODE.store(code, std::memory_order_relaxed);
}

int32_t ptmGetLastError(void) {
  return LM_ERR_CODE.load(std::memory_order_relaxed);
}

int32_t ptmSetTraceLogMax(int32_t bytes) {
  if (bytes < 1) {
    return PTM_STATUS_BAD_CALL;
  }
  LOG_MAX.store(bytes, std::memory_order_relaxed);
  return 0;
}

int32_t ptmGetTraceLogMax(void) {
  return LOG_MAX.load(std::memory_order_relaxed);
}

int32_t ptmGetUserTraceFile(char *buffer, int32_t size) {
  if (buffer == nullptr || size < 1) {
    return -2;
  }
  copyPath(buffer, static_cast<size_t>(size), cgtraceLogG);
  return 0;
}

int32_t handleFileStat(char *path, int32_t *pending) {
  if (pending == nullptr) {
    return -2;
  }
  if (path == nullptr || path[0] == '\0') {
    *pending = 0;
    return -2;
  }
  return traceSizeCheck(path, ptmGetFileSize(path), pending) < 0 ? -2 : 0;
}

int32_t PTM_ChangeTraceFile(char *current, const char *next, int32_t quiet) {
  if (current == nullptr || next == nullptr) {
    return -2;
  }
  if (std::strcmp(current, next) == 0) {
    return 0;
  }
  // The current buffer holds a path of at most 255 characters; a longer next path would be
  // cut, so it is refused before any file is touched.
  if (strnlen(next, PTM_PATH_SIZE) >= PTM_PATH_SIZE) {
    return -2;
  }
  Descriptor nextFile(
      ptmSafeOpen(next, O_RDWR | O_APPEND | O_CREAT, 0666, kPtmSafeCharDevice, nullptr));
  if (!nextFile.valid()) {
    return -1;
  }
  Descriptor currentFile(openForAppendSafely(current, nullptr));
  if (!currentFile.valid()) {
    ptmTrace(PTM_TRACE_INFO, MessageArr_vlogutil[1], __LINE__,
             "Error, could not open %s as Trace-log-file.\n", current);
    ptmTrace(PTM_TRACE_ERROR, MessageArr_vlogutil[1], __LINE__, PTM_ERR_FILE_OPEN);
    return -2;
  }
  char nextPath[PTM_PATH_SIZE];
  copyPath(nextPath, sizeof nextPath, next);
  int32_t pending = 0;
  if (handleFileStat(nextPath, &pending) != 0) {
    return -2;
  }
  if (quiet == 0) {
    currentFile.note("# Switched Trace-Log file to ", next);
  }
  currentFile.close();
  char old[PTM_PATH_SIZE];
  copyPath(old, sizeof old, current);
  std::memset(current, 0, PTM_PATH_SIZE);
  copyPath(current, PTM_PATH_SIZE, nextPath);
  if (quiet == 0) {
    nextFile.note("# Switched Trace-Log file from ", old);
  }
  return 0;
}

int32_t ptmRotateTraceFile(const char *path, char *rotated) {
  if (path == nullptr || rotated == nullptr) {
    return -2;
  }
  // A numbered name cut to fit would no longer be a sibling of the file (and could name the
  // file itself): refused instead.
  if (strnlen(path, kNumberedNameMax) + 3 > kNumberedNameMax) {
    return -2;
  }
  // The numbered names are looked for, and the file renamed, in the directory the resolver
  // reached: a link planted higher up the path cannot move the rotation elsewhere.
  PtmSafeDir directory;
  if (ptmSafeResolveParent(path, &directory) != 0) {
    return -2;
  }
  const size_t directoryPart = std::strlen(path) - std::strlen(directory.leaf);
  // The path has at most kNumberedNameMax - 3 characters, so its numbered names fit.
  char name[PTM_PATH_SIZE + 16];
  char sibling[kPtmSafeNameMax + 16];
  bool found = false;
  for (int n = 0; n < kRotationSlots && !found; ++n) {
    snprintf(sibling, sizeof sibling, "%s.%02d", directory.leaf, n);
    struct stat info;
    if (fstatat(directory.fd, sibling, &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      found = true;
      traceRotateIndex = -1;
    }
  }
  if (!found) {
    traceRotateIndex = (traceRotateIndex == -1 || traceRotateIndex >= kRotationSlots - 1)
                           ? 0
                           : traceRotateIndex + 1;
    snprintf(sibling, sizeof sibling, "%s.%02d", directory.leaf,
             static_cast<int>(traceRotateIndex));
  }
  snprintf(name, sizeof name, "%.*s%s", static_cast<int>(directoryPart), path, sibling);
  copyPath(rotated, PTM_PATH_SIZE, name);
  const bool renamed = renameat(directory.fd, directory.leaf, directory.fd, sibling) == 0;
  ptmSafeDirClose(&directory);
  return renamed ? 0 : -2;
}

int32_t ptmGetFileSize(const char *path) {
  struct stat info;
  if (path == nullptr || stat(path, &info) != 0) {
    return -2;
  }
  return info.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(info.st_size);
}

int32_t ptmLockTraceFile(int32_t *lockId) {
  if (lockId == nullptr) {
    return -2;
  }
  uint32_t key = 0;
  if (traceLockKeyFor(cgtraceLogG, &key) != 0) {
    *lockId = -1;
    return -2;
  }
  return lockTraceFileByKey(key, lockId);
}

void ptmUnlockTraceFile(int32_t lockId) {
  ptmReleaseNamedLock(lockId);
}

} // extern "C"
