/* SPDX-License-Identifier: MIT */
/* Compiled ahead of every source of the library and of kvxtool in the portable build
   (KVXRT_POISON_LINUX): the identifiers of calls and constants that only Linux has become
   errors (or, for plain macros, undefined), so that a use that no KVXRT_HAVE_* test guards
   fails to compile on Linux, as it would on a system without them.

   A poisoned identifier is an error wherever it appears after the poison, in a system header
   too. So the system headers that declare these names come first, here; their include guards
   make the sources' own includes of them no-ops. A macro defined by those headers before the
   poison may still expand to a poisoned name.

   Works with g++ and clang++, in C and C++. Names that the C++ library's own headers use
   inline (sem_timedwait, in <semaphore>) are left out. */
#ifndef KVXRT_PORTABLE_POISON_H
#define KVXRT_PORTABLE_POISON_H

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#if defined(__has_include)
#if __has_include(<elf.h>)
#include <elf.h>
#endif
#if __has_include(<malloc.h>)
#include <malloc.h>
#endif
#if __has_include(<sys/auxv.h>)
#include <sys/auxv.h>
#endif
#if __has_include(<sys/prctl.h>)
#include <sys/prctl.h>
#endif
#if __has_include(<sys/random.h>)
#include <sys/random.h>
#endif
#if __has_include(<sys/syscall.h>)
#include <sys/syscall.h>
#endif
#if __has_include(<sys/inotify.h>)
#include <sys/inotify.h>
#endif
#if __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#endif
#endif

/* Calls of the named lock, the in-place rewrite, the secure-execution test and the
   extended-attribute check, which have fallbacks. */
#pragma GCC poison semtimedop posix_fallocate getauxval secure_getenv
#pragma GCC poison flistxattr listxattr llistxattr fgetxattr getxattr lgetxattr
#pragma GCC poison fsetxattr setxattr lsetxattr fremovexattr removexattr lremovexattr

/* Other calls that only Linux (or glibc) has, kept out of the code that must build elsewhere. */
#pragma GCC poison fallocate posix_fadvise renameat2 statx copy_file_range syncfs pipe2 dup3
#pragma GCC poison accept4 memfd_create getrandom gettid sched_getcpu clock_nanosleep
#pragma GCC poison mremap getresuid getresgid setresuid setresgid prctl
#pragma GCC poison strchrnul mempcpy explicit_bzero program_invocation_name
#pragma GCC poison program_invocation_short_name malloc_usable_size malloc_trim mallinfo
#pragma GCC poison mallinfo2 get_current_dir_name canonicalize_file_name euidaccess
#pragma GCC poison unshare setns __cxa_thread_atexit_impl
#pragma GCC poison inotify_init inotify_init1 inotify_add_watch inotify_rm_watch

/* Constants that are macros alone are removed: a use fails to compile, and a source that
   tests for the macro (#ifdef O_PATH) takes its other branch, as on a system without it. */
#undef O_PATH
#undef O_TMPFILE
#undef O_NOATIME
#undef O_DIRECT
#undef AT_SECURE
#undef AT_EMPTY_PATH
#undef MAP_POPULATE
#undef CLOCK_BOOTTIME
#undef F_OFD_SETLK
#undef F_OFD_SETLKW
#undef F_OFD_GETLK
#undef CLONE_NEWPID
#undef CLONE_NEWIPC
#undef CLONE_NEWNS
#undef CLONE_NEWUSER
#undef SYS_gettid

/* Constants that only macOS has, given macOS's values so that the paths that use them are
   compiled here too. Linux refuses them (fcntl gives EINVAL for F_FULLFSYNC), so at run time
   those paths take the fallback that a file system refusing them takes on macOS. */
#ifndef F_FULLFSYNC
#define F_FULLFSYNC 51
#endif

/* Constants that glibc also declares as enumerators, which would outlive the macro: removed
   and poisoned (poisoning a defined macro is itself diagnosed, hence the removal first). */
#undef MSG_NOSIGNAL
#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#pragma GCC poison MSG_NOSIGNAL SOCK_CLOEXEC SOCK_NONBLOCK

#endif /* KVXRT_PORTABLE_POISON_H */
