// SPDX-License-Identifier: MIT
// Section operations of the data-file store: checks, lookups, enumeration, deletion.
#include "datafile_test_support.h"

namespace datafiletest {
namespace {

// ---- Sections --------------------------------------------------------------------------

TEST_F(DatafileOps, AddSectionChecks) {
  lviFile *file = open(makeFile());
  ASSERT_NE(nullptr, file);
  lviSectionInfo info{};
  struct Case {
    const char *name;
    std::string section;
    std::string version;
    int32_t status;
  };
  const Case cases[] = {
      {"blank in name", "a b", "1", 18},
      {"equals in name", "a=b", "1", 18},
      {"empty name", "", "1", 18},
      {"72 characters", std::string(72, 'n'), "1", 18},
      {"21-character version", "V", std::string(21, 'v'), 20},
      {"existing section", "Main", "1", 19},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = modelState(file);
    lib_.clearMessages();
    EXPECT_EQ(c.status, lviAddSection(file, c.section.c_str(), c.version.c_str(), &info));
    EXPECT_EQ(before, modelState(file));
    EXPECT_NE(std::string::npos, lib_.messages().back().find(ident(c.status)));
  }
  EXPECT_STREQ("Main", info.name) << "on 19 the descriptor describes the present section";
  EXPECT_EQ(3u, info.numKeys);
  EXPECT_EQ(11, lviAddSection(file, nullptr, "1", &info));
  EXPECT_EQ(11, lviAddSection(file, "N", nullptr, &info));
  EXPECT_EQ(11, lviAddSection(file, "N", "1", nullptr));

  // Limits that are still accepted; the probe leaves message 6 behind.
  lib_.clearMessages();
  EXPECT_EQ(0,
            lviAddSection(file, std::string(71, 'n').c_str(), std::string(20, 'v').c_str(), &info));
  EXPECT_EQ(std::vector<std::string>{kMsg6}, lib_.messages());
  EXPECT_EQ(3u, file->numSections);
  EXPECT_EQ(0, lviAddSection(file, LVI_SYSTEM_SECTION, "2", &info));
  EXPECT_EQ(3u, file->numSections) << "a system section is not counted";
  EXPECT_EQ(0, lviCloseFileNoSave(&file));
}

TEST_F(DatafileOps, AnyVersionSection) {
  lviFile *file = open(makeFile());
  ASSERT_NE(nullptr, file);
  lviSectionInfo info{};
  ASSERT_EQ(0, lviAddSection(file, "QELDIST", "7", &info));
  EXPECT_STREQ("", info.version);
  lviSectionInfo found{};
  EXPECT_EQ(0, lviGetSection(file, "QELDIST", "anything", &found));
  EXPECT_STREQ("QELDIST", found.name);
  EXPECT_EQ(19, lviAddSection(file, "QELDIST", "8", &info));
  lviSectionInfo byInfo = infoFor("QELDIST", "9");
  EXPECT_EQ(0, lviAddKey(file, &byInfo, "k", "v")) << "key operations ignore the version too";
  EXPECT_EQ(0, lviCloseFileNoSave(&file));
}

TEST_F(DatafileOps, SectionLookupsAndEnumeration) {
  lviFile *file = open(makeFile());
  ASSERT_NE(nullptr, file);
  lviSectionInfo info{};
  struct Case {
    const char *name;
    std::string section;
    std::string version;
    int32_t status;
  };
  const Case cases[] = {
      {"found", "Main", "1", 0},
      {"other version", "Main", "2", 6},
      {"name over 71", std::string(72, 'n'), "1", 18},
      {"version over 20", "Main", std::string(21, 'v'), 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status, lviGetSection(file, c.section.c_str(), c.version.c_str(), &info));
    int64_t sum = 0;
    EXPECT_EQ(c.status, lviGetSectionSum(file, c.section.c_str(), c.version.c_str(), &sum));
    EXPECT_EQ(c.status, lviDeleteSection(file, c.section.c_str(), c.version.c_str()));
  }
  EXPECT_EQ(11, lviGetSection(file, "Main", "1", nullptr));

  // Enumeration: the first call skips the system section, the next ones do not.
  ASSERT_EQ(0, lviAddSection(file, "Later", "1", &info));
  ASSERT_EQ(0, lviGetFirstSection(file, &info));
  EXPECT_STREQ("Empty", info.name) << "Main was deleted above";
  ASSERT_EQ(0, lviGetNextSection(file, &info));
  EXPECT_STREQ("Later", info.name);
  lib_.clearMessages();
  EXPECT_EQ(15, lviGetNextSection(file, &info));
  EXPECT_EQ(std::vector<std::string>{"Error   (LVI0015): Error : No more element in the list"},
            lib_.messages());
  EXPECT_EQ(0, lviCloseFileNoSave(&file));

  // A file holding only the system section.
  const std::string only = dir_.file("only.txt");
  writeFile(only, "[S-y-S-t-E-m 1]\nFILENAME = x\nNUMSECTION = 0\n");
  file = open(only);
  EXPECT_EQ(15, lviGetFirstSection(file, &info));
  EXPECT_EQ(0, lviCloseFileNoSave(&file));
}

TEST_F(DatafileOps, DeletingSectionsMovesTheCursor) {
  const std::string path = dir_.file("many.txt");
  writeFile(path, "[S-y-S-t-E-m 1]\n[A 1]\nk = v\n[B 1]\n[C 1]\n");
  lviFile *file = open(path);
  ASSERT_NE(nullptr, file);
  lviSectionInfo info{};
  ASSERT_EQ(0, lviDeleteSection(file, "B", "1"));
  EXPECT_EQ(2u, file->numSections);
  ASSERT_EQ(0, lviDeleteCurrentSection(file, &info)) << "the cursor is on C, which followed B";
  EXPECT_EQ(0, lviGetSection(file, "A", "1", &info));
  EXPECT_EQ(6, lviGetSection(file, "C", "1", &info));
  ASSERT_EQ(0, lviGetFirstSection(file, &info));
  EXPECT_STREQ("A", info.name);
  ASSERT_EQ(0, lviDeleteCurrentSection(file, &info));
  EXPECT_EQ(0u, file->numSections);
  ASSERT_EQ(0, lviDeleteSection(file, LVI_SYSTEM_SECTION, "1"));
  EXPECT_EQ(0u, file->numSections) << "the system section never counted";
  EXPECT_EQ(11, lviDeleteCurrentSection(file, &info)) << "empty model";
  EXPECT_EQ(11, lviDeleteCurrentSection(file, nullptr));
  EXPECT_EQ(0, lviCloseFile(&file, 0, nullptr));
  EXPECT_EQ("[S-y-S-t-E-m 1]\nFILENAME = " + path + "\nNUMSECTION = 0\n", readFile(path));
}

} // namespace
} // namespace datafiletest
