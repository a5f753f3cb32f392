/* SPDX-License-Identifier: MIT */
/** @file
   @defgroup kvxrt_text Bounded text helpers
   Bounded text helpers. Text is single-byte: one character is one byte, and text from the
   operating system is taken over by a plain copy. Capacities and lengths are byte counts;
   NUL is the zero byte that ends a text. None of the helpers reports a message.

   Statuses: vTextFromSystem returns VTEXT_NOT_CONVERTED (-100) after a copy, vTextToAscii 0
   or VTEXT_REPLACED (-1, a byte was replaced); both return VTEXT_ERR_ARGUMENT (-1) for a null
   destination or a capacity of 0. The others return a pointer (null when not found), a
   length, or a comparison.
   @{ */
#ifndef KVXRT_TEXT_H
#define KVXRT_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include "kvxrt/api.h"

KVXRT_BEGIN_DECLS

/** Result of vTextFromSystem: the text was copied without conversion. */
#define VTEXT_NOT_CONVERTED (-100)

/** Status of vTextFromSystem and vTextToAscii for a null destination or source, or a
   capacity of 0. */
#define VTEXT_ERR_ARGUMENT (-1)

/** Result of vTextToAscii when at least one byte was replaced by '?'. It has the value of
   VTEXT_ERR_ARGUMENT: the result alone does not tell the two apart. */
#define VTEXT_REPLACED (-1)

/** Count for vStrCompare that compares the whole texts (the all-ones 32-bit value). */
#define VTEXT_COMPARE_ALL ((size_t)4294967295u)

/** Copies text handed back by the system into destination.
   Returns -1 and writes nothing when destination is null or capacity is 0. Otherwise all
   capacity bytes of destination are cleared first; a null source then returns -1 and leaves
   an empty text. Otherwise at most capacity - 1 bytes of source are copied, the result
   always ends with a NUL, and VTEXT_NOT_CONVERTED (-100) is returned.
   @par Statuses
   #VTEXT_NOT_CONVERTED, #VTEXT_ERR_ARGUMENT */
KVXRT_API int64_t vTextFromSystem(const char *source, char *destination, size_t capacity);

/** Converts source to ASCII for the system: every byte of source at or above 0x80 is
   overwritten IN PLACE, in the caller's source text, by '?', then at most capacity - 1 bytes
   of the rewritten source are copied to destination, which always ends with a NUL.
   Argument checks and clearing as vTextFromSystem: -1 and nothing written for a null
   destination or a capacity of 0; -1 with an empty destination (source untouched) for a
   null source. Otherwise returns 0 when no byte was replaced and -1 when at least one was.
   The source must be writable.
   @par Statuses
   0, #VTEXT_REPLACED, #VTEXT_ERR_ARGUMENT */
KVXRT_API int64_t vTextToAscii(char *source, char *destination, size_t capacity);

/** Brings caller text into a working buffer. sourceLength counts characters including the
   terminating NUL. When capacity or sourceLength is 1, exactly one byte (the source's first)
   is copied and no NUL is added: this moves single characters. Otherwise capacity - 1 bytes
   are written as strncpy does (the source's bytes, then NULs) and a NUL is stored in the last
   byte, so all capacity bytes are written. A capacity of 0, a null destination or a null
   source writes nothing. */
KVXRT_API void vStrCopyIn(char *destination, size_t capacity, const char *source,
                          size_t sourceLength);

/** Hands finished text back to the caller's buffer; behaves exactly as vStrCopyIn. */
KVXRT_API void vStrCopyOut(char *destination, size_t capacity, const char *source,
                           size_t sourceLength);

/** Copies min(strlen(source), capacity - 1) bytes and a NUL after them; bytes of destination
   beyond that NUL are left untouched. sourceLength is not used. Writes nothing when
   destination or source is null or capacity is 0. Returns destination. */
KVXRT_API char *vStrCopyBounded(char *destination, size_t capacity, const char *source,
                                size_t sourceLength);

/** Pointer to the first (fromEnd 0) or last (fromEnd non-zero) occurrence of character, taken
   as a signed byte, in text; null when absent or when text is null. A character of 0 finds
   the terminating NUL. length is not used. */
KVXRT_API char *vStrFindChar(const char *text, size_t length, int character, int fromEnd);

/** strcmp-style comparison: with a count of VTEXT_COMPARE_ALL (4294967295) the whole texts are
   compared, with any other count at most count bytes. Returns negative, 0 or positive.
   A null text orders before any text, and two null texts are equal. */
KVXRT_API int32_t vStrCompare(const char *left, const char *right, size_t count);

/** Pointer to the first occurrence of pattern in text (text itself for an empty pattern), or
   null when absent or when either argument is null. The length arguments are not used. */
KVXRT_API char *vStrFindStr(const char *text, size_t textLength, const char *pattern,
                            size_t patternLength);

/** Number of bytes before the NUL; 0 for a null text. */
KVXRT_API size_t vStrLength(const char *text);

/** Position of the next character, one byte further on; null for a null position. */
KVXRT_API char *vCharNext(const char *position);

/** Number of characters, counted by stepping with vCharNext from the start to the NUL; equal
   to vStrLength for single-byte text. 0 for a null text. */
KVXRT_API size_t vStrCharCount(const char *text);

/** New copy of the value of environment variable name, allocated with ptmMalloc with room for
   the value and its NUL; the caller gives it back with free. Returns null when name is null,
   when the variable is not set, when it is set to the empty text, and when no storage is
   available (the allocation failure is booked as ptmMalloc describes). */
KVXRT_API char *vGetenvCopy(const char *name);

/** @} */

KVXRT_END_DECLS

#endif /* KVXRT_TEXT_H */
