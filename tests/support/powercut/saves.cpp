// SPDX-License-Identifier: MIT
#include "support/powercut/saves.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/files.h"

namespace testsupport {

// Each step that fails has its own code: 10 for starting the library, 11 for the open, 12 when
// change returns non-zero, 13 for the close that saves with sums. After a successful start, the
// library is freed on every path. Any handle that is still non-null after these steps is closed
// without saving.
int saveWith(const std::string &path, uint32_t mode,
             const std::function<int32_t(lviFile *)> &change) {
  int32_t lib = -1;
  if (lviInitLib(&lib, 0, LVI_IO_FILE, nullptr, nullptr, nullptr, nullptr) != 0) {
    return 10;
  }
  lviFile *file = nullptr;
  if (lviOpenFile(lib, path.c_str(), mode, &file, LVI_OPEN_LOCK, nullptr) != 0) {
    lviFreeLib(&lib);
    return 11;
  }
  // The saving close is tried only when change succeeded, so a failed change never writes its
  // half-made content.
  int result = change(file) == 0 ? 0 : 12;
  if (result == 0 && lviCloseFile(&file, LVI_SAVE_CSUM, nullptr) != 0) {
    result = 13;
  }
  if (file != nullptr) {
    lviCloseFileNoSave(&file);
  }
  lviFreeLib(&lib);
  return result;
}

// The result of the open is kept, but the handle is closed unsaved whether or not it opened. The
// caller only learns whether the locked open worked: 0, or 11.
int openAndClose(const std::string &path) {
  int32_t lib = -1;
  if (lviInitLib(&lib, 0, LVI_IO_FILE, nullptr, nullptr, nullptr, nullptr) != 0) {
    return 10;
  }
  lviFile *file = nullptr;
  const int32_t opened =
      lviOpenFile(lib, path.c_str(), LVI_MODE_UPDATE, &file, LVI_OPEN_LOCK, nullptr);
  if (file != nullptr) {
    lviCloseFileNoSave(&file);
  }
  lviFreeLib(&lib);
  return opened == 0 ? 0 : 11;
}

// The order matters. Existence is taken before anything runs, the locked open runs before the
// content is read, and the content is judged before the cleaning save changes the file.
void checkSaveAfterCut(const PowerCutFs &fs, const SavedVersions &versions, const CutRun &run) {
  const std::string &path = versions.path;
  const bool exists = pathExists(path);
  if (!versions.firstSave) {
    ASSERT_TRUE(exists) << "the file is gone";
  }
  // The next open (with the lock, as a writer opens) reads the file; a save in place that the
  // cut stopped is undone by it.
  if (exists) {
    EXPECT_EQ(0, openAndClose(path));
  }
  // This is read after openAndClose, so a cut save in place that the open undid shows up here as
  // the version it restored.
  const std::string now = readFile(path);
  if (run.endStatus == 0) {
    EXPECT_EQ(versions.fresh, now) << "a save that had returned was lost";
  }
  if (versions.firstSave) {
    EXPECT_TRUE(!exists || now.empty() || now == versions.fresh)
        << "a first save left " << now.size() << " bytes that are not its content";
  } else {
    EXPECT_TRUE(now == versions.old || now == versions.fresh)
        << (now.empty() ? "an empty file" : "a mix") << " of " << now.size() << " bytes";
  }
  // The next save cleans up whatever the cut left beside the file.
  EXPECT_EQ(0, saveWith(path, exists ? LVI_MODE_UPDATE : LVI_MODE_CREATE, [](lviFile *file) {
              // A first save that was cut before its open made the file finds no file, so this
              // save creates one (LVI_MODE_CREATE) instead of updating.
              lviSectionInfo info{};
              return lviAddSection(file, "Later", "1", &info);
            }));
  // A sorted copy is used, so a test may list versions.names in any order. The result of listDir
  // is compared as it comes.
  std::vector<std::string> names = versions.names;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, listDir(fs.path()));
}

} // namespace testsupport
