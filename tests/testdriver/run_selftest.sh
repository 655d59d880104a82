#!/bin/bash
# Runs the test driver's self-test on fresh Wine prefixes: each run copies a
# clean prefix, installs the driver twice (the second must change nothing),
# checks it and runs testdriver_selftest.
#   run_selftest.sh BUILD_DIR_OF_TESTDRIVER [RUNS]
# Needs nothing but wine64; makes its clean prefix once under $TMPDIR.
set -euo pipefail

bin=${1:?usage: run_selftest.sh BUILD_DIR_OF_TESTDRIVER [RUNS]}
runs=${2:-5}
wine=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver
tmp=${TMPDIR:-/tmp}
base=$tmp/qeltestnfc-base-prefix
export WINEDEBUG=-all

for f in qeltestnfc-install.exe qeltestnfc.sys qeltestnfc.inf testdriver_selftest.exe; do
    [[ -f $bin/$f ]] || { echo "missing $bin/$f" >&2; exit 1; }
done
[[ -x $wine ]] || { echo "missing $wine" >&2; exit 1; }

if [[ ! -f $base/system.reg ]]; then
    rm -rf "$base"
    WINEPREFIX=$base WINEDLLOVERRIDES="mscoree,mshtml=" $wine wineboot --init </dev/null >/dev/null 2>&1
    # Without waiting, services of the first boot race with the install.
    WINEPREFIX=$base $server -w
fi

failed=0
for i in $(seq 1 "$runs"); do
    prefix=$tmp/qeltestnfc-run-$i
    rm -rf "$prefix"
    cp -a "$base" "$prefix"
    export WINEPREFIX=$prefix
    # A persistent server and the services, detached from our output.
    $server -p </dev/null >/dev/null 2>&1
    $wine wineboot </dev/null >/dev/null 2>&1
    ok=1
    start=$(date +%s%N)
    $wine "$bin/qeltestnfc-install.exe" </dev/null || ok=0
    echo "run $i: install took $(( ($(date +%s%N) - start) / 1000000 )) ms"
    $wine "$bin/qeltestnfc-install.exe" </dev/null >/dev/null || ok=0
    devices=$($wine reg query 'HKLM\System\CurrentControlSet\Enum\ROOT\QELTESTNFC' </dev/null 2>/dev/null | tr -d '\r' | grep -c '^HKEY.*QELTESTNFC\\' || true)
    [[ $devices == 1 ]] || { echo "run $i: $devices device instances after a second install" >&2; ok=0; }
    $wine "$bin/qeltestnfc-install.exe" --check </dev/null >/dev/null || ok=0
    timeout 120 $wine "$bin/testdriver_selftest.exe" </dev/null >"$prefix.log" 2>&1 || ok=0
    tail -1 "$prefix.log"
    $server -k || true
    if [[ $ok == 1 ]]; then rm -rf "$prefix" "$prefix.log"; else echo "run $i FAILED, see $prefix.log" >&2; failed=$((failed + 1)); fi
done
echo "$((runs - failed)) passed, $failed failed"
[[ $failed == 0 ]]
