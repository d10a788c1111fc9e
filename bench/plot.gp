# Draws results.svg from the data files quillarn-bench writes. Run from that directory.
set terminal svg size 1200,380 dynamic font "sans,11"
set output "results.svg"
set multiplot layout 1,3
set grid
set key top left

set title "Round trip, companion -> host -> companion"
set xlabel "ns"
set ylabel "fraction of round trips"
set logscale x
plot "roundtrip.dat" using 2:1 with lines lw 2 title "group handshake", \
     "" using 3:1 with lines lw 2 title "bare ping-pong"
unset logscale x

set title "Idle poll while neighbours' slots are busy"
set xlabel "busy neighbouring slots"
set ylabel "ns per poll"
set yrange [0:*]
plot "neighbours.dat" using 1:2 with linespoints lw 2 pt 7 title "Processing"

set title "Hosts polling one status word"
set xlabel "hosts polling at once"
set ylabel "ns per poll, as one host sees it"
set logscale xy
set yrange [*:*]
plot "shared_status.dat" using 1:2 with linespoints lw 2 pt 7 title "Processing"
unset multiplot
