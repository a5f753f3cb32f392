#!/bin/sh
# The statuses of the data-file store's calls, from one place: the "@par Statuses" list in the
# comment of each call in kvxrt/datafile.h, which names every status the call returns as
# "#NAME" (a number stands for a status without a name).
#
#   sh docs/statuses.sh check HEADER      every call that returns a status has a list; each
#                                         entry is a status of the header, and the numbers the
#                                         call's text gives (with the conventions of its part
#                                         of the page) are the list's, neither more nor less
#   sh docs/statuses.sh dox HEADER OUT    writes OUT, a Doxygen page that adds to each status's
#                                         description the calls that return it
set -eu
mode=$1
header=$2
out=${3:-}
awk -v mode="$mode" -v out="$out" -f - "$header" <<'EOF'
function trim(s) {
  sub(/^[ \t]+/, "", s)
  sub(/[ \t]+$/, "", s)
  return s
}
# The status numbers a text gives: a number of the status table (or a negative one) standing
# alone, not a length, a count, a line or message number or a field's value ("over 20",
# "61 characters", "message 6", "holds -1").
function numbers(text,    found, rest, before, after, n, word) {
  found = " "
  rest = " " text " "
  while (match(rest, /-?[0-9]+/)) {
    n = substr(rest, RSTART, RLENGTH)
    before = substr(rest, 1, RSTART - 1)
    after = substr(rest, RSTART + RLENGTH)
    rest = after
    if (before ~ /[A-Za-z0-9_.x]$/ || after ~ /^([A-Za-z0-9_]|\.[0-9])/) continue
    word = before
    sub(/[ (]+$/, "", word)
    sub(/^.*[^A-Za-z]/, "", word)
    if (word ~ /^(over|message|line|lines|of|most|than|at|to|slot|from|below|above|holds|is)$/) continue
    if (word ~ /[a-z][A-Z]/) continue # a field's value, as "statedSections -1"
    if (after ~ /^ *(characters|character|bytes|MB|milliseconds|handles|-bit|bits|digits)/) continue
    if (!(n in name) && n !~ /^-/) continue
    if (index(found, " " n " ") == 0) found = found n " "
  }
  return found
}
FNR == 1 { incomment = 0 }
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
      if (comment ~ /@addtogroup/) conventions = comment
      else if (comment ~ /@\}/) conventions = ""
      pending = comment
    }
    next
  }
  if (match(line, /^#define (LVI_OK|LVI_ERR_[A-Z_]+) +-?[0-9]+/)) {
    split(line, f, /[ \t]+/)
    name[f[3]] = f[2]
    code[f[2]] = f[3]
    order[++statuses] = f[2]
    next
  }
  if (match(line, /^KVXRT_API int32_t [A-Za-z0-9_]+\(/)) {
    call = line
    sub(/^KVXRT_API int32_t /, "", call)
    sub(/\(.*$/, "", call)
    calls[++ncalls] = call
    # The calls of a member group share the group's comment.
    doc[call] = pending != "" ? pending : doc[calls[ncalls - 1]]
    context[call] = conventions
  }
  if (line !~ /^[ \t]*$/) pending = ""
}
END {
  failed = 0
  for (i = 1; i <= ncalls; i++) {
    call = calls[i]
    text = doc[call]
    at = index(text, "@par Statuses")
    if (mode == "show") {
      given = numbers((at ? substr(text, 1, at - 1) : text) " " context[call])
      printf "%s:", call
      split(trim(given), g, " ")
      for (k = 1; k in g; k++) printf " %s", (g[k] in name) ? name[g[k]] : g[k]
      printf "\n"
      continue
    }
    if (at == 0) {
      print "datafile.h: " call " has no \"@par Statuses\" list" > "/dev/stderr"
      failed = 1
      continue
    }
    list = substr(text, at + length("@par Statuses"))
    prose = substr(text, 1, at - 1)
    sub(/\n[ \t]*\n.*$/, "", list)
    sub(/@.*$/, "", list)
    n = split(list, entries, /[ ,\n]+/)
    listed = " "
    for (j = 1; j <= n; j++) {
      entry = entries[j]
      if (entry == "") continue
      sub(/^#/, "", entry) # "#NAME" makes Doxygen link the name
      if (entry ~ /^-?[0-9]+$/) value = entry
      else if (entry in code) value = code[entry]
      else {
        print "datafile.h: " call ": \"" entry "\" is no status of the header" > "/dev/stderr"
        failed = 1
        continue
      }
      if (entry ~ /^[0-9]+$/ && (entry in name)) {
        print "datafile.h: " call ": " entry " has a name, " name[entry] > "/dev/stderr"
        failed = 1
      }
      listed = listed value " "
      if (entry in code) returners[entry] = returners[entry] (returners[entry] == "" ? "" : ", ") call "()"
    }
    given = numbers(prose " " context[call])
    split(trim(given), g, " ")
    for (k in g) if (g[k] != 0 && index(listed, " " g[k] " ") == 0) {
      print "datafile.h: " call ": the text gives " g[k] ", the list lacks it" > "/dev/stderr"
      failed = 1
    }
    split(trim(listed), l, " ")
    for (k in l) if (l[k] != 0 && index(given, " " l[k] " ") == 0) {
      print "datafile.h: " call ": the list names " l[k] ", which the text does not give" > "/dev/stderr"
      failed = 1
    }
  }
  if (ncalls == 0 || statuses == 0) {
    print "datafile.h: no calls or no statuses found" > "/dev/stderr"
    failed = 1
  }
  if (mode == "dox" && !failed) {
    print "/* Generated by docs/statuses.sh from the \"@par Statuses\" lists of kvxrt/datafile.h. */" > out
    for (i = 1; i <= statuses; i++) {
      s = order[i]
      print "/** @def " s > out
      if (returners[s] == "") print "   @par Returned by\n   no call.\n*/" > out
      else print "   @par Returned by\n   " returners[s] ".\n*/" > out
    }
  }
  exit failed
}
EOF
