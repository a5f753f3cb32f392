// SPDX-License-Identifier: MIT
// lviExplainRefusal: why the store refuses a section name, version, key name or value, told
// from the same rules the store checks.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kvxrt/datafile.h"

namespace {

// One row of the table. The text goes to lviExplainRefusal as the given field kind, and the record
// that comes back must hold this reason, character and offset. Its length must always equal the
// text's size, whether the text is refused or not.
struct Case {
  const char *what;
  int32_t field;
  std::string text;
  int32_t reason;
  int32_t character; // -1 when the reason names none
  size_t offset;
};

TEST(ExplainRefusal, NamesTheFirstRuleTheTextBreaks) {
  // The rows pin down the limits and the order of the checks. Section names take 71 characters and
  // key names 60, while 2,501 characters are too long for a value. "#" plus 71 n's reports LENGTH,
  // not the '#', so length is checked before characters. "a?b=" reports '?' at offset 1, the first
  // refused character. An empty version is accepted where an empty section name is not. A value of
  // blanks and tabs only counts as EMPTY.
  const Case cases[] = {
      {"plain section name", LVI_FIELD_SECTION_NAME, "Main", LVI_REFUSE_NONE, -1, 0},
      {"section name at its limit", LVI_FIELD_SECTION_NAME, std::string(71, 'n'), LVI_REFUSE_NONE,
       -1, 0},
      {"section name over its limit, with a refused character", LVI_FIELD_SECTION_NAME,
       "#" + std::string(71, 'n'), LVI_REFUSE_LENGTH, -1, 0},
      {"empty section name", LVI_FIELD_SECTION_NAME, "", LVI_REFUSE_EMPTY, -1, 0},
      {"blank in a section name", LVI_FIELD_SECTION_NAME, "a b", LVI_REFUSE_CHARACTER, ' ', 1},
      {"closing bracket in a section name", LVI_FIELD_SECTION_NAME, "a]", LVI_REFUSE_CHARACTER, ']',
       1},
      {"the first of two refused characters", LVI_FIELD_SECTION_NAME, "a?b=", LVI_REFUSE_CHARACTER,
       '?', 1},
      {"empty version", LVI_FIELD_VERSION, "", LVI_REFUSE_NONE, -1, 0},
      {"version over its limit", LVI_FIELD_VERSION, std::string(21, '1'), LVI_REFUSE_LENGTH, -1, 0},
      {"opening bracket in a version", LVI_FIELD_VERSION, "1[2", LVI_REFUSE_NONE, -1, 0},
      {"tab in a version", LVI_FIELD_VERSION, "1\t2", LVI_REFUSE_CHARACTER, '\t', 1},
      {"key name at its limit", LVI_FIELD_KEY_NAME, std::string(60, 'k'), LVI_REFUSE_NONE, -1, 0},
      {"key name over its limit", LVI_FIELD_KEY_NAME, std::string(61, 'k'), LVI_REFUSE_LENGTH, -1,
       0},
      {"equals sign in a key name", LVI_FIELD_KEY_NAME, "k=v", LVI_REFUSE_CHARACTER, '=', 1},
      {"closing bracket in a key name", LVI_FIELD_KEY_NAME, "k]", LVI_REFUSE_NONE, -1, 0},
      {"value with inner blanks", LVI_FIELD_VALUE, "  a  b  ", LVI_REFUSE_NONE, -1, 0},
      {"value over its limit", LVI_FIELD_VALUE, std::string(2501, 'v'), LVI_REFUSE_LENGTH, -1, 0},
      {"value of whitespace only", LVI_FIELD_VALUE, " \t ", LVI_REFUSE_EMPTY, -1, 0},
      {"carriage return in a value", LVI_FIELD_VALUE, "a\rb", LVI_REFUSE_CHARACTER, '\r', 1},
      {"tamper character in a value", LVI_FIELD_VALUE, "a@b", LVI_REFUSE_CHARACTER, '@', 1},
      {"closing bracket in a value", LVI_FIELD_VALUE, "a]b", LVI_REFUSE_NONE, -1, 0},
      {"value starting with =", LVI_FIELD_VALUE, " =x", LVI_REFUSE_LEADING, '=', 1},
      {"value starting with a tab", LVI_FIELD_VALUE, "\tx", LVI_REFUSE_LEADING, '\t', 0},
      {"value ending with a tab", LVI_FIELD_VALUE, "x\t ", LVI_REFUSE_TRAILING, '\t', 1},
      {"value with a tab after a blank", LVI_FIELD_VALUE, "x \ty", LVI_REFUSE_RUN, '\t', 2},
      {"value with one inner tab", LVI_FIELD_VALUE, "x\ty", LVI_REFUSE_NONE, -1, 0},
  };
  // The call itself succeeds for accepted and refused text alike; only the record tells the
  // reason. SCOPED_TRACE names the failing row.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    lviRefusal refusal{};
    ASSERT_EQ(lviExplainRefusal(c.field, c.text.c_str(), &refusal), 0);
    EXPECT_EQ(refusal.reason, c.reason);
    EXPECT_EQ(refusal.character, c.character);
    EXPECT_EQ(refusal.offset, c.offset);
    EXPECT_EQ(refusal.length, c.text.size());
  }
}

TEST(ExplainRefusal, TellsEachFieldsLimit) {
  // Each field kind is paired with its published maximum.
  const std::pair<int32_t, size_t> limits[] = {{LVI_FIELD_SECTION_NAME, LVI_MAX_SECTION_NAME},
                                               {LVI_FIELD_VERSION, LVI_MAX_VERSION},
                                               {LVI_FIELD_KEY_NAME, LVI_MAX_KEY_NAME},
                                               {LVI_FIELD_VALUE, LVI_MAX_VALUE}};
  // The limit is filled in even for accepted text such as "x", so a caller can learn a field's
  // limit without having to break it.
  for (const auto &[field, limit] : limits) {
    SCOPED_TRACE(field);
    lviRefusal refusal{};
    ASSERT_EQ(lviExplainRefusal(field, "x", &refusal), 0);
    EXPECT_EQ(refusal.limit, limit);
  }
}

// A null text, a null record, field 0 and one past LVI_FIELD_VALUE are all parameter errors. The
// record, preset to 77, must keep that value, so a refused call writes nothing into it.
TEST(ExplainRefusal, RefusesABadCallAndLeavesTheRecord) {
  lviRefusal refusal{};
  refusal.reason = 77;
  EXPECT_EQ(lviExplainRefusal(LVI_FIELD_VALUE, nullptr, &refusal), LVI_ERR_PARAM);
  EXPECT_EQ(lviExplainRefusal(LVI_FIELD_VALUE, "x", nullptr), LVI_ERR_PARAM);
  EXPECT_EQ(lviExplainRefusal(0, "x", &refusal), LVI_ERR_PARAM);
  EXPECT_EQ(lviExplainRefusal(LVI_FIELD_VALUE + 1, "x", &refusal), LVI_ERR_PARAM);
  EXPECT_EQ(refusal.reason, 77);
}

// Every character a field's published set names is refused in that field, and the store
// refuses the text with the field's status.
TEST(ExplainRefusal, ThePublishedSetsAreWhatTheStoreRefuses) {
  // Library 1 uses caller I/O with two callbacks that do nothing and report success.
  int32_t lib = -1;
  ASSERT_EQ(lviInitLib(
                &lib, 1, LVI_IO_CALLER, nullptr, nullptr,
                [](char *, int32_t, FILE *, void *) -> int32_t { return 0; },
                [](const char *, FILE *, void *) -> int32_t { return 0; }),
            0);
  lviFile *file = nullptr;
  ASSERT_EQ(lviOpenFile(lib, "sets", LVI_MODE_UPDATE, &file, 0, nullptr), 0);
  lviSectionInfo info{};
  // Section S gives the key and value rows a section to add to. The section-name and version rows
  // expect their lviAddSection calls to be refused.
  ASSERT_EQ(lviAddSection(file, "S", "1", &info), 0);
  struct Set {
    int32_t field;
    const char *chars;
  };
  for (const Set &set :
       {Set{LVI_FIELD_SECTION_NAME, LVI_REFUSED_SECTION_NAME},
        Set{LVI_FIELD_VERSION, LVI_REFUSED_VERSION}, Set{LVI_FIELD_KEY_NAME, LVI_REFUSED_KEY_NAME},
        Set{LVI_FIELD_VALUE, LVI_REFUSED_VALUE}}) {
    // Each refused character sits between 'a' and 'b', so it is neither leading, trailing nor the
    // whole text. Only the character rule can then apply, which matters for values, where a
    // leading or trailing tab has reasons of its own.
    for (const char *c = set.chars; *c != '\0'; ++c) {
      const std::string text = std::string("a") + *c + "b";
      // The character is traced by its number, since it may not print.
      SCOPED_TRACE(std::to_string(set.field) + ": character " + std::to_string(*c));
      lviRefusal refusal{};
      ASSERT_EQ(lviExplainRefusal(set.field, text.c_str(), &refusal), 0);
      EXPECT_EQ(refusal.reason, LVI_REFUSE_CHARACTER);
      EXPECT_EQ(refusal.character, *c);
      int32_t status = 0;
      // The text is put into the store in the position of its field. Each position must fail with
      // that field's own error status.
      switch (set.field) {
      case LVI_FIELD_SECTION_NAME:
        status = lviAddSection(file, text.c_str(), "1", &info);
        EXPECT_EQ(status, LVI_ERR_BAD_SECTION_NAME);
        break;
      case LVI_FIELD_VERSION:
        status = lviAddSection(file, "T", text.c_str(), &info);
        EXPECT_EQ(status, LVI_ERR_BAD_VERSION);
        break;
      case LVI_FIELD_KEY_NAME:
        status = lviAddKey(file, &info, text.c_str(), "v");
        EXPECT_EQ(status, LVI_ERR_BAD_KEY_NAME);
        break;
      default:
        status = lviAddKey(file, &info, "k", text.c_str());
        EXPECT_EQ(status, LVI_ERR_BAD_VALUE);
        break;
      }
    }
  }
  // The handle is closed without a save.
  EXPECT_EQ(lviCloseFileNoSave(&file), 0);
  EXPECT_EQ(lviFreeLib(&lib), 0);
}

} // namespace
