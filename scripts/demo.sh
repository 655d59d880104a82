#!/usr/bin/env bash
# The demo: QelNfcRM.dll working end to end under Wine, told as a short tour.
#
# From a fresh Debian 12 machine: installs the packages (scripts/deps.sh), builds into build/,
# prepares its own Wine prefix (test driver standing in for the NFC driver, COM class),
# seeds a radio store with two radios, checks the setup with `nfcradio doctor` and the radio
# manager with `nfcradio conform --quick`, then shows the radio manager listing, switching,
# following the system-wide radio switch and hearing about changes made by another process.
#
# The tour runs in a Wine prefix of its own, DIR/demo-prefix, which the tests and the benchmark
# never touch, and its nfcradio commands go through ./nfcradio, the wrapper at the root, as a
# user's would: what it leaves (three radios, with the rights doctor accepts) is there for
# ./nfcradio afterwards, also after a restart of the prefix's Wine server.
#
# Usage: scripts/demo.sh [--no-build] [--build-dir DIR] [--prefix PREFIX]
#   --no-build       use what is already built in DIR (no packages installed, nothing compiled)
#   --build-dir DIR  the build tree (default: build/, or $QEL_BUILD_DIR), made with the preset "gcc"
#   --prefix PREFIX  the Wine prefix (default: $QEL_WINEPREFIX, or DIR/demo-prefix); the
#                    tests' run of the tour gives the tests' own
# Exits 0 when every step did what the tour says, 1 when one did not, 2 on a usage error.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/options.sh"
build=$(qel_default_build_dir "$root")
prefix=${QEL_WINEPREFIX:-}
do_build=1
while [ $# -gt 0 ]; do
  case $1 in
    --no-build) do_build=0 ;;
    --build-dir) qel_need_value "$@"; build=$2; shift ;;
    --prefix) qel_need_value "$@"; prefix=$2; shift ;;
    -h | --help) qel_help; exit 0 ;;
    *) qel_usage_error "unknown argument '$1'" ;;
  esac
  shift
done
build=$(mkdir -p "$build" && cd "$build" && pwd)
# The harness (run-in-prefix.sh) creates and prepares the prefix on first use.
export QEL_WINEPREFIX=$(realpath -m "${prefix:-$build/demo-prefix}")

runner=$build/qel-wine/run-in-prefix.sh
exe=$build/nfcradio.exe
wrapper=$root/nfcradio
export QEL_BUILD_DIR=$build
driverlog=$build/tools/demo/driverlog.exe
installer=$build/tests/testdriver/qeltestnfc-install.exe
# The build's product values (QEL_DLL_NAME, QEL_STORE_KEY, QEL_DRIVER_CONTROL_CODE, ...), made
# by the configure.
product=$build/generated/qel_product.sh
work=$(mktemp -d)
watch_pid=

die() {
  printf '\ndemo: FAILED: %s\n' "$*" >&2
  exit 1
}

# True while the process runs (a child that has exited but not been waited for is not running).
alive() {
  [ -r "/proc/$1/stat" ] || return 1
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

stop_watch() {
  [ -n "$watch_pid" ] || return 0
  exec 7>&- 2>/dev/null
  local deadline=$((SECONDS + 15))
  while alive "$watch_pid" && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
  if alive "$watch_pid"; then
    kill -KILL "$watch_pid" 2>/dev/null
    wait "$watch_pid" 2>/dev/null
    watch_pid=
    return 1
  fi
  wait "$watch_pid" 2>/dev/null
  watch_pid=
}
trap 'stop_watch; rm -rf "$work"' EXIT

heading() { printf '\n=== %s ===\n' "$*"; }
say() { printf '%s\n' "$@" | fold -s -w 100; }

# Arguments as a reader would type them: quoted when they hold spaces or shell characters.
quoted() {
  local a out= unsafe='[^A-Za-z0-9_./:=@%+,-]'
  for a in "$@"; do
    if [[ $a =~ $unsafe ]]; then
      out+=" \"$a\""
    else
      out+=" $a"
    fi
  done
  printf '%s' "${out# }"
}

# Shows a command as a reader would type it, runs it, and keeps its output in $work/out; it must
# exit with $want (0 unless said otherwise).
want=0
show_run() {
  local shown=$1
  shift
  printf '\n$ %s\n' "$shown"
  "$@" 2>&1 | tee "$work/out"
  local rc=${PIPESTATUS[0]}
  [ "$rc" -eq "$want" ] || die "'$shown' exited with $rc, not $want"
}
nfc() { show_run "$(quoted ./nfcradio "$@")" "$wrapper" "$@"; }
# nfc, for a command that must exit with the status given first.
nfc_exits() {
  want=$1
  shift
  nfc "$@"
  want=0
}
reg_tool() { show_run "$(quoted wine64 reg "$@")" "$runner" reg "$@"; }
drv() { show_run "$(quoted driverlog "$@")" "$runner" "$driverlog" "$@"; }

# Fails unless the last command's output matches the extended regular expression.
expect() {
  grep -Eq -- "$1" "$work/out" || die "expected to see /$1/ in the output above"
}

# The data of a value in the last `store show` output: stored VALUE ID.
stored() {
  awk -v want="$1" -v id="$2" '/^[^ ]/ { key = $1 } key == id && $1 == want { print $3 }' "$work/out"
}
expect_stored() {
  local got
  got=$(stored "$1" "$2")
  [ "$got" == "$3" ] || die "$2's $1 is '$got', expected $3"
}

# The watch's lines not shown yet, indented; waits (with a limit) for one matching a pattern.
watch_shown=0
show_watch() {
  local total
  total=$(wc -l <"$work/watch.log")
  if [ "$total" -gt "$watch_shown" ]; then
    sed -n "$((watch_shown + 1)),${total}p" "$work/watch.log" | sed 's/^/  watch | /'
    watch_shown=$total
  fi
}
wait_watch() {
  local pattern=$1 limit=${2:-15}
  local deadline=$((SECONDS + limit))
  until grep -Eq -- "$pattern" "$work/watch.log"; do
    [ $SECONDS -lt $deadline ] || { show_watch; die "the watch did not print /$pattern/ within $limit s"; }
    alive "$watch_pid" || { show_watch; die "the watch ended early"; }
    sleep 0.1
  done
}

started=$SECONDS
say "The radio manager DLL plugs a computer's NFC radio into Windows' radio management. This tour runs it" \
  "under Wine through nfcradio, a small host that loads the DLL through COM as the platform's" \
  "radio manager service does. A test driver stands in for the NFC driver."

if [ $do_build -eq 1 ]; then
  heading "Installing packages and building (into $build)"
  "$root/scripts/deps.sh" || die "scripts/deps.sh failed"
  cmake -S "$root" --preset gcc -B "$build" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; die "configuring failed"; }
  # Only what the tour runs: the DLL, the host and the keeper of the store's rights that
  # ./nfcradio uses, the driver's installer and the log reader.
  cmake --build "$build" -j "$(nproc)" --target QelNfcRM nfcradio keep_store_rights qeltestnfc-install \
    driverlog >"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log"; die "building failed"; }
  echo "built the DLL, nfcradio.exe, keep-store-rights.exe, qeltestnfc-install.exe and driverlog.exe"
fi
[ -e "$product" ] || die "$product is missing: build first (scripts/demo.sh without --no-build)"
# shellcheck source=/dev/null
. "$product"
store_key="HKLM\\$QEL_STORE_KEY"
for f in "$runner" "$build/qel-wine/prefix.conf" "$exe" "$build/tools/nfcradio/keep-store-rights.exe" \
  "$driverlog" "$installer" "$build/$QEL_DLL_NAME.dll"; do
  [ -e "$f" ] || die "$f is missing: build first (scripts/demo.sh without --no-build)"
done

heading "Preparing the Wine prefix"
say "The demo has a Wine prefix of its own, apart from the tests'. The test harness creates it on" \
  "first use, installs the test driver (a kernel-mode driver that logs what it receives) and" \
  "registers the COM class."
show_run "qeltestnfc-install --check   (the test driver's device interface)" "$runner" "$installer" --check
nfc register
drv --reset

heading "Seeding the radio store"
say "The radio store is a registry key; each subkey is one radio, with its Name and RadioState." \
  "store init gives the key the rights the radio manager needs (Local Service, its service's account," \
  "full access; Users read; nobody else), and each radio key inherits them: doctor's access line checks them."
# A store left by an earlier run goes, after its rights are mended if a test left them closed.
"$wrapper" store init --fix-access >/dev/null 2>&1
"$runner" reg delete "$store_key" /f >/dev/null 2>&1
nfc store init
nfc store add Radio1 --name "Front reader"
nfc store add Radio2 --name "Lecteur arrière" --multicomm
nfc store show

heading "Checking the setup"
say "nfcradio doctor checks each step an installation makes: the DLL, its COM class, a creation" \
  "through COM, every subkey of the store as the radio manager will take it, and the NFC device." \
  "It changes nothing; on a broken step it says what to run."
nfc doctor
expect "^ok +access: "
expect "^nothing failed"

heading "Checking the radio manager"
say "nfcradio conform checks the radio manager only through the platform's interfaces, as the" \
  "platform's service uses it: the COM rules, collections, instances, events, switch rounds," \
  "persistence and robustness. It puts every radio back as it found it; its last line says so."
nfc conform --quick
expect "^summary: [0-9]+ checks: [0-9]+ pass, 0 fail"
expect "^pass  restore.states: the restore succeeded"
drv --clear

heading "1) The radio manager's instances"
say "The DLL made one radio instance per subkey; nfcradio asks the manager for them (GetRadioInstances)."
nfc list
expect "^2 radio instances"

printf '\n$ ./nfcradio watch --seconds 150 --until-eof &   (in the background from here on, its output marked "watch |")\n'
# Without a console (CI, a pipe) Wine cannot hand Ctrl+C to the program, so the demo stops the
# watch by closing its input: fd 7 is the only writer of the FIFO it reads.
mkfifo "$work/watch.in"
exec 7<>"$work/watch.in"
"$wrapper" watch --seconds 150 --until-eof <"$work/watch.in" >"$work/watch.log" 2>&1 7>&- &
watch_pid=$!
wait_watch "watching the radio manager's events" 60
show_watch

heading "2) Switching one radio off"
say "SetRadioState writes the new state into the store and sends it to the NFC driver:" \
  "control code $QEL_DRIVER_CONTROL_CODE with the 4-byte state, 1 = off (software)."
nfc set Radio2 off --timeout 30
expect "S_OK 0x00000000"
drv
expect "code $QEL_DRIVER_CONTROL_CODE +input 01 00 00 00 +\(radio state 1\)"

heading "3) The watch saw the change"
say "The instance watches its own key; the manager passes the change to every advised sink" \
  "(OnInstanceRadioChange), on the DLL's own threads."
wait_watch "OnInstanceRadioChange +Radio2 +off \(software\) 1"
show_watch

heading "4) The system-wide radio switch (airplane mode)"
say "Turning all radios off, each radio first saves its state in PreviousRadioState; turning them" \
  "on again restores it: Radio1 comes back on, Radio2 stays off as it was. Every write to a" \
  "radio's key, PreviousRadioState too, makes its instance report its state, so the watch may" \
  "see a radio more than once."
drv --clear
nfc system off --timeout 30
expect "S_OK 0x00000000"
nfc store show
expect_stored RadioState Radio1 1
expect_stored PreviousRadioState Radio1 0
expect_stored RadioState Radio2 1
expect_stored PreviousRadioState Radio2 1
nfc system on --timeout 30
expect "S_OK 0x00000000"
nfc store show
expect_stored RadioState Radio1 0
expect_stored RadioState Radio2 1
drv
expect "radio state 1"
expect "radio state 0"
wait_watch "OnInstanceRadioChange +Radio1 +on 0"
show_watch

heading "5) Another process changes the store"
say "Wine's reg.exe, a separate process, adds a radio and switches Radio1 off in the registry." \
  "The manager hears of the new subkey (OnInstanceAdd); Radio1's instance hears of its new state."
printf 'Windows Registry Editor Version 5.00\r\n\r\n[%s\\Radio3]\r\n"Name"="Desk reader"\r\n"RadioState"=dword:00000000\r\n' \
  "HKEY_LOCAL_MACHINE${store_key#HKLM}" >"$work/radio3.reg"
reg_file="Z:${work//\//\\}\\radio3.reg"
reg_tool import "$reg_file"
# The import makes the key before its values, and a pass that meets the key in between cannot
# make the radio; like any script that seeds the store, the tour then adds and deletes a spare
# subkey, which brings a pass that sees Radio3 whole.
say "(A subkey that comes and goes after the import makes sure a pass sees Radio3 with its values.)"
reg_tool add "$store_key\\~settle" /f
reg_tool delete "$store_key\\~settle" /f
wait_watch "OnInstanceAdd +Radio3"
reg_tool add "$store_key\\Radio1" /v RadioState /t REG_DWORD /d 1 /f
wait_watch "OnInstanceRadioChange +Radio1 +off \(software\) 1"
show_watch

heading "6) The instances now"
nfc list
expect "^3 radio instances"

heading "Stopping the watch"
say "A script closes the watch's input (--until-eof); at a terminal, Ctrl+C does the same."
stop_watch || die "the watch did not stop when its input ended"
show_watch
grep -q "stopped (end of input)" "$work/watch.log" || die "the watch did not report its stop"

heading "7) The setup, checked again"
say "On Windows a key that another program adds below the store inherits the root's rights. Wine" \
  "gives it its own default rights instead, which would keep the radio manager service out:" \
  "doctor names Radio3 and the fix; store init --fix-access gives it the store's rights, which" \
  "./nfcradio keeps with the prefix, so that they last, as on Windows, past a restart of Wine."
nfc_exits 1 doctor
expect '^fail +access\\Radio3: '
nfc store init --fix-access
expect '^Radio3: rights rewritten: '
nfc doctor
expect "^ok +access: .*all 3 radio keys have the rights they inherit from it"
expect "^nothing failed"

heading "Done in $((SECONDS - started)) s"
say "Every step did what it should. Try it yourself: ./nfcradio --help, ./nfcradio list," \
  "./nfcradio watch (Ctrl+C stops), ./nfcradio set Radio3 off --trace, ./nfcradio doctor."
