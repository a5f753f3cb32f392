/* SPDX-License-Identifier: MIT */
/** @file
   @addtogroup kvxrt_cpp
   @par Tracing
   kvxrt::trace writes a trace record (ptmTrace) whose message the library's formatter
   (fmt_snprintf, kvxrt/format.h) has made from a format and arguments: \%d, \%u, \%o, \%x,
   \%c take integers of at most 32 bits, \%s a C string or a std::string, \%h a pointer to
   bytes and an int count. Arguments of other types do not compile. The level test comes first, in
   the caller's code: a record that the mask filters out costs that test and nothing else.
   @{ */
#ifndef KVXRT_TRACE_HPP
#define KVXRT_TRACE_HPP

#include <cstdint>
#include <string>
#include <type_traits>

#include "kvxrt/format.h"
#include "kvxrt/trace.h"

/** @} */

namespace kvxrt {
/** @addtogroup kvxrt_cpp
   @{ */

/** @cond KVXRT_DETAIL */
namespace detail {

template <typename T> inline constexpr bool kAlwaysFalse = false;

template <typename T> constexpr bool isByteOrVoid() {
  using U = std::remove_cv_t<T>;
  return std::is_void_v<U> || std::is_same_v<U, char> || std::is_same_v<U, signed char> ||
         std::is_same_v<U, unsigned char>;
}

// An argument as the formatter reads it from the variable arguments.
template <typename T> auto traceArgument(const T &value) noexcept {
  using U = std::decay_t<const T &>;
  if constexpr (std::is_same_v<U, std::string>) {
    return value.c_str();
  } else if constexpr (std::is_pointer_v<U>) {
    static_assert(isByteOrVoid<std::remove_pointer_t<U>>(),
                  "the formatter takes pointers to characters (%s) or bytes (%h) only");
    return static_cast<U>(value);
  } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    static_assert(sizeof(U) <= sizeof(int32_t),
                  "the formatter's integer conversions take 32 bits: cast wider values");
    if constexpr (std::is_enum_v<U> || std::is_signed_v<U>) {
      return static_cast<int>(value);
    } else {
      return static_cast<unsigned>(value);
    }
  } else {
    static_assert(kAlwaysFalse<T>, "the formatter takes integers, C strings and std::string");
  }
}

} // namespace detail
/** @endcond */

/** Size of the buffer that kvxrt::trace formats a message into: a record's message holds at
   most 2498 characters. */
inline constexpr int32_t kTraceMessageSize = 2499;

/** Writes a trace record of level (not PTM_TRACE_ERROR: see traceError) for the operation
   name at line, with the message that fmt_snprintf makes of format and args, cut at 2498
   characters. Nothing happens when the level does not pass the mask (ptmIsTraceLevelOn),
   before anything is formatted, or when format is null or empty (ptmTrace drops such a
   record), or for PTM_TRACE_ERROR, whose records carry an error number instead. The message
   reaches ptmTrace as an argument, never as its format, so its text is not read again. */
template <typename... Args>
void trace(int32_t level, const char *name, int32_t line, const char *format,
           const Args &...args) noexcept {
  if (level == PTM_TRACE_ERROR || ptmIsTraceLevelOn(level) == 0 || format == nullptr ||
      format[0] == '\0') {
    return;
  }
  char message[kTraceMessageSize];
  fmt_snprintf(message, kTraceMessageSize, format, detail::traceArgument(args)...);
  ptmTrace(level, name, line, "%s", message);
}

/** Writes an error record (ptmTrace with PTM_TRACE_ERROR) of error number errorNumber for the
   operation name at line. The number becomes the last error even when the mask filters the
   record out. */
inline void traceError(const char *name, int32_t line, int32_t errorNumber) noexcept {
  ptmTrace(PTM_TRACE_ERROR, name, line, errorNumber);
}

/** @} */
} // namespace kvxrt

#endif /* KVXRT_TRACE_HPP */
