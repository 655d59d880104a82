# Sourced by the scripts that take options (test.sh, demo.sh, bench.sh, package.sh), so that they
# take the build folder the same way, answer --help from their own header comment, and treat a
# wrong command line as a usage error (exit 2).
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
