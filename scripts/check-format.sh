#!/usr/bin/env bash
# Checks that the DLL's and the tools' sources follow the root's .clang-format: prints, per file,
# how many lines clang-format would change, and exits 1 when any would change.
# Usage: scripts/check-format.sh [--diff | --fix]
#   --diff  also print what would change;  --fix  reformat the files in place instead.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
format=clang-format-14
mode=${1:-}
case $mode in ''|--diff|--fix) ;; *) echo "usage: scripts/check-format.sh [--diff | --fix]" >&2; exit 2 ;; esac
cd "$here"
mapfile -t files < <(find common store driver instance manager server tools \
  \( -name '*.cpp' -o -name '*.h' \) | sort)
if [ "$mode" = --fix ]; then
  "$format" -i --style=file "${files[@]}"
  echo "clang-format: ${#files[@]} files formatted"
  exit 0
fi
total=0
changed=0
for f in "${files[@]}"; do
  diff=$("$format" --style=file "$f" | diff -U0 --label "$f" --label "$f (formatted)" "$f" - || true)
  [ -z "$diff" ] && continue
  n=$(grep -c '^-[^-]' <<<"$diff" || true)
  printf "%4d lines  %s\n" "$n" "$f"
  [ "$mode" = --diff ] && echo "$diff"
  total=$((total + n))
  changed=$((changed + 1))
done
if ((changed)); then
  echo "== clang-format: $total lines in $changed of ${#files[@]} files would change (scripts/check-format.sh --diff shows them, --fix applies them)"
  exit 1
fi
echo "clang-format: the ${#files[@]} files follow .clang-format"
