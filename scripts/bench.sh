#!/usr/bin/env bash
# Builds QelNfcRM.dll and its benchmark, then runs the benchmark under Wine in the build's own
# prefix (through the tests' harness, which creates the prefix and installs the test driver),
# printing the tables and writing the CSV to <build>/bench/bench-results.csv; with --plot, also
# the picture <build>/bench/bench-results.png (gnuplot, installed when missing).
#
# Usage: scripts/bench.sh [--build-dir DIR] [--reps R] [--quick] [--only FIGURE,...]
#                         [--cpu N | --no-pin] [--plot | --plot-only]
#   --build-dir DIR  the g++ build (default: build/, or $QEL_BUILD_DIR), made by the preset "bench"
#   --reps R         repetitions of the short figures (default 200)
#   --quick          a tiny form of every figure
#   --only FIGURE,...  only these figures (switch, event, rescan, create, system)
#   --cpu N          run the prefix's processes and the benchmark on CPU N (default: the least
#                    busy one, measured for a second before the run); --no-pin lets them run
#                    anywhere
#   --plot           also draw the picture; --plot-only draws it from the CSV of an earlier run
#
# Pinned, every call the benchmark, the DLL and the floors make to Wine's server is a switch on
# one CPU; unpinned, a call costs two to five times more whenever the scheduler wakes its
# thread on another CPU than the server's, and which thread that hits changes from run to run,
# so the system and its floor would not meet the same platform.
# Run it alone: the benchmark uses the prefix's test driver and real radio store, as the
# driver tests of the same build do (ctest runs those one at a time, but not apart from this).
# The demo's prefix (scripts/demo.sh) is another one, and stays as it was.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/options.sh"
build=$(qel_default_build_dir "$here")
args=()
cpu=auto
run=1
plot=0
while (($#)); do
  case $1 in
    --build-dir | --build) qel_need_value "$@"; build=$2; shift 2 ;;
    --reps) qel_need_value "$@"; args+=(--reps "$2"); shift 2 ;;
    --quick) args+=(--quick); shift ;;
    --only) qel_need_value "$@"; args+=(--only "$2"); shift 2 ;;
    --cpu) qel_need_value "$@"; cpu=$2; shift 2 ;;
    --no-pin) cpu=none; shift ;;
    --plot) plot=1; shift ;;
    --plot-only) plot=1; run=0; shift ;;
    -h | --help) qel_help; exit 0 ;;
    *) qel_usage_error "unknown argument '$1'" ;;
  esac
done
build=$(realpath -m "$build")
csv=$build/bench/bench-results.csv
png=$build/bench/bench-results.png

# gnuplot from Debian's packages, installed like the build's own packages.
ensure_gnuplot() {
  command -v gnuplot >/dev/null || "$here/scripts/deps.sh" gnuplot-nox
}

draw() {
  [ -f "$csv" ] || { echo "bench.sh: no $csv to plot (run without --plot-only first)" >&2; exit 1; }
  ensure_gnuplot
  local ratios per_radio
  ratios=$(mktemp) per_radio=$(mktemp)
  # The CSV's notes are quoted and may hold commas: only the numeric columns before them are
  # read. Ratios: every figure with a floor; per radio: rescan (per pass / N), create, system.
  awk -F, 'NR > 1 && $11 != "" {
             label = $2 > 0 ? $1 "/" $2 : $1
             print label, $11, $12, $13, $17, $18, $19 }' "$csv" >"$ratios"
  awk -F, 'NR > 1 && ($1 == "rescan" || $1 == "create" || $1 == "system") {
             d = $1 == "rescan" ? $2 : 1
             print $1, $2, $6 / d, $9 / d, $15 / d }' "$csv" >"$per_radio"
  gnuplot -e "ratios='$ratios'; per_radio='$per_radio'; out='$png'; subtitle='$(head -c 200 "$build/bench/bench-machine.txt" 2>/dev/null | tr -d "'")'" \
    "$here/bench/plot.gp"
  rm -f "$ratios" "$per_radio"
  echo "== picture: $png"
}

if ((!run)); then
  draw
  exit 0
fi

"$here/scripts/deps.sh"
((plot)) && ensure_gnuplot
cmake -S "$here" --preset bench -B "$build" >/dev/null
# What the preset "bench" builds (the benchmark brings the DLL and the driver's installer).
cmake --build "$build" -j "$(nproc)" --target qel_bench

# The prefix the harness uses, and every process running in it (the server, the driver hosts).
conf=$build/qel-wine/prefix.conf
prefix=${QEL_WINEPREFIX:-$(. "$conf" && echo "$QEL_DEFAULT_PREFIX")}
prefix_processes() {
  local p
  for p in /proc/[0-9]*; do
    { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$prefix" && echo "${p#/proc/}"
  done
  return 0
}
# The CPU that was idle the longest over one second.
least_busy_cpu() {
  local before after
  before=$(grep -E '^cpu[0-9]+ ' /proc/stat)
  sleep 1
  after=$(grep -E '^cpu[0-9]+ ' /proc/stat)
  paste <(echo "$before") <(echo "$after") |
    awk '{ n = NF / 2; idle = $(n + 5) - $5; sub("cpu", "", $1); print idle, $1 }' |
    sort -rn | head -1 | cut -d' ' -f2
}
pin=()
all_cpus=$(taskset -c -p $$ | sed 's/.*: //')
restore_affinity() {
  local p
  for p in $(prefix_processes); do taskset -a -c -p "$all_cpus" "$p" >/dev/null 2>&1 || true; done
}
if [ "$cpu" != none ]; then
  [ "$cpu" = auto ] && cpu=$(least_busy_cpu)
  pin=(taskset -c "$cpu")
  trap restore_affinity EXIT
  for p in $(prefix_processes); do taskset -a -c -p "$cpu" "$p" >/dev/null 2>&1 || true; done
fi

machine="$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) CPUs,"
machine+=" $(/usr/lib/wine/wine64 --version 2>/dev/null), mingw-w64 g++"
machine+=" $(x86_64-w64-mingw32-g++-posix -dumpfullversion);"
machine+=" $([ "$cpu" = none ] && echo "not pinned" || echo "pinned to CPU $cpu");"
machine+=" load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== $machine"
mkdir -p "$build/bench"
echo "$machine" >"$build/bench/bench-machine.txt"
win_csv="Z:${csv//\//\\}"
"${pin[@]}" "$build/qel-wine/run-in-prefix.sh" "$build/bench/qel_bench.exe" "${args[@]}" \
  --csv "$win_csv"
echo "== load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== CSV: $csv"
if ((plot)); then draw; fi
