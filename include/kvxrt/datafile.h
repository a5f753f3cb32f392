/* SPDX-License-Identifier: MIT */
/** @file
   @defgroup kvxrt_datafile Sectioned data files
   Sectioned data files: small text stores of named, versioned sections holding key/value
   entries, each section optionally guarded by an integrity sum.

   A client creates a library handle with lviInitLib, which fixes how lines reach the medium
   (the store's own stdio routines or the client's), the line codec, the seed of the integrity
   sums and a message context that collects the store's messages. With it the client opens
   files; an open file is an in-memory model that the section and key operations read and
   change, and that lviCloseFile or lviSaveFile write back whole.

   File layout, as written:
   @verbatim
       [S-y-S-t-E-m 1]
       FILENAME = <file name given at open>
       NUMSECTION = <number of ordinary sections>
       <empty line>
       [<section name> <version>]
       <key> = <value>
       ...
       CSUM = <signed 32-bit sum>          (only when a save asks for sums)
   @endverbatim
   and so on for every section. A line with neither "=" nor "[" is ignored when read.
   The load counts what it reads but cannot keep (such a line unless blank, a key line before
   the first header, a second system section with its lines, the rest of a file after a line
   the decode routine refused or a read error) and notes signs of damage; see
   lviGetLoadFindings. A save in file mode refuses to replace a file whose load dropped lines
   unless asked to (LVI_SAVE_DROP_UNREAD).
   A file the store did not write may hold several sections of one name and version, or
   several keys of one name in a section: all are kept in file order, and lookups give the
   first. Such repeats cost the load and lookups no more than as many distinct names would.
   The FILENAME value is ignored when read; so that the line always reads back, the
   characters < > # @ ? [ CR and LF of the name are written as "_", and a name that is empty or
   made only of whitespace and "=" is written as "_". NUMSECTION counts the sections other than
   "S-y-S-t-E-m" (adding or deleting a section of that name leaves it as it is). When read, runs of
   whitespace inside a line shrink to their first character, leading and trailing whitespace is
   dropped, and a value loses the "=" characters and whitespace that start it. Other control
   characters are kept as they stand.

   Statuses: every operation returns 0 on success or a code of lviErrorTable (2..22, named
   LVI_ERR_* below). A failure is recorded in the library handle's message context with
   severity VMSG_ERROR before it is returned, except 9 (bad library handle), the statuses of
   lviInitLib and 11 for a null handle, handle variable or slot address; those are returned
   without a message. Messages are read with lviGetMessage, lviGetNumMessages,
   lviGetMessageLength and lviPrintMessages.

   Thread use: the table of library handles and the files are plain memory without locks; the
   store is used by one thread at a time.
   @{ */
#ifndef KVXRT_DATAFILE_H
#define KVXRT_DATAFILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "kvxrt/api.h"
#include "kvxrt/vmsg.h"

KVXRT_BEGIN_DECLS

/* ---- Limits, modes and flags ----------------------------------------------------------- */

/** Limits in characters, without the terminating NUL. */
#define LVI_MAX_FILE_NAME 255
#define LVI_MAX_SECTION_NAME 71 /**< Longest section name, in characters. */
#define LVI_MAX_VERSION 20      /**< Longest section version, in characters. */
#define LVI_MAX_KEY_NAME 60     /**< Longest key name, in characters. */
#define LVI_MAX_VALUE 2500      /**< Longest value, in characters. */
/** Largest data file the store opens in file mode, in bytes (2 GiB less one byte): a save
   that rewrites a file in place builds its whole content in one buffer of at most 2 GiB, and
   a model takes more than twice the file's size in memory. lviOpenFile refuses a larger
   file with 2 (LVI_MODE_CREATE, which empties the file, takes it). */
#define LVI_MAX_FILE_SIZE 2147483647
/** Number of library handles (slots 0..LVI_MAX_LIBS-1). */
#define LVI_MAX_LIBS 100

/** @{ */
/** The characters of the format, as the reader and the store's checks take them. Each macro
   of this group is a C string of the characters of its set (used with strchr or strpbrk, or
   as a table source). This one is what the reader takes as whitespace: it drops it at both
   ends of a line and shrinks a run of it to the run's first character. */
#define LVI_WHITESPACE " \t\n\v\f\r"
/** What makes any line the reader meets malformed (a sign of tampering), save a line that
   starts with "L" and a digit right after a sum line. */
#define LVI_TAMPER_CHARS "<>#@?"
/** What lviAddSection refuses in a section name: a name ends at whitespace or "]" in a header,
   and "=" and "[" would make the header read as something else. */
#define LVI_REFUSED_SECTION_NAME LVI_WHITESPACE "=[]" LVI_TAMPER_CHARS
/** What lviAddSection refuses in the version of a section not named "QELDIST": a version ends
   at "]", and whitespace inside it is dropped when read. */
#define LVI_REFUSED_VERSION LVI_WHITESPACE "]" LVI_TAMPER_CHARS
/** What lviAddKey refuses in a key name: a name ends at whitespace or "=", and "[" starts a
   header. */
#define LVI_REFUSED_KEY_NAME LVI_WHITESPACE "=[" LVI_TAMPER_CHARS
/** What the store refuses anywhere in a value: a line break would split the key line, and "["
   would make it read as a header. Other whitespace is taken, under the rules of lviAddKey. */
#define LVI_REFUSED_VALUE "\n\r[" LVI_TAMPER_CHARS
/** @} */

/** Size of the buffer a read routine and a decode routine receive (one input line). */
#define LVI_READ_BUF_SIZE 2566
/** Size of the buffer an encode routine receives (one output line). */
#define LVI_WRITE_BUF_SIZE 3072

/** Reserved names. */
#define LVI_SYSTEM_SECTION "S-y-S-t-E-m"
#define LVI_CSUM_KEY "CSUM" /**< Reserved name of the key that holds a section's sum. */
/** Lookups of a section of this name ignore the version; it is always stored with an empty
   version. */
#define LVI_ANY_VERSION_SECTION "QELDIST"

/** @{ */
/** ioMode of lviInitLib. */
#define LVI_IO_FILE 0   /**< the store opens, reads, writes and closes the files itself */
#define LVI_IO_CALLER 1 /**< the client's read and write routines move the lines */
/** @} */

/** @{ */
/** Open modes of lviOpenFile. */
#define LVI_MODE_READ 0u   /**< existing file, read only: changes are refused */
#define LVI_MODE_UPDATE 1u /**< existing file, read and written back */
#define LVI_MODE_CREATE 2u /**< file created or emptied at open; the model starts empty */
/** @} */

/** Open flags of lviOpenFile. */
#define LVI_OPEN_DECODE 1u /**< every line read passes through the decode routine */
/** Holds the file's inter-process lock from the open until lviCloseFile or lviCloseFileNoSave,
   so that another process's change cannot be lost between this one's open and save. The lock
   is the named lock of the file's identity (ptmFileIdentityLockName of its device and inode),
   so every name of the file shares it: symbolic links, hard links, other spellings. The open
   opens the file, takes its lock and then checks that the name still leads to that file; when
   a save through another name replaced the file meanwhile, it starts again with the new file.
   In the create mode the file is emptied only once the lock is held (a file that the open
   created is removed again when the open fails). A save that keeps the handle open
   (lviSaveFile) and renames a new file over the old one moves the lock to the new file.
   Writers that share a file should all use the flag. A reader needs it only where a save may
   rewrite the file in place (see lviCloseFile), the one case where another process can see a
   half-written file. The open waits for the lock at most LVI_LOCK_WAIT_MS milliseconds (tries
   again after a replacement included), then fails with 12. When this process already holds
   the lock (another handle of the file opened with the flag and still open), the open fails
   with 12 at once instead of waiting for itself. The message of 12 then says why: the lock
   held by this process, held by another process for the whole wait, its semaphore set not
   had, or the file replaced again and again. A holder that dies gives the lock back. Ignored
   in caller-I/O mode. */
#define LVI_OPEN_LOCK 2u
#define LVI_LOCK_WAIT_MS 10000 /**< The longest wait of LVI_OPEN_LOCK (see there). */

/** Save flags of lviCloseFile and lviSaveFile; other bits are ignored. */
#define LVI_SAVE_ENCODE 1u /**< every line written passes through the encode routine */
#define LVI_SAVE_CSUM 2u   /**< a "CSUM" line follows the keys of each section */
#define LVI_SAVE_FIX_CSUM                                                                          \
  4u /**< a section whose stored sum disagreed at load is written with                             \
        its recomputed sum instead of the stored one */
/** In file mode, lets the save replace a file whose load dropped lines (see lviLoadFindings):
   without it such a save is refused with 22. */
#define LVI_SAVE_DROP_UNREAD 8u

/** @{ */
/** Status codes (message numbers of lviErrorTable). */
#define LVI_OK 0
#define LVI_ERR_NO_FILE 2           /**< the file cannot be opened at open */
#define LVI_ERR_NOT_AUTHORIZED 3    /**< the file cannot be written when saved */
#define LVI_ERR_WRITE 5             /**< writing the file failed (disk full, I/O error) */
#define LVI_ERR_NOT_FOUND 6         /**< no such section, or no such key */
#define LVI_ERR_TAMPERED 8          /**< the file holds a line the store cannot have written */
#define LVI_ERR_BAD_LIB 9           /**< the library handle is not valid */
#define LVI_ERR_PARAM 11            /**< bad argument or call */
#define LVI_ERR_LOCK 12             /**< LVI_OPEN_LOCK's lock or a rollback copy stayed held */
#define LVI_ERR_NO_HANDLE 13        /**< all library handles are in use */
#define LVI_ERR_NO_MEMORY 14        /**< no memory for a record */
#define LVI_ERR_END 15              /**< enumeration passed the last element */
#define LVI_ERR_BAD_KEY_NAME 16     /**< invalid key name */
#define LVI_ERR_KEY_EXISTS 17       /**< the key is already present */
#define LVI_ERR_BAD_SECTION_NAME 18 /**< invalid section name */
#define LVI_ERR_SECTION_EXISTS 19   /**< the section is already present */
#define LVI_ERR_BAD_VERSION 20      /**< invalid section version */
#define LVI_ERR_BAD_VALUE 21        /**< invalid key value */
#define LVI_ERR_UNREAD_LINES 22     /**< the save would drop lines the load could not read */
/** @} */

/** The store's message catalogue: prefix "LVI", codes 2..22, each text beginning
   "Error : ". Message 6, for example, reads
   "Error   (LVI0006): Error : No matching section found". No text holds a printf conversion,
   so a client may report any status it was given with vmsgAdd(ctx, lviErrorTable, status,
   VMSG_ERROR) and no further arguments. The store's own report of some statuses says more
   than the catalogue's text: message 22 names the first line the load dropped, with its
   number and reason ("Error   (LVI0022): Error : The file holds lines the store cannot read,
   the first at line 1 (text with neither "=" nor "["); saving would drop them", where the
   catalogue holds "Error : The file holds lines the store cannot read; saving would drop
   them"), as messages 3 and 12 name their cause. */
KVXRT_API extern vmsgTable lviErrorTable;

/* ---- Types ------------------------------------------------------------------------------ */

/** An open file. Clients hold it by reference only. */
typedef struct lviFile lviFile;

/** The client's section descriptor. Key operations select their section by name and version;
   operations that succeed refresh every field from the section. */
typedef struct lviSectionInfo {
  char name[LVI_MAX_SECTION_NAME + 1]; /**< the section's name */
  char version[24];                    /**< the section's version */
  int64_t sum;                         /**< the section's 32-bit integrity sum, taken as signed */
  uint32_t sumMismatch;                /**< 1 when the stored sum disagreed with the keys at load */
  int64_t storedSum;                   /**< the sum read from the file (0: none), taken as signed */
  uint32_t numKeys;                    /**< the number of keys in the section */
} lviSectionInfo;

/** Line routines of a library handle. userData is the value given to lviOpenFile, replaced by
   the one given to each save; stream is the file the store opened, null in caller-I/O mode.

   Read one line into buffer (size LVI_READ_BUF_SIZE, cleared beforehand), a trailing LF
   allowed; at end of input leave the buffer empty. The result is not examined. */
typedef int32_t (*lviReadLineRtn)(char *buffer, int32_t size, FILE *stream, void *userData);
/** Write one line (it ends with LF). The result is not examined by the store. */
typedef int32_t (*lviWriteLineRtn)(const char *line, FILE *stream, void *userData);
/** Encode one output line into out (size LVI_WRITE_BUF_SIZE). 0 on success; any other value
   fails the save with that status. */
typedef int32_t (*lviEncodeRtn)(const char *line, char *out, int32_t size, uint64_t seed,
                                void *userData);
/** Decode one input line into out (size LVI_READ_BUF_SIZE, cleared beforehand). Leaving out
   empty means failure: the load stops there, keeping what was read, and notes the rest of the
   input as dropped (LVI_DROP_UNREAD_REST), so that a save in file mode refuses to replace the
   file without LVI_SAVE_DROP_UNREAD. The result is not examined. */
typedef int32_t (*lviDecodeRtn)(const char *line, char *out, int32_t size, uint64_t seed,
                                void *userData);

/** @{ */
/** The library's default line codec, which a handle uses when it is given no codec of its
   own. Passing these to lviInitLib explicitly gives the default codec with the caller's seed.
   A seeded substitution, position by position: printable characters (32..126) map onto
   printable characters, bytes 128..255 onto bytes 128..255, and every other byte (LF
   included) is kept, so an encoded line has the length of the line. Encoding returns 0, or
   11 when the line does not fit size; decoding leaves out empty when the line does not fit.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM */
KVXRT_API int32_t lviDefaultEncode(const char *line, char *out, int32_t size, uint64_t seed,
                                   void *userData);
KVXRT_API int32_t lviDefaultDecode(const char *line, char *out, int32_t size, uint64_t seed,
                                   void *userData);
/** @} */

/* ---- Integrity sum ---------------------------------------------------------------------- */

/** The 32-bit integrity checksum of a NUL-terminated byte string under the low 32 bits of
   seed. Blanks are skipped. A section's sum is the wrapping total of this checksum over the
   texts "<name>=<value>" of its keys. A null text gives 0. */
KVXRT_API uint32_t lviStringSum(const char *text, uint64_t seed);

/* ---- Library handles and messages ------------------------------------------------------- */

/** Creates a library handle and stores its slot number (0..99) in *lib.
   ioMode is LVI_IO_FILE or LVI_IO_CALLER. In caller-I/O mode readLine and writeLine are
   required; in file mode they are ignored and the store's stdio routines serve. encode and
   decode may be null: the library's default codec then serves (it keeps a line's length and
   its final LF). seed seeds the sums and the codec when a decode routine is given; otherwise
   the library's fixed default seed is used.
   Returns 0; 11 for a null lib, an ioMode other than 0 and 1, or caller-I/O mode without a
   read or write routine; 14 when no memory is available; 13 when all 100 handles are in use.
   On failure *lib (when not null) holds -1 and no slot is taken. Nothing is reported.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_NO_MEMORY, #LVI_ERR_NO_HANDLE */
KVXRT_API int32_t lviInitLib(int32_t *lib, uint64_t seed, int32_t ioMode, lviEncodeRtn encode,
                             lviDecodeRtn decode, lviReadLineRtn readLine,
                             lviWriteLineRtn writeLine);

/** Releases the library handle in *lib with its messages and the memory it kept from the
   models of closed files for its next loads (at most as much as the last closed model held,
   and 16 MB); the slot becomes free. Files still
   open on it fail with 9 from then on (their memory stays until the client closes them, which
   it cannot: close files before releasing their handle). Returns 0, also for a free slot;
   11 for a null lib; 9 for a number outside 0..99.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB */
KVXRT_API int32_t lviFreeLib(int32_t *lib);

/** @} */
/** @addtogroup kvxrt_datafile
   @par Messages of a library handle
   The message operations below return 11 for a null lib and 9 for an invalid handle,
   without a message.
   @{ */

/** Writes every message of the handle to stream (no header lines), then discards them.
   Returns 0, or the first non-zero status of printing (-2 for a null stream) and
   discarding.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB, #VMSG_ERR_ARGUMENT */
KVXRT_API int32_t lviPrintMessages(int32_t *lib, FILE *stream);

/** Moves the oldest message into buffer of size bytes (cut at size - 1 characters,
   NUL-terminated) and discards it. A null buffer gives 11 (not reported) before any other
   check; otherwise the buffer is emptied first, so it is empty after every failure. Returns
   0; 11 / 9 for a null or invalid lib; 11, reported, for size 0 (the buffer is then left
   alone); -2 when there is no message.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB, #VMSG_ERR_ARGUMENT */
KVXRT_API int32_t lviGetMessage(int32_t *lib, char *buffer, uint32_t size);

/** Stores the size of message index (0 = oldest), strlen + 1, in *length. Returns 0; -2 with
 *length 0 for an index out of range or a null length.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB, #VMSG_ERR_ARGUMENT */
KVXRT_API int32_t lviGetMessageLength(int32_t *lib, int32_t index, int32_t *length);

/** Stores the number of messages held in *count. Returns 0; -2 for a null count.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB, #VMSG_ERR_ARGUMENT */
KVXRT_API int32_t lviGetNumMessages(int32_t *lib, int32_t *count);

/* ---- Files ------------------------------------------------------------------------------ */

/** @} */
/** @addtogroup kvxrt_datafile
   @par Files, sections and keys
   Conventions of every file, section and key operation below: a null file handle gives 11
   and a handle whose library handle was released gives 9, both without a message; then the
   checks named at each operation run in the order given, each reporting its code. A failing
   section or key operation changes no section, key, value or count; lookups made on the way
   may have moved the cursors.
   @{ */

/** Opens fileName with library handle lib and loads it into a new model.
   openMode: LVI_MODE_READ, LVI_MODE_UPDATE or LVI_MODE_CREATE. In file mode the store opens
   the file as stdio mode "r", "r+" or "w" would (LVI_MODE_CREATE creates or empties it), as
   every file in a shared place is opened: each directory on the way is entered without
   following a symbolic link unless it belongs to the caller, root or the directory's owner
   (and never one with a second name where another user may have made that name: in a
   directory that group or others may write, or another user's), and without passing from a
   directory of another (non-root) user to anything that user does not own; the file itself is
   opened without following a link there (a link is handled the same way) and without blocking,
   created exclusively where it is missing, and must be a regular file, not another user's in a
   sticky directory or one anyone may write (unless that user owns the directory), and not a file
   with several names in a directory that group or others may write; only then does LVI_MODE_CREATE
   empty it. Before the file is read (or emptied), and with the lock of LVI_OPEN_LOCK held where
   asked, a rollback copy that an in-place save killed part-way left beside it is applied and
   removed (see lviCloseFile): the open reads the old content, or the new one where it was
   whole; a copy whose save is still running is not waited for. In caller-I/O mode no file is
   opened and fileName is only recorded (it is written as the FILENAME line). openFlags:
   LVI_OPEN_DECODE, LVI_OPEN_LOCK. userData is handed to the line
   routines. The open records which file it read (device and inode): saves write only to it.
   Returns 0 with the handle in *file. Failures, *file null and nothing left open (the lock
   given back): 9 (invalid lib, not reported); 11 for a null file, a null or over-long (over
   255) file name, or an open mode above 2 (for a null file nothing is reported); 14 / 11 when
   memory or a list could not be had; 12 when LVI_OPEN_LOCK was asked and the lock was still
   held by another process after the wait, is held by this process (at once, without a wait),
   or its semaphore set cannot be had (the message says which); 2 when the file
   cannot be opened (or its directory does not exist), or is refused by the rules above (a
   FIFO or device, a planted link, file or second name; the message says which), or is larger
   than LVI_MAX_FILE_SIZE in LVI_MODE_READ or LVI_MODE_UPDATE (refused at once, unread; the
   message says so); 8 when the file
   holds a malformed line or a foreign key in its system section; 14 / 11 when memory or a list
   failed while loading.
   @par Statuses
   #LVI_OK, #LVI_ERR_BAD_LIB, #LVI_ERR_PARAM, #LVI_ERR_NO_MEMORY, #LVI_ERR_LOCK, #LVI_ERR_NO_FILE,
   #LVI_ERR_TAMPERED */
KVXRT_API int32_t lviOpenFile(int32_t lib, const char *fileName, uint32_t openMode, lviFile **file,
                              uint32_t openFlags, void *userData);

/** Writes the model back, closes the file and releases the model (giving back the lock of
   LVI_OPEN_LOCK); *file becomes null. A file opened with LVI_MODE_READ is closed without
   writing. In caller-I/O mode the lines go to the write routine whatever the open mode.
   saveFlags: LVI_SAVE_*; userData replaces the file's value for the line routines.

   In file mode a save writes only to the file that the open read (or that the last save
   wrote), or to a file that an honest program put in its place: right before it writes, the
   name must lead, under the rules of lviOpenFile (no link of another user and no directory of
   another user on the way, not a second name in a directory others may write), either to
   that file (same device and inode) or
   to a regular file of the same owner that has a single name and is reached through a link
   only where the open found one. That is what another handle of the caller, or another tool,
   leaves when it saves the file by rename meanwhile: the save then rewrites the file and the
   last save wins. Anything else (a symbolic link put where the file stood, a file of another
   owner, a second name of another file, something other than a regular file) is refused
   with 3 and a message that says what the name leads to, and nothing is written. A name that
   leads nowhere any more is given a new file.
   The model is written to a new file in the same directory (".<name>.kvxrt-save.XXXXXX",
   held under an exclusive flock for its whole life; made, renamed and removed by name in the
   directory the rules reached, never through a path a link could move meanwhile), flushed to
   disk and renamed over the file (over the file a link leads to, so the link stays a link); the
   original is never cut short, and a crash leaves the old or the new file whole. The file's
   identity forces a rewrite in place instead where a new file could not stand for it: the new file
   cannot take the file's owner, group and permission bits (a file of another user or group that the
   caller may write), the file has a second name (hard link) or extended attributes (access control
   lists among them); and also where no file can be made in the directory, or the rename is refused
   for that file (a file mounted over another, a sticky directory, another file system). A rewrite
   in place first builds the whole new content in memory and reserves the file's new size, so that a
   full file system or a size limit fails with 5 before any byte changed and leaves the file
   byte-identical; then it copies the old content to a rollback copy beside the file
   (".kvxrt-rollback-" and the file's inode number in hexadecimal, in the directory the rules
   reached for the file, that of the file a link leads to; marked with the size and MD5 digest
   of the old and of the new content; held under an exclusive flock until it is removed) and
   flushes the copy and its directory to disk; then it writes the content over the old one,
   cuts the file to its length, flushes it, and removes the copy. An I/O error while writing
   over the old content puts the old content back from the copy. A process killed during the
   rewrite (or a machine that stops) leaves the copy: whoever next opens the file (in file mode,
   any open mode, after taking the lock of LVI_OPEN_LOCK where asked) or saves it, through any
   name of the file in that directory, and can take the copy's flock (its maker is gone) puts
   the old content back, unless the file already holds the whole new content, and removes the
   copy; a copy its maker did not finish (the file not yet touched) is only removed. A save that
   finds the copy held by a running process waits for it up to LVI_LOCK_WAIT_MS and then fails
   with 12, writing nothing. A copy is applied only when it is a regular file of the caller's
   user or of the data file's owner, reached without a link, whose marks name the file and
   whose old content is whole: a copy that another user put there is left alone, never
   applied. Where no rollback copy can be made beside the file (the caller may not make a file
   in that directory, its name leads through a link that the rules refuse, the file system
   refuses flocks, a copy of the same name that is not applied stands there, or the file cannot
   be read), the rewrite goes on without one, as it did before: a crash while the content is
   being written over the old one then leaves a mixed file. Also left to LVI_OPEN_LOCK: an open
   through a name in another directory (a hard link there) does not look for the copy, an open
   without write access to the file cannot apply it, and a process reading the file while it is
   being rewritten sees it half-written (LVI_OPEN_LOCK in every process that uses the file keeps
   readers out). Flushes to disk use fcntl(F_FULLFSYNC) where the system has it (macOS, where
   fsync may leave the data in the drive's cache), fsync elsewhere.
   Each save also removes the temporary files that earlier saves of the same file left when
   their process ended during the save: only files named as above, regular, of the caller's
   user or of the file's owner, whose flock the save can take itself. A running save holds
   its flock, in whatever PID namespace it runs, and a user's own file lacks the name.

   Returns 0. Failures leave the handle open with its model and the original file unchanged
   (except after a failure while an in-place rewrite without a rollback copy was writing over
   the content, or one whose old content could not be put back, which the copy then holds for
   the next open): 11 for a
   null file or *file; 9; 3 when the file cannot be written, or when the name leads to what a
   save refuses (above) or leads there through a link the rule refuses; 5 when writing,
   flushing or renaming failed (the rollback copy included); 12 when another process held the
   file's rollback copy for the whole wait (above); 14 when memory for an in-place rewrite (its
   rollback copy included) could not be had;
   16 or 21, before any line is written, when a loaded key holds one of < > # @ ? [ in its
   name or value (the reader lets such a key through only on a line starting with "L" and a
   digit straight after a sum line) and would not stand straight after a sum line in the
   saved file, so that the file would no longer open; any non-zero status of the encode
   routine; 22, in file mode and before anything is touched, when the load of the file
   dropped lines (lviLoadFindings.droppedLines) and saveFlags lacks LVI_SAVE_DROP_UNREAD (its
   message names the first such line and why it was dropped). A save in file mode that
   succeeds clears the handle's findings: the file then holds what the store wrote.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB, #LVI_ERR_NOT_AUTHORIZED, #LVI_ERR_WRITE,
   #LVI_ERR_LOCK, #LVI_ERR_NO_MEMORY, #LVI_ERR_BAD_KEY_NAME, #LVI_ERR_BAD_VALUE,
   #LVI_ERR_UNREAD_LINES */
KVXRT_API int32_t lviCloseFile(lviFile **file, uint32_t saveFlags, void *userData);

/** Closes the file and releases the model without writing (giving back the lock of
   LVI_OPEN_LOCK); *file becomes null. Returns 0;
   11 for a null file or *file; 9.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB */
KVXRT_API int32_t lviCloseFileNoSave(lviFile **file);

/** Writes the model and keeps the file open and usable. In file mode the whole file is
   rewritten exactly as lviCloseFile does (same safety, same statuses); a file opened with
   LVI_MODE_READ is refused with 11. In caller-I/O mode the lines go to the write routine.
   Returns 0 or a status as lviCloseFile (11, 9, 3, 5, 12, 14, 16, 21, 22 or the encode routine's);
   the model is left as it was in every case.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB, #LVI_ERR_NOT_AUTHORIZED, #LVI_ERR_WRITE,
   #LVI_ERR_LOCK, #LVI_ERR_NO_MEMORY, #LVI_ERR_BAD_KEY_NAME, #LVI_ERR_BAD_VALUE,
   #LVI_ERR_UNREAD_LINES */
KVXRT_API int32_t lviSaveFile(lviFile **file, uint32_t saveFlags, void *userData);

/* ---- Sections --------------------------------------------------------------------------- */

/** Finds the section of that name and version (a section named "QELDIST" matches whatever
   the versions) and fills info; the current section becomes the one found.
   11 for a null argument; 18 for a name over 71 characters; 20 for a version over 20; 6 when
   absent.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB, #LVI_ERR_BAD_SECTION_NAME, #LVI_ERR_BAD_VERSION,
   #LVI_ERR_NOT_FOUND */
KVXRT_API int32_t lviGetSection(lviFile *file, const char *name, const char *version,
                                lviSectionInfo *info);

/** Makes the first section other than the system section current and fills info.
   11 for a null info or a model without any section; 15 when the only sections are system
   sections.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB, #LVI_ERR_END */
KVXRT_API int32_t lviGetFirstSection(lviFile *file, lviSectionInfo *info);

/** Moves the current section one on (system sections are not skipped) and fills info.
   11 for a null info; 15 when the current section is the last.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB, #LVI_ERR_END */
KVXRT_API int32_t lviGetNextSection(lviFile *file, lviSectionInfo *info);

/** Appends a new empty section and fills info; it becomes current. Allowed on a file opened
   for reading. A section named "QELDIST" is stored with an empty version. A successful call
   leaves message 6 of its existence probe in the context.
   11 for a null argument; 18 for an empty name, a name of 72 characters or more, or a name
   holding whitespace or any of = [ ] < > # @ ? (LVI_REFUSED_SECTION_NAME); 20 for a version
   over 20 characters or holding whitespace or any of ] < > # @ ? (LVI_REFUSED_VERSION); 19
   when a section of that name and version exists (info then describes it); 14 / 11 when
   memory or the list failed. lviExplainRefusal tells which rule a name or version breaks.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB, #LVI_ERR_BAD_SECTION_NAME, #LVI_ERR_BAD_VERSION,
   #LVI_ERR_SECTION_EXISTS, #LVI_ERR_NO_MEMORY */
KVXRT_API int32_t lviAddSection(lviFile *file, const char *name, const char *version,
                                lviSectionInfo *info);

/** Removes the section of that name and version with its keys; the current section becomes
   the one that followed it (or the new last one).
   11 for a null name or version; 18 for a name over 71; 20 for a version over 20; 11 for a
   file opened for reading; 6 when absent.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB, #LVI_ERR_BAD_SECTION_NAME, #LVI_ERR_BAD_VERSION,
   #LVI_ERR_NOT_FOUND */
KVXRT_API int32_t lviDeleteSection(lviFile *file, const char *name, const char *version);

/** Removes the current section with its keys. info is only tested for null.
   11 for a null info, a file opened for reading, or an empty model.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB */
KVXRT_API int32_t lviDeleteCurrentSection(lviFile *file, lviSectionInfo *info);

/** Recomputes the integrity sum of the section of that name and version and stores it, taken
   as signed, in *sum. Allowed on a file opened for reading.
   11 for a null argument; 18 for a name over 71; 20 for a version over 20; 6 when absent.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB, #LVI_ERR_BAD_SECTION_NAME, #LVI_ERR_BAD_VERSION,
   #LVI_ERR_NOT_FOUND */
KVXRT_API int32_t lviGetSectionSum(lviFile *file, const char *name, const char *version,
                                   int64_t *sum);

/* ---- Keys ------------------------------------------------------------------------------- */

/** @} */
/** @addtogroup kvxrt_datafile
   @par Keys
   The key operations select their section by info->name and info->version. As every file,
   section and key operation, they give 11 for a null file handle and 9 for a handle whose
   library handle was released, both without a message.
   @{ */

/** Copies the value of key keyName into value (valueSize bytes); the key becomes current;
   fills info. 11 for a null info, keyName or value, or valueSize 0; 16 for a name over 60;
   11 for "CSUM"; 6 when the section or the key is absent; 11 when the value with its NUL
   does not fit valueSize.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB, #LVI_ERR_BAD_KEY_NAME, #LVI_ERR_NOT_FOUND */
KVXRT_API int32_t lviGetKeyValue(lviFile *file, lviSectionInfo *info, const char *keyName,
                                 uint32_t valueSize, char *value);

/** Copies name (into keyName, 61 bytes) and value of the section's first key; it becomes
   current; fills info. 11 for a null argument or valueSize 0; 6 when the section is absent;
   11 when it has no key; 11 when the value does not fit (the name is copied already).
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB, #LVI_ERR_NOT_FOUND */
KVXRT_API int32_t lviGetFirstKey(lviFile *file, lviSectionInfo *info, char *keyName, char *value,
                                 uint32_t valueSize);

/** Moves the section's current key one on and copies its name and value; fills info.
   As lviGetFirstKey (11, 6), but 15 when the current key is the last (or there is none).
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB, #LVI_ERR_NOT_FOUND, #LVI_ERR_END */
KVXRT_API int32_t lviGetNextKey(lviFile *file, lviSectionInfo *info, char *keyName, char *value,
                                uint32_t valueSize);

/** Appends key keyName with value to the section, recomputes its sum and fills info. Leaves
   message 6 of its existence probe in the context whenever the key or section is absent.
   11 for a null argument; 16 for an empty name, one of 61 characters or more, or one holding
   whitespace or any of = [ < > # @ ? (LVI_REFUSED_KEY_NAME); 21 for a value over 2500
   characters, empty or only whitespace, or holding LF, CR or any of [ < > # @ ?
   (LVI_REFUSED_VALUE), or one that would read back with another integrity sum (below); 14
   when no memory; 17 when the key exists (info refreshed); 11 for "CSUM"; 11 for a file
   opened for reading; 6 when the section is absent; 11 when the list failed.
   The value is kept as given. When read back, a value loses the whitespace and "=" that
   start it and the whitespace that ends it, and each inner run of whitespace shrinks to its
   first character. A value whose only change is blanks going (leading or trailing blanks,
   runs of blanks) is accepted and reads back in that form with the same sum, since the sum
   skips blanks. A value that would lose anything else (a leading "=", a leading or trailing
   tab or other whitespace, whitespace other than blanks after the first character of an
   inner run, as in "x<TAB><TAB>y") is refused with 21. Names and versions already refuse
   every character the reader would change. lviExplainRefusal tells which rule a name or
   value breaks.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB, #LVI_ERR_BAD_KEY_NAME, #LVI_ERR_BAD_VALUE,
   #LVI_ERR_NO_MEMORY, #LVI_ERR_KEY_EXISTS, #LVI_ERR_NOT_FOUND */
KVXRT_API int32_t lviAddKey(lviFile *file, lviSectionInfo *info, const char *keyName,
                            const char *value);

/** Replaces the value of key keyName, recomputes the section's sum and fills info; the
   section's last key becomes current. 11 for a null argument or "CSUM"; 16 for a name over
   60; 21 for a value refused as by lviAddKey; 11 for a file opened for reading; 6 when the
   section or the key is absent; 14 when no memory for a longer value.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB, #LVI_ERR_BAD_KEY_NAME, #LVI_ERR_BAD_VALUE,
   #LVI_ERR_NOT_FOUND, #LVI_ERR_NO_MEMORY */
KVXRT_API int32_t lviSetKeyValue(lviFile *file, lviSectionInfo *info, const char *keyName,
                                 const char *value);

/** Replaces the value of the section's current key, recomputes the sum and fills info; the
   section's last key becomes current. 11 for a null argument; 21 for a value refused as by
   lviAddKey; 11 for a file opened for reading; 6 when the section is absent; 11 when it has no
   key; 14 when no memory for a longer value.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB, #LVI_ERR_BAD_VALUE, #LVI_ERR_NOT_FOUND,
   #LVI_ERR_NO_MEMORY */
KVXRT_API int32_t lviSetCurrentKeyValue(lviFile *file, lviSectionInfo *info, const char *value);

/** Removes key keyName; the current key becomes the one that followed it (or the new last
   one). The section's sum is left as it was until it is next recomputed. info is not
   touched. 11 for a null argument; 16 for a name over 60; 11 for "CSUM"; 11 for a file
   opened for reading; 6 when the section or key is absent.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB, #LVI_ERR_BAD_KEY_NAME, #LVI_ERR_NOT_FOUND */
KVXRT_API int32_t lviDeleteKey(lviFile *file, lviSectionInfo *info, const char *keyName);

/** Removes the section's current key, as lviDeleteKey. 11 for a null info or a file opened
   for reading; 6 when the section is absent; 11 when it has no key.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB, #LVI_ERR_NOT_FOUND */
KVXRT_API int32_t lviDeleteCurrentKey(lviFile *file, lviSectionInfo *info);

/* ---- Why a load failed ---------------------------------------------------------------- */

/** @{ */
/** What made the most recent load of a library handle fail (LVI_LOAD_*). */
#define LVI_LOAD_NONE 0           /**< the last load succeeded, or no file was loaded yet */
#define LVI_LOAD_CHARACTER 1      /**< the line holds a refused character (detail: it) */
#define LVI_LOAD_NO_CLOSE 2       /**< the line holds "[" but no "]" */
#define LVI_LOAD_SECTION_NAME 3   /**< a section name over LVI_MAX_SECTION_NAME characters */
#define LVI_LOAD_VERSION 4        /**< a version over LVI_MAX_VERSION characters */
#define LVI_LOAD_KEY_NAME 5       /**< a key name over LVI_MAX_KEY_NAME characters */
#define LVI_LOAD_EMPTY_KEY_NAME 6 /**< a key line without a name before its "=" */
#define LVI_LOAD_VALUE 7          /**< a value over LVI_MAX_VALUE characters */
#define LVI_LOAD_EMPTY_VALUE 8    /**< a key line without a value */
#define LVI_LOAD_SYSTEM_KEY 9     /**< a foreign key in the system section (detail: it) */
#define LVI_LOAD_NO_MEMORY 10     /**< no memory for a section or key record */
#define LVI_LOAD_LIST 11          /**< a list operation failed (a load no longer has any) */
/** @} */

/** Where and why the most recent load (lviOpenFile) of a library handle failed. */
typedef struct lviLoadFailure {
  uint32_t line;  /**< the line the load stopped at, 1 for the first; 0 with LVI_LOAD_NONE.
                     Lines are counted as the reader takes them: a line longer than
                     LVI_READ_BUF_SIZE - 1 bytes counts as more than one. */
  int32_t reason; /**< LVI_LOAD_* */
  char detail[LVI_MAX_KEY_NAME + 1]; /**< the refused character or the foreign key's name
                                        (cut to LVI_MAX_KEY_NAME characters); else empty */
} lviLoadFailure;

/** Fills *failure with where and why the most recent lviOpenFile on this library handle
   failed to load its file; after a load that succeeded, or before any, the reason is
   LVI_LOAD_NONE with line 0. After an lviOpenFile that returned LVI_ERR_NO_MEMORY the reason is
   LVI_LOAD_NO_MEMORY, whatever the load had reached (line 0 when it had read no line). A
   failure to open the file itself (LVI_ERR_NO_FILE) is not a load: it leaves the previous
   description. The messages and statuses of the load are unchanged by this record. Returns 0; 11
   for a null lib or failure; 9 for an invalid handle; none is reported.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB */
KVXRT_API int32_t lviGetLoadFailure(int32_t *lib, lviLoadFailure *failure);

/* ---- Why the store refuses a name, version or value ----------------------------------- */

/** @{ */
/** The fields that lviExplainRefusal explains. */
#define LVI_FIELD_SECTION_NAME 1
#define LVI_FIELD_VERSION 2 /**< of a section not named "QELDIST" */
#define LVI_FIELD_KEY_NAME 3
#define LVI_FIELD_VALUE 4
/** @} */

/** @{ */
/** Why the store refuses a text for a field (lviRefusal.reason), in the order it checks. */
#define LVI_REFUSE_NONE 0      /**< the store takes the text */
#define LVI_REFUSE_LENGTH 1    /**< longer than the field's limit (length and limit tell) */
#define LVI_REFUSE_EMPTY 2     /**< empty (a name or value), or a value of whitespace only */
#define LVI_REFUSE_CHARACTER 3 /**< holds a character of the field's LVI_REFUSED_* set */
/** A value starts with whitespace other than blanks, or with "=", which reading drops. */
#define LVI_REFUSE_LEADING 4
/** A value ends with whitespace other than blanks, which reading drops. */
#define LVI_REFUSE_TRAILING 5
/** A value holds whitespace other than a blank right after other whitespace, which reading
   drops (a run of whitespace reads back as its first character). */
#define LVI_REFUSE_RUN 6
/** @} */

/** Why the store refuses a text for a field, as lviExplainRefusal tells it. */
typedef struct lviRefusal {
  int32_t reason;    /**< LVI_REFUSE_* */
  int32_t character; /**< the character at fault (0-255), for LVI_REFUSE_CHARACTER, _LEADING,
                        _TRAILING and _RUN; else -1 */
  size_t offset;     /**< where that character stands in the text; else 0 */
  size_t length;     /**< the length of the text, in characters */
  size_t limit;      /**< the field's limit (LVI_MAX_SECTION_NAME, ...) */
} lviRefusal;

/** Tells whether the store takes text as the given field (LVI_FIELD_*) and, when it does not,
   why: the first rule the text breaks, in the order the store checks them (length, emptiness,
   characters from the start, then the value's read-back rules of lviAddKey). The store refuses
   a text exactly when this tells a reason other than LVI_REFUSE_NONE: lviAddSection with
   LVI_ERR_BAD_SECTION_NAME or LVI_ERR_BAD_VERSION, lviAddKey with LVI_ERR_BAD_KEY_NAME or
   LVI_ERR_BAD_VALUE, lviSetKeyValue and lviSetCurrentKeyValue with LVI_ERR_BAD_VALUE. The
   reserved key name "CSUM" (refused with LVI_ERR_PARAM) and
   the version of a "QELDIST" section (held to LVI_MAX_VERSION only) are outside these rules.
   Needs no handle and changes nothing. Returns 0 with *refusal filled; 11 for a null text or
   refusal or an unknown field, leaving *refusal untouched; nothing is reported.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM */
KVXRT_API int32_t lviExplainRefusal(int32_t field, const char *text, lviRefusal *refusal);

/* ---- What a load found ----------------------------------------------------------------- */

/** @{ */
/** Why a load dropped a line it read (lviLoadFindings.firstDropReason). */
#define LVI_DROP_NONE 0
#define LVI_DROP_TEXT 1          /**< a line, not blank, with neither "=" nor "[" */
#define LVI_DROP_BEFORE_HEADER 2 /**< a key line before the first section header */
#define LVI_DROP_SYSTEM_AGAIN 3  /**< a second system section: its header or one of its lines */
/** A line holding a NUL byte with text after it (in file mode): a line is read up to its first
   NUL, and the input ends at a line that starts with one, so that text is not read. */
#define LVI_DROP_NUL 4
/** The load stopped before the end of the input, at this line: the decode routine gave an
   empty line for it, or reading the file failed there. That line and everything after it were
   not read; they count as one dropped line. Not noted when what was left holds nothing but
   line ends and NUL bytes. */
#define LVI_DROP_UNREAD_REST 5
/** @} */

/** @{ */
/** Signs of damage (bits of lviLoadFindings.damage): what a file the store wrote whole and
   nobody cut or edited does not show. */
#define LVI_DAMAGE_NO_FINAL_LF 1u   /**< the last line ends without LF, as a file cut short does */
#define LVI_DAMAGE_SECTION_COUNT 2u /**< the NUMSECTION line disagrees with the sections read */
#define LVI_DAMAGE_MISSING_SUM 4u   /**< a section has no sum line though others of the file do */
/** @} */

/** What the load of an open file read but could not keep, and what suggests that the file is
   damaged. Lines are counted as lviLoadFailure counts them. */
typedef struct lviLoadFindings {
  uint32_t droppedLines;     /**< lines read and not kept; blank lines do not count */
  uint32_t firstDroppedLine; /**< the first of them; 0 when none */
  int32_t firstDropReason;   /**< LVI_DROP_* of that line */
  uint32_t damage;           /**< LVI_DAMAGE_* bits; 0 when none */
  int64_t statedSections;    /**< the value of the NUMSECTION line; -1 when the file has none
                                or it is not a whole number */
  uint32_t lastLine;         /**< the number of the file's last line; 0 for an empty file */
  uint32_t sectionsRead;     /**< ordinary sections read (not named "S-y-S-t-E-m") */
  uint32_t unsummedLine;     /**< with LVI_DAMAGE_MISSING_SUM, the header line of the first
                                section without a sum line; else 0 */
} lviLoadFindings;

/** Fills *findings with what the load (lviOpenFile) of the file found. A save in file mode
   that succeeds clears them (all zero, statedSections -1). The findings change nothing of
   what the load keeps or a save writes, except that a save in file mode without
   LVI_SAVE_DROP_UNREAD refuses a file whose load dropped lines (see lviCloseFile).
   Returns 0; 11 for a null file or findings; 9 for a file whose library handle was released;
   none is reported.
   @par Statuses
   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB */
KVXRT_API int32_t lviGetLoadFindings(lviFile *file, lviLoadFindings *findings);

/** @} */

KVXRT_END_DECLS

#endif /* KVXRT_DATAFILE_H */
