#!/usr/bin/env bash
# Korvane's one entry point for set-up, build, tests and the demo.
#   ./run.sh test         install what is missing, build, run every test
#   ./run.sh demo         download an example package into two simulated devices
#   ./run.sh gui          build and start the window
#   ./run.sh screenshot [FILE]   a PNG of the window under Xvfb (default build/screenshot.png)
#   ./run.sh build        install what is missing and build only
#   ./run.sh bench        build, then run every benchmark in bench/ (bench/*.sh) and print figures
set -euo pipefail
cd "$(dirname "$0")"

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-2}

# Debian 12 packages, and why each is there:
PACKAGES=(
  build-essential cmake pkg-config ccache   # compiler and build
  libgtest-dev googletest                   # unit and end-to-end tests
  qt6-base-dev                              # the window (Qt 6 Widgets)
  libzip-dev                                # reading .zip packages
  libserialport-dev                         # listing serial ports (and the Windows backend)
  libcli11-dev                              # command-line options of korvane-cli and korvane-devsim
  nlohmann-json3-dev                        # JSON of korvane-cli's run report and korvane-devsim's log
  libssl-dev                                # SHA-256 of the package in the run report (libcrypto)
  fonts-dosis                               # the window's fonts, embedded at build time
  xvfb xauth                                # screenshots of the window
  strace jq                                 # ./run.sh bench: system calls, the simulator's log
)

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
}

build() {
  install_missing
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$BUILD_DIR" -j"$JOBS"
}

cmd=${1:-test}
shift || true
case "$cmd" in
  build)
    build
    ;;
  test)
    build
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$JOBS"
    ;;
  demo)
    build
    package="$BUILD_DIR/examples/demo.zip"
    image="$BUILD_DIR/examples/demo.bin"
    work=$(mktemp -d)
    source tools/devsim-start.sh
    trap 'devsim_stop; rm -rf "$work"' EXIT

    # Two simulated devices, as the package describes them; --line-rate lets the bytes take
    # their time on the wire, so the progress can be followed.
    devsim_start "$BUILD_DIR/tools/korvane-devsim" "$work" \
      --package "$package" --out "$work/out" --line-rate || exit 1
    port=$devsim_port
    echo "Simulated devices 0x10 and 0x11 on $port"
    echo "\$ korvane-cli --port $port $package"
    status=0
    "$BUILD_DIR/cli/korvane-cli" --port "$port" "$package" || status=$?
    devsim_stop
    [ "$status" -eq 0 ] || { echo "korvane-cli ended with exit code $status" >&2; exit "$status"; }

    for address in 0x10 0x11; do
      received="$work/out/device-$address.bin"
      if cmp -s "$received" "$image"; then
        echo "Device $address received the whole image: $(stat -c %s "$received") bytes, identical to demo.bin"
      else
        echo "Device $address did not receive the image of the package" >&2
        exit 1
      fi
    done
    ;;
  bench)
    # Each bench/*.sh takes the build folder and prints its figures; none of them is a test.
    build
    for script in bench/*.sh; do
      [ -e "$script" ] || continue
      echo "== $script"
      bash "$script" "$BUILD_DIR"
    done
    ;;
  gui)
    build
    exec "$BUILD_DIR/app/korvane"
    ;;
  screenshot)
    # ./run.sh screenshot [FILE] [--during-run]: the page "Main", or a run into korvane-devsim.
    file=${1:-$BUILD_DIR/screenshot.png}
    build
    app/screenshot.sh "$BUILD_DIR" "$file" "${2:-}"
    ;;
  *)
    echo "usage: $0 {test|build|demo|bench|gui|screenshot [FILE]}" >&2
    exit 3
    ;;
esac
