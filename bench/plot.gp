# Draws results.svg from the data files quillarn-bench writes. Run from that directory.
# rounds.dat: round, its ping-pong (ns), class, block / the contract's sequence
# inline and / two-line ping-pong, then each rival / block; all ratios within the
# round. neighbours.dat: case, the idle poll beside busy slots / alone on the
# nearest and the farthest pair, "polled|busy".
set terminal svg size 1200,760 dynamic font "sans,11"
set output "results.svg"
set multiplot layout 2,2
set grid

set title "Block round trip against the floors, round by round"
set xlabel "the round's one-line ping-pong, ns"
set ylabel "ratio within the round"
set key top right
set logscale x
plot "rounds.dat" using 2:4 with points pt 7 ps 0.6 title "block / the contract's sequence inline", \
     "" using 2:5 with points pt 5 ps 0.6 title "block / two-line ping-pong", \
     1 with lines dt 2 lw 1 notitle

set title "Rivals against the block, round by round"
set ylabel "rival / block"
set logscale y
set key outside right top font ",9"
plot "rounds.dat" using 2:6 with points pt 7 ps 0.5 title "spin-then-futex, busy", \
     "" using 2:7 with points pt 7 ps 0.5 title "eventfd, busy", \
     "" using 2:8 with points pt 7 ps 0.5 title "pipe, busy", \
     "" using 2:9 with points pt 7 ps 0.5 title "datagram, busy", \
     "" using 2:10 with points pt 5 ps 0.5 title "futex, blocking", \
     "" using 2:11 with points pt 5 ps 0.5 title "eventfd, blocking", \
     "" using 2:12 with points pt 5 ps 0.5 title "pipe, blocking", \
     "" using 2:13 with points pt 5 ps 0.5 title "datagram, blocking", \
     1 with lines dt 2 lw 1 notitle
unset logscale
set key inside top right font ",11"

set title "Idle poll beside busy slots, against the same slot alone"
set xlabel "slot polled | slot busy (or how many)"
set ylabel "busy / alone"
set logscale y
set xrange [-0.5:*]
set boxwidth 0.35
set style fill solid 0.6
plot "neighbours.dat" using ($1-0.18):2:xtic(4) with boxes title "nearest pair", \
     "" using ($1+0.18):3 with boxes title "farthest pair", \
     1 with lines dt 2 lw 1 notitle
unset logscale
set xrange [*:*]
set style fill empty

set title "Hosts polling at once, each on its own CPU"
set xlabel "hosts"
set ylabel "CPU ns per poll"
set logscale xy
set yrange [*:*]
set key top left
plot "scale.dat" using 1:2 with linespoints lw 2 pt 7 title "one status word", \
     "" using 1:3 with linespoints lw 2 pt 5 title "a status word each"
unset multiplot
