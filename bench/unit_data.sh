#!/usr/bin/env bash
# Per-board data: what a package's slot adds to each board (korvane-unit-data-bench), for
# images of 64 KiB, 1 MiB and 8 MiB with the slot at the start (the whole image hashed per
# board), in the middle and at the end; 1,000 boards each.
#   bench/unit_data.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bench="$build/bench/korvane-unit-data-bench"
[ -x "$bench" ] || { echo "build first: ./run.sh build" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" "$work" 1000
