#!/usr/bin/env bash
# The statuses lists of the public headers agree with the text of each call, and the check that
# says so catches a list and a text that part: a status left out of a list, a status added to
# the text only, a name the header does not define or does not see, a number where the status
# has a name, a call without a list, a header the check does not know.
# Usage: reference_statuses_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
check=$source_dir/docs/statuses.sh
headers=$source_dir/include/kvxrt
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

sh "$check" check "$headers" || { echo "FAIL: the headers' lists disagree with their text"; failures=$((failures + 1)); }
sh "$check" dox "$headers" "$work/statuses.dox"
# status, then the line of its page that names the calls returning it
pages=(
  "LVI_ERR_END|   lviGetFirstSection(), lviGetNextSection(), lviGetNextKey()."
  "VLIST_ERR_END|   vlistMoveToNext(), vlistMoveToPrev(), vlistLocNextMatch()."
  "PTM_STATUS_LOCK_TIMEOUT|   ptmLockGlobal(), KTXsetUserErrorFile()."
  "FMT_ERR_NOT_STORED|   fmt_vsnprintf(), fmt_vsprintf(), fmt_snprintf()."
)
for entry in "${pages[@]}"; do
  status=${entry%%|*}
  calls=${entry#*|}
  grep -A2 -x "/\*\* @def $status" "$work/statuses.dox" | grep -qxF "$calls" ||
    { echo "FAIL: the page of $status does not name the calls that return it"; failures=$((failures + 1)); }
done

# name, header (under include/kvxrt), what the check must then say, and a sed script that makes
# the header wrong in that way
cases=(
  "a status left out of a list|datafile.h|lviGetNextKey: the text gives 15, the list lacks it|s/#LVI_ERR_NOT_FOUND, #LVI_ERR_END \*\//#LVI_ERR_NOT_FOUND *\//"
  "a status in the text only|datafile.h|lviOpenFile: the text gives 13, the list lacks it|s/^   failed while loading\.$/   failed while loading; 13 when all handles are taken./"
  "a name the header does not define|datafile.h|lviFreeLib: \"LVI_ERR_PARAMETER\" is no status of the header|s/^   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB \*\/$/   #LVI_OK, #LVI_ERR_PARAMETER, #LVI_ERR_BAD_LIB *\//"
  "a number where the status has a name|datafile.h|lviPrintMessages: 11 has a name, LVI_ERR_PARAM|s/^   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_BAD_LIB, #VMSG_ERR_ARGUMENT \*\/$/   #LVI_OK, 11, #LVI_ERR_BAD_LIB, #VMSG_ERR_ARGUMENT *\//"
  "a call without a list|datafile.h|lviInitLib has no \"@par Statuses\" list|/^   @par Statuses$/{N;s/^   @par Statuses\n   #LVI_OK, #LVI_ERR_PARAM, #LVI_ERR_NO_MEMORY, #LVI_ERR_NO_HANDLE \*\/$/   *\//;}"
  "a list cursor's end left out|vlist.h|vlistMoveToNext: the text gives -1, the list lacks it|0,/^   0, #VLIST_ERR_END, #VLIST_ERR_NULL_LIST \*\/$/s//   0, #VLIST_ERR_NULL_LIST *\//"
  "a status of a header the trace header does not include|trace.h|PTM_ChangeTraceFile: \"VLIST_ERR_END\" is no status of the header|s/#PTM_STATUS_FAILED, #PTM_STATUS_NEXT_NOT_OPENED \*\//#PTM_STATUS_FAILED, #VLIST_ERR_END *\//"
  "a bare number for a named utility status|base/util.h|ptmElapsedSeconds: 3 has a name, PTM_STATUS_NO_CLOCK|s/#PTM_STATUS_NULL_RESULT, #PTM_STATUS_NO_CLOCK \*\//#PTM_STATUS_NULL_RESULT, 3 *\//"
  "a query's status in its text only|platform/query.h|vNormalizePath: the text gives 128, the list lacks it|s/^   Returns 0; -2 for a null path\.$/   Returns 0; -2 for a null path; 128 when the working directory is gone./"
)
for entry in "${cases[@]}"; do
  name=${entry%%|*}
  rest=${entry#*|}
  header=${rest%%|*}
  rest=${rest#*|}
  expected=${rest%%|*}
  script=${rest#*|}
  rm -rf "$work/kvxrt"
  cp -R "$headers" "$work/kvxrt"
  sed -e "$script" "$headers/$header" >"$work/kvxrt/$header"
  if cmp -s "$headers/$header" "$work/kvxrt/$header"; then
    echo "FAIL: $name: the case changes nothing in $header"
    failures=$((failures + 1))
  elif sh "$check" check "$work/kvxrt" 2>"$work/err"; then
    echo "FAIL: $name: the check passes"
    failures=$((failures + 1))
  elif ! grep -qF "$header: $expected" "$work/err"; then
    echo "FAIL: $name: the check fails, but does not say \"$header: $expected\": $(cat "$work/err")"
    failures=$((failures + 1))
  else
    echo "ok: $name: $header: $expected"
  fi
done

# A header the check has no row for: which of its calls return statuses is not known.
rm -rf "$work/kvxrt"
cp -R "$headers" "$work/kvxrt"
printf '/** @file */\nKVXRT_API int kvxNewCall(void);\n' >"$work/kvxrt/new.h"
if sh "$check" check "$work/kvxrt" 2>"$work/err"; then
  echo "FAIL: a header without a row: the check passes"
  failures=$((failures + 1))
else
  echo "ok: a header without a row: $(head -1 "$work/err")"
fi
[[ $failures -eq 0 ]]
