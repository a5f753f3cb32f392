// SPDX-License-Identifier: MIT
// kvxtool trace: unmasking, reading rotated files of several writers, following.
#include "kvxtool_test_support.h"

#include "base/features.h"

namespace kvxtooltest {
namespace {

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

  // The cap is the writer's setting, which no file records: a share of it only for --cap.
  Result stat = run({"trace", "stat", trace});
  EXPECT_EQ(stat.status, 0);
  EXPECT_NE(stat.out.find(trace + ".00  "), std::string::npos) << stat.out;
  EXPECT_EQ(stat.out.find("cap"), std::string::npos) << stat.out;
  const std::string size = std::to_string(fs::file_size(trace + ".00"));
  Result capped = run({"trace", "stat", trace, "--cap", "3000"});
  EXPECT_EQ(capped.status, 0);
  EXPECT_NE(capped.out.find(trace + ".00  " + size + " bytes (" +
                            std::to_string(std::stoi(size) * 100 / 3000) +
                            "% of the 3000-byte cap), "),
            std::string::npos)
      << capped.out;
  for (const char *bad : {"0", "-1", "2k", ""}) {
    expectBadUsage({"trace", "stat", trace, "--cap", bad});
  }
  EXPECT_NE(stat.out.find("records: 120 (108 info, 12 error, 0 not in the trace layout)"),
            std::string::npos)
      << stat.out;
  EXPECT_NE(stat.out.find("oldest: "), std::string::npos) << stat.out;

  Result missing = run({"trace", "show", path("none.trc")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no such trace file"), std::string::npos);
}

// Text without a single record, such as a data file or a program, is not a trace file: the
// readers say so with its size and exit with the damage status, and show and tail print none
// of it. Text outside records in a trace is shown as before.
TEST_F(KvxtoolTest, TraceReadersTellTextWithoutRecordsIsNotATraceFile) {
  const std::string data = path("d.dat");
  ASSERT_EQ(run({"data", "new", data}).status, 0);
  ASSERT_EQ(run({"data", "set", data, "S", "k", "v"}).status, 0);
  std::string binary;
  for (int i = 0; i < 3000; ++i) {
    binary += static_cast<char>(i * 37 % 256);
  }
  writeFile(path("junk.bin"), binary);
  writeFile(path("notes.txt"), "some words\nand no record\n");
  for (const std::string &file : {data, path("junk.bin"), path("notes.txt")}) {
    const std::string bytes = std::to_string(fs::file_size(file));
    for (const char *action : {"show", "tail", "stat"}) {
      SCOPED_TRACE(file + " " + action);
      Result result = run({"trace", action, file});
      EXPECT_EQ(result.status, 3);
      EXPECT_NE(result.err.find("kvxtool trace: " + file + ": not a trace file: no record in its " +
                                bytes + " bytes of text"),
                std::string::npos)
          << result.err;
      if (std::string(action) != "stat") {
        EXPECT_EQ(result.out, "");
      }
    }
  }
  Result piped = runWithInput({"trace", "show", "-"}, "some words\n");
  EXPECT_EQ(piped.status, 3);
  EXPECT_EQ(piped.err, "kvxtool trace: standard input: not a trace file: no record in its 11 "
                       "bytes of text, which are not shown\n");
  // Text before the records of a trace is shown with them.
  const std::string trace = path("t.trc");
  writeFile(trace, "stray text\nCorvane KVX :Dec  7 20:27:46 :Process(12) :kvxOpenSession, Line "
                   ": 12\nthe record\n");
  Result shown = run({"trace", "show", trace});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "(text not in the trace layout, in " + trace +
                           ")\n    stray text\nDec  7 20:27:46 info  thread 12  kvxOpenSession  "
                           "line 12\n    the record\n");
  // An empty trace is a trace without records yet.
  writeFile(path("empty.trc"), "");
  EXPECT_EQ(run({"trace", "show", path("empty.trc")}).status, 0);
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
    EXPECT_EQ(testsupport::waitExitStatus(child), 6);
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
  // and one that is not sticky; the resolver itself refuses nobody's file in both.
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
      EXPECT_NE(result.err.find(here + "/t.trc.00: refused: it belongs to another user"),
                std::string::npos)
          << result.err;
      EXPECT_NE(result.err.find(": left out\n"), std::string::npos) << result.err;
    }
  }

  ASSERT_EQ(mkfifo(path("fifo.trc").c_str(), 0600), 0);
  for (const char *action : {"show", "tail", "stat"}) {
    SCOPED_TRACE(action);
    Result result = run({"trace", action, path("fifo.trc")});
    EXPECT_EQ(result.status, 3) << "not a trace file";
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

// A file larger than any trace file can grow (a sparse one costs its maker no disk) is left
// out unread, with a note, whether it is a sibling or the trace file itself; one of exactly
// the largest cap is read.
TEST_F(KvxtoolTest, TraceReadersLeaveOutFilesLargerThanAnyCap) {
  const std::string record = "Corvane KVX :Dec  7 20:27:46 :Process(12) :kvxOpenSession, Line : "
                             "12\nthe real record\n";
  auto sparse = [&](const std::string &name, off_t size) {
    const int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool made = fd >= 0 && ftruncate(fd, size) == 0;
    if (fd >= 0) {
      close(fd);
    }
    return made;
  };
  const off_t over = off_t{PTM_TRACE_LOG_MAX_LIMIT} + 1;
  if (!sparse("t.trc", off_t{50} << 30) || !sparse("t.trc.00", over)) {
    GTEST_SKIP() << "no sparse files that large here";
  }
  writeFile(path("t.trc.01"), record);
  const std::string note = ": larger than a trace file can grow (the largest size cap is "
                           "2147483647 bytes): left out\n";
  for (const char *action : {"show", "tail", "stat"}) {
    SCOPED_TRACE(action);
    Result result = run({"trace", action, path("t.trc")});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find(action[1] == 't' ? "records: 1 (1 info, 0 error, 0 not"
                                               : "the real record"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("text not in the trace layout"), std::string::npos) << result.out;
    for (const char *name : {"t.trc", "t.trc.00"}) {
      EXPECT_NE(result.err.find(path(name) + note), std::string::npos) << result.err;
    }
  }
  // Nothing left to read: a failure that says why.
  ASSERT_EQ(unlink(path("t.trc.01").c_str()), 0);
  ASSERT_EQ(unlink(path("t.trc.00").c_str()), 0);
  for (const char *action : {"show", "tail", "stat"}) {
    SCOPED_TRACE(action);
    Result result = run({"trace", action, path("t.trc")});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("nothing to read: every file of the trace was left out"),
              std::string::npos)
        << result.err;
  }
  // The largest cap itself is a size a trace file may have.
  ASSERT_EQ(unlink(path("t.trc").c_str()), 0);
  ASSERT_TRUE(sparse("t.trc", off_t{PTM_TRACE_LOG_MAX_LIMIT}));
  // It is read, not left out; holding no record, it is not a trace file.
  Result result = run({"trace", "stat", path("t.trc")});
  EXPECT_EQ(result.status, 3) << result.err;
  EXPECT_EQ(result.err.find("left out"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("not a trace file"), std::string::npos) << result.err;
  EXPECT_NE(result.out.find("2147483647 bytes"), std::string::npos) << result.out;
}

TEST_F(KvxtoolTest, TraceTailFollowsThroughRotations) {
  const std::string trace = path("follow.trc");
  pid_t seed = startTraceWriter(trace, 0, 1);
  ASSERT_EQ(testsupport::waitExitStatus(seed), 0);
  std::unique_ptr<testsupport::LineReader> out;
  pid_t follower =
      startPiped({"trace", "tail", trace, "-n", "1", "--follow", "--json"}, 1, path("f.err"), &out);
  ASSERT_GT(follower, 0);
  testsupport::ChildReaper reaper(follower);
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
  reaper.release();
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

// tail -f, like tail -F, waits for a trace that does not exist yet.
TEST_F(KvxtoolTest, TraceFollowWaitsForTheFile) {
  const std::string trace = path("later.trc");
  pid_t follower = start({"trace", "tail", trace, "-F", "--json"}, path("f.out"), path("f.err"));
  testsupport::ChildReaper reaper(follower);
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
  reaper.release();
  WriterRecords found = collect(readFile(path("f.out")), 1);
  EXPECT_EQ(found.total, 3);
  EXPECT_EQ(found.numbers[0], (std::vector<int>{0, 1, 2}));
  // Without --follow a missing trace is still a failure.
  EXPECT_EQ(run({"trace", "tail", path("never.trc")}).status, 1);
}

// Checks what a follower showed of a trace against what `trace show` read of its files
// (`files`) once the writers were done: the same records in the same order, each once, each whole.
// (A writer under heavy load may drop a record it could not lock the file for: the files, not the
// writers, tell what there is to show.) Every writer's records come in the order written.
void expectWhatTheFilesHold(const std::string &shown, const Result &files, int writers) {
  ASSERT_EQ(files.status, 0) << files.err;
  auto records = [](const std::string &jsonLines) {
    std::vector<json> all;
    std::istringstream lines(jsonLines);
    for (std::string line; std::getline(lines, line);) {
      json record = json::parse(line, nullptr, false);
      EXPECT_FALSE(record.is_discarded()) << line;
      record.erase("file");
      all.push_back(record);
    }
    return all;
  };
  const std::vector<json> followed = records(shown);
  const std::vector<json> held = records(files.out);
  EXPECT_EQ(followed.size(), held.size());
  for (size_t i = 0; i < followed.size() && i < held.size(); ++i) {
    if (followed[i] != held[i]) {
      ADD_FAILURE() << "record " << i << " shown: " << followed[i].dump()
                    << "\nin the files: " << held[i].dump();
      break;
    }
  }
  WriterRecords found = collect(shown, writers);
  for (int w = 0; w < writers; ++w) {
    SCOPED_TRACE("writer " + std::to_string(w));
    const std::vector<int> &numbers = found.numbers[static_cast<size_t>(w)];
    EXPECT_FALSE(numbers.empty());
    EXPECT_TRUE(std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<int>()) ==
                numbers.end())
        << "out of order or twice";
  }
}

// Stops a follower (SIGTERM), which then shows what is left of the trace and ends; returns
// what it wrote from then on. Its exit status goes to *status.
std::string stopFollower(pid_t follower, testsupport::LineReader &out, int *status) {
  EXPECT_EQ(kill(follower, SIGTERM), 0);
  std::string rest = out.rest();
  *status = testsupport::waitExitStatus(follower);
  return rest;
}

// tail and tail -f take the filters of show: the records already there and those written
// while it follows pass the same filters.
TEST_F(KvxtoolTest, TraceTailFollowsWithTheFiltersOfShow) {
  struct Case {
    std::vector<std::string> filters;
    std::vector<std::string> before; // what the trace holds as the follower starts
    std::vector<std::string> after;  // what a second writer adds while it follows
  };
  // Each record by its message, "error" for an error record (every tenth of a writer).
  const std::vector<Case> cases = {
      {{"--level", "error"}, {"error"}, {"error", "error"}},
      {{"--grep", "record [35]$"},
       {"writer 0 record 3", "writer 0 record 5"},
       {"writer 1 record 3", "writer 1 record 5"}},
      {{"--grep", "WRITER [01] RECORD 1?4$", "-i"},
       {"writer 0 record 4"},
       {"writer 1 record 4", "writer 1 record 14"}},
      {{"--level", "info", "--since", "1 hour ago", "--grep", "record 2$"},
       {"writer 0 record 2"},
       {"writer 1 record 2"}},
  };
  int round = 0;
  for (const Case &test : cases) {
    std::vector<std::string> args = {"trace", "tail", "", "-n", "100", "-f", "--json"};
    args.insert(args.end(), test.filters.begin(), test.filters.end());
    SCOPED_TRACE(commandLine(args));
    const std::string trace = path("filtered" + std::to_string(++round) + ".trc");
    args[2] = trace;
    ASSERT_EQ(testsupport::waitExitStatus(startTraceWriter(trace, 0, 10)), 0);
    std::unique_ptr<testsupport::LineReader> out;
    const pid_t follower = startPiped(args, 1, path("f.err"), &out);
    ASSERT_GT(follower, 0);
    testsupport::ChildReaper reaper(follower);
    auto messageOf = [](const std::string &line) {
      const json record = json::parse(line, nullptr, false);
      return record.is_discarded() ? "(not JSON) " + line : record.value("message", "error");
    };
    std::vector<std::string> shown;
    std::string line;
    while (shown.size() < test.before.size() && out->next(&line)) {
      shown.push_back(messageOf(line));
    }
    ASSERT_EQ(shown, test.before) << readFile(path("f.err"));
    // The second writer starts once the follower has shown what was there: what it writes
    // is the follower's to show.
    ASSERT_EQ(testsupport::waitExitStatus(startTraceWriter(trace, 1, 20)), 0);
    shown.clear();
    while (shown.size() < test.after.size() && out->next(&line)) {
      shown.push_back(messageOf(line));
    }
    EXPECT_EQ(shown, test.after);
    int status = -1;
    EXPECT_EQ(stopFollower(follower, *out, &status), "");
    EXPECT_EQ(status, 0);
    reaper.release();
    EXPECT_EQ(readFile(path("f.err")), "");
  }
}

// The follower's tests. A follower started with startPausing stops itself (SIGSTOP) where it
// starts following and between its look at the trace's name and its listing of the numbered
// siblings, for as long as the file path("pause") exists (KVXTOOL_TEST_FOLLOW_PAUSE): the test
// waits for the stop (waitStopped), changes the trace at exactly that point, and lets it go on.
class KvxtoolFollowTest : public KvxtoolTest {
protected:
  pid_t startPausing(const std::vector<std::string> &args,
                     std::unique_ptr<testsupport::LineReader> *out) const {
    writeFile(path("pause"), "");
    setenv("KVXTOOL_TEST_FOLLOW_PAUSE", path("pause").c_str(), 1);
    const pid_t follower = startPiped(args, 1, path("f.err"), out);
    unsetenv("KVXTOOL_TEST_FOLLOW_PAUSE");
    return follower;
  }

  static void waitStopped(pid_t follower) {
    int status = 0;
    ASSERT_EQ(waitpid(follower, &status, WUNTRACED), follower);
    ASSERT_TRUE(WIFSTOPPED(status));
  }
};

// Bursts of rotations by several writers while the follower's output is not read: the
// follower is held up writing to a full pipe while files are rotated past it, and still
// shows every record once, in each writer's order.
TEST_F(KvxtoolTest, TraceFollowShowsBurstsOfRotationsToASlowReader) {
  const std::string trace = path("burst.trc");
  ASSERT_EQ(testsupport::waitExitStatus(startTraceWriter(trace, 0, 1)), 0);
  std::unique_ptr<testsupport::LineReader> out;
  const pid_t follower =
      startPiped({"trace", "tail", trace, "-n", "1", "--follow", "--json"}, 1, path("f.err"), &out);
  ASSERT_GT(follower, 0);
  testsupport::ChildReaper reaper(follower);
  std::string shown;
  std::string line;
  ASSERT_TRUE(out->next(&line)) << readFile(path("f.err"));
  shown += line + "\n";
  constexpr int kBursts = 3;
  constexpr int kWritersPerBurst = 4;
  constexpr int kRecords = 120;
  for (int burst = 0; burst < kBursts; ++burst) {
    std::vector<pid_t> writers;
    for (int w = 0; w < kWritersPerBurst; ++w) {
      writers.push_back(startTraceWriter(trace, 1 + burst * kWritersPerBurst + w, kRecords));
    }
    for (pid_t writer : writers) {
      ASSERT_EQ(testsupport::waitExitStatus(writer), 0);
    }
    // A few lines between bursts: the reader takes far less than the writers give.
    for (int i = 0; i < 20 && out->next(&line); ++i) {
      shown += line + "\n";
    }
  }
  ASSERT_TRUE(fs::exists(trace + ".30")) << "the trace did not rotate often enough";
  int status = -1;
  shown += stopFollower(follower, *out, &status);
  reaper.release();
  EXPECT_EQ(status, 0) << readFile(path("f.err"));
  EXPECT_EQ(readFile(path("f.err")), "");
  expectWhatTheFilesHold(shown, run({"trace", "show", trace, "--json"}),
                         1 + kBursts * kWritersPerBurst);
}

// A record of the trace layout, `size` bytes long with its line feed, numbered n.
std::string recordOfSize(int n, size_t size) {
  std::string record = "Corvane KVX :Dec  7 20:27:46 :Process(12) :kvxOpenSession, Line : 7\n";
  std::string message = "record " + std::to_string(n) + " ";
  message.resize(size - record.size() - 1, 'x');
  return record + message + "\n";
}

// One write of 400 records (237,600 bytes) to a followed trace: every record is shown whole,
// wherever the follower's reads end.
TEST_F(KvxtoolFollowTest, TraceFollowShowsOneLargeWriteWhole) {
  const std::string trace = path("large.trc");
  writeFile(trace, "");
  // The follower stops itself where it looks at the trace's name; the test lets it go on once
  // it has started following the empty trace.
  const std::string pause = path("pause");
  std::unique_ptr<testsupport::LineReader> out;
  const pid_t follower = startPausing({"trace", "tail", trace, "--follow", "--json"}, &out);
  ASSERT_GT(follower, 0);
  testsupport::ChildReaper reaper(follower);
  ASSERT_NO_FATAL_FAILURE(waitStopped(follower));
  ASSERT_EQ(unlink(pause.c_str()), 0);
  std::string records;
  for (int n = 0; n < 400; ++n) {
    records += recordOfSize(n, 594);
  }
  ASSERT_EQ(records.size(), 237600u);
  const int fd = open(trace.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, records.data(), records.size()), static_cast<ssize_t>(records.size()));
  close(fd);
  ASSERT_EQ(kill(follower, SIGCONT), 0);
  // The first 399 records come as the next one starts; the last once the follower stops.
  std::string shown;
  std::string line;
  for (int n = 0; n < 399 && out->next(&line); ++n) {
    shown += line + "\n";
  }
  int status = -1;
  shown += stopFollower(follower, *out, &status);
  reaper.release();
  EXPECT_EQ(status, 0) << readFile(path("f.err"));
  std::istringstream lines(shown);
  int n = 0;
  for (std::string text; std::getline(lines, text); ++n) {
    SCOPED_TRACE(n);
    json record = json::parse(text, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << text;
    EXPECT_EQ(record["level"], "info") << text.substr(0, 200);
    EXPECT_EQ(record.value("message", "").rfind("record " + std::to_string(n) + " ", 0), 0u);
  }
  EXPECT_EQ(n, 400);
}

// A rotation while the follower is between its looks at the trace's name and at the numbered
// siblings (where KVXTOOL_TEST_FOLLOW_PAUSE names an existing file, the follower stops itself
// there): the file rotated away meanwhile is still shown, in its place.
TEST_F(KvxtoolFollowTest, TraceFollowSeesARotationBetweenItsLooks) {
  const std::string trace = path("window.trc");
  ASSERT_EQ(testsupport::waitExitStatus(startTraceWriter(trace, 0, 1)), 0);
  const std::string pause = path("pause");
  std::unique_ptr<testsupport::LineReader> out;
  const pid_t follower =
      startPausing({"trace", "tail", trace, "-n", "1", "--follow", "--json"}, &out);
  ASSERT_GT(follower, 0);
  testsupport::ChildReaper reaper(follower);
  // Stopped where it starts following; let go.
  ASSERT_NO_FATAL_FAILURE(waitStopped(follower));
  ASSERT_EQ(kill(follower, SIGCONT), 0);
  std::string shown;
  std::string line;
  ASSERT_TRUE(out->next(&line)) << readFile(path("f.err"));
  shown += line + "\n";
  // A rotation: the follower finds the name moved and stops between its looks.
  ASSERT_EQ(testsupport::waitExitStatus(startTraceWriter(trace, 1, 40)), 0);
  ASSERT_NO_FATAL_FAILURE(waitStopped(follower));
  // Another rotation in that window, then no more.
  ASSERT_EQ(testsupport::waitExitStatus(startTraceWriter(trace, 2, 40)), 0);
  ASSERT_TRUE(fs::exists(trace + ".01")) << "the trace did not rotate twice";
  ASSERT_EQ(unlink(pause.c_str()), 0);
  ASSERT_EQ(kill(follower, SIGCONT), 0);
  ASSERT_EQ(testsupport::waitExitStatus(startTraceWriter(trace, 3, 5)), 0);
  int status = -1;
  shown += stopFollower(follower, *out, &status);
  reaper.release();
  EXPECT_EQ(status, 0) << readFile(path("f.err"));
  expectWhatTheFilesHold(shown, run({"trace", "show", trace, "--json"}), 4);
}

// More rotations than there are numbered names while the follower is held up: it tells how
// many files were replaced before it could read them, exits with the damage status, and shows
// every record of the other files once, in order.
TEST_F(KvxtoolFollowTest, TraceFollowTellsHowManyFilesItMissed) {
#if !KVXRT_HAVE_INOTIFY
  GTEST_SKIP() << "no directory watch to count the rotations with";
#endif
  const std::string trace = path("lost.trc");
  // One writer of records all of one length, so that every full file holds as many: its
  // first record, then the others once the test says so.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  constexpr int kRecords = 4000;
  const pid_t writer = fork();
  if (writer == 0) {
    close(go[1]);
    ptmSetTraceLogMax(3000);
    if (ptmSetUserTraceFile(0, trace.c_str()) != 0) {
      _exit(1);
    }
    ptmSetTraceLevel(PTM_TRACE_ALL);
    for (int r = 0; r < kRecords; ++r) {
      char byte = 0;
      if (r == 1 && read(go[0], &byte, 1) != 1) {
        _exit(2);
      }
      ptmTrace(PTM_TRACE_INFO, MessageArr_trace[0], 100, "record %05d", r);
    }
    _exit(0);
  }
  close(go[0]);
  testsupport::ChildReaper writerReaper(writer);
  while (!fs::exists(trace)) {
    sched_yield();
  }
  // The follower stops itself once it follows; the writer goes on meanwhile.
  const std::string pause = path("pause");
  std::unique_ptr<testsupport::LineReader> out;
  const pid_t follower =
      startPausing({"trace", "tail", trace, "-n", "1", "--follow", "--json"}, &out);
  ASSERT_GT(follower, 0);
  testsupport::ChildReaper reaper(follower);
  std::string shown;
  std::string line;
  ASSERT_TRUE(out->next(&line)) << readFile(path("f.err"));
  shown += line + "\n";
  ASSERT_NO_FATAL_FAILURE(waitStopped(follower));
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  ASSERT_EQ(testsupport::waitExitStatus(writer), 0);
  writerReaper.release();
  ASSERT_TRUE(fs::exists(trace + ".99")) << "fewer rotations than numbered names";
  ASSERT_EQ(unlink(pause.c_str()), 0);
  ASSERT_EQ(kill(follower, SIGCONT), 0);
  int status = -1;
  shown += stopFollower(follower, *out, &status);
  reaper.release();
  EXPECT_EQ(status, 3);

  // The files told as missed, and the records of one full file.
  const std::string err = readFile(path("f.err"));
  size_t missedFiles = 0;
  std::istringstream told(err);
  for (std::string text; std::getline(told, text);) {
    size_t count = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), ("kvxtool trace: " + trace + ": %zu rotated file").c_str(),
                          &count),
              1)
        << err;
    missedFiles += count;
  }
  EXPECT_GT(missedFiles, 0u) << err;
  std::string full = readFile(trace + ".50");
  size_t perFile = 0;
  for (size_t at = 0; (at = full.find("Corvane KVX :", at)) != std::string::npos; ++at) {
    ++perFile;
  }
  std::vector<int> numbers;
  std::istringstream lines(shown);
  for (std::string text; std::getline(lines, text);) {
    json record = json::parse(text, nullptr, false);
    int number = -1;
    ASSERT_FALSE(record.is_discarded()) << text;
    ASSERT_EQ(std::sscanf(record.value("message", "").c_str(), "record %d", &number), 1) << text;
    numbers.push_back(number);
  }
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end()) << "shown twice";
  EXPECT_EQ(kRecords - numbers.size(), missedFiles * perFile)
      << missedFiles << " files of " << perFile << " records";
}

} // namespace
} // namespace kvxtooltest
