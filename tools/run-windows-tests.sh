#!/usr/bin/env bash
# Cross-builds the engine and its tests for Windows (tools/build-windows.sh)
# and runs the tests under Wine, headless:
#   tools/run-windows-tests.sh [ctest arguments...]
# A Wine prefix of its own (null graphics driver, no debugger: a crash ends
# the process), every command under a time limit, and an ALSA device for
# Wine's audio drivers that plays into a JACK dummy server of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
export ORVANEL_WINDOWS_TESTS=ON

cache="${ORVANEL_WINDOWS_CACHE:-$HOME/.cache/orvanel-windows}"
build="${WINDOWS_BUILD_DIR:-$root/build-windows}"
export WINEPREFIX="$cache/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d;winedbg.exe=d"
wine64=/usr/lib/wine/wine64
limit() { timeout --kill-after=5 "$@"; }

# Wine reads the ALSA configuration of $HOME: homes of their own keep the
# user's untouched. Most tests play into ALSA's null device; the driver
# tests (their CTest environment names the second home) into a JACK dummy
# server, in real time; the headless test (the third) finds no device.
export ORVANEL_WINE_AUDIO_HOME="$cache/home-jack" ORVANEL_WINE_SILENT_HOME="$cache/home-silent"
# The build (with the user's home: ccache, apt) reads ORVANEL_WINE_AUDIO_HOME
# into the driver tests' environment.
mkdir -p "$cache"
ORVANEL_WINDOWS_CACHE="$cache" tools/build-windows.sh >"$cache/build.log" 2>&1 ||
  { tail -40 "$cache/build.log"; exit 1; }
export HOME="$cache/home"
mkdir -p "$HOME" "$ORVANEL_WINE_AUDIO_HOME" "$ORVANEL_WINE_SILENT_HOME"
cat >"$ORVANEL_WINE_SILENT_HOME/.asoundrc" <<'ALSA'
pcm.!default { type hw card 99 }
ctl.!default { type hw card 99 }
ALSA
cat >"$HOME/.asoundrc" <<'ALSA'
pcm.!default { type null }
ctl.!default { type hw card 0 }
ALSA
cat >"$ORVANEL_WINE_AUDIO_HOME/.asoundrc" <<'ALSA'
pcm.!default { type plug slave.pcm "jackdummy" }
pcm.jackdummy {
  type jack
  playback_ports { 0 system:playback_1 1 system:playback_2 }
  capture_ports { 0 system:capture_1 1 system:capture_2 }
}
ctl.!default { type hw card 0 }
ALSA

if [ ! -e "$WINEPREFIX/.orvanel-ready" ]; then
  rm -rf "$WINEPREFIX"
  limit 120 "$wine64" wineboot --init >/dev/null 2>&1
  # No display: the framework's hidden message window needs a graphics
  # driver that makes no windows.
  limit 60 "$wine64" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  limit 60 "$wine64" reg add 'HKCU\Software\Wine\Drivers' /v Audio /d alsa /f >/dev/null 2>&1
  touch "$WINEPREFIX/.orvanel-ready"
fi

# The Linux build's bounces of the render identity test, which the Windows
# build must equal byte for byte (LINUX_BUILD_DIR, default build).
linux_build="${LINUX_BUILD_DIR:-$root/build}"
reference="$cache/render-reference"
rm -rf "$reference" && mkdir -p "$reference"
if [ -f "$linux_build/CMakeCache.txt" ]; then
  cmake --build "$linux_build" --target blackbox_RenderIdentityTest >/dev/null
  ORVANEL_RENDER_SAVE="$reference" limit 120 "$linux_build/tests/blackbox/blackbox_RenderIdentityTest" >/dev/null
  export ORVANEL_RENDER_REFERENCE="$reference"
else
  echo "No Linux build in $linux_build: the Windows bounces are not compared with Linux ones." >&2
fi

export JACK_DEFAULT_SERVER="orv-windows-$$" JACK_NO_AUDIO_RESERVATION=1
jackd -n "$JACK_DEFAULT_SERVER" --no-realtime -d dummy -r 48000 -p 256 >/dev/null 2>&1 &
jack_pid=$!
cleanup() {
  kill -TERM "$jack_pid" 2>/dev/null && wait "$jack_pid" 2>/dev/null || true
  limit 30 /usr/lib/wine/wineserver -k 2>/dev/null || true
}
trap cleanup EXIT
sleep 1
# One wineserver for the whole run, and Wine's own services started before
# CTest: started by a test, they would hold its output pipe open (CTest waits
# for its end) until the server goes. Each test process then starts in well
# under a second.
limit 60 /usr/lib/wine/wineserver -p || true
limit 120 "$wine64" cmd /c exit </dev/null >/dev/null 2>&1 || true

limit 900 ctest --test-dir "$build" --output-on-failure --timeout 120 -j4 "$@"
echo "Windows tests passed."
