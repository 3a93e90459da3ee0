#!/usr/bin/env bash
# The manual pages say what the built tools and the header say. For plait and each of its
# commands, chronread and its commands, and tarn and keygen: `--help` exits 0, prints its
# usage on standard output and writes no file, and every option it prints is in the page,
# for plait's commands under the command's own heading, which lists no option the command
# does not print. The exit codes of plait(1) are those of the README's table and of `plait
# --help`, and those of chronread(1) those of `chronread --help`. plait(3) names every
# function and result code of include/plait.h.
# Usage: man_pages.sh MAN_DIR README HEADER PLAIT CHRONREAD TARN
set -uo pipefail
[ $# -eq 6 ] || { echo "usage: $0 MAN_DIR README HEADER PLAIT CHRONREAD TARN" >&2; exit 2; }
man_dir=$1 readme=$2 header=$3
# The tools run in a directory of their own.
plait=$(realpath "$4") chronread=$(realpath "$5") tarn=$(realpath "$6")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -m 0700 "$tmp/cwd" "$tmp/chron" "$tmp/tarn"
# fail says what is wrong; it may run in a subshell, so the verdict is a file.
fail() {
  echo "FAIL: $*" >&2
  touch "$tmp/failed"
}

# The page's text without roff escapes and macro names, one source line a line.
page_text() {
  sed -e 's/\\f[BIRP]//g' -e 's/\\f([A-Z][A-Z]//g' -e 's/\\-/-/g' -e 's/\\&//g' \
    -e "s/\\\\(aq/'/g" -e 's/\\(dq/"/g' -e 's/^\.[A-Z][A-Z]* *//' -e 's/"//g' "$1"
}

# The lines of a page between its heading (.SH or .SS) named title and the next heading.
page_part() {
  awk -v t="$2" '
    /^\.S[HS] / { h = $0; sub(/^\.S[HS] +/, "", h); gsub(/"/, "", h); gsub(/\\-/, "-", h)
                  on = (h == t); next }
    on' "$1"
}

# The options in a text: --long and single-letter -s, as words.
options_in() {
  grep -oE '(^|[][ ,(|])--?[A-Za-z][A-Za-z0-9-]*' | sed -E 's/^[][ ,(|]//' |
    grep -E '^(--[a-z][a-z0-9-]*|-[A-Za-z])$' | sort -u || true
}

# Whether option opt is a word of text.
has_option() {
  grep -qE -- "(^|[^A-Za-z0-9-])$1([^A-Za-z0-9-]|\$)" <<<"$2"
}

# Runs a tool's --help in an empty directory; its standard output, checked.
help_of() {
  local what=$1
  shift
  local out rc=0
  out=$(cd "$tmp/cwd" && CHRON_DIR=$tmp/chron TARN_DIR=$tmp/tarn "$@" 2>"$tmp/err") || rc=$?
  [ "$rc" -eq 0 ] || fail "$what exits $rc"
  [ -n "$out" ] || fail "$what prints nothing on standard output"
  [ ! -s "$tmp/err" ] || fail "$what writes to standard error: $(head -n 1 "$tmp/err")"
  local written
  written=$(find "$tmp/cwd" -mindepth 1 -printf '%P ')
  if [ -n "$written" ]; then
    fail "$what writes files: $written"
    find "$tmp/cwd" -mindepth 1 -delete
  fi
  printf '%s\n' "$out"
}

# check_options WHAT PAGE_TEXT HELP_TEXT: every option of the help is in the page.
check_options() {
  local opt
  for opt in $(options_in <<<"$3"); do
    has_option "$opt" "$2" || fail "$1 prints $opt, which its page does not have"
  done
}

# The numbers of the tags of a page's EXIT STATUS, one a line, sorted.
page_codes() {
  page_part "$1" "EXIT STATUS" | awk 'tag { print; tag = 0 } /^\.TP/ { tag = 1 }' |
    grep -oE '[0-9]+' | sort -n | tr '\n' ' '
}

# The exit codes that a help text lists after "Exit codes:" or "Exit status:".
help_codes() {
  sed -n '/^Exit \(codes\|status\):/,$p' | grep -oE '(^|[ ,(])[0-9]+\b' | grep -oE '[0-9]+' |
    sort -nu | tr '\n' ' '
}

for f in plait.1 chronread.1 tarn.1 plait.3; do
  [ -f "$man_dir/$f" ] || fail "no page $f"
done
[ ! -e "$tmp/failed" ] || exit 1

# ---- plait(1) ----
plait_page=$(page_text "$man_dir/plait.1")
check_options "plait --help" "$plait_page" "$(help_of "plait --help" "$plait" --help)"
for cmd in $(help_of "plait --help" "$plait" --help | awk '/^  [a-z]/ { print $1 }'); do
  help=$(help_of "plait $cmd --help" "$plait" "$cmd" --help)
  part_src=$(page_part "$man_dir/plait.1" "plait $cmd")
  if [ -z "$part_src" ]; then
    fail "plait.1 has no section \"plait $cmd\""
    continue
  fi
  # Each option has an entry of its own (a .TP tag) under its command, and each entry
  # there is the command's.
  tags=$(awk 'tag { print; tag = 0 } /^\.TP/ { tag = 1 }' <<<"$part_src" | page_text /dev/stdin)
  check_options "plait $cmd --help" "$tags" "$help"
  for opt in $(options_in <<<"$tags"); do
    case $opt in -h | --help) continue ;; esac
    has_option "$opt" "$help" || fail "plait.1 lists $opt under plait $cmd, which it does not take"
  done
  # A command's exit codes are among the page's.
  for code in $(help_codes <<<"$help"); do
    [[ " $(page_codes "$man_dir/plait.1") " == *" $code "* ]] ||
      fail "plait $cmd --help names exit code $code, which plait.1 does not"
  done
done
readme_codes=$(awk '/^\| exit code \|/ { on = 1; next } on && /^\|---/ { next }
                    on && /^\|/ { split($0, c, "|"); print c[2]; next } on { exit }' "$readme" |
  grep -oE '[0-9]+' | sort -n | tr '\n' ' ')
[ -n "$readme_codes" ] || fail "no exit code table in the README"
[ "$(page_codes "$man_dir/plait.1")" = "$readme_codes" ] ||
  fail "plait.1's exit codes ($(page_codes "$man_dir/plait.1")) are not the README's ($readme_codes)"
top_codes=$(help_of "plait --help" "$plait" --help | help_codes)
[ "$top_codes" = "$readme_codes" ] ||
  fail "plait --help's exit codes ($top_codes) are not the README's ($readme_codes)"

# ---- chronread(1) ----
chron_page=$(page_text "$man_dir/chronread.1")
chron_help=$(help_of "chronread --help" "$chronread" --help)
check_options "chronread --help" "$chron_page" "$chron_help"
for cmd in list print prune; do
  page_part "$man_dir/chronread.1" "chronread $cmd" | grep -q . ||
    fail "chronread.1 has no section \"chronread $cmd\""
  check_options "chronread $cmd --help" "$chron_page" \
    "$(help_of "chronread $cmd --help" "$chronread" "$cmd" --help)"
done
[ "$(page_codes "$man_dir/chronread.1")" = "$(help_codes <<<"$chron_help")" ] ||
  fail "chronread.1's exit codes ($(page_codes "$man_dir/chronread.1")) are not those of" \
    "chronread --help ($(help_codes <<<"$chron_help"))"

# ---- tarn(1) ----
tarn_page=$(page_text "$man_dir/tarn.1")
check_options "tarn --help" "$tarn_page" "$(help_of "tarn --help" "$tarn" --help)"
check_options "tarn keygen --help" "$tarn_page" "$(help_of "tarn keygen --help" "$tarn" keygen --help)"
page_part "$man_dir/tarn.1" "tarn keygen" | grep -q . || fail "tarn.1 has no section \"tarn keygen\""

# ---- plait(3) ----
lib_page=$(page_text "$man_dir/plait.3")
names=$(sed -nE 's/^[a-z][a-z0-9_ ]*[ *](plait_[a-z0-9_]+)\(.*/\1/p' "$header"
  sed -nE 's/^#define (PLAIT_(OK|ERR_[A-Z_]+|LOSS_[A-Z_]+)) .*/\1/p' "$header")
[ -n "$names" ] || fail "no functions found in $header"
for n in $names; do
  grep -qE "(^|[^A-Za-z0-9_])$n([^A-Za-z0-9_]|\$)" <<<"$lib_page" || fail "plait.3 does not name $n"
done

[ ! -e "$tmp/failed" ] || exit 1
echo "the pages have every option, exit code, function and result code"
