/* SPDX-License-Identifier: MIT */
/** @file
   @defgroup kvxrt_trace Tracing and error output
   Diagnostic tracing: trace configuration, trace files with rotation, the trace record
   writer with its error-name table, the error history and the error-output channels.

   Statuses: 0 success. The client-facing setters return PTM_STATUS_BAD_CALL (11) for a bad
   mode, a null or over-long path or a file that cannot be opened, PTM_STATUS_LOCK_TIMEOUT
   (133) when their process lock was not obtained, and PTM_STATUS_OUT_OF_MEMORY (0xC8001007)
   when memory ran out while they held it (these three are defined in kvxrt/base/lock.h,
   which this header includes). The trace-file routines return PTM_STATUS_FAILED (-2) for a
   bad argument or a failure, and PTM_ChangeTraceFile PTM_STATUS_NEXT_NOT_OPENED (-1) when
   the next file cannot be opened.
   Writing a record (ptmTrace) never fails its caller: what cannot be written is dropped and
   counted.
   @{ */
#ifndef KVXRT_TRACE_H
#define KVXRT_TRACE_H

#include <stdint.h>
#include <stdio.h>

#include "kvxrt/api.h"
#include "kvxrt/base/lock.h"

KVXRT_BEGIN_DECLS

/* ---- Levels, modes and limits ---------------------------------------------------------- */

/** Information record: entry into an operation, diagnostics of the trace module. */
#define PTM_TRACE_INFO 2
/** Error record: the argument after the line is an error number (see ptmTrace). */
#define PTM_TRACE_ERROR 4
/** Composite level (1024 + 8 + 4 + 2) passing any mask that shares one of its bits. */
#define PTM_TRACE_COMPOSITE 1038
/** A mask of exactly this value lets every record pass, whatever its level. */
#define PTM_TRACE_ALL 7

/** @{ */
/** Destination modes of ptmSetUserTraceFile and KTXsetUserErrorFile. */
#define KTX_NULL 0   /**< the named file */
#define KTX_STDOUT 1 /**< standard output */
#define KTX_STDERR 2 /**< standard error */
/** @} */

/* Statuses of the trace module's own (see also PTM_STATUS_BAD_CALL). */
#define PTM_STATUS_FAILED (-2)          /**< a bad argument, or the operation failed */
#define PTM_STATUS_NEXT_NOT_OPENED (-1) /**< PTM_ChangeTraceFile: next cannot be opened */
#define PTM_STATUS_BAD_HEX 1            /**< ptmHexToBytes: no text of hexadecimal digits */
#define PTM_STATUS_NO_HISTORY 1         /**< PTM_printError: nothing has been recorded */

/** Paths are held in buffers of this size: at most 255 characters and the terminator. */
#define PTM_PATH_SIZE 256

/** Default size cap of the trace file, in bytes. */
#define PTM_TRACE_LOG_MAX_DEFAULT 5000000

/** Largest size cap ptmSetTraceLogMax takes, in bytes (the largest int32_t). A record never
   makes the trace file pass the cap (it is rotated first, and a record is far shorter than
   this), so no trace file that the library writes is larger: readers may leave a larger one
   out unread, as kvxtool's trace commands do. */
#define PTM_TRACE_LOG_MAX_LIMIT 2147483647

/** Largest piece of text handed to a trace handler or appended to a trace file at once. */
#define PTM_TRACE_PIECE 512

/** Error number left by ptmSetUserTraceFile when the trace file cannot be opened. */
#define PTM_ERR_LOG_FILE_OPEN 29
/** Error number of the record written when a trace file cannot be opened for a switch. */
#define PTM_ERR_FILE_OPEN 262

/** Number of rows of errNameTable: error numbers 0 to 316. */
#define PTM_ERR_NAME_COUNT 317

/* ---- Operation-name tables -------------------------------------------------------------- */

/** @{ */
/** Names of the traced operations of each module; a trace call passes the entry of the
   operation it is made from. Names containing "KTX" are written as they are, the others
   masked (see ptmTrace). */
KVXRT_API extern const char *const MessageArr_trace[1];    /**< "ptmSetUserTraceFile" */
KVXRT_API extern const char *const MessageArr_vlogutil[2]; /**< "handleFileStat",
                                                              "PTM_ChangeTraceFile" */
KVXRT_API extern const char *const MessageArr_lmerror[1];  /**< "PTM_printError" */
/** @} */

/** Error names indexed by error number 0..316; row 0 is "Dummy Error Placeholder". Every
   row is a non-null text. */
KVXRT_API extern const char *const errNameTable[PTM_ERR_NAME_COUNT];

/* ---- Trace configuration ---------------------------------------------------------------- */

/** Client callback receiving records in pieces: (level, piece, piece length). The piece is
   NUL-terminated and holds at most PTM_TRACE_PIECE characters; it is valid only during the
   call. Return 0 when the text was accepted; a non-zero return does not stop later pieces. */
typedef int32_t (*ptmTraceHandler)(int32_t level, const char *text, int32_t length);

/** Chooses the trace destination. First writes a level-2 record "(<label> , <path> )" with the
   settings as they stand before the call.
   Mode KTX_NULL: the stream destination is cleared; the path (at most 255 characters) becomes
   the trace file, which is created when absent (opened for appending and closed at once).
   Mode KTX_STDOUT / KTX_STDERR: records go to that stream; the trace-file path is kept.
   Returns 0; 11 for another mode, a null or empty path in mode 0 (nothing changes), a path of
   256 characters or more (the stream stays cleared, the previous path stays), or a file that
   cannot be opened for appending (the path is emptied and the last error becomes 29; the file
   is opened as ptmTrace opens it, so a path through another user's link or directory or
   through a link with a second name in a shared directory, another user's file in a sticky
   directory or one anyone may write, a hard link in a shared directory or a FIFO counts as
   such a file);
   0xC8001007 when a work buffer cannot be allocated (the stream stays cleared).
   Also 11, with nothing changed (stream, path and file as they were), for a path that
   could not work as a trace file: one of 253 to 255 characters, whose numbered siblings
   "<path>.NN" would pass the 255 characters a path may have, so that the file could never
   rotate; or
   one whose canonical form (for the lock name, see ptmFileLockName) would be 256 characters
   or more, such as a relative path set from a deep working directory.
   The lock name of the trace file is worked out here, once: a relative path is resolved
   against the working directory of this moment for the purpose of the lock, so a process
   that traces to a relative path should not change directory afterwards.
   @par Statuses
   0, #PTM_STATUS_BAD_CALL, #PTM_STATUS_OUT_OF_MEMORY */
KVXRT_API int32_t ptmSetUserTraceFile(int32_t mode, const char *path);

/** Installs a handler that receives every record instead of any file or stream. A null
   handler is ignored and the previous one stays. Returns 0.
   @par Statuses
   0 */
KVXRT_API int32_t ptmSetUserTraceHandler(ptmTraceHandler handler);

/** Empties the trace-file path and clears the stream and the handler. The level mask, the
   last error and the size cap stay. Returns 0.
   @par Statuses
   0 */
KVXRT_API int32_t ptmResetTrace(void);

/** Stores the level mask: 0..7 or exactly 1038 are stored and 0 returned. Any other value
   stores the default mask 4 (errors only) and returns 11.
   @par Statuses
   0, #PTM_STATUS_BAD_CALL */
KVXRT_API int32_t ptmSetTraceLevel(int32_t level);

/** The level mask (0 at start: nothing is traced). */
KVXRT_API int32_t ptmGetTraceLevel(void);

/** 1 when a record of this level passes the mask (always when the mask is 7), else 0. */
KVXRT_API int32_t ptmIsTraceLevelOn(int32_t level);

/** @{ */
/** Stores and loads the last error number (0 at start). Error records store theirs even
   when tracing is off. */
KVXRT_API void ptmSetLastError(int32_t code);
KVXRT_API int32_t ptmGetLastError(void);
/** @} */

/** @{ */
/** The size cap of the trace file (PTM_TRACE_LOG_MAX_DEFAULT at start), process-wide.
   ptmSetTraceLogMax stores a cap of 1 to PTM_TRACE_LOG_MAX_LIMIT and returns 0; other values
   return 11 and change nothing. Meant for tests and for clients that want smaller trace files.
   @par Statuses
   0, #PTM_STATUS_BAD_CALL */
KVXRT_API int32_t ptmSetTraceLogMax(int32_t bytes);
KVXRT_API int32_t ptmGetTraceLogMax(void);
/** @} */

/** Copies the trace-file path (empty when none) into buffer, at most size - 1 characters,
   always terminated. Returns 0; -2 for a null buffer or a size below 1.
   @par Statuses
   0, #PTM_STATUS_FAILED */
KVXRT_API int32_t ptmGetUserTraceFile(char *buffer, int32_t size);

/* ---- Trace files ------------------------------------------------------------------------ */

/** Size test before `*pending` bytes are appended to the file at `path`. When the file's size
   (0 when it cannot be examined) plus *pending is at most the size cap, returns 0 and
   changes nothing. Otherwise the file is rotated: renamed to its first free numbered sibling
   (ptmRotateTraceFile) and a new, empty file created under the path; *pending becomes the
   size of that new file and the result is 0. When the rotation passed over numbered names
   that hold something other than a rotated trace file of the file's owner, the new file
   starts with one note that says so ("# Rotation passed over N numbered names ..."). When no
   numbered name is usable at all, the file is started afresh instead: emptied, with a note
   "# Started afresh: ..." that says why and that the records before were dropped, so that the
   records to come still have a place. `path` is a writable buffer of PTM_PATH_SIZE bytes that
   holds the same path again on return.
   Returns -2 for a null pending reference; for a null or empty path (then *pending is set
   to 0); or when the rotation fails otherwise (the file is then not changed further).
   Callers appending from several processes hold the file's lock (ptmLockTraceFile) around
   the test and the append.
   @par Statuses
   0, #PTM_STATUS_FAILED */
KVXRT_API int32_t handleFileStat(char *path, int32_t *pending);

/** Switches a trace file from `current` to `next`. `current` is a writable buffer of at
   least PTM_PATH_SIZE bytes; `next` a path of at most 255 characters. Unless quiet is
   non-zero, a note "# Switched Trace-Log file to <next>" is appended to the current file and
   "# Switched Trace-Log file from <current>" to the next one.
   Both files are opened as ptmTrace opens the trace file.
   Returns 0 after the switch (then `current` holds `next`), and 0 without touching any file
   when both texts are equal; -2 for a null argument or a next path of 256 characters or
   more; -1 when next cannot be opened (created) for appending; -2 when current cannot be
   opened for appending (an information record and an error record with number 262 are
   written) or the size test of next fails. On failure `current` is unchanged.
   @par Statuses
   0, #PTM_STATUS_FAILED, #PTM_STATUS_NEXT_NOT_OPENED */
KVXRT_API int32_t PTM_ChangeTraceFile(char *current, const char *next, int32_t quiet);

/** Renames the file at `path` to its first free sibling "<path>.00" .. "<path>.99" (the
   existence of each name is tested in order). When all 100 exist, the names are reused in
   the cycle 00, 01, .. 99, 00 .. for as long as all exist; a rotation that finds a free name
   restarts that cycle at 00. Only a rotated trace file of the file's owner is reused: a
   regular file of the user who owns the file at `path`, with no other name. Whatever else
   holds a numbered name (a directory, a symbolic link, a FIFO, another user's file, a second
   name of some file: anything a user who may write the directory can put there) is passed
   over and left as it is, and the cycle goes on to the next name.
   `rotated` (PTM_PATH_SIZE bytes) receives the chosen name.
   The path's directory is reached as ptmTrace reaches it (no link of another user, no passage
   through another user's directory); the names are tested and the file renamed within that
   directory, so nothing outside it is renamed or replaced.
   Returns 0; -2 for a null argument, when the numbered name would exceed 255 characters, when
   the directory cannot be reached under those rules, when no numbered name is usable (the
   file is then left as it is), or when the rename fails.
   @par Statuses
   0, #PTM_STATUS_FAILED */
KVXRT_API int32_t ptmRotateTraceFile(const char *path, char *rotated);

/** The size of the file at `path` in bytes (INT32_MAX for larger files), or -2 when it cannot
   be examined.
   @par Statuses
   #PTM_STATUS_FAILED */
KVXRT_API int32_t ptmGetFileSize(const char *path);

/** Takes the inter-process lock of the current trace file (its lock name is derived from its
   canonical path, worked out when the trace path is set), with 300 attempts 1 ms apart. The
   semaphore identifier is stored through lockId. Returns 0 when held; -2 for a null reference,
   when the path has no canonical form or lock name, or when the lock is not obtained (lockId
   then holds -1).
   @par Statuses
   0, #PTM_STATUS_FAILED */
KVXRT_API int32_t ptmLockTraceFile(int32_t *lockId);

/** Releases a lock taken with ptmLockTraceFile; a negative identifier is ignored. */
KVXRT_API void ptmUnlockTraceFile(int32_t lockId);

/* ---- Trace records ---------------------------------------------------------------------- */

/** Writes one trace record. For level 4 the argument after `line` is the error number
   (int32_t) and nothing follows; it is stored as the last error before any filtering, and
   the record's message is "\n\tError# : <n> : <name> " after its line field. For any other
   level the next argument is a printf format followed by its arguments; a null or empty
   format drops the record.
   A record passes when the mask is 7, or when the mask is positive and shares a bit with
   the level; a record that does not pass costs one load and one test.
   The record: "Corvane KVX :", the time "Mon dd hh:mm:ss :", "Process(<thread>) :", the
   operation name (masked as 16 upper-case hexadecimal digits unless it contains "KTX" or is
   a client entry point, as ptmTraceNameField writes it), ", Line : <line>\n" (other levels), the
   message (at most 2498 characters), "\n" (other levels). When the clock cannot be read the time is
   ":" alone. Delivery: to the handler in pieces of at most 512 characters; else to the stream in
   the same pieces; else to the trace file; else the whole record to standard error.
   A record goes to the trace file whole, under one hold of the file's inter-process lock (waited
   for up to about 300 ms): the size test on the record's whole length and any rotation, then the
   record, then the release, so a record is never split across two files nor mixed with another
   process's. A record longer than the size cap goes alone into a fresh file (a non-empty file is
   rotated first); that file then exceeds the cap by the record, and the next record rotates it.
   The file is opened so that another user cannot redirect, replace or block the writer, after a
   rotation too. Every component of the path is walked from "/" (or the working directory): a
   symbolic link, at any component, is followed only when it belongs to this process's user,
   to root or to the owner of the directory holding it; from a directory or link of another
   user than root and this process's user, the walk goes on only to that user's objects (so a
   directory another user made, or a link another user planted above the file, leads nowhere
   else). The file is opened relative to its directory without following a link there itself
   (a link is handled as above) and without blocking; a missing file is created exclusively
   and not in another user's directory. It must then be a regular file (or a character device
   named directly, such as /dev/null), not owned by another user in a sticky directory unless
   that user owns the directory, and not a file with several links in a directory that group
   or others may write. Anything else (a FIFO, a planted file or hard link) is refused.
   Never fails its caller: a record that cannot be written (lock not obtained, rotation failed,
   file refused or not writable) is dropped and counted (ptmTraceDroppedCount); the first drop
   in a process also writes one note to standard error. */
KVXRT_API void ptmTrace(int32_t level, const char *name, int32_t line, ...);

/** Number of trace records dropped by this process since it started because they could not
   be written to the trace file (see ptmTrace), together with back-end error reports whose
   back-end file could not be opened. Records filtered out by the level mask are not drops. */
KVXRT_API uint64_t ptmTraceDroppedCount(void);

/** Size of the buffer that receives an operation's name field. */
#define PTM_TRACE_NAME_FIELD_SIZE 34

/** Writes the name field that a trace record shows for the operation `name` into out (at
   least PTM_TRACE_NAME_FIELD_SIZE bytes): the name itself, cut to 33 characters, for
   client-facing operations (a name containing "KTX", or exactly one of the application
   layer's entry points "kvxOpenSession", "kvxCloseSession", "kvxSubmitRequest" and
   "kvxQueryStatus"), otherwise its mask of 16 upper-case hexadecimal digits.
   Returns the field's length; a null name counts as empty. Lets tools match the names
   found in trace files against the operation-name tables. */
KVXRT_API size_t ptmTraceNameField(const char *name, char *out);

/** Turns a text of up to 32 hexadecimal digits into bytes: digit pairs are OR-ed into out
   (which the caller zeroes and which holds at least (length + 1) / 2 bytes), the first digit
   of a pair into the high half. Returns 0 (an empty text changes nothing); 1 when the text
   or out is null, the text is longer than 32 characters or holds a non-hexadecimal
   character (out may then be partly written).
   @par Statuses
   0, #PTM_STATUS_BAD_HEX */
KVXRT_API int32_t ptmHexToBytes(const char *text, uint8_t *out);

/* ---- Error history ---------------------------------------------------------------------- */

/** Entries of the error history. */
#define PTM_ERR_HISTORY_SIZE 100

/** One recorded error: its code (-1 in entries not yet used), source line and a copy of the
   source file name (may be null). */
typedef struct ptmErrHistoryEntry {
  int32_t code; /**< the error's code, -1 when the entry is unused */
  int32_t line; /**< the source line */
  char *file;   /**< a copy of the source file name, or null */
} ptmErrHistoryEntry;

/** Receives one entry of the history; must not record into the history itself. */
typedef void (*ptmErrHistoryCallback)(const ptmErrHistoryEntry *entry);

/** Records an error as the newest entry of the ring of 100, replacing the oldest once the
   ring is full. The file name (may be null) is copied. Returns 0; -2 when code is -1 (the
   mark of an unused entry) or the copy cannot be allocated (nothing is recorded).
   @par Statuses
   0, #PTM_STATUS_FAILED */
KVXRT_API int32_t ptmRecordError(int32_t code, int32_t line, const char *file);

/** Writes a level-2 record "Entered", then prints the history newest first, at most 100
   entries: to the callback, or with a null callback to standard error as
   "File <file>:\tLine <line>:\t<name> error\n". Returns 1 when nothing has been recorded,
   else 0.
   @par Statuses
   0, #PTM_STATUS_NO_HISTORY */
KVXRT_API int32_t PTM_printError(ptmErrHistoryCallback callback);

/** Frees the file-name copies of the history and empties it. */
KVXRT_API void ptmReleaseErrorHistory(void);

/* ---- Error-output channels -------------------------------------------------------------- */

/** Front-end destination, under process lock 1. Mode 0: the file `path` (created when absent;
   a null or empty path removes the file destination); mode 1: standard output, made
   unbuffered; mode 2: standard error. Returns 0; 11 for another mode, a path of 256
   characters or more (nothing more changes) or a file that cannot be opened for appending
   (the file destination is removed; the file is opened as ptmTrace opens the trace file, see
   ptmSetBackendErrorFile); 133 when process lock 1 is not obtained (nothing
   changes); 0xC8001007 when an allocation failed while the lock was held.
   @par Statuses
   0, #PTM_STATUS_BAD_CALL, #PTM_STATUS_LOCK_TIMEOUT, #PTM_STATUS_OUT_OF_MEMORY */
KVXRT_API int32_t KTXsetUserErrorFile(int32_t mode, const char *path);

/** Sets the back-end error file. A null or empty path returns 0 and changes nothing. A path of
   256 characters or more returns -2 and changes nothing. Otherwise the path is stored and the
   file opened for appending (created) and closed: 0, or -2 when it cannot be opened (the path
   stays stored). The error files, front-end and back-end, are always opened as ptmTrace opens
   the trace file: every component of the path is walked without following another user's
   link or passing into another user's directory, and another user's file in a sticky
   directory, a hard link in a directory others may write, a FIFO or any other file that is
   not regular (a character device named directly, such as /dev/null, excepted) is refused
   without blocking.
   @par Statuses
   0, #PTM_STATUS_FAILED */
KVXRT_API int32_t ptmSetBackendErrorFile(const char *path);

/** Copies the back-end error file path into buffer (zeroed first), at most size - 1
   characters. Returns 0; -2 for a null buffer, a size below 1, or no path set.
   @par Statuses
   0, #PTM_STATUS_FAILED */
KVXRT_API int32_t ptmGetBackendErrorFile(char *buffer, int32_t size);

/** Writes one back-end error report to `stream`, or when it is null to the back-end error
   file: the header "<time> [<host>:<pid>] " ("<time> [<pid>] " when the host name cannot be
   read), then the formatted message when the format is non-empty. The time is
   "Mon dd hh:mm:ss " (empty when the clock cannot be read). Returns 0; -2 when there is no
   stream and no back-end file, or the file cannot be opened or is refused (the report is then
   counted as dropped, see ptmTraceDroppedCount). Takes no lock.
   @par Statuses
   0, #PTM_STATUS_FAILED */
KVXRT_API int32_t ptmPrintBackendError(FILE *stream, const char *format, ...)
    KVXRT_PRINTF_LIKE(2, 3);

/** Writes one front-end message under the inter-process lock "VFRONTENDMSG_LOCK", tried once:
   to `stream` when not null, else the front-end stream, else the front-end file, else
   standard error (the first that accepts it; a front-end file that cannot be opened or is
   refused is passed over). A null or empty format writes nothing.
   Returns 0; -2 when the lock is busy or cannot be made (nothing is written).
   @par Statuses
   0, #PTM_STATUS_FAILED */
KVXRT_API int32_t ptmPrintFrontendMessage(FILE *stream, const char *format, ...)
    KVXRT_PRINTF_LIKE(2, 3);

/** @} */

KVXRT_END_DECLS

#endif /* KVXRT_TRACE_H */
