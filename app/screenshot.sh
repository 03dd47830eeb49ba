#!/usr/bin/env bash
# A PNG of the window under Xvfb: idle on its page "Main", or with --during-run in the middle
# of a download of the example package into korvane-devsim's simulated devices.
#   app/screenshot.sh BUILD_DIR FILE [--during-run]
set -euo pipefail

build=$1
file=$2
mode=${3:-}
shot="$build/app/korvane-screenshot"
mkdir -p "$(dirname "$file")"

on_xvfb() { xvfb-run -a -s "-screen 0 1024x768x24" "$@"; }

if [ -z "$mode" ]; then
  on_xvfb "$shot" "$file"
elif [ "$mode" = "--during-run" ]; then
  package="$build/examples/demo.zip"
  work=$(mktemp -d)
  sim_pid=""
  cleanup() {
    if [ -n "$sim_pid" ]; then
      kill -TERM "$sim_pid" 2>/dev/null || true
      wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
  }
  trap cleanup EXIT
  # --line-rate makes the transfer take the time it would on the wire, so the picture
  # catches the bars half-way.
  mkfifo "$work/sim.out"
  "$build/tools/korvane-devsim" --package "$package" --line-rate >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  exec 3<"$work/sim.out"
  port=""
  read -r -t 10 word port <&3 || true
  if [ "${word:-}" != "PORT" ] || [ -z "$port" ]; then
    echo "korvane-devsim did not start:" >&2
    cat "$work/sim.err" >&2
    exit 1
  fi
  on_xvfb "$shot" "$file" --package "$package" --port "$port" --after-ms 2500
else
  echo "usage: $0 BUILD_DIR FILE [--during-run]" >&2
  exit 3
fi
echo "Screenshot written to $file"
