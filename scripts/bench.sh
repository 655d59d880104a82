#!/usr/bin/env bash
# Builds QelNfcRM.dll and its benchmark, then runs the benchmark under Wine in the build's own
# prefix (through the tests' harness, which creates the prefix and installs the test driver),
# printing the table and writing the CSV to <build>/bench/bench-results.csv.
# Usage: scripts/bench.sh [--build DIR] [--reps R] [--quick]
# Run it alone: the benchmark uses the prefix's test driver and real radio store, as the
# driver tests of the same build do (ctest runs those one at a time, but not apart from this).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build
args=()
while (($#)); do
  case $1 in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --reps) args+=(--reps "$2"); shift 2 ;;
    --quick) args+=(--quick); shift ;;
    *) echo "usage: scripts/bench.sh [--build DIR] [--reps R] [--quick]" >&2; exit 2 ;;
  esac
done
"$here/scripts/deps.sh"
cmake -S "$here" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-mingw64.cmake" >/dev/null
cmake --build "$build" -j "$(nproc)"
csv=$build/bench/bench-results.csv
win_csv="Z:${csv//\//\\}"
echo "== $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) CPUs;" \
  "$(/usr/lib/wine/wine64 --version 2>/dev/null); $(x86_64-w64-mingw32-g++-posix -dumpfullversion)"
"$build/qel-wine/run-in-prefix.sh" "$build/bench/qel_bench.exe" "${args[@]}" --csv "$win_csv"
echo "== CSV: $csv"
