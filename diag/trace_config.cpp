// SPDX-License-Identifier: MIT
// Trace configuration: destination, level mask, last error, size cap.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/wrapper.h"
#include "diag/trace_internal.h"
#include "kvxrt/base/lock.h"

namespace kvxrt::diag {

char cgtraceLogG[PTM_PATH_SIZE];
std::atomic<FILE *> cgtraceFileG{nullptr};
std::atomic<ptmTraceHandler> pgiUserTraceHandler{nullptr};
std::atomic<int32_t> LM_ERR_CODE{0};
std::atomic<int32_t> LOG_MAX{PTM_TRACE_LOG_MAX_DEFAULT};

} // namespace kvxrt::diag

namespace {

using namespace kvxrt::diag;

constexpr size_t kWorkBufferSize = PTM_PATH_SIZE + 1;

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

// Whether the directory that a trace path names exists (the working directory for a bare
// name). Tells a path whose canonical form is too long from one whose directory is missing.
bool directoryOfPathExists(const char *path, size_t length) {
  char directory[PTM_PATH_SIZE];
  struct stat info;
  return kvxrt::directoryOf(path, length, directory, sizeof directory) &&
         stat(directory, &info) == 0 && S_ISDIR(info.st_mode);
}

// A trace path that could not work: its numbered siblings cannot be named (it could never
// rotate, and every record after the cap would be dropped), or its directory exists but its
// canonical form is too long for the lock name (every record would be dropped). A path whose
// directory is missing is left to the open, which reports it.
bool unusableTracePath(const char *path, size_t length) {
  if (length + 3 > kTraceNumberedNameMax) {
    return true;
  }
  char lockName[PTM_PATH_SIZE + 1];
  return ptmFileLockName(path, lockName, sizeof lockName) != 0 &&
         directoryOfPathExists(path, length);
}

} // namespace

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
  kvxrt::copyBounded(cgtraceLogG, sizeof cgtraceLogG, work);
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

static_assert(PTM_TRACE_LOG_MAX_LIMIT == INT32_MAX,
              "every cap an int32_t can hold is taken, and no larger one");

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
    return PTM_STATUS_FAILED;
  }
  kvxrt::copyBounded(buffer, static_cast<size_t>(size), cgtraceLogG);
  return 0;
}

} // extern "C"
