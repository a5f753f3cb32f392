/* SPDX-License-Identifier: MIT */
/** @file
   @addtogroup kvxrt_cpp
   @par Data files
   kvxrt::Library owns a library handle (lviInitLib, lviFreeLib) and kvxrt::DataFile an open
   file (lviOpenFile); both are move-only. A DataFile that goes out of scope is closed
   without saving (lviCloseFileNoSave): saving is always asked for, with save or
   closeAndSave, and returns its status. Close the files of a library handle before the
   handle goes (declare the Library before its DataFiles): a file whose handle was released
   can no longer be closed.

   Texts go in as std::string_view and come out as std::string (or into the caller's buffer).
   A text longer than its field's limit (LVI_MAX_FILE_NAME, LVI_MAX_SECTION_NAME,
   LVI_MAX_VERSION, LVI_MAX_KEY_NAME, LVI_MAX_VALUE), or holding a NUL byte, which the C call
   could not see, is refused before the C call with the status the store gives an over-long
   text of that field: 11 for a file name, 18 for a section name, 20 for a version, 16 for a
   key name and 21 for a value. Such a refusal adds no message to the library handle.
   Every other status, and every message, is the store's own (kvxrt/datafile.h).

   sections() and keys() walk a file's sections and a section's keys with range-for, through
   lviGetFirstSection and lviGetNextSection, lviGetFirstKey and lviGetNextKey: the walk moves
   the file's current section or key as those calls do, and its end leaves the store's message
   of the status that ended it (15 after the last) in the library handle. The status that
   ended a walk is kept by the range (endStatus).
   @{ */
#ifndef KVXRT_DATAFILE_HPP
#define KVXRT_DATAFILE_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "kvxrt/datafile.h"
#include "kvxrt/error.hpp"

/** @} */

namespace kvxrt {
/** @addtogroup kvxrt_cpp
   @{ */

/** @cond KVXRT_DETAIL */
namespace detail {

using FileNameText = CText<LVI_MAX_FILE_NAME>;
using SectionNameText = CText<LVI_MAX_SECTION_NAME>;
using VersionText = CText<LVI_MAX_VERSION>;
using KeyNameText = CText<LVI_MAX_KEY_NAME>;
using ValueText = CText<LVI_MAX_VALUE>;

// The store's status of call(name, version) with both texts as C strings, or the status of
// the first text that does not fit its field.
template <typename Call>
std::error_code sectionCall(std::string_view name, std::string_view version, Call call) noexcept {
  const SectionNameText nameText(name);
  if (!nameText.fits()) {
    return datafileError(LVI_ERR_BAD_SECTION_NAME);
  }
  const VersionText versionText(version);
  if (!versionText.fits()) {
    return datafileError(LVI_ERR_BAD_VERSION);
  }
  return datafileError(call(nameText.c_str(), versionText.c_str()));
}

// The store's status of call(key) with the key name as a C string, or 16 when it does not fit.
template <typename Call> std::error_code keyCall(std::string_view keyName, Call call) noexcept {
  const KeyNameText key(keyName);
  return key.fits() ? datafileError(call(key.c_str())) : datafileError(LVI_ERR_BAD_KEY_NAME);
}

// The store's status of call(key, value) with both texts as C strings, or the status of the
// first text that does not fit its field.
template <typename Call>
std::error_code keyValueCall(std::string_view keyName, std::string_view value, Call call) noexcept {
  const ValueText valueText(value);
  return keyCall(keyName, [&](const char *key) {
    return valueText.fits() ? call(key, valueText.c_str()) : LVI_ERR_BAD_VALUE;
  });
}

} // namespace detail
/** @endcond */

/** A section descriptor of the store: name, version, sum and number of keys. Key operations
   select their section by its name and version; operations that succeed refresh it. */
using SectionInfo = lviSectionInfo;

/** Owns a library handle of the store and releases it (lviFreeLib) when it goes. */
class Library {
public:
  /** Holds no handle until init. */
  Library() noexcept = default;

#if KVXRT_CPP_EXCEPTIONS
  /** Creates a handle as init does; throws std::system_error with init's status on failure. */
  explicit Library(ThrowOnError, uint64_t seed = 0, int32_t ioMode = LVI_IO_FILE,
                   lviEncodeRtn encode = nullptr, lviDecodeRtn decode = nullptr,
                   lviReadLineRtn readLine = nullptr, lviWriteLineRtn writeLine = nullptr) {
    throwIfError(init(seed, ioMode, encode, decode, readLine, writeLine), "lviInitLib");
  }
#endif

  /** Releases the handle held. */
  ~Library() {
    reset();
  }

  /** Takes the handle of other, which then holds none. */
  Library(Library &&other) noexcept : lib_(std::exchange(other.lib_, -1)) {}
  /** Releases the handle held and takes the handle of other, which then holds none. */
  Library &operator=(Library &&other) noexcept {
    if (this != &other) {
      reset();
      lib_ = std::exchange(other.lib_, -1);
    }
    return *this;
  }
  Library(const Library &) = delete;            /**< Move-only. */
  Library &operator=(const Library &) = delete; /**< Move-only. */

  /** Releases the handle held, then creates one with lviInitLib and these arguments.
     Returns lviInitLib's status; on failure no handle is held. */
  std::error_code init(uint64_t seed = 0, int32_t ioMode = LVI_IO_FILE,
                       lviEncodeRtn encode = nullptr, lviDecodeRtn decode = nullptr,
                       lviReadLineRtn readLine = nullptr,
                       lviWriteLineRtn writeLine = nullptr) noexcept {
    reset();
    int32_t lib = -1;
    const int32_t status = lviInitLib(&lib, seed, ioMode, encode, decode, readLine, writeLine);
    if (status == 0) {
      lib_ = lib;
    }
    return datafileError(status);
  }

  /** Releases the handle held (lviFreeLib) and returns its status; nothing to release gives
     success. No handle is held afterwards. */
  std::error_code reset() noexcept {
    if (lib_ < 0) {
      return {};
    }
    int32_t lib = std::exchange(lib_, -1);
    return datafileError(lviFreeLib(&lib));
  }

  /** Gives up the handle without releasing it and returns it (-1 when none was held). */
  int32_t release() noexcept {
    return std::exchange(lib_, -1);
  }

  /** The handle's slot number, -1 when none is held. */
  int32_t get() const noexcept {
    return lib_;
  }

  /** Whether a handle is held. */
  explicit operator bool() const noexcept {
    return lib_ >= 0;
  }

  /** The number of messages the handle holds (lviGetNumMessages). */
  std::error_code messageCount(int32_t &count) const noexcept {
    int32_t lib = lib_;
    return datafileError(lviGetNumMessages(&lib, &count));
  }

  /** Moves the oldest message into text and discards it (lviGetMessage): the whole line,
     whatever its length. Returns lviGetMessage's status, -2 when there is no message (text
     is then empty). */
  std::error_code takeMessage(std::string &text) {
    text.clear();
    int32_t lib = lib_;
    int32_t length = 0;
    const int32_t status = lviGetMessageLength(&lib, 0, &length);
    if (status != 0) {
      return datafileError(status);
    }
    text.resize(static_cast<std::size_t>(length));
    const int32_t taken = lviGetMessage(&lib, text.data(), static_cast<uint32_t>(length));
    text.resize(taken == 0 ? std::strlen(text.c_str()) : 0);
    return datafileError(taken);
  }

  /** Moves the oldest message into the caller's buffer of size bytes, cut at size - 1
     characters, and discards it (lviGetMessage and its statuses). */
  std::error_code takeMessage(char *buffer, uint32_t size) noexcept {
    int32_t lib = lib_;
    return datafileError(lviGetMessage(&lib, buffer, size));
  }

  /** Writes every message to stream and discards them (lviPrintMessages). */
  std::error_code printMessages(FILE *stream) noexcept {
    int32_t lib = lib_;
    return datafileError(lviPrintMessages(&lib, stream));
  }

  /** Where and why the handle's most recent open failed to load its file (lviGetLoadFailure). */
  std::error_code loadFailure(lviLoadFailure &failure) const noexcept {
    int32_t lib = lib_;
    return datafileError(lviGetLoadFailure(&lib, &failure));
  }

private:
  int32_t lib_ = -1;
};

/** The position of a walk over a SectionRange or a KeyRange: an input iterator, equal to the
   range's end() once the walk has ended. */
template <typename Range> class WalkIterator {
public:
  using iterator_category = std::input_iterator_tag; /**< A single pass. */
  using value_type = typename Range::value_type;     /**< The element. */
  using difference_type = std::ptrdiff_t;            /**< Unused. */
  using pointer = const value_type *;                /**< To the element. */
  using reference = const value_type &;              /**< To the element. */

  /** The position of range, or the end with null. */
  explicit WalkIterator(Range *range = nullptr) noexcept : range_(range) {}
  /** The current element. */
  reference operator*() const noexcept { return range_->current(); }
  /** The current element. */
  pointer operator->() const noexcept { return &range_->current(); }
  /** Moves the walk one on. */
  WalkIterator &operator++() noexcept {
    range_->next();
    return *this;
  }
  /** Whether both positions have ended, or neither. */
  bool operator==(const WalkIterator &other) const noexcept { return ended() == other.ended(); }
  /** The opposite of ==. */
  bool operator!=(const WalkIterator &other) const noexcept { return !(*this == other); }

private:
  bool ended() const noexcept { return range_ == nullptr || range_->status_ != 0; }
  Range *range_;
};

/** The sections of an open file for range-for (DataFile::sections): each element is the
   SectionInfo of the current section, from lviGetFirstSection, then lviGetNextSection until
   one fails. An input range: it is walked once. */
class SectionRange {
public:
  using value_type = SectionInfo;              /**< The section's descriptor. */
  using iterator = WalkIterator<SectionRange>; /**< The position of the walk. */

  /** Walks the sections of file. */
  explicit SectionRange(lviFile *file) noexcept : file_(file) {}

  /** Starts the walk at the first section other than the system section
     (lviGetFirstSection). */
  iterator begin() noexcept {
    status_ = lviGetFirstSection(file_, &info_);
    return iterator(this);
  }
  /** The end of the walk. */
  iterator end() noexcept { return iterator(); }

  /** The status that ended the walk: 15 after the last section; 11 for a file without any
     section (or a null file); 15 also when the only sections are system sections; empty
     while the walk goes on. */
  std::error_code endStatus() const noexcept { return datafileError(status_); }

private:
  friend iterator;
  const SectionInfo &current() const noexcept { return info_; }
  void next() noexcept { status_ = lviGetNextSection(file_, &info_); }

  lviFile *file_;
  SectionInfo info_{};
  int32_t status_ = 0;
};

/** One key of a section during a walk: views of its name and value, valid until the walk
   moves on. */
struct KeyEntry {
  std::string_view name;  /**< The key's name. */
  std::string_view value; /**< The key's value. */
};

/** The keys of a section for range-for (DataFile::keys): each element is a KeyEntry, from
   lviGetFirstKey, then lviGetNextKey until one fails. An input range: it is walked once. */
class KeyRange {
public:
  using value_type = KeyEntry;             /**< The key. */
  using iterator = WalkIterator<KeyRange>; /**< The position of the walk. */

  /** Walks the keys of the section of file that section names (by name and version). */
  KeyRange(lviFile *file, const SectionInfo &section) noexcept : file_(file), info_(section) {}

  /** Starts the walk at the section's first key (lviGetFirstKey). */
  iterator begin() noexcept {
    take(lviGetFirstKey(file_, &info_, name_.data(), value_.data(), LVI_MAX_VALUE + 1));
    return iterator(this);
  }
  /** The end of the walk. */
  iterator end() noexcept { return iterator(); }

  /** The section's descriptor as the last call of the walk left it. */
  const SectionInfo &section() const noexcept { return info_; }

  /** The status that ended the walk: 15 after the last key; 11 for a section without keys;
     6 when the section is absent; empty while the walk goes on. */
  std::error_code endStatus() const noexcept { return datafileError(status_); }

private:
  friend iterator;
  const KeyEntry &current() const noexcept { return entry_; }
  void next() noexcept {
    take(lviGetNextKey(file_, &info_, name_.data(), value_.data(), LVI_MAX_VALUE + 1));
  }
  void take(int32_t status) noexcept {
    status_ = status;
    entry_ = status == 0 ? KeyEntry{name_.data(), value_.data()} : KeyEntry{};
  }

  lviFile *file_;
  SectionInfo info_;
  int32_t status_ = 0;
  std::array<char, LVI_MAX_KEY_NAME + 1> name_{};
  std::array<char, LVI_MAX_VALUE + 1> value_{};
  KeyEntry entry_;
};

/** Owns an open data file: closes it without saving (lviCloseFileNoSave) when it goes. */
class DataFile {
public:
  /** Holds no file until open. */
  DataFile() noexcept = default;

#if KVXRT_CPP_EXCEPTIONS
  /** Opens a file as open does; throws std::system_error with open's status on failure. */
  DataFile(ThrowOnError, const Library &lib, std::string_view fileName, uint32_t openMode,
           uint32_t openFlags = 0, void *userData = nullptr) {
    throwIfError(open(lib, fileName, openMode, openFlags, userData), "lviOpenFile");
  }
#endif

  /** Closes the file held without saving. */
  ~DataFile() {
    close();
  }

  /** Takes the file of other, which then holds none. */
  DataFile(DataFile &&other) noexcept : file_(std::exchange(other.file_, nullptr)) {}
  /** Closes the file held without saving and takes the file of other, which then holds
     none. */
  DataFile &operator=(DataFile &&other) noexcept {
    if (this != &other) {
      close();
      file_ = std::exchange(other.file_, nullptr);
    }
    return *this;
  }
  DataFile(const DataFile &) = delete;            /**< Move-only. */
  DataFile &operator=(const DataFile &) = delete; /**< Move-only. */

  /** Closes the file held without saving, then opens fileName with lviOpenFile and these
     arguments. Returns lviOpenFile's status (11 for a file name over LVI_MAX_FILE_NAME
     characters or holding a NUL byte, before the call); on failure no file is held. */
  std::error_code open(const Library &lib, std::string_view fileName, uint32_t openMode,
                       uint32_t openFlags = 0, void *userData = nullptr) noexcept {
    close();
    const detail::FileNameText name(fileName);
    if (!name.fits()) {
      return datafileError(LVI_ERR_PARAM);
    }
    return datafileError(
        lviOpenFile(lib.get(), name.c_str(), openMode, &file_, openFlags, userData));
  }

  /** Closes the file held without saving (lviCloseFileNoSave) and returns its status; nothing
     to close gives success. No file is held afterwards. */
  std::error_code close() noexcept {
    if (file_ == nullptr) {
      return {};
    }
    lviFile *file = std::exchange(file_, nullptr);
    return datafileError(lviCloseFileNoSave(&file));
  }

  /** Saves the model and closes the file (lviCloseFile). On failure the file stays open and
     held, with its model, as lviCloseFile leaves it. */
  std::error_code closeAndSave(uint32_t saveFlags = 0, void *userData = nullptr) noexcept {
    return datafileError(lviCloseFile(&file_, saveFlags, userData));
  }

  /** Saves the model and keeps the file open (lviSaveFile). */
  std::error_code save(uint32_t saveFlags = 0, void *userData = nullptr) noexcept {
    return datafileError(lviSaveFile(&file_, saveFlags, userData));
  }

  /** Gives up the file without closing it and returns it (null when none was held). */
  lviFile *release() noexcept {
    return std::exchange(file_, nullptr);
  }

  /** The open file, null when none is held. */
  lviFile *get() const noexcept {
    return file_;
  }

  /** Whether a file is held. */
  explicit operator bool() const noexcept {
    return file_ != nullptr;
  }

  /** What the load of the file found (lviGetLoadFindings). */
  std::error_code loadFindings(lviLoadFindings &findings) const noexcept {
    return datafileError(lviGetLoadFindings(file_, &findings));
  }

  /** Finds a section and fills info (lviGetSection). */
  std::error_code getSection(std::string_view name, std::string_view version,
                             SectionInfo &info) noexcept {
    return detail::sectionCall(name, version, [&](const char *n, const char *v) {
      return lviGetSection(file_, n, v, &info);
    });
  }

  /** Appends a new empty section and fills info (lviAddSection). */
  std::error_code addSection(std::string_view name, std::string_view version,
                             SectionInfo &info) noexcept {
    return detail::sectionCall(name, version, [&](const char *n, const char *v) {
      return lviAddSection(file_, n, v, &info);
    });
  }

  /** Removes a section with its keys (lviDeleteSection). */
  std::error_code deleteSection(std::string_view name, std::string_view version) noexcept {
    return detail::sectionCall(
        name, version, [&](const char *n, const char *v) { return lviDeleteSection(file_, n, v); });
  }

  /** Recomputes a section's integrity sum (lviGetSectionSum). */
  std::error_code sectionSum(std::string_view name, std::string_view version,
                             int64_t &sum) noexcept {
    return detail::sectionCall(name, version, [&](const char *n, const char *v) {
      return lviGetSectionSum(file_, n, v, &sum);
    });
  }

  /** Copies the value of a key of the section into value (lviGetKeyValue); value is empty on
     failure. */
  std::error_code getValue(SectionInfo &section, std::string_view keyName, std::string &value) {
    std::array<char, LVI_MAX_VALUE + 1> buffer;
    const std::error_code ec = getValue(section, keyName, buffer.data(), LVI_MAX_VALUE + 1);
    value.assign(ec ? "" : buffer.data());
    return ec;
  }

  /** Copies the value of a key of the section into the caller's buffer of size bytes
     (lviGetKeyValue; 11 when the value with its NUL does not fit). */
  std::error_code getValue(SectionInfo &section, std::string_view keyName, char *buffer,
                           uint32_t size) noexcept {
    return detail::keyCall(keyName, [&](const char *key) {
      return lviGetKeyValue(file_, &section, key, size, buffer);
    });
  }

  /** Appends a key to the section (lviAddKey). */
  std::error_code addKey(SectionInfo &section, std::string_view keyName,
                         std::string_view value) noexcept {
    return detail::keyValueCall(keyName, value, [&](const char *key, const char *text) {
      return lviAddKey(file_, &section, key, text);
    });
  }

  /** Replaces the value of a key of the section (lviSetKeyValue). */
  std::error_code setValue(SectionInfo &section, std::string_view keyName,
                           std::string_view value) noexcept {
    return detail::keyValueCall(keyName, value, [&](const char *key, const char *text) {
      return lviSetKeyValue(file_, &section, key, text);
    });
  }

  /** Removes a key of the section (lviDeleteKey). */
  std::error_code deleteKey(SectionInfo &section, std::string_view keyName) noexcept {
    return detail::keyCall(keyName,
                           [&](const char *key) { return lviDeleteKey(file_, &section, key); });
  }

  /** The file's sections, for range-for. */
  SectionRange sections() noexcept {
    return SectionRange(file_);
  }

  /** The keys of the section that section names, for range-for. */
  KeyRange keys(const SectionInfo &section) noexcept {
    return KeyRange(file_, section);
  }

#if KVXRT_CPP_EXCEPTIONS
  /** save, throwing std::system_error on failure. */
  void save(ThrowOnError, uint32_t saveFlags = 0, void *userData = nullptr) {
    throwIfError(save(saveFlags, userData), "lviSaveFile");
  }
  /** closeAndSave, throwing std::system_error on failure. */
  void closeAndSave(ThrowOnError, uint32_t saveFlags = 0, void *userData = nullptr) {
    throwIfError(closeAndSave(saveFlags, userData), "lviCloseFile");
  }
  /** getSection, returning the section; throws std::system_error on failure. */
  SectionInfo getSection(ThrowOnError, std::string_view name, std::string_view version) {
    SectionInfo info{};
    throwIfError(getSection(name, version, info), "lviGetSection");
    return info;
  }
  /** addSection, returning the new section; throws std::system_error on failure. */
  SectionInfo addSection(ThrowOnError, std::string_view name, std::string_view version) {
    SectionInfo info{};
    throwIfError(addSection(name, version, info), "lviAddSection");
    return info;
  }
  /** deleteSection, throwing std::system_error on failure. */
  void deleteSection(ThrowOnError, std::string_view name, std::string_view version) {
    throwIfError(deleteSection(name, version), "lviDeleteSection");
  }
  /** getValue, returning the value; throws std::system_error on failure. */
  std::string getValue(ThrowOnError, SectionInfo &section, std::string_view keyName) {
    std::string value;
    throwIfError(getValue(section, keyName, value), "lviGetKeyValue");
    return value;
  }
  /** addKey, throwing std::system_error on failure. */
  void addKey(ThrowOnError, SectionInfo &section, std::string_view keyName,
              std::string_view value) {
    throwIfError(addKey(section, keyName, value), "lviAddKey");
  }
  /** setValue, throwing std::system_error on failure. */
  void setValue(ThrowOnError, SectionInfo &section, std::string_view keyName,
                std::string_view value) {
    throwIfError(setValue(section, keyName, value), "lviSetKeyValue");
  }
  /** deleteKey, throwing std::system_error on failure. */
  void deleteKey(ThrowOnError, SectionInfo &section, std::string_view keyName) {
    throwIfError(deleteKey(section, keyName), "lviDeleteKey");
  }
#endif

private:
  lviFile *file_ = nullptr;
};

/** @} */
} // namespace kvxrt

#endif /* KVXRT_DATAFILE_HPP */
