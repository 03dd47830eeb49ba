#!/usr/bin/env bash
# The window's station with --serial scan under Xvfb, against korvane-devsim playing two
# fixtures: both tiles ask for a scan, and the keyboard (a barcode scanner types as one does)
# fills the tile that holds the focus. A scan off the pattern is refused and the first slot asks
# again; its next scan programs its board with that serial; the focus moves on to the second
# tile, whose board is refused for the same serial, counted as refused; the station exits 6. A
# screenshot of each state goes to SHOTS to be looked at.
#   station_serial_e2e_test.sh KORVANE DEVSIM PACKAGE SHOTS
set -uo pipefail
[ -n "${DISPLAY:-}" ] || exec xvfb-run -a -s "-screen 0 1280x900x24" "$0" "$@"
korvane=$1
devsim=$2
package=$3
shots=$4
source "$(dirname "$0")/window-e2e-common.sh"
mkdir -p "$shots"
shot() { xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$shots/station-serial-$1.png" || fail "no screenshot $1"; }
# The simulator's log (--echo-log on its stdout, a fifo read into a file): the station looks
# into a fixture only once its board has a serial.
looked_into() { grep -qs "^{\"bus\":$1,.*\"event\":\"no-board\"" "$work/looks"; }
# A scanner: the label's characters, then Enter, into the focused window.
scan() { xdotool type --delay 15 "$1" && xdotool key Return; }

mkfifo "$work/commands"
exec 4<>"$work/commands"
devsim_stdin=$work/commands
devsim_start "$devsim" "$work" --package "$package" --buses 2 --fixture --echo-log --out "$work/out" || exit 1
devsim_more_ports 2 || exit 1
cat <&3 >"$work/looks" &
first=${devsim_ports[0]}
second=${devsim_ports[1]}

"$korvane" --station --port "$first" --port "$second" --serial scan --serial-pattern 'SN-[0-9]{6}' \
  --ledger "$work/ledger.sqlite" "$package" &
window_pid=$!
wait_for 10 title_is "Korvane station - 0 passed, 0 failed" || fail "no station window asking for scans"
window=$(xdotool search --name '^Korvane station' | head -n 1)
xdotool windowfocus --sync "$window" || fail "the station window takes no focus"
# The operator picks the first tile by a click on its entry, under its "Scan board".
xdotool mousemove --window "$window" 200 209 click 1
shot scan

# Off the pattern: refused, and the first slot goes on asking; nothing reaches its fixture.
scan "SN-47"
shot refused-scan
scan "SN-004711"
wait_for 10 looked_into 1 || fail "the first slot did not look for its board after its scan"
looked_into 2 && fail "the second slot looked for a board without a serial"
echo "insert 1" >&4
wait_for 60 title_is "Korvane station - 1 passed, 0 failed" || fail "the first board did not pass"
shot pass
report=$(ls "$runs"/station_*/*"dev_pts_${first##*/}.jsonl" 2>/dev/null | head -n 1)
[ "$(head -n 1 "$report" | jq -r '[.serial, .serial_source] | join(" ")')" = "SN-004711 scan" ] ||
  fail "the first board's report does not name the serial scanned: $(head -n 1 "$report")"

# The first tile's entry is closed now: the focus goes to the second tile, which asks, and stays
# there when the first asks again once its board has rebooted into its firmware.
scan "SN-004711"
wait_for 10 looked_into 2 || { shot lost-scan; fail "the scan did not reach the second slot"; }
echo "insert 2" >&4
wait_for 60 title_is "Korvane station - 1 passed, 0 failed, 1 refused" || fail "the repeat was not refused"
shot repeat-refused

xdotool mousemove --window "$window" $(($(xdotool getwindowgeometry "$window" |
  sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p') - 70)) 27 click 1
wait_for 10 title_is "Korvane station - ended: 1 passed, 0 failed, 1 refused" || fail "Stop did not end the station"
xdotool mousemove --window "$window" $(($(xdotool getwindowgeometry "$window" |
  sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p') - 70)) 27 click 1
wait_for 10 bash -c "! kill -0 $window_pid 2>/dev/null" || fail "Close did not end the window"
wait "$window_pid"
code=$?
window_pid=""
[ "$code" -eq 6 ] || fail "exit code $code, not 6 for a station that refused a serial"
# The refused board took nothing; the first, the whole image.
devsim_stop
[ -s "$work/out/bus-1/board-1/device-0x10.bin" ] || fail "the first board holds no image"
[ ! -s "$work/out/bus-2/board-1/device-0x10.bin" ] || fail "the refused board was sent its image"
echo "station window with scans: as expected"
