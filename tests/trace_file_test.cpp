// SPDX-License-Identifier: MIT
// Trace files: the size test, rotation to numbered siblings, switching files, the trace-file
// lock, and several processes appending to one file at once.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "kvxrt/base/lock.h"
#include "kvxrt/trace.h"
#include "support/process.h"
#include "trace_test_support.h"

namespace {

using tracetest::exists;
using tracetest::fileSize;
using tracetest::readFile;
using tracetest::writeFile;

std::string numbered(const std::string &path, int n) {
  char suffix[8];
  snprintf(suffix, sizeof suffix, ".%02d", n);
  return path + suffix;
}

// True when the semaphore set of the trace file's lock still exists.
bool lockSetExists(const std::string &path) {
  char name[PTM_PATH_SIZE + 1];
  uint32_t key = 0;
  if (ptmFileLockName(path.c_str(), name, sizeof name) != 0 || ptmNameToKey(name, &key) != 0) {
    return false;
  }
  return semget(static_cast<key_t>(key), 1, 0) >= 0;
}

class TraceFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    tracetest::resetTraceState();
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.file("trace.log");
  }
  void TearDown() override {
    EXPECT_FALSE(lockSetExists(path_));
    tracetest::resetTraceState();
  }

  // Copies path_ into a path buffer of the size the trace module works with.
  char *pathBuffer() {
    snprintf(buffer_, sizeof buffer_, "%s", path_.c_str());
    return buffer_;
  }

  tracetest::TempDir dir_;
  std::string path_;
  char buffer_[PTM_PATH_SIZE];
};

TEST_F(TraceFileTest, SizeTestAtTheCap) {
  struct Case {
    int32_t pending;
    bool rotates;
  };
  const Case cases[] = {{10, false}, {11, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE("pending " + std::to_string(c.pending));
    unlink(numbered(path_, 0).c_str());
    writeFile(path_, "");
    ASSERT_EQ(truncate(path_.c_str(), 4999990), 0);
    int32_t pending = c.pending;
    EXPECT_EQ(handleFileStat(pathBuffer(), &pending), 0);
    EXPECT_EQ(std::string(buffer_), path_);
    EXPECT_EQ(exists(numbered(path_, 0)), c.rotates);
    if (c.rotates) {
      EXPECT_EQ(fileSize(numbered(path_, 0)), 4999990);
      EXPECT_EQ(fileSize(path_), 0);
      EXPECT_EQ(pending, 0);
    } else {
      EXPECT_EQ(fileSize(path_), 4999990);
      EXPECT_EQ(pending, c.pending);
    }
  }
}

TEST_F(TraceFileTest, SizeTestRefusals) {
  int32_t pending = 5;
  EXPECT_EQ(handleFileStat(pathBuffer(), nullptr), -2);
  EXPECT_EQ(handleFileStat(nullptr, &pending), -2);
  EXPECT_EQ(pending, 0);
  pending = 5;
  char empty[PTM_PATH_SIZE] = "";
  EXPECT_EQ(handleFileStat(empty, &pending), -2);
  EXPECT_EQ(pending, 0);
  // A file that does not exist counts as empty.
  pending = 100;
  EXPECT_EQ(handleFileStat(pathBuffer(), &pending), 0);
  EXPECT_EQ(pending, 100);
  EXPECT_EQ(ptmGetFileSize(path_.c_str()), -2);
  EXPECT_EQ(ptmGetFileSize(nullptr), -2);
}

TEST_F(TraceFileTest, WriterRotatesBeforeAPieceThatWouldPassTheCap) {
  ASSERT_EQ(ptmSetUserTraceFile(KTX_NULL, path_.c_str()), 0);
  ptmSetTraceLevel(2);
  // One record measures the record length, which is the same for every call below.
  ptmTrace(2, "KTXfill", 1, "%s", "payload");
  long long record = fileSize(path_);
  ASSERT_GT(record, 0);
  std::string one = readFile(path_);
  ASSERT_EQ(ptmSetTraceLogMax(1000), 0);

  struct Case {
    long long before;
    bool rotates;
  };
  const Case cases[] = {{1000 - record, false}, {1000 - record + 1, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE("file of " + std::to_string(c.before) + " bytes");
    unlink(numbered(path_, 0).c_str());
    writeFile(path_, std::string(static_cast<size_t>(c.before), '#'));
    ptmTrace(2, "KTXfill", 1, "%s", "payload");
    EXPECT_EQ(exists(numbered(path_, 0)), c.rotates);
    if (c.rotates) {
      EXPECT_EQ(fileSize(numbered(path_, 0)), c.before);
      EXPECT_EQ(fileSize(path_), record);
    } else {
      EXPECT_EQ(fileSize(path_), 1000);
    }
  }
  EXPECT_EQ(ptmSetTraceLogMax(0), PTM_STATUS_BAD_CALL);
  EXPECT_EQ(ptmGetTraceLogMax(), 1000);
}

TEST_F(TraceFileTest, RotationTakesTheFirstFreeNumber) {
  struct Case {
    std::vector<int> present;
    int expected;
  };
  const Case cases[] = {{{}, 0}, {{0}, 1}, {{0, 1}, 2}, {{1}, 0}, {{0, 2}, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE("case expecting " + std::to_string(c.expected));
    for (int n = 0; n < 3; ++n) {
      unlink(numbered(path_, n).c_str());
    }
    for (int n : c.present) {
      writeFile(numbered(path_, n), "older");
    }
    writeFile(path_, "current");
    char rotated[PTM_PATH_SIZE] = "";
    EXPECT_EQ(ptmRotateTraceFile(path_.c_str(), rotated), 0);
    EXPECT_EQ(std::string(rotated), numbered(path_, c.expected));
    EXPECT_EQ(readFile(numbered(path_, c.expected)), "current");
    EXPECT_FALSE(exists(path_));
  }
}

TEST_F(TraceFileTest, FullHouseRotationsCycleFromZero) {
  for (int n = 0; n < 99; ++n) {
    writeFile(numbered(path_, n), "old");
  }
  // Taking the last free number starts the cycle afresh.
  char rotated[PTM_PATH_SIZE];
  writeFile(path_, "fills 99");
  ASSERT_EQ(ptmRotateTraceFile(path_.c_str(), rotated), 0);
  ASSERT_EQ(std::string(rotated), numbered(path_, 99));

  struct Step {
    int freed; // a numbered file removed before the rotation, -1 for none
    int expected;
  };
  const Step steps[] = {{-1, 0}, {-1, 1}, {-1, 2}, {50, 50}, {-1, 0}, {-1, 1}};
  int round = 0;
  for (const Step &s : steps) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (s.freed >= 0) {
      unlink(numbered(path_, s.freed).c_str());
    }
    std::string content = "round " + std::to_string(round++);
    writeFile(path_, content);
    ASSERT_EQ(ptmRotateTraceFile(path_.c_str(), rotated), 0);
    EXPECT_EQ(std::string(rotated), numbered(path_, s.expected));
    EXPECT_EQ(readFile(numbered(path_, s.expected)), content);
  }
  EXPECT_EQ(dir_.entries().size(), 100u);
}

TEST_F(TraceFileTest, RotationRefusesNamesThatWouldBeCut) {
  std::string base = dir_.path() + "/";
  // "<path>.NN" of a path of 252 characters is the longest a path may be.
  std::string longest = base + std::string(252 - base.size(), 'r');
  writeFile(longest, "rotated");
  char rotated[PTM_PATH_SIZE];
  ASSERT_EQ(ptmRotateTraceFile(longest.c_str(), rotated), 0);
  EXPECT_EQ(std::string(rotated), longest + ".00");
  EXPECT_EQ(readFile(longest + ".00"), "rotated");
  std::string longPath = longest + "r";
  writeFile(longPath, "kept");
  EXPECT_EQ(ptmRotateTraceFile(longPath.c_str(), rotated), -2);
  EXPECT_EQ(readFile(longPath), "kept");
  EXPECT_EQ(ptmRotateTraceFile(nullptr, rotated), -2);
  EXPECT_EQ(ptmRotateTraceFile(longPath.c_str(), nullptr), -2);
  // The file is missing: the rename fails.
  EXPECT_EQ(ptmRotateTraceFile(path_.c_str(), rotated), -2);
}

TEST_F(TraceFileTest, ChangeTraceFileWithEqualPathsTouchesNothing) {
  EXPECT_EQ(PTM_ChangeTraceFile(pathBuffer(), path_.c_str(), 0), 0);
  EXPECT_FALSE(exists(path_));
  writeFile(path_, "as it was");
  EXPECT_EQ(PTM_ChangeTraceFile(pathBuffer(), path_.c_str(), 0), 0);
  EXPECT_EQ(readFile(path_), "as it was");
  EXPECT_EQ(dir_.entries().size(), 1u);
}

TEST_F(TraceFileTest, ChangeTraceFileWritesSwitchNotesUnlessQuiet) {
  std::string next = dir_.file("next.log");
  struct Case {
    int32_t quiet;
    std::string currentText;
    std::string nextText;
  };
  const Case cases[] = {
      {0, "before\n# Switched Trace-Log file to " + next + "\n",
       "# Switched Trace-Log file from " + path_ + "\n"},
      {2, "before\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("quiet " + std::to_string(c.quiet));
    writeFile(path_, "before\n");
    unlink(next.c_str());
    EXPECT_EQ(PTM_ChangeTraceFile(pathBuffer(), next.c_str(), c.quiet), 0);
    EXPECT_EQ(std::string(buffer_), next);
    EXPECT_EQ(readFile(path_), c.currentText);
    EXPECT_EQ(readFile(next), c.nextText);
  }
}

TEST_F(TraceFileTest, ChangeTraceFileFailures) {
  std::string unopenable = dir_.file("missing/dir.log");
  std::string next = dir_.file("next.log");
  std::string tooLong = dir_.path() + "/" + std::string(256, 'n');
  char missing[PTM_PATH_SIZE];
  snprintf(missing, sizeof missing, "%s", unopenable.c_str());

  EXPECT_EQ(PTM_ChangeTraceFile(nullptr, next.c_str(), 0), -2);
  EXPECT_EQ(PTM_ChangeTraceFile(pathBuffer(), nullptr, 0), -2);
  EXPECT_EQ(PTM_ChangeTraceFile(pathBuffer(), tooLong.c_str(), 0), -2);
  EXPECT_EQ(PTM_ChangeTraceFile(pathBuffer(), unopenable.c_str(), 0), -1);
  EXPECT_EQ(std::string(buffer_), path_);

  // The current file cannot be opened: the failure is traced, with error 262.
  ptmSetTraceLevel(7);
  ptmSetUserTraceHandler(tracetest::collectPiece);
  EXPECT_EQ(PTM_ChangeTraceFile(missing, next.c_str(), 0), -2);
  EXPECT_EQ(std::string(missing), unopenable);
  std::string traced = tracetest::collectedText();
  EXPECT_NE(traced.find("Error, could not open " + unopenable + " as Trace-log-file.\n"),
            std::string::npos)
      << traced;
  EXPECT_NE(traced.find("\tError# : 262 : Failed to open file \n"), std::string::npos);
  EXPECT_EQ(ptmGetLastError(), 262);
}

TEST_F(TraceFileTest, TraceFileLockIsTakenAndGivenBack) {
  int32_t lockId = 7;
  EXPECT_EQ(ptmLockTraceFile(&lockId), -2); // no trace file
  EXPECT_EQ(ptmLockTraceFile(nullptr), -2);
  ASSERT_EQ(ptmSetUserTraceFile(KTX_NULL, path_.c_str()), 0);
  ASSERT_EQ(ptmLockTraceFile(&lockId), 0);
  EXPECT_GE(lockId, 0);
  EXPECT_TRUE(lockSetExists(path_));
  ptmUnlockTraceFile(lockId);
  EXPECT_FALSE(lockSetExists(path_));
}

// While another process holds the trace file's lock the piece is skipped, and nothing about
// the file changes: the size test and the rotation belong to the lock holder.
TEST_F(TraceFileTest, PieceIsSkippedWhileAnotherProcessHoldsTheLock) {
  ASSERT_EQ(ptmSetUserTraceFile(KTX_NULL, path_.c_str()), 0);
  writeFile(path_, "existing\n");
  ASSERT_EQ(ptmSetTraceLogMax(10), 0);
  ptmSetTraceLevel(2);
  {
    tracetest::LockHolder holder(path_, true);
    ASSERT_TRUE(holder.held());
    ptmTrace(2, "KTXblocked", 1, "%s", "dropped");
    EXPECT_EQ(readFile(path_), "existing\n");
    EXPECT_FALSE(exists(numbered(path_, 0)));
  }
  ptmTrace(2, "KTXblocked", 2, "%s", "written");
  EXPECT_EQ(readFile(numbered(path_, 0)), "existing\n");
  std::string now = readFile(path_);
  EXPECT_NE(now.find("\nwritten\n"), std::string::npos);
  EXPECT_EQ(now.find("dropped"), std::string::npos);
}

// Records of several processes appended to one trace file whose cap makes it rotate many
// times: how they are written, and what was found of them in the files.
struct StressRun {
  const char *function; // the records' function name
  int records;          // per process
  // Record i of process p carries (i * fillStep + p * 101) % fillMax letters.
  int fillStep;
  int fillMax;
};

struct StressFound {
  std::map<std::string, int> seen; // "process-record" -> times found
  long longRecords = 0;            // records longer than one piece
};

constexpr int kStressProcesses = 4;

// Traces run.records records from each of kStressProcesses children; with checkDropped a
// child exits with 3 when the trace dropped one of its records.
void traceFromProcesses(const StressRun &run, bool checkDropped) {
  std::vector<pid_t> children;
  for (int p = 0; p < kStressProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const uint64_t dropped = ptmTraceDroppedCount(); // inherited from the parent
      for (int i = 0; i < run.records; ++i) {
        int padding = (i * run.fillStep + p * 101) % run.fillMax;
        std::string fill(static_cast<size_t>(padding), static_cast<char>('a' + (i + p) % 26));
        ptmTrace(2, run.function, i, "R%d-%d:%d:%s:END", p, i, padding, fill.c_str());
      }
      _exit(!checkDropped || ptmTraceDroppedCount() == dropped ? 0 : 3);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    EXPECT_EQ(testsupport::waitExitStatus(pid), 0); // 3: records were dropped
  }
}

// Traces the run into the file at path, capped at cap, and lists the files of dir in *files:
// many (it rotated many times), but fewer than the numbered names (none was overwritten).
void traceIntoRotations(const std::string &path, const tracetest::TempDir &dir,
                        const StressRun &run, int32_t cap, bool checkDropped,
                        std::vector<std::string> *files) {
  ASSERT_EQ(ptmSetUserTraceFile(KTX_NULL, path.c_str()), 0);
  ASSERT_EQ(ptmSetTraceLogMax(cap), 0);
  ptmSetTraceLevel(2);
  traceFromProcesses(run, checkDropped);
  *files = dir.entries();
  ASSERT_GT(files->size(), 10u);
  ASSERT_LT(files->size(), 101u);
}

// Reads every record of the files: each must be whole, of run.function, and carry what it was
// given. A file passes the cap only when it holds a single record and singleMayPassCap.
StressFound readStressRecords(const std::vector<std::string> &files, const tracetest::TempDir &dir,
                              const StressRun &run, int32_t cap, bool singleMayPassCap) {
  StressFound found;
  const std::regex record(
      std::string(R"(Corvane KVX :[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} :Process\([0-9]+\) :)") +
      run.function + R"(, Line : ([0-9]+)\nR([0-9])-([0-9]+):([0-9]+):([a-z]*):END\n)");
  const std::string label = "Corvane KVX :";
  for (const std::string &name : files) {
    std::string text = readFile(dir.file(name));
    int inFile = 0;
    size_t start = 0;
    while (start < text.size()) {
      size_t next = text.find(label, start + 1);
      std::string one =
          text.substr(start, next == std::string::npos ? std::string::npos : next - start);
      start = next == std::string::npos ? text.size() : next;
      ++inFile;
      std::smatch m;
      if (!std::regex_match(one, m, record)) {
        ADD_FAILURE() << "malformed record in " << name << ": " << one.substr(0, 120);
        continue;
      }
      // Groups: line, process, record number, fill length, fill.
      std::string fill = m[5].str();
      EXPECT_EQ(m[1].str(), m[3].str());
      EXPECT_EQ(std::to_string(fill.size()), m[4].str());
      EXPECT_EQ(fill.find_first_not_of(fill.empty() ? 'a' : fill[0]), std::string::npos);
      found.longRecords += one.size() > PTM_TRACE_PIECE ? 1 : 0;
      ++found.seen[m[2].str() + "-" + m[3].str()];
    }
    if (inFile > 1 || !singleMayPassCap) {
      EXPECT_LE(text.size(), static_cast<size_t>(cap)) << name;
    }
  }
  return found;
}

// Every record of the run was found exactly once.
void expectEachRecordOnce(const StressFound &found, const StressRun &run) {
  EXPECT_EQ(found.seen.size(), static_cast<size_t>(kStressProcesses * run.records));
  int duplicates = 0;
  for (const auto &[id, count] : found.seen) {
    duplicates += count != 1 ? 1 : 0;
  }
  EXPECT_EQ(duplicates, 0);
}

// Four processes append 5,000 records each to one file whose cap makes it rotate many times.
// Every record must be found exactly once, whole, and no file may pass the cap.
TEST_F(TraceFileTest, ConcurrentProcessesLoseNoRecord) {
  const StressRun run{"KTXstress", 5000, 37, 380};
  constexpr int32_t kCap = 200000;
  std::vector<std::string> files;
  ASSERT_NO_FATAL_FAILURE(traceIntoRotations(path_, dir_, run, kCap, false, &files));
  expectEachRecordOnce(readStressRecords(files, dir_, run, kCap, false), run);
}

// Records of several pieces (up to 2,300 characters) from four processes into one file whose
// cap makes it rotate many times: every record is found whole, in one file, exactly once; a
// file passes the cap only when it holds a single record.
TEST_F(TraceFileTest, LongRecordsStayWholeAcrossProcessesAndRotations) {
  const StressRun run{"KTXlong", 400, 389, 2300};
  constexpr int32_t kCap = 50000;
  std::vector<std::string> files;
  ASSERT_NO_FATAL_FAILURE(traceIntoRotations(path_, dir_, run, kCap, true, &files));
  const StressFound found = readStressRecords(files, dir_, run, kCap, true);
  EXPECT_GT(found.longRecords, kStressProcesses * run.records / 2);
  expectEachRecordOnce(found, run);
}

// A record longer than the cap goes alone into a fresh file: a file with something in it is
// rotated first, and the next record rotates the over-long one away.
TEST_F(TraceFileTest, RecordLongerThanTheCapGoesAloneIntoAFreshFile) {
  ASSERT_EQ(ptmSetUserTraceFile(KTX_NULL, path_.c_str()), 0);
  ASSERT_EQ(ptmSetTraceLogMax(100), 0);
  ptmSetTraceLevel(2);
  const std::string big(700, 'x');
  ptmTrace(2, "KTXbig", 1, "%s", "small");
  ptmTrace(2, "KTXbig", 2, "%s", big.c_str());
  ptmTrace(2, "KTXbig", 3, "%s", big.c_str());
  ptmTrace(2, "KTXbig", 4, "%s", "small");
  struct Case {
    std::string file;
    int line;
    bool big;
  };
  const Case cases[] = {
      {numbered(path_, 0), 1, false},
      {numbered(path_, 1), 2, true},
      {numbered(path_, 2), 3, true},
      {path_, 4, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    std::string text = readFile(c.file);
    EXPECT_EQ(text.find("Corvane KVX", 1), std::string::npos); // one record
    EXPECT_NE(text.find(", Line : " + std::to_string(c.line) + "\n"), std::string::npos);
    EXPECT_EQ(text.find(big) != std::string::npos, c.big);
  }
  EXPECT_EQ(dir_.entries().size(), 4u);
}

// A record that cannot be written is counted, and the first drop of a process writes one note
// to standard error; later drops are only counted. Each case runs in a fresh process.
TEST_F(TraceFileTest, DroppedRecordsAreCountedAndNotedOnce) {
  struct Case {
    const char *label;
    int cause; // 0: lock held elsewhere, 1: the file replaced by a FIFO, 2: by a directory
  };
  const Case cases[] = {{"lock held by another process", 0},
                        {"a FIFO at the path", 1},
                        {"a directory at the path", 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    unlink(path_.c_str());
    rmdir(path_.c_str());
    ASSERT_EQ(ptmSetUserTraceFile(KTX_NULL, path_.c_str()), 0);
    ptmSetTraceLevel(2);
    std::unique_ptr<tracetest::LockHolder> holder;
    if (c.cause == 0) {
      holder = std::make_unique<tracetest::LockHolder>(path_, true);
      ASSERT_TRUE(holder->held());
    } else {
      ASSERT_EQ(unlink(path_.c_str()), 0);
      ASSERT_EQ(c.cause == 1 ? mkfifo(path_.c_str(), 0666) : mkdir(path_.c_str(), 0755), 0);
    }
    std::string out = testsupport::outputOfChild([&] {
      tracetest::FdCapture capture(2);
      const uint64_t before = ptmTraceDroppedCount();
      ptmTrace(2, "KTXdrop", 1, "%s", "first");
      ptmTrace(2, "KTXdrop", 2, "%s", "second");
      const uint64_t after = ptmTraceDroppedCount();
      return std::to_string(after - before) + "|" + capture.finish();
    });
    holder.reset();
    std::string count = out.substr(0, out.find('|'));
    std::string err = out.substr(out.find('|') + 1);
    EXPECT_EQ(count, "2");
    EXPECT_NE(err.find("kvxrt: a record for " + path_ + " was dropped"), std::string::npos) << err;
    EXPECT_EQ(err.find("kvxrt:", 1), std::string::npos) << err; // once
    EXPECT_EQ(err.find("first"), std::string::npos);
  }
  unlink(path_.c_str());
  rmdir(path_.c_str());
}

// Tracing as root into a shared sticky directory where another user planted a link to a file
// of root's, or a FIFO: the trace file is refused when set, and when the name is planted
// later (as right after a rotation) the record is dropped; nothing hangs and the victim is
// untouched. A link of root's own is followed as before.
TEST_F(TraceFileTest, AnotherUsersLinkOrFifoIsNotWrittenThrough) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as two users";
  }
  tracetest::SharedStickyDir shared;
  ASSERT_TRUE(shared.ok());
  const std::string victim = shared.privateFile("victim");
  writeFile(victim, "precious\n");
  for (const tracetest::PlantCase &c : tracetest::kPlants) {
    SCOPED_TRACE(c.label);
    const std::string trace = shared.file(std::string("x-") + c.label + ".trc");
    // Planted before the trace file is set: refused when set.
    int planted = tracetest::plantAsNobody(c.what, trace, victim);
    if (planted == 1) {
      GTEST_SKIP() << "cannot switch to another user here";
    }
    ASSERT_EQ(planted, 0);
    ptmSetLastError(0);
    EXPECT_EQ(ptmSetUserTraceFile(KTX_NULL, trace.c_str()), PTM_STATUS_BAD_CALL);
    EXPECT_EQ(ptmGetLastError(), PTM_ERR_LOG_FILE_OPEN);
    ASSERT_EQ(unlink(trace.c_str()), 0);

    // Planted after: the record is dropped and counted.
    ASSERT_EQ(ptmSetUserTraceFile(KTX_NULL, trace.c_str()), 0);
    ASSERT_EQ(unlink(trace.c_str()), 0);
    ASSERT_EQ(tracetest::plantAsNobody(c.what, trace, victim), 0);
    ptmSetTraceLevel(2);
    const uint64_t before = ptmTraceDroppedCount();
    {
      tracetest::FdCapture capture(2);
      ptmTrace(2, "KTXhostile", 1, "%s", "not for the victim");
    }
    EXPECT_EQ(ptmTraceDroppedCount(), before + 1);
    EXPECT_EQ(readFile(victim), "precious\n");
    ptmResetTrace();
    unlink(trace.c_str());
  }
  // Root's own link in the shared directory is followed.
  const std::string own = shared.file("own.trc");
  ASSERT_EQ(symlink(victim.c_str(), own.c_str()), 0);
  ASSERT_EQ(ptmSetUserTraceFile(KTX_NULL, own.c_str()), 0);
  ptmSetTraceLevel(2);
  ptmTrace(2, "KTXhostile", 2, "%s", "through root's own link");
  EXPECT_NE(readFile(victim).find("through root's own link"), std::string::npos);
  ptmResetTrace();
  unlink(own.c_str());
}

// Runs body in a child process that has become nobody; 0 when body succeeded, 1 when the
// child cannot switch users (the caller skips), 2 when body failed.
int asNobody(const std::function<bool()> &body) {
  return testsupport::exitStatusOfChild([&] {
    if (!testsupport::becomeUser(testsupport::nobodyUid())) {
      return 1;
    }
    return body() ? 0 : 2;
  });
}

// Another user takes numbered names beside root's trace file in a shared sticky directory.
// The rotation passes over whatever is not a rotated trace file of the trace file's owner and
// leaves it as it is; when no numbered name is left, the trace file starts afresh. No record
// is dropped, and each new file says once what was passed over.
TEST_F(TraceFileTest, RotationPassesOverNamesAnotherUserTook) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as two users";
  }
  tracetest::SharedStickyDir shared;
  ASSERT_TRUE(shared.ok());
  struct Case {
    const char *label;
    int freeName; // the one numbered name nobody leaves free, -1 for none
    const char *note;
  };
  const Case cases[] = {
      {"every name a directory of nobody's", -1, "# Started afresh: "},
      {"one name left free", 50, "# Rotation passed over 99 numbered names"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string trace = shared.file(std::string("taken-") + std::to_string(c.freeName));
    const int made = asNobody([&] {
      for (int n = 0; n < 100; ++n) {
        if (n != c.freeName && mkdir(numbered(trace, n).c_str(), 0755) != 0) {
          return false;
        }
      }
      return true;
    });
    if (made == 1) {
      GTEST_SKIP() << "cannot switch to another user here";
    }
    ASSERT_EQ(made, 0);
    ASSERT_EQ(ptmSetUserTraceFile(KTX_NULL, trace.c_str()), 0);
    ASSERT_EQ(ptmSetTraceLogMax(1000), 0);
    ptmSetTraceLevel(2);
    const uint64_t dropped = ptmTraceDroppedCount();
    constexpr int kRecords = 200;
    for (int i = 0; i < kRecords; ++i) {
      ptmTrace(2, "KTXfill", 1, "record %d of the run", i);
    }
    EXPECT_EQ(ptmTraceDroppedCount(), dropped);
    const std::string content = readFile(trace);
    EXPECT_NE(content.find("record " + std::to_string(kRecords - 1) + " of the run"),
              std::string::npos)
        << content;
    EXPECT_LE(content.size(), 1000u);
    // Said once in each new file, at its start.
    EXPECT_EQ(content.rfind(c.note, 0), 0u) << content;
    EXPECT_EQ(content.find(c.note, 1), std::string::npos) << content;
    for (int n = 0; n < 100; ++n) {
      struct stat info {};
      ASSERT_EQ(lstat(numbered(trace, n).c_str(), &info), 0) << n;
      if (n == c.freeName) {
        EXPECT_TRUE(S_ISREG(info.st_mode)) << n;
        EXPECT_EQ(info.st_uid, 0u) << n;
      } else {
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << n;
        EXPECT_EQ(info.st_uid, testsupport::nobodyUid()) << n;
      }
    }
    ptmSetTraceLevel(0);
    ptmResetTrace();
    ASSERT_EQ(ptmSetTraceLogMax(PTM_TRACE_LOG_MAX_DEFAULT), 0);
  }
}

// What the rotation passes over, name by name, when every numbered name is taken: whatever is
// not a regular file of the trace file's owner with a single name. A name it passes over is
// left as it was; the first rotated file of the owner in the cycle is replaced.
TEST_F(TraceFileTest, FullHouseRotationReplacesOnlyTheOwnersRotatedFiles) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as two users";
  }
  tracetest::SharedStickyDir shared;
  ASSERT_TRUE(shared.ok());
  const std::string trace = shared.file("mixed.trc");
  const std::string victim = shared.privateFile("victim");
  writeFile(victim, "precious\n");
  for (int n = 0; n < 99; ++n) {
    writeFile(numbered(trace, n), "rotated " + std::to_string(n));
  }
  // Taking the last free name starts the cycle of reused names at 00.
  writeFile(trace, "fills 99");
  char rotated[PTM_PATH_SIZE] = "";
  ASSERT_EQ(ptmRotateTraceFile(trace.c_str(), rotated), 0);
  ASSERT_EQ(std::string(rotated), numbered(trace, 99));
  struct Plant {
    const char *label;
    std::function<bool(const std::string &)> make; // run as nobody, on a removed name
    bool asRoot;
  };
  const Plant plants[] = {
      {"nobody's directory", [](const std::string &at) { return mkdir(at.c_str(), 0755) == 0; },
       false},
      {"nobody's file",
       [](const std::string &at) {
         writeFile(at, "nobody's");
         return exists(at);
       },
       false},
      {"nobody's link to root's file",
       [&](const std::string &at) { return symlink(victim.c_str(), at.c_str()) == 0; }, false},
      {"nobody's FIFO", [](const std::string &at) { return mkfifo(at.c_str(), 0666) == 0; }, false},
      {"a second name of root's file",
       [&](const std::string &at) { return link(victim.c_str(), at.c_str()) == 0; }, true},
  };
  int n = 0;
  for (const Plant &p : plants) {
    SCOPED_TRACE(p.label);
    const std::string at = numbered(trace, n++);
    ASSERT_EQ(unlink(at.c_str()), 0);
    const int made = p.asRoot ? (p.make(at) ? 0 : 2) : asNobody([&] { return p.make(at); });
    if (made == 1) {
      GTEST_SKIP() << "cannot switch to another user here";
    }
    ASSERT_EQ(made, 0);
  }
  const int firstUsable = n;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    writeFile(trace, "current " + std::to_string(round));
    ASSERT_EQ(ptmRotateTraceFile(trace.c_str(), rotated), 0);
    EXPECT_EQ(std::string(rotated), numbered(trace, firstUsable + round));
    EXPECT_EQ(readFile(rotated), "current " + std::to_string(round));
  }
  EXPECT_EQ(readFile(victim), "precious\n");
  struct stat info {};
  ASSERT_EQ(lstat(numbered(trace, 0).c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(readFile(numbered(trace, 1)), "nobody's");
  ASSERT_EQ(lstat(numbered(trace, 2).c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  ASSERT_EQ(lstat(numbered(trace, 3).c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  ASSERT_EQ(stat(victim.c_str(), &info), 0);
  EXPECT_EQ(info.st_nlink, 2u);

  // With every name passed over, nothing is renamed and the rotation fails.
  for (int k = firstUsable; k < 100; ++k) {
    const std::string at = numbered(trace, k);
    ASSERT_EQ(unlink(at.c_str()), 0);
    ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
  }
  writeFile(trace, "stays");
  EXPECT_EQ(ptmRotateTraceFile(trace.c_str(), rotated), -2);
  EXPECT_EQ(readFile(trace), "stays");
}

} // namespace
