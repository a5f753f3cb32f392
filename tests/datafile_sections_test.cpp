// SPDX-License-Identifier: MIT
// Section operations of the data-file store: checks, lookups, enumeration, deletion.
#include "datafile_test_support.h"

namespace datafiletest {
namespace {

// ---- Sections --------------------------------------------------------------------------

// A section name and version, and the status an operation gives for them.
struct SectionCase {
  // Label passed to SCOPED_TRACE, so a failing case names itself in the report.
  const char *name;
  std::string section;
  std::string version;
  // Expected from every call the loop makes with this section and version.
  int32_t status;
};

// The cases run in order, and the last one, "existing section", is the one that leaves info filled
// for the checks after the loop.
TEST_F(DatafileOps, AddSectionChecks) {
  lviFile *file = open(makeFile());
  ASSERT_NE(nullptr, file);
  lviSectionInfo info{};
  const SectionCase cases[] = {
      {"blank in name", "a b", "1", LVI_ERR_BAD_SECTION_NAME},
      {"equals in name", "a=b", "1", LVI_ERR_BAD_SECTION_NAME},
      {"empty name", "", "1", LVI_ERR_BAD_SECTION_NAME},
      {"72 characters", std::string(72, 'n'), "1", LVI_ERR_BAD_SECTION_NAME},
      {"21-character version", "V", std::string(21, 'v'), LVI_ERR_BAD_VERSION},
      {"existing section", "Main", "1", LVI_ERR_SECTION_EXISTS},
  };
  for (const SectionCase &c : cases) {
    SCOPED_TRACE(c.name);
    // A snapshot read through the raw records, so a rejected add that changed any name, count or
    // sum shows up as a difference.
    const std::string before = modelState(file);
    // Cleared first so that messages().back() is the message this very call left; ident turns the
    // status into four zero-padded digits inside "(LVI...)", which that message must contain.
    lib_.clearMessages();
    EXPECT_EQ(c.status, lviAddSection(file, c.section.c_str(), c.version.c_str(), &info));
    EXPECT_EQ(before, modelState(file));
    EXPECT_NE(std::string::npos, lib_.messages().back().find(ident(c.status)));
  }
  EXPECT_STREQ("Main", info.name)
      << "on LVI_ERR_SECTION_EXISTS the descriptor describes the present section";
  // Main holds a, b and c in the file makeFile writes, hence 3.
  EXPECT_EQ(3u, info.numKeys);
  // Each of the three pointer arguments is checked on its own; a null one gives LVI_ERR_PARAM.
  EXPECT_EQ(LVI_ERR_PARAM, lviAddSection(file, nullptr, "1", &info));
  EXPECT_EQ(LVI_ERR_PARAM, lviAddSection(file, "N", nullptr, &info));
  EXPECT_EQ(LVI_ERR_PARAM, lviAddSection(file, "N", "1", nullptr));

  // Limits that are still accepted; the probe leaves message 6 behind.
  lib_.clearMessages();
  // 71 name characters and 20 version characters are the largest accepted, one below the 72 and 21
  // rejected above.
  EXPECT_EQ(LVI_OK,
            lviAddSection(file, std::string(71, 'n').c_str(), std::string(20, 'v').c_str(), &info));
  EXPECT_EQ(std::vector<std::string>{kMsg6}, lib_.messages());
  // Main and Empty from makeFile, plus the section just added.
  EXPECT_EQ(3u, file->numSections);
  EXPECT_EQ(LVI_OK, lviAddSection(file, LVI_SYSTEM_SECTION, "2", &info));
  EXPECT_EQ(3u, file->numSections) << "a system section is not counted";
  EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&file));
}

// A section named QELDIST is stored with an empty version, and lookups, adds and key operations
// find it whatever version they are given.
TEST_F(DatafileOps, AnyVersionSection) {
  lviFile *file = open(makeFile());
  ASSERT_NE(nullptr, file);
  lviSectionInfo info{};
  ASSERT_EQ(LVI_OK, lviAddSection(file, "QELDIST", "7", &info));
  EXPECT_STREQ("", info.version);
  lviSectionInfo found{};
  EXPECT_EQ(LVI_OK, lviGetSection(file, "QELDIST", "anything", &found));
  EXPECT_STREQ("QELDIST", found.name);
  // Version 8 differs from the 7 given at creation, yet the add still collides with the present
  // section.
  EXPECT_EQ(LVI_ERR_SECTION_EXISTS, lviAddSection(file, "QELDIST", "8", &info));
  // infoFor only copies name and version into a descriptor; no lookup fills its other fields.
  lviSectionInfo byInfo = infoFor("QELDIST", "9");
  EXPECT_EQ(LVI_OK, lviAddKey(file, &byInfo, "k", "v")) << "key operations ignore the version too";
  EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&file));
}

// Each case calls get, sum and delete in that order with the same arguments, so the "found" case
// deletes Main before the enumeration below.
TEST_F(DatafileOps, SectionLookupsAndEnumeration) {
  lviFile *file = open(makeFile());
  ASSERT_NE(nullptr, file);
  lviSectionInfo info{};
  const SectionCase cases[] = {
      {"found", "Main", "1", LVI_OK},
      {"other version", "Main", "2", LVI_ERR_NOT_FOUND},
      {"name over 71", std::string(72, 'n'), "1", LVI_ERR_BAD_SECTION_NAME},
      {"version over 20", "Main", std::string(21, 'v'), LVI_ERR_BAD_VERSION},
  };
  for (const SectionCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status, lviGetSection(file, c.section.c_str(), c.version.c_str(), &info));
    int64_t sum = 0;
    EXPECT_EQ(c.status, lviGetSectionSum(file, c.section.c_str(), c.version.c_str(), &sum));
    EXPECT_EQ(c.status, lviDeleteSection(file, c.section.c_str(), c.version.c_str()));
  }
  // Main is already gone here, so LVI_ERR_PARAM rather than LVI_ERR_NOT_FOUND shows the null
  // output is checked before any search.
  EXPECT_EQ(LVI_ERR_PARAM, lviGetSection(file, "Main", "1", nullptr));

  // Enumeration: the first call skips the system section, the next ones do not.
  ASSERT_EQ(LVI_OK, lviAddSection(file, "Later", "1", &info));
  ASSERT_EQ(LVI_OK, lviGetFirstSection(file, &info));
  EXPECT_STREQ("Empty", info.name) << "Main was deleted above";
  ASSERT_EQ(LVI_OK, lviGetNextSection(file, &info));
  EXPECT_STREQ("Later", info.name);
  lib_.clearMessages();
  // Past the last section the call gives LVI_ERR_END and leaves exactly message 15; a non-zero
  // status is also what ends readModel's loop.
  EXPECT_EQ(LVI_ERR_END, lviGetNextSection(file, &info));
  EXPECT_EQ(std::vector<std::string>{"Error   (LVI0015): Error : No more element in the list"},
            lib_.messages());
  EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&file));

  // A file holding only the system section.
  const std::string only = dir_.file("only.txt");
  // The system header declares zero sections and no ordinary section follows.
  writeFile(only, "[S-y-S-t-E-m 1]\nFILENAME = x\nNUMSECTION = 0\n");
  file = open(only);
  // With the system section skipped nothing is left, so even the first call ends the list.
  EXPECT_EQ(LVI_ERR_END, lviGetFirstSection(file, &info));
  EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&file));
}

TEST_F(DatafileOps, DeletingSectionsMovesTheCursor) {
  const std::string path = dir_.file("many.txt");
  // No NUMSECTION line here; A holds one key, B and C none.
  writeFile(path, "[S-y-S-t-E-m 1]\n[A 1]\nk = v\n[B 1]\n[C 1]\n");
  lviFile *file = open(path);
  ASSERT_NE(nullptr, file);
  lviSectionInfo info{};
  // A and C remain; the system section is not counted, hence 2.
  ASSERT_EQ(LVI_OK, lviDeleteSection(file, "B", "1"));
  EXPECT_EQ(2u, file->numSections);
  ASSERT_EQ(LVI_OK, lviDeleteCurrentSection(file, &info)) << "the cursor is on C, which followed B";
  EXPECT_EQ(LVI_OK, lviGetSection(file, "A", "1", &info));
  EXPECT_EQ(LVI_ERR_NOT_FOUND, lviGetSection(file, "C", "1", &info));
  // Moves the cursor back to A, which the next delete removes.
  ASSERT_EQ(LVI_OK, lviGetFirstSection(file, &info));
  EXPECT_STREQ("A", info.name);
  ASSERT_EQ(LVI_OK, lviDeleteCurrentSection(file, &info));
  EXPECT_EQ(0u, file->numSections);
  ASSERT_EQ(LVI_OK, lviDeleteSection(file, LVI_SYSTEM_SECTION, "1"));
  EXPECT_EQ(0u, file->numSections) << "the system section never counted";
  // No ordinary section is left to be the current one.
  EXPECT_EQ(LVI_ERR_PARAM, lviDeleteCurrentSection(file, &info)) << "empty model";
  EXPECT_EQ(LVI_ERR_PARAM, lviDeleteCurrentSection(file, nullptr));
  // Flags 0 still save the model, so the file ends up holding only the system header with its path
  // and a zero count.
  EXPECT_EQ(LVI_OK, lviCloseFile(&file, 0, nullptr));
  EXPECT_EQ("[S-y-S-t-E-m 1]\nFILENAME = " + path + "\nNUMSECTION = 0\n", readFile(path));
}

} // namespace
} // namespace datafiletest
