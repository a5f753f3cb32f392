// SPDX-License-Identifier: MIT
// Trace configuration and trace records: filtering, record layout, name masking, delivery.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "kvxrt/base/lock.h"
#include "kvxrt/base/md5.h"
#include "kvxrt/base/util.h"
#include "kvxrt/testing.h"
#include "kvxrt/trace.h"
#include "trace_test_support.h"

namespace {

using tracetest::collectedPieces;
using tracetest::collectedText;
using tracetest::collectPiece;

// Status that ptmSetUserTraceFile must return when its allocation fails, held as int32_t so it
// compares directly with the call's int32_t result.
const int32_t kOutOfMemory = static_cast<int32_t>(PTM_STATUS_OUT_OF_MEMORY);

// The masked name field computed independently: MD5(name, key, key), first 8 bytes in
// upper-case hexadecimal.
std::string maskedName(const std::string &name) {
  // Key bytes appended twice after the name to form the digest input. The expected masks in these
  // tests come only from this copy, so it must stay byte-for-byte the key the writer uses.
  const uint8_t key[16] = {0x5D, 0x0E, 0x3A, 0x97, 0xC2, 0xB1, 0x4F, 0x68,
                           0xA0, 0xE7, 0xD3, 0x19, 0x5B, 0x2C, 0x4F, 0x8E};
  std::string input = name;
  input.append(reinterpret_cast<const char *>(key), sizeof key);
  input.append(reinterpret_cast<const char *>(key), sizeof key);
  uint8_t digest[PTM_MD5_DIGEST_SIZE];
  ptmMd5(input.data(), input.size(), digest);
  char hex[17];
  // Eight digest bytes give sixteen hex digits. snprintf with size 3 writes two digits plus a
  // terminator, so the last terminator lands at hex[16], which is why hex holds 17 chars.
  for (int i = 0; i < 8; ++i) {
    snprintf(hex + 2 * i, 3, "%02X", digest[i]);
  }
  return hex;
}

class TraceTest : public ::testing::Test {
protected:
  // Mask, destination, handler, log size and last error are process-wide, so resetting on both
  // sides keeps one test's settings from reaching the next.
  void SetUp() override { tracetest::resetTraceState(); }
  void TearDown() override { tracetest::resetTraceState(); }

  // Traces with the handler collecting and returns the record it received.
  std::string handlerRecord(int32_t mask, int32_t level, const char *name, int32_t line,
                            const char *message) {
    // The handler appends to collectedPieces, so callers clear it first when they want only this
    // record. The message goes through "%s" so that a '%' inside it is not read as a conversion.
    ptmSetTraceLevel(mask);
    ptmSetUserTraceHandler(collectPiece);
    ptmTrace(level, name, line, "%s", message);
    return collectedText();
  }

  // Per-test directory for trace files, removed with its contents when the fixture is destroyed.
  tracetest::TempDir dir_;
};

TEST_F(TraceTest, MaskDecidesWhichRecordsPass) {
  struct Case {
    int32_t mask;
    int32_t level;
    bool written;
  };
  // Each row gives mask, level, and whether a record reaches the handler. The rule is not a plain
  // bit test: mask 7 passes level 16 while mask 1038 does not, and mask 2 passes level 1038 but
  // not level 4.
  const Case cases[] = {
      {0, 2, false},   {0, 4, false},      {0, 1038, false},  {0, 7, false},    {2, 2, true},
      {2, 4, false},   {2, 1038, true},    {2, 1, false},     {7, 2, true},     {7, 4, true},
      {7, 1038, true}, {7, 16, true},      {7, 1024, true},   {1038, 2, true},  {1038, 4, true},
      {1038, 8, true}, {1038, 1024, true}, {1038, 16, false}, {1038, 1, false}, {4, 2, false},
  };
  ptmSetUserTraceHandler(collectPiece);
  for (const Case &c : cases) {
    SCOPED_TRACE("mask " + std::to_string(c.mask) + " level " + std::to_string(c.level));
    collectedPieces().clear();
    ASSERT_EQ(ptmSetTraceLevel(c.mask), 0);
    // Error-level records take an error number in place of a format, so the call form depends on
    // the level.
    if (c.level == PTM_TRACE_ERROR) {
      ptmTrace(c.level, "KTXcase", 10, 95);
    } else {
      ptmTrace(c.level, "KTXcase", 10, "message %d", 1);
    }
    // The delivered record and ptmIsTraceLevelOn must both agree with the row.
    EXPECT_EQ(!collectedPieces().empty(), c.written);
    EXPECT_EQ(ptmIsTraceLevelOn(c.level), c.written ? 1 : 0);
  }
}

// A filtered error record still sets the last error: with mask 0 or 2 nothing is delivered, yet
// ptmGetLastError reports 291.
TEST_F(TraceTest, ErrorRecordKeepsLastErrorWhenFiltered) {
  ptmSetUserTraceHandler(collectPiece);
  for (int32_t mask : {0, 2}) {
    SCOPED_TRACE("mask " + std::to_string(mask));
    collectedPieces().clear();
    ptmSetTraceLevel(mask);
    ptmSetLastError(0);
    ptmTrace(PTM_TRACE_ERROR, "KTXcase", 12, 291);
    EXPECT_TRUE(collectedPieces().empty());
    EXPECT_EQ(ptmGetLastError(), 291);
  }
}

// Status 11 refuses the value, and the mask then reads 4 rather than the 1 set just before, so a
// refused value still changes the mask.
TEST_F(TraceTest, SetTraceLevelAcceptsZeroToSevenAnd1038Only) {
  struct Case {
    int32_t level;
    int32_t status;
    int32_t mask;
  };
  const Case cases[] = {{0, 0, 0},  {3, 0, 3},   {7, 0, 7},     {1038, 0, 1038},
                        {8, 11, 4}, {-1, 11, 4}, {1037, 11, 4}, {INT32_MIN, 11, 4}};
  for (const Case &c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    // Setting 1 first makes each row's expected mask distinct from whatever the previous row left.
    ptmSetTraceLevel(1);
    EXPECT_EQ(ptmSetTraceLevel(c.level), c.status);
    EXPECT_EQ(ptmGetTraceLevel(), c.mask);
  }
}

TEST_F(TraceTest, InternalNamesAreMaskedClientNamesAreNot) {
  struct Case {
    const char *name;
    std::string field;
  };
  const std::string longKtx = "KTXaVeryLongClientFacingOperationName";
  // Names longer than any the writer remembers between records, and names that follow one
  // another: each record must show its own name's mask.
  const std::string longName(70, 'q');
  // 69 'q's share all but the last character with longName. Alternating 70, 69 and 70 characters,
  // then repeating handleFileStat and shortening it by one, catches a mask reused from the
  // previous record.
  const std::string longPrefix(69, 'q');
  // Names containing upper-case "KTX" anywhere appear as themselves, the long one cut to 33
  // characters. The kvx names appear only when exact: one extra character gets the mask, as do
  // lower-case ktx and the empty name.
  const Case cases[] = {
      {"ptmSetUserTraceFile", maskedName("ptmSetUserTraceFile")},
      {"handleFileStat", maskedName("handleFileStat")},
      {"", maskedName("")},
      {"KTXsetUserErrorFile", "KTXsetUserErrorFile"},
      {"doKTXthing", "doKTXthing"},
      {longKtx.c_str(), longKtx.substr(0, 33)},
      {"kvxOpenSession", "kvxOpenSession"},
      {"kvxCloseSession", "kvxCloseSession"},
      {"kvxSubmitRequest", "kvxSubmitRequest"},
      {"kvxQueryStatus", "kvxQueryStatus"},
      {"kvxQueryStatusX", maskedName("kvxQueryStatusX")},
      {"ktxLowerCase", maskedName("ktxLowerCase")},
      {longName.c_str(), maskedName(longName)},
      {longPrefix.c_str(), maskedName(longPrefix)},
      {longName.c_str(), maskedName(longName)},
      {"handleFileStat", maskedName("handleFileStat")},
      {"handleFileStat", maskedName("handleFileStat")},
      {"handleFileSta", maskedName("handleFileSta")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("name '") + c.name + "'");
    collectedPieces().clear();
    std::string record = handlerRecord(2, 2, c.name, 5, "m");
    // The field sits between ") :" and ", Line : 5", so matching both ends ensures nothing
    // precedes or trails the name.
    EXPECT_NE(record.find(") :" + c.field + ", Line : 5\n"), std::string::npos) << record;
  }
  // A mask is always sixteen upper-case hex digits, whatever the name.
  EXPECT_TRUE(std::regex_match(maskedName("x"), std::regex("[0-9A-F]{16}")));
}

// At mask 2 the call traces itself under its masked name. Each record shows mode and path in
// parentheses, and the refused call with mode 9 and a null path is traced as well, as "(KTX_NULL ,
// (null) )".
TEST_F(TraceTest, SetUserTraceFileTracesItsCallUnderTheMaskedName) {
  ptmSetTraceLevel(2);
  ptmSetUserTraceHandler(collectPiece);
  ASSERT_EQ(ptmSetUserTraceFile(KTX_STDOUT, "ignored"), 0);
  ASSERT_EQ(ptmSetUserTraceFile(9, nullptr), PTM_STATUS_BAD_CALL);
  std::string text = collectedText();
  std::string name = maskedName("ptmSetUserTraceFile");
  EXPECT_NE(text.find(name + ", Line : "), std::string::npos) << text;
  EXPECT_NE(text.find("\n(KTX_STDOUT , ignored )\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n(KTX_NULL , (null) )\n"), std::string::npos) << text;
}

TEST_F(TraceTest, ErrorRecordBodyNamesTheError) {
  struct Case {
    int32_t error;
    std::string tail;
  };
  // Rows with no table name (400, 317, -5) leave the name empty, so their tails have two blanks
  // between the colon and " \n".
  const Case cases[] = {
      {262, ", Line : 77\n\tError# : 262 : Failed to open file \n"},
      {400, ", Line : 77\n\tError# : 400 :  \n"},
      {0, ", Line : 77\n\tError# : 0 : Dummy Error Placeholder \n"},
      {316, ", Line : 77\n\tError# : 316 : Hash table - Invalid hash index \n"},
      {317, ", Line : 77\n\tError# : 317 :  \n"},
      {-5, ", Line : 77\n\tError# : -5 :  \n"},
  };
  ptmSetTraceLevel(4);
  ptmSetUserTraceHandler(collectPiece);
  for (const Case &c : cases) {
    SCOPED_TRACE("error " + std::to_string(c.error));
    collectedPieces().clear();
    // Mask 4 lets error records through, and each call sets the last error to the row's number,
    // including 0 and -5.
    ptmTrace(PTM_TRACE_ERROR, "KTXop", 77, c.error);
    std::string record = collectedText();
    // Guards the substr below against a record shorter than the expected tail.
    ASSERT_GE(record.size(), c.tail.size());
    EXPECT_EQ(record.substr(record.size() - c.tail.size()), c.tail);
    EXPECT_EQ(ptmGetLastError(), c.error);
  }
}

TEST_F(TraceTest, ErrorNameTableKeepsItsNamedRows) {
  const std::pair<int, const char *> rows[] = {
      {0, "Dummy Error Placeholder"},
      {18, "MALLOC_OUTOFMEM"},
      {21, "GETTIMEOFDAY_ERROR"},
      {22, "GETHOSTNAME_ERR"},
      {25, "UNKNOWN_HOST"},
      {26, "SOCKET_CREATION_FAILED"},
      {28, "CONNECT_FAILED"},
      {29, "ERR_LOG_FILE_OPEN"},
      {33, "READ_FAILED"},
      {34, "READ_TIMED_OUT"},
      {35, "WRITE_FAILED"},
      {36, "WRITE_TIMED_OUT"},
      {43, "Head of NULL list asked"},
      {44, "Tail of NULL list asked"},
      {45, "Process message got bad value"},
      {46, "Switch got unexpected default value"},
      {48, "MK_TIME_FAILED"},
      {51, "RECVFROM FAILED"},
      {52, "SENDTO FAILED"},
      {53, "Num bytes obtained in recvfrom is wrong"},
      {59, "SET_SOCK_OPT_BROADCAST_FAILED"},
      {60, "SELECT_FAILED"},
      {63, "BAD_HOST_NAME"},
      {94, "ERR_NULL_FOUND"},
      {95, "ERR_UNKNOWN"},
      {188, "ERR_INSUFFICIENT_BUFFER"},
      {262, "Failed to open file"},
      {266, "ERR_SEND_TO_FAILED"},
      {267, "ERR_INET_NTOA_FAILED"},
      {270, "ERR_SELECT_FAILED"},
      {271, "ERR_RECDFROM_FAILED"},
      {282, "ERR_INVALID_PARAM"},
      {291, "Error in getpid()."},
      {312, "Error in opening xml file"},
      {313, "Unable to create xml node"},
      {314, "Xml node not found"},
      {315, "Node not found in Hash table"},
      {316, "Hash table - Invalid hash index"},
  };
  // errNameTable is indexed directly by error number.
  for (const auto &[code, name] : rows) {
    SCOPED_TRACE("row " + std::to_string(code));
    EXPECT_STREQ(errNameTable[code], name);
  }
  // Every row below PTM_ERR_NAME_COUNT must be non-null, so unnamed rows still hold a string.
  for (int code = 0; code < PTM_ERR_NAME_COUNT; ++code) {
    ASSERT_NE(errNameTable[code], nullptr) << code;
  }
}

// Time field: month, day padded to two places, time, one blank, then the colon.
const char kTimeField[] = R"(([A-Z][a-z]{2}) ([ 123][0-9]) ([0-2][0-9]:[0-5][0-9]:[0-6][0-9]) :)";

TEST_F(TraceTest, InformationRecordLayoutFieldByField) {
  // Taken before the trace, so the expected month comes from the same clock as the record.
  time_t before = time(nullptr);
  std::string record = handlerRecord(2, 2, "handleFileStat", 176, "hello 42");
  std::smatch m;
  // Groups: 1 month, 2 day, 3 time, 4 process field, 5 name, 6 line number, 7 message. The name
  // must be a 16-digit mask because handleFileStat is an internal name.
  std::regex layout(std::string("Corvane KVX :") + kTimeField +
                    R"(Process\(([0-9]+)\) :([0-9A-F]{16}), Line : ([0-9]+)\n(.*)\n)");
  ASSERT_TRUE(std::regex_match(record, m, layout)) << record;
  char month[4];
  strftime(month, sizeof month, "%b", localtime(&before));
  EXPECT_EQ(m[1].str(), month);
  // The Process field carries ptmThreadId32 of the tracing thread, not a process number.
  EXPECT_EQ(std::stoul(m[4].str()), static_cast<unsigned long>(ptmThreadId32()));
  EXPECT_EQ(m[5].str(), maskedName("handleFileStat"));
  EXPECT_EQ(m[6].str(), "176");
  EXPECT_EQ(m[7].str(), "hello 42");
  // The handler receives the record's level along with its text.
  EXPECT_EQ(collectedPieces().at(0).level, 2);
}

TEST_F(TraceTest, ErrorRecordLayoutFieldByField) {
  ptmSetTraceLevel(4);
  ptmSetUserTraceHandler(collectPiece);
  ptmTrace(PTM_TRACE_ERROR, "KTXsetUserErrorFile", 88, 262);
  std::string record = collectedText();
  std::smatch m;
  // For error records the name may be any text up to the comma, since KTX names appear unmasked.
  // Group 7 is the error number and group 8 its table name, followed by one blank.
  std::regex layout(std::string("Corvane KVX :") + kTimeField +
                    R"(Process\(([0-9]+)\) :([^,]*), Line : ([0-9]+)\n\tError# : ([0-9]+) : )"
                    R"((.*) \n)");
  ASSERT_TRUE(std::regex_match(record, m, layout)) << record;
  EXPECT_EQ(std::stoul(m[4].str()), static_cast<unsigned long>(ptmThreadId32()));
  EXPECT_EQ(m[5].str(), "KTXsetUserErrorFile");
  EXPECT_EQ(m[6].str(), "88");
  EXPECT_EQ(m[7].str(), "262");
  EXPECT_EQ(m[8].str(), "Failed to open file");
  EXPECT_EQ(collectedPieces().at(0).level, 4);
}

// A 3000-character message keeps only its first 2498 characters, then the closing newline.
TEST_F(TraceTest, MessageIsCutAt2498Characters) {
  std::string message(3000, 'm');
  std::string record = handlerRecord(2, 2, "KTXop", 1, message.c_str());
  // The message begins right after the line field and its newline.
  size_t start = record.find(", Line : 1\n") + std::string(", Line : 1\n").size();
  EXPECT_EQ(record.substr(start), std::string(2498, 'm') + "\n");
}

// Null and empty formats produce no record, even with mask 7.
TEST_F(TraceTest, NullOrEmptyFormatDropsTheRecord) {
  ptmSetTraceLevel(7);
  ptmSetUserTraceHandler(collectPiece);
  ptmTrace(2, "KTXop", 1, static_cast<const char *>(nullptr));
  ptmTrace(2, "KTXop", 1, "");
  EXPECT_TRUE(collectedPieces().empty());
}

TEST_F(TraceTest, HandlerReceivesPiecesOfAtMost512) {
  struct Case {
    size_t recordLength;
    std::vector<int32_t> pieces;
  };
  // Record length mapped to piece lengths: 1200 is 512+512+176, exactly 512 is one piece, 513
  // leaves a final piece of 1, and 1024 is two full pieces.
  const Case cases[] = {{1200, {512, 512, 176}}, {512, {512}}, {513, {512, 1}}, {1024, {512, 512}}};
  // The record's length without its message is fixed for one thread and name.
  std::string probe = handlerRecord(2, 2, "KTXop", 1, "x");
  // The probe carries a one-character message, so overhead is everything except the message. This
  // holds because the later records use the same name, thread and line number.
  size_t overhead = probe.size() - 1;
  for (const Case &c : cases) {
    SCOPED_TRACE("record of " + std::to_string(c.recordLength));
    collectedPieces().clear();
    // Sizing the message as recordLength minus overhead makes the whole record exactly
    // recordLength long, e.g. the 1200 row.
    std::string message(c.recordLength - overhead, 'p');
    ptmTrace(2, "KTXop", 1, "%s", message.c_str());
    std::vector<int32_t> lengths;
    for (const auto &piece : collectedPieces()) {
      lengths.push_back(piece.length);
      // Each piece has a terminator at text[length], even when the record is cut in the middle.
      EXPECT_TRUE(piece.terminated);
      EXPECT_EQ(piece.level, 2);
    }
    EXPECT_EQ(lengths, c.pieces);
    EXPECT_EQ(collectedText().size(), c.recordLength);
  }
}

TEST_F(TraceTest, RecordsAreBuiltWithoutAllocating) {
  ptmSetTraceLevel(7);
  ptmSetUserTraceHandler(collectPiece);
  // Reserving room keeps collectPiece's push_back from reallocating during the measured calls.
  collectedPieces().reserve(16);
  unsigned long before = ptmAllocCount();
  ptmTrace(2, "handleFileStat", 3, "text %s", "here");
  ptmTrace(4, "handleFileStat", 3, 18);
  // Neither an information record nor an error record (error 18) may change the allocation count.
  EXPECT_EQ(ptmAllocCount(), before);
  EXPECT_EQ(collectedPieces().size(), 2u);
}

TEST_F(TraceTest, StreamAndStandardErrorDestinations) {
  struct Case {
    const char *label;
    int32_t mode;   // -1: no stream selected
    bool handler;   // a handler takes precedence over everything
    int capturedFd; // where the record must appear
  };
  // Mode -1 selects no stream, and capturedFd -1 means the record must appear on neither
  // descriptor.
  const Case cases[] = {
      {"standard output", KTX_STDOUT, false, 1},
      {"standard error stream", KTX_STDERR, false, 2},
      {"nothing configured", -1, false, 2},
      {"handler over stream", KTX_STDOUT, true, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Each row starts clean, because a handler installed by an earlier row would take precedence.
    tracetest::resetTraceState();
    if (c.mode >= 0) {
      ASSERT_EQ(ptmSetUserTraceFile(c.mode, nullptr), 0);
    }
    if (c.handler) {
      ptmSetUserTraceHandler(collectPiece);
    }
    ptmSetTraceLevel(2);
    std::string out;
    std::string err;
    {
      // Both descriptors are captured so each row can check that the record reached one stream and
      // not the other.
      tracetest::FdCapture captureOut(1);
      tracetest::FdCapture captureErr(2);
      ptmTrace(2, "KTXdest", 9, "to %s", c.label);
      err = captureErr.finish();
      out = captureOut.finish();
    }
    // Whatever the destination, the message appears as its own line between newlines.
    std::string expected = std::string("\nto ") + c.label + "\n";
    EXPECT_EQ(out.find(expected) != std::string::npos, c.capturedFd == 1) << out;
    EXPECT_EQ(err.find(expected) != std::string::npos, c.capturedFd == 2) << err;
    EXPECT_EQ(collectedText().find(expected) != std::string::npos, c.handler);
    char path[PTM_PATH_SIZE];
    ptmGetUserTraceFile(path, sizeof path);
    // Selecting a stream, or nothing, never stores a path.
    EXPECT_STREQ(path, "");
  }
}

// A stream selected after a path keeps the stored path but takes the output. Selecting the path
// again ends the stream.
TEST_F(TraceTest, StreamKeepsThePathAndAPathClearsTheStream) {
  std::string file = dir_.file("switch.log");
  ASSERT_EQ(ptmSetUserTraceFile(KTX_NULL, file.c_str()), 0);
  ASSERT_EQ(ptmSetUserTraceFile(KTX_STDOUT, nullptr), 0);
  ptmSetTraceLevel(2);
  char path[PTM_PATH_SIZE];
  ptmGetUserTraceFile(path, sizeof path);
  EXPECT_EQ(path, file);
  std::string out;
  {
    tracetest::FdCapture capture(1);
    ptmTrace(2, "KTXdest", 1, "first");
    out = capture.finish();
  }
  EXPECT_NE(out.find("\nfirst\n"), std::string::npos);
  // While the stream is in force the file must not receive the record.
  EXPECT_EQ(tracetest::readFile(file).find("first"), std::string::npos);

  // Level 0 keeps ptmSetUserTraceFile's own trace of this call out of the captured output and the
  // file.
  ptmSetTraceLevel(0);
  ASSERT_EQ(ptmSetUserTraceFile(KTX_NULL, file.c_str()), 0);
  ptmSetTraceLevel(2);
  {
    tracetest::FdCapture capture(1);
    ptmTrace(2, "KTXdest", 1, "second");
    out = capture.finish();
  }
  EXPECT_EQ(out.find("second"), std::string::npos);
  EXPECT_NE(tracetest::readFile(file).find("\nsecond\n"), std::string::npos);
}

TEST_F(TraceTest, SetUserTraceFileRefusals) {
  std::string good = dir_.file("good.log");
  ASSERT_EQ(ptmSetUserTraceFile(KTX_NULL, good.c_str()), 0);
  EXPECT_TRUE(tracetest::exists(good));

  // Paths of exactly 251 and 256 characters inside the temporary directory: 251 is the
  // longest whose numbered siblings "<path>.NN" can be named.
  std::string base = dir_.path() + "/";
  // The filler length makes the whole path exactly 251 characters, and tooLong exactly 256.
  std::string fits = base + std::string(251 - base.size(), 'a');
  std::string tooLong = base + std::string(256 - base.size(), 'b');
  ASSERT_EQ(fits.size(), 251u);

  struct Case {
    const char *label;
    int32_t mode;
    const char *path;
    int32_t status;
    std::string pathAfter;
    int32_t lastError;
  };
  std::string missingDir = dir_.file("missing/x.log");
  // Refusals return 11, keep the previous path and leave the last error 0. Only the unopenable
  // path clears the stored path and sets PTM_ERR_LOG_FILE_OPEN.
  const Case cases[] = {
      {"251 characters", KTX_NULL, fits.c_str(), 0, fits, 0},
      {"256 characters", KTX_NULL, tooLong.c_str(), 11, good, 0},
      {"null path", KTX_NULL, nullptr, 11, good, 0},
      {"empty path", KTX_NULL, "", 11, good, 0},
      {"bad mode", 3, good.c_str(), 11, good, 0},
      {"cannot be opened", KTX_NULL, missingDir.c_str(), 11, "", PTM_ERR_LOG_FILE_OPEN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // good.log is selected again before each row, so pathAfter is compared against a known start.
    ASSERT_EQ(ptmSetUserTraceFile(KTX_NULL, good.c_str()), 0);
    ptmSetLastError(0);
    EXPECT_EQ(ptmSetUserTraceFile(c.mode, c.path), c.status);
    char path[PTM_PATH_SIZE];
    ptmGetUserTraceFile(path, sizeof path);
    EXPECT_EQ(path, c.pathAfter);
    EXPECT_EQ(ptmGetLastError(), c.lastError);
  }
  // The 256-character path is refused before any file is created.
  EXPECT_FALSE(tracetest::exists(tooLong));
}

// Paths that could never work as trace files are refused when set, and nothing changes: the
// stream, the path, and no file is created. A path of 253 to 255 characters cannot have
// numbered siblings; a path whose canonical form is too long has no lock name (reached through
// a link to a deep directory, or relative to a deep working directory).
TEST_F(TraceTest, SetUserTraceFileRefusesPathsThatCouldNotWork) {
  std::string base = dir_.path() + "/";
  // A directory whose canonical path is over 256 characters, and a short link to it.
  std::string deep = dir_.path();
  // Appends 41-character components until the path passes 300 characters, creating each level so
  // the final directory exists.
  while (deep.size() < 300) {
    deep += "/" + std::string(40, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep;
  }
  std::string link = dir_.file("s");
  ASSERT_EQ(symlink(deep.c_str(), link.c_str()), 0);
  // Saved so the relative-path row can return to the starting directory.
  char previousCwd[4096];
  ASSERT_NE(getcwd(previousCwd, sizeof previousCwd), nullptr);

  struct Case {
    const char *label;
    std::string path;
    bool fromDeepDirectory;
  };
  const Case cases[] = {
      {"253 characters", base + std::string(253 - base.size(), 'a'), false},
      {"255 characters", base + std::string(255 - base.size(), 'a'), false},
      {"short path through a link to a deep directory", link + "/x.log", false},
      {"relative path from a deep working directory", "x.log", true},
  };
  std::string good = dir_.file("good.log");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(ptmSetUserTraceFile(KTX_NULL, good.c_str()), 0);
    ASSERT_EQ(ptmSetUserTraceFile(KTX_STDOUT, nullptr), 0);
    ptmSetLastError(0);
    if (c.fromDeepDirectory) {
      ASSERT_EQ(chdir(deep.c_str()), 0);
    }
    const int32_t status = ptmSetUserTraceFile(KTX_NULL, c.path.c_str());
    // Checked before changing back, so the relative x.log is looked up in the deep directory where
    // it would have been made.
    const bool created = tracetest::exists(c.path);
    if (c.fromDeepDirectory) {
      ASSERT_EQ(chdir(previousCwd), 0);
    }
    // These refusals return PTM_STATUS_BAD_CALL and leave the last error 0, unlike the unopenable
    // case with status 11.
    EXPECT_EQ(status, PTM_STATUS_BAD_CALL);
    EXPECT_FALSE(created);
    EXPECT_EQ(ptmGetLastError(), 0);
    char path[PTM_PATH_SIZE];
    ptmGetUserTraceFile(path, sizeof path);
    EXPECT_EQ(path, good);
    // The stream destination is still in force.
    ptmSetTraceLevel(2);
    tracetest::FdCapture capture(1);
    ptmTrace(2, "KTXop", 1, "still on standard output");
    EXPECT_NE(capture.finish().find("still on standard output"), std::string::npos);
    ptmSetTraceLevel(0);
  }
}

// The longest path whose numbered siblings still fit a path is taken, and its file rotates.
TEST_F(TraceTest, SetUserTraceFileTakesTheLongestRotatablePath) {
  const std::string base = dir_.path() + "/";
  // 252 characters is accepted. With a 200-byte cap, ten records force rotation, so the first
  // numbered sibling ".00" must exist.
  const std::string path = base + std::string(252 - base.size(), 'a');
  ASSERT_EQ(ptmSetUserTraceFile(KTX_NULL, path.c_str()), 0);
  char stored[PTM_PATH_SIZE];
  ptmGetUserTraceFile(stored, sizeof stored);
  EXPECT_EQ(stored, path);
  ASSERT_EQ(ptmSetTraceLogMax(200), 0);
  ptmSetTraceLevel(2);
  for (int i = 0; i < 10; ++i) {
    ptmTrace(2, "KTXop", i, "a record long enough to fill the capped file in a few records");
  }
  ptmSetTraceLevel(0);
  EXPECT_TRUE(tracetest::exists(path));
  EXPECT_TRUE(tracetest::exists(path + ".00"));
}

TEST_F(TraceTest, SetUserTraceFileReportsOutOfMemory) {
  std::string good = dir_.file("oom.log");
  // Makes the first allocation fail, so the call reports out of memory and stores no path.
  ptmAllocFailAfter(0, 1);
  int32_t status = ptmSetUserTraceFile(KTX_NULL, good.c_str());
  ptmAllocFailClear();
  EXPECT_EQ(status, kOutOfMemory);
  char path[PTM_PATH_SIZE];
  ptmGetUserTraceFile(path, sizeof path);
  EXPECT_STREQ(path, "");
}

TEST_F(TraceTest, ResetKeepsMaskAndLastError) {
  ptmSetTraceLevel(1038);
  ptmSetLastError(45);
  ptmSetUserTraceHandler(collectPiece);
  // A null handler is ignored, so the record below still reaches collectPiece.
  ptmSetUserTraceHandler(nullptr); // ignored: the handler stays
  ptmTrace(2, "KTXop", 1, "kept");
  EXPECT_FALSE(collectedPieces().empty());
  // Reset returns 0, drops the handler and keeps mask and last error. The next record therefore
  // goes to standard error, as when nothing is configured.
  EXPECT_EQ(ptmResetTrace(), 0);
  EXPECT_EQ(ptmGetTraceLevel(), 1038);
  EXPECT_EQ(ptmGetLastError(), 45);
  collectedPieces().clear();
  {
    tracetest::FdCapture capture(2);
    ptmTrace(2, "KTXop", 1, "after reset");
    EXPECT_NE(capture.finish().find("after reset"), std::string::npos);
  }
  EXPECT_TRUE(collectedPieces().empty());
}

TEST(TraceHexToBytes, ConvertsPairsAndRefusesBadText) {
  struct Case {
    const char *text;
    int32_t status;
    std::vector<uint8_t> bytes; // first bytes of the output after the call
  };
  // Rows give text, status and leading output bytes. "F" fills only the high half of the first
  // byte, and a non-hex digit returns 1. Text one digit longer than the 16-byte output returns 1
  // with the output untouched, and so does a null text.
  const Case cases[] = {
      {"5D0E3A97C2B14F68A0E7D3195B2C4F8E",
       0,
       {0x5D, 0x0E, 0x3A, 0x97, 0xC2, 0xB1, 0x4F, 0x68, 0xA0, 0xE7, 0xD3, 0x19, 0x5B, 0x2C, 0x4F,
        0x8E}},
      {"abCD", 0, {0xAB, 0xCD, 0x00}},
      {"", 0, {0x00}},
      {"F", 0, {0xF0, 0x00}},
      {"0g", 1, {}},
      {"5D0E3A97C2B14F68A0E7D3195B2C4F8E0", 1, {0x00}},
      {nullptr, 1, {0x00}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    // Zeroed before each call, because converted digits are combined with what the output already
    // holds.
    uint8_t out[17] = {};
    EXPECT_EQ(ptmHexToBytes(c.text, out), c.status);
    for (size_t i = 0; i < c.bytes.size(); ++i) {
      EXPECT_EQ(out[i], c.bytes[i]) << "byte " << i;
    }
  }
  uint8_t preset[1] = {0x0F};
  ASSERT_EQ(ptmHexToBytes("A0", preset), 0);
  // 0x0F OR 0xA0 gives 0xAF, so callers must clear the output first.
  EXPECT_EQ(preset[0], 0xAF); // digit pairs are OR-ed in
}

} // namespace
