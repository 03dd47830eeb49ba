#!/usr/bin/env bash
# A stop during a package's pause: PACKET_DELAY=5000 (each answer is listened for 5 s after
# its packet went), SIGINT as soon as korvane-devsim has taken the first command, so that
# korvane-cli is in that pause; the time from the signal to korvane-cli's exit, for one port,
# two ports in one run and a station of one slot (its first look for a board). Median and
# worst of ROUNDS (default 5) each. Goal: within 100 ms.
#   bench/stop.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: bench/stop.sh BUILD_DIR}
rounds=${ROUNDS:-5}
cli="$build/cli/korvane-cli"
sim="$build/tools/korvane-devsim"
work=$(mktemp -d)
source "$(dirname "$0")/../tools/devsim-start.sh"
trap 'devsim_stop; rm -rf "$work"' EXIT

head -c 300 /dev/zero | tr '\0' '\125' >"$work/fw.bin"
cat >"$work/fw.ini" <<'INI'
BIN_FILE=fw.bin
PROT_VER=0
FAM_ID=1
RX_ADD=16
NUM_DEV=1
START_BAUD=9600
PROG_BAUD=115200
BYTE_x_PAYL=32
PAYL_x_PCK=2
PACKET_DELAY=5000
INI

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# stop_once BUSES [KORVANE-CLI OPTIONS...]: korvane-cli on every bus of a fresh simulator,
# stopped in its first pause; prints the milliseconds from the signal to its exit.
stop_once() {
  local buses=$1 line from code=0
  shift
  rm -f "$work/sim.out"
  devsim_start "$sim" "$work" --package "$work/fw.ini" --buses "$buses" --echo-log || exit 1
  devsim_more_ports "$buses" || exit 1
  local args=()
  for p in "${devsim_ports[@]}"; do args+=(-p "$p"); done
  "$cli" -q "$@" "${args[@]}" "$work/fw.ini" >"$work/cli.out" 2>&1 &
  local pid=$!
  while read -r -u 3 line; do
    case "$line" in *'"accepted"'*) break ;; esac
  done
  from=$(now_ms)
  kill -INT "$pid"
  wait "$pid" || code=$?
  echo $(($(now_ms) - from))
  devsim_stop
  # A stopped run ends with 130; a station stopped between boards with 0.
  if [ "$code" -ne 130 ] && [ "$code" -ne 0 ]; then
    echo "korvane-cli ended with $code:" >&2
    cat "$work/cli.out" >&2
    exit 1
  fi
}

# figures NAME BUSES [OPTIONS...]: the median and the worst of ROUNDS stops.
figures() {
  local name=$1 buses=$2 times=()
  shift 2
  for ((i = 0; i < rounds; i++)); do times+=("$(stop_once "$buses" "$@")"); done
  printf '%s\n' "${times[@]}" | sort -n | awk -v name="$name" '
    { t[NR] = $1 }
    END { printf "%-34s median %5d ms   worst %5d ms\n", name, t[int((NR + 1) / 2)], t[NR] }'
}

echo "SIGINT in a 5000 ms PACKET_DELAY, to korvane-cli's exit ($rounds rounds each; goal 100 ms):"
figures "one port" 1
figures "two ports in one run" 2
figures "a station of one slot (its look)" 1 --station
