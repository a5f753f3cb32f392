// SPDX-License-Identifier: MIT
// The indexes of sections and keys against a plain walk of the lists from their heads: over
// random models with duplicate sections and keys, "QELDIST" sections of several versions,
// sections large enough to be indexed, and random lookups, adds, deletes and cursor moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "datafile/internal.h"
#include "kvxrt/base/lock.h"
#include "kvxrt/datafile.h"
#include "kvxrt/testing.h"
#include "support/index_walk.h"
#include "support/lines.h"

namespace {

using testsupport::MemIo;
using testsupport::memReadLine;
using testsupport::memWriteLine;
using testsupport::Shape;
using testsupport::shapeOf;
using testsupport::walkKey;
using testsupport::walkSection;

const char *const kSectionNames[] = {"alpha", "beta", "QELDIST", "gamma", "S-y-S-t-E-m"};
const char *const kVersions[] = {"1", "2", "3", ""};
constexpr int kKeyNames = 30;

std::string keyName(int k) {
  return "k" + std::to_string(k);
}

size_t positionOf(const Shape &shape, const lviSection *section) {
  for (size_t i = 0; i < shape.sections.size(); ++i) {
    if (shape.sections[i] == section) {
      return i;
    }
  }
  return shape.sections.size();
}

// The number of distinct key names of a section.
uint32_t distinctKeyNames(const lviSection *section) {
  std::vector<std::string> names;
  for (const vlistNode *node = section->keys->head; node != nullptr; node = node->next) {
    names.emplace_back(static_cast<const lviKey *>(node->elt)->name());
  }
  std::sort(names.begin(), names.end());
  return static_cast<uint32_t>(std::unique(names.begin(), names.end()) - names.begin());
}

// Every lookup the indexes can be asked, answered by the indexes and by the walk. The indexes
// hold one entry per name and version of a section, and per name of a key: equal sections and
// keys make no probe longer.
void expectIndexesAnswerAsTheWalk(const lviFile *file) {
  uint32_t firsts = 0;
  for (const vlistNode *node = file->sections->head; node != nullptr; node = node->next) {
    const auto *section = static_cast<const lviSection *>(node->elt);
    firsts += walkSection(file, section->name, section->version) == node ? 1u : 0u;
  }
  EXPECT_EQ(firsts, file->sectionIndex.count);
  // Equal sections are chained in list order behind the first, which knows the last.
  std::map<const vlistNode *, std::vector<const lviSection *>> equal;
  for (const vlistNode *node = file->sections->head; node != nullptr; node = node->next) {
    const auto *section = static_cast<const lviSection *>(node->elt);
    equal[walkSection(file, section->name, section->version)].push_back(section);
  }
  for (const auto &[first, chain] : equal) {
    SCOPED_TRACE(std::string(chain[0]->name) + " " + chain[0]->version);
    EXPECT_EQ(chain.size() > 1 ? chain.back() : nullptr, chain[0]->prevSame);
    for (size_t i = 0; i < chain.size(); ++i) {
      EXPECT_EQ(i + 1 < chain.size() ? chain[i + 1] : nullptr, chain[i]->nextSame);
      if (i > 0) {
        EXPECT_EQ(chain[i - 1], chain[i]->prevSame);
      }
    }
  }
  for (const char *name : kSectionNames) {
    for (const char *version : kVersions) {
      ASSERT_EQ(walkSection(file, name, version), lviSectionIndexFind(file, name, version))
          << name << " " << version;
    }
  }
  for (const vlistNode *node = file->sections->head; node != nullptr; node = node->next) {
    const auto *section = static_cast<const lviSection *>(node->elt);
    // Exactly the sections behind an equal one are marked shadowed: a walk takes any other
    // for the one its name and version select.
    EXPECT_EQ(walkSection(file, section->name, section->version) != node, section->shadowed)
        << section->name << " " << section->version;
    // A section gets its index from its first lookup by name; until then it has none.
    if (section->keyIndex.slots != nullptr) {
      EXPECT_EQ(distinctKeyNames(section), section->keyIndex.count) << section->name;
    }
    for (int k = 0; k <= kKeyNames; ++k) {
      ASSERT_EQ(walkKey(section, keyName(k).c_str()), lviKeyIndexFind(section, keyName(k).c_str()))
          << section->name << " " << section->version << " " << keyName(k);
    }
  }
}

// A file text with repeated sections, repeated keys inside sections and sections of up to 60
// keys, so that some are indexed and some walked.
std::string randomText(std::mt19937 &random) {
  std::string text;
  const int sections = 1 + static_cast<int>(random() % 14);
  for (int s = 0; s < sections; ++s) {
    // The system section would need its own keys; it is only ever added by the operations.
    const char *name = kSectionNames[random() % 4];
    const char *version = kVersions[random() % 4];
    text += std::string("[") + name + (*version != '\0' ? " " : "") + version + "]\n";
    const int keys =
        random() % 3 == 0 ? static_cast<int>(random() % 60) : static_cast<int>(random() % 8);
    for (int k = 0; k < keys; ++k) {
      text += keyName(static_cast<int>(random() % kKeyNames)) + " = v" +
              std::to_string(random() % 1000) + "\n";
    }
  }
  return text;
}

class DatafileIndex : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(LVI_OK,
              lviInitLib(&lib_, 0, LVI_IO_CALLER, nullptr, nullptr, memReadLine, memWriteLine));
  }
  void TearDown() override {
    if (file_ != nullptr) {
      lviCloseFileNoSave(&file_);
    }
    lviFreeLib(&lib_);
  }

  static lviSectionInfo infoFor(const char *name, const char *version) {
    lviSectionInfo info{};
    std::snprintf(info.name, sizeof info.name, "%s", name);
    std::snprintf(info.version, sizeof info.version, "%s", version);
    return info;
  }

  // One random operation, checked against what the walk says it does.
  void randomStep(std::mt19937 &random) {
    const char *name = kSectionNames[random() % 5];
    const char *version = kVersions[random() % 4];
    const std::string key = keyName(static_cast<int>(random() % (kKeyNames + 1)));
    lviSectionInfo info = infoFor(name, version);
    char value[LVI_MAX_VALUE + 1];
    char keyOut[LVI_MAX_KEY_NAME + 1];
    const Shape before = shapeOf(file_);
    vlistNode *sectionNode = walkSection(file_, name, version);
    auto *section = sectionNode != nullptr ? static_cast<lviSection *>(sectionNode->elt) : nullptr;
    vlistNode *keyNode = section != nullptr ? walkKey(section, key.c_str()) : nullptr;
    const lviKey *keyFound =
        keyNode != nullptr ? static_cast<const lviKey *>(keyNode->elt) : nullptr;
    const unsigned op = random() % 12;
    SCOPED_TRACE("operation " + std::to_string(op) + " on [" + name + " " + version + "] " + key);
    switch (op) {
    case 0: // a section lookup leaves the cursor on the match, or on the last section
      EXPECT_EQ(section != nullptr ? 0 : LVI_ERR_NOT_FOUND,
                lviGetSection(file_, name, version, &info));
      EXPECT_EQ(sectionNode != nullptr ? sectionNode : file_->sections->tail,
                file_->sections->current);
      break;
    case 1:
    case 2: { // a key lookup leaves both cursors where the walks end
      const int32_t status = lviGetKeyValue(file_, &info, key.c_str(), sizeof value, value);
      EXPECT_EQ(keyNode != nullptr ? 0 : LVI_ERR_NOT_FOUND, status);
      EXPECT_EQ(sectionNode != nullptr ? sectionNode : file_->sections->tail,
                file_->sections->current);
      if (section != nullptr) {
        EXPECT_EQ(keyNode != nullptr ? keyNode : section->keys->tail, section->keys->current);
      }
      if (keyNode != nullptr) {
        EXPECT_STREQ(static_cast<const lviKey *>(keyNode->elt)->value, value);
      }
      break;
    }
    case 3: { // adding a section appends it unless a lookup finds one
      const int32_t status = lviAddSection(file_, name, version, &info);
      EXPECT_EQ(section != nullptr ? LVI_ERR_SECTION_EXISTS : 0, status);
      Shape expected = before;
      if (status == 0) {
        const auto *added = static_cast<const lviSection *>(file_->sections->tail->elt);
        EXPECT_STREQ(name, added->name);
        expected.sections.push_back(added);
        expected.keys.emplace_back();
      }
      EXPECT_EQ(expected, shapeOf(file_));
      break;
    }
    case 4:
    case 5: { // adding a key appends it to the first matching section
      const int32_t status = lviAddKey(file_, &info, key.c_str(), "added");
      EXPECT_EQ(section == nullptr   ? LVI_ERR_NOT_FOUND
                : keyNode != nullptr ? LVI_ERR_KEY_EXISTS
                                     : 0,
                status);
      Shape expected = before;
      if (status == 0) {
        const size_t at = positionOf(before, section);
        expected.keys[at].push_back(static_cast<const lviKey *>(section->keys->tail->elt));
        EXPECT_STREQ(key.c_str(), expected.keys[at].back()->name());
      }
      EXPECT_EQ(expected, shapeOf(file_));
      break;
    }
    case 6: { // deleting a key removes the first of that name, the cursor moving on from it
      vlistNode *after = keyNode != nullptr ? keyNode->next : nullptr;
      vlistNode *previous = keyNode != nullptr ? keyNode->prev : nullptr;
      const int32_t status = lviDeleteKey(file_, &info, key.c_str());
      EXPECT_EQ(keyNode != nullptr ? 0 : LVI_ERR_NOT_FOUND, status);
      Shape expected = before;
      if (status == 0) {
        auto &keys = expected.keys[positionOf(before, section)];
        keys.erase(std::find(keys.begin(), keys.end(), keyFound));
        EXPECT_EQ(after != nullptr ? after : previous, section->keys->current);
      }
      EXPECT_EQ(expected, shapeOf(file_));
      break;
    }
    case 7: { // deleting a section removes the first match, the cursor moving on from it
      vlistNode *after = sectionNode != nullptr ? sectionNode->next : nullptr;
      vlistNode *previous = sectionNode != nullptr ? sectionNode->prev : nullptr;
      const int32_t status = lviDeleteSection(file_, name, version);
      EXPECT_EQ(section != nullptr ? 0 : LVI_ERR_NOT_FOUND, status);
      Shape expected = before;
      if (status == 0) {
        const size_t at = positionOf(before, section);
        expected.sections.erase(expected.sections.begin() + static_cast<ptrdiff_t>(at));
        expected.keys.erase(expected.keys.begin() + static_cast<ptrdiff_t>(at));
        EXPECT_EQ(after != nullptr ? after : previous, file_->sections->current);
      }
      EXPECT_EQ(expected, shapeOf(file_));
      break;
    }
    case 8: // moves the section cursor on, as enumeration does
      if (lviGetNextSection(file_, &info) != 0) {
        lviGetFirstSection(file_, &info);
      }
      break;
    case 9: // moves the key cursor of the first matching section on
      if (section != nullptr && lviGetNextKey(file_, &info, keyOut, value, sizeof value) != 0) {
        lviGetFirstKey(file_, &info, keyOut, value, sizeof value);
      }
      break;
    case 10: { // deletes the key under the cursor of the first matching section
      vlistNode *current = section != nullptr ? section->keys->current : nullptr;
      const lviKey *currentKey =
          current != nullptr ? static_cast<const lviKey *>(current->elt) : nullptr;
      const int32_t status = lviDeleteCurrentKey(file_, &info);
      EXPECT_EQ(section == nullptr   ? LVI_ERR_NOT_FOUND
                : current == nullptr ? LVI_ERR_PARAM
                                     : 0,
                status);
      Shape expected = before;
      if (status == 0) {
        auto &keys = expected.keys[positionOf(before, section)];
        keys.erase(std::find(keys.begin(), keys.end(), currentKey));
      }
      EXPECT_EQ(expected, shapeOf(file_));
      break;
    }
    case 11: { // deletes the section under the cursor
      vlistNode *current = file_->sections->current;
      const lviSection *currentSection =
          current != nullptr ? static_cast<const lviSection *>(current->elt) : nullptr;
      const int32_t status = lviDeleteCurrentSection(file_, &info);
      EXPECT_EQ(current == nullptr ? LVI_ERR_PARAM : 0, status);
      Shape expected = before;
      if (status == 0) {
        const size_t at = positionOf(before, currentSection);
        expected.sections.erase(expected.sections.begin() + static_cast<ptrdiff_t>(at));
        expected.keys.erase(expected.keys.begin() + static_cast<ptrdiff_t>(at));
      }
      EXPECT_EQ(expected, shapeOf(file_));
      break;
    }
    }
  }

  int32_t lib_ = -1;
  lviFile *file_ = nullptr;
};

TEST_F(DatafileIndex, AnswersAsTheWalkOverRandomModels) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    MemIo medium;
    // Every fourth model starts empty and is built by the operations alone.
    medium.in = seed % 4 == 0 ? std::string() : randomText(random);
    ASSERT_EQ(LVI_OK, lviOpenFile(lib_, "model", LVI_MODE_UPDATE, &file_, 0, &medium));
    // Fresh from the load, exactly the sections behind an equal one are marked.
    for (const vlistNode *node = file_->sections->head; node != nullptr; node = node->next) {
      const auto *section = static_cast<const lviSection *>(node->elt);
      EXPECT_EQ(walkSection(file_, section->name, section->version) != node, section->shadowed)
          << section->name << " " << section->version;
    }
    expectIndexesAnswerAsTheWalk(file_);
    for (int step = 0; step < 300 && !HasFatalFailure(); ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      randomStep(random);
      expectIndexesAnswerAsTheWalk(file_);
      if (HasFailure()) {
        return;
      }
    }
    ASSERT_EQ(LVI_OK, lviCloseFileNoSave(&file_));
  }
}

// The second of two equal sections and keys answers once the first is gone, and the index
// of a section grows past and keeps answering below the size at which it was built.
TEST_F(DatafileIndex, DuplicatesAnswerInListOrder) {
  std::string text = "[dup 1]\na = first\n[dup 1]\na = second\n[QELDIST 1]\nq = first\n"
                     "[QELDIST 2]\nq = second\n[big 1]\n";
  for (int k = 0; k < 40; ++k) {
    text += "k" + std::to_string(k % 20) + " = " + std::to_string(k) + "\n";
  }
  MemIo medium;
  medium.in = text;
  ASSERT_EQ(LVI_OK, lviOpenFile(lib_, "model", LVI_MODE_UPDATE, &file_, 0, &medium));
  lviSectionInfo dup = infoFor("dup", "1");
  lviSectionInfo big = infoFor("big", "1");
  char value[LVI_MAX_VALUE + 1];
  ASSERT_EQ(LVI_OK, lviGetKeyValue(file_, &dup, "a", sizeof value, value));
  EXPECT_STREQ("first", value);
  // The descriptor a walk fills selects what a lookup selects: the first of equal sections.
  // Reading its keys moves the cursor back there, so the walk meets the second again.
  lviSectionInfo walked{};
  ASSERT_EQ(LVI_OK, lviGetFirstSection(file_, &walked));
  for (int step = 0; step < 12; ++step) {
    SCOPED_TRACE(std::string(walked.name) + " " + walked.version + ", step " +
                 std::to_string(step));
    char key[LVI_MAX_KEY_NAME + 1];
    const int32_t status = lviGetFirstKey(file_, &walked, key, value, sizeof value);
    if (std::strcmp(walked.name, "big") != 0) {
      ASSERT_EQ(LVI_OK, status);
      EXPECT_STREQ("first", value);
      ASSERT_EQ(LVI_OK, lviGetNextKey(file_, &walked, key, value, sizeof value) == LVI_ERR_END
                            ? LVI_OK
                            : LVI_ERR_PARAM);
    }
    if (lviGetNextSection(file_, &walked) != LVI_OK) {
      break;
    }
  }
  ASSERT_EQ(LVI_OK, lviDeleteSection(file_, "dup", "1"));
  ASSERT_EQ(LVI_OK, lviGetKeyValue(file_, &dup, "a", sizeof value, value));
  EXPECT_STREQ("second", value);

  // The load indexes no keys; the first lookup in the section does, and every later change
  // keeps that index whole.
  const auto *section = static_cast<const lviSection *>(walkSection(file_, "big", "1")->elt);
  ASSERT_EQ(nullptr, section->keyIndex.slots);
  ASSERT_EQ(LVI_OK, lviGetKeyValue(file_, &big, "k19", sizeof value, value));
  EXPECT_STREQ("19", value);
  ASSERT_NE(nullptr, section->keyIndex.slots);
  EXPECT_EQ(20u, section->keyIndex.count); // one entry per name
  for (int k = 0; k < 20; ++k) {
    SCOPED_TRACE(k);
    const std::string name = "k" + std::to_string(k);
    ASSERT_EQ(LVI_OK, lviGetKeyValue(file_, &big, name.c_str(), sizeof value, value));
    EXPECT_EQ(std::to_string(k), value);
    ASSERT_EQ(LVI_OK, lviDeleteKey(file_, &big, name.c_str()));
    ASSERT_EQ(LVI_OK, lviGetKeyValue(file_, &big, name.c_str(), sizeof value, value));
    EXPECT_EQ(std::to_string(k + 20), value);
  }
  for (int k = 0; k < 20; ++k) {
    ASSERT_EQ(LVI_OK, lviDeleteKey(file_, &big, ("k" + std::to_string(k)).c_str()));
  }
  EXPECT_EQ(0u, section->keyIndex.count);
  for (int k = 0; k < 100; ++k) {
    ASSERT_EQ(LVI_OK, lviAddKey(file_, &big, ("n" + std::to_string(k)).c_str(), "v"));
  }
  expectIndexesAnswerAsTheWalk(file_);
  EXPECT_EQ(LVI_ERR_KEY_EXISTS, lviAddKey(file_, &big, "n99", "v"));
  EXPECT_EQ(100u, section->keyIndex.count);
}

// Every allocation of a load failing in turn, and of adds that build and grow the indexes:
// the call reports 14 (11 where a list could not be made) and leaves no model (a load) or the
// model as it was, its indexes answering as the walk (an add). A lookup whose index cannot be
// made still answers.
TEST_F(DatafileIndex, AllocationFailuresWhileIndexing) {
  std::string text;
  for (int s = 0; s < 12; ++s) {
    text += "[s" + std::to_string(s) + " 1]\n";
    for (int k = 0; k < 14 + s; ++k) {
      text += keyName(k) + " = v\n";
    }
  }
  // The handle keeps memory of a released model for its next loads: the count is taken on a
  // load in the state that the failing loads meet.
  MemIo warm;
  warm.in = text;
  ASSERT_EQ(LVI_OK, lviOpenFile(lib_, "model", LVI_MODE_UPDATE, &file_, 0, &warm));
  ASSERT_EQ(LVI_OK, lviCloseFileNoSave(&file_));
  MemIo medium;
  medium.in = text;
  const unsigned long before = ptmAllocCount();
  ASSERT_EQ(LVI_OK, lviOpenFile(lib_, "model", LVI_MODE_UPDATE, &file_, 0, &medium));
  const unsigned long allocations = ptmAllocCount() - before;
  ASSERT_EQ(LVI_OK, lviCloseFileNoSave(&file_));
  for (unsigned long i = 0; i < allocations; ++i) {
    SCOPED_TRACE("load, allocation " + std::to_string(i));
    MemIo again;
    again.in = text;
    ptmAllocFailAfter(static_cast<long>(i), 1);
    const int32_t status = lviOpenFile(lib_, "model", LVI_MODE_UPDATE, &file_, 0, &again);
    ptmAllocFailClear();
    EXPECT_TRUE(status == LVI_ERR_NO_MEMORY || status == LVI_ERR_PARAM) << status;
    ASSERT_EQ(nullptr, file_);
  }

  MemIo empty;
  ASSERT_EQ(LVI_OK, lviOpenFile(lib_, "model", LVI_MODE_UPDATE, &file_, 0, &empty));
  // Sections and keys added one by one, each add failing at each of its first allocations
  // until it goes through.
  auto eachFailing = [&](const std::function<int32_t()> &add) {
    for (long failing = 0;; ++failing) {
      const Shape shape = shapeOf(file_);
      ptmAllocFailAfter(failing, 1);
      const int32_t status = add();
      ptmAllocFailClear();
      if (status == 0) {
        return;
      }
      SCOPED_TRACE("allocation " + std::to_string(failing));
      EXPECT_TRUE(status == LVI_ERR_NO_MEMORY || status == LVI_ERR_PARAM) << status;
      EXPECT_EQ(shape, shapeOf(file_));
      expectIndexesAnswerAsTheWalk(file_);
      ASSERT_FALSE(HasFailure());
    }
  };
  for (int s = 0; s < 20; ++s) {
    const std::string name = "s" + std::to_string(s);
    SCOPED_TRACE(name);
    lviSectionInfo info{};
    eachFailing([&] { return lviAddSection(file_, name.c_str(), "1", &info); });
  }
  lviSectionInfo info = infoFor("s3", "1");
  for (int k = 0; k < 60; ++k) {
    SCOPED_TRACE(keyName(k));
    eachFailing([&] { return lviAddKey(file_, &info, keyName(k).c_str(), "v"); });
  }
  expectIndexesAnswerAsTheWalk(file_);
  // Each add above went through with the index of its probe failing to be made; a lookup
  // makes it.
  const auto *section = static_cast<const lviSection *>(walkSection(file_, "s3", "1")->elt);
  char value[LVI_MAX_VALUE + 1];
  ASSERT_EQ(LVI_OK, lviGetKeyValue(file_, &info, keyName(59).c_str(), sizeof value, value));
  EXPECT_EQ(60u, section->keyIndex.count);
  expectIndexesAnswerAsTheWalk(file_);
  ASSERT_EQ(LVI_OK, lviCloseFileNoSave(&file_));

  // A lookup whose index cannot be made answers from the list, and the next one makes it.
  MemIo loaded;
  loaded.in = text;
  ASSERT_EQ(LVI_OK, lviOpenFile(lib_, "model", LVI_MODE_UPDATE, &file_, 0, &loaded));
  lviSectionInfo last = infoFor("s11", "1");
  const auto *indexed = static_cast<const lviSection *>(walkSection(file_, "s11", "1")->elt);
  ptmAllocFailAfter(0, 1);
  const int32_t status = lviGetKeyValue(file_, &last, keyName(24).c_str(), sizeof value, value);
  ptmAllocFailClear();
  EXPECT_EQ(LVI_OK, status);
  EXPECT_STREQ("v", value);
  EXPECT_EQ(nullptr, indexed->keyIndex.slots);
  ASSERT_EQ(LVI_OK, lviGetKeyValue(file_, &last, keyName(24).c_str(), sizeof value, value));
  EXPECT_EQ(25u, indexed->keyIndex.count);
  expectIndexesAnswerAsTheWalk(file_);
}

} // namespace
