# The benchmark's picture, drawn by scripts/bench.sh --plot from the CSV.
# Variables: ratios (label, ratio, min, max, design ratio, min, max per line), per_radio
# (figure, N, system, floor, limit in us per radio), out (the PNG), subtitle (the machine).
set terminal pngcairo size 1400,1500 font "sans,10"
set output out
set multiplot title "QelNfcRM benchmark\n".subtitle."\n".\
  "points: the median of the interleaved pairs' ratios; whiskers: the lowest and highest pair's ratio (past the frame: its value at the edge)" \
  font "sans,12" noenhanced
set lmargin 12
set rmargin 14

# The figures side by side, one per column, in the CSV's order; labels level and apart.
stats ratios using 0 nooutput
figures = STATS_records
set xrange [-0.6:figures - 0.4]
set xtics scale 0 norotate noenhanced
set grid ytics
set nokey
# "rescan/1000" as "rescan" over "1000", so that neighbouring labels stay apart.
tick(s) = strstrt(s, "/") ? s[1:strstrt(s, "/") - 1]."\n".s[strstrt(s, "/") + 1:] : s
set style line 1 lc rgb "#2060b0" pt 7 ps 1.4 lw 1.5
set style line 2 lc rgb "#e08020" pt 5 ps 1.4 lw 1.5
two_places(x) = sprintf("%.2f", x)
# The number at the frame's edge for a whisker that leaves it, left of the whisker (the median's
# number is right of it).
beyond_top(max, top) = max > top ? sprintf("%.2f", max) : ""
beyond_bottom(min, bottom) = min < bottom ? sprintf("%.2f", min) : ""

# Top: system / floor, on a linear scale around 1.0 where the goal is.
set size 1, 0.33
set origin 0, 0.62
set title "system / floor: the DLL's own overhead (goal: at most 1.10)"
top = 1.3
bottom = 0.7
set yrange [bottom:top]
set ytics 0.05 format "%.2f"
set ylabel "ratio"
set arrow 1 from graph 0, first 1.1 to graph 1, first 1.1 nohead lc rgb "#c00000" dt 2 lw 1.5
set arrow 2 from graph 0, first 1.0 to graph 1, first 1.0 nohead lc rgb "#606060" lw 1
set label 1 "goal 1.10" at graph 1, first 1.1 left offset 1, 0 tc rgb "#c00000"
plot ratios using 0:2:3:4:xtic(tick(strcol(1))) with yerrorbars ls 1, \
     ''     using 0:2:(two_places($2)) with labels left offset 1.2, 0 tc rgb "#2060b0", \
     ''     using 0:(top):(beyond_top($4, top)) with labels right offset -0.5, -0.7 font ",9", \
     ''     using 0:(bottom):(beyond_bottom($3, bottom)) with labels right offset -0.5, 0.7 font ",9"
unset arrow 1
unset arrow 2
unset label 1

# Middle: system / limit, on a log scale (the design costs from 1.4 to 10 times the limit).
set origin 0, 0.315
set size 1, 0.29
set title "system / limit: what the required design costs over the bare least (no goal)"
set logscale y
set yrange [0.3:50]
set ytics (0.3, 0.5, 1, 2, 5, 10, 20, 50) format "%g"
set ylabel "ratio (log scale)"
set arrow 2 from graph 0, first 1.0 to graph 1, first 1.0 nohead lc rgb "#606060" lw 1
plot ratios using 0:5:6:7:xtic(tick(strcol(1))) with yerrorbars ls 2, \
     ''     using 0:5:(two_places($5)) with labels left offset 1.2, 0 tc rgb "#e08020", \
     ''     using 0:(50):(beyond_top($7, 50)) with labels right offset -0.5, -0.7 font ",9"
unset arrow 2
unset logscale y

# Bottom: the cost per radio against N. Colour: the figure; line: the column.
set origin 0, 0
set size 1, 0.28
set title "per radio: rescan (one pass / N), create (per instance), system (off then on, per radio)"
set logscale xy
set xrange [0.7:5000]
# Room above and below the lines, on whatever range the run needs.
set yrange [*:*]
set autoscale yfix
set offsets 0, 0, graph 0.12, graph 0.08
set ytics auto format "%g"
set xtics norotate scale 1 (1, 10, 100, 1000, 3000)
set grid xtics ytics
set xlabel "N radios"
set ylabel "us per radio (log scale)"
set key inside right center Left reverse width 2 box opaque noenhanced
set style data linespoints
c_rescan = "#2060b0"; c_create = "#e08020"; c_switch = "#20a040"
at(name, col) = strcol(1) eq name ? column(col) : NaN
plot per_radio using 2:(at("rescan", 3)) lc rgb c_rescan pt 7 lw 2 notitle, \
     ''        using 2:(at("rescan", 4)) lc rgb c_rescan pt 6 dt 2 notitle, \
     ''        using 2:(at("rescan", 5)) lc rgb c_rescan pt 1 dt 3 notitle, \
     ''        using 2:(at("create", 3)) lc rgb c_create pt 7 lw 2 notitle, \
     ''        using 2:(at("create", 4)) lc rgb c_create pt 6 dt 2 notitle, \
     ''        using 2:(at("create", 5)) lc rgb c_create pt 1 dt 3 notitle, \
     ''        using 2:(at("system", 3)) lc rgb c_switch pt 7 lw 2 notitle, \
     ''        using 2:(at("system", 4)) lc rgb c_switch pt 6 dt 2 notitle, \
     ''        using 2:(at("system", 5)) lc rgb c_switch pt 1 dt 3 notitle, \
     NaN with lines lc rgb c_rescan lw 6 title "rescan/N", \
     NaN with lines lc rgb c_create lw 6 title "create/N", \
     NaN with lines lc rgb c_switch lw 6 title "system/N: the system switch", \
     NaN with linespoints lc rgb "black" pt 7 lw 2 title "the DLL", \
     NaN with linespoints lc rgb "black" pt 6 dt 2 title "floor", \
     NaN with linespoints lc rgb "black" pt 1 dt 3 title "limit"
unset multiplot
