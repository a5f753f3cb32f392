// SPDX-License-Identifier: MIT
// The fixture shared by the kvxtool test programs: runs the built program on files of a
// temporary directory and collects its exit status and output.
#ifndef KVXRT_TESTS_KVXTOOL_TEST_SUPPORT_H
#define KVXRT_TESTS_KVXTOOL_TEST_SUPPORT_H

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef KVXTOOL_PATH
#include "data_io.h"
#endif
#include "kvxrt/base/lock.h"
#include "kvxrt/datafile.h"
#include "kvxrt/trace.h"
#include "support/files.h"
#include "support/process.h"

namespace kvxtooltest {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

#ifdef KVXTOOL_PATH
constexpr const char *kTool = KVXTOOL_PATH;
constexpr const char *kSample = KVXTOOL_SAMPLE;
#else
constexpr const char *kTool = nullptr;
constexpr const char *kSample = nullptr;
#endif

using testsupport::readFile;
using testsupport::writeFile;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// The arguments of a command, each followed by a space, to name a case in a trace.
inline std::string commandLine(const std::vector<std::string> &args) {
  std::string joined;
  for (const std::string &arg : args) {
    joined += arg + " ";
  }
  return joined;
}

class KvxtoolTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (kTool == nullptr) {
      GTEST_SKIP() << "kvxtool is not built (KVXRT_BUILD_TOOLS is off)";
    }
    dir_ = testsupport::makeTempDir("kvxtool");
    ASSERT_FALSE(dir_.empty());
  }

  void TearDown() override {
    if (!dir_.empty()) {
      testsupport::removeTree(dir_);
    }
  }

  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // Starts kvxtool with the arguments, its output going to files of the temporary directory.
  // `path` replaces the PATH variable when given.
  // `input` names a file that becomes standard input; `runAs` lists a program and its
  // arguments that run kvxtool (such as setpriv dropping privileges).
  pid_t start(const std::vector<std::string> &args, const std::string &out, const std::string &err,
              const char *pathVariable = nullptr, const std::string &input = "",
              const std::vector<std::string> &runAs = {}) const {
    pid_t child = fork();
    if (child == 0) {
      int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int inFd = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
      dup2(outFd, 1);
      dup2(errFd, 2);
      dup2(inFd, 0);
      if (pathVariable != nullptr) {
        setenv("PATH", pathVariable, 1);
      }
      execTool(args, runAs);
    }
    return child;
  }

  // Starts kvxtool with standard output (stream 1) or standard error (stream 2) on a pipe,
  // whose read end goes to *reader, and the other stream to the file `other`: a test that
  // watches a running kvxtool reads whole lines as they come and sees the end of the input
  // when the program ends, where a file read meanwhile may end inside a line.
  pid_t startPiped(const std::vector<std::string> &args, int stream, const std::string &other,
                   std::unique_ptr<testsupport::LineReader> *reader) const {
    int fds[2];
    if (pipe(fds) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return -1;
    }
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      int otherFd = open(other.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fds[1], stream);
      dup2(otherFd, stream == 1 ? 2 : 1);
      int inFd = open("/dev/null", O_RDONLY);
      dup2(inFd, 0);
      execTool(args, {});
    }
    close(fds[1]);
    *reader = std::make_unique<testsupport::LineReader>(fds[0]);
    return child;
  }

  Result run(const std::vector<std::string> &args, const char *pathVariable = nullptr) const {
    return runFull(args, "", {}, pathVariable);
  }

  // Runs kvxtool with `input` on its standard input.
  Result runWithInput(const std::vector<std::string> &args, const std::string &input) const {
    writeFile(path("in"), input);
    return runFull(args, path("in"));
  }

  Result runFull(const std::vector<std::string> &args, const std::string &input,
                 const std::vector<std::string> &runAs = {},
                 const char *pathVariable = nullptr) const {
    Result result;
    result.status = testsupport::waitExitStatus(
        start(args, path("out"), path("err"), pathVariable, input, runAs));
    result.out = readFile(path("out"));
    result.err = readFile(path("err"));
    return result;
  }

  // Runs kvxtool with args, which it must refuse as bad usage: exit status 2 and its usage
  // line on standard error; with nothingOut, nothing on standard output either.
  void expectBadUsage(const std::vector<std::string> &args, bool nothingOut = false) const {
    SCOPED_TRACE(commandLine(args));
    Result result = run(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("usage: kvxtool"), std::string::npos) << result.err;
    if (nothingOut) {
      EXPECT_EQ(result.out, "");
    }
  }

  std::string dir_;

private:
  // In the child: runs kvxtool (after the program and arguments of runAs) with args.
  [[noreturn]] static void execTool(const std::vector<std::string> &args,
                                    const std::vector<std::string> &runAs) {
    std::vector<char *> argv;
    for (const std::string &arg : runAs) {
      argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(const_cast<char *>(kTool));
    for (const std::string &arg : args) {
      argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
};

} // namespace kvxtooltest

#endif // KVXRT_TESTS_KVXTOOL_TEST_SUPPORT_H
