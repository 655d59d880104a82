#!/usr/bin/env bash
# ./nfcradio, the Wine wrapper at the repository's root, as a user at a terminal meets it, in a
# prefix of the test's own (not the demo's, which is the user's, nor the other tests', whose
# server this test stops): Ctrl+C stops a watch the way the watch stops by itself (its "stopped"
# line, exit 0); a command line that Wine would refuse is refused with a message instead of a
# silent exit 1; the store's rights that nfcradio store sets last past a restart of the prefix's
# Wine server, as they would on Windows, and keys whose rights it did not set stay as Wine left
# them; the verdict words are in colour at a terminal only, never with NO_COLOR.
# Usage: tests/tools/cli/wrapper_test.sh BUILD_DIR PREFIX
set -u
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
build=${1:?usage: wrapper_test.sh BUILD_DIR PREFIX}
export QEL_BUILD_DIR=$build
export QEL_WINEPREFIX=${2:?usage: wrapper_test.sh BUILD_DIR PREFIX}
wrapper=$root/nfcradio
runner=$build/qel-wine/run-in-prefix.sh
stopper=$build/qel-wine/stop-prefix.sh
exe=$build/nfcradio.exe
# shellcheck source=../../support/shell_test.sh
. "$root/tests/support/shell_test.sh"
cleanup() { "$stopper"; }

# A store of nfcradio's own, whatever an earlier run left; the prefix is made on first use. Its
# key as nfcradio names it.
"$wrapper" store init >/dev/null || fail "store init"
store_key=$("$wrapper" store show --json | sed -nE 's/^\{"root":"([^"]*)".*/\1/p' | sed 's/\\\\/\\/g')
[[ $store_key == HKLM\\* ]] || { fail "no store key from store show --json: $store_key"; exit 1; }
"$runner" reg delete "$store_key" /f >/dev/null 2>&1
"$wrapper" store init >/dev/null || fail "store init"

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
stop_by_ctrl_c "$watch" "the watch"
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

# --- The store's rights past a restart of the prefix's Wine server. nfcradio sets the rights of
# the root and of the radios it adds; Radio3 comes from another program and has what Wine gives
# a new key, which doctor refuses. The verdict is the same after the restart.
access_lines() {  # the doctor's access lines and its exit code, into $work/access.$1
  "$wrapper" doctor >"$work/doctor.$1" 2>&1
  echo "exit $?" >"$work/access.$1"
  grep -E '^[a-z]+ +access' "$work/doctor.$1" >>"$work/access.$1"
}
"$wrapper" store add Radio1 --name "Front" >/dev/null || fail "store add Radio1"
"$wrapper" store add Radio2 --name "Back" >/dev/null || fail "store add Radio2"
"$runner" reg add "$store_key\\Radio3" /v Name /t REG_SZ /d Desk /f >/dev/null || fail "reg add Radio3"
"$runner" reg add "$store_key\\Radio3" /v RadioState /t REG_DWORD /d 0 /f >/dev/null
access_lines before
grep -Eq '^ok +access: .*1 of 3 radio keys has other rights' "$work/access.before" &&
  grep -Eq '^fail +access\\Radio3: ' "$work/access.before" && grep -Eq '^exit 1$' "$work/access.before" ||
  fail "before the restart, not the verdict expected: $(cat "$work/doctor.before")"
"$stopper"
access_lines after
echo "--- the access lines before and after a restart of the server"
cat "$work/access.before" "$work/access.after"
cmp -s "$work/access.before" "$work/access.after" ||
  fail "the restart changed doctor's verdict on the store's rights: $(cat "$work/doctor.after")"
# The fix, kept too: after the next restart nothing fails.
"$wrapper" store init --fix-access >/dev/null || fail "store init --fix-access"
"$stopper"
access_lines fixed
grep -Eq '^exit 0$' "$work/access.fixed" &&
  grep -Eq '^ok +access: .*all 3 radio keys have the rights they inherit from it' "$work/access.fixed" ||
  fail "after --fix-access and a restart, doctor does not accept the store: $(cat "$work/doctor.fixed")"
# A radio removed goes from what is kept: one added again by another program has Wine's rights.
"$wrapper" store remove Radio2 >/dev/null || fail "store remove Radio2"
"$runner" reg add "$store_key\\Radio2" /v Name /t REG_SZ /d Back /f >/dev/null
"$stopper"
access_lines readded
grep -Eq '^fail +access\\Radio2: ' "$work/access.readded" ||
  fail "a radio key made again by another program got the rights of the one removed: $(cat "$work/doctor.readded")"

# --- Colours: the verdict words at a terminal, not into a file nor with NO_COLOR.
esc=$'\e'
script -qec "$wrapper doctor" /dev/null >"$work/tty.out" 2>&1
grep -Eq "^${esc}\\[32mok${esc}\\[0m    dll: " "$work/tty.out" &&
  grep -Eq "^${esc}\\[31mfail${esc}\\[0m  access" "$work/tty.out" ||
  fail "no colours at a terminal: $(head -c 600 "$work/tty.out" | cat -v)"
NO_COLOR=1 script -qec "$wrapper doctor" /dev/null >"$work/tty.out" 2>&1
grep -q "$esc" "$work/tty.out" && fail "colours at a terminal with NO_COLOR set"
grep -Eq '^ok +dll: ' "$work/tty.out" || fail "no doctor output at a terminal with NO_COLOR: $(head -c 300 "$work/tty.out")"
"$wrapper" doctor >"$work/file.out" 2>&1
grep -q "$esc" "$work/file.out" && fail "colours in a file"

((failures)) && exit 1
echo "wrapper: all checks passed"
