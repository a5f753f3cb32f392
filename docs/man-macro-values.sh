#!/bin/sh
# Doxygen writes a macro's value into a manual page with its double quotes turned into single
# ones and its backslashes doubled inside a macro argument, which roff reads twice: the header's
# " \t\n\v\f\r" then shows as ' <TAB>0vr'. This rewrites the value of every "#define" line of
# the pages from the header's own text, escaped for roff (\(rs, \(dq, \(aq, ...), keeping the
# names Doxygen set in bold. Where a name has several definitions (one per compiler), the one
# Doxygen showed is taken. A line whose value matches no definition is left as it is.
#
#   sh docs/man-macro-values.sh HEADER_DIR MAN3_DIR
set -eu
headers=$(find "$1" -name '*.h' -o -name '*.hpp' | sort)
for page in "$2"/*.3; do
  grep -q '#define ' "$page" || continue
  # shellcheck disable=SC2086 # one word per header path, none holds blanks
  awk -f - $headers "$page" >"$page.new" <<'EOF'
# Copies s without its comment and with each run of blanks outside literals shrunk to one.
function code(s,    i, c, out, quote, escaped, blank) {
  out = ""
  quote = ""
  for (i = 1; i <= length(s); i++) {
    c = substr(s, i, 1)
    if (quote != "") {
      out = out c
      if (escaped) escaped = 0
      else if (c == "\\") escaped = 1
      else if (c == quote) quote = ""
      continue
    }
    if (c == "/" && (substr(s, i + 1, 1) == "*" || substr(s, i + 1, 1) == "/")) break
    if (c == " " || c == "\t") {
      if (!blank && out != "") out = out " "
      blank = 1
      continue
    }
    blank = 0
    if (c == "\"" || c == "'") quote = c
    out = out c
  }
  sub(/ $/, "", out)
  return out
}
# The text of a page's value as Doxygen wrote it, for comparison with a definition.
function unroff(s) {
  gsub(/\\f[BIRP]/, "", s)
  gsub(/\\&/, "", s)
  gsub(/\\-/, "-", s)
  gsub(/\\\\/, "\\", s)
  gsub(/[ \t]+/, " ", s)
  return s
}
function roffchar(c) {
  if (c == "\\") return "\\(rs"
  if (c == "\"") return "\\(dq"
  if (c == "'") return "\\(aq"
  if (c == "`") return "\\(ga"
  if (c == "-") return "\\-"
  if (c == "^") return "\\(ha"
  if (c == "~") return "\\(ti"
  if (c == ".") return "\\&."
  return c
}
# The value escaped for a quoted macro argument, with the names of bold (" A B ") in bold.
function roff(s, bold,    i, c, out, word) {
  out = ""
  for (i = 1; i <= length(s); i++) {
    c = substr(s, i, 1)
    if (c ~ /[A-Za-z_]/) {
      word = c
      while (i < length(s) && substr(s, i + 1, 1) ~ /[A-Za-z0-9_]/) word = word substr(s, ++i, 1)
      out = out (index(bold, " " word " ") ? "\\fB" word "\\fP" : word)
      continue
    }
    out = out roffchar(c)
  }
  return out
}
FILENAME ~ /\.(h|hpp)$/ {
  if ($0 ~ /\\$/) {
    pending = pending substr($0, 1, length($0) - 1) " "
    next
  }
  line = pending $0
  pending = ""
  if (line !~ /^[ \t]*#[ \t]*define[ \t]/) next
  sub(/^[ \t]*#[ \t]*define[ \t]+/, "", line)
  match(line, /^[A-Za-z_][A-Za-z0-9_]*/)
  name = substr(line, 1, RLENGTH)
  rest = substr(line, RLENGTH + 1)
  if (substr(rest, 1, 1) == "(") rest = substr(rest, index(rest, ")") + 1)
  definitions[name, ++count[name]] = code(rest)
  next
}
{
  # .RI "#define \fBNAME\fP(params)   value"  and  .SS "#define NAME(params)   value"
  if (!match($0, /^\.(RI|SS) "#define (\\fB)?[A-Za-z_][A-Za-z0-9_]*(\\fP)?(\([^)]*\))? +/) ||
      substr($0, length($0)) != "\"") {
    print
    next
  }
  head = substr($0, 1, RLENGTH)
  shown = substr($0, RLENGTH + 1, length($0) - RLENGTH - 1)
  name = head
  sub(/^\.(RI|SS) "#define (\\fB)?/, "", name)
  sub(/[^A-Za-z0-9_].*$/, "", name)
  bold = " "
  rest = shown
  while (match(rest, /\\fB[A-Za-z_][A-Za-z0-9_]*\\fP/)) {
    bold = bold substr(rest, RSTART + 3, RLENGTH - 6) " "
    rest = substr(rest, RSTART + RLENGTH)
  }
  wanted = unroff(shown)
  for (i = 1; i <= count[name]; i++) {
    value = definitions[name, i]
    quoted = value
    gsub(/"/, "'", quoted)
    if (quoted == wanted) {
      print head roff(value, bold) "\""
      next
    }
  }
  print
}
EOF
  mv "$page.new" "$page"
done
