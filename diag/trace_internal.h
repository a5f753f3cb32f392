// SPDX-License-Identifier: MIT
// State and helpers shared by the trace configuration, the trace writer, the trace file and
// the error channels. Process-wide, zero at start except where an initialiser says otherwise.
#ifndef KVXRT_DIAG_TRACE_INTERNAL_H
#define KVXRT_DIAG_TRACE_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kvxrt/trace.h"

namespace kvxrt::diag {

// Trace configuration. The client sets it, normally before tracing starts; no lock guards
// it. The level mask and the size cap are atomics so that the writer's filter is one
// relaxed load.
extern char cgtraceLogG[PTM_PATH_SIZE];
extern std::atomic<FILE *> cgtraceFileG;
extern std::atomic<ptmTraceHandler> pgiUserTraceHandler;
// Hidden, so that the filter reads it directly rather than through the symbol table.
extern std::atomic<int32_t> gServerTraceLevel __attribute__((visibility("hidden")));
extern std::atomic<int32_t> LM_ERR_CODE;
extern std::atomic<int32_t> LOG_MAX;

// The longest trace path whose numbered siblings ("<path>.NN") can be named, plus 3.
constexpr size_t kTraceNumberedNameMax = PTM_PATH_SIZE - 1;

// Lock name of the trace file, worked out once when the path is set so that appending a
// piece does not resolve the path again. Valid only while `source` equals cgtraceLogG.
struct TraceLockName {
  char source[PTM_PATH_SIZE];
  uint32_t key; // semaphore key of the file's lock name
  bool valid;
};
extern TraceLockName traceLockNameG;

// Works out the lock name of cgtraceLogG into traceLockNameG (invalid when it cannot be made).
void refreshTraceLockName();

// Stores the semaphore key of the lock of `path` in *key, from the cache when it matches.
// Returns 0, or -2 when the lock name cannot be made.
int32_t traceLockKeyFor(const char *path, uint32_t *key);

// Takes the trace-file lock of a given key (300 attempts, 1 ms apart). 0 when held,
// else -2.
int32_t lockTraceFileByKey(uint32_t key, int32_t *lockId);

// Size test of handleFileStat with the size already known (a failure counts as 0): returns 0
// when the piece fits, 1 after a successful rotation or after the file was started afresh
// because no numbered name could take it (*pending updated), -2 on failure.
int32_t traceSizeCheck(char *path, int64_t size, int32_t *pending);

// What a rotation passed over: numbered names that hold something other than a rotated trace
// file of the trace file's owner.
struct RotationReport {
  int passedOver = 0;
  char first[PTM_PATH_SIZE + 16] = {}; // the first of them, as a path
};

// rotateTraceFile's result when no numbered name is usable; the file is left as it is.
constexpr int32_t kRotationNoUsableName = -3;

// The rotation of ptmRotateTraceFile. A numbered name is usable when nothing has it, or when it
// holds a rotated trace file of the trace file's owner: a regular file of that user with no
// other name. Anything else there (a directory, a link, a FIFO, another user's file, a second
// name of some file) is passed over, since any user who may write the directory can put it
// there: the rotation takes the first free name, else the next usable one in the cycle.
// Returns 0 with the chosen name in rotated (PTM_PATH_SIZE bytes), kRotationNoUsableName, or -2
// for the failures of ptmRotateTraceFile. *report says what was passed over while looking for
// a name when none was free.
int32_t rotateTraceFile(const char *path, char *rotated, RotationReport *report);

// Set while this thread holds the trace-file lock: records raised meanwhile (by the rotation)
// must not wait for the lock their own thread holds, so they skip the file.
// Declared constinit so that other files read it directly: a plain extern thread_local would
// go through a C++ wrapper that needs a weak initialisation symbol from outside.
extern constinit thread_local bool holdingTraceFileLock;

// Why a trace record or an error report was dropped.
enum class DropReason {
  none,
  noLockName,      // the trace path has no canonical form or lock name
  lockNotObtained, // the trace file's lock was not obtained within its bound
  rotationFailed,  // the size test's rotation failed
  cannotOpen,      // the file cannot be opened (or was refused: a link or not a regular file)
  writeFailed,     // the write failed
};

// Counts one dropped record or report (ptmTraceDroppedCount) and, the first time in a
// process, writes a note to standard error naming the file and the reason. Never allocates.
void noteDroppedRecord(DropReason reason, const char *path);

// Opens a trace or error-output file for appending, creating it, through the safe path
// resolver (base/safe_open.h): every component of the path is walked without following
// another user's link or passing into another user's ground, and the file must be a regular
// file (or a character device such as /dev/null named directly) that no other user can have
// planted: not another user's in a sticky directory, not a second name of a file in a
// directory others may write. Never blocks. The descriptor, with its fstat in *info when info
// is not null; -1 with errno otherwise (ptmSafeOpen's statuses).
int openForAppendSafely(const char *path, struct stat *info);

// Appends a whole record to the trace file, cgtraceLogG, under the file's lock (see
// trace_file.cpp); a record that cannot be appended is dropped and counted.
void deliverToFile(const char *record, size_t length);

// Closes the trace file that the writer keeps open between records and forgets its
// directory: for a change of the trace destination.
void forgetTraceFile();

// Opens a file for appending, creating it, and closes it again: the check that a trace or
// error-output destination can be written, with the rules of openForAppendSafely.
bool touchForAppend(const char *path);

// Time stamp of records and reports: the ctime text of now, at most maxChars characters of
// it, without weekday and year ("Dec  7 20:27:46 "). Returns 0; 1 when the clock cannot be
// read (out empty); -2 when the text has no blank to cut at (out empty).
int32_t makeTimeStamp(char *out, size_t outSize, size_t maxChars);

// Host-name query of the back-end error header; tests replace it to simulate a host whose
// name cannot be read. Defaults to vGetHostName.
using HostNameQuery = int (*)(char *buffer, int size);
extern std::atomic<HostNameQuery> backendHostNameQuery;

// Error-output destinations.
extern std::atomic<FILE *> frontendFileG;
extern char frontendLogG[PTM_PATH_SIZE];
extern char backendLogG[PTM_PATH_SIZE];

} // namespace kvxrt::diag

#endif // KVXRT_DIAG_TRACE_INTERNAL_H
