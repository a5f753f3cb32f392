/* SPDX-License-Identifier: MIT */
/** @file
   @defgroup kvxrt_file File helpers
   @ingroup kvxrt_platform
   File checks and renaming.

   The checks follow symbolic links and make the name canonical (qelFollowSoftLinksIf) before
   they look at the file, and explain every refusal once, with severity VMSG_ERROR, through
   the utility catalogue (vmsgUtilTable) in the caller's context; the status returned is the
   number reported. The context may be null: nothing is recorded, the statuses stay the same.
   A flag counts as set only when it equals 1. Names are handled in 256-byte buffers (at most
   255 characters). The working directory is never changed.
   @{ */
#ifndef KVXRT_PLATFORM_FILE_H
#define KVXRT_PLATFORM_FILE_H

#include "kvxrt/api.h"
#include "kvxrt/vmsg.h"

KVXRT_BEGIN_DECLS

/* Statuses of the file checks and of ptmRename (besides 0, success). The positive ones are
   the numbers of the utility messages the checks report. */
#define QEL_ERR_CANNOT_OPEN 105    /**< the file cannot be opened for reading */
#define QEL_ERR_NOT_FOUND 118      /**< the file cannot be found */
#define QEL_ERR_NOT_REGULAR 126    /**< not a regular file */
#define QEL_ERR_NOT_EXECUTABLE 127 /**< the owner execute bit is clear */
#define QEL_ERR_NOT_DIRECTORY 137  /**< not a directory */
#define QEL_ERR_NULL_PATH (-2)     /**< a null path */
#define QEL_ERR_TOO_LONG (-3)      /**< the resolved name would not fit a 256-byte buffer */
#define QEL_ERR_SYSTEM (-1)        /**< ptmRename failed: errno tells why */

/** Checks that path designates a readable regular file and, when wantExecutable is 1, that
   its owner execute bit is set. Let R be path with its symbolic links followed, made
   canonical. Stops at the first refusal:
     118  R cannot be found ("Unable to find `R': <system error text>.")
     126  R is not a regular file ("`R' is not a regular or plain file.")
     127  wantExecutable is 1 and R's owner execute bit is clear ("`R' is not an executable
          file.")
     105  path (as given) cannot be opened for reading ("Unable to open `path': <system
          error text>."); it is opened as a file in a shared place is: without blocking,
          without following another user's link anywhere on the path or passing through
          another user's directory, and it must then be a regular file (see ptmRename)
   When all checks pass, resolve is 1 and R differs from path, message 135 ("Resolved path
   `path' to `R'.") is recorded with severity VMSG_MESSAGE (it does not raise the context's
   severity), R is normalised and copied over path, which must then be a 256-byte buffer.
   Returns 0; one of the numbers above after reporting it; -2 for a null path; -3 when the
   resolved name would not fit a 256-byte buffer (path unchanged).
   @par Statuses
   0, #QEL_ERR_NOT_FOUND, #QEL_ERR_NOT_REGULAR, #QEL_ERR_NOT_EXECUTABLE, #QEL_ERR_CANNOT_OPEN,
   #QEL_ERR_NULL_PATH, #QEL_ERR_TOO_LONG */
KVXRT_API int qelCheckFileType(vmsgContext *context, char *path, int wantExecutable, int resolve);

/** qelCheckFileType(context, path, 0, 0); path is not changed. Returns 0, 118, 126, 105 or
   -2 as qelCheckFileType.
   @par Statuses
   0, #QEL_ERR_NOT_FOUND, #QEL_ERR_NOT_REGULAR, #QEL_ERR_CANNOT_OPEN, #QEL_ERR_NULL_PATH */
KVXRT_API int qelCheckReadableFile(vmsgContext *context, const char *path);

/** qelCheckFileType(context, path, 1, 0); path is not changed. Returns 0, 118, 126, 127, 105
   or -2 as qelCheckFileType.
   @par Statuses
   0, #QEL_ERR_NOT_FOUND, #QEL_ERR_NOT_REGULAR, #QEL_ERR_NOT_EXECUTABLE, #QEL_ERR_CANNOT_OPEN,
   #QEL_ERR_NULL_PATH */
KVXRT_API int qelCheckExecutableFile(vmsgContext *context, const char *path);

/** qelCheckFileType(context, path, 0, 1): path (a 256-byte buffer) may be rewritten. Returns
   0, 118, 126, 105, -2 or -3 as qelCheckFileType.
   @par Statuses
   0, #QEL_ERR_NOT_FOUND, #QEL_ERR_NOT_REGULAR, #QEL_ERR_CANNOT_OPEN, #QEL_ERR_NULL_PATH,
   #QEL_ERR_TOO_LONG */
KVXRT_API int qelCheckReadableFileResolve(vmsgContext *context, char *path);

/** qelCheckFileType(context, path, 1, 1): path (a 256-byte buffer) may be rewritten. Returns
   0, 118, 126, 127, 105, -2 or -3 as qelCheckFileType.
   @par Statuses
   0, #QEL_ERR_NOT_FOUND, #QEL_ERR_NOT_REGULAR, #QEL_ERR_NOT_EXECUTABLE, #QEL_ERR_CANNOT_OPEN,
   #QEL_ERR_NULL_PATH, #QEL_ERR_TOO_LONG */
KVXRT_API int qelCheckExecutableFileResolve(vmsgContext *context, char *path);

/** Checks that path designates a directory once its symbolic links are followed and it is made
   canonical (R).
   Returns 0 when R is a directory; then, when resolve is 1 and R differs from path, message
   135 is recorded with severity VMSG_MESSAGE and R is copied over path (a 256-byte buffer;
   at most 255 characters, not normalised). Otherwise, after reporting with severity
   VMSG_ERROR: 118 when R cannot be found, 137 ("`R' is not a directory.") when it is no
   directory. -2 for a null path.
   @par Statuses
   0, #QEL_ERR_NOT_FOUND, #QEL_ERR_NOT_DIRECTORY, #QEL_ERR_NULL_PATH */
KVXRT_API int qelIsDirectory(vmsgContext *context, char *path, int resolve);

/** Renames oldName to newName. Both names are resolved as every file in a shared place is:
   each directory on the way is entered without following a symbolic link unless its owner
   is the caller, root or the owner of the directory holding it, and without passing from a
   directory of another (non-root) user to anything that user does not own; the rename then
   acts on the last components in the directories so reached (a link there is renamed, not
   followed). When the two names are on different file systems (the rename fails with EXDEV),
   the file is copied instead and newName ends as a rename would leave it: oldName is opened
   without blocking and must be a regular file that the same rules allow (a FIFO, a device or
   another user's planted file is refused); the copy is written to a file created exclusively
   beside newName (named newName followed by "." and six characters, newName's last component
   cut where that would exceed the longest name of its directory; never created through a
   symbolic link), given oldName's permission bits (rwx for owner, group and others; set-id
   and sticky bits are dropped, and the copy belongs to the caller) on its open descriptor,
   and renamed over newName, which replaces whatever stands there, a symbolic link included,
   instead of writing through it. Then oldName is removed.
   Returns 0 on success; -1 (errno set) when either name cannot be resolved under those rules
   (ELOOP for a refused link, EPERM for a refused transition, or the system's error), and
   the system rename's result (-1, errno set) when it failed for any other reason. For the
   copy: -1 (errno set) when oldName cannot be opened (EINVAL for a file that is not regular),
   the copy cannot be created, reading, writing or setting its mode fails, or it cannot be
   renamed over newName; then the copy is removed, and oldName and newName are left as they
   were. -1 (errno EINVAL) for a null name. Nothing is reported.
   @par Statuses
   0, #QEL_ERR_SYSTEM */
KVXRT_API int ptmRename(const char *oldName, const char *newName);

/** Checks that a file can be created in directory (at most 255 characters): creates the probe
   file directory + "/_lt1wrd._" exclusively (never through a symbolic link or over an
   existing file; a stale probe file is removed first) and removes it again. The directory is
   reached as ptmRename reaches its directories (no link of another user, no passage through
   another user's directory); where it cannot be, nothing is done. The two
   reserved arguments are ignored. Nothing is reported and the outcome is only this side
   effect: returns 0 always, also for a null or over-long directory name (nothing done).
   @par Statuses
   0 */
KVXRT_API int vProbeWritableDir(const void *reserved1, const void *reserved2,
                                const char *directory);

/** @} */

KVXRT_END_DECLS

#endif /* KVXRT_PLATFORM_FILE_H */
