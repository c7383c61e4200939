# The distribution of round-trip latencies: the service's liveness round trip
# against the raw two-process pipe, as cumulative fractions.
#   gnuplot -e "pipe='...'; service='...'; output='...svg'" bench/latency.gp
set terminal svg size 800,480 dynamic
set output output
set title "Round-trip latency under Wine: service liveness query vs raw named pipe (4 B)"
set xlabel "round trip (µs)"
set ylabel "fraction of round trips at or below"
set logscale x
set key bottom right
set grid
stats pipe using 1 nooutput name "P"
stats service using 1 nooutput name "S"
plot pipe using 1:(1.0/P_records) smooth cumulative with lines lw 2 title "raw pipe", \
     service using 1:(1.0/S_records) smooth cumulative with lines lw 2 title "service (liveness)"
