# The benchmark's picture, drawn by scripts/bench.sh --plot from the CSV.
# Variables: ratios (label, ratio, min, max, design ratio, min, max per line), per_radio
# (figure, N, system, floor, limit in us per radio), out (the PNG), subtitle (the machine).
set terminal pngcairo size 1400,1150 font "sans,10"
set output out
set multiplot layout 2,1 title "QelNfcRM benchmark\n".subtitle font "sans,12" noenhanced

# Top: each figure's two ratios, the medians of the interleaved pairs with their spread.
set title "system / floor (the DLL's own overhead) and system / limit (what the required design costs)"
set logscale y
set yrange [0.5:50]
set ytics (0.5, 0.8, 1, 1.1, 1.5, 2, 3, 5, 10, 20, 50)
set grid ytics
set ylabel "ratio (log scale)"
set style data histogram
set style histogram errorbars gap 2 lw 1
set style fill solid 0.6 border -1
set boxwidth 0.9
set xtics rotate by -35 scale 0
set key top left
set arrow 1 from graph 0, first 1.1 to graph 1, first 1.1 nohead lc rgb "#c00000" dt 2 lw 1.5
set label 1 "goal 1.10" at graph 1, first 1.1 right offset -1, 0.6 tc rgb "#c00000"
plot ratios using 2:3:4:xtic(1) title "system / floor (min..max)" lc rgb "#2060b0", \
     ''     using 5:6:7 title "system / limit (min..max)" lc rgb "#e08020"
unset arrow 1
unset label 1

# Bottom: the cost per radio against N.
set title "per radio: rescan (one pass / N), create (per instance), system (off then on, per radio)"
set style data linespoints
set logscale xy
set xrange [0.7:5000]
set yrange [*:*]
set ytics auto
set xtics norotate scale 1 (1, 10, 100, 1000, 3000)
set grid xtics ytics
set xlabel "N radios"
set ylabel "us per radio (log scale)"
set key outside right
plot per_radio using (strcol(1) eq "rescan" ? $2 : NaN):3 title "rescan, system" lc rgb "#2060b0" pt 7 lw 2, \
     ''        using (strcol(1) eq "rescan" ? $2 : NaN):4 title "rescan, floor" lc rgb "#2060b0" pt 6 dt 2, \
     ''        using (strcol(1) eq "rescan" ? $2 : NaN):5 title "rescan, limit" lc rgb "#2060b0" pt 1 dt 3, \
     ''        using (strcol(1) eq "create" ? $2 : NaN):3 title "create, system" lc rgb "#e08020" pt 7 lw 2, \
     ''        using (strcol(1) eq "create" ? $2 : NaN):4 title "create, floor" lc rgb "#e08020" pt 6 dt 2, \
     ''        using (strcol(1) eq "create" ? $2 : NaN):5 title "create, limit" lc rgb "#e08020" pt 1 dt 3, \
     ''        using (strcol(1) eq "system" ? $2 : NaN):3 title "system, system" lc rgb "#20a040" pt 7 lw 2, \
     ''        using (strcol(1) eq "system" ? $2 : NaN):4 title "system, floor" lc rgb "#20a040" pt 6 dt 2, \
     ''        using (strcol(1) eq "system" ? $2 : NaN):5 title "system, limit" lc rgb "#20a040" pt 1 dt 3
unset multiplot
