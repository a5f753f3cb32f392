// SPDX-License-Identifier: MIT
// The rollback copy of a data file rewritten in place: a small rollback journal. Before the
// first byte of the file is overwritten, its old content goes to a copy beside it, flushed to
// disk with its directory and marked with the size and digest of both contents; then the
// file is rewritten and flushed, and the copy removed. A process that dies in between leaves
// the copy behind; whoever next opens or saves the file through a name in that directory
// puts the old content back, unless the file already holds the whole new content, and
// removes the copy. Internal to the store (files.cpp).
//
// The copy is named ".kvxrt-rollback-" and the file's inode number in hexadecimal, in the
// directory that the safe path resolver reaches for the file (that of the file a symbolic
// link leads to), so that every name of the file in that directory finds it. Its maker holds
// an exclusive flock on it from the moment it has its name until it is removed: a copy whose
// flock another process can take was left by a process that is gone (the system drops a dead
// process's flock, whatever its PID namespace). A copy is applied only when it is a regular
// file of this process's user or of the data file's owner (who may write the file anyway),
// reached without a link, whose marks name this file and whose old content is whole: a copy
// that another user put there is left alone, and one that its maker did not finish (the
// file was not touched yet) is removed.
#ifndef KVXRT_DATAFILE_ROLLBACK_H
#define KVXRT_DATAFILE_ROLLBACK_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "base/safe_open.h"

namespace kvxrt::datafile {

// What a look for the rollback copy of a file found.
enum class RollbackFound {
  kNone,      // no copy (or one that its maker removed during the wait)
  kRecovered, // a copy was applied or found not needed, and removed
  kBusy,      // a copy whose maker held it for the whole wait: a save in place is running
  kKept,      // a copy that is not applied: another user's, or the file cannot be written
};

// Looks beside the file (dir.leaf in dir, whose fstat is file) for its rollback copy and, when
// the copy's maker is gone, applies and removes it as above. Waits for a running maker up to
// waitMs milliseconds (1 ms apart). Never fails its caller: what cannot be done is left.
RollbackFound lviRecoverRollback(const PtmSafeDir &dir, const struct stat &file, int32_t waitMs);

// The same for the data file that name leads to, in the directory a save of it would use (that
// of the file a symbolic link leads to), without waiting: for the open of a file.
void lviRecoverRollbackOf(const char *name);

// The rollback copy of one in-place rewrite (see above). The directory given to make must
// stay open while the copy lives.
class RollbackCopy {
public:
  enum class Made {
    kMade,     // the copy is on disk: the rewrite may start
    kNone,     // no copy can be made there (no right to make a file, no flock, a name taken
               // by a copy that is not applied, a file that cannot be read): the rewrite goes
               // on without one
    kNoMemory, // the old content could not be held
    kFailed,   // writing or flushing the copy failed (a full disk): nothing was changed
  };

  RollbackCopy() = default;
  ~RollbackCopy();
  RollbackCopy(const RollbackCopy &) = delete;
  RollbackCopy &operator=(const RollbackCopy &) = delete;

  // Copies the old content of the file (dir.leaf in dir, whose fstat is file) beside it,
  // marked with the size and digest of newContent, and flushes it and its directory to disk.
  Made make(const PtmSafeDir &dir, const struct stat &file, const char *newContent, size_t newSize);
  bool made() const { return fd_ >= 0; }
  // Writing over the file starts: from now on the copy stays when this ends, unless the
  // old content is put back or the new one is complete.
  void startOverwrite() { overwriting_ = true; }
  // The file (fd) holds the new content and is flushed: removes the copy.
  void finish();
  // Writing over the file failed: puts the old content back through fd, flushes it and
  // removes the copy; where that fails too, the copy stays for the next opener.
  void rollBack(int fd);

private:
  void remove();

  int directory_ = -1;
  int fd_ = -1;
  char name_[kPtmSafeNameMax + 1] = {};
  char *old_ = nullptr;
  size_t oldSize_ = 0;
  bool overwriting_ = false;
};

} // namespace kvxrt::datafile

#endif // KVXRT_DATAFILE_ROLLBACK_H
