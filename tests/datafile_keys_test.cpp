// SPDX-License-Identifier: MIT
// Key operations of the data-file store: checks and their order, placement, cursors, sums,
// and input that would break the file.
#include "datafile_test_support.h"

namespace datafiletest {
namespace {

// ---- Keys ------------------------------------------------------------------------------

TEST_F(DatafileOps, KeyChecks) {
  lviFile *file = open(makeFile());
  ASSERT_NE(nullptr, file);
  lviSectionInfo info = infoFor("Main", "1");
  lviSectionInfo missing = infoFor("Nope", "1");
  const std::string value2501(2501, 'v');
  const std::string name61(61, 'k');
  struct Case {
    const char *name;
    lviSectionInfo *info;
    const char *key;
    const char *value;
    int32_t status;
  };
  const Case cases[] = {
      {"reserved name", &info, "CSUM", "1", 11},
      {"blank in name", &info, "a b", "1", 16},
      {"61-character name", &info, name61.c_str(), "1", 16},
      {"2501-character value", &info, "k", value2501.c_str(), 21},
      {"existing key", &info, "b", "1", 17},
      {"missing section", &missing, "k", "1", 6},
      {"null name", &info, nullptr, "1", 11},
      {"null value", &info, "k", nullptr, 11},
      {"null descriptor", nullptr, "k", "1", 11},
  };
  const std::string before = modelState(file);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status, lviAddKey(file, c.info, c.key, c.value));
    EXPECT_EQ(before, modelState(file));
  }
  EXPECT_EQ(0,
            lviAddKey(file, &info, std::string(60, 'k').c_str(), std::string(2500, 'v').c_str()));
  EXPECT_EQ(4u, info.numKeys);

  // Value buffers: exactly the length is one byte short.
  char value[8];
  EXPECT_EQ(11, lviGetKeyValue(file, &info, "a", 1, value));
  EXPECT_EQ(0, lviGetKeyValue(file, &info, "a", 2, value));
  EXPECT_STREQ("1", value);
  EXPECT_EQ(11, lviGetKeyValue(file, &info, "a", 0, value));
  EXPECT_EQ(16, lviGetKeyValue(file, &info, name61.c_str(), 8, value));
  EXPECT_EQ(11, lviGetKeyValue(file, &info, "CSUM", 8, value));
  lib_.clearMessages();
  EXPECT_EQ(6, lviGetKeyValue(file, &info, "zz", 8, value));
  EXPECT_EQ(std::vector<std::string>{kMsg6}, lib_.messages()) << "a missing key reads as 6";

  EXPECT_EQ(11, lviSetKeyValue(file, &info, "CSUM", "1"));
  EXPECT_EQ(16, lviSetKeyValue(file, &info, name61.c_str(), "1"));
  EXPECT_EQ(21, lviSetKeyValue(file, &info, "a", value2501.c_str()));
  EXPECT_EQ(6, lviSetKeyValue(file, &info, "zz", "1"));
  EXPECT_EQ(6, lviSetKeyValue(file, &missing, "a", "1"));
  EXPECT_EQ(11, lviDeleteKey(file, &info, "CSUM"));
  EXPECT_EQ(16, lviDeleteKey(file, &info, name61.c_str()));
  EXPECT_EQ(6, lviDeleteKey(file, &info, "zz"));
  EXPECT_EQ(0, lviCloseFileNoSave(&file));
}

TEST_F(DatafileOps, ChecksRunInTheirOrder) {
  // Each case breaks two checks at once (or one check and a lookup): the earlier check of the
  // operation's list decides the status, and the messages show what ran before it.
  const std::string path = makeFile();
  lviFile *update = open(path);
  lviFile *read = open(path, LVI_MODE_READ);
  ASSERT_NE(nullptr, update);
  ASSERT_NE(nullptr, read);
  const std::string name72(72, 'n');
  const std::string version21(21, 'v');
  const std::string key61(61, 'k');
  const std::string value2501(2501, 'v');
  lviSectionInfo main = infoFor("Main", "1");
  lviSectionInfo missing = infoFor("Nope", "1");
  char buffer[64];
  int64_t sum = 0;
  struct Case {
    const char *name;
    std::function<int32_t()> op;
    int32_t status;
    std::vector<int32_t> reported;
  };
  const Case cases[] = {
      {"get section: long name before long version",
       [&] { return lviGetSection(update, name72.c_str(), version21.c_str(), &main); },
       18,
       {18}},
      {"get section: long version before lookup",
       [&] { return lviGetSection(update, "Nope", version21.c_str(), &main); },
       20,
       {20}},
      {"add section: bad name before long version",
       [&] { return lviAddSection(update, "a b", version21.c_str(), &main); },
       18,
       {18}},
      {"add section: long version before existence",
       [&] { return lviAddSection(update, "Main", version21.c_str(), &main); },
       20,
       {20}},
      {"delete section: long name before refusal",
       [&] { return lviDeleteSection(read, name72.c_str(), "1"); },
       18,
       {18}},
      {"delete section: refusal before lookup",
       [&] { return lviDeleteSection(read, "Nope", "1"); },
       11,
       {11}},
      {"section sum: long version before lookup",
       [&] { return lviGetSectionSum(update, "Nope", version21.c_str(), &sum); },
       20,
       {20}},
      {"get key: size 0 before long name",
       [&] { return lviGetKeyValue(update, &main, key61.c_str(), 0, buffer); },
       11,
       {11}},
      {"get key: long name before lookup",
       [&] { return lviGetKeyValue(update, &missing, key61.c_str(), 8, buffer); },
       16,
       {16}},
      {"get key: reserved name before lookup",
       [&] { return lviGetKeyValue(update, &missing, "CSUM", 8, buffer); },
       11,
       {11}},
      {"first key: size 0 before lookup",
       [&] { return lviGetFirstKey(update, &missing, buffer, buffer, 0); },
       11,
       {11}},
      {"add key: bad name before long value",
       [&] { return lviAddKey(update, &main, "a b", value2501.c_str()); },
       16,
       {16}},
      {"add key: long value before existence",
       [&] { return lviAddKey(update, &main, "a", value2501.c_str()); },
       21,
       {21}},
      {"add key: existence before refusal",
       [&] { return lviAddKey(read, &main, "a", "1"); },
       17,
       {17}},
      {"add key: reserved name before section",
       [&] { return lviAddKey(update, &missing, "CSUM", "1"); },
       11,
       {11}},
      {"add key: refusal before section",
       [&] { return lviAddKey(read, &missing, "k", "1"); },
       11,
       {6, 11}},
      {"set key: reserved name before long value",
       [&] { return lviSetKeyValue(update, &main, "CSUM", value2501.c_str()); },
       11,
       {11}},
      {"set key: long value before refusal",
       [&] { return lviSetKeyValue(read, &main, "a", value2501.c_str()); },
       21,
       {21}},
      {"set key: refusal before lookup",
       [&] { return lviSetKeyValue(read, &missing, "a", "1"); },
       11,
       {11}},
      {"set current key: bad value before refusal",
       [&] { return lviSetCurrentKeyValue(read, &main, "a#b"); },
       21,
       {21}},
      {"delete key: long name before refusal",
       [&] { return lviDeleteKey(read, &main, key61.c_str()); },
       16,
       {16}},
      {"delete key: refusal before lookup",
       [&] { return lviDeleteKey(read, &missing, "a"); },
       11,
       {11}},
      {"delete current key: refusal before lookup",
       [&] { return lviDeleteCurrentKey(read, &missing); },
       11,
       {11}},
      {"delete current key: section before empty key list",
       [&] { return lviDeleteCurrentKey(update, &missing); },
       6,
       {6}},
  };
  const std::string updateModel = modelState(update);
  const std::string readModel = modelState(read);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    lib_.clearMessages();
    EXPECT_EQ(c.status, c.op());
    std::vector<std::string> expected;
    for (int32_t code : c.reported) {
      expected.push_back(ident(code));
    }
    std::vector<std::string> got;
    for (const std::string &m : lib_.messages()) {
      got.push_back(m.substr(m.find('('), 9));
    }
    EXPECT_EQ(expected, got);
    EXPECT_EQ(updateModel, modelState(update));
    EXPECT_EQ(readModel, modelState(read));
  }
  EXPECT_EQ(0, lviCloseFileNoSave(&update));
  EXPECT_EQ(0, lviCloseFileNoSave(&read));
}

TEST_F(DatafileOps, AddKeyGoesToTheFirstMatchingSection) {
  const std::string path = dir_.file("dup.txt");
  writeFile(path, "[S-y-S-t-E-m 1]\n[Dup 1]\nx = 1\n[Dup 1]\ny = 2\n[Dup 2]\n");
  lviFile *file = open(path);
  ASSERT_NE(nullptr, file);
  struct Case {
    const char *name;
    const char *version;
    int32_t status;
    const char *model; // sections in order, keys after a colon
  };
  const Case cases[] = {
      {"first of two equal sections", "1", 0, "Dup 1: x k | Dup 1: y | Dup 2:"},
      {"the last section", "2", 0, "Dup 1: x k | Dup 1: y | Dup 2: k"},
      {"a version no section has", "3", 6, "Dup 1: x k | Dup 1: y | Dup 2: k"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    lviSectionInfo info = infoFor("Dup", c.version);
    lib_.clearMessages();
    EXPECT_EQ(c.status, lviAddKey(file, &info, "k", "v"));
    EXPECT_EQ(std::vector<std::string>{kMsg6}, lib_.messages()) << "the probe's message only";
    std::string model;
    for (const vlistNode *n = file->sections->head->next; n != nullptr; n = n->next) {
      const auto *section = static_cast<const lviSection *>(n->elt);
      model +=
          std::string(model.empty() ? "" : " | ") + section->name + " " + section->version + ":";
      for (const vlistNode *k = section->keys->head; k != nullptr; k = k->next) {
        model += std::string(" ") + static_cast<const lviKey *>(k->elt)->name;
      }
    }
    EXPECT_EQ(c.model, model);
  }
  EXPECT_EQ(0, lviCloseFileNoSave(&file));
}

TEST_F(DatafileOps, KeyEnumerationAndCursor) {
  lviFile *file = open(makeFile());
  ASSERT_NE(nullptr, file);
  lviSectionInfo info = infoFor("Main", "1");
  lviSectionInfo empty = infoFor("Empty", "2");
  char name[LVI_MAX_KEY_NAME + 1];
  char value[16];

  EXPECT_EQ(11, lviGetFirstKey(file, &empty, name, value, sizeof value));
  ASSERT_EQ(0, lviGetFirstKey(file, &info, name, value, sizeof value));
  EXPECT_STREQ("a", name);
  ASSERT_EQ(0, lviGetNextKey(file, &info, name, value, sizeof value));
  EXPECT_STREQ("b", name);
  ASSERT_EQ(0, lviGetNextKey(file, &info, name, value, sizeof value));
  EXPECT_STREQ("c", name);
  EXPECT_EQ(15, lviGetNextKey(file, &info, name, value, sizeof value));
  EXPECT_EQ(15, lviGetNextKey(file, &empty, name, value, sizeof value));

  // A value that does not fit: the name is copied already.
  ASSERT_EQ(0, lviSetKeyValue(file, &info, "a", "long value"));
  std::strcpy(name, "-");
  EXPECT_EQ(11, lviGetFirstKey(file, &info, name, value, 4));
  EXPECT_STREQ("a", name);

  // After a set the cursor is on the last key, so the current-key set changes "c".
  ASSERT_EQ(0, lviSetKeyValue(file, &info, "a", "x"));
  ASSERT_EQ(0, lviSetCurrentKeyValue(file, &info, "changed"));
  ASSERT_EQ(0, lviGetKeyValue(file, &info, "c", sizeof value, value));
  EXPECT_STREQ("changed", value);
  ASSERT_EQ(0, lviGetKeyValue(file, &info, "a", sizeof value, value));
  EXPECT_STREQ("x", value);
  EXPECT_EQ(11, lviSetCurrentKeyValue(file, &empty, "v")) << "no current key";

  // Deleting the current key: the cursor is on "a" after the lookup above.
  ASSERT_EQ(0, lviDeleteCurrentKey(file, &info));
  ASSERT_EQ(0, lviGetFirstKey(file, &info, name, value, sizeof value));
  EXPECT_STREQ("b", name);
  EXPECT_EQ(2u, info.numKeys);
  EXPECT_EQ(11, lviDeleteCurrentKey(file, &empty));
  EXPECT_EQ(0, lviCloseFileNoSave(&file));
}

TEST_F(DatafileOps, SumsFollowChanges) {
  lviFile *file = open(makeFile());
  ASSERT_NE(nullptr, file);
  lviSectionInfo info = infoFor("Main", "1");
  auto sumOf = [](std::initializer_list<const char *> texts) {
    uint32_t total = 0;
    for (const char *t : texts) {
      total += lviStringSum(t, 0);
    }
    return static_cast<int64_t>(static_cast<int32_t>(total));
  };
  ASSERT_EQ(0, lviGetSection(file, "Main", "1", &info));
  EXPECT_EQ(sumOf({"a=1", "b=2", "c=3"}), info.sum);
  ASSERT_EQ(0, lviAddKey(file, &info, "d", "4"));
  EXPECT_EQ(sumOf({"a=1", "b=2", "c=3", "d=4"}), info.sum);
  ASSERT_EQ(0, lviSetKeyValue(file, &info, "b", "20"));
  EXPECT_EQ(sumOf({"a=1", "b=20", "c=3", "d=4"}), info.sum);

  // A deletion leaves the sum alone until it is recomputed.
  ASSERT_EQ(0, lviDeleteKey(file, &info, "a"));
  ASSERT_EQ(0, lviGetSection(file, "Main", "1", &info));
  EXPECT_EQ(sumOf({"a=1", "b=20", "c=3", "d=4"}), info.sum);
  int64_t sum = 0;
  ASSERT_EQ(0, lviGetSectionSum(file, "Main", "1", &sum));
  EXPECT_EQ(sumOf({"b=20", "c=3", "d=4"}), sum);

  // After a deletion the next change recomputes the sum over all keys.
  ASSERT_EQ(0, lviDeleteKey(file, &info, "d"));
  ASSERT_EQ(0, lviSetKeyValue(file, &info, "c", "30"));
  EXPECT_EQ(sumOf({"b=20", "c=30"}), info.sum);
  ASSERT_EQ(0, lviDeleteCurrentKey(file, &info));
  ASSERT_EQ(0, lviAddKey(file, &info, "e", "5"));
  EXPECT_EQ(sumOf({"b=20", "e=5"}), info.sum);
  EXPECT_EQ(0, lviCloseFileNoSave(&file));
}

// ---- Refused input ---------------------------------------------------------------------

TEST_F(DatafileOps, InputThatWouldBreakTheFileIsRefused) {
  lviFile *file = open(makeFile());
  ASSERT_NE(nullptr, file);
  lviSectionInfo info = infoFor("Main", "1");
  struct Case {
    const char *what; // key, section, version, value
    std::string text;
    int32_t status;
  };
  std::vector<Case> cases;
  for (const char *c : {"<", ">", "#", "@", "?", "\n", "\r"}) {
    for (const char *what : {"key", "section", "version", "value"}) {
      const int32_t code = std::strcmp(what, "key") == 0       ? 16
                           : std::strcmp(what, "section") == 0 ? 18
                           : std::strcmp(what, "version") == 0 ? 20
                                                               : 21;
      cases.push_back({what, std::string("a") + c + "b", code});
    }
  }
  const std::vector<Case> more = {
      {"key", "a[b", 16},
      {"key", "a\vb", 16},
      {"key", "a\fb", 16},
      {"section", "a[b", 18},
      {"section", "a]b", 18},
      {"section", "a\tb", 18},
      {"section", "a#", 18},
      {"version", "1 0", 20},
      {"version", "1]", 20},
      {"version", "1\t0", 20},
      {"value", "a[b", 21},
      {"value", "[tag]", 21},
      {"value", "", 21},
      {"value", "   ", 21},
      {"value", " \t ", 21},
      {"value", "=", 21},
      {"value", " = = ", 21},
      {"value", "x<y", 21},
      {"value", "a#b", 21},
      // The reader would drop or merge characters that the integrity sum counts, leaving a
      // sum that the keys read back no longer give.
      {"value", "=abc", 21},
      {"value", " =x", 21},
      {"value", "x\t\ty", 21},
      {"value", "\tx", 21},
      {"value", "x\t", 21},
      {"value", "x \ty", 21},
      {"value", "x \v", 21},
      {"value", "a\f\fb", 21},
  };
  cases.insert(cases.end(), more.begin(), more.end());

  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.what) + " \"" + c.text + "\"");
    const std::string before = modelState(file);
    lib_.clearMessages();
    lviSectionInfo out{};
    const std::string what = c.what;
    if (what == "key") {
      EXPECT_EQ(c.status, lviAddKey(file, &info, c.text.c_str(), "v"));
    } else if (what == "section") {
      EXPECT_EQ(c.status, lviAddSection(file, c.text.c_str(), "1", &out));
    } else if (what == "version") {
      EXPECT_EQ(c.status, lviAddSection(file, "Fresh", c.text.c_str(), &out));
    } else {
      EXPECT_EQ(c.status, lviAddKey(file, &info, "fresh", c.text.c_str()));
      EXPECT_EQ(c.status, lviSetKeyValue(file, &info, "a", c.text.c_str()));
      EXPECT_EQ(c.status, lviSetCurrentKeyValue(file, &info, c.text.c_str()));
    }
    EXPECT_EQ(before, modelState(file));
    EXPECT_NE(std::string::npos, lib_.messages().back().find(ident(c.status)));
  }

  // Accepted: the reader's normalisation changes them only by blanks, which the sum skips,
  // so the file stays whole and its sums agree.
  lviSectionInfo out{};
  EXPECT_EQ(0, lviAddSection(file, "S", "a[b=c", &out));
  EXPECT_EQ(0, lviAddKey(file, &info, "k1", "  x"));
  EXPECT_EQ(0, lviAddKey(file, &info, "k2", "  a  b  "));
  EXPECT_EQ(0, lviAddKey(file, &info, "k3", "a]b"));
  EXPECT_EQ(0, lviAddKey(file, &info, "k]", "\x01\x7f\xff"));
  EXPECT_EQ(0, lviAddKey(file, &info, "k4", "a\t  b=c"));
  ASSERT_EQ(0, lviCloseFile(&file, LVI_SAVE_CSUM, nullptr));
  file = open(dir_.file("data.txt"));
  ASSERT_NE(nullptr, file);
  const std::vector<KeyView> keys = {{"a", "1"},
                                     {"b", "2"},
                                     {"c", "3"},
                                     {"k1", "x"},
                                     {"k2", "a b"},
                                     {"k3", "a]b"},
                                     {"k]", "\x01\x7f\xff"},
                                     {"k4", "a\tb=c"}};
  const auto model = readModel(file);
  ASSERT_EQ(3u, model.size());
  EXPECT_EQ(keys, model[0].keys);
  lviSectionInfo summed{};
  ASSERT_EQ(0, lviGetSection(file, "Main", "1", &summed));
  EXPECT_EQ(0u, summed.sumMismatch) << "the keys read back give the sum written";
  EXPECT_EQ("a[b=c", model[2].version);
  EXPECT_EQ(0, lviCloseFileNoSave(&file));
}

} // namespace
} // namespace datafiletest
