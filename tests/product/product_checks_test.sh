#!/usr/bin/env bash
# The product file's checks, as a vendor meets them: each wrong value of a table stops the
# configure (before any compiler is looked at) with a message naming the variable, the file
# and what is expected; a product that changes the sample's values but keeps its class id or
# provider is warned, the sample itself and a product of its own are not; the test tree's
# second product differs from the sample in every value; scripts/new-product.sh writes a file
# with fresh GUIDs and the names given, that passes, and refuses to overwrite one.
#
# Usage: product_checks_test.sh SOURCE_DIR CMAKE
set -uo pipefail
[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR CMAKE" >&2; exit 2; }
src=$1 cmake=$2
# shellcheck source=../support/shell_test.sh
. "$src/tests/support/shell_test.sh"

# The sample's product file with one set() line replaced (or, with an empty line, dropped) and
# optionally one added.
variant() {  # out-file variable replacement-line [extra-line]
  # Through the environment: awk -v would take the backslashes as escapes.
  NAME=$2 LINE=$3 EXTRA=${4:-} awk '
    $0 ~ "^set\\(" ENVIRON["NAME"] " " { if (ENVIRON["LINE"] != "") print ENVIRON["LINE"]; next }
    { print }
    END { if (ENVIRON["EXTRA"] != "") print ENVIRON["EXTRA"] }' "$src/product.cmake" >"$1"
}
values() {  # product-file: its values as NAME=value lines (the check's own output)
  "$cmake" -DQEL_PRODUCT_FILE="$1" -DQEL_PRODUCT_PRINT=ON -P "$src/cmake/QelProduct.cmake" 2>&1
}

# --- a wrong value stops the configure -------------------------------------------------------
# variable | its set() line | a piece of what the message says is expected
cases=(
  'QEL_CLASS_ID|set(QEL_CLASS_ID "{12345678-ABCD-4321-8765-1234567890A}")|a GUID in braces'
  'QEL_CLASS_ID|set(QEL_CLASS_ID "12345678-ABCD-4321-8765-1234567890AB")|a GUID in braces'
  'QEL_TRACE_PROVIDER|set(QEL_TRACE_PROVIDER "{12345678-ABCD-4321-8765-1234567890AG}")|a GUID in braces'
  'QEL_DEVICE_INTERFACE|set(QEL_DEVICE_INTERFACE "")|a GUID in braces'
  'QEL_DRIVER_CONTROL_CODE|set(QEL_DRIVER_CONTROL_CODE "0x123456")|a 32-bit I/O control code'
  'QEL_DRIVER_CONTROL_CODE|set(QEL_DRIVER_CONTROL_CODE "0x123456789")|a 32-bit I/O control code'
  'QEL_DRIVER_CONTROL_CODE|set(QEL_DRIVER_CONTROL_CODE "5309444")|a 32-bit I/O control code'
  'QEL_DRIVER_ENDPOINT|set(QEL_DRIVER_ENDPOINT "Subs\\Windows.Simple")|with its leading backslash'
  'QEL_DRIVER_ENDPOINT|set(QEL_DRIVER_ENDPOINT "\\Subs\\")|none empty'
  'QEL_STORE_KEY|set(QEL_STORE_KEY "")|a registry path below HKEY_LOCAL_MACHINE'
  'QEL_STORE_KEY|set(QEL_STORE_KEY "\\SOFTWARE\\Radios")|without a leading backslash'
  'QEL_STORE_KEY|set(QEL_STORE_KEY "HKEY_LOCAL_MACHINE\\SOFTWARE\\Radios")|names no hive'
  'QEL_STORE_KEY|set(QEL_STORE_KEY "HKLM\\SOFTWARE\\Radios")|names no hive'
  'QEL_DLL_NAME|set(QEL_DLL_NAME "bin/QelRadio")|without a path character'
  'QEL_DLL_NAME|set(QEL_DLL_NAME "Qel Radio")|or a space'
  'QEL_DLL_NAME|set(QEL_DLL_NAME "QelRadio.dll")|without .dll'
  'QEL_COMPANY|set(QEL_COMPANY "")|a text of 1 to 100'
  'QEL_PRODUCT_NAME||is not set'
)
echo "== wrong values stop the configure"
i=0
for c in "${cases[@]}"; do
  IFS='|' read -r name line expected <<<"$c"
  i=$((i + 1))
  file=$work/wrong$i.cmake
  variant "$file" "$name" "$line"
  rm -rf "$work/build"
  out=$("$cmake" -S "$src" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw64.cmake" \
    -DQEL_PRODUCT_FILE="$file" 2>&1)
  rc=$?
  what="$name: ${line:-(not set)}"
  if [ $rc -eq 0 ]; then
    fail "$what: the configure went on"
    continue
  fi
  # One message: the file, then the variable with what it must be.
  flat=$(tr -s ' \n' ' ' <<<"$out")
  [[ $flat == *"$file"* ]] || fail "$what: the message names no file: $out"
  [[ $flat == *"$name is"* ]] || fail "$what: the message names no $name: $out"
  [[ $flat == *"$expected"* ]] || fail "$what: the message does not say \"$expected\": $out"
  [ -e "$work/build/CMakeFiles/CMakeSystem.cmake" ] && fail "$what: the compilers were looked at first"
  echo "ok  $what"
done
variant "$work/typo.cmake" QEL_COMPANY 'set(QEL_COMPANY "Acme")' 'set(QEL_COMPANYNAME "Acme")'
out=$(values "$work/typo.cmake") && fail "a misspelt QEL_COMPANYNAME was taken"
[[ $out == *"QEL_COMPANYNAME is no product value"* ]] || fail "a misspelt name is not named: $out"
out=$("$cmake" -S "$src" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw64.cmake" \
  -DQEL_PRODUCT_FILE="$work/none.cmake" 2>&1) && fail "a missing product file was taken"
[[ $out == *"QEL_PRODUCT_FILE"*"is not a file"* ]] || fail "a missing product file: $out"

# --- the sample's class id or provider in another product -----------------------------------
echo "== warnings"
warned() { grep -q "keeps its $2" <<<"$1"; }
out=$(values "$src/product.cmake") || fail "the sample's product file fails its check: $out"
grep -q 'Warning' <<<"$out" && fail "the sample's own product file is warned: $out"
variant "$work/keeps-class.cmake" QEL_DLL_NAME 'set(QEL_DLL_NAME "OtherRadio")'
out=$(values "$work/keeps-class.cmake") || fail "a product with the sample's class id fails: $out"
warned "$out" QEL_CLASS_ID || fail "a product with the sample's class id is not warned: $out"
warned "$out" QEL_TRACE_PROVIDER || fail "a product with the sample's provider is not warned: $out"
grep -q 'two radio managers with one class id' <<<"$out" || fail "the warning does not say why: $out"

# --- the test tree's second product ------------------------------------------------------------
echo "== the second product"
second=$src/tests/product/second-product.cmake
out=$(values "$second") || fail "the second product fails its check: $out"
grep -q 'Warning' <<<"$out" && fail "the second product is warned: $out"
sample_values=$(values "$src/product.cmake" | grep '^QEL_')
while IFS= read -r pair; do
  grep -qxF -- "$pair" <<<"$sample_values" && fail "the second product keeps the sample's $pair"
done < <(grep '^QEL_' <<<"$out")
[ "$(grep -c '^QEL_' <<<"$out")" -eq 10 ] || fail "the second product has not 10 values: $out"

# --- scripts/new-product.sh ---------------------------------------------------------------------
echo "== scripts/new-product.sh"
new=$src/scripts/new-product.sh
"$new" "$work/acme.cmake" --dll-name AcmeNfc --company "Acme Ltd." --product-name "Acme NFC" \
  --class-name "Acme's NFC radio manager" --control-code 0x0022A008 >"$work/new.out" 2>&1 ||
  fail "new-product.sh failed: $(cat "$work/new.out")"
out=$(values "$work/acme.cmake") || fail "the new product file fails its check: $out"
grep -q 'Warning' <<<"$out" && fail "the new product file is warned: $out"
# The store: a key named after the DLL beside the sample's.
store=$(sed -n 's/^QEL_STORE_KEY=//p' <<<"$sample_values")
for pair in 'QEL_DLL_NAME=AcmeNfc' 'QEL_COMPANY=Acme Ltd.' 'QEL_PRODUCT_NAME=Acme NFC' \
  "QEL_CLASS_NAME=Acme's NFC radio manager" 'QEL_DRIVER_CONTROL_CODE=0x0022A008' \
  "QEL_STORE_KEY=${store%\\*}\\AcmeNfc"; do
  grep -qxF -- "$pair" <<<"$out" || fail "the new product file lacks $pair: $out"
done
guids=$(sed -n 's/^QEL_\(CLASS_ID\|TRACE_PROVIDER\)=//p' <<<"$out")
sample_guids=$(sed -n 's/^QEL_\(CLASS_ID\|TRACE_PROVIDER\)=//p' <<<"$sample_values")
"$new" "$work/acme2.cmake" >/dev/null 2>&1 || fail "new-product.sh without options failed"
guids2=$(values "$work/acme2.cmake" | sed -n 's/^QEL_\(CLASS_ID\|TRACE_PROVIDER\)=//p')
[ "$(printf '%s\n' $guids $guids2 $sample_guids | sort -u | wc -l)" -eq 6 ] ||
  fail "the GUIDs of two new files and the sample's are not six different ones: $guids $guids2"
cp "$work/acme.cmake" "$work/acme.before"
"$new" "$work/acme.cmake" --dll-name Other >"$work/new.out" 2>&1 && fail "new-product.sh overwrote a file"
cmp -s "$work/acme.cmake" "$work/acme.before" || fail "new-product.sh changed an existing file"
grep -q 'not overwritten' "$work/new.out" || fail "the refusal says nothing: $(cat "$work/new.out")"
"$new" "$work/bad.cmake" --dll-name "A B" >"$work/new.out" 2>&1 && fail "new-product.sh took a wrong name"
[ -e "$work/bad.cmake" ] && fail "new-product.sh left a wrong file"
grep -q 'QEL_DLL_NAME is' "$work/new.out" || fail "a wrong name is not named: $(cat "$work/new.out")"
"$new" --bogus >/dev/null 2>&1
[ $? -eq 2 ] || fail "an unknown option is no usage error"

if ((failures)); then
  echo "== $failures failed"
  exit 1
fi
echo "== the product file's checks did what they say"
