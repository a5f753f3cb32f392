// SPDX-License-Identifier: MIT
// kvxtool data in JSON: output, escaping, export and import.
#include "kvxtool_test_support.h"

namespace kvxtooltest {
namespace {

// --json documents are parsed here, never matched as text.
TEST_F(KvxtoolTest, JsonOutputParses) {
  std::string file = path("j.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "Main", "Color", "red", "--version", "2"}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "Main", "Size", "3"}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "Extra", "Note", "two words"}).status, 0);
  // A control character and a byte that is not UTF-8, stored through the import.
  ASSERT_EQ(runWithInput({"data", "import", file},
                         R"({"sections":[{"name":"Extra","version":"","keys":[)"
                         R"({"name":"Odd","value":"x","value_hex":"1b5dff41"}]}]})")
                .status,
            0);
  std::string text = readFile(file);
  text.replace(text.find("Size = 3"), 8, "Size = 4"); // a sum that differs
  writeFile(file, text);

  // show still prints the whole document when a sum differs. It reports the difference through
  // exit status 3, and the ASSERT prints its standard error.
  Result shown = run({"data", "show", file, "--json"});
  ASSERT_EQ(shown.status, 3) << shown.err; // the sum that differs
  // With exceptions turned off, a parse failure gives a discarded value instead of throwing. The
  // next ASSERT can then print the raw output.
  json document = json::parse(shown.out, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << shown.out;
  EXPECT_EQ(document["file"], file);
  // Sections come in the order they appear in the file: Main was written first, so it is index 0
  // and Extra is index 1.
  ASSERT_EQ(document["sections"].size(), 2u);
  const json &main = document["sections"][0];
  EXPECT_EQ(main["name"], "Main");
  EXPECT_EQ(main["version"], "2");
  EXPECT_EQ(main["sum_state"], "differs");
  EXPECT_NE(main["stored_sum"], main["computed_sum"]);
  // Size shows the edited value 4. The keys are read from the file as it stands, not from its sum.
  EXPECT_EQ(main["keys"], json::parse(R"([{"name":"Color","value":"red"},)"
                                      R"({"name":"Size","value":"4"}])"));
  const json &extra = document["sections"][1];
  EXPECT_EQ(extra["version"], "");
  EXPECT_EQ(extra["sum_state"], "matches");
  // Odd is index 1 because Note was set in Extra before the import added Odd.
  EXPECT_EQ(extra["keys"][1]["name"], "Odd");
  EXPECT_EQ(extra["keys"][1]["value"], "\x1b]\xEF\xBF\xBD"
                                       "A");
  EXPECT_EQ(extra["keys"][1]["value_hex"], "1b5dff41");

  Result got = run({"data", "get", file, "Main", "Color", "--json"});
  ASSERT_EQ(got.status, 3); // [Main]'s sum differs: the value is printed all the same
  EXPECT_EQ(
      json::parse(got.out, nullptr, false),
      json::parse(R"({"file":")" + file +
                  R"(","section":{"name":"Main","version":"2"},"key":"Color","value":"red"})"));

  Result listed = run({"data", "list", file, "--json"});
  // A list of section names alone exits 0, even though [Main]'s sum differs.
  ASSERT_EQ(listed.status, 0); // names only: the sum that differs speaks for keys
  EXPECT_EQ(json::parse(listed.out, nullptr, false)["sections"],
            json::parse(R"([{"name":"Main","version":"2"},{"name":"Extra","version":""}])"));
  Result keys = run({"data", "list", file, "Extra", "--json"});
  EXPECT_EQ(keys.status, 0); // [Extra]'s sum matches
  EXPECT_EQ(json::parse(keys.out, nullptr, false)["keys"],
            json::parse(R"([{"name":"Note"},{"name":"Odd"}])"));

  Result verified = run({"data", "verify", file, "--json"});
  EXPECT_EQ(verified.status, 3);
  json verdict = json::parse(verified.out, nullptr, false);
  ASSERT_FALSE(verdict.is_discarded()) << verified.out;
  // verify counts sections, sections without a sum and sections whose sum differs, and names each
  // differing section.
  EXPECT_EQ(verdict["sections"], 2);
  EXPECT_EQ(verdict["without_sum"], 0);
  EXPECT_EQ(verdict["sum_differs"], 1);
  EXPECT_EQ(verdict["differing"][0]["name"], "Main");

  // For people the same value is shown with its control character and odd byte escaped.
  Result plain = run({"data", "get", file, "Extra", "Odd"});
  // In plain output, ESC and the byte ff are written as \x escapes, while the printable ']' and
  // 'A' stay as they are.
  EXPECT_EQ(plain.out, "\\x1b]\\xffA\n");
}

// Control characters of a hostile file never reach the terminal raw.
TEST_F(KvxtoolTest, ControlCharactersAreEscapedForPeople) {
  std::string file = path("hostile.dat");
  // The file is written raw, with control bytes in a section name, a key name and a value. The
  // literal is split after \x9b so that the '2' is not taken into the hex escape.
  writeFile(file, "[S-y-S-t-E-m 1]\n[Ma\x1b"
                  "in 1]\nK\x07 = \x1b]2;title\x07 and \x9b"
                  "2J\n");
  Result shown = run({"data", "show", file});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find('\x07'), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find('\x9b'), std::string::npos) << shown.out;
  // Each escaped byte must appear as the four-character text \xNN in place of the byte itself.
  EXPECT_NE(shown.out.find("[Ma\\x1bin 1]"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("  K\\x07 = \\x1b]2;title\\x07 and \\x9b2J\n"), std::string::npos)
      << shown.out;
  Result asJson = run({"data", "show", file, "--json"});
  // The same hostile bytes must not break the JSON output.
  EXPECT_FALSE(json::parse(asJson.out, nullptr, false).is_discarded()) << asJson.out;
}

// Characters that reorder or break a terminal line (bidirectional controls, line and
// paragraph separators) and control bytes, from data files, names and JSON input, never reach
// the terminal raw; JSON output stays JSON.
TEST_F(KvxtoolTest, LayoutCharactersAndControlsAreEscapedEverywhere) {
  const std::string rlo = "\xe2\x80\xae";     // U+202E
  const std::string isolate = "\xe2\x81\xa6"; // U+2066
  const std::string lineSep = "\xe2\x80\xa8"; // U+2028
  const std::string paraSep = "\xe2\x80\xa9"; // U+2029
  const std::string file = path("bidi.dat");
  writeFile(file, "[S-y-S-t-E-m 1]\n[Main 1]\nK = a" + rlo + "b" + isolate + "c" + lineSep + "d" +
                      paraSep + "e\n");
  // Reports whether any layout character, ESC, DEL or the two-byte sequence c2 9b survives
  // unescaped in the text.
  auto raw = [&](const std::string &text) {
    for (const std::string &bad : {rlo, isolate, lineSep, paraSep, std::string("\x1b"),
                                   std::string("\x7f"), std::string("\xc2\x9b")}) {
      if (text.find(bad) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  Result shown = run({"data", "show", file});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_FALSE(raw(shown.out)) << shown.out;
  EXPECT_NE(shown.out.find("a\\u202eb\\u2066c\\u2028d\\u2029e"), std::string::npos) << shown.out;
  Result asJson = run({"data", "show", file, "--json"});
  EXPECT_FALSE(json::parse(asJson.out, nullptr, false).is_discarded()) << asJson.out;

  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string input;
    std::string shown; // how the bytes must show
  };
  // A path whose name carries ESC, a colour sequence and the right-to-left override is passed to
  // commands that echo it back.
  const std::string odd = path("a\x1b[31m" + rlo + "b");
  const Case cases[] = {
      {"path canon", {"path", "canon", odd}, "", "a\\x1b[31m\\u202eb"},
      {"lock status --file", {"lock", "status", "--file", odd}, "", "A\\x1b[31M\\u202eB"},
      {"trace show of a missing file", {"trace", "show", odd}, "", "a\\x1b[31m\\u202eb"},
      {"import of bytes that are not JSON",
       {"data", "import", file},
       "{\"sections\": \"\xc2\x9b\x7f" + rlo,
       "'\"\\xc2\\x9b\\x7f\\u202e'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // An empty input means the command runs without standard input.
    Result result = c.input.empty() ? run(c.args) : runWithInput(c.args, c.input);
    EXPECT_FALSE(raw(result.out)) << result.out;
    EXPECT_FALSE(raw(result.err)) << result.err;
    // Standard output and standard error are searched together, because some commands report the
    // odd name as an error and others as output.
    EXPECT_NE((result.out + result.err).find(c.shown), std::string::npos)
        << result.out << result.err;
  }
}

TEST_F(KvxtoolTest, ExportImportRoundTrip) {
  std::string from = path("from.dat");
  ASSERT_EQ(run({"data", "new", from}).status, 0);
  ASSERT_EQ(run({"data", "set", from, "Main", "Color", "red", "--version", "2"}).status, 0);
  ASSERT_EQ(run({"data", "set", from, "Extra", "Note", "two words"}).status, 0);
  // export prints the whole data file as one JSON document on standard output.
  Result exported = run({"data", "export", from});
  ASSERT_EQ(exported.status, 0);
  ASSERT_FALSE(json::parse(exported.out, nullptr, false).is_discarded());

  std::string to = path("to.dat");
  ASSERT_EQ(run({"data", "new", to}).status, 0);
  Result imported = runWithInput({"data", "import", to}, exported.out);
  EXPECT_EQ(imported.status, 0) << imported.err;
  // A successful import writes nothing to standard output.
  EXPECT_EQ(imported.out, "");
  // Each show output starts with its own file name, so only the text after the name is compared.
  EXPECT_EQ(run({"data", "show", to}).out.substr(to.size()),
            run({"data", "show", from}).out.substr(from.size()));
  // Standard input works for the reading commands.
  Result fromInput = runWithInput({"data", "show", "-"}, readFile(from));
  EXPECT_EQ(fromInput.status, 0);
  // When reading from "-", the name printed differs, so the comparison starts from the first ':'.
  EXPECT_EQ(fromInput.out.substr(fromInput.out.find(':')),
            run({"data", "show", from}).out.substr(from.size()));
  EXPECT_EQ(runWithInput({"data", "export", "-"}, readFile(from)).out, exported.out);
  EXPECT_EQ(runWithInput({"data", "verify", "-"}, readFile(from)).status, 0);
  // list prints each section's name followed by its version. Extra has an empty version, so its
  // name stands alone.
  EXPECT_EQ(runWithInput({"data", "list", "-"}, readFile(from)).out, "Main 2\nExtra\n");
  EXPECT_EQ(runWithInput({"data", "get", "-", "Extra", "Note"}, readFile(from)).out, "two words\n");
}

// The import reads at most the limit it is given, and refuses a longer input as such.
TEST_F(KvxtoolTest, ImportRefusesInputOverItsLimit) {
#ifdef KVXTOOL_PATH
  // importJson is called in-process so that the limit can be chosen. This needs a library handle
  // and an open file, and they are released in reverse order at the end.
  int32_t lib = -1;
  ASSERT_EQ(lviInitLib(&lib, 0, LVI_IO_FILE, nullptr, nullptr, nullptr, nullptr), LVI_OK);
  lviFile *file = nullptr;
  ASSERT_EQ(lviOpenFile(lib, path("limit.dat").c_str(), LVI_MODE_CREATE, &file, 0, nullptr),
            LVI_OK);
  const std::string document =
      R"({"sections":[{"name":"Main","version":"","keys":[{"name":"K","value":"v"}]}]})";
  struct Case {
    uint64_t limit;
    bool accepted;
  };
  // The input is the document and a line feed.
  for (const Case c : {Case{document.size() + 1, true}, Case{document.size(), false},
                       Case{document.size() / 2, false}, Case{kvxtool::kImportLimit, true}}) {
    SCOPED_TRACE(c.limit);
    std::istringstream in(document + "\n");
    std::vector<std::string> refusals;
    // importJson returns whether the import was accepted, and it appends each refusal as a line of
    // text.
    EXPECT_EQ(kvxtool::importJson(file, lib, in, c.limit, refusals), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(refusals, std::vector<std::string>{"the input is over the limit of " +
                                                   std::to_string(c.limit) + " bytes"});
    }
  }
  // The file is closed without saving, so what the accepted cases imported is never written.
  lviCloseFileNoSave(&file);
  lviFreeLib(&lib);
#endif
}

// An import with any refusal writes nothing: the file stays byte for byte as it was, and
// every refusal is listed.
TEST_F(KvxtoolTest, ImportRefusalsLeaveTheFileUntouched) {
  std::string file = path("keep.dat");
  ASSERT_EQ(run({"data", "new", file}).status, 0);
  ASSERT_EQ(run({"data", "set", file, "Main", "Color", "red"}).status, 0);
  // Every case runs against the same file. Because a refused import writes nothing, each case
  // starts from this same content.
  const std::string before = readFile(file);
  struct Case {
    const char *name;
    std::string input;
    std::vector<std::string> refusals; // each a line of standard error, after "kvxtool: FILE: "
  };
  const Case cases[] = {
      {"bad key among good ones",
       R"({"sections":[{"name":"Main","version":"","keys":[{"name":"Color","value":"blue"},)"
       R"({"name":"bad key","value":"x"},{"name":"Fine","value":"y"}]},)"
       R"({"name":"New","version":"1","keys":[{"name":"K","value":"a#b"}]}]})",
       {"[Main] bad key: key name holds a blank (LVI0016)",
        "[New 1] K: value holds the character '#' (LVI0021)", "nothing imported: 2 refusals"}},
      {"system section",
       R"({"sections":[{"name":"S-y-S-t-E-m","version":"1","keys":[{"name":"X","value":"y"}]}]})",
       {"[S-y-S-t-E-m 1]: the system section is kept by the store and cannot be written",
        "nothing imported: 1 refusal"}},
      {"not JSON", "{\"sections\": [", {"the input is not JSON", "nothing imported: 1 refusal"}},
      {"not the document",
       "[1, 2]",
       {"the document: is not an object with a \"sections\" array", "nothing imported: 1 refusal"}},
      {"sum line",
       R"({"sections":[{"name":"Main","version":"","keys":[{"name":"CSUM","value":"1"}]}]})",
       {"[Main] CSUM: CSUM is the name of the sum line, not a key", "nothing imported"}},
      // A NUL would cut the name short, to that of the existing section.
      {"NUL in a section name",
       R"({"sections":[{"name_hex":"4d61696e0078","version":"","keys":)"
       R"([{"name":"Color","value":"blue"}]}]})",
       {R"([Main\x00x]: holds a NUL byte, which the store cannot keep)",
        "nothing imported: 1 refusal"}},
      {"name after the keys",
       R"({"sections":[{"name":"Main","version":"","keys":[],"name":"Other"}]})",
       {"[Main]: \"name\" follows \"keys\": give the name and version first",
        "nothing imported: 1 refusal"}},
      {"keys twice",
       R"({"sections":[{"name":"Main","version":"","keys":[],"keys":[]}]})",
       {"[Main]: holds \"keys\" twice", "nothing imported: 1 refusal"}},
      {"sections twice",
       R"({"sections":[],"sections":[]})",
       {"the document: holds \"sections\" twice", "nothing imported: 1 refusal"}},
      {"a fault after good sections",
       R"({"sections":[{"name":"Main","version":"","keys":[{"name":"K","value":"v"}]}],)",
       {"the input is not JSON", "nothing imported: 1 refusal"}},
      {"NUL in a version",
       R"({"sections":[{"name":"Main","version_hex":"00","keys":[{"name":"K","value":"v"}]}]})",
       {R"([Main \x00]: holds a NUL byte, which the store cannot keep)",
        "nothing imported: 1 refusal"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Result result = runWithInput({"data", "import", file}, c.input);
    // Exit status 5 marks an import that was refused.
    EXPECT_EQ(result.status, 5);
    std::istringstream lines(result.err);
    std::string line;
    size_t index = 0;
    while (std::getline(lines, line)) {
      // Stops the test before indexing past the expected list when the tool prints more lines than
      // expected.
      ASSERT_LT(index, c.refusals.size()) << result.err;
      // rfind at position 0 is a prefix test. Each line must start with the tool name, the file
      // name and the expected refusal, in the expected order, and may carry more text after it.
      // For example, "nothing imported" in the sum-line case matches "nothing imported: 1
      // refusal".
      EXPECT_EQ(line.rfind("kvxtool: " + file + ": " + c.refusals[index], 0), 0u) << line;
      ++index;
    }
    // Catches the opposite case, where fewer lines were printed than expected.
    EXPECT_EQ(index, c.refusals.size()) << result.err;
    // Even refusals that came after well-formed sections, such as truncated JSON, must leave the
    // file byte for byte as it was.
    EXPECT_EQ(readFile(file), before);
  }
}

} // namespace
} // namespace kvxtooltest
