#!/usr/bin/env bash
# Cross-builds the engine for 64-bit Windows on Debian:
#   tools/build-windows.sh [output folder, default build-windows/dist]
# Installs the cross compiler and Wine, cross-builds the libraries Debian
# ships no mingw build of from their Debian source packages (kept under
# ORVANEL_WINDOWS_CACHE, default ~/.cache/orvanel-windows, between runs), then
# builds OrvanelAudioEngine.dll, its import library, orvanel-plugin-probe.exe
# and orvanel-demo.exe into one folder with the public header.
# ORVANEL_WINDOWS_TESTS=ON also builds the cross-built tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
tools/setup-debian.sh .ci/packages-windows.txt

cache="${ORVANEL_WINDOWS_CACHE:-$HOME/.cache/orvanel-windows}"
prefix="$cache/prefix"
build="${WINDOWS_BUILD_DIR:-$root/build-windows}"
dist="${1:-$build/dist}"
jobs="${ORVANEL_JOBS:-4}"
host=x86_64-w64-mingw32
toolchain="$root/cmake/toolchains/mingw-w64.cmake"
mkdir -p "$cache/src" "$cache/build" "$prefix"

# A private apt configuration with the deb-src lines: the machine's own
# sources stay as they are.
apt_opts=()
fetch_source() { # package: unpacks its Debian source under $cache/src/<package>
  local pkg=$1
  [ -d "$cache/src/$pkg" ] && return 0
  if [ ${#apt_opts[@]} -eq 0 ]; then
    local a="$cache/apt"
    mkdir -p "$a/lists/partial" "$a/archives/partial" "$a/parts"
    cat >"$a/sources.list" <<SRC
deb-src http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bookworm-updates main
deb-src http://deb.debian.org/debian-security bookworm-security main
SRC
    apt_opts=(-o "Dir::Etc::SourceList=$a/sources.list" -o "Dir::Etc::SourceParts=$a/parts"
      -o "Dir::State::Lists=$a/lists" -o "Dir::Cache::Archives=$a/archives" -o "Dir::Cache=$a"
      -o "APT::Sandbox::User=$(id -un)")
    apt-get "${apt_opts[@]}" update -qq
  fi
  local tmp="$cache/src/.$pkg"
  rm -rf "$tmp" && mkdir -p "$tmp"
  (cd "$tmp" && apt-get "${apt_opts[@]}" source -qq "$pkg" >/dev/null 2>&1)
  local dir
  dir=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -1)
  mv "$dir" "$cache/src/$pkg"
  rm -rf "$tmp"
}

# Each library is built again when its options change.
stamp_of() { echo "$prefix/.done-$1-$(echo "$*" | md5sum | cut -c1-12)"; }

cross_cmake() { # package [cmake options...]: builds and installs a static library
  local pkg=$1
  local stamp
  stamp=$(stamp_of "$@")
  shift
  [ -e "$stamp" ] && return 0
  fetch_source "$pkg"
  local b="$cache/build/$pkg"
  rm -rf "$b"
  cmake -S "$cache/src/$pkg" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DORVANEL_WINDOWS_PREFIX="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_POLICY_DEFAULT_CMP0077=NEW "$@" >"$b.log" 2>&1 ||
    { tail -30 "$b.log"; exit 1; }
  cmake --build "$b" -j"$jobs" >>"$b.log" 2>&1 && cmake --install "$b" >>"$b.log" 2>&1 ||
    { tail -30 "$b.log"; exit 1; }
  touch "$stamp"
}

cross_autotools() { # package [configure options...]
  local pkg=$1
  local stamp
  stamp=$(stamp_of "$@")
  shift
  [ -e "$stamp" ] && return 0
  fetch_source "$pkg"
  local b="$cache/build/$pkg"
  rm -rf "$b" && mkdir -p "$b"
  (cd "$b" && "$cache/src/$pkg/configure" --host=$host --prefix="$prefix" \
    CC=$host-gcc-posix CXX=$host-g++-posix --disable-shared --enable-static "$@" &&
    make -j"$jobs" && make install) >"$b.log" 2>&1 || { tail -30 "$b.log"; exit 1; }
  touch "$stamp"
}

started=$(date +%s)
cross_cmake libogg -DINSTALL_DOCS=OFF -DBUILD_TESTING=OFF
cross_cmake libvorbis -DBUILD_TESTING=OFF
cross_autotools opus --disable-doc --disable-extra-programs
cross_cmake flac -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DBUILD_DOCS=OFF \
  -DINSTALL_MANPAGES=OFF -DWITH_OGG=ON -DBUILD_CXXLIBS=OFF
cross_cmake libsndfile -DCMAKE_C_FLAGS=-DFLAC__NO_DLL -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
  -DENABLE_EXTERNAL_LIBS=ON -DENABLE_MPEG=OFF -DENABLE_CPACK=OFF -DENABLE_PACKAGE_CONFIG=ON \
  -DINSTALL_PKGCONFIG_MODULE=ON
cross_cmake libpng1.6 -DPNG_SHARED=OFF -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
cross_cmake libjpeg-turbo -DWITH_SIMD=0 -DENABLE_SHARED=OFF -DWITH_TURBOJPEG=OFF
if ! grep -q 'include "jpeg/jpeglib.h"' "$prefix/include/jpeglib.h"; then
  # The framework wants libjpeg's internal header too, and its own
  # `boolean` clashes with the one of rpcndr.h: a wrapper resolves both.
  mkdir -p "$prefix/include/jpeg"
  mv "$prefix/include/jpeglib.h" "$prefix/include/jpeg/jpeglib.h"
  cp "$cache/src/libjpeg-turbo/jpegint.h" "$prefix/include/jpegint.h"
  cat >"$prefix/include/jpeglib.h" <<'WRAP'
/* Included inside a namespace by the framework, after <windows.h> gave the
   global boolean of rpcndr.h, which libjpeg then leaves undeclared. */
#include "jpeg/jpeglib.h"
typedef ::boolean boolean;
WRAP
fi
echo "Windows libraries ready in $(($(date +%s) - started)) s ($prefix)"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DORVANEL_WINDOWS_PREFIX="$prefix" \
  -DJUCE_DIR=/usr/lib/x86_64-linux-gnu/cmake/JUCE-7.0.5 \
  -DORVANEL_BUILD_TESTS="${ORVANEL_WINDOWS_TESTS:-OFF}" -DORVANEL_BUILD_BENCHMARKS=OFF >/dev/null
targets=(OrvanelAudioEngine orvanel-plugin-probe orvanel-demo)
[ "${ORVANEL_WINDOWS_TESTS:-OFF}" = ON ] && targets=(all)
cmake --build "$build" -j"$jobs" --target "${targets[@]}"
mkdir -p "$dist"
cp "$build/OrvanelAudioEngine.lib" "$root/include/OrvanelAudioEngine.h" "$dist/"
# What ships has no debugging sections (the build folder's copies keep them).
for f in OrvanelAudioEngine.dll orvanel-plugin-probe.exe tools/demo/orvanel-demo.exe; do
  $host-strip --strip-debug -o "$dist/$(basename "$f")" "$build/$f"
done
# The DLL exports the header's functions and nothing else.
exported=$($host-objdump -p "$dist/OrvanelAudioEngine.dll" |
  awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && NF == 0 {on = 0} on {print $NF}' | sort)
listed=$(sed -n '/^EXPORTS/,$p' "$build/generated/OrvanelAudioEngine.def" | tail -n +2 | awk 'NF {print $1}' | sort)
if [ "$exported" != "$listed" ] || [ -z "$listed" ]; then
  diff <(echo "$exported") <(echo "$listed") >&2 || true
  echo "OrvanelAudioEngine.dll does not export exactly the header's functions" >&2
  exit 1
fi
# Nothing but the system's own DLLs may be needed beside the engine.
for f in "$dist"/*.dll "$dist"/*.exe; do
  deps=$($host-objdump -p "$f" | sed -n 's/^\tDLL Name: //p' | grep -viE \
    '^(kernel32|user32|gdi32|advapi32|ole32|oleaut32|shell32|shlwapi|winmm|version|imm32|comdlg32|wininet|rpcrt4|comctl32|dsound|dxgi|msvfw32|avifil32|avicap32|wsock32|ws2_32|msimg32|msvcrt|uuid|api-ms-win-.*|OrvanelAudioEngine)\.dll$' || true)
  [ -z "$deps" ] || { echo "$f needs $deps" >&2; exit 1; }
done
echo "Windows build in $dist"
