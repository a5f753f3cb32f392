// SPDX-License-Identifier: MIT
// The safe path resolver: walks a path one component at a time from a directory descriptor.
#include "base/safe_open.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "base/features.h"
#include "base/wrapper.h"
#include "kvxrt/base/util.h"

namespace {

constexpr size_t kMaxPath = 4096;
constexpr int kMaxLinks = 40;

#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

// Directories on the way are opened for lookups only where the system can: then one that may
// be searched but not read is no obstacle, as for open() itself.
#if KVXRT_HAVE_O_PATH
constexpr int kLookupOnly = O_PATH;
#elif defined(O_SEARCH)
constexpr int kLookupOnly = O_SEARCH;
#else
constexpr int kLookupOnly = O_RDONLY;
#endif
constexpr int kDirectoryFlags = kLookupOnly | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

bool isLinkError(int error) {
  // O_NOFOLLOW on a link gives ELOOP on Linux and macOS, EMLINK on the BSDs; with O_PATH and
  // O_DIRECTORY Linux opens the link itself and then finds it is no directory.
  return error == ELOOP || error == EMLINK || error == ENOTDIR;
}

bool trusted(uid_t uid) {
  return uid == 0 || uid == geteuid();
}

// From an object of an untrusted user the walk may go on only to that user's objects.
bool unsafeTransition(uid_t from, uid_t to) {
  return !trusted(from) && to != from;
}

int fail(int fd, int error) {
  if (fd >= 0) {
    close(fd);
  }
  errno = error;
  return -1;
}

// Whether someone other than this process's user and root may have put a name into the
// directory dir: group or others may write it, or it belongs to another user.
bool othersMayName(const struct stat &dir) {
  return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !trusted(dir.st_uid);
}

// Whether another user's file in dir is refused: in a sticky directory that user may have put
// it there and only that user can take it away; in one that anyone may write without the
// sticky bit anyone can replace it, which is no better.
bool onlyOwnFiles(const struct stat &dir) {
  return (dir.st_mode & (S_ISVTX | S_IWOTH)) != 0;
}

// Where the walk stands: a directory, its fstat, and the owner of what it came through last.
struct Position {
  int fd = -1;
  bool owned = true; // false while fd is the caller's
  struct stat info {};
  uid_t from = 0;

  Position() = default;
  Position(const Position &) = delete;
  Position &operator=(const Position &) = delete;
  ~Position() {
    if (owned && fd >= 0) {
      close(fd);
    }
  }
  // Hands the descriptor over to the caller.
  int release() {
    int kept = fd;
    fd = -1;
    return kept;
  }
};

// The path still to walk, in a buffer of its own: a link's target is put in front of it.
struct Remaining {
  char text[kMaxPath];
  size_t start = 0;
  size_t length = 0;
};

bool setRemaining(Remaining &rest, const char *path) {
  size_t length = strnlen(path, kMaxPath);
  if (length >= kMaxPath) {
    return false;
  }
  std::memcpy(rest.text, path, length);
  rest.text[length] = '\0';
  rest.start = 0;
  rest.length = length;
  return true;
}

// Puts target (length bytes) in front of what remains after the current component, with a
// slash between them when something remains.
bool prependTarget(Remaining &rest, const char *target, size_t length) {
  const size_t tail = rest.length - rest.start;
  const size_t total = length + (tail > 0 ? 1 : 0) + tail;
  if (total >= kMaxPath) {
    return false;
  }
  char joined[kMaxPath];
  std::memcpy(joined, target, length);
  size_t at = length;
  if (tail > 0) {
    joined[at++] = '/';
    std::memcpy(joined + at, rest.text + rest.start, tail);
    at += tail;
  }
  std::memcpy(rest.text, joined, at);
  rest.text[at] = '\0';
  rest.start = 0;
  rest.length = at;
  return true;
}

// Takes the next component into name; false when none is left. last is set when nothing but
// slashes follows it, trailingSlash when those slashes are there; tooLong for a component
// longer than a name can be (name is then not set).
bool nextComponent(Remaining &rest, char (&name)[kPtmSafeNameMax + 1], bool &last,
                   bool &trailingSlash, bool &tooLong) {
  tooLong = false;
  while (rest.start < rest.length && rest.text[rest.start] == '/') {
    ++rest.start;
  }
  if (rest.start == rest.length) {
    return false;
  }
  size_t end = rest.start;
  while (end < rest.length && rest.text[end] != '/') {
    ++end;
  }
  const size_t size = end - rest.start;
  if (size > kPtmSafeNameMax) {
    tooLong = true;
    return true;
  }
  std::memcpy(name, rest.text + rest.start, size);
  name[size] = '\0';
  rest.start = end;
  size_t after = end;
  while (after < rest.length && rest.text[after] == '/') {
    ++after;
  }
  last = after == rest.length;
  trailingSlash = last && end < rest.length;
  return true;
}

int openStart(const char *path, Position &at) {
  at.fd = open(path[0] == '/' ? "/" : ".", kDirectoryFlags);
  if (at.fd < 0 || fstat(at.fd, &at.info) != 0) {
    return -1;
  }
  at.from = at.info.st_uid;
  return 0;
}

void moveTo(Position &at, int fd, const struct stat &info) {
  if (at.owned) {
    close(at.fd);
  }
  at.owned = true;
  at.fd = fd;
  at.info = info;
  at.from = info.st_uid;
}

// Follows the link name (lstat'ed as link) in the current directory where the rules allow it:
// its target goes in front of what remains, and an absolute target moves the walk to "/".
int followLink(Position &at, const char *name, const struct stat &link, Remaining &rest,
               int &links) {
  if (++links > kMaxLinks) {
    errno = ELOOP;
    return -1;
  }
  const uid_t owner = link.st_uid;
  if (!(trusted(owner) || owner == at.info.st_uid) || unsafeTransition(at.from, owner)) {
    errno = ELOOP;
    return -1;
  }
  // A second name of a link needs no say of the link's owner where hard links are not
  // protected: where another user may have made this name, the owner of the link tells
  // nothing about who pointed this path at its target.
  if (link.st_nlink > 1 && othersMayName(at.info)) {
    errno = ELOOP;
    return -1;
  }
  char target[kMaxPath];
  ssize_t length = readlinkat(at.fd, name, target, sizeof target);
  if (length < 0) {
    return -1;
  }
  if (length == 0 || static_cast<size_t>(length) >= sizeof target ||
      !prependTarget(rest, target, static_cast<size_t>(length))) {
    errno = length == 0 ? ENOENT : ENAMETOOLONG;
    return -1;
  }
  if (target[0] == '/') {
    if (unsafeTransition(owner, 0)) {
      errno = ELOOP;
      return -1;
    }
    int root = open("/", kDirectoryFlags);
    struct stat info {};
    if (root < 0 || fstat(root, &info) != 0) {
      return fail(root, errno);
    }
    moveTo(at, root, info);
  } else {
    at.from = owner;
  }
  return 0;
}

// One step into the directory name; a link there is followed instead.
int enterDirectory(Position &at, const char *name, Remaining &rest, int &links) {
  if (std::strcmp(name, ".") == 0) {
    return 0;
  }
  int fd = openat(at.fd, name, kDirectoryFlags);
  if (fd < 0) {
    const int error = errno;
    struct stat link {};
    if (isLinkError(error) && fstatat(at.fd, name, &link, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(link.st_mode)) {
      return followLink(at, name, link, rest, links);
    }
    errno = error;
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    return fail(fd, errno);
  }
  if (!S_ISDIR(info.st_mode)) {
    return fail(fd, ENOTDIR);
  }
  // ".." out of "/" stays at "/", as the kernel does; the transition rule holds for it too.
  if (unsafeTransition(at.from, info.st_uid)) {
    return fail(fd, EPERM);
  }
  moveTo(at, fd, info);
  return 0;
}

// Walks rest from at up to its last component, which is left in leaf.
int walkToParent(Position &at, Remaining &rest, int &links, char (&leaf)[kPtmSafeNameMax + 1]) {
  for (;;) {
    bool last = false;
    bool trailingSlash = false;
    bool tooLong = false;
    if (!nextComponent(rest, leaf, last, trailingSlash, tooLong)) {
      errno = EINVAL; // the path names a directory
      return -1;
    }
    if (tooLong) {
      errno = ENAMETOOLONG;
      return -1;
    }
    if (last) {
      if (trailingSlash || std::strcmp(leaf, ".") == 0 || std::strcmp(leaf, "..") == 0) {
        errno = EINVAL;
        return -1;
      }
      return 0;
    }
    if (enterDirectory(at, leaf, rest, links) != 0) {
      return -1;
    }
  }
}

// The checks on the object opened at the last component.
int checkOpened(int fd, const Position &at, const struct stat &object, unsigned options,
                bool viaLink) {
  if (unsafeTransition(at.from, object.st_uid)) {
    return EPERM;
  }
  const bool device = S_ISCHR(object.st_mode) && (options & kPtmSafeCharDevice) != 0 && !viaLink;
  if (!S_ISREG(object.st_mode) && !device) {
    return EINVAL;
  }
  const struct stat &directory = at.info;
  if (onlyOwnFiles(directory) && object.st_uid != geteuid() && object.st_uid != directory.st_uid) {
    return EPERM;
  }
  if (S_ISREG(object.st_mode) && object.st_nlink > 1 &&
      (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return EMLINK;
  }
  if (device) {
    int status = fcntl(fd, F_GETFL);
    if (status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
      return errno;
    }
  }
  return 0;
}

// Opens the last component name in at; a link there is followed and the walk goes on.
int openLast(Position &at, Remaining &rest, int &links, char (&name)[kPtmSafeNameMax + 1],
             int flags, mode_t mode, unsigned options, struct stat *info) {
  const bool create = (flags & O_CREAT) != 0;
  const bool exclusive = create && (flags & O_EXCL) != 0;
  const bool truncate = (flags & O_TRUNC) != 0;
  const int base =
      (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  bool viaLink = false;
  // A name that vanishes or appears between two tries is tried again a few times; past that
  // somebody is playing with it and the open fails.
  for (int round = 0; round < 8; ++round) {
    int fd = -1;
    if (!exclusive) {
      fd = openat(at.fd, name, base);
    }
    if (fd < 0 && (exclusive || errno == ENOENT) && create) {
      if (unsafeTransition(at.from, geteuid())) {
        errno = EPERM; // what is made here would be at another user's mercy
        return -1;
      }
      fd = openat(at.fd, name, base | O_CREAT | O_EXCL, mode);
      if (fd < 0 && errno == EEXIST && !exclusive) {
        continue;
      }
    }
    if (fd < 0) {
      const int error = errno;
      struct stat link {};
      if (!isLinkError(error) && error != EEXIST) {
        return -1;
      }
      if (fstatat(at.fd, name, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode) ||
          exclusive) {
        errno = error;
        return -1;
      }
      if (followLink(at, name, link, rest, links) != 0 ||
          walkToParent(at, rest, links, name) != 0) {
        return -1;
      }
      viaLink = true;
      round = -1; // a new name: its own tries
      continue;
    }
    struct stat object {};
    if (fstat(fd, &object) != 0) {
      return fail(fd, errno);
    }
    if (int error = checkOpened(fd, at, object, options, viaLink); error != 0) {
      return fail(fd, error);
    }
    if (truncate && S_ISREG(object.st_mode) && object.st_size != 0) {
      if (ftruncate(fd, 0) != 0) {
        return fail(fd, errno);
      }
      object.st_size = 0;
    }
    if (info != nullptr) {
      *info = object;
    }
    return fd;
  }
  errno = EAGAIN;
  return -1;
}

// The directory part of path in out: "." for a bare name, "/" for one in the root.
bool parentText(const char *path, char (&out)[kMaxPath]) {
  size_t length = strnlen(path, kMaxPath);
  if (length >= kMaxPath) {
    return false;
  }
  while (length > 1 && path[length - 1] == '/') {
    --length;
  }
  return kvxrt::directoryOf(path, length, out, sizeof out);
}

// Closes a kept directory unless the program closed it and has the number back for something
// else, which is then left to whoever has it.
void forget(PtmSafeDir &dir) {
  struct stat kept {};
  if (dir.fd >= 0 && fstat(dir.fd, &kept) == 0 && kept.st_dev == dir.info.st_dev &&
      kept.st_ino == dir.info.st_ino) {
    close(dir.fd);
  }
  dir.fd = -1;
}

// Walks `path` from its start (the root or the working directory) to the directory of its
// last component, which goes to leaf. -1 with errno on failure.
int walkFromStart(const char *path, Remaining &rest, Position &at, int &links,
                  char (&leaf)[kPtmSafeNameMax + 1]) {
  if (!setRemaining(rest, path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (openStart(path, at) != 0) {
    return -1;
  }
  return walkToParent(at, rest, links, leaf);
}

} // namespace

int ptmSafeResolveParent(const char *path, PtmSafeDir *dir) {
  if (path == nullptr || path[0] == '\0' || dir == nullptr) {
    errno = EINVAL;
    return -1;
  }
  Remaining rest;
  Position at;
  int links = 0;
  char leaf[kPtmSafeNameMax + 1];
  if (walkFromStart(path, rest, at, links, leaf) != 0) {
    return -1;
  }
  dir->fd = at.release();
  dir->info = at.info;
  dir->from = at.from;
  std::memcpy(dir->leaf, leaf, sizeof leaf);
  return 0;
}

void ptmSafeDirClose(PtmSafeDir *dir) {
  if (dir != nullptr && dir->fd >= 0) {
    close(dir->fd);
    dir->fd = -1;
  }
}

int ptmSafeOpenIn(const PtmSafeDir *dir, int flags, mode_t mode, unsigned options,
                  struct stat *info) {
  if (dir == nullptr || dir->fd < 0) {
    errno = EBADF;
    return -1;
  }
  return ptmSafeOpenAt(dir, dir->leaf, flags, mode, options, info);
}

int ptmSafeOpenAt(const PtmSafeDir *dir, const char *name, int flags, mode_t mode, unsigned options,
                  struct stat *info) {
  if (dir == nullptr || dir->fd < 0) {
    errno = EBADF;
    return -1;
  }
  const size_t length = name == nullptr ? 0 : strnlen(name, kPtmSafeNameMax + 1);
  if (length == 0 || length > kPtmSafeNameMax || std::memchr(name, '/', length) != nullptr ||
      std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
    errno = EINVAL;
    return -1;
  }
  // Following a link moves the walk to descriptors of its own; dir's stays the caller's.
  Position at;
  at.fd = dir->fd;
  at.owned = false;
  at.info = dir->info;
  at.from = dir->from;
  Remaining rest;
  rest.text[0] = '\0';
  char last[kPtmSafeNameMax + 1];
  std::memcpy(last, name, length + 1);
  int links = 0;
  return openLast(at, rest, links, last, flags, mode, options, info);
}

int ptmSafeCreateTemp(const PtmSafeDir *dir, const char *prefix, char *name, size_t size,
                      mode_t mode) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr size_t kRandomLetters = 6;
  if (dir == nullptr || dir->fd < 0 || prefix == nullptr || name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const size_t length = std::strlen(prefix);
  if (length + kRandomLetters >= size || length + kRandomLetters > kPtmSafeNameMax) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (unsafeTransition(dir->from, geteuid())) {
    errno = EPERM;
    return -1;
  }
  std::memcpy(name, prefix, length);
  for (int round = 0; round < 100; ++round) {
    uint32_t bits = ptmRandom32();
    uint32_t more = ptmRandom32();
    for (size_t i = 0; i < kRandomLetters; ++i) {
      name[length + i] = kLetters[(i < 4 ? bits >> (8 * i) : more >> (8 * (i - 4))) % 62];
    }
    name[length + kRandomLetters] = '\0';
    int fd =
        openat(dir->fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  errno = EEXIST;
  return -1;
}

int ptmSafeOpen(const char *path, int flags, mode_t mode, unsigned options, struct stat *info) {
  if (path == nullptr || path[0] == '\0') {
    errno = EINVAL;
    return -1;
  }
  Remaining rest;
  Position at;
  int links = 0;
  char name[kPtmSafeNameMax + 1];
  if (walkFromStart(path, rest, at, links, name) != 0) {
    return -1;
  }
  return openLast(at, rest, links, name, flags, mode, options, info);
}

int ptmSafeOpenCached(PtmSafeDirCache *cache, const char *path, int flags, mode_t mode,
                      unsigned options, struct stat *info) {
  if (cache == nullptr || path == nullptr ||
      cache->busy.exchange(true, std::memory_order_acquire)) {
    return ptmSafeOpen(path, flags, mode, options, info);
  }
  bool usable = cache->dir.fd >= 0 && std::strcmp(cache->path, path) == 0;
  if (usable) {
    // The kept directory must still be the one the path names, and the descriptor still that
    // directory (a program may have closed it and got the number back for something else).
    struct stat named {};
    struct stat kept {};
    usable = stat(cache->parent, &named) == 0 && fstat(cache->dir.fd, &kept) == 0 &&
             named.st_dev == cache->dir.info.st_dev && named.st_ino == cache->dir.info.st_ino &&
             kept.st_dev == named.st_dev && kept.st_ino == named.st_ino;
    if (usable) {
      cache->dir.info = kept;
    }
  }
  if (!usable) {
    forget(cache->dir);
    cache->path[0] = '\0';
    PtmSafeDir dir;
    if (!parentText(path, cache->parent) || ptmSafeResolveParent(path, &dir) != 0) {
      const int error = errno;
      cache->busy.store(false, std::memory_order_release);
      errno = error;
      return -1;
    }
    cache->dir = dir;
    std::memcpy(cache->path, path, std::strlen(path) + 1);
  }
  int fd = ptmSafeOpenIn(&cache->dir, flags, mode, options, info);
  const int error = errno;
  cache->busy.store(false, std::memory_order_release);
  errno = error;
  return fd;
}

void ptmSafeDirCacheReset(PtmSafeDirCache *cache) {
  if (cache == nullptr) {
    return;
  }
  while (cache->busy.exchange(true, std::memory_order_acquire)) {
  }
  forget(cache->dir);
  cache->path[0] = '\0';
  cache->busy.store(false, std::memory_order_release);
}
