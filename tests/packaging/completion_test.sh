#!/usr/bin/env bash
# The bash completion of korvane-cli and korvane-devsim, driven as bash drives it: the words
# of a command line in COMP_WORDS, the completion function called, COMPREPLY compared.
#   completion_test.sh COMPLETION_SCRIPT CLI_DIR DEVSIM_DIR
set -uo pipefail
script=$1
export PATH="$(realpath "$2"):$(realpath "$3"):$PATH"
# shellcheck source=/dev/null
source "$script" || { echo "FAIL: the script does not load"; exit 1; }
for program in korvane-cli korvane-devsim; do
  complete -p "$program" | grep -q -- '-F _korvane' || { echo "FAIL: $program has no completion"; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir fw fw/old logs
touch fw/a.zip fw/B.INI fw/Pack.Zip "fw/with space.zip" fw/image.bin fw/notes.txt fw/zip fw/x.zip.txt

failures=0
# expect EXPECTED WORD...: completing the last WORD gives EXPECTED, the candidates sorted and
# joined by "|".
expect() {
  local expected=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  local prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  _korvane "$1" "${COMP_WORDS[COMP_CWORD]}" "$prev"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd'|')
  if [ "$got" != "$expected" ]; then
    echo "FAIL: [$*]: expected [$expected], got [$got]"
    failures=$((failures + 1))
  fi
}

# Options come from the program's --help.
expect "--lint|--list-ports" korvane-cli --li
expect "--list-ports" korvane-cli --list
expect "--check" korvane-cli --port /dev/null --ch
expect "--echo|--echo-log|--erase-ms" korvane-devsim --e
expect "--line-rate|--link" korvane-devsim --device 0x10 --li
expect "" korvane-cli --no-such
expect "" korvane-cli --port /dev/null --only f
expect "--keep-going" korvane-cli --port /dev/null --ke
# Short options too.
expect "-p" korvane-cli -p
expect "-V" korvane-devsim -V
# Packages: folders, and .zip or .ini in any case; nothing else.
expect "fw/B.INI|fw/Pack.Zip|fw/a.zip|fw/old|fw/with space.zip" korvane-cli fw/
expect "fw/B.INI|fw/Pack.Zip|fw/a.zip|fw/old|fw/with space.zip" korvane-cli --check fw/
expect "fw/with space.zip" korvane-cli --port /dev/null "fw/w"
expect "fw" korvane-cli f
expect "fw/B.INI|fw/Pack.Zip|fw/a.zip|fw/old|fw/with space.zip" korvane-devsim --package fw/
# korvane-devsim takes no package without --package.
expect "" korvane-devsim fw/
# Ports: character devices and the folders on the way, never plain files.
expect "/dev/null" korvane-cli --port /dev/nul
expect "" korvane-cli --port fw/a
expect "/dev/null" korvane-cli -p /dev/nul
# Files to write.
expect "fw/a.zip" korvane-cli --port /dev/null --report fw/a
# Values that have a list of their own.
expect "image|write-flash" korvane-devsim --auto-reset ""
expect "write-flash" korvane-devsim --auto-reset w
expect "115200" korvane-devsim --baud 11
expect "115200|1200|19200" korvane-devsim --baud 1
expect "logs" korvane-devsim --out l
expect "fw/B.INI|fw/Pack.Zip|fw/a.zip|fw/image.bin|fw/notes.txt|fw/old|fw/with space.zip|fw/x.zip.txt|fw/zip" \
  korvane-devsim --scenario fw/
# Fault names, from korvane-devsim's help, with the ":" before their arguments.
expect "noboot|noise:" korvane-devsim --device 0x10 --fault no
expect "refuse:" korvane-devsim --fault re
expect "badcrc:|delay:|drop:|erasehang|junk:|mute:|noboot|noise:|oversize:|refuse:" korvane-devsim --fault ""
# Values typed by hand get no guess.
expect "" korvane-devsim --device ""
expect "" korvane-devsim --think-ms 1

# Ports that korvane-cli --list-ports lists come first: here a stand-in program lists two.
mkdir lister
printf '#!/bin/sh\n[ "$1" = --list-ports ] && printf "/dev/ttyUSB7\\tRS-485 adapter\\n/dev/ttyS9\\n"\n' >lister/korvane-cli
chmod +x lister/korvane-cli
expect "/dev/ttyS9|/dev/ttyUSB7" lister/korvane-cli -p /dev/tty
expect "/dev/ttyUSB7" lister/korvane-cli --port /dev/ttyU
# None of them matches: the character devices of that name.
expect "/dev/null" lister/korvane-cli -p /dev/nul

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "completion as expected"
