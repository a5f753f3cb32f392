// SPDX-License-Identifier: MIT
// Whole writes and sleeps, the directory of a path, descriptors closed at the end of a scope
// and the temporary file that replaces another by a rename.
#include "base/wrapper.h"

#include "base/features.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "base/safe_open.h"
#include "kvxrt/base/lock.h"

namespace kvxrt {

namespace {

// The loop of writeAll, writeAllAt and readAllAt: put(next, left, done) writes (or reads) at
// most left bytes from (or to) next, done bytes having gone before.
template <typename Put> bool putWhole(const void *data, size_t size, Put put) {
  // The cast lets the reading loop and the writing loops share this code; only readAllAt writes
  // through next.
  char *next = static_cast<char *>(const_cast<void *>(data));
  for (size_t done = 0; done < size;) {
    const ssize_t written = put(next + done, size - done, done);
    // A call interrupted by a signal before moving any byte is repeated.
    if (written < 0 && errno == EINTR) {
      continue;
    }
    // A return of 0 also fails, for example pread at end of file. Otherwise the loop would retry
    // the same zero-byte call forever.
    if (written <= 0) {
      return false;
    }
    done += static_cast<size_t>(written);
  }
  return true;
}

} // namespace

bool writeAll(int fd, const void *data, size_t size) {
  return putWhole(data, size,
                  [fd](const char *next, size_t left, size_t) { return write(fd, next, left); });
}

bool writeAllAt(int fd, const void *data, size_t size, off_t offset) {
  return putWhole(data, size, [fd, offset](const char *next, size_t left, size_t done) {
    // Each pass continues at offset + done, so a short pwrite resumes where it stopped without
    // using the file position.
    return pwrite(fd, next, left, offset + static_cast<off_t>(done));
  });
}

bool readAllAt(int fd, void *data, size_t size, off_t offset) {
  return putWhole(data, size, [fd, offset](char *next, size_t left, size_t done) {
    return pread(fd, next, left, offset + static_cast<off_t>(done));
  });
}

bool flushToDisk(int fd) {
#if KVXRT_HAVE_FULLFSYNC
  // F_FULLFSYNC also asks the drive to flush its own cache. EBADF and EIO are reported at once;
  // any other error falls back to plain fsync.
  if (fcntl(fd, F_FULLFSYNC) == 0) {
    return true;
  }
  if (errno == EBADF || errno == EIO) {
    return false;
  }
#endif
  return fsync(fd) == 0;
}

void sleepFully(long nanoseconds) {
  // For example, 1500000000 becomes {1, 500000000}.
  timespec want{nanoseconds / 1000000000, nanoseconds % 1000000000};
  timespec left{};
  // After a signal, the sleep resumes with only the remaining time.
  while (nanosleep(&want, &left) == -1 && errno == EINTR) {
    want = left;
  }
}

// Returns the index just past the last '/', or 0 when there is none. For example, "a/b" with
// length 3 gives 2.
size_t lastComponentOffset(const char *path, size_t length) {
  while (length > 0 && path[length - 1] != '/') {
    --length;
  }
  return length;
}

bool directoryOf(const char *path, size_t length, char *out, size_t size) {
  length = lastComponentOffset(path, length);
  if (length == 0) {
    if (size < 2) {
      return false;
    }
    out[0] = '.';
    out[1] = '\0';
    return true;
  }
  // Strips the separators before the last component but keeps at least one character. So "/x"
  // gives "/", "a//b" gives "a", and "a/b/" gives "a/b".
  while (length > 1 && path[length - 1] == '/') {
    --length;
  }
  if (length >= size) {
    return false;
  }
  std::memcpy(out, path, length);
  out[length] = '\0';
  return true;
}

bool syncDirectory(int directory) {
  // Opening "." yields a descriptor opened for reading, which fsync can flush, even when directory
  // was opened for lookups only. UniqueFd closes it on return.
  UniqueFd listed(openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return listed.valid() && flushToDisk(listed.get());
}

char *copyText(const char *text) {
  const size_t length = std::strlen(text);
  // ptmMalloc takes a 32-bit size, so the text plus its terminator must fit in one.
  if (length >= UINT32_MAX) {
    return nullptr;
  }
  auto *copy = static_cast<char *>(ptmMalloc(static_cast<uint32_t>(length + 1)));
  if (copy != nullptr) {
    std::memcpy(copy, text, length + 1);
  }
  return copy;
}

int UniqueFd::close() {
  if (fd_ < 0) {
    return 0;
  }
  // Ownership is released first, so the object holds no descriptor even if close fails, and a
  // second call returns 0.
  const int fd = release();
  return ::close(fd);
}

static_assert(ReplacementFile::kNameSize == kPtmSafeNameMax + 1,
              "a replacement file's name holds the longest component the resolver handles");

int ReplacementFile::create(const PtmSafeDir &dir, const char *prefix, mode_t mode) {
  // Only the number is kept. The directory must stay open until commit or discard, which rename or
  // remove through it.
  directory_ = dir.fd;
  fd_ = ptmSafeCreateTemp(&dir, prefix, name_, sizeof name_, mode);
  if (fd_ < 0) {
    // An empty name tells discard there is nothing to remove.
    name_[0] = '\0';
  }
  return fd_;
}

int ReplacementFile::releaseFd() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int ReplacementFile::closeFd() {
  const int fd = releaseFd();
  return fd < 0 ? 0 : close(fd);
}

void ReplacementFile::abandon() {
  closeFd();
  // Unlike discard, the file created under name_ is left in the directory.
  name_[0] = '\0';
}

bool ReplacementFile::commit(const PtmSafeDir &dir) {
  // Moves the temporary file over the resolved leaf in one step. The descriptor stays open, and on
  // failure name_ is kept so discard can still remove the file.
  if (renameat(directory_, name_, dir.fd, dir.leaf) != 0) {
    return false;
  }
  name_[0] = '\0';
  return true;
}

void ReplacementFile::discard() {
  // Saves errno so that the error which led to the discard survives unlinkat and close.
  const int error = errno;
  if (name_[0] != '\0') {
    unlinkat(directory_, name_, 0);
    name_[0] = '\0';
  }
  closeFd();
  errno = error;
}

} // namespace kvxrt
