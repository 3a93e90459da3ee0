#!/usr/bin/env bash
# The library's rooms include only the rooms below them: mem and text at the bottom, frame
# on them, wire and codec above frame, reasm and send above those and apart from each other.
# Usage: includes.sh SRC_DIR
set -euo pipefail
src=$1
declare -A allowed=(
  [mem]="mem"
  [text]="text"
  [frame]="frame mem text"
  [wire]="wire frame mem text"
  [codec]="codec frame mem text"
  [reasm]="reasm wire codec frame mem text"
  [send]="send wire codec frame mem text"
)
bad=0
for room in "${!allowed[@]}"; do
  for f in "$src/$room"/*; do
    while IFS= read -r inc; do
      case "$inc" in
        */*) target=${inc%%/*} ;;
        *) continue ;; # plait_api.h and other top-level headers
      esac
      if [[ " ${allowed[$room]} " != *" $target "* ]]; then
        echo "src/$room/$(basename "$f") includes $inc: $room may include only ${allowed[$room]}"
        bad=1
      fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f")
  done
done
rooms=$(cd "$src" && find . -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort)
for room in $rooms; do
  if [[ -z "${allowed[$room]+x}" ]]; then
    echo "src/$room is a room this check does not know: give it its place below"
    bad=1
  fi
done
exit $bad
