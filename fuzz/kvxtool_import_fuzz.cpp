// SPDX-License-Identifier: MIT
// kvxtool's JSON import on arbitrary bytes, through the function `data import` calls, applied
// to a model opened through caller-I/O line routines over memory.
//
// Promises checked: the import never throws and only appends to the refusals it is given,
// one or more of them exactly when it reports a refusal; a document refused as a whole (not
// JSON, or not of the import's form) leaves the model as it was; whatever the model holds
// after an import, accepted or not, saves and opens again when the model before it did; and
// after an accepted import every key of the document holds the last value the document gave
// it, in the model and, as the reader gives values back, after a save and a fresh open. An
// accepted import never stores a text other than the document's (a NUL cutting a name short).
//
// Input: the JSON document up to the first NUL, then the lines of the data file it is
// imported into (none: an empty model).
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "data_io.h"
#include "fuzz/datafile_medium.h"
#include "fuzz/fuzz_support.h"
#include "kvxrt/datafile.h"
#include "text_out.h"

using fuzzsupport::InputReader;
using fuzzsupport::Medium;
using fuzzsupport::splitLines;
using kvxtool::getText;

namespace {

constexpr uint64_t kSeed = 0x5eed;
constexpr const char *kFileName = "import.dat";
// The flags `data import` saves with.
constexpr uint32_t kSaveFlags = LVI_SAVE_CSUM;

using fuzzsupport::readBack;
using json = nlohmann::ordered_json;
// Section name, version (empty for QELDIST, which matches any version), key name.
using KeyPlace = std::tuple<std::string, std::string, std::string>;

// Saves the model through the write routine: the saved text, or false when the save was
// refused (only for a loaded key that would not read back).
bool save(lviFile *file, std::string &text) {
  Medium medium;
  lviFile *handle = file;
  const int32_t status = lviSaveFile(&handle, kSaveFlags, &medium);
  FUZZ_CHECK(handle == file);
  if (status != 0) {
    FUZZ_CHECK(status == LVI_ERR_BAD_KEY_NAME || status == LVI_ERR_BAD_VALUE);
    FUZZ_CHECK(medium.written.empty());
    return false;
  }
  text = medium.written;
  return true;
}

// The last value the document gives each key, read as the import reads it; false when the
// document holds a text that the store could not keep as it is (a NUL byte), which an
// accepted import must not have taken.
bool expectedKeys(const json &document, std::map<KeyPlace, std::string> &keys) {
  for (const json &section : document.at("sections")) {
    std::string name;
    std::string version;
    std::string why;
    FUZZ_CHECK(getText(section, "name", name, why) && getText(section, "version", version, why));
    if (name.find('\0') != std::string::npos || version.find('\0') != std::string::npos) {
      return false;
    }
    if (name == LVI_ANY_VERSION_SECTION) {
      version.clear();
    }
    const auto list = section.find("keys");
    if (list == section.end()) {
      continue;
    }
    for (const json &key : *list) {
      std::string keyName;
      std::string value;
      FUZZ_CHECK(getText(key, "name", keyName, why) && getText(key, "value", value, why));
      if (keyName.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
        return false;
      }
      keys[{name, version, keyName}] = value;
    }
  }
  return true;
}

// Every key holds its expected value, as given or as the reader gives it back.
void checkKeys(lviFile *file, const std::map<KeyPlace, std::string> &keys, bool asReadBack) {
  static char value[LVI_MAX_VALUE + 1];
  for (const auto &[place, expected] : keys) {
    lviSectionInfo info{};
    std::snprintf(info.name, sizeof info.name, "%s", std::get<0>(place).c_str());
    std::snprintf(info.version, sizeof info.version, "%s", std::get<1>(place).c_str());
    const int32_t status =
        lviGetKeyValue(file, &info, std::get<2>(place).c_str(), sizeof value, value);
    if (status != 0) {
      std::fprintf(stderr, "key [%s %s] %s: status %d\n", std::get<0>(place).c_str(),
                   std::get<1>(place).c_str(), std::get<2>(place).c_str(), status);
    }
    FUZZ_CHECK(status == 0);
    FUZZ_CHECK(value == (asReadBack ? readBack(expected) : expected));
  }
}

// Whether the import refused the document as a whole before any change to the model: it is
// not an object with a "sections" array. The import reads the document as it comes, so a
// fault found later (text that is not JSON, "sections" twice) is refused after the sections
// before it were applied; `data import` then discards the model unsaved.
bool refusedWhole(const std::string &refusal) {
  return refusal.rfind("the document: is not an object", 0) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  InputReader input(data, size);
  const std::string text = input.text();
  Medium source;
  source.lines = splitLines(input.rest());

  int32_t lib = -1;
  FUZZ_CHECK(lviInitLib(&lib, kSeed, LVI_IO_CALLER, nullptr, nullptr, fuzzsupport::mediumReadLine,
                        fuzzsupport::mediumWriteLine) == 0);
  lviFile *file = nullptr;
  int32_t status = lviOpenFile(lib, kFileName, LVI_MODE_UPDATE, &file, 0, &source);
  if (status != 0) {
    FUZZ_CHECK(file == nullptr && status == LVI_ERR_TAMPERED);
    FUZZ_CHECK(lviFreeLib(&lib) == 0);
    return 0;
  }
  std::string before;
  const bool savedBefore = save(file, before);

  std::vector<std::string> refusals{"earlier"};
  const bool accepted = kvxtool::importJson(file, lib, text, refusals);
  FUZZ_CHECK(!refusals.empty() && refusals[0] == "earlier");
  FUZZ_CHECK(accepted == (refusals.size() == 1));
  for (size_t i = 1; i < refusals.size(); ++i) {
    FUZZ_CHECK(!refusals[i].empty());
  }

  std::string after;
  if (savedBefore) {
    // Whatever the import left in the model can be written and read again.
    FUZZ_CHECK(save(file, after));
    if (!accepted && refusedWhole(refusals[1])) {
      FUZZ_CHECK(refusals.size() == 2);
      FUZZ_CHECK(after == before);
    }
  }

  if (accepted) {
    std::map<KeyPlace, std::string> keys;
    const json document = json::parse(text);
    FUZZ_CHECK(expectedKeys(document, keys));
    checkKeys(file, keys, false);
    if (savedBefore) {
      Medium saved;
      saved.lines = splitLines(after);
      lviFile *again = nullptr;
      status = lviOpenFile(lib, kFileName, LVI_MODE_UPDATE, &again, 0, &saved);
      if (status != 0) {
        std::fprintf(stderr, "reload failed with %d; written:\n%s", status, after.c_str());
      }
      FUZZ_CHECK(status == 0);
      checkKeys(again, keys, true);
      FUZZ_CHECK(lviCloseFileNoSave(&again) == 0);
    }
  } else if (savedBefore) {
    Medium saved;
    saved.lines = splitLines(after);
    lviFile *again = nullptr;
    status = lviOpenFile(lib, kFileName, LVI_MODE_UPDATE, &again, 0, &saved);
    FUZZ_CHECK(status == 0);
    FUZZ_CHECK(lviCloseFileNoSave(&again) == 0);
  }
  // `data import` discards a refused import unsaved.
  FUZZ_CHECK(lviCloseFileNoSave(&file) == 0);
  FUZZ_CHECK(lviFreeLib(&lib) == 0);
  return 0;
}
