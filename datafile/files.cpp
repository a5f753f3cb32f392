// SPDX-License-Identifier: MIT
// File operations of the data-file store: open, close and save, and the safe save that
// writes a model back to its file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/features.h"
#if KVXRT_HAVE_FLISTXATTR || KVXRT_HAVE_FLISTXATTR_OPTIONS
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/lock_holder.h"
#include "base/safe_open.h"
#include "base/wrapper.h"
#include "datafile/internal.h"
#include "datafile/rollback.h"
#include "kvxrt/base/lock.h"

using kvxrt::datafile::checkFile;
using kvxrt::datafile::longerThan;
using kvxrt::datafile::refusedForReading;
using kvxrt::datafile::RollbackCopy;
using kvxrt::datafile::RollbackFound;

namespace {

constexpr const char *openModes[] = {"r", "r+", "w"};

// Resolves the handle that *file holds; 11 for a null file argument (not reported).
int32_t checkFileRef(lviFile *const *file, lviLib **lib) {
  return file == nullptr ? LVI_ERR_PARAM : checkFile(*file, lib);
}

// ---- Saving to the file ----------------------------------------------------------------

// Temporary files of a save are named ".<name>.kvxrt-save.XXXXXX" beside the file they replace
// (see tempMarker), and the save holds an exclusive flock on its temporary file from the moment
// the file has its name until the file is renamed or removed. A later save removes such a file
// only when it can take that flock itself: the save that made it is gone (the system drops a
// dead process's flock, whatever its PID namespace), and the name marks it as the library's.
constexpr char tempMarker[] = ".kvxrt-save.";
constexpr size_t tempRandomLength = 6;

// Tries at making a temporary file whose name a cleanup of another save took meanwhile.
constexpr int tempCreateTries = 8;

bool sameIdentity(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A temporary file in the directory of the target that is removed unless it was committed.
// It is made, renamed and removed by name in the directory the safe path resolver reached,
// which outlives it (see SaveTarget).
class TempFile {
public:
  TempFile() = default;
  ~TempFile() {
    file_.discard(); // before the close, while the flock marks the file in use
    if (stream_ != nullptr) {
      std::fclose(stream_);
    }
  }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;

  // Creates the file beside the target (dir and its leaf), holding its flock. False when no
  // file can be made there.
  bool create(const PtmSafeDir &dir) {
    char prefix[kPtmSafeNameMax + 1];
    if (std::snprintf(prefix, sizeof prefix, ".%s%s", dir.leaf, tempMarker) >=
        static_cast<int>(sizeof prefix)) {
      return false;
    }
    for (int attempt = 0; attempt < tempCreateTries; ++attempt) {
      const int fd = file_.create(dir, prefix, 0600);
      if (fd < 0) {
        return false;
      }
      // Between the creation and the flock, another save's cleanup may have taken the new file
      // for a leftover: it then holds the flock, or has removed the name already. The file is
      // left to that cleanup and another one is made. (Where the file system refuses flocks,
      // no cleanup can take one either, and the file is used without.)
      struct stat made {};
      struct stat named {};
      const bool taken = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      if (taken || fstat(fd, &made) != 0 ||
          fstatat(dir.fd, file_.name(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
          !sameIdentity(made, named)) {
        file_.abandon();
        continue;
      }
      stream_ = fdopen(fd, "w");
      if (stream_ == nullptr) {
        file_.discard();
        return false;
      }
      file_.releaseFd(); // the stream's now
      return true;
    }
    return false;
  }

  int fd() const { return fileno(stream_); }

  FILE *stream() const { return stream_; }

  // Gives the new file the owner, group and permission bits of the file it replaces. False
  // when it cannot take all of them (the caller may not give a file away, for one).
  bool takeIdentityOf(const struct stat &original) {
    const int fd = fileno(stream_);
    if (original.st_uid != geteuid() || original.st_gid != getegid()) {
      const int owned = fchown(fd, original.st_uid, original.st_gid);
      static_cast<void>(owned);
    }
    // After the owner: a change of owner clears the set-id bits.
    const int moded = fchmod(fd, original.st_mode & 07777);
    static_cast<void>(moded);
    struct stat now {};
    return fstat(fd, &now) == 0 && now.st_uid == original.st_uid && now.st_gid == original.st_gid &&
           (now.st_mode & 07777) == (original.st_mode & 07777);
  }

  // Flushes everything to the disk; false on any write error.
  bool flushToDisk() {
    return std::fflush(stream_) == 0 && std::ferror(stream_) == 0 &&
           kvxrt::flushToDisk(fileno(stream_));
  }

  // Renames the file over the target (dir's leaf) and hands its stream to the caller; false
  // with errno when the rename failed.
  bool commit(const PtmSafeDir &dir, FILE **stream) {
    if (!file_.commit(dir)) {
      return false;
    }
    *stream = stream_;
    stream_ = nullptr;
    return true;
  }

  // Reads the whole file back into out; false when it cannot.
  bool readBack(lviOutBuffer *out) const {
    struct stat st {};
    const int fd = fileno(stream_);
    if (fstat(fd, &st) != 0 || st.st_size < 0 || st.st_size >= static_cast<off_t>(UINT32_MAX)) {
      return false;
    }
    const auto size = static_cast<size_t>(st.st_size);
    out->data = static_cast<char *>(ptmMalloc(static_cast<uint32_t>(size + 1)));
    if (out->data == nullptr) {
      return false;
    }
    out->capacity = size + 1;
    if (!kvxrt::readAllAt(fd, out->data, size, 0)) {
      return false;
    }
    out->size = size;
    return true;
  }

private:
  kvxrt::ReplacementFile file_;
  FILE *stream_ = nullptr;
};

// Makes a finished rename durable; failures only weaken durability, not the result.
void syncDirectoryOf(const PtmSafeDir &dir) {
  static_cast<void>(kvxrt::syncDirectory(dir.fd));
}

// Whether name is a temporary file of a save of base: "." base tempMarker and six characters.
bool tempFileOf(const char *name, const char *base, size_t baseLength) {
  constexpr size_t markerLength = sizeof tempMarker - 1;
  return name[0] == '.' && std::strncmp(name + 1, base, baseLength) == 0 &&
         std::strncmp(name + 1 + baseLength, tempMarker, markerLength) == 0 &&
         std::strlen(name + 1 + baseLength + markerLength) == tempRandomLength;
}

// Opens a directory entry without following a link or blocking, for reading or, where the
// file's permission bits forbid that, for writing (neither changes the file).
int openEntry(int directory, const char *name) {
  constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = openat(directory, name, O_RDONLY | flags);
  if (fd < 0 && errno == EACCES) {
    fd = openat(directory, name, O_WRONLY | flags);
  }
  return fd;
}

// Removes the temporary files that earlier saves of target left behind when their process
// ended during the save (killed, or stopped by a size limit), in the directory the safe path
// resolver reached for the target. Only a file whose name marks it
// as a save's temporary file, that is a regular file of this user or of the target's owner,
// and whose flock this process can take is removed: its save is gone. A running save, in any
// PID namespace, holds the flock, and a user's own file does not carry the marker.
void removeLeftovers(const PtmSafeDir &dir, uid_t owner) {
  const char *base = dir.leaf;
  const int listed = openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *entries = listed >= 0 ? fdopendir(listed) : nullptr;
  if (entries == nullptr) {
    if (listed >= 0) {
      close(listed);
    }
    return;
  }
  const size_t baseLength = std::strlen(base);
  while (const struct dirent *entry = readdir(entries)) {
    if (!tempFileOf(entry->d_name, base, baseLength)) {
      continue;
    }
    // Only a regular file is opened at all (opening a device can act on it).
    struct stat named {};
    if (fstatat(dirfd(entries), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(named.st_mode) || (named.st_uid != geteuid() && named.st_uid != owner)) {
      continue;
    }
    const int fd = openEntry(dirfd(entries), entry->d_name);
    if (fd < 0) {
      continue;
    }
    struct stat held {};
    // The name must still lead to the file locked: a save that was between its creation and
    // its flock makes itself another file when it finds this one taken, and a file renamed
    // away meanwhile is somebody's data file now.
    if (fstat(fd, &held) == 0 && sameIdentity(held, named) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(dirfd(entries), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameIdentity(held, named)) {
      unlinkat(dirfd(entries), entry->d_name, 0);
    }
    close(fd);
  }
  closedir(entries);
}

// Whether the file holds extended attributes (access control lists among them) that a new
// file would not have. The security labels that every new file receives anyway do not count.
bool hasExtendedAttributes(int fd) {
#if KVXRT_HAVE_FLISTXATTR || KVXRT_HAVE_FLISTXATTR_OPTIONS
  char names[4096];
#if KVXRT_HAVE_FLISTXATTR
  const ssize_t length = flistxattr(fd, names, sizeof names);
#else
  const ssize_t length = flistxattr(fd, names, sizeof names, 0);
#endif
  if (length < 0) {
    return errno == ERANGE; // too many to list
  }
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    if (std::strncmp(names + at, "security.", 9) != 0) {
      return true;
    }
  }
  return false;
#else
  static_cast<void>(fd);
  return false;
#endif
}

// Where a save goes. fd is the file that the name leads to, opened for writing (-1 when the
// name leads nowhere); dir is the directory, reached by the safe path resolver, whose entry
// dir.leaf a new file is renamed over (dir.fd -1 when the name's link cannot be resolved).
struct SaveTarget {
  int fd = -1;
  struct stat info {};
  PtmSafeDir dir;

  SaveTarget() = default;
  ~SaveTarget() {
    if (fd >= 0) {
      close(fd);
    }
    ptmSafeDirClose(&dir);
  }
  SaveTarget(const SaveTarget &) = delete;
  SaveTarget &operator=(const SaveTarget &) = delete;
};

bool sameFile(const struct stat &st, const lviFile *file) {
  return file->haveIdentity == 0 || (static_cast<uint64_t>(st.st_dev) == file->device &&
                                     static_cast<uint64_t>(st.st_ino) == file->inode);
}

// Refuses a save with 3 and the reason, which says what the name leads to now.
int32_t refuseSave(vmsgContext *ctx, const char *why) {
  char text[256];
  std::snprintf(text, sizeof text, "The file was not written: %s", why);
  return lviReportText(ctx, LVI_ERR_NOT_AUTHORIZED, text);
}

// Why a save may not write to the file that the name leads to now (target, reached from the
// entry named), or null when it may. The file that the open read (or that the last save wrote)
// may be written, and so may a file that an honest program put in its place (another handle of
// this caller saving first, another tool saving by rename): a file of the same owner with one
// name, reached through a symbolic link only where the open found one. What a link put in the
// file's place, another user, or a second name of some other file lead to is refused, so that
// the save never writes where the file's name was pointed after the open.
const char *whyNotTheFile(const struct stat &named, const struct stat &target,
                          const lviFile *file) {
  if (sameFile(target, file)) {
    return nullptr;
  }
  if (S_ISLNK(named.st_mode) && file->nameIsLink == 0) {
    return "the file's name was replaced by a symbolic link since the open";
  }
  if (static_cast<uint32_t>(target.st_uid) != file->owner) {
    return "the file's name leads to a file of another owner since the open";
  }
  if (target.st_nlink > 1) {
    return "the file's name leads to another file with more than one name (a hard link) since "
           "the open";
  }
  return nullptr;
}

// Finds where the save goes, making sure that it goes only to the file the open read or to one
// an honest program put in its place (see whyNotTheFile): the name must lead there through
// links that the rule for shared sticky directories lets this process follow, and the caller
// must be allowed to write it. A name that leads nowhere any more gets a new file. 0, or 3
// (reported).
int32_t findTarget(vmsgContext *ctx, const lviFile *file, SaveTarget *target) {
  constexpr const char *hostileLink =
      "the file's name leads through a symbolic link of another user, or through a directory "
      "of another user";
  if (ptmSafeResolveParent(file->fileName, &target->dir) != 0) {
    return errno == ELOOP || errno == EPERM ? refuseSave(ctx, hostileLink)
                                            : lviReport(ctx, LVI_ERR_NOT_AUTHORIZED);
  }
  struct stat named {};
  if (fstatat(target->dir.fd, target->dir.leaf, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) {
      return lviReport(ctx, LVI_ERR_NOT_AUTHORIZED);
    }
    return 0;
  }
  target->fd = ptmSafeOpenIn(&target->dir, O_WRONLY, 0, 0, &target->info);
  if (target->fd < 0) {
    switch (errno) {
    case ELOOP:
      return refuseSave(ctx, hostileLink);
    case EINVAL:
      return refuseSave(ctx, "the file's name leads to something other than a regular file");
    case EPERM:
      return refuseSave(ctx, "the file's name leads to a file of another owner in a directory "
                             "where that owner may have put it");
    case EMLINK:
      return refuseSave(ctx, "the file has more than one name (a hard link) in a directory that "
                             "others may write");
    default:
      return lviReport(ctx, LVI_ERR_NOT_AUTHORIZED); // the caller may not write it
    }
  }
  if (const char *why = whyNotTheFile(named, target->info, file); why != nullptr) {
    return refuseSave(ctx, why);
  }
  // A link stays a link: the new file is renamed over the file it leads to, in the directory
  // the resolver reaches for it.
  if (S_ISLNK(named.st_mode)) {
    char resolved[PATH_MAX];
    ptmSafeDirClose(&target->dir);
    if (realpath(file->fileName, resolved) == nullptr ||
        ptmSafeResolveParent(resolved, &target->dir) != 0) {
      target->dir.fd = -1;
    }
  }
  return 0;
}

// Whether the new file may still be renamed over the target's entry, right before the rename: the
// name leads to the file found by findTarget, or nowhere, or to a file that another save put there
// meanwhile (a regular file with one name, of the owner of the file it replaced), which this
// save then replaces in turn, the later save winning.
bool renameStillAllowed(const SaveTarget &target) {
  struct stat now {};
  if (fstatat(target.dir.fd, target.dir.leaf, &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT;
  }
  if (!S_ISREG(now.st_mode)) {
    return false;
  }
  if (target.fd >= 0 && sameIdentity(now, target.info)) {
    return true;
  }
  const uid_t owner = target.fd >= 0 ? target.info.st_uid : geteuid();
  return now.st_uid == owner && now.st_nlink == 1;
}

// Whether a new file renamed over the target can stand for it: a second name of the file
// would keep the old content, and extended attributes would be lost.
bool replaceableByRename(const SaveTarget &target) {
  return target.dir.fd >= 0 &&
         (target.fd < 0 || (target.info.st_nlink == 1 && !hasExtendedAttributes(target.fd)));
}

// Rename failures after which the file can still be rewritten where it stands: a file
// mounted over another, a name on another file system, a sticky directory.
bool renameRefusedForTheFile(int error) {
  return error == EBUSY || error == EXDEV || error == EPERM || error == EACCES || error == EROFS;
}

// Reserves the space of a file growing from oldSize to size bytes without changing a byte of
// its content: posix_fallocate where the platform has it, otherwise the part of the new
// content beyond the old end is written first.
bool reserveSpace(int fd, off_t oldSize, const char *data, size_t size) {
#if KVXRT_HAVE_POSIX_FALLOCATE
  const int reserved = posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (reserved == 0) {
    return true;
  }
  if (reserved != EINVAL && reserved != EOPNOTSUPP && reserved != ENOSYS) {
    errno = reserved;
    return false;
  }
#endif
  return kvxrt::writeAllAt(fd, data + oldSize, size - static_cast<size_t>(oldSize), oldSize);
}

// Rewrites the file behind fd with the new content, its old content kept in copy (where one
// was made) until the new one is on disk: its space is reserved first, so that a full file
// system or a size limit fails before any byte of the old content changed (the file is then
// cut back to its old length); then the content is written over the old one from the start,
// the file cut to its new length and flushed to disk, and the copy removed. A failure while
// the content is being written puts the old content back from the copy. False on any failure.
bool rewriteInPlace(int fd, const lviOutBuffer &content, RollbackCopy &copy) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return false;
  }
  const off_t oldSize = st.st_size;
  const auto size = static_cast<off_t>(content.size);
  if (size > oldSize && !reserveSpace(fd, oldSize, content.data, content.size)) {
    if (fstat(fd, &st) == 0 && st.st_size != oldSize) {
      const int cut = ftruncate(fd, oldSize);
      static_cast<void>(cut);
    }
    return false;
  }
  copy.startOverwrite();
  if (kvxrt::writeAllAt(fd, content.data, content.size, 0) &&
      (size >= oldSize || ftruncate(fd, size) == 0) && kvxrt::flushToDisk(fd)) {
    copy.finish();
    return true;
  }
  copy.rollBack(fd);
  return false;
}

// Records the file st describes (the one the open read, or the last save wrote) as the one
// the next save must find under the name.
void rememberIdentity(lviFile *file, const struct stat &st) {
  file->haveIdentity = 1;
  file->device = static_cast<uint64_t>(st.st_dev);
  file->inode = static_cast<uint64_t>(st.st_ino);
  file->owner = static_cast<uint32_t>(st.st_uid);
}

void rememberIdentity(lviFile *file, int fd) {
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0) {
    rememberIdentity(file, st);
  }
}

// ---- The file's lock -------------------------------------------------------------------

// The lock of LVI_OPEN_LOCK is named from the identity (device and inode) of the file it
// guards, so that every name of the file (symbolic links, hard links, other spellings) shares
// it. A save that renames a new file over the old one gives the file a new identity: a handle
// that stays open after its save moves its lock to the new file before the rename, and an open
// that took the lock of a file replaced meanwhile tries again with the new one.

// Takes, with a single try, the lock of the file st describes. True with *lockId when held.
bool lockOfFileTaken(const struct stat &st, int32_t *lockId) {
  char name[PTM_LOCK_NAME_MAX + 1];
  ptmFileIdentityLockName(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), name,
                          static_cast<int32_t>(sizeof name));
  return ptmAcquireNamedLock(lockId, name, 0) == 0;
}

bool lockGuards(const lviFile *file, const struct stat &st) {
  return file->lockDevice == static_cast<uint64_t>(st.st_dev) &&
         file->lockInode == static_cast<uint64_t>(st.st_ino);
}

// Makes lockId, the lock of the file st describes, the handle's lock in place of the one it
// held.
void moveLock(lviFile *file, int32_t lockId, const struct stat &st) {
  ptmReleaseNamedLock(file->lockId);
  file->lockId = lockId;
  file->lockDevice = static_cast<uint64_t>(st.st_dev);
  file->lockInode = static_cast<uint64_t>(st.st_ino);
}

int64_t monotonicMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Who holds a lock, as the messages of 12 and the waiting routine name it.
void describeHolder(int holder, char *out, size_t size) {
  if (holder > 0) {
    std::snprintf(out, size, "process %d", holder);
  } else if (holder == kvxrt::kLockHolderHidden) {
    std::snprintf(out, size, "a process this PID namespace cannot see");
  } else {
    std::snprintf(out, size, "another process");
  }
}

// Reports 12 for what held the file for the whole wait of LVI_LOCK_WAIT_MS (what).
int32_t reportWaitedOut(vmsgContext *ctx, const char *what) {
  char text[200];
  std::snprintf(text, sizeof text, "%s for the whole wait of %d ms", what, LVI_LOCK_WAIT_MS);
  return lviReportText(ctx, LVI_ERR_LOCK, text);
}

// Takes the lock of the file st describes, waiting until deadline (milliseconds of the
// monotonic clock) for another process to give it back; the handle's waiting routine is told
// once after its notice time. 0 with *lockId; 12 (reported with what held it) when the lock
// is not had.
int32_t takeLockOfFile(vmsgContext *ctx, const lviLib *lib, const struct stat &st, int64_t deadline,
                       int32_t *lockId) {
  char name[PTM_LOCK_NAME_MAX + 1];
  ptmFileIdentityLockName(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), name,
                          static_cast<int32_t>(sizeof name));
  int locked = ptmAcquireNamedLock(lockId, name, 0);
  if (locked == PTM_STATUS_LOCK_BUSY && ptmNamedLockHeldByThisProcess(*lockId) == 1) {
    // Waiting would wait for this process itself: another of its handles holds the lock.
    return lviReportText(ctx, LVI_ERR_LOCK,
                         "File can not be opened: its lock (LVI_OPEN_LOCK) is held by this "
                         "process, through another handle of the file that is still open");
  }
  int64_t left = deadline - monotonicMilliseconds();
  if (locked == PTM_STATUS_LOCK_BUSY && left > 0 && lib->lockWaiting != nullptr &&
      lib->lockNoticeMs < left) {
    locked = ptmAcquireNamedLock(lockId, name, lib->lockNoticeMs);
    left = deadline - monotonicMilliseconds();
    if (locked == PTM_STATUS_LOCK_BUSY && left > 0) {
      lib->lockWaiting(kvxrt::namedLockHolder(*lockId), lib->lockWaitingData);
    }
  }
  if (locked == PTM_STATUS_LOCK_BUSY && left > 0) {
    locked = ptmAcquireNamedLock(lockId, name, static_cast<int32_t>(left));
  }
  if (locked == 0) {
    return 0;
  }
  if (locked == PTM_STATUS_LOCK_BUSY) {
    char holder[64];
    describeHolder(kvxrt::namedLockHolder(*lockId), holder, sizeof holder);
    char text[200];
    if (lib->lockWaitMs > 0) {
      std::snprintf(text, sizeof text,
                    "File can not be opened: its lock (LVI_OPEN_LOCK) was held by %s for the "
                    "whole wait of %d ms",
                    holder, static_cast<int>(lib->lockWaitMs));
    } else {
      std::snprintf(text, sizeof text,
                    "File can not be opened: its lock (LVI_OPEN_LOCK) is held by %s", holder);
    }
    return lviReportText(ctx, LVI_ERR_LOCK, text);
  }
  return lviReportText(ctx, LVI_ERR_LOCK,
                       "File can not be opened: the semaphore set of its lock (LVI_OPEN_LOCK) "
                       "cannot be had");
}

// Access modes of the open modes, as stdio's "r", "r+" and "w" give them; the create mode
// empties the file only once its lock is held.
constexpr int lockedOpenFlags[] = {O_RDONLY, O_RDWR, O_WRONLY};

// Opens a data file through the safe path resolver (base/safe_open.h): no link of another
// user anywhere on the path, no passage through another user's directory, no blocking on a
// FIFO, a regular file only, not another user's in a sticky directory, not a second name of a
// file in a directory others may write. access is one of lockedOpenFlags with O_TRUNC where
// the file is to be emptied; create makes a missing file (*created tells whether this call
// made it). The descriptor with its fstat in *st; -1 with errno.
int openDataFile(const char *name, int access, bool create, bool *created, struct stat *st) {
  *created = false;
  int fd = ptmSafeOpen(name, access, 0, 0, st);
  if (fd >= 0 && !create && st->st_size > static_cast<off_t>(LVI_MAX_FILE_SIZE)) {
    // Refused before a byte is read: reading it (a sparse file costs no disk) would take
    // time without bound and end out of memory anyway.
    close(fd);
    errno = EFBIG;
    return -1;
  }
  if (fd < 0 && errno == ENOENT && create) {
    fd = ptmSafeOpen(name, access | O_CREAT | O_EXCL, 0666, 0, st);
    *created = fd >= 0;
    if (fd < 0 && errno == EEXIST) {
      // Made by somebody else meanwhile, or a link that leads nowhere: opened as stdio's "w"
      // would open it, where the resolver allows.
      fd = ptmSafeOpen(name, access | O_CREAT, 0666, 0, st);
    }
  }
  return fd;
}

// Reports why a data file could not be opened: the resolver's refusals with their reason,
// everything else as the file that cannot be opened (2).
int32_t reportOpenFailure(vmsgContext *ctx, int error) {
  static_assert(LVI_MAX_FILE_SIZE == 2147483647, "the limit as the refusal words it");
  const char *why = nullptr;
  switch (error) {
  case ELOOP:
    why = "its name leads through a symbolic link of another user, or through a link with "
          "a second name in a directory that others may write";
    break;
  case EPERM:
    why = "it or a directory on its path belongs to another user who may have put it there";
    break;
  case EINVAL:
    why = "it is not a regular file";
    break;
  case EMLINK:
    why = "it has more than one name (a hard link) in a directory that others may write";
    break;
  case EFBIG:
    why = "it is larger than the store can hold (2147483647 bytes at most)";
    break;
  default:
    return lviReport(ctx, LVI_ERR_NO_FILE);
  }
  char text[200];
  std::snprintf(text, sizeof text, "File can not be opened: %s", why);
  return lviReportText(ctx, LVI_ERR_NO_FILE, text);
}

// Opens the file of an open with LVI_OPEN_LOCK and takes its lock: the file is opened first,
// so that the lock is named from the file itself, and once the lock is held the name must
// still lead to that file; when a save through another name replaced it meanwhile, the open
// starts again with the new file. The wait for the lock, tries again included, ends after
// LVI_LOCK_WAIT_MS. 0 with the stream and the lock in the handle; 2 or 12 (reported).
int32_t openLocked(vmsgContext *ctx, lviFile *file) {
  const lviLib *lib = lviSlot(file->lib);
  const int64_t deadline = monotonicMilliseconds() + lib->lockWaitMs;
  const int access = lockedOpenFlags[file->openMode];
  for (;;) {
    bool created = false;
    struct stat opened {};
    int fd =
        openDataFile(file->fileName, access, file->openMode == LVI_MODE_CREATE, &created, &opened);
    if (fd < 0) {
      return reportOpenFailure(ctx, errno);
    }
    int32_t lockId = -1;
    int32_t status = takeLockOfFile(ctx, lib, opened, deadline, &lockId);
    struct stat named {};
    const bool stillTheFile =
        status == 0 && stat(file->fileName, &named) == 0 && sameIdentity(named, opened);
    if (stillTheFile) {
      // With the lock held, an in-place save that died part-way is undone before the read
      // (and before the create mode empties the file, so that no copy outlives it).
      kvxrt::datafile::lviRecoverRollbackOf(file->fileName);
      if (file->openMode == LVI_MODE_CREATE && ftruncate(fd, 0) != 0) {
        status = lviReport(ctx, LVI_ERR_NO_FILE);
      } else if ((file->stream = fdopen(fd, openModes[file->openMode])) == nullptr) {
        status = lviReport(ctx, LVI_ERR_NO_FILE);
      } else {
        file->lockHeld = 1;
        file->lockId = lockId;
        file->lockDevice = static_cast<uint64_t>(opened.st_dev);
        file->lockInode = static_cast<uint64_t>(opened.st_ino);
        rememberIdentity(file, opened);
        return 0;
      }
    }
    if (status == 0 || stillTheFile) {
      ptmReleaseNamedLock(lockId);
    }
    // A file this open made and that nobody used is taken back when the open fails (unless
    // it was made through a link, whose target is not this open's to remove).
    struct stat entry {};
    PtmSafeDir dir;
    if (created && status != 0 && ptmSafeResolveParent(file->fileName, &dir) == 0) {
      if (fstatat(dir.fd, dir.leaf, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
          sameIdentity(entry, opened) && entry.st_size == 0) {
        unlinkat(dir.fd, dir.leaf, 0);
      }
      ptmSafeDirClose(&dir);
    }
    close(fd);
    if (status != 0) {
      return status;
    }
    if (monotonicMilliseconds() >= deadline) {
      return lviReportText(ctx, LVI_ERR_LOCK,
                           "File can not be opened: it was replaced again and again while its "
                           "lock (LVI_OPEN_LOCK) was being taken");
    }
  }
}

// ---- Saving ----------------------------------------------------------------------------

// Writes the model to a new file beside the original, flushes it to disk and renames it over
// the original, so that a failure or a crash leaves the original whole. Where the new file
// could not stand for the original (another owner, group or permission bits, a second name,
// extended attributes), where no file can be made beside it, or where the rename is refused
// for that file, the file is rewritten in place instead (see rewriteInPlace). Either way the
// save writes only to the file the open read, or to one an honest program put in its place
// (see findTarget). A handle that holds the file's lock and stays open (keepOpen) keeps holding
// the lock of the file it wrote: before a rename it takes the new file's lock, and when it
// cannot (another file's lock of the same key, which is rare), it rewrites in place instead.
// On success the handle's stream is the file written (keepOpen) or closed.
int32_t saveToFile(vmsgContext *ctx, lviFile *file, uint32_t saveFlags, bool keepOpen) {
  // Refused before anything is touched.
  if (const int32_t status = lviCheckNothingDropped(ctx, file, saveFlags); status != 0) {
    return status;
  }
  if (const int32_t status = lviCheckWritable(ctx, file, saveFlags); status != 0) {
    return status;
  }
  SaveTarget target;
  if (const int32_t status = findTarget(ctx, file, &target); status != 0) {
    return status;
  }
  if (target.dir.fd >= 0) {
    // An in-place rewrite that died part-way is undone (or completed) first; one that is
    // running is waited for, as a lock is.
    if (target.fd >= 0 && kvxrt::datafile::lviRecoverRollback(
                              target.dir, target.info, LVI_LOCK_WAIT_MS) == RollbackFound::kBusy) {
      return reportWaitedOut(ctx, "The file was not written: another process was rewriting it "
                                  "in place");
    }
    removeLeftovers(target.dir, target.fd >= 0 ? target.info.st_uid : geteuid());
  }
  const bool lockFollows = keepOpen && file->lockHeld != 0;
  lviOutBuffer content{};
  kvxrt::ScopeExit freeContent([&content] { std::free(content.data); });
  bool haveContent = false;
  if (replaceableByRename(target)) {
    TempFile temp;
    if (temp.create(target.dir) && (target.fd < 0 || temp.takeIdentityOf(target.info))) {
      FILE *original = file->stream;
      file->stream = temp.stream();
      const int32_t status = lviWrite(ctx, file, saveFlags);
      file->stream = original;
      if (status != 0) {
        return lviReport(ctx, status);
      }
      if (!temp.flushToDisk()) {
        return lviReport(ctx, LVI_ERR_WRITE);
      }
      if (!renameStillAllowed(target)) {
        return refuseSave(ctx, "the file's name was given to a link, to another user's file or "
                               "to a file with more than one name while the save was writing");
      }
      struct stat written {};
      int32_t newLock = -1;
      const bool renameKeepsLock =
          !lockFollows || (fstat(temp.fd(), &written) == 0 && lockOfFileTaken(written, &newLock));
      FILE *stream = nullptr;
      if (renameKeepsLock || target.fd < 0) {
        if (temp.commit(target.dir, &stream)) {
          syncDirectoryOf(target.dir);
          rememberIdentity(file, fileno(stream));
          if (newLock >= 0) {
            moveLock(file, newLock, written);
          }
          if (original != nullptr) {
            std::fclose(original);
          }
          file->stream = nullptr;
          if (keepOpen) {
            file->stream = stream;
          } else {
            std::fclose(stream);
          }
          return 0;
        }
        const int error = errno;
        ptmReleaseNamedLock(newLock);
        if (target.fd < 0 || !renameRefusedForTheFile(error)) {
          return lviReport(ctx, LVI_ERR_WRITE);
        }
      }
      if (!temp.readBack(&content)) {
        return lviReport(ctx, LVI_ERR_WRITE);
      }
      haveContent = true;
    }
  }
  if (target.fd < 0) {
    return lviReport(ctx, LVI_ERR_NOT_AUTHORIZED); // nothing to rewrite, nothing can be made
  }
  if (!haveContent) {
    if (const int32_t status = lviWrite(ctx, file, saveFlags, &content); status != 0) {
      return lviReport(ctx, status);
    }
  }
  // A file put in the place of the locked one by a program that does not lock: its lock is
  // taken where it can be (one try); the rewrite goes on either way.
  int32_t newLock = -1;
  if (lockFollows && !lockGuards(file, target.info) && lockOfFileTaken(target.info, &newLock)) {
    moveLock(file, newLock, target.info);
  }
  // The old content goes to a rollback copy first, where one can be made.
  RollbackCopy copy;
  switch (copy.make(target.dir, target.info, content.data, content.size)) {
  case RollbackCopy::Made::kMade:
  case RollbackCopy::Made::kNone:
    break;
  case RollbackCopy::Made::kNoMemory:
    return lviReport(ctx, LVI_ERR_NO_MEMORY);
  case RollbackCopy::Made::kFailed:
    return lviReport(ctx, LVI_ERR_WRITE);
  }
  if (!rewriteInPlace(target.fd, content, copy)) {
    return lviReport(ctx, LVI_ERR_WRITE);
  }
  if (!sameFile(target.info, file)) {
    rememberIdentity(file, target.info);
  }
  if (!keepOpen && file->stream != nullptr) {
    const int closed = std::fclose(file->stream);
    file->stream = nullptr;
    if (closed != 0) {
      return lviReport(ctx, LVI_ERR_WRITE);
    }
  }
  return 0;
}

// Closes the file's stream, gives its lock back and releases the model.
void releaseFile(vmsgContext *ctx, lviFile *file) {
  if (file->stream != nullptr) {
    std::fclose(file->stream);
    file->stream = nullptr;
  }
  if (file->lockHeld != 0) {
    ptmReleaseNamedLock(file->lockId);
    file->lockHeld = 0;
  }
  lviFreeModel(ctx, file);
}

} // namespace

int32_t lviSetLockWait(int32_t lib, int32_t waitMs, int32_t noticeAfterMs,
                       lviLockWaitingRtn waiting, void *userData) {
  lviLib *entry = lviSlot(lib);
  if (entry == nullptr) {
    return LVI_ERR_BAD_LIB;
  }
  if (waitMs < 0 || noticeAfterMs < 0) {
    return LVI_ERR_PARAM;
  }
  entry->lockWaitMs = waitMs;
  entry->lockNoticeMs = noticeAfterMs;
  entry->lockWaiting = waiting;
  entry->lockWaitingData = userData;
  return 0;
}

extern "C" {

// ---- Files -----------------------------------------------------------------------------

int32_t lviOpenFile(int32_t lib, const char *fileName, uint32_t openMode, lviFile **file,
                    uint32_t openFlags, void *userData) {
  if (file == nullptr) {
    return LVI_ERR_PARAM;
  }
  *file = nullptr;
  lviLib *slot = lviSlot(lib);
  if (slot == nullptr) {
    return LVI_ERR_BAD_LIB;
  }
  vmsgContext *ctx = slot->msgContext;
  if (fileName == nullptr || openMode > LVI_MODE_CREATE ||
      longerThan(fileName, LVI_MAX_FILE_NAME)) {
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  lviFile *opened = nullptr;
  int32_t status = lviFileNew(ctx, lib, fileName, openMode, openFlags, userData, &opened);
  if (status != 0) {
    if (status == LVI_ERR_NO_MEMORY) {
      lviNoteLoadFailure(slot, 0, LVI_LOAD_NO_MEMORY, "", 0);
    }
    return status;
  }
  if (slot->ioMode != LVI_IO_CALLER) {
    // With the lock, the file is emptied by the create mode or read only once the lock is
    // held: a file emptied or read while another process rewrites it would be lost.
    if ((openFlags & LVI_OPEN_LOCK) != 0) {
      status = openLocked(ctx, opened);
      if (status != 0) {
        lviFreeModel(ctx, opened);
        return status;
      }
    } else {
      // As stdio's "r", "r+" and "w" open it, through the safe path resolver; the create mode
      // empties the file only once it has passed the resolver's checks.
      bool created = false;
      struct stat st {};
      // An in-place save that died part-way is undone first (and before the create mode
      // empties the file, so that no copy outlives it).
      kvxrt::datafile::lviRecoverRollbackOf(fileName);
      const int access = lockedOpenFlags[openMode] | (openMode == LVI_MODE_CREATE ? O_TRUNC : 0);
      const int fd = openDataFile(fileName, access, openMode == LVI_MODE_CREATE, &created, &st);
      if (fd < 0 || (opened->stream = fdopen(fd, openModes[openMode])) == nullptr) {
        const int error = errno;
        if (fd >= 0) {
          close(fd);
        }
        lviFreeModel(ctx, opened);
        return reportOpenFailure(ctx, error);
      }
      rememberIdentity(opened, st);
    }
    struct stat named {};
    opened->nameIsLink = lstat(fileName, &named) == 0 && S_ISLNK(named.st_mode) ? 1 : 0;
  }
  status = lviLoad(ctx, opened);
  if (status != 0) {
    releaseFile(ctx, opened);
    return lviReport(ctx, status);
  }
  *file = opened;
  return 0;
}

int32_t lviCloseFile(lviFile **file, uint32_t saveFlags, void *userData) {
  lviLib *lib = nullptr;
  int32_t status = checkFileRef(file, &lib);
  if (status != 0) {
    return status;
  }
  lviFile *f = *file;
  vmsgContext *ctx = lib->msgContext;
  if (lib->ioMode == LVI_IO_FILE) {
    if (f->openMode != LVI_MODE_READ) {
      f->userData = userData;
      if ((status = saveToFile(ctx, f, saveFlags, false)) != 0) {
        return status;
      }
    }
  } else {
    f->userData = userData;
    if ((status = lviWrite(ctx, f, saveFlags)) != 0) {
      return lviReport(ctx, status);
    }
  }
  releaseFile(ctx, f);
  *file = nullptr;
  return 0;
}

int32_t lviCloseFileNoSave(lviFile **file) {
  lviLib *lib = nullptr;
  const int32_t status = checkFileRef(file, &lib);
  if (status != 0) {
    return status;
  }
  releaseFile(lib->msgContext, *file);
  *file = nullptr;
  return 0;
}

int32_t lviSaveFile(lviFile **file, uint32_t saveFlags, void *userData) {
  lviLib *lib = nullptr;
  int32_t status = checkFileRef(file, &lib);
  if (status != 0) {
    return status;
  }
  lviFile *f = *file;
  vmsgContext *ctx = lib->msgContext;
  if (lib->ioMode == LVI_IO_FILE) {
    if ((status = refusedForReading(ctx, f)) != 0) {
      return status;
    }
    f->userData = userData;
    if ((status = saveToFile(ctx, f, saveFlags, true)) == 0) {
      f->findings = lviNoFindings(); // the file now holds what the store wrote
      lviForgetDropped(f);
    }
    return status;
  }
  f->userData = userData;
  if ((status = lviWrite(ctx, f, saveFlags)) != 0) {
    return lviReport(ctx, status);
  }
  return 0;
}

} // extern "C"
