#!/usr/bin/env bash
# Checks that every C and C++ source and header file starts with the licence's SPDX
# identifier as its first comment line:
#   // SPDX-License-Identifier: MIT         (files written with // comments)
#   /* SPDX-License-Identifier: MIT */      (C files and public headers)
# Prints each file without it and exits 1 when there is one. With --add, writes the line into
# those files instead (in the comment style of the file's first line).
#
#   scripts/check-spdx.sh [--add]
set -euo pipefail
cd "$(dirname "$0")/.."

add=0
case "${1:-}" in
  "") ;;
  --add) add=1 ;;
  *) echo "usage: $0 [--add]" >&2; exit 2 ;;
esac

# The tracked files when this is a git checkout, else every file of the tree but the builds.
list_sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp'
  else
    find . -path ./build -prune -o -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' \
      -o -name '*.h' -o -name '*.hpp' \) -print | sed 's|^\./||' | sort
  fi
}

missing=0
while IFS= read -r file; do
  first=$(head -n 1 "$file")
  case "$first" in
    "// SPDX-License-Identifier: MIT" | "/* SPDX-License-Identifier: MIT */") continue ;;
  esac
  if [ "$add" -eq 1 ]; then
    case "$first:$file" in
      //*:* | *:*.cpp | *:*.cc | *:*.hpp) line="// SPDX-License-Identifier: MIT" ;;
      *) line="/* SPDX-License-Identifier: MIT */" ;;
    esac
    { printf '%s\n' "$line"; cat "$file"; } > "$file.spdx" && mv "$file.spdx" "$file"
    echo "check-spdx: added to $file"
  else
    echo "$file: the first line is not the SPDX identifier (SPDX-License-Identifier: MIT)"
    missing=1
  fi
done < <(list_sources)
exit "$missing"
