// SPDX-License-Identifier: MIT
// kvxtool data: edits, sums, codecs, failures and their explanations, listings.
#include "kvxtool_test_support.h"

namespace kvxtooltest {
namespace {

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
                              "[Extra]  sum matches\n"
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

TEST_F(KvxtoolTest, DataSetRefusesValuesThatWouldNotReadBackWithTheirSum) {
  std::string file = path("sums.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  for (const char *value : {"=abc", "x\t\ty", "\tlead", "trail\t"}) {
    SCOPED_TRACE(value);
    Result refused = run({"data", "set", file, "S", "k", value});
    EXPECT_EQ(refused.status, 5);
    EXPECT_NE(refused.err.find("LVI0021"), std::string::npos) << refused.err;
  }
  // Blanks that go on reading are harmless to the sum: accepted, with a warning.
  Result warned = run({"data", "set", file, "S", "k", " leading  and  runs "});
  EXPECT_EQ(warned.status, 0);
  EXPECT_EQ(warned.err, "kvxtool: " + file +
                            ": [S] k: warning: the value will read back as \"leading and runs\"\n");
  Result plain = run({"data", "set", file, "S", "j", "as typed"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(run({"data", "get", file, "S", "k"}).out, "leading and runs\n");
  EXPECT_EQ(run({"data", "verify", file}).status, 0);
}

TEST_F(KvxtoolTest, ConcurrentSetsKeepEveryKey) {
  // Several processes each set many keys of one file at once: each set holds the file's lock
  // from reading the file to writing it back, so no set loses another's key.
  std::string file = path("conc.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  constexpr int kWriters = 4;
  constexpr int kSets = 20;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      int failed = 0;
      const std::string out = path("out" + std::to_string(w));
      for (int i = 0; i < kSets; ++i) {
        const std::string key = "k" + std::to_string(w) + "_" + std::to_string(i);
        const std::vector<std::string> args = {"data", "set", file, w % 2 == 0 ? "A" : "B",
                                               key,    "v"};
        failed += testsupport::waitExitStatus(start(args, out, out)) != 0 ? 1 : 0;
      }
      _exit(failed);
    }
    writers.push_back(writer);
  }
  for (pid_t writer : writers) {
    EXPECT_EQ(testsupport::waitExitStatus(writer), 0) << "every set succeeds";
  }
  const std::string text = readFile(file);
  int missing = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kSets; ++i) {
      const std::string line = "\nk" + std::to_string(w) + "_" + std::to_string(i) + " = v\n";
      missing += text.find(line) == std::string::npos ? 1 : 0;
    }
  }
  EXPECT_EQ(missing, 0) << text;
  EXPECT_EQ(run({"data", "verify", file}).status, 0);
}

TEST_F(KvxtoolTest, DataSetBeyondAFileSizeLimitFailsWithAStatus) {
  // Under a file-size limit below the file's new size, the write fails and the tool reports
  // it, instead of being killed by the limit's signal; nothing is left behind.
  std::string file = path("limit.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  const std::string before = readFile(file);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = before.size() + 100;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      _exit(100);
    }
    const std::vector<std::string> args = {"data", "set", file, "S", "k", std::string(2000, 'x')};
    _exit(testsupport::waitExitStatus(start(args, path("out"), path("err"))));
  }
  EXPECT_EQ(testsupport::waitExitStatus(child), 5) << readFile(path("err"));
  EXPECT_NE(readFile(path("err")).find("LVI0005"), std::string::npos) << readFile(path("err"));
  EXPECT_EQ(readFile(file), before);
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"err", "limit.dat", "out"}));
}

TEST_F(KvxtoolTest, DataNewRefusesAnExistingFile) {
  std::string file = path("kept.dat");
  writeFile(file, "precious\n");
  Result result = run({"data", "new", file});
  EXPECT_EQ(result.status, 5);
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
  EXPECT_EQ(shown.status, 3);
  EXPECT_NE(shown.err.find("[Guarded 1]: its stored sum differs from its keys"), std::string::npos)
      << shown.err;
  EXPECT_EQ(shown.err.find("--seed"), std::string::npos) << "one sum of two differs: " << shown.err;
  EXPECT_NE(shown.out.find("[Plain 1]  sum matches\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("[Guarded 1]  sum differs (stored "), std::string::npos) << shown.out;

  Result verified = run({"data", "verify", file});
  EXPECT_EQ(verified.status, 3);
  EXPECT_EQ(verified.out.rfind("[Guarded 1]  sum differs", 0), 0u) << verified.out;
  EXPECT_NE(verified.out.find("2 sections, 0 without sum, 1 whose sum differs"), std::string::npos);

  // An ordinary change keeps the disagreeing sum; only fix-sums replaces it.
  ASSERT_EQ(run({"data", "set", file, "Guarded", "C", "3"}).status, 0);
  EXPECT_EQ(run({"data", "verify", file}).status, 3);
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

// Failures name the file, the section and key involved and the reason, then the store's
// message with its label and identifier.
TEST_F(KvxtoolTest, FailuresNameFileSectionKeyAndReason) {
  std::string file = path("f.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "Main", "Key", "v"}).status, 0);
  std::string tampered = path("tampered.dat");
  writeFile(tampered, "[S-y-S-t-E-m 1]\n\n[Main 1]\nKey = <v>\n");
  const std::string at = "kvxtool: " + file + ": ";
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status = 5; // a write refused, unless a reading command's case says otherwise
  };
  // The tool's reason, then the identifier of the store's message (kvxtool msg ID); the
  // store's own text only where the tool has no reason of its own.
  const Case cases[] = {
      {{"data", "get", file, "Main", "Missing"},
       at + "[Main] Missing: no key of that name (LVI0007)\n",
       1},
      {{"data", "del", file, "Main", "Missing"},
       at + "[Main] Missing: no key of that name (LVI0007)\n",
       1},
      {{"data", "get", file, "Other", "Key"},
       at + "[Other]: no section of that name (LVI0006)\n",
       1},
      {{"data", "get", file, "Main", "Key", "--version", "7"},
       at + "[Main 7]: no section of that name and version (LVI0006)\n",
       1},
      {{"data", "get", file, "Main", "Key", "--section-version", "7"},
       at + "[Main 7]: no section of that name and version (LVI0006)\n",
       1},
      {{"data", "set", file, "Main", "bad key", "v"},
       at + "[Main] bad key: key name holds a blank (LVI0016)\n"},
      {{"data", "set", file, "Main", std::string(61, 'k'), "v"},
       at + "[Main] " + std::string(61, 'k') +
           ": key name is 61 characters long, over the limit of 60 (LVI0016)\n"},
      {{"data", "set", file, "Main", "Key", "a?b"},
       at + "[Main] Key: value holds the character '?' (LVI0021)\n"},
      {{"data", "set", file, "Main", "Key", "=lead"},
       at + "[Main] Key: value starts with the character '=', which reading drops (only blanks "
            "may lead a value) (LVI0021)\n"},
      {{"data", "set", file, "Main", "Key", "\tlead"},
       at + "[Main] Key: value starts with a tab, which reading drops (only blanks may lead a "
            "value) (LVI0021)\n"},
      {{"data", "set", file, "Main", "Key", "end\t"},
       at + "[Main] Key: value ends with a tab, which reading drops (only blanks may end a "
            "value) (LVI0021)\n"},
      {{"data", "set", file, "Main", "Key", "a \tb"},
       at + "[Main] Key: value holds a tab after other whitespace, which reading drops (a run "
            "of whitespace reads back as its first character) (LVI0021)\n"},
      {{"data", "set", file, "Main", "Key", " = "},
       at + "[Main] Key: value starts with the character '=', which reading drops (only blanks "
            "may lead a value) (LVI0021)\n"},
      {{"data", "set", file, "New=", "Key", "v"},
       at + "[New=]: section name holds the character '=' (LVI0018)\n"},
      {{"data", "set", file, "New", "Key", "v", "--version", std::string(21, '1')},
       at + "[New " + std::string(21, '1') +
           "]: version is 21 characters long, over the limit of 20 (LVI0020)\n"},
      {{"data", "set", file, "Main", "CSUM", "1"},
       at + "[Main] CSUM: CSUM is the name of the sum line, not a key (LVI0011)\n"},
      {{"data", "show", path("absent.dat")},
       "kvxtool: " + path("absent.dat") + ": No such file or directory (LVI0002)\n",
       1},
      {{"data", "show", tampered},
       "kvxtool: " + tampered +
           ": line 4: the character '<', which no line may hold (< > # @ ? are refused) "
           "(LVI0008)\n",
       3},
      {{"data", "show", dir_}, "kvxtool: " + dir_ + ": Is a directory (LVI0002)\n", 3},
  };
  std::string before = readFile(file);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[c.args.size() - 1]);
    Result result = run(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(readFile(file), before);
}

// A file that does not load: the line and what is wrong with it.
TEST_F(KvxtoolTest, LoadFailuresNameTheLine) {
  const std::string head = "[S-y-S-t-E-m 1]\nFILENAME = x\nNUMSECTION = 1\n\n[Main 1]\n";
  struct Case {
    const char *name;
    std::string text;
    std::string reason;      // after "kvxtool: FILE: "
    bool lineFinding = true; // named by its line, with the store's message identifier
  };
  const Case cases[] = {
      {"comment line", head + "a = 1\n# a comment\n",
       "line 7: the character '#', which no line may hold"},
      {"over-long line", head + "a = " + std::string(3000, 'v') + "\n",
       "line 6: a value over the limit of 2500 characters"},
      // Told as what it is, not by its lines.
      {"binary file",
       "\x7f"
       "ELF\x02\x01\x01\x03[\x01\x02?\n",
       "not a data file: 7 of its first 13 bytes are neither printable text nor UTF-8: binary "
       "content\n",
       false},
      {"bracket without end", head + "k = [v\n", "line 6: \"[\" without \"]\""},
      {"foreign key in the system section", "[S-y-S-t-E-m 1]\nOWNER = me\n",
       "line 2: the key 'OWNER' in the system section, which holds only FILENAME and "
       "NUMSECTION"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = path("bad.dat");
    writeFile(file, c.text);
    Result result = run({"data", "show", file});
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.err.rfind("kvxtool: " + file + ": " + c.reason, 0), 0u) << result.err;
    EXPECT_EQ(result.err.find(" (LVI0008)\n") != std::string::npos, c.lineFinding) << result.err;
  }

  // A file written with --codec and read without it: the advice says so.
  std::string coded = path("coded.dat");
  ASSERT_EQ(run({"data", "new", coded, "--codec"}).status, 0);
  ASSERT_EQ(run({"data", "set", coded, "Main", "Key", "value", "--codec"}).status, 0);
  Result plain = run({"data", "show", coded});
  if (plain.status != 0) {
    EXPECT_NE(plain.err.find("written with --codec?"), std::string::npos) << plain.err;
  } else {
    EXPECT_NE(plain.out.find(": 0 sections"), std::string::npos) << plain.out;
  }
}

// An open that the system refuses says why, as seen by a user who may not read the file.
TEST_F(KvxtoolTest, OpenFailureGivesTheSystemReason) {
  if (access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "setpriv is not available";
  }
  std::string file = path("private.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  Result result =
      runFull({"data", "show", file}, "",
              {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  if (result.status == 127) {
    GTEST_SKIP() << "cannot run as an unprivileged user";
  }
  EXPECT_EQ(result.status, 6);
  EXPECT_EQ(result.err, "kvxtool: " + file + ": Permission denied (LVI0002)\n");
}

// The system section belongs to the store: changes to it are refused, the file untouched.
TEST_F(KvxtoolTest, SystemSectionIsRefused) {
  std::string file = path("s.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  const std::string before = readFile(file);
  const std::vector<std::vector<std::string>> cases = {
      {"data", "set", file, "S-y-S-t-E-m", "FILENAME", "evil"},
      {"data", "set", file, "S-y-S-t-E-m", "OTHER", "x"},
      {"data", "del", file, "S-y-S-t-E-m"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(args[1] + " " + args.back());
    Result result = run(args);
    EXPECT_EQ(result.status, 5);
    EXPECT_EQ(result.err, "kvxtool: " + file +
                              ": [S-y-S-t-E-m]: the system section is kept by the store and "
                              "cannot be written\n");
    EXPECT_EQ(readFile(file), before);
  }
}

// A file larger than the store can hold (a sparse one costs its maker no disk) is refused
// unread by every command that reads it, with the limit; new refuses it as it exists.
TEST_F(KvxtoolTest, DataCommandsRefuseAFileLargerThanTheStoreCanHold) {
  const std::string file = path("big.dat");
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const int made = ftruncate(fd, off_t{50} << 30);
  close(fd);
  if (made != 0) {
    GTEST_SKIP() << "no sparse file of 50 GiB here";
  }
  const std::vector<std::vector<std::string>> cases = {{"data", "show", file},
                                                       {"data", "verify", file},
                                                       {"data", "list", file},
                                                       {"data", "get", file, "Main", "a"},
                                                       {"data", "set", file, "Main", "a", "1"},
                                                       {"data", "export", file},
                                                       {"data", "fix-sums", file}};
  for (const auto &args : cases) {
    SCOPED_TRACE(commandLine(args));
    Result result = run(args);
    // Damaged input for a reader; a refused write for a writer, the file as it was.
    EXPECT_EQ(result.status, args[1] == "set" || args[1] == "fix-sums" ? 5 : 3);
    EXPECT_NE(result.err.find(file + ": "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("larger than the store can hold (2147483647 bytes at most)"),
              std::string::npos)
        << result.err;
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, off_t{50} << 30) << "left as it was";
  }
}

TEST_F(KvxtoolTest, DataHelpListsLimitsAndRefusedCharacters) {
  Result help = run({"data", "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char *text :
       {"section name  1 to 71 characters; no blank, tab or any of = [ ] < > # @ ?",
        "version       0 to 20 characters", "key name      1 to 60 characters",
        "value         1 to 2500 characters",
        "file          at most 2147483647 bytes; a larger one is refused unread", "same sums",
        "--json"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(help.out.find(text), std::string::npos);
  }
}

TEST_F(KvxtoolTest, ListSectionsAndKeys) {
  std::string file = path("l.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "Main", "B", "1", "--version", "2"}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "Main", "A", "2"}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "Extra", "C", "3"}).status, 0);
  Result sections = run({"data", "list", file});
  EXPECT_EQ(sections.status, 0);
  EXPECT_EQ(sections.out, "Main 2\nExtra\n");
  Result keys = run({"data", "list", file, "Main", "--version", "2"});
  EXPECT_EQ(keys.status, 0);
  EXPECT_EQ(keys.out, "B\nA\n");
  Result missing = run({"data", "list", file, "Nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("[Nope]: no section of that name"), std::string::npos);
}

TEST_F(KvxtoolTest, OptionsAreStrict) {
  std::string file = path("o.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  const std::vector<std::vector<std::string>> usage = {
      {"data", "show", file, "--seed", "1", "--seed", "1"},
      {"data", "show", file, "--codec", "--codec"},
      {"data", "show", file, "--version", "2"},
      {"data", "set", file, "S", "K", "v", "--json"},
      {"data", "show", file, "--seed", " 5"},
      {"data", "show", file, "--seed", "5 "},
      {"data", "show", file, "--seed", "+5"},
      {"data", "show", file, "--seed", "0x"},
      {"data", "show", file, "--seed", "18446744073709551616"},
      {"data", "show", file, "--seed", "0x1FFFFFFFFFFFFFFFF"},
      {"data", "set", "-", "S", "K", "v"},
      {"trace", "unmask", "--json", "name"},
      {"trace", "show", file, "--level", "warning"},
      {"trace", "tail", file, "-n", "many"},
      {"lock", "status", std::string(PTM_LOCK_NAME_MAX + 1, 'n')},
  };
  for (const auto &args : usage) {
    expectBadUsage(args);
  }
  for (const char *seed : {"18446744073709551615", "0xFFFFFFFFFFFFFFFF", "0", "007"}) {
    SCOPED_TRACE(seed);
    EXPECT_EQ(run({"data", "show", file, "--seed", seed}).status, 0);
  }
  // The sums take the seed's low 32 bits.
  ASSERT_EQ(run({"data", "set", file, "S", "K", "v", "--seed", "5"}).status, 0);
  EXPECT_NE(run({"data", "show", file, "--seed", "0x100000005"}).out.find("sum matches"),
            std::string::npos);
  EXPECT_NE(run({"data", "show", file, "--seed", "6"}).out.find("sum differs"), std::string::npos);
}

// --codec alone takes the library's own seed for the codec and the sums, as a handle made
// without a codec of its own does.
TEST_F(KvxtoolTest, CodecWithoutSeedUsesTheLibrarySeed) {
  std::string file = path("c.dat");
  ASSERT_EQ(run({"data", "new", file, "--codec"}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "S", "K", "hidden", "--codec"}).status, 0);
  Result own = run({"data", "get", file, "S", "K", "--codec", "--seed", "0x6c76692d73656564"});
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.out, "hidden\n");
  EXPECT_NE(run({"data", "get", file, "S", "K", "--codec", "--seed", "0"}).out, "hidden\n");
}

// A section of the same name and version as an earlier one is shown with its keys, marked;
// export gives its keys too, and import leaves it out (its keys would change the earlier one)
// with a note.
TEST_F(KvxtoolTest, DuplicateSectionsAreShownMarked) {
  std::string file = path("dup.dat");
  const std::string text = "[S-y-S-t-E-m 1]\n[A 1]\nK = first\n[A 1]\nK = second\nL = more\n"
                           "[B]\nX = y\n[A 1]\nK = third\n";
  writeFile(file, text);
  const std::string mark = "  duplicate: lookups reach the earlier section of this name and "
                           "version\n";
  const std::string shown = ": 4 sections\n[A 1]  no sum\n  K = first\n[A 1]  no sum" + mark +
                            "  K = second\n  L = more\n[B]  no sum\n  X = y\n[A 1]  no sum" + mark +
                            "  K = third\n";
  Result result = run({"data", "show", file});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, file + shown);
  Result piped = runWithInput({"data", "show", "-"}, text);
  EXPECT_EQ(piped.out, "standard input" + shown);
  EXPECT_EQ(readFile(file), text); // the scratch copy that reads duplicates is never saved

  Result exported = run({"data", "export", file});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const json document = json::parse(exported.out);
  ASSERT_EQ(document["sections"].size(), 4u);
  EXPECT_EQ(document["sections"][1]["duplicate"], true);
  EXPECT_EQ(document["sections"][1]["keys"],
            json::parse(R"([{"name":"K","value":"second"},{"name":"L","value":"more"}])"));
  EXPECT_EQ(document["sections"][3]["keys"], json::parse(R"([{"name":"K","value":"third"}])"));

  std::string copy = path("copy.dat");
  ASSERT_EQ(run({"data", "new", copy}).status, 0);
  Result imported = runWithInput({"data", "import", copy}, exported.out);
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.err, "kvxtool: " + copy +
                              ": [A 1]: left out: a duplicate of an earlier section (the store "
                              "adds no second section of a name and version)\n"
                              "kvxtool: " +
                              copy +
                              ": [A 1]: left out: a duplicate of an earlier section (the store "
                              "adds no second section of a name and version)\n");
  EXPECT_EQ(run({"data", "get", copy, "A", "K"}).out, "first\n");
}

TEST_F(KvxtoolTest, SampleFileShowsOutOfTheBox) {
  Result shown = run({"data", "show", kSample});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("sum matches"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("differs"), std::string::npos) << shown.out;
  EXPECT_EQ(run({"data", "verify", kSample}).status, 0);
}

// Files the store cannot read whole: text of another kind, random bytes without the format's
// characters, a data file cut short. Every writing command refuses them, naming the line and
// the reason, and --force writes them; show and verify say what they found and fail.
TEST_F(KvxtoolTest, FilesTheStoreCannotReadWholeAreNotWrittenWithoutForce) {
  std::string random;
  for (uint32_t state = 26, line = 0; line < 30; ++line) {
    for (uint32_t i = 0, length = 1 + line % 50; i < length; ++i) {
      state = state * 1103515245u + 12345u;
      char c = static_cast<char>(33 + (state >> 16) % 200);
      if (std::strchr("=[]<>#@?", c) != nullptr) {
        c = 'x';
      }
      random.push_back(c);
    }
    random.push_back('\n');
  }
  const std::string sample = readFile(kSample);
  const std::string firstLine = sample.substr(0, sample.find('\n') + 1);
  const std::string rest = sample.substr(firstLine.size());
  struct Case {
    const char *name;
    std::string text;
    std::string finding;  // the first, after "kvxtool: FILE: "
    bool notData = false; // told as not a data file: `finding` starts that text
  };
  const Case cases[] = {
      {"a password file", "root:x:0:0:root:/root:/bin/bash\n\nbin:x:2:2:bin:/bin:/bin/sh\n",
       "line 1: text with neither \"=\" nor \"[\", which the store cannot read (2 lines it "
       "cannot read in all)"},
      // Mostly bytes outside UTF-8: not a data file at all.
      {"random bytes without the format's characters", random, "not a data file: ", true},
      {"keys before the first section", "a = 1\n" + sample,
       "line 1: a key line before the first section header, which the store cannot read"},
      // The count takes in every line dropped, whatever its reason.
      {"a key before the first section and text after the last", "a = 1\n" + sample + "text\n",
       "line 1: a key line before the first section header, which the store cannot read (2 lines "
       "it cannot read in all)"},
      {"the sample cut after 150 bytes", sample.substr(0, 150),
       "line 11: a section without a sum line, though the file's other sections have one"},
      // Reading stops at a line that starts with NUL: what follows must not be lost.
      {"the sample with a NUL line after its first line", firstLine + std::string("\0\n", 2) + rest,
       "line 2: a NUL byte with text after it, which the store cannot read"},
  };
  const std::vector<std::vector<std::string>> writers = {
      {"set", "Display", "Color", "red"}, {"del", "Display", "Size"}, {"fix-sums"}, {"import"}};
  const std::string document =
      R"({"sections":[{"name":"Display","version":"2","keys":[{"name":"K","value":"v"}]}]})";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("foreign.dat");
    const std::string at = "kvxtool: " + file + ": ";
    writeFile(file, c.text);
    for (const std::vector<std::string> &writer : writers) {
      SCOPED_TRACE(writer[0]);
      std::vector<std::string> args = {"data", writer[0], file};
      args.insert(args.end(), writer.begin() + 1, writer.end());
      Result refused = runWithInput(args, document);
      EXPECT_EQ(refused.status, 5);
      EXPECT_EQ(refused.err.rfind(at + c.finding + (c.notData ? "" : "\n"), 0), 0u) << refused.err;
      EXPECT_NE(refused.err.find(at + "not written, since writing would drop what the store "
                                      "cannot read or seal the damage under fresh sums (--force "
                                      "writes it anyway)\n"),
                std::string::npos)
          << refused.err;
      EXPECT_EQ(readFile(file), c.text);
    }
    Result shown = run({"data", "show", file});
    EXPECT_EQ(shown.status, 3);
    const std::string told = c.notData ? c.finding : "warning: " + c.finding + "\n";
    EXPECT_EQ(shown.err.rfind(at + told, 0), 0u) << shown.err;
    Result verified = run({"data", "verify", file});
    EXPECT_EQ(verified.status, 3);
    EXPECT_EQ(verified.out.rfind(c.finding + (c.notData ? "" : "\n"), 0), 0u) << verified.out;
    Result asJson = run({"data", "verify", file, "--json"});
    EXPECT_EQ(asJson.status, 3);
    const json parsed = json::parse(asJson.out, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << asJson.out;
    EXPECT_EQ(parsed["findings"][0].get<std::string>().rfind(c.finding, 0), 0u) << asJson.out;

    // --force writes the file: it is then the store's own, and whole.
    Result forced = runWithInput({"data", "import", file, "--force"}, document);
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(readFile(file), c.text);
    Result after = run({"data", "verify", file});
    EXPECT_EQ(after.status, 0) << after.out;
    EXPECT_EQ(run({"data", "set", file, "Display", "Color", "red"}).status, 0);
  }
  // --force belongs to the commands that write an existing file.
  EXPECT_EQ(run({"data", "show", path("foreign.dat"), "--force"}).status, 2);
  EXPECT_EQ(run({"data", "new", path("other.dat"), "--force"}).status, 2);
}

// A codec file read with another seed decodes to junk that the store cannot read: a write
// with that seed is refused and leaves the file as it was.
TEST_F(KvxtoolTest, CodecFileWithAnotherSeedIsNotWritten) {
  const std::string file = path("c.dat");
  ASSERT_EQ(run({"data", "new", file, "--codec"}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "A", "k", "v", "--codec"}).status, 0);
  const std::string before = readFile(file);
  // Junk holding a refused character fails the load outright; look, through the library, for
  // a seed whose junk loads: the case that used to be written over. The file's text holds
  // its temporary directory's name, so which seeds load changes from run to run: the search
  // goes far enough that one is always found.
  std::string seed;
  for (uint64_t candidate = 128; candidate < 128 + 200000 && seed.empty(); ++candidate) {
    int32_t lib = -1;
    ASSERT_EQ(lviInitLib(&lib, candidate, LVI_IO_FILE, lviDefaultEncode, lviDefaultDecode, nullptr,
                         nullptr),
              LVI_OK);
    lviFile *opened = nullptr;
    if (lviOpenFile(lib, file.c_str(), LVI_MODE_READ, &opened, LVI_OPEN_DECODE, nullptr) == 0) {
      seed = std::to_string(candidate);
      lviCloseFileNoSave(&opened);
    }
    lviFreeLib(&lib);
  }
  ASSERT_FALSE(seed.empty());
  Result shown = run({"data", "show", file, "--codec", "--seed", seed});
  EXPECT_EQ(shown.status, 3);
  EXPECT_NE(shown.err.find("which the store cannot read"), std::string::npos) << shown.err;
  Result refused = run({"data", "set", file, "New", "k", "v", "--codec", "--seed", seed});
  EXPECT_EQ(refused.status, 5);
  EXPECT_NE(refused.err.find("not written with --codec, or with another --seed?"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(readFile(file), before);
  EXPECT_EQ(run({"data", "get", file, "A", "k", "--codec"}).out, "v\n");
}

// set and import make a missing file as new does; a failed import leaves nothing behind.
TEST_F(KvxtoolTest, SetAndImportCreateAMissingFile) {
  const std::string set = path("set.dat");
  Result made = run({"data", "set", set, "A", "k", "v"});
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(run({"data", "get", set, "A", "k"}).out, "v\n");
  EXPECT_EQ(run({"data", "verify", set}).status, 0);

  const std::string imported = path("imported.dat");
  Result fromJson = runWithInput(
      {"data", "import", imported, "--codec"},
      R"({"sections":[{"name":"S","version":"1","keys":[{"name":"a","value":"b"}]}]})");
  EXPECT_EQ(fromJson.status, 0) << fromJson.err;
  EXPECT_EQ(run({"data", "get", imported, "S", "a", "--codec"}).out, "b\n");

  const std::string refused = path("refused.dat");
  EXPECT_EQ(runWithInput({"data", "import", refused}, "[").status, 5);
  EXPECT_FALSE(testsupport::pathExists(refused));
  EXPECT_EQ(run({"data", "set", path("bad.dat"), "A", "bad key", "v"}).status, 5);
  EXPECT_FALSE(testsupport::pathExists(path("bad.dat")));
  Result noDir = run({"data", "set", path("missing/x.dat"), "A", "k", "v"});
  EXPECT_EQ(noDir.status, 5);
  EXPECT_NE(noDir.err.find("No such file or directory"), std::string::npos) << noDir.err;
}

} // namespace
} // namespace kvxtooltest
