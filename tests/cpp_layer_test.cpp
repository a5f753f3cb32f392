// SPDX-License-Identifier: MIT
// The C++ layer (kvxrt/kvxrt.hpp) against the C calls it makes: statuses and their messages,
// the limits it checks before a call, owners that close what they hold, range-for walks,
// throwing overloads, and locks taken through the standard guards, a named lock between two
// real processes. Built twice: in the project's standard and as C++17.
#include <gtest/gtest.h>

#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kvxrt/kvxrt.hpp"
#include "support/files.h"
#include "support/process.h"

namespace {

using testsupport::TempDir;

// A null catalogue entry reads as "Error encountered.", the text the categories give for any
// number without a message.
std::string catalogueElement(const char *const *catalogue, int index) {
  return catalogue[index] != nullptr ? catalogue[index] : "Error encountered.";
}

// ---- Statuses as std::error_code --------------------------------------------------------

TEST(CppErrors, MessagesAreTheCataloguesTextsAsTheyStand) {
  // Categories are compared by address, as std::error_category objects are. Each datafile message
  // must be the table's text unchanged.
  for (int code = 2; code <= 22; ++code) {
    SCOPED_TRACE("datafile status " + std::to_string(code));
    const std::error_code ec = kvxrt::datafileError(code);
    EXPECT_EQ(&ec.category(), &kvxrt::datafileCategory());
    EXPECT_EQ(ec.value(), code);
    EXPECT_EQ(ec.message(), lviErrorTable[code]);
  }
  // Utility status 1xx looks up entry xx of its catalogue. For example, 105 reads entry 5, and
  // 142, whose entry is null, gives the default text.
  for (int code = 102; code <= 153; ++code) {
    SCOPED_TRACE("utility status " + std::to_string(code));
    EXPECT_EQ(kvxrt::utilityError(code).message(), catalogueElement(vmsgUtilTable, code % 100));
  }
  struct Case {
    const char *name;
    std::error_code ec;
    std::string message;
  };
  // A message's printf conversions come back unformatted. Numbers past either catalogue, or
  // negative ones, give the default text.
  const Case cases[] = {
      {"section not found", kvxrt::datafileError(LVI_ERR_NOT_FOUND),
       "Error : No matching section found"},
      {"conversions kept", kvxrt::utilityError(105), "Unable to open `%s': %s."},
      {"utility number without text", kvxrt::utilityError(142), "Error encountered."},
      {"past the store's catalogue", kvxrt::datafileError(23), "Error encountered."},
      {"no message", kvxrt::datafileError(-2), "Error encountered."},
      {"past the utility catalogue", kvxrt::utilityError(154), "Error encountered."},
      {"busy lock", kvxrt::lockError(2), "The lock is still busy after the wait"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ec.message(), c.message);
  }
  // Status 0 is success in every category: an error_code of value 0 converts to false.
  EXPECT_FALSE(kvxrt::datafileError(0));
  EXPECT_FALSE(kvxrt::utilityError(0));
  EXPECT_FALSE(kvxrt::lockError(0));
  EXPECT_STREQ(kvxrt::datafileCategory().name(), "kvxrt.datafile");
  EXPECT_STREQ(kvxrt::utilityCategory().name(), "kvxrt.utility");
  EXPECT_STREQ(kvxrt::lockCategory().name(), "kvxrt.lock");
  // The same number in two categories gives unequal codes.
  EXPECT_NE(kvxrt::datafileError(2), kvxrt::lockError(2));
}

TEST(CppErrors, LockStatusesMatchTheStandardConditions) {
  // The lock category maps both its own 2 and EBUSY to the standard busy condition, and 1 to
  // invalid_argument. 3 matches neither.
  EXPECT_EQ(kvxrt::lockError(2), std::errc::device_or_resource_busy);
  EXPECT_EQ(kvxrt::lockError(EBUSY), std::errc::device_or_resource_busy);
  EXPECT_EQ(kvxrt::lockError(1), std::errc::invalid_argument);
  EXPECT_NE(kvxrt::lockError(3), std::errc::device_or_resource_busy);
}

// ---- Library handles ------------------------------------------------------------------

// Whether the slot is taken: the message calls answer 9 for a free one.
bool slotTaken(int32_t slot) {
  // The slot is passed by pointer. The count is written but not used: only the status says whether
  // the slot is taken.
  int32_t count = 0;
  return lviGetNumMessages(&slot, &count) == 0;
}

TEST(CppLibrary, OwnerReleasesItsHandleAndMovesIt) {
  int32_t slot = -1;
  {
    // A default owner holds no handle and tests false. init returns an empty error_code on
    // success.
    kvxrt::Library lib;
    EXPECT_FALSE(lib);
    ASSERT_FALSE(lib.init());
    slot = lib.get();
    EXPECT_TRUE(slotTaken(slot));
    // Moving leaves the source empty, so only the last owner releases the slot at the end of the
    // scope.
    kvxrt::Library moved(std::move(lib));
    EXPECT_FALSE(lib);
    EXPECT_EQ(moved.get(), slot);
    kvxrt::Library assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), slot);
    EXPECT_TRUE(slotTaken(slot));
  }
  // Destroying the owners freed the slot.
  EXPECT_FALSE(slotTaken(slot));

  kvxrt::Library lib;
  // The arguments (0, 5) are refused with LVI_ERR_PARAM, and the owner stays empty with get() at
  // -1.
  const std::error_code refused = lib.init(0, 5);
  EXPECT_EQ(refused, kvxrt::datafileError(LVI_ERR_PARAM));
  EXPECT_FALSE(lib);
  EXPECT_EQ(lib.get(), -1);
}

TEST(CppLibrary, HandlesRunOutAndComeBackWhenTheirOwnersGo) {
  {
    // LVI_MAX_LIBS owners take every handle, so one more init reports LVI_ERR_NO_HANDLE.
    std::vector<kvxrt::Library> libs(LVI_MAX_LIBS);
    for (kvxrt::Library &lib : libs) {
      ASSERT_FALSE(lib.init());
    }
    kvxrt::Library one;
    EXPECT_EQ(one.init(), kvxrt::datafileError(LVI_ERR_NO_HANDLE));
  }
  kvxrt::Library again;
  // The vector's owners released their handles when it went out of scope, so a new init succeeds.
  EXPECT_FALSE(again.init());
}

// ---- Data files ------------------------------------------------------------------------

class CppDataFileTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_FALSE(lib_.init()); }

  // Opens path in mode, expecting success.
  kvxrt::DataFile open(const std::string &path, uint32_t mode) {
    kvxrt::DataFile file;
    EXPECT_FALSE(file.open(lib_, path, mode)) << path;
    return file;
  }

  // Discards the handle's messages.
  void dropMessages() {
    std::string text;
    // takeMessage succeeds while messages remain, so the loop stops at the first refusal, which is
    // -2 on an empty queue.
    while (!lib_.takeMessage(text)) {
    }
  }

  int32_t messageCount() {
    // Stays -1 if the count could not be read.
    int32_t count = -1;
    EXPECT_FALSE(lib_.messageCount(count));
    return count;
  }

  TempDir dir_{"kvxrt-cpp-layer"};
  kvxrt::Library lib_; // after dir_, so that it goes before the files are removed
};

TEST_F(CppDataFileTest, OwnerClosesWithoutSavingAndSavesOnlyWhenAsked) {
  // An owner going out of scope closes without saving, so the change to "new" never reaches the
  // file.
  const std::string path = dir_.file("kept.dat");
  testsupport::writeFile(path, "[A 1]\nk = old\n");
  {
    kvxrt::DataFile file = open(path, LVI_MODE_UPDATE);
    kvxrt::SectionInfo section{};
    ASSERT_FALSE(file.getSection("A", "1", section));
    ASSERT_FALSE(file.setValue(section, "k", "new"));
  }
  EXPECT_EQ(testsupport::readFile(path), "[A 1]\nk = old\n");

  kvxrt::DataFile file = open(path, LVI_MODE_UPDATE);
  kvxrt::SectionInfo section{};
  ASSERT_FALSE(file.getSection("A", "1", section));
  ASSERT_FALSE(file.setValue(section, "k", "new"));
  // save writes and keeps the file open. closeAndSave with LVI_SAVE_CSUM writes, adds a CSUM line
  // after the keys, and closes.
  EXPECT_FALSE(file.save());
  EXPECT_TRUE(file);
  std::string value;
  EXPECT_FALSE(file.getValue(section, "k", value));
  EXPECT_EQ(value, "new");
  EXPECT_FALSE(file.closeAndSave(LVI_SAVE_CSUM));
  EXPECT_FALSE(file);
  EXPECT_NE(testsupport::readFile(path).find("k = new\nCSUM = "), std::string::npos);

  // A file opened for reading is refused a save, as lviSaveFile refuses it, and stays open.
  kvxrt::DataFile reader = open(path, LVI_MODE_READ);
  // The refused save leaves the reader open.
  EXPECT_EQ(reader.save(), kvxrt::datafileError(LVI_ERR_PARAM));
  EXPECT_TRUE(reader);
  // The moved-from owner is empty. close on the new owner succeeds and empties it.
  kvxrt::DataFile moved(std::move(reader));
  EXPECT_FALSE(reader);
  EXPECT_TRUE(moved);
  EXPECT_FALSE(moved.close());
  EXPECT_FALSE(moved);
}

TEST_F(CppDataFileTest, FailuresReturnTheStoresStatusAndLeaveItsMessage) {
  kvxrt::DataFile file;
  // A failed open returns the store's status and queues exactly one message with the status
  // number. The next takeMessage gives -2 and clears the text.
  const std::error_code missing = file.open(lib_, dir_.file("absent.dat"), LVI_MODE_READ);
  EXPECT_EQ(missing, kvxrt::datafileError(LVI_ERR_NO_FILE));
  EXPECT_FALSE(file);
  std::string text;
  ASSERT_FALSE(lib_.takeMessage(text));
  EXPECT_EQ(text.rfind("Error   (LVI0002): ", 0), 0u) << text;
  EXPECT_EQ(lib_.takeMessage(text), kvxrt::datafileError(-2));
  EXPECT_EQ(text, "");

  // Move-assigns a newly created file into the empty owner.
  file = open(dir_.file("new.dat"), LVI_MODE_CREATE);
  kvxrt::SectionInfo section{};
  EXPECT_EQ(file.getSection("B", "1", section), kvxrt::datafileError(LVI_ERR_NOT_FOUND));
  ASSERT_FALSE(file.addSection("A", "1", section));
  // Adding an existing section or key is refused with its own status, and so is a value with a
  // line break.
  EXPECT_EQ(file.addSection("A", "1", section), kvxrt::datafileError(LVI_ERR_SECTION_EXISTS));
  ASSERT_FALSE(file.addKey(section, "k", "v"));
  EXPECT_EQ(file.addKey(section, "k", "v"), kvxrt::datafileError(LVI_ERR_KEY_EXISTS));
  EXPECT_EQ(file.addKey(section, "k2", "a\nb"), kvxrt::datafileError(LVI_ERR_BAD_VALUE));
  std::string value = "stale";
  // A failed lookup clears the output string.
  EXPECT_EQ(file.getValue(section, "absent", value), kvxrt::datafileError(LVI_ERR_NOT_FOUND));
  EXPECT_EQ(value, "");
  char small[1];
  // A 1-byte buffer is refused with LVI_ERR_PARAM, while 8 bytes hold "v" and its terminator.
  EXPECT_EQ(file.getValue(section, "k", small, sizeof small), kvxrt::datafileError(LVI_ERR_PARAM));
  char buffer[8];
  EXPECT_FALSE(file.getValue(section, "k", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "v");
  int64_t sum = 0;
  EXPECT_FALSE(file.sectionSum("A", "1", sum));
  // The sum read by name matches the one held in the SectionInfo.
  EXPECT_EQ(sum, section.sum);
  EXPECT_FALSE(file.deleteKey(section, "k"));
  EXPECT_EQ(file.deleteKey(section, "k"), kvxrt::datafileError(LVI_ERR_NOT_FOUND));
  EXPECT_FALSE(file.deleteSection("A", "1"));
  EXPECT_EQ(file.deleteSection("A", "1"), kvxrt::datafileError(LVI_ERR_NOT_FOUND));

  // Each failure above left the store's message of its status.
  const int32_t count = messageCount();
  EXPECT_GT(count, 0);
  // printMessages writes the queue to stderr and empties it.
  EXPECT_FALSE(lib_.printMessages(stderr));
  EXPECT_EQ(messageCount(), 0);
}

// The limits are checked before the C call, with the status the C call gives an over-long
// text of the field, and no message. A text within the limit goes to the C call, and a NUL
// byte, which the C call could not see, is refused like an over-long text.
TEST_F(CppDataFileTest, LimitsAreCheckedBeforeTheCall) {
  kvxrt::DataFile file = open(dir_.file("limits.dat"), LVI_MODE_CREATE);
  kvxrt::SectionInfo section{};
  ASSERT_FALSE(file.addSection("A", "1", section));
  ASSERT_FALSE(file.addKey(section, "k", "v"));
  // The C handle, used to repeat the layer's call directly.
  lviFile *raw = file.get();

  // Which argument carries the case's text.
  enum class Field { sectionName, version, keyName, value };
  struct Case {
    const char *name;
    Field field;
    std::string text;
    int32_t status; // what the layer returns
    bool callMade;  // whether the layer gives the text to the C call
  };
  // Five bytes, of which a C string sees only "ab".
  const std::string withNul("ab\0cd", 5);
  // Each field is tried at its limit, one over it, and with a NUL. The last row passes the length
  // checks and is refused by the store.
  const Case cases[] = {
      {"section name at the limit", Field::sectionName, std::string(LVI_MAX_SECTION_NAME, 's'), 0,
       true},
      {"section name over it", Field::sectionName, std::string(LVI_MAX_SECTION_NAME + 1, 's'),
       LVI_ERR_BAD_SECTION_NAME, false},
      {"section name with NUL", Field::sectionName, withNul, LVI_ERR_BAD_SECTION_NAME, false},
      {"version at the limit", Field::version, std::string(LVI_MAX_VERSION, 'v'), 0, true},
      {"version over it", Field::version, std::string(LVI_MAX_VERSION + 1, 'v'),
       LVI_ERR_BAD_VERSION, false},
      {"version with NUL", Field::version, withNul, LVI_ERR_BAD_VERSION, false},
      {"key name at the limit", Field::keyName, std::string(LVI_MAX_KEY_NAME, 'k'), 0, true},
      {"key name over it", Field::keyName, std::string(LVI_MAX_KEY_NAME + 1, 'k'),
       LVI_ERR_BAD_KEY_NAME, false},
      {"key name with NUL", Field::keyName, withNul, LVI_ERR_BAD_KEY_NAME, false},
      {"value at the limit", Field::value, std::string(LVI_MAX_VALUE, 'x'), 0, true},
      {"value over it", Field::value, std::string(LVI_MAX_VALUE + 1, 'x'), LVI_ERR_BAD_VALUE,
       false},
      {"value with NUL", Field::value, withNul, LVI_ERR_BAD_VALUE, false},
      {"refused by the store itself", Field::keyName, "a b", LVI_ERR_BAD_KEY_NAME, true},
  };
  // Numbers each case, so names made by successful cases never clash with earlier ones.
  int serial = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the queue, so the count below sees only this case's messages.
    dropMessages();
    const std::string unique = std::to_string(++serial);
    kvxrt::SectionInfo info{};
    std::error_code ec;
    // The version and value cases use other name prefixes than the layer's call, so the direct
    // call adds a separate entry.
    std::function<int32_t()> cCall; // the C call with the same text, cut at a NUL
    switch (c.field) {
    case Field::sectionName:
      ec = file.addSection(c.text, unique, info);
      cCall = [&] { return lviAddSection(raw, c.text.c_str(), unique.c_str(), &info); };
      break;
    case Field::version:
      ec = file.addSection("V" + unique, c.text, info);
      cCall = [&] { return lviAddSection(raw, ("C" + unique).c_str(), c.text.c_str(), &info); };
      break;
    case Field::keyName:
      ec = file.addKey(section, c.text, "v");
      cCall = [&] { return lviAddKey(raw, &section, c.text.c_str(), "v"); };
      break;
    case Field::value:
      ec = file.addKey(section, "k" + unique, c.text);
      cCall = [&] { return lviAddKey(raw, &section, ("c" + unique).c_str(), c.text.c_str()); };
      break;
    }
    EXPECT_EQ(ec, kvxrt::datafileError(c.status));
    // A row the store answered was already compared above.
    if (c.callMade) {
      continue; // the store's own answer
    }
    EXPECT_EQ(messageCount(), 0) << "a refusal before the call leaves no message";
    const int32_t cStatus = cCall();
    // An over-long text gets the same status from the C call, so the layer's refusal mirrors it. A
    // text with a NUL succeeds in the C call only because it is cut, which is why the layer
    // refuses it itself.
    if (c.text.find('\0') == std::string::npos) {
      EXPECT_EQ(cStatus, c.status) << "the C call refuses the over-long text alike";
    } else {
      EXPECT_EQ(cStatus, 0) << "the C call would have taken the text cut at its NUL";
    }
  }

  // The lookups and changes check their names alike.
  dropMessages();
  std::string value;
  const std::string longKey(LVI_MAX_KEY_NAME + 1, 'k');
  const std::string longValue(LVI_MAX_VALUE + 1, 'x');
  const std::string longName(LVI_MAX_SECTION_NAME + 1, 's');
  const std::string longVersion(LVI_MAX_VERSION + 1, 'v');
  int64_t sum = 0;
  // Each lookup and change gives its field's status and leaves no message.
  EXPECT_EQ(file.getValue(section, longKey, value), kvxrt::datafileError(LVI_ERR_BAD_KEY_NAME));
  EXPECT_EQ(file.setValue(section, longKey, "v"), kvxrt::datafileError(LVI_ERR_BAD_KEY_NAME));
  EXPECT_EQ(file.setValue(section, "k", longValue), kvxrt::datafileError(LVI_ERR_BAD_VALUE));
  EXPECT_EQ(file.deleteKey(section, withNul), kvxrt::datafileError(LVI_ERR_BAD_KEY_NAME));
  EXPECT_EQ(file.getSection(longName, "1", section),
            kvxrt::datafileError(LVI_ERR_BAD_SECTION_NAME));
  EXPECT_EQ(file.deleteSection("A", longVersion), kvxrt::datafileError(LVI_ERR_BAD_VERSION));
  EXPECT_EQ(file.sectionSum(withNul, "1", sum), kvxrt::datafileError(LVI_ERR_BAD_SECTION_NAME));
  EXPECT_EQ(messageCount(), 0);

  // A value at the limit comes out whole.
  const std::string full(LVI_MAX_VALUE, 'y');
  // A value of exactly LVI_MAX_VALUE characters round-trips unchanged.
  ASSERT_FALSE(file.setValue(section, "k", full));
  ASSERT_FALSE(file.getValue(section, "k", value));
  EXPECT_EQ(value, full);

  // A file name over the limit, or with a NUL, is refused with 11 and nothing is created.
  kvxrt::DataFile other;
  // The directory prefix comes on top of LVI_MAX_FILE_NAME characters, so the whole path exceeds
  // the limit.
  const std::string longPath = dir_.path() + "/" + std::string(LVI_MAX_FILE_NAME, 'f');
  EXPECT_EQ(other.open(lib_, longPath, LVI_MODE_CREATE), kvxrt::datafileError(LVI_ERR_PARAM));
  // As a C string this path would be dir/cut. The pathExists check shows nothing was created under
  // that name.
  const std::string nulPath = dir_.file("cut") + std::string("\0.dat", 5);
  EXPECT_EQ(other.open(lib_, nulPath, LVI_MODE_CREATE), kvxrt::datafileError(LVI_ERR_PARAM));
  EXPECT_FALSE(testsupport::pathExists(dir_.file("cut")));
  EXPECT_FALSE(other);
}

TEST_F(CppDataFileTest, RangeForWalksSectionsAndKeysAsTheCWalkDoes) {
  const std::string path = dir_.file("walk.dat");
  testsupport::writeFile(path, "[A 1]\na = 1\nb = 2\n[B 2]\n[C 3]\nc = 3\n");
  kvxrt::DataFile file = open(path, LVI_MODE_READ);
  std::vector<std::string> seen;
  kvxrt::SectionRange sections = file.sections();
  // Sections and keys come out in file order. Each range keeps the status that ended its walk.
  for (const kvxrt::SectionInfo &section : sections) {
    seen.push_back(std::string(section.name) + " " + section.version);
    kvxrt::KeyRange keys = file.keys(section);
    for (const kvxrt::KeyEntry &key : keys) {
      seen.push_back("  " + std::string(key.name) + "=" + std::string(key.value));
    }
    // Read after the loop: 15 after the last key, and 11 for section B, which has no keys.
    seen.push_back(std::string("  end ") + std::to_string(keys.endStatus().value()));
  }
  // The section walk ends with LVI_ERR_END.
  EXPECT_EQ(sections.endStatus(), kvxrt::datafileError(LVI_ERR_END));
  const std::vector<std::string> expected = {
      "A 1", "  a=1", "  b=2", "  end 15", "B 2", "  end 11", "C 3", "  c=3", "  end 15",
  };
  EXPECT_EQ(seen, expected);

  // Keys of an absent section, and a file without sections.
  kvxrt::SectionInfo absent{};
  // Section name "Z" with an empty version matches nothing, so the range is empty and ends with
  // LVI_ERR_NOT_FOUND.
  std::strcpy(absent.name, "Z");
  kvxrt::KeyRange none = file.keys(absent);
  EXPECT_EQ(none.begin(), none.end());
  EXPECT_EQ(none.endStatus(), kvxrt::datafileError(LVI_ERR_NOT_FOUND));
  kvxrt::DataFile empty = open(dir_.file("empty.dat"), LVI_MODE_CREATE);
  kvxrt::SectionRange nothing = empty.sections();
  EXPECT_EQ(nothing.begin(), nothing.end());
  // A file without sections gives an empty walk that ends with LVI_ERR_PARAM, not LVI_ERR_END.
  EXPECT_EQ(nothing.endStatus(), kvxrt::datafileError(LVI_ERR_PARAM));
}

#if KVXRT_CPP_EXCEPTIONS
TEST_F(CppDataFileTest, ThrowingOverloadsThrowTheStatus) {
  struct Case {
    const char *name;
    std::function<void()> call;
    std::error_code expected;
    const char *what;
  };
  const std::string path = dir_.file("throwing.dat");
  // The throwOnError overloads return their result and throw std::system_error on failure.
  kvxrt::DataFile file(kvxrt::throwOnError, lib_, path, LVI_MODE_CREATE);
  kvxrt::SectionInfo section = file.addSection(kvxrt::throwOnError, "A", "1");
  file.addKey(kvxrt::throwOnError, section, "k", "v");
  EXPECT_EQ(file.getValue(kvxrt::throwOnError, section, "k"), "v");
  // Each row gives the status the thrown code must carry and the C call's name its what() must
  // contain.
  const Case cases[] = {
      {"library", [] { kvxrt::Library bad(kvxrt::throwOnError, 0, 5); },
       kvxrt::datafileError(LVI_ERR_PARAM), "lviInitLib"},
      {"open",
       [&] {
         // Built only for the throw; the object is never used.
         kvxrt::DataFile absent(kvxrt::throwOnError, lib_, dir_.file("absent"), LVI_MODE_READ);
       },
       kvxrt::datafileError(LVI_ERR_NO_FILE), "lviOpenFile"},
      {"value", [&] { file.getValue(kvxrt::throwOnError, section, "absent"); },
       kvxrt::datafileError(LVI_ERR_NOT_FOUND), "lviGetKeyValue"},
      {"key", [&] { file.addKey(kvxrt::throwOnError, section, "k", "v"); },
       kvxrt::datafileError(LVI_ERR_KEY_EXISTS), "lviAddKey"},
      {"limit", [&] { file.setValue(kvxrt::throwOnError, section, "k", std::string(2501, 'x')); },
       kvxrt::datafileError(LVI_ERR_BAD_VALUE), "lviSetKeyValue"},
      {"section", [&] { file.getSection(kvxrt::throwOnError, "B", "1"); },
       kvxrt::datafileError(LVI_ERR_NOT_FOUND), "lviGetSection"},
      {"named lock", [] { kvxrt::NamedLock(std::string(PTM_LOCK_NAME_MAX + 1, 'n')).lock(); },
       kvxrt::lockError(1), "ptmAcquireNamedLock"},
      {"process lock", [] { kvxrt::ProcessLock(0).lock(); }, kvxrt::lockError(1), "ptmLockProcess"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Only std::system_error is caught; any other exception escapes and fails the test.
    try {
      c.call();
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::system_error &error) {
      EXPECT_EQ(error.code(), c.expected);
      EXPECT_NE(std::string(error.what()).find(c.what), std::string::npos) << error.what();
    }
  }
  // The throwing close saves, so the key reaches the file.
  file.closeAndSave(kvxrt::throwOnError);
  EXPECT_NE(testsupport::readFile(path).find("k = v"), std::string::npos);
}
#endif

// ---- Locks -----------------------------------------------------------------------------

// A lock name of this test program's own; no semaphore set of it may remain afterwards.
std::string lockName(const char *tag) {
  // The process id keeps runs from sharing semaphore sets, and the tag keeps tests apart.
  return "kvxrt-cpp-layer-test-" + std::to_string(getpid()) + "-" + tag;
}

bool setExists(const std::string &name) {
  uint32_t key = 0;
  // Turns the name into the System V IPC key the lock uses.
  EXPECT_EQ(ptmNameToKey(name.c_str(), &key), 0);
  // nsems 0 and no flags only look up an existing set. semget fails when there is none.
  return semget(static_cast<key_t>(key), 0, 0) >= 0;
}

// Reads one byte from fd: false at the end of the input.
bool awaitByte(int fd) {
  char c = 0;
  ssize_t n;
  // Retries a read interrupted by a signal. A result of 0 (end of input) or an error gives false.
  while ((n = read(fd, &c, 1)) == -1 && errno == EINTR) {
  }
  return n == 1;
}

bool sendByte(int fd) {
  const char c = 1;
  return write(fd, &c, 1) == 1;
}

TEST(CppNamedLock, ScopedLockKeepsAnotherProcessOut) {
  // Protocol: the child takes the lock and sends a byte, and the parent finds it busy and answers.
  // The child releases and sends again while the parent's guard waits, and a last byte lets the
  // child exit.
  const std::string name = lockName("scoped");
  int toChild[2];
  int toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each side closes the pipe ends it does not use.
    close(toChild[1]);
    close(toParent[0]);
    int status = 0;
    {
      kvxrt::NamedLock lock(name);
      // scoped_lock calls lock(), which waits until the lock is taken.
      std::scoped_lock hold(lock);
      // Held: told to the parent, which answers once it has found the lock busy.
      status = sendByte(toParent[1]) && awaitByte(toChild[0]) ? 0 : 10;
    }
    // Released: told again, to the parent whose guard waited for the release.
    status = status == 0 && sendByte(toParent[1]) && awaitByte(toChild[0]) ? 0 : 11;
    _exit(status);
  }
  testsupport::ChildReaper reaper(child);
  close(toChild[0]);
  close(toParent[1]);
  // From here on the child holds the lock.
  ASSERT_TRUE(awaitByte(toParent[0]));

  kvxrt::NamedLock lock(name);
  // try_lock, a 20 ms try_lock_for and a try_to_lock guard all fail while the child holds the
  // lock.
  EXPECT_FALSE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_for(std::chrono::milliseconds(20)));
  {
    std::unique_lock<kvxrt::NamedLock> attempt(lock, std::try_to_lock);
    EXPECT_FALSE(attempt.owns_lock());
  }
  // acquire(0) gives lockError(2), which also matches the standard busy condition. id() stays -1
  // while not held.
  EXPECT_EQ(lock.acquire(0), kvxrt::lockError(2));
  EXPECT_EQ(lock.acquire(0), std::errc::device_or_resource_busy);
  EXPECT_EQ(lock.id(), -1);

  // Told to release, the child may still hold the lock when the guard asks for it: the guard
  // then waits for the release.
  ASSERT_TRUE(sendByte(toChild[1]));
  {
    // Waits until the child releases. The byte read inside confirms the release came first.
    std::scoped_lock hold(lock);
    EXPECT_TRUE(awaitByte(toParent[0]));
    EXPECT_GE(lock.id(), 0);
    // Not recursive: another owner of the same name in this process is refused.
    kvxrt::NamedLock again(name);
    EXPECT_FALSE(again.try_lock());
  }
  // Releasing resets id() and removes the semaphore set.
  EXPECT_EQ(lock.id(), -1);
  EXPECT_FALSE(setExists(name));
  // The last byte ends the child's final wait, so it can exit with 0.
  ASSERT_TRUE(sendByte(toChild[1]));
  reaper.release();
  EXPECT_EQ(testsupport::waitExitStatus(child), 0);
  close(toChild[1]);
  close(toParent[0]);
}

TEST(CppNamedLock, OwnerReleasesWhatItHoldsAndRefusesBadNames) {
  const std::string name = lockName("owner");
  {
    kvxrt::NamedLock lock(name);
    // While held, the set exists and name() returns the given name.
    ASSERT_TRUE(lock.try_lock_for(std::chrono::seconds(1)));
    EXPECT_TRUE(setExists(name));
    EXPECT_EQ(lock.name(), name);
  }
  EXPECT_FALSE(setExists(name));

  struct Case {
    const char *name;
    std::string lockName;
  };
  const Case cases[] = {
      {"over PTM_LOCK_NAME_MAX", std::string(PTM_LOCK_NAME_MAX + 1, 'n')},
      {"with a NUL byte", std::string("kvxrt-cpp\0layer", 15)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A refused name gives lockError(1) from acquire and false from try_lock, and name() reads
    // empty.
    kvxrt::NamedLock lock(c.lockName);
    EXPECT_EQ(lock.acquire(0), kvxrt::lockError(1));
    EXPECT_FALSE(lock.try_lock());
    EXPECT_EQ(lock.name(), "");
  }
  // At the limit the name goes to the C call.
  const std::string longest = name + std::string(PTM_LOCK_NAME_MAX - name.size(), 'n');
  kvxrt::NamedLock lock(longest);
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
  // After the release, the set is gone.
  lock.unlock(); // a second release does nothing
  EXPECT_FALSE(setExists(longest));
}

// A child made by fork inherits the owner but not the hold: its unlock and destructor leave
// the parent's hold alone, as the C calls leave a lock to the process that took it.
TEST(CppNamedLock, ForkedCopyOfAnOwnerHoldsNothing) {
  const std::string name = lockName("forked");
  kvxrt::NamedLock lock(name);
  ASSERT_TRUE(lock.try_lock());
  const int32_t id = lock.id();
  const int status = testsupport::exitStatusOfChild([&] {
    // The child's copy reports -1, so it holds nothing even though the parent does.
    if (lock.id() != -1) {
      return 10;
    }
    lock.unlock(); // as the end of the owner's scope in the child would
    kvxrt::NamedLock other(name);
    // Exits 11 if the child could take the lock, which would mean the parent's hold had been lost.
    return other.try_lock() ? 11 : 0; // still the parent's
  });
  EXPECT_EQ(status, 0);
  // After the child's unlock, the parent still holds the lock and the set remains. Only the
  // parent's own unlock removes it.
  EXPECT_EQ(lock.id(), id);
  EXPECT_TRUE(setExists(name));
  lock.unlock();
  EXPECT_FALSE(setExists(name));
}

TEST(CppProcessLock, GuardsTakeItAndOtherThreadsFindItBusy) {
  // Slot 5 is accepted. The named lock comes from this test's own name.
  kvxrt::ProcessLock lock(5);
  kvxrt::NamedLock named(lockName("together"));
  {
    // std::scoped_lock of two locks goes through try_lock and unlock.
    std::scoped_lock both(lock, named);
    bool busyForOthers = false;
    std::thread other([&] {
      kvxrt::ProcessLock same(5);
      // Written in the thread and read only after join. Another thread on the same slot fails
      // try_lock, a 50 µs try_lock_for, and acquire(3) with EBUSY.
      busyForOthers = !same.try_lock() && !same.try_lock_for(std::chrono::microseconds(50)) &&
                      same.acquire(3) == kvxrt::lockError(EBUSY);
    });
    other.join();
    EXPECT_TRUE(busyForOthers);
  }
  // A unique_lock built with a duration calls try_lock_for. Once the guards have released, it
  // succeeds.
  std::unique_lock<kvxrt::ProcessLock> again(lock, std::chrono::milliseconds(1));
  EXPECT_TRUE(again.owns_lock());
  again.unlock();
  // Slot 8 is refused with lockError(1), yet slot() still reports 8. A negative wait is refused as
  // an invalid argument.
  kvxrt::ProcessLock bad(8);
  EXPECT_EQ(bad.acquire(0), kvxrt::lockError(1));
  EXPECT_EQ(bad.slot(), 8);
  EXPECT_EQ(lock.acquire(-1), std::errc::invalid_argument);
}

// ---- Tracing ---------------------------------------------------------------------------

std::string gRecords;

// A plain function pointer carries no context, so the records go to a global. length bytes are
// appended as given, without relying on a terminator.
int32_t collect(int32_t /*level*/, const char *text, int32_t length) {
  gRecords.append(text, static_cast<size_t>(length));
  return 0;
}

class CppTraceTest : public ::testing::Test {
protected:
  // Each test installs the collector on an empty record store.
  void SetUp() override {
    gRecords.clear();
    ASSERT_EQ(ptmSetUserTraceHandler(collect), 0);
  }
  void TearDown() override {
    // Resets the trace, the level and the last error, so later tests start from the defaults.
    ptmResetTrace();
    ptmSetTraceLevel(0);
    ptmSetLastError(0);
  }
};

TEST_F(CppTraceTest, FormatsWithTheLibrarysFormatter) {
  ASSERT_EQ(ptmSetTraceLevel(PTM_TRACE_INFO), 0);
  // Passed through "%s", its "%d" is printed as text, not read as a conversion.
  const std::string text = "100%d";
  // "%h" takes a pointer and a count and prints each byte as two hex digits followed by a space.
  const unsigned char bytes[] = {0xab, 0x01};
  struct Case {
    const char *name;
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      // The library's formatter pads "%-05d" with zeros on the right and reads "%llu" as
      // "lu": the platform's printf would not.
      {"left zeros", [] { kvxrt::trace(PTM_TRACE_INFO, "KTXop", 1, "%-05d|", 42); }, "42000|"},
      {"long modifier", [] { kvxrt::trace(PTM_TRACE_INFO, "KTXop", 2, "%llu", 7u); }, "lu"},
      {"integers",
       [] { kvxrt::trace(PTM_TRACE_INFO, "KTXop", 3, "%d %u %x %c", -3, 4u, 255, 'z'); },
       "-3 4 ff z"},
      {"strings", [&] { kvxrt::trace(PTM_TRACE_INFO, "KTXop", 4, "%s/%s", text, "lit"); },
       "100%d/lit"},
      {"bytes", [&] { kvxrt::trace(PTM_TRACE_INFO, "KTXop", 5, "%h", bytes, 2); }, "ab 01 "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    gRecords.clear();
    c.call();
    // Each record carries the module name and a line header, with the message on a line of its
    // own.
    EXPECT_NE(gRecords.find("KTXop, Line : "), std::string::npos) << gRecords;
    EXPECT_NE(gRecords.find("\n" + c.message + "\n"), std::string::npos) << gRecords;
  }

  // A message longer than a record's is cut at 2498 characters.
  gRecords.clear();
  const std::string longText(3000, 'm');
  kvxrt::trace(PTM_TRACE_INFO, "KTXop", 6, "%s", longText);
  // 3000 characters are cut to exactly 2498: a run of 2498 is found, and a run of 2499 is not.
  EXPECT_NE(gRecords.find("\n" + std::string(2498, 'm') + "\n"), std::string::npos);
  EXPECT_EQ(gRecords.find(std::string(2499, 'm')), std::string::npos);
}

TEST_F(CppTraceTest, FilteredRecordsAndErrorRecords) {
  // Level 0 lets no record through.
  ASSERT_EQ(ptmSetTraceLevel(0), 0);
  kvxrt::trace(PTM_TRACE_INFO, "KTXop", 1, "%d", 1);
  EXPECT_EQ(gRecords, "");
  ASSERT_EQ(ptmSetTraceLevel(PTM_TRACE_INFO), 0);
  // At PTM_TRACE_INFO, an empty or null format emits nothing. An error record is not emitted
  // either, since the level enables only PTM_TRACE_INFO.
  kvxrt::trace(PTM_TRACE_INFO, "KTXop", 2, "");
  kvxrt::trace(PTM_TRACE_INFO, "KTXop", 3, nullptr);
  kvxrt::trace(PTM_TRACE_ERROR, "KTXop", 4, "%d", 1);
  EXPECT_EQ(gRecords, "");

  // An error record stores its number even when the mask filters it out.
  kvxrt::traceError("KTXop", 5, 29);
  EXPECT_EQ(ptmGetLastError(), 29);
  EXPECT_EQ(gRecords, "");
  ASSERT_EQ(ptmSetTraceLevel(PTM_TRACE_ERROR), 0);
  // With PTM_TRACE_ERROR enabled, the error number also appears in the record.
  kvxrt::traceError("KTXop", 6, 30);
  EXPECT_EQ(ptmGetLastError(), 30);
  EXPECT_NE(gRecords.find("Error# : 30 : "), std::string::npos) << gRecords;
}

} // namespace
