# The system features the sources test, found once at configure time and written to one
# generated internal header, base/features.h (in the build tree), as KVXRT_HAVE_* macros of
# value 0 or 1. Sources test these macros, never the name of an operating system.
#
# Each result is a cache variable, so a preset (or -D on the command line) can set it before
# the check runs; the check is then skipped and the given value kept. The portable preset uses
# that to build, on Linux, the code paths of a system that lacks the Linux-only calls.
#
# The checks compile C++, as the sources are: g++ and clang++ on glibc define _GNU_SOURCE for
# C++, which makes glibc declare its extensions (semtimedop, secure_getenv, O_PATH).
include(CheckCXXSymbolExists)
include(CheckCXXSourceCompiles)
include(CheckStructHasMember)

# A timed semaphore operation: a waiter for a named lock queues in the kernel with a time-out.
check_cxx_symbol_exists(semtimedop "sys/types.h;sys/ipc.h;sys/sem.h" KVXRT_HAVE_SEMTIMEDOP)
# Reserving a file's space before it is rewritten in place.
check_cxx_symbol_exists(posix_fallocate "fcntl.h" KVXRT_HAVE_POSIX_FALLOCATE)
# A flush that reaches the disk itself (fcntl F_FULLFSYNC), where fsync stops at the drive's
# cache (macOS).
check_cxx_symbol_exists(F_FULLFSYNC "fcntl.h" KVXRT_HAVE_FULLFSYNC)
# The kernel's secure-execution flag of the process (set-id programs, file capabilities).
check_cxx_source_compiles("
#include <sys/auxv.h>
int main() { return getauxval(AT_SECURE) != 0; }" KVXRT_HAVE_GETAUXVAL)
# The C library's own getenv that hides the environment in secure-execution mode.
check_cxx_symbol_exists(secure_getenv "stdlib.h" KVXRT_HAVE_SECURE_GETENV)
# Whether the process was made set-id (the BSDs and macOS).
check_cxx_symbol_exists(issetugid "unistd.h" KVXRT_HAVE_ISSETUGID)
# Listing a file's extended attributes by descriptor: the form of three arguments, or the form
# with a fourth argument of options.
check_cxx_source_compiles("
#include <sys/types.h>
#include <sys/xattr.h>
int main() { char names[64]; return flistxattr(0, names, sizeof names) < 0; }" KVXRT_HAVE_FLISTXATTR)
check_cxx_source_compiles("
#include <sys/types.h>
#include <sys/xattr.h>
int main() { char names[64]; return flistxattr(0, names, sizeof names, 0) < 0; }"
                          KVXRT_HAVE_FLISTXATTR_OPTIONS)
# Opening a path for its place alone, without the permission to read it.
check_cxx_symbol_exists(O_PATH "fcntl.h" KVXRT_HAVE_O_PATH)
# The modification time of struct stat with its nanoseconds: st_mtim (POSIX 2008) or
# st_mtimespec (the BSD name); without either, whole seconds.
check_struct_has_member("struct stat" st_mtim "sys/stat.h" KVXRT_HAVE_STAT_ST_MTIM LANGUAGE CXX)
check_struct_has_member("struct stat" st_mtimespec "sys/stat.h" KVXRT_HAVE_STAT_ST_MTIMESPEC
                        LANGUAGE CXX)
# Watching a directory for renames and removals (inotify): the trace follower counts the
# rotations it could not read.
check_cxx_symbol_exists(inotify_init1 "sys/inotify.h" KVXRT_HAVE_INOTIFY)
# PID namespaces: a process number that the system reports may belong to another namespace.
check_cxx_symbol_exists(CLONE_NEWPID "sched.h" KVXRT_HAVE_PID_NAMESPACES)
# Process numbers that name one process machine-wide, with no namespaces or jails between
# processes (macOS). No check can tell this; it is known of the system by name.
if(NOT DEFINED KVXRT_HAVE_SYSTEM_WIDE_PIDS)
  if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
    set(KVXRT_HAVE_SYSTEM_WIDE_PIDS 1 CACHE INTERNAL "process numbers are machine-wide")
  else()
    set(KVXRT_HAVE_SYSTEM_WIDE_PIDS 0 CACHE INTERNAL "process numbers are machine-wide")
  endif()
endif()
# Thread-exit routines registered with the C runtime and tied to the library that registered
# them (glibc's __cxa_thread_atexit_impl, which thread_local destructors use), and the
# thread's own number (the initial thread's equals the process's).
check_cxx_source_compiles("
#include <sys/syscall.h>
#include <unistd.h>
extern \"C\" int __cxa_thread_atexit_impl(void (*)(void *), void *, void *);
extern \"C\" void *__dso_handle;
void routine(void *) {}
int main() { return __cxa_thread_atexit_impl(routine, nullptr, &__dso_handle) + (syscall(SYS_gettid) < 0); }"
                          KVXRT_HAVE_CXA_THREAD_ATEXIT_IMPL)
# The System V semaphore sets of the machine, as a table in /proc. Only the machine the
# library runs on can tell; the build machine stands in for it unless cross-compiling.
if(NOT DEFINED KVXRT_HAVE_PROC_SYSVIPC)
  if(NOT CMAKE_CROSSCOMPILING AND EXISTS "/proc/sysvipc/sem")
    set(KVXRT_HAVE_PROC_SYSVIPC 1 CACHE INTERNAL "/proc/sysvipc/sem exists")
  else()
    set(KVXRT_HAVE_PROC_SYSVIPC 0 CACHE INTERNAL "/proc/sysvipc/sem exists")
  endif()
endif()

# SSE2 vector instructions (every x86-64 processor): the data-file reader finds line ends and
# the bytes the format cares about 16 bytes at a time; without them, one byte at a time.
check_cxx_source_compiles("
#include <emmintrin.h>
#if !defined(__SSE2__)
#error no SSE2
#endif
int main() { return _mm_movemask_epi8(_mm_setzero_si128()); }" KVXRT_HAVE_SSE2)

set(KVXRT_GENERATED_INCLUDE_DIR "${PROJECT_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/features.h.in" "${KVXRT_GENERATED_INCLUDE_DIR}/base/features.h")

# With KVXRT_POISON_LINUX, every source of the library and of kvxtool is compiled with a
# header that poisons the identifiers of Linux-only calls: a use that no KVXRT_HAVE_* test
# guards fails to compile. Meant for the portable preset, whose features are set to 0.
option(KVXRT_POISON_LINUX "Make uses of Linux-only identifiers in the library and kvxtool errors" OFF)
add_library(kvxrt_features INTERFACE)
target_include_directories(kvxrt_features INTERFACE "${KVXRT_GENERATED_INCLUDE_DIR}")
add_library(kvxrt_poison INTERFACE)
if(KVXRT_POISON_LINUX)
  target_compile_options(kvxrt_poison INTERFACE
    "SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/portable/poison.h")
endif()
