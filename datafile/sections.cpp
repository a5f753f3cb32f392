// SPDX-License-Identifier: MIT
// Section operations of the data-file store: look up, walk, add and delete the sections of a
// file.
#include <cstdint>
#include <cstring>

#include "datafile/internal.h"

using kvxrt::datafile::beginCall;
using kvxrt::datafile::beginChangeCall;
using kvxrt::datafile::fillInfo;
using kvxrt::datafile::findSection;
using kvxrt::datafile::isAnyVersion;
using kvxrt::datafile::longerThan;
using kvxrt::datafile::refused;
using kvxrt::datafile::refusedForReading;

namespace {

// The system section stays in the section list but is left out of numSections, and
// lviGetFirstSection passes over it.
bool isSystem(const char *name) {
  return std::strcmp(name, LVI_SYSTEM_SECTION) == 0;
}

// The section of that name and version for an operation: 18 for a name, then 20 for a
// version, longer than either may be; then, for an operation that changes the file (changes),
// 11 for a file opened for reading; then the lookup of findSection. All reported.
int32_t findNamedSection(vmsgContext *ctx, lviFile *file, const char *name, const char *version,
                         bool changes, lviSection **out) {
  if (longerThan(name, LVI_MAX_SECTION_NAME)) {
    return lviReport(ctx, LVI_ERR_BAD_SECTION_NAME);
  }
  if (longerThan(version, LVI_MAX_VERSION)) {
    return lviReport(ctx, LVI_ERR_BAD_VERSION);
  }
  if (changes) {
    const int32_t status = refusedForReading(ctx, file);
    if (status != 0) {
      return status;
    }
  }
  return findSection(ctx, file, name, version, out);
}

// Unlinks the section under the cursor and releases it with its keys.
void deleteCurrentSection(vmsgContext *ctx, lviFile *file, lviSection *section) {
  // Expects the list cursor to be on section, because both the index removal and the unlink act on
  // the cursor rather than on section. The index entry is removed first, while current still names
  // this node, and only then is the node unlinked.
  lviSectionIndexRemove(file, file->sections->current);
  kvxrt::vlistUnlinkCurrent(file->sections);
  // numSections counts only non-system sections. It is the figure lviWrite puts on the NUMSECTION
  // line, so it must move in step with the increment in lviAddSection.
  if (!isSystem(section->name)) {
    --file->numSections;
  }
  lviSectionFree(ctx, section);
}

} // namespace

extern "C" {

// Looks up one section by exact name and version without changing the file, so a file opened for
// reading is accepted. On any failure info is left unfilled.
int32_t lviGetSection(lviFile *file, const char *name, const char *version, lviSectionInfo *info) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  int32_t status =
      beginCall(file, name != nullptr && version != nullptr && info != nullptr, &lib, &ctx);
  if (status != 0) {
    return status;
  }
  lviSection *section = nullptr;
  if ((status = findNamedSection(ctx, file, name, version, false, &section)) != 0) {
    return status;
  }
  fillInfo(info, section);
  return 0;
}

int32_t lviGetFirstSection(lviFile *file, lviSectionInfo *info) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  const int32_t status = beginCall(file, info != nullptr, &lib, &ctx);
  if (status != 0) {
    return status;
  }
  // An empty list is reported as a parameter error. A list that holds only the system section ends
  // with LVI_ERR_END below instead.
  if (vlistIsEmpty(ctx, nullptr, file->sections) != 0) {
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  vlistMoveToHead(ctx, nullptr, file->sections);
  void *elt = nullptr;
  // Walks from the head past system sections. The first other section fills info, and its cursor
  // node is remembered in the index; if the cursor cannot move on, the walk ends with the end
  // error.
  while (vlistGetElt(ctx, nullptr, file->sections, &elt) == 0) {
    const auto *section = static_cast<const lviSection *>(elt);
    if (!isSystem(section->name)) {
      fillInfo(info, section);
      lviSectionIndexRemember(file, file->sections->current, info);
      return 0;
    }
    if (vlistMoveToNext(ctx, nullptr, file->sections) != 0) {
      break;
    }
  }
  return lviReport(ctx, LVI_ERR_END);
}

// Moves on from wherever the list cursor stands, so it continues a walk started by
// lviGetFirstSection. Running off the tail, or finding no element under the cursor, ends with
// LVI_ERR_END.
int32_t lviGetNextSection(lviFile *file, lviSectionInfo *info) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  const int32_t status = beginCall(file, info != nullptr, &lib, &ctx);
  if (status != 0) {
    return status;
  }
  void *elt = nullptr;
  if (vlistMoveToNext(ctx, nullptr, file->sections) != 0 ||
      vlistGetElt(ctx, nullptr, file->sections, &elt) != 0) {
    return lviReport(ctx, LVI_ERR_END);
  }
  fillInfo(info, static_cast<const lviSection *>(elt));
  lviSectionIndexRemember(file, file->sections->current, info);
  return 0;
}

int32_t lviAddSection(lviFile *file, const char *name, const char *version, lviSectionInfo *info) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  int32_t status =
      beginCall(file, name != nullptr && version != nullptr && info != nullptr, &lib, &ctx);
  if (status != 0) {
    return status;
  }
  if (refused(LVI_FIELD_SECTION_NAME, name)) {
    return lviReport(ctx, LVI_ERR_BAD_SECTION_NAME);
  }
  // The version of a "QELDIST" section is not kept, so only its length matters.
  const bool anyVersion = isAnyVersion(name);
  if (anyVersion ? longerThan(version, LVI_MAX_VERSION) : refused(LVI_FIELD_VERSION, version)) {
    return lviReport(ctx, LVI_ERR_BAD_VERSION);
  }
  lviSection *section = nullptr;
  // An existing section with the same name and version is not replaced. Instead, info describes
  // that section and the call reports that it exists.
  if (findSection(ctx, file, name, version, &section) == 0) {
    fillInfo(info, section);
    return lviReport(ctx, LVI_ERR_SECTION_EXISTS);
  }
  // The index slot is reserved before the section is created and linked, so a failure here leaves
  // both the list and the index unchanged.
  if (!lviSectionIndexReserve(file)) {
    return lviReport(ctx, LVI_ERR_NO_MEMORY);
  }
  if ((status = lviSectionNew(ctx, name, anyVersion ? "" : version, &section)) != 0) {
    return status;
  }
  // New sections go at the tail, and the index entry is added for that tail node, so a walk from
  // lviGetFirstSection returns them in the order they were added.
  kvxrt::vlistLinkTail(file->sections, &section->node);
  lviSectionIndexAdd(file, file->sections->tail);
  if (!isSystem(name)) {
    ++file->numSections;
  }
  fillInfo(info, section);
  return 0;
}

int32_t lviDeleteSection(lviFile *file, const char *name, const char *version) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  int32_t status = beginCall(file, name != nullptr && version != nullptr, &lib, &ctx);
  if (status != 0) {
    return status;
  }
  lviSection *section = nullptr;
  // Passes changes as true, so unlike the lookups in this file the delete is refused for a file
  // opened for reading.
  if ((status = findNamedSection(ctx, file, name, version, true, &section)) != 0) {
    return status;
  }
  deleteCurrentSection(ctx, file, section);
  return 0;
}

int32_t lviDeleteCurrentSection(lviFile *file, lviSectionInfo *info) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  const int32_t status = beginChangeCall(file, info != nullptr, &lib, &ctx);
  if (status != 0) {
    return status;
  }
  void *elt = nullptr;
  // Deletes whatever node the cursor is on, such as the section just returned by
  // lviGetFirstSection or lviGetNextSection. With no element under the cursor nothing is deleted
  // and a parameter error is reported.
  if (vlistGetElt(ctx, nullptr, file->sections, &elt) != 0) {
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  deleteCurrentSection(ctx, file, static_cast<lviSection *>(elt));
  return 0;
}

int32_t lviGetSectionSum(lviFile *file, const char *name, const char *version, int64_t *sum) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  int32_t status =
      beginCall(file, name != nullptr && version != nullptr && sum != nullptr, &lib, &ctx);
  if (status != 0) {
    return status;
  }
  lviSection *section = nullptr;
  if ((status = findNamedSection(ctx, file, name, version, false, &section)) != 0) {
    return status;
  }
  // The sum is recomputed with the library's seed before it is read, rather than taken as last
  // stored.
  lviSectionSum(ctx, lib->seed, section);
  *sum = static_cast<int32_t>(section->sum);
  return 0;
}

} // extern "C"
