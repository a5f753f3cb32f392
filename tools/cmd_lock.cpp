// SPDX-License-Identifier: MIT
// kvxtool lock: shows a named inter-process lock, or holds it for a while so that other
// processes can be tried against it; lists the named-lock sets of the machine and removes the
// ones left behind by processes that are gone.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/features.h"
#include "base/lock_holder.h"
#include "kvxrt/base/lock.h"
#include "kvxtool.h"
#include "text_out.h"

namespace kvxtool {

namespace {

constexpr long kDefaultHoldSeconds = 10;

// The lock a command works on: a name as given, the lock name of a file by its path (as the
// trace-file lock is named), or that of a data file by its identity (as LVI_OPEN_LOCK takes
// it).
struct LockTarget {
  std::string name;
  std::string canonicalPath; // empty unless the lock is a file's by its path
  std::string identity;      // empty unless the lock is a data file's
  uint32_t key = 0;
};

// Resolves NAME, --file PATH or --data-file PATH into a lock name and its key. kExitOk, or
// the failure's exit status (printed).
int resolveTarget(const Command &command, const Arguments &args, const std::string *name,
                  LockTarget &target) {
  if (const std::string *path = args.value("data-file"); path != nullptr) {
    struct stat st {};
    char lockName[kMaxPath + 2];
    if (stat(path->c_str(), &st) != 0) {
      const int error = errno;
      return failure(command, *path + ": " + std::strerror(error),
                     error == ENOENT ? kExitNotFound : kExitSystem);
    }
    ptmFileIdentityLockName(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                            lockName, static_cast<int32_t>(sizeof lockName));
    target.identity = *path + " (device " + std::to_string(st.st_dev) + ", inode " +
                      std::to_string(st.st_ino) + ")";
    target.name = lockName;
  } else if (const std::string *path = args.value("file"); path != nullptr) {
    char canonical[kMaxPath + 2];
    char lockName[kMaxPath + 2];
    if (ptmCanonicalPath(path->c_str(), canonical, static_cast<int32_t>(sizeof canonical)) != 0 ||
        ptmFileLockName(path->c_str(), lockName, static_cast<int32_t>(sizeof lockName)) != 0) {
      return failure(command, *path + ": no canonical path (its directory must exist)",
                     kExitNotFound);
    }
    target.canonicalPath = canonical;
    target.name = lockName;
  } else {
    target.name = *name;
  }
  if (ptmNameToKey(target.name.c_str(), &target.key) != 0) {
    return failure(
        command, "lock names are at most " + std::to_string(PTM_LOCK_NAME_MAX) + " characters long",
        kExitUsage);
  }
  return kExitOk;
}

void printTarget(const LockTarget &target) {
  if (!target.canonicalPath.empty()) {
    std::printf("file: %s\n", forPeople(target.canonicalPath).c_str());
  }
  if (!target.identity.empty()) {
    std::printf("data file: %s\n", forPeople(target.identity).c_str());
  }
  std::printf("name: %s\n", forPeople(target.name).c_str());
  std::printf("key:  0x%06X (%u)\n", target.key, target.key);
}

// Looks at the semaphore set without creating or changing it.
int status(const Command &command, const LockTarget &target) {
  printTarget(target);
  int id = semget(static_cast<key_t>(target.key), 1, 0);
  if (id < 0) {
    if (errno == ENOENT) {
      std::printf("state: free (no semaphore set)\n");
      return kExitOk;
    }
    return failure(command,
                   std::string("cannot look at the semaphore set: ") + std::strerror(errno),
                   kExitSystem);
  }
  int value = semctl(id, 0, GETVAL);
  if (value < 0) {
    return failure(command, std::string("cannot read the semaphore: ") + std::strerror(errno),
                   kExitSystem);
  }
  // The set tells the process of its last operation, which is the holder unless another
  // process operated the set since: any user may, so it is named for what it is.
  if (value == 0) {
    std::printf("state: free\n");
  } else if (ptmNamedLockHolderGone(id) == 1) {
    std::printf("state: held; last operated by process %d, which is gone (raised by hand, or a "
                "live holder's set that that process operated: nothing tells them apart; it "
                "stays held until released or removed: kvxtool lock clean --held)\n",
                semctl(id, 0, GETPID));
  } else {
    std::printf("state: held; last operated by %s\n",
                lockHolderText(kvxrt::namedLockHolder(id)).c_str());
  }
  return kExitOk;
}

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void requestStop(int) {
  stopRequested = 1;
}

// Sleeps until `seconds` have passed or a stop signal arrived.
void waitFor(long seconds) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (stopRequested == 0) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsedMs = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    long leftMs = seconds * 1000 - elapsedMs;
    if (leftMs <= 0) {
      break;
    }
    long sliceMs = leftMs < 100 ? leftMs : 100;
    timespec slice{0, sliceMs * 1000000};
    nanosleep(&slice, nullptr);
  }
}

// How long a wait for the lock goes on before it is told on a terminal.
constexpr int32_t kLockNoticeMs = 1000;

// Takes the lock, waiting at most waitMs for another process to give it back; on a terminal
// a wait of more than kLockNoticeMs says for whom it waits. The status of ptmAcquireNamedLock.
int acquire(const LockTarget &target, int32_t waitMs, int32_t &lockId) {
  int result = ptmAcquireNamedLock(&lockId, target.name.c_str(), 0);
  if (result != 2 || waitMs <= 0) {
    return result;
  }
  const bool tell = isatty(STDERR_FILENO) != 0 && waitMs > kLockNoticeMs;
  result = ptmAcquireNamedLock(&lockId, target.name.c_str(), tell ? kLockNoticeMs : waitMs);
  if (result == PTM_STATUS_LOCK_BUSY && tell) {
    std::fprintf(stderr, "kvxtool lock: waiting for %s, held by %s (--wait SECONDS, --no-wait)\n",
                 forPeople(target.name).c_str(),
                 lockHolderText(kvxrt::namedLockHolder(lockId)).c_str());
    result = ptmAcquireNamedLock(&lockId, target.name.c_str(), waitMs - kLockNoticeMs);
  }
  return result;
}

int hold(const Command &command, const LockTarget &target, long seconds, int32_t waitMs) {
  int32_t lockId = -1;
  int result = acquire(target, waitMs, lockId);
  if (result == PTM_STATUS_LOCK_BUSY) {
    return failure(command,
                   target.name + " is held by " + lockHolderText(kvxrt::namedLockHolder(lockId)),
                   kExitBusy);
  }
  if (result != 0) {
    return failure(command, "cannot make the semaphore set of " + target.name, kExitSystem);
  }
  // An interrupt ends the hold but still releases the lock, so that its semaphore set is
  // removed rather than left behind. (While the lock is waited for, it ends the program.)
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  printTarget(target);
  std::printf("held for %ld second%s\n", seconds, seconds == 1 ? "" : "s");
  flushOutput();
  waitFor(seconds);
  ptmReleaseNamedLock(lockId);
  std::printf("released\n");
  return kExitOk;
}

bool parseSeconds(const std::string &text, long &seconds) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  seconds = std::atol(text.c_str());
  return true;
}

} // namespace

namespace {

// ---- lock list / lock clean ------------------------------------------------------------------

// One semaphore set that looks like a named lock's: one to four semaphores (the lock, the
// count of its waiters, the waiters' doorbell, the count of those queued for the lock), a key below
// 2^24 (the largest a lock name gives), permissions 0666.
struct LockSet {
  long key = 0;
  int id = -1;
  int value = 0;
  int lastPid = 0; // process of the set's last operation: the holder unless another operated it
  bool lastAlive = false;
  int waiters = 0;  // processes counted as waiting, or queued on the lock where more
  int gone = -1;    // ptmNamedLockHolderGone
  std::string name; // empty when the name cannot be told
};

constexpr long kLockKeyLimit = 1L << 24;

// Names of the library's own fixed locks, recognised by their keys; more come from the
// command line.
constexpr const char *kKnownLockNames[] = {"VFRONTENDMSG_LOCK"};

union SemQueryArgument {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

int semQuery(int id, int command, int semaphore = 0) {
  SemQueryArgument unused{};
  unused.val = 0;
  return semctl(id, semaphore, command, unused);
}

bool processAlive(int pid) {
  return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH);
}

// Every System V semaphore set of the machine as (key, id, permissions, semaphores). From
// /proc/sysvipc/sem where the system has it, else from the ipcs program (BSD and macOS print
// "s ID KEY MODE ...", GNU "KEY ID OWNER PERMS NSEMS").
struct RawSet {
  long key;
  int id;
  unsigned perms;
  int nsems;
};

bool readProcSets(std::vector<RawSet> &sets) {
#if !KVXRT_HAVE_PROC_SYSVIPC
  static_cast<void>(sets);
  return false;
#else
  FILE *file = std::fopen("/proc/sysvipc/sem", "r");
  if (file == nullptr) {
    return false;
  }
  char line[512];
  bool header = true;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (header) {
      header = false;
      continue;
    }
    long key = 0;
    int id = 0;
    unsigned perms = 0;
    int nsems = 0;
    if (std::sscanf(line, "%ld %d %o %d", &key, &id, &perms, &nsems) == 4) {
      sets.push_back(RawSet{key, id, perms, nsems});
    }
  }
  std::fclose(file);
  return true;
#endif
}

bool readIpcsSets(std::vector<RawSet> &sets) {
  FILE *pipe = popen("ipcs -s 2>/dev/null", "r");
  if (pipe == nullptr) {
    return false;
  }
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    char a[64] = "", b[64] = "", c[64] = "", d[64] = "", e[64] = "";
    int fields = std::sscanf(line, "%63s %63s %63s %63s %63s", a, b, c, d, e);
    if (fields >= 4 && std::strcmp(a, "s") == 0) {
      // BSD: s ID KEY MODE; the mode is "--ra-ra-ra-", its last nine characters the bits.
      unsigned perms = 0;
      size_t length = std::strlen(d);
      for (size_t i = length >= 9 ? length - 9 : 0, bit = 0; i < length; ++i, ++bit) {
        perms = (perms << 1) | (d[i] != '-' ? 1u : 0u);
      }
      sets.push_back(RawSet{std::strtol(c, nullptr, 16), std::atoi(b), perms, 1});
    } else if (fields == 5 && std::strncmp(a, "0x", 2) == 0) {
      sets.push_back(RawSet{std::strtol(a, nullptr, 16), std::atoi(b),
                            static_cast<unsigned>(std::strtoul(d, nullptr, 8)), std::atoi(e)});
    }
  }
  return pclose(pipe) == 0;
}

// The sets that look like named locks, with their state. False when the sets of the machine
// cannot be enumerated.
bool collectLockSets(const std::vector<std::string> &extraNames, std::vector<LockSet> &out) {
  std::vector<RawSet> raw;
  if (!readProcSets(raw) && !readIpcsSets(raw)) {
    return false;
  }
  std::vector<std::pair<uint32_t, std::string>> known;
  for (const char *name : kKnownLockNames) {
    uint32_t key = 0;
    if (ptmNameToKey(name, &key) == 0) {
      known.emplace_back(key, name);
    }
  }
  for (const std::string &name : extraNames) {
    uint32_t key = 0;
    if (ptmNameToKey(name.c_str(), &key) == 0) {
      known.emplace_back(key, name);
    }
  }
  for (const RawSet &set : raw) {
    // A lock's set has the lock, and where its waiters are counted the count and (where they
    // sleep in the kernel) their doorbell.
    if (set.nsems < 1 || set.nsems > 4 || set.key <= 0 || set.key >= kLockKeyLimit ||
        (set.perms & 0777) != 0666) {
      continue;
    }
    LockSet lock;
    lock.key = set.key;
    lock.id = set.id;
    lock.value = semQuery(set.id, GETVAL);
    if (lock.value < 0 || lock.value > 1) {
      continue; // vanished meanwhile, or not a lock (a lock is 0 or 1)
    }
    lock.lastPid = semQuery(set.id, GETPID);
    lock.lastAlive = processAlive(lock.lastPid);
    int increase = semQuery(set.id, GETNCNT);
    int zero = semQuery(set.id, GETZCNT);
    // The library's waiters are counted, and those queued on the lock itself are counted as
    // well; queued waiters of a build without the count are not: the larger of the two.
    int counted = set.nsems >= 2 ? semQuery(set.id, GETVAL, 1) : 0;
    lock.waiters =
        (increase > 0 ? increase : 0) + std::max(zero > 0 ? zero : 0, counted > 0 ? counted : 0);
    lock.gone = ptmNamedLockHolderGone(set.id);
    for (const auto &[key, name] : known) {
      if (static_cast<long>(key) == set.key) {
        lock.name = name;
      }
    }
    out.push_back(lock);
  }
  return true;
}

std::string jsonString(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

constexpr const char kHeldLastOperatorGone[] = "held, last operated by a process that is gone";

// Why a set may be removed, or null when it must stay: nobody waits on it, and the process of
// its last operation is gone. For a free set that is enough: it is taken before it is removed.
// For a held set it is no proof that nobody holds it (any user may operate the set, and so
// become its last operator while the holder runs on): such a set is removed only when asked
// for (removeHeld), and named for what is known.
const char *removableBecause(const LockSet &lock, bool removeHeld) {
  if (lock.waiters > 0) {
    return nullptr;
  }
  if (lock.value == 1) {
    return lock.gone == 1 && removeHeld ? kHeldLastOperatorGone : nullptr;
  }
  // A set that no operation has touched yet (last process 0) has just been made by somebody
  // who is about to use it.
  return lock.lastAlive || lock.lastPid <= 0 ? nullptr
                                             : "free, last operated by a process that is gone";
}

// Removes a set found removable. A free set is taken first (one try, with the undo) and
// removed by the release, which removes it only when nobody waits: no process can be holding
// a set at the moment it vanishes. A held set is checked once more and removed, as an
// acquirer taking it over would.
bool removeSet(const LockSet &lock) {
  if (lock.value == 0) {
    sembuf ops[2] = {};
    ops[0].sem_op = 0;
    ops[0].sem_flg = IPC_NOWAIT;
    ops[1].sem_op = 1;
    ops[1].sem_flg = SEM_UNDO | IPC_NOWAIT;
    if (semop(lock.id, ops, 2) != 0) {
      return false;
    }
    ptmReleaseNamedLock(lock.id);
    return semQuery(lock.id, GETVAL) < 0;
  }
  if (ptmNamedLockHolderGone(lock.id) != 1) {
    return false;
  }
  SemQueryArgument unused{};
  unused.val = 0;
  return semctl(lock.id, 0, IPC_RMID, unused) == 0;
}

// Prints a table (or with json a JSON array) of the machine's named-lock sets. `names` are
// lock names to recognise beside the library's own fixed ones.
int listLocks(const Command &command, const std::vector<std::string> &names, bool json) {
  std::vector<LockSet> locks;
  if (!collectLockSets(names, locks)) {
    return failure(command, "cannot list the semaphore sets of this machine", kExitSystem);
  }
  if (json) {
    std::printf("[");
    const char *separator = "";
    for (const LockSet &lock : locks) {
      std::printf("%s\n  {\"key\": %ld, \"id\": %d, \"name\": %s, \"held\": %s, "
                  "\"holder\": %d, \"holder_alive\": %s, \"waiters\": %d}",
                  separator, lock.key, lock.id,
                  lock.name.empty() ? "null" : jsonString(lock.name).c_str(),
                  lock.value == 1 ? "true" : "false", lock.value == 1 ? lock.lastPid : 0,
                  lock.value == 1 && lock.gone != 1 ? "true" : "false", lock.waiters);
      separator = ",";
    }
    std::printf("%s]\n", locks.empty() ? "" : "\n");
    return kExitOk;
  }
  std::printf("%-10s %-10s %-5s %-8s %-6s %-7s %s\n", "KEY", "ID", "STATE", "LAST-OP", "ALIVE",
              "WAITERS", "NAME");
  for (const LockSet &lock : locks) {
    char key[16];
    std::snprintf(key, sizeof key, "0x%06lX", lock.key);
    if (lock.value == 1) {
      std::printf("%-10s %-10d %-5s %-8d %-6s %-7d %s\n", key, lock.id, "held", lock.lastPid,
                  lock.gone == 1 ? "no" : "yes", lock.waiters,
                  lock.name.empty() ? "-" : forPeople(lock.name).c_str());
    } else {
      std::printf("%-10s %-10d %-5s %-8s %-6s %-7d %s\n", key, lock.id, "free", "-", "-",
                  lock.waiters, lock.name.empty() ? "-" : forPeople(lock.name).c_str());
    }
  }
  return kExitOk;
}

// Removes the sets that nobody waits on and whose last operator is gone, printing one line per
// set removed (with dryRun: that would be removed). A held set is removed only with removeHeld;
// otherwise it is kept, with a line that says so.
int cleanLocks(const Command &command, const std::vector<std::string> &names, bool dryRun,
               bool removeHeld) {
  std::vector<LockSet> locks;
  if (!collectLockSets(names, locks)) {
    return failure(command, "cannot list the semaphore sets of this machine", kExitSystem);
  }
  int result = kExitOk;
  for (const LockSet &lock : locks) {
    const char *because = removableBecause(lock, removeHeld);
    const bool keptHeld = because == nullptr && removableBecause(lock, true) != nullptr;
    if (because == nullptr && !keptHeld) {
      continue;
    }
    char key[16];
    std::snprintf(key, sizeof key, "0x%06lX", lock.key);
    std::string label = key;
    if (!lock.name.empty()) {
      label += " (" + lock.name + ")";
    }
    if (keptHeld) {
      std::printf("kept %s: %s; a live holder is not ruled out (--held removes it)\n",
                  forPeople(label).c_str(), kHeldLastOperatorGone);
    } else if (dryRun) {
      std::printf("would remove %s: %s\n", forPeople(label).c_str(), because);
    } else if (removeSet(lock)) {
      std::printf("removed %s: %s\n", forPeople(label).c_str(), because);
    } else if (errno == EPERM || errno == EACCES) {
      result = failure(command, label + ": cannot remove: " + std::strerror(errno), kExitSystem);
    }
    // Otherwise somebody took the lock or removed the set meanwhile: it is no longer ours to
    // clean.
  }
  return result;
}

// The lock names given after the action of list and clean.
std::vector<std::string> lockNames(const Arguments &args) {
  return {args.positional.begin() + 1, args.positional.end()};
}

int list(const Command &command, const Arguments &args) {
  return listLocks(command, lockNames(args), args.has("json"));
}

int clean(const Command &command, const Arguments &args) {
  return cleanLocks(command, lockNames(args), args.has("dry-run"), args.has("held"));
}

// The lock that status and hold work on: NAME (unless --file or --data-file) after the
// action, then for hold (`seconds` not null) SECONDS. Prints the usage error or the failure
// and returns the exit status, or nothing with `target` (and `seconds`) set.
std::optional<int> readTarget(const Command &command, const Arguments &args, long *seconds,
                              LockTarget &target) {
  size_t next = 1;
  const std::string *name = nullptr;
  const char *fileOption = args.has("data-file") ? "data-file" : "file";
  if (args.has("file") && args.has("data-file")) {
    return usageError(command, "--file and --data-file name two different locks: give one");
  }
  if (!args.has(fileOption)) {
    if (next >= args.positional.size() || args.positional[next].empty()) {
      return usageError(command, "no lock name given");
    }
    name = &args.positional[next++];
  } else if (args.value(fileOption)->empty()) {
    return usageError(command, "empty file name");
  }
  if (seconds != nullptr && next < args.positional.size()) {
    if (!parseSeconds(args.positional[next++], *seconds)) {
      return usageError(command, "SECONDS must be a whole number of seconds");
    }
  }
  if (next < args.positional.size()) {
    return usageError(command, "unexpected argument '" + args.positional[next] + "'");
  }
  if (name != nullptr && name->size() > PTM_LOCK_NAME_MAX) {
    return usageError(command, "lock names are at most " + std::to_string(PTM_LOCK_NAME_MAX) +
                                   " characters long");
  }
  if (const int result = resolveTarget(command, args, name, target); result != kExitOk) {
    return result;
  }
  return std::nullopt;
}

int status(const Command &command, const Arguments &args) {
  LockTarget target;
  if (std::optional<int> done = readTarget(command, args, nullptr, target)) {
    return *done;
  }
  return status(command, target);
}

int hold(const Command &command, const Arguments &args) {
  LockTarget target;
  long seconds = kDefaultHoldSeconds;
  if (std::optional<int> done = readTarget(command, args, &seconds, target)) {
    return *done;
  }
  int32_t waitMs = 0;
  if (!lockWait(command, args, 0, waitMs)) {
    return kExitUsage;
  }
  return hold(command, target, seconds, waitMs);
}

} // namespace

namespace {

constexpr OptionDef kLockOptions[] = {
    {"file", "", "PATH", "the lock of that file (as the trace-file lock is derived)", nullptr,
     nullptr},
    {"data-file", "", "PATH",
     "the lock of that data file's identity (device and inode, as the data commands\n"
     "take it, shared by every name of the file)",
     nullptr, nullptr},
    {"json", "", nullptr,
     "a JSON array of objects with the members key, id, name (null when unknown),\n"
     "held, holder (the process of the set's last operation, 0 when free),\n"
     "holder_alive (whether that process lives), waiters",
     nullptr, nullptr},
    {"dry-run", "", nullptr, "print what would be removed without removing anything", nullptr,
     nullptr},
    {"held", "", nullptr,
     "also remove the held sets whose last operator is gone; this breaks the lock of\n"
     "a live holder, if another process operated its set and went away",
     nullptr, nullptr},
    kWaitOption,
    kNoWaitOption,
};

constexpr const char *kLockFile[] = {"file", "data-file"};
constexpr const char *kLockHold[] = {"file", "data-file", "wait", "no-wait"};
constexpr const char *kLockList[] = {"json"};
constexpr const char *kLockClean[] = {"dry-run", "held"};

constexpr ActionDef kLockActions[] = {
    {"status", "NAME|--file PATH|--data-file PATH",
     "print the lock's name, its semaphore key and whether it is held, and the\n"
     "process of the set's last operation (the holder, unless another process\n"
     "operated the set since) and whether it is gone",
     kLockFile, "kvxtool lock status --file app.dat", status},
    {"hold", "NAME|--file PATH|--data-file PATH [SECONDS]",
     "take the lock (one try unless --wait; exit 4, naming the holder, when it stays\n"
     "busy), hold it for SECONDS (default 10) and release it; an interrupt or\n"
     "termination signal ends the hold early. A line \"held ...\" on standard output\n"
     "tells that the lock is held",
     kLockHold, "kvxtool lock hold my-lock 30", hold},
    {"list", "[NAME...]",
     "list the semaphore sets of named locks on this machine (one to four\n"
     "semaphores; key below 0x1000000, permissions 0666): key, set id, held\n"
     "or free, the process of the set's last operation (LAST-OP: the holder, unless\n"
     "another process operated the set since) and whether it is alive, the\n"
     "processes waiting, and the lock name where it is known (the library's own, or\n"
     "one of NAME...)",
     kLockList, "kvxtool lock list --json", list},
    {"clean", "[NAME...]",
     "remove the free sets that nobody waits on and whose last operator is gone (left\n"
     "behind). A held set whose last operator is gone is kept and named (\"kept\n"
     "...\"): any user may operate a set, so a live holder is not ruled out; --held\n"
     "removes it too. A set whose last operator lives is never removed. One line per\n"
     "set removed or kept",
     kLockClean, "kvxtool lock clean --dry-run", clean},
};

} // namespace

constinit const Command kLockCommand = {.name = "lock",
                                        .summary =
                                            "show, hold, list or clean named inter-process locks",
                                        .actions = kLockActions,
                                        .options = kLockOptions};

} // namespace kvxtool
