// SPDX-License-Identifier: MIT
// kvxtool's exit statuses, one meaning each in every command; what the reading commands tell
// of a damaged file, a wrong seed and a file that is not one; a busy lock waited for, told and
// bounded; and what --force drops.
#include <stdlib.h>

#include "kvxtool_test_support.h"

namespace kvxtooltest {
namespace {

// The statuses as the tool's help states them.
constexpr int kOk = 0;
constexpr int kNotFound = 1;
constexpr int kUsage = 2;
constexpr int kDamaged = 3;
constexpr int kBusy = 4;
constexpr int kWriteRefused = 5;

// Reads whole lines until one holds `text`: false when the input ended without it.
bool lineWith(testsupport::LineReader &reader, const std::string &text, std::string *found) {
  std::string line;
  while (reader.next(&line)) {
    if (line.find(text) != std::string::npos) {
      *found = line;
      return true;
    }
  }
  return false;
}

class ExitStatusTest : public KvxtoolTest {
protected:
  // good.dat: three sections with sums; cut.dat: good.dat cut inside the value "example";
  // binary: bytes as an executable starts; notes.txt: text without a section.
  void makeFiles() {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"data", "set", path("good.dat"), "S", "k", "example"},
          {"data", "set", path("good.dat"), "S", "k2", "v2"},
          {"data", "set", path("good.dat"), "T", "a", "b"}}) {
      ASSERT_EQ(run(args).status, 0) << commandLine(args);
    }
    const std::string good = readFile(path("good.dat"));
    const size_t cut = good.find("k = exa");
    ASSERT_NE(cut, std::string::npos) << good;
    writeFile(path("cut.dat"), good.substr(0, cut + 7));
    std::string binary("\x7f"
                       "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x03\x00>\x00",
                       20);
    for (int i = 0; i < 200; ++i) {
      binary += static_cast<char>((i * 37) & 0xFF);
    }
    writeFile(path("binary"), binary);
    writeFile(path("notes.txt"), "hello world\nsecond line\n");
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  }

  // Starts `kvxtool lock hold` of good.dat's lock and returns once it holds it: its process,
  // or -1 (a test failure) when it did not come to hold it. Its standard output in *out.
  pid_t startHolder(std::unique_ptr<testsupport::LineReader> *out) {
    const pid_t holder = startPiped({"lock", "hold", "--data-file", path("good.dat"), "600"}, 1,
                                    path("hold.err"), out);
    std::string line;
    if (holder > 0 && !lineWith(**out, "held for 600 seconds", &line)) {
      ADD_FAILURE() << readFile(path("hold.err"));
      kill(holder, SIGKILL);
      testsupport::waitExitStatus(holder);
      return -1;
    }
    return holder;
  }

  // Ends a holder that startHolder started and waits for it: it releases the lock and exits 0.
  void endHolder(pid_t holder, testsupport::LineReader &out) {
    kill(holder, SIGTERM);
    out.rest();
    EXPECT_EQ(testsupport::waitExitStatus(holder), 0);
  }
};

struct Case {
  const char *name;
  std::vector<std::string> args; // "@" starts a name in the test's directory
  int status;
  const char *out; // a text standard output holds, or null
  const char *err; // a text standard error holds, or null
};

// One table of command and situation. Every command's outcomes land on the same numbers.
TEST_F(ExitStatusTest, EveryCommandAndSituation) {
  makeFiles();
  const Case cases[] = {
      {"get of a key", {"data", "get", "@good.dat", "S", "k"}, kOk, "example\n", nullptr},
      {"get of a missing key",
       {"data", "get", "@good.dat", "S", "none"},
       kNotFound,
       nullptr,
       "no key of that name"},
      {"get of a missing section",
       {"data", "get", "@good.dat", "X", "k"},
       kNotFound,
       nullptr,
       "no section of that name"},
      {"get of a missing file",
       {"data", "get", "@none.dat", "S", "k"},
       kNotFound,
       nullptr,
       "No such file"},
      {"list of a missing section",
       {"data", "list", "@good.dat", "X"},
       kNotFound,
       nullptr,
       nullptr},
      {"del of a missing key",
       {"data", "del", "@good.dat", "S", "none"},
       kNotFound,
       nullptr,
       nullptr},
      {"get from a cut file",
       {"data", "get", "@cut.dat", "S", "k"},
       kDamaged,
       "exa\n",
       "last line ends without a line feed"},
      {"get of what a cut took",
       {"data", "get", "@cut.dat", "S", "k2"},
       kDamaged,
       nullptr,
       "last line ends without a line feed"},
      {"list of a cut file",
       {"data", "list", "@cut.dat"},
       kDamaged,
       "S\n",
       "the file may be cut short"},
      {"list of a cut file's section",
       {"data", "list", "@cut.dat", "S"},
       kDamaged,
       "k\n",
       "the file may be cut short"},
      {"export of a cut file",
       {"data", "export", "@cut.dat"},
       kDamaged,
       "\"exa\"",
       "the file may be cut short"},
      {"show of a cut file",
       {"data", "show", "@cut.dat"},
       kDamaged,
       "k = exa",
       "the file may be cut short"},
      {"verify of a cut file", {"data", "verify", "@cut.dat"}, kDamaged, "cut short", nullptr},
      {"show with another seed",
       {"data", "show", "@good.dat", "--seed", "7"},
       kDamaged,
       "sum differs",
       "every section's sum differs"},
      {"get with another seed",
       {"data", "get", "@good.dat", "S", "k", "--seed", "7"},
       kDamaged,
       "example\n",
       "its stored sum differs"},
      // A sum speaks for the keys: the names of the sections stand without them.
      {"list of sections with another seed",
       {"data", "list", "@good.dat", "--seed", "7"},
       kOk,
       "T\n",
       nullptr},
      {"list of keys with another seed",
       {"data", "list", "@good.dat", "S", "--seed", "7"},
       kDamaged,
       "k2\n",
       "written with another --seed"},
      {"export with another seed",
       {"data", "export", "@good.dat", "--seed", "7"},
       kDamaged,
       "\"differs\"",
       "every section's sum differs"},
      {"verify with another seed",
       {"data", "verify", "@good.dat", "--seed", "7"},
       kDamaged,
       "2 whose sum differs",
       "every section's sum differs"},
      {"verify of a sound file",
       {"data", "verify", "@good.dat"},
       kOk,
       "0 whose sum differs",
       nullptr},
      {"show of a binary",
       {"data", "show", "@binary"},
       kDamaged,
       nullptr,
       "not a data file: it holds a NUL byte"},
      {"verify of a binary", {"data", "verify", "@binary"}, kDamaged, "not a data file", nullptr},
      {"get from a binary",
       {"data", "get", "@binary", "S", "k"},
       kDamaged,
       nullptr,
       "not a data file"},
      {"show of a directory", {"data", "show", "@dir"}, kDamaged, nullptr, nullptr},
      {"set on a cut file",
       {"data", "set", "@cut.dat", "S", "k", "v"},
       kWriteRefused,
       nullptr,
       "not written"},
      {"set on a binary",
       {"data", "set", "@binary", "S", "k", "v"},
       kWriteRefused,
       nullptr,
       "not a data file"},
      {"set of a refused value",
       {"data", "set", "@good.dat", "S", "k", "a[b"},
       kWriteRefused,
       nullptr,
       "value holds"},
      {"set in the system section",
       {"data", "set", "@good.dat", "S-y-S-t-E-m", "k", "v"},
       kWriteRefused,
       nullptr,
       nullptr},
      {"new over a file", {"data", "new", "@good.dat"}, kWriteRefused, nullptr, nullptr},
      {"import of a document that is not JSON",
       {"data", "import", "@good.dat"},
       kWriteRefused,
       nullptr,
       "nothing imported"},
      {"get without its key", {"data", "get", "@good.dat", "S"}, kUsage, nullptr, nullptr},
      {"--wait of another form",
       {"data", "set", "@good.dat", "S", "k", "v", "--wait", "soon"},
       kUsage,
       nullptr,
       "--wait needs SECONDS"},
      {"--wait with --no-wait",
       {"data", "del", "@good.dat", "S", "k", "--wait", "1", "--no-wait"},
       kUsage,
       nullptr,
       nullptr},
      {"msg of an unknown identifier", {"msg", "LVI9999"}, kNotFound, nullptr, "no such message"},
      {"which of a missing program",
       {"path", "which", "no-such-program-kvx"},
       kNotFound,
       nullptr,
       "not found along PATH"},
      {"trace show of a missing file",
       {"trace", "show", "@none.trc"},
       kNotFound,
       nullptr,
       "no such trace file"},
      {"trace show in a missing directory",
       {"trace", "show", "@nodir/none.trc"},
       kNotFound,
       nullptr,
       nullptr},
      {"trace show of a directory",
       {"trace", "show", "@dir"},
       kDamaged,
       nullptr,
       "not a regular file"},
      {"trace stat of a data file",
       {"trace", "stat", "@good.dat"},
       kDamaged,
       nullptr,
       "not a trace file"},
      {"unmask of an unknown name",
       {"trace", "unmask", "0123456789ABCDEF"},
       kNotFound,
       nullptr,
       nullptr},
      {"lock status of a missing data file",
       {"lock", "status", "--data-file", "@none.dat"},
       kNotFound,
       nullptr,
       nullptr},
      {"lock hold --wait of another form",
       {"lock", "hold", "x", "--wait", "-1"},
       kUsage,
       nullptr,
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    for (std::string &arg : args) {
      if (arg[0] == '@') {
        arg = path(arg.substr(1));
      }
    }
    Result result = runWithInput(args, "not json");
    EXPECT_EQ(result.status, c.status) << commandLine(args) << "\n" << result.err;
    if (c.out != nullptr) {
      EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    }
    if (c.err != nullptr) {
      EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
  }
  // Nothing the refusals met was written.
  EXPECT_EQ(readFile(path("cut.dat")).find("CSUM"), std::string::npos);
  EXPECT_NE(readFile(path("good.dat")).find("k = example\n"), std::string::npos);
}

// While another process holds a data file's lock, every command that takes it gives up after
// its wait, names the holder and exits 4; once the lock is free the same commands go through.
TEST_F(ExitStatusTest, BusyLockIsBoundedAndNamesItsHolder) {
  makeFiles();
  std::unique_ptr<testsupport::LineReader> holdOut;
  const pid_t holder = startHolder(&holdOut);
  ASSERT_GT(holder, 0);
  testsupport::ChildReaper reaper(holder, SIGTERM);
  const std::string named = "process " + std::to_string(holder);

  const std::vector<std::string> busy[] = {
      {"data", "set", path("good.dat"), "S", "k", "v", "--no-wait"},
      {"data", "del", path("good.dat"), "S", "k", "--wait", "0.2"},
      {"data", "fix-sums", path("good.dat"), "--wait", "0"},
      {"data", "import", path("good.dat"), "--no-wait"},
      {"lock", "hold", "--data-file", path("good.dat"), "0"},
      {"lock", "hold", "--data-file", path("good.dat"), "0", "--wait", "0.1"},
  };
  for (const std::vector<std::string> &args : busy) {
    SCOPED_TRACE(commandLine(args));
    Result result = runWithInput(args, "{\"sections\": []}");
    EXPECT_EQ(result.status, kBusy) << result.err;
    EXPECT_NE(result.err.find(named), std::string::npos) << result.err;
  }
  // Reading takes no lock.
  EXPECT_EQ(run({"data", "get", path("good.dat"), "S", "k"}).status, kOk);

  endHolder(holder, *holdOut);
  reaper.release();
  EXPECT_EQ(run({"data", "set", path("good.dat"), "S", "k", "v", "--no-wait"}).status, kOk);
}

// A waiter in a PID namespace that cannot see the holder says so instead of a number.
TEST_F(ExitStatusTest, HolderThatThisNamespaceCannotSee) {
  makeFiles();
  std::unique_ptr<testsupport::LineReader> holdOut;
  const pid_t holder = startHolder(&holdOut);
  ASSERT_GT(holder, 0);
  testsupport::ChildReaper reaper(holder, SIGTERM);

  const std::string err = path("ns.err");
  const std::string target = path("good.dat");
  pid_t waiter = testsupport::startInNewPidNamespace([&err, &target]() {
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    const char *argv[] = {kTool, "data", "set",       target.c_str(), "S",
                          "k",   "v",    "--no-wait", nullptr};
    // The namespace's first process waits for its child, which runs the tool.
    pid_t child = fork();
    if (child == 0) {
      execv(kTool, const_cast<char **>(argv));
      _exit(127);
    }
    return testsupport::waitExitStatus(child);
  });
  const int status = testsupport::waitExitStatus(waiter);
  if (status == testsupport::kNoPidNamespace) {
    GTEST_SKIP() << "no PID namespace can be made here";
  }
  EXPECT_EQ(status, kBusy) << readFile(err);
  EXPECT_NE(readFile(err).find("held by a process this PID namespace cannot see"),
            std::string::npos)
      << readFile(err);
}

// On a terminal, a wait of more than a second says that it waits and for whom; the command
// then goes on when the holder lets go.
TEST_F(ExitStatusTest, WaitOnATerminalIsTold) {
  makeFiles();
  std::unique_ptr<testsupport::LineReader> holdOut;
  const pid_t holder = startHolder(&holdOut);
  ASSERT_GT(holder, 0);
  testsupport::ChildReaper holderReaper(holder, SIGTERM);

  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0) << std::strerror(errno);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const std::string side = ptsname(terminal);
  pid_t writer = fork();
  if (writer == 0) {
    const int fd = open(side.c_str(), O_RDWR | O_NOCTTY);
    dup2(fd, 2);
    const int out = open(path("set.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    execl(kTool, kTool, "data", "set", path("good.dat").c_str(), "S", "k", "after", "--wait", "600",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_GT(writer, 0);
  testsupport::ChildReaper writerReaper(writer);
  testsupport::LineReader told(terminal);
  std::string line;
  ASSERT_TRUE(lineWith(told, "waiting for its lock", &line));
  EXPECT_NE(line.find("held by process " + std::to_string(holder)), std::string::npos) << line;

  endHolder(holder, *holdOut);
  holderReaper.release();
  EXPECT_EQ(testsupport::waitExitStatus(writer), kOk);
  writerReaper.release();
  EXPECT_NE(readFile(path("good.dat")).find("k = after\n"), std::string::npos);
}

// --force writes the file without the lines the store cannot read and lists each on standard
// error, by number and first characters, escaped, so that they can be taken from a copy.
TEST_F(ExitStatusTest, ForceListsWhatItDrops) {
  makeFiles();
  std::string text = readFile(path("good.dat"));
  const size_t at = text.find("k2 = v2\n");
  ASSERT_NE(at, std::string::npos);
  const std::string stray = "stray\x01 text " + std::string(80, 'x') + "\n";
  text.insert(at, stray);
  text += "last words\n";
  writeFile(path("bad.dat"), text);
  size_t strayLine = 1;
  for (size_t i = 0; i < at; ++i) {
    strayLine += text[i] == '\n' ? 1 : 0;
  }
  size_t lastLine = 0;
  for (char c : text) {
    lastLine += c == '\n' ? 1 : 0;
  }

  Result refused = run({"data", "set", path("bad.dat"), "S", "k", "v"});
  EXPECT_EQ(refused.status, kWriteRefused);
  EXPECT_EQ(refused.err.find("dropped"), std::string::npos) << refused.err;

  Result forced = run({"data", "set", path("bad.dat"), "S", "k", "v", "--force"});
  EXPECT_EQ(forced.status, kOk) << forced.err;
  const std::string first = "kvxtool: " + path("bad.dat") + ": dropped line " +
                            std::to_string(strayLine) + ": stray\\x01 text " +
                            std::string(48, 'x') + "...\n";
  const std::string second = "kvxtool: " + path("bad.dat") + ": dropped line " +
                             std::to_string(lastLine) + ": last words\n";
  EXPECT_EQ(forced.err, first + second);
  const std::string written = readFile(path("bad.dat"));
  EXPECT_EQ(written.find("stray"), std::string::npos) << written;
  EXPECT_NE(written.find("k = v\n"), std::string::npos) << written;

  // A line longer than the store reads at once is dropped piece by piece: it is listed once,
  // by its own number, and the lines after it keep theirs.
  std::string longer = readFile(path("good.dat"));
  const size_t header = longer.find("[T ]\n");
  ASSERT_NE(header, std::string::npos) << longer;
  longer.insert(header, std::string(9000, 'y') + "\nshort\n");
  writeFile(path("long.dat"), longer);
  size_t longLine = 1;
  for (size_t i = 0; i < header; ++i) {
    longLine += longer[i] == '\n' ? 1 : 0;
  }
  Result pieces = run({"data", "set", path("long.dat"), "S", "k", "v", "--force"});
  EXPECT_EQ(pieces.status, kOk) << pieces.err;
  EXPECT_EQ(pieces.err, "kvxtool: " + path("long.dat") + ": dropped line " +
                            std::to_string(longLine) + ": " + std::string(60, 'y') + "...\n" +
                            "kvxtool: " + path("long.dat") + ": dropped line " +
                            std::to_string(longLine + 1) + ": short\n");
  EXPECT_NE(readFile(path("long.dat")).find("[T ]\na = b\n"), std::string::npos);
}

// --help and the manual page give the same table.
TEST_F(ExitStatusTest, HelpAndManualPageListTheStatuses) {
  Result help = run({"--help"});
  Result man = run({"help", "--man"});
  for (const char *text : {"  1  not found", "  2  bad usage", "  3  damaged", "  4  busy",
                           "  5  a write refused", "  6  the system refused"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(help.out.find(text), std::string::npos) << help.out;
    const std::string status(1, text[2]);
    EXPECT_NE(man.out.find(".TP\n.B " + status + "\n" + std::string(text + 5)), std::string::npos);
  }
}

} // namespace
} // namespace kvxtooltest
