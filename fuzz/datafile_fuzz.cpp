// SPDX-License-Identifier: MIT
// The data-file reader on arbitrary bytes, through caller-I/O line routines over memory.
//
// Whatever loads is saved through the write routine, loaded again and compared section by
// section and key by key; a second save of the reloaded model must give the same lines. A
// save may refuse a model only for a key that would not read back, and then writes nothing.
// Nothing is dropped silently: a line the load cannot read (not blank, with neither "=" nor
// "[") is counted among its dropped lines, and what a save wrote loads again without a
// dropped line or a sign of damage.
//
// Input: byte 0 holds the flags (bit 0 open with LVI_OPEN_DECODE, bit 1 save with sums,
// bit 2 fix sums, bit 3 save encoded and reload decoded), then the file name up to a NUL,
// then the file's lines.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "datafile/internal.h"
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
  uint32_t numKeys;
  int64_t sum;
  uint32_t sumMismatch;
  int64_t storedSum;
  std::vector<Key> keys;
};

// The ordinary sections of an open file with their keys. Sections are listed first and their
// keys looked up afterwards, since a key lookup moves the section cursor to the first section
// of that name and version.
std::vector<Section> describe(lviFile *file) {
  std::vector<Section> sections;
  lviSectionInfo info{};
  int32_t status = lviGetFirstSection(file, &info);
  // 11: no section at all; 15: only system sections.
  FUZZ_CHECK(status == 0 || status == LVI_ERR_PARAM || status == LVI_ERR_END);
  if (status == LVI_ERR_PARAM) {
    return sections;
  }
  for (; status == 0; status = lviGetNextSection(file, &info)) {
    if (std::strcmp(info.name, LVI_SYSTEM_SECTION) == 0) {
      continue;
    }
    sections.push_back(
        {info.name, info.version, info.numKeys, info.sum, info.sumMismatch, info.storedSum, {}});
  }
  FUZZ_CHECK(status == LVI_ERR_END);
  static char value[LVI_MAX_VALUE + 1];
  for (Section &section : sections) {
    lviSectionInfo lookup{};
    std::snprintf(lookup.name, sizeof lookup.name, "%s", section.name.c_str());
    std::snprintf(lookup.version, sizeof lookup.version, "%s", section.version.c_str());
    char name[LVI_MAX_KEY_NAME + 1];
    status = lviGetFirstKey(file, &lookup, name, value, sizeof value);
    for (; status == 0; status = lviGetNextKey(file, &lookup, name, value, sizeof value)) {
      section.keys.push_back({name, value});
    }
    // 11: the section has no key.
    FUZZ_CHECK(status == LVI_ERR_END || (status == LVI_ERR_PARAM && section.keys.empty()));
  }
  return sections;
}

// Whether a line (decoded when the file is read decoded) can give a key that escaped the
// reader's checks: it starts with "L" and a digit after leading whitespace and holds one of
// the characters those checks refuse. The lines are looked at rather than the model, where
// sections of the same name and version hide each other's keys from lookups.
bool mayHoldEscapedKey(const std::vector<std::string> &lines, bool decode) {
  static char decoded[LVI_READ_BUF_SIZE];
  for (const std::string &raw : lines) {
    std::string line = raw.substr(0, raw.find('\0'));
    if (decode) {
      decoded[0] = '\0';
      lviDefaultDecode(line.c_str(), decoded, sizeof decoded, lviDefaultSeed, nullptr);
      line = decoded;
    }
    const size_t start = line.find_first_not_of(" \t\n\v\f\r");
    if (start != std::string::npos && line[start] == 'L' && start + 1 < line.size() &&
        line[start + 1] >= '0' && line[start + 1] <= '9' &&
        line.find_first_of("<>#@?[") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Whether a line as the read routine serves it (cut to the reader's buffer and at a NUL,
// decoded when the file is read decoded) is one the load cannot read: not blank, with neither
// "=" nor "[". The input ends at a line that starts with NUL.
bool holdsUnreadableLine(const std::vector<std::string> &lines, bool decode, uint64_t seed) {
  static char decoded[LVI_READ_BUF_SIZE];
  for (const std::string &raw : lines) {
    std::string line = raw.substr(0, LVI_READ_BUF_SIZE - 1);
    line.resize(std::strlen(line.c_str()));
    if (line.empty()) {
      return false;
    }
    if (decode) {
      decoded[0] = '\0';
      lviDefaultDecode(line.c_str(), decoded, sizeof decoded, seed, nullptr);
      line = decoded;
    }
    if (line.find_first_not_of(" \t\n\v\f\r") != std::string::npos &&
        line.find_first_of("=[") == std::string::npos) {
      return true;
    }
  }
  return false;
}

lviLoadFindings findingsOf(lviFile *file) {
  lviLoadFindings found{};
  FUZZ_CHECK(lviGetLoadFindings(file, &found) == 0);
  return found;
}

// Saves an open file through the write routine; false when the save was refused, which it
// may only be for a model that may hold such a key, and then before any line is written.
bool save(lviFile *file, uint32_t flags, Medium &medium, bool mayRefuse) {
  medium.written.clear();
  lviFile *handle = file;
  int32_t status = lviSaveFile(&handle, flags, &medium);
  FUZZ_CHECK(handle == file);
  if (status != 0) {
    FUZZ_CHECK(status == LVI_ERR_BAD_KEY_NAME || status == LVI_ERR_BAD_VALUE);
    FUZZ_CHECK(mayRefuse);
    FUZZ_CHECK(medium.written.empty());
  }
  return status == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  InputReader input(data, size);
  const uint8_t flags = input.byte();
  const std::string fileName = input.text();
  Medium source;
  source.lines = splitLines(input.rest());

  const uint32_t openFlags = (flags & 1) != 0 ? LVI_OPEN_DECODE : 0;
  const bool encoded = (flags & 8) != 0;
  uint32_t saveFlags = 0;
  saveFlags |= (flags & 2) != 0 ? LVI_SAVE_CSUM : 0;
  saveFlags |= (flags & 4) != 0 ? LVI_SAVE_FIX_CSUM : 0;
  saveFlags |= encoded ? LVI_SAVE_ENCODE : 0;

  int32_t lib = -1;
  FUZZ_CHECK(lviInitLib(&lib, kSeed, LVI_IO_CALLER, nullptr, nullptr, fuzzsupport::mediumReadLine,
                        fuzzsupport::mediumWriteLine) == 0);

  lviFile *file = nullptr;
  int32_t status = lviOpenFile(lib, fileName.c_str(), LVI_MODE_UPDATE, &file, openFlags, &source);
  if (status != 0) {
    FUZZ_CHECK(file == nullptr);
    FUZZ_CHECK(status == LVI_ERR_TAMPERED ||
               (status == LVI_ERR_PARAM && fileName.size() > LVI_MAX_FILE_NAME));
    FUZZ_CHECK(lviFreeLib(&lib) == 0);
    return 0;
  }
  FUZZ_CHECK(file != nullptr);
  const std::vector<Section> loaded = describe(file);
  // A handle given no codec of its own decodes with the library's default seed.
  FUZZ_CHECK(findingsOf(file).droppedLines > 0 ||
             !holdsUnreadableLine(source.lines, openFlags != 0, lviDefaultSeed));

  Medium first;
  if (save(file, saveFlags, first, mayHoldEscapedKey(source.lines, openFlags != 0))) {
    // Load what was written.
    lviFile *again = nullptr;
    first.lines = splitLines(first.written);
    status = lviOpenFile(lib, fileName.c_str(), LVI_MODE_UPDATE, &again,
                         encoded ? LVI_OPEN_DECODE : 0, &first);
    if (status != 0) {
      std::fprintf(stderr, "reload failed with %d; written:\n%s", status, first.written.c_str());
    }
    FUZZ_CHECK(status == 0);
    const lviLoadFindings clean = findingsOf(again);
    FUZZ_CHECK(clean.droppedLines == 0 && clean.damage == 0);
    const std::vector<Section> reloaded = describe(again);
    FUZZ_CHECK(reloaded.size() == loaded.size());
    for (size_t i = 0; i < loaded.size(); ++i) {
      const Section &was = loaded[i];
      const Section &is = reloaded[i];
      FUZZ_CHECK(is.name == was.name);
      FUZZ_CHECK(is.version == was.version);
      FUZZ_CHECK(is.numKeys == was.numKeys);
      FUZZ_CHECK(is.keys == was.keys);
      FUZZ_CHECK(is.sum == was.sum);
      // The sum line holds the recomputed sum, or the stored one that disagreed unless
      // fixing was asked for.
      int64_t written = 0;
      if ((saveFlags & LVI_SAVE_CSUM) != 0) {
        written = was.sum;
        if (was.sumMismatch != 0 && was.storedSum != 0 && (saveFlags & LVI_SAVE_FIX_CSUM) == 0) {
          written = was.storedSum;
        }
      }
      FUZZ_CHECK(is.storedSum == written);
      FUZZ_CHECK(is.sumMismatch == (written != 0 && written != was.sum ? 1u : 0u));
    }

    // Saving the reloaded model writes the same lines.
    Medium second;
    FUZZ_CHECK(save(again, saveFlags, second, false));
    FUZZ_CHECK(second.written == first.written);
    FUZZ_CHECK(lviCloseFileNoSave(&again) == 0);
  }
  FUZZ_CHECK(lviCloseFileNoSave(&file) == 0);
  FUZZ_CHECK(lviFreeLib(&lib) == 0);
  return 0;
}
