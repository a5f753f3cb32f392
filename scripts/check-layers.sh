#!/usr/bin/env bash
# Checks that the library's folders depend one way (ARCHITECTURE.md): a file includes only
# headers of its own layer or of the layers below it. Prints each include that goes up and
# exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# The folders from the bottom with their rank, and the headers each one owns (public and
# internal). platform and datafile share a rank: siblings over containers, neither may use the
# other.
layers=(base format diag containers platform datafile tools)
ranks=(0 1 2 3 4 4 5)
layer_of_header() {
  case "$1" in
    kvxrt/base/* | base/* | kvxrt/api.h | kvxrt/testing.h | kvxrt/version.h) echo 0 ;;
    kvxrt/format.h | format/*) echo 1 ;;
    kvxrt/vmsg.h | kvxrt/trace.h | diag/*) echo 2 ;;
    kvxrt/vlist.h | kvxrt/text.h | containers/*) echo 3 ;;
    kvxrt/platform.h | kvxrt/platform/* | platform/*) echo 4 ;;
    kvxrt/datafile.h | datafile/*) echo 5 ;;
    kvxrt/kvxrt.h) echo 6 ;;
    *) echo -1 ;; # the folder's own headers included by bare name, or the C library's
  esac
}

bad=0
for index in "${!layers[@]}"; do
  folder=${layers[$index]}
  while IFS=: read -r file line header; do
    owner=$(layer_of_header "$header")
    [ "$owner" -ge 0 ] && [ "$owner" -ne "$index" ] || continue
    if [ "${ranks[$owner]}" -gt "${ranks[$index]}" ]; then
      echo "$file:$line: $folder includes \"$header\" of ${layers[$owner]}, a layer above it"
      bad=1
    elif [ "${ranks[$owner]}" -eq "${ranks[$index]}" ]; then
      echo "$file:$line: $folder includes \"$header\" of ${layers[$owner]}, its sibling"
      bad=1
    fi
  done < <(grep -n -o '#include "[^"]*"' "$folder"/*.cpp "$folder"/*.h 2>/dev/null |
             sed -E 's/:#include "([^"]*)"$/:\1/')
done
# Public headers follow the layers of the folders that implement them.
while IFS=: read -r file line header; do
  mine=$(layer_of_header "${file#include/}")
  owner=$(layer_of_header "$header")
  [ "$owner" -ge 0 ] && [ "$mine" -ge 0 ] && [ "$owner" -ne "$mine" ] || continue
  if [ "${ranks[$owner]}" -gt "${ranks[$mine]}" ]; then
    echo "$file:$line: includes \"$header\", a layer above it"
    bad=1
  elif [ "${ranks[$owner]}" -eq "${ranks[$mine]}" ]; then
    echo "$file:$line: includes \"$header\", of a sibling layer"
    bad=1
  fi
done < <(grep -rn -o '#include "[^"]*"' include/kvxrt | sed -E 's/:#include "([^"]*)"$/:\1/')

if [ "$bad" -eq 0 ]; then
  echo "check-layers: every include goes to the same layer or one below, none to a sibling"
fi
exit "$bad"
