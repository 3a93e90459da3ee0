#!/usr/bin/env bash
# The sweep's plots, in one command:
#   scripts/plots.sh               builds, runs bench_e2e --sweep (about 12 minutes) into
#                                  docs/bench and draws its SVG files there
#   scripts/plots.sh --quick DIR   the same with a quick sweep (seconds) into DIR
#   scripts/plots.sh --draw DIR    draws from the CSV files already in DIR
# PLAIT_PLOT_FORMAT=png draws PNG files instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=full dir=docs/bench
case "${1:-}" in
  --quick) mode=quick dir=${2:?usage: scripts/plots.sh --quick DIR} ;;
  --draw) mode=draw dir=${2:?usage: scripts/plots.sh --draw DIR} ;;
  "") ;;
  *) sed -n '2,7p' "$0" >&2; exit 2 ;;
esac
mkdir -p "$dir"
if [ "$mode" != draw ]; then
  scripts/setup.sh
  cmake --preset release >/dev/null && cmake --build --preset release >/dev/null
  quick=()
  [ "$mode" = quick ] && quick=(--quick)
  build/release/bench/bench_e2e --sweep "${quick[@]}" --out "$dir"
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The methods present in a CSV file, in the order given.
present() { local f=$1; shift; for m; do grep -q "^[0-9]*,$m," "$f" && printf '%s ' "$m"; done; }
# "N repetitions" of a CSV file.
reps_of() { awk -F, '/^[0-9]/ && $3 + 1 > n { n = $3 + 1 } END { print n " repetition" (n == 1 ? "" : "s") }' "$1"; }
# The machine and the run of a CSV file, on two lines.
about_of() { printf '%s, %s' "$(sed -n '1{s/^# //;s/, net\./\\nnet./;p}' "$1")" "$(reps_of "$1")"; }
# draw FILE TITLE COL COL2 YLABEL YFORMAT RATIOLABEL LOGY DATA METHODS
draw() {
  gnuplot -e "fmt='$fmt'; file='$1'; heading=\"$2\"; col=$3; col2=$4; ylab='$5'; yfmt='$6'; rlab='$7'; logy=$8" \
          -e "dat='$9'; methods='${10}'" bench/plot/panels.gp
}

fmt=${PLAIT_PLOT_FORMAT:-svg}
t=$dir/transfer.csv z=$dir/compression.csv
mkdir -p "$tmp/t" "$tmp/z"
bases="stream seqpacket seqpacket_fresh ring ring_fresh zmq"
# The ratio panels are of plait over shared memory where the sweep has it.
mine=plait rlabel=plait
if grep -q '^[0-9]*,plait_shm,' "$t"; then mine=plait_shm rlabel='plait shm'; fi
awk -F, -v cols="5 7 8" -v better="high low low" -v mine=$mine -v bases="$bases" \
    -v out="$tmp/t" -f bench/plot/reduce.awk "$t"
awk -F, -v cols="5 6 7" -v better="high high high" -v mine=plait_compressed -v bases=zlib9 \
    -v out="$tmp/z" -f bench/plot/reduce.awk "$z"
about="$(about_of "$t")"
tm=$(present "$t" plait plait_shm $bases)
zm=$(present "$z" plait_compressed zlib9 libdeflate6)
draw "$dir/throughput.$fmt" "Throughput by message size (random bytes)\\n$about" 2 0 \
     'bytes/s, median of the repetitions' '%.0s %cB/s' "$rlabel / best baseline" 1 "$tmp/t" "$tm"
draw "$dir/latency.$fmt" "One-way latency by message size (ping-pong of single messages)\\n$about" \
     3 4 'seconds: median, 99th percentile dashed' '%.0s %cs' "$rlabel / lowest baseline" 1 \
     "$tmp/t" "$tm"
about="$(about_of "$z")"
draw "$dir/compress.$fmt" "Compression by message size (log text)\\n$about" 2 0 \
     'bytes/s compressed, with the sends' '%.0s %cB/s' 'plait / bare zlib 9' 1 "$tmp/z" "$zm"
draw "$dir/restore.$fmt" "Restore by message size (log text)\\n$about" 3 0 \
     'bytes/s restored' '%.0s %cB/s' 'plait / bare zlib 9' 1 "$tmp/z" "$zm"
draw "$dir/compression-ratio.$fmt" "Compression ratio by message size (log text)\\n$about" 4 0 \
     'bytes / bytes sent' '%.1f' 'plait / bare zlib 9' 0 "$tmp/z" "$zm"
echo "plots: $dir/{throughput,latency,compress,restore,compression-ratio}.$fmt"
