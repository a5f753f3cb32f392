// SPDX-License-Identifier: MIT
// kvxtool's usage, help, version and message output, msg and path.
#include "kvxtool_test_support.h"

namespace kvxtooltest {
namespace {

// ---- Usage and help ------------------------------------------------------------------------

TEST_F(KvxtoolTest, HelpOnEverySubcommand) {
  // Each case puts --help or -h after the words that pick a subcommand, so help wins even where
  // operands such as "x.dat" are present or missing.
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
    // The trace joins the first and last argument, e.g. "data --help" or "trace -h", which is
    // enough to tell the cases apart.
    SCOPED_TRACE(args[0] + " " + args.back());
    Result result = run(args);
    EXPECT_EQ(result.status, 0);
    // rfind at position 0 only matches at the start, so this is a prefix test. A lone "--help"
    // expects "usage: kvxtool " with nothing after it, and longer cases expect the first word,
    // e.g. "usage: kvxtool path".
    EXPECT_EQ(result.out.rfind("usage: kvxtool " + (args.size() > 1 ? args[0] : ""), 0), 0u)
        << result.out;
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(KvxtoolTest, BadUsageExitsWithTwo) {
  // The cases cover a missing or unknown subcommand, too few or too many operands, an unknown
  // option, an option without its value, a negative value, a value with trailing junk, and message
  // ids that are a bare number or hold a letter among the digits.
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
    expectBadUsage(args, true);
  }
}

// ---- msg -----------------------------------------------------------------------------------

TEST_F(KvxtoolTest, MsgPrintsCatalogueTexts) {
  struct Case {
    const char *id;
    int status;
    const char *out;
  };
  // Lookup ignores case, as "lvi0021" shows. Texts come out verbatim, with placeholders such as %s
  // left unformatted. Failures cover a number without text, an index past the end and an unknown
  // prefix.
  const Case cases[] = {
      {"QEL0121", 0, "Out of heap memory.\n"},
      {"LVI0006", 0, "Error : No matching section found\n"},
      {"lvi0021", 0, "Error : Invalid Key-Value passed by the user\n"},
      {"LVI0022", 0,
       "Error : The file holds lines the store cannot read; saving would drop them\n"},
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
    // Only failing lookups are checked on stderr, and the message repeats the id exactly as typed.
    if (c.status != 0) {
      EXPECT_EQ(result.err, std::string("kvxtool msg: ") + c.id + ": no such message\n");
    }
  }
}

TEST_F(KvxtoolTest, VersionAndMessageLines) {
  Result version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version output only has to begin with "kvxtool " and hold a dot somewhere.
  EXPECT_EQ(version.out.rfind("kvxtool ", 0), 0u);
  EXPECT_NE(version.out.find('.'), std::string::npos);
  // With two ids each line gets its id and ": " in front, in argument order, unlike the single-id
  // form above.
  Result messages = run({"msg", "QEL0121", "LVI0006"});
  EXPECT_EQ(messages.status, 0);
  EXPECT_EQ(messages.out,
            "QEL0121: Out of heap memory.\nLVI0006: Error : No matching section found\n");
}

TEST_F(KvxtoolTest, LongMessagesAreWrappedAsTheReporterDoes) {
  // A 301-byte name makes path canon fail with status 2 and an error too long for one line.
  std::string longName = "/" + std::string(300, 'n');
  Result result = run({"path", "canon", longName});
  EXPECT_EQ(result.status, 2);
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
      // Continuation lines are indented by exactly 19 spaces, the width of "Error   (QEL0143): "
      // (8 + 10 + 1), and the next character must not be a space.
      ASSERT_EQ(line.rfind(std::string(19, ' '), 0), 0u);
      ASSERT_NE(line[19], ' ');
      // The name holds no spaces, so the wrap has to cut through it. Joining the stripped lines
      // lets the check below find the name whole, which shows no characters were dropped or
      // inserted at the cuts.
      joined += line.substr(19);
    }
  }
  // At most 59 name bytes fit after the indent (78 - 19), and fewer fit on the first line, so 301
  // bytes need at least six lines.
  EXPECT_GT(count, 5);
  EXPECT_NE(joined.find(longName + "' too long:"), std::string::npos) << joined;
}

// ---- path ----------------------------------------------------------------------------------

TEST_F(KvxtoolTest, PathCanonAndWhich) {
  fs::create_directory(path("real"));
  fs::create_directory_symlink(path("real"), path("link"));
  char resolved[PATH_MAX];
  // The expected paths come from realpath, because the temporary directory may itself sit behind a
  // link.
  ASSERT_NE(realpath(path("real").c_str(), resolved), nullptr);

  // In "link/../link/file" the ".." applies after the link is followed, so the path ends at
  // real/file. That file does not exist, so the last component need not exist.
  Result canon = run({"path", "canon", path("link") + "/../link/file", path("link")});
  EXPECT_EQ(canon.status, 0);
  EXPECT_EQ(canon.out, std::string(resolved) + "/file\n" + resolved + "\n");

  std::string program = path("real/kvxprog");
  writeFile(program, "#!/bin/sh\n");
  chmod(program.c_str(), 0755);
  // The first search entry does not exist, so which has to pass over it and find the program in
  // the second entry.
  std::string searchPath = path("nothing") + ":" + path("real");
  Result found = run({"path", "which", "kvxprog"}, searchPath.c_str());
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.out, program + "\n");

  // One name that is not found sets status 1. Nothing is printed because kvxprog is not in that
  // directory either.
  Result missing = run({"path", "which", "kvxprog", "kvxnone"}, path("nothing").c_str());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("kvxnone: not found along PATH"), std::string::npos);

  // A name with a separator is not searched but must name an executable file.
  Result direct = run({"path", "which", program, path("real/kvxnone")});
  // The name that is found is still printed, while the missing one sets status 1 and is reported
  // as QEL0118.
  EXPECT_EQ(direct.status, 1);
  EXPECT_EQ(direct.out, program + "\n");
  EXPECT_EQ(direct.err.rfind("Error   (QEL0118): Unable to find `", 0), 0u) << direct.err;
}

} // namespace
} // namespace kvxtooltest
