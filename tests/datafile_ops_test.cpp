// SPDX-License-Identifier: MIT
// File, section and key operations of the data-file store: their checks, cursors and
// messages, round trips of random models, refused input, safe saves and allocation failures.
#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "base/features.h"
#if KVXRT_TEST_HAVE_LINUX_MOUNT
#include <sys/mount.h>
#endif
#if KVXRT_HAVE_FLISTXATTR || KVXRT_HAVE_FLISTXATTR_OPTIONS
#include <sys/xattr.h>
#endif
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "datafile/internal.h"
#include "kvxrt/base/lock.h"
#include "kvxrt/datafile.h"
#include "kvxrt/testing.h"
#include "support/files.h"
#include "support/lines.h"
#include "support/messages.h"
#include "support/process.h"

namespace {

// ---- Helpers ---------------------------------------------------------------------------

using testsupport::listDir;
using testsupport::MemIo;
using testsupport::memReadLine;
using testsupport::memWriteLine;
using testsupport::readFile;
using testsupport::writeFile;

// A library handle released at the end of the test.
class Lib {
public:
  explicit Lib(int32_t ioMode = LVI_IO_FILE, lviEncodeRtn encode = nullptr) {
    EXPECT_EQ(0, lviInitLib(&id_, 0, ioMode, encode, lviDefaultDecode, memReadLine, memWriteLine));
  }
  ~Lib() { lviFreeLib(&id_); }
  Lib(const Lib &) = delete;
  Lib &operator=(const Lib &) = delete;

  int32_t id() const { return id_; }
  int32_t *handle() { return &id_; }
  std::vector<std::string> messages() const {
    return testsupport::storedMessages(*lviSlot(id_)->msgContext);
  }
  void clearMessages() { vmsgClear(lviSlot(id_)->msgContext); }

private:
  int32_t id_ = -1;
};

// The identifier of a store message, as in "(LVI0019)".
std::string ident(int32_t status) {
  char text[16];
  std::snprintf(text, sizeof text, "(LVI%04d)", static_cast<int>(status));
  return text;
}

const char *const kMsg6 = "Error   (LVI0006): Error : No matching section found";
const char *const kMsg11 = "Error   (LVI0011): Error : Check the calling parameters";

struct KeyView {
  std::string name;
  std::string value;
  bool operator==(const KeyView &) const = default;
};

struct SectionView {
  std::string name;
  std::string version;
  std::vector<KeyView> keys;
  bool operator==(const SectionView &) const = default;
};

// Everything of a model, read through the records: names, values, counts and sums.
std::string modelState(const lviFile *file) {
  std::ostringstream out;
  out << "numSections=" << file->numSections << "\n";
  for (const vlistNode *n = file->sections->head; n != nullptr; n = n->next) {
    const auto *s = static_cast<const lviSection *>(n->elt);
    out << "[" << s->name << "|" << s->version << "] keys=" << s->numKeys << "/" << s->keys->numElt
        << " sum=" << s->sum << " stored=" << s->storedSum << " mismatch=" << s->sumMismatch
        << "\n";
    for (const vlistNode *k = s->keys->head; k != nullptr; k = k->next) {
      const auto *key = static_cast<const lviKey *>(k->elt);
      out << "  " << key->name << "=" << key->value << "\n";
    }
  }
  return out.str();
}

// The ordinary sections of an open file, read through the client operations.
std::vector<SectionView> readModel(lviFile *file) {
  std::vector<SectionView> out;
  lviSectionInfo info{};
  for (int32_t s = lviGetFirstSection(file, &info); s == 0; s = lviGetNextSection(file, &info)) {
    if (std::strcmp(info.name, LVI_SYSTEM_SECTION) == 0) {
      continue;
    }
    SectionView view{info.name, info.version, {}};
    char name[LVI_MAX_KEY_NAME + 1];
    std::string value(LVI_MAX_VALUE + 1, '\0');
    lviSectionInfo keyInfo = info;
    for (int32_t k = lviGetFirstKey(file, &keyInfo, name, value.data(), LVI_MAX_VALUE + 1); k == 0;
         k = lviGetNextKey(file, &keyInfo, name, value.data(), LVI_MAX_VALUE + 1)) {
      view.keys.push_back({name, value.c_str()});
    }
    EXPECT_EQ(keyInfo.numKeys, view.keys.size());
    out.push_back(view);
  }
  return out;
}

// ---- Files -----------------------------------------------------------------------------

class DatafileOps : public ::testing::Test {
protected:
  // A file with two sections: Main 1 {a=1, b=2, c=3} and Empty 2 {}.
  std::string makeFile(const std::string &name = "data.txt") {
    const std::string path = dir_.file(name);
    writeFile(path, "[S-y-S-t-E-m 1]\nFILENAME = " + path +
                        "\nNUMSECTION = 2\n\n[Main 1]\na = 1\nb = 2\nc = 3\n\n[Empty 2]\n");
    return path;
  }

  lviFile *open(const std::string &path, uint32_t mode = LVI_MODE_UPDATE) {
    lviFile *file = nullptr;
    EXPECT_EQ(0, lviOpenFile(lib_.id(), path.c_str(), mode, &file, 0, nullptr));
    return file;
  }

  static lviSectionInfo infoFor(const char *name, const char *version) {
    lviSectionInfo info{};
    std::snprintf(info.name, sizeof info.name, "%s", name);
    std::snprintf(info.version, sizeof info.version, "%s", version);
    return info;
  }

  testsupport::TempDir dir_{"kvxrt_datafile"};
  Lib lib_;
};

TEST_F(DatafileOps, OpenModesAndArguments) {
  lviFile *const sentinel = reinterpret_cast<lviFile *>(&dir_); // failures must reset it
  lviFile *file = sentinel;
  const std::string missing = dir_.file("missing.txt");
  struct Case {
    const char *name;
    std::string path;
    uint32_t mode;
    int32_t status;
  };
  const Case cases[] = {
      {"mode 3", makeFile(), 3, 11},
      {"missing file, read", missing, LVI_MODE_READ, 2},
      {"missing file, update", missing, LVI_MODE_UPDATE, 2},
      {"name of 256 characters", std::string(256, 'n'), LVI_MODE_CREATE, 11},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    lib_.clearMessages();
    file = sentinel;
    EXPECT_EQ(c.status, lviOpenFile(lib_.id(), c.path.c_str(), c.mode, &file, 0, nullptr));
    EXPECT_EQ(nullptr, file);
    ASSERT_EQ(1u, lib_.messages().size());
    EXPECT_NE(std::string::npos, lib_.messages()[0].find(ident(c.status)));
  }
  EXPECT_EQ(11, lviOpenFile(lib_.id(), nullptr, LVI_MODE_READ, &file, 0, nullptr));
  EXPECT_EQ(11, lviOpenFile(lib_.id(), "x", LVI_MODE_READ, nullptr, 0, nullptr));
  EXPECT_EQ(9, lviOpenFile(100, "x", LVI_MODE_READ, &file, 0, nullptr));
  EXPECT_EQ(9, lviOpenFile(lib_.id() + 1, "x", LVI_MODE_READ, &file, 0, nullptr));

  // Mode 2 creates the file and starts empty: no section at all, not even the system one.
  file = open(missing, LVI_MODE_CREATE);
  ASSERT_NE(nullptr, file);
  lviSectionInfo info{};
  lib_.clearMessages();
  EXPECT_EQ(11, lviGetFirstSection(file, &info));
  EXPECT_EQ(std::vector<std::string>{kMsg11}, lib_.messages());
  EXPECT_EQ(0, lviCloseFile(&file, 0, nullptr));
  EXPECT_EQ(nullptr, file);
  EXPECT_EQ("[S-y-S-t-E-m 1]\nFILENAME = " + missing + "\nNUMSECTION = 0\n", readFile(missing));

  // A tampered file fails to open and leaves nothing behind.
  const std::string tampered = dir_.file("tampered.txt");
  writeFile(tampered, "[S-y-S-t-E-m 1]\n[A 1]\nk = a#b\n");
  lib_.clearMessages();
  EXPECT_EQ(8, lviOpenFile(lib_.id(), tampered.c_str(), LVI_MODE_UPDATE, &file, 0, nullptr));
  EXPECT_EQ(nullptr, file);
  EXPECT_EQ(std::vector<std::string>{"Error   (LVI0008): Error : File is found to be tampered"},
            lib_.messages());
}

TEST_F(DatafileOps, ReadModeRefusesChangesAndWritesNothing) {
  const std::string path = makeFile();
  const std::string before = readFile(path);
  lviFile *file = open(path, LVI_MODE_READ);
  ASSERT_NE(nullptr, file);
  lviSectionInfo info = infoFor("Main", "1");
  const std::string model = modelState(file);
  lib_.clearMessages();
  EXPECT_EQ(11, lviAddKey(file, &info, "new", "value"));
  EXPECT_EQ((std::vector<std::string>{kMsg6, kMsg11}), lib_.messages()) << "probe, then refusal";
  EXPECT_EQ(11, lviSetKeyValue(file, &info, "a", "x"));
  EXPECT_EQ(11, lviSetCurrentKeyValue(file, &info, "x"));
  EXPECT_EQ(11, lviDeleteKey(file, &info, "a"));
  EXPECT_EQ(11, lviDeleteCurrentKey(file, &info));
  EXPECT_EQ(11, lviDeleteSection(file, "Main", "1"));
  EXPECT_EQ(11, lviDeleteCurrentSection(file, &info));
  EXPECT_EQ(11, lviSaveFile(&file, 0, nullptr));
  EXPECT_EQ(model, modelState(file));

  lviSectionInfo added{};
  EXPECT_EQ(0, lviAddSection(file, "Added", "1", &added)) << "adding a section is allowed";
  int64_t sum = -1;
  EXPECT_EQ(0, lviGetSectionSum(file, "Main", "1", &sum));
  EXPECT_EQ(0, lviCloseFile(&file, LVI_SAVE_CSUM, nullptr));
  EXPECT_EQ(before, readFile(path));
}

TEST_F(DatafileOps, ReleasedLibraryHandle) {
  const std::string path = makeFile();
  int32_t other = -1;
  ASSERT_EQ(0, lviInitLib(&other, 0, LVI_IO_FILE, nullptr, nullptr, nullptr, nullptr));
  lviFile *file = nullptr;
  ASSERT_EQ(0, lviOpenFile(other, path.c_str(), LVI_MODE_UPDATE, &file, 0, nullptr));
  const int32_t slot = other;
  ASSERT_EQ(0, lviFreeLib(&other));

  lviSectionInfo info = infoFor("Main", "1");
  char buffer[64];
  int64_t sum = 0;
  const std::pair<const char *, int32_t> results[] = {
      {"get section", lviGetSection(file, "Main", "1", &info)},
      {"first section", lviGetFirstSection(file, &info)},
      {"next section", lviGetNextSection(file, &info)},
      {"add section", lviAddSection(file, "X", "1", &info)},
      {"delete section", lviDeleteSection(file, "Main", "1")},
      {"delete current section", lviDeleteCurrentSection(file, &info)},
      {"section sum", lviGetSectionSum(file, "Main", "1", &sum)},
      {"get key", lviGetKeyValue(file, &info, "a", sizeof buffer, buffer)},
      {"first key", lviGetFirstKey(file, &info, buffer, buffer, sizeof buffer)},
      {"next key", lviGetNextKey(file, &info, buffer, buffer, sizeof buffer)},
      {"add key", lviAddKey(file, &info, "k", "v")},
      {"set key", lviSetKeyValue(file, &info, "a", "v")},
      {"set current key", lviSetCurrentKeyValue(file, &info, "v")},
      {"delete key", lviDeleteKey(file, &info, "a")},
      {"delete current key", lviDeleteCurrentKey(file, &info)},
      {"save", lviSaveFile(&file, 0, nullptr)},
      {"close", lviCloseFile(&file, 0, nullptr)},
      {"close without saving", lviCloseFileNoSave(&file)},
  };
  for (const auto &[name, status] : results) {
    EXPECT_EQ(9, status) << name;
  }
  EXPECT_TRUE(lib_.messages().empty()) << "no other handle's context is touched";

  // The lowest free slot comes back to the same number, which makes the file usable again.
  ASSERT_EQ(0, lviInitLib(&other, 0, LVI_IO_FILE, nullptr, nullptr, nullptr, nullptr));
  ASSERT_EQ(slot, other);
  EXPECT_EQ(0, lviCloseFileNoSave(&file));
  lviFreeLib(&other);

  lviFile *none = nullptr;
  EXPECT_EQ(11, lviCloseFile(&none, 0, nullptr));
  EXPECT_EQ(11, lviCloseFile(nullptr, 0, nullptr));
  EXPECT_EQ(11, lviCloseFileNoSave(&none));
  EXPECT_EQ(11, lviSaveFile(&none, 0, nullptr));
  EXPECT_EQ(11, lviGetFirstSection(nullptr, &info));
}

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
    if (added == 19) {
      continue; // drawn twice
    }
    EXPECT_EQ(0, added) << name << " " << version;
    SectionView view{name, version, {}};
    uint32_t written = 0;
    uint32_t readBack = 0;
    const size_t keys = gen.pick(0, 8);
    for (size_t k = 0; k < keys; ++k) {
      const std::string key = gen.keyName();
      const std::string value = gen.value();
      const int32_t status = lviAddKey(file, &info, key.c_str(), value.c_str());
      if (status == 17 || key == LVI_CSUM_KEY) {
        continue;
      }
      const uint32_t sumWritten = lviStringSum((key + "=" + value).c_str(), 0);
      const uint32_t sumReadBack = lviStringSum((key + "=" + normalised(value)).c_str(), 0);
      if (sumWritten != sumReadBack) {
        EXPECT_EQ(21, status) << "a value that would read back with another sum is refused";
        continue;
      }
      EXPECT_EQ(0, status) << key;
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
      ASSERT_EQ(0, lviOpenFile(lib.id(), path.c_str(), LVI_MODE_CREATE, &file, openFlags, &io));
      std::vector<bool> changed;
      const auto expected = fillRandom(file, gen, &changed);
      ASSERT_EQ(0, lviCloseFile(&file, c.saveFlags, &io));

      MemIo back;
      back.in = io.out;
      ASSERT_EQ(0, lviOpenFile(lib.id(), path.c_str(), LVI_MODE_READ, &file, openFlags, &back));
      EXPECT_EQ(expected, readModel(file));
      lviSectionInfo info{};
      size_t index = 0;
      for (int32_t s = lviGetFirstSection(file, &info); s == 0 && index < changed.size();
           s = lviGetNextSection(file, &info), ++index) {
        const bool summed = (c.saveFlags & LVI_SAVE_CSUM) != 0;
        EXPECT_EQ(summed && changed[index] ? 1u : 0u, info.sumMismatch) << info.name;
      }
      EXPECT_EQ(0, lviCloseFileNoSave(&file));
    }
  }
}

// ---- Saving ----------------------------------------------------------------------------

TEST_F(DatafileOps, SaveFileRewritesTheWholeFile) {
  const std::string path = makeFile();
  ASSERT_EQ(0, chmod(path.c_str(), 0640));
  lviFile *file = open(path);
  ASSERT_NE(nullptr, file);
  lviSectionInfo info = infoFor("Main", "1");
  ASSERT_EQ(0, lviSetKeyValue(file, &info, "a", "changed"));
  ASSERT_EQ(0, lviAddSection(file, "New", "1", &info));
  ASSERT_EQ(0, lviAddKey(file, &info, "n", "1"));
  ASSERT_EQ(0, lviSaveFile(&file, LVI_SAVE_CSUM, nullptr));

  // A fresh open sees each section once, with the changes.
  lviFile *fresh = open(path, LVI_MODE_READ);
  ASSERT_NE(nullptr, fresh);
  const auto model = readModel(fresh);
  ASSERT_EQ(3u, model.size());
  EXPECT_EQ("Main", model[0].name);
  EXPECT_EQ("changed", model[0].keys[0].value);
  EXPECT_EQ("New", model[2].name);
  EXPECT_EQ(0, lviCloseFileNoSave(&fresh));
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777u) << "permission bits are kept";

  // The handle stays usable and saves again.
  info = infoFor("New", "1");
  ASSERT_EQ(0, lviAddKey(file, &info, "m", "2"));
  ASSERT_EQ(0, lviSaveFile(&file, 0, nullptr));
  ASSERT_EQ(0, lviCloseFile(&file, 0, nullptr));
  fresh = open(path, LVI_MODE_READ);
  const auto again = readModel(fresh);
  ASSERT_EQ(3u, again.size());
  EXPECT_EQ((std::vector<KeyView>{{"n", "1"}, {"m", "2"}}), again[2].keys);
  EXPECT_EQ(0, lviCloseFileNoSave(&fresh));
  EXPECT_EQ(std::vector<std::string>{"data.txt"}, listDir(dir_.path())) << "no file left over";
}

TEST_F(DatafileOps, SaveThroughALinkKeepsTheLink) {
  const std::string path = makeFile();
  const std::string link = dir_.file("link.txt");
  ASSERT_EQ(0, symlink(path.c_str(), link.c_str()));
  lviFile *file = open(link);
  ASSERT_NE(nullptr, file);
  lviSectionInfo info = infoFor("Main", "1");
  ASSERT_EQ(0, lviSetKeyValue(file, &info, "a", "via link"));
  ASSERT_EQ(0, lviCloseFile(&file, 0, nullptr));
  struct stat st {};
  ASSERT_EQ(0, lstat(link.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(std::string::npos, readFile(path).find("a = via link\n"));
}

TEST_F(DatafileOps, FailedSaveLeavesTheOriginal) {
  Lib failing(LVI_IO_FILE, lviTestFailingEncode);
  const std::string path = makeFile();
  const std::string encodedOriginal = [&] {
    // The original, written through the codec, so that the failing saves are comparable.
    lviFile *file = nullptr;
    EXPECT_EQ(0, lviOpenFile(failing.id(), path.c_str(), LVI_MODE_UPDATE, &file, 0, nullptr));
    EXPECT_EQ(0, lviCloseFile(&file, LVI_SAVE_ENCODE, nullptr));
    return readFile(path);
  }();

  lviFile *file = nullptr;
  ASSERT_EQ(
      0, lviOpenFile(failing.id(), path.c_str(), LVI_MODE_UPDATE, &file, LVI_OPEN_DECODE, nullptr));
  lviSectionInfo info = infoFor("Main", "1");
  ASSERT_EQ(0, lviSetKeyValue(file, &info, "a", "lost"));
  const std::string model = modelState(file);
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "save");
    lviTestCodecFail fail{6, 77};
    const int32_t status = close ? lviCloseFile(&file, LVI_SAVE_ENCODE, &fail)
                                 : lviSaveFile(&file, LVI_SAVE_ENCODE, &fail);
    EXPECT_EQ(77, status);
    ASSERT_NE(nullptr, file) << "the handle stays open";
    EXPECT_EQ(encodedOriginal, readFile(path));
    EXPECT_EQ(std::vector<std::string>{"data.txt"}, listDir(dir_.path()));
    EXPECT_EQ(model, modelState(file));
  }
  lviTestCodecFail enough{1000, 77};
  EXPECT_EQ(0, lviCloseFile(&file, LVI_SAVE_ENCODE, &enough)) << "a retry succeeds";
  lviFile *reread = nullptr;
  ASSERT_EQ(
      0, lviOpenFile(failing.id(), path.c_str(), LVI_MODE_READ, &reread, LVI_OPEN_DECODE, nullptr));
  EXPECT_EQ("lost", readModel(reread)[0].keys[0].value);
  EXPECT_EQ(0, lviCloseFileNoSave(&reread));
}

TEST_F(DatafileOps, KeysThatEscapedTheReaderAreWrittenOnlyWhereTheyReadBack) {
  // A line starting with "L" and a digit right after a sum line escapes the reader's character
  // and header checks. Such a key is written where it reads back as the same key, and a save
  // that would put it anywhere else is refused before anything is written.
  struct Case {
    const char *name;
    const char *body; // follows the system lines
    uint32_t saveFlags;
    int32_t status;
  };
  const Case cases[] = {
      {"first key after a summed section, saved with sums",
       "[A 1]\nk = v\nCSUM = 0\n[B 1]\nL1 = x#y[z\nm = n\n", LVI_SAVE_CSUM, 0},
      {"the same saved without sums", "[A 1]\nk = v\nCSUM = 0\n[B 1]\nL1 = x#y[z\n", 0,
       LVI_ERR_BAD_VALUE},
      {"escaped name", "[A 1]\nk = v\nCSUM = 0\n[B 1]\nL1<[ = y\n", 0, LVI_ERR_BAD_KEY_NAME},
      {"not the first key of its section", "[A 1]\nm = n\nCSUM = 0\nL1 = x@y\n", LVI_SAVE_CSUM,
       LVI_ERR_BAD_VALUE},
      {"in the first section, after a dropped second system section",
       "[S-y-S-t-E-m 1]\nCSUM = 1\n[A 1]\nL4 = [x\n", LVI_SAVE_CSUM | LVI_SAVE_DROP_UNREAD,
       LVI_ERR_BAD_VALUE},
      {"escaped line without a refused character", "[A 1]\nCSUM = 0\nL1 = plain\n", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("escaped.txt");
    const std::string original =
        std::string("[S-y-S-t-E-m 1]\nFILENAME = escaped.txt\nNUMSECTION = 2\n") + c.body;
    writeFile(path, original);
    lviFile *file = open(path);
    ASSERT_NE(nullptr, file);
    const std::vector<SectionView> loaded = readModel(file);
    lib_.clearMessages(); // the enumeration's end is reported too
    EXPECT_EQ(c.status, lviSaveFile(&file, c.saveFlags, nullptr));
    if (c.status != 0) {
      EXPECT_EQ(original, readFile(path));
      EXPECT_EQ(std::vector<std::string>{"escaped.txt"}, listDir(dir_.path()));
      ASSERT_EQ(1u, lib_.messages().size());
      EXPECT_NE(std::string::npos, lib_.messages()[0].find(ident(c.status)));
      EXPECT_EQ(c.status, lviCloseFile(&file, c.saveFlags, nullptr));
      EXPECT_EQ(original, readFile(path));
      EXPECT_EQ(0, lviCloseFileNoSave(&file));
      continue;
    }
    EXPECT_EQ(0, lviCloseFile(&file, c.saveFlags, nullptr));
    lviFile *reread = open(path);
    ASSERT_NE(nullptr, reread);
    EXPECT_EQ(loaded, readModel(reread));
    EXPECT_EQ(0, lviCloseFileNoSave(&reread));
  }
}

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
    EXPECT_EQ(0, lviDefaultEncode((line + "\n").c_str(), out, sizeof out, seed, nullptr));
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
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("foreign.txt");
    writeFile(path, c.text);
    lviFile *file = open(path);
    ASSERT_NE(nullptr, file);
    lviLoadFindings found{};
    ASSERT_EQ(0, lviGetLoadFindings(file, &found));
    if (c.dropped != 0) {
      EXPECT_EQ(c.dropped, found.droppedLines);
    } else {
      EXPECT_GT(found.droppedLines, 0u);
    }
    EXPECT_EQ(c.firstLine, found.firstDroppedLine);
    EXPECT_EQ(c.reason, found.firstDropReason);

    lviSectionInfo info{};
    ASSERT_EQ(0, lviAddSection(file, "New", "1", &info));
    ASSERT_EQ(0, lviAddKey(file, &info, "k", "v"));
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
    EXPECT_EQ(0, lviSaveFile(&file, LVI_SAVE_DROP_UNREAD, nullptr));
    ASSERT_EQ(0, lviGetLoadFindings(file, &found));
    EXPECT_EQ(0u, found.droppedLines);
    EXPECT_EQ(0, lviCloseFile(&file, LVI_SAVE_CSUM, nullptr));
    lviFile *reread = open(path);
    ASSERT_NE(nullptr, reread);
    ASSERT_EQ(0, lviGetLoadFindings(reread, &found));
    EXPECT_EQ(0u, found.droppedLines);
    EXPECT_EQ(0u, found.damage);
    EXPECT_EQ(0, lviCloseFile(&reread, LVI_SAVE_CSUM, nullptr));
  }
}

// A codec file read with another seed decodes to junk: the lines its load cannot read are not
// written over.
TEST_F(DatafileOps, CodecFileReadWithAnotherSeedIsNotReplaced) {
  const std::string path = dir_.file("coded.dat");
  const std::string text = encodedLines({"[S-y-S-t-E-m 1]", "FILENAME = coded.dat",
                                         "NUMSECTION = 1", "", "[A ]", "k = v", "CSUM = 1234"},
                                        lviDefaultSeed);
  writeFile(path, text);
  // Junk that holds a refused character fails the load (8); the first seed whose junk loads
  // is the case that used to be saved.
  lviFile *file = nullptr;
  int32_t lib = -1;
  for (uint64_t seed = 128; seed < 1128 && file == nullptr; ++seed) {
    if (lib >= 0) {
      ASSERT_EQ(0, lviFreeLib(&lib));
    }
    ASSERT_EQ(0, lviInitLib(&lib, seed, LVI_IO_FILE, lviDefaultEncode, lviDefaultDecode, nullptr,
                            nullptr));
    lviOpenFile(lib, path.c_str(), LVI_MODE_UPDATE, &file, LVI_OPEN_DECODE, nullptr);
  }
  ASSERT_NE(nullptr, file);
  lviLoadFindings found{};
  ASSERT_EQ(0, lviGetLoadFindings(file, &found));
  EXPECT_GT(found.droppedLines, 0u);
  lviSectionInfo info{};
  ASSERT_EQ(0, lviAddSection(file, "New", "", &info));
  ASSERT_EQ(0, lviAddKey(file, &info, "k", "v"));
  EXPECT_EQ(LVI_ERR_UNREAD_LINES, lviCloseFile(&file, LVI_SAVE_ENCODE | LVI_SAVE_CSUM, nullptr));
  EXPECT_EQ(text, readFile(path));
  EXPECT_EQ(0, lviCloseFileNoSave(&file));
  EXPECT_EQ(0, lviFreeLib(&lib));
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
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("damaged.dat");
    writeFile(path, c.text);
    lviFile *file = open(path);
    ASSERT_NE(nullptr, file);
    lviLoadFindings found{};
    ASSERT_EQ(0, lviGetLoadFindings(file, &found));
    EXPECT_EQ(c.damage, found.damage);
    EXPECT_EQ(c.stated, found.statedSections);
    EXPECT_EQ(c.unsummedLine, found.unsummedLine);
    EXPECT_EQ(0u, found.droppedLines);
    // A save is not refused for damage: callers that do not ask see no change.
    EXPECT_EQ(0, lviCloseFile(&file, LVI_SAVE_CSUM, nullptr));
    lviFile *reread = open(path, LVI_MODE_READ);
    ASSERT_NE(nullptr, reread);
    ASSERT_EQ(0, lviGetLoadFindings(reread, &found));
    EXPECT_EQ(0u, found.damage) << "the store's own file shows no damage";
    EXPECT_EQ(0, lviCloseFileNoSave(&reread));
  }
  lviLoadFindings found{};
  EXPECT_EQ(LVI_ERR_PARAM, lviGetLoadFindings(nullptr, &found));
}

TEST_F(DatafileOps, FileThatCannotBeWritten) {
  // The file was replaced by a directory: nothing can be written, the handle stays open.
  const std::string path = makeFile();
  lviFile *file = open(path);
  ASSERT_NE(nullptr, file);
  ASSERT_EQ(0, unlink(path.c_str()));
  ASSERT_EQ(0, mkdir(path.c_str(), 0700));
  const std::string model = modelState(file);
  lib_.clearMessages();
  EXPECT_EQ(3, lviCloseFile(&file, 0, nullptr));
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(model, modelState(file));
  EXPECT_EQ(std::vector<std::string>{"Error   (LVI0003): Error : The user is not authorized to "
                                     "perform specified operation"},
            lib_.messages());
  ASSERT_EQ(0, rmdir(path.c_str()));
  EXPECT_EQ(0, lviCloseFile(&file, 0, nullptr)) << "a retry writes the file anew";
  EXPECT_NE(std::string::npos, readFile(path).find("[Main 1]\na = 1\n"));
}

TEST_F(DatafileOps, FileThatBecameReadOnlyIsNotReplaced) {
  // The directory is writable, so a new file could be renamed over the original; a file the
  // caller may no longer write must still be refused. The superuser may write anything, so
  // the save runs in a child that has given up its rights.
  const std::string path = makeFile();
  const std::string before = readFile(path);
  const bool superuser = geteuid() == 0;
  const uid_t nobody = 65534;
  if (superuser) {
    ASSERT_EQ(0, chown(dir_.path().c_str(), nobody, nobody));
    ASSERT_EQ(0, chown(path.c_str(), nobody, nobody));
  }
  auto save = [&]() -> int {
    lviFile *file = open(path);
    if (file == nullptr) {
      return 1;
    }
    lviSectionInfo info = infoFor("Main", "1");
    if (lviSetKeyValue(file, &info, "a", "changed") != 0 || chmod(path.c_str(), 0444) != 0) {
      return 2;
    }
    lib_.clearMessages();
    if (lviCloseFile(&file, 0, nullptr) != 3 || file == nullptr) {
      return 3;
    }
    if (lib_.messages() != std::vector<std::string>{"Error   (LVI0003): Error : The user is not "
                                                    "authorized to perform specified operation"}) {
      return 4;
    }
    return lviCloseFileNoSave(&file) == 0 ? 0 : 5;
  };
  int status = -1;
  if (superuser) {
    status = testsupport::exitStatusOfChild(
        [&] { return testsupport::becomeUser(nobody) ? static_cast<int>(save()) : 100; });
    ASSERT_NE(-1, status);
  } else {
    status = save();
  }
  EXPECT_EQ(0, status);
  EXPECT_EQ(before, readFile(path)) << "the read-only file was replaced";
  EXPECT_EQ(std::vector<std::string>{"data.txt"}, listDir(dir_.path())) << "no file left";
}

// Runs save with the file's directory read-only, so that no new file can be made beside it and
// a save rewrites the file where it stands. The superuser could still create one, so save then
// runs in a child that has given up its rights (and owns the file). Returns save's status.
int32_t saveWithReadOnlyDirectory(const std::string &dir, const std::string &path,
                                  const std::function<int32_t()> &save) {
  const bool superuser = geteuid() == 0;
  const uid_t nobody = 65534;
  if (superuser && (chmod(dir.c_str(), 0755) != 0 || chown(path.c_str(), nobody, nobody) != 0)) {
    return -1;
  }
  if (chmod(dir.c_str(), 0555) != 0) {
    return -1;
  }
  int32_t status = -1;
  if (superuser) {
    status = testsupport::exitStatusOfChild(
        [&] { return testsupport::becomeUser(nobody) ? static_cast<int>(save()) : 100; });
  } else {
    status = save();
  }
  chmod(dir.c_str(), 0700);
  return status;
}

TEST_F(DatafileOps, InPlaceWhenTheDirectoryIsReadOnly) {
  const std::string path = makeFile();
  struct stat before {};
  ASSERT_EQ(0, stat(path.c_str(), &before));
  const int32_t status = saveWithReadOnlyDirectory(dir_.path(), path, [&]() -> int32_t {
    lviFile *file = open(path);
    if (file == nullptr) {
      return -1;
    }
    lviSectionInfo info = infoFor("Main", "1");
    const int32_t set = lviSetKeyValue(file, &info, "a", "in place");
    return set != 0 ? set : lviCloseFile(&file, 0, nullptr);
  });
  ASSERT_EQ(0, status);
  EXPECT_NE(std::string::npos, readFile(path).find("a = in place\n"));
  struct stat after {};
  ASSERT_EQ(0, stat(path.c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino) << "the same file was rewritten";
}

TEST_F(DatafileOps, InPlaceSaveRefusesAKeyThatWouldNotReadBackBeforeCuttingTheFile) {
  // The key escaped the reader's checks behind the sum line; saved without sums it would no
  // longer follow one, so the save is refused before the file is opened for rewriting.
  const std::string path = dir_.file("escaped.txt");
  const std::string original = "[S-y-S-t-E-m 1]\nFILENAME = escaped.txt\nNUMSECTION = 2\n"
                               "[A 1]\nk = v\nCSUM = 0\n[B 1]\nL1 = x#y\n";
  writeFile(path, original);
  const int32_t status = saveWithReadOnlyDirectory(dir_.path(), path, [&]() -> int32_t {
    lviFile *file = open(path);
    if (file == nullptr) {
      return -1;
    }
    const int32_t closed = lviCloseFile(&file, 0, nullptr);
    lviCloseFileNoSave(&file);
    return closed;
  });
  EXPECT_EQ(LVI_ERR_BAD_VALUE, status);
  EXPECT_EQ(original, readFile(path));
}

// ---- What a save keeps of the file ------------------------------------------------------

// Opens path, sets Main/a to value and closes the file with a save; the status of the first
// step that failed.
int32_t setAndClose(int32_t lib, const std::string &path, const char *value,
                    uint32_t openFlags = 0) {
  lviFile *file = nullptr;
  int32_t status = lviOpenFile(lib, path.c_str(), LVI_MODE_UPDATE, &file, openFlags, nullptr);
  if (status != 0) {
    return status;
  }
  lviSectionInfo info{};
  std::snprintf(info.name, sizeof info.name, "Main");
  std::snprintf(info.version, sizeof info.version, "1");
  if ((status = lviSetKeyValue(file, &info, "a", value)) == 0) {
    status = lviCloseFile(&file, LVI_SAVE_CSUM, nullptr);
  }
  if (file != nullptr) {
    lviCloseFileNoSave(&file);
  }
  return status;
}

// Runs body in a child that has given up root's rights for nobody's, with gid as its only
// supplementary group (none when gid is 0); its exit status, 100 when the rights could not be
// given up.
int asNobody(gid_t gid, const std::function<int()> &body) {
  return testsupport::exitStatusOfChild([&] {
    const gid_t groups[] = {gid};
    if (setgroups(gid != 0 ? 1 : 0, groups) != 0 || !testsupport::becomeUser(65534)) {
      return 100;
    }
    return body();
  });
}

TEST_F(DatafileOps, SaveByAnotherUserKeepsOwnerGroupAndMode) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the file to other users";
  }
  // A file of root and group 4242 that the group may write, in a directory the group may
  // write; saved by nobody as a member of the group. A new file renamed over it would be
  // nobody's and shut the group out. Another user's file in a sticky directory is not
  // nobody's to write, whatever its mode: the open is refused and the file left alone.
  constexpr gid_t group = 4242;
  struct Case {
    const char *name;
    mode_t dirMode;
    uid_t fileOwner;
    mode_t fileMode;
    int status;
  };
  const Case cases[] = {
      {"group-writable file in a group-writable directory", 0775, 0, 0664, 0},
      {"world-writable file of another user in a sticky directory", 01777, 4343, 0666,
       LVI_ERR_NO_FILE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir shared("kvxrt_shared");
    ASSERT_EQ(0, chown(shared.path().c_str(), 0, group));
    ASSERT_EQ(0, chmod(shared.path().c_str(), c.dirMode));
    const std::string path = shared.file("data.txt");
    writeFile(path, "[S-y-S-t-E-m 1]\nFILENAME = x\nNUMSECTION = 1\n\n[Main 1]\na = 1\n");
    ASSERT_EQ(0, chown(path.c_str(), c.fileOwner, group));
    ASSERT_EQ(0, chmod(path.c_str(), c.fileMode));
    struct stat before {};
    ASSERT_EQ(0, stat(path.c_str(), &before));
    EXPECT_EQ(c.status,
              asNobody(group, [&] { return static_cast<int>(setAndClose(lib_.id(), path, "2")); }));
    struct stat after {};
    ASSERT_EQ(0, stat(path.c_str(), &after));
    EXPECT_EQ(c.fileOwner, after.st_uid);
    EXPECT_EQ(group, after.st_gid);
    EXPECT_EQ(c.fileMode, after.st_mode & 07777);
    EXPECT_EQ(before.st_ino, after.st_ino) << "rewritten where it stands";
    EXPECT_EQ(c.status == 0, readFile(path).find("a = 2\n") != std::string::npos);
    EXPECT_EQ(std::vector<std::string>{"data.txt"}, listDir(shared.path()));
  }
}

TEST_F(DatafileOps, SaveKeepsSecondNamesAndExtendedAttributes) {
  const std::string path = makeFile();
  const std::string second = dir_.file("second.txt");
  ASSERT_EQ(0, link(path.c_str(), second.c_str()));
  ASSERT_EQ(0, setAndClose(lib_.id(), path, "via first name"));
  EXPECT_EQ(readFile(path), readFile(second)) << "both names hold the same file";
  EXPECT_NE(std::string::npos, readFile(second).find("a = via first name\n"));
  ASSERT_EQ(0, unlink(second.c_str()));

  // Where the library cannot list a file's attributes it does not know to keep them.
#if KVXRT_HAVE_FLISTXATTR
  const char value[] = "kept";
  if (setxattr(path.c_str(), "user.kvxrt", value, sizeof value, 0) != 0) {
    GTEST_SKIP() << "no extended attributes here: " << std::strerror(errno);
  }
  ASSERT_EQ(0, setAndClose(lib_.id(), path, "with attribute"));
  char read[16] = {};
  EXPECT_EQ(static_cast<ssize_t>(sizeof value),
            getxattr(path.c_str(), "user.kvxrt", read, sizeof read));
  EXPECT_STREQ(value, read);
  EXPECT_NE(std::string::npos, readFile(path).find("a = with attribute\n"));
#endif
}

TEST_F(DatafileOps, SaveOfAFileMountedOverAnotherRewritesItInPlace) {
#if KVXRT_TEST_HAVE_LINUX_MOUNT
  // A name that a file is mounted over cannot be renamed over: the rename fails with EBUSY
  // after the new file was written, and the file is rewritten where it stands instead.
  const std::string path = makeFile();
  const std::string source = makeFile("source.txt");
  if (mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount a file over another here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{path};
  EXPECT_EQ(0, setAndClose(lib_.id(), path, "through the mount"));
  EXPECT_NE(std::string::npos, readFile(source).find("a = through the mount\n"));
  umount2(path.c_str(), MNT_DETACH);
  EXPECT_EQ((std::vector<std::string>{"data.txt", "source.txt"}), listDir(dir_.path()));
#else
  GTEST_SKIP() << "mounts a file over another the Linux way";
#endif
}

// A data file of about 126 KB: one section of keys with values of 100 characters.
std::string largeFileText() {
  std::string text = "[S-y-S-t-E-m 1]\nFILENAME = d.dat\nNUMSECTION = 1\n\n[Main 1]\na = 1\n";
  for (int k = 0; text.size() < 126000; ++k) {
    text += "k" + std::to_string(k) + " = " + std::string(100, 'v') + "\n";
  }
  return text;
}

// Adds two keys of 2,400 characters to Main of path and closes the file with a save; the
// handle is closed without saving when that fails. The status of the save.
int32_t growAndClose(int32_t lib, const std::string &path) {
  lviFile *file = nullptr;
  int32_t status = lviOpenFile(lib, path.c_str(), LVI_MODE_UPDATE, &file, 0, nullptr);
  if (status != 0) {
    return 1000 + status;
  }
  lviSectionInfo info{};
  std::snprintf(info.name, sizeof info.name, "Main");
  std::snprintf(info.version, sizeof info.version, "1");
  const std::string longValue(2400, 'x');
  if (lviAddKey(file, &info, "new1", longValue.c_str()) != 0 ||
      lviAddKey(file, &info, "new2", longValue.c_str()) != 0) {
    status = 2000;
  } else {
    status = lviCloseFile(&file, LVI_SAVE_CSUM, nullptr);
  }
  if (file != nullptr) {
    lviCloseFileNoSave(&file);
  }
  return status;
}

TEST_F(DatafileOps, InPlaceSaveOnAFullFileSystemLeavesTheOriginal) {
#if KVXRT_TEST_HAVE_LINUX_MOUNT
  // A file system of 256 KiB and 3 inodes, filled up: no temporary file can be made, so the
  // file is rewritten in place, and it cannot grow.
  const std::string mountPoint = dir_.file("small");
  ASSERT_EQ(0, mkdir(mountPoint.c_str(), 0700));
  if (mount("kvxrt", mountPoint.c_str(), "tmpfs", 0, "size=256k,nr_inodes=3,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mountPoint};
  const std::string path = mountPoint + "/d.dat";
  const std::string original = largeFileText();
  writeFile(path, original);
  ASSERT_EQ(original, readFile(path));
  {
    const int fd = ::open((mountPoint + "/fill").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }
  EXPECT_EQ(LVI_ERR_WRITE, growAndClose(lib_.id(), path));
  EXPECT_EQ(original, readFile(path)) << "the original is byte-identical";
  EXPECT_EQ((std::vector<std::string>{"d.dat", "fill"}), listDir(mountPoint));
#else
  GTEST_SKIP() << "mounts a Linux tmpfs";
#endif
}

TEST_F(DatafileOps, InPlaceSaveBeyondTheSizeLimitLeavesTheOriginal) {
  // The directory is read-only, so the file is rewritten in place, and a file-size limit just
  // above its size stops it from growing.
  const std::string path = dir_.file("d.dat");
  const std::string original = largeFileText();
  writeFile(path, original);
  const int32_t status = saveWithReadOnlyDirectory(dir_.path(), path, [&]() -> int32_t {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = original.size() + 1000;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      return 3000;
    }
    return growAndClose(lib_.id(), path);
  });
  EXPECT_EQ(LVI_ERR_WRITE, status);
  EXPECT_EQ(original, readFile(path)) << "the original is byte-identical";
}

TEST_F(DatafileOps, InPlaceSaveWithoutMemoryLeavesTheOriginal) {
  // The new content of an in-place rewrite is built in memory before the file is touched.
  const std::string path = makeFile();
  const std::string original = readFile(path);
  const int32_t status = saveWithReadOnlyDirectory(dir_.path(), path, [&]() -> int32_t {
    lviFile *file = open(path);
    if (file == nullptr) {
      return 1000;
    }
    lviSectionInfo info = infoFor("Main", "1");
    if (lviSetKeyValue(file, &info, "a", "not saved") != 0) {
      return 2000;
    }
    ptmAllocFailAfter(0, -1);
    const int32_t closed = lviCloseFile(&file, 0, nullptr);
    ptmAllocFailClear();
    if (closed != 0 && file == nullptr) {
      return 3000;
    }
    lviCloseFileNoSave(&file);
    return closed;
  });
  EXPECT_EQ(LVI_ERR_NO_MEMORY, status);
  EXPECT_EQ(original, readFile(path));
}

// A save removes the temporary files of earlier saves of its file that nobody holds any more,
// and nothing else: not a user's file that merely looks alike, not the temporary file of a
// save still running (which holds its flock), not another file's, another user's or a link.
TEST_F(DatafileOps, SaveRemovesOnlyAbandonedTemporaryFilesOfItsOwn) {
  const std::string path = makeFile();
  const pid_t dead = fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) {
    _exit(0);
  }
  ASSERT_EQ(0, testsupport::waitExitStatus(dead));
  struct Entry {
    std::string name;
    bool kept;
  };
  std::vector<Entry> entries = {
      {".data.txt.20240101.backup", true},
      {".data.txt.12.short", true},
      {".data.txt." + std::to_string(dead) + ".XyZ123", true},
      {".data.txt.kvxrt-save.InUse1", true},
      {".other.txt.kvxrt-save.AbCdEf", true},
      {".data.txt.kvxrt-save.Abandn", false},
  };
  for (const Entry &entry : entries) {
    writeFile(dir_.file(entry.name), "text");
  }
  // A running save holds the flock of its temporary file.
  const int inUse = ::open(dir_.file(".data.txt.kvxrt-save.InUse1").c_str(), O_RDONLY);
  ASSERT_GE(inUse, 0);
  ASSERT_EQ(0, flock(inUse, LOCK_EX));
  ASSERT_EQ(0, symlink("data.txt", dir_.file(".data.txt.kvxrt-save.Link01").c_str()));
  entries.push_back({".data.txt.kvxrt-save.Link01", true});
  if (geteuid() == 0) {
    const std::string foreign = dir_.file(".data.txt.kvxrt-save.Nobody");
    writeFile(foreign, "another user's");
    ASSERT_EQ(0, chown(foreign.c_str(), 65534, 65534));
    entries.push_back({".data.txt.kvxrt-save.Nobody", true});
  }
  ASSERT_EQ(0, setAndClose(lib_.id(), path, "saved"));
  close(inUse);
  std::vector<std::string> expected = {"data.txt"};
  for (const Entry &entry : entries) {
    if (entry.kept) {
      expected.push_back(entry.name);
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, listDir(dir_.path()));
}

// A unused process number of this PID namespace (no process has it), or 0.
pid_t unusedProcessNumber() {
  FILE *limit = std::fopen("/proc/sys/kernel/pid_max", "r");
  long max = 32768;
  if (limit != nullptr) {
    if (std::fscanf(limit, "%ld", &max) != 1) {
      max = 32768;
    }
    std::fclose(limit);
  }
  for (long pid = max - 1; pid > max / 2; --pid) {
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      return static_cast<pid_t>(pid);
    }
  }
  return 0;
}

// The encode routine of a save that stops at its first line until told to go on: a save
// caught while its temporary file exists. userData points to two descriptors: the one it
// reports on, the one it waits on.
int32_t pausingEncode(const char *line, char *out, int32_t size, uint64_t, void *userData) {
  auto *fds = static_cast<int *>(userData);
  if (fds[0] >= 0) {
    char word = 1;
    const bool told = write(fds[0], &word, 1) == 1 && read(fds[1], &word, 1) == 1;
    close(fds[0]);
    fds[0] = -1;
    if (!told) {
      return 100;
    }
  }
  std::snprintf(out, static_cast<size_t>(size), "%s", line);
  return 0;
}

// Containers that share a directory but not the PID namespace: a save running in the other
// namespace keeps its temporary file through a save here, and both saves succeed (the later
// one wins). The other save's process has a number that names no process here.
TEST_F(DatafileOps, SaveKeepsTheTemporaryFileOfASaveInAnotherPidNamespace) {
  const std::string path = makeFile();
  int report[2];
  int resume[2];
  ASSERT_EQ(0, pipe(report));
  ASSERT_EQ(0, pipe(resume));
  const pid_t number = unusedProcessNumber();
  const pid_t other = testsupport::startInNewPidNamespace([&] {
    close(report[0]);
    close(resume[1]);
    // The first process of the namespace makes the saver with the chosen number, where the
    // system lets it choose.
    if (FILE *last = std::fopen("/proc/sys/kernel/ns_last_pid", "w"); last != nullptr) {
      std::fprintf(last, "%ld", static_cast<long>(number) - 1);
      std::fclose(last);
    }
    return testsupport::exitStatusOfChild([&] {
      Lib lib(LVI_IO_FILE, pausingEncode);
      lviFile *file = nullptr;
      if (lviOpenFile(lib.id(), path.c_str(), LVI_MODE_UPDATE, &file, 0, nullptr) != 0) {
        return 1;
      }
      lviSectionInfo info = infoFor("Main", "1");
      int fds[2] = {report[1], resume[0]};
      if (lviSetKeyValue(file, &info, "a", "from the other namespace") != 0) {
        return 2;
      }
      const int32_t status = lviCloseFile(&file, LVI_SAVE_ENCODE | LVI_SAVE_CSUM, fds);
      return status == 0 ? 0 : 10 + status;
    });
  });
  ASSERT_GT(other, 0);
  close(report[1]);
  close(resume[0]);
  char word = 0;
  if (read(report[0], &word, 1) != 1) {
    close(report[0]);
    close(resume[1]);
    const int status = testsupport::waitExitStatus(other);
    if (status == testsupport::kNoPidNamespace) {
      GTEST_SKIP() << "no new PID namespace here";
    }
    FAIL() << "the other save did not start: " << status;
  }
  EXPECT_EQ(2u, listDir(dir_.path()).size()) << "the file and the other save's temporary file";
  EXPECT_EQ(0, setAndClose(lib_.id(), path, "from this namespace"));
  EXPECT_EQ(2u, listDir(dir_.path()).size()) << "the other save's temporary file is kept";
  EXPECT_EQ(1, write(resume[1], &word, 1));
  close(report[0]);
  close(resume[1]);
  EXPECT_EQ(0, testsupport::waitExitStatus(other)) << "the other save succeeded";
  EXPECT_NE(std::string::npos, readFile(path).find("a = from the other namespace\n"));
  EXPECT_EQ(std::vector<std::string>{"data.txt"}, listDir(dir_.path()));
}

TEST_F(DatafileOps, SaveWritesOnlyToTheFileTheOpenReadOrAnHonestReplacement) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as two users";
  }
  // Root works on a file in a sticky world-writable directory; between the open and the save
  // somebody changes what the name leads to. A regular file of the same owner with one name is
  // what another handle's or another tool's save leaves there: it is written. Anything else is
  // refused with its own reason, and nothing is written. The directory belongs to the file's
  // owner (root opens nobody's file in a sticky directory only when it is nobody's).
  testsupport::TempDir shared("kvxrt_sticky");
  ASSERT_EQ(0, chmod(shared.path().c_str(), 01777));
  testsupport::TempDir safe("kvxrt_victim");
  const std::string victim = safe.file("victim");
  const std::string victimText = "#!/bin/sh\necho root's own file\n";
  struct Case {
    const char *name;
    uid_t fileOwner;
    // Run between the open and the save, in a child as nobody where asked.
    bool byNobody;
    std::function<int()> change;
    int32_t status;
    const char *reason; // a part of the refusal's message
  };
  const std::string path = shared.file("kvxsec.dat");
  const std::string other = shared.file("other.dat");
  const std::string header = "[S-y-S-t-E-m 1]\n";
  const Case cases[] = {
      {"another user's link to a root file", 65534, true,
       [&] {
         return unlink(path.c_str()) == 0 && symlink(victim.c_str(), path.c_str()) == 0 ? 0 : 1;
       },
       LVI_ERR_NOT_AUTHORIZED, "symbolic link of another user"},
      {"the owner's link to another file", 0, false,
       [&] {
         return unlink(path.c_str()) == 0 && symlink(victim.c_str(), path.c_str()) == 0 ? 0 : 1;
       },
       LVI_ERR_NOT_AUTHORIZED, "replaced by a symbolic link"},
      {"another user's file renamed over the name", 0, false,
       [&] {
         writeFile(other, header);
         return chown(other.c_str(), 65534, 65534) == 0 ? rename(other.c_str(), path.c_str()) : 1;
       },
       LVI_ERR_NOT_AUTHORIZED, "another owner"},
      {"a second name of another file of the owner", 0, false,
       [&] { return unlink(path.c_str()) == 0 && link(victim.c_str(), path.c_str()) == 0 ? 0 : 1; },
       LVI_ERR_NOT_AUTHORIZED, "more than one name"},
      {"the owner's file renamed over the name", 0, false,
       [&] {
         writeFile(other, header);
         return rename(other.c_str(), path.c_str());
       },
       0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(victim, victimText);
    writeFile(path, "[S-y-S-t-E-m 1]\nFILENAME = x\nNUMSECTION = 1\n\n[Main 1]\na = 1\n");
    ASSERT_EQ(0, chown(path.c_str(), c.fileOwner, c.fileOwner));
    ASSERT_EQ(0, chown(shared.path().c_str(), c.fileOwner, c.fileOwner));
    lviFile *file = open(path);
    ASSERT_NE(nullptr, file);
    lviSectionInfo info = infoFor("Main", "1");
    ASSERT_EQ(0, lviAddKey(file, &info, "user_chosen", "text"));
    ASSERT_EQ(0, c.byNobody ? asNobody(0, c.change) : c.change());
    const std::string afterSwap = readFile(path);
    lib_.clearMessages();
    EXPECT_EQ(c.status, lviSaveFile(&file, LVI_SAVE_CSUM, nullptr));
    EXPECT_EQ(c.status, lviCloseFile(&file, LVI_SAVE_CSUM, nullptr));
    EXPECT_EQ(victimText, readFile(victim)) << "the root file is untouched";
    EXPECT_EQ(std::vector<std::string>{"kvxsec.dat"}, listDir(shared.path()));
    if (c.status == 0) {
      EXPECT_EQ(nullptr, file);
      EXPECT_NE(std::string::npos, readFile(path).find("user_chosen = text\n"));
    } else {
      ASSERT_NE(nullptr, file);
      ASSERT_FALSE(lib_.messages().empty());
      const std::string message = lib_.messages()[0];
      EXPECT_NE(std::string::npos, message.find(ident(LVI_ERR_NOT_AUTHORIZED))) << message;
      EXPECT_NE(std::string::npos, message.find(c.reason)) << message;
      EXPECT_EQ(std::string::npos, message.find("not authorized")) << message;
      EXPECT_EQ(0, lviCloseFileNoSave(&file));
      EXPECT_EQ(afterSwap, readFile(path)) << "what the name leads to is untouched";
    }
    unlink(path.c_str());
  }
}

// Two handles of one caller on one file: each close writes the file, the later one wins, as
// when a single handle saves twice.
TEST_F(DatafileOps, LaterCloseOfASecondHandleSaves) {
  const std::string path = makeFile();
  for (const uint32_t saveFlags : {0u, static_cast<uint32_t>(LVI_SAVE_CSUM)}) {
    SCOPED_TRACE(saveFlags);
    lviFile *first = open(path);
    lviFile *second = open(path);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    lviSectionInfo info = infoFor("Main", "1");
    ASSERT_EQ(0, lviSetKeyValue(first, &info, "a", "first"));
    ASSERT_EQ(0, lviSetKeyValue(second, &info, "b", "second"));
    EXPECT_EQ(0, lviCloseFile(&first, saveFlags, nullptr));
    EXPECT_EQ(0, lviSaveFile(&second, saveFlags, nullptr));
    EXPECT_EQ(0, lviCloseFile(&second, saveFlags, nullptr));
    if (second != nullptr) {
      lviCloseFileNoSave(&second);
    }
    const std::string text = readFile(path);
    EXPECT_NE(std::string::npos, text.find("b = second\n")) << text;
    EXPECT_NE(std::string::npos, text.find("a = 1\n")) << text;
  }
}

// The lock name of the file at path as LVI_OPEN_LOCK takes it (by the file's identity).
std::string fileLockName(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
  char name[PTM_LOCK_NAME_MAX + 1] = "";
  EXPECT_EQ(0, ptmFileIdentityLockName(st.st_dev, st.st_ino, name, sizeof name));
  return name;
}

TEST_F(DatafileOps, LockOfAKilledHolderLetsTheNextOneIn) {
  const std::string path = makeFile();
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(ready[0]);
    lviFile *file = nullptr;
    const char status = static_cast<char>(
        lviOpenFile(lib_.id(), path.c_str(), LVI_MODE_UPDATE, &file, LVI_OPEN_LOCK, nullptr));
    if (write(ready[1], &status, 1) != 1) {
      _exit(1);
    }
    for (;;) {
      pause();
    }
  }
  close(ready[1]);
  char opened = 1;
  ASSERT_EQ(1, read(ready[0], &opened, 1));
  close(ready[0]);
  ASSERT_EQ(0, opened);
  // While the holder lives, the lock is taken.
  int32_t lockId = -1;
  EXPECT_EQ(2, ptmAcquireNamedLock(&lockId, fileLockName(path).c_str(), 1));
  ASSERT_EQ(0, kill(holder, SIGKILL));
  EXPECT_EQ(-1, testsupport::waitExitStatus(holder));
  lviFile *file = nullptr;
  ASSERT_EQ(0,
            lviOpenFile(lib_.id(), path.c_str(), LVI_MODE_UPDATE, &file, LVI_OPEN_LOCK, nullptr));
  EXPECT_EQ(2, ptmAcquireNamedLock(&lockId, fileLockName(path).c_str(), 1))
      << "held until the close";
  EXPECT_EQ(0, lviCloseFile(&file, 0, nullptr));
  ASSERT_EQ(0, ptmAcquireNamedLock(&lockId, fileLockName(path).c_str(), 1))
      << "given back by the close";
  ptmReleaseNamedLock(lockId);
}

// A save that stays open (lviSaveFile) keeps the lock of the file it wrote: the lock follows
// the new file that its rename put under the name, and the one of the old file is given back.
TEST_F(DatafileOps, LockFollowsTheFileASaveWrote) {
  const std::string path = makeFile();
  const std::string before = fileLockName(path);
  lviFile *file = nullptr;
  ASSERT_EQ(0,
            lviOpenFile(lib_.id(), path.c_str(), LVI_MODE_UPDATE, &file, LVI_OPEN_LOCK, nullptr));
  lviSectionInfo info = infoFor("Main", "1");
  ASSERT_EQ(0, lviSetKeyValue(file, &info, "a", "saved"));
  ASSERT_EQ(0, lviSaveFile(&file, LVI_SAVE_CSUM, nullptr));
  const std::string after = fileLockName(path);
  ASSERT_NE(before, after) << "the save renamed a new file over the old one";
  int32_t lockId = -1;
  EXPECT_EQ(0, testsupport::exitStatusOfChild([&] {
              int32_t id = -1;
              return ptmAcquireNamedLock(&id, after.c_str(), 0) == 2 ? 0 : 1;
            }))
      << "the new file's lock is held";
  EXPECT_EQ(0, ptmAcquireNamedLock(&lockId, before.c_str(), 0)) << "the old one was given back";
  ptmReleaseNamedLock(lockId);
  EXPECT_EQ(0, lviCloseFile(&file, LVI_SAVE_CSUM, nullptr));
  ASSERT_EQ(0, ptmAcquireNamedLock(&lockId, fileLockName(path).c_str(), 0));
  ptmReleaseNamedLock(lockId);
}

// Every name of one file (a symbolic link, a second hard link) shares the file's lock: two
// processes adding keys through two names lose none of them, and every call succeeds.
TEST_F(DatafileOps, TwoNamesOfOneFileShareOneLock) {
  struct Case {
    const char *name;
    int (*makeName)(const char *, const char *);
  };
  const Case cases[] = {{"symbolic link", symlink}, {"hard link", link}};
  constexpr int kRounds = 40;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = makeFile("real.dat");
    const std::string alias = dir_.file("alias.dat");
    ASSERT_EQ(0, c.makeName(c.makeName == symlink ? "real.dat" : path.c_str(), alias.c_str()));
    auto writer = [&](const std::string &name, char tag) {
      return testsupport::exitStatusOfChild([&, tag] {
        Lib lib;
        int failures = 0;
        for (int round = 0; round < kRounds; ++round) {
          lviFile *file = nullptr;
          if (lviOpenFile(lib.id(), name.c_str(), LVI_MODE_UPDATE, &file, LVI_OPEN_LOCK, nullptr) !=
              0) {
            ++failures;
            continue;
          }
          lviSectionInfo info = infoFor("Main", "1");
          const std::string key = std::string(1, tag) + std::to_string(round);
          if (lviAddKey(file, &info, key.c_str(), "v") != 0 ||
              lviCloseFile(&file, LVI_SAVE_CSUM, nullptr) != 0) {
            ++failures;
            lviCloseFileNoSave(&file);
          }
        }
        return failures;
      });
    };
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      _exit(writer(alias, 'y'));
    }
    EXPECT_EQ(0, writer(path, 'x')) << "calls through the first name that failed";
    EXPECT_EQ(0, testsupport::waitExitStatus(other)) << "calls through the second name that failed";
    lviFile *file = open(path);
    ASSERT_NE(nullptr, file);
    lviSectionInfo info = infoFor("Main", "1");
    ASSERT_EQ(0, lviGetSection(file, "Main", "1", &info));
    EXPECT_EQ(3u + 2 * kRounds, info.numKeys) << "keys kept of " << 3 + 2 * kRounds;
    EXPECT_EQ(0u, info.sumMismatch);
    lviCloseFileNoSave(&file);
    unlink(alias.c_str());
    unlink(path.c_str());
  }
}

// The create mode with the lock makes or empties the file only once its lock is held: a
// missing file, a link that leads nowhere, a file with content.
TEST_F(DatafileOps, LockedCreateMakesOrEmptiesTheFile) {
  struct Case {
    const char *name;
    std::function<void()> prepare;
    std::string openedAs;
    std::string written; // the file that ends up holding the model
  };
  const std::string path = dir_.file("made.dat");
  const std::string link = dir_.file("link.dat");
  const Case cases[] = {
      {"missing file", [] {}, path, path},
      {"link leading nowhere", [&] { ASSERT_EQ(0, symlink("made.dat", link.c_str())); }, link,
       path},
      {"file with content", [&] { makeFile("made.dat"); }, path, path},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    lviFile *file = nullptr;
    ASSERT_EQ(0, lviOpenFile(lib_.id(), c.openedAs.c_str(), LVI_MODE_CREATE, &file, LVI_OPEN_LOCK,
                             nullptr));
    EXPECT_EQ(0u, file->numSections);
    EXPECT_EQ("", readFile(c.written)) << "emptied once the lock is held";
    lviSectionInfo info{};
    ASSERT_EQ(0, lviAddSection(file, "New", "1", &info));
    EXPECT_EQ(0, lviCloseFile(&file, 0, nullptr));
    EXPECT_NE(std::string::npos, readFile(c.written).find("[New 1]\n"));
    unlink(link.c_str());
    unlink(path.c_str());
  }
  lviFile *file = nullptr;
  EXPECT_EQ(LVI_ERR_NO_FILE, lviOpenFile(lib_.id(), dir_.file("none/x.dat").c_str(),
                                         LVI_MODE_CREATE, &file, LVI_OPEN_LOCK, nullptr));
  EXPECT_EQ(nullptr, file);
  EXPECT_EQ(std::vector<std::string>{}, listDir(dir_.path()));
}

// A second open with LVI_OPEN_LOCK of a file whose lock this process already holds, by any
// name, would wait for itself: it answers at once with 12 and says why.
TEST_F(DatafileOps, SecondLockedOpenInOneProcessAnswersAtOnce) {
  const std::string path = makeFile();
  const std::string alias = dir_.file("alias.txt");
  ASSERT_EQ(0, symlink("data.txt", alias.c_str()));
  lviFile *first = nullptr;
  ASSERT_EQ(0,
            lviOpenFile(lib_.id(), path.c_str(), LVI_MODE_UPDATE, &first, LVI_OPEN_LOCK, nullptr));
  for (const std::string &name : {path, alias}) {
    SCOPED_TRACE(name);
    lib_.clearMessages();
    lviFile *second = nullptr;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(LVI_ERR_LOCK, lviOpenFile(lib_.id(), name.c_str(), LVI_MODE_UPDATE, &second,
                                        LVI_OPEN_LOCK, nullptr));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::milliseconds(LVI_LOCK_WAIT_MS)) << "no wait for itself";
    EXPECT_EQ(nullptr, second);
    ASSERT_FALSE(lib_.messages().empty());
    const std::string message = lib_.messages().back();
    EXPECT_NE(std::string::npos, message.find(ident(LVI_ERR_LOCK))) << message;
    EXPECT_NE(std::string::npos, message.find("held by this process")) << message;
  }
  EXPECT_EQ(0, lviCloseFile(&first, 0, nullptr));
  lviFile *again = nullptr;
  ASSERT_EQ(0,
            lviOpenFile(lib_.id(), alias.c_str(), LVI_MODE_UPDATE, &again, LVI_OPEN_LOCK, nullptr));
  EXPECT_EQ(0, lviCloseFile(&again, 0, nullptr));
}

TEST_F(DatafileOps, CallerIoSaves) {
  Lib caller(LVI_IO_CALLER);
  MemIo io;
  io.in = "[S-y-S-t-E-m 1]\n[A 1]\nk = v\n";
  lviFile *file = nullptr;
  ASSERT_EQ(0, lviOpenFile(caller.id(), "name", LVI_MODE_READ, &file, 0, &io));
  // In caller-I/O mode the write routine decides where lines go, whatever the open mode.
  ASSERT_EQ(0, lviSaveFile(&file, 0, &io));
  ASSERT_EQ(0, lviSaveFile(&file, 0, &io));
  const std::string once = "[S-y-S-t-E-m 1]\nFILENAME = name\nNUMSECTION = 1\n\n[A 1]\nk = v\n";
  EXPECT_EQ(once + once, io.out);
  io.out.clear();
  ASSERT_EQ(0, lviCloseFile(&file, 0, &io));
  EXPECT_EQ(once, io.out);
}

// A child saves a large model over and over; killed at random moments, it must leave the
// old or the new content, never a cut file.
TEST_F(DatafileOps, KilledDuringSavesLeavesWholeFiles) {
  const std::string path = dir_.file("large.txt");
  lviFile *file = nullptr;
  ASSERT_EQ(0, lviOpenFile(lib_.id(), path.c_str(), LVI_MODE_CREATE, &file, 0, nullptr));
  lviSectionInfo info{};
  for (int s = 0; s < 2000; ++s) {
    ASSERT_EQ(0, lviAddSection(file, ("Section" + std::to_string(s)).c_str(), "1", &info));
    for (int k = 0; k < 10; ++k) {
      ASSERT_EQ(0, lviAddKey(file, &info, ("key" + std::to_string(k)).c_str(),
                             ("a value of some length for key " + std::to_string(k)).c_str()));
    }
  }
  lviSectionInfo last = infoFor("Section1999", "1");
  std::string contents[2];
  for (int v = 0; v < 2; ++v) {
    ASSERT_EQ(0, lviSetKeyValue(file, &last, "key9", v == 0 ? "old" : "new"));
    ASSERT_EQ(0, lviSaveFile(&file, LVI_SAVE_CSUM, nullptr));
    contents[v] = readFile(path);
  }
  ASSERT_EQ(0, lviCloseFileNoSave(&file));

  std::mt19937 rng(20240607);
  int midSave = 0;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round) + " of seed 20240607");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      lviFile *mine = nullptr;
      if (lviOpenFile(lib_.id(), path.c_str(), LVI_MODE_UPDATE, &mine, 0, nullptr) != 0) {
        _exit(1);
      }
      lviSectionInfo target = infoFor("Section1999", "1");
      for (unsigned i = 0;; ++i) {
        lviSetKeyValue(mine, &target, "key9", i % 2 == 0 ? "old" : "new");
        lviSaveFile(&mine, LVI_SAVE_CSUM, nullptr);
      }
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(2000, 60000)(rng)));
    ASSERT_EQ(0, ::kill(child, SIGKILL));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own";

    const std::string now = readFile(path);
    ASSERT_TRUE(now == contents[0] || now == contents[1]) << "size " << now.size();
    for (const std::string &name : listDir(dir_.path())) {
      if (name != "large.txt") {
        ++midSave;
        unlink(dir_.file(name).c_str());
      }
    }
  }
  std::cout << "[          ] " << midSave << " of 50 kills landed while a new file was open\n";
}

// ---- Allocation failures ---------------------------------------------------------------

// Runs op with its n-th allocation failing, for every n the op makes; check sees the result.
template <typename Op, typename Check> void failEachAllocation(Op op, Check check) {
  unsigned long needed = 0;
  {
    const unsigned long before = ptmAllocCount();
    op(true);
    needed = ptmAllocCount() - before;
  }
  ASSERT_GT(needed, 0u);
  for (unsigned long skip = 0; skip < needed; ++skip) {
    SCOPED_TRACE("failing allocation " + std::to_string(skip) + " of " + std::to_string(needed));
    ptmAllocFailAfter(static_cast<long>(skip), 1);
    const int32_t status = op(false);
    ptmAllocFailClear();
    check(status);
  }
}

TEST_F(DatafileOps, AllocationFailuresLeaveNothingBehind) {
  const std::string path = makeFile();
  // The handle keeps memory of a released model for its next loads: the loads below meet
  // the state that one load and release leave.
  lviFile *warm = open(path);
  ASSERT_NE(nullptr, warm);
  ASSERT_EQ(0, lviCloseFileNoSave(&warm));
  failEachAllocation(
      [&](bool succeed) {
        lviFile *file = nullptr;
        const int32_t status =
            lviOpenFile(lib_.id(), path.c_str(), LVI_MODE_UPDATE, &file, 0, nullptr);
        if (succeed) {
          EXPECT_EQ(0, status);
        }
        if (status == 0) {
          lviCloseFileNoSave(&file);
        } else {
          EXPECT_EQ(nullptr, file);
        }
        return status;
      },
      [&](int32_t status) {
        EXPECT_TRUE(status == 14 || status == 11) << status;
        const auto messages = lib_.messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_NE(std::string::npos, messages.back().find(ident(status)));
        lib_.clearMessages();
      });

  lviFile *file = open(path);
  ASSERT_NE(nullptr, file);
  std::string before;
  lviSectionInfo info = infoFor("Main", "1");
  auto unchanged = [&](int32_t status) {
    EXPECT_TRUE(status == 14 || status == 11) << status;
    EXPECT_EQ(before, modelState(file));
  };
  int round = 0;
  lviSectionInfo probe{};
  EXPECT_EQ(6, lviGetSection(file, "Nope", "1", &probe)); // message 6 is held from now on
  before = modelState(file);
  failEachAllocation(
      [&](bool succeed) {
        lviSectionInfo out{};
        const std::string name = "Added" + std::to_string(round++);
        const int32_t status = lviAddSection(file, name.c_str(), "1", &out);
        if (succeed) {
          EXPECT_EQ(0, status);
          before = modelState(file);
        }
        return status;
      },
      unchanged);
  failEachAllocation(
      [&](bool succeed) {
        const std::string name = "k" + std::to_string(round++);
        const int32_t status = lviAddKey(file, &info, name.c_str(), "value");
        if (succeed) {
          EXPECT_EQ(0, status);
          before = modelState(file);
        }
        return status;
      },
      unchanged);
  const std::string longer(LVI_MAX_VALUE, 'x');
  ptmAllocFailAfter(0, -1);
  EXPECT_EQ(14, lviSetKeyValue(file, &info, "a", longer.c_str()));
  ptmAllocFailClear();
  EXPECT_EQ(before, modelState(file));
  EXPECT_EQ(0, lviCloseFileNoSave(&file));
}

} // namespace
