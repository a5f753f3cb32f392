// SPDX-License-Identifier: MIT
// The safe path resolver: every file the library opens, creates, replaces or removes in a
// place other users may write (/tmp and the like) is reached through it, so that another user
// cannot redirect, block or replace what this process reads or writes. Internal to the
// library: trace and error files, data files, ptmRename and kvxtool's readers use it.
//
// A path is walked from a directory descriptor ("/" for an absolute path, the working
// directory for a relative one), one component at a time, each opened with openat and
// O_NOFOLLOW (O_DIRECTORY for the directories on the way), under three rules:
// - A symbolic link is followed only where its owner is this process's effective user, root,
//   or the owner of the directory that holds it; and a link with more than one name is not
//   followed where another user may have made that name (a directory that group or others
//   may write, or one owned by a user who is neither root nor this process's user), whether
//   it is the last component or one higher up: where hard links are not protected anyone
//   may give root's links new names, so the link's owner says nothing about who chose them.
// - No unsafe transition: from an object owned by a user who is neither root nor this
//   process's user, the walk goes on only to objects of that same user (a directory that
//   another user owns may hold only that user's files and links, since that user can swap
//   anything in it at any time). An absolute link target restarts at "/", which is root's,
//   so only root's links and this user's own may jump there from another user's ground.
// - The object at the last component is opened relative to its directory with
//   O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC (created with O_EXCL where it is created,
//   truncated only after the checks), then checked with fstat: a regular file (a character
//   device such as /dev/null only where the caller allows it and the path names it without a
//   link); in a sticky directory or one that others may write (with or without the sticky
//   bit), owned by this user or the directory's owner; in a directory that group or others
//   may write, not a file with several links.
// At most 40 links are followed in one walk. Nothing here blocks: a FIFO is opened without
// waiting and refused. Uses openat, fstatat, readlinkat only (Linux and macOS alike); the
// directories on the way are opened with O_PATH or O_SEARCH where the system has one, so that
// a directory that may be searched but not read can be passed through.
#ifndef KVXRT_BASE_SAFE_OPEN_H
#define KVXRT_BASE_SAFE_OPEN_H

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>

// Options of ptmSafeOpen and ptmSafeOpenIn.
enum : unsigned {
  // A character device named directly (the last component is not a link), such as
  // /dev/null, is accepted besides a regular file: for trace and error output.
  kPtmSafeCharDevice = 1u,
};

// Longest component the resolver handles (NAME_MAX on Linux and macOS).
constexpr size_t kPtmSafeNameMax = 255;

// A directory reached by the resolver and the last component of the path that named it.
struct PtmSafeDir {
  int fd = -1;                      // the directory, opened for lookups only
  struct stat info {};              // its fstat
  uid_t from = 0;                   // owner of what the walk came through last (see above)
  char leaf[kPtmSafeNameMax + 1]{}; // the last component, never "." or ".."
};

// Walks every component of path but the last under the rules above and hands back the
// directory that holds the last one, with that name. The last component is not looked at
// (it may be missing or a link: ptmSafeOpenIn, fstatat, renameat and unlinkat work on it).
// Returns 0, or -1 with errno: EINVAL for a null or empty path or one whose last component is
// "." or ".." or ends in "/"; ENAMETOOLONG; ELOOP for a link the rules refuse (its owner or
// its several names) or too many links; EPERM for an unsafe transition; ENOTDIR; or what openat
// gave. *dir is untouched on failure; on success close it with ptmSafeDirClose.
int ptmSafeResolveParent(const char *path, PtmSafeDir *dir);

// Closes the directory of a resolved path (a closed one is left alone).
void ptmSafeDirClose(PtmSafeDir *dir);

// Opens the last component of a resolved path (dir->leaf in dir) under the rules above; a
// link there is followed where the rules allow it, from that directory on. flags are the
// access mode with O_APPEND, O_CREAT, O_EXCL, O_TRUNC as for open(); O_CLOEXEC and O_NOCTTY
// are added; O_TRUNC empties the file only once it has passed the checks. A file that is
// created gets mode (less the umask). The descriptor comes back with O_NONBLOCK still set on a
// regular file (where it changes nothing), cleared on a character device.
// Returns the descriptor and, when info is not null, the fstat of what was opened in *info
// (untouched on failure); or -1 with errno: ELOOP for a link the rules refuse (its owner or
// its several names); EPERM for an object owned by a user the rules do not trust there, or for
// creating a file in a directory of such a user; EINVAL for an object of a type not allowed (a
// FIFO, a directory, a socket, a device); EMLINK for a file with several links in a directory that
// group or others may write; EEXIST under O_EXCL; or what openat gave (ENOENT without O_CREAT).
int ptmSafeOpenIn(const PtmSafeDir *dir, int flags, mode_t mode, unsigned options,
                  struct stat *info);

// ptmSafeOpenIn for another entry of the resolved directory: name, a single component (no
// "/", not "." or ".."), in place of dir->leaf; the same statuses, and EINVAL for a name that
// is not a single component. For the files a writer keeps beside the one the path names.
int ptmSafeOpenAt(const PtmSafeDir *dir, const char *name, int flags, mode_t mode, unsigned options,
                  struct stat *info);

// Creates a new regular file in a resolved directory, named prefix followed by six random
// letters and digits, exclusively (O_CREAT | O_EXCL | O_NOFOLLOW: nothing that stands under a
// name is written through), with mode (less the umask), under the rules of ptmSafeOpenIn for
// creating. The name goes to name (size bytes). Returns the descriptor (blocking, close-on-exec),
// or -1 with errno: ENAMETOOLONG when prefix and the letters do not fit into name or a
// component; EPERM for a directory of a user the rules do not trust; EEXIST when 100 names
// were taken; or what openat gave.
int ptmSafeCreateTemp(const PtmSafeDir *dir, const char *prefix, char *name, size_t size,
                      mode_t mode);

// ptmSafeResolveParent and ptmSafeOpenIn in one call, with the statuses of both.
int ptmSafeOpen(const char *path, int flags, mode_t mode, unsigned options, struct stat *info);

// The directory of one path resolved once and kept for the calls that follow, for a writer
// that opens the same file for every record. Before each use the kept directory is checked
// to be the one the path's directory part still names (the same device and inode) and its
// fstat is taken again (owner and mode may change); otherwise the path is walked again.
// Thread-safe: a call that finds the cache in use by another thread walks the path itself.
struct PtmSafeDirCache {
  std::atomic<bool> busy{false};
  char path[4096]{};   // the path the directory was resolved for
  char parent[4096]{}; // its directory part, for the check before each use
  PtmSafeDir dir;
};

// ptmSafeOpen through cache: the same result and statuses.
int ptmSafeOpenCached(PtmSafeDirCache *cache, const char *path, int flags, mode_t mode,
                      unsigned options, struct stat *info);

// Forgets what cache holds and closes its directory.
void ptmSafeDirCacheReset(PtmSafeDirCache *cache);

#endif // KVXRT_BASE_SAFE_OPEN_H
