// SPDX-License-Identifier: MIT
// The trace file: its lock, the size test and the rotation to numbered siblings, the file kept
// open between records, the append of a whole record, and the count of dropped records.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/safe_open.h"
#include "base/wrapper.h"
#include "diag/trace_internal.h"
#include "kvxrt/base/lock.h"

namespace kvxrt::diag {

TraceLockName traceLockNameG;
constinit thread_local bool holdingTraceFileLock = false;

} // namespace kvxrt::diag

namespace {

using namespace kvxrt::diag;

// Attempts at the trace-file lock, 1 ms apart: a writer waits at most about 300 ms and then
// skips its piece rather than hold up its caller.
constexpr int32_t kTraceLockAttempts = 300;
constexpr int kRotationSlots = 100;

// Number given to the rotated file when all numbered names are taken; -1 after a rotation
// that found a free name, so that the next full-house rotation starts at 00.
int32_t traceRotateIndex = -1;

// Writes one note line "<text><path>\n" to fd; a note that cannot be written is dropped. The
// trace files are written through descriptors opened for appending: no stream buffer, no
// allocation while the trace-file lock is held.
void writeNote(int fd, const char *text, const char *path) {
  char line[PTM_PATH_SIZE + 64];
  int length = snprintf(line, sizeof line, "%s%s\n", text, path);
  if (length > 0) {
    size_t size =
        static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1;
    kvxrt::writeAll(fd, line, size);
  }
}

// The semaphore key of a file's lock: its canonical path, the lock name, then the key.
int32_t fileLockKey(const char *path, uint32_t *key) {
  char lockName[PTM_PATH_SIZE + 1];
  if (ptmFileLockName(path, lockName, sizeof lockName) != 0 || ptmNameToKey(lockName, key) != 0) {
    return -2;
  }
  return 0;
}

// The trace file's directory, resolved once and checked again before every reopening: the
// walk from "/" costs several system calls that a record need not repeat.
PtmSafeDirCache traceDirectory;

// The trace file itself, kept open between records. Before each record the path must still
// name the very file kept (a rotation by any process, a removal or a replacement shows as
// another file or none) and that file must still pass the checks of its opening that can
// change (its type, its number of links where others may write); otherwise it is opened again
// through the resolver. What is written goes only to the file that was opened through the
// resolver, so the plain stat of the path cannot lead the writer anywhere else.
struct KeptTraceFile {
  std::atomic<bool> busy{false};
  char path[PTM_PATH_SIZE]{};
  int fd = -1;
  struct stat info {};
  bool sharedDirectory = false; // its directory may be written by group or others
};
KeptTraceFile keptTraceFile;

bool sameObject(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Closes the kept file unless the program closed it and has the number back for something
// else, which is then left to whoever has it. With busy held.
void forgetKeptFile() {
  struct stat now {};
  if (keptTraceFile.fd >= 0 && fstat(keptTraceFile.fd, &now) == 0 &&
      sameObject(now, keptTraceFile.info)) {
    close(keptTraceFile.fd);
  }
  keptTraceFile.fd = -1;
  keptTraceFile.path[0] = '\0';
}

// Opens the trace file for appending, through the directory cache or (cache null) alone; for
// reading too where its permission bits allow, so that a record can see how the file ends
// (see endsLine).
int openForRecord(PtmSafeDirCache *cache, const char *path, struct stat *info) {
  int fd = -1;
  for (const int access : {O_RDWR, O_WRONLY}) {
    const int flags = access | O_APPEND | O_CREAT;
    fd = cache != nullptr ? ptmSafeOpenCached(cache, path, flags, 0666, kPtmSafeCharDevice, info)
                          : ptmSafeOpen(path, flags, 0666, kPtmSafeCharDevice, info);
    if (fd >= 0 || errno != EACCES) {
      break;
    }
  }
  return fd;
}

// Whether the regular file behind fd, of size bytes, ends a line (or is empty, or cannot be
// read). A record that a crash or a power cut left torn at the end of the file does not: the
// next record would run into it and be lost with it.
bool endsLine(int fd, const struct stat &info) {
  char last = '\n';
  return !S_ISREG(info.st_mode) || info.st_size == 0 ||
         pread(fd, &last, 1, info.st_size - 1) != 1 || last == '\n';
}

// A descriptor of the trace file for one record, with the rules of openForAppendSafely, and
// whether it is the kept one (given back with releaseTraceFile, never closed by the caller)
// and whether this call opened it (*fresh).
int openTraceFile(const char *path, struct stat *info, bool *kept, bool *fresh) {
  *kept = false;
  *fresh = true;
  if (keptTraceFile.busy.exchange(true, std::memory_order_acquire)) {
    // Another thread has it: this record opens the file for itself.
    return openForRecord(nullptr, path, info);
  }
  if (keptTraceFile.fd >= 0) {
    struct stat named {};
    struct stat now {};
    if (std::strcmp(keptTraceFile.path, path) == 0 && stat(path, &named) == 0 &&
        fstat(keptTraceFile.fd, &now) == 0 && sameObject(named, now) &&
        sameObject(now, keptTraceFile.info) &&
        !(S_ISREG(now.st_mode) && now.st_nlink > 1 && keptTraceFile.sharedDirectory)) {
      *kept = true;
      *fresh = false;
      if (info != nullptr) {
        *info = now;
      }
      return keptTraceFile.fd;
    }
    forgetKeptFile();
  }
  struct stat opened {};
  int fd = openForRecord(&traceDirectory, path, &opened);
  if (fd < 0 || std::strlen(path) >= sizeof keptTraceFile.path) {
    keptTraceFile.busy.store(false, std::memory_order_release);
    return fd;
  }
  std::memcpy(keptTraceFile.path, path, std::strlen(path) + 1);
  keptTraceFile.fd = fd;
  keptTraceFile.info = opened;
  keptTraceFile.sharedDirectory = (traceDirectory.dir.info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  *kept = true;
  if (info != nullptr) {
    *info = opened;
  }
  return fd;
}

// Gives back a descriptor of openTraceFile; forget drops the kept file (it was rotated away).
void releaseTraceFile(int fd, bool kept, bool forget = false) {
  if (!kept) {
    close(fd);
    return;
  }
  if (forget) {
    forgetKeptFile();
  }
  keptTraceFile.busy.store(false, std::memory_order_release);
}

// Appends a whole record to the trace file with the file's lock held once: the size test
// (on the record's whole length), a rotation when it is due, the record, then the release. A
// record that crossed the cap piece by piece, or whose pieces were appended under separate
// holds, could be split across two files or interleaved with another process's record. A
// record longer than the cap itself goes alone into a fresh file: a non-empty file is rotated
// first, an empty one takes it as it is.
DropReason appendRecordLocked(char *path, const char *record, size_t length) {
  struct stat info {};
  bool kept = false;
  bool fresh = false;
  int fd = openTraceFile(path, &info, &kept, &fresh);
  if (fd < 0) {
    return DropReason::cannotOpen;
  }
  const int64_t size = static_cast<int64_t>(info.st_size);
  if (size > 0) {
    int32_t pending = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
    int32_t check = traceSizeCheck(path, size, &pending);
    if (check < 0) {
      releaseTraceFile(fd, kept);
      return DropReason::rotationFailed;
    }
    if (check == 1) {
      // Rotated: the descriptor refers to the renamed file. The name is created again, and
      // opened with the same care, since another user could plant a link there meanwhile.
      releaseTraceFile(fd, kept, true);
      fd = openTraceFile(path, &info, &kept, &fresh);
      if (fd < 0) {
        return DropReason::cannotOpen;
      }
    }
  }
  // A file that does not end a line (a record torn by a crash) gets one first, so that this
  // record starts a line of its own. Checked when the file is opened, not for every record.
  if (fresh && !endsLine(fd, info) && !kvxrt::writeAll(fd, "\n", 1)) {
    releaseTraceFile(fd, kept);
    return DropReason::writeFailed;
  }
  // The record's pieces go out in order in one write: what lands in the file is the same.
  const bool written = kvxrt::writeAll(fd, record, length);
  releaseTraceFile(fd, kept);
  return written ? DropReason::none : DropReason::writeFailed;
}

} // namespace

namespace kvxrt::diag {

void deliverToFile(const char *record, size_t length) {
  // The path is read once per record; a rotation works on this copy and leaves the
  // configured path untouched.
  char path[PTM_PATH_SIZE];
  std::memcpy(path, cgtraceLogG, sizeof path);
  path[PTM_PATH_SIZE - 1] = '\0';
  uint32_t lockKey = 0;
  if (traceLockKeyFor(path, &lockKey) != 0) {
    noteDroppedRecord(DropReason::noLockName, path);
    return;
  }
  // A record raised while this thread holds the lock (by the rotation) cannot wait for it.
  int32_t lockId = -1;
  if (holdingTraceFileLock || lockTraceFileByKey(lockKey, &lockId) != 0) {
    noteDroppedRecord(DropReason::lockNotObtained, path);
    return;
  }
  holdingTraceFileLock = true;
  const DropReason reason = appendRecordLocked(path, record, length);
  holdingTraceFileLock = false;
  ptmReleaseNamedLock(lockId);
  if (reason != DropReason::none) {
    noteDroppedRecord(reason, path);
  }
}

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
  kvxrt::copyBounded(traceLockNameG.source, sizeof traceLockNameG.source, cgtraceLogG);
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
  kvxrt::copyBounded(kept, sizeof kept, path);
  char rotated[PTM_PATH_SIZE];
  if (ptmRotateTraceFile(kept, rotated) != 0) {
    return -2;
  }
  // The switch opens a new, empty file under the trace path and leaves that path in the
  // buffer again.
  kvxrt::copyBounded(path, PTM_PATH_SIZE, rotated);
  if (PTM_ChangeTraceFile(path, kept, 2) != 0) {
    kvxrt::copyBounded(path, PTM_PATH_SIZE, kept);
    return -2;
  }
  int32_t now = ptmGetFileSize(path);
  *pending = now < 0 ? 0 : now;
  return 1;
}

void forgetTraceFile() {
  while (keptTraceFile.busy.exchange(true, std::memory_order_acquire)) {
    sched_yield();
  }
  forgetKeptFile();
  keptTraceFile.busy.store(false, std::memory_order_release);
  ptmSafeDirCacheReset(&traceDirectory);
}

} // namespace kvxrt::diag

namespace {

std::atomic<uint64_t> droppedRecords{0};
// The process that wrote the note, so that a forked child notes its own first drop.
std::atomic<pid_t> dropNotedBy{0};

const char *dropReasonText(DropReason reason) {
  switch (reason) {
  case DropReason::noLockName:
    return "no lock name for its path";
  case DropReason::lockNotObtained:
    return "its lock was not obtained in time";
  case DropReason::rotationFailed:
    return "rotation failed";
  case DropReason::cannotOpen:
    return "cannot open it (or refused: a path through another user's link or directory, "
           "another user's file, a hard link in a shared directory, or not a regular file)";
  case DropReason::writeFailed:
    return "write failed";
  case DropReason::none:
    break;
  }
  return "";
}

} // namespace

namespace kvxrt::diag {

void noteDroppedRecord(DropReason reason, const char *path) {
  droppedRecords.fetch_add(1, std::memory_order_relaxed);
  const pid_t self = getpid();
  if (dropNotedBy.exchange(self, std::memory_order_relaxed) == self) {
    return;
  }
  char line[PTM_PATH_SIZE + 256];
  int length =
      snprintf(line, sizeof line,
               "kvxrt: a record for %s was dropped: %s; further drops are only "
               "counted\n",
               path != nullptr && path[0] != '\0' ? path : "(no file)", dropReasonText(reason));
  if (length > 0) {
    size_t size =
        static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1;
    kvxrt::writeAll(STDERR_FILENO, line, size);
  }
}

} // namespace kvxrt::diag

extern "C" {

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
  kvxrt::UniqueFd nextFile(
      ptmSafeOpen(next, O_RDWR | O_APPEND | O_CREAT, 0666, kPtmSafeCharDevice, nullptr));
  if (!nextFile.valid()) {
    return -1;
  }
  kvxrt::UniqueFd currentFile(openForAppendSafely(current, nullptr));
  if (!currentFile.valid()) {
    ptmTrace(PTM_TRACE_INFO, MessageArr_vlogutil[1], __LINE__,
             "Error, could not open %s as Trace-log-file.\n", current);
    ptmTrace(PTM_TRACE_ERROR, MessageArr_vlogutil[1], __LINE__, PTM_ERR_FILE_OPEN);
    return -2;
  }
  char nextPath[PTM_PATH_SIZE];
  kvxrt::copyBounded(nextPath, sizeof nextPath, next);
  int32_t pending = 0;
  if (handleFileStat(nextPath, &pending) != 0) {
    return -2;
  }
  if (quiet == 0) {
    writeNote(currentFile.get(), "# Switched Trace-Log file to ", next);
  }
  currentFile.close();
  char old[PTM_PATH_SIZE];
  kvxrt::copyBounded(old, sizeof old, current);
  std::memset(current, 0, PTM_PATH_SIZE);
  kvxrt::copyBounded(current, PTM_PATH_SIZE, nextPath);
  if (quiet == 0) {
    writeNote(nextFile.get(), "# Switched Trace-Log file from ", old);
  }
  return 0;
}

int32_t ptmRotateTraceFile(const char *path, char *rotated) {
  if (path == nullptr || rotated == nullptr) {
    return -2;
  }
  // A numbered name cut to fit would no longer be a sibling of the file (and could name the
  // file itself): refused instead.
  if (strnlen(path, kTraceNumberedNameMax) + 3 > kTraceNumberedNameMax) {
    return -2;
  }
  // The numbered names are looked for, and the file renamed, in the directory the resolver
  // reached: a link planted higher up the path cannot move the rotation elsewhere.
  PtmSafeDir directory;
  if (ptmSafeResolveParent(path, &directory) != 0) {
    return -2;
  }
  const size_t directoryPart = std::strlen(path) - std::strlen(directory.leaf);
  // The path has at most kTraceNumberedNameMax - 3 characters, so its numbered names fit.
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
  kvxrt::copyBounded(rotated, PTM_PATH_SIZE, name);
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

extern "C" uint64_t ptmTraceDroppedCount(void) {
  return droppedRecords.load(std::memory_order_relaxed);
}
