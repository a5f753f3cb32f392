// SPDX-License-Identifier: MIT
// The rollback copy of a data file rewritten in place (see rollback.h).
#include "datafile/rollback.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/wrapper.h"
#include "kvxrt/base/lock.h"
#include "kvxrt/base/md5.h"

namespace kvxrt::datafile {

namespace {

constexpr char kCopyPrefix[] = ".kvxrt-rollback-";

// The copy starts with one line of marks, of fixed length: the file's inode number, the size
// and MD5 digest of the old content that follows the line, and those of the new content.
// "KVXRT-ROLLBACK 1 " ino(16 hex) ' ' oldSize(16 hex) ' ' oldMd5(32 hex) ' ' newSize(16 hex)
// ' ' newMd5(32 hex) '\n'.
constexpr char kMarksFormat[] = "KVXRT-ROLLBACK 1 %016llx %016llx %s %016llx %s\n";
constexpr size_t kDigestText = 2 * PTM_MD5_DIGEST_SIZE;
constexpr size_t kMarksLength = 17 + 16 + 1 + 16 + 1 + kDigestText + 1 + 16 + 1 + kDigestText + 1;

// Tries at making a copy whose name a look for left copies took meanwhile.
constexpr int kCreateTries = 8;

struct Marks {
  unsigned long long inode = 0;
  unsigned long long oldSize = 0;
  char oldDigest[kDigestText + 1] = {};
  unsigned long long newSize = 0;
  char newDigest[kDigestText + 1] = {};
};

void digestText(const void *data, size_t size, char (&out)[kDigestText + 1]) {
  uint8_t digest[PTM_MD5_DIGEST_SIZE];
  ptmMd5(data, size, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < PTM_MD5_DIGEST_SIZE; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  out[kDigestText] = '\0';
}

bool writeMarks(const Marks &marks, char (&out)[kMarksLength + 1]) {
  return std::snprintf(out, sizeof out, kMarksFormat, marks.inode, marks.oldSize, marks.oldDigest,
                       marks.newSize, marks.newDigest) == static_cast<int>(kMarksLength);
}

// Reads the marks at the start of text; false unless they are exactly as writeMarks writes them.
bool readMarks(const char *text, size_t size, Marks *marks) {
  if (size < kMarksLength) {
    return false;
  }
  char line[kMarksLength + 1];
  std::memcpy(line, text, kMarksLength);
  line[kMarksLength] = '\0';
  if (std::sscanf(line, "KVXRT-ROLLBACK 1 %16llx %16llx %32s %16llx %32s", &marks->inode,
                  &marks->oldSize, marks->oldDigest, &marks->newSize, marks->newDigest) != 5) {
    return false;
  }
  char again[kMarksLength + 1];
  return writeMarks(*marks, again) && std::memcmp(again, line, kMarksLength) == 0;
}

bool copyName(const struct stat &file, char (&out)[kPtmSafeNameMax + 1]) {
  const int length = std::snprintf(out, sizeof out, "%s%llx", kCopyPrefix,
                                   static_cast<unsigned long long>(file.st_ino));
  return length > 0 && static_cast<size_t>(length) < sizeof out;
}

bool sameIdentity(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name in directory still leads to the file behind fd.
bool nameLeadsTo(int directory, const char *name, int fd) {
  struct stat named {};
  struct stat held {};
  return fstat(fd, &held) == 0 && fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         sameIdentity(named, held);
}

// A buffer of size bytes (ptmMalloc; free it); null without memory, or for a size that no
// buffer of the store holds.
char *newBuffer(size_t size) {
  return size >= UINT32_MAX ? nullptr
                            : static_cast<char *>(ptmMalloc(static_cast<uint32_t>(size + 1)));
}

// Reads size bytes from the start of fd into a new buffer (free it). Null when it cannot.
char *readWhole(int fd, size_t size) {
  char *data = newBuffer(size);
  if (data != nullptr && !kvxrt::readAllAt(fd, data, size, 0)) {
    std::free(data);
    return nullptr;
  }
  return data;
}

// Whether the file behind fd holds exactly size bytes of the digest given.
bool holds(int fd, unsigned long long size, const char (&digest)[kDigestText + 1]) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || static_cast<unsigned long long>(st.st_size) != size) {
    return false;
  }
  char *content = readWhole(fd, static_cast<size_t>(size));
  if (content == nullptr) {
    return false;
  }
  char found[kDigestText + 1];
  digestText(content, static_cast<size_t>(size), found);
  std::free(content);
  return std::strcmp(found, digest) == 0;
}

// Writes size bytes of old content over the file behind fd, cuts it there and flushes it.
bool putBack(int fd, const char *old, size_t size) {
  return kvxrt::writeAllAt(fd, old, size, 0) && ftruncate(fd, static_cast<off_t>(size)) == 0 &&
         kvxrt::flushToDisk(fd);
}

// Takes the copy's flock, waiting for its maker up to waitMs; false when the maker held it
// all along (or the file system refuses flocks, where a maker makes no copy).
bool takeCopy(int fd, int32_t waitMs) {
  for (int32_t waited = 0;; ++waited) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return true;
    }
    if (errno != EWOULDBLOCK || waited >= waitMs) {
      return false;
    }
    kvxrt::sleepFully(1000000);
  }
}

// Applies a copy that its maker left (its flock held here, its text in copy): restores the
// old content unless the file holds the new one, then removes the copy. False when the file
// cannot be written or the old content cannot be put back: the copy stays.
bool apply(const PtmSafeDir &dir, const struct stat &file, const char *name, const char *copy,
           size_t copySize) {
  Marks marks;
  bool whole = readMarks(copy, copySize, &marks) &&
               marks.inode == static_cast<unsigned long long>(file.st_ino) &&
               marks.oldSize == copySize - kMarksLength;
  if (whole) {
    char found[kDigestText + 1];
    digestText(copy + kMarksLength, copySize - kMarksLength, found);
    whole = std::strcmp(found, marks.oldDigest) == 0;
  }
  if (!whole) {
    // Its maker died before the copy was complete and flushed, so before the file was touched.
    unlinkat(dir.fd, name, 0);
    return true;
  }
  struct stat opened {};
  int fd = ptmSafeOpenIn(&dir, O_RDWR, 0, 0, &opened);
  bool readable = fd >= 0;
  if (fd < 0 && errno == EACCES) {
    fd = ptmSafeOpenIn(&dir, O_WRONLY, 0, 0, &opened);
  }
  if (fd < 0) {
    return false;
  }
  bool done = sameIdentity(opened, file);
  if (done && !(readable && holds(fd, marks.newSize, marks.newDigest))) {
    done = putBack(fd, copy + kMarksLength, static_cast<size_t>(marks.oldSize));
  }
  close(fd);
  if (done) {
    unlinkat(dir.fd, name, 0);
  }
  return done;
}

} // namespace

RollbackFound lviRecoverRollback(const PtmSafeDir &dir, const struct stat &file, int32_t waitMs) {
  char name[kPtmSafeNameMax + 1];
  struct stat named {};
  if (dir.fd < 0 || !copyName(file, name) ||
      fstatat(dir.fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return RollbackFound::kNone;
  }
  // Planted by another user, or not a file: never applied.
  if (!S_ISREG(named.st_mode) || (named.st_uid != geteuid() && named.st_uid != file.st_uid)) {
    return RollbackFound::kKept;
  }
  struct stat held {};
  const int fd = ptmSafeOpenAt(&dir, name, O_RDONLY, 0, 0, &held);
  if (fd < 0) {
    return errno == ENOENT ? RollbackFound::kNone : RollbackFound::kKept;
  }
  RollbackFound found = RollbackFound::kKept;
  if (!sameIdentity(held, named)) {
    found = RollbackFound::kKept; // reached through a link, or swapped meanwhile
  } else if (!takeCopy(fd, waitMs)) {
    found = errno == EWOULDBLOCK ? RollbackFound::kBusy : RollbackFound::kKept;
  } else if (!nameLeadsTo(dir.fd, name, fd)) {
    found = RollbackFound::kNone; // its maker finished and removed it meanwhile
  } else if (fstat(fd, &held) == 0 && held.st_size >= 0) {
    const auto size = static_cast<size_t>(held.st_size);
    char *copy = readWhole(fd, size);
    if (copy != nullptr && apply(dir, file, name, copy, size)) {
      found = RollbackFound::kRecovered;
    }
    std::free(copy);
  }
  close(fd);
  return found;
}

void lviRecoverRollbackOf(const char *name) {
  PtmSafeDir dir;
  if (ptmSafeResolveParent(name, &dir) != 0) {
    return;
  }
  struct stat named {};
  if (fstatat(dir.fd, dir.leaf, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(named.st_mode)) {
    // A save writes where the link leads, and keeps its copy there.
    char resolved[PATH_MAX];
    ptmSafeDirClose(&dir);
    if (realpath(name, resolved) == nullptr || ptmSafeResolveParent(resolved, &dir) != 0 ||
        fstatat(dir.fd, dir.leaf, &named, AT_SYMLINK_NOFOLLOW) != 0) {
      ptmSafeDirClose(&dir);
      return;
    }
  }
  if (S_ISREG(named.st_mode)) {
    lviRecoverRollback(dir, named, 0);
  }
  ptmSafeDirClose(&dir);
}

RollbackCopy::~RollbackCopy() {
  if (fd_ >= 0) {
    if (!overwriting_) {
      remove();
    } else {
      close(fd_); // left for the next opener, whose look finds its maker gone
    }
  }
  std::free(old_);
}

RollbackCopy::Made RollbackCopy::make(const PtmSafeDir &dir, const struct stat &file,
                                      const char *newContent, size_t newSize) {
  char name[kPtmSafeNameMax + 1];
  if (dir.fd < 0 || !copyName(file, name)) {
    return Made::kNone;
  }
  // The old content, read through its own descriptor: the save's may be for writing only.
  struct stat opened {};
  const int reader = ptmSafeOpenIn(&dir, O_RDONLY, 0, 0, &opened);
  if (reader < 0) {
    return Made::kNone;
  }
  if (!sameIdentity(opened, file) || opened.st_size < 0) {
    close(reader);
    return Made::kNone;
  }
  oldSize_ = static_cast<size_t>(opened.st_size);
  old_ = newBuffer(oldSize_);
  const bool read = old_ != nullptr && kvxrt::readAllAt(reader, old_, oldSize_, 0);
  close(reader);
  if (!read) {
    if (old_ != nullptr) {
      return Made::kFailed;
    }
    return oldSize_ < UINT32_MAX ? Made::kNoMemory : Made::kNone;
  }
  Marks marks;
  marks.inode = static_cast<unsigned long long>(file.st_ino);
  marks.oldSize = oldSize_;
  marks.newSize = newSize;
  digestText(old_, oldSize_, marks.oldDigest);
  digestText(newContent, newSize, marks.newDigest);
  char line[kMarksLength + 1];
  if (!writeMarks(marks, line)) {
    return Made::kNone;
  }

  for (int attempt = 0; attempt < kCreateTries; ++attempt) {
    struct stat made {};
    const int fd = ptmSafeOpenAt(&dir, name, O_RDWR | O_CREAT | O_EXCL, 0600, 0, &made);
    if (fd < 0 && errno == EEXIST) {
      continue; // a look for left copies that is about to remove one, or a copy not applied
    }
    if (fd < 0) {
      // A full disk fails the save; a place where no copy can be made leaves it as before.
      return errno == ENOSPC || errno == EDQUOT || errno == EIO ? Made::kFailed : Made::kNone;
    }
    // A look for left copies may have taken the new, empty copy for one whose maker died
    // before finishing it: it then holds the flock, or has removed the name already.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const bool taken = errno == EWOULDBLOCK;
      if (!taken) {
        unlinkat(dir.fd, name, 0); // no flock here: nobody could tell this save alive
      }
      close(fd);
      if (taken) {
        continue;
      }
      return Made::kNone;
    }
    if (!nameLeadsTo(dir.fd, name, fd)) {
      close(fd);
      continue;
    }
    directory_ = dir.fd;
    fd_ = fd;
    std::memcpy(name_, name, sizeof name_);
    if (!kvxrt::writeAll(fd, line, kMarksLength) || !kvxrt::writeAll(fd, old_, oldSize_) ||
        !kvxrt::flushToDisk(fd) || !kvxrt::syncDirectory(directory_)) {
      remove();
      return Made::kFailed;
    }
    return Made::kMade;
  }
  return Made::kNone;
}

void RollbackCopy::remove() {
  if (fd_ < 0) {
    return;
  }
  // Removed while its flock is held, and only where the name still leads to it.
  if (nameLeadsTo(directory_, name_, fd_)) {
    unlinkat(directory_, name_, 0);
  }
  close(fd_);
  fd_ = -1;
}

void RollbackCopy::finish() {
  remove();
}

void RollbackCopy::rollBack(int fd) {
  if (fd_ >= 0 && putBack(fd, old_, oldSize_)) {
    remove();
  }
}

} // namespace kvxrt::datafile
