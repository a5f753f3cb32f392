// SPDX-License-Identifier: MIT
// Child processes for the test programs.
#ifndef KVXRT_TESTS_SUPPORT_PROCESS_H
#define KVXRT_TESTS_SUPPORT_PROCESS_H

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace testsupport {

// Waits for the child: its exit status, or -1 when it cannot be waited for or did not exit
// normally (killed by a signal).
int waitExitStatus(pid_t child);

// Waits for the child: its exit status, or 128 + the signal that ended it (as a shell reports
// it); -1 when it cannot be waited for.
int waitEndStatus(pid_t child);

// Reads fd to its end (the child closed its side, or ended), closes it and waits for the
// child: the child's exit status as waitExitStatus gives it, with everything read in *text.
int outputAndExitStatus(pid_t child, int fd, std::string *text);

// A child process that is ended (sent `signal`) and waited for when the holder goes out of
// scope, so that a test that stops early leaves no process behind. A test that waits for the
// child itself calls release() first.
class ChildReaper {
public:
  explicit ChildReaper(pid_t pid, int signal = SIGKILL) : pid_(pid), signal_(signal) {}
  ~ChildReaper();
  ChildReaper(const ChildReaper &) = delete;
  ChildReaper &operator=(const ChildReaper &) = delete;

  // The child is no longer this holder's to end.
  void release() { pid_ = -1; }

private:
  pid_t pid_;
  int signal_;
};

// Runs body in a forked child that exits with body's result, and returns the child's exit
// status; -1, recorded as a test failure, when no child can be made or it did not exit
// normally.
int exitStatusOfChild(const std::function<int()> &body);

// Runs body in a forked child and returns the text it produced, handed over through a pipe.
// A child that cannot be made, or does not exit with 0, is a test failure.
std::string outputOfChild(const std::function<std::string()> &body);

// Exit status of a child that the system does not let this process trace (see
// endStatusKilledAtSystemCall).
constexpr int kNoTracing = 78;

// Runs prepare and then body in a forked child, which exits with body's result (with 1 when
// prepare fails, returning non-zero). This process traces the child from the start of body
// (ptrace) and kills it with SIGKILL as it enters its k-th system call counted from there (k
// from 1), before that call runs. Returns the child's end status as waitEndStatus gives it:
// body's result when body and the exit made fewer than k system calls, 128 + SIGKILL when
// killed; kNoTracing where tracing is not allowed; -1, recorded as a test failure, when no
// child can be made. With onlyCall (a system call number, SYS_...), only the calls of that
// number count: the child is killed as it enters the k-th of them (this needs the kernel's
// PTRACE_GET_SYSCALL_INFO, Linux 5.3; without it no call counts and the child runs through).
int endStatusKilledAtSystemCall(const std::function<int()> &prepare,
                                const std::function<int()> &body, int k, long onlyCall = -1);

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

// The user id of "nobody" (65534 where there is no such entry).
uid_t nobodyUid();

// What an unprivileged child hands back when it could not be made (no root to give up,
// setuid refused): the text starts with it, followed by the reason.
inline constexpr const char *kNotUnprivileged = "SKIP:";

// Runs body in a forked child that has given up root for user nobody (as it is when not root)
// and returns the text body produced; kNotUnprivileged and the reason when the child could
// not give up root.
std::string outputAsNobody(const std::function<std::string()> &body);
// Moves the calling process into a new IPC namespace of its own where the system allows it
// (Linux, with the right to make namespaces): the semaphore sets that it and the children it
// starts afterwards make or look for are then no other process's, and no other process's
// cleaning removes them. The process stays there (a test program runs each test in a process
// of its own under ctest). False, with nothing changed, where that is not possible.
bool ownIpcNamespace();

// Reads what another process writes into a pipe, a whole line at a time: a line is handed out
// only once its LF has arrived, so that a reader never parses half of a line that the writer
// has not finished. Owns the read end of the pipe.
class LineReader {
public:
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader();
  LineReader(const LineReader &) = delete;
  LineReader &operator=(const LineReader &) = delete;

  // The next whole line, without its LF; false at the end of the input (a last line without
  // LF stays in rest()), or when nothing at all arrived for kSilenceSeconds, which only a
  // writer that hangs explains (a test failure).
  bool next(std::string *line);
  // Everything still to come, up to the end of the input (the writer closed the pipe: it
  // ended) or kSilenceSeconds of silence, whole lines or not.
  std::string rest();

  // Far beyond any wait of the library: a safety net against a hung writer, not a timing.
  static constexpr int kSilenceSeconds = 120;

private:
  // Reads what is there, waiting for it: false at the end of the input or after the silence.
  bool fill();

  int fd_;
  std::string buffered_;
  bool ended_ = false;
};

} // namespace testsupport

#endif // KVXRT_TESTS_SUPPORT_PROCESS_H
