// SPDX-License-Identifier: MIT
// The data commands as scripts and people coming from other tools use them: usage errors that
// name the failing action, counts that agree with what is listed.
#include "kvxtool_test_support.h"

namespace kvxtooltest {
namespace {

// A usage error of a known action prints that action's usage line alone and points to its
// help; one without a known action still prints every usage line of the command.
TEST_F(KvxtoolTest, DataUsageErrorShowsTheFailingActionOnly) {
  const std::string file = path("u.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string usage; // the one usage line expected, or "" for every action's
    std::string help;  // the help pointed to
  };
  const std::vector<Case> cases = {
      {{"data", "show", file, "--seed", "abc"}, "usage: kvxtool data show FILE", "data show"},
      {{"data", "get", file, "S", "--bogus"}, "usage: kvxtool data get FILE", "data get"},
      {{"data", "set", file, "S"}, "usage: kvxtool data set FILE", "data set"},
      {{"data", "show", file, "--raw"}, "usage: kvxtool data show FILE", "data show"},
      {{"trace", "show", "--level", "loud", "x.trc"}, "usage: kvxtool trace show", "trace show"},
      {{"data", "frobnicate", file}, "", "data"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(commandLine(c.args));
    const Result result = run(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("Try 'kvxtool " + c.help + " --help'.\n"), std::string::npos)
        << result.err;
    const size_t usages = std::count(result.err.begin(), result.err.end(), '\n');
    if (c.usage.empty()) {
      EXPECT_NE(result.err.find("usage: kvxtool data new FILE"), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("       kvxtool data import FILE"), std::string::npos)
          << result.err;
    } else {
      EXPECT_NE(result.err.find("\n" + c.usage), std::string::npos) << result.err;
      EXPECT_EQ(result.err.find("       kvxtool "), std::string::npos) << result.err;
      // The error, the usage (wrapped to three lines at most) and the pointer to help.
      EXPECT_LE(usages, 5u) << result.err;
    }
  }
}

// verify's closing counts are those its findings tell: a finding on several unreadable lines
// counts them, and each sign of damage counts once.
TEST_F(KvxtoolTest, DataVerifyCountsAgreeWithItsFindings) {
  struct Case {
    const char *name;
    std::string appended;
    std::string counts;
  };
  const std::vector<Case> cases = {
      {"two unreadable lines", "garbage\nmore garbage\n",
       "1 section, 0 without sum, 0 whose sum differs, 2 lines it cannot read\n"},
      {"one unreadable line, cut short", "garbage\nmore",
       "1 section, 0 without sum, 0 whose sum differs, 2 lines it cannot read, 1 sign of "
       "damage\n"},
      {"cut short", "[T]\nK = v",
       "2 sections, 1 without sum, 0 whose sum differs, 3 signs of damage\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("d.dat");
    std::filesystem::remove(file);
    ASSERT_EQ(run({"data", "new", file}).status, 0);
    ASSERT_EQ(run({"data", "set", file, "S", "K", "v"}).status, 0);
    writeFile(file, readFile(file) + c.appended);
    const Result result = run({"data", "verify", file});
    EXPECT_EQ(result.status, 3);
    EXPECT_NE(result.out.find(file + ": " + c.counts), std::string::npos) << result.out;
  }
}

// set reads VALUE "-" from standard input, here a pipe, and --value-file from a file: one line
// feed that ends the value is dropped, one inside it is refused by the store.
TEST_F(KvxtoolTest, DataSetReadsTheValueFromAPipeOrAFile) {
  const std::string file = path("v.dat");
  const std::string valueFile = path("value.txt");
  struct Case {
    const char *name;
    std::string piped;                // written into the pipe, or the file's text
    std::vector<std::string> options; // after FILE SECTION KEY
    int status;
    std::string stored; // the value get --raw prints afterwards, or the error's text
  };
  const std::vector<Case> cases = {
      {"a line", "secret value\n", {"-"}, 0, "secret value"},
      {"without line feed", "no feed", {"-"}, 0, "no feed"},
      {"one line feed dropped, not two", "two\n\n", {"-"}, 5, "value holds a line feed"},
      {"inner line feed", "a\nb\n", {"-"}, 5, "value holds a line feed"},
      {"nothing", "", {"-"}, 5, "value is empty"},
      {"longer than any value", std::string(9000, 'x'), {"-"}, 5, "over the limit of 2500"},
      {"from a file", "filed\n", {"--value-file", valueFile}, 0, "filed"},
      {"a file and VALUE", "x", {"v", "--value-file", valueFile}, 2, "not both"},
      {"a missing file", "", {"--value-file", path("none")}, 1, "No such file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    writeFile(valueFile, c.piped);
    std::vector<std::string> args = {"data", "set", file, "S", "K"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // The shell pipes the file's text into kvxtool ($0) with the arguments that follow.
    const Result result =
        runFull(args, "", {"/bin/sh", "-c", "cat '" + valueFile + "' | exec \"$0\" \"$@\""});
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.status == 0) {
      const Result got = run({"data", "get", file, "S", "K", "--raw"});
      EXPECT_EQ(got.out, c.stored + "\n");
    } else {
      EXPECT_NE(result.err.find(c.stored), std::string::npos) << result.err;
      // A refused value leaves no file made for it.
      EXPECT_FALSE(std::filesystem::exists(file));
    }
  }
}

// list --keys prints every key as SECTION.VERSION.KEY=VALUE with the separators and
// backslashes of names escaped, so that a line splits one way only.
TEST_F(KvxtoolTest, DataListKeysEscapesTheSeparatorsOfNames) {
  const std::string file = path("k.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  const std::vector<std::vector<std::string>> sets = {
      {"Main", "Color", "blue", "--section-version", "2"},
      {"Main", "Tab", "x\ty", "--section-version", "2"},
      {"Main", "back\\slash", "a=b.c", "--section-version", "2"},
      {"a.b", "k.e]", "v\\al=ue.", "--section-version", "1.=0"},
      {"Plain", "K", "\xff"},
  };
  for (const std::vector<std::string> &set : sets) {
    std::vector<std::string> args = {"data", "set", file};
    args.insert(args.end(), set.begin(), set.end());
    ASSERT_EQ(run(args).status, 0) << commandLine(args);
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"data", "list", file, "--keys"},
       0,
       "Main.2.Color=blue\n"
       "Main.2.Tab=x\\ty\n"
       "Main.2.back\\\\slash=a=b.c\n"
       "a\\.b.1\\.\\=0.k\\.e]=v\\\\al=ue.\n"
       "Plain..K=\\xff\n"},
      {{"data", "list", file, "a.b", "--keys"}, 0, "a\\.b.1\\.\\=0.k\\.e]=v\\\\al=ue.\n"},
      {{"data", "list", file, "Gone", "--keys"}, 1, ""},
      {{"data", "list", file, "--keys", "--json"}, 2, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(commandLine(c.args));
    const Result result = run(c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, c.out);
  }
}

// Completion offers the sections and keys of the data file named before them, by asking
// kvxtool for the file's listing: both scripts hold the call, and bash completes with it.
TEST_F(KvxtoolTest, DataCompletionOffersTheFilesSectionsAndKeys) {
  const Result bash = run({"completion", "bash"});
  ASSERT_EQ(bash.status, 0);
  EXPECT_NE(bash.out.find("\"${COMP_WORDS[0]}\" \"$command\" list \"${COMP_WORDS[3]}\""),
            std::string::npos);
  const Result zsh = run({"completion", "zsh"});
  ASSERT_EQ(zsh.status, 0);
  EXPECT_NE(zsh.out.find("${words[1]} ${words[2]} list ${words[4]}"), std::string::npos);
  if (access("/bin/bash", X_OK) != 0) {
    GTEST_SKIP() << "no /bin/bash to complete with";
  }
  const std::string script = path("kvxtool.bash");
  writeFile(script, bash.out);
  const std::string file = path("c.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "Main", "Color", "blue"}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "Main", "Size", "4"}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "Other", "Key", "v", "--section-version", "2"}).status, 0);
  struct Case {
    std::vector<std::string> words; // after kvxtool; the last is the word completed
    std::string offered;            // COMPREPLY, one a line
  };
  const std::vector<Case> cases = {
      {{"data", "get", file, ""}, "Main\nOther\n"},
      {{"data", "del", file, "O"}, "Other\n"},
      {{"data", "get", file, "Main", ""}, "Color\nSize\n"},
      {{"data", "set", file, "Main", "S"}, "Size\n"},
      {{"data", "list", file, ""}, "Main\nOther\n"},
      {{"data", "get", path("none.dat"), ""}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(commandLine(c.words));
    // bash runs the script with kvxtool as $0 and the words as $1...
    const Result result =
        runFull(c.words, "",
                {"/bin/bash", "-c",
                 "source '" + script +
                     "'; COMP_WORDS=(\"$0\" \"$@\"); COMP_CWORD=$#; _kvxtool; "
                     "(( ${#COMPREPLY[@]} )) && printf '%s\\n' \"${COMPREPLY[@]}\"; exit 0"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.offered);
  }
}

} // namespace
} // namespace kvxtooltest
