#!/usr/bin/env bash
# What `cmake --install` lays down, file by file, as a user's system gets it: the programs,
# the example package, the man pages (each following its program's --help), the icons at
# their sizes, the desktop entry, the completion and the package's own documents.
#   install_test.sh BUILD_DIR WITH_WINDOW(ON|OFF)
set -euo pipefail
build=$(realpath "$1")
with_window=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cmake --install "$build" --prefix "$root/usr" >/dev/null
usr=$root/usr
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Every file, and no other: a new installed file must be added here on purpose.
expected=(
  bin/korvane-cli
  bin/korvane-devsim
  share/bash-completion/completions/korvane-cli
  share/bash-completion/completions/korvane-devsim
  share/doc/korvane/changelog.gz
  share/doc/korvane/copyright
  share/icons/hicolor/128x128/apps/korvane.png
  share/icons/hicolor/256x256/apps/korvane.png
  share/icons/hicolor/32x32/apps/korvane.png
  share/icons/hicolor/48x48/apps/korvane.png
  share/icons/hicolor/scalable/apps/korvane.svg
  share/korvane/examples/demo.bin
  share/korvane/examples/demo.ini
  share/korvane/examples/demo.zip
  share/korvane/report.schema.json
  share/man/man1/korvane-cli.1.gz
  share/man/man1/korvane-devsim.1.gz
  share/man/man5/korvane-files.5.gz
  share/man/man5/korvane-package.5.gz
)
if [ "$with_window" = ON ]; then
  expected+=(bin/korvane share/applications/korvane.desktop share/man/man1/korvane.1.gz)
fi
actual=$(cd "$usr" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
wanted=$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)
if [ "$actual" != "$wanted" ]; then
  fail "installed files differ from the list (< installed, > expected):"
  diff <(echo "$actual") <(echo "$wanted") || true
fi

programs=(korvane-cli korvane-devsim)
[ "$with_window" = ON ] && programs+=(korvane)
for program in "${programs[@]}"; do
  [ -x "$usr/bin/$program" ] || fail "$program is not executable"
done

# The installed command line on the installed example.
check=$("$usr/bin/korvane-cli" --check "$usr/share/korvane/examples/demo.zip") ||
  fail "korvane-cli --check on the installed demo.zip ended with $?"
grep -qx 'PACKETS=[1-9][0-9]*' <<<"$check" || fail "no PACKETS line from --check: $check"
cmp -s "$usr/share/korvane/examples/demo.zip" "$build/examples/demo.zip" || fail "demo.zip is not the built one"

# PNG signature, then IHDR's width and height as big-endian 32-bit numbers.
icon_header() { od -An -tx1 -N24 "$1" | tr -d ' \n'; }
declare -A sizes=(
  [32]=89504e470d0a1a0a0000000d494844520000002000000020
  [48]=89504e470d0a1a0a0000000d494844520000003000000030
  [128]=89504e470d0a1a0a0000000d494844520000008000000080
  [256]=89504e470d0a1a0a0000000d494844520000010000000100
)
for size in "${!sizes[@]}"; do
  png=$usr/share/icons/hicolor/${size}x${size}/apps/korvane.png
  [ -f "$png" ] && [ "$(icon_header "$png")" = "${sizes[$size]}" ] || fail "the ${size} px icon is not a ${size} x ${size} PNG"
done
grep -q '<svg xmlns="http://www.w3.org/2000/svg"' "$usr/share/icons/hicolor/scalable/apps/korvane.svg" ||
  fail "the scalable icon is no SVG"

# Man pages: compressed, indexable by man-db, with the sections a user looks for, and every
# long option of the program's --help.
for program in "${programs[@]}"; do
  page=$usr/share/man/man1/$program.1.gz
  [ -f "$page" ] || continue
  gzip -t "$page" || fail "$program.1.gz is not a good gzip file"
  whatis=$(lexgrog "$page" 2>&1) || fail "man-db cannot index $program.1.gz: $whatis"
  grep -q "\"$program - " <<<"$whatis" || fail "$program.1.gz has no NAME line of its own: $whatis"
  text=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
  for section in NAME SYNOPSIS DESCRIPTION FILES EXAMPLES "SEE ALSO"; do
    grep -qx "$section" <<<"$text" || fail "$program.1: no section $section"
  done
  grep -qx 'EXIT STATUS' <<<"$text" || fail "$program.1: no exit codes"
  if [ "$program" != korvane ]; then
    for option in $("$build"/*/"$program" --help | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u); do
      grep -q -- "$option" <<<"$text" || fail "$program.1 lacks $option of --help"
    done
  fi
done
# Every page renders without a warning of man or groff, at the width of a terminal.
for page in "$usr"/share/man/man*/*.gz; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$(basename "$page") renders with warnings: $warnings"
done
# The formats of the files the programs write, with every kind of line or object they hold.
files_page=$usr/share/man/man5/korvane-files.5.gz
whatis=$(lexgrog "$files_page" 2>&1) || fail "man-db cannot index korvane-files.5.gz: $whatis"
files_text=$(MANWIDTH=200 man -l "$files_page" 2>/dev/null | col -b)
for word in "THE RUN REPORT" "THE TRAFFIC LOG" "THE SIMULATOR'S LOG" package_version exit_code bytes_per_s \
  OPEN-FAILED SEND RECV SKIP TIMEOUT time_ms wire_ms garbled device-0xAA.bin; do
  grep -q -- "$word" <<<"$files_text" || fail "korvane-files.5 lacks $word"
done
man_cli=$(MANWIDTH=200 man -l "$usr/share/man/man1/korvane-cli.1.gz" 2>/dev/null | col -b)
for code in 0 1 2 3 4 130; do
  grep -Eq "^ +$code +[a-z\"]" <<<"$man_cli" || fail "korvane-cli.1 does not explain exit code $code"
done

for program in korvane-cli korvane-devsim; do
  bash -n "$usr/share/bash-completion/completions/$program" || fail "the completion of $program does not parse"
done

if [ "$with_window" = ON ]; then
  desktop=$usr/share/applications/korvane.desktop
  desktop-file-validate "$desktop" || fail "desktop-file-validate refuses korvane.desktop"
  grep -qx 'Exec=korvane %f' "$desktop" || fail "the desktop entry does not hand a file to korvane"
  grep -qx 'Icon=korvane' "$desktop" || fail "the desktop entry does not name the icon korvane"
  grep -q '^MimeType=' "$desktop" && fail "the desktop entry claims MIME types"
fi

zcat "$usr/share/doc/korvane/changelog.gz" | head -1 | grep -q '^korvane (' || fail "changelog.gz is no Debian changelog"
grep -q 'All rights reserved' "$usr/share/doc/korvane/copyright" || fail "copyright lacks Korvane's own notice"
grep -q 'SIL OPEN FONT LICENSE Version 1.1' "$usr/share/doc/korvane/copyright" || fail "copyright lacks the fonts' licence"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "installed tree as expected"
