# Draws results.svg from the data files quillarn-bench writes. Run from that directory.
set terminal svg size 1200,760 dynamic font "sans,11"
set output "results.svg"
set multiplot layout 2,2
set grid
set key top left

set title "Round trip by CPU pair and slot, companion -> host -> companion"
set xlabel "ns"
set ylabel "fraction of round trips"
set logscale x
plot "roundtrip.dat" using 5:1 with lines lw 2 title "block slot 9, nearest pair", \
     "" using 6:1 with lines lw 2 dt 2 title "ping-pong, nearest pair", \
     "" using 2:1 with lines lw 2 title "block slot 9, farthest pair", \
     "" using 4:1 with lines lw 1 title "block slot 0, farthest pair", \
     "" using 3:1 with lines lw 2 dt 2 title "ping-pong, farthest pair"

set title "The same hand-over by other means (farthest pair)"
set key bottom right
wine = system("test -s wine_round_trip.dat && echo 1")
if (wine eq "1") {
  plot "transports.dat" using 2:1 with lines lw 2 title "shared block", \
       "" using 3:1 with lines lw 2 title "datagram socket pair", \
       "" using 4:1 with lines lw 2 title "pipe pair", \
       "" using 5:1 with lines lw 2 title "eventfd, data in shared memory", \
       "wine_round_trip.dat" using 2:1 with lines lw 2 dt 2 title "block, DLL under Wine", \
       "" using 3:1 with lines lw 2 dt 2 title "window messages under Wine"
} else {
  plot "transports.dat" using 2:1 with lines lw 2 title "shared block", \
       "" using 3:1 with lines lw 2 title "datagram socket pair", \
       "" using 4:1 with lines lw 2 title "pipe pair", \
       "" using 5:1 with lines lw 2 title "eventfd, data in shared memory"
}
unset logscale x
set key top left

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
