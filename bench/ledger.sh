#!/usr/bin/env bash
# The ledger of boards:
#   - 10,000 boards over 8 slots into one ledger, each slot with its own connection, their
#     serials from one counter file (korvane-ledger-bench): what a board's serial and its two
#     transactions cost, every row present, no counter value taken twice;
#   - korvane-cli --history of one serial among 100,000 rows, the whole program from its
#     start to its exit (best and median of 9).
#   bench/ledger.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cli="$build/cli/korvane-cli"
bench="$build/bench/korvane-ledger-bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -x "$cli" ] && [ -x "$bench" ] || { echo "build first: ./run.sh build (with KORVANE_LEDGER)" >&2; exit 1; }

"$bench" "$work/line.sqlite" "$work/counter.txt" 10000 8
echo "the counter holds $(cat "$work/counter.txt") after the boards"
# One slot alone: what a board pays with no other writer to wait for.
"$bench" "$work/one.sqlite" "$work/counter1.txt" 1000 1

"$bench" fill "$work/history.sqlite" 100000
"$bench" "$work/history.sqlite" "$work/counter2.txt" 8 1 >/dev/null
times=()
for _ in 1 2 3 4 5 6 7 8 9; do
  t0=$EPOCHREALTIME
  "$cli" --ledger "$work/history.sqlite" --history SN-000004 >/dev/null
  t1=$EPOCHREALTIME
  times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) * 1000 }')")
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
echo "korvane-cli --history of one serial among $(( 100000 + 8 )) rows: best $(echo "$sorted" | head -1) ms, median $(echo "$sorted" | sed -n 5p) ms"
t0=$EPOCHREALTIME
"$cli" --ledger "$work/history.sqlite" --history --since 2000-01-01 --csv >"$work/all.csv"
t1=$EPOCHREALTIME
echo "--history --since --csv of every row: $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", (b - a) * 1000 }') ms, $(( $(wc -l <"$work/all.csv") - 1 )) rows"
