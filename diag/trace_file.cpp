// SPDX-License-Identifier: MIT
// The trace file: its lock, the size test and the rotation to numbered siblings, the file kept
// open between records, the append of a whole record, and the count of dropped records.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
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

// Writes one formatted note line to fd; a note that cannot be written is dropped. The trace
// files are written through descriptors opened for appending: no stream buffer, no allocation
// while the trace-file lock is held.
__attribute__((format(printf, 2, 3))) void writeFormattedNote(int fd, const char *format, ...) {
  char line[2 * PTM_PATH_SIZE + 256];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length > 0) {
    size_t size =
        static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1;
    kvxrt::writeAll(fd, line, size);
  }
}

// Writes one note line "<text><path>\n" to fd.
void writeNote(int fd, const char *text, const char *path) {
  writeFormattedNote(fd, "%s%s\n", text, path);
}

// What a numbered name holds, for the rotation: nothing; a rotated trace file of the trace
// file's owner (a regular file of that user with no other name), which a full-house rotation
// may replace; or anything else, which the rotation passes over: any user who may write the
// directory can make a directory, a link, a FIFO or a file of their own there, and a second
// name of some file is no rotated trace file. A name that cannot be examined is passed over.
enum class RotationSlot { free, reusable, passedOver };

RotationSlot classifyRotationSlot(int directory, const char *name, uid_t owner) {
  struct stat info {};
  if (fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? RotationSlot::free : RotationSlot::passedOver;
  }
  return S_ISREG(info.st_mode) && info.st_uid == owner && info.st_nlink == 1
             ? RotationSlot::reusable
             : RotationSlot::passedOver;
}

// Counts numbered name n of path as passed over, keeping the first one's path for the note.
void noteRotationPassedOver(kvxrt::diag::RotationReport *report, const char *path, int n) {
  if (report->passedOver++ == 0) {
    snprintf(report->first, sizeof report->first, "%s.%02d", path, n);
  }
}

// When no numbered name can take the full trace file, its records still need a place: the
// file is started afresh under its own name, as a rotation would have left it, with a note
// that says why. Its earlier records are lost, not the ones to come. *pending becomes the
// size of the new content.
int32_t startAfresh(const char *path, const kvxrt::diag::RotationReport &report, int32_t *pending) {
  kvxrt::UniqueFd file(kvxrt::diag::openForAppendSafely(path, nullptr));
  if (!file.valid() || ftruncate(file.get(), 0) != 0) {
    return -2;
  }
  writeFormattedNote(file.get(),
                     "# Started afresh: no numbered name was free or held a rotated trace file "
                     "of this file's owner (%d passed over, the first: %s); the records before "
                     "were dropped\n",
                     report.passedOver, report.first);
  struct stat info {};
  *pending = fstat(file.get(), &info) == 0 && info.st_size < INT32_MAX
                 ? static_cast<int32_t>(info.st_size)
                 : 0;
  return 1;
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
    // The path's stat, when it names the kept file, is that file's own (type, links, size):
    // one system call per record, made with the file's lock held.
    struct stat named {};
    if (std::strcmp(keptTraceFile.path, path) == 0 && stat(path, &named) == 0 &&
        sameObject(named, keptTraceFile.info) &&
        !(S_ISREG(named.st_mode) && named.st_nlink > 1 && keptTraceFile.sharedDirectory)) {
      *kept = true;
      *fresh = false;
      if (info != nullptr) {
        *info = named;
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
  RotationReport report;
  const int32_t rotation = rotateTraceFile(kept, rotated, &report);
  if (rotation == kRotationNoUsableName) {
    return startAfresh(path, report, pending);
  }
  if (rotation != 0) {
    return -2;
  }
  // The switch opens a new, empty file under the trace path and leaves that path in the
  // buffer again.
  kvxrt::copyBounded(path, PTM_PATH_SIZE, rotated);
  if (PTM_ChangeTraceFile(path, kept, 2) != 0) {
    kvxrt::copyBounded(path, PTM_PATH_SIZE, kept);
    return -2;
  }
  if (report.passedOver > 0) {
    kvxrt::UniqueFd fresh(openForAppendSafely(path, nullptr));
    if (fresh.valid()) {
      writeFormattedNote(fresh.get(),
                         "# Rotation passed over %d numbered names that hold something other "
                         "than a rotated trace file of this file's owner (the first: %s)\n",
                         report.passedOver, report.first);
    }
  }
  int32_t now = ptmGetFileSize(path);
  *pending = now < 0 ? 0 : now;
  return 1;
}

int32_t rotateTraceFile(const char *path, char *rotated, RotationReport *report) {
  report->passedOver = 0;
  report->first[0] = '\0';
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
  kvxrt::ScopeExit closeDirectory([&directory] { ptmSafeDirClose(&directory); });
  struct stat file {};
  if (fstatat(directory.fd, directory.leaf, &file, AT_SYMLINK_NOFOLLOW) != 0) {
    return -2;
  }
  const size_t directoryPart = std::strlen(path) - std::strlen(directory.leaf);
  // The path has at most kTraceNumberedNameMax - 3 characters, so its numbered names fit.
  char sibling[kPtmSafeNameMax + 16];
  auto nameOf = [&](int n) {
    snprintf(sibling, sizeof sibling, "%s.%02d", directory.leaf, n);
    return sibling;
  };
  // Renames the file to numbered name n when that name still holds what the search found; a
  // name that another user changed meanwhile is passed over too. A free name taken in the
  // moment between the test and the rename is replaced (a rename replaces the name, it never
  // writes through it). Any other failure (the file itself gone, the directory not writable)
  // ends the rotation.
  enum class Outcome { renamed, passedOver, failed };
  auto renameTo = [&](int n, RotationSlot expected) {
    if (classifyRotationSlot(directory.fd, nameOf(n), file.st_uid) != expected) {
      return Outcome::passedOver;
    }
    if (renameat(directory.fd, directory.leaf, directory.fd, sibling) == 0) {
      return Outcome::renamed;
    }
    return errno == EISDIR || errno == ENOTDIR || errno == EEXIST || errno == ENOTEMPTY ||
                   errno == EBUSY
               ? Outcome::passedOver
               : Outcome::failed;
  };
  std::array<RotationSlot, kRotationSlots> slots{};
  int chosen = -1;
  for (int n = 0; n < kRotationSlots && chosen < 0; ++n) {
    slots[n] = classifyRotationSlot(directory.fd, nameOf(n), file.st_uid);
    if (slots[n] == RotationSlot::free) {
      const Outcome outcome = renameTo(n, RotationSlot::free);
      if (outcome == Outcome::failed) {
        return -2;
      }
      if (outcome == Outcome::renamed) {
        chosen = n;
        traceRotateIndex = -1;
      }
    }
  }
  if (chosen < 0) {
    // Every name is taken: the cycle goes on from the name after the last one reused,
    // passing over what is not a rotated trace file of the file's owner.
    const int start = (traceRotateIndex == -1 || traceRotateIndex >= kRotationSlots - 1)
                          ? 0
                          : static_cast<int>(traceRotateIndex) + 1;
    for (int k = 0; k < kRotationSlots && chosen < 0; ++k) {
      const int n = (start + k) % kRotationSlots;
      const Outcome outcome = slots[n] == RotationSlot::reusable
                                  ? renameTo(n, RotationSlot::reusable)
                                  : Outcome::passedOver;
      if (outcome == Outcome::failed) {
        return -2;
      }
      if (outcome == Outcome::renamed) {
        chosen = n;
        traceRotateIndex = n;
      } else {
        noteRotationPassedOver(report, path, n);
      }
    }
  }
  if (chosen < 0) {
    return kRotationNoUsableName;
  }
  nameOf(chosen);
  char name[PTM_PATH_SIZE + 16];
  snprintf(name, sizeof name, "%.*s%s", static_cast<int>(directoryPart), path, sibling);
  kvxrt::copyBounded(rotated, PTM_PATH_SIZE, name);
  return 0;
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
    return PTM_STATUS_FAILED;
  }
  if (path == nullptr || path[0] == '\0') {
    *pending = 0;
    return PTM_STATUS_FAILED;
  }
  return traceSizeCheck(path, ptmGetFileSize(path), pending) < 0 ? PTM_STATUS_FAILED : 0;
}

int32_t PTM_ChangeTraceFile(char *current, const char *next, int32_t quiet) {
  if (current == nullptr || next == nullptr) {
    return PTM_STATUS_FAILED;
  }
  if (std::strcmp(current, next) == 0) {
    return 0;
  }
  // The current buffer holds a path of at most 255 characters; a longer next path would be
  // cut, so it is refused before any file is touched.
  if (strnlen(next, PTM_PATH_SIZE) >= PTM_PATH_SIZE) {
    return PTM_STATUS_FAILED;
  }
  kvxrt::UniqueFd nextFile(
      ptmSafeOpen(next, O_RDWR | O_APPEND | O_CREAT, 0666, kPtmSafeCharDevice, nullptr));
  if (!nextFile.valid()) {
    return PTM_STATUS_NEXT_NOT_OPENED;
  }
  kvxrt::UniqueFd currentFile(openForAppendSafely(current, nullptr));
  if (!currentFile.valid()) {
    ptmTrace(PTM_TRACE_INFO, MessageArr_vlogutil[1], __LINE__,
             "Error, could not open %s as Trace-log-file.\n", current);
    ptmTrace(PTM_TRACE_ERROR, MessageArr_vlogutil[1], __LINE__, PTM_ERR_FILE_OPEN);
    return PTM_STATUS_FAILED;
  }
  char nextPath[PTM_PATH_SIZE];
  kvxrt::copyBounded(nextPath, sizeof nextPath, next);
  int32_t pending = 0;
  if (handleFileStat(nextPath, &pending) != 0) {
    return PTM_STATUS_FAILED;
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
  kvxrt::diag::RotationReport report;
  return kvxrt::diag::rotateTraceFile(path, rotated, &report) == 0 ? 0 : PTM_STATUS_FAILED;
}

int32_t ptmGetFileSize(const char *path) {
  struct stat info;
  if (path == nullptr || stat(path, &info) != 0) {
    return PTM_STATUS_FAILED;
  }
  return info.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(info.st_size);
}

int32_t ptmLockTraceFile(int32_t *lockId) {
  if (lockId == nullptr) {
    return PTM_STATUS_FAILED;
  }
  uint32_t key = 0;
  if (traceLockKeyFor(cgtraceLogG, &key) != 0) {
    *lockId = -1;
    return PTM_STATUS_FAILED;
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
