// SPDX-License-Identifier: MIT
// The error history and the two error-output channels: front-end messages for the client's
// user and back-end error reports.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/host.h"
#include "base/wrapper.h"
#include "diag/trace_internal.h"
#include "kvxrt/base/lock.h"

namespace kvxrt::diag {

// Stream for front-end messages, chosen by KTXsetUserErrorFile. Null means none is chosen, and
// ptmPrintFrontendMessage then falls back to the front-end log file or standard error.
std::atomic<FILE *> frontendFileG{nullptr};
char frontendLogG[PTM_PATH_SIZE];
char backendLogG[PTM_PATH_SIZE];
// Host-name lookup called for each backend record. It starts as ptmHostName and is loaded
// atomically, so a replacement can be stored while records are being printed.
std::atomic<HostNameQuery> backendHostNameQuery{ptmHostName};

} // namespace kvxrt::diag

namespace {

using namespace kvxrt::diag;

constexpr char kFrontendLockName[] = "VFRONTENDMSG_LOCK";
// One byte more than a path may take, so strnlen can still see a path that is too long. A result
// equal to PTM_PATH_SIZE means no terminator came in time, and the path is refused.
constexpr size_t kWorkBufferSize = PTM_PATH_SIZE + 1;
constexpr size_t kBackendStampSize = 28;
constexpr size_t kHostNameSize = 50;

// Every slot gets code -1, which marks an unused slot. ptmRecordError refuses to store that code,
// and PTM_printError stops when it reaches one.
constexpr std::array<ptmErrHistoryEntry, PTM_ERR_HISTORY_SIZE> emptyHistory() {
  std::array<ptmErrHistoryEntry, PTM_ERR_HISTORY_SIZE> entries{};
  for (ptmErrHistoryEntry &entry : entries) {
    entry = ptmErrHistoryEntry{-1, 0, nullptr};
  }
  return entries;
}

// The ring of recorded errors; the newest entry is at errHistoryTop. The mutex keeps
// recording, printing and release apart; nothing is allocated or freed while it is held.
std::array<ptmErrHistoryEntry, PTM_ERR_HISTORY_SIZE> errHistory = emptyHistory();
// Starts one before slot 0, so the first record, advancing by one modulo the size, lands in slot
// 0.
int32_t errHistoryTop = PTM_ERR_HISTORY_SIZE - 1;
int32_t errHistoryEmpty = 1;
pthread_mutex_t errHistoryMutex = PTHREAD_MUTEX_INITIALIZER;

class HistoryGuard {
public:
  HistoryGuard() { pthread_mutex_lock(&errHistoryMutex); }
  HistoryGuard(const HistoryGuard &) = delete;
  HistoryGuard &operator=(const HistoryGuard &) = delete;
  ~HistoryGuard() { pthread_mutex_unlock(&errHistoryMutex); }
};

// Opens an error-output file for appending as the trace file is opened
// (openForAppendSafely). Null when it cannot be opened.
FILE *openForAppend(const char *path) {
  // If fdopen fails, the descriptor is closed here because no FILE owns it yet.
  int fd = openForAppendSafely(path, nullptr);
  if (fd < 0) {
    return nullptr;
  }
  FILE *file = fdopen(fd, "a");
  if (file == nullptr) {
    close(fd);
  }
  return file;
}

void closeIfOpen(FILE *file) {
  if (file != nullptr) {
    fclose(file);
  }
}

const char *errorName(int32_t code) {
  return (code >= 0 && code < PTM_ERR_NAME_COUNT) ? errNameTable[code] : "";
}

// Callers pass a length below PTM_PATH_SIZE, so the zero fill leaves at least one terminator after
// the copied text.
void storePath(char *target, const char *path, size_t length) {
  std::memset(target, 0, PTM_PATH_SIZE);
  std::memcpy(target, path, length);
}

// Front-end destination change of mode 0, with process lock 1 held.
int32_t setFrontendFile(const char *path) {
  // The stream is cleared first, so whatever the outcome, messages no longer go to a stream chosen
  // by an earlier mode. A path that is too long leaves frontendLogG as it was; an empty path, or
  // one touchForAppend refuses, leaves it empty.
  frontendFileG.store(nullptr, std::memory_order_relaxed);
  if (path == nullptr) {
    frontendLogG[0] = '\0';
    return 0;
  }
  char *work = static_cast<char *>(ptmCalloc(kWorkBufferSize, 1));
  if (work == nullptr) {
    return static_cast<int32_t>(PTM_STATUS_OUT_OF_MEMORY);
  }
  size_t length = strnlen(path, kWorkBufferSize - 1);
  int32_t result = 0;
  if (length >= PTM_PATH_SIZE) {
    result = PTM_STATUS_BAD_CALL;
  } else if (length == 0) {
    frontendLogG[0] = '\0';
  } else {
    std::memcpy(work, path, length);
    storePath(frontendLogG, work, length);
    if (!touchForAppend(frontendLogG)) {
      frontendLogG[0] = '\0';
      result = PTM_STATUS_BAD_CALL;
    }
  }
  std::free(work);
  return result;
}

} // namespace

extern "C" {

// The file name is copied before the mutex is taken, and the overwritten slot's copy is freed
// after it is released, so nothing is allocated under the lock. Code -1 is refused because it
// marks unused slots.
int32_t ptmRecordError(int32_t code, int32_t line, const char *file) {
  if (code == -1) {
    return PTM_STATUS_FAILED;
  }
  char *copy = nullptr;
  if (file != nullptr) {
    copy = kvxrt::copyText(file);
    if (copy == nullptr) {
      return PTM_STATUS_FAILED;
    }
  }
  char *replaced = nullptr;
  {
    HistoryGuard guard;
    errHistoryTop = (errHistoryTop + 1) % PTM_ERR_HISTORY_SIZE;
    ptmErrHistoryEntry &entry = errHistory[static_cast<size_t>(errHistoryTop)];
    replaced = entry.file;
    entry = ptmErrHistoryEntry{code, line, copy};
    errHistoryEmpty = 0;
  }
  std::free(replaced);
  return 0;
}

// Prints from the newest entry backwards, stopping after a full lap or at the first unused slot.
// The mutex is held while the callback runs, so the callback must not record or release errors.
int32_t PTM_printError(ptmErrHistoryCallback callback) {
  ptmTrace(PTM_TRACE_INFO, MessageArr_lmerror[0], 101, "Entered");
  HistoryGuard guard;
  if (errHistoryEmpty != 0) {
    return PTM_STATUS_NO_HISTORY;
  }
  int32_t index = errHistoryTop;
  do {
    const ptmErrHistoryEntry &entry = errHistory[static_cast<size_t>(index)];
    if (callback != nullptr) {
      callback(&entry);
    } else {
      fprintf(stderr, "File %s:\tLine %d:\t%s error\n", entry.file != nullptr ? entry.file : "",
              entry.line, errorName(entry.code));
    }
    index = index == 0 ? PTM_ERR_HISTORY_SIZE - 1 : index - 1;
  } while (index != errHistoryTop && errHistory[static_cast<size_t>(index)].code != -1);
  return 0;
}

// Pointers are gathered and the slots reset while the mutex is held; the copies are freed only
// after it is released.
void ptmReleaseErrorHistory(void) {
  std::array<char *, PTM_ERR_HISTORY_SIZE> files{};
  {
    HistoryGuard guard;
    for (size_t i = 0; i < errHistory.size(); ++i) {
      files[i] = errHistory[i].file;
    }
    errHistory = emptyHistory();
    errHistoryTop = PTM_ERR_HISTORY_SIZE - 1;
    errHistoryEmpty = 1;
  }
  for (char *file : files) {
    std::free(file);
  }
}

// The generic global lock serialises changes of the front-end destination. A set out-of-memory
// flag turns any result into PTM_STATUS_OUT_OF_MEMORY.
int32_t KTXsetUserErrorFile(int32_t mode, const char *path) {
  if (ptmLockGlobal(PTM_LOCK_GENERIC) != 0) {
    return PTM_STATUS_LOCK_TIMEOUT;
  }
  int32_t result = 0;
  switch (mode) {
  case KTX_NULL:
    result = setFrontendFile(path);
    break;
  case KTX_STDOUT:
    frontendFileG.store(stdout, std::memory_order_relaxed);
    // Messages for the user must show at once, not when a buffer fills.
    fflush(stdout);
    setvbuf(stdout, nullptr, _IONBF, 0);
    break;
  case KTX_STDERR:
    frontendFileG.store(stderr, std::memory_order_relaxed);
    break;
  default:
    result = PTM_STATUS_BAD_CALL;
    break;
  }
  bool outOfMemory = ptmOomFlag() != 0;
  ptmUnlockGlobal(PTM_LOCK_GENERIC);
  return outOfMemory ? static_cast<int32_t>(PTM_STATUS_OUT_OF_MEMORY) : result;
}

int32_t ptmSetBackendErrorFile(const char *path) {
  // A null or empty path returns success and leaves any earlier backend path in place.
  if (path == nullptr || path[0] == '\0') {
    return 0;
  }
  size_t length = strnlen(path, PTM_PATH_SIZE);
  if (length >= PTM_PATH_SIZE) {
    return PTM_STATUS_FAILED;
  }
  storePath(backendLogG, path, length);
  return touchForAppend(backendLogG) ? 0 : PTM_STATUS_FAILED;
}

int32_t ptmGetBackendErrorFile(char *buffer, int32_t size) {
  if (buffer == nullptr || size < 1) {
    return PTM_STATUS_FAILED;
  }
  // The buffer is zeroed first, so the caller sees an empty string when no backend path is set.
  std::memset(buffer, 0, static_cast<size_t>(size));
  if (backendLogG[0] == '\0') {
    return PTM_STATUS_FAILED;
  }
  kvxrt::copyBounded(buffer, static_cast<size_t>(size), backendLogG);
  return 0;
}

int32_t ptmPrintBackendError(FILE *stream, const char *format, ...) {
  char stamp[kBackendStampSize];
  if (makeTimeStamp(stamp, sizeof stamp, kBackendStampSize - 1) == -2) {
    return PTM_STATUS_FAILED;
  }
  // A given stream wins; otherwise the backend log is opened for this one record and closed when
  // the call returns. With neither, the record is dropped, and a note is left only when a path was
  // set but could not be opened.
  const bool toFile = stream == nullptr && backendLogG[0] != '\0';
  FILE *opened = toFile ? openForAppend(backendLogG) : nullptr;
  kvxrt::ScopeExit closeOpened([opened] { closeIfOpen(opened); });
  FILE *out = stream != nullptr ? stream : opened;
  if (out == nullptr) {
    if (toFile) {
      noteDroppedRecord(DropReason::cannotOpen, backendLogG);
    }
    return PTM_STATUS_FAILED;
  }
  char host[kHostNameSize];
  int hostStatus = backendHostNameQuery.load(std::memory_order_relaxed)(host, sizeof host);
  // The host name is terminated here, whatever the query wrote. A failed query, or the name
  // NONAME, leaves the host out of the prefix.
  host[sizeof host - 1] = '\0';
  unsigned long pid = static_cast<unsigned long>(getpid());
  if (hostStatus == -1 || std::strcmp(host, "NONAME") == 0) {
    fprintf(out, "%s [%lu] ", stamp, pid);
  } else {
    fprintf(out, "%s [%s:%lu] ", stamp, host, pid);
  }
  if (format != nullptr && format[0] != '\0') {
    va_list args;
    va_start(args, format);
    vfprintf(out, format, args);
    va_end(args);
  }
  return 0;
}

int32_t ptmPrintFrontendMessage(FILE *stream, const char *format, ...) {
  // One try only: a user message is dropped rather than left waiting for another process.
  int32_t lockId = -1;
  if (ptmAcquireNamedLock(&lockId, kFrontendLockName, 0) != 0) {
    return PTM_STATUS_FAILED;
  }
  {
    FILE *file = frontendLogG[0] != '\0' ? openForAppend(frontendLogG) : nullptr;
    kvxrt::ScopeExit closeFile([file] { closeIfOpen(file); });
    if (format != nullptr && format[0] != '\0') {
      // Tried in order: the caller's stream, the chosen stream, the front-end log, then standard
      // error. The first vfprintf that succeeds ends the loop, and the argument list is restarted
      // for each try because a failed attempt has consumed it.
      FILE *candidates[] = {stream, frontendFileG.load(std::memory_order_relaxed), file, stderr};
      for (FILE *candidate : candidates) {
        if (candidate == nullptr) {
          continue;
        }
        va_list args;
        va_start(args, format);
        int written = vfprintf(candidate, format, args);
        va_end(args);
        if (written >= 0) {
          break;
        }
      }
    }
  }
  // The inner block has already closed the log file before the named lock is released. The call
  // returns 0 even if every write failed.
  ptmReleaseNamedLock(lockId);
  return 0;
}

} // extern "C"
