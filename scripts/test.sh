#!/usr/bin/env bash
# Builds the radio manager's DLL, its tests, tools and benchmark with both compilers and runs
# the tests under Wine: every test on the mingw-w64 g++ build, the DLL's suites and the
# package's on the clang + lld build (which also makes the package and the DLL's PDB). Before
# the tests, the clang-format and clang-tidy checks (QEL_STRICT_CHECKS=0 skips them). The builds
# are the presets "gcc" and "clang" (CMakePresets.json), in the folders given here.
#
# Usage: scripts/test.sh [--build-dir DIR] [--product FILE]     (or: scripts/test.sh DIR)
#   --build-dir DIR  the g++ build (default: build-tests/); the clang build goes to DIR-clang
#                    (default: build-clang/)
#   --product FILE   the product file of the g++ build (default: the test tree's second product,
#                    tests/product/second-product.cmake, whose every value differs from the
#                    sample's: every test runs on it); the clang build, the one that ships, is
#                    on product.cmake. The demo's build/ is left alone.
# Ends with one line for both builds, "g++ PASSED/TOTAL, clang PASSED/TOTAL passed", and the
# totals, "tests: N passed, N failed". Exits 0 when every test passed, 1 when something failed,
# 2 on a usage error.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/options.sh"
build=
product=
while (($#)); do
  case $1 in
    --build-dir) qel_need_value "$@"; build=$2; shift 2 ;;
    --product) qel_need_value "$@"; product=$(realpath -m "$2"); shift 2 ;;
    -h | --help) qel_help; exit 0 ;;
    -*) qel_usage_error "unknown option '$1'" ;;
    *) [ -z "$build" ] || qel_usage_error "one build folder only"; build=$1; shift ;;
  esac
done
if [ -n "$build" ]; then
  build=$(realpath -m "$build")
  build_clang=$build-clang
else
  build=$here/build-tests
  build_clang=$here/build-clang
fi
product=${product:-$here/tests/product/second-product.cmake}
# The clang-format and clang-tidy checks run unless QEL_STRICT_CHECKS=0 (for a quick run while
# a change is not formatted yet).
strict=${QEL_STRICT_CHECKS:-1}
"$here/scripts/deps.sh"
jobs=$(nproc)
cd "$here"

stamp() { echo "== $(date +%T) $*"; }

cmake -S "$here" --preset gcc -B "$build" -DQEL_PRODUCT_FILE="$product" >/dev/null
stamp "g++ build: $build, the product of $(sed -n 's/^QEL_PRODUCT_FILE:FILEPATH=//p' "$build/CMakeCache.txt")"
cmake --build "$build" -j "$jobs"
cmake -S "$here" --preset clang -B "$build_clang" >/dev/null
stamp "clang build: $build_clang, the product of $(sed -n 's/^QEL_PRODUCT_FILE:FILEPATH=//p' "$build_clang/CMakeCache.txt")"
cmake --build "$build_clang" -j "$jobs"

if [ "$strict" != 0 ]; then
  stamp "clang-format"
  "$here/scripts/check-format.sh"
  stamp "clang-tidy"
  "$here/scripts/check-tidy.sh" "$build_clang"
else
  stamp "QEL_STRICT_CHECKS=0: clang-tidy and clang-format not run (scripts/check-tidy.sh, scripts/check-format.sh)"
fi

# The clang build has only the DLL's suites and the package's (the clang presets say why). The
# two builds have prefixes (and test drivers) of their own, and their tests mostly wait on
# Wine, so the two runs go side by side; the clang run's output follows the g++ run's. ctest
# runs with the test presets' settings on the folders given here (qel_ctest). Twice as many
# tests as CPUs at a time: they mostly wait (on 2 CPUs both runs took 3.6 minutes so, 4.2 to 4.5
# with as many as CPUs).
test_jobs=$((2 * jobs))
failed=()
gxx_log=$build/ctest.log
clang_log=$build_clang/ctest.log
stamp "tests: all on the g++ build; beside them, the DLL's and the package's on the clang build"
qel_ctest "$here" clang "$build_clang" -j "$test_jobs" >"$clang_log" 2>&1 &
clang_run=$!
qel_ctest "$here" gcc "$build" -j "$test_jobs" 2>&1 | tee "$gxx_log" || failed+=(g++)
wait "$clang_run" || failed+=(clang)
stamp "the clang build's tests ($clang_log)"
cat "$clang_log"
stamp "done"

# "passed/total" from ctest's closing line of each build, and the sums of both.
passed_total=0 failed_total=0 summary=
count() {  # build-name log
  local line
  line=$(sed -nE 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+)$/\1 \2/p' "$2" | tail -n 1)
  [ -z "$summary" ] || summary+=", "
  if [ -z "$line" ]; then
    failed_total=$((failed_total + 1))
    summary+="$1 no result"
    return
  fi
  local fails=${line% *} total=${line#* }
  passed_total=$((passed_total + total - fails))
  failed_total=$((failed_total + fails))
  summary+="$1 $((total - fails))/$total"
}
count g++ "$gxx_log"
count clang "$clang_log"
if ((${#failed[@]})); then
  echo "== tests failed on: ${failed[*]}" >&2
fi
echo "$summary passed"
# The closing line in the plain form that CI reads in any language.
echo "tests: $passed_total passed, $failed_total failed"
((${#failed[@]} == 0))
