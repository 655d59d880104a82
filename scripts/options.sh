# Sourced by the scripts that take options (test.sh, demo.sh, bench.sh, package.sh), so that they
# take the build folder the same way, answer --help from their own header comment, and treat a
# wrong command line as a usage error (exit 2); and by the scripts' test, for qel_ctest.
qel_script=scripts/${0##*/}

# The script's header comment, its usage included, without the comment marks.
qel_help() {
  awk 'NR == 1 { next } !/^#/ { exit } { sub(/^# ?/, ""); print }' "$0"
}

qel_usage_error() {
  echo "$qel_script: $* (see $qel_script --help)" >&2
  exit 2
}

# Call as `qel_need_value "$@"` with the option first: a usage error unless a value follows it
# (an option in its place is not a value).
qel_need_value() {
  if [ $# -lt 2 ] || [ -z "$2" ] || [[ $2 == --* ]]; then
    qel_usage_error "$1 needs a value"
  fi
}

# The build folder when no --build-dir is given: $QEL_BUILD_DIR, else build/ at the root.
qel_default_build_dir() {
  local root=$1
  echo "${QEL_BUILD_DIR:-$root/build}"
}

# ctest with a test preset of SOURCE/CMakePresets.json on the build folder DIR: `ctest --preset P
# --test-dir DIR` runs the tests of the preset's own folder whenever that exists, so the presets
# are read from a copy whose folders are DIR.
qel_ctest() {  # SOURCE PRESET DIR ctest-arguments...
  local source=$1 preset=$2 dir=$3 scratch rc=0
  shift 3
  scratch=$(mktemp -d)
  sed -E 's#("binaryDir": *)"[^"]*"#\1"'"$dir"'"#' "$source/CMakePresets.json" >"$scratch/CMakePresets.json"
  (cd "$scratch" && ctest --preset "$preset" "$@") || rc=$?
  rm -rf "$scratch"
  return $rc
}
