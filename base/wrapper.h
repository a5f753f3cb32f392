// SPDX-License-Identifier: MIT
// Small helpers around the system calls and texts that every layer needs, each written once:
// whole writes, whole sleeps, the directory of a path, the bounded copy, the short move, the
// flush of a directory, a temporary file that replaces another by a rename, and holders that
// clean up when a scope ends.
// Internal to the library and kvxtool.
#ifndef KVXRT_BASE_WRAPPER_H
#define KVXRT_BASE_WRAPPER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

struct PtmSafeDir;

namespace kvxrt {

// Writes all size bytes of data to fd, resuming after signals and short writes. False, with
// errno, when a write fails; false as well when a write takes nothing.
bool writeAll(int fd, const void *data, size_t size);

// writeAll at a position of the file (pwrite): the bytes go to offset onwards, whatever the
// file's offset, which stays as it was.
bool writeAllAt(int fd, const void *data, size_t size, off_t offset);

// Reads exactly size bytes of fd from offset onwards into data (pread), resuming after signals
// and short reads; the file's offset stays as it was. False, with errno, when a read fails or
// the file ends first.
bool readAllAt(int fd, void *data, size_t size, off_t offset);

// Flushes what was written to fd through to the disk: with F_FULLFSYNC where the system has
// it (its fsync may leave the data in the drive's cache), with fsync where it has not or the
// file system refuses the full flush. False, with errno, when the flush fails.
bool flushToDisk(int fd);

// Sleeps for the whole interval, resuming after signals with the time left.
void sleepFully(long nanoseconds);

// Where the last component of the first length characters of path starts: just after its
// last '/', or 0 when there is none.
size_t lastComponentOffset(const char *path, size_t length);

// The directory of the first length characters of path, as dirname gives it for a path that
// does not end in '/': "." for a bare name, "/" for a name in the root, otherwise the text
// before the last component without the slashes that end it ("a//b" gives "a"). False, with
// out untouched, when that needs more than size bytes.
bool directoryOf(const char *path, size_t length, char *out, size_t size);

// Copies text into out (size bytes, at least 1), cut to size - 1 characters, and terminates
// it; the two may overlap. Returns the characters copied. The public ptmStrCopy is this with
// its checks of the arguments.
inline size_t copyBounded(char *out, size_t size, const char *text) {
  const size_t length = strnlen(text, size - 1);
  std::memmove(out, text, length);
  out[length] = '\0';
  return length;
}

// Moves n bytes from `from` to `to`, which may overlap, as memmove does. Up to 64 bytes (a
// key, a name) take two or four overlapping moves of 4, 8 or 16 bytes that the compiler keeps
// in registers, all loaded before any is stored; more go through memmove.
inline void moveSmall(char *to, const char *from, size_t n) {
  const auto pair = [&](auto word) {
    decltype(word) head;
    decltype(word) tail;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
  };
  struct Block16 {
    char bytes[16];
  };
  if (n < 16) {
    if (n >= 8) {
      pair(uint64_t{});
    } else if (n >= 4) {
      pair(uint32_t{});
    } else if (n > 0) {
      // The first, middle and last byte cover 1 to 3 bytes.
      const char first = from[0];
      const char middle = from[n / 2];
      const char last = from[n - 1];
      to[0] = first;
      to[n / 2] = middle;
      to[n - 1] = last;
    }
  } else if (n <= 32) {
    pair(Block16{});
  } else if (n <= 64) {
    Block16 parts[4];
    std::memcpy(&parts[0], from, 16);
    std::memcpy(&parts[1], from + 16, 16);
    std::memcpy(&parts[2], from + n - 32, 16);
    std::memcpy(&parts[3], from + n - 16, 16);
    std::memcpy(to, &parts[0], 16);
    std::memcpy(to + 16, &parts[1], 16);
    std::memcpy(to + n - 32, &parts[2], 16);
    std::memcpy(to + n - 16, &parts[3], 16);
  } else {
    std::memmove(to, from, n);
  }
}

// Flushes a directory's entries to the disk (flushToDisk), so that the names made, renamed or
// removed in it survive a power cut. directory is a descriptor that the safe path resolver
// reached (base/safe_open.h), for lookups only: the directory is opened through it for the
// flush. False with errno when it cannot be flushed.
bool syncDirectory(int directory);

// A copy of text in memory from ptmMalloc, which the caller frees; null when memory runs out
// or the text is too long for ptmMalloc (4 GB).
char *copyText(const char *text);

// Owns a file descriptor (-1 for none) and closes it when the scope ends.
class UniqueFd {
public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() { close(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller, who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor now: close's result, 0 when none is held.
  int close();

private:
  int fd_;
};

// Runs a cleanup when the scope ends, unless dismissed first.
template <typename Cleanup> class ScopeExit {
public:
  explicit ScopeExit(Cleanup cleanup) : cleanup_(cleanup) {}
  ScopeExit(const ScopeExit &) = delete;
  ScopeExit &operator=(const ScopeExit &) = delete;
  ~ScopeExit() {
    if (armed_) {
      cleanup_();
    }
  }
  void dismiss() { armed_ = false; }

private:
  Cleanup cleanup_;
  bool armed_ = true;
};

// A new file made beside a file it is to replace, in a directory that the safe path resolver
// reached (base/safe_open.h), and renamed over that file once it is complete: readers see the
// old file or the new one, never a part. It is made, renamed and removed by name in that
// directory, which must stay open while the file lives. Unless it was renamed, the file is
// removed again when this ends, before its descriptor (if still held) is closed.
class ReplacementFile {
public:
  // The longest name the resolver handles (kPtmSafeNameMax) and its terminator.
  static constexpr size_t kNameSize = 256;

  ReplacementFile() = default;
  ReplacementFile(const ReplacementFile &) = delete;
  ReplacementFile &operator=(const ReplacementFile &) = delete;
  ~ReplacementFile() { discard(); }

  // Creates the file in dir, named prefix and six random characters, exclusively, with mode
  // (ptmSafeCreateTemp). The descriptor, held here; -1 with errno when none can be made.
  int create(const PtmSafeDir &dir, const char *prefix, mode_t mode);
  int fd() const { return fd_; }
  const char *name() const { return name_; }
  // Hands the descriptor over to the caller, who closes it; the file stays this one's.
  int releaseFd();
  // Closes the descriptor now: close's result (a failed close may be the first sign of a
  // failed write).
  int closeFd();
  // Lets the file go as it stands: the descriptor is closed, the file is left where it is.
  void abandon();
  // Renames the file over dir's last component (dir.leaf in dir.fd). False with errno when
  // the rename fails; the file is then still this one's, to be removed.
  bool commit(const PtmSafeDir &dir);
  // Removes the file (unless it was renamed) and then closes the descriptor, if held.
  // errno is kept.
  void discard();

private:
  int directory_ = -1;
  int fd_ = -1;
  char name_[kNameSize] = {};
};

} // namespace kvxrt

#endif // KVXRT_BASE_WRAPPER_H
