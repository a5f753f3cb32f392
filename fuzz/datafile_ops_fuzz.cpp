// The data-file operations driven by arbitrary bytes: a sequence of section and key changes on
// a model opened empty through caller-I/O line routines over memory, with saves in between.
//
// Promises checked: an operation that fails leaves the model as it was; a section's sum
// describes its keys unless a key was removed since (the sum is then recomputed by the next
// change or save); and whatever the operations accepted is written by a save and read back by
// the next open, section by section and key by key, with values as the reader normalises them.
//
// Input: byte 0 holds the save flags (bits 1 and 2: sums, fix sums; bit 0 is left out, the
// lines are not encoded), then operations: one byte each, followed by what the operation
// needs (a byte choosing an existing section or key, texts up to a NUL).
#include <cstdint>
#include <string>
#include <vector>

#include "datafile/records.h"
#include "fuzz/datafile_medium.h"
#include "fuzz/fuzz_support.h"
#include "kvxrt/datafile.h"

using fuzzsupport::InputReader;
using fuzzsupport::Medium;
using fuzzsupport::splitLines;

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
  for (const vlistNode *node = file->sections->head; node != nullptr; node = node->next) {
    const auto *section = static_cast<const lviSection *>(node->elt);
    Section s{section->name, section->version, {}, section->numKeys};
    for (const vlistNode *k = section->keys->head; k != nullptr; k = k->next) {
      const auto *key = static_cast<const lviKey *>(k->elt);
      s.keys.push_back({key->name, key->value});
    }
    FUZZ_CHECK(section->keys->numElt == section->numKeys);
    model.sections.push_back(s);
  }
  return model;
}

// The sum of keys under the seed of the file's library handle (a handle made without its own
// decode routine keeps the store's default seed).
uint32_t keysSum(const lviFile *file, const std::vector<Key> &keys) {
  const uint64_t seed = lviSlot(file->lib)->seed;
  uint32_t total = 0;
  for (const Key &key : keys) {
    total += lviStringSum((key.name + "=" + key.value).c_str(), seed);
  }
  return total;
}

// A section's sum describes its keys, unless a key was removed since it was last worked out.
void checkSums(const lviFile *file) {
  for (const vlistNode *node = file->sections->head; node != nullptr; node = node->next) {
    const auto *section = static_cast<const lviSection *>(node->elt);
    if (section->sumStale == 0) {
      std::vector<Key> keys;
      for (const vlistNode *k = section->keys->head; k != nullptr; k = k->next) {
        const auto *key = static_cast<const lviKey *>(k->elt);
        keys.push_back({key->name, key->value});
      }
      FUZZ_CHECK(section->sum == keysSum(file, keys));
    }
  }
}

bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A value as the reader gets it back from "name = value": whitespace and "=" at its start
// dropped, every run of whitespace narrowed to its first character, trailing whitespace gone.
std::string readBack(const std::string &value) {
  size_t start = 0;
  while (start < value.size() && (isWhite(value[start]) || value[start] == '=')) {
    ++start;
  }
  std::string out;
  for (size_t i = start; i < value.size(); ++i) {
    if (isWhite(value[i]) && isWhite(value[i - 1])) { // value[start] is not whitespace
      continue;
    }
    out.push_back(value[i]);
  }
  while (!out.empty() && isWhite(out.back())) {
    out.pop_back();
  }
  return out;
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

// Section and key arguments: an existing one chosen by a byte, or texts from the input.
lviSectionInfo sectionArgument(InputReader &input, const Model &model) {
  lviSectionInfo info{};
  const uint8_t choice = input.byte();
  std::string name;
  std::string version;
  if (choice < model.sections.size()) {
    name = model.sections[choice].name;
    version = model.sections[choice].version;
  } else {
    name = input.text();
    version = input.text();
  }
  std::snprintf(info.name, sizeof info.name, "%s", name.c_str());
  std::snprintf(info.version, sizeof info.version, "%s", version.c_str());
  return info;
}

std::string keyArgument(InputReader &input, const Model &model, const lviSectionInfo &info) {
  const uint8_t choice = input.byte();
  for (const Section &section : model.sections) {
    if (section.name == info.name && choice < section.keys.size()) {
      return section.keys[choice].name;
    }
  }
  return input.text();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  InputReader input(data, size);
  const uint32_t saveFlags = input.byte() & (LVI_SAVE_CSUM | LVI_SAVE_FIX_CSUM);

  int32_t lib = -1;
  FUZZ_CHECK(lviInitLib(&lib, kSeed, LVI_IO_CALLER, nullptr, nullptr, fuzzsupport::mediumReadLine,
                        fuzzsupport::mediumWriteLine) == 0);
  Medium empty;
  lviFile *file = nullptr;
  FUZZ_CHECK(lviOpenFile(lib, "ops.dat", LVI_MODE_UPDATE, &file, 0, &empty) == 0);

  for (int steps = 0; steps < 64 && !input.empty(); ++steps) {
    const Model before = snapshot(file);
    const uint8_t op = input.byte() % 8;
    lviSectionInfo info = sectionArgument(input, before);
    int32_t status = 0;
    switch (op) {
    case 0: {
      const std::string name = info.name;
      const std::string version = info.version;
      status = lviAddSection(file, name.c_str(), version.c_str(), &info);
      break;
    }
    case 1: {
      const std::string key = keyArgument(input, before, info);
      const std::string value = input.text();
      status = lviAddKey(file, &info, key.c_str(), value.c_str());
      break;
    }
    case 2: {
      const std::string key = keyArgument(input, before, info);
      const std::string value = input.text();
      status = lviSetKeyValue(file, &info, key.c_str(), value.c_str());
      break;
    }
    case 3: {
      const std::string key = keyArgument(input, before, info);
      status = lviDeleteKey(file, &info, key.c_str());
      break;
    }
    case 4:
      status = lviDeleteSection(file, info.name, info.version);
      break;
    case 5:
      status = lviSetCurrentKeyValue(file, &info, input.text().c_str());
      break;
    case 6:
      status = lviDeleteCurrentKey(file, &info);
      break;
    default:
      saveAndReload(lib, file, saveFlags);
      break;
    }
    if (status != 0) {
      FUZZ_CHECK(snapshot(file) == before);
    }
    checkSums(file);
  }
  saveAndReload(lib, file, saveFlags);
  FUZZ_CHECK(lviCloseFileNoSave(&file) == 0);
  FUZZ_CHECK(lviFreeLib(&lib) == 0);
  return 0;
}
