#!/usr/bin/env bash
# The install guide followed as an administrator holding only the package: the ZIP unpacked on
# the prefix's C: drive, then every ```bat block of the README in it run in order, each
# command through cmd.exe from the folder the guide last went to. Each command must succeed,
# except the doctor runs, which are checked: the last one before the uninstall finds every
# check ok; the one in the uninstall exits 1, with the class not registered and the store gone.
# Before the uninstall, the guide's samples (```text blocks after a "<!-- sample: NAME -->") are
# run and compared with what the tool prints: the healthy installation as it stands, the doctor
# with the three mistakes the guide describes (made, then undone), and conform --quick with its
# numbers left aside.
# Then the guide's other road, the registry files: register-class.reg and radio-store.reg give
# the same healthy setup, regsvr32 registers nothing and regsvr32 /u fails as the guide warns,
# and uninstall.reg removes the class and the store (and, imported again, finds nothing to do).
# Afterwards the class is registered for the build's DLL again and the store is gone, as the
# other tests of the prefix expect.
#
# Usage: install_guide_test.sh RUN_IN_PREFIX PACKAGE_ZIP BUILT_DLL
set -uo pipefail
[ $# -eq 3 ] || { echo "usage: $0 RUN_IN_PREFIX PACKAGE_ZIP BUILT_DLL" >&2; exit 2; }
runner=$1 zip=$2 built_dll=$3
for f in "$runner" "$zip" "$built_dll"; do
  [ -e "$f" ] || { echo "install_guide: $f is missing" >&2; exit 1; }
done
# The harness's settings, and through them the product's values (QEL_CLASS_ID, QEL_DLL_NAME,
# QEL_STORE_KEY, ...) that the build wrote the guide with.
# shellcheck source=/dev/null
. "$(dirname "$runner")/prefix.conf"
# shellcheck source=/dev/null
. "$QEL_PRODUCT_VALUES"
prefix=${QEL_WINEPREFIX:-$QEL_DEFAULT_PREFIX}
[ -d "$prefix/drive_c" ] || { echo "install_guide: no prefix at $prefix" >&2; exit 1; }

class_key="HKLM\\Software\\Classes\\CLSID\\$QEL_CLASS_ID"
store_key="HKLM\\$QEL_STORE_KEY"
dll=$QEL_DLL_NAME.dll
downloads=$prefix/drive_c/qel-guide-downloads
install_dir="$prefix/drive_c/Program Files/$QEL_DLL_NAME"
# shellcheck source=../support/shell_test.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/shell_test.sh"
win_path() {
  local p="Z:$1"
  printf '%s' "${p//\//\\}"
}
quiet_run() { "$runner" "$@" </dev/null >/dev/null 2>&1; }
cleanup() {
  rm -rf "$downloads" "$install_dir" "$prefix/drive_c/$QEL_DLL_NAME-old"
  quiet_run reg delete "$store_key" /f
  quiet_run reg delete "$class_key" /f
  quiet_run reg add "$class_key\\InprocServer32" /ve /t REG_SZ /d "$(win_path "$built_dll")" /f
  quiet_run reg add "$class_key\\InprocServer32" /v ThreadingModel /t REG_SZ /d Both /f
}

# Runs one command line as the administrator types it, from the Windows folder $cwd, through a
# batch file (cmd.exe's quoting stays the guide's own); its output is in $work/out, its exit
# status in $rc.
cwd=
run() {
  printf '%s>%s\n' "$cwd" "$1"
  printf '@echo off\r\ncd /d "%s"\r\nif errorlevel 1 exit /b 99\r\n%s\r\nexit /b %%errorlevel%%\r\n' \
    "$cwd" "$1" >"$work/step.bat"
  "$runner" cmd.exe /c "$(win_path "$work/step.bat")" </dev/null >"$work/out" 2>&1
  rc=$?
  sed 's/^/  | /' "$work/out"
  if [[ $1 =~ ^cd\ /d\ \"?([^\"]*)\"?$ ]] && [ $rc -eq 0 ]; then cwd=${BASH_REMATCH[1]}; fi
}
expect_rc() {  # status what
  [ "$rc" -eq "$1" ] || fail "$2 exited with $rc, expected $1"
}
expect_out() {  # extended regular expression, what
  grep -Eq -- "$1" "$work/out" || fail "$2: no line matches /$1/"
}
# A doctor run of a complete installation: exit 0, and every check ok.
expect_healthy() {
  expect_rc 0 "$1"
  local bad
  bad=$(grep -E '^(warn|fail) ' "$work/out")
  [ -z "$bad" ] || fail "$1: not every check is ok: $bad"
  expect_out "^ok +dll: C:\\\\Program Files\\\\$QEL_DLL_NAME\\\\$QEL_DLL_NAME\\.dll" "$1"
  expect_out '^ok +class: ' "$1"
  expect_out '^ok +creation: ' "$1"
  expect_out '^ok +store: ' "$1"
  expect_out '^ok +store\\NfcRadio0: ' "$1"
  expect_out '^ok +device: ' "$1"
  expect_out '^nothing failed, 0 warnings' "$1"
}
# A doctor run after the uninstall: exit 1, the class and the store gone.
expect_removed() {
  expect_rc 1 "$1"
  expect_out '^fail +class: .*not registered' "$1"
  expect_out '^fail +store: .*does not exist' "$1"
}
absent() {  # registry key, what
  quiet_run reg query "$1" && fail "$2 is still there ($1)"
}

rm -rf "$downloads" "$install_dir"
quiet_run reg delete "$store_key" /f
quiet_run reg delete "$class_key" /f

echo "== the ZIP unpacked into C:\\qel-guide-downloads"
mkdir -p "$downloads"
(cd "$downloads" && cmake -E tar xf "$zip") || { echo "FAILED: cannot unpack $zip"; exit 1; }
package=$(find "$downloads" -mindepth 1 -maxdepth 1 -type d)
[ "$(echo "$package" | wc -l)" -eq 1 ] && [ -f "$package/README.md" ] ||
  { echo "FAILED: the ZIP holds no single folder with README.md"; exit 1; }
cwd="C:\\qel-guide-downloads\\$(basename "$package")"

# The guide's ```bat lines, each after the heading of its section.
awk '/^## / { section = substr($0, 4) }
     /^```bat$/ { in_block = 1; next }
     /^```/ { in_block = 0 }
     in_block && NF { print section "\t" $0 }' "$package/README.md" >"$work/commands"
grep -q $'^Uninstalling\t' "$work/commands" || fail "the guide has no ## Uninstalling with commands"

# The samples: the command of each (the block's "> " line) in $work/sample.N.cmd, the lines it
# shows in $work/sample.N.out, the names in order in $work/samples.
awk -v dir="$work" '
  /^<!-- sample: .* -->$/ { name = $0; sub(/^<!-- sample: /, "", name); sub(/ -->$/, "", name); next }
  name != "" && /^```text$/ { n++; in_block = 1; print name > (dir "/samples"); name = ""; next }
  in_block && /^```$/ { in_block = 0; next }
  in_block && !cmd_done[n]++ { sub(/^> /, ""); print > (dir "/sample." n ".cmd"); next }
  in_block { print > (dir "/sample." n ".out") }
' "$package/README.md"
for wanted in "the installation above" "three mistakes" "conform, numbers aside"; do
  grep -qxF "$wanted" "$work/samples" 2>/dev/null || fail "the guide has no sample \"$wanted\""
done
# Compares the last command's output with sample N: the lines before a "..." line must begin the
# output, those after it end it; without "...", all of them. NORMALIZE: a sed script for both.
compare_sample() {  # N what [NORMALIZE]
  local n=$1 what=$2 normalize=${3:-}
  tr -d '\r' <"$work/out" | sed -E "$normalize" >"$work/actual"
  sed -E "$normalize" "$work/sample.$n.out" >"$work/expected"
  local head tail
  head=$(sed '/^\.\.\.$/,$d' "$work/expected")
  if grep -qx '\.\.\.' "$work/expected"; then
    [ -n "$normalize" ] || fail "the sample \"$what\" leaves lines out (...)"
    tail=$(sed '1,/^\.\.\.$/d' "$work/expected")
    [ "$(head -n "$(line_count "$head")" "$work/actual")" = "$head" ] &&
      [ "$(tail -n "$(line_count "$tail")" "$work/actual")" = "$tail" ] && return 0
  else
    [ "$(cat "$work/actual")" = "$head" ] && return 0
  fi
  fail "the guide's sample \"$what\" is not what the tool prints:"
  diff "$work/expected" "$work/actual" | sed 's/^/  /'
}
line_count() { if [ -z "$1" ]; then echo 0; else grep -c '' <<<"$1"; fi; }
sample_number() { grep -nxF "$1" "$work/samples" | cut -d: -f1; }
run_sample() {  # name [NORMALIZE]
  local n
  n=$(sample_number "$1")
  [ -n "$n" ] || return 0
  run "$(cat "$work/sample.$n.cmd")"
  compare_sample "$n" "$1" "${2:-}"
}
# The three mistakes of the guide's second doctor sample, made on the finished installation: the
# class registered for an older copy (by its date), a radio without its RadioState, a subkey
# without Name. Undone afterwards.
old_dir=$prefix/drive_c/$QEL_DLL_NAME-old
check_samples() {
  echo "== the guide's samples"
  run_sample "the installation above"
  mkdir -p "$old_dir" && cp "$install_dir/$dll" "$old_dir/"
  touch -d '2025-03-14 09:12' "$old_dir/$dll"
  touch -d '2026-12-24 04:37' "$install_dir/$dll"
  local mistakes=(
    "nfcradio register \"C:\\$QEL_DLL_NAME-old\\$dll\""
    'nfcradio store add NfcRadio1 --name "Second reader"'
    "reg delete \"$store_key\\NfcRadio1\" /v RadioState /f"
    'nfcradio store add Spare --name Spare'
    "reg delete \"$store_key\\Spare\" /v Name /f"
  )
  local m
  for m in "${mistakes[@]}"; do
    run "$m"
    expect_rc 0 "$m"
  done
  run_sample "three mistakes"
  for m in 'nfcradio register' 'nfcradio store remove NfcRadio1' 'nfcradio store remove Spare'; do
    run "$m"
    expect_rc 0 "$m"
  done
  rm -rf "$old_dir"
  run_sample "conform, numbers aside" 's/[0-9]+(\.[0-9]+)?/N/g'
}

echo "== the guide's commands"
install_doctor=0 uninstall_doctor=0
samples_checked=0
while IFS=$'\t' read -r section command; do
  if [ "$section" = Uninstalling ] && ((samples_checked == 0)); then
    check_samples
    samples_checked=1
  fi
  run "$command"
  if [ "$command" = "nfcradio doctor" ]; then
    if [ "$section" = Uninstalling ]; then
      uninstall_doctor=1
      expect_removed "nfcradio doctor in \"$section\""
    else
      # Only the last run before the uninstall has the whole installation to check.
      cp "$work/out" "$work/doctor.out"
      echo "$rc" >"$work/doctor.rc"
      install_doctor=1
    fi
  else
    expect_rc 0 "\"$command\" (in \"$section\")"
  fi
done <"$work/commands"
if ((install_doctor)); then
  cp "$work/doctor.out" "$work/out"
  rc=$(cat "$work/doctor.rc")
  expect_healthy "nfcradio doctor after the installation"
else
  fail "the guide runs no nfcradio doctor after the installation"
fi
((uninstall_doctor)) || fail "the guide runs no nfcradio doctor in the uninstall"
[ ! -e "$install_dir" ] || fail "the uninstall left $install_dir"
absent "$class_key" "the class registration"
absent "$store_key" "the radio store"

echo "== the registry files, and regsvr32"
mkdir -p "$install_dir" && cp "$package"/* "$install_dir/"
cwd="C:\\Program Files\\$QEL_DLL_NAME"
run 'reg import register-class.reg'
expect_rc 0 "reg import register-class.reg"
run 'reg import radio-store.reg'
expect_rc 0 "reg import radio-store.reg"
# A .reg file cannot set rights: its keys get what the hive gives new keys, which doctor names,
# and the guide's --fix-access mends.
run 'nfcradio doctor'
expect_out '^fail +access: ' "nfcradio doctor after the registry files, before --fix-access"
run 'nfcradio store init --fix-access'
expect_rc 0 "nfcradio store init --fix-access"
run 'nfcradio doctor'
expect_healthy "nfcradio doctor after the registry files"
run 'reg import uninstall.reg'
expect_rc 0 "reg import uninstall.reg"
run 'nfcradio doctor'
expect_removed "nfcradio doctor after uninstall.reg"
run 'reg import uninstall.reg'
expect_rc 0 "reg import uninstall.reg on a machine without the keys"
run "regsvr32 /s $dll"
expect_rc 0 "regsvr32 $dll"
run 'nfcradio doctor'
expect_out '^fail +class: .*not registered' "nfcradio doctor after regsvr32"
run "regsvr32 /s /u $dll"
[ "$rc" -ne 0 ] || fail "regsvr32 /u $dll succeeded"

if ((failures)); then
  echo "== $failures failed"
  exit 1
fi
echo "== the guide's installation and uninstall did what it says"
