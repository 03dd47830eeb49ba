#!/usr/bin/env bash
# Builds the Windows (MinGW-w64, x86_64) libraries that Korvane needs from Debian's own
# sources, once, into a cache folder:
#   tools/windows/build-deps.sh CACHE_DIR      -> CACHE_DIR/prefix
# libzip, libsodium and SQLite come from `apt-get source` at the versions Debian 12 ships (a deb-src entry is made
# from the machine's Debian sources when there is none), GoogleTest from /usr/src/googletest
# (Debian's googletest package), zlib from libz-mingw-w64-dev, CLI11 and nlohmann-json from
# their Debian headers, and Qt (for the window) from Debian's qt6-base source into
# CACHE_DIR/qt. The Windows build lists and opens serial ports through Win32 itself, so it
# needs no libserialport. Each library is rebuilt only when its stamp file is missing or names
# another version (for Qt: another version, option or compiler).
set -euo pipefail

cache=${1:?usage: build-deps.sh CACHE_DIR}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
prefix="$cache/prefix"
toolchain="$(cd "$(dirname "$0")/../.." && pwd)/cmake/mingw-w64-x86_64.cmake"
triplet=x86_64-w64-mingw32
jobs=${JOBS:-2}

# The versions of Debian 12 (bookworm); a change here rebuilds that library.
LIBZIP_VERSION=1.7.3-1
LIBSODIUM_VERSION=1.0.18-1+deb12u1
SQLITE_VERSION=3.40.1-2+deb12u2
GTEST_VERSION=$(dpkg-query -W -f='${Version}' googletest)
QT_VERSION=6.4.2+dfsg-10

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

stamp_ok() { [ -f "$prefix/.stamp-$1" ] && [ "$(cat "$prefix/.stamp-$1")" = "$2" ]; }
stamp() { echo "$2" >"$prefix/.stamp-$1"; }

# apt-get source needs a deb-src entry; make one from the deb entries that are there.
ensure_deb_src() {
  if apt-cache showsrc libzip 2>/dev/null | grep -q '^Package:'; then return; fi
  local list=/etc/apt/sources.list.d/korvane-deb-src.sources
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo tee "$list" >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed -e 's/^deb /deb-src /' |
      $sudo tee /etc/apt/sources.list.d/korvane-deb-src.list >/dev/null
  else
    echo "No Debian package source found to make a deb-src entry from" >&2
    exit 1
  fi
  echo "Added a deb-src entry; updating the package lists" >&2
  $sudo apt-get update -qq
}

# Unpacks the Debian source package NAME at VERSION (with Debian's patches) into $work.
fetch_source() {
  local name=$1 version=$2
  ensure_deb_src
  (cd "$work" && apt-get source -qq --only-source "$name=$version" >/dev/null 2>"$work/apt.log") ||
    { cat "$work/apt.log" >&2; echo "apt-get source $name=$version failed" >&2; exit 1; }
  find "$work" -maxdepth 1 -mindepth 1 -type d -name "$name-*" | head -n 1
}

mkdir -p "$prefix"
work=$(mktemp -d)
chmod 755 "$work"  # apt-get source downloads as the _apt user
trap 'rm -rf "$work"' EXIT

if ! stamp_ok libzip "$LIBZIP_VERSION"; then
  echo "Building libzip $LIBZIP_VERSION for Windows"
  src=$(fetch_source libzip "$LIBZIP_VERSION")
  # Static, deflate only (zlib): no bzip2, xz, zstd or crypto library, none of the tools.
  cmake -S "$src" -B "$work/libzip-build" --toolchain "$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOC=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DCMAKE_CROSSCOMPILING_EMULATOR= >/dev/null
  cmake --build "$work/libzip-build" -j"$jobs" >"$work/libzip.log" 2>&1 || { cat "$work/libzip.log" >&2; exit 1; }
  cmake --install "$work/libzip-build" >/dev/null
  stamp libzip "$LIBZIP_VERSION"
fi

if ! stamp_ok libsodium "$LIBSODIUM_VERSION"; then
  echo "Building libsodium $LIBSODIUM_VERSION for Windows"
  src=$(fetch_source libsodium "$LIBSODIUM_VERSION")
  # Static, for the package signatures (Ed25519 and BLAKE2b, as minisign uses them).
  # Debian's source is a snapshot of the repository: its configure is made first.
  (cd "$src" && autoreconf -fi >"$work/libsodium.log" 2>&1 && ./configure --host="$triplet" --prefix="$prefix" --disable-shared --enable-static \
    --disable-pie CFLAGS="-O2" >>"$work/libsodium.log" 2>&1 && make -j"$jobs" >>"$work/libsodium.log" 2>&1 &&
    make install >>"$work/libsodium.log" 2>&1) || { cat "$work/libsodium.log" >&2; exit 1; }
  stamp libsodium "$LIBSODIUM_VERSION"
fi

if ! stamp_ok sqlite3 "$SQLITE_VERSION"; then
  echo "Building SQLite $SQLITE_VERSION for Windows"
  src=$(fetch_source sqlite3 "$SQLITE_VERSION")
  # Static, for the ledger of boards. Debian's source is SQLite's tree: its one-file source
  # (sqlite3.c, made by tclsh on this machine) is compiled for Windows, as SQLite's own
  # Windows builds are. Thread-safe, since slots write from threads of their own; no loading
  # of extensions, which the ledger never asks for.
  (mkdir -p "$work/sqlite-host" && cd "$work/sqlite-host" && "$src/configure" --disable-tcl >"$work/sqlite.log" 2>&1 &&
    make sqlite3.c >>"$work/sqlite.log" 2>&1 &&
    $triplet-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_DQS=0 \
      -ffunction-sections -fdata-sections -c sqlite3.c -o sqlite3.o >>"$work/sqlite.log" 2>&1 &&
    $triplet-ar rcs libsqlite3.a sqlite3.o) || { cat "$work/sqlite.log" >&2; exit 1; }
  install -D -m 644 "$work/sqlite-host/libsqlite3.a" "$prefix/lib/libsqlite3.a"
  install -D -m 644 "$work/sqlite-host/sqlite3.h" "$prefix/include/sqlite3.h"
  stamp sqlite3 "$SQLITE_VERSION"
fi

if ! stamp_ok gtest "$GTEST_VERSION"; then
  echo "Building GoogleTest $GTEST_VERSION for Windows"
  cmake -S /usr/src/googletest -B "$work/gtest-build" --toolchain "$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -DCMAKE_CROSSCOMPILING_EMULATOR= >/dev/null
  cmake --build "$work/gtest-build" -j"$jobs" >"$work/gtest.log" 2>&1 || { cat "$work/gtest.log" >&2; exit 1; }
  cmake --install "$work/gtest-build" >/dev/null
  stamp gtest "$GTEST_VERSION"
fi

# Qt for the window: shared, as Qt's own Windows builds are, so that its DLLs ship beside
# korvane.exe under the LGPL and a user may replace them. Qt, korvane.exe and korvane-cli.exe
# share one C++ run-time, the MinGW-w64 DLLs (libstdc++, libgcc, winpthread). Host tools (moc,
# rcc, uic) are the build machine's own Qt of the same version. Only what the window uses is
# built: no network, SQL, D-Bus, XML, printing, concurrency, OpenGL or Vulkan, and Qt's bundled
# copies of the libraries it needs (zlib, libpng, PCRE2, HarfBuzz, FreeType, double-conversion,
# BLAKE2), so nothing is taken from the MinGW sysroot by chance. direct2d stays on, as in every
# Windows Qt: Qt's DirectWrite font database is built only with it, and the Windows platform
# plugin refers to that database whenever DirectWrite 3 is there; direct2d1_1 off leaves out the
# separate Direct2D platform plugin, which nothing here loads. OpenGL is left out as
# configure's -no-opengl does (INPUT_opengl=no): the feature switched off alone leaves Qt's
# dynamic OpenGL loader on, and the Windows platform plugin then does not compile.
QT_OPTIONS=(
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DFEATURE_static_runtime=OFF
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
  -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_testlib=OFF -DFEATURE_dbus=OFF
  -DFEATURE_xml=OFF -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DINPUT_opengl=no -DFEATURE_vulkan=OFF
  -DFEATURE_zstd=OFF -DFEATURE_icu=OFF -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF
  -DFEATURE_qmake=OFF -DFEATURE_androiddeployqt=OFF -DFEATURE_tabletevent=OFF
  -DFEATURE_direct2d1_1=OFF
  -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_pcre2=OFF
  -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_freetype=OFF
  -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_libb2=OFF
)
qt_prefix="$cache/qt"
qt_stamp="Qt $QT_VERSION; ${QT_OPTIONS[*]}; $($triplet-g++-posix --version | head -n 1)"
if [ ! -f "$qt_prefix/.stamp" ] || [ "$(cat "$qt_prefix/.stamp")" != "$qt_stamp" ]; then
  echo "Building Qt $QT_VERSION for Windows (about 40 minutes on 2 cores from a cold ccache)"
  qt_start=$SECONDS
  rm -rf "$qt_prefix"
  src=$(fetch_source qt6-base "$QT_VERSION")
  launcher=()
  if command -v ccache >/dev/null; then
    # Paths under the temporary folder become relative, so a later build from a fresh folder
    # hits the cache; the sloppiness lets ccache cache units built with Qt's precompiled headers.
    export CCACHE_BASEDIR="$work"
    export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$src" -B "$work/qt-build" -G Ninja --toolchain "$toolchain" \
    -DCMAKE_INSTALL_PREFIX="$qt_prefix" -DCMAKE_CROSSCOMPILING_EMULATOR= \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="/usr/lib/$(dpkg-architecture -qDEB_BUILD_MULTIARCH)/cmake" \
    "${launcher[@]}" "${QT_OPTIONS[@]}" >"$work/qt-configure.log" 2>&1 ||
    { cat "$work/qt-configure.log" >&2; exit 1; }
  cmake --build "$work/qt-build" -j"$jobs" >"$work/qt.log" 2>&1 || { tail -n 100 "$work/qt.log" >&2; exit 1; }
  cmake --install "$work/qt-build" --strip >/dev/null
  echo "$qt_stamp" >"$qt_prefix/.stamp"
  echo "Qt built in $((SECONDS - qt_start)) s"
fi

# Header-only libraries: Debian's own headers and CMake package files, copied into the prefix
# so that the cross-build finds them without looking into the build machine's /usr/include.
for dir in include/CLI share/cmake/CLI11 include/nlohmann share/cmake/nlohmann_json; do
  if [ -d "/usr/$dir" ]; then
    mkdir -p "$prefix/$dir"
    cp -a "/usr/$dir/." "$prefix/$dir/"
  fi
done

echo "Windows libraries in $prefix"
