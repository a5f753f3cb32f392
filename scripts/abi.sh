#!/usr/bin/env bash
# The shared library's recorded ABI (abi/libkvxrt.so.MAJOR.abi, written by libabigail's abidw)
# and the check of a build against it (abidiff).
#
#   scripts/abi.sh update          build the `shared` preset's library and record its ABI
#   scripts/abi.sh check [LIB]     compare a built library (default build/shared/libkvxrt.so)
#                                  with the record
#
# The check passes when the library's ABI equals the record or only adds to it (new functions
# or variables). It fails on anything else (a removed function, a changed parameter, a
# changed public struct or type, an exported table of another size), unless the soname's major version differs from the
# record's: then the change is intended, and `update` records the new ABI.
# Both sides come from the `shared` preset (debug information, same compiler): record and
# check with the same one.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 update | check [LIBRARY]" >&2; exit 2; }
need() { command -v "$1" >/dev/null 2>&1 || { echo "abi: $1 not found (Debian: abigail-tools; scripts/setup-debian.sh --release)" >&2; exit 2; }; }

soname_of() { objdump -p "$1" | awk '$1 == "SONAME" { print $2 }'; }

case "${1:-}" in
  update)
    [ $# -eq 1 ] || usage
    need abidw
    cmake --preset shared >/dev/null
    cmake --build --preset shared --target kvxrt
    lib=build/shared/libkvxrt.so
    soname=$(soname_of "$lib")
    rm -f abi/libkvxrt.so.*.abi
    mkdir -p abi
    # Locations and the build directory are left out, so that the record depends on the
    # interface alone, not on where the tree was checked out.
    abidw --no-show-locs --no-corpus-path "$lib" |
      sed -e "s|comp-dir-path='[^']*'|comp-dir-path='.'|" -e "s|path='$PWD/|path='|" \
          -e "s|path='\(\.\./\)*|path='|" > "abi/$soname.abi"
    echo "abi: recorded abi/$soname.abi"
    ;;
  check)
    [ $# -le 2 ] || usage
    need abidiff
    lib=${2:-build/shared/libkvxrt.so}
    [ -e "$lib" ] || { echo "abi: $lib not built (cmake --preset shared && cmake --build --preset shared --target kvxrt)" >&2; exit 2; }
    soname=$(soname_of "$lib")
    record="abi/$soname.abi"
    # Types defined outside include/kvxrt (opaque records such as lviFile, the C library's)
    # are left out through abi/kvxrt.suppr.
    if [ ! -e "$record" ]; then
      old=$(ls abi/libkvxrt.so.*.abi 2>/dev/null | head -n 1 || true)
      if [ -n "$old" ]; then
        echo "abi: the soname is now $soname (the record is $old): an incompatible version may change the ABI; record it with scripts/abi.sh update"
        exit 0
      fi
      echo "abi: no record of the ABI in abi/ (scripts/abi.sh update)" >&2
      exit 1
    fi
    # abidiff's status is a bit set: 1 error, 2 usage, 4 ABI change, 8 incompatible change.
    # Added symbols are left out of the comparison, so any change that remains counts.
    status=0
    report=$(abidiff --no-added-syms --suppressions abi/kvxrt.suppr "$record" "$lib") || status=$?
    if [ "$status" -eq 0 ]; then
      echo "abi: $soname matches $record (added functions allowed)"
      exit 0
    fi
    printf '%s\n' "$report"
    if [ $((status & 3)) -ne 0 ]; then
      echo "abi: abidiff failed (status $status)" >&2
      exit 2
    fi
    echo "abi: $lib changes the ABI recorded in $record. Keep the public declarations and" \
         "types as they are, or raise the major version (project(VERSION) in CMakeLists.txt)" \
         "and record the new ABI with scripts/abi.sh update (CONTRIBUTING.md)." >&2
    exit 1
    ;;
  *) usage ;;
esac
