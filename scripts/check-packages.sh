#!/usr/bin/env bash
# Installs the Debian packages of a `cpack --preset deb` run into this machine, builds and runs
# the C consumer of tests/install against them (through pkg-config and through CMake's
# find_package) and the reference's quick start, checks kvxtool and a manual page, then removes
# the packages again, also when a step fails. Needs root (or sudo).
#
#   scripts/check-packages.sh [PACKAGE_DIR]     default build/package/packages
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/package/packages}
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
packages=(kvxtool libkvxrt-dev libkvxrt0)
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" = "install ok installed" ]; then
    echo "check-packages: $p is installed already; remove it first (apt-get purge ${packages[*]})" >&2
    exit 1
  fi
done

work=$(mktemp -d)
remove() {
  "${sudo[@]}" apt-get purge -y -qq -o DPkg::Lock::Timeout=300 "${packages[@]}" >/dev/null || true
  rm -rf "$work"
}
trap remove EXIT

export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 \
  "$PWD/$dir"/libkvxrt0_*.deb "$PWD/$dir"/libkvxrt-dev_*.deb "$PWD/$dir"/kvxtool_*.deb >/dev/null

# The C consumer, linked through pkg-config with the C compiler alone.
cc -std=c11 -Wall -Wextra -Wpedantic -Werror tests/install/consumer.c -o "$work/consumer" \
  $(pkg-config --cflags --libs kvxrt)
"$work/consumer"
# The outputs are captured before they are matched: under pipefail, a `grep -q` that stops at
# its first match can kill the writer with SIGPIPE and fail the pipeline although it matched.
libs=$(ldd "$work/consumer")
grep -Eq "libkvxrt.so.0 => /(usr/)?lib/" <<<"$libs" ||
  { echo "check-packages: the consumer does not use the installed library" >&2; exit 1; }
# The same through the installed CMake package.
cmake -S tests/install/c_cmake_consumer -B "$work/cmake" -G Ninja >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/c_consumer"
# The reference's first program, built as its main page says, run on a copy of sample.dat.
cc -std=c11 examples/quick_start.c -o "$work/quick_start" $(pkg-config --cflags --libs kvxrt)
cp examples/sample.dat "$work/sample.dat"
"$work/quick_start" "$work/sample.dat" "$work/quick_start.trc"
grep -qx 'Port = 8443' "$work/sample.dat" ||
  { echo "check-packages: the quick start did not set the key" >&2; exit 1; }

printed=$(kvxtool --version)
echo "$printed"
version=$(dpkg-query -W -f='${Version}' libkvxrt0)
[ "$printed" = "kvxtool $version" ] ||
  { echo "check-packages: kvxtool does not print the packages' version $version" >&2; exit 1; }
for page in kvxrt_datafile lviOpenFile; do
  [ -e "/usr/share/man/man3/$page.3" ] || { echo "check-packages: no manual page $page(3)" >&2; exit 1; }
done
echo "check-packages: ${packages[*]} $version installed, used and removed"
