#!/usr/bin/env bash
# The section-3 manual pages of the API reference as man shows them: every "#define" line of
# every page renders, and its value reads as the compiler sees it in the headers (the C
# headers through kvxrt.h and testing.h, the C++ layer through kvxrt.hpp).
# Usage: reference_docs_test.sh C_COMPILER CXX_COMPILER INCLUDE_DIR MAN3_DIR
set -euo pipefail
cc=$1
cxx=$2
include=$3
man3=$4
command -v man >/dev/null || { echo "man is not installed: nothing to render with"; exit 77; }
[[ -d $man3 ]] || { echo "FAIL: no manual pages in $man3"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name, tab, value (whitespace shrunk to single blanks), as the preprocessor defines them.
{
  printf '#include "kvxrt/kvxrt.h"\n#include "kvxrt/testing.h"\n' | "$cc" -dM -E -x c -I"$include" -
  printf '#include "kvxrt/kvxrt.hpp"\n' | "$cxx" -std=c++17 -dM -E -x c++ -I"$include" -
} | sed -nE 's/^#define ([A-Za-z_][A-Za-z0-9_]*)(\([^)]*\))? ?(.*)$/\1\t\3/p' |
  sed -E 's/[[:space:]]+/ /g; s/\t/ /; s/ /\t/' | sort -u >"$work/defined"

failures=0
checked=0
for page in "$man3"/*.3; do
  grep -q '^\.\(RI\|SS\) "#define ' "$page" || continue
  name=$(basename "$page")
  wanted=$(grep -c '^\.\(RI\|SS\) "#define ' "$page")
  LC_ALL=C.UTF-8 MANWIDTH=2000 man -l "$page" 2>"$work/err" | col -bx >"$work/rendered"
  [[ -s $work/err ]] && { echo "FAIL: $name: man complains: $(cat "$work/err")"; failures=$((failures + 1)); }
  shown=$(grep -cE '^ *#define ' "$work/rendered" || true)
  if [[ $shown -ne $wanted ]]; then
    echo "FAIL: $name: $wanted #define lines in the source, $shown as rendered"
    failures=$((failures + 1))
  fi
  # Every definition the headers give a name counts: a name defined per compiler has several,
  # the preprocessor saw one of them.
  awk -F '\t' -v page="$name" '
    FILENAME != ARGV[2] { defined[$1 "\t" $2] = 1; definitions[$1] = definitions[$1] "    #define " $1 " " $2 "\n"; next }
    /^ *#define / {
      line = $0
      sub(/^ *#define /, "", line)
      macro = line
      sub(/[^A-Za-z0-9_].*$/, "", macro)
      value = substr(line, length(macro) + 1)
      sub(/^\([^)]*\)/, "", value)
      gsub(/[ \t]+/, " ", value)
      sub(/^ /, "", value)
      sub(/ $/, "", value)
      ++checked
      if (!((macro "\t" value) in defined)) {
        printf "FAIL: %s: \"#define %s %s\" where the headers define:\n%s", page, macro, value, definitions[macro]
        ++failed
      }
    }
    END { print checked + 0, failed + 0 > "/dev/stderr" }' "$work/defined" "$work/rendered" 2>"$work/counts"
  read -r n bad <"$work/counts"
  checked=$((checked + n))
  failures=$((failures + bad))
done
echo "$checked macro lines checked"
[[ $checked -gt 0 ]] || { echo "FAIL: no page shows a macro"; exit 1; }
[[ $failures -eq 0 ]]
