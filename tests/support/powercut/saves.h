// SPDX-License-Identifier: MIT
// What the power-cut tests of the data-file store check after each cut, shared by the
// library's and kvxtool's: the file is the old version or the new one, whole, the next open
// reads it, and the next save leaves nothing else beside it.
#ifndef KVXRT_TESTS_SUPPORT_POWERCUT_SAVES_H
#define KVXRT_TESTS_SUPPORT_POWERCUT_SAVES_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kvxrt/datafile.h"
#include "support/powercut/powercut_fs.h"

namespace testsupport {

// Opens path with mode and the file's lock, applies change and saves with sums: 0, or the
// step that failed (10 and up).
int saveWith(const std::string &path, uint32_t mode,
             const std::function<int32_t(lviFile *)> &change);

// Opens path for updating with the file's lock, as a writer does, and closes it unsaved: 0,
// or the step that failed.
int openAndClose(const std::string &path);

// The versions of a file that a cut operation may leave.
struct SavedVersions {
  std::string path;
  std::string old;   // before the operation (unused for a first save)
  std::string fresh; // after it
  bool firstSave = false;
  std::vector<std::string> names; // what the directory holds once the next save cleaned up
};

// After a cut: the next open with the lock succeeds, and the file then holds the old or the
// new version (the new one when the operation returned with 0), or, for a first save, nothing
// or the empty file that its open made; the next save succeeds and leaves no other file than
// `names`.
void checkSaveAfterCut(const PowerCutFs &fs, const SavedVersions &versions, const CutRun &run);

} // namespace testsupport

#endif // KVXRT_TESTS_SUPPORT_POWERCUT_SAVES_H
