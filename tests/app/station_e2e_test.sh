#!/usr/bin/env bash
# The window's production station under Xvfb, against korvane-devsim playing two fixtures whose
# boards are put in by commands on its standard input: a board that passes on one slot and one
# that fails on the other, each recorded as a run of its own, Stop that ends the station with
# the counters in sight, and the exit code of korvane-cli --station. A screenshot of each state
# (waiting, programming, PASS and FAIL, ended) goes to SHOTS to be looked at.
#   station_e2e_test.sh KORVANE DEVSIM PACKAGE SHOTS
set -uo pipefail
[ -n "${DISPLAY:-}" ] || exec xvfb-run -a -s "-screen 0 1280x900x24" "$0" "$@"
korvane=$1
devsim=$2
package=$3
shots=$4
source "$(dirname "$0")/window-e2e-common.sh"
mkdir -p "$shots"
# Each board is recorded in the station's own folder inside the run records folder.
report_count() { [ "$(ls "$runs"/station_*/*.jsonl 2>/dev/null | wc -l)" -eq "$1" ]; }
in_image() { grep -qs '"step":"erase","result":"ok"' "$runs"/station_*/*dev_pts_"$1".jsonl; }
shot() { xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$shots/station-$1.png" || fail "no screenshot $1"; }

# The simulator's commands come through a fifo held open for as long as the test runs.
mkfifo "$work/commands"
exec 4<>"$work/commands"
devsim_stdin=$work/commands
devsim_start "$devsim" "$work" --package "$package" --buses 2 --fixture --line-rate || exit 1
devsim_more_ports 2 || exit 1
first=${devsim_ports[0]}
second=${devsim_ports[1]}

"$korvane" --station --port "$first" --port "$second" "$package" &
window_pid=$!
# The slots say they wait (the title takes their counters) once the window is up.
wait_for 10 title_is "Korvane station - 0 passed, 0 failed" || fail "no station window waiting for boards"
shot waiting

echo "insert 1" >&4
echo "insert 2 refuse:0x0E@0x11" >&4
wait_for 20 in_image "${first##*/}" || fail "the first slot's board did not reach its image"
shot programming
wait_for 60 title_is "Korvane station - 1 passed, 1 failed" || fail "the boards did not end one PASS, one FAIL"
shot result
report_count 2 || fail "not one record a board: $(ls -R "$runs")"
[ "$(ls -d "$runs"/station_*/ | wc -l)" -eq 1 ] || fail "not one folder for the station: $(ls "$runs")"
[ -z "$(ls "$runs"/*.jsonl 2>/dev/null)" ] || fail "a board recorded beside the window's own runs: $(ls "$runs")"
runs=$(echo "$runs"/station_*)
for report in "$runs"/*.jsonl; do
  [ "$(head -n 1 "$report" | jq -r '[.type, .program, .board] | join(" ")')" = "start korvane 1" ] ||
    fail "$report does not begin with board 1's start: $(head -n 1 "$report")"
done
grep -q '"result":"ok"' "$runs"/*"${first##*/}".jsonl || fail "the first slot's board is not recorded ok"
grep -q '"type":"end".*"result":"failed"' "$runs"/*"${second##*/}".jsonl || fail "the second slot's board is not recorded failed"
check_records

# Stop, on the station's own button at the right of its first row.
window=$(xdotool search --name '^Korvane station' | head -n 1)
width=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
xdotool mousemove --window "$window" $((width - 70)) 27 click 1
wait_for 10 title_is "Korvane station - ended: 1 passed, 1 failed" || fail "Stop did not end the station"
shot ended
xdotool mousemove --window "$window" $((width - 70)) 27 click 1
wait_for 10 bash -c "! kill -0 $window_pid 2>/dev/null" || fail "Close did not end the window"
wait "$window_pid"
code=$?
window_pid=""
[ "$code" -eq 1 ] || fail "exit code $code, not 1 for a station where a board failed"
echo "station window: as expected"
