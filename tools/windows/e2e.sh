#!/usr/bin/env bash
# The end-to-end check of the Windows build under Wine:
#   tools/windows/e2e.sh LINUX_BUILD WINDOWS_BUILD
# korvane-devsim of the Linux build offers the demo package's two devices on its
# pseudo-terminal; a Wine prefix of its own, in a temporary folder, maps COM5 to that
# pseudo-terminal (dosdevices/com5); korvane-cli.exe downloads demo.zip through COM5. It
# passes when the program exits 0 with "Status: Downloading OK" as its last line and both
# devices hold the package's image byte for byte. Then win32_port_tests.exe checks the serial
# backend on the same port.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
linux=$(cd "${1:?usage: e2e.sh LINUX_BUILD WINDOWS_BUILD}" && pwd)
windows=$(cd "${2:?usage: e2e.sh LINUX_BUILD WINDOWS_BUILD}" && pwd)
cache=${KORVANE_WINDOWS_CACHE:-$HOME/.cache/korvane-windows}

package="$windows/examples/demo.zip"
image="$windows/examples/demo.bin"
cli="$windows/cli/korvane-cli.exe"
com=COM5

work=$(mktemp -d)
export WINEPREFIX="$work/wine"
source "$here/../devsim-start.sh"
cleanup() {
  devsim_stop
  # Ends the temporary prefix's own wineserver (and any program left in that prefix).
  if [ -d "$WINEPREFIX" ]; then wineserver -k >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A copy of the cached prefix starts in a second where a new one takes a minute.
if [ ! -f "$cache/wine/system.reg" ]; then
  WINEPREFIX="$cache/wine" "$here/wine-run" cmd /c exit 0 >/dev/null 2>&1 || true  # makes it
fi
WINEPREFIX="$cache/wine" wineserver --wait 2>/dev/null || true  # no file half-written
cp -a "$cache/wine" "$WINEPREFIX"

devsim_start "$linux/tools/korvane-devsim" "$work" --package "$package" --out "$work/out" || exit 1
ln -sfn "$devsim_port" "$WINEPREFIX/dosdevices/${com,,}"
echo "Simulated devices 0x10 and 0x11 on $devsim_port, which Wine offers as $com"
echo "\$ korvane-cli.exe --port $com demo.zip"

status=0
cp "$package" "$work/demo.zip"
# Its standard error (no progress bar off a terminal) also takes what the prefix's
# wineserver prints when it is ended.
(cd "$work" && "$here/wine-run" "$cli" --port "$com" demo.zip >"$work/cli.raw" 2>"$work/cli.err") || status=$?
tr -d '\r' <"$work/cli.raw" | tee "$work/cli.out"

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
