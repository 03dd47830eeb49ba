#!/usr/bin/env bash
# The window's command line: --version and --help print and exit 0 without a window, an
# unknown option is refused with exit code 1 and its name on standard error.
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

out=$("$korvane" --help 2>/dev/null)
code=$?
[ "$code" -eq 0 ] || fail "--help exited $code"
grep -q "^Usage: korvane \[options\] \[PACKAGE\]$" <<<"$out" || fail "--help gives no usage with PACKAGE: $out"
grep -q -- "--version" <<<"$out" || fail "--help does not list --version"

out=$("$korvane" --no-such-option 2>&1)
code=$?
[ "$code" -eq 1 ] || fail "an unknown option exited $code"
grep -q "no-such-option" <<<"$out" || fail "an unknown option is not named: $out"
grep -q "^korvane: " <<<"$out" || fail "the message does not begin with the program's name: $out"

[ "$failures" -eq 0 ] || exit 1
echo "window arguments as expected"
