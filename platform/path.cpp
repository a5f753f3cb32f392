// SPDX-License-Identifier: MIT
// Path queries: normalising, splitting, absolute and canonical names, symbolic links and the
// search along a directory list.
#include <climits>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "base/wrapper.h"
#include "kvxrt/platform/file.h"
#include "kvxrt/platform/query.h"
#include "kvxrt/text.h"
#include "platform/secure_env.h"

#ifndef PATH_MAX
#define PATH_MAX 4096
#endif

namespace {

constexpr size_t kWorkSize = 1024;
constexpr size_t kPathSize = VQUERY_PATH_SIZE;
constexpr int kMaxLinkSteps = 32;
constexpr int kMsgNoWorkingDir = VQUERY_ERR_NO_WORKING_DIR;

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

// Bounded text under construction in a caller's buffer: appends what fits in size - 1
// characters and keeps the text terminated.
class BoundedText {
public:
  BoundedText(char *buffer, size_t size) : buffer_(buffer), size_(size) { buffer_[0] = '\0'; }

  BoundedText &append(const char *text, size_t length) {
    size_t room = size_ - 1 - used_;
    size_t take = length < room ? length : room;
    std::memcpy(buffer_ + used_, text, take);
    used_ += take;
    buffer_[used_] = '\0';
    return *this;
  }
  BoundedText &append(const char *text) { return append(text, std::strlen(text)); }

private:
  char *buffer_;
  size_t size_;
  size_t used_ = 0;
};

// Normalises text into work (kWorkSize bytes): back-slashes become '/', runs of separators
// collapse, and every "/./" becomes "/". The input is read up to its NUL; what does not fit
// in the work buffer is dropped.
void normalizeInto(const char *text, char (&work)[kWorkSize]) {
  size_t out = 0;
  size_t in = 0;
  while (text[in] != '\0' && out < kWorkSize - 1) {
    char c = text[in++];
    if (isSeparator(c)) {
      c = '/';
      while (isSeparator(text[in])) {
        ++in;
      }
    }
    work[out++] = c;
  }
  work[out] = '\0';
  // Replacing from the same position again also reduces "/././" completely.
  char *p = work;
  while ((p = std::strstr(p, "/./")) != nullptr) {
    std::memmove(p + 1, p + 3, std::strlen(p + 3) + 1);
  }
}

// The common start of taking components off a path: -2 for a missing buffer or no room in
// out; otherwise path is normalised in place and out emptied; then -2 when fewer than one
// component is asked for. 0 to go on.
int startPathPart(char *path, char *out, int outSize, int n) {
  if (path == nullptr || out == nullptr || outSize < 1) {
    return VQUERY_ERR_FAILED;
  }
  vNormalizePath(path);
  out[0] = '\0';
  return n < 1 ? VQUERY_ERR_FAILED : 0;
}

// True when path names an existing directory (symbolic links followed).
bool isDirectory(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

extern "C" {

int vNormalizePath(char *path) {
  if (path == nullptr) {
    return VQUERY_ERR_FAILED;
  }
  char work[kWorkSize];
  normalizeInto(path, work);
  // Normalising never lengthens the text, so the caller's buffer has room for the result.
  kvxrt::copyBounded(path, kPathSize, work);
  return 0;
}

int vPathTail(char *path, char *out, int outSize, int n) {
  if (startPathPart(path, out, outSize, n) != 0) {
    return VQUERY_ERR_FAILED;
  }
  size_t size = static_cast<size_t>(outSize);
  int found = 0;
  for (size_t i = std::strlen(path); i-- > 0;) {
    if (path[i] == '/' && ++found == n) {
      kvxrt::copyBounded(out, size, path + i + 1);
      return 0;
    }
  }
  if (found == n - 1 && path[0] != '/') {
    kvxrt::copyBounded(out, size, path);
    return 0;
  }
  return VQUERY_ERR_FAILED;
}

int vPathHead(char *path, char *out, int outSize, int n) {
  if (startPathPart(path, out, outSize, n) != 0) {
    return VQUERY_ERR_FAILED;
  }
  // A separator in the first position is the root, not a boundary between components.
  int found = 0;
  for (size_t i = std::strlen(path); i-- > 1;) {
    if (path[i] == '/' && ++found == n) {
      BoundedText(out, static_cast<size_t>(outSize)).append(path, i);
      return 0;
    }
  }
  if (found == n - 1 && path[0] != '/') {
    return 0;
  }
  return VQUERY_ERR_FAILED;
}

int vAbsolutePath(vmsgContext *context, const char *path, char *out, int outSize) {
  (void)context;
  if (path == nullptr || out == nullptr || outSize < 1) {
    return VQUERY_ERR_FAILED;
  }
  out[0] = '\0';
  char work[kWorkSize];
  normalizeInto(path, work);
  if (work[0] == '\0') {
    return VQUERY_ERR_FAILED;
  }
  BoundedText result(out, static_cast<size_t>(outSize));
  if (work[0] == '/') {
    result.append(work);
    return 0;
  }
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) {
    return kMsgNoWorkingDir;
  }
  const char *relative = std::strncmp(work, "./", 2) == 0 ? work + 2 : work;
  size_t cwdLength = std::strlen(cwd);
  result.append(cwd, cwdLength);
  // The root directory already ends in a separator.
  if (cwdLength == 0 || cwd[cwdLength - 1] != '/') {
    result.append("/");
  }
  result.append(relative);
  return 0;
}

int vCanonicalPath(char *path) {
  if (path == nullptr) {
    return 0;
  }
  char absolute[kPathSize];
  if (vAbsolutePath(nullptr, path, absolute, kPathSize) != 0) {
    return 0;
  }

  char directory[kPathSize];
  char file[kPathSize] = "";
  if (isDirectory(absolute)) {
    kvxrt::copyBounded(directory, kPathSize, absolute);
  } else {
    char scratch[kPathSize];
    kvxrt::copyBounded(scratch, kPathSize, absolute);
    if (vPathHead(scratch, directory, kPathSize, 1) != 0) {
      return 0;
    }
    if (vPathTail(scratch, file, kPathSize, 1) != 0) {
      return 0;
    }
    if (directory[0] == '\0') {
      kvxrt::copyBounded(directory, kPathSize, "/");
    }
  }

  // realpath resolves the directory's symbolic links and ".." physically, as entering the
  // directory and reading the working directory there would, without changing the process's
  // working directory under other threads. A name that resolves to anything but a directory
  // could not have been entered.
  char resolved[PATH_MAX];
  if (realpath(directory, resolved) == nullptr || !isDirectory(resolved)) {
    return 0;
  }

  size_t directoryLength = std::strlen(resolved);
  size_t fileLength = std::strlen(file);
  if (directoryLength + fileLength + 1 >= kPathSize) {
    return 0;
  }
  BoundedText result(path, kPathSize);
  result.append(resolved, directoryLength);
  if (fileLength > 0) {
    if (resolved[directoryLength - 1] != '/') {
      result.append("/");
    }
    result.append(file, fileLength);
  }
  return 0;
}

int qelFollowSoftLinksIf(vmsgContext *context, const char *path, char *out, int outSize) {
  (void)context;
  if (path == nullptr || out == nullptr || outSize < 1) {
    return 0;
  }
  size_t size = static_cast<size_t>(outSize);
  char current[kPathSize];
  kvxrt::copyBounded(current, kPathSize, path);

  // A link target is read as far as the caller's buffer could hold it.
  char target[kWorkSize];
  size_t targetRoom = size - 1 < kWorkSize - 1 ? size - 1 : kWorkSize - 1;
  for (int step = 0; step < kMaxLinkSteps; ++step) {
    ssize_t length = readlink(current, target, targetRoom);
    if (length < 0) {
      break;
    }
    target[length] = '\0';
    if (target[0] == '/' || std::strchr(current, '/') == nullptr) {
      kvxrt::copyBounded(current, kPathSize, target);
    } else {
      // A relative target counts from the directory that holds the link.
      char head[kPathSize];
      vPathHead(current, head, kPathSize, 1);
      BoundedText(current, kPathSize).append(head).append("/").append(target);
    }
  }

  // Canonicalise in a full path buffer, whatever the size of the caller's.
  char canonical[kPathSize];
  kvxrt::copyBounded(canonical, size < kPathSize ? size : kPathSize, current);
  vCanonicalPath(canonical);
  kvxrt::copyBounded(out, size, canonical);
  return 0;
}

int vFindInPath(vmsgContext *context, const char *dirList, const char *name, char *out,
                int outSize) {
  char *pathCopy = nullptr;
  if (dirList == nullptr) {
    pathCopy = vGetenvCopyTrusted("PATH");
    dirList = pathCopy;
  }
  kvxrt::ScopeExit freeCopy([pathCopy] { std::free(pathCopy); });

  if (out != nullptr && outSize >= 1) {
    out[0] = '\0';
  }
  if (name == nullptr || out == nullptr || dirList == nullptr || outSize < 1) {
    return VQUERY_ERR_FAILED;
  }

  char program[kPathSize];
  kvxrt::copyBounded(program, kPathSize, name);
  vNormalizePath(program);
  if (std::strchr(program, '/') != nullptr) {
    return vAbsolutePath(context, program, out, outSize);
  }

  size_t programLength = std::strlen(program);
  const char *entry = dirList;
  for (;;) {
    const char *end = std::strchr(entry, ':');
    size_t entryLength = end != nullptr ? static_cast<size_t>(end - entry) : std::strlen(entry);
    // An entry too long for the candidate buffer cannot hold the program: skip it rather
    // than test a name that was cut.
    if (entryLength + 1 + programLength < kPathSize) {
      char candidate[kPathSize];
      BoundedText(candidate, kPathSize).append(entry, entryLength).append("/").append(program);
      if (qelCheckExecutableFile(nullptr, candidate) == 0) {
        return vAbsolutePath(context, candidate, out, outSize);
      }
    }
    if (end == nullptr) {
      break;
    }
    entry = end + 1;
  }
  return VQUERY_ERR_FAILED;
}

int vFindInEnvPath(vmsgContext *context, char *const *envp, const char *name, char *out,
                   int outSize) {
  if (envp != nullptr) {
    for (char *const *variable = envp; *variable != nullptr; ++variable) {
      if (std::strncmp(*variable, "PATH=", 5) == 0) {
        return vFindInPath(context, *variable + 5, name, out, outSize);
      }
    }
    return VQUERY_ERR_FAILED;
  }
  char *pathCopy = vGetenvCopyTrusted("PATH");
  if (pathCopy == nullptr) {
    return VQUERY_ERR_FAILED;
  }
  int rc = vFindInPath(context, pathCopy, name, out, outSize);
  std::free(pathCopy);
  return rc;
}

} // extern "C"
