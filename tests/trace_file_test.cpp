// Trace files: the size test, rotation to numbered siblings, switching files, the trace-file
// lock, and several processes appending to one file at once.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "kvxrt/platform/lock.h"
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
  EXPECT_EQ(ptmSetTraceLogMax(0), 11);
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
  std::string longPath = base + std::string(252 - base.size(), 'r');
  writeFile(longPath, "kept");
  char rotated[PTM_PATH_SIZE];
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

// Four processes append 5,000 records each to one file whose cap makes it rotate many times.
// Every record must be found exactly once, whole, and no file may pass the cap.
TEST_F(TraceFileTest, ConcurrentProcessesLoseNoRecord) {
  constexpr int kProcesses = 4;
  constexpr int kRecords = 5000;
  constexpr int32_t kCap = 200000;
  ASSERT_EQ(ptmSetUserTraceFile(KTX_NULL, path_.c_str()), 0);
  ASSERT_EQ(ptmSetTraceLogMax(kCap), 0);
  ptmSetTraceLevel(2);

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kRecords; ++i) {
        int padding = (i * 37 + p * 101) % 380;
        std::string fill(static_cast<size_t>(padding), static_cast<char>('a' + (i + p) % 26));
        ptmTrace(2, "KTXstress", i, "R%d-%d:%d:%s:END", p, i, padding, fill.c_str());
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    EXPECT_EQ(testsupport::waitExitStatus(pid), 0);
  }

  std::vector<std::string> files = dir_.entries();
  ASSERT_GT(files.size(), 10u);  // it rotated many times ...
  ASSERT_LT(files.size(), 101u); // ... but never overwrote a numbered file
  std::map<std::string, int> seen;
  const std::regex record(
      R"(Corvane KVX :[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} :Process\([0-9]+\) :)"
      R"(KTXstress, Line : ([0-9]+)\nR([0-9])-([0-9]+):([0-9]+):([a-z]*):END\n)");
  const std::string label = "Corvane KVX :";
  for (const std::string &name : files) {
    std::string text = readFile(dir_.file(name));
    EXPECT_LE(text.size(), static_cast<size_t>(kCap)) << name;
    size_t start = 0;
    while (start < text.size()) {
      size_t next = text.find(label, start + 1);
      std::string one =
          text.substr(start, next == std::string::npos ? std::string::npos : next - start);
      start = next == std::string::npos ? text.size() : next;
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
      ++seen[m[2].str() + "-" + m[3].str()];
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kRecords));
  int duplicates = 0;
  for (const auto &[id, count] : seen) {
    duplicates += count != 1 ? 1 : 0;
  }
  EXPECT_EQ(duplicates, 0);
}

} // namespace
