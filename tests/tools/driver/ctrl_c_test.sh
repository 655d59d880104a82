#!/usr/bin/env bash
# `nfcradio driver` stopped by Ctrl+C at a terminal: the rounds stop where they are, the checks
# after them are skipped, and the state the store holds for the radio is still sent back, on the
# last line; exit 1, since the run has not shown that the driver passes.
# Usage: ctrl_c_test.sh RUN_IN_PREFIX NFCRADIO_EXE QELTESTNFC_MODE_EXE
set -u
[ $# -eq 3 ] || { echo "usage: $0 RUN_IN_PREFIX NFCRADIO_EXE QELTESTNFC_MODE_EXE" >&2; exit 2; }
runner=$1 exe=$2 mode=$3
# The harness's settings, and through them the build's product values (QEL_STORE_KEY, ...).
# shellcheck source=/dev/null
. "$(dirname "$runner")/prefix.conf"
# shellcheck source=/dev/null
. "$QEL_PRODUCT_VALUES"
store_key="HKLM\\$QEL_STORE_KEY"
# shellcheck source=../../support/shell_test.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../support/shell_test.sh"
quiet() { "$runner" "$@" </dev/null >/dev/null 2>&1; }
cleanup() {
  quiet "$mode" reset
  quiet reg delete "$store_key" /f
}

quiet reg delete "$store_key" /f
quiet reg add "$store_key\\Radio1" /v Name /d "Front reader" /f || fail "reg add Name"
quiet reg add "$store_key\\Radio1" /v RadioState /t REG_DWORD /d 1 /f || fail "reg add RadioState"
# Each request takes the driver 20 ms: the rounds would go on for more than an hour.
quiet "$mode" reset || fail "reset the test driver"
quiet "$mode" mode pended_success 20 || fail "set the test driver's mode"

# A terminal sends SIGINT to its whole foreground process group: with job control on, the run
# has a process group of its own, as at a terminal.
set -m
"$runner" "$exe" driver --rounds 100000 </dev/null >"$work/out" 2>"$work/err" &
run=$!
set +m
for _ in $(seq 1 600); do
  grep -q "^pass  driver.open: " "$work/out" && break
  kill -0 "$run" 2>/dev/null || break
  sleep 0.1
done
grep -q "^pass  driver.open: " "$work/out" || fail "the run did not reach its rounds"
sleep 1
stop_by_ctrl_c "$run" "the run"
wait "$run"
rc=$?
echo "--- nfcradio driver, stopped by Ctrl+C (exit $rc)"
cat "$work/out" "$work/err"

[ $rc = 1 ] || fail "exit $rc, not 1"
expect() {  # extended regular expression
  grep -Eq -- "$1" "$work/out" || fail "no line matches /$1/"
}
expect '^driver: this switches the NFC radio: 100000 rounds'
expect '^skip  driver\.request: stopped by Ctrl\+C after [0-9]+ requests, each completed with success; from the open to the completion'
for check in cancel bad_input concurrent close; do
  expect "^skip  driver\\.$check: stopped by Ctrl\\+C$"
done
tail -n 1 "$work/out" | grep -Eq '^pass  restore\.state: sent RadioState 1 = off \(software\), the state the store holds for Radio1: completed with success in ' ||
  fail "the last line is not the state sent back: $(tail -n 1 "$work/out")"
grep -q "^nfcradio: stopped by Ctrl+C; the checks after it were skipped" "$work/err" ||
  fail "no word of Ctrl+C on stderr"
((failures)) && exit 1
exit 0
