#!/bin/sh
# The statuses of the library's calls, from one place: the "@par Statuses" list in the comment
# of each call in the public headers, which names every status the call returns as "#NAME"
# (Doxygen links the name). 0 stands for success where the family has no name for it, a
# number for a status without a name, an errno name (EBUSY) for the platform's code of that
# name.
#
#   sh docs/statuses.sh check HEADER_DIR      every call that returns a status has a list;
#                                             each entry is a status of its header, and the
#                                             numbers the call's text gives (with the
#                                             conventions of its part of the page) are the
#                                             list's, neither more nor less
#   sh docs/statuses.sh dox HEADER_DIR OUT    the check, then writes OUT, a Doxygen page that
#                                             adds to each status's description the calls
#                                             that return it
#   sh docs/statuses.sh show HEADER_DIR       prints the statuses each call's text gives
#
# HEADER_DIR is include/kvxrt. Which calls return a status, per header, is the table below:
#   - a call returns a status when it is declared with a signed integer result (int, int32_t,
#     int64_t) and the table does not name it as returning a value: a count, a size, a level,
#     a truth value or a comparison (those may still carry a list);
#   - the statuses of a header are the macros of the names its row gives (NAME* stands for
#     every name that starts so) that a program including the header sees: those defined in
#     it or in a header it includes, directly or not (trace.h sees the client-facing
#     PTM_STATUS_* of base/lock.h, datafile.h the VMSG_ERR_* of vmsg.h, but lock.h does not
#     see util.h's); a number in a call's text counts as a status when one of them has that
#     value, or when it is negative, or when the call's list gives it, unless the words
#     around make it a length, a count, a line, a mode or another macro's value;
#   - the text of a call is its comment, and the comment of the part of the page it belongs
#     to (@addtogroup) when that states statuses ("return 11 for ...", "gives 9");
#   - a header whose row gives "-" returns no statuses of the library's own (the socket
#     wrappers return the system calls' results, the test hooks what they are told to);
#   - every header of HEADER_DIR has a row, so that a new family cannot go unchecked.
set -eu
mode=$1
dir=$2
out=${3:-}
# header | statuses | calls of a signed integer result that return a value, not a status
table='
datafile.h | LVI_OK LVI_ERR_* VMSG_ERR_* |
trace.h | PTM_STATUS_* | ptmGetTraceLevel ptmIsTraceLevelOn ptmGetLastError ptmGetTraceLogMax ptmGetFileSize
vmsg.h | VMSG_ERR_* |
vlist.h | VLIST_ERR_* |
text.h | VTEXT_NOT_CONVERTED VTEXT_REPLACED VTEXT_ERR_* | vStrCompare
format.h | FMT_ERR_* |
base/lock.h | PTM_STATUS_* | ptmNamedLockHolderGone ptmNamedLockHeldByThisProcess
base/util.h | PTM_STATUS_* | ptmCompareVersions ptmProcessId ptmRandom31 ptmRandomNonNegative
base/md5.h | - |
platform/file.h | QEL_ERR_* |
platform/query.h | VQUERY_ERR_* |
platform/net.h | - |
testing.h | - |
api.h | - |
kvxrt.h | - |
platform.h | - |
version.h | - |
platform/lock.h | - |
platform/md5.h | - |
platform/util.h | - |
'
[ -d "$dir" ] || {
  echo "statuses.sh: $dir is no directory" >&2
  exit 1
}
# shellcheck disable=SC2046 # one word per header path, none holds blanks
printf '%s\n' "$table" | awk -v mode="$mode" -v out="$out" -v dir="${dir%/}/" '
function trim(s) {
  sub(/^[ \t]+/, "", s)
  sub(/[ \t]+$/, "", s)
  return s
}
# Whether name is one of the statuses of header h.
function ofHeader(h, name,    n, p, k, pattern) {
  n = split(statusNames[h], p, " ")
  for (k = 1; k <= n; k++) {
    pattern = p[k]
    if (pattern ~ /\*$/) {
      if (index(name, substr(pattern, 1, length(pattern) - 1)) == 1) return 1
    } else if (name == pattern) return 1
  }
  return 0
}
# The status numbers a text gives: a status value of the header (or a negative number, or one
# of extra) standing alone, not a length, a count, a line or message number or a field value
# ("over 20", "61 characters", "message 6", "holds -1").
function numbers(text, h, extra,    found, rest, last, before, after, n, word) {
  found = " "
  gsub(/[ \t\n]+/, " ", text)
  rest = " " text " "
  last = ""
  while (match(rest, /-?(0x[0-9A-Fa-f]+|[0-9]+)/)) {
    n = substr(rest, RSTART, RLENGTH)
    before = last substr(rest, 1, RSTART - 1)
    after = substr(rest, RSTART + RLENGTH)
    rest = after
    last = substr(n, length(n))
    if (before ~ /[A-Za-z0-9_.x"]$/ || after ~ /^([A-Za-z0-9_]|\.[0-9])/) continue # in a word or a quote
    # "NAME (value)" of a macro that is no status, as "VLIST_START_WALK (-100)"
    if (match(before, /[A-Z][A-Z0-9_]* \($/)) {
      word = substr(before, RSTART, RLENGTH - 2)
      if ((word in code) && !((h SUBSEP word) in statusOf)) continue
    }
    word = before
    sub(/[ (]+$/, "", word)
    sub(/^.*[^A-Za-z]/, "", word)
    if (word ~ /^(over|message|messages|line|lines|of|most|than|at|to|slot|slots|from|below|above|holds|is|which|neither|nor|mode|Mode|lock)$/) continue
    if (word ~ /[a-z][A-Z]/) continue # a field value, as "statedSections -1"
    if (before ~ /[-+*\/=<>] $/) continue # a term or a comparison, as "size - 1", "n = 1"
    if (after ~ /^ *(characters|character|bytes|byte|MB|milliseconds|ms|handles|-bit|bits|digits|entries|attempts|tries|columns|names|separators|steps|links)/) continue
    if (!((h SUBSEP n) in valueName) && n !~ /^-/ && index(extra, " " n " ") == 0) continue
    if (index(found, " " n " ") == 0) found = found n " "
  }
  return found
}
FILENAME == "-" {
  if (NF == 0 || $0 !~ /\|/) next
  split($0, f, "|")
  h = trim(f[1])
  rows[h] = 1
  statusNames[h] = trim(f[2])
  n = split(trim(f[3]), v, " ")
  for (k = 1; k <= n; k++) valueCall[v[k]] = 1
  next
}
FNR == 1 {
  h = substr(FILENAME, length(dir) + 1)
  headers[++nheaders] = h
  incomment = 0
  pending = ""
  lastdoc = ""
  conventions = ""
}
{
  line = $0
  if (!incomment && line ~ /^[ \t]*\/\*\*/) {
    incomment = 1
    comment = ""
  }
  if (incomment) {
    text = line
    closed = (line ~ /\*\//)
    sub(/^[ \t]*\/\*\*</, "", text)
    sub(/^[ \t]*\/\*\*/, "", text)
    sub(/\*\/.*$/, "", text)
    sub(/^[ \t]*\*+[ \t]?/, "", text)
    comment = comment "\n" text
    if (closed) {
      incomment = 0
      # A part of a page that states statuses ("return 11 for", "gives 9") states them for
      # every call of the part.
      if (comment ~ /@addtogroup/) conventions = (comment ~ /(return|give)s? -?[0-9]/) ? comment : ""
      else if (comment ~ /@\}/) conventions = ""
      pending = comment
    }
    next
  }
  if (match(line, /^#include "kvxrt\/[A-Za-z0-9_\/]+\.h"/)) {
    included = substr(line, RSTART + 16, RLENGTH - 17)
    includes[h] = includes[h] " " included
    next
  }
  if (match(line, /^#define [A-Z][A-Z0-9_]* +(-?[0-9]+|\(-[0-9]+\)|0x[0-9A-Fa-f]+u?)( |$)/)) {
    split(line, f, /[ \t]+/)
    value = f[3]
    gsub(/[()]/, "", value)
    sub(/u$/, "", value)
    if (!(f[2] in code)) defined[++ndefined] = f[2]
    code[f[2]] = value
    definedIn[f[2]] = h
    next
  }
  if (line ~ /^KVXRT_API / && line !~ /^KVXRT_API extern / && line ~ /\(/) {
    decl = line
    sub(/^KVXRT_API /, "", decl)
    sub(/\(.*$/, "", decl)
    call = decl
    sub(/^.*[^A-Za-z0-9_]/, "", call)
    type = substr(decl, 1, length(decl) - length(call))
    gsub(/[ \t]/, "", type)
    # The calls of a member group share the group comment.
    doc[call] = pending != "" ? pending : lastdoc
    sharedDoc[call] = (pending == "")
    lastdoc = doc[call]
    context[call] = conventions
    header[call] = h
    if (type ~ /^(int|int32_t|int64_t)$/ || index(doc[call], "@par Statuses")) calls[++ncalls] = call
    signedResult[call] = (type ~ /^(int|int32_t|int64_t)$/)
  }
  if (line !~ /^[ \t]*$/) pending = ""
}
END {
  failed = 0
  for (i = 1; i <= nheaders; i++) {
    h = headers[i]
    if (!(h in rows)) {
      print h ": no row in the table of docs/statuses.sh (which of its calls return statuses?)" > "/dev/stderr"
      failed = 1
    }
    seen[h] = 1
  }
  for (h in rows) if (!(h in seen)) {
    print h ": in the table of docs/statuses.sh, but not in " dir > "/dev/stderr"
    failed = 1
  }
  for (c in valueCall) if (!(c in header)) {
    print "docs/statuses.sh names " c " as returning a value; no header declares it" > "/dev/stderr"
    failed = 1
  }
  # The headers each header includes, itself and those they include in turn.
  for (h in rows) {
    sees[h, h] = 1
    queue = " " h " "
    while (queue != " ") {
      split(trim(queue), q, " ")
      queue = " "
      for (k in q) {
        split(trim(includes[q[k]]), inc, " ")
        for (m in inc) if (!((h SUBSEP inc[m]) in sees)) {
          sees[h, inc[m]] = 1
          queue = queue inc[m] " "
        }
      }
    }
  }
  # The statuses of each header (of its names, defined where it sees them), and the names of
  # each value among them.
  for (h in rows) {
    if (statusNames[h] == "-") continue
    count = 0
    for (d = 1; d <= ndefined; d++) {
      s = defined[d]
      if (!ofHeader(h, s) || !((h SUBSEP definedIn[s]) in sees)) continue
      statusOf[h, s] = 1
      count++
      isStatus[s] = 1
      if ((h SUBSEP code[s]) in valueName) valueName[h, code[s]] = valueName[h, code[s]] " or " s
      else valueName[h, code[s]] = s
    }
    if (count == 0) {
      print h ": no status macro of the names " statusNames[h] > "/dev/stderr"
      failed = 1
    }
  }
  checked = 0
  for (i = 1; i <= ncalls; i++) {
    call = calls[i]
    h = header[call]
    if (statusNames[h] == "-" || !(h in rows)) continue
    text = doc[call]
    at = index(text, "@par Statuses")
    prose = at ? substr(text, 1, at - 1) : text
    if (mode == "show") {
      given = numbers(prose " " context[call], h, " ")
      printf "%s: %s:", h, call
      split(trim(given), g, " ")
      for (k = 1; k in g; k++) printf " %s", ((h SUBSEP g[k]) in valueName) ? valueName[h, g[k]] : g[k]
      printf "%s\n", (call in valueCall) ? " (returns a value)" : ""
      continue
    }
    if (at == 0) {
      if (!signedResult[call] || (call in valueCall)) continue
      print h ": " call " has no \"@par Statuses\" list" > "/dev/stderr"
      failed = 1
      continue
    }
    checked++
    list = substr(text, at + length("@par Statuses"))
    sub(/\n[ \t]*\n.*$/, "", list)
    sub(/@.*$/, "", list)
    n = split(list, entries, /[ ,\n]+/)
    listed = " "
    bare = " "
    for (j = 1; j <= n; j++) {
      entry = entries[j]
      if (entry == "") continue
      sub(/^#/, "", entry) # "#NAME" makes Doxygen link the name
      if (entry ~ /^E[A-Z]+$/) continue # an errno name: the text says it
      if (entry ~ /^-?[0-9]+$/) {
        value = entry
        bare = bare entry " "
      } else if ((h SUBSEP entry) in statusOf) value = code[entry]
      else {
        print h ": " call ": \"" entry "\" is no status of the header" > "/dev/stderr"
        failed = 1
        continue
      }
      if (entry ~ /^-?[0-9]+$/ && ((h SUBSEP entry) in valueName)) {
        print h ": " call ": " entry " has a name, " valueName[h, entry] > "/dev/stderr"
        failed = 1
      }
      listed = listed value " "
      # A call that returns a value and shares the comment of a group (a getter beside its setter)
      # returns none of the statuses of the group.
      if ((entry in code) && !(sharedDoc[call] && (call in valueCall)))
        returners[entry] = returners[entry] (returners[entry] == "" ? "" : ", ") call "()"
    }
    given = numbers(prose " " context[call], h, bare)
    split(trim(given), g, " ")
    for (k in g) if (g[k] != 0 && index(listed, " " g[k] " ") == 0) {
      print h ": " call ": the text gives " g[k] ", the list lacks it" > "/dev/stderr"
      failed = 1
    }
    split(trim(listed), l, " ")
    for (k in l) if (l[k] != 0 && index(given, " " l[k] " ") == 0) {
      print h ": " call ": the list names " l[k] ", which the text does not give" > "/dev/stderr"
      failed = 1
    }
  }
  if (mode == "show") exit failed
  if (checked == 0) {
    print "no call with a \"@par Statuses\" list found in " dir > "/dev/stderr"
    failed = 1
  }
  if (mode == "dox" && !failed) {
    print "/* Generated by docs/statuses.sh from the \"@par Statuses\" lists of the public headers. */" > out
    for (d = 1; d <= ndefined; d++) {
      s = defined[d]
      if (!(s in isStatus)) continue
      print "/** @def " s > out
      if (returners[s] == "") print "   @par Returned by\n   no call.\n*/" > out
      else print "   @par Returned by\n   " returners[s] ".\n*/" > out
    }
  }
  exit failed
}' - $(find "$dir" -name '*.h' | sort)
