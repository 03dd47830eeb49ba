#!/usr/bin/env bash
# A PNG of the window under Xvfb: idle on its page "Main", or with --during-run in the middle
# of a download of the example package into korvane-devsim's simulated devices; the details
# view half-way through that download (--details-during-run) or after a run whose second
# device is not in boot mode (--details-after-failure).
#   app/screenshot.sh BUILD_DIR FILE [--during-run | --details-during-run | --details-after-failure]
set -euo pipefail

build=$1
file=$2
mode=${3:-}
shot="$build/app/korvane-screenshot"
mkdir -p "$(dirname "$file")"

on_xvfb() { xvfb-run -a -s "-screen 0 1024x768x24" "$@"; }

if [ -z "$mode" ]; then
  on_xvfb "$shot" "$file"
elif [ "$mode" = "--during-run" ] || [ "$mode" = "--details-during-run" ] || [ "$mode" = "--details-after-failure" ]; then
  package="$build/examples/demo.zip"
  work=$(mktemp -d)
  source "$(dirname "${BASH_SOURCE[0]}")/../tools/devsim-start.sh"
  trap 'devsim_stop; rm -rf "$work"' EXIT
  if [ "$mode" = "--details-after-failure" ]; then
    devsim_start "$build/tools/korvane-devsim" "$work" --package "$package" --fault noboot@0x11 || exit 1
    on_xvfb "$shot" "$file" --package "$package" --port "$devsim_port" --at-end --details
  else
    # --line-rate makes the transfer take the time it would on the wire, so the picture
    # catches the bars half-way.
    devsim_start "$build/tools/korvane-devsim" "$work" --package "$package" --line-rate || exit 1
    details=()
    [ "$mode" = "--details-during-run" ] && details=(--details)
    on_xvfb "$shot" "$file" --package "$package" --port "$devsim_port" --after-ms 2500 "${details[@]}"
  fi
else
  echo "usage: $0 BUILD_DIR FILE [--during-run | --details-during-run | --details-after-failure]" >&2
  exit 3
fi
echo "Screenshot written to $file"
