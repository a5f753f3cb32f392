// SPDX-License-Identifier: MIT
// Key operations of the data-file store: read, walk, add, change and delete the keys of a
// section, keeping the section's integrity sum up to date.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "datafile/internal.h"
#include "kvxrt/base/lock.h"

using kvxrt::datafile::beginCall;
using kvxrt::datafile::beginChangeCall;
using kvxrt::datafile::fillInfo;
using kvxrt::datafile::fillInfoCounts;
using kvxrt::datafile::findSection;
using kvxrt::datafile::isAnyVersion;
using kvxrt::datafile::longerThan;
using kvxrt::datafile::refused;
using kvxrt::datafile::refusedForReading;

namespace {

bool terminatedWithin(const char *text, size_t size) {
  return std::memchr(text, '\0', size) != nullptr;
}

// A key name to look up: 16 when it is too long, then 11 for the checksum key, which callers
// never reach (both reported).
int32_t checkLookupKeyName(vmsgContext *ctx, const char *keyName) {
  if (longerThan(keyName, LVI_MAX_KEY_NAME)) {
    return lviReport(ctx, LVI_ERR_BAD_KEY_NAME);
  }
  if (std::strcmp(keyName, LVI_CSUM_KEY) == 0) {
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  return 0;
}

// The section found last, when the descriptor gives its name and version (as a walk of its
// keys does at every call), with the section cursor moved there; else null. It is the first
// of that name and version, which the lookup would give. *asFilled tells that the
// descriptor's fields hold them exactly as fillInfo leaves them. The comparisons stop at the
// section's terminators, which lie inside the descriptor's fields, so they read nothing past a
// field that is not terminated.
inline lviSection *lastFoundSection(lviFile *file, const lviSectionInfo *info, bool *asFilled) {
  vlistNode *node = file->lastFound;
  if (node == nullptr) {
    return nullptr;
  }
  auto *section = static_cast<lviSection *>(node->elt);
  *asFilled = std::memcmp(info->name, file->lastFoundName, sizeof info->name) == 0 &&
              std::memcmp(info->version, file->lastFoundVersion, sizeof info->version) == 0;
  if (!*asFilled && (std::strcmp(info->name, section->name) != 0 ||
                     std::strcmp(info->version, section->version) != 0)) {
    return nullptr;
  }
  file->sections->current = node;
  return section;
}

// The section a descriptor selects; a descriptor whose strings are not terminated selects none.
int32_t findInfoSection(vmsgContext *ctx, lviFile *file, const lviSectionInfo *info,
                        lviSection **out) {
  bool asFilled = false;
  if ((*out = lastFoundSection(file, info, &asFilled)) != nullptr) {
    return 0;
  }
  if (!terminatedWithin(info->name, sizeof info->name) ||
      !terminatedWithin(info->version, sizeof info->version)) {
    *out = nullptr;
    return lviReport(ctx, LVI_ERR_NOT_FOUND);
  }
  return findSection(ctx, file, info->name, info->version, out);
}

// The section that info selects, found without a second walk after the existence probe of
// lviAddKey: every probe that gets past its argument checks looks the section up, which
// leaves the cursor on the first match, or on the last section, which then does not match.
// Null when the section is absent.
lviSection *probedSection(lviFile *file, const lviSectionInfo *info) {
  if (!terminatedWithin(info->name, sizeof info->name) ||
      !terminatedWithin(info->version, sizeof info->version) ||
      file->sections->current == nullptr) {
    return nullptr;
  }
  auto *section = static_cast<lviSection *>(file->sections->current->elt);
  const bool matches =
      std::strcmp(section->name, info->name) == 0 &&
      (isAnyVersion(info->name) || std::strcmp(section->version, info->version) == 0);
  return matches ? section : nullptr;
}

// The first key of that name in the section's list, leaving the cursor there, as a walk from
// the head would. 6 (reported) when there is none; the cursor is then on the last key.
int32_t findKey(vmsgContext *ctx, lviSection *section, const char *name, lviKey **out) {
  lviKeyIndexPrepare(section);
  vlistNode *node = lviKeyIndexFind(section, name);
  section->keys->current = node != nullptr ? node : section->keys->tail;
  *out = node != nullptr ? static_cast<lviKey *>(node->elt) : nullptr;
  return *out != nullptr ? 0 : lviReport(ctx, LVI_ERR_NOT_FOUND);
}

// The key of that name in the section a descriptor selects; 6 (reported) when either is absent.
int32_t findInfoKey(vmsgContext *ctx, lviFile *file, const lviSectionInfo *info,
                    const char *keyName, lviSection **section, lviKey **key) {
  const int32_t status = findInfoSection(ctx, file, info, section);
  return status != 0 ? status : findKey(ctx, *section, keyName, key);
}

uint32_t keySum(const lviKey *key, uint64_t seed) {
  uint32_t sum = 0;
  lviKeySum(nullptr, key, seed, &sum);
  return sum;
}

// Replaces the value of a key of the section and brings the section's sum up to date; the
// key cursor ends on the last key, as after a full recomputation.
int32_t replaceValue(vmsgContext *ctx, const lviLib *lib, lviSection *section, lviKey *key,
                     const char *value) {
  const uint32_t before = keySum(key, lib->seed);
  if (lviKeySetValue(key, value) != 0) {
    return lviReport(ctx, LVI_ERR_NO_MEMORY);
  }
  section->looseKeys = 1; // the value may have moved to a block of its own
  if (section->sumStale != 0) {
    lviSectionSum(ctx, lib->seed, section);
  } else {
    section->sum += keySum(key, lib->seed) - before;
  }
  vlistMoveToTail(ctx, nullptr, section->keys);
  return 0;
}

// Unlinks the key under the section's cursor and releases it (its node with it); the cursor
// moves on as a list deletion moves it. The sum is recomputed on the next change.
void removeCurrentKey(lviSection *section) {
  lviKeyIndexRemove(section, section->keys->current);
  lviKeyFree(static_cast<lviKey *>(kvxrt::vlistUnlinkCurrent(section->keys)->elt));
  --section->numKeys;
  section->sumStale = 1;
}

// Enumerates the keys of the section a descriptor selects: the first key (11 when the
// section has none), or the one after the cursor (15 past the last). Name and value are
// copied out and the descriptor refreshed.
int32_t getKeyInTurn(lviFile *file, lviSectionInfo *info, char *keyName, char *value,
                     uint32_t valueSize, bool first) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  const int32_t status =
      beginCall(file, info != nullptr && valueSize != 0 && keyName != nullptr && value != nullptr,
                &lib, &ctx);
  if (status != 0) {
    return status;
  }
  bool asFilled = false;
  lviSection *section = lastFoundSection(file, info, &asFilled);
  if (section == nullptr && findInfoSection(ctx, file, info, &section) != 0) {
    return LVI_ERR_NOT_FOUND;
  }
  // The key list's cursor moved as vlistMoveToHead or vlistMoveToNext moves it.
  vlist *keys = section->keys;
  if (first) {
    keys->current = keys->head;
    if (keys->current == nullptr) {
      return lviReport(ctx, LVI_ERR_PARAM);
    }
  } else if (keys->current == nullptr || keys->current->next == nullptr) {
    return lviReport(ctx, LVI_ERR_END);
  } else {
    keys->current = keys->current->next;
  }
  if (!lviKeyCopyOut(static_cast<const lviKey *>(keys->current->elt), keyName, value, valueSize)) {
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  if (asFilled) {
    fillInfoCounts(info, section);
  } else {
    fillInfo(info, section);
  }
  return 0;
}

} // namespace

extern "C" {

int32_t lviGetKeyValue(lviFile *file, lviSectionInfo *info, const char *keyName, uint32_t valueSize,
                       char *value) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  int32_t status =
      beginCall(file, info != nullptr && keyName != nullptr && valueSize != 0 && value != nullptr,
                &lib, &ctx);
  if (status != 0) {
    return status;
  }
  if ((status = checkLookupKeyName(ctx, keyName)) != 0) {
    return status;
  }
  lviSection *section = nullptr;
  lviKey *key = nullptr;
  if (findInfoKey(ctx, file, info, keyName, &section, &key) != 0) {
    return LVI_ERR_NOT_FOUND;
  }
  if (!lviKeyCopyValue(key, value, valueSize)) {
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  fillInfo(info, section);
  return 0;
}

int32_t lviGetFirstKey(lviFile *file, lviSectionInfo *info, char *keyName, char *value,
                       uint32_t valueSize) {
  return getKeyInTurn(file, info, keyName, value, valueSize, true);
}

int32_t lviGetNextKey(lviFile *file, lviSectionInfo *info, char *keyName, char *value,
                      uint32_t valueSize) {
  return getKeyInTurn(file, info, keyName, value, valueSize, false);
}

int32_t lviAddKey(lviFile *file, lviSectionInfo *info, const char *keyName, const char *value) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  int32_t status =
      beginCall(file, info != nullptr && keyName != nullptr && value != nullptr, &lib, &ctx);
  if (status != 0) {
    return status;
  }
  if (refused(LVI_FIELD_KEY_NAME, keyName)) {
    return lviReport(ctx, LVI_ERR_BAD_KEY_NAME);
  }
  if (refused(LVI_FIELD_VALUE, value)) {
    return lviReport(ctx, LVI_ERR_BAD_VALUE);
  }
  // The existence probe reads the value as a client would.
  auto *probe = static_cast<char *>(ptmMalloc(LVI_MAX_VALUE + 1));
  if (probe == nullptr) {
    return lviReport(ctx, LVI_ERR_NO_MEMORY);
  }
  const int32_t found = lviGetKeyValue(file, info, keyName, LVI_MAX_VALUE + 1, probe);
  std::free(probe);
  if (found == 0) {
    return lviReport(ctx, LVI_ERR_KEY_EXISTS);
  }
  if (std::strcmp(keyName, LVI_CSUM_KEY) == 0) {
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  if ((status = refusedForReading(ctx, file)) != 0) {
    return status;
  }
  lviSection *section = probedSection(file, info);
  if (section == nullptr) {
    return lviReport(ctx, LVI_ERR_NOT_FOUND);
  }
  if (!lviKeyIndexReserve(section, section->keys->numElt + 1)) {
    return lviReport(ctx, LVI_ERR_NO_MEMORY);
  }
  lviKey *key = lviKeyNew(keyName, std::strlen(keyName), value, std::strlen(value));
  if (key == nullptr) {
    return lviReport(ctx, LVI_ERR_NO_MEMORY);
  }
  kvxrt::vlistLinkTail(section->keys, &key->node);
  section->looseKeys = 1;
  lviKeyIndexAdd(section, section->keys->tail);
  ++section->numKeys;
  if (section->sumStale != 0) {
    lviSectionSum(ctx, lib->seed, section);
  } else {
    section->sum += keySum(key, lib->seed);
  }
  fillInfo(info, section);
  return 0;
}

int32_t lviSetKeyValue(lviFile *file, lviSectionInfo *info, const char *keyName,
                       const char *value) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  int32_t status =
      beginCall(file, info != nullptr && keyName != nullptr && value != nullptr, &lib, &ctx);
  if (status != 0) {
    return status;
  }
  if (std::strcmp(keyName, LVI_CSUM_KEY) == 0) {
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  if (longerThan(keyName, LVI_MAX_KEY_NAME)) {
    return lviReport(ctx, LVI_ERR_BAD_KEY_NAME);
  }
  if (refused(LVI_FIELD_VALUE, value)) {
    return lviReport(ctx, LVI_ERR_BAD_VALUE);
  }
  if ((status = refusedForReading(ctx, file)) != 0) {
    return status;
  }
  lviSection *section = nullptr;
  lviKey *key = nullptr;
  if (findInfoKey(ctx, file, info, keyName, &section, &key) != 0) {
    return LVI_ERR_NOT_FOUND;
  }
  if ((status = replaceValue(ctx, lib, section, key, value)) != 0) {
    return status;
  }
  fillInfo(info, section);
  return 0;
}

int32_t lviSetCurrentKeyValue(lviFile *file, lviSectionInfo *info, const char *value) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  int32_t status = beginCall(file, info != nullptr && value != nullptr, &lib, &ctx);
  if (status != 0) {
    return status;
  }
  if (refused(LVI_FIELD_VALUE, value)) {
    return lviReport(ctx, LVI_ERR_BAD_VALUE);
  }
  if ((status = refusedForReading(ctx, file)) != 0) {
    return status;
  }
  lviSection *section = nullptr;
  if (findInfoSection(ctx, file, info, &section) != 0) {
    return LVI_ERR_NOT_FOUND;
  }
  void *elt = nullptr;
  if (vlistGetElt(ctx, nullptr, section->keys, &elt) != 0) {
    return lviReport(ctx, LVI_ERR_PARAM);
  }
  if ((status = replaceValue(ctx, lib, section, static_cast<lviKey *>(elt), value)) != 0) {
    return status;
  }
  fillInfo(info, section);
  return 0;
}

int32_t lviDeleteKey(lviFile *file, lviSectionInfo *info, const char *keyName) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  int32_t status = beginCall(file, info != nullptr && keyName != nullptr, &lib, &ctx);
  if (status != 0) {
    return status;
  }
  if ((status = checkLookupKeyName(ctx, keyName)) != 0) {
    return status;
  }
  if ((status = refusedForReading(ctx, file)) != 0) {
    return status;
  }
  lviSection *section = nullptr;
  lviKey *key = nullptr;
  if (findInfoKey(ctx, file, info, keyName, &section, &key) != 0) {
    return LVI_ERR_NOT_FOUND;
  }
  removeCurrentKey(section);
  return 0;
}

int32_t lviDeleteCurrentKey(lviFile *file, lviSectionInfo *info) {
  lviLib *lib = nullptr;
  vmsgContext *ctx = nullptr;
  const int32_t status = beginChangeCall(file, info != nullptr, &lib, &ctx);
  if (status != 0) {
    return status;
  }
  lviSection *section = nullptr;
  if (findInfoSection(ctx, file, info, &section) != 0) {
    return LVI_ERR_NOT_FOUND;
  }
  if (section->keys->current == nullptr) {
    return lviReport(ctx, LVI_ERR_PARAM); // no key to delete
  }
  removeCurrentKey(section);
  return 0;
}

} // extern "C"
