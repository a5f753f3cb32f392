// SPDX-License-Identifier: MIT
// The store's explanation of a refusal against its verdict.
//
// For a section name, a version, a key name and a value taken from the input,
// lviExplainRefusal says "refused" exactly when the operation that takes the text refuses it
// with that field's status, and a reason that names a character points at one the text holds
// (for LVI_REFUSE_CHARACTER, one of the field's published set). A model made of texts it takes
// saves and loads back whole, each value as reading gives it back and with the same sum: the
// reader refuses none of the lines they make. And a line of the input loaded after a header
// fails the load exactly when lviGetLoadFailure names a reason of a line, at that line, with
// the refused character the line holds for LVI_LOAD_CHARACTER.
//
// Input: the section name, the version, the key name and the value, each up to a NUL, then a
// line (which may hold LF, as a client's read routine may deliver it).
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/datafile_medium.h"
#include "fuzz/fuzz_support.h"
#include "kvxrt/datafile.h"

using fuzzsupport::InputReader;
using fuzzsupport::Medium;

namespace {

constexpr uint64_t kSeed = 0x5eed;

const char *publishedSet(int32_t field) {
  switch (field) {
  case LVI_FIELD_SECTION_NAME:
    return LVI_REFUSED_SECTION_NAME;
  case LVI_FIELD_VERSION:
    return LVI_REFUSED_VERSION;
  case LVI_FIELD_KEY_NAME:
    return LVI_REFUSED_KEY_NAME;
  default:
    return LVI_REFUSED_VALUE;
  }
}

// The explanation, checked for what it promises of itself: true when it says "refused".
bool refused(int32_t field, const std::string &text) {
  lviRefusal why{};
  FUZZ_CHECK(lviExplainRefusal(field, text.c_str(), &why) == 0);
  FUZZ_CHECK(why.length == text.size());
  FUZZ_CHECK(why.reason >= LVI_REFUSE_NONE && why.reason <= LVI_REFUSE_RUN);
  FUZZ_CHECK((why.reason == LVI_REFUSE_LENGTH) == (text.size() > why.limit));
  const bool pointed = why.reason >= LVI_REFUSE_CHARACTER;
  FUZZ_CHECK(pointed == (why.character >= 0));
  if (pointed) {
    FUZZ_CHECK(why.offset < text.size());
    FUZZ_CHECK(static_cast<unsigned char>(text[why.offset]) == why.character);
  }
  if (why.reason == LVI_REFUSE_CHARACTER) {
    FUZZ_CHECK(std::strchr(publishedSet(field), why.character) != nullptr);
  }
  return why.reason != LVI_REFUSE_NONE;
}

// A library handle in caller-I/O mode over memory and an empty file opened with it.
class Store {
public:
  explicit Store(Medium *medium = nullptr) : medium_(medium != nullptr ? medium : &empty_) {
    FUZZ_CHECK(lviInitLib(&lib_, kSeed, LVI_IO_CALLER, nullptr, nullptr,
                          fuzzsupport::mediumReadLine, fuzzsupport::mediumWriteLine) == 0);
    status_ = lviOpenFile(lib_, "rules", LVI_MODE_UPDATE, &file_, 0, medium_);
  }
  ~Store() {
    if (file_ != nullptr) {
      lviCloseFileNoSave(&file_);
    }
    lviFreeLib(&lib_);
  }
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;

  int32_t openStatus() const { return status_; }
  int32_t lib() { return lib_; }
  lviFile *file() { return file_; }

private:
  Medium empty_;
  Medium *medium_;
  int32_t lib_ = -1;
  lviFile *file_ = nullptr;
  int32_t status_ = 0;
};

void checkSectionName(const std::string &name) {
  Store store;
  lviSectionInfo info{};
  const int32_t status = lviAddSection(store.file(), name.c_str(), "1", &info);
  FUZZ_CHECK(status == (refused(LVI_FIELD_SECTION_NAME, name) ? LVI_ERR_BAD_SECTION_NAME : 0));
}

void checkVersion(const std::string &version) {
  Store store;
  lviSectionInfo info{};
  const int32_t status = lviAddSection(store.file(), "V", version.c_str(), &info);
  FUZZ_CHECK(status == (refused(LVI_FIELD_VERSION, version) ? LVI_ERR_BAD_VERSION : 0));
}

int32_t addKey(const std::string &name, const std::string &value) {
  Store store;
  lviSectionInfo info{};
  FUZZ_CHECK(lviAddSection(store.file(), "K", "1", &info) == 0);
  return lviAddKey(store.file(), &info, name.c_str(), value.c_str());
}

// Saves a model of one section with one key, loads it back and compares.
void checkRoundTrip(const std::string &name, const std::string &version, const std::string &key,
                    const std::string &value) {
  Medium written;
  {
    Store store;
    lviSectionInfo info{};
    FUZZ_CHECK(lviAddSection(store.file(), name.c_str(), version.c_str(), &info) == 0);
    FUZZ_CHECK(lviAddKey(store.file(), &info, key.c_str(), value.c_str()) == 0);
    lviFile *file = store.file();
    FUZZ_CHECK(lviSaveFile(&file, LVI_SAVE_CSUM, &written) == 0);
  }
  written.lines = fuzzsupport::splitLines(written.written);
  Store again(&written);
  FUZZ_CHECK(again.openStatus() == 0);
  lviLoadFindings found{};
  FUZZ_CHECK(lviGetLoadFindings(again.file(), &found) == 0);
  FUZZ_CHECK(found.droppedLines == 0 && found.damage == 0);
  lviSectionInfo info{};
  FUZZ_CHECK(lviGetFirstSection(again.file(), &info) == 0);
  FUZZ_CHECK(name == info.name);
  FUZZ_CHECK((name == LVI_ANY_VERSION_SECTION ? std::string() : version) == info.version);
  FUZZ_CHECK(info.sumMismatch == 0);
  char keyName[LVI_MAX_KEY_NAME + 1];
  static char readValue[LVI_MAX_VALUE + 1];
  FUZZ_CHECK(lviGetFirstKey(again.file(), &info, keyName, readValue, sizeof readValue) == 0);
  FUZZ_CHECK(key == keyName);
  FUZZ_CHECK(fuzzsupport::readBack(value) == readValue);
}

// Loads a header and the line; the load fails exactly when the failure names the line.
void checkLine(const std::string &line) {
  Medium source;
  source.lines = {"[S 1]\n", line + "\n"};
  Store store(&source);
  lviLoadFailure failure{};
  FUZZ_CHECK(lviGetLoadFailure(nullptr, &failure) == LVI_ERR_PARAM);
  int32_t lib = store.lib();
  FUZZ_CHECK(lviGetLoadFailure(&lib, &failure) == 0);
  if (store.openStatus() == 0) {
    FUZZ_CHECK(failure.reason == LVI_LOAD_NONE && failure.line == 0);
    return;
  }
  FUZZ_CHECK(store.openStatus() == LVI_ERR_TAMPERED);
  FUZZ_CHECK(failure.line == 2);
  FUZZ_CHECK(failure.reason >= LVI_LOAD_CHARACTER && failure.reason <= LVI_LOAD_EMPTY_VALUE);
  const size_t detailLength = std::strlen(failure.detail);
  FUZZ_CHECK(detailLength == (failure.reason == LVI_LOAD_CHARACTER ? 1u : 0u));
  if (failure.reason == LVI_LOAD_CHARACTER) {
    FUZZ_CHECK(std::strchr(LVI_TAMPER_CHARS, failure.detail[0]) != nullptr);
    FUZZ_CHECK(line.find(failure.detail[0]) != std::string::npos);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  InputReader input(data, size);
  const std::string name = input.text();
  const std::string version = input.text();
  const std::string key = input.text();
  const std::string value = input.text();
  const std::string line = input.text().substr(0, LVI_READ_BUF_SIZE - 2);

  checkSectionName(name);
  checkVersion(version);
  const bool keyRefused = refused(LVI_FIELD_KEY_NAME, key);
  const int32_t keyStatus = addKey(key, "v");
  if (key == LVI_CSUM_KEY) {
    FUZZ_CHECK(!keyRefused && keyStatus == LVI_ERR_PARAM);
  } else {
    FUZZ_CHECK(keyStatus == (keyRefused ? LVI_ERR_BAD_KEY_NAME : 0));
  }
  const bool valueRefused = refused(LVI_FIELD_VALUE, value);
  FUZZ_CHECK(addKey("k", value) == (valueRefused ? LVI_ERR_BAD_VALUE : 0));

  // The store keeps a system section but never writes it; "CSUM" is the sum line's name.
  if (!refused(LVI_FIELD_SECTION_NAME, name) && name != LVI_SYSTEM_SECTION &&
      (name == LVI_ANY_VERSION_SECTION ? version.size() <= LVI_MAX_VERSION
                                       : !refused(LVI_FIELD_VERSION, version)) &&
      !keyRefused && key != LVI_CSUM_KEY && !valueRefused) {
    checkRoundTrip(name, version, key, value);
  }
  checkLine(line);
  return 0;
}
