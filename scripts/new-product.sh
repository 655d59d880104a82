#!/usr/bin/env bash
# Writes a new product file: the values of product.cmake at the root, with a fresh class id
# and a fresh trace provider GUID and the names given here, ready to edit. The driver's values
# (device interface class, endpoint, control code) stay the sample's unless given: set them to
# your driver's. It refuses to overwrite a file, and checks what it wrote as the configure will.
# Then: cmake --preset gcc -B DIR -DQEL_PRODUCT_FILE=FILE (README: "Making it yours").
#
# Usage: scripts/new-product.sh FILE [options]
#   --dll-name NAME        the DLL's file name without .dll (default: the sample's)
#   --class-name TEXT      the description written with the class's registration
#   --company TEXT         the company in the version resources
#   --product-name TEXT    the product in the version resources
#   --store-key KEY        the radio store below HKEY_LOCAL_MACHINE (default: with --dll-name,
#                          a key of that name beside the sample's store; else the sample's)
#   --device-interface GUID, --endpoint PATH, --control-code 0xXXXXXXXX   the driver's values
# Exits 0 when the file was written, 1 when it exists or a value is wrong, 2 on a usage error.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/options.sh"

file=
declare -A given=()
while (($#)); do
  case $1 in
    --dll-name) qel_need_value "$@"; given[QEL_DLL_NAME]=$2; shift 2 ;;
    --class-name) qel_need_value "$@"; given[QEL_CLASS_NAME]=$2; shift 2 ;;
    --company) qel_need_value "$@"; given[QEL_COMPANY]=$2; shift 2 ;;
    --product-name) qel_need_value "$@"; given[QEL_PRODUCT_NAME]=$2; shift 2 ;;
    --store-key) qel_need_value "$@"; given[QEL_STORE_KEY]=$2; shift 2 ;;
    --device-interface) qel_need_value "$@"; given[QEL_DEVICE_INTERFACE]=$2; shift 2 ;;
    --endpoint) qel_need_value "$@"; given[QEL_DRIVER_ENDPOINT]=$2; shift 2 ;;
    --control-code) qel_need_value "$@"; given[QEL_DRIVER_CONTROL_CODE]=$2; shift 2 ;;
    -h | --help) qel_help; exit 0 ;;
    -*) qel_usage_error "unknown option '$1'" ;;
    *) [ -z "$file" ] || qel_usage_error "one product file only"; file=$1; shift ;;
  esac
done
[ -n "$file" ] || qel_usage_error "name the product file to write"
if [ -e "$file" ]; then
  echo "$qel_script: $file exists; it is not overwritten" >&2
  exit 1
fi

sample=$here/product.cmake
check() {  # product-file, printing its values as NAME=value lines
  cmake -DQEL_PRODUCT_FILE="$1" -DQEL_PRODUCT_PRINT=ON -P "$here/cmake/QelProduct.cmake" 2>&1
}
declare -A value=()
while IFS='=' read -r name rest; do
  [[ $name == QEL_* ]] && value[$name]=$rest
done < <(check "$sample")
[ ${#value[@]} -eq 10 ] || { echo "$qel_script: cannot read $sample" >&2; exit 1; }

fresh_guid() {
  local id
  id=$(cat /proc/sys/kernel/random/uuid)
  echo "{${id^^}}"
}
if [ -n "${given[QEL_DLL_NAME]:-}" ] && [ -z "${given[QEL_STORE_KEY]:-}" ]; then
  store=${value[QEL_STORE_KEY]}
  given[QEL_STORE_KEY]=${store%\\*}\\${given[QEL_DLL_NAME]}
fi
for name in "${!given[@]}"; do
  value[$name]=${given[$name]}
done
value[QEL_CLASS_ID]=$(fresh_guid)
value[QEL_TRACE_PROVIDER]=$(fresh_guid)

# product.cmake's lines with the new values: its one-line comments stay with them.
mkdir -p "$(dirname "$file")"
{
  echo "# The product file of ${value[QEL_PRODUCT_NAME]}, written by scripts/new-product.sh from the"
  echo "# sample's product.cmake with a fresh class id and trace provider GUID. Build with"
  echo "# -DQEL_PRODUCT_FILE=<this file> at configure time; the README's \"Making it yours\" says who"
  echo "# chooses each value. In a CMake string a backslash is written \\\\."
  echo
  # product.cmake without its header comment (up to its first blank line).
  awk 'body { print } /^$/ { body = 1 }' "$sample" | while IFS= read -r line; do
    if [[ $line =~ ^set\((QEL_[A-Z_]+)\  ]]; then
      name=${BASH_REMATCH[1]}
      text=${value[$name]//\\/\\\\}
      printf 'set(%s "%s")\n' "$name" "$text"
    else
      printf '%s\n' "$line"
    fi
  done
} >"$file"

if ! out=$(check "$file"); then
  echo "$out" >&2
  rm -f "$file"
  echo "$qel_script: nothing written" >&2
  exit 1
fi
echo "wrote $file:"
sed -n 's/^\(QEL_[A-Z_]*=.*\)$/  \1/p' <<<"$out"
