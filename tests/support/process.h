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

// Gives up the process's rights for those of user and group uid; false when that is refused.
bool becomeUser(uid_t uid);

// The user id of "nobody" (65534 where there is no such entry).
uid_t nobodyUid();

// What an unprivileged child hands back when it could not be made (no root to give up,
// setuid refused): the text starts with it, followed by the reason.
inline constexpr const char *kNotUnprivileged = "SKIP:";

// Runs body in a forked child that has given up root for user nobody (as it is when not root)
// and returns the text body produced; kNotUnprivileged and the reason when the child could
// not give up root.
std::string outputAsNobody(const std::function<std::string()> &body);

} // namespace testsupport

#endif // KVXRT_TESTS_SUPPORT_PROCESS_H
