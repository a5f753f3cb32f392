/* SPDX-License-Identifier: MIT */
/** @file
    The library's version: of the headers a client was compiled with (macros) and of the
    library it runs with (kvxrtVersion). */
#ifndef KVXRT_VERSION_H
#define KVXRT_VERSION_H

#include <stdint.h>

#include "kvxrt/api.h"

KVXRT_BEGIN_DECLS

/** @defgroup kvxrt_version Version
    The version of kvxrt, MAJOR.MINOR.PATCH. The major version is the shared library's soname
    number (libkvxrt.so.0 for 0.x): it changes when a program built against an older version
    could no longer run with the new library. A minor version adds to the interface (new
    functions) and keeps what was there; a patch version changes no declaration.

    The macros give the version of the headers a program was compiled with; kvxrtVersion and
    kvxrtVersionString give that of the library it runs with, which differ when a shared
    library of another version is found at run time.

    The build's project version is the one source: the test `version_in_sync` fails when these
    macros, the changelog or `kvxtool --version` disagree with it.
    @{ */

/** Major version: the shared library's soname number. */
#define KVXRT_VERSION_MAJOR 0
/** Minor version: grows when functions are added. */
#define KVXRT_VERSION_MINOR 1
/** Patch version: grows with changes that touch no declaration. */
#define KVXRT_VERSION_PATCH 0

/** The version as one number, (major << 16) | (minor << 8) | patch, which orders versions:
    0.1.0 is 0x000100. */
#define KVXRT_VERSION_NUMBER                                                                       \
  ((KVXRT_VERSION_MAJOR << 16) | (KVXRT_VERSION_MINOR << 8) | KVXRT_VERSION_PATCH)

/** The version as text, "MAJOR.MINOR.PATCH". */
#define KVXRT_VERSION_STRING "0.1.0"

/** The version of the library this program runs with, in the form of KVXRT_VERSION_NUMBER.
    A program can compare it with KVXRT_VERSION_NUMBER to find that it runs with another
    library than it was compiled against. Never fails. */
KVXRT_API uint32_t kvxrtVersion(void);

/** The version of the library this program runs with as text, "MAJOR.MINOR.PATCH", in static
    storage. Never fails and never returns null. */
KVXRT_API const char *kvxrtVersionString(void);

/** @} */

KVXRT_END_DECLS

#endif /* KVXRT_VERSION_H */
