# One figure of the sweep: a value by message size, log-log, one line per method, and below
# it the median of the paired ratios plait / best baseline. Set by the caller (gnuplot -e):
#   dat, methods   the reduced data (see reduce.awk) and the methods to draw, plait first
#   file, heading   the output file and its title
#   col, col2      the column of dat/<method>.dat to draw, and one drawn dashed (0: none)
#   ylab, yfmt     the value's axis label and tic format
#   rlab, logy     the ratio panel's label, and 1 for a log value axis
#   fmt            "svg" or "png"
if (fmt eq "png") {
  set terminal png size 960,720 font "sans,10" noenhanced
} else {
  set terminal svg size 960,720 dynamic font "sans,12" noenhanced
}
set output file
title_of(m) = m eq "plait" ? "plait over tarn's sockets" : \
  m eq "plait_shm" ? "plait over tarn's shared memory" : m eq "stream" ? "AF_UNIX stream" : \
  m eq "seqpacket" ? "SEQPACKET+memcpy" : \
  m eq "seqpacket_fresh" ? "SEQPACKET+memcpy, fresh buffer" : \
  m eq "ring" ? "shared-memory ring, 2 copies" : \
  m eq "ring_fresh" ? "shared-memory ring, fresh buffer" : \
  m eq "zmq" ? "ZeroMQ ipc" : m eq "plait_compressed" ? "plait (libdeflate 6)" : \
  m eq "zlib9" ? "bare zlib 9" : m eq "libdeflate6" ? "bare libdeflate 6" : m
width_of(m) = m[1:5] eq "plait" ? 3 : 1.5
file_of(m) = dat . "/" . m . ".dat"
m_at(i) = word(methods, i)
# plait red, then colours that stay apart on a screen and on paper.
colours = "#c00000 #1f77b4 #2ca02c #ff7f0e #7f3fbf #555555 #17becf #e377c2"
colour(i) = word(colours, i)
tics = '(64, 1024, 16384, 119968, 1048576, 16777216, 268435456)'
named = '("64 B" 64, "1 KiB" 1024, "16 KiB" 16384, "117 KiB" 119968, "1 MiB" 1048576, ' . \
  '"16 MiB" 16777216, "256 MiB" 268435456)'

set multiplot title heading
set logscale x 2
set xrange [48:360000000]
set grid xtics ytics lc rgb "#dddddd"
set lmargin 12
set rmargin 3
set key inside left top opaque box reverse Left samplen 3
# The fragment boundary: from 119969 bytes a message takes two fragments.
set arrow 1 from 119968, graph 0 to 119968, graph 1 nohead dt 3 lc rgb "#888888"

set size 1, 0.60
set origin 0, 0.30
set bmargin 0
eval "set xtics " . tics
set format x ""
if (logy) { set logscale y } else { unset logscale y }
set ylabel ylab
set format y yfmt
if (col2 > 0) {
  plot for [i = 1:words(methods)] file_of(m_at(i)) using 1:col with linespoints \
         lw width_of(m_at(i)) lc rgb colour(i) pt 7 ps 0.4 title title_of(m_at(i)), \
       for [i = 1:words(methods)] file_of(m_at(i)) using 1:col2 with lines \
         lw width_of(m_at(i)) * 0.7 lc rgb colour(i) dt 2 notitle
} else {
  plot for [i = 1:words(methods)] file_of(m_at(i)) using 1:col with linespoints \
         lw width_of(m_at(i)) lc rgb colour(i) pt 7 ps 0.4 title title_of(m_at(i))
}

set size 1, 0.30
set origin 0, 0
set tmargin 0.5
set bmargin 3.5
unset logscale y
set logscale y 2
set ytics ("1/32" 0.03125, "1/16" 0.0625, "1/8" 0.125, "1/4" 0.25, "1/2" 0.5, "3/4" 0.75, \
  "1" 1, "1.5" 1.5, "2" 2, "3" 3, "4" 4, "6" 6, "8" 8, "16" 16, "32" 32, "64" 64)
eval "set xtics " . named
set xlabel "message size"
set ylabel rlab
set arrow 2 from graph 0, first 1 to graph 1, first 1 nohead lc rgb "#444444"
if (col2 > 0) {
  plot dat . "/ratio.dat" using 1:col with linespoints lw 2 lc rgb colour(1) pt 7 ps 0.4 title "median", \
       dat . "/ratio.dat" using 1:col2 with lines lw 1.5 lc rgb colour(1) dt 2 title "99th percentile"
} else {
  unset key
  plot dat . "/ratio.dat" using 1:col with linespoints lw 2 lc rgb colour(1) pt 7 ps 0.4 notitle
}
unset multiplot
