#!/usr/bin/env bash
# Builds the benchmarks of bench/ in Release (with the shared library they
# load), runs them all in one go, and writes a report that puts every figure
# beside its target and its peer: $BENCH_BUILD_DIR/benchmark-report.md
# (default ./build-bench), printed at the end, with the figures drawn as PNG
# files beside it. Takes about a quarter of an hour; the library benchmark
# writes about 2.2 GB into a temporary folder under /tmp (removed at the end).
#
# The machine may be shared and noisy: ratios come from runs made side by
# side in this one invocation, medians from repeated runs, and the sampler's
# comparison with FluidSynth is also counted in instructions (callgrind).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
tools/setup-debian.sh
# Packages of the benchmark run alone: the General MIDI bank it loads, strace,
# matplotlib for the figures.
tools/setup-debian.sh bench/packages.txt
build="${BENCH_BUILD_DIR:-$root/build-bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANEL_BUILD_BENCHMARKS=ON \
  -DORVANEL_BUILD_TESTS=OFF >/dev/null
targets=(bench_sampler bench_render bench_callback bench_midi bench_host_calls bench_instruments bench_loading bench_peer bench_scan bench_freewheel bench_library
  bench_parallel bench_timeline bench_bandwidth bench_effects bench_sandbox orvanel-plugin-host orvanel-plugin-probe
  orvanel-demo)
# The machine may be shared: at most BENCH_BUILD_JOBS (8) compilers at once.
cmake --build "$build" --parallel "${BENCH_BUILD_JOBS:-8}" --target "${targets[@]}"
results="$build/bench-results"
rm -rf "$results"
mkdir -p "$results"

run() {
  local name=$1
  shift
  echo "== $name $*" >&2
  "$build/bench/$name" --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@" >&2
}

# Kernel grids: short runs, three repetitions, medians reported.
run bench_sampler --benchmark_min_time=0.05 --benchmark_repetitions=3 --benchmark_display_aggregates_only=true
run bench_render --benchmark_repetitions=5 --benchmark_display_aggregates_only=true \
  --benchmark_enable_random_interleaving=true
# Block-time distributions: one run of 4096 blocks each (the paced run lasts
# as long as the audio it renders, about 22 s).
run bench_callback
# A pitch-bend stream on 16 channels beside the same notes, block by block.
run bench_midi --benchmark_display_aggregates_only=true
# Each host call timed on its own while the Virtual device plays; no JACK.
JACK_DEFAULT_SERVER="orvanel-bench-absent-$$" JACK_NO_START_SERVER=1 run bench_host_calls
run bench_instruments --benchmark_repetitions=3 --benchmark_display_aggregates_only=true \
  --benchmark_enable_random_interleaving=true
# The master reverb and chorus per block, beside FluidSynth's effects.
run bench_effects --benchmark_repetitions=5 --benchmark_display_aggregates_only=true \
  --benchmark_enable_random_interleaving=true
run bench_loading --benchmark_repetitions=5 --benchmark_display_aggregates_only=true \
  --benchmark_enable_random_interleaving=true
# The timeline: a long MIDI clip block by block, building a clip note by
# note through the C interface (the content rebuilt on every call once cost
# about 16 s for 10^5 notes: one run), MIDI files into clips.
run bench_timeline --benchmark_repetitions=3 --benchmark_display_aggregates_only=true
# 64 instrument tracks with an effect each on 1, 2, 4 and 8 render threads,
# then paced at real-time priority (about 30 s of audio in all).
run bench_parallel
# Plug-in scans: first (every bundle probed) and second (from the cache).
run bench_scan
# The plug-in sandbox beside the same plug-in in process.
run bench_sandbox --benchmark_min_time=0.5 --benchmark_repetitions=3 --benchmark_display_aggregates_only=true
run bench_peer --benchmark_min_time=0.5 --benchmark_repetitions=3 --benchmark_display_aggregates_only=true \
  --benchmark_enable_random_interleaving=true

# Offline rendering: the engine's bounce beside fluidsynth -F on one General
# MIDI file, and the demo's built-in piece.
echo "== bounce_bench" >&2
python3 bench/bounce_bench.py "$build/tools/demo/orvanel-demo" "$results" >&2 || true

# Voices beyond the caches through the C interface on a freewheeling JACK
# server of the benchmark's own, beside fluidsynth -F on the same notes.
echo "== freewheel_bench" >&2
python3 bench/freewheel_bench.py "$build/bench" "$results" >&2 || true

# A generated library of gigabytes behind one SFZ file: load time, memory
# while a piece plays it, underruns.
echo "== library_bench" >&2
python3 bench/library_bench.py "$build/bench" "$results" >&2 || true

# An SF3 bank: one preset's load time and memory, the presets list, whole
# renders of General MIDI songs, beside FluidSynth on the same bank.
echo "== sf3_load_bench" >&2
python3 bench/sf3_load_bench.py "$build/libOrvanelAudioEngine.so" "$build/tools/demo/orvanel-demo" "$results" >&2 || true

# The openmsx songs through FluidR3_GM and MuseScore General, effects on and
# off, beside fluidsynth -F: band distance, level and onset match per song
# (about three minutes; BENCH_SONGS=N takes the first N songs only).
echo "== compare-songs" >&2
/usr/bin/python3 tools/compare-songs.py --build "$build" --songs "${BENCH_SONGS:-0}" --jobs 4 \
  --json "$results/songs.json" --markdown "$build/songs-vs-fluidsynth.md" >&2 || true

# Instructions of the same fixed work for the engine and FluidSynth.
if command -v valgrind >/dev/null; then
  for peer in engine fluidsynth; do
    echo "== callgrind $peer" >&2
    valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$results/callgrind.$peer.out" \
      "$build/bench/bench_peer" --callgrind=$peer >"$results/callgrind.$peer.txt" 2>/dev/null || true
  done
fi

# System calls inside the timed blocks of the whole callback (between the
# benchmark's two markers).
if command -v strace >/dev/null; then
  echo "== strace bench_callback" >&2
  strace -f -qq -o "$results/callback.strace" "$build/bench/bench_callback" \
    --benchmark_filter='wholeCallback/notes_per_s:1500/paced:0' >/dev/null 2>&1 || true
fi

# The figures, with Debian's matplotlib (the python3 first on the PATH may be
# another installation without it).
plot_python=/usr/bin/python3
[ -x "$plot_python" ] || plot_python=python3
"$plot_python" bench/plots.py "$results" "$build" >&2 || true
python3 bench/report.py "$results" "$build" >"$build/benchmark-report.md"
cat "$build/benchmark-report.md"
echo
echo "Report: $build/benchmark-report.md (figures: $build/*.png)"
