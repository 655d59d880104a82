#!/usr/bin/env bash
# Builds QelNfcRM.dll, its tests, tools and benchmark with both compilers and runs the tests
# under Wine: every test on the mingw-w64 g++ build, the DLL's suites and the package's on the
# clang + lld build (which also makes the package and the DLL's PDB). Before the tests, the
# clang-format and clang-tidy checks (QEL_STRICT_CHECKS=0 skips them). The builds are the
# presets "gcc" and "clang" (CMakePresets.json), in the folders given here.
#
# Usage: scripts/test.sh [--build-dir DIR]     (or: scripts/test.sh DIR)
#   --build-dir DIR  the g++ build (default: build/, or $QEL_BUILD_DIR); the clang build
#                    goes to DIR-clang
# Ends with one line for both builds, such as "g++ 225/225, clang 164/164 passed: 389 passed,
# 0 failed". Exits 0 when every test passed, 1 when something failed, 2 on a usage error.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/options.sh"
build=
while (($#)); do
  case $1 in
    --build-dir) qel_need_value "$@"; build=$2; shift 2 ;;
    -h | --help) qel_help; exit 0 ;;
    -*) qel_usage_error "unknown option '$1'" ;;
    *) [ -z "$build" ] || qel_usage_error "one build folder only"; build=$1; shift ;;
  esac
done
build=$(realpath -m "${build:-$(qel_default_build_dir "$here")}")
build_clang=$build-clang
# The clang-format and clang-tidy checks run unless QEL_STRICT_CHECKS=0 (for a quick run while
# a change is not formatted yet).
strict=${QEL_STRICT_CHECKS:-1}
"$here/scripts/deps.sh"
jobs=$(nproc)
# ctest finds the presets in the source folder.
cd "$here"

stamp() { echo "== $(date +%T) $*"; }

stamp "g++ build: $build"
cmake -S "$here" --preset gcc -B "$build" >/dev/null
cmake --build "$build" -j "$jobs"
stamp "clang build: $build_clang"
cmake -S "$here" --preset clang -B "$build_clang" >/dev/null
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
# runs with the test presets' settings but on the folders given here: with --preset it would
# take the preset's own folder over --test-dir. Twice as many tests as CPUs at a time: they mostly
# wait (on 2 CPUs both runs took 3.6 minutes so, 4.2 to 4.5 with as many as CPUs).
test_jobs=$((2 * jobs))
failed=()
gxx_log=$build/ctest.log
clang_log=$build_clang/ctest.log
run_tests() {  # build-dir
  ctest --test-dir "$1" --output-on-failure --timeout 600 -j "$test_jobs"
}
stamp "tests: all on the g++ build; beside them, the DLL's and the package's on the clang build"
run_tests "$build_clang" >"$clang_log" 2>&1 &
clang_run=$!
run_tests "$build" 2>&1 | tee "$gxx_log" || failed+=(g++)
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
