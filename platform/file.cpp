// File checks, renaming across file systems and the writable-directory probe.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvxrt/platform/file.h"
#include "kvxrt/platform/query.h"
#include "kvxrt/text.h"
#include "kvxrt/vmsg.h"

namespace {

constexpr size_t kPathSize = VQUERY_PATH_SIZE;
constexpr size_t kCopyBlock = 1024;
constexpr const char *kProbeName = "/_lt1wrd._";

// Utility catalogue messages of the checks.
constexpr int kMsgCannotOpen = 105;
constexpr int kMsgNotFound = 118;
constexpr int kMsgNotRegular = 126;
constexpr int kMsgNotExecutable = 127;
constexpr int kMsgResolved = 135;
constexpr int kMsgNotDirectory = 137;

struct FileCloser {
  FILE *file;
  ~FileCloser() {
    if (file != nullptr) {
      std::fclose(file);
    }
  }
  // Closes now and tells whether everything buffered reached the file.
  bool close() {
    FILE *f = file;
    file = nullptr;
    return std::fclose(f) == 0;
  }
};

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
    return -2;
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
  FILE *probe = std::fopen(path, "r");
  if (probe == nullptr) {
    int error = errno;
    vmsgAdd(context, vmsgUtilTable, kMsgCannotOpen, VMSG_ERROR, path, std::strerror(error));
    return kMsgCannotOpen;
  }
  std::fclose(probe);

  if (rewrite != nullptr && std::strcmp(resolved, path) != 0) {
    vmsgAdd(context, vmsgUtilTable, kMsgResolved, VMSG_MESSAGE, path, resolved);
    vNormalizePath(resolved);
    if (std::strlen(resolved) > kPathSize - 1) {
      return -3;
    }
    vStrCopyBounded(rewrite, kPathSize, resolved, 0);
  }
  return 0;
}

// Copies oldName to newName for a rename across file systems. Returns false when a file
// cannot be opened or the copy is incomplete; newName is then removed again when it was
// created, and oldName is never touched.
bool copyAcross(const char *oldName, const char *newName) {
  // The source is opened first so that a destination is never removed for a source that
  // cannot be read.
  FileCloser in{std::fopen(oldName, "rb")};
  if (in.file == nullptr) {
    return false;
  }
  std::remove(newName);
  FileCloser out{std::fopen(newName, "wb")};
  if (out.file == nullptr) {
    return false;
  }
  char block[kCopyBlock];
  bool complete = true;
  for (;;) {
    size_t got = std::fread(block, 1, sizeof block, in.file);
    if (got > 0 && std::fwrite(block, 1, got, out.file) != got) {
      complete = false;
      break;
    }
    if (got < sizeof block) {
      complete = std::ferror(in.file) == 0;
      break;
    }
  }
  // A failed close may be the first sign of a failed write.
  if (!out.close()) {
    complete = false;
  }
  if (!complete) {
    std::remove(newName);
  }
  return complete;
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
    return -1;
  }
  if (std::rename(oldName, newName) == 0) {
    return 0;
  }
  if (errno != EXDEV) {
    return -1;
  }
  if (!copyAcross(oldName, newName)) {
    return -1;
  }
  std::remove(oldName);
  chmod(newName, 0666);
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
  unlink(probe);
  // Created exclusively: if anything (a symbolic link above all) appears under the name
  // between the removal and the creation, the open fails instead of writing through it.
  int flags = O_WRONLY | O_CREAT | O_EXCL;
#ifdef O_NOFOLLOW
  flags |= O_NOFOLLOW;
#endif
#ifdef O_CLOEXEC
  flags |= O_CLOEXEC;
#endif
  int fd = open(probe, flags, 0666);
  if (fd >= 0) {
    close(fd);
    unlink(probe);
  }
  return 0;
}

} // extern "C"
