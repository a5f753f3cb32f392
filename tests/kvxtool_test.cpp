// SPDX-License-Identifier: MIT
// kvxtool, run as a program on fixtures: output and exit status of every subcommand.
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

namespace {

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

// ---- Usage and help ------------------------------------------------------------------------

TEST_F(KvxtoolTest, HelpOnEverySubcommand) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"},
      {"data", "--help"},
      {"data", "show", "x.dat", "--help"},
      {"msg", "--help"},
      {"trace", "unmask", "-h"},
      {"lock", "--help"},
      {"path", "which", "--help"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(args[0] + " " + args.back());
    Result result = run(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind("usage: kvxtool " + (args.size() > 1 ? args[0] : ""), 0), 0u)
        << result.out;
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(KvxtoolTest, BadUsageExitsWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"data"},
      {"data", "rename", "x.dat"},
      {"data", "show"},
      {"data", "get", "x.dat", "Main"},
      {"data", "set", "x.dat", "Main", "Key", "value", "extra"},
      {"data", "show", "x.dat", "--colour"},
      {"data", "show", "x.dat", "--seed"},
      {"data", "show", "x.dat", "--seed", "-1"},
      {"data", "show", "x.dat", "--seed", "12abc"},
      {"data", "show", "x.dat", "--codec=yes"},
      {"msg"},
      {"msg", "0121"},
      {"msg", "QEL01x1"},
      {"trace"},
      {"trace", "mask", "name"},
      {"trace", "unmask"},
      {"lock", "status"},
      {"lock", "hold", "name", "soon"},
      {"lock", "status", "name", "extra"},
      {"path"},
      {"path", "canon"},
      {"path", "where", "ls"},
  };
  for (const auto &args : cases) {
    std::string joined;
    for (const std::string &arg : args) {
      joined += arg + " ";
    }
    SCOPED_TRACE(joined);
    Result result = run(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("usage: kvxtool"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

// ---- msg -----------------------------------------------------------------------------------

TEST_F(KvxtoolTest, MsgPrintsCatalogueTexts) {
  struct Case {
    const char *id;
    int status;
    const char *out;
  };
  const Case cases[] = {
      {"QEL0121", 0, "Out of heap memory.\n"},
      {"LVI0006", 0, "Error : No matching section found\n"},
      {"lvi0021", 0, "Error : Invalid Key-Value passed by the user\n"},
      {"LVI0022", 0,
       "Error : The file holds lines the store cannot read, the first at line %u (%s); saving "
       "would drop them\n"},
      {"QEL0105", 0, "Unable to open `%s': %s.\n"},
      {"QEL0150", 0,
       "Unable to determine Web Server root directory.  Please set environment variable %s to "
       "the full path of the root directory and restart.\n"},
      {"QEL0142", 1, ""}, // a number without text
      {"QEL0191", 1, ""}, // above the catalogue's highest index
      {"LVI0001", 1, ""},
      {"XYZ0002", 1, ""}, // no such catalogue
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    Result result = run({"msg", c.id});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    if (c.status != 0) {
      EXPECT_EQ(result.err, std::string("kvxtool msg: ") + c.id + ": no such message\n");
    }
  }
}

// ---- data ----------------------------------------------------------------------------------

TEST_F(KvxtoolTest, DataFileRoundTrip) {
  std::string file = path("store.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "Main", "Color", "blue", "--version", "2"}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "Main", "Size", "3"}).status, 0); // first "Main"
  ASSERT_EQ(run({"data", "set", file, "Extra", "Note", "two words"}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "Main", "Color", "red", "--version=2"}).status, 0);

  // The file is written by the store, with a sum line in every section.
  std::string text = readFile(file);
  EXPECT_EQ(text.rfind("[S-y-S-t-E-m 1]\nFILENAME = " + file +
                           "\nNUMSECTION = 2\n\n"
                           "[Main 2]\nColor = red\nSize = 3\nCSUM = ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\n\n[Extra ]\nNote = two words\nCSUM = "), std::string::npos) << text;

  Result shown = run({"data", "show", file});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, file + ": 2 sections\n"
                              "[Main 2]  sum matches\n"
                              "  Color = red\n"
                              "  Size = 3\n"
                              "[Extra]  sum matches\n"
                              "  Note = two words\n");
  Result got = run({"data", "get", file, "Main", "Color"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "red\n");

  ASSERT_EQ(run({"data", "del", file, "Main", "Size", "--version", "2"}).status, 0);
  ASSERT_EQ(run({"data", "del", file, "Extra"}).status, 0);
  EXPECT_EQ(run({"data", "show", file}).out,
            file + ": 1 section\n[Main 2]  sum matches\n  Color = red\n");
  EXPECT_EQ(run({"data", "verify", file}).status, 0);
}

TEST_F(KvxtoolTest, DataSetRefusesValuesThatWouldNotReadBackWithTheirSum) {
  std::string file = path("sums.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  for (const char *value : {"=abc", "x\t\ty", "\tlead", "trail\t"}) {
    SCOPED_TRACE(value);
    Result refused = run({"data", "set", file, "S", "k", value});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("LVI0021"), std::string::npos) << refused.err;
  }
  // Blanks that go on reading are harmless to the sum: accepted, with a warning.
  Result warned = run({"data", "set", file, "S", "k", " leading  and  runs "});
  EXPECT_EQ(warned.status, 0);
  EXPECT_EQ(warned.err, "kvxtool: " + file +
                            ": [S] k: warning: the value will read back as \"leading and runs\"\n");
  Result plain = run({"data", "set", file, "S", "j", "as typed"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(run({"data", "get", file, "S", "k"}).out, "leading and runs\n");
  EXPECT_EQ(run({"data", "verify", file}).status, 0);
}

TEST_F(KvxtoolTest, ConcurrentSetsKeepEveryKey) {
  // Several processes each set many keys of one file at once: each set holds the file's lock
  // from reading the file to writing it back, so no set loses another's key.
  std::string file = path("conc.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  constexpr int kWriters = 4;
  constexpr int kSets = 20;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      int failed = 0;
      const std::string out = path("out" + std::to_string(w));
      for (int i = 0; i < kSets; ++i) {
        const std::string key = "k" + std::to_string(w) + "_" + std::to_string(i);
        const std::vector<std::string> args = {"data", "set", file, w % 2 == 0 ? "A" : "B",
                                               key,    "v"};
        failed += testsupport::waitExitStatus(start(args, out, out)) != 0 ? 1 : 0;
      }
      _exit(failed);
    }
    writers.push_back(writer);
  }
  for (pid_t writer : writers) {
    EXPECT_EQ(testsupport::waitExitStatus(writer), 0) << "every set succeeds";
  }
  const std::string text = readFile(file);
  int missing = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kSets; ++i) {
      const std::string line = "\nk" + std::to_string(w) + "_" + std::to_string(i) + " = v\n";
      missing += text.find(line) == std::string::npos ? 1 : 0;
    }
  }
  EXPECT_EQ(missing, 0) << text;
  EXPECT_EQ(run({"data", "verify", file}).status, 0);
}

TEST_F(KvxtoolTest, DataSetBeyondAFileSizeLimitFailsWithAStatus) {
  // Under a file-size limit below the file's new size, the write fails and the tool reports
  // it, instead of being killed by the limit's signal; nothing is left behind.
  std::string file = path("limit.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  const std::string before = readFile(file);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = before.size() + 100;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      _exit(100);
    }
    const std::vector<std::string> args = {"data", "set", file, "S", "k", std::string(2000, 'x')};
    _exit(testsupport::waitExitStatus(start(args, path("out"), path("err"))));
  }
  EXPECT_EQ(testsupport::waitExitStatus(child), 1) << readFile(path("err"));
  EXPECT_NE(readFile(path("err")).find("LVI0005"), std::string::npos) << readFile(path("err"));
  EXPECT_EQ(readFile(file), before);
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"err", "limit.dat", "out"}));
}

TEST_F(KvxtoolTest, DataNewRefusesAnExistingFile) {
  std::string file = path("kept.dat");
  writeFile(file, "precious\n");
  Result result = run({"data", "new", file});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("File exists"), std::string::npos) << result.err;
  EXPECT_EQ(readFile(file), "precious\n");
}

TEST_F(KvxtoolTest, SumStatesAndRepair) {
  std::string file = path("sums.dat");
  writeFile(file, "[S-y-S-t-E-m 1]\nFILENAME = sums.dat\nNUMSECTION = 2\n\n"
                  "[Plain 1]\nA = 1\n\n[Guarded 1]\nB = 2\n");
  ASSERT_EQ(run({"data", "fix-sums", file}).out, "[Plain 1]  sum added\n[Guarded 1]  sum added\n");
  EXPECT_EQ(run({"data", "verify", file}).status, 0);

  // Edit one value by hand: its section's stored sum no longer matches.
  std::string text = readFile(file);
  text.replace(text.find("B = 2"), 5, "B = 9");
  writeFile(file, text);
  Result shown = run({"data", "show", file});
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.out.find("[Plain 1]  sum matches\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("[Guarded 1]  sum differs (stored "), std::string::npos) << shown.out;

  Result verified = run({"data", "verify", file});
  EXPECT_EQ(verified.status, 1);
  EXPECT_EQ(verified.out.rfind("[Guarded 1]  sum differs", 0), 0u) << verified.out;
  EXPECT_NE(verified.out.find("2 sections, 0 without sum, 1 whose sum differs"), std::string::npos);

  // An ordinary change keeps the disagreeing sum; only fix-sums replaces it.
  ASSERT_EQ(run({"data", "set", file, "Guarded", "C", "3"}).status, 0);
  EXPECT_EQ(run({"data", "verify", file}).status, 1);
  EXPECT_EQ(run({"data", "fix-sums", file}).out, "[Guarded 1]  sum fixed\n");
  EXPECT_EQ(run({"data", "verify", file}).status, 0);
}

TEST_F(KvxtoolTest, SeedAndCodec) {
  std::string seeded = path("seeded.dat");
  ASSERT_EQ(run({"data", "new", seeded, "--seed", "0x2a"}).status, 0);
  ASSERT_EQ(run({"data", "set", seeded, "S", "K", "v", "--seed", "42"}).status, 0);
  EXPECT_NE(run({"data", "show", seeded, "--seed", "42"}).out.find("sum matches"),
            std::string::npos);
  EXPECT_NE(run({"data", "show", seeded}).out.find("sum differs"), std::string::npos);

  std::string coded = path("coded.dat");
  ASSERT_EQ(run({"data", "new", coded, "--codec"}).status, 0);
  ASSERT_EQ(run({"data", "set", coded, "Secret", "Word", "swordfish", "--codec"}).status, 0);
  EXPECT_EQ(readFile(coded).find("swordfish"), std::string::npos);
  Result got = run({"data", "get", coded, "Secret", "Word", "--codec"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "swordfish\n");

  // The codec takes the seed too: another seed does not read the file back.
  std::string both = path("both.dat");
  ASSERT_EQ(run({"data", "new", both, "--codec", "--seed", "7"}).status, 0);
  ASSERT_EQ(run({"data", "set", both, "S", "K", "hidden", "--codec", "--seed", "7"}).status, 0);
  EXPECT_EQ(readFile(both).find("hidden"), std::string::npos);
  EXPECT_EQ(run({"data", "get", both, "S", "K", "--codec", "--seed", "7"}).out, "hidden\n");
  EXPECT_NE(run({"data", "get", both, "S", "K", "--codec", "--seed", "8"}).status, 0);
}

// Failures name the file, the section and key involved and the reason, then the store's
// message with its label and identifier.
TEST_F(KvxtoolTest, FailuresNameFileSectionKeyAndReason) {
  std::string file = path("f.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "Main", "Key", "v"}).status, 0);
  std::string tampered = path("tampered.dat");
  writeFile(tampered, "[S-y-S-t-E-m 1]\n\n[Main 1]\nKey = <v>\n");
  const std::string at = "kvxtool: " + file + ": ";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The tool's reason, then the identifier of the store's message (kvxtool msg ID); the
  // store's own text only where the tool has no reason of its own.
  const Case cases[] = {
      {{"data", "get", file, "Main", "Missing"},
       at + "[Main] Missing: no key of that name (LVI0007)\n"},
      {{"data", "del", file, "Main", "Missing"},
       at + "[Main] Missing: no key of that name (LVI0007)\n"},
      {{"data", "get", file, "Other", "Key"}, at + "[Other]: no section of that name (LVI0006)\n"},
      {{"data", "get", file, "Main", "Key", "--version", "7"},
       at + "[Main 7]: no section of that name and version (LVI0006)\n"},
      {{"data", "get", file, "Main", "Key", "--section-version", "7"},
       at + "[Main 7]: no section of that name and version (LVI0006)\n"},
      {{"data", "set", file, "Main", "bad key", "v"},
       at + "[Main] bad key: key name holds a blank (LVI0016)\n"},
      {{"data", "set", file, "Main", std::string(61, 'k'), "v"},
       at + "[Main] " + std::string(61, 'k') +
           ": key name is 61 characters long, over the limit of 60 (LVI0016)\n"},
      {{"data", "set", file, "Main", "Key", "a?b"},
       at + "[Main] Key: value holds the character '?' (LVI0021)\n"},
      {{"data", "set", file, "Main", "Key", "=lead"},
       at + "[Main] Key: value starts with the character '=', which reading drops (only blanks "
            "may lead a value) (LVI0021)\n"},
      {{"data", "set", file, "Main", "Key", "\tlead"},
       at + "[Main] Key: value starts with a tab, which reading drops (only blanks may lead a "
            "value) (LVI0021)\n"},
      {{"data", "set", file, "Main", "Key", "end\t"},
       at + "[Main] Key: value ends with a tab, which reading drops (only blanks may end a "
            "value) (LVI0021)\n"},
      {{"data", "set", file, "Main", "Key", "a \tb"},
       at + "[Main] Key: value holds a tab after other whitespace, which reading drops (a run "
            "of whitespace reads back as its first character) (LVI0021)\n"},
      {{"data", "set", file, "Main", "Key", " = "},
       at + "[Main] Key: value starts with the character '=', which reading drops (only blanks "
            "may lead a value) (LVI0021)\n"},
      {{"data", "set", file, "New=", "Key", "v"},
       at + "[New=]: section name holds the character '=' (LVI0018)\n"},
      {{"data", "set", file, "New", "Key", "v", "--version", std::string(21, '1')},
       at + "[New " + std::string(21, '1') +
           "]: version is 21 characters long, over the limit of 20 (LVI0020)\n"},
      {{"data", "set", file, "Main", "CSUM", "1"},
       at + "[Main] CSUM: CSUM is the name of the sum line, not a key (LVI0011)\n"},
      {{"data", "show", path("absent.dat")},
       "kvxtool: " + path("absent.dat") + ": No such file or directory (LVI0002)\n"},
      {{"data", "show", tampered},
       "kvxtool: " + tampered +
           ": line 4: the character '<', which no line may hold (< > # @ ? are refused) "
           "(LVI0008)\n"},
      {{"data", "show", dir_}, "kvxtool: " + dir_ + ": Is a directory (LVI0002)\n"},
  };
  std::string before = readFile(file);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[c.args.size() - 1]);
    Result result = run(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(readFile(file), before);
}

// A file that does not load: the line and what is wrong with it.
TEST_F(KvxtoolTest, LoadFailuresNameTheLine) {
  const std::string head = "[S-y-S-t-E-m 1]\nFILENAME = x\nNUMSECTION = 1\n\n[Main 1]\n";
  struct Case {
    const char *name;
    std::string text;
    std::string reason; // after "kvxtool: FILE: "
  };
  const Case cases[] = {
      {"comment line", head + "a = 1\n# a comment\n",
       "line 7: the character '#', which no line may hold"},
      {"over-long line", head + "a = " + std::string(3000, 'v') + "\n",
       "line 6: a value over the limit of 2500 characters"},
      {"binary file",
       "\x7f"
       "ELF\x02\x01\x01\x03[\x01\x02?\n",
       "line 1: the character '?', which no line may hold"},
      {"bracket without end", head + "k = [v\n", "line 6: \"[\" without \"]\""},
      {"foreign key in the system section", "[S-y-S-t-E-m 1]\nOWNER = me\n",
       "line 2: the key 'OWNER' in the system section, which holds only FILENAME and "
       "NUMSECTION"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = path("bad.dat");
    writeFile(file, c.text);
    Result result = run({"data", "show", file});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("kvxtool: " + file + ": " + c.reason, 0), 0u) << result.err;
    EXPECT_NE(result.err.find(" (LVI0008)\n"), std::string::npos) << result.err;
  }

  // A file written with --codec and read without it: the advice says so.
  std::string coded = path("coded.dat");
  ASSERT_EQ(run({"data", "new", coded, "--codec"}).status, 0);
  ASSERT_EQ(run({"data", "set", coded, "Main", "Key", "value", "--codec"}).status, 0);
  Result plain = run({"data", "show", coded});
  if (plain.status != 0) {
    EXPECT_NE(plain.err.find("written with --codec?"), std::string::npos) << plain.err;
  } else {
    EXPECT_NE(plain.out.find(": 0 sections"), std::string::npos) << plain.out;
  }
}

// An open that the system refuses says why, as seen by a user who may not read the file.
TEST_F(KvxtoolTest, OpenFailureGivesTheSystemReason) {
  if (access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "setpriv is not available";
  }
  std::string file = path("private.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  Result result =
      runFull({"data", "show", file}, "",
              {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  if (result.status == 127) {
    GTEST_SKIP() << "cannot run as an unprivileged user";
  }
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "kvxtool: " + file + ": Permission denied (LVI0002)\n");
}

// The system section belongs to the store: changes to it are refused, the file untouched.
TEST_F(KvxtoolTest, SystemSectionIsRefused) {
  std::string file = path("s.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  const std::string before = readFile(file);
  const std::vector<std::vector<std::string>> cases = {
      {"data", "set", file, "S-y-S-t-E-m", "FILENAME", "evil"},
      {"data", "set", file, "S-y-S-t-E-m", "OTHER", "x"},
      {"data", "del", file, "S-y-S-t-E-m"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(args[1] + " " + args.back());
    Result result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "kvxtool: " + file +
                              ": [S-y-S-t-E-m]: the system section is kept by the store and "
                              "cannot be written\n");
    EXPECT_EQ(readFile(file), before);
  }
}

TEST_F(KvxtoolTest, DataHelpListsLimitsAndRefusedCharacters) {
  Result help = run({"data", "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char *text :
       {"section name  1 to 71 characters; no blank, tab or any of = [ ] < > # @ ?",
        "version       0 to 20 characters", "key name      1 to 60 characters",
        "value         1 to 2500 characters", "same sums", "--json"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(help.out.find(text), std::string::npos);
  }
}

TEST_F(KvxtoolTest, ListSectionsAndKeys) {
  std::string file = path("l.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "Main", "B", "1", "--version", "2"}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "Main", "A", "2"}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "Extra", "C", "3"}).status, 0);
  Result sections = run({"data", "list", file});
  EXPECT_EQ(sections.status, 0);
  EXPECT_EQ(sections.out, "Main 2\nExtra\n");
  Result keys = run({"data", "list", file, "Main", "--version", "2"});
  EXPECT_EQ(keys.status, 0);
  EXPECT_EQ(keys.out, "B\nA\n");
  Result missing = run({"data", "list", file, "Nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("[Nope]: no section of that name"), std::string::npos);
}

// --json documents are parsed here, never matched as text.
TEST_F(KvxtoolTest, JsonOutputParses) {
  std::string file = path("j.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "Main", "Color", "red", "--version", "2"}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "Main", "Size", "3"}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "Extra", "Note", "two words"}).status, 0);
  // A control character and a byte that is not UTF-8, stored through the import.
  ASSERT_EQ(runWithInput({"data", "import", file},
                         R"({"sections":[{"name":"Extra","version":"","keys":[)"
                         R"({"name":"Odd","value":"x","value_hex":"1b5dff41"}]}]})")
                .status,
            0);
  std::string text = readFile(file);
  text.replace(text.find("Size = 3"), 8, "Size = 4"); // a sum that differs
  writeFile(file, text);

  Result shown = run({"data", "show", file, "--json"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  json document = json::parse(shown.out, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << shown.out;
  EXPECT_EQ(document["file"], file);
  ASSERT_EQ(document["sections"].size(), 2u);
  const json &main = document["sections"][0];
  EXPECT_EQ(main["name"], "Main");
  EXPECT_EQ(main["version"], "2");
  EXPECT_EQ(main["sum_state"], "differs");
  EXPECT_NE(main["stored_sum"], main["computed_sum"]);
  EXPECT_EQ(main["keys"], json::parse(R"([{"name":"Color","value":"red"},)"
                                      R"({"name":"Size","value":"4"}])"));
  const json &extra = document["sections"][1];
  EXPECT_EQ(extra["version"], "");
  EXPECT_EQ(extra["sum_state"], "matches");
  EXPECT_EQ(extra["keys"][1]["name"], "Odd");
  EXPECT_EQ(extra["keys"][1]["value"], "\x1b]\xEF\xBF\xBD"
                                       "A");
  EXPECT_EQ(extra["keys"][1]["value_hex"], "1b5dff41");

  Result got = run({"data", "get", file, "Main", "Color", "--json"});
  ASSERT_EQ(got.status, 0);
  EXPECT_EQ(
      json::parse(got.out, nullptr, false),
      json::parse(R"({"file":")" + file +
                  R"(","section":{"name":"Main","version":"2"},"key":"Color","value":"red"})"));

  Result listed = run({"data", "list", file, "--json"});
  ASSERT_EQ(listed.status, 0);
  EXPECT_EQ(json::parse(listed.out, nullptr, false)["sections"],
            json::parse(R"([{"name":"Main","version":"2"},{"name":"Extra","version":""}])"));
  Result keys = run({"data", "list", file, "Extra", "--json"});
  EXPECT_EQ(json::parse(keys.out, nullptr, false)["keys"],
            json::parse(R"([{"name":"Note"},{"name":"Odd"}])"));

  Result verified = run({"data", "verify", file, "--json"});
  EXPECT_EQ(verified.status, 1);
  json verdict = json::parse(verified.out, nullptr, false);
  ASSERT_FALSE(verdict.is_discarded()) << verified.out;
  EXPECT_EQ(verdict["sections"], 2);
  EXPECT_EQ(verdict["without_sum"], 0);
  EXPECT_EQ(verdict["sum_differs"], 1);
  EXPECT_EQ(verdict["differing"][0]["name"], "Main");

  // For people the same value is shown with its control character and odd byte escaped.
  Result plain = run({"data", "get", file, "Extra", "Odd"});
  EXPECT_EQ(plain.out, "\\x1b]\\xffA\n");
}

// Control characters of a hostile file never reach the terminal raw.
TEST_F(KvxtoolTest, ControlCharactersAreEscapedForPeople) {
  std::string file = path("hostile.dat");
  writeFile(file, "[S-y-S-t-E-m 1]\n[Ma\x1b"
                  "in 1]\nK\x07 = \x1b]2;title\x07 and \x9b"
                  "2J\n");
  Result shown = run({"data", "show", file});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find('\x07'), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find('\x9b'), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("[Ma\\x1bin 1]"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("  K\\x07 = \\x1b]2;title\\x07 and \\x9b2J\n"), std::string::npos)
      << shown.out;
  Result asJson = run({"data", "show", file, "--json"});
  EXPECT_FALSE(json::parse(asJson.out, nullptr, false).is_discarded()) << asJson.out;
}

// Characters that reorder or break a terminal line (bidirectional controls, line and
// paragraph separators) and control bytes, from data files, names and JSON input, never reach
// the terminal raw; JSON output stays JSON.
TEST_F(KvxtoolTest, LayoutCharactersAndControlsAreEscapedEverywhere) {
  const std::string rlo = "\xe2\x80\xae";     // U+202E
  const std::string isolate = "\xe2\x81\xa6"; // U+2066
  const std::string lineSep = "\xe2\x80\xa8"; // U+2028
  const std::string paraSep = "\xe2\x80\xa9"; // U+2029
  const std::string file = path("bidi.dat");
  writeFile(file, "[S-y-S-t-E-m 1]\n[Main 1]\nK = a" + rlo + "b" + isolate + "c" + lineSep + "d" +
                      paraSep + "e\n");
  auto raw = [&](const std::string &text) {
    for (const std::string &bad : {rlo, isolate, lineSep, paraSep, std::string("\x1b"),
                                   std::string("\x7f"), std::string("\xc2\x9b")}) {
      if (text.find(bad) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  Result shown = run({"data", "show", file});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_FALSE(raw(shown.out)) << shown.out;
  EXPECT_NE(shown.out.find("a\\u202eb\\u2066c\\u2028d\\u2029e"), std::string::npos) << shown.out;
  Result asJson = run({"data", "show", file, "--json"});
  EXPECT_FALSE(json::parse(asJson.out, nullptr, false).is_discarded()) << asJson.out;

  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string input;
    std::string shown; // how the bytes must show
  };
  const std::string odd = path("a\x1b[31m" + rlo + "b");
  const Case cases[] = {
      {"path canon", {"path", "canon", odd}, "", "a\\x1b[31m\\u202eb"},
      {"lock status --file", {"lock", "status", "--file", odd}, "", "A\\x1b[31M\\u202eB"},
      {"trace show of a missing file", {"trace", "show", odd}, "", "a\\x1b[31m\\u202eb"},
      {"import of bytes that are not JSON",
       {"data", "import", file},
       "{\"sections\": \"\xc2\x9b\x7f" + rlo,
       "'\"\\xc2\\x9b\\x7f\\u202e'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Result result = c.input.empty() ? run(c.args) : runWithInput(c.args, c.input);
    EXPECT_FALSE(raw(result.out)) << result.out;
    EXPECT_FALSE(raw(result.err)) << result.err;
    EXPECT_NE((result.out + result.err).find(c.shown), std::string::npos)
        << result.out << result.err;
  }
}

TEST_F(KvxtoolTest, ExportImportRoundTrip) {
  std::string from = path("from.dat");
  ASSERT_EQ(run({"data", "new", from}).status, 0);
  ASSERT_EQ(run({"data", "set", from, "Main", "Color", "red", "--version", "2"}).status, 0);
  ASSERT_EQ(run({"data", "set", from, "Extra", "Note", "two words"}).status, 0);
  Result exported = run({"data", "export", from});
  ASSERT_EQ(exported.status, 0);
  ASSERT_FALSE(json::parse(exported.out, nullptr, false).is_discarded());

  std::string to = path("to.dat");
  ASSERT_EQ(run({"data", "new", to}).status, 0);
  Result imported = runWithInput({"data", "import", to}, exported.out);
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "");
  EXPECT_EQ(run({"data", "show", to}).out.substr(to.size()),
            run({"data", "show", from}).out.substr(from.size()));
  // Standard input works for the reading commands.
  Result fromInput = runWithInput({"data", "show", "-"}, readFile(from));
  EXPECT_EQ(fromInput.status, 0);
  EXPECT_EQ(fromInput.out.substr(fromInput.out.find(':')),
            run({"data", "show", from}).out.substr(from.size()));
  EXPECT_EQ(runWithInput({"data", "export", "-"}, readFile(from)).out, exported.out);
  EXPECT_EQ(runWithInput({"data", "verify", "-"}, readFile(from)).status, 0);
  EXPECT_EQ(runWithInput({"data", "list", "-"}, readFile(from)).out, "Main 2\nExtra\n");
  EXPECT_EQ(runWithInput({"data", "get", "-", "Extra", "Note"}, readFile(from)).out, "two words\n");
}

// The import reads at most the limit it is given, and refuses a longer input as such.
TEST_F(KvxtoolTest, ImportRefusesInputOverItsLimit) {
#ifdef KVXTOOL_PATH
  int32_t lib = -1;
  ASSERT_EQ(lviInitLib(&lib, 0, LVI_IO_FILE, nullptr, nullptr, nullptr, nullptr), 0);
  lviFile *file = nullptr;
  ASSERT_EQ(lviOpenFile(lib, path("limit.dat").c_str(), LVI_MODE_CREATE, &file, 0, nullptr), 0);
  const std::string document =
      R"({"sections":[{"name":"Main","version":"","keys":[{"name":"K","value":"v"}]}]})";
  struct Case {
    uint64_t limit;
    bool accepted;
  };
  // The input is the document and a line feed.
  for (const Case c : {Case{document.size() + 1, true}, Case{document.size(), false},
                       Case{document.size() / 2, false}, Case{kvxtool::kImportLimit, true}}) {
    SCOPED_TRACE(c.limit);
    std::istringstream in(document + "\n");
    std::vector<std::string> refusals;
    EXPECT_EQ(kvxtool::importJson(file, lib, in, c.limit, refusals), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(refusals, std::vector<std::string>{"the input is over the limit of " +
                                                   std::to_string(c.limit) + " bytes"});
    }
  }
  lviCloseFileNoSave(&file);
  lviFreeLib(&lib);
#endif
}

// An import with any refusal writes nothing: the file stays byte for byte as it was, and
// every refusal is listed.
TEST_F(KvxtoolTest, ImportRefusalsLeaveTheFileUntouched) {
  std::string file = path("keep.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "Main", "Color", "red"}).status, 0);
  const std::string before = readFile(file);
  struct Case {
    const char *name;
    std::string input;
    std::vector<std::string> refusals; // each a line of standard error, after "kvxtool: FILE: "
  };
  const Case cases[] = {
      {"bad key among good ones",
       R"({"sections":[{"name":"Main","version":"","keys":[{"name":"Color","value":"blue"},)"
       R"({"name":"bad key","value":"x"},{"name":"Fine","value":"y"}]},)"
       R"({"name":"New","version":"1","keys":[{"name":"K","value":"a#b"}]}]})",
       {"[Main] bad key: key name holds a blank (LVI0016)",
        "[New 1] K: value holds the character '#' (LVI0021)", "nothing imported: 2 refusals"}},
      {"system section",
       R"({"sections":[{"name":"S-y-S-t-E-m","version":"1","keys":[{"name":"X","value":"y"}]}]})",
       {"[S-y-S-t-E-m 1]: the system section is kept by the store and cannot be written",
        "nothing imported: 1 refusal"}},
      {"not JSON", "{\"sections\": [", {"the input is not JSON", "nothing imported: 1 refusal"}},
      {"not the document",
       "[1, 2]",
       {"the document: is not an object with a \"sections\" array", "nothing imported: 1 refusal"}},
      {"sum line",
       R"({"sections":[{"name":"Main","version":"","keys":[{"name":"CSUM","value":"1"}]}]})",
       {"[Main] CSUM: CSUM is the name of the sum line, not a key", "nothing imported"}},
      // A NUL would cut the name short, to that of the existing section.
      {"NUL in a section name",
       R"({"sections":[{"name_hex":"4d61696e0078","version":"","keys":)"
       R"([{"name":"Color","value":"blue"}]}]})",
       {R"([Main\x00x]: holds a NUL byte, which the store cannot keep)",
        "nothing imported: 1 refusal"}},
      {"name after the keys",
       R"({"sections":[{"name":"Main","version":"","keys":[],"name":"Other"}]})",
       {"[Main]: \"name\" follows \"keys\": give the name and version first",
        "nothing imported: 1 refusal"}},
      {"keys twice",
       R"({"sections":[{"name":"Main","version":"","keys":[],"keys":[]}]})",
       {"[Main]: holds \"keys\" twice", "nothing imported: 1 refusal"}},
      {"sections twice",
       R"({"sections":[],"sections":[]})",
       {"the document: holds \"sections\" twice", "nothing imported: 1 refusal"}},
      {"a fault after good sections",
       R"({"sections":[{"name":"Main","version":"","keys":[{"name":"K","value":"v"}]}],)",
       {"the input is not JSON", "nothing imported: 1 refusal"}},
      {"NUL in a version",
       R"({"sections":[{"name":"Main","version_hex":"00","keys":[{"name":"K","value":"v"}]}]})",
       {R"([Main \x00]: holds a NUL byte, which the store cannot keep)",
        "nothing imported: 1 refusal"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Result result = runWithInput({"data", "import", file}, c.input);
    EXPECT_EQ(result.status, 1);
    std::istringstream lines(result.err);
    std::string line;
    size_t index = 0;
    while (std::getline(lines, line)) {
      ASSERT_LT(index, c.refusals.size()) << result.err;
      EXPECT_EQ(line.rfind("kvxtool: " + file + ": " + c.refusals[index], 0), 0u) << line;
      ++index;
    }
    EXPECT_EQ(index, c.refusals.size()) << result.err;
    EXPECT_EQ(readFile(file), before);
  }
}

TEST_F(KvxtoolTest, OptionsAreStrict) {
  std::string file = path("o.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  const std::vector<std::vector<std::string>> usage = {
      {"data", "show", file, "--seed", "1", "--seed", "1"},
      {"data", "show", file, "--codec", "--codec"},
      {"data", "show", file, "--version", "2"},
      {"data", "set", file, "S", "K", "v", "--json"},
      {"data", "show", file, "--seed", " 5"},
      {"data", "show", file, "--seed", "5 "},
      {"data", "show", file, "--seed", "+5"},
      {"data", "show", file, "--seed", "0x"},
      {"data", "show", file, "--seed", "18446744073709551616"},
      {"data", "show", file, "--seed", "0x1FFFFFFFFFFFFFFFF"},
      {"data", "set", "-", "S", "K", "v"},
      {"trace", "unmask", "--json", "name"},
      {"trace", "show", file, "--level", "warning"},
      {"trace", "tail", file, "-n", "many"},
      {"lock", "status", std::string(PTM_LOCK_NAME_MAX + 1, 'n')},
  };
  for (const auto &args : usage) {
    std::string joined;
    for (const std::string &arg : args) {
      joined += arg + " ";
    }
    SCOPED_TRACE(joined);
    Result result = run(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("usage: kvxtool"), std::string::npos) << result.err;
  }
  for (const char *seed : {"18446744073709551615", "0xFFFFFFFFFFFFFFFF", "0", "007"}) {
    SCOPED_TRACE(seed);
    EXPECT_EQ(run({"data", "show", file, "--seed", seed}).status, 0);
  }
  // The sums take the seed's low 32 bits.
  ASSERT_EQ(run({"data", "set", file, "S", "K", "v", "--seed", "5"}).status, 0);
  EXPECT_NE(run({"data", "show", file, "--seed", "0x100000005"}).out.find("sum matches"),
            std::string::npos);
  EXPECT_NE(run({"data", "show", file, "--seed", "6"}).out.find("sum differs"), std::string::npos);
}

// --codec alone takes the library's own seed for the codec and the sums, as a handle made
// without a codec of its own does.
TEST_F(KvxtoolTest, CodecWithoutSeedUsesTheLibrarySeed) {
  std::string file = path("c.dat");
  ASSERT_EQ(run({"data", "new", file, "--codec"}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "S", "K", "hidden", "--codec"}).status, 0);
  Result own = run({"data", "get", file, "S", "K", "--codec", "--seed", "0x6c76692d73656564"});
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.out, "hidden\n");
  EXPECT_NE(run({"data", "get", file, "S", "K", "--codec", "--seed", "0"}).out, "hidden\n");
}

TEST_F(KvxtoolTest, VersionAndMessageLines) {
  Result version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("kvxtool ", 0), 0u);
  EXPECT_NE(version.out.find('.'), std::string::npos);
  Result messages = run({"msg", "QEL0121", "LVI0006"});
  EXPECT_EQ(messages.status, 0);
  EXPECT_EQ(messages.out,
            "QEL0121: Out of heap memory.\nLVI0006: Error : No matching section found\n");
}

TEST_F(KvxtoolTest, LongMessagesAreWrappedAsTheReporterDoes) {
  std::string longName = "/" + std::string(300, 'n');
  Result result = run({"path", "canon", longName});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  std::istringstream lines(result.err);
  std::string line;
  std::string joined;
  int count = 0;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    EXPECT_LE(line.size(), 78u);
    if (count++ == 0) {
      ASSERT_EQ(line.rfind("Error   (QEL0143): Filename `/nnn", 0), 0u);
      joined = line;
    } else {
      ASSERT_EQ(line.rfind(std::string(19, ' '), 0), 0u);
      ASSERT_NE(line[19], ' ');
      joined += line.substr(19);
    }
  }
  EXPECT_GT(count, 5);
  EXPECT_NE(joined.find(longName + "' too long:"), std::string::npos) << joined;
}

// A section of the same name and version as an earlier one is shown with its keys, marked;
// export gives its keys too, and import leaves it out (its keys would change the earlier one)
// with a note.
TEST_F(KvxtoolTest, DuplicateSectionsAreShownMarked) {
  std::string file = path("dup.dat");
  const std::string text = "[S-y-S-t-E-m 1]\n[A 1]\nK = first\n[A 1]\nK = second\nL = more\n"
                           "[B]\nX = y\n[A 1]\nK = third\n";
  writeFile(file, text);
  const std::string mark = "  duplicate: lookups reach the earlier section of this name and "
                           "version\n";
  const std::string shown = ": 4 sections\n[A 1]  no sum\n  K = first\n[A 1]  no sum" + mark +
                            "  K = second\n  L = more\n[B]  no sum\n  X = y\n[A 1]  no sum" + mark +
                            "  K = third\n";
  Result result = run({"data", "show", file});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, file + shown);
  Result piped = runWithInput({"data", "show", "-"}, text);
  EXPECT_EQ(piped.out, "standard input" + shown);
  EXPECT_EQ(readFile(file), text); // the scratch copy that reads duplicates is never saved

  Result exported = run({"data", "export", file});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const json document = json::parse(exported.out);
  ASSERT_EQ(document["sections"].size(), 4u);
  EXPECT_EQ(document["sections"][1]["duplicate"], true);
  EXPECT_EQ(document["sections"][1]["keys"],
            json::parse(R"([{"name":"K","value":"second"},{"name":"L","value":"more"}])"));
  EXPECT_EQ(document["sections"][3]["keys"], json::parse(R"([{"name":"K","value":"third"}])"));

  std::string copy = path("copy.dat");
  ASSERT_EQ(run({"data", "new", copy}).status, 0);
  Result imported = runWithInput({"data", "import", copy}, exported.out);
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.err, "kvxtool: " + copy +
                              ": [A 1]: left out: a duplicate of an earlier section (the store "
                              "adds no second section of a name and version)\n"
                              "kvxtool: " +
                              copy +
                              ": [A 1]: left out: a duplicate of an earlier section (the store "
                              "adds no second section of a name and version)\n");
  EXPECT_EQ(run({"data", "get", copy, "A", "K"}).out, "first\n");
}

TEST_F(KvxtoolTest, SampleFileShowsOutOfTheBox) {
  Result shown = run({"data", "show", kSample});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("sum matches"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("differs"), std::string::npos) << shown.out;
  EXPECT_EQ(run({"data", "verify", kSample}).status, 0);
}

// Files the store cannot read whole: text of another kind, random bytes without the format's
// characters, a data file cut short. Every writing command refuses them, naming the line and
// the reason, and --force writes them; show and verify say what they found and fail.
TEST_F(KvxtoolTest, FilesTheStoreCannotReadWholeAreNotWrittenWithoutForce) {
  std::string random;
  for (uint32_t state = 26, line = 0; line < 30; ++line) {
    for (uint32_t i = 0, length = 1 + line % 50; i < length; ++i) {
      state = state * 1103515245u + 12345u;
      char c = static_cast<char>(33 + (state >> 16) % 200);
      if (std::strchr("=[]<>#@?", c) != nullptr) {
        c = 'x';
      }
      random.push_back(c);
    }
    random.push_back('\n');
  }
  const std::string sample = readFile(kSample);
  struct Case {
    const char *name;
    std::string text;
    std::string finding; // the first, after "kvxtool: FILE: "
  };
  const Case cases[] = {
      {"a password file", "root:x:0:0:root:/root:/bin/bash\n\nbin:x:2:2:bin:/bin:/bin/sh\n",
       "line 1: text with neither \"=\" nor \"[\", which the store cannot read (2 such lines in "
       "all)"},
      {"random bytes without the format's characters", random,
       "line 1: text with neither \"=\" nor \"[\", which the store cannot read (30 such lines in "
       "all)"},
      {"keys before the first section", "a = 1\n" + sample,
       "line 1: a key line before the first section header, which the store cannot read"},
      {"the sample cut after 150 bytes", sample.substr(0, 150),
       "line 11: a section without a sum line, though the file's other sections have one"},
  };
  const std::vector<std::vector<std::string>> writers = {
      {"set", "Display", "Color", "red"}, {"del", "Display", "Size"}, {"fix-sums"}, {"import"}};
  const std::string document =
      R"({"sections":[{"name":"Display","version":"2","keys":[{"name":"K","value":"v"}]}]})";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("foreign.dat");
    const std::string at = "kvxtool: " + file + ": ";
    writeFile(file, c.text);
    for (const std::vector<std::string> &writer : writers) {
      SCOPED_TRACE(writer[0]);
      std::vector<std::string> args = {"data", writer[0], file};
      args.insert(args.end(), writer.begin() + 1, writer.end());
      Result refused = runWithInput(args, document);
      EXPECT_EQ(refused.status, 1);
      EXPECT_EQ(refused.err.rfind(at + c.finding + "\n", 0), 0u) << refused.err;
      EXPECT_NE(refused.err.find(at + "not written, since writing would drop what the store "
                                      "cannot read or seal the damage under fresh sums (--force "
                                      "writes it anyway)\n"),
                std::string::npos)
          << refused.err;
      EXPECT_EQ(readFile(file), c.text);
    }
    Result shown = run({"data", "show", file});
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.err.rfind(at + "warning: " + c.finding + "\n", 0), 0u) << shown.err;
    Result verified = run({"data", "verify", file});
    EXPECT_EQ(verified.status, 1);
    EXPECT_EQ(verified.out.rfind(c.finding + "\n", 0), 0u) << verified.out;
    Result asJson = run({"data", "verify", file, "--json"});
    EXPECT_EQ(asJson.status, 1);
    const json parsed = json::parse(asJson.out, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << asJson.out;
    EXPECT_EQ(parsed["findings"][0], c.finding);

    // --force writes the file: it is then the store's own, and whole.
    Result forced = runWithInput({"data", "import", file, "--force"}, document);
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(readFile(file), c.text);
    Result after = run({"data", "verify", file});
    EXPECT_EQ(after.status, 0) << after.out;
    EXPECT_EQ(run({"data", "set", file, "Display", "Color", "red"}).status, 0);
  }
  // --force belongs to the commands that write an existing file.
  EXPECT_EQ(run({"data", "show", path("foreign.dat"), "--force"}).status, 2);
  EXPECT_EQ(run({"data", "new", path("other.dat"), "--force"}).status, 2);
}

// A codec file read with another seed decodes to junk that the store cannot read: a write
// with that seed is refused and leaves the file as it was.
TEST_F(KvxtoolTest, CodecFileWithAnotherSeedIsNotWritten) {
  const std::string file = path("c.dat");
  ASSERT_EQ(run({"data", "new", file, "--codec"}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "A", "k", "v", "--codec"}).status, 0);
  const std::string before = readFile(file);
  // Junk holding a refused character fails the load outright; look, through the library, for
  // a seed whose junk loads: the case that used to be written over. The file's text holds
  // its temporary directory's name, so which seeds load changes from run to run: the search
  // goes far enough that one is always found.
  std::string seed;
  for (uint64_t candidate = 128; candidate < 128 + 200000 && seed.empty(); ++candidate) {
    int32_t lib = -1;
    ASSERT_EQ(lviInitLib(&lib, candidate, LVI_IO_FILE, lviDefaultEncode, lviDefaultDecode, nullptr,
                         nullptr),
              0);
    lviFile *opened = nullptr;
    if (lviOpenFile(lib, file.c_str(), LVI_MODE_READ, &opened, LVI_OPEN_DECODE, nullptr) == 0) {
      seed = std::to_string(candidate);
      lviCloseFileNoSave(&opened);
    }
    lviFreeLib(&lib);
  }
  ASSERT_FALSE(seed.empty());
  Result shown = run({"data", "show", file, "--codec", "--seed", seed});
  EXPECT_EQ(shown.status, 1);
  EXPECT_NE(shown.err.find("which the store cannot read"), std::string::npos) << shown.err;
  Result refused = run({"data", "set", file, "New", "k", "v", "--codec", "--seed", seed});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("not written with --codec, or with another --seed?"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(readFile(file), before);
  EXPECT_EQ(run({"data", "get", file, "A", "k", "--codec"}).out, "v\n");
}

// set and import make a missing file as new does; a failed import leaves nothing behind.
TEST_F(KvxtoolTest, SetAndImportCreateAMissingFile) {
  const std::string set = path("set.dat");
  Result made = run({"data", "set", set, "A", "k", "v"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(run({"data", "get", set, "A", "k"}).out, "v\n");
  EXPECT_EQ(run({"data", "verify", set}).status, 0);

  const std::string imported = path("imported.dat");
  Result fromJson = runWithInput(
      {"data", "import", imported, "--codec"},
      R"({"sections":[{"name":"S","version":"1","keys":[{"name":"a","value":"b"}]}]})");
  EXPECT_EQ(fromJson.status, 0) << fromJson.err;
  EXPECT_EQ(run({"data", "get", imported, "S", "a", "--codec"}).out, "b\n");

  const std::string refused = path("refused.dat");
  EXPECT_EQ(runWithInput({"data", "import", refused}, "[").status, 1);
  EXPECT_FALSE(testsupport::pathExists(refused));
  EXPECT_EQ(run({"data", "set", path("bad.dat"), "A", "bad key", "v"}).status, 1);
  EXPECT_FALSE(testsupport::pathExists(path("bad.dat")));
  Result noDir = run({"data", "set", path("missing/x.dat"), "A", "k", "v"});
  EXPECT_EQ(noDir.status, 1);
  EXPECT_NE(noDir.err.find("No such file or directory"), std::string::npos) << noDir.err;
}

// ---- trace ---------------------------------------------------------------------------------

std::string recordText;

int32_t keepRecord(int32_t, const char *text, int32_t) {
  recordText += text;
  return 0;
}

// The name field that the record writer itself puts into a record for `name`.
std::string writerNameField(const char *name) {
  recordText.clear();
  ptmSetTraceLevel(PTM_TRACE_ALL);
  ptmSetUserTraceHandler(keepRecord);
  ptmTrace(PTM_TRACE_INFO, name, 1, "%s", "probe");
  ptmResetTrace();
  ptmSetTraceLevel(0);
  size_t begin = recordText.find(") :");
  size_t end = recordText.find(", Line : 1\n");
  if (begin == std::string::npos || end == std::string::npos || end < begin + 3) {
    return "(no record: " + recordText + ")";
  }
  return recordText.substr(begin + 3, end - begin - 3);
}

TEST_F(KvxtoolTest, TraceUnmaskMatchesTheRecordWriter) {
  // Masked operations, client-facing ones written as they are, and a name longer than the
  // field.
  const char *names[] = {MessageArr_trace[0],    MessageArr_vlogutil[0],
                         MessageArr_vlogutil[1], MessageArr_lmerror[0],
                         "KTXsetUserErrorFile",  "kvxOpenSession",
                         "kvxQueryStatus",       "kvxOpenSessionX",
                         "someOtherOperation",   "KTX_a_client_operation_with_a_long_name"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    std::string field = writerNameField(name);
    Result forward = run({"trace", "unmask", name});
    EXPECT_EQ(forward.status, 0);
    EXPECT_EQ(forward.out, field + "  " + name + "\n");
  }

  // Every operation of the library's name tables is found from its masked form.
  std::vector<const char *> traced(std::begin(MessageArr_trace), std::end(MessageArr_trace));
  traced.insert(traced.end(), std::begin(MessageArr_vlogutil), std::end(MessageArr_vlogutil));
  traced.insert(traced.end(), std::begin(MessageArr_lmerror), std::end(MessageArr_lmerror));
  for (const char *name : traced) {
    SCOPED_TRACE(name);
    const std::string field = writerNameField(name);
    EXPECT_EQ(run({"trace", "unmask", field}).out, field + "  " + name + "\n");
  }

  // Back from a masked name, as read from a trace file in either case.
  std::string masked = writerNameField(MessageArr_vlogutil[1]);
  std::string lower = masked;
  for (char &c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  Result back = run({"trace", "unmask", lower, "0123456789ABCDEF"});
  EXPECT_EQ(back.status, 1);
  EXPECT_EQ(back.out, masked + "  PTM_ChangeTraceFile\n");
  EXPECT_EQ(back.err, "kvxtool trace: 0123456789ABCDEF: not the masked name of a known operation "
                      "(--names FILE adds a program's own)\n");
}

// Writes `records` records through the library into `trace` from a new process, with a size
// cap small enough to rotate the file: every tenth an error record, the others "writer W
// record R". Returns the process.
pid_t startTraceWriter(const std::string &trace, int writer, int records, useconds_t pause = 0) {
  pid_t child = fork();
  if (child == 0) {
    ptmSetTraceLogMax(3000);
    if (ptmSetUserTraceFile(0, trace.c_str()) != 0) {
      _exit(1);
    }
    ptmSetTraceLevel(PTM_TRACE_ALL);
    for (int r = 0; r < records; ++r) {
      if (r % 10 == 9) {
        ptmTrace(PTM_TRACE_ERROR, MessageArr_vlogutil[0], 100 + r, 262);
      } else {
        ptmTrace(PTM_TRACE_INFO, MessageArr_trace[0], 100 + r, "writer %d record %d", writer, r);
      }
      if (pause > 0) {
        usleep(pause);
      }
    }
    _exit(0);
  }
  return child;
}

// The records of one writer, in the order a JSON-lines output gives them: the record numbers
// of its messages, and the count of error records overall.
struct WriterRecords {
  std::vector<std::vector<int>> numbers;
  int errors = 0;
  int total = 0;
};

WriterRecords collect(const std::string &jsonLines, int writers) {
  WriterRecords found;
  found.numbers.resize(static_cast<size_t>(writers));
  std::istringstream lines(jsonLines);
  std::string line;
  while (std::getline(lines, line)) {
    json record = json::parse(line, nullptr, false);
    EXPECT_FALSE(record.is_discarded()) << line;
    if (record.is_discarded()) {
      continue;
    }
    ++found.total;
    if (record["level"] == "error") {
      EXPECT_EQ(record["error_number"], 262);
      EXPECT_EQ(record["error_name"], "Failed to open file");
      EXPECT_EQ(record["operation"], "handleFileStat");
      ++found.errors;
      continue;
    }
    EXPECT_EQ(record["level"], "info") << line;
    EXPECT_EQ(record["operation"], "ptmSetUserTraceFile") << line;
    int writer = -1;
    int number = -1;
    const std::string message = record.value("message", "");
    if (std::sscanf(message.c_str(), "writer %d record %d", &writer, &number) == 2 && writer >= 0 &&
        writer < writers) {
      EXPECT_EQ(record["line"], 100 + number);
      found.numbers[static_cast<size_t>(writer)].push_back(number);
    } else {
      ADD_FAILURE() << line;
    }
  }
  return found;
}

TEST_F(KvxtoolTest, TraceShowReadsRotatedFilesFromSeveralWriters) {
  const std::string trace = path("run.trc");
  constexpr int kWriters = 3;
  constexpr int kRecords = 40;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(startTraceWriter(trace, w, kRecords));
  }
  for (pid_t writer : writers) {
    ASSERT_EQ(testsupport::waitExitStatus(writer), 0);
  }
  ASSERT_TRUE(fs::exists(trace + ".00")) << "the trace did not rotate";

  Result shown = run({"trace", "show", trace, "--json"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  WriterRecords found = collect(shown.out, kWriters);
  EXPECT_EQ(found.total, kWriters * kRecords);
  EXPECT_EQ(found.errors, kWriters * (kRecords / 10));
  std::vector<int> expected;
  for (int r = 0; r < kRecords; ++r) {
    if (r % 10 != 9) {
      expected.push_back(r);
    }
  }
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE(w);
    EXPECT_EQ(found.numbers[static_cast<size_t>(w)], expected); // all, in the order written
  }

  // Filters.
  Result errors = run({"trace", "show", trace, "--json", "--level", "error"});
  EXPECT_EQ(collect(errors.out, kWriters).total, kWriters * (kRecords / 10));
  Result grep = run({"trace", "show", trace, "--json", "--grep", "writer 1 "});
  EXPECT_EQ(collect(grep.out, kWriters).total, kRecords - kRecords / 10);
  // The Process field holds the writing thread's identifier, which forked writers may share.
  const long thread = json::parse(shown.out.substr(0, shown.out.find('\n')))["thread"].get<long>();
  int sameThread = 0;
  int otherThreadCount = 0;
  std::istringstream records(shown.out);
  for (std::string line; std::getline(records, line);) {
    sameThread += json::parse(line)["thread"].get<long>() == thread ? 1 : 0;
    otherThreadCount += json::parse(line)["thread"].get<long>() == (thread ^ 1) ? 1 : 0;
  }
  Result byThread = run({"trace", "show", trace, "--json", "--pid", std::to_string(thread)});
  EXPECT_EQ(collect(byThread.out, kWriters).total, sameThread);
  Result otherThread = run({"trace", "show", trace, "--json", "--pid", std::to_string(thread ^ 1)});
  EXPECT_EQ(collect(otherThread.out, kWriters).total, otherThreadCount);
  // A filter that leaves nothing of a trace that has records fails, as grep does.
  Result future = run({"trace", "show", trace, "--since", "2999-01-01"});
  EXPECT_EQ(future.status, 1);
  EXPECT_EQ(future.out, "");
  EXPECT_NE(future.err.find("passes the filters"), std::string::npos) << future.err;
  Result past = run({"trace", "show", trace, "--json", "--since", "2000-01-01 00:00"});
  EXPECT_EQ(collect(past.out, kWriters).total, kWriters * kRecords);

  // For people: one block a record.
  Result people = run({"trace", "show", trace, "--grep", "writer 2 record 0"});
  EXPECT_NE(people.out.find(" info  thread "), std::string::npos) << people.out;
  EXPECT_NE(people.out.find("  ptmSetUserTraceFile  line 100\n    writer 2 record 0\n"),
            std::string::npos)
      << people.out;

  Result tail = run({"trace", "tail", trace, "-n", "4", "--json"});
  EXPECT_EQ(tail.status, 0);
  EXPECT_EQ(collect(tail.out, kWriters).total, 4);

  Result stat = run({"trace", "stat", trace});
  EXPECT_EQ(stat.status, 0);
  EXPECT_NE(stat.out.find(trace + ".00  "), std::string::npos) << stat.out;
  EXPECT_NE(stat.out.find("of the 5000000-byte cap"), std::string::npos) << stat.out;
  EXPECT_NE(stat.out.find("records: 120 (108 info, 12 error, 0 not in the trace layout)"),
            std::string::npos)
      << stat.out;
  EXPECT_NE(stat.out.find("oldest: "), std::string::npos) << stat.out;

  Result missing = run({"trace", "show", path("none.trc")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no such trace file"), std::string::npos);
}

// Numbers and name fields that the record writer cannot write make a record one not in the
// trace layout, rather than a record with a number wrapped around.
TEST_F(KvxtoolTest, TraceRecordsOutsideTheWritersRangeAreNotInTheLayout) {
  auto record = [](const std::string &name, const std::string &line, const std::string &body) {
    return "Corvane KVX :Dec  7 20:27:46 :Process(12) :" + name + ", Line : " + line + "\n" + body;
  };
  const std::string field33(33, 'K');
  const std::string trace = path("numbers.trc");
  writeFile(trace, record("KTXa", "2147483647", "largest line\n") +
                       record("KTXb", "-2147483648", "smallest line\n") +
                       record("KTX" + field33.substr(3), "1", "\tError# : -2147483648 : x \n") +
                       record("KTXc", "4294967297", "wraps to 1\n") +
                       record("KTXd", "-9223372036854775808", "no such line\n") +
                       record("KTXe", "-2147483649", "one below\n") +
                       record("KTXf", "1", "\tError# : -9223372036854775808 : x \n") +
                       record(field33 + "K", "1", "a name one over the field\n"));
  Result shown = run({"trace", "show", trace, "--json"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  std::istringstream lines(shown.out);
  std::vector<json> records;
  for (std::string line; std::getline(lines, line);) {
    records.push_back(json::parse(line));
  }
  ASSERT_EQ(records.size(), 8u) << shown.out;
  EXPECT_EQ(records[0]["line"], 2147483647);
  EXPECT_EQ(records[1]["line"], -2147483648LL);
  EXPECT_EQ(records[2]["error_number"], -2147483648LL);
  EXPECT_EQ(records[2]["name"], "KTX" + field33.substr(3));
  for (size_t i = 3; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i]["level"], "unparsed") << shown.out;
  }
}

// Output that cannot be written (a full device here) makes the command fail rather than report
// success for what was lost; a follower stops on its own.
TEST_F(KvxtoolTest, OutputThatCannotBeWrittenFails) {
  if (access("/dev/full", W_OK) != 0) {
    GTEST_SKIP() << "no /dev/full";
  }
  const std::string file = path("d.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "S", "k", "v"}).status, 0);
  const std::string trace = path("full.trc");
  ASSERT_EQ(testsupport::waitExitStatus(startTraceWriter(trace, 0, 1)), 0);
  const std::vector<std::vector<std::string>> cases = {
      {"data", "show", file},
      {"data", "export", file},
      {"--help"},
      {"trace", "tail", trace, "--follow"},
  };
  for (const std::vector<std::string> &args : cases) {
    SCOPED_TRACE(args.size() > 1 ? args[0] + " " + args[1] : args[0]);
    // Its standard error comes through a pipe, which ends when the program ends (a follower
    // that went on would be killed after the reader's long silence).
    std::unique_ptr<testsupport::LineReader> errors;
    const pid_t child = startPiped(args, 2, "/dev/full", &errors);
    ASSERT_GT(child, 0);
    const std::string err = errors->rest();
    if (HasFailure()) {
      kill(child, SIGKILL);
    }
    EXPECT_EQ(testsupport::waitExitStatus(child), 1);
    EXPECT_NE(err.find("kvxtool: standard output: No space left on device"), std::string::npos)
        << err;
  }
}

// tail --follow goes on through rotations until it is stopped.
// The trace readers open every file through the library's safe path resolver: a sibling that
// another user planted is left out, a FIFO at the trace name is refused at once, and a huge
// sibling is read in bounded memory.
TEST_F(KvxtoolTest, TraceReadersLeaveOutForeignSiblingsAndNeverBlock) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "another user's file needs root to arrange";
  }
  const std::string record = "Corvane KVX :Dec  7 20:27:46 :Process(12) :kvxOpenSession, Line : "
                             "12\nthe real record\n";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  // nobody writes a sibling into the directories that let it: a sticky one anyone may write
  // (where the resolver itself refuses nobody's file) and one that is not sticky (where it is
  // left out for its owner).
  for (const char *place : {"shared", "open"}) {
    SCOPED_TRACE(place);
    const std::string here = path(place);
    ASSERT_EQ(mkdir(here.c_str(), 0700), 0);
    ASSERT_EQ(chmod(here.c_str(), place[0] == 's' ? 01777 : 0777), 0);
    writeFile(here + "/t.trc", record);
    std::string planted = testsupport::outputAsNobody([&]() -> std::string {
      const std::string fake = "Corvane KVX :Dec  7 20:27:40 :Process(1) :kvxOpenSession, Line : "
                               "1\nplanted\n";
      int fd = open((here + "/t.trc.00").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      return fd >= 0 && write(fd, fake.data(), fake.size()) == static_cast<ssize_t>(fake.size()) &&
                     close(fd) == 0
                 ? "ok"
                 : std::strerror(errno);
    });
    if (planted.rfind(testsupport::kNotUnprivileged, 0) == 0) {
      GTEST_SKIP() << planted;
    }
    ASSERT_EQ(planted, "ok");
    for (const char *action : {"show", "tail", "stat"}) {
      SCOPED_TRACE(action);
      Result result = run({"trace", action, here + "/t.trc"});
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out.find("planted"), std::string::npos) << result.out;
      EXPECT_EQ(result.out.find("t.trc.00"), std::string::npos) << result.out;
      EXPECT_NE(result.err.find(here + "/t.trc.00: " +
                                (place[0] == 's' ? "refused: it belongs to another user"
                                                 : "owned by another user than the trace file")),
                std::string::npos)
          << result.err;
      EXPECT_NE(result.err.find(": left out\n"), std::string::npos) << result.err;
    }
  }

  ASSERT_EQ(mkfifo(path("fifo.trc").c_str(), 0600), 0);
  for (const char *action : {"show", "tail", "stat"}) {
    SCOPED_TRACE(action);
    Result result = run({"trace", action, path("fifo.trc")});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("fifo.trc: not a regular file"), std::string::npos) << result.err;
  }

  // A sparse sibling of 256 MiB without a record start, beside the trace file.
  writeFile(path("big.trc"), record);
  int fd = open(path("big.trc.00").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 256L << 20), 0);
  close(fd);
  for (const char *action : {"stat", "tail"}) {
    SCOPED_TRACE(action);
    pid_t child = start({"trace", action, path("big.trc")}, path("out"), path("err"));
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(wait4(child, &status, 0, &usage), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(path("err"));
    EXPECT_LT(usage.ru_maxrss, 96L * 1024) << "KiB resident at most";
    // The sibling's text is outside records: one cut piece of it is counted and shown.
    EXPECT_NE(
        readFile(path("out"))
            .find(action[0] == 's' ? "records: 2 (1 info, 0 error, 1 not" : "the real record"),
        std::string::npos)
        << readFile(path("out")).substr(0, 200);
  }
}

TEST_F(KvxtoolTest, TraceTailFollowsThroughRotations) {
  const std::string trace = path("follow.trc");
  pid_t seed = startTraceWriter(trace, 0, 1);
  ASSERT_EQ(testsupport::waitExitStatus(seed), 0);
  std::unique_ptr<testsupport::LineReader> out;
  pid_t follower =
      startPiped({"trace", "tail", trace, "-n", "1", "--follow", "--json"}, 1, path("f.err"), &out);
  ASSERT_GT(follower, 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{follower};
  // One JSON record per line. The writer starts once the follower has shown the record
  // already there.
  std::string shown;
  std::string line;
  int records = 0;
  ASSERT_TRUE(out->next(&line)) << readFile(path("f.err"));
  shown += line + "\n";
  ++records;
  // The follower is stopped while the writer rotates the file several times, so that it
  // finds more than one rotation at its next look.
  ASSERT_EQ(kill(follower, SIGSTOP), 0);
  pid_t writer = startTraceWriter(trace, 1, 60, 2000);
  ASSERT_EQ(testsupport::waitExitStatus(writer), 0);
  ASSERT_EQ(kill(follower, SIGCONT), 0);
  ASSERT_TRUE(fs::exists(trace + ".01")) << "the trace did not rotate twice";
  while (records < 61 && out->next(&line)) {
    shown += line + "\n";
    ++records;
  }
  kill(follower, SIGTERM);
  shown += out->rest();
  EXPECT_EQ(testsupport::waitExitStatus(follower), 0);
  reaper.pid = 0;
  WriterRecords found = collect(shown, 2);
  EXPECT_EQ(found.total, 61);
  EXPECT_EQ(found.numbers[0], std::vector<int>{0});
  std::vector<int> expected;
  for (int r = 0; r < 60; ++r) {
    if (r % 10 != 9) {
      expected.push_back(r);
    }
  }
  EXPECT_EQ(found.numbers[1], expected);
}

// ---- habits brought from other tools ------------------------------------------------------

// A command line, what it reads on standard input, and what it must give: the exit status,
// and standard output and error exactly (`out`, `err`) or holding a text (`outHas`, `errHas`).
struct Habit {
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string out;
  std::string outHas;
  std::string errHas;
  bool exactOut = false;
};

// Sets TZ for this process and the programs it starts, and puts it back when it goes.
class ZoneForTest {
public:
  explicit ZoneForTest(const char *zone) {
    const char *old = std::getenv("TZ");
    had_ = old != nullptr;
    old_ = had_ ? old : "";
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneForTest() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

private:
  bool had_ = false;
  std::string old_;
};

// "Mon dd hh:mm:ss" of a moment, as the record writer writes it, in local time.
std::string recordTimeText(time_t when) {
  tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%b %e %H:%M:%S", &local);
  return text;
}

std::string isoTimeText(time_t when) {
  tm local{};
  localtime_r(&when, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

TEST_F(KvxtoolTest, HabitsOfOtherTools) {
  // Half an hour east of a whole hour, so that the offset's minutes show.
  ZoneForTest zone("KVX-05:30");
  const time_t now = time(nullptr);
  const time_t early = now - 3 * 3600;
  const time_t late = now - 5 * 60;
  const std::string trace = path("habits.trc");
  // Text before the first record, a record followed by the writer's note of a rotation, the
  // note of the new file, then a record of another thread.
  const std::string traceText = "stray text before the first record\n"
                                "Corvane KVX :" +
                                recordTimeText(early) +
                                " :Process(4242) :ptmSetUserTraceFile, Line : 12\n"
                                "Hello World\n"
                                "# Switched Trace-Log file to " +
                                trace +
                                ".00\n"
                                "# Switched Trace-Log file from " +
                                trace +
                                "\n"
                                "Corvane KVX :" +
                                recordTimeText(late) +
                                " :Process(77) :KTXfetch, Line : 3\n"
                                "Second Message\n";
  writeFile(trace, traceText);
  const std::string earlyBlock =
      recordTimeText(early) + " info  thread 4242  ptmSetUserTraceFile  line 12\n    Hello World\n";
  const std::string lateBlock =
      recordTimeText(late) + " info  thread 77  KTXfetch  line 3\n    Second Message\n";

  const std::string file = path("h.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "S", "T", "a\tb"}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "S", "K", "v", "--section-version", "2"}).status, 0);
  Result version = run({"--version"});
  ASSERT_EQ(version.status, 0);
  const std::string names = path("names.txt");
  writeFile(names, "  clientOperation \n\nanotherOne\n");
  std::string masked = run({"trace", "unmask", "clientOperation"}).out;
  masked = masked.substr(0, masked.find(' '));
  ASSERT_EQ(masked.size(), 16u);

  const std::vector<Habit> habits = {
      // --version alone is the tool's version at every level; with a value, a section's.
      {{"data", "--version"}, "", 0, version.out, "", "", true},
      {{"data", "get", file, "S", "K", "--version"}, "", 0, version.out, "", "", true},
      {{"trace", "show", trace, "--version", "--json"}, "", 0, version.out, "", "", true},
      {{"lock", "--version"}, "", 0, version.out, "", "", true},
      {{"data", "get", file, "S", "K", "--version", "2"}, "", 0, "v\n", "", "", true},
      {{"data", "get", file, "S", "K", "--section-version", "2"}, "", 0, "v\n", "", "", true},
      {{"data", "get", file, "S", "K", "--section-version", "3"},
       "",
       1,
       "",
       "",
       "[S 3]: no section"},
      {{"data", "get", file, "S", "K", "--version", "2", "--section-version", "2"},
       "",
       2,
       "",
       "",
       "given more than once"},
      // Per-action help, and help as a command.
      {{"data", "get", "--help"}, "", 0, "", "usage: kvxtool data get FILE SECTION KEY", ""},
      {{"data", "get", "x", "S", "K", "--help"}, "", 0, "", "Example:\n  kvxtool data get", ""},
      {{"help", "data", "get"}, "", 0, "", "usage: kvxtool data get FILE SECTION KEY", ""},
      {{"help", "data"}, "", 0, "", "usage: kvxtool data new FILE", ""},
      {{"help", "trace", "tail"}, "", 0, "", "  --follow, -f, -F\n", ""},
      {{"help", "frobnicate"}, "", 2, "", "", "unknown command 'frobnicate'"},
      {{"help"}, "", 0, "", "usage: kvxtool COMMAND", ""},
      // Raw values; escaped ones unless asked; standard input for get.
      {{"data", "get", file, "S", "T", "--raw"}, "", 0, "a\tb\n", "", "", true},
      {{"data", "get", file, "S", "T"}, "", 0, "a\\tb\n", "", "", true},
      {{"data", "get", "-", "S", "T"}, readFile(file), 0, "a\\tb\n", "", "", true},
      {{"data", "show", file, "--raw"}, "", 2, "", "", "'show' takes no option --raw"},
      {{"data", "show", file, "--version", "2"}, "", 2, "", "", "'show' takes no option --version"},
      {{"trace", "tail", trace, "--pid", "2"}, "", 2, "", "", "'tail' takes no option --pid"},
      // tail's short forms.
      {{"trace", "tail", trace, "-n", "1", "-f", "--lines", "2"},
       "",
       2,
       "",
       "",
       "given more than once"},
      {{"trace", "tail", trace, "-n", "1"}, "", 0, lateBlock, "", "", true},
      {{"trace", "tail", "-", "-f"}, "", 2, "", "", "--follow follows a file"},
      // Everything in the file is shown: unparsed text, records, and the notes on lines of
      // their own.
      {{"trace", "show", trace},
       "",
       0,
       "(text not in the trace layout, in " + trace +
           ")\n    stray text before the first record\n" + earlyBlock +
           "# Switched Trace-Log file to " + trace + ".00\n# Switched Trace-Log file from " +
           trace + "\n" + lateBlock,
       "",
       "",
       true},
      {{"trace", "show", "-"}, traceText, 0, "", earlyBlock, ""},
      {{"trace", "show", trace, "--level", "note"},
       "",
       0,
       "# Switched Trace-Log file to " + trace + ".00\n# Switched Trace-Log file from " + trace +
           "\n",
       "",
       "",
       true},
      {{"trace", "show", trace, "--level", "unparsed", "--json"},
       "",
       0,
       R"({"file":")" + trace +
           R"(","level":"unparsed","message":"stray text before the first record"})"
           "\n",
       "",
       "",
       true},
      // Relative times.
      {{"trace", "show", trace, "--since", "1 hour ago"}, "", 0, lateBlock, "", "", true},
      {{"trace", "show", trace, "--since", "10min ago"}, "", 0, lateBlock, "", "", true},
      {{"trace", "show", trace, "--until", "2 hours ago"}, "", 0, earlyBlock, "", "", true},
      {{"trace", "show", trace, "--since", "yesterday", "--level", "info"},
       "",
       0,
       earlyBlock + lateBlock,
       "",
       "",
       true},
      {{"trace", "show", trace, "--since", "now"}, "", 1, "", "", "passes the filters"},
      {{"trace", "show", trace, "--since", "tomorrow"}, "", 1, "", "", "local times"},
      {{"trace", "show", trace, "--since", "10 fortnights ago"}, "", 2, "", "", "N UNIT ago"},
      // ISO 8601 time with the year and the offset; the record's own text beside it.
      {{"trace", "show", trace, "--json", "--thread", "77"},
       "",
       0,
       R"({"file":")" + trace + R"(","level":"info","time":")" + isoTimeText(late) +
           R"(+05:30","time_text":")" + recordTimeText(late) +
           R"(","thread":77,"name":"KTXfetch","operation":null,"line":3,"message":"Second Message"})"
           "\n",
       "",
       "",
       true},
      // Extended regular expressions, with -i.
      {{"trace", "show", trace, "--grep", "^sec.*mess"}, "", 1, "", "", "-i is given"},
      {{"trace", "show", trace, "--grep", "^sec.*mess", "-i"}, "", 0, lateBlock, "", "", true},
      {{"trace", "show", trace, "--grep", "World|Message", "--level", "info"},
       "",
       0,
       earlyBlock + lateBlock,
       "",
       "",
       true},
      {{"trace", "show", trace, "--grep", "("}, "", 2, "", "", "--grep:"},
      {{"trace", "show", trace, "-i"}, "", 2, "", "", "goes with --grep"},
      // --thread, and --pid as its alias; a filter that leaves nothing says why.
      {{"trace", "show", trace, "--thread", "4242"}, "", 0, earlyBlock, "", "", true},
      {{"trace", "show", trace, "--pid", "4242"}, "", 0, earlyBlock, "", "", true},
      {{"trace", "show", trace, "--pid", "999"}, "", 1, "", "", "not a process id"},
      {{"trace", "show", trace, "--pid", "1", "--thread", "2"},
       "",
       2,
       "",
       "",
       "--thread and --pid given more than once"},
      {{"help", "trace", "show"}, "", 0, "", "  --pid T\n      the same as --thread T", ""},
      // unmask knows a program's own names from a file.
      {{"trace", "unmask", masked, "--names", names},
       "",
       0,
       masked + "  clientOperation\n",
       "",
       "",
       true},
      {{"trace", "unmask", masked}, "", 1, "", "", "--names FILE"},
      {{"trace", "unmask", masked, "--names", path("absent.txt")},
       "",
       1,
       "",
       "",
       "No such file or directory"},
  };
  for (const Habit &habit : habits) {
    std::string joined;
    for (const std::string &arg : habit.args) {
      joined += arg + " ";
    }
    SCOPED_TRACE(joined);
    Result result = habit.input.empty() ? run(habit.args) : runWithInput(habit.args, habit.input);
    EXPECT_EQ(result.status, habit.status) << result.err;
    if (habit.exactOut) {
      EXPECT_EQ(result.out, habit.out);
    }
    if (!habit.outHas.empty()) {
      EXPECT_NE(result.out.find(habit.outHas), std::string::npos) << result.out;
    }
    if (!habit.errHas.empty()) {
      EXPECT_NE(result.err.find(habit.errHas), std::string::npos) << result.err;
    } else if (habit.status == 0) {
      EXPECT_EQ(result.err, "");
    }
  }
  // The help of one action is not the whole command's.
  EXPECT_EQ(run({"data", "get", "--help"}).out.find("fix-sums"), std::string::npos);
  EXPECT_EQ(run({"data", "get", "--help"}).out, run({"help", "data", "get"}).out);
}

// tail -f, like tail -F, waits for a trace that does not exist yet.
TEST_F(KvxtoolTest, TraceFollowWaitsForTheFile) {
  const std::string trace = path("later.trc");
  pid_t follower = start({"trace", "tail", trace, "-F", "--json"}, path("f.out"), path("f.err"));
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{follower};
  for (int i = 0; i < 3000 && readFile(path("f.err")).find("waiting for it\n") == std::string::npos;
       ++i) {
    usleep(10000);
  }
  ASSERT_EQ(readFile(path("f.err")),
            "kvxtool trace: " + trace + ": no trace file yet; waiting for it\n");
  ASSERT_EQ(testsupport::waitExitStatus(startTraceWriter(trace, 0, 3)), 0);
  for (int i = 0; i < 3000 && collect(readFile(path("f.out")), 1).total < 3; ++i) {
    usleep(10000);
  }
  kill(follower, SIGTERM);
  EXPECT_EQ(testsupport::waitExitStatus(follower), 0);
  reaper.pid = 0;
  WriterRecords found = collect(readFile(path("f.out")), 1);
  EXPECT_EQ(found.total, 3);
  EXPECT_EQ(found.numbers[0], (std::vector<int>{0, 1, 2}));
  // Without --follow a missing trace is still a failure.
  EXPECT_EQ(run({"trace", "tail", path("never.trc")}).status, 1);
}

// ---- lock ----------------------------------------------------------------------------------

// Reads whole lines until one holds `text`: false when the input ended without it.
bool lineWith(testsupport::LineReader &reader, const std::string &text) {
  std::string line;
  while (reader.next(&line)) {
    if (line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(KvxtoolTest, LockHoldIsSeenByStatusAndOtherProcesses) {
  std::string name = "kvxtool-test-" + std::to_string(getpid());
  Result before = run({"lock", "status", name});
  EXPECT_EQ(before.status, 0);
  EXPECT_NE(before.out.find("name: " + name + "\n"), std::string::npos);
  EXPECT_NE(before.out.find("state: free"), std::string::npos) << before.out;

  std::unique_ptr<testsupport::LineReader> holdOut;
  pid_t holder = startPiped({"lock", "hold", name, "60"}, 1, path("hold.err"), &holdOut);
  ASSERT_GT(holder, 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{holder};
  // The holder announces the lock once it holds it.
  ASSERT_TRUE(lineWith(*holdOut, "held for 60 seconds")) << readFile(path("hold.err"));

  Result held = run({"lock", "status", name});
  EXPECT_NE(held.out.find("state: held by process " + std::to_string(holder) + "\n"),
            std::string::npos)
      << held.out;
  Result second = run({"lock", "hold", name, "0"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "kvxtool lock: " + name + " is held by another process\n");
  int32_t lockId = -1;
  EXPECT_EQ(ptmAcquireNamedLock(&lockId, name.c_str(), 0), 2);

  // A termination signal ends the hold early and the lock is given back.
  kill(holder, SIGTERM);
  const std::string afterHold = holdOut->rest();
  EXPECT_EQ(testsupport::waitExitStatus(holder), 0);
  reaper.pid = 0;
  EXPECT_NE(afterHold.find("released\n"), std::string::npos) << afterHold;
  EXPECT_NE(run({"lock", "status", name}).out.find("state: free (no semaphore set)"),
            std::string::npos);
}

TEST_F(KvxtoolTest, LockOfAFile) {
  std::string file = path("trace.log");
  char expected[300];
  ASSERT_EQ(ptmFileLockName(file.c_str(), expected, sizeof expected), 0);
  uint32_t key = 0;
  ASSERT_EQ(ptmNameToKey(expected, &key), 0);
  char keyText[16];
  std::snprintf(keyText, sizeof keyText, "0x%06X", key);

  Result result = run({"lock", "status", "--file", file});
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("\nname: " + std::string(expected) + "\nkey:  " + keyText),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.rfind("file: /", 0), 0u) << result.out;

  Result missing = run({"lock", "status", "--file", path("no/such/dir/x.log")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no canonical path"), std::string::npos) << missing.err;

  // A data file's lock is its identity's: the same through a symbolic link.
  const std::string data = path("real.dat");
  writeFile(data, "");
  ASSERT_EQ(symlink(data.c_str(), path("alias.dat").c_str()), 0);
  struct stat st {};
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  char dataName[300];
  ASSERT_EQ(ptmFileIdentityLockName(st.st_dev, st.st_ino, dataName, sizeof dataName), 0);
  for (const char *name : {"real.dat", "alias.dat"}) {
    Result byData = run({"lock", "status", "--data-file", path(name)});
    EXPECT_EQ(byData.status, 0);
    EXPECT_NE(byData.out.find("\nname: " + std::string(dataName) + "\n"), std::string::npos)
        << byData.out;
  }
  EXPECT_EQ(run({"lock", "status", "--data-file", path("none.dat")}).status, 1);
}

// lock list and lock clean against three sets: one held by a live kvxtool, one whose holder was
// killed (the undo freed it, the set stays behind), one left held without undo by a process
// that then exited. clean removes the last two and never the live one.
TEST_F(KvxtoolTest, LockListAndCleanWithLiveAndGoneHolders) {
  // Any `lock clean` on the machine (another copy of this test, another build's tests) removes
  // every removable set, these two included: the test works in an IPC namespace of its own
  // where it can have one.
  if (!testsupport::ownIpcNamespace()) {
    std::cout << "[          ] no IPC namespace of its own: a lock clean running elsewhere at "
                 "the same time may remove this test's sets\n";
  }
  const std::string tag = std::to_string(getpid());
  const std::string live = "kvxtool-live-" + tag;
  const std::string killed = "kvxtool-killed-" + tag;
  const std::string squat = "kvxtool-squat-" + tag;
  auto keyText = [](const std::string &name) {
    uint32_t key = 0;
    EXPECT_EQ(ptmNameToKey(name.c_str(), &key), 0);
    char text[16];
    std::snprintf(text, sizeof text, "0x%06X", key);
    return std::string(text);
  };
  auto keyOf = [](const std::string &name) {
    uint32_t key = 0;
    EXPECT_EQ(ptmNameToKey(name.c_str(), &key), 0);
    return static_cast<key_t>(key);
  };
  auto rowOf = [&](const std::string &out, const std::string &name) {
    size_t at = out.find(keyText(name) + " ");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  };

  std::unique_ptr<testsupport::LineReader> holdOut;
  pid_t holder = startPiped({"lock", "hold", live, "60"}, 1, path("hold.err"), &holdOut);
  ASSERT_GT(holder, 0);
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{holder};
  ASSERT_TRUE(lineWith(*holdOut, "held for 60 seconds")) << readFile(path("hold.err"));

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t victim = fork();
  if (victim == 0) {
    int32_t id = -1;
    char ok = ptmAcquireNamedLock(&id, killed.c_str(), 0) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  char ok = 'n';
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  close(ready[0]);
  close(ready[1]);
  kill(victim, SIGKILL);
  waitpid(victim, nullptr, 0);
  const int squatSet = testsupport::exitStatusOfChild([&] {
    int id = semget(keyOf(squat), 1, IPC_CREAT | 0666);
    sembuf op = {};
    op.sem_op = 1; // held, without undo
    return id >= 0 && semop(id, &op, 1) == 0 ? 0 : 1;
  });
  ASSERT_EQ(squatSet, 0);

  Result list = run({"lock", "list", live, killed, squat});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out.rfind("KEY", 0), 0u) << list.out;
  std::string liveRow = rowOf(list.out, live);
  EXPECT_NE(liveRow.find(" held "), std::string::npos) << liveRow;
  EXPECT_NE(liveRow.find(" " + std::to_string(holder) + " "), std::string::npos) << liveRow;
  EXPECT_NE(liveRow.find(" yes "), std::string::npos) << liveRow;
  EXPECT_NE(liveRow.find(live), std::string::npos) << liveRow;
  EXPECT_NE(rowOf(list.out, killed).find(" free "), std::string::npos) << list.out;
  std::string squatRow = rowOf(list.out, squat);
  EXPECT_NE(squatRow.find(" held "), std::string::npos) << squatRow;
  EXPECT_NE(squatRow.find(" no "), std::string::npos) << squatRow;
  // lock status tells a holder that is gone as lock list does.
  Result squatStatus = run({"lock", "status", squat});
  EXPECT_EQ(squatStatus.status, 0);
  EXPECT_NE(squatStatus.out.find("state: held by process "), std::string::npos) << squatStatus.out;
  EXPECT_NE(squatStatus.out.find(", which is gone"), std::string::npos) << squatStatus.out;
  Result liveStatus = run({"lock", "status", live});
  EXPECT_NE(liveStatus.out.find("state: held by process " + std::to_string(holder) + "\n"),
            std::string::npos)
      << liveStatus.out;

  Result json = run({"lock", "list", "--json", live});
  EXPECT_EQ(json.status, 0);
  EXPECT_NE(json.out.find("\"name\": \"" + live + "\", \"held\": true, \"holder\": " +
                          std::to_string(holder) + ", \"holder_alive\": true, \"waiters\": 0"),
            std::string::npos)
      << json.out;

  // A process waiting for the live lock is counted, whether it queues in the kernel or polls
  // (counted in the set's second semaphore); it leaves the count when it dies.
  pid_t waiter = fork();
  if (waiter == 0) {
    int32_t id = -1;
    _exit(ptmAcquireNamedLock(&id, live.c_str(), 60000));
  }
  Result waited;
  for (int i = 0; i < 1000; ++i) {
    waited = run({"lock", "list", "--json", live});
    if (waited.out.find("\"waiters\": 1") != std::string::npos) {
      break;
    }
    usleep(10000);
  }
  EXPECT_NE(waited.out.find("\"waiters\": 1"), std::string::npos) << waited.out;
  kill(waiter, SIGKILL);
  waitpid(waiter, nullptr, 0);
  EXPECT_NE(run({"lock", "list", "--json", live}).out.find("\"waiters\": 0"), std::string::npos);

  Result dry = run({"lock", "clean", "--dry-run", live, killed, squat});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("would remove " + keyText(killed) + " (" + killed + ")"),
            std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("would remove " + keyText(squat) + " (" + squat +
                         "): held by a "
                         "process that is gone"),
            std::string::npos)
      << dry.out;
  EXPECT_EQ(dry.out.find(keyText(live)), std::string::npos) << dry.out;
  EXPECT_GE(semget(keyOf(killed), 1, 0), 0);
  EXPECT_GE(semget(keyOf(squat), 1, 0), 0);

  Result clean = run({"lock", "clean", live, killed, squat});
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_NE(clean.out.find("removed " + keyText(killed)), std::string::npos) << clean.out;
  EXPECT_NE(clean.out.find("removed " + keyText(squat)), std::string::npos) << clean.out;
  EXPECT_EQ(clean.out.find(keyText(live)), std::string::npos) << clean.out;
  EXPECT_LT(semget(keyOf(killed), 1, 0), 0);
  EXPECT_LT(semget(keyOf(squat), 1, 0), 0);
  const int liveSet = semget(keyOf(live), 1, 0);
  ASSERT_GE(liveSet, 0);
  EXPECT_EQ(semctl(liveSet, 0, GETVAL), 1);

  Result usage = run({"lock", "list", "--dry-run"});
  EXPECT_EQ(usage.status, 2);
}

// ---- path ----------------------------------------------------------------------------------

TEST_F(KvxtoolTest, PathCanonAndWhich) {
  fs::create_directory(path("real"));
  fs::create_directory_symlink(path("real"), path("link"));
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(path("real").c_str(), resolved), nullptr);

  Result canon = run({"path", "canon", path("link") + "/../link/file", path("link")});
  EXPECT_EQ(canon.status, 0);
  EXPECT_EQ(canon.out, std::string(resolved) + "/file\n" + resolved + "\n");

  std::string program = path("real/kvxprog");
  writeFile(program, "#!/bin/sh\n");
  chmod(program.c_str(), 0755);
  std::string searchPath = path("nothing") + ":" + path("real");
  Result found = run({"path", "which", "kvxprog"}, searchPath.c_str());
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.out, program + "\n");

  Result missing = run({"path", "which", "kvxprog", "kvxnone"}, path("nothing").c_str());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("kvxnone: not found along PATH"), std::string::npos);

  // A name with a separator is not searched but must name an executable file.
  Result direct = run({"path", "which", program, path("real/kvxnone")});
  EXPECT_EQ(direct.status, 1);
  EXPECT_EQ(direct.out, program + "\n");
  EXPECT_EQ(direct.err.rfind("Error   (QEL0118): Unable to find `", 0), 0u) << direct.err;
}

} // namespace
