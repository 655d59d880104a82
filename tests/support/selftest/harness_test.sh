#!/usr/bin/env bash
# The test main (gtest_main.cpp) and the CTest tests made from a program's list of cases
# (QelTestCases.cmake), on harness_fixture.cpp: a case that leaves process-wide state behind
# fails with what it left, and the case after it is not blamed; a skipped case fails; a marked
# case runs only alone, a hung one ends its process with its name, a crashed one is reported with
# its name; a mark that matches nothing fails the listing; the tests written for the program.
#
# Usage: harness_test.sh RUN_IN_PREFIX FIXTURE_EXE BAD_MARK_EXE QEL_TEST_CASES_CMAKE WORK_DIR
set -u
run=$1 fixture=$2 bad_mark=$3 cases_script=$4 work=$5
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
mkdir -p "$work"
out=$work/out

# program args... : runs it (at most 120 s), its output in $out, its exit code in $status
go() {
  timeout 120 "$run" "$@" >"$out.raw" 2>&1
  status=$?
  [ "$status" != 124 ] || echo "(ended by timeout after 120 s)" >>"$out.raw"
  tr -d '\r' <"$out.raw" >"$out"  # Wine's console ends lines with CR LF
}
# pattern what: the output must hold a line matching pattern (grep -E)
has() {
  grep -Eq -- "$1" "$out" || { fail "$2: no line matching '$1' in:"; sed 's/^/    | /' "$out"; }
}
hasnt() {
  ! grep -Eq -- "$1" "$out" || fail "$2: a line matches '$1'"
}
# The lines of the failure reported for case $1: from its RUN line to its FAILED/OK line.
case_output() {
  sed -n "/^\[ RUN      \] $1\$/,/^\[ *\(FAILED\|OK\) *\] $1 /p" "$out"
}
# case expected-line: the case failed, and its report names expected-line
left() {
  local block
  block=$(case_output "$1")
  grep -Eq "^\[  FAILED  \] $1 " <<<"$block" || fail "$1 did not fail: $block"
  grep -Fq -- "$2" <<<"$block" || fail "$1: its report lacks '$2': $block"
}
passed() {
  grep -Eq "^\[       OK \] $1 " "$out" || fail "$1 did not pass: $(case_output "$1")"
}

echo "== the list of cases"
go "$fixture" --qel_list
[ "$status" = 0 ] || fail "--qel_list gave $status"
has '^qel-case shared Leaves\.NothingBehind$' "--qel_list"
has '^qel-case own Marked\.Hangs runs out of its time on purpose$' "--qel_list"
has '^qel-case own Rows/MarkedRows\.EachRowAlone/0 a whole suite' "--qel_list"
has '^qel-case own Rows/MarkedRows\.EachRowAlone/1 a whole suite' "--qel_list"
go "$bad_mark" --qel_list
[ "$status" = 1 ] || fail "--qel_list with a mark that matches nothing gave $status"
has 'QEL_OWN_PROCESS\(Marked, NoSuchCase\) matches no case' "--qel_list with a bad mark"

echo "== the shared cases in one process"
go "$fixture" --qel_shared --qel_case_timeout=60 --qel_settle_ms=300
[ "$status" = 1 ] || fail "--qel_shared gave $status"
passed Leaves.NothingBehind
left Leaves.AThreadRunning "+ thread"
passed Leaves.NothingBehindAfterAThread
left Leaves.TheSelfTestDllLoaded "+ module "
left Leaves.AnEnvironmentVariable "+ environment QEL_HARNESS_LEFT=1"
left Leaves.TheCurrentDirectoryChanged "+ current directory C:\\windows"
left Leaves.TheMainThreadInAnApartment "+ COM apartment of the main thread: type"
left LeavesAfter.ARadioInThePrivateStore "+ private radio store key"
left Leaves.AnImportHook "+ import slots patched by iat_hook objects 1"
left Leaves.ALiveSink "+ live recording_sink objects 1"
left Leaves.AChildProcess "+ child process"
left Leaves.AChildProcess "(still so after 300 ms)"
passed Leaves.NothingBehindAtTheEnd
left Skips.Always "a case never passes by skipping"
hasnt 'RUN .*Marked\.' "--qel_shared runs no marked case"
hasnt 'RUN .*MarkedRows' "--qel_shared runs no marked case"

echo "== the marked cases alone"
go "$fixture" --qel_own=Rows/MarkedRows.EachRowAlone/1
[ "$status" = 0 ] || fail "--qel_own of a row gave $status"
has '^\[==========\] 1 test from 1 test suite ran' "--qel_own runs one case"
go "$fixture" --qel_own=Marked.Hangs --qel_case_timeout=2
[ "$status" = 1 ] || fail "a hung case gave $status"
has '^\[ TIMEOUT  \] Marked\.Hangs: still running after 2 s' "a hung case"
go "$fixture" --qel_own=Marked.Crashes
[ "$status" = 255 ] || fail "a crashed case gave $status"
has '^unhandled exception 0xC0000005 in case Marked\.Crashes ' "a crashed case"
go "$fixture" --qel_own=Leaves.NothingBehind
[ "$status" = 1 ] || fail "--qel_own of an unmarked case gave $status"
has 'no such case marked QEL_OWN_PROCESS' "--qel_own of an unmarked case"
go "$fixture" --qel_shared --gtest_filter='NoSuch.*'
[ "$status" = 1 ] || fail "a filter that matches no case gave $status"
has 'no case to run' "a filter that matches no case"
go "$fixture" --qel_bogus
[ "$status" = 2 ] || fail "an unknown option gave $status"

echo "== the CTest tests written for the program"
tests=$work/cases.cmake
cat >"$work/write.cmake" <<'EOF'
include(${CASES_SCRIPT})
qel_write_case_tests(TARGET ${TARGET} EXE ${EXE} EMULATOR ${EMULATOR} OUT ${OUT} PREFIX "${PREFIX}"
  TIMEOUT 30 SHARDS ${SHARDS} LIST_TIMEOUT 60 WORKING_DIR ${WORK} PROPERTIES "LABELS;${TARGET}")
EOF
write() {  # target exe prefix shards
  cmake -DCASES_SCRIPT="$cases_script" -DTARGET="$1" -DEXE="$2" -DPREFIX="$3" -DSHARDS="$4" \
    -DEMULATOR="$run" -DOUT="$tests" -DWORK="$work" -P "$work/write.cmake" ||
    fail "QelTestCases.cmake on $2 failed"
}
write fixture "$fixture" Pre. 3
grep -Eq '^add_test\(\[==\[Pre\.fixture\.1of3\]==\] .* --qel_shared --qel_case_timeout=30\)$' "$tests" ||
  fail "no first share of three: $(cat "$tests")"
grep -Eq 'PROPERTIES .*LABELS.*fixture.*ENVIRONMENT \[==\[GTEST_TOTAL_SHARDS=3;GTEST_SHARD_INDEX=2\]==\]' "$tests" ||
  fail "no third share's environment: $(cat "$tests")"
grep -Eq '^add_test\(\[==\[Pre\.Marked\.Hangs\]==\] .* \[==\[--qel_own=Marked\.Hangs\]==\] --qel_case_timeout=30\)$' "$tests" ||
  fail "no test of its own for Marked.Hangs: $(cat "$tests")"
grep -Eq '^# runs out of its time on purpose$' "$tests" || fail "the reason is not next to its test"
[ "$(grep -c '^add_test' "$tests")" = 8 ] || fail "3 shares and 5 marked cases: $(cat "$tests")"
write bad "$bad_mark" "" 1
grep -Eq '^add_test\(\[==\[bad\.listing\]==\] .* --qel_list\)$' "$tests" ||
  fail "a listing that fails is no failing test: $(cat "$tests")"

if ((failures)); then
  echo "== $failures failed"
  exit 1
fi
echo "== the test main holds each case to what it leaves, and runs marked cases alone"
