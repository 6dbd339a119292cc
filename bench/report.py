#!/usr/bin/env python3
"""Turns the benchmark results of one tools/run-benchmarks.sh run into a
Markdown report: a summary that puts every figure beside its target and its
peer, then the detail tables. Usage: report.py RESULTS_DIR BUILD_DIR."""

import json
import os
import platform
import re
import statistics
import sys
import time

results_dir, build_dir = sys.argv[1], sys.argv[2]


def load(name):
    """run_name -> result (the median where repetitions were aggregated)."""
    path = os.path.join(results_dir, name + ".json")
    if not os.path.exists(path):
        return {}, {}
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            runs.setdefault(b["run_name"], {"error": b.get("error_message", "error")})
            continue
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                runs[b["run_name"]] = b
        else:
            runs.setdefault(b["run_name"], b)
            repetitions.setdefault(name + ":" + b["run_name"], []).append(b)
    return runs, data.get("context", {})


# Every repetition by program and run name, for the fastest of them.
repetitions = {}


def fastest(program, run_name, key):
    """The best value of key over the repetitions: the run least disturbed by
    the rest of the machine."""
    values = [b.get(key) for b in repetitions.get(program + ":" + run_name, []) if b.get(key) is not None]
    if not values:
        return None
    return max(values) if key.endswith("per_s") or key == "items_per_second" else min(values)


def seconds(b):
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
    return b["real_time"] * scale


def fmt(x, digits=3):
    if x is None:
        return "n/a"
    if isinstance(x, str):
        return x
    if x == 0:
        return "0"
    if abs(x) >= 1e9:
        return f"{x / 1e9:.{digits}g} G"
    if abs(x) >= 1e6:
        return f"{x / 1e6:.{digits}g} M"
    if abs(x) >= 1e4:
        return f"{x / 1e3:.{digits}g} k"
    return f"{x:.{digits}g}"


def verdict(ok):
    if ok is None:
        return "n/a"
    return "met" if ok else "**not met**"


def table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for r in rows:
        out.append("| " + " | ".join(str(c) for c in r) + " |")
    return "\n".join(out)


sampler, context = load("bench_sampler")
render, _ = load("bench_render")
callback, _ = load("bench_callback")
loading, _ = load("bench_loading")
scans, _ = load("bench_scan")
peer, _ = load("bench_peer")
host_calls, _ = load("bench_host_calls")
instruments, _ = load("bench_instruments")
parallel, _ = load("bench_parallel")
midi, _ = load("bench_midi")
timeline, _ = load("bench_timeline")
effects, _ = load("bench_effects")
sandbox, _ = load("bench_sandbox")


def load_plain(name):
    path = os.path.join(results_dir, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


freewheel = load_plain("freewheel.json")
library = load_plain("library.json")
plots = load_plain("plots.json")


def get(runs, name, key=None):
    b = runs.get(name)
    if b is None or "error" in b:
        return None
    if key is None:
        return seconds(b)
    return b.get(key)


# --------------------------------------------------------------------------
# Build facts
cache = {}
cache_path = os.path.join(build_dir, "CMakeCache.txt")
if os.path.exists(cache_path):
    for line in open(cache_path):
        m = re.match(r"^(CMAKE_BUILD_TYPE|CMAKE_CXX_FLAGS_RELEASE|CMAKE_CXX_COMPILER):[A-Z]+=(.*)$", line)
        if m:
            cache[m.group(1)] = m.group(2)
cpu = "unknown"
try:
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
except OSError:
    pass
load_avg = " ".join(f"{x:.2f}" for x in os.getloadavg())

lines = []
try:
    import subprocess

    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, cwd=os.path.dirname(os.path.abspath(__file__))
                            ).stdout.strip()
except OSError:
    commit = ""
lines.append(f"<!-- Written by tools/run-benchmarks.sh{' at commit ' + commit if commit else ''}. -->")
lines.append("# Benchmark report")
lines.append("")
lines.append(
    f"Run {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} on {cpu}, {context.get('num_cpus', '?')} CPUs "
    f"at {context.get('mhz_per_cpu', '?')} MHz, {platform.system()} {platform.release()}; load average at the end "
    f"{load_avg}. Build type {cache.get('CMAKE_BUILD_TYPE', '?')} ({cache.get('CMAKE_CXX_FLAGS_RELEASE', '?')}); "
    "Google Benchmark's \"Library was built as DEBUG\" note refers to Debian's build of the benchmark library, "
    "not to the engine. The machine may be shared: every ratio below comes from runs made side by side in this "
    "one run, times are medians of repetitions, and the engine-to-FluidSynth ratio is also counted in "
    "instructions with callgrind."
)
lines.append("")

# --------------------------------------------------------------------------
# Summary figures
summary = []

# Sampler in cache: 1024 voices, 256-sample blocks, each ratio.
for ratio in (50, 100, 150, 200):
    ns = get(sampler, f"samplerKernel/memory:0/ratio_pct:{ratio}/block:256/voices:1024", "ns_per_voice_frame")
    vf = get(sampler, f"samplerKernel/memory:0/ratio_pct:{ratio}/block:256/voices:1024", "voice_frames_per_s")
    if ns is not None:
        ns *= 1e9 if ns < 1e-3 else 1.0
    fluid = get(peer, "renderSameNotes<FluidPeer>/voices:1024/real_time", "voice_frames_per_s")
    voices_per_core = vf / 48000 if vf else None
    best = fastest("bench_sampler", f"samplerKernel/memory:0/ratio_pct:{ratio}/block:256/voices:1024",
                   "voice_frames_per_s")
    summary.append(
        [
            f"Sampler kernel in cache, pitch ratio {ratio / 100:g}, 1024 voices, 256-sample blocks",
            f"{fmt(voices_per_core)} voices/core at 48 kHz ({fmt(ns)} ns per voice-frame); fastest repetition "
            f"{fmt(best / 48000 if best else None)} voices",
            ">= 20000 voices (about 1 ns)",
            f"FluidSynth: {fmt(fluid / 48000 if fluid else None)} voices/core",
            verdict(voices_per_core >= 20000 if voices_per_core else None),
        ]
    )

for voices in (64, 256, 1024):
    e = get(peer, f"renderSameNotes<EnginePeer>/voices:{voices}/real_time", "voice_frames_per_s")
    f = get(peer, f"renderSameNotes<FluidPeer>/voices:{voices}/real_time", "voice_frames_per_s")
    ratio = e / f if e and f else None
    summary.append(
        [
            f"Same notes, same sample, {voices} voices: engine throughput / FluidSynth's",
            f"{fmt(ratio)}x ({fmt(e)} voice-frames/s)",
            ">= 5x",
            f"FluidSynth {fmt(f)} voice-frames/s",
            verdict(ratio >= 5 if ratio else None),
        ]
    )


def callgrind_total(peer_name):
    path = os.path.join(results_dir, f"callgrind.{peer_name}.out")
    if not os.path.exists(path):
        return None
    for line in open(path):
        if line.startswith("summary:") or line.startswith("totals:"):
            return int(line.split()[1])
    return None


ce, cf = callgrind_total("engine"), callgrind_total("fluidsynth")
voice_frames = 256 * 48 * 256
if ce and cf:
    summary.append(
        [
            "Same notes, 256 voices for 0.26 s, instructions (callgrind): FluidSynth / engine",
            f"{cf / ce:.3g}x ({ce / voice_frames:.3g} instructions per voice-frame)",
            ">= 5x",
            f"FluidSynth {cf / voice_frames:.3g} instructions per voice-frame",
            verdict(cf / ce >= 5),
        ]
    )

# Scheduler
for kind, label in (("schedulerIdleBlock", "nothing due"), ("schedulerStreamBlock", "two records due")):
    suffix = "/manual_time" if kind == "schedulerStreamBlock" else ""
    small = get(render, f"{kind}/notes_ahead:100{suffix}")
    big = get(render, f"{kind}/notes_ahead:1000000{suffix}")
    per = 16 if kind == "schedulerStreamBlock" else 1
    ratio = big / small if small and big else None
    summary.append(
        [
            f"Scheduler, one block ({label}) with 10^6 notes stored ahead / with 10^2",
            f"{fmt(ratio)}x ({fmt(big / per * 1e9 if big else None)} ns vs {fmt(small / per * 1e9 if small else None)} ns)",
            "<= 2x",
            "",
            verdict(ratio <= 2 if ratio else None),
        ]
    )

# Live queue: items per second, engine / Boost.
for bench, label in (
    ("queuePushPop", "push and pop on one thread"),
    ("queueBurstPush", "burst of 4095 pushed"),
    ("queueBurstDrain", "burst of 4095 drained in one block"),
    ("queueTwoThreads", "stream across two threads"),
    ("queueBurstPushBatch", "burst of 4095 pushed 64 at a time (batch forms)"),
    ("queueBurstDrainBatch", "burst of 4095 drained 64 at a time (batch forms)"),
):
    suffix = {"queuePushPop": "", "queueTwoThreads": "/real_time"}.get(bench, "/manual_time")
    if "Batch" in bench:
        suffix = "/batch:64" + suffix
    e = get(render, f"{bench}<EngineQueue>{suffix}", "items_per_second")
    b = get(render, f"{bench}<BoostQueue>{suffix}", "items_per_second")
    ratio = e / b if e and b else None
    summary.append(
        [
            f"Live queue, {label}: engine / Boost spsc_queue",
            f"{fmt(ratio)}x ({fmt(e)} events/s)",
            ">= 1x",
            f"Boost {fmt(b)} events/s",
            verdict(ratio >= 1 if ratio else None),
        ]
    )


# Whole callback
def syscalls_in_blocks():
    path = os.path.join(results_dir, "callback.strace")
    if not os.path.exists(path):
        return None
    inside = False
    calls = {}
    for line in open(path, errors="replace"):
        if 'orvanel-bench-begin' in line:
            inside = True
            continue
        if 'orvanel-bench-end' in line:
            inside = False
            continue
        if inside:
            m = re.match(r"^\d+\s+(\w+)\(", line)
            if m:
                calls[m.group(1)] = calls.get(m.group(1), 0) + 1
    return calls


calls = syscalls_in_blocks()
for args, label in (
    ("notes_per_s:55/paced:0", "55 notes/s, blocks back to back"),
    ("notes_per_s:1500/paced:0", "1500 notes/s (16 records a block), back to back"),
    ("notes_per_s:55/paced:1", "55 notes/s, one block per period"),
    ("notes_per_s:1500/paced:1", "1500 notes/s, one block per period"),
    ("notes_per_s:55/paced:2", "55 notes/s, one block per period, spinning (not sleeping) between blocks"),
    ("notes_per_s:1500/paced:2", "1500 notes/s, one block per period, spinning (not sleeping) between blocks"),
):
    name = f"wholeCallback/{args}/iterations:4096"
    p999 = get(callback, name, "p999_of_period")
    if p999 is None:
        continue
    rt = get(callback, name, "realtime_priority")
    summary.append(
        [
            f"Whole callback, {label}{' at real-time priority' if rt else ''}: 99.9th percentile block time",
            f"{p999 * 100:.3g}% of the period (median {get(callback, name, 'p50_of_period') * 100:.3g}%, "
            f"max {get(callback, name, 'max_of_period') * 100:.3g}%, real-time factor "
            f"{fmt(get(callback, name, 'realtime_factor'))})",
            "< 10%",
            "",
            verdict(p999 < 0.10),
        ]
    )
# One heavy track on several threads (its voices in parts as jobs).
one_track = get(parallel, "oneHeavyTrack/threads:1")
eight_track = get(parallel, "oneHeavyTrack/threads:8")
if one_track and eight_track:
    summary.append(
        [
            "One track of a FluidR3_GM strings preset holding about 512 voices, no effect: throughput with 8 render "
            "threads / with 1 (the track's voices split into parts as jobs)",
            f"{one_track / eight_track:.3g}x ({eight_track * 1e6:.3g} us a block against {one_track * 1e6:.3g} us; "
            f"{get(parallel, 'oneHeavyTrack/threads:8', 'voices'):.0f} voices; output identical to one thread: "
            f"{'yes' if get(parallel, 'oneHeavyTrack/threads:8', 'identical_to_one_thread') else 'NO'})",
            ">= 6x",
            "",
            verdict(one_track / eight_track >= 6),
        ]
    )
# Tracks on several threads.
one = get(parallel, "parallelTracks/threads:1")
eight = get(parallel, "parallelTracks/threads:8")
if one and eight:
    summary.append(
        [
            "64 tracks (FluidR3_GM instrument, 16 voices, one zam-plugins effect each), 256-sample blocks at "
            "48 kHz: throughput with 8 render threads / with 1",
            f"{one / eight:.3g}x ({eight * 1e6:.3g} us a block against {one * 1e6:.3g} us; "
            f"{get(parallel, 'parallelTracks/threads:8', 'voices'):.0f} voices)",
            ">= 6x",
            "",
            verdict(one / eight >= 6),
        ]
    )
paced = "parallelTracksPaced/threads:8"
if get(parallel, paced, "p999_of_period") is not None:
    rt = get(parallel, paced, "realtime_priority")
    p999 = get(parallel, paced, "p999_of_period")
    summary.append(
        [
            f"The same on 8 render threads, one block per period{' at real-time priority' if rt else ''}: "
            "99.9th percentile block time",
            f"{p999 * 100:.3g}% of the period (median {get(parallel, paced, 'p50_of_period') * 100:.3g}%, "
            f"max {get(parallel, paced, 'max_of_period') * 100:.3g}%)",
            "< 25%",
            "",
            verdict(p999 < 0.25),
        ]
    )
    same = get(parallel, paced, "identical_1_2_4_8")
    summary.append(
        [
            "The same session rendered on 1, 2, 4 and 8 threads: output bit for bit",
            "identical" if same else "**different**",
            "identical",
            "",
            verdict(bool(same)),
        ]
    )

name = "wholeCallback/notes_per_s:1500/paced:0/iterations:4096"
if get(callback, name, "allocations") is not None:
    allocs = get(callback, name, "allocations") + get(callback, name, "releases")
    locks, expected = get(callback, name, "locks"), get(callback, name, "locks_expected")
    summary.append(
        [
            "Whole callback, 4096 blocks: allocations and frees / mutex locks beyond the design's",
            f"{allocs:.0f} / {locks - expected:+.0f} ({locks:.0f} locks, the design names {expected:.0f})",
            "0 / 0",
            "",
            verdict(allocs == 0 and locks == expected),
        ]
    )
if calls is not None:
    total = sum(calls.values())
    summary.append(
        [
            "Whole callback, 4096 blocks: system calls inside the blocks (strace)",
            f"{total}" + (f" ({', '.join(f'{k} {v}' for k, v in sorted(calls.items()))})" if total else ""),
            "0",
            "",
            verdict(total == 0),
        ]
    )

# Loading
files = {0: "FluidR3_GM.sf2", 1: "16-bit stereo WAV", 2: "24-bit stereo WAV"}
for f, label in files.items():
    load_t = get(loading, f"loadInstrumentToTrack/file:{f}/real_time")
    cat_t = get(loading, f"catFile/file:{f}/real_time")
    ratio = load_t / cat_t if load_t and cat_t else None
    summary.append(
        [
            f"LoadInstrumentToTrack of {label} / cat of the same file",
            f"{fmt(ratio)}x ({fmt(load_t * 1e3 if load_t else None)} ms vs {fmt(cat_t * 1e3 if cat_t else None)} ms)",
            "<= 2x",
            f"read() loop in process: {fmt(get(loading, f'readLoop/file:{f}/real_time') * 1e3 if get(loading, f'readLoop/file:{f}/real_time') else None)} ms",
            verdict(ratio <= 2 if ratio else None),
        ]
    )
for f in (1, 2):
    e = get(loading, f"engineWavDecode/file:{f}/real_time")
    s = get(loading, f"sndfileWavDecode/file:{f}/engine_arrays:1/real_time")
    sp = get(loading, f"sndfileWavDecode/file:{f}/engine_arrays:0/real_time")
    si = get(loading, f"sndfileInterleaved/file:{f}/real_time")
    ratio = s / e if e and s else None
    summary.append(
        [
            f"WAV decoding of the {files[f]} to two float channels (arrays sized alike): libsndfile's time / the engine's",
            f"{fmt(ratio)}x (engine {fmt(e * 1e3 if e else None)} ms)",
            ">= 1x",
            f"libsndfile {fmt(s * 1e3 if s else None)} ms; into plain arrays {fmt(sp * 1e3 if sp else None)} ms; "
            f"interleaved only {fmt(si * 1e3 if si else None)} ms",
            verdict(ratio >= 1 if ratio else None),
        ]
    )

# Whole-instrument voices against FluidSynth on FluidR3_GM's piano.
for notes in (16, 64, 128):
    ours = get(instruments, f"wholeInstrumentPiano/notes:{notes}", "ns_per_voice_frame")
    theirs = get(instruments, f"fluidSynthPiano/notes:{notes}", "ns_per_voice_frame")
    if ours is None or theirs is None:
        continue
    summary.append(
        [
            f"Whole-instrument voices, FluidR3_GM piano, {notes} notes: FluidSynth's time per voice-frame / the engine's",
            f"{fmt(theirs / ours)}x (engine {fmt(ours)} ns per voice-frame)",
            ">= 5x",
            f"FluidSynth {fmt(theirs)} ns per voice-frame (linear, no reverb or chorus)",
            verdict(theirs / ours >= 5),
        ]
    )
for voices in (64, 256):
    whole = get(instruments, f"wholeInstrumentTone/voices:{voices}", "ns_per_voice_frame")
    single = get(instruments, f"singleSampleTone/voices:{voices}", "ns_per_voice_frame")
    if whole is None or single is None:
        continue
    summary.append(
        [
            f"Whole-instrument voice (envelope, loop, filter) / single-sample voice, {voices} voices: cost per voice-frame",
            f"{fmt(whole / single)}x ({fmt(whole)} ns vs {fmt(single)} ns; {fmt(1e9 / whole / 48000)} voices per core at 48 kHz)",
            "<= 2x",
            "",
            verdict(whole / single <= 2),
        ]
    )

# Host calls while audio runs (each call timed on its own).
for name, label, count in (
    ("setTrackVolume", "SetTrackVolume", 100000),
    ("sendMidiNoteOn", "SendMidiNoteOn / SendMidiNoteOff", 100000),
    ("scheduleMidiNoteSamples", "ScheduleMidiNoteSamples", 100000),
    ("getMixerMetersJson", "GetMixerMetersJson", 100000),
    ("getEngineStatusJson", "GetEngineStatusJson", 20000),
):
    run_name = f"{name}/{count}/iterations:1"
    p999 = get(host_calls, run_name, "p999_us")
    if p999 is None:
        continue
    summary.append(
        [
            f"{label} while audio runs on the Virtual device, {count} calls: 99.9th percentile of one call",
            f"{fmt(p999)} us (median {fmt(get(host_calls, run_name, 'p50_us'))} us, "
            f"99th {fmt(get(host_calls, run_name, 'p99_us'))} us, max {fmt(get(host_calls, run_name, 'max_us'))} us)",
            "< 50 us",
            "",
            verdict(p999 < 50),
        ]
    )

# Plug-in scans: the second scan of an unchanged folder against the first
for v, label in ((0, "/usr/lib/lv2 (LV2)"), (1, "/usr/lib/vst3 (VST3)")):
    first = get(scans, f"pluginScan/vst3:{v}/cached:0/iterations:3/real_time")
    second = get(scans, f"pluginScan/vst3:{v}/cached:1/iterations:3/real_time")
    ratio = second / first if first and second else None
    summary.append(
        [
            f"Second scan of {label} / the first (every bundle probed out of process)",
            f"{fmt(ratio * 100 if ratio else None)} % ({fmt(second * 1e3 if second else None)} ms vs "
            f"{fmt(first * 1e3 if first else None)} ms)",
            "< 10 %",
            "",
            verdict(ratio < 0.1 if ratio else None),
        ]
    )


# A dense pitch-bend stream beside the same notes without it.
for name, b in midi.items():
    if name.startswith("controllerStream") and "error" not in b and b.get("overhead_pct") is not None:
        summary.append(
            [
                "Dense pitch-bend stream on 16 channels (one message every 8 samples) over the same 64 voices without it",
                f"{b['overhead_pct']:+.3g} % ({fmt(b.get('stream_us_per_block'))} us against "
                f"{fmt(b.get('notes_us_per_block'))} us a block)",
                "<= 10 %",
                "",
                verdict(b["overhead_pct"] <= 10),
            ]
        )
        break

# The timeline: a long MIDI clip's cost per block, building a clip note by
# note, MIDI files into clips.
def timeline_run(name):
    b = timeline.get(name)
    return b if b and "error" not in b else None


small, large = timeline_run("midiClipBlock/events:100"), timeline_run("midiClipBlock/events:1000000")
if small and large:
    ratio = seconds(large) / seconds(small)
    summary.append(
        [
            "A MIDI clip of 10^6 events playing: BlockRenderer block (256 samples) against a clip of 10^2",
            f"{ratio:.3g}x ({fmt(seconds(large) * 1e6)} us against {fmt(seconds(small) * 1e6)} us)",
            "<= 2x",
            "",
            verdict(ratio <= 2),
        ]
    )
built, rebuilt = timeline_run("midiClipNotesOneByOne/notes:100000"), timeline_run(
    "midiClipNotesRebuiltEachCall/notes:100000/iterations:1"
)
if built:
    summary.append(
        [
            "Building a MIDI clip of 10^5 notes one AddMidiClipNote call at a time (Virtual device rendering)",
            f"{fmt(seconds(built) * 1e3)} ms ({fmt(seconds(built) / 1e5 * 1e9)} ns a note)",
            "amortised O(log N) a call",
            f"content rebuilt on every call: {fmt(seconds(rebuilt) * 1e3)} ms" if rebuilt else "",
            verdict(seconds(built) * 10 < seconds(rebuilt)) if rebuilt else "n/a",
        ]
    )
chased, merged = timeline_run("automationBlock/jump:1/insert:0"), timeline_run(
    "automationBlock/jump:0/insert:1/iterations:1000"
)
if chased and merged:
    summary.append(
        [
            "Automation store full (32768 points, 16 parameters): a 256-sample block after a seek (chase), "
            "and one that takes in a new point (merge)",
            f"{fmt(seconds(chased) * 1e6)} us, {fmt(seconds(merged) * 1e6)} us",
            "well under a block (5333 us at 48 kHz)",
            "",
            verdict(max(seconds(chased), seconds(merged)) < 0.05 * 256 / 48000),
        ]
    )
read, clip = timeline_run("midiFileRead"), timeline_run("midiFileClip")
if read and clip:
    summary.append(
        [
            "LoadMidiFileClip's work (parse, build the content) on every openmsx song, against reading the files",
            f"{fmt(seconds(clip) * 1e3)} ms against {fmt(seconds(read) * 1e3)} ms",
            "",
            "",
            "",
        ]
    )

# The master effects per 256-sample block, beside FluidSynth's (its synth
# with no voice, each effect on, less the same with both off).
def effect_us(name):
    t = get(effects, name)
    return t * 1e6 if t is not None else None


fluid_none = effect_us("fluidSynthEffects/0")
fluid_reverb = effect_us("fluidSynthEffects/1")
fluid_chorus = effect_us("fluidSynthEffects/2")
our_reverb, our_chorus = effect_us("reverbBlock"), effect_us("chorusBlock/3")
if our_reverb is not None and fluid_none is not None:
    summary.append(
        [
            "Master reverb (16-line feedback delay network) on a fed 256-sample block, and the chorus (3 voices)",
            f"{fmt(our_reverb)} us, {fmt(our_chorus)} us ({fmt(our_reverb / 256 * 1e3)} and "
            f"{fmt(our_chorus / 256 * 1e3)} ns a frame)",
            "well under a block (5333 us at 48 kHz)",
            f"FluidSynth 2.3: {fmt(fluid_reverb - fluid_none)} us, {fmt(fluid_chorus - fluid_none)} us",
            verdict(our_reverb + our_chorus < 0.05 * 256 / 48000 * 1e6),
        ]
    )

# Voices beyond the caches through the C interface, beside fluidsynth -F.
LOAD_WAYS = {
    "LoadInstrumentToTrack": "the sample on every track (LoadInstrumentToTrack: one read shared by the tracks)",
    "LoadInstrumentPresetToTrack": "the preset as one whole instrument shared by every track (LoadInstrumentPresetToTrack)",
}
def freewheel_rows(threads=None, interpolation=None, load=None, seconds=None):
    return [w for w in (freewheel or {}).get("workloads", [])
            if (threads is None or w.get("threads", 1) == threads)
            and (interpolation is None or w.get("interpolation", "linear") == interpolation)
            and (load is None or w.get("engine_load") == load)
            and (seconds is None or w["sample_seconds"] == seconds)]


def spread(values):
    return f"{fmt(min(values))} to {fmt(max(values))}" if values else ""


triad = {r["threads"]: r for r in ((freewheel or {}).get("bandwidth") or {}).get("runs", [])}
if triad:
    one, every = triad[min(triad)], triad[max(triad)]
    summary.append(["Memory bandwidth, STREAM-style triad (bench_bandwidth, 3 x 256 MiB of doubles): one thread / "
                    f"all {max(triad)} threads", f"{fmt(one['best_gb_per_s'])} / {fmt(every['best_gb_per_s'])} GB/s "
                    f"(medians {fmt(one['median_gb_per_s'])} / {fmt(every['median_gb_per_s'])})", "", "", ""])

# Voices on several cores beside FluidSynth on as many, and each kernel.
for w in freewheel_rows():
    beyond = w["sample_seconds"] >= 60
    whole = w.get("engine_load") == "LoadInstrumentPresetToTrack"
    threads = w.get("threads", 1)
    kernel = w.get("interpolation", "linear")
    if kernel != "linear" and threads != 1:
        continue
    if beyond:
        target = (">= 5x" if threads in (1, 8) else "") if whole else ""
    else:
        target = ">= 8x" if whole and threads == 1 else ""
    fluid_kernel = {1: "linear", 4: "4-point", 7: "7-point"}.get(w.get("fluid_interp", 1), "")
    summary.append(
        [
            f"{w['sample_seconds']} s 16-bit mono sample ({'beyond the L2 caches, in the shared L3' if beyond else 'in a core' + chr(39) + 's L2'}), "
            f"960 less 320 voices, pitch ratios 0.16 to 6, C interface on freewheeling JACK, "
            f"{'whole instrument (LoadInstrumentPresetToTrack)' if whole else 'one sample a track (LoadInstrumentToTrack)'}, "
            f"{kernel} kernel, {threads} render thread{'s' if threads > 1 else ''} / {threads} FluidSynth core{'s' if threads > 1 else ''}: "
            "FluidSynth's time per voice-frame / the engine's",
            f"{fmt(w['ratio'])}x (engine {fmt(w['engine_ns_per_voice_frame'])} ns, range "
            f"{spread(w.get('engine_repetitions', []))}; load {w.get('load_average', ['', ''])[0]:.3g}-"
            f"{w.get('load_average', ['', ''])[1]:.3g})" if w.get("load_average") else
            f"{fmt(w['ratio'])}x (engine {fmt(w['engine_ns_per_voice_frame'])} ns)",
            target,
            f"FluidSynth {fmt(w['fluid_ns_per_voice_frame'])} ns ({fluid_kernel}, range "
            f"{spread(w.get('fluid_repetitions', []))})",
            verdict(w["ratio"] >= float(target[3:-1])) if target and w.get("ratio") else "",
        ]
    )

# The largest generated library: load time, memory while playing, underruns.
library_rows = sorted((library or {}).get("libraries", []), key=lambda r: r["sample_bytes"])
if library_rows:
    big = library_rows[-1]
    size_gb = big["sample_bytes"] / 1e9
    cached = big["page_cached_fraction"] * 100
    summary.append(
        [
            f"Library of {size_gb:.3g} GB ({big['samples']} WAV samples of {fmt(library['sample_seconds'])} s, 16-bit "
            "stereo, behind one SFZ file): LoadInstrumentPresetToTrack",
            f"{fmt(big['load_seconds'])} s ({fmt(big['load_seconds'] / big['read_preloads_seconds'])}x reading the SFZ "
            f"file and the first {big['preload_frames']} frames of every sample; {cached:.3g} % of the samples in the "
            "page cache)",
            "< 1 s",
            f"reading the SFZ and the preloads: {fmt(big['read_preloads_seconds'] * 1e3)} ms",
            verdict(big["load_seconds"] < 1),
        ]
    )
    share = big["rss_max_playing"] / big["sample_bytes"]
    summary.append(
        [
            f"Same library while a piece plays it: resident memory of the host process",
            f"{share * 100:.3g} % of the library ({big['rss_max_playing'] / 1e9:.3g} GB at most; "
            f"{big['rss_before_load'] / 1e6:.0f} MB before the load)",
            "< 15 %",
            "",
            verdict(share < 0.15),
        ]
    )
    underruns = big["stream_underruns"]
    summary.append(
        [
            "Same library while a piece plays it: \"streamUnderruns\" in GetEngineStatusJson",
            f"{underruns:.0f}" if underruns >= 0 else
            "not counted: this build's status JSON has no \"streamUnderruns\" (it reads every sample whole at load)",
            "0",
            "",
            verdict(underruns == 0) if underruns >= 0 else "n/a",
        ]
    )

lines.append("## Summary")
lines.append("")
bounce = {}
if os.path.exists(os.path.join(results_dir, "bounce.json")):
    with open(os.path.join(results_dir, "bounce.json")) as f:
        bounce = json.load(f)
if bounce:
    summary.append(
        ["Offline render of one General MIDI file through FluidR3_GM.sf2, 48 kHz 16-bit: fluidsynth -F time / "
         "the engine's (render only)",
         f"{fmt(bounce['speedup_render'])}x (engine {fmt(bounce['engine_realtime_factor'])}x real time, "
         f"{fmt(bounce['engine_render_seconds'])} s)",
         ">= 3x", f"fluidsynth -F {fmt(bounce['fluid_realtime_factor'])}x real time, "
         f"{fmt(bounce['fluid_render_seconds'])} s", verdict(bounce["speedup_render"] >= 3.0)])
    summary.append(
        ["Same, whole commands (start, sound font, render, file): fluidsynth -F / orvanel-demo --render",
         f"{fmt(bounce['speedup_total'])}x ({fmt(bounce['engine_total_seconds'])} s)", ">= 3x",
         f"fluidsynth -F {fmt(bounce['fluid_total_seconds'])} s", verdict(bounce["speedup_total"] >= 3.0)])
    summary.append(
        ["Offline render of the demo's built-in piece (orvanel-demo --render)",
         f"{fmt(bounce['builtin_realtime_factor'])}x real time ({fmt(bounce['builtin_audio_seconds'])} s in "
         f"{fmt(bounce['builtin_render_seconds'] * 1e3)} ms)", ">= 200x", "",
         verdict(bounce["builtin_realtime_factor"] >= 200.0)])
sf3 = load_plain("sf3.json")
if sf3:
    e, fl = sf3["engine_preset"], sf3["fluid_preset"]
    summary.append(
        ["SF3 bank (MuseScore_General_Lite.sf3), one preset loaded: time and memory added",
         f"{fmt(e['seconds'])} s, +{fmt(e['added_mb'])} MB", "below FluidSynth's",
         f"FluidSynth {fmt(fl['seconds'])} s, +{fmt(fl['added_mb'])} MB (the whole bank decoded)",
         verdict(e["seconds"] < fl["seconds"] and e["added_mb"] < fl["added_mb"])])
    worst = max(sf3["renders"], key=lambda r: r["engine_peak_mb"] / r["fluid_peak_mb"]) if sf3["renders"] else None
    if worst:
        summary.append(
            ["Same bank, whole offline render of a General MIDI song: peak memory of the command",
             f"{fmt(worst['engine_peak_mb'])} MB ({worst['song']}, the highest of {len(sf3['renders'])} songs)",
             "below FluidSynth's", f"fluidsynth -F {fmt(worst['fluid_peak_mb'])} MB",
             verdict(worst["engine_peak_mb"] < worst["fluid_peak_mb"])])
songs = load_plain("songs.json")
song_groups = []
if songs:
    for fx in (True, False):
        for bank in ("fluidr3", "musescore"):
            part = [r for r in songs["results"] if r["bank"] == bank and r["effects"] == fx]
            if part:
                song_groups.append((bank, fx, part))
    bank_files = {"fluidr3": "FluidR3_GM.sf2", "musescore": "MuseScore_General.sf3"}
    bank_files.update({k: os.path.basename(v) for k, v in songs.get("banks", {}).items()})
    for bank, fx, part in song_groups:
        distances = sorted(r["band_distance_db"] for r in part)
        worst = max(part, key=lambda r: r["band_distance_db"])
        within = sum(d <= songs["target_db"] for d in distances)
        summary.append(
            [f"openmsx songs on {bank_files[bank]}, reverb and chorus {'on' if fx else 'off'}: 1/3-octave band "
             "distance of the long-term spectrum to FluidSynth's (50 Hz-16 kHz, absolute levels)",
             f"median {fmt(statistics.median(distances))} dB, worst {fmt(worst['band_distance_db'])} dB "
             f"({worst['song']}); {within} of {len(part)} within {fmt(songs['target_db'])} dB; level median "
             f"{statistics.median(r['level_db'] for r in part):+.2f} dB; onset match median "
             f"{fmt(statistics.median(r['onset_match'] for r in part) * 100)} %",
             f"every song <= {fmt(songs['target_db'])} dB", songs["fluidsynth_version"],
             verdict(within == len(part))])
lines.append(table(["Figure", "Measured", "Target", "Peer / reference", "Verdict"], summary))
lines.append("")

# --------------------------------------------------------------------------
# Figures drawn by plots.py beside this report
if plots is not None:
    lines.append("## Figures")
    lines.append("")
    for d in plots.get("drawn", []):
        lines.append(f"![{d['title']}]({d['file']})")
        lines.append("")
    for sk in plots.get("skipped", []):
        lines.append(f"- Not drawn: {sk['title']} ({sk['reason']}).")
    if plots.get("skipped"):
        lines.append("")

# --------------------------------------------------------------------------
# Details
lines.append("## Sampler kernel: nanoseconds per voice-frame")
lines.append("")
lines.append(
    "One `NativeSampler::render` call per block into two channels; voices at the root key, the pitch ratio set "
    "by the device rate. In cache: one 128 KiB sample shared by all voices, 64 voices a track. Beyond the caches: "
    "64 MiB of sample data, a sample per track, every voice reading its own stretch (below 64 voices one track per "
    "voice). Lower is better; 1.04 ns is 20000 voices per core at 48 kHz."
)
lines.append("")
for memory, where in ((0, "in cache"), (1, "beyond the caches")):
    for ratio in (50, 100, 150, 200):
        rows = []
        for voices in (1, 16, 64, 256, 1024):
            row = [str(voices)]
            for block in (64, 128, 256, 512, 1024):
                v = get(sampler, f"samplerKernel/memory:{memory}/ratio_pct:{ratio}/block:{block}/voices:{voices}",
                        "ns_per_voice_frame")
                row.append(fmt(v * 1e9 if v is not None and v < 1e-3 else v))
            rows.append(row)
        lines.append(f"Data {where}, pitch ratio {ratio / 100:g}:")
        lines.append("")
        lines.append(table(["voices \\ block", "64", "128", "256", "512", "1024"], rows))
        lines.append("")

rows = []
for args, label in (("channels:2/releasing:0", "stereo, held"), ("channels:1/releasing:0", "mono device, held"),
                    ("channels:2/releasing:1", "stereo, releasing")):
    v = get(sampler, f"samplerVariant/{args}", "ns_per_voice_frame")
    rows.append([label, fmt(v * 1e9 if v is not None and v < 1e-3 else v)])
lines.append("64 voices of one track at three pitches around the root, 512-sample spans:")
lines.append("")
lines.append(table(["variant", "ns per voice-frame"], rows))
lines.append("")

lines.append("## Clip rendering: nanoseconds per clip-frame")
lines.append("")
rows = []
for clips in (1, 4, 16, 64, 256):
    row = [str(clips)]
    for rate in (48000, 44100):
        v = get(sampler, f"clipRendering/clips:{clips}/file_rate:{rate}/block:256", "ns_per_clip_frame")
        row.append(fmt(v * 1e9 if v is not None and v < 1e-3 else v))
    rows.append(row)
lines.append("Device at 48000 Hz, 256-sample spans, every clip its own 32 Ki-frame file:")
lines.append("")
lines.append(table(["clips", "48000 Hz files (equal rates)", "44100 Hz files"], rows))
lines.append("")

lines.append("## Scheduler")
lines.append("")
rows = []
for n in (100, 10000, 1000000):
    idle = get(render, f"schedulerIdleBlock/notes_ahead:{n}")
    stream = get(render, f"schedulerStreamBlock/notes_ahead:{n}/manual_time")
    seek = get(render, f"schedulerSeekPastAll/notes:{n}/iterations:3/manual_time")
    rows.append([fmt(n), fmt(idle * 1e9 if idle else None), fmt(stream / 16 * 1e9 if stream else None),
                 fmt(seek * 1e6 if seek else None)])
lines.append(
    "`collectBlock` of one 256-sample block. Idle: nothing due, all notes far ahead. Stream: one note starts in "
    "every block (about two records a block), the given number stays stored ahead. Seek: the position jumps past "
    "every stored note, so one block discards them all (the worst single block)."
)
lines.append("")
lines.append(table(["notes stored", "idle block (ns)", "stream block (ns)", "block after seeking past all (us)"], rows))
lines.append("")

lines.append("## Live queue")
lines.append("")
rows = []
for bench, label in (("queuePushPop", "push + pop, one thread"), ("queueBurstPush", "4095 pushes"),
                     ("queueBurstDrain", "4095 pops in one block"), ("queueTwoThreads", "two threads streaming"),
                     ("queueBurstPushBatch", "4095 pushed 64 at a time (batch forms)"),
                     ("queueBurstDrainBatch", "4095 popped 64 at a time (batch forms)")):
    suffix = {"queuePushPop": "", "queueTwoThreads": "/real_time"}.get(bench, "/manual_time")
    if "Batch" in bench:
        suffix = "/batch:64" + suffix
    rows.append([label, fmt(get(render, f"{bench}<EngineQueue>{suffix}", "items_per_second")),
                 fmt(get(render, f"{bench}<BoostQueue>{suffix}", "items_per_second"))])
lines.append(table(["operation", "engine (events/s)", "Boost spsc_queue (events/s)"], rows))
lines.append("")

lines.append("## Whole callback")
lines.append("")
lines.append(
    "BlockRenderer with the real live queue, sampler (16 tracks, 64 voices each sounding from the start, samples of "
    "16 MiB per track), 64 clips (8 MiB each), scheduler (100000 notes stored, random tracks, keys, velocities and "
    "lengths), transport and mixer (16 channels, meters text every block), 48000 Hz, 256-sample blocks (period "
    "5.333 ms), 4096 blocks. Fractions are of the block period. paced:1 sleeps until each period as a device's "
    "thread does; paced:2 spins through the same periods, so that the core neither sleeps nor slows its clock "
    "between blocks: what paced:1 costs beyond paced:2 is the machine's waking, not the engine's work."
)
lines.append("")
rows = []
for args in ("notes_per_s:55/paced:0", "notes_per_s:1500/paced:0", "notes_per_s:55/paced:1",
             "notes_per_s:1500/paced:1", "notes_per_s:55/paced:2", "notes_per_s:1500/paced:2"):
    name = f"wholeCallback/{args}/iterations:4096"
    if get(callback, name, "p50_of_period") is None:
        continue
    rows.append([args.replace("/", ", "), f"{get(callback, name, 'p50_of_period') * 100:.3g}%",
                 f"{get(callback, name, 'p99_of_period') * 100:.3g}%",
                 f"{get(callback, name, 'p999_of_period') * 100:.3g}%",
                 f"{get(callback, name, 'max_of_period') * 100:.3g}%", fmt(get(callback, name, "realtime_factor")),
                 fmt(get(callback, name, "voices_sounding")), fmt(get(callback, name, "records_per_block")),
                 "yes" if get(callback, name, "realtime_priority") else "no"])
lines.append(table(["run", "median", "99th", "99.9th", "max", "real-time factor", "voices sounding (mean)",
                    "records per block", "SCHED_FIFO"], rows))
lines.append("")

if parallel:
    lines.append("## Tracks on several threads")
    lines.append("")
    lines.append(
        "bench_parallel: 64 tracks, each a whole FluidR3_GM preset holding 7 notes (16 voices a track with the "
        "presets' layers) and one zam-plugins VST3 effect (ZamComp and ZamEQ2 in turn), 48000 Hz, 256-sample "
        "blocks, through the engine's renderer; each thread count renders the same session built afresh, "
        "blocks back to back at normal priority. The machine's cores are shared with other work."
    )
    lines.append("")
    rows = []
    for threads in (1, 2, 4, 8):
        n = f"parallelTracks/threads:{threads}"
        t = get(parallel, n)
        if t is None:
            continue
        rows.append([str(threads), f"{t * 1e6:.4g}", f"{get(parallel, n, 'speedup'):.3g}x",
                     f"{get(parallel, n, 'realtime_factor'):.3g}x",
                     "yes" if get(parallel, n, "identical_to_one_thread") else "**no**"])
    lines.append(table(["threads", "us a block", "throughput / 1 thread", "real-time factor",
                        "output identical to 1 thread"], rows))
    lines.append("")

if effects:
    lines.append("## Master effects")
    lines.append("")
    lines.append(
        "bench_effects: one 256-sample block at 48 kHz, noise sent into the effect (the engine skips an effect "
        "that is fed nothing and has died away, so an idle one costs nothing); FluidSynth's effects run on every "
        "block whatever they are fed, so its figures are its synth with no voice and the effect on, less the same "
        "with both off. The master bus row is the engine's whole part: 16 tracks' sends, both effects, the wet "
        "sound into the outputs."
    )
    lines.append("")
    rows = []
    for name, what in (
        ("reverbBlock", "reverb (ours)"),
        ("chorusBlock/3", "chorus, 3 voices (ours)"),
        ("chorusBlock/8", "chorus, 8 voices (ours)"),
        ("masterEffectsBlock", "master bus: 16 sends, reverb and chorus (ours)"),
    ):
        t = effect_us(name)
        rows.append([what, fmt(t), fmt(t / 256 * 1e3) if t is not None else "n/a"])
    for arg, what in ((1, "reverb (FluidSynth)"), (2, "chorus (FluidSynth)"), (3, "both (FluidSynth)")):
        t = effect_us(f"fluidSynthEffects/{arg}")
        cost = t - fluid_none if t is not None and fluid_none is not None else None
        rows.append([what, fmt(cost), fmt(cost / 256 * 1e3) if cost is not None else "n/a"])
    lines.append(table(["effect", "us a block", "ns a frame"], rows))
    lines.append("")

if sandbox:
    lines.append("## Plug-in sandbox")
    lines.append("")
    lines.append(
        "bench_sandbox: ZamDelay (VST3) processing blocks at 48 kHz in process and in its sandbox "
        "(orvanel-plugin-host: the block through shared memory, one futex wake-up each way), one plug-in and a "
        "chain of eight; p99 and p99.9 over every timed block of the chain, not at real-time priority."
    )
    lines.append("")
    rows = []
    for count in (1, 8):
        for size in (64, 256, 1024):
            inside = sandbox.get(f"inProcessChain/{size}/{count}/real_time")
            boxed = sandbox.get(f"sandboxedChain/{size}/{count}/real_time")
            if not inside or not boxed or "error" in inside or "error" in boxed:
                continue
            per_in = inside.get("perPluginMean_us")
            per_box = boxed.get("perPluginMean_us")
            rows.append([str(count), str(size), fmt(per_in), fmt(per_box),
                         fmt(per_box - per_in) if per_in is not None and per_box is not None else "n/a",
                         fmt(boxed.get("p99_us")), fmt(boxed.get("p999_us")),
                         fmt(boxed.get("p999_us") / (size / 48000.0 * 1e6) * 100) + "%",
                         fmt(boxed.get("lateBlocks"))])
    lines.append(table(["plug-ins", "block", "us per plug-in, in process", "us per plug-in, sandboxed",
                        "sandbox's cost per block and plug-in (us)", "chain p99 (us)", "chain p99.9 (us)",
                        "p99.9 / period", "late blocks"], rows))
    lines.append("")

lines.append("## Loading")
lines.append("")
rows = []
for f, label in files.items():
    def ms(n):
        v = get(loading, f"{n}/file:{f}/real_time")
        return fmt(v * 1e3 if v else None)
    def msArg(n, a):
        v = get(loading, f"{n}/file:{f}/engine_arrays:{a}/real_time")
        return fmt(v * 1e3 if v else None)
    rows.append([label, ms("catFile"), ms("readLoop"), ms("loadInstrumentToTrack"),
                 ms("outputArraysOnly") if f else "", ms("engineWavDecode") if f else "",
                 msArg("sndfileWavDecode", 1) if f else "", msArg("sndfileWavDecode", 0) if f else "",
                 ms("sndfileInterleaved") if f else ""])
lines.append(
    "Milliseconds, warm page cache, medians of five. \"Output arrays only\" is the floor under any decoder: "
    "filling two float channels of the file's length (twice the bytes of a 16-bit file) into fresh memory as the "
    "engine's reader does, with nothing read or decoded."
)
lines.append("")
lines.append(table(["file", "cat", "read() loop", "LoadInstrumentToTrack", "output arrays only", "engine WAV decode",
                    "libsndfile, same arrays", "libsndfile, plain arrays", "libsndfile, interleaved"], rows))
lines.append("")

lines.append("## FluidSynth on the same notes")
lines.append("")
lines.append(
    "One 20 s, 16-bit mono tone at 48000 Hz, as a minimal SoundFont 2 bank that both load; voices at keys 48 to "
    "72 around the root 60 (pitch ratios 0.5 to 2), velocity 100, held for about a second per iteration, "
    "256-sample blocks at 48000 Hz. FluidSynth 2.3 with linear interpolation, reverb and chorus off, one core; "
    "the engine through BlockRenderer (live queue, sampler, mixer)."
)
lines.append("")
rows = []
for voices in (64, 256, 1024):
    e = f"renderSameNotes<EnginePeer>/voices:{voices}/real_time"
    fl = f"renderSameNotes<FluidPeer>/voices:{voices}/real_time"
    rows.append([str(voices), fmt(get(peer, e, "voice_frames_per_s")), fmt(get(peer, e, "realtime_factor")),
                 fmt(get(peer, fl, "voice_frames_per_s")), fmt(get(peer, fl, "realtime_factor"))])
lines.append(table(["voices", "engine voice-frames/s", "engine real-time factor", "FluidSynth voice-frames/s",
                    "FluidSynth real-time factor"], rows))
lines.append("")

if bounce:
    lines.append("## Offline render")
    lines.append("")
    lines.append(
        f"bench/bounce_bench.py: a generated format 0 General MIDI file ({bounce['notes']} notes on six channels "
        "of the default piano, about 18 sounding at once, 120 s) through FluidR3_GM.sf2, rendered by "
        f"{bounce['fluidsynth_version']} with `fluidsynth -F` (reverb and chorus off, synth.cpu-cores=1) and by "
        "`orvanel-demo --render` (StartOfflineRender, 512-sample blocks), both at 48000 Hz, 16-bit; "
        f"repetitions alternate, medians of {bounce['repetitions']}. FluidSynth's render time is its whole "
        "command less the same command on a one-note file (start and sound font loading); the engine's is the "
        "demo's measured time from StartOfflineRender to the finished file. Both play the bank's piano preset "
        "(program 0) as a whole instrument: the engine through its whole-instrument voices (zones, envelopes, "
        "loops, filter, the modulators worked out at note-on), FluidSynth through its own synthesis."
    )
    lines.append("")
    lines.append(table(
        ["", "audio", "whole command", "render", "real-time factor"],
        [["fluidsynth -F", f"{fmt(bounce['fluid_audio_seconds'])} s", f"{fmt(bounce['fluid_total_seconds'])} s",
          f"{fmt(bounce['fluid_render_seconds'])} s", f"{fmt(bounce['fluid_realtime_factor'])}x"],
         ["engine", f"{fmt(bounce['engine_audio_seconds'])} s", f"{fmt(bounce['engine_total_seconds'])} s",
          f"{fmt(bounce['engine_render_seconds'])} s", f"{fmt(bounce['engine_realtime_factor'])}x"],
         ["engine, built-in piece", f"{fmt(bounce['builtin_audio_seconds'])} s", "",
          f"{fmt(bounce['builtin_render_seconds'])} s", f"{fmt(bounce['builtin_realtime_factor'])}x"]]))
    lines.append("")


if song_groups:
    lines.append("## The openmsx songs against FluidSynth")
    lines.append("")
    lines.append(
        "tools/compare-songs.py: every song of openttd-openmsx rendered by `orvanel-demo --render` and "
        f"`fluidsynth -F` ({songs['fluidsynth_version']}) at 48000 Hz, 32-bit float, gain {songs['gain']} in both "
        "(the engine's limiter off), effects on and off in both. Band distance: mean absolute dB difference of "
        "the long-term 1/3-octave spectra, 50 Hz to 16 kHz, absolute levels; shape: the same less the overall "
        "level difference; onset match: FluidSynth's spectral-flux onsets found in the engine's render within "
        "+-10 ms. Every song, with its largest band differences: songs-vs-fluidsynth.md beside this report.")
    lines.append("")
    rows = []
    for bank, fx, part in song_groups:
        rows.append([bank, "on" if fx else "off", str(len(part)),
                     fmt(statistics.median(r["band_distance_db"] for r in part)),
                     fmt(max(r["band_distance_db"] for r in part)),
                     fmt(statistics.median(r["shape_distance_db"] for r in part)),
                     f"{statistics.median(r['level_db'] for r in part):+.2f}",
                     fmt(statistics.median(r["onset_match"] for r in part) * 100) + " %"])
    lines.append(table(["bank", "effects", "songs", "band distance median (dB)", "worst (dB)",
                        "shape median (dB)", "level median (dB)", "onset match median"], rows))
    lines.append("")

if sf3:
    lines.append("## Loading an SF3 bank")
    lines.append("")
    lines.append(
        f"bench/sf3_load_bench.py: {os.path.basename(sf3['bank'])} ({fmt(sf3['bank_mb'])} MB, every sample Ogg "
        "Vorbis), each figure from a process of its own, medians of "
        f"{sf3['repetitions']} alternating repetitions. The engine's load is LoadInstrumentPresetToTrack of preset "
        "0:0 after InitAudioEngine (Virtual device): it decodes that preset's samples and the drum kit's (128:0); "
        "any other preset is decoded when a program change first chooses it. FluidSynth "
        f"({sf3['fluidsynth_version']}) loads with fluid_synth_sfload and fluid_synth_program_select, its "
        "default decoding the whole bank, and with synth.dynamic-sample-loading on. Memory added is the peak "
        "resident set less the resident set before the load; the renders give each whole command's peak "
        "(orvanel-demo --render, which uses StartOfflineRender, for the length fluidsynth -F rendered; reverb "
        "and chorus off in FluidSynth, 48000 Hz).")
    lines.append("")
    rows = [["engine: one preset", f"{fmt(sf3['engine_preset']['seconds'])} s",
             f"{fmt(sf3['engine_preset']['added_mb'])} MB", f"{fmt(sf3['engine_preset']['peak_mb'])} MB"],
            ["engine: presets list (GetInstrumentPresetsJson)", f"{fmt(sf3['engine_list']['seconds'] * 1e3)} ms",
             f"{fmt(sf3['engine_list']['added_mb'])} MB", f"{fmt(sf3['engine_list']['peak_mb'])} MB"],
            ["FluidSynth: sfload + program select", f"{fmt(sf3['fluid_preset']['seconds'])} s",
             f"{fmt(sf3['fluid_preset']['added_mb'])} MB", f"{fmt(sf3['fluid_preset']['peak_mb'])} MB"],
            ["FluidSynth, dynamic sample loading", f"{fmt(sf3['fluid_preset_dynamic']['seconds'])} s",
             f"{fmt(sf3['fluid_preset_dynamic']['added_mb'])} MB",
             f"{fmt(sf3['fluid_preset_dynamic']['peak_mb'])} MB"]]
    lines.append(table(["load", "time", "memory added", "process peak"], rows))
    lines.append("")
    lines.append(table(
        ["song", "audio", "engine command", "engine peak", "fluidsynth -F", "FluidSynth peak"],
        [[r["song"], f"{fmt(r['audio_seconds'])} s", f"{fmt(r['engine_seconds'])} s", f"{fmt(r['engine_peak_mb'])} MB",
          f"{fmt(r['fluid_seconds'])} s", f"{fmt(r['fluid_peak_mb'])} MB"] for r in sf3["renders"]]))
    lines.append("")

if freewheel:
    lines.append("## Voices beyond the caches, through the C interface")
    lines.append("")
    lines.append(
        "bench/freewheel_bench.py: one 16-bit mono tone at 48000 Hz in a minimal SoundFont 2 bank, 60 s long "
        "(5.8 MB of 16-bit points, which both peers read in place: beyond a core's 1 MiB L2, inside the 32 MiB "
        "last-level cache the 15 cores share) and 10 s long (0.96 MB: inside a core's L2). 960 voices held over 64 "
        "keys (28 to 91 around the root 60: pitch ratios 0.16 to 6) on 15 tracks or MIDI channels, and 320 on 5 of "
        "them with the same spread of ratios; the difference of the two per voice is the cost of a voice-frame with "
        "every fixed cost taken out. The engine through its C interface (dlopen) on a dummy JACK server of the "
        "benchmark's own in freewheel mode, 1, 2, 4 or 8 render threads (SetRenderThreads), the cycles from 0.05 s "
        "to the end of the window timed by a JACK client of the benchmark's own; FluidSynth "
        f"({freewheel.get('fluidsynth_version', 'FluidSynth')}) as `fluidsynth -F` on a MIDI file holding the same "
        "notes for the window, reverb and chorus off, `synth.cpu-cores` as many as the engine's threads, its whole "
        "command timed. Medians of the repetitions, made in rounds that alternate the engine and FluidSynth; the "
        "ranges are the spread of the repetitions and the load the one-minute load average of the machine during "
        "the row. The 10 s sample's window is short (its highest voice ends after 1.67 s), so its figures are the "
        "noisier ones."
    )
    lines.append("")
    rows = []
    for w in freewheel_rows():
        fluid_kernel = {1: "linear", 4: "4-point", 7: "7-point"}.get(w.get("fluid_interp", 1), "")
        load = w.get("load_average")
        rows.append([f"{w['sample_seconds']} s", w.get("engine_load", "LoadInstrumentToTrack"),
                     str(w.get("threads", 1)), f"{w.get('interpolation', 'linear')} / {fluid_kernel}",
                     fmt(w["engine_ns_per_voice_frame"]), spread(w.get("engine_repetitions", [])),
                     fmt(w["fluid_ns_per_voice_frame"]), spread(w.get("fluid_repetitions", [])),
                     f"{fmt(w['ratio'])}x", f"{load[0]:.3g}-{load[1]:.3g}" if load else "",
                     str(len(w.get("engine_repetitions", [])))])
    lines.append(table(["sample", "engine loads it with", "threads", "kernel (engine / FluidSynth)",
                        "engine ns per voice-frame", "engine range", "FluidSynth ns per voice-frame",
                        "FluidSynth range", "FluidSynth / engine", "load average", "repetitions"], rows))
    lines.append("")
    if triad:
        lines.append(
            "The machine's bandwidth as the yardstick: bench_bandwidth's STREAM-style triad (a = b + s c over three "
            "arrays of 256 MiB of doubles, 24 bytes an element, best of ten) gives "
            f"{fmt(one['best_gb_per_s'])} GB/s on one thread and {fmt(every['best_gb_per_s'])} GB/s on "
            f"{max(triad)}. A voice reads {fmt(2 * freewheel.get('mean_pitch_ratio', 1.63))} bytes of 16-bit "
            f"points per voice-frame (the mean pitch ratio {fmt(freewheel.get('mean_pitch_ratio', 1.63))} of the "
            "64 keys times 2 bytes); the voices of one key on the 15 tracks read the same points in the same block, "
            "so the memory behind the last-level cache delivers at most a fifteenth of that, and the rows below are "
            "bounded by the latency of the first reads, not by the bandwidth:")
        lines.append("")
        rows = []
        for w in freewheel_rows(seconds=60):
            if not w.get("sample_gb_per_s"):
                continue
            bw = triad[1] if w.get("threads", 1) == 1 else triad[max(triad)]
            rows.append([w.get("engine_load"), str(w.get("threads", 1)), w.get("interpolation", "linear"),
                         fmt(w["sample_bytes_per_voice_frame"]), fmt(w["sample_gb_per_s"]),
                         f"{w['sample_gb_per_s'] / bw['best_gb_per_s'] * 100:.3g} %",
                         f"{w['sample_gb_per_s'] / 15 / bw['best_gb_per_s'] * 100:.3g} %"])
        lines.append(table(["60 s sample", "threads", "kernel", "bytes read per voice-frame",
                            "kernel's read rate (GB/s)", "of the triad's bandwidth (same thread count)",
                            "new bytes from memory (a fifteenth) of it"], rows))
        lines.append("")

if library:
    lines.append("## A sample library of gigabytes")
    lines.append("")
    lines.append(
        f"bench/library_bench.py: {fmt(library['sample_seconds'])} s 16-bit stereo WAV samples at 48000 Hz, one per "
        "key (21 to 108) and velocity layer, behind SFZ files of 1, 2, 3 and 6 layers, written into a temporary "
        "folder under /tmp and removed afterwards. For each size, in a process of its own: reading the SFZ file and "
        "the first preload frames of every sample as cat would (median of three), then "
        "LoadInstrumentPresetToTrack on the Virtual device (48000 Hz, 256-sample blocks) and a piece of "
        f"{fmt(library['play_seconds'])} s on it (a note every 50 ms at a random key and velocity, each held 1.5 s) "
        "while the process's resident memory is sampled every 10 ms. The samples had just been written, so they "
        "were in the page cache (the fraction mincore found is given): dropping the cache needs root, so these "
        "are loads from memory, not from the disk."
    )
    lines.append("")
    rows = []
    for r in library_rows:
        rows.append([f"{r['sample_bytes'] / 1e9:.3g}", str(r["samples"]), f"{r['page_cached_fraction'] * 100:.3g} %",
                     fmt(r["read_preloads_seconds"] * 1e3), fmt(r["load_seconds"]),
                     f"{r['rss_before_load'] / 1e6:.0f}", f"{r['rss_after_load'] / 1e6:.0f}",
                     f"{r['rss_max_playing'] / 1e6:.0f}", f"{r['rss_max_playing'] / r['sample_bytes'] * 100:.3g} %",
                     f"{r['stream_underruns']:.0f}" if r["stream_underruns"] >= 0 else "not counted",
                     "yes" if r.get("preload_export") else "no"])
    lines.append(table(["library (GB)", "samples", "in page cache", "SFZ and preloads read (ms)", "load (s)",
                        "RSS before (MB)", "RSS loaded (MB)", "RSS playing, max (MB)", "RSS / library",
                        "streamUnderruns", "SetSamplePreloadFrames"], rows))
    lines.append("")
    for sk in library.get("skipped", []):
        lines.append(f"- Left out: {sk['sample_bytes'] / 1e9:.3g} GB ({sk['reason']}).")
    if library.get("skipped"):
        lines.append("")

# What stands in the way of the missed targets, as measured (kept by hand
# beside the generated tables).
notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "report-notes.md")
if os.path.exists(notes):
    with open(notes) as f:
        lines.append("\n".join(l for l in f.read().splitlines() if not l.startswith("<!--")))
        lines.append("")

earlier = os.path.join(os.path.dirname(os.path.abspath(__file__)), "report-earlier.md")
if os.path.exists(earlier):
    with open(earlier) as f:
        lines.append("\n".join(l for l in f.read().splitlines() if not l.startswith("<!--")))

print("\n".join(lines))
