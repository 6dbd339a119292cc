#!/usr/bin/env python3
"""The sampler's voices beyond the caches, timed as a host runs them, beside
FluidSynth on the same notes.

One 16-bit mono tone at 48000 Hz in a minimal SoundFont 2 bank (written by
bench_freewheel), 60 s long (its two float channels, 23 MB, do not stay in
the last-level cache next to the voices' other data) and 10 s long (they
do). 960 voices held over 64 keys, 28 to 91 around the root 60 (pitch ratios
0.16 to 6), on 15 tracks or MIDI channels; and 320 voices (5 of them) with
the same spread of ratios. The difference of the two, per voice, is the cost
of a voice-frame with every fixed cost (the graph, the mixer, the file
writing, the start and the bank loading) taken out.

The engine plays it two ways: the bank's sample on every track
(LoadInstrumentToTrack) and the bank's preset as a whole instrument on
every track (LoadInstrumentPresetToTrack); either way the tracks share one
read of the file, as FluidSynth shares it.

The engine: bench_freewheel through the C interface on a JACK server of this
script's own (the dummy backend, under a server name no other server has)
switched to freewheel mode; the cycles whose audio lies between 0.05 s and
the end of the window are timed. FluidSynth: `fluidsynth -F` with linear
interpolation (a command file with `interp 1`), reverb and chorus off, one
core, on a MIDI file holding the same notes for the window; its whole command
is timed. Rounds alternate between the two.

Each is run with 1, 2, 4 and 8 render threads (SetRenderThreads) beside
FluidSynth on as many cores (synth.cpu-cores), and on one thread with each
interpolation kernel of the engine beside FluidSynth's of the same order.
The machine's bandwidth (bench_bandwidth's triad) is measured first, the
yardstick of the rows whose sample leaves the caches.

Usage: freewheel_bench.py BENCH_DIR RESULTS_DIR [--rounds N] [--threads 1,2,4,8]
                          [--samples 60,10]
Writes RESULTS_DIR/freewheel.json and prints it."""

import json
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

RATE = 48000
HIGH, LOW = 960, 320
FIRST_KEY, KEYS = 28, 64
# Sample seconds, end of the timed window in seconds of audio (the highest
# voice, ratio 6, must still sound at the end of it), and rounds per round
# asked for: the short window of the short sample is the noisier one.
WORKLOADS = ((60, 9.5, 1), (10, 1.6, 2))


def variable_length(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, 0x80 | (value & 0x7F))
        value >>= 7
    return bytes(out)


def held_notes_song(voices, seconds):
    """A format 0 file at 960 ticks a second: the notes start together at
    velocity 100 on the melodic channels (not 10), 64 keys each, and end
    together after seconds."""
    channels = [c for c in range(16) if c != 9]
    track = bytearray(b"\x00\xff\x51\x03\x07\xa1\x20")
    notes = [(channels[v // KEYS], FIRST_KEY + v % KEYS) for v in range(voices)]
    for channel, key in notes:
        track += b"\x00" + bytes([0x90 | channel, key, 100])
    for i, (channel, key) in enumerate(notes):
        track += variable_length(int(seconds * 960) if i == 0 else 0) + bytes([0x80 | channel, key, 0])
    track += b"\x00\xff\x2f\x00"
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480) + b"MTrk" + struct.pack(">I", len(track)) + bytes(track)


class JackServer:
    """A dummy JACK server of the benchmark's own, so that freewheel mode
    touches no other program's server."""

    def __init__(self, work):
        self.name = f"orvanel-bench-freewheel-{os.getpid()}"
        self.log = open(os.path.join(work, "jackd.log"), "w")
        self.env = dict(os.environ, JACK_DEFAULT_SERVER=self.name, JACK_NO_START_SERVER="1",
                        JACK_NO_AUDIO_RESERVATION="1")
        self.process = subprocess.Popen(["jackd", "-n", self.name, "--no-realtime", "-d", "dummy", "-r", str(RATE),
                                         "-p", "256"], stdout=self.log, stderr=subprocess.STDOUT, env=self.env)
        for _ in range(100):
            if subprocess.run(["jack_lsp"], env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                return
            time.sleep(0.1)
        self.stop()
        raise RuntimeError("the JACK server did not start")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def engine_round(bench, env, sf2, end, repetitions, whole_instrument, threads=1, interpolation=None):
    """Per repetition: ns per voice-frame from the two voice counts."""
    out = subprocess.run([os.path.join(bench, "bench_freewheel"), "--sf2", sf2, "--voices", f"{HIGH},{LOW}",
                          "--from", "0.05", "--to", str(end), "--repetitions", str(repetitions),
                          "--threads", str(threads)] +
                         (["--interpolation", str(interpolation)] if interpolation is not None else []) +
                         (["--whole-instrument"] if whole_instrument else []),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, timeout=600)
    if out.returncode != 0:
        raise RuntimeError(f"bench_freewheel failed: {out.stderr[-2000:]}")
    data = json.loads(out.stdout)
    per_voice, totals = [], {HIGH: [], LOW: []}
    runs = data["runs"]
    for i in range(0, len(runs), 2):
        by = {r["voices"]: r["ns_per_frame"] for r in runs[i:i + 2]}
        per_voice.append((by[HIGH] - by[LOW]) / (HIGH - LOW))
        totals[HIGH].append(by[HIGH])
        totals[LOW].append(by[LOW])
    return per_voice, totals, data


def fluid_round(work, sf2, end, repetitions, threads=1, interp=1):
    fluidsynth = shutil.which("fluidsynth")
    config = os.path.join(work, f"interp-{interp}.cfg")
    with open(config, "w") as f:
        f.write(f"interp {interp}\n")
    songs = {}
    for voices in (HIGH, LOW):
        songs[voices] = os.path.join(work, f"held-{voices}-{end}.mid")
        with open(songs[voices], "wb") as f:
            f.write(held_notes_song(voices, end))
    per_voice, totals = [], {HIGH: [], LOW: []}
    for r in range(repetitions):
        seconds = {}
        for voices in ((HIGH, LOW) if r % 2 == 0 else (LOW, HIGH)):
            command = [fluidsynth, "-n", "-i", "-q", "-R", "0", "-C", "0", "-r", str(RATE), "-o",
                       f"synth.cpu-cores={threads}", "-o", "synth.polyphony=1024", "-f", config, "-T", "wav", "-O",
                       "s16", "-F", os.path.join(work, "fluid.wav"), sf2, songs[voices]]
            start = time.perf_counter()
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
            seconds[voices] = time.perf_counter() - start
        frames = end * RATE
        per_voice.append((seconds[HIGH] - seconds[LOW]) / ((HIGH - LOW) * frames) * 1e9)
        totals[HIGH].append(seconds[HIGH])
        totals[LOW].append(seconds[LOW])
    return per_voice, totals


def mean_ratio():
    """The mean pitch ratio of the held keys: source frames a voice reads per
    output frame."""
    return statistics.mean(2 ** ((FIRST_KEY + k - 60) / 12) for k in range(KEYS))


# The engine's kernels by SetTrackInterpolation quality, and FluidSynth's
# interpolation of the same order (its `interp` command: 1 linear, 4 the
# 4-point, 7 the 7-point).
KERNELS = ((0, "linear", 1), (1, "cubic", 4), (2, "sinc", 7))


def bandwidth(bench):
    """The STREAM-style triad of bench_bandwidth, or None."""
    path = os.path.join(bench, "bench_bandwidth")
    if not os.path.exists(path):
        return None
    out = subprocess.run([path], stdout=subprocess.PIPE, text=True, timeout=600)
    return json.loads(out.stdout) if out.returncode == 0 else None


def parse_list(text):
    return [int(x) for x in text.split(",") if x]


def main():
    bench, results = sys.argv[1], sys.argv[2]
    option = lambda name, default: sys.argv[sys.argv.index(name) + 1] if name in sys.argv else default
    rounds = int(option("--rounds", "3"))
    thread_counts = parse_list(option("--threads", "1,2,4,8"))
    sample_filter = parse_list(option("--samples", "60,10"))
    if shutil.which("fluidsynth") is None or shutil.which("jackd") is None:
        print("freewheel_bench: needs fluidsynth and jackd", file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="orvanel-freewheel-bench-")
    server = None
    try:
        server = JackServer(work)
        report = {"voices": [HIGH, LOW], "keys": [FIRST_KEY, FIRST_KEY + KEYS - 1], "rounds": rounds,
                  "fluidsynth_version": subprocess.run(["fluidsynth", "--version"], stdout=subprocess.PIPE,
                                                       text=True).stdout.splitlines()[0],
                  "mean_pitch_ratio": mean_ratio(), "bandwidth": bandwidth(bench),
                  "load_average_start": os.getloadavg(), "workloads": []}
        # Whether this build has the kernels beyond the linear one.
        probe_sf2 = os.path.join(work, "probe.sf2")
        subprocess.run([os.path.join(bench, "bench_freewheel"), "--write-sf2", probe_sf2, "1"], check=True)
        try:
            engine_round(bench, server.env, probe_sf2, 0.2, 1, True, 1, 1)
            kernels = KERNELS
        except RuntimeError:
            kernels = KERNELS[:1]
        for sample_seconds, end, round_factor in WORKLOADS:
            if sample_seconds not in sample_filter:
                continue
            sf2 = os.path.join(work, f"tone-{sample_seconds}s.sf2")
            subprocess.run([os.path.join(bench, "bench_freewheel"), "--write-sf2", sf2, str(sample_seconds)],
                           check=True)
            # (threads, kind, whole, kernel): kind "engine" or "fluid"; the
            # single-sample track plays linearly; kernels beyond the linear
            # one on one thread.
            configs = []
            for threads in thread_counts:
                for name_index, (quality, name, fluid_interp) in enumerate(kernels):
                    if quality > 0 and threads != 1:
                        continue
                    if quality == 0:
                        configs.append((threads, "engine", False, quality))
                    configs.append((threads, "engine", True, quality))
                    configs.append((threads, "fluid", None, fluid_interp))
            measured = {c: {"per_voice": [], "totals": {HIGH: [], LOW: []}, "load": []} for c in configs}
            for _ in range(rounds * round_factor):
                for c in configs:
                    threads, kind, whole, kernel = c
                    if kind == "engine":
                        e, et, _ = engine_round(bench, server.env, sf2, end, 2, whole, threads,
                                                kernel if len(kernels) > 1 else None)
                    else:
                        e, et = fluid_round(work, sf2, end, 2, threads, kernel)
                    measured[c]["per_voice"] += e
                    measured[c]["load"].append(os.getloadavg()[0])
                    for v in (HIGH, LOW):
                        measured[c]["totals"][v] += et[v]
            for threads in thread_counts:
                for quality, name, fluid_interp in kernels:
                    if quality > 0 and threads != 1:
                        continue
                    fm = measured[(threads, "fluid", None, fluid_interp)]
                    f = statistics.median(fm["per_voice"])
                    for whole in ((False, True) if quality == 0 else (True,)):
                        m = measured[(threads, "engine", whole, quality)]
                        e = statistics.median(m["per_voice"])
                        report["workloads"].append({
                            "sample_seconds": sample_seconds,
                            "threads": threads,
                            "interpolation": name,
                            "fluid_interp": fluid_interp,
                            "engine_load": "LoadInstrumentPresetToTrack" if whole else "LoadInstrumentToTrack",
                            "sample_bytes_16bit": sample_seconds * RATE * 2,
                            "window_seconds": [0.05, end],
                            "engine_ns_per_voice_frame": e,
                            "fluid_ns_per_voice_frame": f,
                            "ratio": f / e if e > 0 else None,
                            "engine_repetitions": m["per_voice"],
                            "fluid_repetitions": fm["per_voice"],
                            "engine_ns_per_frame": {str(k): statistics.median(v) for k, v in m["totals"].items()},
                            "fluid_command_seconds": {str(k): statistics.median(v)
                                                      for k, v in fm["totals"].items()},
                            "load_average": [min(m["load"] + fm["load"]), max(m["load"] + fm["load"])],
                            # 16-bit mono points read per voice-frame, and
                            # the rate at which the kernel reads them.
                            "sample_bytes_per_voice_frame": 2 * report["mean_pitch_ratio"],
                            "sample_gb_per_s": 2 * report["mean_pitch_ratio"] / e if e > 0 else None,
                        })
        report["load_average_end"] = os.getloadavg()
        with open(os.path.join(results, "freewheel.json"), "w") as out:
            json.dump(report, out, indent=1)
        print(json.dumps(report, indent=1))
        return 0
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
