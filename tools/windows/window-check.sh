#!/usr/bin/env bash
# The window of the Windows build under Wine and Xvfb, beside the Linux window:
#   tools/windows/window-check.sh LINUX_BUILD WINDOWS_BUILD
# korvane-screenshot of each build draws the idle window and writes where each control is
# and which font it got (--layout). Passes when both windows have the same controls at the
# same places and sizes, with the same (embedded Dosis) fonts, and the two pictures agree but
# for the native style's frames (tools/windows/compare-window.py). The pictures and layouts
# stay in WINDOWS_BUILD as window-linux.* and window-windows.*, to be looked at.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
linux=$(cd "${1:?usage: window-check.sh LINUX_BUILD WINDOWS_BUILD}" && pwd)
windows=$(cd "${2:?usage: window-check.sh LINUX_BUILD WINDOWS_BUILD}" && pwd)
source "$here/wine-prefix.sh"

wine_prefix_copy
on_xvfb() { xvfb-run -a -s "-screen 0 1024x768x24" "$@"; }

on_xvfb "$linux/app/korvane-screenshot" "$windows/window-linux.png" --layout "$windows/window-linux.txt"
# Wine takes Windows paths; Z: is the root of the build machine.
on_xvfb "$here/wine-run" --display "$windows/app/korvane-screenshot.exe" \
  "Z:$windows/window-windows.png" --layout "Z:$windows/window-windows.txt"
python3 "$here/compare-window.py" "$windows/window-linux" "$windows/window-windows"
