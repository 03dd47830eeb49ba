#!/usr/bin/env bash
# Several buses at once, against korvane-devsim with --line-rate (the wire's own time at
# 115200 bit/s): one bus of 3 devices alone, then 8 and 32 such buses in one korvane-cli run;
# the wall time of each against the one, korvane-cli's CPU and peak memory per bus, and every
# image compared. Then 32 buses with a short image: every line whole and a second run on the
# same ports (which needs every port released by the first).
#   bench/multibus.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cli="$build/cli/korvane-cli"
sim="$build/tools/korvane-devsim"
image="$build/examples/demo.bin"
work=$(mktemp -d)
source tools/devsim-start.sh
trap 'devsim_stop; rm -rf "$work"' EXIT

[ -x "$cli" ] && [ -x "$sim" ] && [ -f "$image" ] || { echo "build first: ./run.sh build" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "GNU time is missing (Debian package time)" >&2; exit 1; }

# 3 devices from 0x10, 115200 bit/s throughout, the demo's 40,000-byte image.
package() {  # package DIR IMAGE
  mkdir -p "$1"
  cp "$2" "$1/fw.bin"
  cat >"$1/fw.ini" <<'INI'
[Package]
BIN_FILE=fw.bin
FILE_TYP=1
[Link]
PROT_VER=0
FAM_ID=1
START_BAUD=115200
PROG_BAUD=115200
BYTE_x_PAYL=64
PAYL_x_PCK=2
[Devices]
RX_ADD=0x10
NUM_DEV=3
ADD_INCR=1
INI
}

calc() { awk "BEGIN { printf \"%.4f\", $1 }"; }

# The simulator's CPU seconds so far (user + system): it shares the machine with korvane-cli,
# and a simulator short of CPU makes every bus slower.
sim_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$devsim_pid/stat"; }

# up NAME BUSES [SIM_ARGS...]: a simulator of BUSES buses, its ports in ports.
up() {
  local name=$1 buses=$2
  shift 2
  mkdir -p "$work/$name"
  devsim_start "$sim" "$work/$name" --package "$pkg" --out "$work/$name/out" --buses "$buses" "$@"
  devsim_more_ports "$buses"
  ports=("${devsim_ports[@]}")
}

# run NAME: one korvane-cli run over every port; sets wall, cpu (user + system seconds of
# korvane-cli), rss (its peak resident memory in kB) and lines; ends the bench when the run
# fails.
run() {
  local dir="$work/$1" args=() code=0
  for p in "${ports[@]}"; do args+=(--port "$p"); done
  /usr/bin/time -o "$dir/time" -f '%e %U %S %M' "$cli" "${args[@]}" "$pkg" >"$dir/cli.out" 2>"$dir/cli.err" || code=$?
  read -r wall user sys rss <"$dir/time"
  cpu=$(calc "$user + $sys")
  lines=$(wc -l <"$dir/cli.out")
  [ "$code" -eq 0 ] || { echo "$1: korvane-cli ended with $code" >&2; cat "$dir/cli.out" "$dir/cli.err" >&2; exit 1; }
}

# whole NAME BUSES IMAGE ADDRESSES...: every device of every bus holds the image.
whole() {
  local name=$1 buses=$2 img=$3 bad=0
  shift 3
  for ((b = 1; b <= buses; b++)); do
    local folder="$work/$name/out"
    [ "$buses" -gt 1 ] && folder="$folder/bus-$b"
    for a in "$@"; do cmp -s "$folder/device-$a.bin" "$img" || { echo "$name: bus $b device $a is not whole" >&2; bad=1; }; done
  done
  return $bad
}

pkg="$work/pkg/fw.ini"
package "$work/pkg" "$image"
echo "machine: $(nproc) cores, $(. /etc/os-release && echo "$PRETTY_NAME"), load average $(cut -d' ' -f1-3 /proc/loadavg)"

up one 1 --line-rate
run one
devsim_stop
one_wall=$wall one_cpu=$cpu one_rss=$rss
whole one 1 "$image" 0x10 0x11 0x12
printf '1 bus  x 3 devices, 115200 bit/s, line rate: %6.2f s wall, korvane-cli CPU %.2f s (%.1f %% of a core), peak memory %.1f MB\n' \
  "$one_wall" "$one_cpu" "$(calc "100 * $one_cpu / $one_wall")" "$(calc "$one_rss / 1024")"

# many NAME BUSES: BUSES buses of 3 devices in one run, against the one bus.
many() {
  local name=$1 buses=$2
  up "$name" "$buses" --line-rate
  run "$name"
  local simcpu
  simcpu=$(sim_cpu)
  devsim_stop
  whole "$name" "$buses" "$image" 0x10 0x11 0x12 || exit 1
  printf '%d buses x 3 devices, 115200 bit/s, line rate: %6.2f s wall, korvane-cli CPU %.2f s (%.2f %% of a core per bus; goal at most 1), peak memory %.1f MB (%.2f MB per bus; goal at most 8)\n' \
    "$buses" "$wall" "$cpu" "$(calc "100 * $cpu / $wall / $buses")" "$(calc "$rss / 1024")" "$(calc "$rss / 1024 / $buses")"
  printf '%d buses against 1: %.3f x the wall time (goal: at most 1.15); every image whole; korvane-devsim CPU %.2f s\n' \
    "$buses" "$(calc "$wall / $one_wall")" "$simcpu"
}
many eight 8
many thirtytwo-full 32
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# 32 buses, one short image: 2 lines a port, each whole and in order; then a second run on
# the same ports, which opens only when the first run released every one.
head -c 300 "$image" >"$work/short.bin"
pkg="$work/short/fw.ini"
package "$work/short" "$work/short.bin"
up thirtytwo 32
run thirtytwo
lost=0
for p in "${ports[@]}"; do
  expected=$(printf '[%s] Status: Downloading..\n[%s] Status: Downloading OK' "$p" "$p")
  [ "$(grep -F "[$p] " "$work/thirtytwo/cli.out")" = "$expected" ] || { echo "port $p: lines lost or mixed" >&2; lost=1; }
done
[ "$(grep -vc '^\[/' "$work/thirtytwo/cli.out" || true)" -eq 0 ] || { echo "a line without its port" >&2; lost=1; }
printf '32 buses x 3 devices, 300 bytes: %.2f s wall, %d of 64 lines, ' "$wall" "$lines"
[ "$lost" -eq 0 ] && echo "every line whole" || echo "LINES LOST"
run thirtytwo
devsim_stop
whole thirtytwo 32 "$work/short.bin" 0x10 0x11 0x12 && echo "32 buses: every image whole"
printf '32 buses again on the same ports (each released by the first run): %.2f s wall, all OK\n' "$wall"
