#!/usr/bin/env bash
# The installer under Wine, as a production line uses it:
#   tools/windows/installer-check.sh SETUP.EXE ZIP
# In a Wine prefix of its own, for each kind of install in turn (SETUP.EXE /S /AllUsers, then
# /S /CurrentUser): the install folder (Program Files\Korvane, or the user's
# AppData\Local\Programs\Korvane) must hold exactly the files of ZIP (the same install rules
# make both) and the uninstaller, with the Start-menu entry of the window and the uninstall
# entry that Windows lists in "Apps" (HKLM, or HKCU); the installed korvane-cli.exe must run;
# then Uninstall.exe /S must take all of it away again, leaving the user's settings. Last, the
# interactive installer's page that asks for the kind of install is drawn on Xvfb into
# installer-mode.png beside SETUP.EXE, to be looked at.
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
# A Windows path (C:\...) as the Linux path inside the prefix.
unix_path() { "$here/wine-run" winepath -u "$1" 2>/dev/null | tr -d '\r'; }

unzip -q "$zip" -d "$work/zip"
top=$(find "$work/zip" -mindepth 1 -maxdepth 1 -type d)
(cd "$top" && find . -type f | sort) >"$work/zip.list"

# A setting of the window's and a run record, which no install, update or uninstall may touch.
"$here/wine-run" reg add 'HKCU\Software\korvane\window' /v check /d kept /f >/dev/null
record="$(unix_path "$("$here/wine-run" cmd /c echo %LOCALAPPDATA% | tr -d '\r')")/korvane/runs/check.jsonl"
mkdir -p "$(dirname "$record")"
echo '{"type":"start"}' >"$record"
user_data_kept() {
  "$here/wine-run" reg query 'HKCU\Software\korvane\window' /v check >/dev/null 2>&1 ||
    fail "The window's settings went with $1"
  [ -f "$record" ] || fail "The run records went with $1"
}

check_install() {
  local mode=$1 root menu_root folder
  if [ "$mode" = AllUsers ]; then
    root=HKLM
    folder='C:\Program Files\Korvane'
    menu_root="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"
  else
    root=HKCU
    folder="$("$here/wine-run" cmd /c echo %LOCALAPPDATA% | tr -d '\r')\\Programs\\Korvane"
    menu_root="$(unix_path "$("$here/wine-run" cmd /c echo %APPDATA% | tr -d '\r')")/Microsoft/Windows/Start Menu/Programs"
  fi
  local installed menu
  installed=$(unix_path "$folder")
  menu="$menu_root/Korvane"
  uninstall_key="$root\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korvane"

  echo "\$ $(basename "$setup") /S /$mode"
  run_and_wait "$setup" /S "/$mode"
  # An update: the same installer again removes the install it finds first, then installs.
  echo "\$ $(basename "$setup") /S /$mode   (again, as an update)"
  run_and_wait "$setup" /S "/$mode"
  user_data_kept "the update"
  local other=HKLM
  [ "$root" = HKLM ] && other=HKCU
  "$here/wine-run" reg query "$other\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korvane" >/dev/null 2>&1 &&
    fail "The /$mode install wrote an uninstall entry in $other"

  # The files: those of the zip, byte for byte, and nothing else but the uninstaller.
  (cd "$installed" && find . -type f | sort) | grep -vx './Uninstall.exe' >"$work/installed.list" ||
    fail "Nothing was installed in $folder"
  diff -u "$work/zip.list" "$work/installed.list" || fail "The installed files are not those of the zip"
  while read -r file; do
    cmp -s "$top/$file" "$installed/$file" || fail "$file differs from the zip's"
  done <"$work/zip.list"
  [ -f "$installed/Uninstall.exe" ] || fail "No Uninstall.exe"
  echo "Installed in $folder: $(wc -l <"$work/zip.list") files, those of $(basename "$zip"), and Uninstall.exe"

  # The Start-menu entry starts the installed window.
  [ -f "$menu/Korvane.lnk" ] || fail "No Start-menu entry Korvane in $menu_root"
  strings -a -el "$menu/Korvane.lnk" | cat - <(strings -a "$menu/Korvane.lnk") |
    grep -qiF "$folder\\korvane.exe" || fail "The Start-menu entry does not start korvane.exe"
  echo "Start menu ($root): Korvane\\Korvane.lnk -> $folder\\korvane.exe"

  # "Apps" lists a program by its uninstall entry: a name and the command that removes it.
  [ "$(uninstall_value DisplayName)" = "Korvane" ] || fail "No uninstall entry named Korvane in $root"
  uninstall_string=$(uninstall_value UninstallString)
  [ "$uninstall_string" = "\"$folder\\Uninstall.exe\"" ] ||
    fail "The uninstall entry's command is '$uninstall_string'"
  echo "Uninstall entry ($root): Korvane, $(uninstall_value DisplayVersion), $uninstall_string"

  # The installed command line runs, from the installed files alone.
  version=$("$here/wine-run" --bare "$folder\\korvane-cli.exe" --version | tr -d '\r')
  echo "Installed korvane-cli.exe --version: $version"
  [ -n "$version" ] || fail "The installed korvane-cli.exe printed no version"
  packets=$("$here/wine-run" --bare "$folder\\korvane-cli.exe" --check "$folder\\examples\\demo.zip" |
    tr -d '\r' | grep '^PACKETS=') || fail "The installed korvane-cli.exe does not pass --check of the installed example"
  echo "Installed korvane-cli.exe --check examples\\demo.zip: $packets"
  # A package in a folder named in letters that no one ANSI code page holds.
  odd="$drive_c/Prüfung-固件"
  mkdir -p "$odd" && cp "$(unix_path "$folder\\examples\\demo.zip")" "$odd/demo.zip"
  "$here/wine-run" --bare "$folder\\korvane-cli.exe" --check 'C:\Prüfung-固件\demo.zip' | tr -d '\r' | grep -q '^PACKETS=' ||
    fail "The installed korvane-cli.exe does not pass --check of a package under C:\\Prüfung-固件"
  echo "Installed korvane-cli.exe --check C:\\Prüfung-固件\\demo.zip: passes"
  rm -rf "$odd"

  echo "\$ Uninstall.exe /S"
  run_and_wait "$folder\\Uninstall.exe" /S
  [ ! -e "$installed" ] || { find "$installed" >&2; fail "Files are left in $folder"; }
  [ ! -e "$menu" ] || fail "The Start-menu folder Korvane is left"
  "$here/wine-run" reg query "$uninstall_key" >/dev/null 2>&1 && fail "The uninstall entry is left"
  "$here/wine-run" reg query "$root\\Software\\Korvane\\Korvane" >/dev/null 2>&1 && fail "$root\\Software\\Korvane\\Korvane is left"
  user_data_kept "the uninstall"
  echo "Uninstalled: no file, Start-menu entry or registry key of Korvane is left; the user's settings and run records stay"
}

check_install AllUsers
check_install CurrentUser

# The interactive installer: Welcome, the licence, then the page that asks for the kind of
# install (Enter is Next, then I Agree).
shot="$(dirname "$setup")/installer-mode.png"
rm -f "$shot"
xvfb-run -a -s "-screen 0 800x600x24" bash -c '
  "$1" --display "$2" &
  for _ in $(seq 120); do xdotool search --name "Korvane Setup" >/dev/null 2>&1 && break; sleep 0.5; done
  sleep 2
  xdotool key Return; sleep 2; xdotool key Return; sleep 2
  xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$3"
  wineserver -k' _ "$here/wine-run" "$setup" "$shot" || true
[ -s "$shot" ] || fail "No picture of the installer's page for the kind of install"
echo "The installer's page for the kind of install: $shot"
