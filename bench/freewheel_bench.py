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

Usage: freewheel_bench.py BENCH_DIR RESULTS_DIR [--rounds N]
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


def engine_round(bench, env, sf2, end, repetitions, whole_instrument):
    """Per repetition: ns per voice-frame from the two voice counts."""
    out = subprocess.run([os.path.join(bench, "bench_freewheel"), "--sf2", sf2, "--voices", f"{HIGH},{LOW}",
                          "--from", "0.05", "--to", str(end), "--repetitions", str(repetitions)] +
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


def fluid_round(work, sf2, end, repetitions):
    fluidsynth = shutil.which("fluidsynth")
    config = os.path.join(work, "linear.cfg")
    with open(config, "w") as f:
        f.write("interp 1\n")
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
                       "synth.cpu-cores=1", "-o", "synth.polyphony=1024", "-f", config, "-T", "wav", "-O", "s16",
                       "-F", os.path.join(work, "fluid.wav"), sf2, songs[voices]]
            start = time.perf_counter()
            subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
            seconds[voices] = time.perf_counter() - start
        frames = end * RATE
        per_voice.append((seconds[HIGH] - seconds[LOW]) / ((HIGH - LOW) * frames) * 1e9)
        totals[HIGH].append(seconds[HIGH])
        totals[LOW].append(seconds[LOW])
    return per_voice, totals


def main():
    bench, results = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 3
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
                  "workloads": []}
        for sample_seconds, end, round_factor in WORKLOADS:
            sf2 = os.path.join(work, f"tone-{sample_seconds}s.sf2")
            subprocess.run([os.path.join(bench, "bench_freewheel"), "--write-sf2", sf2, str(sample_seconds)],
                           check=True)
            modes = {False: {"per_voice": [], "totals": {HIGH: [], LOW: []}},
                     True: {"per_voice": [], "totals": {HIGH: [], LOW: []}}}
            fluid, fluid_totals = [], {HIGH: [], LOW: []}
            render_threads = None
            for _ in range(rounds * round_factor):
                for whole in (False, True):
                    e, et, data = engine_round(bench, server.env, sf2, end, 2, whole)
                    modes[whole]["per_voice"] += e
                    for v in (HIGH, LOW):
                        modes[whole]["totals"][v] += et[v]
                    render_threads = data.get("render_threads")
                f, ft = fluid_round(work, sf2, end, 2)
                fluid += f
                for v in (HIGH, LOW):
                    fluid_totals[v] += ft[v]
            f = statistics.median(fluid)
            for whole in (False, True):
                e = statistics.median(modes[whole]["per_voice"])
                report["workloads"].append({
                    "sample_seconds": sample_seconds,
                    "engine_load": "LoadInstrumentPresetToTrack" if whole else "LoadInstrumentToTrack",
                    "sample_bytes_16bit": sample_seconds * RATE * 2,
                    "window_seconds": [0.05, end],
                    "engine_ns_per_voice_frame": e,
                    "fluid_ns_per_voice_frame": f,
                    "ratio": f / e if e > 0 else None,
                    "engine_repetitions": modes[whole]["per_voice"],
                    "fluid_repetitions": fluid,
                    "engine_ns_per_frame": {str(k): statistics.median(v) for k, v in modes[whole]["totals"].items()},
                    "fluid_command_seconds": {str(k): statistics.median(v) for k, v in fluid_totals.items()},
                    "engine_render_threads": render_threads,
                })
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
