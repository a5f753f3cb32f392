// SPDX-License-Identifier: MIT
// Allocation-failure sweep across the families that allocate.
//
// Each scenario is run once cleanly to count its allocations, then once for every allocation
// i with allocation i failing alone and once with every allocation from i on failing. Every
// status must be success or a documented failure with the state the contract promises, nothing
// may leak, and once failures stop the scenario must finish its work with the clean result.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVXRT_SWEEP_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KVXRT_SWEEP_LSAN 1
#endif
#if defined(KVXRT_SWEEP_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

#include "datafile/internal.h"
#include "kvxrt/base/lock.h"
#include "kvxrt/datafile.h"
#include "kvxrt/platform/query.h"
#include "kvxrt/testing.h"
#include "kvxrt/text.h"
#include "kvxrt/trace.h"
#include "kvxrt/vlist.h"
#include "kvxrt/vmsg.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

// 1 when LeakSanitizer finds memory that nothing references any more.
int leaksFound() {
#if defined(KVXRT_SWEEP_LSAN)
  return __lsan_do_recoverable_leak_check();
#else
  return 0;
#endif
}

using testsupport::listDir;
using testsupport::readFile;
using testsupport::writeFile;

// ---- Data-file helpers -------------------------------------------------------------------

// Lines of a caller-I/O file: served to the read routine, collected from the write routine.
struct Medium {
  std::vector<std::string> lines;
  size_t next = 0;
  std::string written;
};

int32_t mediumRead(char *buffer, int32_t size, FILE * /*stream*/, void *userData) {
  auto *medium = static_cast<Medium *>(userData);
  if (medium != nullptr && medium->next < medium->lines.size()) {
    vStrCopyBounded(buffer, static_cast<size_t>(size), medium->lines[medium->next++].c_str(), 0);
  }
  return 0;
}

int32_t mediumWrite(const char *line, FILE * /*stream*/, void *userData) {
  static_cast<Medium *>(userData)->written += line;
  return 0;
}

// The model of an open file read straight from its records, so that taking it allocates
// nothing and reports nothing. Sorted, sections and keys are listed by name: a run that
// recovers from a failure may have added them in another order.
std::string modelText(const lviFile *file, bool sorted) {
  std::vector<std::string> sections;
  for (const vlistNode *node = file->sections->head; node != nullptr; node = node->next) {
    const auto *section = static_cast<const lviSection *>(node->elt);
    std::vector<std::string> keys;
    for (const vlistNode *k = section->keys->head; k != nullptr; k = k->next) {
      const auto *key = static_cast<const lviKey *>(k->elt);
      keys.push_back(std::string(key->name()) + "=" + key->value);
    }
    if (sorted) {
      std::sort(keys.begin(), keys.end());
    }
    std::string text = "[" + std::string(section->name) + " " + section->version + "] " +
                       std::to_string(section->numKeys) + ":";
    for (const std::string &key : keys) {
      text += " " + key;
    }
    sections.push_back(text);
  }
  if (sorted) {
    std::sort(sections.begin(), sections.end());
  }
  std::string text = std::to_string(file->numSections) + " sections\n";
  for (const std::string &section : sections) {
    text += section + "\n";
  }
  return text;
}

lviSectionInfo infoFor(const char *name, const char *version) {
  lviSectionInfo info{};
  vStrCopyBounded(info.name, sizeof info.name, name, 0);
  vStrCopyBounded(info.version, sizeof info.version, version, 0);
  return info;
}

// Whether the file holds a section of that name and, when key is not null, that key in it.
bool holds(const lviFile *file, const char *name, const char *key) {
  for (const vlistNode *node = file->sections->head; node != nullptr; node = node->next) {
    const auto *section = static_cast<const lviSection *>(node->elt);
    if (std::strcmp(section->name, name) != 0) {
      continue;
    }
    if (key == nullptr) {
      return true;
    }
    for (const vlistNode *k = section->keys->head; k != nullptr; k = k->next) {
      if (std::strcmp(static_cast<const lviKey *>(k->elt)->name(), key) == 0) {
        return true;
      }
    }
  }
  return false;
}

// Expects `status` to be 0, or, while allocations may fail, one of `failures`.
void expectStatus(bool armed, int32_t status, std::initializer_list<int32_t> failures,
                  const char *what) {
  if (status == 0) {
    return;
  }
  const bool documented =
      armed && std::find(failures.begin(), failures.end(), status) != failures.end();
  EXPECT_TRUE(documented) << what << " returned " << status;
}

// ---- Scenarios ---------------------------------------------------------------------------

class Scenario {
public:
  virtual ~Scenario() = default;
  // Prepares what the scenario works on; allocations succeed here.
  virtual void setUp() {}
  // The work under test. With `armed`, allocations may fail: each status is checked against
  // the documented failures and the state they promise.
  virtual void run(bool armed) = 0;
  // With failures stopped: completes the work, tolerating what the run already did.
  virtual void recover() = 0;
  // Describes the finished work; equal to the clean run's.
  virtual std::string result() = 0;
  // Releases everything.
  virtual void tearDown() {}
};

const char kSampleFile[] = "[S-y-S-t-E-m 1]\n"
                           "FILENAME = sample.dat\n"
                           "NUMSECTION = 3\n"
                           "\n"
                           "[alpha 1]\n"
                           "a = 1\n"
                           "b = two words\n"
                           "CSUM = 77\n"
                           "\n"
                           "[beta 2]\n"
                           "c = 3\n"
                           "\n"
                           "[QELDIST ]\n"
                           "path = /opt/kvxrt\n";

// Library handle and file opened by the scenario; released at tear-down.
class DataFileScenario : public Scenario {
public:
  void tearDown() override {
    if (file_ != nullptr) {
      EXPECT_EQ(LVI_OK, lviCloseFileNoSave(&file_));
    }
    if (lib_ >= 0) {
      EXPECT_EQ(LVI_OK, lviFreeLib(&lib_));
    }
  }

protected:
  int32_t lib_ = -1;
  lviFile *file_ = nullptr;
  testsupport::TempDir dir_{"kvxrt_sweep"};
};

// A library handle is made and a file opened and loaded.
class OpenAndLoad : public DataFileScenario {
public:
  void setUp() override { writeFile(dir_.file("sample.dat"), kSampleFile); }
  void run(bool armed) override {
    int32_t status = lviInitLib(&lib_, 42, LVI_IO_FILE, nullptr, nullptr, nullptr, nullptr);
    expectStatus(armed, status, {LVI_ERR_NO_MEMORY}, "lviInitLib");
    if (status != 0) {
      EXPECT_EQ(-1, lib_);
      return;
    }
    status = open();
    expectStatus(armed, status, {LVI_ERR_NO_MEMORY, LVI_ERR_PARAM}, "lviOpenFile");
    if (status != 0) {
      EXPECT_EQ(nullptr, file_);
    }
    if (status == LVI_ERR_NO_MEMORY) {
      lviLoadFailure failure{};
      EXPECT_EQ(LVI_OK, lviGetLoadFailure(&lib_, &failure));
      EXPECT_EQ(LVI_LOAD_NO_MEMORY, failure.reason);
    }
  }
  void recover() override {
    if (lib_ < 0) {
      ASSERT_EQ(LVI_OK, lviInitLib(&lib_, 42, LVI_IO_FILE, nullptr, nullptr, nullptr, nullptr));
    }
    if (file_ == nullptr) {
      ASSERT_EQ(0, open());
    }
  }
  std::string result() override { return file_ == nullptr ? "" : modelText(file_, false); }

private:
  int32_t open() {
    return lviOpenFile(lib_, dir_.file("sample.dat").c_str(), LVI_MODE_READ, &file_, 0, nullptr);
  }
};

// Sections and keys are added to a new caller-I/O file, a value grows and a key goes.
class AddSectionsAndKeys : public DataFileScenario {
public:
  void setUp() override {
    ASSERT_EQ(LVI_OK,
              lviInitLib(&lib_, 7, LVI_IO_CALLER, nullptr, nullptr, mediumRead, mediumWrite));
    ASSERT_EQ(LVI_OK, lviOpenFile(lib_, "added.dat", LVI_MODE_CREATE, &file_, 0, &medium_));
  }
  void run(bool armed) override {
    for (const Step &step : steps()) {
      const std::string before = modelText(file_, false);
      const int32_t status = apply(step);
      std::vector<int32_t> allowed = {LVI_ERR_NO_MEMORY, LVI_ERR_PARAM};
      if (step.kind == Step::setValue) {
        allowed = {LVI_ERR_NO_MEMORY};
      } else if (step.kind == Step::deleteKey) {
        allowed = {};
      }
      // A section or key whose addition failed is not found.
      const bool needsKey = step.kind == Step::setValue || step.kind == Step::deleteKey;
      if (step.kind != Step::addSection &&
          !holds(file_, step.section, needsKey ? step.key : nullptr)) {
        allowed.push_back(LVI_ERR_NOT_FOUND);
      }
      if (status != 0) {
        EXPECT_TRUE(armed && std::find(allowed.begin(), allowed.end(), status) != allowed.end())
            << step.describe() << " returned " << status;
        EXPECT_EQ(before, modelText(file_, false)) << step.describe();
      }
    }
  }
  void recover() override {
    for (const Step &step : steps()) {
      const int32_t status = apply(step);
      // What the run already did is found in place.
      const int32_t done = step.kind == Step::addSection  ? LVI_ERR_SECTION_EXISTS
                           : step.kind == Step::addKey    ? LVI_ERR_KEY_EXISTS
                           : step.kind == Step::deleteKey ? LVI_ERR_NOT_FOUND
                                                          : 0;
      EXPECT_TRUE(status == 0 || status == done) << step.describe() << " returned " << status;
    }
  }
  std::string result() override {
    medium_.written.clear();
    EXPECT_EQ(LVI_OK, lviSaveFile(&file_, LVI_SAVE_CSUM, &medium_));
    return modelText(file_, true) + "saved " + std::to_string(!medium_.written.empty());
  }

private:
  struct Step {
    enum Kind { addSection, addKey, setValue, deleteKey } kind;
    const char *section;
    const char *version;
    const char *key;
    const char *value;
    std::string describe() const {
      static const char *const names[] = {"add section", "add key", "set value", "delete key"};
      return std::string(names[kind]) + " " + section + " " + (key != nullptr ? key : "");
    }
  };
  static const std::vector<Step> &steps() {
    static const std::vector<Step> list = {
        {Step::addSection, "alpha", "1", nullptr, nullptr},
        {Step::addKey, "alpha", "1", "a", "1"},
        {Step::addKey, "alpha", "1", "b", "2"},
        {Step::addSection, "beta", "2", nullptr, nullptr},
        {Step::addKey, "beta", "2", "c", "3"},
        {Step::addKey, "beta", "2", "d", "4"},
        {Step::addSection, "QELDIST", "", nullptr, nullptr},
        {Step::addKey, "QELDIST", "", "path", "/opt/kvxrt"},
        {Step::setValue, "alpha", "1", "a", "a value long enough to need a block of its own"},
        {Step::deleteKey, "alpha", "1", "b", nullptr},
    };
    return list;
  }
  int32_t apply(const Step &step) {
    lviSectionInfo info = infoFor(step.section, step.version);
    switch (step.kind) {
    case Step::addSection:
      return lviAddSection(file_, step.section, step.version, &info);
    case Step::addKey:
      return lviAddKey(file_, &info, step.key, step.value);
    case Step::setValue:
      return lviSetKeyValue(file_, &info, step.key, step.value);
    case Step::deleteKey:
      return lviDeleteKey(file_, &info, step.key);
    }
    return -1;
  }
  Medium medium_;
};

// A key is added to a file on disk and the file saved: a failed save leaves the file as it
// was and no temporary file behind. With LVI_OPEN_LOCK the saves also move the file's lock.
template <uint32_t openFlags> class Save : public DataFileScenario {
public:
  void setUp() override {
    path_ = dir_.file("saved.dat");
    writeFile(path_, kSampleFile);
    ASSERT_EQ(LVI_OK, lviInitLib(&lib_, 42, LVI_IO_FILE, nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(LVI_OK,
              lviOpenFile(lib_, path_.c_str(), LVI_MODE_UPDATE, &file_, openFlags, nullptr));
    original_ = readFile(path_);
  }
  void run(bool armed) override {
    lviSectionInfo info = infoFor("beta", "2");
    const std::string before = modelText(file_, false);
    int32_t status = lviAddKey(file_, &info, "added", "during the sweep");
    expectStatus(armed, status, {LVI_ERR_NO_MEMORY, LVI_ERR_PARAM}, "lviAddKey");
    if (status != 0) {
      EXPECT_EQ(before, modelText(file_, false));
    }
    status = lviSaveFile(&file_, LVI_SAVE_CSUM, nullptr);
    expectStatus(armed, status, {LVI_ERR_NOT_AUTHORIZED, LVI_ERR_WRITE}, "lviSaveFile");
    EXPECT_NE(nullptr, file_);
    if (status != 0) {
      EXPECT_EQ(original_, readFile(path_));
    }
    EXPECT_EQ(std::vector<std::string>{"saved.dat"}, listDir(dir_.path()));
  }
  void recover() override {
    lviSectionInfo info = infoFor("beta", "2");
    const int32_t status = lviAddKey(file_, &info, "added", "during the sweep");
    EXPECT_TRUE(status == 0 || status == LVI_ERR_KEY_EXISTS) << status;
    EXPECT_EQ(LVI_OK, lviSaveFile(&file_, LVI_SAVE_CSUM, nullptr));
  }
  std::string result() override {
    std::string names;
    for (const std::string &name : listDir(dir_.path())) {
      names += name + " ";
    }
    // The FILENAME line names this run's directory.
    std::string text = readFile(path_);
    for (size_t at; (at = text.find(dir_.path())) != std::string::npos;) {
      text.replace(at, dir_.path().size(), "<dir>");
    }
    return names + "\n" + text;
  }

private:
  std::string path_;
  std::string original_;
};

// ---- Lists -------------------------------------------------------------------------------

int32_t matchSameParity(vmsgContext *, void *, void *key, void *elt) {
  return (reinterpret_cast<intptr_t>(key) - reinterpret_cast<intptr_t>(elt)) % 2 == 0 ? 0 : 1;
}

void *element(intptr_t value) {
  return reinterpret_cast<void *>(value);
}

// Element values in order, the cursor's value and the count, read from the records.
std::string listText(const vlist *list) {
  if (list == nullptr) {
    return "none";
  }
  std::string text;
  for (const vlistNode *node = list->head; node != nullptr; node = node->next) {
    text += std::to_string(reinterpret_cast<intptr_t>(node->elt)) + " ";
  }
  text += "| cursor ";
  text += list->current != nullptr ? std::to_string(reinterpret_cast<intptr_t>(list->current->elt))
                                   : "none";
  return text + " | " + std::to_string(list->numElt);
}

// A list is made, filled through every insertion and searched for matches.
class ListInsertAndFind : public Scenario {
public:
  void run(bool armed) override {
    int32_t status = vlistNew(&context_, nullptr, &list_);
    expectStatus(armed, status, {121}, "vlistNew");
    if (status != 0) {
      EXPECT_EQ(nullptr, list_);
      return;
    }
    vlistSetRtnComparElt(&context_, nullptr, list_, matchSameParity);
    insertAll(armed);
    const std::string before = listText(list_);
    status = vlistFindMatches(&context_, nullptr, list_, element(0), &matches_);
    if (status == 0) {
      ASSERT_NE(nullptr, matches_);
      EXPECT_EQ(evenElements(), elementsOf(matches_));
    } else if (list_->numElt == 0) {
      EXPECT_EQ(-2, status);
    } else {
      // The result record (121) or one of its nodes (-2) could not be had.
      EXPECT_TRUE(armed && (status == 121 || status == -2)) << "vlistFindMatches " << status;
      EXPECT_EQ(nullptr, matches_);
      EXPECT_EQ(before, listText(list_));
    }
  }
  void recover() override {
    if (list_ == nullptr) {
      ASSERT_EQ(0, vlistNew(&context_, nullptr, &list_));
      vlistSetRtnComparElt(&context_, nullptr, list_, matchSameParity);
    }
    if (matches_ != nullptr) {
      EXPECT_EQ(0, vlistFree(&context_, nullptr, &matches_));
    }
    EXPECT_EQ(0, vlistMakeEmpty(&context_, nullptr, list_));
    insertAll(false);
    EXPECT_EQ(0, vlistFindMatches(&context_, nullptr, list_, element(0), &matches_));
  }
  std::string result() override { return listText(list_) + "\n" + listText(matches_); }
  void tearDown() override {
    for (vlist **list : {&list_, &matches_}) {
      if (*list != nullptr) {
        EXPECT_EQ(0, vlistFree(&context_, nullptr, list));
      }
    }
    vmsgClear(&context_);
  }

private:
  // Every insertion in turn; a failed one (121) leaves the list as it was.
  void insertAll(bool armed) {
    using Insert = int32_t (*)(vmsgContext *, void *, vlist *, void *);
    const std::pair<Insert, intptr_t> inserts[] = {
        {vlistAppend, 1},      {vlistAppend, 2},       {vlistPrepend, 10},
        {vlistInsertAfter, 3}, {vlistInsertBefore, 4}, {vlistAppend, 6},
    };
    for (const auto &[insert, value] : inserts) {
      const std::string before = listText(list_);
      const int32_t status = insert(&context_, nullptr, list_, element(value));
      expectStatus(armed, status, {121}, "insertion");
      if (status != 0) {
        EXPECT_EQ(before, listText(list_)) << "inserting " << value;
      }
    }
  }
  static std::vector<intptr_t> elementsOf(const vlist *list) {
    std::vector<intptr_t> values;
    for (const vlistNode *node = list->head; node != nullptr; node = node->next) {
      values.push_back(reinterpret_cast<intptr_t>(node->elt));
    }
    return values;
  }
  std::vector<intptr_t> evenElements() const {
    std::vector<intptr_t> values = elementsOf(list_);
    values.erase(
        std::remove_if(values.begin(), values.end(), [](intptr_t v) { return v % 2 != 0; }),
        values.end());
    return values;
  }
  vmsgContext context_{};
  vlist *list_ = nullptr;
  vlist *matches_ = nullptr;
};

// ---- Messages ----------------------------------------------------------------------------

// Catalogue messages and plain texts are appended past the 15 slots of a context.
class MessageAppends : public Scenario {
public:
  void run(bool armed) override {
    appendAll();
    int count = 0;
    ASSERT_EQ(0, vmsgGetCount(&context_, &count));
    ASSERT_EQ(VMSG_MAX_MESSAGES, count);
    // A message whose copy failed reads as the out-of-memory text and raises the severity to
    // fatal; the others read as they would have.
    bool anyLost = false;
    const std::vector<std::string> expected = expectedTexts();
    for (int i = 0; i < count; ++i) {
      char text[VMSG_BUF_SIZE];
      int length = 0;
      ASSERT_EQ(0, vmsgGetText(&context_, i, text, sizeof text));
      ASSERT_EQ(0, vmsgGetLength(&context_, i, &length));
      if (context_.messages[i] == nullptr) {
        EXPECT_TRUE(armed);
        EXPECT_STREQ(VMSG_NO_MEMORY_TEXT, text);
        EXPECT_EQ(50, length);
        anyLost = true;
      } else {
        EXPECT_EQ(expected[static_cast<size_t>(i)], text);
        EXPECT_EQ(static_cast<int>(std::strlen(text)) + 1, length);
      }
    }
    // A lost copy may since have been replaced in the last slot; the severity stays fatal.
    uint32_t severity = 0;
    ASSERT_EQ(0, vmsgGetSeverity(&context_, &severity));
    if (anyLost || !armed) {
      EXPECT_EQ(anyLost ? VMSG_FATAL : VMSG_ERROR, severity);
    } else {
      EXPECT_TRUE(severity == VMSG_ERROR || severity == VMSG_FATAL) << severity;
    }
  }
  void recover() override {
    EXPECT_EQ(0, vmsgClear(&context_));
    appendAll();
  }
  std::string result() override {
    std::string text;
    int count = 0;
    vmsgGetCount(&context_, &count);
    for (int i = 0; i < count; ++i) {
      char line[VMSG_BUF_SIZE];
      vmsgGetText(&context_, i, line, sizeof line);
      text += std::string(line) + "\n";
    }
    return text + "severity " + std::to_string(context_.severity);
  }
  void tearDown() override { vmsgClear(&context_); }

private:
  static constexpr int kMessages = 18;
  static std::string name(int i) { return "/data/file" + std::to_string(i); }
  void appendAll() {
    for (int i = 0; i < kMessages; ++i) {
      vmsgAdd(&context_, vmsgUtilTable, 105, i % 3 == 0 ? VMSG_ERROR : VMSG_WARNING,
              name(i).c_str(), "No such file or directory");
    }
    EXPECT_EQ(0, vmsgAddText(&context_, "a plain text appended last", VMSG_MESSAGE));
  }
  // The first fourteen messages, then the newest in the last slot.
  static std::vector<std::string> expectedTexts() {
    std::vector<std::string> texts;
    for (int i = 0; i < VMSG_MAX_MESSAGES - 1; ++i) {
      const char *label = i % 3 == 0 ? "Error   " : "Warning ";
      texts.push_back(std::string(label) + "(QEL0105): Unable to open `" + name(i) +
                      "': No such file or directory.");
    }
    texts.push_back("a plain text appended last");
    return texts;
  }
  vmsgContext context_{};
};

// ---- Tracing -----------------------------------------------------------------------------

std::vector<int32_t> historyCodes;

void collectHistory(const ptmErrHistoryEntry *entry) {
  historyCodes.push_back(entry->code);
}

// The trace file is chosen, a record written to it, an error recorded in the history and the
// front-end error file chosen.
class TraceRecord : public Scenario {
public:
  void setUp() override {
    ptmResetTrace();
    ptmSetTraceLevel(0);
    ptmReleaseErrorHistory();
  }
  void run(bool armed) override {
    constexpr auto kOutOfMemory = static_cast<int32_t>(PTM_STATUS_OUT_OF_MEMORY);
    int32_t status = ptmSetUserTraceFile(KTX_NULL, dir_.file("trace.log").c_str());
    expectStatus(armed, status, {kOutOfMemory}, "ptmSetUserTraceFile");
    // Without a trace file the record would go to standard error.
    if (status == 0) {
      ptmSetTraceLevel(PTM_TRACE_INFO);
      ptmTrace(PTM_TRACE_INFO, MessageArr_trace[0], __LINE__, "record during the sweep %d", 1);
      ptmSetTraceLevel(0);
    }
    status = ptmRecordError(7, __LINE__, "sweep.cpp");
    expectStatus(armed, status, {-2}, "ptmRecordError");
    status = KTXsetUserErrorFile(KTX_NULL, dir_.file("frontend.log").c_str());
    expectStatus(armed, status, {kOutOfMemory}, "KTXsetUserErrorFile");
  }
  void recover() override {
    ptmReleaseErrorHistory();
    EXPECT_EQ(0, ptmSetUserTraceFile(KTX_NULL, dir_.file("trace.log").c_str()));
    ptmSetTraceLevel(PTM_TRACE_INFO);
    ptmTrace(PTM_TRACE_INFO, MessageArr_trace[0], __LINE__, "record after the sweep");
    ptmSetTraceLevel(0);
    EXPECT_EQ(0, ptmRecordError(9, __LINE__, "sweep.cpp"));
    EXPECT_EQ(0, KTXsetUserErrorFile(KTX_NULL, dir_.file("frontend.log").c_str()));
  }
  std::string result() override {
    historyCodes.clear();
    PTM_printError(collectHistory);
    const bool traced =
        readFile(dir_.file("trace.log")).find("record after the sweep") != std::string::npos;
    std::string codes;
    for (int32_t code : historyCodes) {
      codes += std::to_string(code) + " ";
    }
    return "traced " + std::to_string(traced) + " history " + codes + " front-end file " +
           std::to_string(fs::exists(dir_.file("frontend.log")));
  }
  void tearDown() override {
    ptmSetTraceLevel(0);
    ptmResetTrace();
    ptmReleaseErrorHistory();
    KTXsetUserErrorFile(KTX_NULL, nullptr);
  }

private:
  testsupport::TempDir dir_{"kvxrt_sweep"};
};

// ---- Environment -------------------------------------------------------------------------

// Values of environment variables are copied: a variable read into a buffer, the web server
// root, a plain copy and the program search along PATH.
class EnvironmentCopies : public Scenario {
public:
  void setUp() override {
    setenv("KVXRT_SWEEP_VALUE", "sweep-value", 1);
    setenv("WEB_ROOT_DIR", "/srv/www", 1);
  }
  void run(bool armed) override {
    values_.clear();
    char buffer[64] = "x";
    int status = vGetenv("KVXRT_SWEEP_VALUE", buffer, sizeof buffer);
    expectStatus(armed, status, {-2}, "vGetenv");
    EXPECT_STREQ(status == 0 ? "xsweep-value" : "x", buffer);
    values_.push_back(buffer);

    char root[64] = "";
    status = vGetWebServerRoot(&context_, nullptr, root, sizeof root);
    expectStatus(armed, status, {150}, "vGetWebServerRoot");
    EXPECT_STREQ(status == 0 ? "/srv/www" : "", root);
    values_.push_back(root);

    char *copy = vGetenvCopy("KVXRT_SWEEP_VALUE");
    EXPECT_TRUE(copy != nullptr || armed);
    values_.push_back(copy != nullptr ? copy : "");
    std::free(copy);

    for (bool fromEnvp : {false, true}) {
      char found[VQUERY_PATH_SIZE] = "junk";
      status = fromEnvp ? vFindInEnvPath(&context_, nullptr, "sh", found, sizeof found)
                        : vFindInPath(&context_, nullptr, "sh", found, sizeof found);
      expectStatus(armed, status, {-2}, "program search");
      // Without a copy of PATH there is no list: the search from the environment array leaves
      // the buffer alone, the other clears it.
      if (status != 0) {
        EXPECT_STREQ(fromEnvp ? "junk" : "", found);
      }
      values_.push_back(found);
    }
  }
  void recover() override {
    run(false);
    for (const std::string &value : values_) {
      EXPECT_NE("", value);
    }
  }
  std::string result() override {
    std::string text;
    for (const std::string &value : values_) {
      text += value + "\n";
    }
    return text;
  }
  void tearDown() override {
    unsetenv("KVXRT_SWEEP_VALUE");
    unsetenv("WEB_ROOT_DIR");
    vmsgClear(&context_);
  }

private:
  vmsgContext context_{};
  std::vector<std::string> values_;
};

// ---- The sweep ---------------------------------------------------------------------------

struct Case {
  const char *name;
  std::function<std::unique_ptr<Scenario>()> make;
};

void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

template <typename T> Case caseOf(const char *name) {
  return {name, [] { return std::unique_ptr<Scenario>(std::make_unique<T>()); }};
}

const Case kCases[] = {
    caseOf<OpenAndLoad>("OpenAndLoad"),
    caseOf<AddSectionsAndKeys>("AddSectionsAndKeys"),
    caseOf<Save<0>>("Save"),
    caseOf<Save<LVI_OPEN_LOCK>>("SaveLocked"),
    caseOf<ListInsertAndFind>("ListInsertAndFind"),
    caseOf<MessageAppends>("MessageAppends"),
    caseOf<TraceRecord>("TraceRecord"),
    caseOf<EnvironmentCopies>("EnvironmentCopies"),
};

// Rows of the summary printed after the sweep: scenario, allocations, failing runs.
std::vector<std::string> &summary() {
  static std::vector<std::string> rows;
  return rows;
}

class SweepSummary : public ::testing::Environment {
public:
  void TearDown() override {
    if (summary().empty()) {
      return;
    }
    std::cout << "\nAllocation-failure sweep (runs: one per allocation failing alone and one "
                 "per allocation failing from there on)\n";
    for (const std::string &row : summary()) {
      std::cout << "  " << row << "\n";
    }
  }
};

[[maybe_unused]] ::testing::Environment *const summaryEnvironment =
    ::testing::AddGlobalTestEnvironment(new SweepSummary);

class AllocSweep : public ::testing::TestWithParam<Case> {};

TEST_P(AllocSweep, EveryAllocationFailing) {
  const Case &c = GetParam();
  ASSERT_EQ(0, leaksFound()) << "memory leaked before the sweep";

  std::string golden;
  unsigned long allocations = 0;
  {
    SCOPED_TRACE("clean run");
    auto scenario = c.make();
    scenario->setUp();
    const unsigned long before = ptmAllocCount();
    scenario->run(false);
    allocations = ptmAllocCount() - before;
    scenario->recover();
    golden = scenario->result();
    scenario->tearDown();
  }
  ASSERT_FALSE(HasFailure());
  ASSERT_GT(allocations, 0u);
  EXPECT_EQ(0, leaksFound()) << "clean run";

  unsigned long runs = 0;
  for (unsigned long i = 0; i < allocations; ++i) {
    for (long count : {1L, -1L}) {
      SCOPED_TRACE("allocation " + std::to_string(i) + " of " + std::to_string(allocations) +
                   (count == 1 ? " failing alone" : " and all after it failing"));
      auto scenario = c.make();
      scenario->setUp();
      ptmAllocFailAfter(static_cast<long>(i), count);
      scenario->run(true);
      ptmAllocFailClear();
      scenario->recover();
      EXPECT_EQ(golden, scenario->result());
      scenario->tearDown();
      EXPECT_EQ(0, leaksFound());
      ++runs;
      // The first failing point explains the fault; the rest would repeat it.
      if (HasFailure()) {
        return;
      }
    }
  }
  summary().push_back(std::string(c.name) + ": " + std::to_string(allocations) + " allocations, " +
                      std::to_string(runs) + " failing runs, all passed");
}

INSTANTIATE_TEST_SUITE_P(Scenarios, AllocSweep, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
