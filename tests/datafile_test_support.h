// SPDX-License-Identifier: MIT
// Helpers and the fixture shared by the test programs of the data-file store's operations:
// a library handle, views of a model read back, the fixture that makes a small file.
#ifndef KVXRT_TESTS_DATAFILE_TEST_SUPPORT_H
#define KVXRT_TESTS_DATAFILE_TEST_SUPPORT_H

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
#include "support/key_view.h"
#include "support/lines.h"
#include "support/messages.h"
#include "support/process.h"

namespace datafiletest {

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
    EXPECT_EQ(LVI_OK,
              lviInitLib(&id_, 0, ioMode, encode, lviDefaultDecode, memReadLine, memWriteLine));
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
inline std::string ident(int32_t status) {
  char text[16];
  std::snprintf(text, sizeof text, "(LVI%04d)", static_cast<int>(status));
  return text;
}

inline const char *const kMsg6 = "Error   (LVI0006): Error : No matching section found";
inline const char *const kMsg11 = "Error   (LVI0011): Error : Check the calling parameters";

using testsupport::KeyView;

struct SectionView {
  std::string name;
  std::string version;
  std::vector<KeyView> keys;
  bool operator==(const SectionView &) const = default;
};

// Everything of a model, read through the records: names, values, counts and sums.
inline std::string modelState(const lviFile *file) {
  std::ostringstream out;
  out << "numSections=" << file->numSections << "\n";
  for (const vlistNode *n = file->sections->head; n != nullptr; n = n->next) {
    const auto *s = static_cast<const lviSection *>(n->elt);
    out << "[" << s->name << "|" << s->version << "] keys=" << s->numKeys << "/" << s->keys->numElt
        << " sum=" << s->sum << " stored=" << s->storedSum << " mismatch=" << s->sumMismatch
        << "\n";
    for (const vlistNode *k = s->keys->head; k != nullptr; k = k->next) {
      const auto *key = static_cast<const lviKey *>(k->elt);
      out << "  " << key->name() << "=" << key->value << "\n";
    }
  }
  return out.str();
}

// The ordinary sections of an open file, read through the client operations.
inline std::vector<SectionView> readModel(lviFile *file) {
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
    EXPECT_EQ(LVI_OK, lviOpenFile(lib_.id(), path.c_str(), mode, &file, 0, nullptr));
    return file;
  }

  // Writes text to path and opens it for update; *found receives what its load found. Null
  // when the open failed.
  lviFile *openText(const std::string &path, const std::string &text, lviLoadFindings *found) {
    writeFile(path, text);
    lviFile *file = open(path);
    if (file != nullptr) {
      EXPECT_EQ(LVI_OK, lviGetLoadFindings(file, found));
    }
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

// Runs save with the file's directory read-only, so that no new file can be made beside it and
// a save rewrites the file where it stands. The superuser could still create one, so save then
// runs in a child that has given up its rights (and owns the file). Returns save's status.
inline int32_t saveWithReadOnlyDirectory(const std::string &dir, const std::string &path,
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

// Opens path, sets Main/a to value and closes the file with a save; the status of the first
// step that failed.
inline int32_t setAndClose(int32_t lib, const std::string &path, const char *value,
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
inline int asNobody(gid_t gid, const std::function<int()> &body) {
  return testsupport::exitStatusOfChild([&] {
    const gid_t groups[] = {gid};
    if (setgroups(gid != 0 ? 1 : 0, groups) != 0 || !testsupport::becomeUser(65534)) {
      return 100;
    }
    return body();
  });
}

} // namespace datafiletest

#endif // KVXRT_TESTS_DATAFILE_TEST_SUPPORT_H
