# The tail of a latency distribution, per pinning: the service's samples and
# the floor's, as the fraction of samples at or above each value, both axes
# logarithmic, so that p50 and p99 (marked) can be read off.
#   gnuplot -e "raw='DIR'; kind='rtt'; pins='2 4'; plottitle='...'; output='...svg'" bench/latency.gp
# reads DIR/plot-KIND-service-PIN.txt and DIR/plot-KIND-floor-PIN.txt.
set terminal svg size 900,540 dynamic background rgb 'white'
set output output
set title plottitle
set xlabel "latency (µs), logarithmic"
set ylabel "fraction of samples at or above, logarithmic"
set logscale xy
set yrange [*:1.05]
set key top right
set grid
set arrow from graph 0, first 0.5 to graph 1, first 0.5 nohead dashtype 2 lc rgb 'gray40'
set arrow from graph 0, first 0.01 to graph 1, first 0.01 nohead dashtype 2 lc rgb 'gray40'
set label "p50" at graph 0.01, first 0.56 tc rgb 'gray30'
set label "p99" at graph 0.01, first 0.0115 tc rgb 'gray30'
# One colour per pinning: the service solid, its floor dashed.
plot for [i = 1:words(pins)] sprintf("%s/plot-%s-service-%s.txt", raw, kind, word(pins, i)) using 1:2 \
       with lines lw 2 lc i title sprintf("service, %s cores", word(pins, i)), \
     for [i = 1:words(pins)] sprintf("%s/plot-%s-floor-%s.txt", raw, kind, word(pins, i)) using 1:2 \
       with lines lw 2 dashtype 2 lc i title sprintf("floor, %s cores", word(pins, i))
