// SPDX-License-Identifier: MIT
// File checks, renaming across file systems and the writable-directory probe.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/safe_open.h"
#include "base/wrapper.h"
#include "kvxrt/base/lock.h"
#include "kvxrt/platform/file.h"
#include "kvxrt/platform/query.h"
#include "kvxrt/text.h"
#include "kvxrt/vmsg.h"

namespace {

constexpr size_t kPathSize = VQUERY_PATH_SIZE;
constexpr size_t kCopyBlock = 1024;
// The longest name of one path component (NAME_MAX on Linux and macOS); a file system that
// says it takes fewer is asked.
constexpr size_t kNameMax = 255;
constexpr const char *kProbeName = "/_lt1wrd._";

// Utility catalogue messages of the checks.
constexpr int kMsgCannotOpen = QEL_ERR_CANNOT_OPEN;
constexpr int kMsgNotFound = QEL_ERR_NOT_FOUND;
constexpr int kMsgNotRegular = QEL_ERR_NOT_REGULAR;
constexpr int kMsgNotExecutable = QEL_ERR_NOT_EXECUTABLE;
constexpr int kMsgResolved = 135;
constexpr int kMsgNotDirectory = QEL_ERR_NOT_DIRECTORY;

// Follows the links of path and reports 118 when the result cannot be found.
int resolveAndStat(vmsgContext *context, const char *path, char (&resolved)[kPathSize],
                   struct stat &st) {
  qelFollowSoftLinksIf(context, path, resolved, kPathSize);
  if (stat(resolved, &st) != 0) {
    int error = errno;
    vmsgAdd(context, vmsgUtilTable, kMsgNotFound, VMSG_ERROR, resolved, std::strerror(error));
    return kMsgNotFound;
  }
  return 0;
}

// Resolves path (see resolveAndStat) and checks that the result is a directory (wantDirectory)
// or a regular file: 0; -2 for a null path; 118, or 137 / 126 for another type (reported).
int resolveOfType(vmsgContext *context, const char *path, bool wantDirectory,
                  char (&resolved)[kPathSize], struct stat &st) {
  if (path == nullptr) {
    return QEL_ERR_NULL_PATH;
  }
  if (int rc = resolveAndStat(context, path, resolved, st); rc != 0) {
    return rc;
  }
  const bool isType = wantDirectory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!isType) {
    const int message = wantDirectory ? kMsgNotDirectory : kMsgNotRegular;
    vmsgAdd(context, vmsgUtilTable, message, VMSG_ERROR, resolved);
    return message;
  }
  return 0;
}

// The file check. rewrite is the caller's path when it may be replaced by the resolved name
// (a 256-byte buffer), otherwise null.
int checkFileType(vmsgContext *context, const char *path, char *rewrite, int wantExecutable) {
  char resolved[kPathSize];
  struct stat st;
  if (int rc = resolveOfType(context, path, false, resolved, st); rc != 0) {
    return rc;
  }
  if (wantExecutable == 1 && (st.st_mode & S_IXUSR) == 0) {
    vmsgAdd(context, vmsgUtilTable, kMsgNotExecutable, VMSG_ERROR, resolved);
    return kMsgNotExecutable;
  }
  // Read access is tried through the safe path resolver: nothing blocks on a FIFO put under
  // the name since the check above, and no link of another user is followed.
  int probe = ptmSafeOpen(path, O_RDONLY, 0, 0, nullptr);
  if (probe < 0) {
    int error = errno;
    vmsgAdd(context, vmsgUtilTable, kMsgCannotOpen, VMSG_ERROR, path, std::strerror(error));
    return kMsgCannotOpen;
  }
  close(probe);

  if (rewrite != nullptr && std::strcmp(resolved, path) != 0) {
    vmsgAdd(context, vmsgUtilTable, kMsgResolved, VMSG_MESSAGE, path, resolved);
    vNormalizePath(resolved);
    if (std::strlen(resolved) > kPathSize - 1) {
      return QEL_ERR_TOO_LONG;
    }
    vStrCopyBounded(rewrite, kPathSize, resolved, 0);
  }
  return 0;
}

// Moves oldName's content to newName for a rename across file systems, as a rename within
// one would: newName ends up as a new file with oldName's content and permission bits, or is
// left as it was. The copy is made in a file that this call creates exclusively beside
// newName (never through a link another user planted), its mode is set on the descriptor,
// and it is renamed over newName, which replaces a link standing there instead of writing
// through it. Set-id and sticky bits are not carried over: the copy belongs to the caller.
// Returns false when a file cannot be opened or made or the copy is incomplete; the copy is
// then removed again, and oldName and newName are untouched.
bool copyAcross(const PtmSafeDir &from, const PtmSafeDir &to) {
  // The source is opened as every shared file is: a FIFO or a device under its name (or a
  // link to one) is refused at once instead of blocking or copying without end.
  struct stat source {};
  kvxrt::UniqueFd in(ptmSafeOpenIn(&from, O_RDONLY, 0, 0, &source));
  if (!in.valid()) {
    return false;
  }
  // The copy's name is newName's last component and "." and six characters, that component
  // cut where needed so that the whole still fits the directory's longest name.
  constexpr size_t kSuffixLength = 7;
  size_t nameMax = kNameMax;
  const size_t component = std::strlen(to.leaf);
  if (component + kSuffixLength > _POSIX_NAME_MAX) {
    const int listed = openat(to.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const long limit = listed >= 0 ? fpathconf(listed, _PC_NAME_MAX) : -1;
    if (listed >= 0) {
      close(listed);
    }
    if (limit > static_cast<long>(kSuffixLength) && static_cast<size_t>(limit) < kNameMax) {
      nameMax = static_cast<size_t>(limit);
    }
  }
  size_t keep = component;
  if (component + kSuffixLength > nameMax) {
    keep = nameMax - kSuffixLength;
    // Not inside a UTF-8 sequence: some file systems refuse names that are not valid UTF-8.
    while (keep > 0 && (static_cast<unsigned char>(to.leaf[keep]) & 0xC0) == 0x80) {
      --keep;
    }
  }
  char prefix[kPtmSafeNameMax + 2];
  std::snprintf(prefix, sizeof prefix, "%.*s.", static_cast<int>(keep), to.leaf);
  // Created exclusively, mode 0600 until the copy is complete; removed again unless it
  // replaced newName.
  kvxrt::ReplacementFile copy;
  if (copy.create(to, prefix, 0600) < 0) {
    return false;
  }

  char block[kCopyBlock];
  bool complete = true;
  for (;;) {
    ssize_t got = read(in.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      complete = false;
      break;
    }
    if (got == 0) {
      break;
    }
    if (!kvxrt::writeAll(copy.fd(), block, static_cast<size_t>(got))) {
      complete = false;
      break;
    }
  }
  // The copy is on the disk before it is renamed, and its new name before the old one goes
  // (the caller removes it): a power cut leaves the file whole under one name or the other.
  complete = complete && fchmod(copy.fd(), source.st_mode & 0777) == 0 && fsync(copy.fd()) == 0;
  // A failed close may be the first sign of a failed write.
  complete = copy.closeFd() == 0 && complete;
  return complete && copy.commit(to) && kvxrt::syncDirectory(to.fd);
}

} // namespace

extern "C" {

int qelCheckFileType(vmsgContext *context, char *path, int wantExecutable, int resolve) {
  return checkFileType(context, path, resolve == 1 ? path : nullptr, wantExecutable);
}

int qelCheckReadableFile(vmsgContext *context, const char *path) {
  return checkFileType(context, path, nullptr, 0);
}

int qelCheckExecutableFile(vmsgContext *context, const char *path) {
  return checkFileType(context, path, nullptr, 1);
}

int qelCheckReadableFileResolve(vmsgContext *context, char *path) {
  return checkFileType(context, path, path, 0);
}

int qelCheckExecutableFileResolve(vmsgContext *context, char *path) {
  return checkFileType(context, path, path, 1);
}

int qelIsDirectory(vmsgContext *context, char *path, int resolve) {
  char resolved[kPathSize];
  struct stat st;
  if (int rc = resolveOfType(context, path, true, resolved, st); rc != 0) {
    return rc;
  }
  if (resolve == 1 && std::strcmp(resolved, path) != 0) {
    vmsgAdd(context, vmsgUtilTable, kMsgResolved, VMSG_MESSAGE, path, resolved);
    vStrCopyBounded(path, kPathSize, resolved, 0);
  }
  return 0;
}

int ptmRename(const char *oldName, const char *newName) {
  if (oldName == nullptr || newName == nullptr) {
    errno = EINVAL;
    return QEL_ERR_SYSTEM;
  }
  // Both names are resolved by the safe path resolver; the rename and the copy work on the
  // directories it reached, so a link planted higher up either path moves nothing elsewhere.
  PtmSafeDir from;
  PtmSafeDir to;
  kvxrt::ScopeExit closeBoth([&] {
    ptmSafeDirClose(&from);
    ptmSafeDirClose(&to);
  });
  if (ptmSafeResolveParent(oldName, &from) != 0 || ptmSafeResolveParent(newName, &to) != 0) {
    return QEL_ERR_SYSTEM;
  }
  if (renameat(from.fd, from.leaf, to.fd, to.leaf) == 0) {
    return 0;
  }
  if (errno != EXDEV) {
    return QEL_ERR_SYSTEM;
  }
  if (!copyAcross(from, to)) {
    return QEL_ERR_SYSTEM;
  }
  unlinkat(from.fd, from.leaf, 0);
  return 0;
}

int vProbeWritableDir(const void *reserved1, const void *reserved2, const char *directory) {
  (void)reserved1;
  (void)reserved2;
  if (directory == nullptr || std::strlen(directory) > kPathSize - 1) {
    return 0;
  }
  char probe[kPathSize + 16];
  std::snprintf(probe, sizeof probe, "%s%s", directory, kProbeName);
  // The directory is reached through the safe path resolver, and the probe removed and made
  // in it by name: no link of another user anywhere on the path is followed. Created
  // exclusively: if anything (a symbolic link above all) appears under the name between the
  // removal and the creation, the open fails instead of writing through it.
  PtmSafeDir dir;
  if (ptmSafeResolveParent(probe, &dir) != 0) {
    return 0;
  }
  unlinkat(dir.fd, dir.leaf, 0);
  int fd = ptmSafeOpenIn(&dir, O_WRONLY | O_CREAT | O_EXCL, 0666, 0, nullptr);
  if (fd >= 0) {
    close(fd);
    unlinkat(dir.fd, dir.leaf, 0);
  }
  ptmSafeDirClose(&dir);
  return 0;
}

} // extern "C"
