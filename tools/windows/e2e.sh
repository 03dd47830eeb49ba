#!/usr/bin/env bash
# The end-to-end check of the Windows build under Wine:
#   tools/windows/e2e.sh LINUX_BUILD WINDOWS_BUILD
# korvane-devsim of the Linux build offers the demo package's two devices on its
# pseudo-terminal; a Wine prefix of its own, in a temporary folder, maps COM5 to that
# pseudo-terminal (dosdevices/com5); korvane-cli.exe refuses an edited copy of demo.zip signed
# with a release key (minisign) that it trusts, then downloads the signed demo.zip through
# COM5, showing its signer. It passes when the program exits 0 with "Status: Downloading OK"
# as its last line and both
# devices hold the package's image byte for byte. Then win32_port_tests.exe checks the serial
# backend on the same port. Last the window, korvane.exe, makes the same download on Xvfb as
# a station starts it (`korvane.exe demo.zip --port COM7 --start --exit`) into a fresh
# simulator on COM7, listed in the registry as a serial port the way a driver lists it; it
# passes when the window closes by itself with exit code 0 and both devices hold the image.
set -euo pipefail
# A command that fails without a word of its own is still named.
trap 'echo "e2e.sh: line $LINENO failed with exit code $?" >&2' ERR
here=$(cd "$(dirname "$0")" && pwd)
linux=$(cd "${1:?usage: e2e.sh LINUX_BUILD WINDOWS_BUILD}" && pwd)
windows=$(cd "${2:?usage: e2e.sh LINUX_BUILD WINDOWS_BUILD}" && pwd)

package="$windows/examples/demo.zip"
image="$windows/examples/demo.bin"
cli="$windows/cli/korvane-cli.exe"
window="$windows/app/korvane.exe"
com=COM5

work=$(mktemp -d)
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
(cd "$work" && "$here/wine-run" "$cli" --check --trust release.pub edited.zip >"$work/edited.raw" 2>"$work/edited.err") ||
  edited=$?
if [ "$edited" -ne 2 ] || ! grep -q "Package signature is not valid!" "$work/edited.raw"; then
  echo "korvane-cli.exe took an edited signed package (exit code $edited)" >&2
  cat "$work/edited.raw" "$work/edited.err" >&2
  exit 1
fi
echo "korvane-cli.exe --check --trust release.pub edited.zip: Package signature is not valid! (exit code 2)"
# Its standard error (no progress bar off a terminal) also takes what the prefix's
# wineserver prints when it is ended.
(cd "$work" && "$here/wine-run" "$cli" --port "$com" --trust release.pub demo.zip >"$work/cli.raw" 2>"$work/cli.err") ||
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

# The window. Windows lists a port (and so the window offers it) only when a driver has put it
# under HARDWARE\DEVICEMAP\SERIALCOMM; that key lives only as long as the prefix's wineserver,
# which is therefore kept running until the end.
com=COM7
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
    "$here/wine-run" reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v 'KorvaneTest7' /t REG_SZ /d "$com" /f >/dev/null &&
    "$here/wine-run" reg query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v 'KorvaneTest7' >/dev/null 2>&1; then
    listed=yes
    break
  fi
  wineserver -k 2>/dev/null || true
  sleep 0.5
done
[ "$listed" = yes ] || { echo "$com could not be listed under HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM" >&2; exit 1; }
echo "Simulated devices 0x10 and 0x11 on $devsim_port, which Wine offers as $com"
echo "\$ korvane.exe demo.zip --port $com --start --exit"
status=0
(cd "$work" && timeout 300 xvfb-run -a -s "-screen 0 1024x768x24" \
  "$here/wine-run" --display "$window" demo.zip --port "$com" --start --exit \
  >"$work/window.out" 2>"$work/window.err") || status=$?
devsim_stop
if [ "$status" -ne 0 ]; then
  tr -d '\r' <"$work/window.err" >&2
  echo "korvane.exe ended with exit code $status" >&2
  exit 1
fi
echo "korvane.exe closed by itself with exit code 0"
devsim_check_images "$work/window/out" "$image" 0x10 0x11 || exit 1
