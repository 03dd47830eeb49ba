#!/usr/bin/env bash
# Recovery after an interrupted download: a 1 MiB image into one device of korvane-devsim
# --line-rate --think-ms 0.5 (9600 bit/s at the start, PROG_BAUD 230400, 128 image bytes a
# packet: 8192 packets). The time of an uninterrupted run, then of the run that follows one
# cut in the middle of the image: stopped (SIGINT) then a plain run, and killed (SIGKILL)
# then a run with --resume. Goal: each second run at most 1.2 x the uninterrupted run + 3 s.
#   bench/recovery.sh BUILD_DIR [IMAGE_KIB]
set -euo pipefail
build=${1:?usage: bench/recovery.sh BUILD_DIR [IMAGE_KIB]}
kib=${2:-1024}
cli="$build/cli/korvane-cli"
sim="$build/tools/korvane-devsim"
work=$(mktemp -d)
source "$(dirname "$0")/../tools/devsim-start.sh"
trap 'devsim_stop; rm -rf "$work"' EXIT

head -c $((kib * 1024)) /dev/urandom >"$work/fw.bin"
cat >"$work/fw.ini" <<'INI'
BIN_FILE=fw.bin
PROT_VER=0
FAM_ID=1
RX_ADD=16
NUM_DEV=1
START_BAUD=9600
PROG_BAUD=230400
BYTE_x_PAYL=64
PAYL_x_PCK=2
REPEAT_PACKETS=Y
SEND_WRITE_FLASH_COMM=Y
WR_FLASH_TIME_OUT=2000
AUTO_SW_RESET=N
AUTO_RESET_TIME_OUT=2000
INI
packets=$("$cli" --check "$work/fw.ini" 2>/dev/null | sed -n 's/^PACKETS=//p')
middle=$((packets / 2))

now() { date +%s.%N; }
seconds() { awk "BEGIN{ printf \"%.1f\", $2 - $1 }"; }

# run_timed ARGS...: a download into the simulator started last; its time in seconds.
run_timed() {
  local from
  from=$(now)
  "$cli" -q -p "$devsim_port" "$@" "$work/fw.ini" >"$work/run.out" || {
    echo "korvane-cli failed:" >&2
    cat "$work/run.out" >&2
    exit 1
  }
  seconds "$from" "$(now)"
}

# cut SIGNAL: a download into a fresh simulator, ended by SIGNAL when the device has taken
# half of its packets.
cut() {
  devsim_start "$sim" "$work" --package "$work/fw.ini" --line-rate --think-ms 0.5 --echo-log || exit 1
  "$cli" -q -p "$devsim_port" "$work/fw.ini" >/dev/null 2>&1 &
  local pid=$! line
  while read -r -u 3 line; do
    case "$line" in *"\"$middle image packets to come\""*) break ;; esac
  done
  kill "-$1" "$pid"
  wait "$pid" || true
}

rm -f "$work/sim.out"
devsim_start "$sim" "$work" --package "$work/fw.ini" --line-rate --think-ms 0.5 || exit 1
whole=$(run_timed)
devsim_stop

rm -f "$work/sim.out"
cut INT
plain=$(run_timed)
devsim_stop

rm -f "$work/sim.out"
cut KILL
resumed=$(run_timed --resume)
devsim_stop

bound=$(awk "BEGIN{ printf \"%.1f\", 1.2 * $whole + 3 }")
echo "image $kib KiB in $packets packets of 128 bytes, 9600 -> 230400 bit/s, cut at packet $middle"
printf '%-44s %8s s\n' "uninterrupted run" "$whole"
printf '%-44s %8s s\n' "plain run after a stop (SIGINT) half-way" "$plain"
printf '%-44s %8s s\n' "--resume after a kill (SIGKILL) half-way" "$resumed"
printf '%-44s %8s s\n' "goal: at most 1.2 x uninterrupted + 3 s" "$bound"
