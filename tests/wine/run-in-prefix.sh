#!/bin/bash
# Runs one Windows program of the build under Wine, in the build tree's prefix, and exits with
# its exit code.
# CMake copies this script next to a generated prefix.conf and makes the copy the
# CROSSCOMPILING_EMULATOR of every test executable (gtest discovery goes through it too).
#
# Before the program starts, under a lock on the prefix:
#  - the prefix is created once (wineboot --init, then wineserver -w so the first boot's
#    services do not race with what follows);
#  - a persistent server and the services run, started with all three standard streams on
#    /dev/null or a file: a service first started by a test would inherit CTest's pipes and
#    CTest would wait for it to close them; a failed start of the services is tried again;
#  - the prefix holds the test driver of the build's product (the interface class, endpoint
#    and control code it answers) as built now: a prefix made for another product or another
#    build of the driver is made anew, since its driver host keeps the driver it loaded and
#    the old device stays registered (installing again leaves the old driver answering);
#  - the prepare steps (test driver installer, COM class registration) have run for the
#    present configuration; a stamp in the prefix records it, so a moved build dir, a rebuilt
#    installer or a rebuilt test driver prepares again, and the prefix restarts after it.
#
# Environment: QEL_WINEPREFIX overrides the prefix; QEL_WINE_TIMEOUT (seconds, default 300)
# limits the wait for the lock; QEL_ON_SERVER_START, a Windows program and its arguments, one a
# line, runs (under the lock, before the program) whenever this script starts a new server for
# the prefix: ./nfcradio has the radio store's rights written back with it, as a Wine server
# keeps them only while it runs.
set -u

harness_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
conf="$harness_dir/prefix.conf"
fail() {
  echo "run-in-prefix: $*" >&2
  exit 125
}
[ -f "$conf" ] || fail "missing $conf (use the copy CMake puts in the build tree)"
# shellcheck source=/dev/null
. "$conf"

WINE64=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
[ -x "$WINE64" ] || fail "$WINE64 not found"
[ -x "$WINESERVER" ] || fail "$WINESERVER not found"
# Every Wine process starts with the address space laid out without randomisation. Debian's
# wine64 comes without its preloader, so nothing keeps the kernel from putting the loader's
# Unix heap (anywhere up to 1 GB above the loader at 0x7d000000) on the page Wine needs for
# the shared user data at 0x7ffe0000: about once in ten thousand starts the process then dies
# at once ("failed to map the shared user data: c0000018", hidden by WINEDEBUG=-all) - a test
# that fails in under 0.1 s with no output, a wineboot that fails, or a CreateProcessW that
# gives ERROR_INTERNAL_ERROR. Without randomisation the heap starts right after the loader. The
# setting is inherited by every process Wine starts from these.
WINE=("$WINE64")
if setarch -R true 2>/dev/null; then
  WINE=(setarch -R "$WINE64")
fi

export WINEPREFIX="${QEL_WINEPREFIX:-$QEL_DEFAULT_PREFIX}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# Seconds the server and services outlive the last program: a safety net for runs that end
# without the cleanup test (ctest -N, interrupted runs).
server_linger=60

# Runs a Wine command detached from our streams and from the lock descriptor.
quiet() {
  "$@" </dev/null >/dev/null 2>&1 9>&-
}

# Windows form of an absolute Unix path (Wine maps Z: to /).
win_path() {
  local p="Z:$1"
  printf '%s' "${p//\//\\}"
}

# What the prepare steps depend on: the configuration (so also the DLL's path) and each step's
# and dependency's time and size.
prepare_stamp() {
  cat "$conf"
  local f
  for f in "${QEL_PREPARE_STEPS[@]}" "${QEL_PREPARE_DEPENDS[@]}"; do
    if [ -e "$f" ]; then
      stat -c '%n %Y %s' "$f"
    else
      echo "$f missing"
    fi
  done
}

# The product and the driver binary the prefix's test driver was installed from.
driver_identity() {
  echo "product ${QEL_PRODUCT_STAMP:-}"
  if [ -n "${QEL_PREFIX_DRIVER:-}" ] && [ -f "$QEL_PREFIX_DRIVER" ]; then
    echo "driver $(sha1sum <"$QEL_PREFIX_DRIVER" | cut -d' ' -f1)"
  fi
}

create_prefix() {
  local started=$SECONDS
  # Only a directory this script began (or an empty one) is wiped and made again.
  if [ -d "$WINEPREFIX" ] && [ -n "$(ls -A "$WINEPREFIX")" ] && [ ! -f "$WINEPREFIX/.qel-creating" ]; then
    fail "$WINEPREFIX exists but was not made by this harness (touch .qel-initialized in it to use it)"
  fi
  quiet "$WINESERVER" -k
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX" || fail "cannot create $WINEPREFIX"
  touch "$WINEPREFIX/.qel-creating"
  quiet timeout 300 "${WINE[@]}" wineboot --init || fail "wineboot --init failed for $WINEPREFIX"
  quiet timeout 120 "$WINESERVER" -w || fail "the first boot of $WINEPREFIX did not settle"
  touch "$WINEPREFIX/.qel-initialized" "$WINEPREFIX/.qel-made"
  rm -f "$WINEPREFIX/.qel-creating"
  echo "run-in-prefix: created $WINEPREFIX in $((SECONDS - started)) s" >&2
}

# Starts the persistent server and, with a new server, the services. wineboot's own code exits
# 0 on this road, so a failed boot is a Wine process that died on the way, as a start could
# before WINE was laid out without randomisation. Should one fail all the same, the server of
# the failed boot is stopped and waited for and the start tried again, at most three times;
# each failure is reported with its exit status and Wine's error lines (in .qel-boot.log; the
# services started by the boot write theirs there too).
start_server() {
  local attempt rc log="$WINEPREFIX/.qel-boot.log"
  for attempt in 1 2 3; do
    # Exit status 0: a new server was started, so the services must be started too;
    # 2: a server already runs for this prefix.
    quiet "$WINESERVER" -p"$server_linger"
    rc=$?
    [ $rc -eq 2 ] && return 0
    [ $rc -eq 0 ] || fail "wineserver -p gave $rc for $WINEPREFIX"
    WINEDEBUG=-all,err+all timeout 120 "${WINE[@]}" wineboot </dev/null >"$log" 2>&1 9>&-
    rc=$?
    if [ $rc -eq 0 ]; then
      new_server=1
      return 0
    fi
    echo "run-in-prefix: wineboot gave $rc for $WINEPREFIX (attempt $attempt of 3)" >&2
    tail -n 20 "$log" | sed 's/^/  wineboot | /' >&2
    quiet "$WINESERVER" -k
    quiet timeout 60 "$WINESERVER" -w
  done
  fail "wineboot failed for $WINEPREFIX"
}

register_com_class() {
  local key="HKLM\\Software\\Classes\\CLSID\\$QEL_COM_CLSID\\InprocServer32"
  [ -f "$QEL_COM_DLL" ] || fail "COM server $QEL_COM_DLL not built"
  quiet timeout 60 "${WINE[@]}" reg add "$key" /ve /t REG_SZ /d "$(win_path "$QEL_COM_DLL")" /f ||
    fail "cannot register $QEL_COM_CLSID"
  quiet timeout 60 "${WINE[@]}" reg add "$key" /v ThreadingModel /t REG_SZ /d Both /f ||
    fail "cannot register $QEL_COM_CLSID"
}

prepare_prefix() {
  local stamp_file="$WINEPREFIX/.qel-prepared"
  local wanted
  wanted=$(prepare_stamp)
  if [ -f "$stamp_file" ] && [ "$(cat "$stamp_file")" == "$wanted" ]; then
    return 0
  fi
  rm -f "$stamp_file"
  local step
  for step in "${QEL_PREPARE_STEPS[@]}"; do
    [ -f "$step" ] || fail "prepare step $step not built"
    # Output to a file, not a pipe: a process the step leaves running must not hold us.
    local log="$WINEPREFIX/.qel-prepare.log"
    timeout 120 "${WINE[@]}" "$step" </dev/null >"$log" 2>&1 9>&- ||
      fail "prepare step $step failed: $(cat "$log")"
  done
  if [ -n "${QEL_COM_DLL:-}" ]; then
    register_com_class
  fi
  driver_identity >"$WINEPREFIX/.qel-product"
  # A driver a step put in place (a rebuilt test driver) loads only when the prefix starts: start
  # it again.
  quiet "$WINESERVER" -k
  quiet timeout 60 "$WINESERVER" -w
  start_server
  printf '%s\n' "$wanted" >"$stamp_file"
}

mkdir -p "$(dirname "$WINEPREFIX")" || fail "cannot create the parent of $WINEPREFIX"
exec 9>"$WINEPREFIX.lock" || fail "cannot open $WINEPREFIX.lock"
flock -w "${QEL_WINE_TIMEOUT:-300}" 9 || fail "timed out waiting for $WINEPREFIX.lock"
# The QEL_ON_SERVER_START program, after a new server's start; its failure is reported, and the
# program runs all the same.
on_server_start() {
  local hook log="$WINEPREFIX/.qel-on-server-start.log"
  mapfile -t hook <<<"$QEL_ON_SERVER_START"
  timeout 60 "${WINE[@]}" "${hook[@]}" </dev/null >"$log" 2>&1 9>&- ||
    echo "run-in-prefix: ${hook[0]##*/} failed at the server's start: $(cat "$log")" >&2
}

new_server=0
# .qel-product: the identity the prefix was prepared with (a prefix without one is prepared
# again as it is). Only a prefix this harness made (.qel-made) is made anew.
if [ -f "$WINEPREFIX/.qel-initialized" ] && [ -f "$WINEPREFIX/.qel-product" ] &&
  [ "$(cat "$WINEPREFIX/.qel-product")" != "$(driver_identity)" ]; then
  [ -f "$WINEPREFIX/.qel-made" ] ||
    fail "$WINEPREFIX holds another product's or build's test driver and was not made by this harness: delete it, or use another prefix"
  echo "run-in-prefix: $WINEPREFIX holds another product's or build's test driver; making it anew" >&2
  touch "$WINEPREFIX/.qel-creating"
  create_prefix
fi
[ -f "$WINEPREFIX/.qel-initialized" ] || create_prefix
start_server
prepare_prefix
if [ "$new_server" = 1 ] && [ -n "${QEL_ON_SERVER_START:-}" ]; then
  on_server_start
fi
exec 9>&-

# The program's output goes to files that tail forwards until the program itself ends: a
# process that Wine starts on the program's behalf (explorer.exe for the desktop, when an
# apartment's window needs one after the last desktop went idle) inherits those files rather
# than CTest's pipes, so CTest does not wait for it.
out=$(mktemp "${TMPDIR:-/tmp}/qel-run.XXXXXX") || fail "mktemp failed"
err=$(mktemp "${TMPDIR:-/tmp}/qel-run.XXXXXX") || fail "mktemp failed"
# Tests read nothing; a tool run by hand (QEL_KEEP_STDIN=1) keeps its input.
if [ -n "${QEL_KEEP_STDIN:-}" ]; then
  "${WINE[@]}" "$@" 0<&0 >"$out" 2>"$err" &  # explicit: a background job gets /dev/null
else
  "${WINE[@]}" "$@" </dev/null >"$out" 2>"$err" &
fi
child=$!
# Ctrl+C reaches the program as Wine's Ctrl+C event (its console control handler runs, as in a
# console window), so a tool such as `nfcradio watch` ends in its own way; a terminal sends it
# to the program too, and a second one does no harm.
trap 'kill -INT "$child" 2>/dev/null' INT
trap 'kill -TERM "$child" 2>/dev/null' TERM HUP
tail -n +1 -s 0.05 --pid="$child" -f "$out" &
tail_out=$!
tail -n +1 -s 0.05 --pid="$child" -f "$err" >&2 &
tail_err=$!
# A trap ends a wait early: wait again until the program has ended, then take its status.
while kill -0 "$child" 2>/dev/null; do wait "$child"; done
wait "$child"
rc=$?
wait "$tail_out" "$tail_err"
rm -f "$out" "$err"
exit $rc
