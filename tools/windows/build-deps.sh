#!/usr/bin/env bash
# Builds the Windows (MinGW-w64, x86_64) libraries that Korvane needs from Debian's own
# sources, once, into a cache folder:
#   tools/windows/build-deps.sh CACHE_DIR      -> CACHE_DIR/prefix
# libzip comes from `apt-get source` at the version Debian 12 ships (a deb-src entry is made
# from the machine's Debian sources when there is none), GoogleTest from /usr/src/googletest
# (Debian's googletest package), zlib from libz-mingw-w64-dev, CLI11 and nlohmann-json from
# their Debian headers. The Windows build lists and opens serial ports through Win32 itself,
# so it needs no libserialport. Each library is rebuilt only when its stamp file is missing
# or names another version.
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
GTEST_VERSION=$(dpkg-query -W -f='${Version}' googletest)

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

if ! stamp_ok gtest "$GTEST_VERSION"; then
  echo "Building GoogleTest $GTEST_VERSION for Windows"
  cmake -S /usr/src/googletest -B "$work/gtest-build" --toolchain "$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -DCMAKE_CROSSCOMPILING_EMULATOR= >/dev/null
  cmake --build "$work/gtest-build" -j"$jobs" >"$work/gtest.log" 2>&1 || { cat "$work/gtest.log" >&2; exit 1; }
  cmake --install "$work/gtest-build" >/dev/null
  stamp gtest "$GTEST_VERSION"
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
