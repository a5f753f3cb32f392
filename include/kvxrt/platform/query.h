/* SPDX-License-Identifier: MIT */
/** @file
   @defgroup kvxrt_query User, environment, host and path queries
   @ingroup kvxrt_platform
   User, environment, host and path queries.

   Every operation works on caller-supplied, NUL-terminated text in fixed buffers and returns a
   status code: 0 success, VQUERY_ERR_FAILED (-2) bad argument or nothing found, or the number
   of the utility catalogue message (vmsgUtilTable) that it reported in the caller's context
   (which may be null: the message is then not recorded, the status stays the same).

   Paths: a path buffer holds 256 bytes (at most 255 characters, VQUERY_PATH_SIZE). The
   separator is '/'; a back-slash counts as a separator on input and is rewritten to '/'.
   Results are NUL-terminated and cut to the size of the buffer they are written to instead
   of failing.

   None of these operations changes the process's working directory: symbolic links and ".."
   are resolved with realpath, so they may be used while other threads open relative names.
   A message context is used by one thread at a time.

   Set-id programs: in secure-execution mode (the program runs set-user-id or set-group-id,
   or with other privileges granted at exec) the environment belongs to a less privileged
   caller, so the variables USER, LOGNAME and PATH are ignored where these operations would
   read them (vGetUserName, vFindInPath and vFindInEnvPath without a list of their own): they
   behave as when the variables are unset. vGetenv reads whatever variable it is asked for.
   @{ */
#ifndef KVXRT_PLATFORM_QUERY_H
#define KVXRT_PLATFORM_QUERY_H

#include <stdint.h>

#include "kvxrt/api.h"
#include "kvxrt/vmsg.h"

KVXRT_BEGIN_DECLS

/** Size of a path buffer: at most 255 characters and the NUL. */
#define VQUERY_PATH_SIZE 256

/* Statuses of the queries (besides 0, success). */
#define VQUERY_ERR_FAILED (-2)        /**< a bad argument, or nothing found */
#define VQUERY_ERR_NO_HOME_DIR 136    /**< utility message 136: no home directory */
#define VQUERY_ERR_NO_WEB_ROOT 150    /**< utility message 150: WEB_ROOT_DIR not usable */
#define VQUERY_ERR_NO_WORKING_DIR 128 /**< the working directory cannot be read */
#define VQUERY_ERR_BAD_BUFFER 1       /**< vGetHostName: a null buffer or a size below 1 */
#define VQUERY_ERR_NO_HOST_NAME (-1)  /**< vGetHostName: the host name cannot be read */

/* ---- Identity and environment --------------------------------------------------------- */

/** Login name of the real user. The buffer first receives "NONAME" (at most size - 1
   characters, last byte NUL); then the first name found replaces it, at most size - 1
   characters: the name in the password entry of the real user id (when the entry exists
   and the name is not empty), the login name the system records for the process, the
   environment variable USER, then LOGNAME (both ignored in secure-execution mode, see
   above). Returns 0 always; a null buffer or a size below 1 writes nothing.
   @par Statuses
   0 */
KVXRT_API int vGetUserName(char *buffer, int size);

/** Home directory of the real user, from its password entry, cut to 255 characters; buffer
   must hold VQUERY_PATH_SIZE bytes.
   Returns 0; 136 after reporting utility message 136 (warning: "Unable to determine user's
   home directory...") when the entry does not exist, the buffer then holding "NODIR";
   -2 for a null buffer (nothing reported).
   @par Statuses
   0, #VQUERY_ERR_NO_HOME_DIR, #VQUERY_ERR_FAILED */
KVXRT_API int vGetUserHomeDir(vmsgContext *context, char *buffer);

/** Appends the value of environment variable name to the text already in buffer (pass an
   empty buffer to get the value alone). length is the buffer's capacity in bytes: the text
   already there and the appended value together are cut to length - 1 characters and the
   result is always NUL-terminated (a buffer whose first length bytes hold no NUL is
   terminated at its last byte).
   Returns 0 when the variable is set and not empty; -2 when it is unset or empty, when no
   storage is available for the value's working copy, for a null name or buffer, or a length
   below 1; the buffer is left unchanged in every -2 case.
   @par Statuses
   0, #VQUERY_ERR_FAILED */
KVXRT_API int vGetenv(const char *name, char *buffer, int length);

/** vGetenv of WEB_ROOT_DIR into buffer (length bytes, appended to the text already there).
   reserved is ignored. In secure-execution mode (a set-user-id or set-group-id program, or one
   the system granted other privileges at exec) the variable is treated as unset: its value
   comes from a less privileged caller and would decide which files the program serves.
   Returns 0; 150 after reporting utility message 150 (error) with the argument
   "WEB_ROOT_DIR" when the variable is unset or empty, cannot be read, or is not trusted in
   secure-execution mode (buffer unchanged); also for a null buffer or a length below 1.
   @par Statuses
   0, #VQUERY_ERR_NO_WEB_ROOT */
KVXRT_API int vGetWebServerRoot(vmsgContext *context, const char *reserved, char *buffer,
                                int length);

/** Host name of this machine. The buffer's size bytes are cleared, "NONAME" written (at most
   size - 1 characters), then the system's host name (vGetHostNameRaw) read over it, at most
   size - 1 characters, last byte NUL.
   Returns 1 for a null buffer or a size below 1 (nothing written); otherwise 0 on success,
   -1 when the query failed (the buffer then normally still holds "NONAME").
   @par Statuses
   0, #VQUERY_ERR_BAD_BUFFER, #VQUERY_ERR_NO_HOST_NAME */
KVXRT_API int vGetHostName(char *buffer, int size);

/** Real user id of the process. Returns 0; -2 for a null out-pointer.
   @par Statuses
   0, #VQUERY_ERR_FAILED */
KVXRT_API int vGetRealUserId(uint32_t *uid);

/** Effective user id of the process. Returns 0; -2 for a null out-pointer.
   @par Statuses
   0, #VQUERY_ERR_FAILED */
KVXRT_API int vGetEffectiveUserId(uint32_t *uid);

/** Process id. Returns 0; -2 for a null out-pointer, or when the id is below 1 (*pid is then
   set to the id read).
   @par Statuses
   0, #VQUERY_ERR_FAILED */
KVXRT_API int vGetProcessId(uint32_t *pid);

/* ---- Paths ----------------------------------------------------------------------------- */

/** Normalises path in place: back-slashes become '/', runs of separators collapse into one
   '/', and every "/./" becomes "/". A leading "./" and a trailing "/." stay; ".." is not
   interpreted. The result is cut to 255 characters (the path never grows).
   Example: "/usr//./lib/./x" becomes "/usr/lib/x".
   Returns 0; -2 for a null path.
   @par Statuses
   0, #VQUERY_ERR_FAILED */
KVXRT_API int vNormalizePath(char *path);

/** Normalises path in place (vNormalizePath), then copies into out the text after the n-th
   separator counted from the end (at most outSize - 1 characters). When the path has exactly
   n - 1 separators and does not start with '/', the whole path is the tail.
   With n = 1 this is the last component: "c" for "a/b/c", "" for "a/b/"; with n = 2, "b/c".
   Returns 0; -2 for a null path or out, an outSize below 1, an n below 1 or a path with too
   few separators (out then holds "").
   @par Statuses
   0, #VQUERY_ERR_FAILED */
KVXRT_API int vPathTail(char *path, char *out, int outSize, int n);

/** Normalises path in place (vNormalizePath), then copies into out the text before the n-th
   separator counted from the end (at most outSize - 1 characters). A separator in the first
   position does not count. When the path has exactly n - 1 separators and does not start
   with '/', the head is empty and the result is 0.
   With n = 1 this is the directory holding the last component: "a/b" for "a/b/c", "" for
   "c", and -2 for "/c", whose only separator is the first character; with n = 2, "a".
   Returns 0; -2 for a null path or out, an outSize below 1, an n below 1 or too few
   separators (out then holds "").
   @par Statuses
   0, #VQUERY_ERR_FAILED */
KVXRT_API int vPathHead(char *path, char *out, int outSize, int n);

/** Absolute form of path, normalised (the caller's path is not changed): an absolute path as
   it stands; a relative one after the current working directory and a '/' (none when the
   working directory is the root, so that the result never starts with "//"), without its
   leading "./". Cut to outSize - 1 characters. context is ignored.
   Example: "./tool" in the working directory /home/u gives "/home/u/tool".
   Returns 0; -2 for a null path or out, an outSize below 1 or a path that normalises to the
   empty text; 128 when the working directory cannot be read (out then holds "", nothing is
   reported).
   @par Statuses
   0, #VQUERY_ERR_FAILED, #VQUERY_ERR_NO_WORKING_DIR */
KVXRT_API int vAbsolutePath(vmsgContext *context, const char *path, char *out, int outSize);

/** Makes the path in a VQUERY_PATH_SIZE-byte buffer absolute, with the symbolic links and
   ".." of its directory part resolved physically. A path that designates a directory is
   resolved as a whole; otherwise its last component is kept as it stands after the
   resolved directory. When anything fails (the directory does not exist, a relative path
   and an unreadable working directory, a result of 256 characters or more, an absolute path
   whose only separator is its first character), the path is left unchanged.
   Returns 0 always (also for a null path, which is ignored).
   @par Statuses
   0 */
KVXRT_API int vCanonicalPath(char *path);

/** Follows the symbolic links of path, at most 32 of them (a longer chain or a loop of links
   ends with the name reached after 32 steps), then makes the name canonical (vCanonicalPath)
   and writes it to out, at most outSize - 1 characters. A relative link target counts from
   the directory of the link. context is ignored.
   Returns 0 always; a null path or out, or an outSize below 1, writes nothing.
   @par Statuses
   0 */
KVXRT_API int qelFollowSoftLinksIf(vmsgContext *context, const char *path, char *out, int outSize);

/** Finds program name along dirList, a list of directories separated by ':' (null: the
   environment variable PATH, taken as unset in secure-execution mode). A name that
   contains '/' is not searched: the result is its absolute path (vAbsolutePath), whether it
   exists or not. Otherwise each entry in turn gives the candidate entry + "/" + name (an
   empty entry: "/" + name; an entry too long for a 255-character candidate is skipped),
   tested with qelCheckExecutableFile (no context); the first that passes is written to out
   as an absolute path (vAbsolutePath).
   Returns 0; -2 when nothing passes, for a null name or out, an outSize below 1, no list
   (null and PATH unset or unreadable); 128 as vAbsolutePath. out holds "" unless 0 is
   returned.
   @par Statuses
   0, #VQUERY_ERR_FAILED, #VQUERY_ERR_NO_WORKING_DIR */
KVXRT_API int vFindInPath(vmsgContext *context, const char *dirList, const char *name, char *out,
                          int outSize);

/** vFindInPath with the directory list taken from envp, the value of its first element that
   begins with "PATH=" (envp is a null-terminated array of "NAME=value" texts), or, for a
   null envp, from the environment variable PATH (taken as unset in secure-execution mode).
   Returns -2 when no list is found (out untouched), otherwise the result of vFindInPath (0, -2
   or 128).
   @par Statuses
   0, #VQUERY_ERR_FAILED, #VQUERY_ERR_NO_WORKING_DIR */
KVXRT_API int vFindInEnvPath(vmsgContext *context, char *const *envp, const char *name, char *out,
                             int outSize);

/** @} */

KVXRT_END_DECLS

#endif /* KVXRT_PLATFORM_QUERY_H */
