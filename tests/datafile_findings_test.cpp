// SPDX-License-Identifier: MIT
// What a load finds: lines it could not read (a save then refuses to drop them), a codec
// file read with another seed, signs of damage.
#include "datafile/dropped_lines.h"
#include "datafile_test_support.h"

namespace datafiletest {
namespace {

// Text of the kind a mistyped path leads to: the lines of a password file.
const char *const kPasswordText = "root:x:0:0:root:/root:/bin/bash\n"
                                  "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                                  "\n"
                                  "bin:x:2:2:bin:/bin:/usr/sbin/nologin\n"
                                  "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";

// Lines of random bytes holding none of the format's characters (= [ ] < > # @ ?) and no NUL,
// some of them blank.
std::string randomTextWithoutFormatCharacters(uint32_t seed) {
  std::mt19937 rng(seed);
  std::string text;
  for (int line = 0; line < 40; ++line) {
    const size_t length = rng() % 60;
    for (size_t i = 0; i < length; ++i) {
      char c = 0;
      do {
        c = static_cast<char>(rng() % 256);
      } while (c == '\0' || c == '\n' || std::strchr("=[]<>#@?", c) != nullptr);
      text.push_back(c);
    }
    text.push_back('\n');
  }
  return text;
}

// The number of the first line (split at LF) holding a character other than whitespace.
uint32_t firstNonBlankLine(const std::string &text) {
  uint32_t number = 1;
  bool blank = true;
  for (char c : text) {
    if (c == '\n') {
      if (!blank) {
        return number;
      }
      ++number;
    } else if (std::strchr(" \t\v\f\r", c) == nullptr) {
      blank = false;
    }
  }
  return blank ? 0 : number;
}

// The lines of `plain` encoded with the default codec under `seed`, as a save with
// LVI_SAVE_ENCODE writes them.
std::string encodedLines(const std::vector<std::string> &plain, uint64_t seed) {
  std::string text;
  for (const std::string &line : plain) {
    char out[LVI_WRITE_BUF_SIZE];
    EXPECT_EQ(LVI_OK, lviDefaultEncode((line + "\n").c_str(), out, sizeof out, seed, nullptr));
    text += out;
  }
  return text;
}

// A load that drops lines it cannot read (text with neither "=" nor "[", keys before the
// first header, a second system section) makes every save in file mode refuse to replace the
// file, before anything is touched; LVI_SAVE_DROP_UNREAD lets it through.
TEST_F(DatafileOps, SaveRefusesToDropLinesTheLoadCouldNotRead) {
  const std::string system = "[S-y-S-t-E-m 1]\nFILENAME = x\nNUMSECTION = 1\n\n";
  const std::string random = randomTextWithoutFormatCharacters(26);
  struct Case {
    const char *name;
    std::string text;
    uint32_t dropped;
    uint32_t firstLine;
    int32_t reason;
  };
  const Case cases[] = {
      {"copy of a password file", kPasswordText, 4, 1, LVI_DROP_TEXT},
      {"random bytes without the format's characters", random, 0, firstNonBlankLine(random),
       LVI_DROP_TEXT},
      {"a note among the keys", system + "[A 1]\nk = v\nremember to renew\n", 1, 7, LVI_DROP_TEXT},
      {"key lines before the first header", "k = v\nm = n\n" + system + "[A 1]\nx = y\n", 2, 1,
       LVI_DROP_BEFORE_HEADER},
      {"a second system section", system + "[A 1]\nk = v\n[S-y-S-t-E-m 2]\nFILENAME = y\n", 2, 7,
       LVI_DROP_SYSTEM_AGAIN},
      // The file's reading ends at a line that starts with NUL, and a line's at its first NUL.
      {"text after a line that starts with NUL",
       system + "[A 1]\nk = v\n" + std::string("\0x\n", 3) + "m = n\n", 1, 7, LVI_DROP_NUL},
      {"text behind a NUL inside a line", system + "[A 1]\nk = v" + std::string(1, '\0') + "w\n", 1,
       6, LVI_DROP_NUL},
      {"a key far behind a run of NULs",
       system + "[A 1]\nk = v\n" + std::string(200000, '\0') + "\nlost = yes\n", 1, 7,
       LVI_DROP_NUL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("foreign.txt");
    lviLoadFindings found{};
    lviFile *file = openText(path, c.text, &found);
    ASSERT_NE(nullptr, file);
    if (c.dropped != 0) {
      EXPECT_EQ(c.dropped, found.droppedLines);
    } else {
      EXPECT_GT(found.droppedLines, 0u);
    }
    EXPECT_EQ(c.firstLine, found.firstDroppedLine);
    EXPECT_EQ(c.reason, found.firstDropReason);
    // The numbers of the dropped lines, kept for a caller that lists what a save drops.
    const uint32_t *numbers = nullptr;
    ASSERT_EQ(found.droppedLines, lviDroppedLineNumbers(file, &numbers));
    ASSERT_NE(nullptr, numbers);
    EXPECT_EQ(c.firstLine, numbers[0]);
    EXPECT_TRUE(std::is_sorted(numbers, numbers + found.droppedLines));

    lviSectionInfo info{};
    ASSERT_EQ(LVI_OK, lviAddSection(file, "New", "1", &info));
    ASSERT_EQ(LVI_OK, lviAddKey(file, &info, "k", "v"));
    lib_.clearMessages();
    EXPECT_EQ(LVI_ERR_UNREAD_LINES, lviSaveFile(&file, LVI_SAVE_CSUM, nullptr));
    EXPECT_EQ(LVI_ERR_UNREAD_LINES, lviCloseFile(&file, 0, nullptr));
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(c.text, readFile(path));
    EXPECT_EQ(std::vector<std::string>{"foreign.txt"}, listDir(dir_.path()));
    ASSERT_FALSE(lib_.messages().empty());
    EXPECT_EQ(0u, lib_.messages()[0].find(
                      "Error   (LVI0022): Error : The file holds lines the store cannot read, the "
                      "first at line " +
                      std::to_string(c.firstLine) + " ("))
        << lib_.messages()[0];

    // Accepting the loss writes the model; the file is then the store's and saves as usual.
    EXPECT_EQ(LVI_OK, lviSaveFile(&file, LVI_SAVE_DROP_UNREAD, nullptr));
    ASSERT_EQ(LVI_OK, lviGetLoadFindings(file, &found));
    EXPECT_EQ(0u, found.droppedLines);
    EXPECT_EQ(0u, lviDroppedLineNumbers(file, &numbers));
    EXPECT_EQ(nullptr, numbers);
    EXPECT_EQ(LVI_OK, lviCloseFile(&file, LVI_SAVE_CSUM, nullptr));
    lviFile *reread = open(path);
    ASSERT_NE(nullptr, reread);
    ASSERT_EQ(LVI_OK, lviGetLoadFindings(reread, &found));
    EXPECT_EQ(0u, found.droppedLines);
    EXPECT_EQ(0u, found.damage);
    EXPECT_EQ(LVI_OK, lviCloseFile(&reread, LVI_SAVE_CSUM, nullptr));
  }
}

// The numbers of every dropped line, in order, up to the most that are kept; the count goes on.
TEST_F(DatafileOps, DroppedLineNumbersAreKeptInOrder) {
  std::string text = "[S-y-S-t-E-m 1]\nFILENAME = x\nNUMSECTION = 1\n\n[A 1]\nk = v\n";
  const uint32_t stray = kLviDroppedLinesKept + 5;
  for (uint32_t i = 0; i < stray; ++i) {
    text += "note " + std::to_string(i) + "\n\n"; // a dropped line, then a blank one
  }
  lviLoadFindings found{};
  lviFile *file = openText(dir_.file("notes.txt"), text, &found);
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(stray, found.droppedLines);
  const uint32_t *numbers = nullptr;
  ASSERT_EQ(kLviDroppedLinesKept, lviDroppedLineNumbers(file, &numbers));
  for (uint32_t i = 0; i < kLviDroppedLinesKept; ++i) {
    ASSERT_EQ(7 + 2 * i, numbers[i]) << i;
  }
  EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&file));
}

// A codec file read with another seed decodes to junk: the lines its load cannot read are not
// written over.
TEST_F(DatafileOps, CodecFileReadWithAnotherSeedIsNotReplaced) {
  const std::string path = dir_.file("coded.dat");
  const std::string text = encodedLines({"[S-y-S-t-E-m 1]", "FILENAME = coded.dat",
                                         "NUMSECTION = 1", "", "[A ]", "k = v", "CSUM = 1234"},
                                        lviDefaultSeed);
  writeFile(path, text);
  // Junk that holds a refused character fails the load (LVI_ERR_TAMPERED); the first seed
  // whose junk loads is the case that used to be saved.
  lviFile *file = nullptr;
  int32_t lib = -1;
  for (uint64_t seed = 128; seed < 1128 && file == nullptr; ++seed) {
    if (lib >= 0) {
      ASSERT_EQ(LVI_OK, lviFreeLib(&lib));
    }
    ASSERT_EQ(LVI_OK, lviInitLib(&lib, seed, LVI_IO_FILE, lviDefaultEncode, lviDefaultDecode,
                                 nullptr, nullptr));
    lviOpenFile(lib, path.c_str(), LVI_MODE_UPDATE, &file, LVI_OPEN_DECODE, nullptr);
  }
  ASSERT_NE(nullptr, file);
  lviLoadFindings found{};
  ASSERT_EQ(LVI_OK, lviGetLoadFindings(file, &found));
  EXPECT_GT(found.droppedLines, 0u);
  lviSectionInfo info{};
  ASSERT_EQ(LVI_OK, lviAddSection(file, "New", "", &info));
  ASSERT_EQ(LVI_OK, lviAddKey(file, &info, "k", "v"));
  EXPECT_EQ(LVI_ERR_UNREAD_LINES, lviCloseFile(&file, LVI_SAVE_ENCODE | LVI_SAVE_CSUM, nullptr));
  EXPECT_EQ(text, readFile(path));
  EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&file));
  EXPECT_EQ(LVI_OK, lviFreeLib(&lib));
}

// Clients' decoders that give up on a line: they give an empty line for a line that starts
// with "STOP", or for an empty line, and decode every other line with the default codec.
int32_t stopAtMarker(const char *line, char *out, int32_t size, uint64_t seed, void *userData) {
  if (std::strncmp(line, "STOP", 4) == 0) {
    out[0] = '\0';
    return 0;
  }
  return lviDefaultDecode(line, out, size, seed, userData);
}

int32_t stopAtEmptyLine(const char *line, char *out, int32_t size, uint64_t seed, void *userData) {
  if (std::strcmp(line, "\n") == 0) {
    out[0] = '\0';
    return 0;
  }
  return lviDefaultDecode(line, out, size, seed, userData);
}

// A load that stops before the end of its input (its decoder gives up on a line, or reading
// the file fails) keeps what it read, and notes the rest as dropped where it stopped: a save
// in file mode refuses to drop it with 22, and LVI_SAVE_DROP_UNREAD lets it through. A stop
// that leaves nothing but line ends unread loses nothing.
TEST_F(DatafileOps, LoadThatStopsEarlyKeepsTheRestFromASave) {
  constexpr uint64_t kSeed = 77;
  const std::vector<std::string> head = {
      "[S-y-S-t-E-m 1]", "FILENAME = cut.dat", "NUMSECTION = 3", "", "[A 1]", "k = v"};
  const std::vector<std::string> tail = {"[B 1]", "m = n", "[C 1]", "o = p"};
  const std::string encodedHead = encodedLines(head, kSeed);
  const std::string encodedTail = encodedLines(tail, kSeed);
  std::vector<std::string> filler;
  for (int i = 0; i < 20000; ++i) {
    filler.push_back("filler" + std::to_string(i) + " = a line of a large file");
  }
  const std::string encodedFiller = encodedLines(filler, kSeed);
  // Lines 1 to 5, without the blank line that stopAtEmptyLine gives up on.
  const std::string unspaced = encodedLines(
      {"[S-y-S-t-E-m 1]", "FILENAME = cut.dat", "NUMSECTION = 1", "[A 1]", "k = v"}, kSeed);
  struct Case {
    const char *name;
    lviDecodeRtn decode;
    std::string text;
    int64_t failAt; // where reading fails; -1: never
    uint32_t dropped;
    uint32_t firstLine; // 0: somewhere after line 7
  };
  const Case cases[] = {
      {"the decoder gives up in the middle", stopAtMarker, encodedHead + "STOP\n" + encodedTail, -1,
       1, 7},
      {"the decoder gives up on the last line", stopAtMarker, encodedHead + "STOP", -1, 1, 7},
      {"the decoder gives up on a line end, sections behind it", stopAtEmptyLine,
       unspaced + "\n" + encodedTail, -1, 1, 6},
      {"the decoder gives up on a line end, line ends behind it", stopAtEmptyLine,
       unspaced + "\n\n\n", -1, 0, 0},
      {"reading fails inside a line", stopAtMarker, encodedHead + encodedTail,
       static_cast<int64_t>(encodedHead.size() + 3), 1, 7},
      {"reading fails at the start of a line", stopAtMarker, encodedHead + encodedTail,
       static_cast<int64_t>(encodedHead.size()), 1, 7},
      {"reading fails in the middle of a large file", stopAtMarker,
       encodedHead + encodedFiller + encodedTail, static_cast<int64_t>(encodedHead.size() + 300000),
       1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("cut.dat");
    writeFile(path, c.text);
    int32_t lib = -1;
    ASSERT_EQ(LVI_OK,
              lviInitLib(&lib, kSeed, LVI_IO_FILE, lviDefaultEncode, c.decode, nullptr, nullptr));
    lviFile *file = nullptr;
    kvxrt::datafile::readFailAt = c.failAt;
    const int32_t opened =
        lviOpenFile(lib, path.c_str(), LVI_MODE_UPDATE, &file, LVI_OPEN_DECODE, nullptr);
    kvxrt::datafile::readFailAt = -1;
    ASSERT_EQ(LVI_OK, opened);
    lviLoadFindings found{};
    ASSERT_EQ(LVI_OK, lviGetLoadFindings(file, &found));
    EXPECT_EQ(c.dropped, found.droppedLines);
    lviSectionInfo info{};
    EXPECT_EQ(LVI_OK, lviGetSection(file, "A", "1", &info));
    if (c.dropped == 0) {
      EXPECT_EQ(LVI_OK, lviCloseFile(&file, LVI_SAVE_ENCODE | LVI_SAVE_CSUM, nullptr));
      EXPECT_EQ(LVI_OK, lviFreeLib(&lib));
      continue;
    }
    EXPECT_EQ(LVI_DROP_UNREAD_REST, found.firstDropReason);
    if (c.firstLine != 0) {
      EXPECT_EQ(c.firstLine, found.firstDroppedLine);
      EXPECT_EQ(c.firstLine - 1, found.lastLine);
    } else {
      EXPECT_GT(found.firstDroppedLine, 7u);
      EXPECT_EQ(found.firstDroppedLine - 1, found.lastLine);
    }
    EXPECT_EQ(LVI_ERR_NOT_FOUND, lviGetSection(file, "C", "1", &info));
    char message[VMSG_BUF_SIZE] = {};
    ASSERT_EQ(LVI_OK, lviGetMessage(&lib, message, sizeof message)); // the missing section's
    EXPECT_EQ(LVI_ERR_UNREAD_LINES, lviSaveFile(&file, LVI_SAVE_ENCODE | LVI_SAVE_CSUM, nullptr));
    EXPECT_EQ(LVI_ERR_UNREAD_LINES, lviCloseFile(&file, LVI_SAVE_ENCODE, nullptr));
    EXPECT_EQ(c.text, readFile(path));
    EXPECT_EQ(LVI_OK, lviGetMessage(&lib, message, sizeof message));
    EXPECT_NE(nullptr,
              std::strstr(message, ("the first at line " + std::to_string(found.firstDroppedLine) +
                                    " (the load stopped there")
                                       .c_str()))
        << message;
    // Accepting the loss writes what was read.
    EXPECT_EQ(LVI_OK, lviCloseFile(&file, LVI_SAVE_ENCODE | LVI_SAVE_DROP_UNREAD, nullptr));
    EXPECT_EQ(LVI_OK, lviFreeLib(&lib));
  }
}

// What a load that keeps every line finds wrong: a last line without LF, a NUMSECTION that
// disagrees, a section without the sum line its file's other sections have. The load and the
// save go on as before; only the caller who asks learns of it.
TEST_F(DatafileOps, LoadFindsSignsOfDamage) {
  const std::string sample = readFile(KVXRT_TEST_DATA_DIR "/../../examples/sample.dat");
  ASSERT_GT(sample.size(), 150u);
  const std::string system = "[S-y-S-t-E-m 1]\nFILENAME = x\nNUMSECTION = 2\n";
  struct Case {
    const char *name;
    std::string text;
    uint32_t damage;
    int64_t stated;
    uint32_t unsummedLine;
  };
  const Case cases[] = {
      {"the sample as shipped", sample, 0, 2, 0},
      {"the sample cut after 150 bytes", sample.substr(0, 150),
       LVI_DAMAGE_NO_FINAL_LF | LVI_DAMAGE_MISSING_SUM, 2, 11},
      {"an empty file", "", 0, -1, 0},
      {"no system section, no sums", "[A 1]\nk = v\n[B 1]\nm = n\n", 0, -1, 0},
      {"sums everywhere, one of an empty section",
       system + "[A 1]\nk = v\nCSUM = 5\n[B 1]\nCSUM = 0\n", 0, 2, 0},
      {"last line without LF", system + "[A 1]\nk = v\n[B 1]\nm = n", LVI_DAMAGE_NO_FINAL_LF, 2, 0},
      {"one section fewer than stated", system + "[A 1]\nk = v\n", LVI_DAMAGE_SECTION_COUNT, 2, 0},
      {"a count that is not a number", "[S-y-S-t-E-m 1]\nNUMSECTION = two\n[A 1]\n[B 1]\n",
       LVI_DAMAGE_SECTION_COUNT, -1, 0},
      {"a section without its sum line", system + "[A 1]\nk = v\nCSUM = 5\n[B 1]\nm = n\n",
       LVI_DAMAGE_MISSING_SUM, 2, 7},
      // NUL bytes with no text after them (as a crash may leave at a file's end) lose nothing.
      {"NULs ending a line", system + "[A 1]\nk = v" + std::string(3, '\0') + "\n[B 1]\n", 0, 2, 0},
      {"NULs and empty lines ending the file",
       system + "[A 1]\nk = v\n[B 1]\n" + std::string(70000, '\0') + "\n\n" + std::string(9, '\0'),
       LVI_DAMAGE_NO_FINAL_LF, 2, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("damaged.dat");
    lviLoadFindings found{};
    lviFile *file = openText(path, c.text, &found);
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(c.damage, found.damage);
    EXPECT_EQ(c.stated, found.statedSections);
    EXPECT_EQ(c.unsummedLine, found.unsummedLine);
    EXPECT_EQ(0u, found.droppedLines);
    // A save is not refused for damage: callers that do not ask see no change.
    EXPECT_EQ(LVI_OK, lviCloseFile(&file, LVI_SAVE_CSUM, nullptr));
    lviFile *reread = open(path, LVI_MODE_READ);
    ASSERT_NE(nullptr, reread);
    ASSERT_EQ(LVI_OK, lviGetLoadFindings(reread, &found));
    EXPECT_EQ(0u, found.damage) << "the store's own file shows no damage";
    EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&reread));
  }
  lviLoadFindings found{};
  EXPECT_EQ(LVI_ERR_PARAM, lviGetLoadFindings(nullptr, &found));
}

} // namespace
} // namespace datafiletest
