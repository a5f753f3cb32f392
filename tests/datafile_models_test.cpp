// SPDX-License-Identifier: MIT
// Random models built with the operations, saved and read back.
#include "datafile_test_support.h"

namespace datafiletest {
namespace {

// ---- Round trips of random models ------------------------------------------------------

// Draws names, versions and values from everything the operations accept.
class ModelGenerator {
public:
  explicit ModelGenerator(uint32_t seed) : rng_(seed) {}

  std::string keyName() { return draw(1, LVI_MAX_KEY_NAME, "=[", false); }
  std::string sectionName() { return draw(1, LVI_MAX_SECTION_NAME, "=[]", false); }
  std::string version() { return draw(0, LVI_MAX_VERSION, "]", false); }
  std::string value() {
    for (;;) {
      const size_t max = pick(0, 9) == 0 ? LVI_MAX_VALUE : 40;
      std::string v = draw(1, max, "[", true);
      if (v.find_first_not_of(" \t\v\f=") != std::string::npos) {
        return v;
      }
    }
  }
  size_t pick(size_t low, size_t high) {
    return std::uniform_int_distribution<size_t>(low, high)(rng_);
  }

private:
  // Lengths are skewed short; bytes come from 1..255 without the characters the file
  // cannot hold and, for names, without whitespace.
  std::string draw(size_t minLength, size_t maxLength, const char *banned, bool whitespace) {
    const size_t length = pick(0, 3) == 0 ? pick(minLength, maxLength)
                                          : pick(minLength, std::min<size_t>(maxLength, 12));
    std::string out;
    while (out.size() < length) {
      const char c = static_cast<char>(pick(1, 255));
      if (c == '\n' || c == '\r' || std::strchr("<>#@?", c) != nullptr ||
          std::strchr(banned, c) != nullptr) {
        continue;
      }
      if (!whitespace && (c == ' ' || c == '\t' || c == '\v' || c == '\f')) {
        continue;
      }
      out.push_back(c);
    }
    return out;
  }

  std::mt19937 rng_;
};

bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// A value as it reads back: the whitespace and "=" that start it are dropped, inner runs of
// whitespace shrink to their first character, trailing whitespace is dropped.
std::string normalised(const std::string &value) {
  size_t i = 0;
  while (i < value.size() && (isWhite(value[i]) || value[i] == '=')) {
    ++i;
  }
  std::string out;
  while (i < value.size()) {
    if (isWhite(value[i])) {
      const char first = value[i];
      while (i < value.size() && isWhite(value[i])) {
        ++i;
      }
      if (i < value.size()) {
        out.push_back(first);
      }
    } else {
      out.push_back(value[i++]);
    }
  }
  return out;
}

// Builds a random model into an open file with the operations; returns what should read back.
// A value that reads back changed (beyond blanks, which the sum skips) makes its section's
// stored sum disagree with the keys read: changed[i] tells which sections those are.
std::vector<SectionView> fillRandom(lviFile *file, ModelGenerator &gen,
                                    std::vector<bool> *changed) {
  std::vector<SectionView> expected;
  const size_t sections = gen.pick(0, 12);
  for (size_t s = 0; s < sections; ++s) {
    std::string name = gen.sectionName();
    if (name == LVI_SYSTEM_SECTION || name == LVI_ANY_VERSION_SECTION) {
      continue;
    }
    const std::string version = gen.version();
    lviSectionInfo info{};
    const int32_t added = lviAddSection(file, name.c_str(), version.c_str(), &info);
    if (added == LVI_ERR_SECTION_EXISTS) {
      continue; // drawn twice
    }
    EXPECT_EQ(LVI_OK, added) << name << " " << version;
    SectionView view{name, version, {}};
    uint32_t written = 0;
    uint32_t readBack = 0;
    const size_t keys = gen.pick(0, 8);
    for (size_t k = 0; k < keys; ++k) {
      const std::string key = gen.keyName();
      const std::string value = gen.value();
      const int32_t status = lviAddKey(file, &info, key.c_str(), value.c_str());
      if (status == LVI_ERR_KEY_EXISTS || key == LVI_CSUM_KEY) {
        continue;
      }
      const uint32_t sumWritten = lviStringSum((key + "=" + value).c_str(), 0);
      const uint32_t sumReadBack = lviStringSum((key + "=" + normalised(value)).c_str(), 0);
      if (sumWritten != sumReadBack) {
        EXPECT_EQ(LVI_ERR_BAD_VALUE, status)
            << "a value that would read back with another sum is refused";
        continue;
      }
      EXPECT_EQ(LVI_OK, status) << key;
      view.keys.push_back({key, normalised(value)});
      written += sumWritten;
      readBack += sumReadBack;
    }
    expected.push_back(view);
    changed->push_back(written != readBack);
  }
  return expected;
}

TEST_F(DatafileOps, RandomModelsRoundTrip) {
  struct Case {
    const char *name;
    int32_t ioMode;
    uint32_t saveFlags;
  };
  const Case cases[] = {
      {"file, plain", LVI_IO_FILE, 0},
      {"file, sums", LVI_IO_FILE, LVI_SAVE_CSUM | LVI_SAVE_FIX_CSUM},
      {"file, default codec and sums", LVI_IO_FILE, LVI_SAVE_ENCODE | LVI_SAVE_CSUM},
      {"memory, plain", LVI_IO_CALLER, 0},
      {"memory, default codec", LVI_IO_CALLER, LVI_SAVE_ENCODE},
  };
  for (const Case &c : cases) {
    Lib lib(c.ioMode);
    for (uint32_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", generator seed " + std::to_string(seed));
      ModelGenerator gen(seed);
      const std::string path = dir_.file("random.txt");
      const uint32_t openFlags = (c.saveFlags & LVI_SAVE_ENCODE) != 0 ? LVI_OPEN_DECODE : 0;
      MemIo io;
      lviFile *file = nullptr;
      ASSERT_EQ(LVI_OK,
                lviOpenFile(lib.id(), path.c_str(), LVI_MODE_CREATE, &file, openFlags, &io));
      std::vector<bool> changed;
      const auto expected = fillRandom(file, gen, &changed);
      ASSERT_EQ(LVI_OK, lviCloseFile(&file, c.saveFlags, &io));

      MemIo back;
      back.in = io.out;
      ASSERT_EQ(LVI_OK,
                lviOpenFile(lib.id(), path.c_str(), LVI_MODE_READ, &file, openFlags, &back));
      EXPECT_EQ(expected, readModel(file));
      lviSectionInfo info{};
      size_t index = 0;
      for (int32_t s = lviGetFirstSection(file, &info); s == 0 && index < changed.size();
           s = lviGetNextSection(file, &info), ++index) {
        const bool summed = (c.saveFlags & LVI_SAVE_CSUM) != 0;
        EXPECT_EQ(summed && changed[index] ? 1u : 0u, info.sumMismatch) << info.name;
      }
      EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&file));
    }
  }
}

// A loaded model's keys and sections stand in blocks that go back with the model. Every edit
// that mixes other records in (keys added, values grown into blocks of their own, sections
// made) or takes loaded ones out (keys and whole sections deleted, down to emptying the
// stretch of a block) leaves the rest readable, and the release gives back each record once
// (the sanitizer builds see a leak, a double release or a read of released memory).
TEST_F(DatafileOps, EditsOfALoadedModelKeepTheRestWholeAndAreReleasedWithIt) {
  constexpr int kSections = 300;
  constexpr int kKeys = 10;
  std::string text = "[S-y-S-t-E-m 1]\nNUMSECTION = " + std::to_string(kSections) + "\n";
  std::vector<SectionView> expected;
  for (int s = 0; s < kSections; ++s) {
    SectionView view{"S" + std::to_string(s), "1", {}};
    text += "[" + view.name + " 1]\n";
    for (int k = 0; k < kKeys; ++k) {
      view.keys.push_back({"key" + std::to_string(k), "value " + std::to_string(s * 100 + k)});
      text += view.keys.back().name + " = " + view.keys.back().value + "\n";
    }
    expected.push_back(view);
  }
  const std::string path = dir_.file("edited.txt");
  writeFile(path, text);
  lviFile *file = open(path);
  ASSERT_NE(nullptr, file);
  ASSERT_EQ(expected, readModel(file));

  const std::string longer(300, 'x');
  for (int s = 0; s < kSections; ++s) {
    SectionView &view = expected[static_cast<size_t>(s)];
    lviSectionInfo info = infoFor(view.name.c_str(), "1");
    switch (s % 4) {
    case 0: // every key deleted: whole stretches of the key blocks hold nothing any more
      for (const KeyView &key : view.keys) {
        ASSERT_EQ(LVI_OK, lviDeleteKey(file, &info, key.name.c_str()));
      }
      view.keys.clear();
      break;
    case 1: // a value grown out of its place, one shortened, a key added, one deleted
      ASSERT_EQ(LVI_OK, lviSetKeyValue(file, &info, "key1", longer.c_str()));
      ASSERT_EQ(LVI_OK, lviSetKeyValue(file, &info, "key2", "v"));
      ASSERT_EQ(LVI_OK, lviAddKey(file, &info, "added", "new value"));
      ASSERT_EQ(LVI_OK, lviDeleteKey(file, &info, "key3"));
      view.keys[1].value = longer;
      view.keys[2].value = "v";
      view.keys.erase(view.keys.begin() + 3);
      view.keys.push_back({"added", "new value"});
      break;
    case 2: // two grown values, one of them then deleted with its key
      ASSERT_EQ(LVI_OK, lviSetKeyValue(file, &info, "key4", longer.c_str()));
      ASSERT_EQ(LVI_OK, lviSetKeyValue(file, &info, "key5", longer.c_str()));
      ASSERT_EQ(LVI_OK, lviDeleteKey(file, &info, "key4"));
      view.keys[5].value = longer;
      view.keys.erase(view.keys.begin() + 4);
      break;
    default: // the whole section, after a key was added to it
      ASSERT_EQ(LVI_OK, lviAddKey(file, &info, "added", "gone with it"));
      ASSERT_EQ(LVI_OK, lviDeleteSection(file, view.name.c_str(), "1"));
      view.name.clear();
      break;
    }
  }
  std::erase_if(expected, [](const SectionView &view) { return view.name.empty(); });
  lviSectionInfo made{};
  ASSERT_EQ(LVI_OK, lviAddSection(file, "Made", "2", &made));
  ASSERT_EQ(LVI_OK, lviAddKey(file, &made, "k", "v"));
  expected.push_back({"Made", "2", {{"k", "v"}}});
  EXPECT_EQ(expected, readModel(file));
  ASSERT_EQ(LVI_OK, lviCloseFile(&file, 0, nullptr));

  file = open(path, LVI_MODE_READ);
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(expected, readModel(file));
  EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&file));
}

} // namespace
} // namespace datafiletest
