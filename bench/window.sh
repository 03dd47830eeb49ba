#!/usr/bin/env bash
# The window's download against korvane-cli's: a 64 KiB image at 16 x 1, 64 x 2 and 125 x 30
# bytes per packet, at 115200 and 230400 bit/s, into
# korvane-devsim --line-rate --think-ms 0.5. The window runs under Xvfb, started as a
# shortcut starts it (korvane PACKAGE --port PORT --start --exit). Prints for each:
#   cli, window  the run's time from its record (the report's end "ms"), the best of ROUNDS
#                (default 2), the two programs alternating
#   ratio        the window's best over korvane-cli's
#   CPU          the window's processor time per second of its run, in % of one core: its
#                whole process's time less that of a window that starts and ends at once
#   bench/window.sh BUILD_DIR
set -euo pipefail
[ -n "${DISPLAY:-}" ] || exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
rounds=${ROUNDS:-2}
cli=$build/cli/korvane-cli
window=$build/app/korvane
sim=$build/tools/korvane-devsim

work=$(mktemp -d)
source "$here/../tools/devsim-start.sh"
trap 'devsim_stop; rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config

source "$here/lib/geometry.sh"

# cpu_seconds FILE: user + system seconds from a `time` line "%U %S".
cpu_seconds() { awk '{ printf "%.3f", $1 + $2 }' "$1"; }

# run_once cli|window: one run against a fresh simulator; prints the record's ms and the
# process's CPU seconds.
run_once() {
  rm -rf "$work/run" "$work/data" && mkdir -p "$work/run"
  devsim_start "$sim" "$work/run" --package "$work/bench.ini" --line-rate --think-ms 0.5 || exit 1
  local TIMEFORMAT='%U %S' status=0 report
  if [ "$1" = cli ]; then
    report=$work/run/report.jsonl
    { time "$cli" --quiet --port "$devsim_port" --report "$report" "$work/bench.ini" >/dev/null; } 2>"$work/run/time" || status=$?
  else
    { time "$window" "$work/bench.ini" --port "$devsim_port" --start --exit 2>/dev/null; } 2>"$work/run/time" || status=$?
    report=$(ls "$work"/data/korvane/runs/*.jsonl)
  fi
  devsim_stop
  if [ "$status" -ne 0 ] || [ "$(tail -n 1 "$report" | jq -r .result)" != ok ]; then
    echo "$1 failed (exit code $status)" >&2
    exit 1
  fi
  echo "$(tail -n 1 "$report" | jq -r .ms) $(cpu_seconds "$work/run/time")"
}

# The window's own start and end, without a run: "COM" is refused before any port is opened.
baseline=1000
for ((r = 0; r < 3; r++)); do
  TIMEFORMAT='%U %S'
  { time "$window" "$work/bench.ini" --port COM --start --exit 2>/dev/null; } 2>"$work/time" || true
  baseline=$(awk -v a="$baseline" -v b="$(cpu_seconds "$work/time")" 'BEGIN { print (b < a) ? b : a }')
done
printf "window start and end alone: %.3f s CPU\n" "$baseline"

printf "%-9s %-7s %9s %9s %7s %8s\n" geometry bit/s cli window ratio CPU
for speed in 115200 230400; do
  for geometry in "16 1" "64 2" "125 30"; do
    read -r payload frames <<<"$geometry"
    write_package "$payload" "$frames" "$speed"
    best_cli=""
    best_window=""
    window_cpu=""
    for ((r = 0; r < rounds; r++)); do
      read -r ms _ < <(run_once cli)
      [ -z "$best_cli" ] || [ "$ms" -lt "$best_cli" ] && best_cli=$ms
      read -r ms cpu < <(run_once window)
      if [ -z "$best_window" ] || [ "$ms" -lt "$best_window" ]; then
        best_window=$ms
        window_cpu=$cpu
      fi
    done
    awk -v g="${payload}x${frames}" -v s="$speed" -v c="$best_cli" -v w="$best_window" -v cpu="$window_cpu" -v base="$baseline" \
      'BEGIN { run = cpu - base; if (run < 0) run = 0;
               printf "%-9s %-7s %7.2f s %7.2f s %6.3f %7.2f %%\n", g, s, c / 1000, w / 1000, w / c, 100 * run / (w / 1000) }'
  done
done

# Stop: from the click on Stop (xdotool) to the run's end in its record, during the image
# of the 16 x 1 package at 115200 bit/s; ROUNDS + 3 tries.
write_package 16 1 115200
delays=()
for ((r = 0; r < rounds + 3; r++)); do
  rm -rf "$work/run" "$work/data" && mkdir -p "$work/run"
  devsim_start "$sim" "$work/run" --package "$work/bench.ini" --line-rate --think-ms 0.5 || exit 1
  "$window" "$work/bench.ini" --port "$devsim_port" --start --exit 2>/dev/null &
  pid=$!
  for ((i = 0; i < 100; i++)); do
    grep -qs '"step":"erase"' "$work"/data/korvane/runs/*.jsonl && break
    sleep 0.1
  done
  sleep 0.5
  id=$(xdotool search --name '^Korvane( - .*)?$' | head -n 1)
  xdotool mousemove --window "$id" 272 43
  clicked=$(date +%s%3N)
  xdotool click 1
  wait "$pid" || true
  devsim_stop
  ended=$(tail -n 1 "$work"/data/korvane/runs/*.jsonl | jq -r .time)
  ended_ms=$(( $(date -d "$ended" +%s%3N) ))
  delays+=($((ended_ms - clicked)))
done
printf "Stop to the run's end: %s ms (each try)\n" "${delays[*]}"
