#!/usr/bin/env bash
# The folders depend one way, lowest first: help (the --help layout, which includes nothing of
# ours), protocol, package, link, core, programming, then the front ends app and cli. Fails on
# any include from a folder to a higher one (or from one front end to the other), on any
# include of link, core, programming or a front end from the simulator (tools/devsim), which
# plays the device and must not share the host's code, and on a circle between the files of
# one folder (a file and its header taken as one: core/A.cpp including core/B.h while
# core/B.cpp includes core/A.h is a circle). Prints every such include and circle.
#   tools/check-layers.sh [SOURCE_DIR]
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"

rank() {
  case "$1" in
    help) echo -1 ;;
    protocol) echo 0 ;;
    package) echo 1 ;;
    link) echo 2 ;;
    core) echo 3 ;;
    programming) echo 4 ;;
    app | cli) echo 5 ;;
    *) echo "" ;;
  esac
}

found=0
edges=""
while IFS= read -r line; do
  file=${line%%:*}
  target=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"/]*\)\/.*/\1/p' <<<"${line#*:}")
  [ -n "$target" ] || continue
  to=$(rank "$target")
  [ -n "$to" ] || continue
  case "$file" in
    tools/devsim/*)
      case "$target" in
        link | core | programming | app | cli)
          echo "$file: the simulator includes $target/: ${line#*:}"
          found=$((found + 1))
          ;;
      esac
      continue
      ;;
  esac
  from_folder=${file%%/*}
  from=$(rank "$from_folder")
  [ -n "$from" ] || continue
  [ "$from_folder" != "$target" ] || continue
  edges+="$from_folder $target"$'\n'
  if [ "$to" -gt "$from" ] || { [ "$to" -eq "$from" ] && [ "$from" -eq 5 ]; }; then
    echo "$file: $from_folder/ includes the higher $target/: ${line#*:}"
    found=$((found + 1))
  fi
done < <(grep -rHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' \
           --include='*.h' --include='*.cpp' help protocol package link core programming app cli tools/devsim 2>/dev/null || true)

circles=0
while read -r a b; do
  [ -n "$a" ] || continue
  if [[ "$a" < "$b" ]] && grep -qx "$b $a" <<<"$edges"; then
    echo "circle: $a/ and $b/ include each other"
    circles=$((circles + 1))
  fi
done < <(sort -u <<<"$edges")

# Inside each folder, the files (a header with its source as one) must not include each other
# round: tsort names a loop when there is one.
for folder in help protocol package link core programming app cli tools/devsim; do
  [ -d "$folder" ] || continue
  own=${folder##*/}
  loop=$(for file in "$folder"/*.h "$folder"/*.cpp; do
           [ -e "$file" ] || continue
           unit=$(basename "${file%.*}")
           sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"'"$own"'\/\([A-Za-z0-9_]*\)\.h".*/\1/p' "$file" |
             while read -r to; do [ "$to" = "$unit" ] || echo "$unit $to"; done
         done | { tsort 2>&1 >/dev/null || true; } | sed -n 's/^tsort: \([A-Za-z0-9_]*\)$/\1/p' | tr '\n' ' ')
  if [ -n "$loop" ]; then
    echo "circle inside $folder/: ${loop% }"
    found=$((found + 1))
  fi
done

if [ "$found" -gt 0 ]; then
  echo "$found includes against the folders' order or circles inside a folder, $circles circles between folders" >&2
  exit 1
fi
echo "The folders depend one way, and the files inside each folder too"
