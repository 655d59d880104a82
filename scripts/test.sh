#!/usr/bin/env bash
# Builds QelNfcRM.dll, its tests, tools and benchmark with both compilers and runs the tests
# under Wine: every test on the mingw-w64 g++ build (build/), the suites that load the DLL on
# the clang + lld build (build-clang/, which also makes the package and the DLL's PDB). Before
# the tests, the clang-format and clang-tidy checks (QEL_STRICT_CHECKS=0 skips them).
# Usage: scripts/test.sh [build-dir]   (the clang build goes to <build-dir>-clang)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$here/build}")
build_clang=$build-clang
# The clang-format and clang-tidy checks run unless QEL_STRICT_CHECKS=0 (for a quick run while
# a change is not formatted yet).
strict=${QEL_STRICT_CHECKS:-1}
"$here/scripts/deps.sh"
jobs=$(nproc)

stamp() { echo "== $(date +%T) $*"; }
configure() {  # dir toolchain
  cmake -S "$here" -B "$1" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/$2" >/dev/null
}

stamp "g++ build: $build"
configure "$build" toolchain-mingw64.cmake
cmake --build "$build" -j "$jobs"
stamp "clang build: $build_clang"
configure "$build_clang" toolchain-mingw64-clang.cmake
cmake --build "$build_clang" -j "$jobs"

if [ "$strict" != 0 ]; then
  stamp "clang-format"
  "$here/scripts/check-format.sh"
  stamp "clang-tidy"
  "$here/scripts/check-tidy.sh" "$build_clang"
else
  stamp "QEL_STRICT_CHECKS=0: clang-tidy and clang-format not run (scripts/check-tidy.sh, scripts/check-format.sh)"
fi

# Not on the clang build: the programs that test the system's static library and the test
# support library by themselves, the test driver's own test, and the conformance kit's runs
# against its faulty test manager; everything else loads the DLL.
# The two builds have prefixes (and test drivers) of their own, and their tests mostly wait on
# Wine, so the two runs go side by side; the clang run's output follows the g++ run's.
not_dll_level='^(core_tests|support_selftest|support_selftest_real|conform_fixture_tests|conform_outputs_agree)$'
failed=()
clang_log=$build_clang/ctest.log
stamp "tests: all on the g++ build; beside them, the suites that load the DLL on the clang build"
(cd "$build_clang" && ctest --output-on-failure -j "$jobs" --timeout 600 \
  -LE "$not_dll_level" -E '^testdriver_selftest$' >"$clang_log" 2>&1) &
clang_run=$!
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600) || failed+=(g++)
wait "$clang_run" || failed+=(clang)
stamp "the clang build's tests ($clang_log)"
cat "$clang_log"
stamp "done"
if ((${#failed[@]})); then
  echo "== tests failed on: ${failed[*]}" >&2
  exit 1
fi
