# Reduces the sweep's CSV rows to what the plots draw, in directory out:
#   <method>.dat  size and, per column of cols, the median over the repetitions
#   ratio.dat     size and, per column, the median over the repetitions of mine / the best
#                 of bases in the same repetition (better: high or low, per column)
# Usage: awk -F, -v cols="5 7" -v better="high low" -v mine=plait -v bases="a b" -v out=DIR
BEGIN {
    nc = split(cols, col, " ")
    split(better, hi, " ")
    nb = split(bases, base, " ")
    for (i = 1; i <= nb; ++i) is_base[base[i]] = 1
}
/^#/ || $1 == "size" { next }
$3 >= 0 {
    key = $1 SUBSEP $2
    if (!(key in seen)) { seen[key] = 1; sizes[$1] = 1 }
    for (c = 1; c <= nc; ++c) {
        v = $(col[c]) + 0
        vals[key, c] = vals[key, c] " " v
        rk = $1 SUBSEP $3 SUBSEP c
        if ($2 == mine) my[rk] = v
        else if ($2 in is_base && v > 0) {
            if (!(rk in best) || (hi[c] == "high" ? v > best[rk] : v < best[rk])) best[rk] = v
        }
        reps[$1, $3] = 1
    }
}
# The median of the numbers in the string s.
function median(s,    a, n, i, j, t) {
    n = split(s, a, " ")
    for (i = 2; i <= n; ++i)
        for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
END {
    for (key in seen) {
        split(key, k, SUBSEP)
        line = k[1]
        for (c = 1; c <= nc; ++c) line = line " " median(vals[key, c])
        print line | ("sort -n > " out "/" k[2] ".dat")
    }
    for (sr in reps) {
        split(sr, k, SUBSEP)
        for (c = 1; c <= nc; ++c) {
            rk = k[1] SUBSEP k[2] SUBSEP c
            if ((rk in my) && (rk in best)) ratios[k[1], c] = ratios[k[1], c] " " my[rk] / best[rk]
        }
    }
    for (s in sizes) {
        line = s
        for (c = 1; c <= nc; ++c) line = line " " (((s, c) in ratios) ? median(ratios[s, c]) : "NaN")
        print line | ("sort -n > " out "/ratio.dat")
    }
}
