// SPDX-License-Identifier: MIT
// Key operations of the data-file store: checks and their order, placement, cursors, sums,
// and input that would break the file.
#include "datafile_test_support.h"

namespace datafiletest {
namespace {

// ---- Keys ------------------------------------------------------------------------------

TEST_F(DatafileOps, KeyChecks) {
  // Opens a fresh data file whose "Main 1" section holds three keys, "a", "b" and "c", so a
  // successful add there makes four.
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
  // Each case breaks a single check. The reserved name "CSUM" is refused with LVI_ERR_PARAM rather
  // than as a bad name, and a missing section shows up only after the key's own checks pass.
  const Case cases[] = {
      {"reserved name", &info, "CSUM", "1", LVI_ERR_PARAM},
      {"blank in name", &info, "a b", "1", LVI_ERR_BAD_KEY_NAME},
      {"61-character name", &info, name61.c_str(), "1", LVI_ERR_BAD_KEY_NAME},
      {"2501-character value", &info, "k", value2501.c_str(), LVI_ERR_BAD_VALUE},
      {"existing key", &info, "b", "1", LVI_ERR_KEY_EXISTS},
      {"missing section", &missing, "k", "1", LVI_ERR_NOT_FOUND},
      {"null name", &info, nullptr, "1", LVI_ERR_PARAM},
      {"null value", &info, "k", nullptr, LVI_ERR_PARAM},
      {"null descriptor", nullptr, "k", "1", LVI_ERR_PARAM},
  };
  // Snapshot of the whole model. No refused add may change anything in it, so it is compared again
  // after every case.
  const std::string before = modelState(file);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status, lviAddKey(file, c.info, c.key, c.value));
    EXPECT_EQ(before, modelState(file));
  }
  // The boundary case goes through and updates the caller's descriptor: numKeys counts the three
  // original keys plus this one.
  EXPECT_EQ(LVI_OK,
            lviAddKey(file, &info, std::string(60, 'k').c_str(), std::string(2500, 'v').c_str()));
  EXPECT_EQ(4u, info.numKeys);

  // Value buffers: exactly the length is one byte short.
  char value[8];
  // The value "1" needs two bytes with its NUL. A size of 1 is refused even though one byte is
  // there, while a size of 2 just fits.
  EXPECT_EQ(LVI_ERR_PARAM, lviGetKeyValue(file, &info, "a", 1, value));
  EXPECT_EQ(LVI_OK, lviGetKeyValue(file, &info, "a", 2, value));
  EXPECT_STREQ("1", value);
  EXPECT_EQ(LVI_ERR_PARAM, lviGetKeyValue(file, &info, "a", 0, value));
  // The name check still applies on a read with a fitting buffer, and the reserved name is refused
  // as LVI_ERR_PARAM, the same as for adds.
  EXPECT_EQ(LVI_ERR_BAD_KEY_NAME, lviGetKeyValue(file, &info, name61.c_str(), 8, value));
  EXPECT_EQ(LVI_ERR_PARAM, lviGetKeyValue(file, &info, "CSUM", 8, value));
  // Only the messages of the next call count. A lookup of a missing key leaves exactly one
  // message, kMsg6.
  lib_.clearMessages();
  EXPECT_EQ(LVI_ERR_NOT_FOUND, lviGetKeyValue(file, &info, "zz", 8, value));
  EXPECT_EQ(std::vector<std::string>{kMsg6}, lib_.messages())
      << "a missing key reads as LVI_ERR_NOT_FOUND";

  // Setting and deleting share the add's name and value checks. A missing key and a missing
  // section both give LVI_ERR_NOT_FOUND.
  EXPECT_EQ(LVI_ERR_PARAM, lviSetKeyValue(file, &info, "CSUM", "1"));
  EXPECT_EQ(LVI_ERR_BAD_KEY_NAME, lviSetKeyValue(file, &info, name61.c_str(), "1"));
  EXPECT_EQ(LVI_ERR_BAD_VALUE, lviSetKeyValue(file, &info, "a", value2501.c_str()));
  EXPECT_EQ(LVI_ERR_NOT_FOUND, lviSetKeyValue(file, &info, "zz", "1"));
  EXPECT_EQ(LVI_ERR_NOT_FOUND, lviSetKeyValue(file, &missing, "a", "1"));
  EXPECT_EQ(LVI_ERR_PARAM, lviDeleteKey(file, &info, "CSUM"));
  EXPECT_EQ(LVI_ERR_BAD_KEY_NAME, lviDeleteKey(file, &info, name61.c_str()));
  EXPECT_EQ(LVI_ERR_NOT_FOUND, lviDeleteKey(file, &info, "zz"));
  EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&file));
}

TEST_F(DatafileOps, ChecksRunInTheirOrder) {
  // Each case breaks two checks at once (or one check and a lookup): the earlier check of the
  // operation's list decides the status, and the messages show what ran before it.
  const std::string path = makeFile();
  // The same file is opened twice. Changes through the read handle are refused with LVI_ERR_PARAM,
  // which the cases call the refusal.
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
    // Codes expected in the messages, in the order they are reported. Most cases expect one, and
    // "add key: refusal before section" expects two.
    std::vector<int32_t> reported;
  };
  // "add key: existence before refusal" returns LVI_ERR_KEY_EXISTS even on the read handle. "add
  // key: refusal before section" reports the failed section lookup first and then returns the
  // refusal's LVI_ERR_PARAM.
  const Case cases[] = {
      {"get section: long name before long version",
       [&] { return lviGetSection(update, name72.c_str(), version21.c_str(), &main); },
       LVI_ERR_BAD_SECTION_NAME,
       {LVI_ERR_BAD_SECTION_NAME}},
      {"get section: long version before lookup",
       [&] { return lviGetSection(update, "Nope", version21.c_str(), &main); },
       LVI_ERR_BAD_VERSION,
       {LVI_ERR_BAD_VERSION}},
      {"add section: bad name before long version",
       [&] { return lviAddSection(update, "a b", version21.c_str(), &main); },
       LVI_ERR_BAD_SECTION_NAME,
       {LVI_ERR_BAD_SECTION_NAME}},
      {"add section: long version before existence",
       [&] { return lviAddSection(update, "Main", version21.c_str(), &main); },
       LVI_ERR_BAD_VERSION,
       {LVI_ERR_BAD_VERSION}},
      {"delete section: long name before refusal",
       [&] { return lviDeleteSection(read, name72.c_str(), "1"); },
       LVI_ERR_BAD_SECTION_NAME,
       {LVI_ERR_BAD_SECTION_NAME}},
      {"delete section: refusal before lookup",
       [&] { return lviDeleteSection(read, "Nope", "1"); },
       LVI_ERR_PARAM,
       {LVI_ERR_PARAM}},
      {"section sum: long version before lookup",
       [&] { return lviGetSectionSum(update, "Nope", version21.c_str(), &sum); },
       LVI_ERR_BAD_VERSION,
       {LVI_ERR_BAD_VERSION}},
      {"get key: size 0 before long name",
       [&] { return lviGetKeyValue(update, &main, key61.c_str(), 0, buffer); },
       LVI_ERR_PARAM,
       {LVI_ERR_PARAM}},
      {"get key: long name before lookup",
       [&] { return lviGetKeyValue(update, &missing, key61.c_str(), 8, buffer); },
       LVI_ERR_BAD_KEY_NAME,
       {LVI_ERR_BAD_KEY_NAME}},
      {"get key: reserved name before lookup",
       [&] { return lviGetKeyValue(update, &missing, "CSUM", 8, buffer); },
       LVI_ERR_PARAM,
       {LVI_ERR_PARAM}},
      {"first key: size 0 before lookup",
       [&] { return lviGetFirstKey(update, &missing, buffer, buffer, 0); },
       LVI_ERR_PARAM,
       {LVI_ERR_PARAM}},
      {"add key: bad name before long value",
       [&] { return lviAddKey(update, &main, "a b", value2501.c_str()); },
       LVI_ERR_BAD_KEY_NAME,
       {LVI_ERR_BAD_KEY_NAME}},
      {"add key: long value before existence",
       [&] { return lviAddKey(update, &main, "a", value2501.c_str()); },
       LVI_ERR_BAD_VALUE,
       {LVI_ERR_BAD_VALUE}},
      {"add key: existence before refusal",
       [&] { return lviAddKey(read, &main, "a", "1"); },
       LVI_ERR_KEY_EXISTS,
       {LVI_ERR_KEY_EXISTS}},
      {"add key: reserved name before section",
       [&] { return lviAddKey(update, &missing, "CSUM", "1"); },
       LVI_ERR_PARAM,
       {LVI_ERR_PARAM}},
      {"add key: refusal before section",
       [&] { return lviAddKey(read, &missing, "k", "1"); },
       LVI_ERR_PARAM,
       {LVI_ERR_NOT_FOUND, LVI_ERR_PARAM}},
      {"set key: reserved name before long value",
       [&] { return lviSetKeyValue(update, &main, "CSUM", value2501.c_str()); },
       LVI_ERR_PARAM,
       {LVI_ERR_PARAM}},
      {"set key: long value before refusal",
       [&] { return lviSetKeyValue(read, &main, "a", value2501.c_str()); },
       LVI_ERR_BAD_VALUE,
       {LVI_ERR_BAD_VALUE}},
      {"set key: refusal before lookup",
       [&] { return lviSetKeyValue(read, &missing, "a", "1"); },
       LVI_ERR_PARAM,
       {LVI_ERR_PARAM}},
      {"set current key: bad value before refusal",
       [&] { return lviSetCurrentKeyValue(read, &main, "a#b"); },
       LVI_ERR_BAD_VALUE,
       {LVI_ERR_BAD_VALUE}},
      {"delete key: long name before refusal",
       [&] { return lviDeleteKey(read, &main, key61.c_str()); },
       LVI_ERR_BAD_KEY_NAME,
       {LVI_ERR_BAD_KEY_NAME}},
      {"delete key: refusal before lookup",
       [&] { return lviDeleteKey(read, &missing, "a"); },
       LVI_ERR_PARAM,
       {LVI_ERR_PARAM}},
      {"delete current key: refusal before lookup",
       [&] { return lviDeleteCurrentKey(read, &missing); },
       LVI_ERR_PARAM,
       {LVI_ERR_PARAM}},
      {"delete current key: section before empty key list",
       [&] { return lviDeleteCurrentKey(update, &missing); },
       LVI_ERR_NOT_FOUND,
       {LVI_ERR_NOT_FOUND}},
  };
  // Both handles' models are snapshotted so that every case can be shown to leave both as they
  // were.
  const std::string updateModel = modelState(update);
  const std::string readModel = modelState(read);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    lib_.clearMessages();
    EXPECT_EQ(c.status, c.op());
    std::vector<std::string> expected;
    // ident turns each expected code into the text that its message carries.
    for (int32_t code : c.reported) {
      expected.push_back(ident(code));
    }
    std::vector<std::string> got;
    for (const std::string &m : lib_.messages()) {
      // Every message is reduced to the 9 characters starting at its first '('. That is the part
      // compared with ident of each expected code.
      got.push_back(m.substr(m.find('('), 9));
    }
    EXPECT_EQ(expected, got);
    EXPECT_EQ(updateModel, modelState(update));
    EXPECT_EQ(readModel, modelState(read));
  }
  EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&update));
  EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&read));
}

TEST_F(DatafileOps, AddKeyGoesToTheFirstMatchingSection) {
  const std::string path = dir_.file("dup.txt");
  // A system section comes first, then two equal "Dup 1" sections with one key each and a key-less
  // "Dup 2".
  writeFile(path, "[S-y-S-t-E-m 1]\n[Dup 1]\nx = 1\n[Dup 1]\ny = 2\n[Dup 2]\n");
  lviFile *file = open(path);
  ASSERT_NE(nullptr, file);
  struct Case {
    const char *name;
    const char *version;
    int32_t status;
    const char *model; // sections in order, keys after a colon
  };
  // The cases share one file, so each expected model keeps the keys added by the cases before it.
  // The third case finds no "Dup 3" and leaves the model as the second case left it.
  const Case cases[] = {
      {"first of two equal sections", "1", LVI_OK, "Dup 1: x k | Dup 1: y | Dup 2:"},
      {"the last section", "2", LVI_OK, "Dup 1: x k | Dup 1: y | Dup 2: k"},
      {"a version no section has", "3", LVI_ERR_NOT_FOUND, "Dup 1: x k | Dup 1: y | Dup 2: k"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    lviSectionInfo info = infoFor("Dup", c.version);
    lib_.clearMessages();
    EXPECT_EQ(c.status, lviAddKey(file, &info, "k", "v"));
    // Every add, whether it succeeds or not, leaves exactly one message, kMsg6.
    EXPECT_EQ(std::vector<std::string>{kMsg6}, lib_.messages()) << "the probe's message only";
    std::string model;
    // Starts after the head to skip the system section written first in the file, so the model
    // string lists only the Dup sections.
    for (const vlistNode *n = file->sections->head->next; n != nullptr; n = n->next) {
      const auto *section = static_cast<const lviSection *>(n->elt);
      model +=
          std::string(model.empty() ? "" : " | ") + section->name + " " + section->version + ":";
      for (const vlistNode *k = section->keys->head; k != nullptr; k = k->next) {
        model += std::string(" ") + static_cast<const lviKey *>(k->elt)->name();
      }
    }
    EXPECT_EQ(c.model, model);
  }
  EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&file));
}

TEST_F(DatafileOps, KeyEnumerationAndCursor) {
  lviFile *file = open(makeFile());
  ASSERT_NE(nullptr, file);
  lviSectionInfo info = infoFor("Main", "1");
  lviSectionInfo empty = infoFor("Empty", "2");
  char name[LVI_MAX_KEY_NAME + 1];
  char value[16];

  EXPECT_EQ(LVI_ERR_PARAM, lviGetFirstKey(file, &empty, name, value, sizeof value));
  ASSERT_EQ(LVI_OK, lviGetFirstKey(file, &info, name, value, sizeof value));
  EXPECT_STREQ("a", name);
  ASSERT_EQ(LVI_OK, lviGetNextKey(file, &info, name, value, sizeof value));
  EXPECT_STREQ("b", name);
  ASSERT_EQ(LVI_OK, lviGetNextKey(file, &info, name, value, sizeof value));
  EXPECT_STREQ("c", name);
  // After "c", the last of the three keys, the enumeration reports its end rather than an error.
  EXPECT_EQ(LVI_ERR_END, lviGetNextKey(file, &info, name, value, sizeof value));
  EXPECT_EQ(LVI_ERR_END, lviGetNextKey(file, &empty, name, value, sizeof value));

  // A value that does not fit: the name is copied already.
  ASSERT_EQ(LVI_OK, lviSetKeyValue(file, &info, "a", "long value"));
  // The name buffer is preset to "-" so that the check below shows "a" was copied even though the
  // 4-byte value buffer cannot hold "long value".
  std::strcpy(name, "-");
  EXPECT_EQ(LVI_ERR_PARAM, lviGetFirstKey(file, &info, name, value, 4));
  EXPECT_STREQ("a", name);

  // After a set the cursor is on the last key, so the current-key set changes "c".
  ASSERT_EQ(LVI_OK, lviSetKeyValue(file, &info, "a", "x"));
  ASSERT_EQ(LVI_OK, lviSetCurrentKeyValue(file, &info, "changed"));
  ASSERT_EQ(LVI_OK, lviGetKeyValue(file, &info, "c", sizeof value, value));
  EXPECT_STREQ("changed", value);
  ASSERT_EQ(LVI_OK, lviGetKeyValue(file, &info, "a", sizeof value, value));
  EXPECT_STREQ("x", value);
  // The empty section has no key under its cursor, so there is nothing to set.
  EXPECT_EQ(LVI_ERR_PARAM, lviSetCurrentKeyValue(file, &empty, "v")) << "no current key";

  // Deleting the current key: the cursor is on "a" after the lookup above.
  ASSERT_EQ(LVI_OK, lviDeleteCurrentKey(file, &info));
  ASSERT_EQ(LVI_OK, lviGetFirstKey(file, &info, name, value, sizeof value));
  EXPECT_STREQ("b", name);
  // Three keys minus the deleted "a" leaves "b" and "c". The descriptor's count follows the
  // deletion.
  EXPECT_EQ(2u, info.numKeys);
  // The empty section has no current key to delete.
  EXPECT_EQ(LVI_ERR_PARAM, lviDeleteCurrentKey(file, &empty));
  EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&file));
}

// A value reads back whole, and needs exactly its length and a NUL, after every kind of
// change: shorter and as long in its place, longer in a block of its own, then shorter and
// longer within that block's room, up to filling it.
TEST_F(DatafileOps, ValuesReadBackExactlyAfterEachChange) {
  const std::string path = dir_.file("values.txt");
  // The system section declares one section. "Main 1" holds "first" and "k", both with
  // 10-character values, so each later value is compared with what was there before.
  writeFile(path,
            "[S-y-S-t-E-m 1]\nNUMSECTION = 1\n[Main 1]\nfirst = 0123456789\nk = 0123456789\n");
  lviFile *file = open(path);
  ASSERT_NE(nullptr, file);
  lviSectionInfo info = infoFor("Main", "1");
  // The buffer is one byte longer than the value and prefilled with '#'. A size equal to the
  // length must fail, and a size one larger must succeed with the NUL placed right after the
  // value. The same is then checked through enumeration: a failed next-key read still copies the
  // name "k".
  const auto expectReadBack = [&](const std::string &expected) {
    std::string value(expected.size() + 1, '#');
    char name[LVI_MAX_KEY_NAME + 1];
    EXPECT_EQ(LVI_ERR_PARAM, lviGetKeyValue(file, &info, "k", expected.size(), value.data()));
    ASSERT_EQ(LVI_OK, lviGetKeyValue(file, &info, "k", expected.size() + 1, value.data()));
    EXPECT_EQ(expected, value.c_str());
    EXPECT_EQ('\0', value[expected.size()]);
    char first[LVI_MAX_VALUE + 1];
    ASSERT_EQ(LVI_OK, lviGetFirstKey(file, &info, name, first, sizeof first));
    EXPECT_STREQ("first", name);
    EXPECT_EQ(LVI_ERR_PARAM, lviGetNextKey(file, &info, name, value.data(), expected.size()));
    EXPECT_STREQ("k", name);
    // Starts the enumeration again before reading "k" with a buffer that fits.
    ASSERT_EQ(LVI_OK, lviGetFirstKey(file, &info, name, first, sizeof first));
    ASSERT_EQ(LVI_OK, lviGetNextKey(file, &info, name, value.data(), expected.size() + 1));
    EXPECT_EQ(expected, value.c_str());
  };
  // In order: 3 characters is shorter, 10 is as long, 30 is longer and moves out, 5 and 35 fit the
  // new block's room, 37 fills it exactly, and "v" shrinks again.
  expectReadBack("0123456789");
  // 30 characters move to a block with room for 37.
  for (const std::string &next :
       {std::string("abc"), std::string("abcdefghij"), std::string(30, 'x'), std::string(5, 'y'),
        std::string(35, 'z'), std::string(37, 'w'), std::string("v")}) {
    SCOPED_TRACE(next);
    ASSERT_EQ(LVI_OK, lviSetKeyValue(file, &info, "k", next.c_str()));
    expectReadBack(next);
  }
  EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&file));
}

TEST_F(DatafileOps, SumsFollowChanges) {
  lviFile *file = open(makeFile());
  ASSERT_NE(nullptr, file);
  lviSectionInfo info = infoFor("Main", "1");
  // Adds the sums of the "name=value" texts in unsigned 32-bit arithmetic, where overflow wraps.
  // The total is then read as signed 32-bit before widening, so a total of 0xFFFFFFFF compares as
  // -1, matching info.sum.
  auto sumOf = [](std::initializer_list<const char *> texts) {
    uint32_t total = 0;
    for (const char *t : texts) {
      total += lviStringSum(t, 0);
    }
    return static_cast<int64_t>(static_cast<int32_t>(total));
  };
  // Right after a lookup, the descriptor's sum is the sum over every key's "name=value" text in
  // the section.
  ASSERT_EQ(LVI_OK, lviGetSection(file, "Main", "1", &info));
  EXPECT_EQ(sumOf({"a=1", "b=2", "c=3"}), info.sum);
  // An add or a set brings the sum in the caller's descriptor up to date without another lookup.
  ASSERT_EQ(LVI_OK, lviAddKey(file, &info, "d", "4"));
  EXPECT_EQ(sumOf({"a=1", "b=2", "c=3", "d=4"}), info.sum);
  ASSERT_EQ(LVI_OK, lviSetKeyValue(file, &info, "b", "20"));
  EXPECT_EQ(sumOf({"a=1", "b=20", "c=3", "d=4"}), info.sum);

  // A deletion leaves the sum alone until it is recomputed.
  ASSERT_EQ(LVI_OK, lviDeleteKey(file, &info, "a"));
  ASSERT_EQ(LVI_OK, lviGetSection(file, "Main", "1", &info));
  EXPECT_EQ(sumOf({"a=1", "b=20", "c=3", "d=4"}), info.sum);
  int64_t sum = 0;
  // The section-sum call recomputes from the keys that are left, so it no longer counts "a=1",
  // unlike the stored sum above.
  ASSERT_EQ(LVI_OK, lviGetSectionSum(file, "Main", "1", &sum));
  EXPECT_EQ(sumOf({"b=20", "c=3", "d=4"}), sum);

  // After a deletion the next change recomputes the sum over all keys.
  ASSERT_EQ(LVI_OK, lviDeleteKey(file, &info, "d"));
  // Without that recomputation, the stored sum would still count "a=1" and "d=4" after both were
  // deleted.
  ASSERT_EQ(LVI_OK, lviSetKeyValue(file, &info, "c", "30"));
  EXPECT_EQ(sumOf({"b=20", "c=30"}), info.sum);
  // The set left the cursor on "c", the last key, so this deletes "c". Only "b=20" and "e=5" then
  // make up the sum after the add.
  ASSERT_EQ(LVI_OK, lviDeleteCurrentKey(file, &info));
  ASSERT_EQ(LVI_OK, lviAddKey(file, &info, "e", "5"));
  EXPECT_EQ(sumOf({"b=20", "e=5"}), info.sum);
  EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&file));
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
  // Seven characters, each placed between 'a' and 'b', are tried in all four kinds of input: 28
  // cases, each refused with the code of its own kind.
  for (const char *c : {"<", ">", "#", "@", "?", "\n", "\r"}) {
    for (const char *what : {"key", "section", "version", "value"}) {
      const int32_t code = std::strcmp(what, "key") == 0       ? LVI_ERR_BAD_KEY_NAME
                           : std::strcmp(what, "section") == 0 ? LVI_ERR_BAD_SECTION_NAME
                           : std::strcmp(what, "version") == 0 ? LVI_ERR_BAD_VERSION
                                                               : LVI_ERR_BAD_VALUE;
      cases.push_back({what, std::string("a") + c + "b", code});
    }
  }
  const std::vector<Case> more = {
      {"key", "a[b", LVI_ERR_BAD_KEY_NAME},
      {"key", "a\vb", LVI_ERR_BAD_KEY_NAME},
      {"key", "a\fb", LVI_ERR_BAD_KEY_NAME},
      {"section", "a[b", LVI_ERR_BAD_SECTION_NAME},
      {"section", "a]b", LVI_ERR_BAD_SECTION_NAME},
      {"section", "a\tb", LVI_ERR_BAD_SECTION_NAME},
      {"section", "a#", LVI_ERR_BAD_SECTION_NAME},
      {"version", "1 0", LVI_ERR_BAD_VERSION},
      {"version", "1]", LVI_ERR_BAD_VERSION},
      {"version", "1\t0", LVI_ERR_BAD_VERSION},
      {"value", "a[b", LVI_ERR_BAD_VALUE},
      {"value", "[tag]", LVI_ERR_BAD_VALUE},
      {"value", "", LVI_ERR_BAD_VALUE},
      {"value", "   ", LVI_ERR_BAD_VALUE},
      {"value", " \t ", LVI_ERR_BAD_VALUE},
      {"value", "=", LVI_ERR_BAD_VALUE},
      {"value", " = = ", LVI_ERR_BAD_VALUE},
      {"value", "x<y", LVI_ERR_BAD_VALUE},
      {"value", "a#b", LVI_ERR_BAD_VALUE},
      // The reader would drop or merge characters that the integrity sum counts, leaving a
      // sum that the keys read back no longer give.
      {"value", "=abc", LVI_ERR_BAD_VALUE},
      {"value", " =x", LVI_ERR_BAD_VALUE},
      {"value", "x\t\ty", LVI_ERR_BAD_VALUE},
      {"value", "\tx", LVI_ERR_BAD_VALUE},
      {"value", "x\t", LVI_ERR_BAD_VALUE},
      {"value", "x \ty", LVI_ERR_BAD_VALUE},
      {"value", "x \v", LVI_ERR_BAD_VALUE},
      {"value", "a\f\fb", LVI_ERR_BAD_VALUE},
  };
  cases.insert(cases.end(), more.begin(), more.end());

  // Every case must leave the model unchanged, and the last message must name its code. A value
  // case runs through the add, set and current-key set, and all three must refuse it.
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
  // Accepted input: '[' and '=' in a version, leading and repeated blanks, ']' in names and
  // values, and bytes outside printable ASCII.
  EXPECT_EQ(LVI_OK, lviAddSection(file, "S", "a[b=c", &out));
  EXPECT_EQ(LVI_OK, lviAddKey(file, &info, "k1", "  x"));
  EXPECT_EQ(LVI_OK, lviAddKey(file, &info, "k2", "  a  b  "));
  EXPECT_EQ(LVI_OK, lviAddKey(file, &info, "k3", "a]b"));
  EXPECT_EQ(LVI_OK, lviAddKey(file, &info, "k]", "\x01\x7f\xff"));
  EXPECT_EQ(LVI_OK, lviAddKey(file, &info, "k4", "a\t  b=c"));
  // Saves with its sums and reopens from data.txt, so each value below is what the reader makes of
  // the written text.
  ASSERT_EQ(LVI_OK, lviCloseFile(&file, LVI_SAVE_CSUM, nullptr));
  file = open(dir_.file("data.txt"));
  ASSERT_NE(nullptr, file);
  // Blanks are dropped at the start of a value and collapsed where they repeat: "  x" reads "x", "
  // a  b  " reads "a b", and "a\t  b=c" reads "a\tb=c". The bytes 0x01, 0x7f and 0xff come back
  // unchanged.
  const std::vector<KeyView> keys = {{"a", "1"},
                                     {"b", "2"},
                                     {"c", "3"},
                                     {"k1", "x"},
                                     {"k2", "a b"},
                                     {"k3", "a]b"},
                                     {"k]", "\x01\x7f\xff"},
                                     {"k4", "a\tb=c"}};
  const auto model = readModel(file);
  // "Main 1" comes first and the added "S" section last, its version "a[b=c" kept as written.
  ASSERT_EQ(3u, model.size());
  EXPECT_EQ(keys, model[0].keys);
  lviSectionInfo summed{};
  ASSERT_EQ(LVI_OK, lviGetSection(file, "Main", "1", &summed));
  // The sum stored when saving must equal the one computed from the keys as read back.
  EXPECT_EQ(0u, summed.sumMismatch) << "the keys read back give the sum written";
  EXPECT_EQ("a[b=c", model[2].version);
  EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&file));
}

} // namespace
} // namespace datafiletest
