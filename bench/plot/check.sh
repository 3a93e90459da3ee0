#!/usr/bin/env bash
# Fails unless DIR holds the sweep's CSV files, each with its header and rows of as many
# fields, and its SVG plots, each a whole SVG document. Numbers are not judged.
set -euo pipefail
dir=${1:?usage: bench/plot/check.sh DIR}
bad=0
for f in transfer.csv compression.csv; do
  if ! awk -F, '/^#/ { next } !h { h = NF; next } NF != h { exit 1 } { ++n } END { exit !(h >= 7 && n > 0) }' \
      "$dir/$f" 2>/dev/null; then
    echo "sweep check: $dir/$f missing, without rows, or with rows of another width" >&2
    bad=1
  fi
done
for f in throughput latency compress restore compression-ratio; do
  if ! grep -q '<svg' "$dir/$f.svg" 2>/dev/null || ! grep -q '</svg>' "$dir/$f.svg"; then
    echo "sweep check: $dir/$f.svg missing or cut short" >&2
    bad=1
  fi
done
exit $bad
