#!/usr/bin/env bash
# The window's command line: --version and --help (and Qt's --help-all) print and exit 0
# without a window (and without a display), the help within 80 columns; wrong usage (an
# unknown option, --start or --station without a package or a port, --exit without --start,
# --station with --start, a --serial that korvane-cli would refuse) is refused with korvane-cli's exit code 3 and the reason on
# standard error.
#   window_args_test.sh KORVANE VERSION
set -uo pipefail
korvane=$1
version=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Started through a link at the end of a path longer than 150 characters, as from a deep
# checkout: the program still names itself korvane.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
deep=$work
while [ ${#deep} -lt 160 ]; do deep=$deep/a-folder-deep-down; done
mkdir -p "$deep"
ln -s "$(realpath "$korvane")" "$deep/korvane"
korvane=$deep/korvane

out=$("$korvane" --version 2>/dev/null)
code=$?
[ "$code" -eq 0 ] || fail "--version exited $code"
[ "$out" = "korvane $version" ] || fail "--version printed [$out]"
# -V as in korvane-cli, where -v is verbose: the window has no -v.
out=$("$korvane" -V 2>/dev/null)
[ "$out" = "korvane $version" ] || fail "-V printed [$out]"
"$korvane" -v >/dev/null 2>&1 && fail "-v was taken: korvane-cli's -v is verbose, not the version"

out=$("$korvane" --help 2>/dev/null)
code=$?
[ "$code" -eq 0 ] || fail "--help exited $code"
grep -q "^Usage: korvane \[options\] \[PACKAGE\]$" <<<"$out" || fail "--help gives no usage with PACKAGE: $out"
grep -q -- "--version" <<<"$out" || fail "--help does not list --version"

wide=$(awk 'length($0) > 80' <<<"$out")
[ -z "$wide" ] || fail "--help is wider than 80 columns: $wide"
grep -q -- "--start" <<<"$out" || fail "--help does not list --start"
for option in --serial --serial-pattern --allow-repeat --ledger; do
  grep -q -- "$option " <<<"$out" || fail "--help does not list $option"
done
grep -q -- "--history" <<<"$out" && fail "--help lists korvane-cli's own --history"

# --help-all, which Qt adds beside --help, prints the same help.
all=$("$korvane" --help-all 2>/dev/null)
code=$?
[ "$code" -eq 0 ] || fail "--help-all exited $code"
[ "$all" = "$out" ] || fail "--help-all printed another help: $all"

while IFS='|' read -r arguments named; do
  # shellcheck disable=SC2086
  out=$("$korvane" $arguments 2>&1)
  code=$?
  [ "$code" -eq 3 ] || fail "[$arguments] exited $code"
  grep -q -- "$named" <<<"$out" || fail "[$arguments] does not say $named: $out"
  grep -q "^korvane: " <<<"$out" || fail "[$arguments]: the message does not begin with the program's name: $out"
done <<'CASES'
--no-such-option|no-such-option
fw.zip --start|--start needs a PACKAGE and --port
--port /dev/ttyUSB0 --start|--start needs a PACKAGE and --port
fw.zip --port /dev/ttyUSB0 --exit|--exit needs --start
--port /dev/ttyUSB0 --station|--station needs a PACKAGE and --port
fw.zip --port /dev/ttyUSB0 --station --start|--station excludes --start
a.zip b.zip|one PACKAGE at most
fw.zip --serial scan|--serial needs --port
fw.zip --port /dev/ttyUSB0 --serial-pattern SN|--serial-pattern needs --serial
fw.zip --port /dev/ttyUSB0 --allow-repeat|--allow-repeat needs --serial
fw.zip --port /dev/ttyUSB0 --serial serial.txt|--serial: "serial.txt" is no serial source: give scan, counter:FILE, list:FILE or value:TEXT
fw.zip --port /dev/ttyUSB0 --port /dev/ttyUSB1 --station --serial value:SN-1|--serial: value:TEXT is one board's serial: a station takes scan, counter:FILE or list:FILE
fw.zip --port /dev/ttyUSB0 --serial counter:next.txt --serial-pattern SN|--serial-pattern: is for --serial scan
fw.zip --port /dev/ttyUSB0 --serial scan --serial-pattern SN-(|--serial-pattern: "SN-(" is no regular expression
CASES

# Without any display, as on a server or over SSH: help, version and a wrong option answer as
# any program's do, and the window itself says that there is nothing to show it on.
headless() { env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$korvane" "$@"; }
out=$(headless --help 2>&1)
code=$?
[ "$code" -eq 0 ] || fail "--help without a display exited $code: $out"
grep -q "^Usage: korvane" <<<"$out" || fail "--help without a display printed: $out"
out=$(headless --version 2>&1)
code=$?
[ "$code" -eq 0 ] && [ "$out" = "korvane $version" ] || fail "--version without a display: $code [$out]"
out=$(headless --no-such-option 2>&1)
code=$?
[ "$code" -eq 3 ] && grep -q "^korvane: unknown option '--no-such-option'" <<<"$out" ||
  fail "a wrong option without a display: $code [$out]"
out=$(headless fw.zip 2>&1)
code=$?
[ "$code" -eq 3 ] && grep -q "^korvane: there is no display" <<<"$out" || fail "the window without a display: $code [$out]"

[ "$failures" -eq 0 ] || exit 1
echo "window arguments as expected"
