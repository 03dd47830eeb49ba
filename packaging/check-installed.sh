#!/usr/bin/env bash
# Installs a built Korvane package with apt, tries it from the installed files alone (never
# the build folder), takes a screenshot of the installed window under Xvfb, and removes the
# package again, whatever happened. Needs root, xvfb, x11-utils and netpbm.
#   packaging/check-installed.sh PACKAGE.deb [SCREENSHOT.png]
set -euo pipefail
deb=$(realpath "$1")
shot=$(realpath -m "${2:-installed-screenshot.png}")
export DEBIAN_FRONTEND=noninteractive

work=$(mktemp -d)
xvfb_pid="" window_pid=""
cleanup() {
  set +e
  local pid
  for pid in $window_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  cd /
  rm -rf "$work"
  apt-get remove -y -qq korvane >/dev/null || true
}
trap cleanup EXIT

apt-get install -y -qq "$deb"
# From here on only what the package installed: no build folder on the path, in an empty folder.
cd "$work"
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

set -x
korvane-cli --version
korvane-cli --check /usr/share/korvane/examples/demo.zip
man -w korvane-cli
man -w korvane-devsim
man -w korvane
man -w 5 korvane-files
man -w 5 korvane-package
bash -n /usr/share/bash-completion/completions/korvane-cli
bash -n /usr/share/bash-completion/completions/korvane-devsim
desktop-file-validate /usr/share/applications/korvane.desktop
set +x

# The installed window with the example package named on its command line, as the desktop
# entry starts it, on an Xvfb whose screen is also a file (-fbdir) to take the picture from.
exec 3>"$work/display"
# Its output goes to a file, so that a caller reading ours through a pipe never waits for it.
Xvfb -displayfd 3 -screen 0 1024x768x24 -fbdir "$work" -nolisten tcp -nocursor >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
deadline=$((SECONDS + 30))
until [ -s "$work/display" ]; do
  [ "$SECONDS" -lt "$deadline" ] || { echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
export DISPLAY=:$(head -1 "$work/display")
korvane /usr/share/korvane/examples/demo.zip >"$work/korvane.log" 2>&1 &
window_pid=$!

# Once the window is on screen and painted: its teal background shows in the picture.
teal='^ *0 +157 +161[[:space:]]'  # ppmhist: red, green, blue, luminance, count
deadline=$((SECONDS + 30))
while :; do
  if geometry=$(xwininfo -name Korvane 2>/dev/null) && grep -q 'Map State: IsViewable' <<<"$geometry"; then
    x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$geometry")
    y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$geometry")
    w=$(awk '/Width:/ {print $2}' <<<"$geometry")
    h=$(awk '/Height:/ {print $2}' <<<"$geometry")
    xwdtopnm "$work/Xvfb_screen0" 2>/dev/null | pamcut -left "$x" -top "$y" -width "$w" -height "$h" >"$work/window.ppm"
    if ppmhist -noheader "$work/window.ppm" | grep -Eq "$teal"; then break; fi
  fi
  kill -0 "$window_pid" 2>/dev/null || { echo "korvane ended before it showed its window:" >&2; cat "$work/korvane.log" >&2; exit 1; }
  [ "$SECONDS" -lt "$deadline" ] || { echo "the window did not show within 30 s:" >&2; cat "$work/korvane.log" >&2; exit 1; }
  sleep 0.2
done
mkdir -p "$(dirname "$shot")"
pnmtopng "$work/window.ppm" >"$shot"
echo "Screenshot of the installed window: $shot (${w} x ${h})"
