#!/usr/bin/env bash
# A short libFuzzer pass (ASan, UBSan) over the engine's MIDI file reader,
# seeded with files written by the tool tests' helpers; fails on any crash or
# sanitizer report. Arguments: seconds (default 10).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
seconds="${1:-10}"
out="${BUILD_DIR:-$root/build}/fuzz-midi"
mkdir -p "$out/corpus" "$out/artifacts"

cxx=""
for c in clang++-14 clang++; do
  if command -v "$c" >/dev/null 2>&1; then cxx="$c"; break; fi
done
[ -n "$cxx" ] || { echo "fuzz-midi: clang++ not found" >&2; exit 1; }

"$cxx" -std=c++17 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -Wall -Wextra -I"$root/src" "$root/tests/tools/fuzz/FuzzMidiFile.cpp" "$root/src/loaders/MidiFile.cpp" \
  "$root"/src/platform/*_posix.cpp \
  -o "$out/fuzz-midi"

# Seeds: format 0 and 1 files with running status, tempo changes, sysex,
# meta events and an SMPTE division.
PYTHONPATH="$root/tests/tools/python" python3 - "$out/seeds" <<'PY'
import os, sys
from smf import end_of_track, event, smf, tempo, track
folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
seeds = {
    "format1.mid": smf(1, 96, track(tempo(0, 500000), tempo(192, 250000), end_of_track()),
                       track(event(0, 0x90, 60, 100), event(96, 60, 0), event(0, 0xF0, 2, 1, 0xF7),
                             event(0, 0xFF, 1, 3, 97, 98, 99), event(10, 0xC0, 5), event(0, 0xE0, 0, 64),
                             event(0, 0x80, 60, 0), end_of_track(5))),
    "format0.mid": smf(0, 480, track(event(0, 0x99, 36, 100), event(10, 36, 0), event(0, 0xB0, 7, 100),
                                     event(0, 0xD0, 3), end_of_track())),
    "smpte.mid": smf(0, ((256 - 25) << 8) | 40, track(event(500, 0x90, 60, 64), event(250, 0x80, 60, 0))),
}
for name, data in seeds.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
PY

log="$out/fuzz-midi.log"
set +e
"$out/fuzz-midi" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -artifact_prefix="$out/artifacts/" -print_final_stats=1 "$out/corpus" "$out/seeds" >"$log" 2>&1
rc=$?
set -e
runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
if [ $rc -ne 0 ]; then
  echo "fuzz-midi: FAILED after $runs executions (exit $rc); log: $log"
  grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -20 || true
  exit 1
fi
echo "fuzz-midi: clean, $runs executions in ${seconds}s"
