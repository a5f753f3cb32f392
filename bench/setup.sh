#!/usr/bin/env bash
# Installs the benchmark library and the peers the benchmarks compare against, from Debian
# packages. Safe to run again: packages already present are left alone, and the package lists
# are refreshed only when something is missing.
#
#   sudo bash bench/setup.sh        (as root: no sudo needed)
set -euo pipefail

packages=(
  libbenchmark-dev # Google Benchmark
  pkg-config       # finds inih and GLib
  libstb-dev       # stb_sprintf
  libfmt-dev       # fmt::format_to_n
  libinih-dev      # INI parser, peer of the data-file load
  libglib2.0-dev   # GKeyFile, peer of the data-file load
  libssl-dev       # OpenSSL MD5()
  strace           # system calls per trace record
  valgrind         # callgrind instruction counts of the formatter
)

missing=()
for package in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)" != 'install ok installed' ]; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "bench/setup.sh: all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
echo "bench/setup.sh: installing ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
