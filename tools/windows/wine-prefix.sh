# Sourced by the Windows checks: a Wine prefix of the caller's own, in a temporary folder.
#   wine_prefix_copy      sets WINEPREFIX to a copy of the cached prefix (made on first use)
#   wine_prefix_remove    ends that prefix's wineserver (and any program left in it) and
#                         removes the folder; safe to call more than once
# A copy starts in a second where a new prefix takes a minute.
wine_prefix_dir=""

wine_prefix_copy() {
  local tools cache
  tools=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  cache=${KORVANE_WINDOWS_CACHE:-$HOME/.cache/korvane-windows}
  if [ ! -f "$cache/wine/system.reg" ]; then
    WINEPREFIX="$cache/wine" "$tools/wine-run" cmd /c exit 0 >/dev/null 2>&1 || true  # makes it
  fi
  WINEPREFIX="$cache/wine" wineserver --wait 2>/dev/null || true  # no file half-written
  wine_prefix_dir=$(mktemp -d)
  export WINEPREFIX="$wine_prefix_dir/wine"
  cp -a "$cache/wine" "$WINEPREFIX"
}

wine_prefix_remove() {
  if [ -n "$wine_prefix_dir" ] && [ -d "$wine_prefix_dir" ]; then
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$wine_prefix_dir"
  fi
  wine_prefix_dir=""
}
