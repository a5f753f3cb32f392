// File operations of the data-file store: open, close and save, and the safe save that
// writes a model back to its file.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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

#include "base/safe_open.h"
#include "datafile/operations.h"
#include "datafile/records.h"
#include "kvxrt/base/lock.h"

using kvxrt::datafile::checkFile;
using kvxrt::datafile::longerThan;
using kvxrt::datafile::refusedForReading;

namespace {

constexpr const char *openModes[] = {"r", "r+", "w"};

// Tries at the file's lock for LVI_OPEN_LOCK, 1 millisecond apart.
constexpr int32_t lviLockAttempts = LVI_LOCK_WAIT_MS;

// Resolves the handle that *file holds; 11 for a null file argument (not reported).
int32_t checkFileRef(lviFile *const *file, lviLib **lib) {
  return file == nullptr ? LVI_ERR_PARAM : checkFile(*file, lib);
}

// ---- Saving to the file ----------------------------------------------------------------

// Temporary files of a save are named ".<name>.<process id>.XXXXXX" beside the file they
// replace, so that a later save can tell the leftovers of a process that died during a save
// from the file of a save still running.

// A temporary file in the directory of the target that is removed unless it was committed.
class TempFile {
public:
  TempFile() = default;
  ~TempFile() {
    if (stream_ != nullptr) {
      std::fclose(stream_);
    }
    if (!committed_ && path_[0] != '\0') {
      unlink(path_);
    }
  }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;

  // Creates the file next to target. False when no file can be made there.
  bool create(const char *target) {
    const char *slash = std::strrchr(target, '/');
    const size_t dirLength = slash != nullptr ? static_cast<size_t>(slash - target) + 1 : 0;
    const char *base = target + dirLength;
    char pid[24];
    std::snprintf(pid, sizeof pid, ".%ld.XXXXXX", static_cast<long>(getpid()));
    if (dirLength + 1 + std::strlen(base) + std::strlen(pid) >= sizeof path_) {
      return false;
    }
    std::memcpy(path_, target, dirLength);
    path_[dirLength] = '\0';
    std::strcat(path_, ".");
    std::strcat(path_, base);
    std::strcat(path_, pid);
    const int fd = mkstemp(path_);
    if (fd < 0) {
      path_[0] = '\0';
      return false;
    }
    stream_ = fdopen(fd, "w");
    if (stream_ == nullptr) {
      close(fd);
      return false;
    }
    return true;
  }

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
    return std::fflush(stream_) == 0 && std::ferror(stream_) == 0 && fsync(fileno(stream_)) == 0;
  }

  // Renames the file over target and hands its stream to the caller; false with errno when
  // the rename failed.
  bool commit(const char *target, FILE **stream) {
    if (std::rename(path_, target) != 0) {
      return false;
    }
    committed_ = true;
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
    for (out->size = 0; out->size < size;) {
      const ssize_t got =
          pread(fd, out->data + out->size, size - out->size, static_cast<off_t>(out->size));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        return false;
      }
      out->size += static_cast<size_t>(got);
    }
    return true;
  }

private:
  char path_[PATH_MAX + 32] = {};
  FILE *stream_ = nullptr;
  bool committed_ = false;
};

// Makes a finished rename durable; failures only weaken durability, not the result.
void syncDirectoryOf(const char *target) {
  char dir[PATH_MAX];
  const char *slash = std::strrchr(target, '/');
  if (slash == nullptr) {
    std::strcpy(dir, ".");
  } else {
    const auto length = static_cast<size_t>(slash - target);
    std::memcpy(dir, target, length == 0 ? 1 : length);
    dir[length == 0 ? 1 : length] = '\0';
  }
  const int fd = open(dir, O_RDONLY);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// Whether name is a temporary file of an earlier save of base: "." base "." pid ".XXXXXX".
// Stores the process id.
bool leftoverOf(const char *name, const char *base, size_t baseLength, long *pid) {
  if (name[0] != '.' || std::strncmp(name + 1, base, baseLength) != 0 ||
      name[1 + baseLength] != '.') {
    return false;
  }
  const char *p = name + 2 + baseLength;
  long value = 0;
  size_t digits = 0;
  for (; *p >= '0' && *p <= '9' && digits < 10; ++p, ++digits) {
    value = value * 10 + (*p - '0');
  }
  if (digits == 0 || *p != '.' || std::strlen(p + 1) != 6) {
    return false;
  }
  *pid = value;
  return value > 0 && value <= INT_MAX;
}

// Removes the temporary files that earlier saves of target left behind when their process
// ended during the save (killed, or stopped by a size limit). A file whose process still runs
// is never touched, nor one that belongs neither to this user nor to the target's owner.
void removeLeftovers(const char *target, uid_t owner) {
  char dir[PATH_MAX];
  const char *slash = std::strrchr(target, '/');
  const char *base = slash != nullptr ? slash + 1 : target;
  if (slash == nullptr) {
    std::strcpy(dir, ".");
  } else {
    const auto length = static_cast<size_t>(slash - target);
    std::memcpy(dir, target, length == 0 ? 1 : length);
    dir[length == 0 ? 1 : length] = '\0';
  }
  DIR *entries = opendir(dir);
  if (entries == nullptr) {
    return;
  }
  const size_t baseLength = std::strlen(base);
  const long self = static_cast<long>(getpid());
  while (const struct dirent *entry = readdir(entries)) {
    long pid = 0;
    if (!leftoverOf(entry->d_name, base, baseLength, &pid) || pid == self ||
        kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
      continue;
    }
    struct stat st {};
    if (fstatat(dirfd(entries), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == owner)) {
      unlinkat(dirfd(entries), entry->d_name, 0);
    }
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
// name leads nowhere); renameTo is the path a new file is renamed over (empty when the name's
// link cannot be resolved).
struct SaveTarget {
  int fd = -1;
  struct stat info {};
  char renameTo[PATH_MAX] = {};

  SaveTarget() = default;
  ~SaveTarget() {
    if (fd >= 0) {
      close(fd);
    }
  }
  SaveTarget(const SaveTarget &) = delete;
  SaveTarget &operator=(const SaveTarget &) = delete;
};

bool sameFile(const struct stat &st, const lviFile *file) {
  return file->haveIdentity == 0 || (static_cast<uint64_t>(st.st_dev) == file->device &&
                                     static_cast<uint64_t>(st.st_ino) == file->inode);
}

// Finds where the save goes, making sure that it goes only to the file the open read: the
// name must still lead to that file, through links that the rule for shared sticky
// directories lets this process follow, and the caller must be allowed to write it. A name
// that leads nowhere any more gets a new file. 0, or 3 (reported).
int32_t findTarget(vmsgContext *ctx, const lviFile *file, SaveTarget *target) {
  struct stat named {};
  if (!ptmPathLinksAllowed(file->fileName)) {
    return lviReport(ctx, LVI_ERR_NOT_AUTHORIZED);
  }
  if (lstat(file->fileName, &named) != 0) {
    if (errno != ENOENT) {
      return lviReport(ctx, LVI_ERR_NOT_AUTHORIZED);
    }
    std::strcpy(target->renameTo, file->fileName);
    return 0;
  }
  target->fd = ptmOpenNoHostileLink(file->fileName, O_WRONLY, 0);
  if (target->fd < 0 || fstat(target->fd, &target->info) != 0 || !sameFile(target->info, file)) {
    return lviReport(ctx, LVI_ERR_NOT_AUTHORIZED);
  }
  // A link stays a link: the new file is renamed over the file it leads to.
  if (!S_ISLNK(named.st_mode)) {
    std::strcpy(target->renameTo, file->fileName);
  } else if (realpath(file->fileName, target->renameTo) == nullptr) {
    target->renameTo[0] = '\0';
  }
  return 0;
}

// Whether renameTo still names the file found by findTarget (or still nothing), right before
// a new file is renamed over it.
bool targetUnchanged(const SaveTarget &target) {
  struct stat now {};
  if (lstat(target.renameTo, &now) != 0) {
    return errno == ENOENT && target.fd < 0;
  }
  return target.fd >= 0 && S_ISREG(now.st_mode) && now.st_dev == target.info.st_dev &&
         now.st_ino == target.info.st_ino;
}

// Whether a new file renamed over the target can stand for it: a second name of the file
// would keep the old content, and extended attributes would be lost.
bool replaceableByRename(const SaveTarget &target) {
  return target.renameTo[0] != '\0' &&
         (target.fd < 0 || (target.info.st_nlink == 1 && !hasExtendedAttributes(target.fd)));
}

// Rename failures after which the file can still be rewritten where it stands: a file
// mounted over another, a name on another file system, a sticky directory.
bool renameRefusedForTheFile(int error) {
  return error == EBUSY || error == EXDEV || error == EPERM || error == EACCES || error == EROFS;
}

bool writeAll(int fd, const char *data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t written = pwrite(fd, data, size, offset);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
    offset += written;
  }
  return true;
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
  return writeAll(fd, data + oldSize, size - static_cast<size_t>(oldSize), oldSize);
}

// Rewrites the file behind fd with the new content: its space is reserved first, so that a
// full file system or a size limit fails before any byte of the old content changed (the file
// is then cut back to its old length); then the content is written over the old one from the
// start, the file cut to its new length and flushed to disk. False on any failure.
bool rewriteInPlace(int fd, const lviOutBuffer &content) {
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
  return writeAll(fd, content.data, content.size, 0) &&
         (size >= oldSize || ftruncate(fd, size) == 0) && fsync(fd) == 0;
}

struct OutBufferHold {
  lviOutBuffer buffer{};
  ~OutBufferHold() { std::free(buffer.data); }
};

// Records the file a save wrote as the one the next save must find under the name.
void rememberIdentity(lviFile *file, int fd) {
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0) {
    file->haveIdentity = 1;
    file->device = static_cast<uint64_t>(st.st_dev);
    file->inode = static_cast<uint64_t>(st.st_ino);
  }
}

// Writes the model to a new file beside the original, flushes it to disk and renames it over
// the original, so that a failure or a crash leaves the original whole. Where the new file
// could not stand for the original (another owner, group or permission bits, a second name,
// extended attributes), where no file can be made beside it, or where the rename is refused
// for that file, the file is rewritten in place instead (see rewriteInPlace). Either way the
// save writes only to the file the open read (see findTarget).
// On success the handle's stream is the file written (keepOpen) or closed.
int32_t saveToFile(vmsgContext *ctx, lviFile *file, uint32_t saveFlags, bool keepOpen) {
  // Refused before anything is touched.
  if (const int32_t status = lviCheckWritable(ctx, file, saveFlags); status != 0) {
    return status;
  }
  SaveTarget target;
  if (const int32_t status = findTarget(ctx, file, &target); status != 0) {
    return status;
  }
  if (target.renameTo[0] != '\0') {
    removeLeftovers(target.renameTo, target.fd >= 0 ? target.info.st_uid : geteuid());
  }
  OutBufferHold content;
  bool haveContent = false;
  if (replaceableByRename(target)) {
    TempFile temp;
    if (temp.create(target.renameTo) && (target.fd < 0 || temp.takeIdentityOf(target.info))) {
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
      if (!targetUnchanged(target)) {
        return lviReport(ctx, LVI_ERR_NOT_AUTHORIZED);
      }
      FILE *written = nullptr;
      if (temp.commit(target.renameTo, &written)) {
        syncDirectoryOf(target.renameTo);
        rememberIdentity(file, fileno(written));
        if (original != nullptr) {
          std::fclose(original);
        }
        file->stream = nullptr;
        if (keepOpen) {
          file->stream = written;
        } else {
          std::fclose(written);
        }
        return 0;
      }
      if (target.fd < 0 || !renameRefusedForTheFile(errno)) {
        return lviReport(ctx, LVI_ERR_WRITE);
      }
      if (!temp.readBack(&content.buffer)) {
        return lviReport(ctx, LVI_ERR_WRITE);
      }
      haveContent = true;
    }
  }
  if (target.fd < 0) {
    return lviReport(ctx, LVI_ERR_NOT_AUTHORIZED); // nothing to rewrite, nothing can be made
  }
  if (!haveContent) {
    if (const int32_t status = lviWrite(ctx, file, saveFlags, &content.buffer); status != 0) {
      return lviReport(ctx, status);
    }
  }
  if (!rewriteInPlace(target.fd, content.buffer)) {
    return lviReport(ctx, LVI_ERR_WRITE);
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
    return status;
  }
  if (slot->ioMode != LVI_IO_CALLER) {
    // The lock comes first: a file emptied by the create mode or read while another process
    // rewrites it would be lost.
    if ((openFlags & LVI_OPEN_LOCK) != 0) {
      int32_t lockId = -1;
      const int locked = ptmLockFile(&lockId, fileName, lviLockAttempts);
      if (locked != 0) {
        lviFreeModel(ctx, opened);
        return lviReport(ctx, locked == -2 ? LVI_ERR_NO_FILE : LVI_ERR_LOCK);
      }
      opened->lockHeld = 1;
      opened->lockId = lockId;
    }
    opened->stream = std::fopen(fileName, openModes[openMode]);
    if (opened->stream == nullptr) {
      releaseFile(ctx, opened);
      return lviReport(ctx, LVI_ERR_NO_FILE);
    }
    rememberIdentity(opened, fileno(opened->stream));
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
    return saveToFile(ctx, f, saveFlags, true);
  }
  f->userData = userData;
  if ((status = lviWrite(ctx, f, saveFlags)) != 0) {
    return lviReport(ctx, status);
  }
  return 0;
}

} // extern "C"
