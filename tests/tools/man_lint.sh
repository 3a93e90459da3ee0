#!/usr/bin/env bash
# The manual pages render without a warning: mandoc's lint (style included) and groff with
# every warning on, whichever of them the machine has; without either it skips (77).
# Usage: man_lint.sh MAN_DIR
set -uo pipefail
man_dir=$1
have=0
bad=0
for page in "$man_dir"/*.[1-8]; do
  if command -v mandoc >/dev/null; then
    have=1
    out=$(mandoc -Tlint -Wstyle "$page" 2>&1)
    [ -z "$out" ] || { echo "$out"; bad=1; }
  fi
  if command -v groff >/dev/null; then
    have=1
    out=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
    [ -z "$out" ] || { echo "groff: $page: $out"; bad=1; }
  fi
done
if [ "$have" -eq 0 ]; then
  echo "neither mandoc nor groff is installed: the pages are not linted"
  exit 77
fi
exit "$bad"
