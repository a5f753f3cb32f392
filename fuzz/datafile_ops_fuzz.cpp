// SPDX-License-Identifier: MIT
// The data-file operations driven by arbitrary bytes: a sequence of lookups, enumerations and
// section and key changes on a model opened through caller-I/O line routines over memory, with
// saves in between.
//
// Promises checked: an operation that fails leaves the model as it was; a section's sum
// describes its keys unless a key was removed since (the sum is then recomputed by the next
// change or save); whatever the operations accepted is written by a save and read back by the
// next open, section by section and key by key, with values as the reader normalises them.
// After every operation the indexes of sections and keys answer as a walk of the lists from
// their heads (the first section of that name and version, "QELDIST" matching any version;
// the first key of that name), for names taken from the input and from the model, present,
// absent and duplicated; and each operation acts on the element the walk finds and leaves the
// cursors where its contract says.
//
// Input: byte 0 holds the save flags (bits 1 and 2: sums, fix sums; bit 0 is left out, the
// lines are not encoded) and, in bit 7, whether the model starts from a file text (up to a
// NUL) that follows rather than empty; then operations: one byte each, followed by what the
// operation needs (bytes choosing an existing section or key, texts up to a NUL).
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "datafile/internal.h"
#include "fuzz/datafile_medium.h"
#include "fuzz/fuzz_support.h"
#include "kvxrt/datafile.h"
#include "tests/support/index_walk.h"

using fuzzsupport::InputReader;
using fuzzsupport::Medium;
using fuzzsupport::readBack;
using fuzzsupport::splitLines;
using testsupport::Shape;
using testsupport::shapeOf;
using testsupport::walkKey;
using testsupport::walkSection;

namespace {

constexpr uint64_t kSeed = 0x5eed;

struct Key {
  std::string name;
  std::string value;
  bool operator==(const Key &) const = default;
};

struct Section {
  std::string name;
  std::string version;
  std::vector<Key> keys;
  uint32_t numKeys;
  bool operator==(const Section &) const = default;
};

struct Model {
  std::vector<Section> sections;
  uint32_t numSections;
  bool operator==(const Model &) const = default;
};

// Everything of the model that a failed operation must leave alone, read from the records.
Model snapshot(const lviFile *file) {
  Model model{{}, file->numSections};
  model.sections.reserve(file->sections->numElt);
  for (const vlistNode *node = file->sections->head; node != nullptr; node = node->next) {
    const auto *section = static_cast<const lviSection *>(node->elt);
    Section &s =
        model.sections.emplace_back(Section{section->name, section->version, {}, section->numKeys});
    s.keys.reserve(section->keys->numElt);
    for (const vlistNode *k = section->keys->head; k != nullptr; k = k->next) {
      const auto *key = static_cast<const lviKey *>(k->elt);
      s.keys.push_back({key->name(), key->value});
    }
    FUZZ_CHECK(section->keys->numElt == section->numKeys);
  }
  return model;
}

// A section's sum describes its keys, unless a key was removed since it was last worked out
// (the sum under the seed of the file's library handle; a handle made without its own decode
// routine keeps the store's default seed).
void checkSums(const lviFile *file) {
  for (const vlistNode *node = file->sections->head; node != nullptr; node = node->next) {
    const auto *section = static_cast<const lviSection *>(node->elt);
    if (section->sumStale == 0) {
      const uint64_t seed = lviSlot(file->lib)->seed;
      uint32_t total = 0;
      std::string line;
      for (const vlistNode *k = section->keys->head; k != nullptr; k = k->next) {
        const auto *key = static_cast<const lviKey *>(k->elt);
        line.assign(key->name()).append("=").append(key->value);
        total += lviStringSum(line.c_str(), seed);
      }
      FUZZ_CHECK(section->sum == total);
    }
  }
}

// What a save and a fresh open must give for a model: the system sections are not written,
// values come back as the reader normalises them. Sets `normalised` when a value changes.
Model expectedAfterReload(const Model &model, std::vector<bool> *normalised) {
  Model expected{{}, 0};
  normalised->clear();
  for (const Section &section : model.sections) {
    if (section.name == LVI_SYSTEM_SECTION) {
      continue;
    }
    Section s = section;
    bool changed = false;
    for (Key &key : s.keys) {
      const std::string back = readBack(key.value);
      changed = changed || back != key.value;
      key.value = back;
    }
    expected.sections.push_back(s);
    normalised->push_back(changed);
  }
  expected.numSections = static_cast<uint32_t>(expected.sections.size());
  return expected;
}

// The ordinary sections of a reloaded model (its own system section left out).
Model withoutSystem(const Model &model) {
  Model out{{}, model.numSections};
  for (const Section &section : model.sections) {
    if (section.name != LVI_SYSTEM_SECTION) {
      out.sections.push_back(section);
    }
  }
  return out;
}

// The model's sections, keys and values in list order as one text (with the counts that make
// it unambiguous), to compare a model before and after an operation without a copy per key;
// `replaced`, when given, reads as holding `value`.
void fingerprint(const lviFile *file, std::string *out, const lviKey *replaced = nullptr,
                 const std::string *value = nullptr) {
  out->clear();
  out->append(std::to_string(file->numSections)).push_back('\0');
  for (const vlistNode *node = file->sections->head; node != nullptr; node = node->next) {
    const auto *section = static_cast<const lviSection *>(node->elt);
    out->append(section->name).push_back('\0');
    out->append(section->version).push_back('\0');
    out->append(std::to_string(section->numKeys)).push_back(' ');
    out->append(std::to_string(section->keys->numElt)).push_back('\0');
    for (const vlistNode *k = section->keys->head; k != nullptr; k = k->next) {
      const auto *key = static_cast<const lviKey *>(k->elt);
      out->append(key->name()).push_back('\0');
      out->append(key == replaced ? value->c_str() : key->value).push_back('\0');
    }
  }
}

// ---- The indexes against the walk ----------------------------------------------------

using SectionName = std::pair<std::string, std::string>;

const lviSection *sectionOf(const vlistNode *node) {
  return static_cast<const lviSection *>(node->elt);
}

const lviKey *keyOf(const vlistNode *node) {
  return static_cast<const lviKey *>(node->elt);
}

// At most about `most` nodes of the list, spread over it from the head, so that large models
// loaded from the input keep the checks short.
std::vector<const vlistNode *> sample(const vlist *list, size_t most) {
  std::vector<const vlistNode *> nodes;
  const size_t stride = list->numElt > most ? list->numElt / most : 1;
  size_t i = 0;
  for (const vlistNode *node = list->head; node != nullptr; node = node->next, ++i) {
    if (i % stride == 0 || node == list->tail) {
      nodes.push_back(node);
    }
  }
  return nodes;
}

void checkSectionLookup(const lviFile *file, const std::string &name, const std::string &version) {
  if (walkSection(file, name.c_str(), version.c_str()) !=
      lviSectionIndexFind(file, name.c_str(), version.c_str())) {
    std::fprintf(stderr, "section lookup [%s] [%s] differs from the walk\n", name.c_str(),
                 version.c_str());
    FUZZ_CHECK(false);
  }
}

void checkKeyLookup(const lviSection *section, const std::string &name) {
  if (walkKey(section, name.c_str()) != lviKeyIndexFind(section, name.c_str())) {
    std::fprintf(stderr, "key lookup [%s] in [%s %s] differs from the walk\n", name.c_str(),
                 section->name, section->version);
    FUZZ_CHECK(false);
  }
}

// Every index holds one entry per node that is the first of its name (and version) in its
// list, so that equal names make no probe longer (a section's keys are indexed by the first
// lookup that meets more than lviKeyIndexMin of them); exactly the sections behind an equal
// one are marked shadowed, chained behind the first; and lookups of names from the model and
// of the given ones (present, absent, duplicated, "QELDIST" of any version) answer as the
// walk.
void checkIndexes(const lviFile *file, const std::vector<SectionName> &sectionNames,
                  const std::vector<std::string> &keyNames) {
  const lviIndex &index = file->sectionIndex;
  uint32_t firstSections = 0;
  for (const vlistNode *node = file->sections->head; node != nullptr; node = node->next) {
    const lviSection *section = sectionOf(node);
    const vlistNode *first = walkSection(file, section->name, section->version);
    firstSections += first == node ? 1u : 0u;
    FUZZ_CHECK(section->shadowed == (first != node ? 1u : 0u));
    if (first != node) {
      // In the chain of the first, right behind the equal section before it.
      FUZZ_CHECK(section->prevSame != nullptr && section->prevSame->nextSame == section);
    } else if (section->prevSame != nullptr) {
      FUZZ_CHECK(section->prevSame->nextSame == nullptr && section->nextSame != nullptr);
    }
    uint32_t firstKeys = 0;
    for (const vlistNode *key = section->keys->head; key != nullptr; key = key->next) {
      firstKeys += walkKey(section, keyOf(key)->name()) == key ? 1u : 0u;
    }
    FUZZ_CHECK(section->keyIndex.slots == nullptr || section->keyIndex.count == firstKeys);
  }
  FUZZ_CHECK(index.slots != nullptr ? index.count == firstSections : file->sections->numElt == 0);

  for (const SectionName &name : sectionNames) {
    checkSectionLookup(file, name.first, name.second);
    checkSectionLookup(file, LVI_ANY_VERSION_SECTION, name.second);
  }
  const std::vector<const vlistNode *> sections = sample(file->sections, 8);
  std::vector<std::string> otherKeys = keyNames;
  for (const vlistNode *node : sections) {
    const lviSection *section = sectionOf(node);
    checkSectionLookup(file, section->name, section->version);
    checkSectionLookup(file, section->name, std::string(section->version) + "~");
    checkSectionLookup(file, section->name, "");
    if (section->keys->tail != nullptr) {
      otherKeys.emplace_back(keyOf(section->keys->tail)->name());
    }
  }
  for (const vlistNode *node : sections) {
    const lviSection *section = sectionOf(node);
    for (const vlistNode *key : sample(section->keys, 8)) {
      checkKeyLookup(section, keyOf(key)->name());
      checkKeyLookup(section, std::string(keyOf(key)->name()) + "~");
    }
    for (const std::string &name : otherKeys) {
      checkKeyLookup(section, name);
    }
  }
  // The sections a lookup by these names finds, checked key by key.
  for (const SectionName &name : sectionNames) {
    const vlistNode *node = walkSection(file, name.first.c_str(), name.second.c_str());
    if (node != nullptr) {
      for (const vlistNode *key : sample(sectionOf(node)->keys, 8)) {
        checkKeyLookup(sectionOf(node), keyOf(key)->name());
      }
      for (const std::string &key : keyNames) {
        checkKeyLookup(sectionOf(node), key);
      }
    }
  }
}

// Where a node stands in its list.
size_t positionOf(const vlist *list, const vlistNode *node) {
  size_t at = 0;
  for (const vlistNode *n = list->head; n != node; n = n->next) {
    ++at;
  }
  return at;
}

// Where the cursor of a list goes when its node is removed: to the node that followed it, or
// to the new last node.
const vlistNode *afterRemoval(const vlistNode *node) {
  return node->next != nullptr ? node->next : node->prev;
}

// Saves, opens what was written and compares; the reopened model is closed again.
void saveAndReload(int32_t lib, lviFile *file, uint32_t saveFlags) {
  Medium out;
  lviFile *handle = file;
  const Model before = snapshot(file);
  FUZZ_CHECK(lviSaveFile(&handle, saveFlags, &out) == 0);
  FUZZ_CHECK(snapshot(file) == before);
  checkSums(file);

  Medium in;
  in.lines = splitLines(out.written);
  lviFile *again = nullptr;
  const int32_t status = lviOpenFile(lib, "ops.dat", LVI_MODE_UPDATE, &again, 0, &in);
  if (status != 0) {
    std::fprintf(stderr, "reopen failed with %d; written:\n%s", status, out.written.c_str());
  }
  FUZZ_CHECK(status == 0);
  std::vector<bool> normalised;
  const Model expected = expectedAfterReload(before, &normalised);
  const Model reloaded = withoutSystem(snapshot(again));
  FUZZ_CHECK(reloaded == expected);
  checkSums(again);
  checkIndexes(again, {}, {});
  // A section whose values all read back unchanged reads back with a sum line that agrees.
  size_t i = 0;
  for (const vlistNode *node = again->sections->head; node != nullptr; node = node->next) {
    const auto *section = static_cast<const lviSection *>(node->elt);
    if (std::strcmp(section->name, LVI_SYSTEM_SECTION) == 0) {
      continue;
    }
    if ((saveFlags & LVI_SAVE_CSUM) != 0 && !normalised[i]) {
      FUZZ_CHECK(section->sumMismatch == 0);
    }
    ++i;
  }
  FUZZ_CHECK(lviCloseFileNoSave(&again) == 0);
}

// Section and key arguments: an existing one chosen by a byte (below 0x80: a section of the
// model; below 0xC0: the name of one with a version from the input), or texts from the input.
lviSectionInfo sectionArgument(InputReader &input, const lviFile *file) {
  lviSectionInfo info{};
  const uint8_t choice = input.byte();
  std::string name;
  std::string version;
  const uint32_t count = file->sections->numElt;
  if (choice < 0xC0 && count > 0) {
    const vlistNode *node = file->sections->head;
    for (uint32_t i = choice % count; i > 0; --i) {
      node = node->next;
    }
    name = sectionOf(node)->name;
    version = choice < 0x80 ? std::string(sectionOf(node)->version) : input.text();
  } else {
    name = input.text();
    version = input.text();
  }
  std::snprintf(info.name, sizeof info.name, "%s", name.c_str());
  std::snprintf(info.version, sizeof info.version, "%s", version.c_str());
  return info;
}

// A key name: below 0x80 one of the keys of the section found (when it has any); below 0xC0
// one of any section (so perhaps absent from the section found); else a text from the input.
std::string keyArgument(InputReader &input, const lviFile *file, const lviSection *section) {
  const uint8_t choice = input.byte();
  const vlist *keys = nullptr;
  if (choice < 0x80 && section != nullptr && section->keys->numElt > 0) {
    keys = section->keys;
  } else if (choice < 0xC0 && file->sections->numElt > 0) {
    const vlistNode *node = file->sections->head;
    for (uint32_t i = choice % file->sections->numElt; i > 0; --i) {
      node = node->next;
    }
    keys = sectionOf(node)->keys->numElt > 0 ? sectionOf(node)->keys : nullptr;
  }
  if (keys == nullptr) {
    return input.text();
  }
  const vlistNode *node = keys->head;
  for (uint32_t i = choice % keys->numElt; i > 0; --i) {
    node = node->next;
  }
  return keyOf(node)->name();
}

// Opens the model: from the file text that follows in the input when byte 0 asks for one and
// it loads into a model that can be saved, else empty.
lviFile *openModel(int32_t lib, InputReader &input, bool fromText) {
  lviFile *file = nullptr;
  if (fromText) {
    Medium text;
    text.lines = splitLines(input.text());
    if (lviOpenFile(lib, "ops.dat", LVI_MODE_UPDATE, &file, 0, &text) == 0) {
      checkIndexes(file, {}, {});
      // Keys that escaped the reader's checks may be refused by a save, and a stored sum that
      // disagreed is written again as it was: the reload comparison would take either for a
      // finding. Such texts are the concern of the reader's target.
      bool sumsAgree = true;
      for (const vlistNode *node = file->sections->head; node != nullptr; node = node->next) {
        sumsAgree = sumsAgree && sectionOf(node)->sumMismatch == 0;
      }
      if (file->escapedKeys == 0 && sumsAgree) {
        if (std::getenv("KVXRT_FUZZ_TRACE") != nullptr) {
          std::fprintf(stderr, "loaded %u sections\n", file->sections->numElt);
        }
        return file;
      }
      FUZZ_CHECK(lviCloseFileNoSave(&file) == 0);
    }
  }
  Medium empty;
  FUZZ_CHECK(lviOpenFile(lib, "ops.dat", LVI_MODE_UPDATE, &file, 0, &empty) == 0);
  return file;
}

// One operation, checked against what a walk from the heads says it does.
void step(int32_t lib, lviFile *file, InputReader &input, uint32_t saveFlags) {
  static std::string before;
  static std::string after;
  fingerprint(file, &before);
  const Shape shape = shapeOf(file);
  const uint8_t op = input.byte() % 16;
  lviSectionInfo info = sectionArgument(input, file);
  const std::string name = info.name;
  const std::string version = info.version;

  // What the walk finds before the operation, and where the cursors stand.
  vlist *sections = file->sections;
  vlistNode *sectionNode = walkSection(file, name.c_str(), version.c_str());
  lviSection *section =
      sectionNode != nullptr ? static_cast<lviSection *>(sectionNode->elt) : nullptr;
  const size_t sectionAt = sectionNode != nullptr ? positionOf(sections, sectionNode) : 0;
  vlistNode *const sectionCursor = sections->current;
  vlistNode *const keyCursor = section != nullptr ? section->keys->current : nullptr;
  const bool usesKeyName = op == 1 || op == 2 || op == 3 || op == 9;
  const std::string key = usesKeyName ? keyArgument(input, file, section) : std::string();
  vlistNode *keyNode = section != nullptr && usesKeyName ? walkKey(section, key.c_str()) : nullptr;
  const size_t keyAt = keyNode != nullptr ? positionOf(section->keys, keyNode) : 0;
  const bool usesValue = op == 1 || op == 2 || op == 5;
  const std::string value = usesValue ? input.text() : std::string();

  // A lookup by name and version that did not find the section leaves the cursor on the last
  // section; one that found it, on it. The same for a key lookup in the section found.
  auto sectionLookedUp = [&]() {
    FUZZ_CHECK(sections->current == (sectionNode != nullptr ? sectionNode : sections->tail));
  };
  auto keyLookedUp = [&]() {
    sectionLookedUp();
    FUZZ_CHECK(section != nullptr);
    FUZZ_CHECK(section->keys->current == (keyNode != nullptr ? keyNode : section->keys->tail));
  };
  // Statuses that a lookup decides agree with the walk: found exactly when it says so.
  auto sectionFound = [&](int32_t status, int32_t whenFound) {
    if (status == whenFound) {
      FUZZ_CHECK(section != nullptr);
    } else if (status == LVI_ERR_NOT_FOUND) {
      FUZZ_CHECK(section == nullptr);
    }
    if (status == whenFound || status == LVI_ERR_NOT_FOUND) {
      sectionLookedUp();
    }
  };
  auto keyFound = [&](int32_t status, int32_t whenFound) {
    if (status == whenFound) {
      FUZZ_CHECK(keyNode != nullptr);
      keyLookedUp();
    } else if (status == LVI_ERR_NOT_FOUND) {
      FUZZ_CHECK(keyNode == nullptr);
      if (section != nullptr) {
        keyLookedUp();
      } else {
        sectionLookedUp();
      }
    }
  };

  // The model that setting a value should leave: the key found, or the current key, with the
  // new value.
  std::string expected2;
  std::string expected5;
  if (op == 2 && keyNode != nullptr) {
    fingerprint(file, &expected2, keyOf(keyNode), &value);
  }
  if (op == 5 && keyCursor != nullptr) {
    fingerprint(file, &expected5, keyOf(keyCursor), &value);
  }

  Shape expected = shape;
  int32_t status = 0;
  char valueOut[LVI_MAX_VALUE + 1];
  char keyOut[LVI_MAX_KEY_NAME + 1];
  switch (op) {
  case 0: { // a section is appended unless a lookup finds one
    status = lviAddSection(file, name.c_str(), version.c_str(), &info);
    sectionFound(status, LVI_ERR_SECTION_EXISTS);
    if (status == 0) {
      FUZZ_CHECK(section == nullptr);
      const lviSection *added = sectionOf(sections->tail);
      FUZZ_CHECK(sections->current == sections->tail);
      FUZZ_CHECK(name == added->name);
      FUZZ_CHECK((name == LVI_ANY_VERSION_SECTION ? std::string() : version) == added->version);
      expected.sections.push_back(added);
      expected.keys.emplace_back();
      FUZZ_CHECK(shapeOf(file) == expected);
    }
    break;
  }
  case 1: { // a key is appended to the section found unless a lookup finds one
    status = lviAddKey(file, &info, key.c_str(), value.c_str());
    keyFound(status, LVI_ERR_KEY_EXISTS);
    if (status == LVI_ERR_NOT_FOUND) {
      FUZZ_CHECK(section == nullptr);
    }
    if (status == 0) {
      FUZZ_CHECK(section != nullptr && keyNode == nullptr);
      sectionLookedUp();
      FUZZ_CHECK(section->keys->current == section->keys->tail);
      const lviKey *added = keyOf(section->keys->tail);
      FUZZ_CHECK(key == added->name() && value == added->value);
      expected.keys[sectionAt].push_back(added);
      FUZZ_CHECK(shapeOf(file) == expected);
    }
    break;
  }
  case 2: { // the first key of that name takes the value; the last key becomes current
    status = lviSetKeyValue(file, &info, key.c_str(), value.c_str());
    if (status != 0) {
      keyFound(status, 0); // only a key that is absent
    }
    if (status == 0) {
      FUZZ_CHECK(keyNode != nullptr);
      sectionLookedUp();
      FUZZ_CHECK(section->keys->current == section->keys->tail);
      fingerprint(file, &after);
      FUZZ_CHECK(after == expected2);
      FUZZ_CHECK(shapeOf(file) == expected);
    }
    break;
  }
  case 3: { // the first key of that name goes; the cursor moves on from it
    const vlistNode *after = keyNode != nullptr ? afterRemoval(keyNode) : nullptr;
    status = lviDeleteKey(file, &info, key.c_str());
    if (status != 0) {
      keyFound(status, 0); // only a key that is absent
    }
    if (status == 0) {
      FUZZ_CHECK(keyNode != nullptr);
      sectionLookedUp();
      FUZZ_CHECK(section->keys->current == after);
      auto &keys = expected.keys[sectionAt];
      keys.erase(keys.begin() + static_cast<ptrdiff_t>(keyAt));
      FUZZ_CHECK(shapeOf(file) == expected);
    }
    break;
  }
  case 4: { // the first section of that name and version goes; the cursor moves on from it
    const vlistNode *after = sectionNode != nullptr ? afterRemoval(sectionNode) : nullptr;
    status = lviDeleteSection(file, name.c_str(), version.c_str());
    if (status == LVI_ERR_NOT_FOUND) {
      FUZZ_CHECK(section == nullptr);
      sectionLookedUp();
    }
    if (status == 0) {
      FUZZ_CHECK(section != nullptr);
      FUZZ_CHECK(sections->current == after);
      expected.sections.erase(expected.sections.begin() + static_cast<ptrdiff_t>(sectionAt));
      expected.keys.erase(expected.keys.begin() + static_cast<ptrdiff_t>(sectionAt));
      FUZZ_CHECK(shapeOf(file) == expected);
    }
    break;
  }
  case 5: { // the current key of the section found takes the value; the last becomes current
    status = lviSetCurrentKeyValue(file, &info, value.c_str());
    sectionFound(status, 0);
    if (status == 0) {
      FUZZ_CHECK(keyCursor != nullptr);
      FUZZ_CHECK(section->keys->current == section->keys->tail);
      fingerprint(file, &after);
      FUZZ_CHECK(after == expected5);
      FUZZ_CHECK(shapeOf(file) == expected);
    }
    break;
  }
  case 6: { // the current key of the section found goes; the cursor moves on from it
    const vlistNode *after = keyCursor != nullptr ? afterRemoval(keyCursor) : nullptr;
    const size_t at = keyCursor != nullptr ? positionOf(section->keys, keyCursor) : 0;
    status = lviDeleteCurrentKey(file, &info);
    sectionFound(status, 0);
    if (status == LVI_ERR_PARAM) {
      FUZZ_CHECK(section != nullptr && keyCursor == nullptr);
    }
    if (status == 0) {
      FUZZ_CHECK(keyCursor != nullptr);
      FUZZ_CHECK(section->keys->current == after);
      auto &keys = expected.keys[sectionAt];
      keys.erase(keys.begin() + static_cast<ptrdiff_t>(at));
      FUZZ_CHECK(shapeOf(file) == expected);
    }
    break;
  }
  case 7:
    saveAndReload(lib, file, saveFlags);
    FUZZ_CHECK(shapeOf(file) == shape);
    break;
  case 8: // a lookup leaves the cursor on the first match, or on the last section
    status = lviGetSection(file, name.c_str(), version.c_str(), &info);
    sectionFound(status, 0);
    if (status == 0) {
      FUZZ_CHECK(name == info.name || name == LVI_ANY_VERSION_SECTION);
      FUZZ_CHECK(std::strcmp(info.version, section->version) == 0);
    }
    break;
  case 9: // a key lookup leaves both cursors where the walks end
    status = lviGetKeyValue(file, &info, key.c_str(), sizeof valueOut, valueOut);
    keyFound(status, 0);
    if (status == 0) {
      FUZZ_CHECK(std::strcmp(valueOut, keyOf(keyNode)->value) == 0);
    }
    break;
  case 10: { // the first section other than the system section becomes current
    const vlistNode *first = sections->head;
    while (first != nullptr && std::strcmp(sectionOf(first)->name, LVI_SYSTEM_SECTION) == 0) {
      first = first->next;
    }
    status = lviGetFirstSection(file, &info);
    if (sections->head == nullptr) {
      FUZZ_CHECK(status == LVI_ERR_PARAM);
    } else if (first == nullptr) {
      FUZZ_CHECK(status == LVI_ERR_END && sections->current == sections->tail);
    } else {
      FUZZ_CHECK(status == 0 && sections->current == first);
    }
    break;
  }
  case 11: // the next section becomes current, unless the current one is the last
    status = lviGetNextSection(file, &info);
    if (sectionCursor != nullptr && sectionCursor->next != nullptr) {
      FUZZ_CHECK(status == 0 && sections->current == sectionCursor->next);
    } else {
      FUZZ_CHECK(status == LVI_ERR_END && sections->current == sectionCursor);
    }
    break;
  case 12: // the first key of the section found becomes current
    status = lviGetFirstKey(file, &info, keyOut, valueOut, sizeof valueOut);
    sectionFound(status == LVI_ERR_NOT_FOUND ? status : 0, 0);
    if (section != nullptr) {
      FUZZ_CHECK(section->keys->current == section->keys->head);
      FUZZ_CHECK(section->keys->head != nullptr || status == LVI_ERR_PARAM);
      if (status == 0) {
        FUZZ_CHECK(std::strcmp(keyOut, keyOf(section->keys->head)->name()) == 0);
      }
    }
    break;
  case 13: // the key after the current one of the section found becomes current
    status = lviGetNextKey(file, &info, keyOut, valueOut, sizeof valueOut);
    sectionFound(status == LVI_ERR_NOT_FOUND ? status : 0, 0);
    if (section != nullptr) {
      if (keyCursor != nullptr && keyCursor->next != nullptr) {
        FUZZ_CHECK(section->keys->current == keyCursor->next);
        FUZZ_CHECK(status == 0 || status == LVI_ERR_PARAM);
      } else {
        FUZZ_CHECK(status == LVI_ERR_END && section->keys->current == keyCursor);
      }
    }
    break;
  case 14: { // the current section goes; the cursor moves on from it
    const vlistNode *after = sectionCursor != nullptr ? afterRemoval(sectionCursor) : nullptr;
    const size_t at = sectionCursor != nullptr ? positionOf(sections, sectionCursor) : 0;
    status = lviDeleteCurrentSection(file, &info);
    FUZZ_CHECK(status == (sectionCursor != nullptr ? 0 : LVI_ERR_PARAM));
    if (status == 0) {
      FUZZ_CHECK(sections->current == after);
      expected.sections.erase(expected.sections.begin() + static_cast<ptrdiff_t>(at));
      expected.keys.erase(expected.keys.begin() + static_cast<ptrdiff_t>(at));
      FUZZ_CHECK(shapeOf(file) == expected);
    }
    break;
  }
  default: { // the sum of the section found is recomputed over its keys, from the head
    int64_t sum = 0;
    status = lviGetSectionSum(file, name.c_str(), version.c_str(), &sum);
    sectionFound(status, 0);
    if (status == 0) {
      FUZZ_CHECK(section->keys->current == section->keys->tail);
      FUZZ_CHECK(section->sumStale == 0);
      FUZZ_CHECK(sum == static_cast<int32_t>(section->sum));
    }
    break;
  }
  }
  static const bool trace = std::getenv("KVXRT_FUZZ_TRACE") != nullptr;
  if (trace) {
    std::fprintf(stderr, "op %u [%s] [%s] key [%s] value [%s]: %d (%u sections)\n", op,
                 name.c_str(), version.c_str(), key.c_str(), value.c_str(), status,
                 file->sections->numElt);
  }
  if (status != 0) {
    fingerprint(file, &after);
    FUZZ_CHECK(after == before);
  }
  checkSums(file);
  checkIndexes(file, {{name, version}, {name, ""}}, {key, key + "~"});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  InputReader input(data, size);
  const uint8_t first = input.byte();
  const uint32_t saveFlags = first & (LVI_SAVE_CSUM | LVI_SAVE_FIX_CSUM);

  int32_t lib = -1;
  FUZZ_CHECK(lviInitLib(&lib, kSeed, LVI_IO_CALLER, nullptr, nullptr, fuzzsupport::mediumReadLine,
                        fuzzsupport::mediumWriteLine) == 0);
  lviFile *file = openModel(lib, input, (first & 0x80) != 0);
  for (int steps = 0; steps < 64 && !input.empty(); ++steps) {
    step(lib, file, input, saveFlags);
  }
  saveAndReload(lib, file, saveFlags);
  FUZZ_CHECK(lviCloseFileNoSave(&file) == 0);
  FUZZ_CHECK(lviFreeLib(&lib) == 0);
  return 0;
}
