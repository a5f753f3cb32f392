// kvxtool lock: shows a named inter-process lock, or holds it for a while so that other
// processes can be tried against it.
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kvxrt/platform/lock.h"
#include "kvxtool.h"

namespace kvxtool {

namespace {

constexpr long kDefaultHoldSeconds = 10;

// The lock a command works on: a name as given, or the lock name of a file.
struct LockTarget {
  std::string name;
  std::string canonicalPath; // empty unless the lock is a file's
  uint32_t key = 0;
};

// Resolves NAME or --file PATH into a lock name and its key; prints the failure.
bool resolveTarget(const Command &command, const Arguments &args, const std::string *name,
                   LockTarget &target) {
  if (const std::string *path = args.value("file"); path != nullptr) {
    char canonical[kMaxPath + 2];
    char lockName[kMaxPath + 2];
    if (ptmCanonicalPath(path->c_str(), canonical, static_cast<int32_t>(sizeof canonical)) != 0 ||
        ptmFileLockName(path->c_str(), lockName, static_cast<int32_t>(sizeof lockName)) != 0) {
      failure(command, *path + ": no canonical path (its directory must exist)");
      return false;
    }
    target.canonicalPath = canonical;
    target.name = lockName;
  } else {
    target.name = *name;
  }
  if (ptmNameToKey(target.name.c_str(), &target.key) != 0) {
    failure(command,
            "lock names are at most " + std::to_string(PTM_LOCK_NAME_MAX) + " characters long");
    return false;
  }
  return true;
}

void printTarget(const LockTarget &target) {
  if (!target.canonicalPath.empty()) {
    std::printf("file: %s\n", target.canonicalPath.c_str());
  }
  std::printf("name: %s\n", target.name.c_str());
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
                   std::string("cannot look at the semaphore set: ") + std::strerror(errno));
  }
  int value = semctl(id, 0, GETVAL);
  if (value < 0) {
    return failure(command, std::string("cannot read the semaphore: ") + std::strerror(errno));
  }
  if (value == 0) {
    std::printf("state: free\n");
  } else {
    std::printf("state: held by process %d\n", semctl(id, 0, GETPID));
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

int hold(const Command &command, const LockTarget &target, long seconds) {
  // An interrupt ends the wait but still releases the lock, so that its semaphore set is
  // removed rather than left behind.
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  int32_t lockId = -1;
  int result = ptmAcquireNamedLock(&lockId, target.name.c_str(), 0);
  if (result == 2) {
    return failure(command, target.name + " is held by another process");
  }
  if (result != 0) {
    return failure(command, "cannot make the semaphore set of " + target.name);
  }
  printTarget(target);
  std::printf("held for %ld second%s\n", seconds, seconds == 1 ? "" : "s");
  std::fflush(stdout);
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

int runLock(const Command &command, int argc, char **argv) {
  Arguments args;
  if (std::optional<int> done =
          startCommand(command, argc, argv, {{"file", true}}, "action", args)) {
    return *done;
  }
  const std::string &action = args.positional.front();
  if (action != "status" && action != "hold") {
    return unknownAction(command, action);
  }
  // After the action: NAME (unless --file), then SECONDS for hold.
  size_t next = 1;
  const std::string *name = nullptr;
  if (!args.has("file")) {
    if (next >= args.positional.size() || args.positional[next].empty()) {
      return usageError(command, "no lock name given");
    }
    name = &args.positional[next++];
  } else if (args.value("file")->empty()) {
    return usageError(command, "empty file name");
  }
  long seconds = kDefaultHoldSeconds;
  if (action == "hold" && next < args.positional.size()) {
    if (!parseSeconds(args.positional[next++], seconds)) {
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
  LockTarget target;
  if (!resolveTarget(command, args, name, target)) {
    return kExitFailed;
  }
  return action == "status" ? status(command, target) : hold(command, target, seconds);
}

} // namespace kvxtool
