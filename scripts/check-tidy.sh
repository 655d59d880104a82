#!/usr/bin/env bash
# Runs clang-tidy (the root's .clang-tidy) over the DLL's own sources, with the clang build's
# compile commands, and lists each finding once (a header's findings come from every source
# that includes it), then the count per check. Exits 1 when there is any finding.
# Usage: scripts/check-tidy.sh [clang-build-dir]   (default build-clang; configured when missing)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$here/build-clang}")
tidy=clang-tidy-14
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S "$here" --preset clang -B "$build" >/dev/null
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cd "$here"
find common store driver instance manager server -name '*.cpp' | sort |
  xargs -P "$(nproc)" -I{} sh -c '"$0" -p "$1" --quiet "$2" > "$3/$(echo "$2" | tr / _).txt" 2>&1 || true' \
    "$tidy" "$build" {} "$out"
# One line per finding, paths from the root; notes and code excerpts are left out.
findings=$(cat "$out"/*.txt | grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' |
  sed -e "s#^$here/##" -e 's/,-warnings-as-errors\]$/]/' | sort -t: -k1,1 -k2,2n -k3,3n -u || true)
if [ -z "$findings" ]; then
  echo "clang-tidy: no findings in the DLL's sources"
  exit 0
fi
echo "$findings"
echo "== clang-tidy findings per check:"
echo "$findings" | sed -E 's/.*\[([^]]+)\]$/\1/' | sort | uniq -c | sort -rn
echo "== clang-tidy: $(echo "$findings" | wc -l) findings"
exit 1
