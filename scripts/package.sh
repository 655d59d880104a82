#!/usr/bin/env bash
# Makes the package a Windows machine needs, package/QelNfcRM-<version>-win64.zip in the clang +
# lld build (the preset "clang", the build that ships): QelNfcRM.dll, its PDB, nfcradio.exe and
# the files of install/ with their README. Installs the packages it needs first
# (scripts/deps.sh), then prints the ZIP's path. The package's tests run with the others
# (scripts/test.sh), or alone: ctest --preset clang -L '^(package_tests|install_guide)$' (the
# install guide's test, Package.InstallGuide, among them).
#
# Usage: scripts/package.sh [--build-dir DIR]
#   --build-dir DIR  the clang build (default: build-clang/, or $QEL_BUILD_DIR-clang as
#                    scripts/test.sh names it)
# Exits 0 with the package made, 1 when building failed, 2 on a usage error.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/options.sh"
build=$(qel_default_build_dir "$here")-clang
while (($#)); do
  case $1 in
    --build-dir) qel_need_value "$@"; build=$2; shift 2 ;;
    -h | --help) qel_help; exit 0 ;;
    *) qel_usage_error "unknown argument '$1'" ;;
  esac
done
build=$(realpath -m "$build")
"$here/scripts/deps.sh"
cmake -S "$here" --preset clang -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target qel_package
zip=$(ls -t "$build"/package/*.zip | head -n 1)
echo "== package: $zip"
