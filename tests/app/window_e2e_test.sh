#!/usr/bin/env bash
# The real window under Xvfb against korvane-devsim, started as a station's shortcut starts
# it (korvane PACKAGE --port PORT --start [--exit]):
#   good       a whole run: exit code 0, every image whole, a record whose last object is its end
#   failing    the second device not in boot mode: exit code 1, the record names it
#   stopstart  Stop clicked during a run, then Start clicked: the second run finishes
#              (devices stopped mid-image wait at the programming speed), Exit ends the window
#   chooser    a package typed into the file chooser and taken with Return: the first click
#              on Start after it starts (the refused port "COM" still leaves its record)
#   window_e2e_test.sh KORVANE DEVSIM PACKAGE IMAGE CASE
set -uo pipefail
[ -n "${DISPLAY:-}" ] || exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
korvane=$1
devsim=$2
package=$3
image=$4
case_name=$5
source "$(dirname "$0")/window-e2e-common.sh"
reports() { ls "$runs"/*.jsonl 2>/dev/null | sort; }
report_count() { [ "$(reports | wc -l)" -eq "$1" ]; }
ended() { [ -f "$1" ] && [ "$(tail -n 1 "$1" | jq -r .type)" = end ]; }
has_step() { [ -f "$1" ] && grep -q "\"step\":\"$2\"" "$1"; }
# The worker writes a run's end; the window closes the record when it has taken the run's end
# and shown the first page again, and only then do its buttons there take a click.
record_closed() { ! ls -l "/proc/$window_pid/fd" 2>/dev/null | grep -qF -- "$1"; }

# click X Y: a left click at X,Y of the window's own area.
click() {
  local window
  window=$(xdotool search --name '^Korvane( - .*)?$' | head -n 1)
  [ -n "$window" ] || fail "no window named Korvane"
  xdotool mousemove --window "$window" "$1" "$2" click 1
}

case "$case_name" in
  good)
    devsim_start "$devsim" "$work" --package "$package" --out "$work/out" || exit 1
    "$korvane" "$package" --port "$devsim_port" --start --exit
    code=$?
    devsim_stop
    [ "$code" -eq 0 ] || fail "exit code $code"
    devsim_check_images "$work/out" "$image" 0x10 0x11 || fail "an image is not whole"
    report_count 1 || fail "not one record: $(reports)"
    report=$(reports)
    [ "$(tail -n 1 "$report" | jq -r '[.type, .result, .exit_code] | join(" ")')" = "end ok 0" ] ||
      fail "the record does not end ok: $(tail -n 1 "$report")"
    [ "$(head -n 1 "$report" | jq -r '[.type, .program] | join(" ")')" = "start korvane" ] ||
      fail "the record does not begin with the window's start: $(head -n 1 "$report")"
    [ -s "${report%.jsonl}.log" ] || fail "no traffic log beside the report"
    check_records
    ;;
  failing)
    devsim_start "$devsim" "$work" --package "$package" --fault noboot@0x11 || exit 1
    "$korvane" "$package" --port "$devsim_port" --start --exit
    code=$?
    [ "$code" -eq 1 ] || fail "exit code $code"
    report=$(reports)
    last=$(tail -n 1 "$report")
    [ "$(jq -r '[.type, .result, .exit_code] | join(" ")' <<<"$last")" = "end failed 1" ] || fail "end: $last"
    jq -r .error <<<"$last" | grep -qx "Device is not in boot mode!" || fail "error: $last"
    jq -r .reason <<<"$last" | grep -q "^0x11, boot-mode check" || fail "the reason does not name 0x11: $last"
    grep -q '"addr":"0x11","step":"boot-check","result":"failed"' "$report" || fail "no failed step of 0x11"
    grep -q '"type":"image".*"addr":"0x10","result":"ok"' "$report" || fail "0x10's image is not recorded"
    ;;
  stopstart)
    devsim_start "$devsim" "$work" --package "$package" --out "$work/out" --line-rate || exit 1
    "$korvane" "$package" --port "$devsim_port" --start &
    window_pid=$!
    wait_for 30 report_count 1 || fail "no record of the first run"
    first=$(reports)
    # Into the first device's image, then Stop.
    wait_for 30 has_step "$first" erase || fail "the first run did not reach the image"
    click 272 43
    wait_for 10 ended "$first" || fail "Stop did not end the first run"
    [ "$(tail -n 1 "$first" | jq -r .result)" = stopped ] || fail "first run: $(tail -n 1 "$first")"
    wait_for 10 record_closed "$first" || fail "the window did not take the first run's end"
    # Start on the first page, which the stop brought back.
    click 120 110
    wait_for 10 report_count 2 || fail "the click on Start did not start a run"
    # The new record, whatever its name's place among the others.
    second=$(reports | grep -vxF -- "$first")
    [ "$(wc -l <<<"$second")" -eq 1 ] || fail "not one new record: $second"
    wait_for 60 ended "$second" || fail "the second run did not end"
    # Devices stopped mid-image listen at the programming speed: the run finds them there.
    [ "$(tail -n 1 "$second" | jq -r .result)" = ok ] ||
      fail "the run after a stop did not finish: $(tail -n 1 "$second")"
    grep -q '"step":"find-devices","result":"ok"' "$second" ||
      fail "the run after a stop did not find the devices at their present speed"
    wait_for 10 record_closed "$second" || fail "the window did not take the second run's end"
    click 240 110
    wait_for 10 bash -c "! kill -0 $window_pid 2>/dev/null" || fail "Exit did not end the window"
    wait "$window_pid"
    code=$?
    window_pid=""
    [ "$code" -eq 0 ] || fail "the window ended with $code"
    devsim_stop
    devsim_check_images "$work/out" "$image" 0x10 0x11 || fail "an image is not whole"
    ;;
  chooser)
    "$korvane" --port COM &
    window_pid=$!
    wait_for 10 bash -c "xdotool search --name '^Korvane( - .*)?\$' >/dev/null" || fail "no window"
    click 305 28
    wait_for 10 bash -c "xdotool search --name '^Open existing files\$' >/dev/null" || fail "the chooser did not open"
    # Typed as an operator types: the completer's list opens under the name.
    xdotool type --delay 20 "$package"
    xdotool key Return
    wait_for 10 bash -c "! xdotool search --onlyvisible --name '^Open existing files\$' >/dev/null" ||
      fail "the chooser did not close"
    click 120 110
    wait_for 5 report_count 1 || fail "the first click on Start after the chooser was lost"
    [ "$(tail -n 1 "$(reports)" | jq -r .exit_code)" = 3 ] || fail "record: $(cat "$(reports)")"
    ;;
  *)
    echo "usage: $0 KORVANE DEVSIM PACKAGE IMAGE good|failing|stopstart|chooser" >&2
    exit 3
    ;;
esac
echo "window $case_name: as expected"
