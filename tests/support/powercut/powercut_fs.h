// SPDX-License-Identifier: MIT
// A test file system that forgets what was not flushed, to cut the power under a running
// operation and look at what a reboot would find.
//
// It is mounted through FUSE (libfuse3) at a fresh directory, with no kernel caching of data,
// names or attributes, so that every write, flush, rename and removal of a process reaches it.
// It keeps two states of every file and directory: what the processes see, and what the disk
// holds. A write, a truncation or a change of mode or owner reaches the disk only when the file
// is flushed (fsync, fdatasync); a new name, a rename, a link or a removal only when its
// directory is flushed (a rename when either of its directories is). Cutting the power throws
// away what the disk does not hold, ends the process that was running (its victim) and, once
// the power is back, serves what a reboot would see: names that lead nowhere on the disk are
// gone, files hold their flushed bytes.
//
// A second mode models a disk that wrote back part of what it was given: each file keeps a
// random prefix of its unflushed writes, cut into page-sized pieces (4096 bytes, aligned to
// the file's pages), and the directories keep a random prefix of the unflushed name changes,
// in the order they were made (as a journal commits them). The choice is drawn from a seed.
//
// The operations that change something or flush it (write, truncation and other attribute
// changes, creation, link, rename, removal, fsync of a file or a directory, fallocate) are
// counted, so that a test can cut the power right after the Nth of them: the cut points of an
// operation are these counts, never a time.
#ifndef KVXRT_TESTS_SUPPORT_POWERCUT_POWERCUT_FS_H
#define KVXRT_TESTS_SUPPORT_POWERCUT_POWERCUT_FS_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace testsupport {

enum class CutMode {
  dropUnflushed, // the disk holds only what was flushed
  keepPrefix,    // and a random prefix of the rest, per file and of the name changes
};

const char *cutModeName(CutMode mode);

class PowerCutFs {
public:
  // Mounts a new, empty file system at a fresh directory under /tmp, in a mount namespace of
  // the process's own where it can have one. Null, with the reason in *why, where FUSE cannot
  // be mounted (no libfuse3 at build time, no /dev/fuse, no right to mount).
  static std::unique_ptr<PowerCutFs> mount(std::string *why);
  ~PowerCutFs(); // unmounts and removes the directory
  PowerCutFs(const PowerCutFs &) = delete;
  PowerCutFs &operator=(const PowerCutFs &) = delete;

  // Where it is mounted.
  const std::string &path() const;
  std::string file(const std::string &name) const { return path() + "/" + name; }

  // Operations counted so far (see above).
  uint64_t changes() const;

  // Arms the cut: right after the `after`-th counted operation from now, the power goes with
  // the mode and seed, and victim (when > 0) is killed with SIGKILL. Until powerOn, every
  // request is then refused with EIO.
  void cutAfter(uint64_t after, CutMode mode, uint64_t seed, pid_t victim);
  // Cuts the power now, unless an armed cut did already. Whether the power had gone before.
  bool cutNow(CutMode mode, uint64_t seed);
  // Whether the armed cut happened.
  bool cutHappened() const;
  // The power comes back: requests are served again, from what the disk held.
  void powerOn();

  struct Impl;

private:
  explicit PowerCutFs(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What runOperation tells of a run: how the child ended and whether the cut came during it.
struct CutRun {
  int endStatus = -1; // as waitEndStatus gives it: exit status, or 128 + signal
  bool cutDuringOperation = false;
};

// Runs operation in a forked child (its result is the child's exit status; it may exec), with
// the power cut right after the `at`-th counted operation of the child (0: no cut is armed),
// then cuts the power if it has not gone (an operation shorter than `at`), and brings it back.
// The child starts only once the cut is armed with its process as the victim.
CutRun runWithCut(PowerCutFs &fs, uint64_t at, CutMode mode, uint64_t seed,
                  const std::function<int()> &operation);

// Runs operation in a forked child with no cut and returns how many counted operations it
// made, with its end status in *endStatus.
uint64_t countOperations(PowerCutFs &fs, const std::function<int()> &operation, int *endStatus);

// Flushes a file and then its directory, so that it is on the disk under its name.
bool flushFileAndDirectory(const std::string &path);

// Removes everything in the file system and flushes its root: a fresh disk.
void emptyFileSystem(PowerCutFs &fs);

// One operation cut at every point: setUp puts the files in place (flushed) before each run;
// operation runs in a child (its exit status 0 for success); check looks at the files after
// the power came back, knowing how the run went.
struct CutSweep {
  std::string name;
  std::function<void()> setUp;
  std::function<int()> operation;
  std::function<void(const CutRun &)> check;
  int seedsPerPoint = 6; // runs in keepPrefix mode at each point, besides dropUnflushed
};

// Counts the operation's counted operations N (a run without a cut, which must succeed), then
// cuts the power right after each of operations 1 to N, and once more after the operation
// returned, each time once dropping everything unflushed and seedsPerPoint times keeping a
// random prefix (the seed is in the trace of a failure). Prints and returns the number of
// cuts tried; stops at the first fatal failure.
int sweepCuts(PowerCutFs &fs, const CutSweep &sweep);

} // namespace testsupport

#endif // KVXRT_TESTS_SUPPORT_POWERCUT_POWERCUT_FS_H
