#!/usr/bin/env bash
# Builds a libFuzzer target per file reader (WAV, SF2, GF1 patch, SFZ, the
# whole-instrument SFZ, GF1 patch and WAV sample readers, and the sources of
# streamed samples) with
# clang and ASan/UBSan, and runs each for the given number of seconds from the
# committed seeds. Fails on the first crash, leak, timeout or sanitizer report;
# the input that caused it is left under $BUILD_DIR/fuzz-readers/artifacts.
#   tools/fuzz-readers.sh [seconds per reader, default 60] [reader ...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds="${1:-60}"
shift || true
readers=("$@")
[ ${#readers[@]} -gt 0 ] || readers=(wav sf2 sf2preset pat sfz sfzinst patinst wavinst streams)

out="${BUILD_DIR:-$root/build}/fuzz-readers"
mkdir -p "$out/obj" "$out/artifacts"

cxx=""
for c in clang++-14 clang++; do
  if command -v "$c" >/dev/null 2>&1; then cxx="$c"; break; fi
done
[ -n "$cxx" ] || { echo "fuzz-readers: clang++ not found" >&2; exit 1; }

flags=(-std=c++17 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
  -Wall -Wextra -I"$root/src")

# The loaders once, instrumented for coverage, with the POSIX forms of the
# platform layer they read files through; each target links them.
objects=()
for src in "$root"/src/loaders/*.cpp "$root"/src/samples/*.cpp "$root"/src/platform/*_posix.cpp; do
  obj="$out/obj/$(basename "${src%.cpp}").o"
  if [ ! -e "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$root/src/loaders" -name '*.h' -newer "$obj")" ]; then
    "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
  fi
  objects+=("$obj")
done

fuzz="$root/tests/loaders/fuzz"
status=0
for reader in "${readers[@]}"; do
  case "$reader" in
    wav) target=FuzzWav ;;
    sf2) target=FuzzSf2 ;;
    sf2preset) target=FuzzSoundFont ;;
    pat) target=FuzzPat ;;
    sfz) target=FuzzSfz ;;
    sfzinst) target=FuzzSfzInstrument ;;
    patinst) target=FuzzPatInstrument ;;
    wavinst) target=FuzzInstrumentWav ;;
    streams) target=FuzzStreamSources ;;
    *) echo "fuzz-readers: unknown reader $reader" >&2; exit 2 ;;
  esac
  bin="$out/fuzz-$reader"
  # shellcheck disable=SC2046 # the libraries' flags are separate words
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$fuzz/$target.cpp" "${objects[@]}" $(pkg-config --libs sndfile vorbisfile) -lpthread -o "$bin"

  # Crash reproducers kept from earlier runs must stay fixed.
  if [ -d "$fuzz/crashes/$reader" ] && [ -n "$(ls -A "$fuzz/crashes/$reader")" ]; then
    "$bin" -runs=1 "$fuzz/crashes/$reader"/* >"$out/replay-$reader.log" 2>&1 ||
      { echo "fuzz-readers: $reader crash reproducer fails again"; cat "$out/replay-$reader.log"; exit 1; }
  fi

  # The working corpus grows between runs in the build tree; seeds stay as committed.
  seeds="$fuzz/seeds/$reader"
  dict="$fuzz/$reader.dict"
  [ "$reader" = sf2preset ] && seeds="$fuzz/seeds/sf2" && dict="$fuzz/sf2.dict"
  corpus="$out/corpus-$reader"
  mkdir -p "$corpus"
  log="$out/fuzz-$reader.log"
  set +e
  LSAN_OPTIONS="suppressions=$fuzz/lsan.supp" ASAN_OPTIONS=detect_leaks=1 "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -dict="$dict" -artifact_prefix="$out/artifacts/$reader-" -print_final_stats=1 \
    "$corpus" "$seeds" >"$log" 2>&1
  rc=$?
  set -e
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  if [ $rc -ne 0 ]; then
    echo "fuzz-readers: $reader FAILED after $runs executions (exit $rc); log: $log"
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -20 || true
    status=1
  else
    echo "fuzz-readers: $reader clean, $runs executions in ${seconds}s, corpus $(ls "$corpus" | wc -l) files"
  fi
done
exit $status
