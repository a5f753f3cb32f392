#!/usr/bin/env bash
# The statuses lists of kvxrt/datafile.h agree with the text of each call, and the check that
# says so catches a list and a text that part: a status left out of a list, a status added to
# the text only, a name the header does not define, a call without a list.
# Usage: reference_statuses_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
check=$source_dir/docs/statuses.sh
header=$source_dir/include/kvxrt/datafile.h
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

sh "$check" check "$header" || { echo "FAIL: the header's lists disagree with its text"; failures=$((failures + 1)); }
sh "$check" dox "$header" "$work/statuses.dox"
grep -qx '   lviGetFirstSection(), lviGetNextSection(), lviGetNextKey()\.' "$work/statuses.dox" ||
  { echo "FAIL: the page of LVI_ERR_END does not name the calls that return it"; failures=$((failures + 1)); }

# name, then a sed script that makes the header wrong in that way
cases=(
  "a status left out of a list|s/#LVI_ERR_NOT_FOUND, #LVI_ERR_END \*\//#LVI_ERR_NOT_FOUND *\//"
  "a status in the text only|s/^   failed while loading\.$/   failed while loading; 13 when all handles are taken./"
  "a name the header does not define|s/^   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB \*\/$/   #LVI_OK, #LVI_ERR_PARAMETER, #LVI_ERR_BAD_LIB *\//"
  "a number where the status has a name|s/^   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB, -2 \*\/$/   #LVI_OK, 11, #LVI_ERR_BAD_LIB, -2 *\//"
  "a call without a list|/^   @par Statuses$/{N;s/^   @par Statuses\n   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_NO_MEMORY, #LVI_ERR_NO_HANDLE \*\/$/   *\//;}"
)
for entry in "${cases[@]}"; do
  name=${entry%%|*}
  script=${entry#*|}
  sed -e "$script" "$header" >"$work/datafile.h"
  if cmp -s "$header" "$work/datafile.h"; then
    echo "FAIL: $name: the case changes nothing in the header"
    failures=$((failures + 1))
  elif sh "$check" check "$work/datafile.h" 2>"$work/err"; then
    echo "FAIL: $name: the check passes"
    failures=$((failures + 1))
  else
    echo "ok: $name: $(head -1 "$work/err")"
  fi
done
[[ $failures -eq 0 ]]
