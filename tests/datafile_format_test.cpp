// SPDX-License-Identifier: MIT
// Data-file records, library handles and messages, the integrity checksum, the reader and the
// writer, exercised below the file operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "datafile/checksum.h"
#include "datafile/internal.h"
#include "kvxrt/base/lock.h"
#include "kvxrt/datafile.h"
#include "kvxrt/testing.h"
#include "support/key_view.h"
#include "support/lines.h"
#include "support/messages.h"

namespace {

// ---- An independent checksum, written from the description of the sum -----------------

// The weights, one per counted character, cycling every 200.
constexpr std::array<uint32_t, 200> kWeights = {
    1373, 101,  103,  1327, 1321, 113,  127,  1303, 1301, 139,  1289, 1283, 163,  167,  1259, 1249,
    181,  191,  1229, 1223, 199,  211,  1201, 1193, 229,  233,  1171, 1163, 251,  257,  1129, 1123,
    271,  277,  1103, 1097, 293,  307,  1087, 1069, 317,  331,  1051, 1049, 349,  353,  1031, 1021,
    373,  379,  1009, 997,  397,  401,  977,  971,  421,  431,  947,  941,  443,  449,  919,  911,
    463,  467,  883,  881,  491,  499,  859,  857,  521,  523,  829,  827,  557,  563,  811,  809,
    577,  587,  773,  769,  601,  607,  751,  743,  619,  631,  727,  719,  647,  653,  691,  683,
    673,  677,  661,  659,  701,  709,  643,  641,  733,  739,  617,  613,  757,  761,  599,  593,
    787,  797,  571,  569,  821,  823,  547,  541,  839,  853,  509,  503,  863,  877,  487,  479,
    887,  907,  461,  457,  929,  937,  439,  433,  953,  967,  419,  409,  983,  991,  389,  383,
    1013, 1019, 367,  359,  1033, 1039, 347,  337,  1061, 1063, 313,  311,  1091, 1093, 283,  281,
    1109, 1117, 269,  263,  1151, 1153, 241,  239,  1181, 1187, 227,  223,  1213, 1217, 197,  193,
    1231, 1237, 179,  173,  1277, 1279, 157,  151,  1291, 1297, 137,  131,  1307, 1319, 109,  107,
    1361, 1367, 97,   1381, 149,  1399, 1409, 1423};

// 64-bit arithmetic reduced modulo 2^32 by hand; the scramble works on the field of the low
// w bits (w = bit length of the total, at least 2): it rotates the field left by one while
// the field's top bit is set and shifts it left while that bit is clear.
uint32_t referenceSum(const std::string &text, uint64_t seed) {
  const uint64_t mask = 0xffffffffull;
  const uint64_t off = (seed & mask) % 99;
  uint64_t total = 0;
  uint64_t mult = 1;
  uint64_t counted = 0;
  for (unsigned char c : text) {
    if (c == ' ') {
      continue;
    }
    const uint64_t v = (c > 32 && c < 127) ? c - 32u : c;
    total = (total + kWeights[counted % 200] * v + (mask + 1) - off) & mask;
    ++counted;
    const uint64_t inCycle = (counted - 1) % 200 + 1;
    if (inCycle % 14 != 0) {
      continue;
    }
    uint64_t width = 0;
    while (width < 32 && (total >> width) != 0) {
      ++width;
    }
    if (width < 2) {
      width = 2;
    }
    const uint64_t field = (1ull << width) - 1;
    mult = ((off * mult) & mask) % 13 + 1;
    for (uint64_t i = 0; i < mult; ++i) {
      const uint64_t top = (total >> (width - 1)) & 1u;
      total = ((total << 1) | top) & field & mask;
    }
  }
  return static_cast<uint32_t>(total);
}

std::string repeatText(const std::string &piece, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += piece;
  }
  return out;
}

TEST(DatafileChecksum, HandTracedValues) {
  // Hand-followed: "a" is v 65 at weight 1373; "ab" with seed 5 (off 5) adds 66 * 101 - 5;
  // fourteen "a" sum to 65 * 10110 = 657150 (20 bits), and the scramble with off 0 runs
  // once: rotate the 20-bit field -> 265725. With seed 1 each character also loses 1
  // (657136), mult becomes 2: one rotation (265697) and one shift (531394).
  struct Case {
    const char *name;
    std::string text;
    uint64_t seed;
    uint32_t expected;
  };
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"one character", "a", 0, 89245},
      {"two characters seed 5", "ab", 5, 95901},
      {"blanks skipped", " a  b ", 5, 95901},
      {"seed 99 is off 0", "a", 99, 89245},
      {"seed 104 is off 5", "ab", 104, 95901},
      {"seed above 2^32 uses low bits", "ab", (1ull << 32) + 5, 95901},
      {"byte 1", "\x01", 0, 1373},
      {"byte 127", "\x7f", 0, 127u * 1373u},
      {"byte 255", "\xff", 0, 255u * 1373u},
      {"byte 1 with off 3", "\x01", 3, 1370},
      {"fourteen characters, one rotation", std::string(14, 'a'), 0, 265725},
      {"fourteen characters, rotation and shift", std::string(14, 'a'), 1, 531394},
      {"key text a=1", "a=1", 0, 93925},
      {"key text b=2", "b=2", 0, 95401},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, lviStringSum(c.text.c_str(), c.seed));
    EXPECT_EQ(c.expected, referenceSum(c.text, c.seed)); // the reference agrees by hand
  }
  EXPECT_EQ(0u, lviStringSum(nullptr, 0));
}

TEST(DatafileChecksum, AgreesWithReference) {
  std::string controlAndHigh;
  for (int c = 1; c < 32; ++c) {
    controlAndHigh += static_cast<char>(c);
  }
  for (int c = 127; c < 256; ++c) {
    controlAndHigh += static_cast<char>(c);
  }
  std::string printable;
  for (int c = 33; c < 127; ++c) {
    printable += static_cast<char>(c);
  }
  const std::vector<std::pair<const char *, std::string>> texts = {
      {"13 counted", "abcdefghijklm"},
      {"14 counted", "abcdefghijklmn"},
      {"14 counted with blanks", "a b c d e f g h i j k l m n"},
      {"15 counted", "abcdefghijklmno"},
      {"27 counted", std::string(27, 'Q')},
      {"28 counted", std::string(28, 'Q')},
      {"199 counted", std::string(199, '~')},
      {"200 counted", std::string(200, '~')},
      {"201 counted", std::string(201, '~')},
      {"214 counted (scramble in second cycle)", std::string(214, '!')},
      {"450 counted", repeatText("Key=Value/", 45)},
      {"control and high bytes", controlAndHigh},
      {"all printable", printable},
      {"long value", repeatText("\xff", 2500)},
  };
  const uint64_t seeds[] = {
      0, 1, 12, 98, 99, 100, 12345, 0xffffffffull, (1ull << 32) + 7, 0xfedcba9876543210ull};
  for (const auto &[name, text] : texts) {
    for (uint64_t seed : seeds) {
      SCOPED_TRACE(std::string(name) + " seed " + std::to_string(seed));
      EXPECT_EQ(referenceSum(text, seed), lviStringSum(text.c_str(), seed));
    }
  }
}

TEST(DatafileChecksum, RandomTextsAndKeysAgreeWithReference) {
  // Random bytes with many blanks, so that blanks fall on every position of the runs between
  // scrambles; key sums are taken over name, "=" and value fed one after the other.
  const uint32_t seedOfRun = 20240611;
  std::mt19937 random(seedOfRun);
  auto text = [&](size_t maxLength) {
    std::string out(random() % (maxLength + 1), ' ');
    for (char &c : out) {
      const uint32_t pick = random() % 4;
      c = pick == 0 ? ' ' : static_cast<char>(1 + random() % 255);
    }
    return out;
  };
  for (int round = 0; round < 500; ++round) {
    SCOPED_TRACE("random seed " + std::to_string(seedOfRun) + " round " + std::to_string(round));
    const uint64_t seed = (static_cast<uint64_t>(random()) << 32) | random();
    const std::string t = text(700);
    ASSERT_EQ(referenceSum(t, seed), lviStringSum(t.c_str(), seed));

    std::string name = text(LVI_MAX_KEY_NAME);
    std::string value = text(600);
    lviKey *key = lviKeyNew(name.c_str(), name.size(), value.c_str(), value.size());
    ASSERT_NE(nullptr, key);
    uint32_t sum = 0;
    EXPECT_EQ(LVI_OK, lviKeySum(nullptr, key, seed, &sum));
    lviKeyFree(key);
    ASSERT_EQ(referenceSum(name + "=" + value, seed), sum);
  }
}

TEST(DatafileChecksum, KeyTextsOfEveryLengthAgreeWithReference) {
  // The load sums a key's text in runs of the weights: texts within the first cycle of 200
  // weights take a path of their own, longer ones the general one; every length up to past
  // the second cycle, so that a text ends at every place of a run and of a cycle.
  std::string text;
  for (size_t i = 0; text.size() < 460; ++i) {
    text.push_back(static_cast<char>(33 + (i * 37) % 94)); // printable and not blank
  }
  for (const uint64_t seed : {uint64_t{0}, uint64_t{7}, uint64_t{0x5eed5eed5eedull}}) {
    const kvxrt::datafile::KeySum sums(seed);
    for (size_t length = 0; length + 16 <= text.size(); ++length) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(length) + " bytes");
      ASSERT_EQ(referenceSum(text.substr(0, length), seed),
                sums.plainText(reinterpret_cast<const unsigned char *>(text.data()), length));
    }
  }
}

// ---- Helpers ---------------------------------------------------------------------------

using testsupport::MemIo;
using testsupport::memReadLine;
using testsupport::memWriteLine;

// A library handle released at the end of the test.
class Lib {
public:
  Lib(int32_t ioMode, uint64_t seed, lviEncodeRtn encode = nullptr,
      lviDecodeRtn decode = lviDefaultDecode) {
    EXPECT_EQ(LVI_OK, lviInitLib(&id_, seed, ioMode, encode, decode, memReadLine, memWriteLine));
  }
  ~Lib() { lviFreeLib(&id_); }
  Lib(const Lib &) = delete;
  Lib &operator=(const Lib &) = delete;

  int32_t id() const { return id_; }
  vmsgContext *ctx() const { return lviSlot(id_)->msgContext; }
  std::vector<std::string> messages() const { return testsupport::storedMessages(*ctx()); }

private:
  int32_t id_ = -1;
};

// A model loaded below lviOpenFile: from memory through the caller's routines, or from a
// stream through the store's own.
class Model {
public:
  explicit Model(const Lib &lib, uint32_t openFlags = 0, const char *name = "mem.txt") : lib_(lib) {
    EXPECT_EQ(LVI_OK,
              lviFileNew(lib.ctx(), lib.id(), name, LVI_MODE_UPDATE, openFlags, &io_, &file_));
  }
  ~Model() {
    if (file_ != nullptr) {
      lviFreeModel(lib_.ctx(), file_);
    }
  }
  Model(const Model &) = delete;
  Model &operator=(const Model &) = delete;

  int32_t loadText(const std::string &text) {
    io_.in = text;
    io_.pos = 0;
    return lviLoad(lib_.ctx(), file_);
  }

  int32_t loadStream(FILE *stream) {
    file_->stream = stream;
    const int32_t status = lviLoad(lib_.ctx(), file_);
    file_->stream = nullptr;
    return status;
  }

  int32_t loadFixture(const char *name) {
    const std::string path = std::string(KVXRT_TEST_DATA_DIR) + "/datafile/" + name;
    FILE *stream = std::fopen(path.c_str(), "r");
    EXPECT_NE(nullptr, stream) << path;
    if (stream == nullptr) {
      return -1;
    }
    const int32_t status = loadStream(stream);
    std::fclose(stream);
    return status;
  }

  // Writes through the handle's routines; a file-mode handle writes to a temporary stream.
  int32_t write(uint32_t saveFlags, std::string *text, void *userData = nullptr) {
    io_.out.clear();
    file_->userData = userData != nullptr ? userData : &io_;
    if (lviSlot(lib_.id())->ioMode == LVI_IO_CALLER) {
      const int32_t status = lviWrite(lib_.ctx(), file_, saveFlags);
      *text = io_.out;
      file_->userData = &io_;
      return status;
    }
    FILE *stream = std::tmpfile();
    file_->stream = stream;
    const int32_t status = lviWrite(lib_.ctx(), file_, saveFlags);
    file_->stream = nullptr;
    file_->userData = &io_;
    std::rewind(stream);
    text->clear();
    int c = 0;
    while ((c = std::fgetc(stream)) != EOF) {
      text->push_back(static_cast<char>(c));
    }
    std::fclose(stream);
    return status;
  }

  lviFile *file() const { return file_; }

private:
  const Lib &lib_;
  MemIo io_;
  lviFile *file_ = nullptr;
};

using testsupport::KeyView;

struct SectionView {
  std::string name;
  std::string version;
  std::vector<KeyView> keys;
  uint32_t sum = 0;
  uint32_t storedSum = 0;
  uint32_t sumMismatch = 0;
  uint32_t numKeys = 0;
};

std::vector<SectionView> view(const lviFile *file) {
  std::vector<SectionView> out;
  for (const vlistNode *node = file->sections->head; node != nullptr; node = node->next) {
    const auto *section = static_cast<const lviSection *>(node->elt);
    SectionView s{section->name,        section->version, {}, section->sum, section->storedSum,
                  section->sumMismatch, section->numKeys};
    for (const vlistNode *k = section->keys->head; k != nullptr; k = k->next) {
      const auto *key = static_cast<const lviKey *>(k->elt);
      s.keys.push_back({key->name(), key->value});
    }
    EXPECT_EQ(section->keys->numElt, section->numKeys) << section->name;
    out.push_back(s);
  }
  return out;
}

uint32_t keysSum(const std::vector<KeyView> &keys, uint64_t seed) {
  uint32_t total = 0;
  for (const KeyView &k : keys) {
    total += referenceSum(k.name + "=" + k.value, seed);
  }
  return total;
}

const char *const kSystemLines = "[S-y-S-t-E-m 1]\nFILENAME = mem.txt\nNUMSECTION = 1\n";

// ---- Library handles and messages ------------------------------------------------------

TEST(DatafileLib, HundredSlotsThenNoHandle) {
  std::array<int32_t, LVI_MAX_LIBS> slots{};
  for (int32_t i = 0; i < LVI_MAX_LIBS; ++i) {
    ASSERT_EQ(LVI_OK, lviInitLib(&slots[i], 7, LVI_IO_FILE, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(i, slots[i]);
  }
  int32_t extra = 5;
  EXPECT_EQ(LVI_ERR_NO_HANDLE,
            lviInitLib(&extra, 7, LVI_IO_FILE, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(-1, extra);

  ASSERT_EQ(LVI_OK, lviFreeLib(&slots[42]));
  EXPECT_EQ(nullptr, lviSlot(42));
  ASSERT_EQ(LVI_OK, lviInitLib(&extra, 7, LVI_IO_FILE, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(42, extra);
  EXPECT_EQ(LVI_OK, lviFreeLib(&extra));
  EXPECT_EQ(LVI_OK, lviFreeLib(&extra)) << "a free slot is released again without complaint";
  for (int32_t i = 0; i < LVI_MAX_LIBS; ++i) {
    EXPECT_EQ(LVI_OK, lviFreeLib(&slots[i]));
  }
}

TEST(DatafileLib, InitArguments) {
  struct Case {
    const char *name;
    int32_t ioMode;
    lviReadLineRtn read;
    lviWriteLineRtn write;
    int32_t expected;
  };
  const Case cases[] = {
      {"caller I/O without read routine", LVI_IO_CALLER, nullptr, memWriteLine, LVI_ERR_PARAM},
      {"caller I/O without write routine", LVI_IO_CALLER, memReadLine, nullptr, LVI_ERR_PARAM},
      {"unknown I/O mode", 2, memReadLine, memWriteLine, LVI_ERR_PARAM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int32_t lib = 3;
    EXPECT_EQ(c.expected, lviInitLib(&lib, 1, c.ioMode, nullptr, nullptr, c.read, c.write));
    EXPECT_EQ(-1, lib);
    EXPECT_EQ(nullptr, lviSlot(0)) << "no slot taken";
  }
  EXPECT_EQ(LVI_ERR_PARAM, lviInitLib(nullptr, 1, LVI_IO_FILE, nullptr, nullptr, nullptr, nullptr));

  int32_t lib = -1;
  ptmAllocFailAfter(0, 1);
  EXPECT_EQ(LVI_ERR_NO_MEMORY,
            lviInitLib(&lib, 1, LVI_IO_FILE, nullptr, nullptr, nullptr, nullptr));
  ptmAllocFailClear();
  EXPECT_EQ(-1, lib);
  EXPECT_EQ(nullptr, lviSlot(0));
}

TEST(DatafileLib, SlotFields) {
  int32_t caller = -1;
  int32_t file = -1;
  int32_t seeded = -1;
  ASSERT_EQ(LVI_OK, lviInitLib(&caller, 11, LVI_IO_CALLER, lviTestFailingEncode, nullptr,
                               memReadLine, memWriteLine));
  ASSERT_EQ(LVI_OK,
            lviInitLib(&file, 11, LVI_IO_FILE, nullptr, nullptr, memReadLine, memWriteLine));
  ASSERT_EQ(LVI_OK,
            lviInitLib(&seeded, 11, LVI_IO_FILE, nullptr, lviDefaultDecode, nullptr, nullptr));

  const lviLib *c = lviSlot(caller);
  EXPECT_EQ(caller, c->index);
  EXPECT_EQ(memReadLine, c->rtnReadLine);
  EXPECT_EQ(memWriteLine, c->rtnWriteLine);
  EXPECT_EQ(lviTestFailingEncode, c->rtnEncode);
  EXPECT_EQ(lviDefaultDecode, c->rtnDecode);
  EXPECT_EQ(lviDefaultSeed, c->seed) << "an encode routine alone does not bring its seed";

  const lviLib *f = lviSlot(file);
  EXPECT_EQ(lviStdReadLine, f->rtnReadLine) << "file mode ignores the caller's routines";
  EXPECT_EQ(lviStdWriteLine, f->rtnWriteLine);
  EXPECT_EQ(lviDefaultEncode, f->rtnEncode);
  EXPECT_EQ(11u, lviSlot(seeded)->seed);

  for (int32_t *lib : {&caller, &file, &seeded}) {
    lviFreeLib(lib);
  }
  EXPECT_EQ(nullptr, lviSlot(caller));
}

TEST(DatafileLib, BadSlotArguments) {
  int32_t outside = 100;
  int32_t negative = -1;
  int32_t freeSlot = 17;
  char buffer[64];
  int32_t value = 0;
  for (int32_t *lib : {&outside, &negative}) {
    EXPECT_EQ(LVI_ERR_BAD_LIB, lviFreeLib(lib));
  }
  for (int32_t *lib : {&outside, &negative, &freeSlot}) {
    SCOPED_TRACE(*lib);
    EXPECT_EQ(LVI_ERR_BAD_LIB, lviPrintMessages(lib, stderr));
    std::strcpy(buffer, "stale");
    EXPECT_EQ(LVI_ERR_BAD_LIB, lviGetMessage(lib, buffer, sizeof buffer));
    EXPECT_STREQ("", buffer) << "the buffer is emptied before the slot is checked";
    EXPECT_EQ(LVI_ERR_BAD_LIB, lviGetMessageLength(lib, 0, &value));
    EXPECT_EQ(LVI_ERR_BAD_LIB, lviGetNumMessages(lib, &value));
  }
  EXPECT_EQ(LVI_ERR_PARAM, lviFreeLib(nullptr));
  EXPECT_EQ(LVI_ERR_PARAM, lviPrintMessages(nullptr, stderr));
  std::strcpy(buffer, "stale");
  EXPECT_EQ(LVI_ERR_PARAM, lviGetMessage(nullptr, buffer, sizeof buffer));
  EXPECT_STREQ("", buffer);
  EXPECT_EQ(LVI_ERR_PARAM, lviGetMessageLength(nullptr, 0, &value));
  EXPECT_EQ(LVI_ERR_PARAM, lviGetNumMessages(nullptr, &value));
}

TEST(DatafileLib, MessageAccess) {
  Lib lib(LVI_IO_FILE, 0);
  int32_t id = lib.id();
  char buffer[128];
  int32_t count = -1;

  EXPECT_EQ(LVI_ERR_PARAM, lviGetMessage(&id, nullptr, 10));
  EXPECT_EQ(LVI_ERR_PARAM, lviGetMessage(&id, buffer, 0));
  lviReport(lib.ctx(), LVI_ERR_NOT_FOUND);
  ASSERT_EQ(LVI_OK, lviGetNumMessages(&id, &count));
  EXPECT_EQ(2, count) << "size 0 is reported, a null buffer is not";

  int32_t length = -1;
  EXPECT_EQ(LVI_OK, lviGetMessageLength(&id, 1, &length));
  const std::string six = "Error   (LVI0006): Error : No matching section found";
  EXPECT_EQ(static_cast<int32_t>(six.size() + 1), length);
  EXPECT_EQ(-2, lviGetMessageLength(&id, 2, &length));
  EXPECT_EQ(0, length);

  ASSERT_EQ(LVI_OK, lviGetMessage(&id, buffer, sizeof buffer));
  EXPECT_STREQ("Error   (LVI0011): Error : Check the calling parameters", buffer);
  ASSERT_EQ(LVI_OK, lviGetNumMessages(&id, &count));
  EXPECT_EQ(1, count);

  ASSERT_EQ(LVI_OK, lviGetMessage(&id, buffer, 8));
  EXPECT_STREQ("Error  ", buffer) << "cut at size - 1";
  EXPECT_EQ(-2, lviGetMessage(&id, buffer, sizeof buffer));
  EXPECT_STREQ("", buffer);

  lviReport(lib.ctx(), LVI_ERR_TAMPERED);
  lviReport(lib.ctx(), 77); // a codec status beyond the catalogue
  FILE *stream = std::tmpfile();
  ASSERT_EQ(LVI_OK, lviPrintMessages(&id, stream));
  std::rewind(stream);
  std::string printed;
  for (int c = 0; (c = std::fgetc(stream)) != EOF;) {
    printed.push_back(static_cast<char>(c));
  }
  std::fclose(stream);
  EXPECT_EQ("Error   (LVI0008): Error : File is found to be tampered\n"
            "Error   (LVI0077): Error encountered.\n",
            printed);
  ASSERT_EQ(LVI_OK, lviGetNumMessages(&id, &count));
  EXPECT_EQ(0, count);
}

TEST(DatafileLib, CatalogueTexts) {
  EXPECT_STREQ("LVI", lviErrorTable[0]);
  EXPECT_STREQ("22", lviErrorTable[1]);
  EXPECT_STREQ("Error : The given file does not exist", lviErrorTable[2]);
  EXPECT_STREQ("Error : The user is not authorized to perform specified operation",
               lviErrorTable[3]);
  EXPECT_STREQ("Error : No more Handle available", lviErrorTable[13]);
  EXPECT_STREQ("Error : Invalid Key-Value passed by the user", lviErrorTable[21]);
  EXPECT_STREQ("Error : The file holds lines the store cannot read; saving would drop them",
               lviErrorTable[22]);
  EXPECT_STREQ("", lviErrorTable[23]);
  for (int i = 2; i <= 22; ++i) {
    EXPECT_EQ(0, std::strncmp(lviErrorTable[i], "Error : ", 8)) << i;
  }
}

// Whether a catalogue text holds a printf conversion ("%%" is none), which a report without
// arguments would expand from whatever the call left behind.
bool holdsConversion(const char *text) {
  for (const char *p = text; (p = std::strchr(p, '%')) != nullptr; p += 2) {
    if (p[1] != '%') {
      return true;
    }
  }
  return false;
}

// A client reports a status it was given as the catalogue's message, without arguments: every
// number that selects a text of the store's catalogue (a store status), and every message of
// the utilities' catalogue that the library adds without arguments, gives its text whole. The
// utilities' other messages carry the path or cause they name and are added with them.
TEST(DatafileLib, EveryStatusReportsWithoutArguments) {
  struct Case {
    const char *catalogue;
    const char *const *table;
    int number;
  };
  std::vector<Case> cases;
  for (int number = 0; number < 300; ++number) {
    cases.push_back({"lviErrorTable", lviErrorTable, number});
  }
  // The list's out-of-memory message and its warnings of a routine that failed to destroy.
  for (int number : {121, 191, 192}) {
    cases.push_back({"vmsgUtilTable", vmsgUtilTable, number});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.catalogue) + " " + std::to_string(c.number));
    const int index = c.number % 100;
    const bool hasText = index >= 2 && index <= std::atoi(c.table[1]) && c.table[index] != nullptr;
    const std::string text = hasText ? c.table[index] : "Error encountered.";
    EXPECT_FALSE(holdsConversion(text.c_str())) << text;
    vmsgContext ctx{};
    vmsgAdd(&ctx, c.table, c.number, VMSG_ERROR);
    ASSERT_EQ(1, ctx.count);
    char prefix[VMSG_BUF_SIZE];
    vmsgMakePrefix(c.table, c.number, VMSG_ERROR, prefix, static_cast<int>(sizeof prefix));
    EXPECT_EQ(std::string(prefix) + text, ctx.messages[0]);
    vmsgClear(&ctx);
  }
}

// The two getters of a number about the messages share their checks: a valid handle with a
// null output gives -2, and a filled output holds the number.
TEST(DatafileLib, MessageNumbersNeedAnOutput) {
  Lib lib(LVI_IO_FILE, 0);
  int32_t id = lib.id();
  lviReport(lib.ctx(), LVI_ERR_NOT_FOUND);
  EXPECT_EQ(-2, lviGetNumMessages(&id, nullptr));
  EXPECT_EQ(-2, lviGetMessageLength(&id, 0, nullptr));
  int32_t count = -1;
  int32_t length = -1;
  EXPECT_EQ(LVI_OK, lviGetNumMessages(&id, &count));
  EXPECT_EQ(1, count);
  EXPECT_EQ(LVI_OK, lviGetMessageLength(&id, 0, &length));
  EXPECT_EQ(
      static_cast<int32_t>(std::strlen("Error   (LVI0006): Error : No matching section found") + 1),
      length);
}

// ---- Default codec ---------------------------------------------------------------------

TEST(DatafileCodec, DefaultCodecReversesAndKeepsTheLine) {
  std::string everyByte;
  for (int c = 1; c < 256; ++c) {
    if (c != '\n') {
      everyByte += static_cast<char>(c);
    }
  }
  const std::vector<std::pair<const char *, std::string>> lines = {
      {"empty line", "\n"},
      {"key line", "Color = blue\n"},
      {"every byte but LF and NUL", everyByte + "\n"},
      {"longest written line", std::string(60, 'k') + " = " + std::string(2500, 'v') + "\n"},
      {"no final LF", "abc"},
  };
  for (const auto &[name, line] : lines) {
    for (uint64_t seed : {uint64_t{0}, uint64_t{1}, lviDefaultSeed, ~uint64_t{0}}) {
      SCOPED_TRACE(std::string(name) + " seed " + std::to_string(seed));
      char encoded[LVI_WRITE_BUF_SIZE];
      ASSERT_EQ(LVI_OK, lviDefaultEncode(line.c_str(), encoded, sizeof encoded, seed, nullptr));
      const std::string enc(encoded);
      ASSERT_EQ(line.size(), enc.size()) << "NUL inside the encoded line";
      EXPECT_EQ(line.back() == '\n' ? line.size() - 1 : std::string::npos, enc.find('\n'));
      char decoded[LVI_READ_BUF_SIZE] = {};
      lviDefaultDecode(encoded, decoded, sizeof decoded, seed, nullptr);
      EXPECT_EQ(line, std::string(decoded));
    }
  }
  char a[64];
  char b[64];
  ASSERT_EQ(LVI_OK, lviDefaultEncode("Color = blue\n", a, sizeof a, 1, nullptr));
  ASSERT_EQ(LVI_OK, lviDefaultEncode("Color = blue\n", b, sizeof b, 2, nullptr));
  EXPECT_STRNE(a, b) << "the encoding depends on the seed";
  EXPECT_STRNE("Color = blue\n", a);
  EXPECT_NE(LVI_OK, lviDefaultEncode("0123456789", a, 10, 1, nullptr)) << "does not fit";
}

// ---- Reader ----------------------------------------------------------------------------

// A text given to an operation, and what the operation makes of it.
struct Rewrite {
  const char *in;
  const char *out;
};

TEST(DatafileReader, NormalizeLine) {
  const Rewrite cases[] = {
      {"  key   =   a   b  ", "key = a b"},
      {"\t\vkey\t \t=\r\na\f", "key\t=\ra"},
      {"   ", "   "},
      {"", ""},
      {"a\x01 \x7f b", "a\x01 \x7f b"},
      {"\xe9t\xe9  \xff", "\xe9t\xe9 \xff"},
  };
  for (const Rewrite &c : cases) {
    SCOPED_TRACE(c.in);
    std::string line = c.in;
    lviNormalizeLine(line.data());
    EXPECT_STREQ(c.out, line.c_str());
  }
}

TEST(DatafileReader, HeaderAndKeyForms) {
  Lib lib(LVI_IO_FILE, 0);
  Model model(lib);
  ASSERT_EQ(LVI_OK, model.loadFixture("reader_forms.txt"));
  const auto sections = view(model.file());
  ASSERT_EQ(5u, sections.size());
  EXPECT_EQ(4u, model.file()->numSections);
  EXPECT_EQ("S-y-S-t-E-m", sections[0].name);
  EXPECT_EQ("1", sections[0].version);
  EXPECT_TRUE(sections[0].keys.empty());

  EXPECT_EQ("Name", sections[1].name);
  EXPECT_EQ("1.5", sections[1].version);
  const std::vector<KeyView> keys = {
      {"key", "a b"}, {"tabbed", "a\tb"}, {"other", "x"}, {"x", "y = z"}};
  EXPECT_EQ(keys, sections[1].keys);
  EXPECT_EQ(keysSum(keys, 0), sections[1].sum);
  EXPECT_EQ(0u, sections[1].storedSum);

  EXPECT_EQ("Name", sections[2].name);
  EXPECT_EQ("10", sections[2].version) << "whitespace inside a version is dropped";
  EXPECT_EQ("Empty", sections[3].name);
  EXPECT_EQ("", sections[3].version);
  EXPECT_EQ("key", sections[4].name) << "a key line holding [ and ] is a header";
  EXPECT_EQ("=a[b", sections[4].version);
  EXPECT_TRUE(lib.messages().empty());
}

TEST(DatafileReader, StructureCases) {
  Lib lib(LVI_IO_FILE, 0);
  Model model(lib);
  ASSERT_EQ(LVI_OK, model.loadFixture("structure.txt"));
  const auto sections = view(model.file());
  ASSERT_EQ(5u, sections.size());
  EXPECT_EQ(4u, model.file()->numSections);
  EXPECT_EQ("S-y-S-t-E-m", sections[0].name);
  EXPECT_TRUE(sections[0].keys.empty()) << "the key before the first header is ignored";

  // Duplicates stay in file order; the second system section drops its lines.
  EXPECT_EQ("Dup", sections[1].name);
  EXPECT_EQ((std::vector<KeyView>{{"k", "first"}, {"k", "second"}}), sections[1].keys);
  EXPECT_EQ("Dup", sections[2].name);
  EXPECT_EQ((std::vector<KeyView>{{"k", "third"}}), sections[2].keys);

  // The sum line is compared with the key before it; the sum covers both keys.
  EXPECT_EQ("Mid", sections[3].name);
  EXPECT_EQ(2u, sections[3].numKeys);
  EXPECT_EQ(93925u, sections[3].storedSum);
  EXPECT_EQ(0u, sections[3].sumMismatch);
  EXPECT_EQ(93925u + 95401u, sections[3].sum);

  // After a sum line, a line starting with L and a digit escapes the character checks.
  EXPECT_EQ("After", sections[4].name);
  const std::vector<KeyView> after = {{"a", "1"}, {"L1#note", "x?y"}};
  EXPECT_EQ(after, sections[4].keys);
  EXPECT_EQ(keysSum(after, 0), sections[4].sum);
  EXPECT_EQ(0u, sections[4].sumMismatch);
}

TEST(DatafileReader, HandEditedSumMismatch) {
  Lib lib(LVI_IO_FILE, 0);
  Model model(lib);
  ASSERT_EQ(LVI_OK, model.loadFixture("tampered.txt"));
  const auto sections = view(model.file());
  ASSERT_EQ(5u, sections.size());
  struct Expect {
    const char *name;
    uint32_t sum;
    uint32_t storedSum;
    uint32_t mismatch;
  };
  const Expect expected[] = {{"Clean", 93925, 0, 0},
                             {"Edited", 94028, 93925, 1},
                             {"Kept", 93925, 93925, 0},
                             {"Negative", 95401, 0xfffffffbu, 1}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(expected[i].name, sections[i + 1].name);
    EXPECT_EQ(expected[i].sum, sections[i + 1].sum);
    EXPECT_EQ(expected[i].storedSum, sections[i + 1].storedSum);
    EXPECT_EQ(expected[i].mismatch, sections[i + 1].sumMismatch);
  }
  EXPECT_TRUE(lib.messages().empty()) << "a mismatch is not reported";
}

TEST(DatafileReader, LinesAndTheirOutcome) {
  const std::string name71(71, 'n');
  const std::string version20(20, 'v');
  const std::string key60(60, 'k');
  const std::string value2500(2500, 'v');
  struct Case {
    const char *name;
    std::string body; // follows the system lines and "[S 1]"
    int32_t status;
  };
  const Case cases[] = {
      {"hash in value", "a = b#c\n", LVI_ERR_TAMPERED},
      {"less-than", "a = b<c\n", LVI_ERR_TAMPERED},
      {"greater-than", "a = b>c\n", LVI_ERR_TAMPERED},
      {"at sign", "a = b@c\n", LVI_ERR_TAMPERED},
      {"question mark", "a = b?c\n", LVI_ERR_TAMPERED},
      {"opening bracket only", "a = b[c\n", LVI_ERR_TAMPERED},
      {"text with hash but no equals", "just # text\n", LVI_ERR_TAMPERED},
      {"section name of 71", "[" + name71 + " 1]\n", LVI_OK},
      {"section name of 72", "[" + name71 + "n 1]\n", LVI_ERR_TAMPERED},
      {"version of 20", "[V " + version20 + "]\n", LVI_OK},
      {"version of 21", "[V " + version20 + "v]\n", LVI_ERR_TAMPERED},
      {"key name of 60", key60 + " = v\n", LVI_OK},
      {"key name of 61", key60 + "k = v\n", LVI_ERR_TAMPERED},
      {"value of 2500", "k = " + value2500 + "\n", LVI_OK},
      {"value of 2501", "k = " + value2500 + "v\n", LVI_ERR_TAMPERED},
      {"empty value", "k =\n", LVI_ERR_TAMPERED},
      {"value of equals signs only", "k = = =\n", LVI_ERR_TAMPERED},
      {"empty key name", "= v\n", LVI_ERR_TAMPERED},
      {"L-digit line without a sum line before", "L1 = x#y\n", LVI_ERR_TAMPERED},
      {"L-digit line after a sum line", "CSUM = 0\nL1 = x#y\n", LVI_OK},
      {"L-digit line after a sum line and a header", "CSUM = 0\n[T 1]\nL2 x#y\n", LVI_OK},
      {"L without digit after a sum line", "CSUM = 0\nLx = x#y\n", LVI_ERR_TAMPERED},
      {"sum line in a second system section", "[S-y-S-t-E-m 1]\nCSUM = 5\n", LVI_OK},
      {"empty header", "[]\n", 0},
      {"brackets reversed", "]x[\n", 0},
  };
  Lib lib(LVI_IO_CALLER, 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Model model(lib);
    vmsgClear(lib.ctx());
    EXPECT_EQ(c.status, model.loadText(std::string(kSystemLines) + "[S 1]\n" + c.body));
    if (c.status == LVI_ERR_TAMPERED) {
      EXPECT_EQ(std::vector<std::string>{"Error   (LVI0008): Error : File is found to be tampered"},
                lib.messages());
    } else {
      EXPECT_TRUE(lib.messages().empty());
    }
  }
  // A foreign key inside the first system section fails the load.
  for (const char *key : {"CSUM = 5\n", "OTHER = x\n"}) {
    SCOPED_TRACE(key);
    Model model(lib);
    EXPECT_EQ(LVI_ERR_TAMPERED, model.loadText(std::string("[S-y-S-t-E-m 1]\n") + key));
  }
}

// A failed load records the line it stopped at and what is wrong with it; a later load that
// succeeds clears the record.
TEST(DatafileReader, LoadFailureNamesLineAndReason) {
  const std::string name72(72, 'n');
  const std::string version21(21, 'v');
  const std::string key61(61, 'k');
  const std::string value2501(2501, 'v');
  struct Case {
    const char *name;
    std::string text;
    uint32_t line;
    int32_t reason;
    const char *detail;
  };
  // The system lines and "[S 1]" are lines 1 to 4.
  const std::string head = std::string(kSystemLines) + "[S 1]\n";
  const Case cases[] = {
      {"comment line", head + "a = 1\n# note\n", 6, LVI_LOAD_CHARACTER, "#"},
      {"question mark", head + "a = b?c\n", 5, LVI_LOAD_CHARACTER, "?"},
      {"opening bracket only", head + "a = 1\nb = 2\na = b[c\n", 7, LVI_LOAD_NO_CLOSE, ""},
      {"section name of 72", head + "[" + name72 + " 1]\n", 5, LVI_LOAD_SECTION_NAME, ""},
      {"version of 21", head + "[V " + version21 + "]\n", 5, LVI_LOAD_VERSION, ""},
      {"key name of 61", head + key61 + " = v\n", 5, LVI_LOAD_KEY_NAME, ""},
      {"value of 2501", head + "k = " + value2501 + "\n", 5, LVI_LOAD_VALUE, ""},
      {"empty value", head + "\nk =\n", 6, LVI_LOAD_EMPTY_VALUE, ""},
      {"empty key name", head + "= v\n", 5, LVI_LOAD_EMPTY_KEY_NAME, ""},
      {"L without digit after a sum line", head + "CSUM = 0\nLx = x#y\n", 6, LVI_LOAD_CHARACTER,
       "#"},
      {"L-digit line after a sum line, too long a name", head + "CSUM = 0\nL1" + key61 + " = x#y\n",
       6, LVI_LOAD_KEY_NAME, ""},
      {"foreign key in the system section", "[S-y-S-t-E-m 1]\nFILENAME = x\nOTHER = y\n", 3,
       LVI_LOAD_SYSTEM_KEY, "OTHER"},
      {"a load that succeeds", head + "k = v\n", 0, LVI_LOAD_NONE, ""},
  };
  Lib lib(LVI_IO_CALLER, 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Model model(lib);
    EXPECT_EQ(c.reason == LVI_LOAD_NONE ? 0 : 8, model.loadText(c.text));
    lviLoadFailure failure{};
    int32_t id = lib.id();
    ASSERT_EQ(LVI_OK, lviGetLoadFailure(&id, &failure));
    EXPECT_EQ(c.line, failure.line);
    EXPECT_EQ(c.reason, failure.reason);
    EXPECT_STREQ(c.detail, failure.detail);
  }
  lviLoadFailure failure{};
  int32_t bad = 99;
  EXPECT_EQ(LVI_ERR_BAD_LIB, lviGetLoadFailure(&bad, &failure));
  EXPECT_EQ(LVI_ERR_PARAM, lviGetLoadFailure(nullptr, &failure));
}

// A load that runs out of memory anywhere (a section or key record, the growth of the list of
// read sections, a section's key index, the index of sections built at the end) says so.
TEST(DatafileReader, LoadFailureNamesNoMemory) {
  std::string manySections = kSystemLines;
  for (int i = 0; i < 300; ++i) {
    manySections += "[S" + std::to_string(i) + " 1]\nk = v\n";
  }
  std::string manyKeys = std::string(kSystemLines) + "[S 1]\n";
  for (int i = 0; i < 40; ++i) {
    manyKeys += "k" + std::to_string(i) + " = v\n";
  }
  const std::pair<const char *, std::string> cases[] = {
      {"300 sections", manySections},
      {"a section of 40 keys", manyKeys},
      {"one section", std::string(kSystemLines) + "[S 1]\nk = v\n"},
  };
  Lib lib(LVI_IO_CALLER, 0);
  int32_t id = lib.id();
  for (const auto &[name, text] : cases) {
    SCOPED_TRACE(name);
    unsigned long requests = 0;
    {
      Model model(lib);
      const unsigned long before = ptmAllocCount();
      ASSERT_EQ(LVI_OK, model.loadText(text));
      requests = ptmAllocCount() - before;
    }
    for (unsigned long failing = 0; failing < requests; ++failing) {
      SCOPED_TRACE("request " + std::to_string(failing) + " of " + std::to_string(requests));
      Model model(lib);
      ptmAllocFailAfter(static_cast<long>(failing), 1);
      const int32_t status = model.loadText(text);
      ptmAllocFailClear();
      lviLoadFailure failure{};
      ASSERT_EQ(LVI_OK, lviGetLoadFailure(&id, &failure));
      EXPECT_EQ(status == 0 ? LVI_LOAD_NONE : LVI_LOAD_NO_MEMORY, failure.reason) << status;
      EXPECT_TRUE(status == 0 || status == LVI_ERR_NO_MEMORY) << status;
    }
  }
}

TEST(DatafileReader, ReadStopsAtFailedDecode) {
  // A line that the decoder turns into nothing ends the input: what was read stays.
  auto failOnMarker = [](const char *line, char *out, int32_t size, uint64_t seed,
                         void *) -> int32_t {
    if (std::strncmp(line, "STOP", 4) == 0) {
      return 0;
    }
    return lviDefaultDecode(line, out, size, seed, nullptr);
  };
  Lib lib(LVI_IO_CALLER, 5, nullptr, failOnMarker);
  std::string text;
  for (const char *line : {"[S-y-S-t-E-m 1]\n", "[A 1]\n", "k = v\n"}) {
    char enc[LVI_WRITE_BUF_SIZE];
    lviDefaultEncode(line, enc, sizeof enc, 5, nullptr);
    text += enc;
  }
  text += "STOP\n[B 1]\n";
  Model model(lib, LVI_OPEN_DECODE);
  ASSERT_EQ(LVI_OK, model.loadText(text));
  const auto sections = view(model.file());
  ASSERT_EQ(2u, sections.size());
  EXPECT_EQ("A", sections[1].name);
  EXPECT_EQ((std::vector<KeyView>{{"k", "v"}}), sections[1].keys);
}

// ---- Writer ----------------------------------------------------------------------------

TEST(DatafileWriter, SixLineExample) {
  Lib lib(LVI_IO_CALLER, 0);
  Model model(lib, 0, "data.txt");
  ASSERT_EQ(LVI_OK, model.loadText(std::string(kSystemLines) + "[Main 2]\nColor = blue\n"));
  std::string text;
  ASSERT_EQ(LVI_OK, model.write(0, &text));
  EXPECT_EQ("[S-y-S-t-E-m 1]\nFILENAME = data.txt\nNUMSECTION = 1\n\n[Main 2]\nColor = blue\n",
            text);
  ASSERT_EQ(LVI_OK, model.write(LVI_SAVE_CSUM, &text));
  EXPECT_EQ("[S-y-S-t-E-m 1]\nFILENAME = data.txt\nNUMSECTION = 1\n\n[Main 2]\nColor = blue\n"
            "CSUM = " +
                std::to_string(referenceSum("Color=blue", 0)) + "\n",
            text);
}

TEST(DatafileWriter, SumLinesFollowTheSaveFlags) {
  Lib lib(LVI_IO_FILE, 0);
  Model model(lib, 0, "tampered.txt");
  ASSERT_EQ(LVI_OK, model.loadFixture("tampered.txt"));
  struct Case {
    uint32_t flags;
    const char *sums; // CSUM values of Clean, Edited, Kept, Negative; empty: no sum lines
  };
  const Case cases[] = {
      {0, ""},
      {LVI_SAVE_FIX_CSUM, ""},
      {LVI_SAVE_CSUM, "93925 93925 93925 -5"},
      {LVI_SAVE_CSUM | LVI_SAVE_FIX_CSUM, "93925 94028 93925 95401"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    std::string text;
    ASSERT_EQ(LVI_OK, model.write(c.flags, &text));
    std::string expected = "[S-y-S-t-E-m 1]\nFILENAME = tampered.txt\nNUMSECTION = 4\n";
    const char *body[] = {"Clean 1]\na = 1\n", "Edited 1]\na = 2\n", "Kept 1]\na = 1\n",
                          "Negative 1]\nb = 2\n"};
    char sums[4][16] = {};
    if (*c.sums != '\0') {
      ASSERT_EQ(4, std::sscanf(c.sums, "%15s %15s %15s %15s", sums[0], sums[1], sums[2], sums[3]));
    }
    for (int i = 0; i < 4; ++i) {
      expected += std::string("\n[") + body[i];
      if (*c.sums != '\0') {
        expected += std::string("CSUM = ") + sums[i] + "\n";
      }
    }
    EXPECT_EQ(expected, text);
  }
  // The writer keeps what was read: the mismatch is found again by the next load.
  const auto sections = view(model.file());
  EXPECT_EQ(1u, sections[2].sumMismatch);
  EXPECT_EQ(93925u, sections[2].storedSum);
}

TEST(DatafileWriter, SpecialSections) {
  Lib lib(LVI_IO_CALLER, 0);
  Model model(lib, 0, "x");
  ASSERT_EQ(LVI_OK, model.loadText(std::string(kSystemLines) + "[Main ]\n[NoKeys 3]\n"));
  std::string text;
  ASSERT_EQ(LVI_OK, model.write(LVI_SAVE_CSUM, &text));
  EXPECT_EQ("[S-y-S-t-E-m 1]\nFILENAME = x\nNUMSECTION = 2\n\n[Main ]\nCSUM = 0\n\n[NoKeys 3]\n"
            "CSUM = 0\n",
            text);

  // Only the system lines: written back with the name under which it was opened now.
  Lib fileLib(LVI_IO_FILE, 0);
  Model systemOnly(fileLib, 0, "new-name.txt");
  ASSERT_EQ(LVI_OK, systemOnly.loadFixture("system_only.txt"));
  EXPECT_EQ(0u, systemOnly.file()->numSections);
  for (uint32_t flags : {0u, 2u, 6u}) {
    ASSERT_EQ(LVI_OK, systemOnly.write(flags, &text));
    EXPECT_EQ("[S-y-S-t-E-m 1]\nFILENAME = new-name.txt\nNUMSECTION = 0\n", text);
  }
}

TEST(DatafileWriter, FileNameLineStaysReadable) {
  // The FILENAME value is ignored when read, but the line itself must still be a key line:
  // the file's name, and how its FILENAME line writes it.
  const Rewrite cases[] = {
      {"plain.txt", "plain.txt"},
      {"mail@host#1?.txt", "mail_host_1_.txt"},
      {"<a>[b].txt", "_a__b].txt"},
      {"", "_"},
      {"  ", "_"},
      {"=", "_"},
      {" = =", "_"},
      {"=x", "=x"},
      {"with space.txt", "with space.txt"},
  };
  Lib lib(LVI_IO_CALLER, 0);
  for (const Rewrite &c : cases) {
    SCOPED_TRACE(c.in);
    Model model(lib, 0, c.in);
    ASSERT_EQ(LVI_OK, model.loadText(""));
    std::string text;
    ASSERT_EQ(LVI_OK, model.write(0, &text));
    EXPECT_EQ(std::string("[S-y-S-t-E-m 1]\nFILENAME = ") + c.out + "\nNUMSECTION = 0\n", text);
    Model again(lib);
    EXPECT_EQ(LVI_OK, again.loadText(text));
  }
}

TEST(DatafileWriter, CodecFailingMidway) {
  Lib lib(LVI_IO_CALLER, 0, lviTestFailingEncode, nullptr);
  Model model(lib);
  ASSERT_EQ(LVI_OK, model.loadText(std::string(kSystemLines) + "[A 1]\nk = v\nl = w\n"));
  lviTestCodecFail fail{4, 77};
  // The failing encoder reads its counter through userData; the write routine gets the
  // same value, so collect the output through a counting wrapper instead.
  static std::string written;
  written.clear();
  lviSlot(lib.id())->rtnWriteLine = [](const char *line, FILE *, void *) -> int32_t {
    written += line;
    return 0;
  };
  std::string ignored;
  EXPECT_EQ(77, model.write(LVI_SAVE_ENCODE, &ignored, &fail));
  EXPECT_EQ(4, std::count(written.begin(), written.end(), '\n')) << "lines before stay";
  EXPECT_EQ(std::vector<std::string>{"Error   (LVI0077): Error encountered."}, lib.messages());
}

TEST(DatafileWriter, WrittenFilesReadBackToTheSameBytes) {
  const std::string source = std::string(kSystemLines) +
                             "[First 1.0]\nalpha = one two\nbeta = \xe9t\xe9\n"
                             "[Second ]\n[Third 3]\ngamma = a]b=c\ndelta = x\x01y\n";
  struct Case {
    const char *name;
    int32_t ioMode;
    uint32_t saveFlags;
  };
  const Case cases[] = {
      {"caller I/O, plain", LVI_IO_CALLER, 0},
      {"caller I/O, sums", LVI_IO_CALLER, LVI_SAVE_CSUM},
      {"caller I/O, default codec", LVI_IO_CALLER, LVI_SAVE_ENCODE},
      {"caller I/O, codec and sums", LVI_IO_CALLER,
       LVI_SAVE_ENCODE | LVI_SAVE_CSUM | LVI_SAVE_FIX_CSUM},
      {"stdio, plain", LVI_IO_FILE, 0},
      {"stdio, codec and sums", LVI_IO_FILE, LVI_SAVE_ENCODE | LVI_SAVE_CSUM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Lib lib(c.ioMode, 99, nullptr, nullptr);
    const uint32_t openFlags = (c.saveFlags & LVI_SAVE_ENCODE) != 0 ? LVI_OPEN_DECODE : 0;
    Lib sourceLib(LVI_IO_CALLER, 99, nullptr, nullptr);
    Model original(sourceLib, 0, "round.txt");
    ASSERT_EQ(LVI_OK, original.loadText(source));
    std::string first;
    ASSERT_EQ(LVI_OK, original.write(c.saveFlags, &first));
    if (openFlags != 0) {
      EXPECT_EQ(std::string::npos, first.find("alpha")) << "lines are encoded";
    }

    Model reread(lib, openFlags, "round.txt");
    if (c.ioMode == LVI_IO_CALLER) {
      ASSERT_EQ(LVI_OK, reread.loadText(first));
    } else {
      FILE *stream = std::tmpfile();
      std::fputs(first.c_str(), stream);
      std::rewind(stream);
      ASSERT_EQ(LVI_OK, reread.loadStream(stream));
      std::fclose(stream);
    }
    std::string second;
    ASSERT_EQ(LVI_OK, reread.write(c.saveFlags, &second));
    EXPECT_EQ(first, second);
    const auto sections = view(reread.file());
    ASSERT_EQ(4u, sections.size());
    EXPECT_EQ((std::vector<KeyView>{{"gamma", "a]b=c"}, {"delta", "x\x01y"}}), sections[3].keys);
  }
}

// ---- The store's own reader against the line routine -----------------------------------

// The store's own read routine behind another address: the reader then takes each line
// through the routine, one fgets at a time, instead of reading the file in blocks.
int32_t fgetsThroughRoutine(char *buffer, int32_t size, FILE *stream, void *userData) {
  return lviStdReadLine(buffer, size, stream, userData);
}

// Random file lines made of the pieces that matter to a line reader: lines just below, at and
// above the longest line the routine delivers (2565 bytes), NULs inside and at the start of a
// line, CR LF endings, runs of whitespace, key lines and headers of the common shapes at
// every short length, and enough lines to cross the reader's blocks
// (64 KiB) in many files. Most files load whole; some hold a malformed line.
std::vector<std::string> randomFileLines(std::mt19937 &rng) {
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto filler = [&](size_t length) {
    static const char kBytes[] = "abcXYZ019 \t\v\f]_.-\xe9\x80\xff";
    std::string text = "x";
    while (text.size() < length) {
      text.push_back(kBytes[pick(sizeof kBytes - 1)]);
    }
    return text;
  };
  auto plain = [&](size_t length) { // bytes without a class
    static const char kBytes[] = "abcXYZ019_.-!$%&*+,/:;^`{|}~";
    std::string text;
    while (text.size() < length) {
      text.push_back(kBytes[pick(sizeof kBytes - 1)]);
    }
    return text;
  };
  std::vector<std::string> lines = {"[S-y-S-t-E-m 1]", "FILENAME = f", "NUMSECTION = 3", "",
                                    "[Sec0 1]"};
  const size_t count = 20 + pick(400);
  for (size_t i = 0; i < count; ++i) {
    const std::string name = std::to_string(i);
    switch (pick(12)) {
    case 0:
      lines.push_back("[Sec" + std::to_string(pick(4)) + " " + std::to_string(pick(3)) + "]");
      break;
    case 1: { // around the longest line: the rest of a longer one is read as a line of its own
      // A run of blanks, which the reader narrows to one, keeps the value within its limit.
      std::string line = "k" + name + " = " + filler(1 + pick(2400));
      line.insert(line.find('='), 2555 + pick(20) - line.size(), ' ');
      lines.push_back(line);
      break;
    }
    case 2: { // a NUL cuts the line's text; a line starting with NUL ends the input
      std::string line = "n" + name + " = " + filler(1 + pick(40)) + '\0' + filler(pick(40));
      if (pick(60) == 0) {
        line.insert(0, 1, '\0');
      }
      lines.push_back(line);
      break;
    }
    case 3:
      lines.push_back("  c" + name + " \t =  " + filler(1 + pick(300)) + "\r");
      break;
    case 4:
      lines.push_back(filler(pick(3000))); // no "=": ignored, or split as a long line
      break;
    case 5:
      if (pick(200) == 0) {
        lines.push_back("bad" + name + " = a#b"); // malformed: the load stops with LVI_ERR_TAMPERED
      }
      break;
    case 6: { // the common shapes, at every length around the reader's 16-byte pieces
      static const char *const kSeparators[] = {"=", " =", "= ", " = "};
      lines.push_back("p" + name + kSeparators[pick(4)] + plain(1 + pick(70)));
      break;
    }
    case 7:
      if (pick(8) == 0) {
        lines.push_back("[" + plain(1 + pick(30)) +
                        (pick(2) == 0 ? "" : " " + plain(1 + pick(20))) + "]");
      }
      break;
    default:
      lines.push_back("v" + name + " = " + filler(1 + pick(200)));
      break;
    }
  }
  return lines;
}

// The lines as a file, each line's text (up to a NUL) encoded when asked; the last line has
// no LF at times.
std::string fileText(const std::vector<std::string> &lines, bool encode, bool finalLf) {
  std::string text;
  for (const std::string &line : lines) {
    if (encode) {
      const size_t cut = std::min(line.find('\0'), line.size());
      std::string encoded(cut + 1, '\0');
      EXPECT_EQ(LVI_OK, lviDefaultEncode(line.substr(0, cut).c_str(), encoded.data(),
                                         static_cast<int32_t>(encoded.size()), 7, nullptr));
      text += encoded.substr(0, cut) + line.substr(cut);
    } else {
      text += line;
    }
    text += '\n';
  }
  if (!finalLf) {
    text.pop_back();
  }
  return text;
}

// Loads `text` through the block reader, on handle `blocks` of the given seed, and through the
// line routine on a handle of the same seed, and expects the same status (in *status) and
// model.
void expectBlockAndRoutineAgree(const Lib &blocks, uint64_t seed, const std::string &text,
                                uint32_t openFlags, int32_t *status) {
  FILE *stream = std::tmpfile();
  ASSERT_NE(nullptr, stream);
  ASSERT_EQ(text.size(), std::fwrite(text.data(), 1, text.size(), stream));
  Lib routine(LVI_IO_FILE, seed);
  lviSlot(routine.id())->rtnReadLine = fgetsThroughRoutine;
  Model byBlocks(blocks, openFlags);
  Model byRoutine(routine, openFlags);
  std::rewind(stream);
  *status = byBlocks.loadStream(stream);
  std::rewind(stream);
  EXPECT_EQ(byRoutine.loadStream(stream), *status);
  std::fclose(stream);
  const auto expected = view(byRoutine.file());
  const auto actual = view(byBlocks.file());
  ASSERT_EQ(expected.size(), actual.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i].name, actual[i].name);
    EXPECT_EQ(expected[i].version, actual[i].version);
    EXPECT_EQ(expected[i].keys, actual[i].keys);
    EXPECT_EQ(expected[i].sum, actual[i].sum);
    EXPECT_EQ(expected[i].storedSum, actual[i].storedSum);
  }
  EXPECT_EQ(byRoutine.file()->numSections, byBlocks.file()->numSections);
}

// The same on fresh handles of seed 11, for a file read in plain.
void expectBlockAndRoutineAgree(const std::string &text) {
  Lib blocks(LVI_IO_FILE, 11);
  int32_t status = -1;
  expectBlockAndRoutineAgree(blocks, 11, text, 0, &status);
}

TEST(DatafileReader, BlockReadingAgreesWithTheLineRoutine) {
  std::mt19937 rng(20261212);
  int whole = 0;
  int crossing = 0;
  // One handle for every round, so that later loads read into blocks that earlier loads left
  // behind.
  Lib blocks(LVI_IO_FILE, 7);
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<std::string> lines = randomFileLines(rng);
    const bool finalLf = rng() % 2 == 0;
    for (const uint32_t openFlags : {0u, static_cast<uint32_t>(LVI_OPEN_DECODE)}) {
      SCOPED_TRACE(openFlags != 0 ? "decoded" : "plain");
      const std::string text = fileText(lines, openFlags != 0, finalLf);
      crossing += text.size() > lviCachedBlockSize ? 1 : 0;
      int32_t status = -1;
      expectBlockAndRoutineAgree(blocks, 7, text, openFlags, &status);
      whole += status == 0 && openFlags == 0 ? 1 : 0;
    }
  }
  EXPECT_GT(whole, 40) << "most plain files should load whole";
  EXPECT_GT(crossing, 40) << "many files should take more than one block's read";
}

TEST(DatafileReader, CommonLineShapesReadAsTheGrammarReadsThem) {
  // The shapes the reader recognises while it reads, and lines that only come close to
  // them; each stands between two ordinary lines, after a sum line at times.
  const std::vector<std::string> lines = {"k=v",
                                          "k =v",
                                          "k= v",
                                          "k = v",
                                          "key = value-with.many_chars",
                                          "k  = v",
                                          "k =  v",
                                          "k\t= v",
                                          "k =\tv",
                                          "k = v ",
                                          " k = v",
                                          "k = v = w",
                                          "k = v=w",
                                          "k==v",
                                          "k = =v",
                                          "=v",
                                          "k =",
                                          "k = v\r",
                                          std::string(60, 'n') + " = v",
                                          std::string(61, 'n') + " = v",
                                          "k = " + std::string(2500, 'v'),
                                          "k = " + std::string(2501, 'v'),
                                          "CSUM = 5",
                                          "CSUM = 0",
                                          "L1 = a",
                                          "k = a b",
                                          "k = v]",
                                          "k = [v",
                                          "k = v#",
                                          "k = v\x7f",
                                          "k = v\xe9",
                                          "[s 1]",
                                          "[s]",
                                          "[s 1.2.3]",
                                          "[s  1]",
                                          "[s 1 ]",
                                          "[ s 1]",
                                          "[s 1] x",
                                          "[s 1",
                                          "[]",
                                          "[s ]",
                                          "[" + std::string(71, 's') + " 1]",
                                          "[" + std::string(72, 's') + " 1]",
                                          "[s " + std::string(20, '9') + "]",
                                          "[s " + std::string(21, '9') + "]",
                                          "[s 1 2]",
                                          "[s\t1]",
                                          "[s=1]",
                                          "[s#1]",
                                          "x",
                                          "xy",
                                          "[S-y-S-t-E-m 1]",
                                          "NUMSECTION = 7",
                                          "k = v\0w",
                                          std::string("\0k = v", 6)};
  // Every byte in a name, in a value and in a header, so that the class of each is checked.
  std::vector<std::string> everyByte = lines;
  for (int c = 1; c < 256; ++c) {
    const std::string b(1, static_cast<char>(c));
    everyByte.push_back("k" + b + "k = v");
    everyByte.push_back("k = v" + b + "v");
    everyByte.push_back("[s" + b + " 1]");
  }
  for (const std::string &line : everyByte) {
    for (const bool afterSum : {false, true}) {
      SCOPED_TRACE(testing::PrintToString(line) + (afterSum ? " after a sum line" : ""));
      std::string text = std::string(kSystemLines) + "[Sec 1]\na = 1\n";
      text += afterSum ? "CSUM = 99\n" : "";
      text += line + "\nb = 2\n[Next 2]\nc = 3\n";
      expectBlockAndRoutineAgree(text);
    }
  }
}

// ---- Memory kept across loads -----------------------------------------------------------

// Loads `text` through the store's block reader into a model that is released at the end;
// returns the allocations the load made.
unsigned long allocationsOfLoad(const Lib &lib, const std::string &text) {
  FILE *stream = std::tmpfile();
  EXPECT_NE(nullptr, stream);
  if (stream == nullptr) {
    return 0;
  }
  EXPECT_EQ(text.size(), std::fwrite(text.data(), 1, text.size(), stream));
  std::rewind(stream);
  Model model(lib);
  const unsigned long before = ptmAllocCount();
  EXPECT_EQ(LVI_OK, model.loadStream(stream));
  const unsigned long made = ptmAllocCount() - before;
  std::fclose(stream);
  return made;
}

TEST(DatafileReader, ReleasedModelKeepsItsBlocksForTheNextLoad) {
  // 3,000 keys fill several blocks of the size the cache keeps.
  std::string large = kSystemLines;
  for (int s = 0; s < 300; ++s) {
    large += "[S" + std::to_string(s) + " 1]\n";
    for (int k = 0; k < 10; ++k) {
      large += "key" + std::to_string(k) + " = a value of key " + std::to_string(k) + "\n";
    }
  }
  const std::string small = std::string(kSystemLines) + "[one 1]\nk = v\n";
  Lib lib(LVI_IO_FILE, 3);
  const lviBlockCache &cache = lviSlot(lib.id())->blocks;
  const unsigned long first = allocationsOfLoad(lib, large);
  const size_t kept = cache.bytes;
  EXPECT_GE(kept, 3 * lviCachedBlockSize);
  // The second load takes the blocks back instead of allocating them again (and fewer than
  // the first, which grew its blocks from small ones), and leaves them to the cache.
  EXPECT_LE(allocationsOfLoad(lib, large), first - kept / lviCachedBlockSize);
  EXPECT_GE(cache.bytes, kept);
  // A small load takes one block to read the file into, one for its keys and one for its
  // sections, and the cache keeps no more than that load held.
  allocationsOfLoad(lib, small);
  EXPECT_EQ(3 * lviCachedBlockSize, cache.bytes);
  // lviFreeLib gives the rest back (the leak check of the sanitizer builds sees it).
}

// ---- Allocation failures ---------------------------------------------------------------

TEST(DatafileReader, AllocationFailuresWhileLoading) {
  std::string text = kSystemLines;
  for (int s = 0; s < 3; ++s) {
    text += "[S" + std::to_string(s) + " 1]\n";
    for (int k = 0; k < 3; ++k) {
      text += "k" + std::to_string(k) + " = value " + std::to_string(s * 10 + k) + "\n";
    }
  }
  Lib lib(LVI_IO_CALLER, 0);
  // The handle keeps memory of a released model for its next loads: the count is taken on a
  // load in the state that the failing loads meet.
  {
    Model warm(lib);
    ASSERT_EQ(LVI_OK, warm.loadText(text));
  }
  unsigned long needed = 0;
  {
    Model model(lib);
    const unsigned long before = ptmAllocCount();
    ASSERT_EQ(LVI_OK, model.loadText(text));
    needed = ptmAllocCount() - before;
  }
  ASSERT_GE(needed, 2u); // a shared block of sections and keys, and the section index
  for (unsigned long skip = 0; skip < needed; ++skip) {
    SCOPED_TRACE("failing allocation " + std::to_string(skip));
    vmsgClear(lib.ctx());
    Model model(lib);
    ptmAllocFailAfter(static_cast<long>(skip), 1);
    const int32_t status = model.loadText(text);
    ptmAllocFailClear();
    ASSERT_TRUE(status == LVI_ERR_NO_MEMORY || status == LVI_ERR_PARAM) << status;
    // A list failure is reported by the list (QEL0121) and again by the store.
    auto messages = lib.messages();
    if (status == LVI_ERR_PARAM) {
      ASSERT_EQ(2u, messages.size());
      EXPECT_EQ("Error   (QEL0121): Out of heap memory.", messages[0]);
      messages.erase(messages.begin());
    }
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(status == LVI_ERR_NO_MEMORY
                  ? "Error   (LVI0014): Error : No more resources available"
                  : "Error   (LVI0011): Error : Check the calling parameters",
              messages[0]);
    // Only whole sections reached the file; the model is released by ~Model.
    for (const SectionView &s : view(model.file())) {
      EXPECT_TRUE(s.name == "S-y-S-t-E-m" || s.numKeys == 3) << s.name;
    }
  }
}

} // namespace
