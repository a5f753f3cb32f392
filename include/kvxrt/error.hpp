/* SPDX-License-Identifier: MIT */
/** @file
   @addtogroup kvxrt_cpp
   @par Statuses as std::error_code
   Each family's statuses have their own std::error_category: the store's (datafileCategory,
   the numbers of lviErrorTable), the utility catalogue's (utilityCategory, the numbers of
   vmsgUtilTable that the platform queries and file helpers return) and the locks'
   (lockCategory). A status of 0 gives an empty std::error_code, any other its number in the
   family's category, so `if (ec)` tests for a failure and `ec.value()` is the C status.
   The message of a catalogue status is the catalogue's text, as it stands: a text that takes
   arguments keeps its conversions unexpanded, since the category has no arguments to give it.
   A number without text reads "Error encountered.", as the reporter writes it.

   Every operation of the layer returns a std::error_code. Where the compiler has exceptions,
   the operations also have a throwing overload that takes kvxrt::throwOnError as its first
   argument, returns the result instead of filling an out-parameter, and throws
   std::system_error with the status's std::error_code on failure. Without exceptions these
   overloads are not declared: the macro KVXRT_CPP_EXCEPTIONS is 1 when the compiler has
   exceptions and 0 otherwise, and a program may define it as 0 itself before it includes a
   header of the layer.
   @{ */
#ifndef KVXRT_ERROR_HPP
#define KVXRT_ERROR_HPP

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "kvxrt/base/lock.h"
#include "kvxrt/datafile.h"
#include "kvxrt/vmsg.h"

/** 1 when the throwing overloads of the C++ layer are declared: when the compiler has
   exceptions, unless the program defines it as 0 before including a header of the layer. */
#ifndef KVXRT_CPP_EXCEPTIONS
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS) || defined(_CPPUNWIND)
#define KVXRT_CPP_EXCEPTIONS 1
#else
#define KVXRT_CPP_EXCEPTIONS 0
#endif
#endif

/** @} */

namespace kvxrt {
/** @addtogroup kvxrt_cpp
   @{ */

/** @cond KVXRT_DETAIL */
namespace detail {

// The text of message `number` of a catalogue, selected as the reporter selects it (element
// number % 100, between 2 and the highest index the catalogue declares, not null, not past
// its closing ""), or null when the number has no text. The text is never used as a format.
inline const char *catalogueText(const char *const *catalogue, int number) noexcept {
  const int index = number % 100;
  int highest = 0;
  for (const char *digit = catalogue[1]; digit != nullptr && *digit >= '0' && *digit <= '9';
       ++digit) {
    highest = highest * 10 + (*digit - '0');
    if (highest > 99) {
      highest = 99;
      break;
    }
  }
  if (index < 2 || index > highest) {
    return nullptr;
  }
  for (int k = 2; k < index; ++k) {
    if (catalogue[k] != nullptr && catalogue[k][0] == '\0') {
      return nullptr;
    }
  }
  const char *text = catalogue[index];
  return text != nullptr && text[0] != '\0' ? text : nullptr;
}

// A text of at most Limit characters made NUL-terminated in a buffer of its own, for a C
// call. fits() is false, and the buffer empty, for a longer text or one holding a NUL byte.
template <std::size_t Limit> class CText {
public:
  explicit CText(std::string_view text) noexcept
      : fits_(text.size() <= Limit && text.find('\0') == std::string_view::npos) {
    const std::size_t length = fits_ ? text.size() : 0;
    if (length != 0) {
      std::memcpy(buffer_.data(), text.data(), length);
    }
    buffer_[length] = '\0';
  }
  bool fits() const noexcept { return fits_; }
  const char *c_str() const noexcept { return buffer_.data(); }

private:
  std::array<char, Limit + 1> buffer_;
  bool fits_;
};

// A category whose messages are the texts of one catalogue.
class CatalogueCategory : public std::error_category {
public:
  CatalogueCategory(const char *name, const char *const *catalogue) noexcept
      : name_(name), catalogue_(catalogue) {}
  const char *name() const noexcept override { return name_; }
  std::string message(int status) const override {
    const char *text = catalogueText(catalogue_, status);
    return text != nullptr ? text : "Error encountered.";
  }

private:
  const char *name_;
  const char *const *catalogue_;
};

// What lock() of a lock type does when the lock cannot be had for another reason than a busy
// lock: lock() returns nothing, so it throws, or without exceptions ends the program as the
// standard library's mutexes then do.
[[noreturn]] inline void lockFailed(const std::error_code &ec, const char *what) {
#if KVXRT_CPP_EXCEPTIONS
  throw std::system_error(ec, what);
#else
  static_cast<void>(ec);
  static_cast<void>(what);
  std::abort();
#endif
}

class LockCategory : public std::error_category {
public:
  const char *name() const noexcept override { return "kvxrt.lock"; }
  std::string message(int status) const override {
    switch (status) {
    case PTM_STATUS_LOCK_ARGUMENT:
      return "Bad argument: a null or over-long name, or a bad slot or number of attempts";
    case PTM_STATUS_LOCK_BUSY:
      return "The lock is still busy after the wait";
    case PTM_STATUS_NO_LOCK_SET:
      return "The lock's semaphore set cannot be obtained";
    case EBUSY:
      return "The process lock is busy";
    case PTM_STATUS_NOT_CANONICAL:
      return "The path cannot be made canonical";
    default:
      return "Error encountered.";
    }
  }
  std::error_condition default_error_condition(int status) const noexcept override {
    switch (status) {
    case PTM_STATUS_LOCK_ARGUMENT:
      return std::errc::invalid_argument;
    case PTM_STATUS_LOCK_BUSY:
    case EBUSY:
      return std::errc::device_or_resource_busy;
    default:
      return std::error_condition(status, *this);
    }
  }
};

} // namespace detail
/** @endcond */

/** The category of the store's statuses (the codes of lviErrorTable, LVI_ERR_*), named
   "kvxrt.datafile"; its message of 6 is "Error : No matching section found". */
inline const std::error_category &datafileCategory() noexcept {
  static const detail::CatalogueCategory category("kvxrt.datafile", lviErrorTable);
  return category;
}

/** The category of the utility catalogue's numbers (vmsgUtilTable, 102..153), which the
   platform queries and file helpers return after reporting them; named "kvxrt.utility". Its
   message of 136 is "Unable to determine user's home directory%s: %s.", as the catalogue
   holds it. */
inline const std::error_category &utilityCategory() noexcept {
  static const detail::CatalogueCategory category("kvxrt.utility", vmsgUtilTable);
  return category;
}

/** The category of the named locks' and process locks' statuses (kvxrt/base/lock.h):
   PTM_STATUS_LOCK_ARGUMENT (1) a bad argument, PTM_STATUS_LOCK_BUSY (2) still busy after the
   wait, PTM_STATUS_NO_LOCK_SET (3) no semaphore set, EBUSY a busy process lock,
   PTM_STATUS_NOT_CANONICAL (-2) a path without canonical form. Named "kvxrt.lock". 1 is
   equivalent to std::errc::invalid_argument, 2 and EBUSY to
   std::errc::device_or_resource_busy. */
inline const std::error_category &lockCategory() noexcept {
  static const detail::LockCategory category;
  return category;
}

/** A status of the store as a std::error_code: empty for 0, else in datafileCategory. */
inline std::error_code datafileError(int32_t status) noexcept {
  return status == 0 ? std::error_code() : std::error_code(status, datafileCategory());
}

/** A status of the platform services as a std::error_code: empty for 0, else in
   utilityCategory. */
inline std::error_code utilityError(int status) noexcept {
  return status == 0 ? std::error_code() : std::error_code(status, utilityCategory());
}

/** A status of the locks as a std::error_code: empty for 0, else in lockCategory. */
inline std::error_code lockError(int status) noexcept {
  return status == 0 ? std::error_code() : std::error_code(status, lockCategory());
}

/** The type of throwOnError. */
struct ThrowOnError {
  /** Made only as throwOnError. */
  explicit constexpr ThrowOnError() = default;
};

/** Selects the overload of an operation that throws std::system_error instead of returning a
   status; those overloads are declared only where KVXRT_CPP_EXCEPTIONS is 1. */
inline constexpr ThrowOnError throwOnError{};

#if KVXRT_CPP_EXCEPTIONS
/** Throws std::system_error with ec and what when ec holds a failure; returns otherwise. */
inline void throwIfError(const std::error_code &ec, const char *what) {
  if (ec) {
    throw std::system_error(ec, what);
  }
}
#endif

/** @} */
} // namespace kvxrt

#endif /* KVXRT_ERROR_HPP */
