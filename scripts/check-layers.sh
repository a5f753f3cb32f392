#!/usr/bin/env bash
# Checks that the library's folders depend one way (ARCHITECTURE.md): a file includes only
# headers of its own layer or of the layers below it. Prints each include that goes up and
# exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# The layers from the bottom, and the headers each one owns (public and internal).
layers=(base format diag containers platform datafile tools)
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
    if [ "$owner" -gt "$index" ]; then
      echo "$file:$line: $folder includes \"$header\" of ${layers[$owner]}, a layer above it"
      bad=1
    fi
  done < <(grep -n -o '#include "[^"]*"' "$folder"/*.cpp "$folder"/*.h 2>/dev/null |
             sed -E 's/:#include "([^"]*)"$/:\1/')
done
# Public headers follow the layers of the folders that implement them.
while IFS=: read -r file line header; do
  mine=$(layer_of_header "${file#include/}")
  owner=$(layer_of_header "$header")
  if [ "$owner" -gt "$mine" ]; then
    echo "$file:$line: includes \"$header\", a layer above it"
    bad=1
  fi
done < <(grep -rn -o '#include "[^"]*"' include/kvxrt | sed -E 's/:#include "([^"]*)"$/:\1/')

if [ "$bad" -eq 0 ]; then
  echo "check-layers: every include goes to the same layer or one below"
fi
exit "$bad"
