# What the shell tests share, sourced first: a scratch folder, $work, removed at exit after the
# test's own cleanup (a function named cleanup, when the test defines one); fail, which reports
# a failure and lets the test go on, counting them in $failures; and stop_by_ctrl_c.
work=$(mktemp -d)
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
_qel_test_exit() {
  if declare -F cleanup >/dev/null; then cleanup; fi
  rm -rf "$work"
}
trap _qel_test_exit EXIT

# Ctrl+C as a terminal sends it (SIGINT to the process group that PID leads), then up to 30 s
# for PID to end; when it does not, a failure naming WHAT, and the group is ended.
stop_by_ctrl_c() {  # PID WHAT
  kill -INT -- "-$1"
  for _ in $(seq 1 300); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  fail "$2 did not stop within 30 s of Ctrl+C"
  kill -TERM -- "-$1"
  return 0
}
