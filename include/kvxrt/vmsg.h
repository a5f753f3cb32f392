/* SPDX-License-Identifier: MIT */
/** @file
   @defgroup kvxrt_vmsg Messages: catalogues and reporter
   Message catalogues and the reporter that collects numbered messages in caller-owned
   contexts.

   A module that can explain a failure takes the caller's vmsgContext (which may be null),
   appends a catalogue message with vmsgAdd and returns the message number as its status.
   Nothing is printed at that moment: the caller reads the collected messages with the
   readers, prints them with vmsgPrint, and empties the context with vmsgClear.

   A stored message line is: the eight-character severity label, the identifier (the
   catalogue's three-letter prefix and the whole message number in four digits, such as
   "(QEL0121): "), then the formatted text, for example
   "Error   (QEL0121): Out of heap memory.".

   Thread use: appending and printing build their text in a buffer of the calling thread and
   one-shot formatting wraps in another, so threads working on different contexts do not
   disturb each other. A single context has no lock: one thread at a time per context.

   Statuses: 0 success; VMSG_ERR_ARGUMENT (-2) a null argument, an index outside the messages
   held, or no message to read. vmsgAdd and vmsgAddV return nothing: they cannot fail their
   caller.
   @{ */
#ifndef KVXRT_VMSG_H
#define KVXRT_VMSG_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "kvxrt/api.h"

KVXRT_BEGIN_DECLS

/** @{ */
/** Severities, in increasing order. Any other value is labelled like VMSG_ERROR but keeps
   its own value in the context's severity. */
#define VMSG_MESSAGE 0u
#define VMSG_WARNING 1u /**< Severity of a warning. */
#define VMSG_ERROR 2u   /**< Severity of an error. */
#define VMSG_FATAL 3u   /**< Severity of a fatal error. */
/** @} */

/** Messages a context holds; the sixteenth and later ones replace the newest slot. */
#define VMSG_MAX_MESSAGES 15
/** Size of the buffers in which a message line and a header line are built; a longer line
   is cut at VMSG_BUF_SIZE - 1 characters. */
#define VMSG_BUF_SIZE 2614
/** Column at which vmsgWrap breaks lines. */
#define VMSG_WRAP_WIDTH 78
/** Text that stands for a message whose copy could not be allocated; with its NUL it is
   50 bytes long. */
#define VMSG_NO_MEMORY_TEXT "Internal error: The system is out of heap memory."

/** Status of a null argument, or of an index outside the messages held (no message to read). */
#define VMSG_ERR_ARGUMENT (-2)

/** A message catalogue: a static array of C strings.
   @verbatim
     element 0            the three-letter catalogue prefix shown in identifiers ("QEL");
     element 1            the highest valid index in decimal ("53");
     elements 2..highest  the printf formats of the messages; a null element is a number
                          without a message;
     after the last       an empty string "" that closes the array.
   @endverbatim
   Message number N selects element N % 100 (the hundreds digit names the catalogue family
   and is shown in the identifier). A catalogue is defined as
   @code
     vmsgTable myTable = {"ABC", "3", "First %s.", "Second.", ""};
   @endcode */
typedef const char *const vmsgTable[];

/** A message context. The caller owns it; an all-zero context is empty and valid.
   The library allocates and frees only the message texts, never the context. */
typedef struct vmsgContext {
  /** Message lines, oldest first. A counted slot that is null stands for a message whose
     copy could not be allocated; it reads back as VMSG_NO_MEMORY_TEXT. */
  char *messages[VMSG_MAX_MESSAGES];
  /** Highest severity appended since the last clear; 0 when empty. */
  uint32_t severity;
  /** Slots in use, 0..VMSG_MAX_MESSAGES. Every operation treats a value outside that range
     as the nearest bound. */
  int32_t count;
} vmsgContext;

/** The catalogue of the general utilities: prefix "QEL", numbers 102..153 (no texts for 142
   and 149). */
KVXRT_API extern vmsgTable vmsgUtilTable;

/* ---- Appending ----------------------------------------------------------------------- */

/** Appends message `number` of `catalogue` with severity `severity` to the context.
   The line is the prefix of vmsgMakePrefix followed by the selected format expanded with
   the remaining arguments (platform printf conversions), cut at VMSG_BUF_SIZE - 1
   characters. A number without text (index N % 100 below 2, above the catalogue's highest
   index, a null element, or a null catalogue) gives the text "Error encountered.".
   - A line identical (byte for byte, label and identifier included) to one already held is
     dropped silently; the context, its severity included, is left unchanged.
   - Otherwise the context's severity is raised to `severity` if that is higher (unsigned
     comparison), and the line is stored in slot `count`. When 15 messages are already held,
     the newest slot (14) is freed and replaced: the first 14 messages stay.
   - When the copy cannot be allocated, the slot is left null but still counted and the
     context's severity rises to VMSG_FATAL (a higher severity already held stays).
   A null context does nothing at all. */
KVXRT_API void vmsgAdd(vmsgContext *context, vmsgTable catalogue, int number, uint32_t severity,
                       ...);

/** vmsgAdd with the format arguments as a va_list, for callers that forward their own
   variable arguments. `args` is used once and not ended. */
KVXRT_API void vmsgAddV(vmsgContext *context, vmsgTable catalogue, int number, uint32_t severity,
                        va_list args);

/** Appends an already formatted text (no label, no identifier is added), cut at
   VMSG_BUF_SIZE - 1 characters, under the rules of vmsgAdd (duplicates dropped, severity
   raised, 15-slot rule, allocation failure). Returns 0; a null context does nothing and
   returns 0; a null text appends nothing and returns -2.
   @par Statuses
   0, #VMSG_ERR_ARGUMENT */
KVXRT_API int vmsgAddText(vmsgContext *context, const char *text, uint32_t severity);

/** Writes the label of `severity` and the identifier into `buffer` of `size` bytes: the
   buffer is cleared, then the label ("Message ", "Warning ", "Error   ", "Fatal   "; any
   other severity "Error   ") and "(%s%04d): " with catalogue element 0 and the whole
   number, or "(ERR%04d): " with a null catalogue. The result is cut at size - 1 characters
   and NUL-terminated. A null buffer or a size below 1 does nothing. */
KVXRT_API void vmsgMakePrefix(vmsgTable catalogue, int number, uint32_t severity, char *buffer,
                              int size);

/* ---- Reading and disposing ------------------------------------------------------------ */

/** @} */
/** @addtogroup kvxrt_vmsg
   @par Reading and disposing
   Index i counts from 0, the oldest message held.
   @{ */

/** Stores the number of messages held in *count and returns 0. Returns -2 for a null `count`;
   for a null context *count is set to 0 and -2 returned.
   @par Statuses
   0, #VMSG_ERR_ARGUMENT */
KVXRT_API int vmsgGetCount(const vmsgContext *context, int *count);

/** Stores the highest severity since the last clear in *severity and returns 0. Returns -2
   for a null `severity`; for a null context *severity is set to 0 and -2 returned.
   @par Statuses
   0, #VMSG_ERR_ARGUMENT */
KVXRT_API int vmsgGetSeverity(const vmsgContext *context, uint32_t *severity);

/** Stores the size of message i, strlen + 1, in *length and returns 0; a message whose copy
   failed gives 50, the size of VMSG_NO_MEMORY_TEXT. *length is set to 0 first; returns -2
   (with *length 0) for a null context or i outside 0..count-1, and -2 for a null `length`.
   @par Statuses
   0, #VMSG_ERR_ARGUMENT */
KVXRT_API int vmsgGetLength(const vmsgContext *context, int i, int *length);

/** Copies message i into `buffer` of `size` bytes: at most size - 1 characters, always
   NUL-terminated; a message whose copy failed reads as VMSG_NO_MEMORY_TEXT. Returns 0.
   Returns -2 for a null buffer or a size below 1 (nothing written); otherwise the buffer's
   first byte is set to NUL and -2 returned for a null context or i outside 0..count-1.
   @par Statuses
   0, #VMSG_ERR_ARGUMENT */
KVXRT_API int vmsgGetText(const vmsgContext *context, int i, char *buffer, int size);

/** Removes the n oldest messages: frees them and moves the rest to the front. With n at
   least the count it empties the context like vmsgClear. Does nothing for a null context
   or n < 1. Never changes the severity except through the vmsgClear case. Returns 0.
   @par Statuses
   0 */
KVXRT_API int vmsgDropFirst(vmsgContext *context, int n);

/** Keeps the n newest messages: frees the older ones and moves the n newest to slots
   0..n-1. Does nothing for a null context or when count <= n; with n <= 0 it empties the
   context like vmsgClear. Never changes the severity except through the vmsgClear case.
   Returns 0.
   @par Statuses
   0 */
KVXRT_API int vmsgKeepLast(vmsgContext *context, int n);

/** Makes a context in fresh (uninitialised) memory empty: all slots null, count and severity
   0, freeing nothing. Returns 0, or -2 for a null context. Use vmsgClear on a context that
   may hold messages.
   @par Statuses
   0, #VMSG_ERR_ARGUMENT */
KVXRT_API int vmsgInit(vmsgContext *context);

/** Frees every message and sets count and severity to 0. Returns 0; a null context is
   ignored.
   @par Statuses
   0 */
KVXRT_API int vmsgClear(vmsgContext *context);

/** Writes every message, oldest first, each followed by "\n", to `stream`; a message whose
   copy failed prints as VMSG_NO_MEMORY_TEXT. With `withHeader` equal to 1 each message is
   preceded by the header line of vmsgMakeHeader and "\n" (one header built per call).
   Frees and removes nothing. Returns 0; a null context writes nothing and returns 0; a null
   stream writes nothing and returns -2. Write errors of the stream are not reported.
   @par Statuses
   0, #VMSG_ERR_ARGUMENT */
KVXRT_API int vmsgPrint(const vmsgContext *context, FILE *stream, int withHeader);

/** Writes the header line into `buffer` (VMSG_BUF_SIZE bytes): the time stamp of
   vmsgTimeStamp followed by "CorvaneTrack[<pid>]:", or by "CorvaneTrack" alone when the
   process id cannot be obtained, for example "Dec  7 20:27:46 CorvaneTrack[4711]:".
   Returns 0, or -2 for a null buffer.
   @par Statuses
   0, #VMSG_ERR_ARGUMENT */
KVXRT_API int vmsgMakeHeader(char *buffer);

/** Writes the current local time into `buffer` (VMSG_BUF_SIZE bytes) as month, day and time
   followed by one blank, 16 characters as in "Dec  7 20:27:46 " (English month names
   whatever the locale). When the clock or the local time cannot be read the buffer is made
   empty. Returns 0, or -2 for a null buffer.
   @par Statuses
   0, #VMSG_ERR_ARGUMENT */
KVXRT_API int vmsgTimeStamp(char *buffer);

/* ---- One-shot formatting --------------------------------------------------------------- */

/** Formats one catalogue message like vmsgAdd (prefix, then the selected format with the
   remaining arguments, or "Error encountered.") into `buffer` of `size` bytes, word-wraps
   the line with vmsgWrap and puts the wrapped text back into `buffer`, cut at size - 1
   characters and NUL-terminated. Returns 0; a null buffer or a size below 1 does nothing.
   @par Statuses
   0 */
KVXRT_API int vmsgFormat(vmsgTable catalogue, int number, uint32_t severity, char *buffer, int size,
                         ...);

/** Word-wraps `source` into `destination` of `size` bytes at VMSG_WRAP_WIDTH columns.
   The text through the first ':' of the source, followed by one blank, starts the
   destination; its length (19 for a reporter line) is the hanging indent of every
   continuation line (0 when the source has no ':'). The rest is split into words at runs of
   blanks (only ' ' separates words), each written followed by one blank; a word that does
   not fit on the current line starts a continuation line, a word longer than a
   continuation line is broken at the width, and a newline inside a word starts a
   continuation line for the text after it. The destination always starts empty, nothing
   is written past its last byte and it is NUL-terminated; text that does not fit is
   dropped. The source is not modified; source and destination must not overlap.
   Returns 0; a null source or destination, or a size below 1, writes nothing.
   @par Statuses
   0 */
KVXRT_API int vmsgWrap(const char *source, char *destination, int size);

/** @} */

KVXRT_END_DECLS

#endif /* KVXRT_VMSG_H */
