#!/usr/bin/env bash
# The installer under Wine, as a production line uses it:
#   tools/windows/installer-check.sh SETUP.EXE ZIP
# In a Wine prefix of its own: SETUP.EXE /S must lay down in Program Files\Korvane exactly the
# files of ZIP (the same install rules make both), the uninstaller, the Start-menu entry of
# the window and the uninstall entry that Windows lists in "Apps"; the installed
# korvane-cli.exe must run; then Uninstall.exe /S must take all of it away again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
setup=$(realpath "${1:?usage: installer-check.sh SETUP.EXE ZIP}")
zip=$(realpath "${2:?usage: installer-check.sh SETUP.EXE ZIP}")
source "$here/wine-prefix.sh"

work=$(mktemp -d)
cleanup() {
  wine_prefix_remove
  rm -rf "$work"
}
trap cleanup EXIT
wine_prefix_copy

drive_c="$WINEPREFIX/drive_c"
installed="$drive_c/Program Files/Korvane"
menu="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Korvane"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvane'
fail() { echo "$*" >&2; exit 1; }
# An NSIS installer or uninstaller hands its work to a process of its own and returns;
# wineserver --wait returns when every program of the prefix has ended.
run_and_wait() {
  "$here/wine-run" "$@"
  wineserver --wait
}
# The value NAME of the uninstall entry, as `reg query` prints it.
uninstall_value() {
  "$here/wine-run" reg query "$uninstall_key" /v "$1" 2>/dev/null | tr -d '\r' |
    sed -n "s/^ *$1 *REG_[A-Z_]* *//p"
}

echo "\$ $(basename "$setup") /S"
run_and_wait "$setup" /S

# The files: those of the zip, byte for byte, and nothing else but the uninstaller.
unzip -q "$zip" -d "$work/zip"
top=$(find "$work/zip" -mindepth 1 -maxdepth 1 -type d)
(cd "$top" && find . -type f | sort) >"$work/zip.list"
(cd "$installed" && find . -type f | sort) | grep -vx './Uninstall.exe' >"$work/installed.list" ||
  fail "Nothing was installed in Program Files\\Korvane"
diff -u "$work/zip.list" "$work/installed.list" || fail "The installed files are not those of the zip"
while read -r file; do
  cmp -s "$top/$file" "$installed/$file" || fail "$file differs from the zip's"
done <"$work/zip.list"
[ -f "$installed/Uninstall.exe" ] || fail "No Uninstall.exe"
echo "Installed in C:\\Program Files\\Korvane: $(wc -l <"$work/zip.list") files, those of $(basename "$zip"), and Uninstall.exe"

# The Start-menu entry starts the installed window.
[ -f "$menu/Korvane.lnk" ] || fail "No Start-menu entry Korvane"
strings -a -el "$menu/Korvane.lnk" | cat - <(strings -a "$menu/Korvane.lnk") |
  grep -qiF 'Program Files\Korvane\korvane.exe' || fail "The Start-menu entry does not start korvane.exe"
echo "Start menu: Korvane\\Korvane.lnk -> C:\\Program Files\\Korvane\\korvane.exe"

# "Apps" lists a program by its uninstall entry: a name and the command that removes it.
[ "$(uninstall_value DisplayName)" = "Korvane" ] || fail "No uninstall entry named Korvane"
uninstall_string=$(uninstall_value UninstallString)
[ "$uninstall_string" = '"C:\Program Files\Korvane\Uninstall.exe"' ] ||
  fail "The uninstall entry's command is '$uninstall_string'"
echo "Uninstall entry: Korvane, $(uninstall_value DisplayVersion), $uninstall_string"

# The installed command line runs, from the installed files alone.
version=$("$here/wine-run" 'C:\Program Files\Korvane\korvane-cli.exe' --version | tr -d '\r')
echo "Installed korvane-cli.exe --version: $version"
[ -n "$version" ] || fail "The installed korvane-cli.exe printed no version"
packets=$("$here/wine-run" 'C:\Program Files\Korvane\korvane-cli.exe' --check 'C:\Program Files\Korvane\examples\demo.zip' |
  tr -d '\r' | grep '^PACKETS=') || fail "The installed korvane-cli.exe does not pass --check of the installed example"
echo "Installed korvane-cli.exe --check examples\demo.zip: $packets"

echo "\$ Uninstall.exe /S"
run_and_wait 'C:\Program Files\Korvane\Uninstall.exe' /S
[ ! -e "$installed" ] || { find "$installed" >&2; fail "Files are left in Program Files\\Korvane"; }
[ ! -e "$menu" ] || fail "The Start-menu folder Korvane is left"
"$here/wine-run" reg query "$uninstall_key" >/dev/null 2>&1 && fail "The uninstall entry is left"
"$here/wine-run" reg query 'HKLM\Software\Korvane' >/dev/null 2>&1 && fail "HKLM\\Software\\Korvane is left"
echo "Uninstalled: no file, Start-menu entry or registry key of Korvane is left"
