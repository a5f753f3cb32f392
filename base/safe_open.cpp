// SPDX-License-Identifier: MIT
// Opening files in shared directories without following another user's links.
#include "base/safe_open.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxPath = 4096;

#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

// A link's directory is hostile when anyone may add entries there but only their owners may
// remove them: there another user can plant a link that the directory's owner cannot have made.
bool linkTrusted(const struct stat &link, const struct stat &directory) {
  const bool sharedSticky =
      (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
  return !sharedSticky || link.st_uid == geteuid() || link.st_uid == directory.st_uid;
}

// Copies the directory part of path[0, length) into dir: "." for a bare name, "/" for the root.
bool directoryOf(const char *path, size_t length, char (&dir)[kMaxPath]) {
  while (length > 1 && path[length - 1] == '/') {
    --length; // "a/b/" names "a/b"
  }
  size_t slash = length;
  while (slash > 0 && path[slash - 1] != '/') {
    --slash;
  }
  if (slash == 0) {
    dir[0] = '.';
    dir[1] = '\0';
    return true;
  }
  size_t end = slash;
  while (end > 1 && path[end - 1] == '/') {
    --end;
  }
  if (end >= kMaxPath) {
    return false;
  }
  std::memcpy(dir, path, end);
  dir[end] = '\0';
  return true;
}

// Applies the rule to the link at path[0, length), which must be NUL-terminated there.
bool followAllowedAt(const char *path, size_t length) {
  struct stat link {};
  if (lstat(path, &link) != 0 || !S_ISLNK(link.st_mode)) {
    return true;
  }
  char dir[kMaxPath];
  struct stat directory {};
  if (!directoryOf(path, length, dir) || stat(dir, &directory) != 0) {
    return false;
  }
  return linkTrusted(link, directory);
}

bool isLinkError(int error) {
  // Linux and macOS give ELOOP for O_NOFOLLOW on a link; the BSDs give EMLINK.
  return error == ELOOP || error == EMLINK;
}

int refuse(int fd, int error) {
  if (fd >= 0) {
    close(fd);
  }
  errno = error;
  return -1;
}

} // namespace

bool ptmLinkFollowAllowed(const char *path) {
  if (path == nullptr) {
    return false;
  }
  return followAllowedAt(path, std::strlen(path));
}

bool ptmPathLinksAllowed(const char *path) {
  if (path == nullptr) {
    return false;
  }
  const size_t length = std::strlen(path);
  if (length >= kMaxPath) {
    return false;
  }
  char prefix[kMaxPath];
  std::memcpy(prefix, path, length + 1);
  for (size_t i = 1; i <= length; ++i) {
    if (i < length && (path[i] != '/' || path[i - 1] == '/')) {
      continue;
    }
    prefix[i] = '\0';
    const bool allowed = followAllowedAt(prefix, i);
    prefix[i] = path[i];
    if (!allowed) {
      return false;
    }
  }
  return true;
}

int ptmOpenNoHostileLink(const char *path, int flags, mode_t mode) {
  return ptmOpenNoHostileLinkStat(path, flags, mode, nullptr);
}

int ptmOpenNoHostileLinkStat(const char *path, int flags, mode_t mode, struct stat *info) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const bool create = (flags & O_CREAT) != 0;
  const int base = (flags & ~(O_CREAT | O_EXCL)) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = -1;
  // A name that vanishes or appears between two tries is tried again a few times; past that
  // somebody is playing with it and the open fails.
  for (int round = 0; round < 4 && fd < 0; ++round) {
    fd = open(path, base | O_NOFOLLOW);
    if (fd >= 0) {
      break;
    }
    const int error = errno;
    if (error == ENOENT && create) {
      fd = open(path, base | O_NOFOLLOW | O_CREAT | O_EXCL, mode);
      if (fd < 0 && errno == EEXIST) {
        continue;
      }
      if (fd < 0 && !isLinkError(errno)) {
        return -1;
      }
      if (fd >= 0) {
        break;
      }
    } else if (!isLinkError(error)) {
      return -1;
    }
    // The last component is a link (or O_NOFOLLOW met a loop): follow it only when allowed.
    if (!ptmLinkFollowAllowed(path)) {
      return refuse(-1, ELOOP);
    }
    fd = open(path, base | (create ? O_CREAT : 0), mode);
    if (fd < 0 && errno != ENOENT) {
      return -1;
    }
  }
  if (fd < 0) {
    return refuse(-1, errno == 0 ? EAGAIN : errno);
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return refuse(fd, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return refuse(fd, EINVAL);
  }
  // The status flags are the ones the open was given: F_SETFL ignores the access mode and the
  // creation flags among them, which spares reading the flags back first.
  if (fcntl(fd, F_SETFL, base & ~O_NONBLOCK) == -1) {
    return refuse(fd, errno);
  }
  if (info != nullptr) {
    *info = st;
  }
  return fd;
}
