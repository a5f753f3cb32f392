// SPDX-License-Identifier: MIT
// Habits brought from other tools that kvxtool accepts.
#include "kvxtool_test_support.h"

namespace kvxtooltest {
namespace {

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
  // A record of a client's own operation, whose name the record masks.
  const std::string client = path("client.trc");
  writeFile(client, "Corvane KVX :" + recordTimeText(late) + " :Process(5) :" + masked +
                        ", Line : 9\nclient message\n");
  const std::string maskedBlock =
      recordTimeText(late) + " info  thread 5  " + masked + "  line 9\n    client message\n";
  const std::string clientBlock =
      recordTimeText(late) + " info  thread 5  clientOperation  line 9\n    client message\n";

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
      {{"trace", "stat", trace, "--pid", "2"}, "", 2, "", "", "'stat' takes no option --pid"},
      {{"trace", "tail", trace, "-r"}, "", 2, "", "", "'tail' takes no option --reverse"},
      // tail's short forms.
      {{"trace", "tail", trace, "-n", "1", "-f", "--lines", "2"},
       "",
       2,
       "",
       "",
       "given more than once"},
      {{"trace", "tail", trace, "-n", "1"}, "", 0, lateBlock, "", "", true},
      {{"trace", "tail", "-", "-f"}, "", 2, "", "", "--follow follows a file"},
      // tail takes the filters of show, as journalctl -f -p -g does.
      {{"trace", "tail", trace, "-n", "1", "--level", "info", "--thread", "4242"},
       "",
       0,
       earlyBlock,
       "",
       "",
       true},
      {{"trace", "tail", trace, "--grep", "^HELLO", "-i"}, "", 0, earlyBlock, "", "", true},
      {{"trace", "tail", trace, "--pid", "4242", "--until", "2 hours ago"},
       "",
       0,
       earlyBlock,
       "",
       "",
       true},
      {{"trace", "tail", trace, "--since", "now"}, "", 1, "", "", "passes the filters"},
      {{"trace", "tail", trace, "--grep", "("}, "", 2, "", "", "--grep:"},
      {{"trace", "tail", trace, "-i"}, "", 2, "", "", "goes with --grep"},
      {{"trace", "tail", trace, "--level", "debug"}, "", 2, "", "", "--level is error"},
      // Newest first, as journalctl -r.
      {{"trace", "show", trace, "-r", "--level", "info"},
       "",
       0,
       lateBlock + earlyBlock,
       "",
       "",
       true},
      {{"trace", "show", trace, "--reverse", "--level", "note"},
       "",
       0,
       "# Switched Trace-Log file from " + trace + "\n# Switched Trace-Log file to " + trace +
           ".00\n",
       "",
       "",
       true},
      {{"trace", "show", trace, "-r", "--level", "error"}, "", 1, "", "", "passes the filters"},
      // A client's own operation names, from --names, in show and tail, and for --grep.
      {{"trace", "show", client}, "", 0, maskedBlock, "", "", true},
      {{"trace", "show", client, "--names", names}, "", 0, clientBlock, "", "", true},
      {{"trace", "tail", client, "--names", names, "--grep", "^clientOp"},
       "",
       0,
       clientBlock,
       "",
       "",
       true},
      {{"trace", "show", client, "--names", path("absent.txt")},
       "",
       1,
       "",
       "",
       "No such file or directory"},
      {{"trace", "stat", client, "--names", names}, "", 2, "", "", "takes no option --names"},
      {{"trace", "tail", client, "--names", path("")}, "", 6, "", "", "Is a directory"},
      {{"trace", "unmask", masked, "--names", path("")}, "", 6, "", "", "Is a directory"},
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
    SCOPED_TRACE(commandLine(habit.args));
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
  // KVXTOOL_TRACE_NAMES names the --names file taken when none is given.
  struct NamesCase {
    std::string variable;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string errHas;
  };
  const std::vector<NamesCase> namesCases = {
      {names, {"trace", "show", client}, 0, clientBlock, ""},
      {names, {"trace", "tail", client, "-n", "1"}, 0, clientBlock, ""},
      {names, {"trace", "unmask", masked}, 0, masked + "  clientOperation\n", ""},
      {path("absent.txt"), {"trace", "show", client, "--names", names}, 0, clientBlock, ""},
      {"", {"trace", "show", client}, 0, maskedBlock, ""},
      {path("absent.txt"),
       {"trace", "tail", client},
       1,
       "",
       "KVXTOOL_TRACE_NAMES=" + path("absent.txt") + ": No such file or directory"},
  };
  for (const NamesCase &test : namesCases) {
    SCOPED_TRACE("KVXTOOL_TRACE_NAMES=" + test.variable + " " + commandLine(test.args));
    setenv("KVXTOOL_TRACE_NAMES", test.variable.c_str(), 1);
    Result result = run(test.args);
    unsetenv("KVXTOOL_TRACE_NAMES");
    EXPECT_EQ(result.status, test.status) << result.err;
    EXPECT_EQ(result.out, test.out);
    EXPECT_NE(result.err.find(test.errHas), std::string::npos) << result.err;
  }
  // The help of one action is not the whole command's.
  EXPECT_EQ(run({"data", "get", "--help"}).out.find("fix-sums"), std::string::npos);
  EXPECT_EQ(run({"data", "get", "--help"}).out, run({"help", "data", "get"}).out);
}

} // namespace
} // namespace kvxtooltest
