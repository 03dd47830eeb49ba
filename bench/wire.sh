#!/usr/bin/env bash
# korvane-cli against korvane-devsim --line-rate (a device that answers on time, 0.5 ms of
# think time per answer) with a 64 KiB image, at 16 x 1 and 125 x 30 bytes per packet and at
# 115200 and 230400 bit/s. Prints for each:
#   efficiency  the time the exchanges need on the wire (both directions, plus the device's
#               think time) divided by the time they took, first byte out to last byte in;
#               the best of ROUNDS runs (default 3)
#   minimal     the same for korvane-minimal-host, which replays the frames of a recorded
#               korvane-cli run prebuilt, one write per packet and one read per answer; its
#               rounds alternate with korvane-cli's, and ratio is korvane-cli's best
#               efficiency over the minimal host's
#   CPU         korvane-cli's processor time per second of its run, in % of one core
#   calls       system calls per packet (and per write) from the first write to the port to
#               the last read, counted with strace in a run of its own
#   late        how late the simulator's answers were (median and 99th percentile)
# Then the same download behind an adapter that hears its own frames (korvane-devsim --echo)
# against one that does not, at 115200 bit/s: each one's best time of ROUNDS, alternating, and
# the ratio. Then the turnaround on a simulated UART (korvane-turnaround).
#   bench/wire.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
rounds=${ROUNDS:-3}
cli=$build/cli/korvane-cli
sim=$build/tools/korvane-devsim
host=$build/bench/korvane-minimal-host
think_ms=0.5

work=$(mktemp -d)
source "$here/../tools/devsim-start.sh"
trap 'devsim_stop; rm -rf "$work"' EXIT

source "$here/lib/geometry.sh"

# One run against a fresh simulator: korvane-cli ($1 empty), korvane-cli under strace
# ($1 = strace), korvane-cli recording its traffic in $work/traffic.log ($1 = record) or the
# minimal host replaying it ($1 = minimal). Leaves the simulator's log in $work/run/out and
# korvane-cli's times in $work/run/time.
# sim_extra: more options for the simulator (--echo).
sim_extra=()
run_once() {
  rm -rf "$work/run" && mkdir -p "$work/run"
  devsim_start "$sim" "$work/run" --package "$work/bench.ini" --line-rate --think-ms "$think_ms" \
    --out "$work/run/out" ${sim_extra[@]+"${sim_extra[@]}"} || exit 1
  local status=0 program=korvane-cli done="Downloading OK"
  if [ "${1:-}" = strace ]; then
    strace -qq -o "$work/run/trace" "$cli" --quiet --port "$devsim_port" "$work/bench.ini" >"$work/run/cli.out" || status=$?
  elif [ "${1:-}" = record ]; then
    "$cli" --quiet --port "$devsim_port" --log "$work/traffic.log" "$work/bench.ini" >"$work/run/cli.out" || status=$?
  elif [ "${1:-}" = minimal ]; then
    program=korvane-minimal-host done="packets replayed"
    "$host" "$devsim_port" "$work/traffic.log" >"$work/run/cli.out" 2>&1 || status=$?
  else
    local TIMEFORMAT='%R %U %S'
    { time "$cli" --quiet --port "$devsim_port" "$work/bench.ini" >"$work/run/cli.out"; } 2>"$work/run/time" || status=$?
  fi
  devsim_stop
  if [ "$status" -ne 0 ] || ! grep -q "$done" "$work/run/cli.out"; then
    echo "$program failed (exit code $status):" >&2
    cat "$work/run/cli.out" "$work/run/sim.err" >&2
    exit 1
  fi
}

# efficiency and the answers' count from the simulator's log
log_figures() {
  jq -rs --argjson think "$think_ms" '
    (map(select(.dir == "in")) | first) as $first
    | ((map(.wire_ms) | add) + $think * (map(select(.dir == "out")) | length)) as $ideal
    | (last.time_ms - ($first.time_ms - $first.wire_ms)) as $span
    | "\($ideal / $span) \(map(select(.dir == "in")) | length)"' "$work/run/out/log.jsonl"
}

echo "machine: $(nproc) cores, $(. /etc/os-release && echo "$PRETTY_NAME"), load average $(cut -d' ' -f1-3 /proc/loadavg)"
for geometry in "16 1" "125 30"; do
  for speed in 115200 230400; do
    set -- $geometry
    write_package "$1" "$2" "$speed"
    run_once record
    best=0 cpu="" late="" minimal=0
    for ((r = 0; r < rounds; r++)); do
      run_once minimal
      read -r efficiency _ < <(log_figures)
      if awk -v e="$efficiency" -v b="$minimal" 'BEGIN { exit !(e > b) }'; then minimal=$efficiency; fi
      run_once
      read -r efficiency packets < <(log_figures)
      read -r real user sys <"$work/run/time"
      if awk -v e="$efficiency" -v b="$best" 'BEGIN { exit !(e > b) }'; then
        best=$efficiency
        cpu=$(awk -v r="$real" -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", 100 * (u + s) / r }')
        late=$(sed -n 's/.*late by median \([0-9]*\) us, 99th percentile \([0-9]*\) us.*/\1 \/ \2 us/p' "$work/run/sim.err")
      fi
    done
    run_once strace
    read -r _ packets < <(log_figures)
    calls=$(awk '
      /^openat\(.*"\/dev\/pts\// && fd == "" { fd = $NF }
      { line[NR] = $0 }
      fd != "" && index($0, "write(" fd ",") == 1 && first == 0 { first = NR }
      fd != "" && index($0, "read(" fd ",") == 1 { lastRead = NR }
      fd != "" && index($0, "write(" fd ",") == 1 { writes++ }
      END { printf "%d %d", lastRead - first + 1, writes }' "$work/run/trace")
    read -r count writes <<<"$calls"
    awk -v g="$1 x $2" -v s="$speed" -v e="$best" -v m="$minimal" -v c="$cpu" -v n="$count" -v p="$packets" \
        -v w="$writes" -v l="$late" 'BEGIN {
      printf "%-8s at %6d bit/s: efficiency %5.1f %% (minimal host %5.1f %%, ratio %.3f), CPU %4s %% of a core, %5.2f calls a packet (%.2f a write), answers late %s\n",
             g, s, 100 * e, 100 * m, e / m, c, n / p, n / w, l }'
  done
done
for geometry in "16 1" "125 30"; do
  set -- $geometry
  write_package "$1" "$2" 115200
  plain="" echoed=""
  for ((r = 0; r < rounds; r++)); do
    for mode in plain echo; do
      sim_extra=()
      [ "$mode" = echo ] && sim_extra=(--echo)
      run_once
      read -r real _ <"$work/run/time"
      if [ "$mode" = echo ]; then
        if [ -z "$echoed" ] || awk -v t="$real" -v b="$echoed" 'BEGIN { exit !(t < b) }'; then echoed=$real; fi
      elif [ -z "$plain" ] || awk -v t="$real" -v b="$plain" 'BEGIN { exit !(t < b) }'; then
        plain=$real
      fi
    done
  done
  sim_extra=()
  awk -v g="$1 x $2" -v p="$plain" -v e="$echoed" 'BEGIN {
    printf "%-8s at 115200 bit/s behind an echoing adapter: %.2f s, without echo %.2f s, ratio %.3f\n", g, e, p, e / p }'
done
"$build/bench/korvane-turnaround" 2000
