// SPDX-License-Identifier: MIT
// Error-output channels (front-end messages, back-end reports) and the error history.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/host.h"
#include "diag/trace_internal.h"
#include "kvxrt/base/lock.h"
#include "kvxrt/platform/query.h"
#include "kvxrt/testing.h"
#include "kvxrt/trace.h"
#include "support/process.h"
#include "trace_test_support.h"

namespace {

using tracetest::exists;
using tracetest::readFile;

const int32_t kOutOfMemory = static_cast<int32_t>(PTM_STATUS_OUT_OF_MEMORY);

// Front-end messages share one system-wide lock with any other program using the library at
// the same moment; a message that meets it busy is dropped by design. The tests of this
// program run one at a time (a ctest resource lock, tests/CMakeLists.txt) and each in an IPC
// namespace of its own where the system gives one, so no other program's message holds the
// lock there; where it does not, the tests that expect delivery retry. Every holder keeps the
// lock for one short write, but on a loaded machine a holder may wait long for the processor:
// the retries go on for up to 30 s.
int32_t frontendMessage(FILE *stream, const char *text) {
  int32_t status = -2;
  for (int attempt = 0; attempt < 3000 && status == -2; ++attempt) {
    status = ptmPrintFrontendMessage(stream, "%s", text);
    if (status == -2) {
      usleep(10000);
    }
  }
  return status;
}

class ChannelTest : public ::testing::Test {
protected:
  void SetUp() override {
    testsupport::ownIpcNamespace(); // where it cannot, the retries above stand in
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(KTXsetUserErrorFile(KTX_NULL, nullptr), 0);
    tracetest::resetTraceState();
  }
  void TearDown() override {
    KTXsetUserErrorFile(KTX_NULL, nullptr);
    kvxrt::diag::backendHostNameQuery.store(ptmHostName);
    kvxrt::diag::backendLogG[0] = '\0';
    ptmReleaseErrorHistory();
    tracetest::resetTraceState();
  }

  tracetest::TempDir dir_;
};

TEST_F(ChannelTest, FrontendMessageGoesToTheFirstDestinationThatTakesIt) {
  struct Case {
    const char *label;
    bool stream;  // a stream is passed to the call
    int32_t mode; // KTXsetUserErrorFile mode, -1 for none
    bool inStream;
    bool inFile;
    bool inStderr;
  };
  const Case cases[] = {
      {"given stream first", true, KTX_NULL, true, false, false},
      {"front-end file", false, KTX_NULL, false, true, false},
      {"front-end stream over file", false, KTX_STDERR, false, false, true},
      {"nothing set", false, -1, false, false, true},
  };
  std::string file = dir_.file("front.txt");
  std::string streamPath = dir_.file("stream.txt");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    unlink(file.c_str());
    unlink(streamPath.c_str());
    ASSERT_EQ(KTXsetUserErrorFile(KTX_NULL, c.mode == -1 ? nullptr : file.c_str()), 0);
    if (c.mode == KTX_STDERR) {
      ASSERT_EQ(KTXsetUserErrorFile(KTX_STDERR, nullptr), 0);
    }
    FILE *stream = c.stream ? fopen(streamPath.c_str(), "w") : nullptr;
    std::string err;
    {
      tracetest::FdCapture capture(2);
      EXPECT_EQ(frontendMessage(stream, c.label), 0);
      err = capture.finish();
    }
    if (stream != nullptr) {
      fclose(stream);
    }
    EXPECT_EQ(readFile(streamPath) == c.label, c.inStream);
    EXPECT_EQ(readFile(file) == c.label, c.inFile);
    EXPECT_EQ(err == c.label, c.inStderr) << err;
  }
}

TEST_F(ChannelTest, FrontendMessageWithEmptyFormatWritesNothing) {
  std::string file = dir_.file("front.txt");
  ASSERT_EQ(KTXsetUserErrorFile(KTX_NULL, file.c_str()), 0);
  const char *empty = "";
  int32_t status = -2;
  for (int attempt = 0; attempt < 50 && status == -2; ++attempt) {
    status = ptmPrintFrontendMessage(nullptr, empty, 0);
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(file), "");
}

TEST_F(ChannelTest, FrontendMessageIsDroppedWhileAnotherProcessHoldsTheLock) {
  std::string file = dir_.file("front.txt");
  std::string streamPath = dir_.file("stream.txt");
  ASSERT_EQ(KTXsetUserErrorFile(KTX_NULL, file.c_str()), 0);
  FILE *stream = fopen(streamPath.c_str(), "w");
  ASSERT_NE(stream, nullptr);
  {
    tracetest::LockHolder holder("VFRONTENDMSG_LOCK", false);
    ASSERT_TRUE(holder.held());
    tracetest::FdCapture capture(2);
    EXPECT_EQ(ptmPrintFrontendMessage(stream, "%s", "lost"), -2);
    EXPECT_EQ(ptmPrintFrontendMessage(nullptr, "%s", "lost"), -2);
    EXPECT_EQ(capture.finish(), "");
  }
  fclose(stream);
  EXPECT_EQ(readFile(streamPath), "");
  EXPECT_EQ(readFile(file), "");
  // Once the holder has gone the next message is written.
  EXPECT_EQ(frontendMessage(nullptr, "shown"), 0);
  EXPECT_EQ(readFile(file), "shown");
}

TEST_F(ChannelTest, SetUserErrorFileOutcomes) {
  std::string good = dir_.file("good.txt");
  std::string base = dir_.path() + "/";
  std::string tooLong = base + std::string(256 - base.size(), 'x');
  std::string missing = dir_.file("missing/front.txt");
  struct Case {
    const char *label;
    int32_t mode;
    const char *path;
    int32_t status;
    bool goodStays; // the earlier file destination is still in use afterwards
  };
  const Case cases[] = {
      {"bad mode", 5, good.c_str(), 11, true},
      {"path of 256 characters", KTX_NULL, tooLong.c_str(), 11, true},
      {"file cannot be opened", KTX_NULL, missing.c_str(), 11, false},
      {"null path", KTX_NULL, nullptr, 0, false},
      {"empty path", KTX_NULL, "", 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(KTXsetUserErrorFile(KTX_NULL, good.c_str()), 0);
    ASSERT_TRUE(exists(good));
    tracetest::writeFile(good, "");
    EXPECT_EQ(KTXsetUserErrorFile(c.mode, c.path), c.status);
    std::string err;
    {
      tracetest::FdCapture capture(2);
      EXPECT_EQ(frontendMessage(nullptr, "probe"), 0);
      err = capture.finish();
    }
    EXPECT_EQ(readFile(good) == "probe", c.goodStays);
    EXPECT_EQ(err == "probe", !c.goodStays);
  }
  EXPECT_FALSE(exists(tooLong));
}

TEST_F(ChannelTest, SetUserErrorFileReportsOutOfMemory) {
  ptmAllocFailAfter(0, 1);
  int32_t status = KTXsetUserErrorFile(KTX_NULL, dir_.file("oom.txt").c_str());
  ptmAllocFailClear();
  EXPECT_EQ(status, kOutOfMemory);
  EXPECT_FALSE(exists(dir_.file("oom.txt")));
}

TEST_F(ChannelTest, SetUserErrorFileGivesUpWhenTheGenericLockIsBusy) {
  ASSERT_EQ(ptmLockGlobal(PTM_LOCK_GENERIC), 0);
  int32_t status = KTXsetUserErrorFile(KTX_STDERR, nullptr);
  ptmUnlockGlobal(PTM_LOCK_GENERIC);
  EXPECT_EQ(status, PTM_STATUS_LOCK_TIMEOUT);
}

TEST_F(ChannelTest, BackendFilePathIsStoredAndRead) {
  char buffer[PTM_PATH_SIZE];
  EXPECT_EQ(ptmGetBackendErrorFile(buffer, sizeof buffer), -2); // nothing set
  EXPECT_EQ(ptmSetBackendErrorFile(nullptr), 0);
  EXPECT_EQ(ptmSetBackendErrorFile(""), 0);
  EXPECT_EQ(ptmGetBackendErrorFile(buffer, sizeof buffer), -2);

  std::string path = dir_.file("back.txt");
  ASSERT_EQ(ptmSetBackendErrorFile(path.c_str()), 0);
  EXPECT_TRUE(exists(path));
  EXPECT_EQ(ptmGetBackendErrorFile(buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer), path);
  char small[5];
  EXPECT_EQ(ptmGetBackendErrorFile(small, sizeof small), 0);
  EXPECT_EQ(std::string(small), path.substr(0, 4));
  EXPECT_EQ(ptmGetBackendErrorFile(nullptr, 10), -2);
  EXPECT_EQ(ptmGetBackendErrorFile(buffer, 0), -2);

  std::string missing = dir_.file("missing/back.txt");
  EXPECT_EQ(ptmSetBackendErrorFile(missing.c_str()), -2);
  EXPECT_EQ(ptmGetBackendErrorFile(buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer), missing); // the path stays stored
  std::string tooLong(256, 'l');
  EXPECT_EQ(ptmSetBackendErrorFile(tooLong.c_str()), -2);
  EXPECT_EQ(ptmGetBackendErrorFile(buffer, sizeof buffer), 0);
  EXPECT_EQ(std::string(buffer), missing);
}

int namedHost(char *buffer, int size) {
  snprintf(buffer, static_cast<size_t>(size), "%s", "buildhost");
  return 0;
}

int unreadableHost(char *buffer, int size) {
  snprintf(buffer, static_cast<size_t>(size), "%s", "NONAME");
  return -1;
}

int hostCalledNoname(char *buffer, int size) {
  snprintf(buffer, static_cast<size_t>(size), "%s", "NONAME");
  return 0;
}

TEST_F(ChannelTest, BackendHeaderWithAndWithoutHostName) {
  struct Case {
    const char *label;
    kvxrt::diag::HostNameQuery query;
    std::string host; // empty: the short header
  };
  const Case cases[] = {
      {"host name read", namedHost, "buildhost:"},
      {"host name cannot be read", unreadableHost, ""},
      {"host named NONAME", hostCalledNoname, ""},
  };
  std::string path = dir_.file("back.txt");
  ASSERT_EQ(ptmSetBackendErrorFile(path.c_str()), 0);
  const std::string pid = std::to_string(getpid());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    tracetest::writeFile(path, "");
    kvxrt::diag::backendHostNameQuery.store(c.query);
    ASSERT_EQ(ptmPrintBackendError(nullptr, "failed %d\n", 7), 0);
    std::string text = readFile(path);
    // The stamp ends with a blank; the header adds one more before the bracket.
    std::string header = " [" + c.host + pid + "] ";
    size_t at = text.find(header);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(at, 16u) << text; // "Mon dd hh:mm:ss " is 16 characters
    EXPECT_EQ(text.substr(at + header.size()), "failed 7\n");
  }
}

TEST_F(ChannelTest, BackendReportNeedsADestination) {
  EXPECT_EQ(ptmPrintBackendError(nullptr, "%s", "nowhere"), -2);
  std::string path = dir_.file("stream.txt");
  FILE *stream = fopen(path.c_str(), "w");
  ASSERT_NE(stream, nullptr);
  const char *empty = "";
  EXPECT_EQ(ptmPrintBackendError(stream, empty, 0), 0);
  fclose(stream);
  std::string text = readFile(path);
  EXPECT_EQ(text.substr(text.size() - 2), "] ") << text; // the header alone
}

std::vector<ptmErrHistoryEntry> &seenEntries() {
  static std::vector<ptmErrHistoryEntry> entries;
  return entries;
}

std::vector<std::string> &seenFiles() {
  static std::vector<std::string> files;
  return files;
}

void collectEntry(const ptmErrHistoryEntry *entry) {
  seenEntries().push_back(*entry);
  seenFiles().push_back(entry->file != nullptr ? entry->file : "(none)");
}

TEST_F(ChannelTest, ErrorHistoryPrintsNewestFirst) {
  struct Case {
    int recorded;
    int printed;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {3, 3}, {100, 100}, {130, 100}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.recorded) + " recorded");
    ptmReleaseErrorHistory();
    seenEntries().clear();
    seenFiles().clear();
    for (int i = 0; i < c.recorded; ++i) {
      std::string file = "src" + std::to_string(i) + ".c";
      ASSERT_EQ(ptmRecordError(i % PTM_ERR_NAME_COUNT, 1000 + i, file.c_str()), 0);
    }
    EXPECT_EQ(PTM_printError(collectEntry), c.recorded == 0 ? 1 : 0);
    ASSERT_EQ(seenEntries().size(), static_cast<size_t>(c.printed));
    for (int k = 0; k < c.printed; ++k) {
      int i = c.recorded - 1 - k;
      EXPECT_EQ(seenEntries()[k].code, i);
      EXPECT_EQ(seenEntries()[k].line, 1000 + i);
      EXPECT_EQ(seenFiles()[k], "src" + std::to_string(i) + ".c");
    }
  }
}

TEST_F(ChannelTest, ErrorHistoryPrintsToStandardErrorAndTracesEntry) {
  ASSERT_EQ(ptmRecordError(262, 40, "reader.c"), 0);
  ASSERT_EQ(ptmRecordError(400, 41, nullptr), 0);
  EXPECT_EQ(ptmRecordError(-1, 1, "x.c"), -2);
  ptmSetTraceLevel(2);
  ptmSetUserTraceHandler(tracetest::collectPiece);
  std::string err;
  {
    tracetest::FdCapture capture(2);
    EXPECT_EQ(PTM_printError(nullptr), 0);
    err = capture.finish();
  }
  EXPECT_EQ(err, "File :\tLine 41:\t error\nFile reader.c:\tLine 40:\tFailed to open file error\n");
  std::string traced = tracetest::collectedText();
  EXPECT_NE(traced.find(", Line : 101\nEntered\n"), std::string::npos) << traced;
}

TEST_F(ChannelTest, ErrorHistoryRecordingNeedsItsCopy) {
  ptmAllocFailAfter(0, 1);
  int32_t status = ptmRecordError(5, 6, "copy.c");
  ptmAllocFailClear();
  EXPECT_EQ(status, -2);
  EXPECT_EQ(PTM_printError(collectEntry), 1);
}

// The error files of a root program in a shared sticky directory where another user planted a
// link to a file of root's, or a FIFO: the front-end and back-end files are refused when set
// and when planted later; a front-end message then goes on to standard error, a back-end
// report is dropped and counted. Nothing hangs and the victim is untouched.
TEST_F(ChannelTest, ErrorFilesRefuseAnotherUsersLinkOrFifo) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as two users";
  }
  tracetest::SharedStickyDir shared;
  ASSERT_TRUE(shared.ok());
  const std::string victim = shared.privateFile("victim");
  tracetest::writeFile(victim, "precious\n");
  for (const tracetest::PlantCase &c : tracetest::kPlants) {
    SCOPED_TRACE(c.label);
    const std::string front = shared.file(std::string("front-") + c.label);
    const std::string back = shared.file(std::string("back-") + c.label);
    int planted = tracetest::plantAsNobody(c.what, front, victim);
    if (planted == 1) {
      GTEST_SKIP() << "cannot switch to another user here";
    }
    ASSERT_EQ(planted, 0);
    ASSERT_EQ(tracetest::plantAsNobody(c.what, back, victim), 0);
    EXPECT_EQ(KTXsetUserErrorFile(KTX_NULL, front.c_str()), PTM_STATUS_BAD_CALL);
    EXPECT_EQ(ptmSetBackendErrorFile(back.c_str()), -2);

    // Planted after the files were set.
    ASSERT_EQ(unlink(front.c_str()), 0);
    ASSERT_EQ(unlink(back.c_str()), 0);
    ASSERT_EQ(KTXsetUserErrorFile(KTX_NULL, front.c_str()), 0);
    ASSERT_EQ(ptmSetBackendErrorFile(back.c_str()), 0);
    ASSERT_EQ(unlink(front.c_str()), 0);
    ASSERT_EQ(unlink(back.c_str()), 0);
    ASSERT_EQ(tracetest::plantAsNobody(c.what, front, victim), 0);
    ASSERT_EQ(tracetest::plantAsNobody(c.what, back, victim), 0);
    const uint64_t before = ptmTraceDroppedCount();
    std::string err;
    {
      tracetest::FdCapture capture(2);
      EXPECT_EQ(frontendMessage(nullptr, "front-end text\n"), 0);
      EXPECT_EQ(ptmPrintBackendError(nullptr, "%s", "back-end text\n"), -2);
      err = capture.finish();
    }
    EXPECT_NE(err.find("front-end text"), std::string::npos); // passed on to standard error
    EXPECT_EQ(ptmTraceDroppedCount(), before + 1);
    EXPECT_EQ(tracetest::readFile(victim), "precious\n");
    KTXsetUserErrorFile(KTX_NULL, nullptr);
    kvxrt::diag::backendLogG[0] = '\0';
    unlink(front.c_str());
    unlink(back.c_str());
  }
}

} // namespace
