#!/usr/bin/env bash
# Installs what the builds and the Wine runs need on Debian 12, when it is missing: the mingw-w64
# g++ toolchain and Wine; for the second build, clang 14 with LLVM 14's tools (llvm-ar,
# llvm-objcopy) and LLVM 16's lld (see cmake/toolchain-mingw64-clang.cmake); clang-tidy and
# clang-format for the checks; python3 reads the conformance kit's JUnit XML in a test. With
# package names given, installs those instead, without their recommended packages
# (scripts/bench.sh --plot: gnuplot-nox). apt's and dpkg's output is shown only when the
# installation fails.
set -euo pipefail
packages=(g++-mingw-w64-x86-64-posix wine64 cmake googletest libcli11-dev make python3
          clang-14 llvm-14 lld-16 clang-tidy-14 clang-format-14)
options=()
if (($#)); then
  packages=("$@")
  options=(--no-install-recommends)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  if ! { "${sudo_cmd[@]}" apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${options[@]}" \
      "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "== installing ${missing[*]} failed" >&2
    exit 1
  fi
fi
