#!/usr/bin/env bash
# ./nfcradio, the Wine wrapper at the repository's root, as a user at a terminal meets it:
# Ctrl+C stops a watch the way the watch stops by itself (its "stopped" line, exit 0), and a
# command line that Wine would refuse is refused with a message instead of a silent exit 1.
# Usage: tests/tools/cli/wrapper_test.sh BUILD_DIR
set -u
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
build=${1:?usage: wrapper_test.sh BUILD_DIR}
export QEL_BUILD_DIR=$build
wrapper=$root/nfcradio
runner=$build/qel-wine/run-in-prefix.sh
exe=$build/nfcradio.exe
work=$(mktemp -d)
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}
# The build's product values (QEL_STORE_KEY, ...).
# shellcheck source=/dev/null
. "$build/generated/qel_product.sh"
store_key="HKLM\\$QEL_STORE_KEY"

# A watch needs the radio store; what was there before is left as it was.
had_store=1
"$wrapper" store show >/dev/null 2>&1 || had_store=0
if [ $had_store = 0 ]; then
  "$wrapper" store init >/dev/null || fail "store init"
fi
cleanup() {
  [ $had_store = 0 ] && "$runner" reg delete "$store_key" /f >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# --- Ctrl+C: a terminal sends SIGINT to its whole foreground process group. With job control
# on, the watch runs in a process group of its own, as it would at a terminal, and SIGINT is
# not ignored in it as it would be in a background job of a script.
set -m
"$wrapper" watch </dev/null >"$work/watch.out" 2>"$work/watch.err" &
watch=$!
set +m
for _ in $(seq 1 600); do
  grep -q "watching the radio manager's events" "$work/watch.out" && break
  kill -0 "$watch" 2>/dev/null || break
  sleep 0.1
done
grep -q "watching the radio manager's events" "$work/watch.out" || fail "the watch did not start"
kill -INT -- "-$watch"
for _ in $(seq 1 300); do
  kill -0 "$watch" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$watch" 2>/dev/null; then
  fail "the watch did not stop within 30 s of Ctrl+C"
  kill -TERM -- "-$watch"
fi
wait "$watch"
rc=$?
[ $rc = 0 ] || fail "the watch stopped by Ctrl+C exited $rc, not 0"
grep -q "  stopped (Ctrl+C) after 0 events$" "$work/watch.out" ||
  fail "no \"stopped (Ctrl+C)\" line after Ctrl+C"
echo "--- watch, stopped by Ctrl+C (exit $rc)"
cat "$work/watch.out" "$work/watch.err"

# --- The longest command line Wine starts: the program's path in quotes and the arguments,
# each after a space. One character more, and Wine itself fails without a word.
fixed=" store set Radio1 Name --string "
path="Z:$exe"
longest=$((32766 - ${#path} - 2 - ${#fixed}))
text() { head -c "$1" /dev/zero | tr '\0' a; }

"$wrapper" store set Radio1 Name --string "$(text "$longest")" >"$work/out" 2>"$work/err"
rc=$?
# It starts: nfcradio itself refuses a Name of that length (a usage error).
[ $rc = 2 ] && grep -q "a Name has at most 127 characters" "$work/err" ||
  fail "the longest command line did not reach nfcradio (exit $rc): $(head -c 300 "$work/err")"

"$runner" "$exe" store set Radio1 Name --string "$(text $((longest + 1)))" >"$work/out" 2>"$work/err"
rc=$?
[ $rc = 1 ] && [ ! -s "$work/out" ] && [ ! -s "$work/err" ] ||
  fail "Wine started a command line one longer than the limit, or said why not (exit $rc)"

for extra in 1 10000; do
  "$wrapper" store set Radio1 Name --string "$(text $((longest + extra)))" >"$work/out" 2>"$work/err"
  rc=$?
  echo "--- a command line $extra longer than Wine starts (exit $rc)"
  cat "$work/err"
  [ $rc = 2 ] || fail "a too long command line exited $rc, not 2"
  grep -q "^nfcradio: the command line is $((32766 + extra)) characters long, and Wine starts no program whose command line is longer than 32766: shorten the arguments$" "$work/err" ||
    fail "no message for a command line $extra too long"
  [ ! -s "$work/out" ] || fail "output on stdout for a command line too long"
done
# An argument with a space in it is quoted (2 more), a quote in it gets a backslash (1 more),
# and the backslashes before a quote are doubled.
shapes=(' ' '"' '\"')
extras=(2 1 2)
for i in 0 1 2; do
  shape=${shapes[i]}
  extra=${extras[i]}
  for over in 0 1; do
    arg="$(text $((longest - ${#shape} - extra + over)))$shape"
    "$wrapper" store set Radio1 Name --string "$arg" >"$work/out" 2>"$work/err"
    rc=$?
    if [ $over = 0 ]; then
      [ $rc = 2 ] && grep -q "a Name has at most 127 characters" "$work/err" ||
        fail "the longest command line with [$shape] did not reach nfcradio (exit $rc): $(head -c 300 "$work/err")"
    else
      grep -q "^nfcradio: the command line is 32767 characters long" "$work/err" ||
        fail "no message for a command line with [$shape] 1 too long (exit $rc): $(head -c 300 "$work/err")"
    fi
  done
done
# Characters outside ASCII count as Wine counts them, in UTF-16 units, not bytes: 2 bytes of
# UTF-8 each, one unit each.
"$wrapper" store set Radio1 Name --string "$(text $((longest - 100)))$(printf 'é%.0s' $(seq 1 100))" \
  >"$work/out" 2>"$work/err"
rc=$?
[ $rc = 2 ] && grep -q "a Name has at most 127 characters" "$work/err" ||
  fail "a command line within the limit in UTF-16 units was refused (exit $rc): $(head -c 300 "$work/err")"

[ $failed = 0 ] && echo "wrapper: all checks passed"
exit $failed
