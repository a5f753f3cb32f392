// SPDX-License-Identifier: MIT
// Walks of a section's keys through lviGetFirstKey / lviGetNextKey: the section a descriptor
// selects, and what the walk writes back into it, when descriptors of other sections, edited
// descriptors and removed sections come between the calls.
#include <cstring>
#include <string>

#include "datafile_test_support.h"

namespace datafiletest {
namespace {

// A file of sections that share a name: T 1 {a, b}, T 2 {c, d}, U 1 {e}.
class DatafileKeyWalk : public DatafileOps {
protected:
  lviFile *openSample() {
    const std::string path = dir_.file("walk.txt");
    writeFile(path, "[T 1]\na = 1\nb = 2\n[T 2]\nc = 3\nd = 4\n[U 1]\ne = 5\n");
    return open(path);
  }

  char name_[LVI_MAX_KEY_NAME + 1] = {};
  char value_[64] = {};
};

TEST_F(DatafileKeyWalk, EachDescriptorSelectsItsOwnSection) {
  lviFile *file = openSample();
  ASSERT_NE(nullptr, file);
  lviSectionInfo one = infoFor("T", "1");
  lviSectionInfo two = infoFor("T", "2");
  // The walks interleaved: each call finds the section of its own descriptor, whichever was
  // found last.
  struct Step {
    lviSectionInfo *info;
    bool first;
    int32_t status;
    const char *key;
  };
  const Step steps[] = {
      {&one, true, 0, "a"},  {&two, true, 0, "c"},  {&one, false, 0, "b"},
      {&two, false, 0, "d"}, {&one, false, 15, ""}, {&two, false, 15, ""},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(std::string(s.info->name) + " " + s.info->version + " " + s.key);
    name_[0] = '\0';
    const int32_t status = s.first ? lviGetFirstKey(file, s.info, name_, value_, sizeof value_)
                                   : lviGetNextKey(file, s.info, name_, value_, sizeof value_);
    EXPECT_EQ(s.status, status);
    EXPECT_STREQ(s.key, name_);
    EXPECT_EQ(2u, s.info->numKeys);
  }
  lviCloseFileNoSave(&file);
}

TEST_F(DatafileKeyWalk, DescriptorFieldsComeBackPaddedWithZeros) {
  lviFile *file = openSample();
  ASSERT_NE(nullptr, file);
  lviSectionInfo info = infoFor("T", "2");
  ASSERT_EQ(0, lviGetFirstKey(file, &info, name_, value_, sizeof value_));
  // The caller leaves bytes after the terminators and spoils the counts: the next call
  // selects the same section and writes the fields as a first call would.
  struct Case {
    const char *what;
    size_t offset; // in the descriptor
  };
  const Case cases[] = {
      {"byte after the name", offsetof(lviSectionInfo, name) + 2},
      {"last byte of the name field", offsetof(lviSectionInfo, name) + sizeof info.name - 1},
      {"byte after the version", offsetof(lviSectionInfo, version) + 2},
      {"last byte of the version field",
       offsetof(lviSectionInfo, version) + sizeof info.version - 1},
  };
  lviSectionInfo clean = infoFor("T", "2");
  ASSERT_EQ(0, lviGetFirstKey(file, &clean, name_, value_, sizeof value_));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, lviGetFirstKey(file, &info, name_, value_, sizeof value_));
    reinterpret_cast<char *>(&info)[c.offset] = 'x';
    info.numKeys = 99;
    EXPECT_EQ(0, lviGetNextKey(file, &info, name_, value_, sizeof value_));
    EXPECT_STREQ("d", name_);
    EXPECT_EQ(0, std::memcmp(&clean, &info, sizeof info));
  }
  lviCloseFileNoSave(&file);
}

TEST_F(DatafileKeyWalk, UnterminatedOrRemovedSectionSelectsNone) {
  lviFile *file = openSample();
  ASSERT_NE(nullptr, file);
  lviSectionInfo info = infoFor("T", "1");
  ASSERT_EQ(0, lviGetFirstKey(file, &info, name_, value_, sizeof value_));

  // A name field without a terminator that starts with the name found last.
  lviSectionInfo unterminated = info;
  std::memset(unterminated.name, 'T', sizeof unterminated.name);
  EXPECT_EQ(6, lviGetNextKey(file, &unterminated, name_, value_, sizeof value_));

  // The section found last removed, and one added in its place: its old descriptor selects
  // nothing, the new one its own keys.
  ASSERT_EQ(0, lviDeleteSection(file, "T", "1"));
  EXPECT_EQ(6, lviGetNextKey(file, &info, name_, value_, sizeof value_));
  lviSectionInfo added{};
  ASSERT_EQ(0, lviAddSection(file, "V", "1", &added));
  ASSERT_EQ(0, lviAddKey(file, &added, "f", "6"));
  EXPECT_EQ(6, lviGetFirstKey(file, &info, name_, value_, sizeof value_));
  EXPECT_EQ(0, lviGetFirstKey(file, &added, name_, value_, sizeof value_));
  EXPECT_STREQ("f", name_);
  EXPECT_EQ(15, lviGetNextKey(file, &added, name_, value_, sizeof value_));
  lviCloseFileNoSave(&file);
}

} // namespace
} // namespace datafiletest
