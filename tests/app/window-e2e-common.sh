# What the window's end-to-end scripts share (sourced after their arguments are read): the
# simulator's helpers, a work folder removed at the end with the window and the simulator
# ended by their process ids, the window's settings and run records in that folder, fail
# and wait_for.
source "$(dirname "${BASH_SOURCE[0]}")/../../tools/devsim-start.sh"

work=$(mktemp -d)
window_pid=""
cleanup() {
  [ -n "$window_pid" ] && kill "$window_pid" 2>/dev/null && wait "$window_pid" 2>/dev/null
  devsim_stop
  rm -rf "$work"
}
trap cleanup EXIT
# Settings and run records go to the test's own folders.
export XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
runs=$work/data/korvane/runs
fail() { echo "FAIL: $*"; exit 1; }
# The station window's title is the text given: it tells the counters.
title_is() { [ "$(xdotool search --name '^Korvane station' getwindowname 2>/dev/null | head -n 1)" = "$1" ]; }
# Every line of the run records keeps to the report's schema.
check_records() {
  local tests
  tests=$(dirname "${BASH_SOURCE[0]}")/..
  python3 "$tests/support/check_report.py" "$tests/../docs/report.schema.json" "$runs"/*.jsonl ||
    fail "the run records do not keep to the report's schema"
}

# wait_for SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS.
wait_for() {
  local seconds=$1
  shift
  for ((i = 0; i < seconds * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
