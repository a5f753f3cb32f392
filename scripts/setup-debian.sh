#!/usr/bin/env bash
# Installs what building kvxrt needs on Debian (12 or later) and derivatives, by package name;
# packages already installed are left alone, so running it again changes nothing.
#
#   scripts/setup-debian.sh            the library, kvxtool and every test (as root, or with sudo)
#   scripts/setup-debian.sh --release  also what a release needs: Doxygen for the reference and
#                                      manual pages (target docs), dpkg-dev and file for the
#                                      Debian packages (cpack), abigail-tools for the ABI record
#                                      and check (scripts/abi.sh)
#   scripts/setup-debian.sh --ci       all of --release, and clang with its sanitizer and fuzzer
#                                      runtimes, Google Benchmark
set -euo pipefail

# Build tools, the C and C++ compilers, pkg-config (for the install test's C client),
# GoogleTest, kvxtool's command-line and JSON parsers, man (the test of kvxtool's
# installed manual page renders it), and FUSE 3 (the power-cut tests mount a file system of
# their own that forgets what was not flushed).
packages=(cmake ninja-build gcc g++ pkg-config libgtest-dev libgmock-dev
          libcli11-dev nlohmann-json3-dev man-db libfuse3-dev fuse3)
release=(doxygen dpkg-dev file abigail-tools)
case "${1:-}" in
  "") ;;
  --release) packages+=("${release[@]}") ;;
  --ci) packages+=("${release[@]}" clang libclang-rt-14-dev libbenchmark-dev) ;;
  *) echo "usage: $0 [--release | --ci]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" = "install ok installed" ] ||
    missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  echo "setup-debian: everything needed is installed"
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
echo "setup-debian: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
