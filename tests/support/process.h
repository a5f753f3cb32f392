// Child processes for the test programs.
#ifndef KVXRT_TESTS_SUPPORT_PROCESS_H
#define KVXRT_TESTS_SUPPORT_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace testsupport {

// Waits for the child: its exit status, or -1 when it cannot be waited for or did not exit
// normally (killed by a signal).
int waitExitStatus(pid_t child);

// Runs body in a forked child that exits with body's result, and returns the child's exit
// status; -1, recorded as a test failure, when no child can be made or it did not exit
// normally.
int exitStatusOfChild(const std::function<int()> &body);

// Runs body in a forked child and returns the text it produced, handed over through a pipe.
// A child that cannot be made, or does not exit with 0, is a test failure.
std::string outputOfChild(const std::function<std::string()> &body);

// Exit status of a child that found no new PID namespace to run in (see
// startInNewPidNamespace): the system does not have them, or refuses this process one.
constexpr int kNoPidNamespace = 77;

// Starts body in a process of a new PID namespace that shares every other namespace (the IPC
// namespace among them) with the caller, as `unshare --pid --fork` starts a command: the
// process that body runs in is the namespace's first, and the processes outside it are not
// visible there. Returns the process to wait for (waitExitStatus), which exits with body's
// result, with kNoPidNamespace when no namespace could be made, or with 128 + the signal
// that ended body's process; -1, recorded as a test failure, when no process can be made.
pid_t startInNewPidNamespace(const std::function<int()> &body);

// Gives up the process's rights for those of user and group uid; false when that is refused.
bool becomeUser(uid_t uid);

} // namespace testsupport

#endif // KVXRT_TESTS_SUPPORT_PROCESS_H
