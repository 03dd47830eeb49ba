#!/usr/bin/env bash
# Korvane's one entry point for set-up, build, tests and the demo.
#   ./run.sh test         install what is missing, build, run every test
#   ./run.sh demo         build korvane-cli and korvane-devsim only, then download an example
#                         package into two simulated devices and print each phase's time
#   ./run.sh demo --station   the same programs as a production station: five boards on two
#                         simulated fixtures, one of them failing, and the counters; each
#                         board's serial from a counter, then one serial refused as a repeat
#   ./run.sh gui          build and start the window
#   ./run.sh screenshot [FILE] [MODE]   a PNG of the window under Xvfb (default
#                         build/screenshot.png; a relative FILE is taken from the current folder),
#                         MODE --during-run half-way through a download into korvane-devsim,
#                         --details-during-run or --details-after-failure the details view
#   ./run.sh build        install what is missing and build only
#   ./run.sh bench        build, then run every benchmark in bench/ (bench/*.sh) and print figures
#   ./run.sh fuzz [SECONDS]   build the fuzz targets with clang and run each for SECONDS (60)
#   ./run.sh package      build, then build/korvane_<version>_<arch>.deb, checked by lintian
#   ./run.sh windows      cross-build for Windows into build-windows/ (Qt built once into the
#                         cache), run its unit tests, the window beside the Linux one and
#                         downloads into korvane-devsim under Wine, pack the zip and the
#                         installer and try the installer under Wine
set -euo pipefail
# Where run.sh was started: a relative FILE of screenshot is taken from there.
START_DIR=$PWD
cd "$(dirname "$0")"

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-2}

# Debian 12 packages, and why each is there. ./run.sh demo installs only the first list.
DEMO_PACKAGES=(
  build-essential cmake pkg-config ccache   # compiler and build
  ninja-build                               # the build's scheduler: a program's own files compile before its libraries are linked
  libzip-dev                                # reading .zip packages
  libserialport-dev                         # listing serial ports (Linux; Windows lists them through Win32)
  libcli11-dev                              # command-line options of korvane-cli and korvane-devsim
  nlohmann-json3-dev                        # JSON of korvane-cli's run report and korvane-devsim's log
  libssl-dev                                # SHA-256 of the package in the run report (libcrypto)
  libsodium-dev                             # signed packages: Ed25519 and BLAKE2b, as minisign signs
  libsqlite3-dev                            # the ledger of boards: serials, repeats refused, history
  libpq-dev                                 # the line's ledger in PostgreSQL (libpq)
)
PACKAGES=(
  "${DEMO_PACKAGES[@]}"
  libgtest-dev googletest                   # unit and end-to-end tests
  qt6-base-dev                              # the window (Qt 6 Widgets)
  fonts-dosis                               # the window's fonts, embedded at build time
  xvfb xauth                                # screenshots of the window
  xdotool                                   # the window's end-to-end tests click Stop, Start and Exit
  x11-apps                                  # xwd: the station window's screenshots in its end-to-end test
  zip unzip time                            # bench/package.sh, multibus.sh: archives, the reference reader, peak memory
  zlib1g-dev                                # CRC-32 and deflate of the package fuzz target's archives
  clang-14 libclang-rt-14-dev               # libFuzzer and the sanitizers of ./run.sh fuzz
  strace jq                                 # ./run.sh bench: system calls, the simulator's log
  minisign                                  # the tests' keys and signatures of signed packages
  python3-jsonschema                        # every report the tests make, checked against its schema
  postgresql-15 postgresql-client-15        # the tests' own PostgreSQL server of the line's ledger (initdb, pg_ctl, psql)
)
# Installing and the Debian package: the icon's sizes, checks of the desktop entry and the
# man pages, the package with its library dependencies, its lint, and the screenshot of the
# installed window.
PACKAGES+=(python3 desktop-file-utils man-db file dpkg-dev lintian x11-utils netpbm)

# Only ./run.sh windows needs these (the MinGW-w64 cross-compiler, zlib for Windows, Wine,
# apt-get source for the Debian sources of libzip and Qt, the installer's compiler):
WINDOWS_PACKAGES=(
  mingw-w64 g++-mingw-w64-x86-64-posix      # compilers for 64-bit Windows
  libz-mingw-w64-dev                        # zlib for Windows, under libzip
  wine64 wine                               # runs the Windows tests and programs
  dpkg-dev                                  # apt-get source (libzip, qt6-base)
  ninja-build perl                          # Qt's build (Ninja, its header generator syncqt)
  qt6-base-dev-tools                        # moc, uic and rcc for the Windows Qt (same version)
  nsis                                      # makensis: the installer
  autoconf automake libtool                 # libsodium's configure, from its Debian source
  tcl                                       # tclsh: SQLite's one-file source made from its tree
)

# install_missing [PACKAGE...]: the given packages, by default PACKAGES.
install_missing() {
  local wanted=("$@")
  [ ${#wanted[@]} -gt 0 ] || wanted=("${PACKAGES[@]}")
  local missing=()
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    # Another program (an unattended upgrade, a package manager's window) may hold the
    # package manager's lock for a while: wait for it instead of failing at once.
    $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}"
  fi
}

# configure_build [CMAKE OPTION...]: the build folder, with Ninja. A folder that another
# generator made is started afresh (CMake cannot change a folder's generator).
configure_build() {
  if [ -f "$BUILD_DIR/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$BUILD_DIR/CMakeCache.txt"; then
    echo "$BUILD_DIR was made by another generator than Ninja: building it afresh" >&2
    rm -rf "${BUILD_DIR:?}"/*
  fi
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

# Everything: the programs, the window, the tests, the man pages and the rest (a build folder
# that ./run.sh demo configured for its programs alone gets them all back).
build() {
  install_missing
  configure_build -DKORVANE_BUILD_GUI=ON -DKORVANE_BUILD_TESTS=ON -DKORVANE_PACKAGING=ON "$@"
  cmake --build "$BUILD_DIR" -j"$JOBS"
}

# seconds_since START: the seconds from START (an EPOCHREALTIME) until now, to 0.1 s.
seconds_since() {
  local now=$EPOCHREALTIME
  awk -v a="$1" -v b="$now" 'BEGIN { printf "%.1f", b - a }'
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
    station=0
    case "${1:-}" in
      '') ;;
      --station) station=1 ;;
      *) echo "usage: $0 demo [--station]" >&2; exit 3 ;;
    esac
    # Only what the demo runs: korvane-cli, korvane-devsim and the example package.
    install_missing "${DEMO_PACKAGES[@]}"
    t0=$EPOCHREALTIME
    configure_build -DKORVANE_BUILD_GUI=OFF -DKORVANE_BUILD_TESTS=OFF -DKORVANE_PACKAGING=OFF
    configure_time=$(seconds_since "$t0")
    t0=$EPOCHREALTIME
    cmake --build "$BUILD_DIR" -j"$JOBS" --target demo_programs
    build_time=$(seconds_since "$t0")
    package="$BUILD_DIR/examples/demo.zip"
    image="$BUILD_DIR/examples/demo.bin"
    work=$(mktemp -d)
    source tools/devsim-start.sh
    trap 'devsim_stop; rm -rf "$work"' EXIT

    if [ "$station" -eq 1 ]; then
      # Two fixtures whose boards come and go by themselves: three on the first, of which
      # the second fails (its 0x11 refuses the erase), two on the second. The station ends
      # once two boards have passed on each.
      devsim_start "$BUILD_DIR/tools/korvane-devsim" "$work" --package "$package" --out "$work/out" \
        --buses 2 --boards 3 --board-gap 1200 --hold-ms 300 --board-fault 1/2:refuse:0x1B@0x11 --line-rate || exit 1
      devsim_more_ports 2 || exit 1
      echo "Two simulated fixtures, boards of devices 0x10 and 0x11: ${devsim_ports[*]}"
      # Each board's serial from a counter, kept in a ledger of the demo's own.
      ledger="$work/ledger.sqlite"
      echo SN-000101 >"$work/next-serial.txt"
      echo "\$ korvane-cli --station --count 2 --serial counter:next-serial.txt --ledger ledger.sqlite" \
        "-p ${devsim_ports[0]} -p ${devsim_ports[1]} $package"
      status=0
      "$BUILD_DIR/cli/korvane-cli" --station --count 2 --serial "counter:$work/next-serial.txt" --ledger "$ledger" \
        -p "${devsim_ports[0]}" -p "${devsim_ports[1]}" "$package" || status=$?
      devsim_stop
      echo "next-serial.txt now holds $(cat "$work/next-serial.txt")"
      # One board failed, as played: the station's exit code says so.
      [ "$status" -eq 1 ] || { echo "korvane-cli --station ended with exit code $status, not 1" >&2; exit 1; }
      for board in "$work"/out/bus-1/board-{1,3} "$work"/out/bus-2/board-{1,2}; do
        devsim_check_images "$board" "$image" 0x10 0x11 >/dev/null || { echo "$board is not whole" >&2; exit 1; }
      done
      echo "Every board that passed holds the whole image."

      # A board whose label says SN-000101 again, on a fresh fixture: refused before anything
      # is sent to it.
      rm -f "$work/sim.out"
      devsim_start "$BUILD_DIR/tools/korvane-devsim" "$work" --package "$package" --out "$work/out-repeat" || exit 1
      echo "\$ korvane-cli -p $devsim_port --serial value:SN-000101 --ledger ledger.sqlite $package"
      status=0
      "$BUILD_DIR/cli/korvane-cli" -p "$devsim_port" --serial value:SN-000101 --ledger "$ledger" "$package" ||
        status=$?
      devsim_stop
      [ "$status" -eq 6 ] || { echo "the repeat ended with exit code $status, not 6" >&2; exit 1; }
      if grep -q '"dir":"in"' "$work/out-repeat/log.jsonl" 2>/dev/null; then
        echo "the refused board's devices heard the run" >&2
        exit 1
      fi
      echo "Nothing reached the refused board's devices."
      echo "\$ korvane-cli --history SN-000101 --ledger ledger.sqlite"
      "$BUILD_DIR/cli/korvane-cli" --history SN-000101 --ledger "$ledger"
      echo "Time: configure ${configure_time} s, build ${build_time} s"
      exit 0
    fi

    # Two simulated devices, as the package describes them; --line-rate lets the bytes take
    # their time on the wire, so the progress can be followed.
    t0=$EPOCHREALTIME
    devsim_start "$BUILD_DIR/tools/korvane-devsim" "$work" \
      --package "$package" --out "$work/out" --line-rate || exit 1
    port=$devsim_port
    echo "Simulated devices 0x10 and 0x11 on $port"
    echo "\$ korvane-cli --port $port $package"
    status=0
    "$BUILD_DIR/cli/korvane-cli" --port "$port" "$package" || status=$?
    devsim_stop
    run_time=$(seconds_since "$t0")
    [ "$status" -eq 0 ] || { echo "korvane-cli ended with exit code $status" >&2; exit "$status"; }

    devsim_check_images "$work/out" "$image" 0x10 0x11 || exit 1
    echo "Time: configure ${configure_time} s, build ${build_time} s, download ${run_time} s"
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
  fuzz)
    # ./run.sh fuzz [SECONDS]: each target of fuzz/ in turn for SECONDS under libFuzzer, with
    # AddressSanitizer and UndefinedBehaviorSanitizer. The seeds of fuzz/corpus/<target>/ are
    # read, never written: what libFuzzer finds new goes to build-fuzz/corpus/<target>/, and
    # an input that crashes or breaks an invariant to build-fuzz/findings/<target>/.
    seconds=${1:-60}
    case "$seconds" in ''|*[!0-9]*) echo "usage: $0 fuzz [SECONDS]" >&2; exit 3 ;; esac
    install_missing
    CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKORVANE_FUZZ=ON -DKORVANE_BUILD_GUI=OFF >/dev/null
    targets=()
    for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
    cmake --build build-fuzz -j"$JOBS" --target "${targets[@]/#/fuzz_}"
    failed=()
    for target in "${targets[@]}"; do
      echo "== fuzz_$target for $seconds s"
      mkdir -p "build-fuzz/corpus/$target" "build-fuzz/findings/$target"
      "build-fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="build-fuzz/findings/$target/" \
        "build-fuzz/corpus/$target" "fuzz/corpus/$target" || failed+=("$target")
    done
    if [ ${#failed[@]} -gt 0 ]; then
      echo "Findings of ${failed[*]} in build-fuzz/findings/" >&2
      exit 1
    fi
    echo "No findings"
    ;;
  package)
    # The Debian package of what `cmake --install` lays down; lintian must find no error
    # (the warnings it keeps are listed in README, "Install").
    build
    rm -f "$BUILD_DIR"/korvane_*.deb
    (cd "$BUILD_DIR" && cpack -G DEB)
    deb=$(ls "$BUILD_DIR"/korvane_*.deb)
    lintian --fail-on error --info "$deb"
    echo "Package: $deb"
    ;;
  windows)
    # The Windows build: libraries and Qt from Debian sources (built once into the cache), the
    # core, korvane.exe, korvane-cli.exe and the unit tests with MinGW-w64; the tests run under
    # Wine, the window is compared with the Linux one; then the zip and the installer, the
    # zip's programs download through Wine COM ports into korvane-devsim of the Linux build,
    # and the installer is installed and uninstalled under Wine.
    install_missing
    install_missing "${WINDOWS_PACKAGES[@]}"
    export KORVANE_WINDOWS_CACHE=${KORVANE_WINDOWS_CACHE:-$HOME/.cache/korvane-windows}
    WINDOWS_DIR=${WINDOWS_DIR:-build-windows}
    # Each phase's time is printed at the end: the libraries' (Qt's above all) tells whether
    # the cache was cold, warm or present.
    times=()
    phase_start() { t0=$EPOCHREALTIME; }
    phase_end() { times+=("$1 $(seconds_since "$t0") s"); }
    phase_start
    tools/windows/build-deps.sh "$KORVANE_WINDOWS_CACHE"
    phase_end "libraries"
    phase_start
    cmake -S . -B "$WINDOWS_DIR" --toolchain cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DKORVANE_BUILD_GUI=ON -DKORVANE_WINDOWS_DEPS="$KORVANE_WINDOWS_CACHE/prefix" \
      -DKORVANE_WINDOWS_QT="$KORVANE_WINDOWS_CACHE/qt" >/dev/null
    cmake --build "$WINDOWS_DIR" -j"$JOBS"
    configure_build
    cmake --build "$BUILD_DIR" -j"$JOBS" --target korvane-devsim korvane-screenshot
    phase_end "build"
    phase_start
    ctest --test-dir "$WINDOWS_DIR" --output-on-failure -j"$JOBS"
    phase_end "unit tests"
    phase_start
    tools/windows/window-check.sh "$BUILD_DIR" "$WINDOWS_DIR"
    phase_end "window check"
    version=$(sed -n 's/^project(Korvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
    rm -f "$WINDOWS_DIR"/korvane-*-win64.zip "$WINDOWS_DIR"/korvane-*-setup.exe
    # strip, run once for each package, stamps the programs with the time unless told a time:
    # that of the last commit, so that both packages hold the same bytes.
    export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || stat -c %Y CMakeLists.txt)}
    phase_start
    (cd "$WINDOWS_DIR" && cpack >/dev/null)
    phase_end "packages"
    phase_start
    tools/windows/e2e.sh "$BUILD_DIR" "$WINDOWS_DIR" "$WINDOWS_DIR/korvane-$version-win64.zip"
    phase_end "downloads"
    phase_start
    tools/windows/installer-check.sh "$WINDOWS_DIR/korvane-$version-setup.exe" "$WINDOWS_DIR/korvane-$version-win64.zip"
    phase_end "installer check"
    echo "Windows packages: $WINDOWS_DIR/korvane-$version-win64.zip $WINDOWS_DIR/korvane-$version-setup.exe"
    (IFS=,; echo "Windows time: ${times[*]}" | sed 's/,/, /g')
    ;;
  gui)
    build
    exec "$BUILD_DIR/app/korvane"
    ;;
  screenshot)
    # ./run.sh screenshot [FILE] [MODE]: the page "Main", or a run into korvane-devsim.
    file=${1:-}
    mode=${2:-}
    if [ "${file#--}" != "$file" ]; then
      mode=$file
      file=""
    fi
    if [ -z "$file" ]; then
      file=$BUILD_DIR/screenshot.png
    elif [ "${file#/}" = "$file" ]; then
      file=$START_DIR/$file
    fi
    build
    app/screenshot.sh "$BUILD_DIR" "$file" "$mode"
    ;;
  *)
    echo "usage: $0 {test|build|demo|bench|fuzz [SECONDS]|package|windows|gui|screenshot [FILE] [MODE]}" >&2
    exit 3
    ;;
esac
