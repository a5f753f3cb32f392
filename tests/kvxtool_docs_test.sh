#!/usr/bin/env bash
# kvxtool's manual page and completion scripts as installed: the page renders without
# warnings and tells every command, the bash completion completes commands, actions, options
# and option values. Usage: kvxtool_docs_test.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# ---- the manual page --------------------------------------------------------------------------
page="$work/prefix/share/man/man1/kvxtool.1"
[[ -f $page ]] || { echo "FAIL: no $page"; exit 1; }
if command -v man >/dev/null; then
  rendered=$(MANWIDTH=80 MAN_KEEP_FORMATTING=0 man -l "$page" 2>"$work/man.err" | col -b)
  [[ -s $work/man.err ]] && fail "man -l complains: $(cat "$work/man.err")"
  for text in "NAME" "SYNOPSIS" "EXIT STATUS" "FILES" "EXAMPLES" "kvxtool data get" \
              "kvxtool trace tail" "--section-version" "--thread" "--ignore-case" \
              "kvxtool lock clean" "kvxtool msg ID..." "kvxtool completion" "--force" \
              "--data-file"; do
    grep -qF -- "$text" <<<"$rendered" || fail "the rendered page lacks '$text'"
  done
else
  fail "man is not installed (scripts/setup-debian.sh installs man-db)"
fi
if command -v groff >/dev/null; then
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1 || true)
  [[ -z $warnings ]] || fail "groff warns: $warnings"
fi

# ---- bash completion -------------------------------------------------------------------------
# shellcheck disable=SC1091
source "$work/prefix/share/bash-completion/completions/kvxtool"
# Each case: the words typed (the last one being completed), then the completions expected
# (bash shows them sorted; they are compared so).
cases=(
  "kvxtool data s|set show"
  "kvxtool tr|trace"
  "kvxtool |data msg trace lock path help completion --help --version"
  "kvxtool trace tail x.trc -|--json --lines -n --follow -f -F --level --thread --pid --since --until --grep --ignore-case -i --names --help"
  "kvxtool trace tail x.trc --|--lines --follow --level --thread --pid --since --until --grep --ignore-case --json --names --help"
  "kvxtool trace show f --rev|--reverse"
  "kvxtool data get f S K --r|--raw"
  "kvxtool trace show f --level |error info note unparsed"
  "kvxtool trace show f --level e|error"
  "kvxtool trace show f --gr|--grep"
  "kvxtool data set f S K V --s|--section-version --seed"
  "kvxtool lock cl|clean"
  "kvxtool data set f S K V --f|--force"
  "kvxtool data show f --f|"
  "kvxtool completion |bash zsh"
)
for entry in "${cases[@]}"; do
  line=${entry%%|*}
  expected=${entry#*|}
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _kvxtool || true # compgen fails when nothing matches
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
  expected=$(printf '%s\n' $expected | sort | xargs)
  [[ $got == "$expected" ]] || fail "'$line' completes to '$got', not '$expected'"
done

# ---- zsh completion --------------------------------------------------------------------------
zfunc="$work/prefix/share/zsh/site-functions/_kvxtool"
[[ -f $zfunc ]] || fail "no $zfunc"
if command -v zsh >/dev/null; then
  zsh -n "$zfunc" || fail "zsh cannot parse $zfunc"
fi

if ((failures > 0)); then
  echo "$failures failed"
  exit 1
fi
echo "manual page and completion: all checks passed"
