// SPDX-License-Identifier: MIT
// Helpers that the file, section and key operations of the data-file store share: handle
// checks, the checks of names, and the lookup of sections. Internal to the library.
#ifndef KVXRT_DATAFILE_OPERATIONS_H
#define KVXRT_DATAFILE_OPERATIONS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "datafile/records.h"

namespace kvxrt::datafile {

// Characters that the reader takes as a sign of tampering, in any line.
inline constexpr const char *tamperChars = "<>#@?";

inline bool isAnyVersion(const char *name) {
  return std::strcmp(name, LVI_ANY_VERSION_SECTION) == 0;
}

// True when text is longer than max characters, reading at most max + 1 of them.
inline bool longerThan(const char *text, size_t max) {
  return strnlen(text, max + 1) > max;
}

inline bool holdsAny(const char *text, const char *set) {
  return std::strpbrk(text, set) != nullptr;
}

inline bool holdsWhite(const char *text) {
  for (const char *p = text; *p != '\0'; ++p) {
    if (isWhite(*p)) {
      return true;
    }
  }
  return false;
}

// Copies text (which fits) into a field of the caller's descriptor, zeros after it.
inline void copyPadded(char *field, size_t size, const char *text) {
  // The field cleared whole first: a clear of a size known where this is inlined is a few
  // stores, where one of the length left after the text is a loop.
  std::memset(field, 0, size);
  std::memcpy(field, text, std::strlen(text));
}

// The section's sums and count of keys into a descriptor.
inline void fillInfoCounts(lviSectionInfo *info, const lviSection *section) {
  info->sum = static_cast<int32_t>(section->sum);
  info->sumMismatch = section->sumMismatch;
  info->storedSum = static_cast<int32_t>(section->storedSum);
  info->numKeys = section->numKeys;
}

// The section's name, version, sums and count of keys into a descriptor.
inline void fillInfo(lviSectionInfo *info, const lviSection *section) {
  copyPadded(info->name, sizeof info->name, section->name);
  copyPadded(info->version, sizeof info->version, section->version);
  fillInfoCounts(info, section);
}

// Resolves a file handle: 11 for null, 9 for a released library handle (neither reported).
inline int32_t checkFile(const lviFile *file, lviLib **lib) {
  if (file == nullptr) {
    return LVI_ERR_PARAM;
  }
  *lib = lviSlot(file->lib);
  return *lib == nullptr ? LVI_ERR_BAD_LIB : 0;
}

inline int32_t refusedForReading(vmsgContext *ctx, const lviFile *file) {
  return file->openMode == LVI_MODE_READ ? lviReport(ctx, LVI_ERR_PARAM) : 0;
}

// Starts an operation on a file handle: resolves it (see checkFile), then reports 11 when a
// required argument is missing. 0 with *lib and *ctx set, or the status to return.
inline int32_t beginCall(const lviFile *file, bool argsGiven, lviLib **lib, vmsgContext **ctx) {
  const int32_t status = checkFile(file, lib);
  if (status != 0) {
    return status;
  }
  *ctx = (*lib)->msgContext;
  return argsGiven ? 0 : lviReport(*ctx, LVI_ERR_PARAM);
}

// The first section in list order of that name and version ("QELDIST" matches whatever the
// versions), leaving the cursor there, as a walk from the head would. 6 (reported) when there
// is none; the cursor is then on the last section, where such a walk ends. Found through the
// file's index of sections.
inline int32_t findSection(vmsgContext *ctx, lviFile *file, const char *name, const char *version,
                           lviSection **out) {
  vlistNode *node = lviSectionIndexFind(file, name, version);
  file->sections->current = node != nullptr ? node : file->sections->tail;
  *out = node != nullptr ? static_cast<lviSection *>(node->elt) : nullptr;
  return *out != nullptr ? 0 : lviReport(ctx, LVI_ERR_NOT_FOUND);
}

} // namespace kvxrt::datafile

#endif // KVXRT_DATAFILE_OPERATIONS_H
