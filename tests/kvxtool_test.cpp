// kvxtool, run as a program on fixtures: output and exit status of every subcommand.
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "kvxrt/platform/lock.h"
#include "kvxrt/trace.h"
#include "support/files.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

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
  pid_t start(const std::vector<std::string> &args, const std::string &out, const std::string &err,
              const char *pathVariable = nullptr) const {
    pid_t child = fork();
    if (child == 0) {
      int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(outFd, 1);
      dup2(errFd, 2);
      if (pathVariable != nullptr) {
        setenv("PATH", pathVariable, 1);
      }
      std::vector<char *> argv{const_cast<char *>(kTool)};
      for (const std::string &arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
      }
      argv.push_back(nullptr);
      execv(kTool, argv.data());
      _exit(127);
    }
    return child;
  }

  Result run(const std::vector<std::string> &args, const char *pathVariable = nullptr) const {
    Result result;
    result.status =
        testsupport::waitExitStatus(start(args, path("out"), path("err"), pathVariable));
    result.out = readFile(path("out"));
    result.err = readFile(path("err"));
    return result;
  }

  std::string dir_;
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
                              "[Extra ]  sum matches\n"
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

// Failures the store reports: its messages on standard error, label and identifier first.
TEST_F(KvxtoolTest, StoreFailuresPrintTheStoreMessages) {
  std::string file = path("f.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "Main", "Key", "v"}).status, 0);
  std::string tampered = path("tampered.dat");
  writeFile(tampered, "[S-y-S-t-E-m 1]\n\n[Main 1]\nKey = <v>\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"data", "get", file, "Main", "Missing"},
       "Error   (LVI0006): Error : No matching section found\n"},
      {{"data", "get", file, "Other", "Key"},
       "Error   (LVI0006): Error : No matching section found\n"},
      {{"data", "get", file, "Main", "Key", "--version", "7"},
       "Error   (LVI0006): Error : No matching section found\n"},
      {{"data", "set", file, "Main", "bad key", "v"},
       "Error   (LVI0016): Error : Invalid Key-Name passed by the user\n"},
      {{"data", "set", file, "Main", "CSUM", "1"},
       "Error   (LVI0011): Error : Check the calling parameters\n"},
      {{"data", "show", path("absent.dat")},
       "Error   (LVI0002): Error : The given file does not exist\n"},
      {{"data", "show", tampered}, "Error   (LVI0008): Error : File is found to be tampered\n"},
      // The root directory keeps the message on one line, whatever the temp directory's name.
      {{"data", "show", "/"}, "Error   (QEL0126): `/' is not a regular or plain file.\n"},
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

TEST_F(KvxtoolTest, DuplicateSectionsAreListedOnce) {
  std::string file = path("dup.dat");
  writeFile(file, "[S-y-S-t-E-m 1]\n[A 1]\nK = first\n[A 1]\nK = second\nL = more\n");
  Result result = run({"data", "show", file});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, file + ": 2 sections\n[A 1]  no sum\n  K = first\n[A 1]  no sum\n"
                               "  (2 keys, not shown: an earlier section has the same name and "
                               "version)\n");
}

TEST_F(KvxtoolTest, SampleFileShowsOutOfTheBox) {
  Result shown = run({"data", "show", kSample});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("sum matches"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("differs"), std::string::npos) << shown.out;
  EXPECT_EQ(run({"data", "verify", kSample}).status, 0);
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

  // Back from a masked name, as read from a trace file in either case.
  std::string masked = writerNameField(MessageArr_vlogutil[1]);
  std::string lower = masked;
  for (char &c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  Result back = run({"trace", "unmask", lower, "0123456789ABCDEF"});
  EXPECT_EQ(back.status, 1);
  EXPECT_EQ(back.out, masked + "  PTM_ChangeTraceFile\n");
  EXPECT_EQ(back.err,
            "kvxtool trace: 0123456789ABCDEF: not the masked name of a known operation\n");
}

// ---- lock ----------------------------------------------------------------------------------

TEST_F(KvxtoolTest, LockHoldIsSeenByStatusAndOtherProcesses) {
  std::string name = "kvxtool-test-" + std::to_string(getpid());
  Result before = run({"lock", "status", name});
  EXPECT_EQ(before.status, 0);
  EXPECT_NE(before.out.find("name: " + name + "\n"), std::string::npos);
  EXPECT_NE(before.out.find("state: free"), std::string::npos) << before.out;

  pid_t holder = start({"lock", "hold", name, "60"}, path("hold.out"), path("hold.err"));
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{holder};
  // Wait (bounded) for the holder to announce the lock.
  for (int i = 0; i < 1000 && readFile(path("hold.out")).find("held") == std::string::npos; ++i) {
    usleep(10000);
  }
  ASSERT_NE(readFile(path("hold.out")).find("held for 60 seconds"), std::string::npos);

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
  EXPECT_EQ(testsupport::waitExitStatus(holder), 0);
  reaper.pid = 0;
  EXPECT_NE(readFile(path("hold.out")).find("released\n"), std::string::npos);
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
}

// lock list and lock clean against three sets: one held by a live kvxtool, one whose holder was
// killed (the undo freed it, the set stays behind), one left held without undo by a process
// that then exited. clean removes the last two and never the live one.
TEST_F(KvxtoolTest, LockListAndCleanWithLiveAndGoneHolders) {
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

  pid_t holder = start({"lock", "hold", live, "60"}, path("hold.out"), path("hold.err"));
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{holder};
  for (int i = 0; i < 1000 && readFile(path("hold.out")).find("held") == std::string::npos; ++i) {
    usleep(10000);
  }
  ASSERT_NE(readFile(path("hold.out")).find("held for 60 seconds"), std::string::npos);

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

  Result json = run({"lock", "list", "--json", live});
  EXPECT_EQ(json.status, 0);
  EXPECT_NE(json.out.find("\"name\": \"" + live + "\", \"held\": true, \"holder\": " +
                          std::to_string(holder) + ", \"holder_alive\": true"),
            std::string::npos)
      << json.out;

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
