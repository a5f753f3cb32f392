// SPDX-License-Identifier: MIT
#include "support/process.h"

#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#if KVXRT_TEST_HAVE_PTRACE_SYSCALL
#include <sys/ptrace.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace testsupport {

// Returns -1 in two cases: a waitpid that fails, and a child ended by a signal. Only a normal exit
// yields its status, 0 to 255.
int waitExitStatus(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// For example, a child killed by SIGKILL (9) gives 137, as a shell would show it.
int waitEndStatus(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int outputAndExitStatus(pid_t child, int fd, std::string *text) {
  char chunk[512];
  ssize_t got;
  // Reading goes on through data and through EINTR, and stops at end of file or any other error.
  // The pipe is drained before waiting, so a child that writes more than the pipe holds is never
  // left blocked while this process waits for it.
  while ((got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) {
      text->append(chunk, static_cast<size_t>(got));
    }
  }
  close(fd);
  return waitExitStatus(child);
}

int endStatusKilledAtSystemCall(const std::function<int()> &prepare,
                                const std::function<int()> &body, int k, long onlyCall) {
#if KVXRT_TEST_HAVE_PTRACE_SYSCALL
  const pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return -1;
  }
  if (child == 0) {
    if (prepare() != 0) {
      _exit(1);
    }
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      _exit(kNoTracing);
    }
    // The parent's first waitpid sees this stop. Counting of system calls therefore starts after
    // prepare and PTRACE_TRACEME, not inside them.
    raise(SIGSTOP); // the tracer counts from the moment it takes the child on
    _exit(body());
  }
  // If any return below leaves early, the reaper kills and reaps the child. It is released only
  // where the child's end has already been waited for.
  ChildReaper reaper(child);
  int status = 0;
  if (waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "waitpid: " << std::strerror(errno);
    return -1;
  }
  // The child ended without reaching the stop: prepare failed (1), or PTRACE_TRACEME was refused
  // (kNoTracing).
  if (!WIFSTOPPED(status)) {
    reaper.release();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // TRACESYSGOOD marks system-call stops as SIGTRAP | 0x80, so they are not confused with a real
  // SIGTRAP. EXITKILL ends the child if this tracer dies.
  if (ptrace(PTRACE_SETOPTIONS, child, nullptr,
             reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)) != 0) {
    ADD_FAILURE() << "PTRACE_SETOPTIONS: " << std::strerror(errno);
    return -1;
  }
  // Each stop at a system call is asked whether it is an entry (PTRACE_GET_SYSCALL_INFO);
  // where the kernel cannot tell, stops alternate between entry and exit, the first one after
  // the stop above an entry. (A stop that the alternation misreads, as a sanitizer's runtime
  // can cause, would move the kill past a call that then ran.)
  int entries = 0;
  bool entering = true;
  int signal = 0;
  for (;;) {
    // Resumes to the next system-call stop and hands over any signal that the last stop held back.
    if (ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void *>(signal)) != 0) {
      ADD_FAILURE() << "PTRACE_SYSCALL: " << std::strerror(errno);
      return -1;
    }
    signal = 0;
    if (waitpid(child, &status, 0) != child) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return -1;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      reaper.release();
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
      // With onlyCall below 0, every entry counts. Otherwise an entry counts only when
      // PTRACE_GET_SYSCALL_INFO reports its number as onlyCall.
      bool counted = onlyCall < 0;
#if defined(PTRACE_GET_SYSCALL_INFO)
      __ptrace_syscall_info info{};
      if (ptrace(PTRACE_GET_SYSCALL_INFO, child, reinterpret_cast<void *>(sizeof info), &info) >
          0) {
        entering = info.op == PTRACE_SYSCALL_INFO_ENTRY;
        counted = counted || (entering && static_cast<long>(info.entry.nr) == onlyCall);
      }
#endif
      // The child is stopped at the entry, so the kill lands before the call runs. With k = 2, the
      // second counted entry is the one that never executes.
      if (entering && counted && ++entries == k) {
        kill(child, SIGKILL);
        reaper.release();
        return waitEndStatus(child);
      }
      // This keeps the fallback alternation going. Where the kernel answered, the next stop
      // overwrites entering anyway.
      entering = !entering;
    } else if (WSTOPSIG(status) != SIGSTOP) {
      signal = WSTOPSIG(status); // the child's own signal, handed on
    }
  }
#else
  static_cast<void>(prepare);
  static_cast<void>(body);
  static_cast<void>(k);
  return kNoTracing;
#endif
}

// Sends the signal and then reaps. The child's status is dropped, since only leaving no process
// behind matters here.
ChildReaper::~ChildReaper() {
  if (pid_ > 0) {
    kill(pid_, signal_);
    waitExitStatus(pid_);
  }
}

int exitStatusOfChild(const std::function<int()> &body) {
  const pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return -1;
  }
  if (child == 0) {
    // _exit skips the atexit handlers and stream flushes of the parent's copied state, so the
    // child cannot run the parent's cleanup a second time.
    _exit(body());
  }
  const int status = waitExitStatus(child);
  EXPECT_NE(-1, status) << "the child did not exit normally";
  return status;
}

std::string outputOfChild(const std::function<std::string()> &body) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return "";
  }
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return "";
  }
  if (pid == 0) {
    close(fds[0]);
    std::string result = body();
    // The whole text goes in one write. A short write makes the child exit with 1, which the
    // parent's EXPECT_EQ reports.
    ssize_t written = write(fds[1], result.data(), result.size());
    _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 1);
  }
  // The parent closes its write end, so that reading sees end of file once the child has closed or
  // ended.
  close(fds[1]);
  std::string result;
  EXPECT_EQ(0, outputAndExitStatus(pid, fds[0], &result));
  return result;
}

pid_t startInNewPidNamespace(const std::function<int()> &body) {
  const pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return -1;
  }
  if (child != 0) {
    return child;
  }
#if defined(CLONE_NEWPID)
  // The namespace is the one of this process's next child.
  if (unshare(CLONE_NEWPID) != 0) {
    _exit(kNoPidNamespace);
  }
  const pid_t first = fork();
  if (first < 0) {
    _exit(kNoPidNamespace);
  }
  if (first == 0) {
    _exit(body());
  }
  int status = 0;
  // Retries on EINTR. Any other error ends this process with kNoPidNamespace.
  while (waitpid(first, &status, 0) != first) {
    if (errno != EINTR) {
      _exit(kNoPidNamespace);
    }
  }
  // The outer child passes on body's end, with a signal as 128 + the signal, so the caller's
  // waitExitStatus sees it as a plain exit status.
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
#else
  static_cast<void>(body);
  _exit(kNoPidNamespace);
#endif
}

bool becomeUser(uid_t uid) {
  // The group is changed first, because once setuid drops root, setgid would be refused. uid also
  // serves as the group id.
  return setgid(uid) == 0 && setuid(uid) == 0;
}

uid_t nobodyUid() {
  struct passwd *nobody = getpwnam("nobody");
  return nobody != nullptr ? nobody->pw_uid : 65534;
}

std::string outputAsNobody(const std::function<std::string()> &body) {
  return outputOfChild([&]() -> std::string {
    // Only a root child gives up its rights. A child that is not root runs body as it is.
    if (geteuid() == 0 && !becomeUser(nobodyUid())) {
      return std::string(kNotUnprivileged) + "cannot give up root: " + std::strerror(errno);
    }
    return body();
  });
}

bool ownIpcNamespace() {
#if defined(CLONE_NEWIPC)
  return unshare(CLONE_NEWIPC) == 0;
#else
  return false;
#endif
}

LineReader::~LineReader() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

// poll waits up to kSilenceSeconds * 1000 milliseconds. A timeout is a test failure. Both the
// timeout and an end of file or read error set ended_, which is sticky, so later calls return at
// once instead of waiting again.
bool LineReader::fill() {
  if (ended_) {
    return false;
  }
  pollfd ready{fd_, POLLIN, 0};
  int polled;
  // Retries on EINTR. Any other poll error falls through to the read, which then decides the
  // outcome.
  while ((polled = poll(&ready, 1, kSilenceSeconds * 1000)) < 0 && errno == EINTR) {
  }
  if (polled == 0) {
    ADD_FAILURE() << "nothing came through the pipe for " << kSilenceSeconds << " seconds";
    ended_ = true;
    return false;
  }
  char chunk[4096];
  ssize_t got;
  while ((got = read(fd_, chunk, sizeof chunk)) < 0 && errno == EINTR) {
  }
  if (got <= 0) {
    ended_ = true;
    return false;
  }
  buffered_.append(chunk, static_cast<size_t>(got));
  return true;
}

bool LineReader::next(std::string *line) {
  size_t end;
  // For example, with "ab\ncd" buffered, the line is "ab" and "cd" stays buffered until its LF
  // arrives.
  while ((end = buffered_.find('\n')) == std::string::npos) {
    if (!fill()) {
      return false;
    }
  }
  line->assign(buffered_, 0, end);
  buffered_.erase(0, end + 1);
  return true;
}

std::string LineReader::rest() {
  while (fill()) {
  }
  // Drains the pipe until fill gives up, then hands out the buffer and leaves it empty.
  return std::exchange(buffered_, std::string());
}

} // namespace testsupport
