#!/usr/bin/env bash
# The build's entry points, from the source tree: the command lines of the scripts (--help, a
# missing option value, an unknown option: usage errors with exit 2, before anything is
# installed or built), a configure without a toolchain (the toolchain message, not CMake's
# search for the host's resource compiler), and the presets (a configure from the "gcc" preset
# into a scratch folder; the tests the "gcc", "clang" and "bench" test presets pick in this
# build).
#
# Usage: scripts_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR BUILD_DIR" >&2; exit 2; }
src=$1 build=$2
# shellcheck source=../support/shell_test.sh
. "$src/tests/support/shell_test.sh"

# Runs a command with its output in $work/out and its status in $rc.
run() {
  "$@" </dev/null >"$work/out" 2>&1
  rc=$?
}
expect() {  # status, extended regular expression, what
  [ "$rc" -eq "$1" ] || fail "$3: exit $rc, expected $1: $(head -c 400 "$work/out")"
  grep -Eq -- "$2" "$work/out" || fail "$3: no line matches /$2/: $(head -c 400 "$work/out")"
}

echo "== the scripts' command lines"
# script | arguments | status | output
cases=(
  "test.sh|--help|0|^Usage: scripts/test\.sh \[--build-dir DIR\]"
  "demo.sh|--help|0|^Usage: scripts/demo\.sh .*\[--build-dir DIR\]"
  "bench.sh|--help|0|^Usage: scripts/bench\.sh \[--build-dir DIR\]"
  "package.sh|--help|0|^Usage: scripts/package\.sh \[--build-dir DIR\]"
  "test.sh|--build-dir|2|^scripts/test\.sh: --build-dir needs a value \(see scripts/test\.sh --help\)$"
  "demo.sh|--build-dir|2|^scripts/demo\.sh: --build-dir needs a value"
  "bench.sh|--build-dir|2|^scripts/bench\.sh: --build-dir needs a value"
  "package.sh|--build-dir|2|^scripts/package\.sh: --build-dir needs a value"
  "demo.sh|--build-dir --no-build|2|--build-dir needs a value"
  "demo.sh|--prefix|2|--prefix needs a value"
  "bench.sh|--reps|2|--reps needs a value"
  "bench.sh|--only|2|--only needs a value"
  "bench.sh|--quick --cpu|2|--cpu needs a value"
  "test.sh|--frobnicate|2|unknown option '--frobnicate'"
  "test.sh|one two|2|one build folder only"
  "demo.sh|--frobnicate|2|unknown argument '--frobnicate'"
  "bench.sh|--frobnicate|2|unknown argument '--frobnicate'"
  "package.sh|--frobnicate|2|unknown argument '--frobnicate'"
)
for c in "${cases[@]}"; do
  IFS='|' read -r script args status pattern <<<"$c"
  read -ra argv <<<"$args"
  run "$src/scripts/$script" "${argv[@]}"
  expect "$status" "$pattern" "scripts/$script $args"
  grep -q "unbound variable" "$work/out" && fail "scripts/$script $args: a shell error"
done

echo "== a configure without a toolchain"
run env -u CMAKE_TOOLCHAIN_FILE cmake -S "$src" -B "$work/no-toolchain"
# CMake wraps the message's lines.
[ "$rc" -eq 1 ] || fail "cmake -S . -B DIR without a toolchain: exit $rc"
tr -s ' \n' ' ' <"$work/out" | grep -q 'cross-built with mingw-w64: configure with a preset (cmake --preset gcc' ||
  fail "cmake -S . -B DIR without a toolchain: not the toolchain message: $(head -c 400 "$work/out")"
grep -q "CMAKE_RC_COMPILER" "$work/out" && fail "the configure looked for the host's compilers first"

echo "== the presets"
run cmake -S "$src" --preset gcc -B "$work/gcc"
expect 0 "Build files have been written to: $work/gcc" "cmake --preset gcc -B DIR"
grep -q 'CMAKE_TOOLCHAIN_FILE:.*=.*/cmake/toolchain-mingw64\.cmake$' "$work/gcc/CMakeCache.txt" ||
  fail "the gcc preset did not configure the g++ toolchain"
cd "$src"  # where cmake and ctest look for the presets
run cmake --build --list-presets
for preset in gcc clang bench; do
  expect 0 "^  \"$preset\"" "cmake --build --list-presets"
done
run cmake --workflow --list-presets
expect 0 '^  "clang"' "cmake --workflow --list-presets"

# How many of this build's tests (this one's, whatever other build trees the source tree holds)
# a test preset picks from a selection: -L LABEL (each test carries its program's name as a
# label) or -R NAME.
. "$src/scripts/options.sh"
picked() {  # preset option pattern
  qel_ctest "$src" "$1" "$build" -N "$2" "$3" 2>&1 | sed -nE 's/^Total Tests: ([0-9]+)$/\1/p'
}
# A test preset asked about another folder than its own looks there (the scratch configure above),
# also while its own folder exists, as the source tree's build/ usually does.
for dir in "$build" "$work/gcc"; do
  [ "$(qel_ctest "$src" gcc "$dir" -N 2>&1 | sed -nE 's/^Test project (.*)$/\1/p')" = "$(cd "$dir" && pwd)" ] ||
    fail "ctest with the gcc preset did not look at $dir"
done
# preset | selection | what it must pick
picks=(
  "gcc|-L ^core_tests$|some"
  "gcc|-R ^testdriver_selftest$|some"
  "gcc|-L ^scripts_test$|some"
  "gcc|-L ^support_harness$|some"
  "bench|-L ^dll_tests$|none"
)
for p in "${picks[@]}"; do
  IFS='|' read -r preset selection want <<<"$p"
  n=$(picked "$preset" ${selection})
  case $want in
    none) [ "$n" = 0 ] || fail "the $preset test preset picks $n tests of $selection" ;;
    some) [ -n "$n" ] && [ "$n" -gt 0 ] || fail "the $preset test preset picks no test of $selection ($n)" ;;
  esac
done
# The clang configure preset's tree has the suites of the DLL as it ships and the package's
# only: a configure of its own, not built, where each test program stands as one test,
# <program>_NOT_BUILT, until it is.
run cmake -S "$src" --preset clang -B "$work/clang"
expect 0 "Build files have been written to: $work/clang" "cmake --preset clang -B DIR"
clang_tests=$(qel_ctest "$src" clang "$work/clang" -N 2>&1 |
  sed -nE 's/^ +Test +#[0-9]+: (.*)$/\1/p' | sed -E 's/_NOT_BUILT$//')
# test | in the clang tree
clang_picks=(
  "dll_tests|yes" "com_runtime_tests|yes" "driver_tests|yes" "events_tests|yes"
  "reliability_driver_tests|yes" "product_tests|yes" "package_tests|yes"
  "Package.InstallGuide|yes"
  "core_tests|no" "support_selftest|no" "support_selftest_real|no" "support_harness|no"
  "testdriver_selftest|no" "scripts_test|no" "product_checks|no" "nfcradio_tests|no"
  "nfcradio_doctor_tests|no" "conform_dll_tests|no" "conform_fixture_tests.1of4|no"
  "nfcradio_driver_tests|no" "nfcradio_demo|no"
)
for p in "${clang_picks[@]}"; do
  IFS='|' read -r name want <<<"$p"
  has=no
  grep -qxF "$name" <<<"$clang_tests" && has=yes
  [ "$has" = "$want" ] || fail "the clang preset's tree has $name: $has, not $want"
done
bench=$(qel_ctest "$src" bench "$build" -N 2>&1 | grep -E '^ +Test +#')
[ "$(echo "$bench" | grep -c 'qel_bench_quick')" -eq 1 ] || fail "the bench test preset: $bench"

if ((failures)); then
  echo "== $failures failed"
  exit 1
fi
echo "== the scripts, the toolchain check and the presets are as they should be"
