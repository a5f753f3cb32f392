// SPDX-License-Identifier: MIT
// Opening files that may sit in directories other users can write (/tmp and the like), so that
// another user cannot redirect, block or replace what this process writes. Internal to the
// library: the trace writer, the error-output channels and the data-file saves use it.
#ifndef KVXRT_BASE_SAFE_OPEN_H
#define KVXRT_BASE_SAFE_OPEN_H

#include <sys/types.h>

// Whether a symbolic link at path may be followed: true when path is not a link, or when the
// rule the kernel applies in sticky world-writable directories would follow it: the directory
// holding the link is not both sticky and world-writable, or the link belongs to this process's
// effective user or to the directory's owner. False also when path cannot be examined as a link
// although lstat says it is one. Only the last component of path is looked at.
bool ptmLinkFollowAllowed(const char *path);

// The same rule for every component of path that is a symbolic link ("/tmp/d/x" checks
// "/tmp", "/tmp/d" and "/tmp/d/x"). Components that do not exist are not links. Relative paths
// are checked from the working directory. For paths of at most 4,095 characters; a longer one
// gives false.
bool ptmPathLinksAllowed(const char *path);

// Opens path for writing so that another user cannot redirect it or make the call hang:
// - flags are the access mode and O_APPEND / O_TRUNC / O_CREAT as for open(); O_CLOEXEC and
//   O_NOCTTY are added;
// - a link at the last component is followed only where ptmLinkFollowAllowed allows it;
// - a missing file is created with O_EXCL without following a link (a dangling link planted
//   there is refused unless the rule allows it), with mode (less the umask);
// - the open never blocks (a FIFO or device opened non-blocking) and anything but a regular file
//   is refused; the descriptor is blocking again when returned.
// Returns the descriptor, or -1 with errno: ELOOP for a link the rule refuses, EINVAL for a
// file that is not regular, or what open() gave.
int ptmOpenNoHostileLink(const char *path, int flags, mode_t mode);

struct stat;

// ptmOpenNoHostileLink that also hands back the fstat of the descriptor it checked (size,
// owner) in *info, which spares the caller another fstat. info may be null. *info is
// unchanged when the open fails.
int ptmOpenNoHostileLinkStat(const char *path, int flags, mode_t mode, struct stat *info);

#endif // KVXRT_BASE_SAFE_OPEN_H
