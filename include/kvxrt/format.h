/* SPDX-License-Identifier: MIT */
/** @file
   @defgroup kvxrt_format Formatter
   Bounded printf-style formatter of kvxrt's own. It never calls the platform's formatter and
   never allocates; all its state lives on the caller's stack, so it may be called from several
   threads at once on different buffers.

   Statuses: each function returns the number of characters stored, or FMT_ERR_NOT_STORED
   (-1) when the output did not fit or the buffer or format was null (fmt_vsnprintf says what
   is then written).
   @{ */
#ifndef KVXRT_FORMAT_H
#define KVXRT_FORMAT_H

#include <stdarg.h>
#include <stdint.h>

#include "kvxrt/api.h"

KVXRT_BEGIN_DECLS

/** Capacity used by fmt_vsprintf, and the size of the per-call rendering area (which bounds a
   \%h dump to 341 bytes: three characters per byte plus the terminator). */
#define FMT_SCRATCH_SIZE 1024

/** Result of a formatter call whose output was not stored whole: it did not fit, or the
   buffer or the format was null. */
#define FMT_ERR_NOT_STORED (-1)

/** Formats `format` with the arguments of `args` into `buffer`, which holds `size` bytes
   including the terminating NUL.

   Conversion specification: %[-][0][width][.precision][l]conversion, parsed in that order.
   @verbatim
     -          left-justify (padding goes on the right, with the pad character as parsed,
                so "%-05d" of 42 gives "42000").
     0          pad with zeros instead of blanks; the 0 is also the first width digit.
     width      decimal digits or '*' (next int argument).
     .precision decimal digits or '*' (next int argument); only %s uses it.
     l          one is accepted and ignored: integer conversions always take a 32-bit int, so
                a 64-bit argument contributes its low 32 bits.
   @endverbatim
   A width or precision below 0 or above 1024 counts as 0 (absent); a negative '*' width does
   not left-justify. A precision of 0 is the same as none.

   Conversions:
   @verbatim
     d D   int, signed decimal; a negative value is preceded by '-' (after zero padding's
           sign placement: "%05d" of -42 gives "-0042").
     u U   unsigned int, decimal.
     o O   unsigned int, octal.
     x X   unsigned int, hexadecimal, always lower case.
     h H   a pointer to bytes followed by an int count: each of the first min(count, 341)
           bytes as two lower-case hexadecimal digits and one blank. A null pointer or a count
           of 0 or less gives an empty text.
     c     int, its low byte as one character; a zero byte gives an empty text. Always padded
           with blanks.
     s     NUL-terminated text, cut to at most `precision` characters when one is given; a
           null pointer gives an empty text. Always padded with blanks.
     %     "%%" gives one '%'.
   @endverbatim
   Any other conversion character is stored literally and its flags, width and precision are
   dropped (so "%llu" gives "lu"). A format that ends inside a specification stores one '\%'.
   There are no upper-case hexadecimal digits, '+', ' ', '#' flags, floating point, pointers
   or 64-bit integers.

   Returns the number of characters stored (terminator not counted) when the whole output fits
   in size - 1 characters. Returns -1 when:
     - buffer is null or size < 1: nothing is written;
     - format is null: buffer receives an empty text;
     - the output needs more than size - 1 characters: buffer receives its first size - 1
       characters and a terminating NUL.
   The bytes of buffer after the terminator are unspecified.
   @par Statuses
   #FMT_ERR_NOT_STORED */
KVXRT_API int fmt_vsnprintf(char *buffer, int32_t size, const char *format, va_list args);

/** fmt_vsnprintf with a capacity of FMT_SCRATCH_SIZE: buffer must hold that many bytes.
   Returns the number of characters stored, or -1 (output cut to 1023 characters, or a null
   buffer or format) as fmt_vsnprintf.
   @par Statuses
   #FMT_ERR_NOT_STORED */
KVXRT_API int fmt_vsprintf(char *buffer, const char *format, va_list args);

/** Variadic form of fmt_vsnprintf, with the same conversions, results and failure states.
   Returns the number of characters stored, or -1.
   Deliberately not marked as printf-like: its conversions differ from the platform's.
   @par Statuses
   #FMT_ERR_NOT_STORED */
KVXRT_API int fmt_snprintf(char *buffer, int32_t size, const char *format, ...);

/** @} */

KVXRT_END_DECLS

#endif /* KVXRT_FORMAT_H */
