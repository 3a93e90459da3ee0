#!/bin/sh
# A send of 2000 small files in nested directories (the README's figures): plait send of
# the tree, cp -r of it, cp -r with sync -f, and tar c | plait send -, each the median of
# RUNS runs, with the ratios to cp -r. The tree and the copies go in DIR (default: a new
# directory under $TMPDIR), so DIR decides the file system measured.
# usage: bench/tools/tree_send.sh [DIR] [RUNS]
set -eu
plait=$(realpath "${PLAIT:-build/release/tools/plait/plait}")
dir=${1:-$(mktemp -d)}
runs=${2:-7}
export TARN_DOMAIN=tree-bench-$$
cd "$dir"
rm -rf tree && mkdir tree
# 10 x 10 directories of 20 files of 100 to 4000 random bytes.
awk 'BEGIN { srand(1); for (a = 0; a < 10; a++) for (b = 0; b < 10; b++) for (c = 0; c < 20; c++)
             printf "%d %d %d %d\n", a, b, c, 100 + int(rand() * 3900) }' |
while read -r a b c n; do
    mkdir -p "tree/d$a/e$b"
    head -c "$n" /dev/urandom >"tree/d$a/e$b/f$c.txt"
done

now() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
listener() { # OUT [--names]
    rm -rf "$1" && mkdir "$1"
    "$plait" listen 1:100 --out "$@" -q --count 1 >/dev/null 2>&1 &
    while ! grep -q "@tarn/$TARN_DOMAIN/00000001/00000064" /proc/net/unix; do
        kill -0 $! || exit 1
        sleep 0.02
    done
}
: >plait.t; : >cp.t; : >cpsync.t; : >tar.t
for i in $(seq "$runs"); do
    listener out --names
    s=$(now); "$plait" send 1:100 tree -q >/dev/null; e=$(now); wait
    echo "$e - $s" | bc >>plait.t
    rm -rf copy; s=$(now); cp -r tree copy; e=$(now); echo "$e - $s" | bc >>cp.t
    rm -rf copy; s=$(now); cp -r tree copy && sync -f copy; e=$(now); echo "$e - $s" | bc >>cpsync.t
    listener out
    s=$(now); tar c tree | "$plait" send 1:100 - -q >/dev/null; e=$(now); wait
    echo "$e - $s" | bc >>tar.t
done
p=$(median <plait.t); c=$(median <cp.t); cs=$(median <cpsync.t); t=$(median <tar.t)
awk -v p="$p" -v c="$c" -v cs="$cs" -v t="$t" 'BEGIN {
    printf "plait send tree: %.3f s; cp -r: %.3f s; cp -r and sync -f: %.3f s; tar c | plait send -: %.3f s\n", p, c, cs, t
    printf "plait send / cp -r: %.1f; / cp -r and sync -f: %.1f; tar c | plait send - / cp -r: %.2f\n", p / c, p / cs, t / c
}'
rm -rf tree copy out
