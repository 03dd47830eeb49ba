#!/usr/bin/env bash
# The end-to-end check of the Windows build under Wine, from its zip:
#   tools/windows/e2e.sh LINUX_BUILD WINDOWS_BUILD ZIP
# ZIP is unpacked into a fresh folder, and its programs run from there with nothing else (no
# DLL of the build machine: wine-run --bare), as from a USB stick. korvane-devsim of the Linux
# build offers the demo package's two devices on its pseudo-terminal; a Wine prefix of its
# own, in a temporary folder, maps COM12 to that pseudo-terminal (dosdevices/com12: a port
# above COM9 opens only as \\.\COM12); korvane-cli.exe refuses an edited copy of demo.zip
# signed with a release key (minisign) that it trusts, then downloads the signed demo.zip
# through COM12, showing its signer. It passes when the program exits 0 with "Status:
# Downloading OK" as its last line and both devices hold the package's image byte for byte.
# Then win32_port_tests.exe checks the serial backend on the same port. Last the window,
# korvane.exe, makes the same download on Xvfb as a station starts it (`korvane.exe demo.zip
# --port COM12 --start --exit`) into a fresh simulator on COM12, listed in the registry as a
# serial port the way a driver lists it; it passes when the window closes by itself with exit
# code 0 and both devices hold the image. Every DLL in the zip must have been loaded by one of
# the two programs, and none from outside the folder but Windows' own. Both programs take the
# package from a folder named Prüfung-固件 and write their records under a user named José.
# Last a probe through an
# FTDI adapter (as the registry lists one) whose latency timer holds each answer 16 ms.
set -euo pipefail
# A command that fails without a word of its own is still named.
trap 'echo "e2e.sh: line $LINENO failed with exit code $?" >&2' ERR
here=$(cd "$(dirname "$0")" && pwd)
linux=$(cd "${1:?usage: e2e.sh LINUX_BUILD WINDOWS_BUILD}" && pwd)
windows=$(cd "${2:?usage: e2e.sh LINUX_BUILD WINDOWS_BUILD ZIP}" && pwd)
zip=$(realpath "${3:?usage: e2e.sh LINUX_BUILD WINDOWS_BUILD ZIP}")

work=$(mktemp -d)
unzip -q "$zip" -d "$work/unpacked"
app=$(find "$work/unpacked" -mindepth 1 -maxdepth 1 -type d)
package="$app/examples/demo.zip"
image="$windows/examples/demo.bin"
cli="$app/korvane-cli.exe"
window="$app/korvane.exe"
com=COM12

source "$here/../devsim-start.sh"
source "$here/wine-prefix.sh"
cleanup() {
  devsim_stop
  wine_prefix_remove
  rm -rf "$work"
}
trap cleanup EXIT
wine_prefix_copy

devsim_start "$linux/tools/korvane-devsim" "$work" --package "$package" --out "$work/out" || exit 1
ln -sfn "$devsim_port" "$WINEPREFIX/dosdevices/${com,,}"
echo "Simulated devices 0x10 and 0x11 on $devsim_port, which Wine offers as $com"
echo "\$ korvane-cli.exe --port $com demo.zip"

status=0
cp "$package" "$work/demo.zip"
# The package signed by a release key that the download trusts, as on Linux; an edited copy
# is refused before any traffic.
minisign -G -W -p "$work/release.pub" -s "$work/release.key" >/dev/null
minisign -S -s "$work/release.key" -m "$work/demo.zip" -t "demo for Windows" >/dev/null
cp "$work/demo.zip" "$work/edited.zip" && cp "$work/demo.zip.minisig" "$work/edited.zip.minisig"
printf 'X' >>"$work/edited.zip"
edited=0
(cd "$work" && "$here/wine-run" --bare "$cli" --check --trust release.pub edited.zip >"$work/edited.raw" 2>"$work/edited.err") ||
  edited=$?
if [ "$edited" -ne 2 ] || ! grep -q "Package signature is not valid!" "$work/edited.raw"; then
  echo "korvane-cli.exe took an edited signed package (exit code $edited)" >&2
  cat "$work/edited.raw" "$work/edited.err" >&2
  exit 1
fi
echo "korvane-cli.exe --check --trust release.pub edited.zip: Package signature is not valid! (exit code 2)"
# Its standard error (no progress bar off a terminal) also takes what the prefix's
# wineserver prints when it is ended.
# The package lies in a folder named in letters that no one ANSI code page holds, and the
# report goes into a user's folder whose name has one outside ASCII.
odd="$work/Prüfung-固件"
mkdir -p "$odd" "$work/José"
cp "$work/demo.zip" "$work/demo.zip.minisig" "$odd/"
winpath() { "$here/wine-run" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
(cd "$work" && WINEDEBUG=+loaddll "$here/wine-run" --bare "$cli" --port "$com" --trust release.pub \
  --report "$(winpath "$work/José/run.jsonl")" "$(winpath "$odd/demo.zip")" >"$work/cli.raw" 2>"$work/cli.err") ||
  status=$?
tr -d '\r' <"$work/cli.raw" | tee "$work/cli.out"
if ! grep -q 'signed by key [0-9A-F]* (verified): "demo for Windows"' "$work/cli.err"; then
  echo "korvane-cli.exe did not show the package's verified signer" >&2
  cat "$work/cli.err" >&2
  exit 1
fi

# The serial backend's own checks on the same COM port, after the download: exclusive open,
# the speeds, read time-outs and the drain of the output queue.
port_status=0
echo "\$ win32_port_tests.exe (KORVANE_TEST_PORT=$com)"
KORVANE_TEST_PORT=$com "$here/wine-run" "$windows/tests/link/win32_port_tests.exe" --gtest_brief=1 \
  2>>"$work/cli.err" | tr -d '\r' || port_status=$?
devsim_stop

if [ "$status" -ne 0 ]; then
  cat "$work/cli.err" >&2
  echo "korvane-cli.exe ended with exit code $status" >&2
  exit 1
fi
if [ "$(tail -n 1 "$work/cli.out")" != "Status: Downloading OK" ]; then
  echo "korvane-cli.exe did not end with \"Downloading OK\"" >&2
  exit 1
fi
if [ "$port_status" -ne 0 ]; then
  echo "The serial backend's checks failed" >&2
  exit 1
fi
devsim_check_images "$work/out" "$image" 0x10 0x11 || exit 1
grep -q 'Prüfung-固件' "$work/José/run.jsonl" ||
  { echo "korvane-cli.exe's report under José does not name the package under Prüfung-固件" >&2; exit 1; }
echo "korvane-cli.exe read a package under Prüfung-固件 and wrote its report under José"

# The window. Windows lists a port (and so the window offers it) only when a driver has put it
# under HARDWARE\DEVICEMAP\SERIALCOMM; that key lives only as long as the prefix's wineserver,
# which is therefore kept running until the end.
mkdir "$work/window"
devsim_start "$linux/tools/korvane-devsim" "$work/window" --package "$package" --out "$work/window/out" || exit 1
ln -sfn "$devsim_port" "$WINEPREFIX/dosdevices/${com,,}"
# The server of the download above may still be lingering, and a persistent one starts only
# once it is gone: even after `wineserver -w` returns, -p may find it there for a moment, so
# the start and the listing are tried again for up to 20 s. The server has no terminal, so
# the simulator's pseudo-terminal becomes its controlling one, and the simulator's end hangs
# it up: Debian's wineserver then dumps all its objects on its standard error, which is why
# that goes nowhere.
listed=no
for _ in $(seq 40); do
  wineserver -w || true
  if wineserver -p 2>/dev/null &&
    "$here/wine-run" reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v 'KorvaneTest12' /t REG_SZ /d "$com" /f >/dev/null &&
    "$here/wine-run" reg query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v 'KorvaneTest12' >/dev/null 2>&1; then
    listed=yes
    break
  fi
  wineserver -k 2>/dev/null || true
  sleep 0.5
done
[ "$listed" = yes ] || { echo "$com could not be listed under HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM" >&2; exit 1; }
# The port list sorts by number: COM2 before COM10 before COM12, whatever the registry's order.
for n in 10 2; do
  "$here/wine-run" reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v "KorvaneTest$n" /t REG_SZ /d "COM$n" /f >/dev/null
done
order=$("$here/wine-run" --bare "$cli" --list-ports | tr -d '\r' | cut -f1 | grep -xE 'COM(2|10|12)' | tr '\n' ' ')
[ "$order" = "COM2 COM10 COM12 " ] || { echo "korvane-cli.exe --list-ports lists '$order'" >&2; exit 1; }
echo "korvane-cli.exe --list-ports: $order(in that order)"
echo "Simulated devices 0x10 and 0x11 on $devsim_port, which Wine offers as $com"
echo "\$ korvane.exe demo.zip --port $com --start --exit"
# The window's records go into the data folder of a user named José, and its package lies
# under Prüfung-固件.
mkdir -p "$odd/window" "$WINEPREFIX/drive_c/users/José/AppData/Local"
cp "$package" "$odd/window/demo.zip"
"$here/wine-run" reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders' \
  /v 'Local AppData' /t REG_EXPAND_SZ /d 'C:\users\José\AppData\Local' /f >/dev/null
status=0
(cd "$work" && WINEDEBUG=+loaddll timeout 300 xvfb-run -a -s "-screen 0 1024x768x24" \
  "$here/wine-run" --display --bare "$window" "$(winpath "$odd/window/demo.zip")" --port "$com" --start --exit \
  >"$work/window.out" 2>"$work/window.err") || status=$?
devsim_stop
if [ "$status" -ne 0 ]; then
  tr -d '\r' <"$work/window.err" >&2
  echo "korvane.exe ended with exit code $status" >&2
  exit 1
fi
echo "korvane.exe closed by itself with exit code 0"
devsim_check_images "$work/window/out" "$image" 0x10 0x11 || exit 1
records=$(find "$WINEPREFIX/drive_c/users/José/AppData/Local" -path '*/runs/*.jsonl' 2>/dev/null | head -n 1)
[ -n "$records" ] && grep -q 'Prüfung-固件' "$records" ||
  { echo "korvane.exe kept no record under José's data folder naming the package under Prüfung-固件" >&2; exit 1; }
echo "korvane.exe read a package under Prüfung-固件 and kept its record under José's data folder"

# A slow adapter: COM12 as an FTDI driver lists it, with its LatencyTimer at the driver's 16 ms,
# in front of a simulator that holds each answer 16 ms. The probe names the latency and the
# registry key's value.
mkdir "$work/latency"
devsim_start "$linux/tools/korvane-devsim" "$work/latency" --package "$package" --latency 16 --line-rate || exit 1
ln -sfn "$devsim_port" "$WINEPREFIX/dosdevices/${com,,}"
ftdi='HKLM\SYSTEM\CurrentControlSet\Enum\FTDIBUS\VID_0403+PID_6001+KORVANE1A\0000\Device Parameters'
"$here/wine-run" reg add "$ftdi" /v PortName /t REG_SZ /d "$com" /f >/dev/null
"$here/wine-run" reg add "$ftdi" /v LatencyTimer /t REG_DWORD /d 16 /f >/dev/null
echo "\$ korvane-cli.exe --port $com --probe demo.zip (an FTDI LatencyTimer of 16 ms)"
status=0
(cd "$work" && "$here/wine-run" --bare "$cli" --port "$com" --probe demo.zip >"$work/latency.raw" 2>"$work/latency.err") ||
  status=$?
devsim_stop
tr -d '\r' <"$work/latency.raw" | grep '^latency:' || true
if [ "$status" -ne 0 ] || ! tr -d '\r' <"$work/latency.err" | grep -qE "The serial adapter adds [0-9]+ ms to each answer.*Its FTDI driver's LatencyTimer is 16 ms \\(HKLM.*FTDIBUS.*Device Parameters\\)"; then
  echo "korvane-cli.exe --probe did not name the FTDI latency timer (exit code $status)" >&2
  cat "$work/latency.raw" "$work/latency.err" | tr -d '\r' >&2
  exit 1
fi
echo "korvane-cli.exe --probe named the adapter's latency and its driver's LatencyTimer"

# The DLLs: Wine's loaddll channel names every module a program loaded, with its path.
loaded() { tr -d '\r' <"$1" | sed -n 's/.*Loaded L"\([^"]*\)".*/\1/p' | tr '\\' / | tr -s / | sort -u; }
{ loaded "$work/cli.err"; loaded "$work/window.err"; } | sort -u >"$work/loaded.list"
folder=$("$here/wine-run" winepath -w "$app" 2>/dev/null | tr -d '\r' | tr '\\' / | tr -s /)
outside=$(grep -viF "$folder/" "$work/loaded.list" | grep -viE '^C:/windows/' || true)
[ -z "$outside" ] || { echo "DLLs loaded from outside the unpacked zip and Windows:" >&2; echo "$outside" >&2; exit 1; }
unused=""
while read -r dll; do
  grep -qixF "$folder/$dll" "$work/loaded.list" || unused+=" $dll"
done < <(cd "$app" && find . -iname '*.dll' | sed 's|^\./||' | sort)
[ -z "$unused" ] || { echo "DLLs in the zip that neither program loaded:$unused" >&2; exit 1; }
# And what they import: every DLL that a program or a DLL of the zip names lies beside the
# programs or is one of Windows' own. One that the MinGW-w64 tree or the libraries built here
# hold (zlib1.dll, say) is none of Windows', whatever Wine offers in its place.
cache=${KORVANE_WINDOWS_CACHE:-$HOME/.cache/korvane-windows}
foreign=""
while read -r file; do
  for dll in $(x86_64-w64-mingw32-objdump -p "$app/$file" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
    [ -n "$(find "$app" -maxdepth 1 -iname "$dll")" ] && continue
    [ -z "$(find /usr/x86_64-w64-mingw32 /usr/lib/gcc/x86_64-w64-mingw32 "$cache/qt" "$cache/prefix" -iname "$dll" 2>/dev/null | head -n 1)" ] ||
      foreign+=" $file imports $dll;"
  done
done < <(cd "$app" && find . -iname '*.exe' -o -iname '*.dll' | sed 's|^\./||')
[ -z "$foreign" ] || { echo "The zip lacks DLLs that Windows does not have:$foreign" >&2; exit 1; }
echo "Every DLL of the zip was loaded from its folder: $(cd "$app" && find . -iname '*.dll' | sed 's|^\./||' | sort | tr '\n' ' ')"
