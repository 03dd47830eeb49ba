#!/usr/bin/env bash
# korvane-cli --station against korvane-devsim playing fixtures whose boards come and go by
# themselves (--boards), 3 devices a board (found at 9600, programmed at 115200 bit/s) with
# --line-rate:
#   - what a slot costs while it waits: korvane-cli's CPU over 10 s with 1 and 8 empty
#     fixtures, in per cent of one core a slot;
#   - how soon a board is noticed (its putting in to the answer of the first look) and its
#     removal (its taking out to the first look for the next board), and the station's own
#     time a board (from the answer of the look to the first command of the run, and from
#     the run's last answer to the first look for its removal), from the simulator's log;
#   - the time a board of 1 slot and of 8 slots side by side, from the report.
#   bench/station.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cli="$build/cli/korvane-cli"
sim="$build/tools/korvane-devsim"
image="$build/examples/demo.bin"
work=$(mktemp -d)
source tools/devsim-start.sh
cli_pid=""
trap '[ -n "$cli_pid" ] && kill "$cli_pid" 2>/dev/null; devsim_stop; rm -rf "$work"' EXIT

[ -x "$cli" ] && [ -x "$sim" ] && [ -f "$image" ] || { echo "build first: ./run.sh build" >&2; exit 1; }
command -v jq >/dev/null || { echo "jq is missing (Debian package jq)" >&2; exit 1; }

pkg=$work/pkg/fw.ini
mkdir -p "$work/pkg"
cp "$image" "$work/pkg/fw.bin"
cat >"$pkg" <<'INI'
[Package]
BIN_FILE=fw.bin
FILE_TYP=1
[Link]
PROT_VER=0
FAM_ID=1
START_BAUD=9600
PROG_BAUD=115200
BYTE_x_PAYL=64
PAYL_x_PCK=2
[Devices]
RX_ADD=0x10
NUM_DEV=3
ADD_INCR=1
INI

calc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; }
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$1/stat"; }

# up NAME BUSES [SIM_ARGS...]: a simulator of BUSES buses; their ports in ports.
up() {
  local name=$1 buses=$2
  shift 2
  mkdir -p "$work/$name"
  devsim_start "$sim" "$work/$name" --package "$pkg" --out "$work/$name/out" --buses "$buses" "$@"
  devsim_more_ports "$buses"
  ports=("${devsim_ports[@]}")
}
port_args() { for p in "${ports[@]}"; do printf -- '-p\n%s\n' "$p"; done; }

# Waiting: N empty fixtures for 10 s (after a second to settle).
waiting() {
  local n=$1 args
  up "wait$n" "$n" --fixture
  mapfile -t args < <(port_args)
  "$cli" --station "${args[@]}" "$pkg" >"$work/wait$n/cli.out" 2>&1 &
  cli_pid=$!
  sleep 1
  local before after
  before=$(cpu_of "$cli_pid")
  sleep 10
  after=$(cpu_of "$cli_pid")
  kill -INT "$cli_pid"
  wait "$cli_pid" || true
  cli_pid=""
  devsim_stop
  echo "waiting, $n empty fixture(s): $(calc "($after - $before) / 10 * 100 / $n" 2) % of a core a slot"
}

# boards NAME BUSES COUNT: COUNT boards a bus through the station; mean board time (ms) from
# the report into board_ms, and the log's latencies of bus 1 into the variables below.
boards() {
  local name=$1 buses=$2 count=$3 args
  up "$name" "$buses" --boards "$count" --board-gap 1500 --hold-ms 300 --line-rate --echo-log
  mapfile -t args < <(port_args)
  "$cli" --station --count "$count" --report "$work/$name/report.jsonl" "${args[@]}" "$pkg" \
    >"$work/$name/cli.out" 2>&1 || { cat "$work/$name/cli.out" >&2; exit 1; }
  devsim_stop
  board_ms=$(jq -s '[.[] | select(.type == "end") | .ms] | add / length' "$work/$name/report.jsonl")
  local log="$work/$name/out/log.jsonl"
  [ "$buses" -gt 1 ] && log="$work/$name/out/bus-1/log.jsonl"
  # Per board of bus 1: noticed (board-in to the look's answer), the station's time before the
  # run (that answer to the run's first command) and after it (the run's last answer to the
  # first look for the removal, 00), and the removal noticed (board-out to the next 08 look).
  jq -rs '
    def t: .time_ms;
    . as $log
    | [ range(0; length) | select($log[.].event == "board-in") ] as $ins
    | $ins[] as $i
    | ($log[$i+1:] | map(select(.dir == "out" and .addr != null)) | first) as $answer
    | ($log[$i+1:] | map(select(.dir == "in" and t > $answer.time_ms and .bytes != "08")) | first) as $first
    | ($log[$i+1:] | map(select(.dir == "in" and .bytes == "00")) | first) as $probe
    | ($log[$i+1:] | map(select(.dir == "out" and .addr != null and t < $probe.time_ms)) | last) as $last
    | ($log[$i+1:] | map(select(.event == "board-out")) | first) as $out
    | ($log[$i+1:] | map(select(.event == "no-board" and (.bytes | test(" 01 08 [0-9A-F]{2}$")) and t > ($out.time_ms // 1e18))) | first) as $look
    # The last board is not awaited: the station ends with it.
    | select($answer != null and $first != null and $probe != null and $last != null)
    | [ ($answer.time_ms - $log[$i].time_ms), ($first.time_ms - $answer.time_ms),
        ($probe.time_ms - $last.time_ms), (if $look then $look.time_ms - $out.time_ms else null end) ]
    | @tsv' "$log" >"$work/$name/latencies"
}

waiting 1
waiting 8

boards one 1 4
one_ms=$board_ms
awk -F'\t' '{ n++; a += $1; b += $2 + $3; if ($1 > am) am = $1; if ($2 + $3 > bm) bm = $2 + $3;
              if ($4 != "") { r++; c += $4; if ($4 > cm) cm = $4 } }
  END { printf "1 slot, %d boards: noticed after %.0f ms (at most %.0f), the station'"'"'s own time %.0f ms a board (at most %.0f), removal noticed after %.0f ms (at most %.0f)\n",
               n, a / n, am, b / n, bm, (r ? c / r : 0), cm }' "$work/one/latencies"
boards eight 8 3
echo "board time: 1 slot $(calc "$one_ms / 1000" 2) s, 8 slots side by side $(calc "$board_ms / 1000" 2) s, ratio $(calc "$board_ms / $one_ms")"
