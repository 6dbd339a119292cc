#!/usr/bin/env python3
"""Offline rendering side by side in one run: the same General MIDI file
through FluidR3_GM.sf2, rendered by `fluidsynth -F` (reverb and chorus off,
one core) and by the engine (orvanel-demo --render, which uses
StartOfflineRender), both 16-bit at 48000 Hz; and the demo's built-in piece.
Repetitions alternate between the two so that both see the same machine.

Usage: bounce_bench.py DEMO RESULTS_DIR [--repetitions N]
Writes RESULTS_DIR/bounce.json and prints a summary."""

import json
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
RATE = 48000


def variable_length(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, 0x80 | (value & 0x7F))
        value >>= 7
    return bytes(out)


def general_midi_song(seconds=120, bpm=120, division=480):
    """A format 0 file: six melodic channels on the default piano, a note
    every half beat on each, held a beat and a half (about 18 notes sound at
    once, with their releases more), chords moving through four keys."""
    events = []  # (tick, order, bytes)
    beats = int(seconds * bpm / 60)
    roots = [48, 53, 55, 50]
    for channel in range(6):
        for step in range(beats * 2):
            tick = step * division // 2
            root = roots[(step // 8) % len(roots)]
            key = root + [0, 4, 7, 12, 16, 19][channel] + (step % 3) * 2
            velocity = 60 + (step * 7 + channel * 13) % 60
            events.append((tick, 1, bytes([0x90 | channel, key, velocity])))
            events.append((tick + division * 3 // 2, 0, bytes([0x80 | channel, key, 0])))
    events.sort(key=lambda e: (e[0], e[1]))
    track = bytearray()
    track += b"\x00\xff\x51\x03" + (60_000_000 // bpm).to_bytes(3, "big")
    last = 0
    for tick, _order, data in events:
        track += variable_length(tick - last) + data
        last = tick
    track += b"\x00\xff\x2f\x00"
    header = b"MThd" + struct.pack(">IHHH", 6, 0, 1, division)
    return header + b"MTrk" + struct.pack(">I", len(track)) + bytes(track), len(events) // 2


def one_note_song(division=480):
    track = b"\x00\xff\x51\x03\x07\xa1\x20" + b"\x00\x90\x3c\x40" + variable_length(division) + b"\x80\x3c\x00"
    track += b"\x00\xff\x2f\x00"
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, division) + b"MTrk" + struct.pack(">I", len(track)) + track


def timed(command):
    start = time.perf_counter()
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise RuntimeError(f"{command[0]} failed ({result.returncode}): {result.stdout}{result.stderr}")
    return elapsed, result.stdout


def wav_seconds(path):
    with open(path, "rb") as f:
        data = f.read()
    at = 12
    channels = rate = bits = 0
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if tag == b"fmt ":
            channels, rate = struct.unpack("<HI", data[at + 10:at + 16])
            bits = struct.unpack("<H", data[at + 22:at + 24])[0]
        if tag == b"data":
            return size / (channels * bits // 8) / rate
        at += 8 + size + (size & 1)
    return 0.0


DEMO_LINE = re.compile(r"rendered .*: ([\d.]+) s at \d+ Hz, \d+-bit, in ([\d.]+) s")


def main():
    demo, results = sys.argv[1], sys.argv[2]
    repetitions = int(sys.argv[sys.argv.index("--repetitions") + 1]) if "--repetitions" in sys.argv else 5
    fluidsynth = shutil.which("fluidsynth")
    if not os.path.exists(SOUNDFONT) or fluidsynth is None:
        print("bounce_bench: needs FluidR3_GM.sf2 (fluid-soundfont-gm) and fluidsynth", file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix="orvanel-bounce-bench-")
    try:
        song, notes = general_midi_song()
        song_path = os.path.join(work, "song.mid")
        with open(song_path, "wb") as f:
            f.write(song)
        tiny_path = os.path.join(work, "tiny.mid")
        with open(tiny_path, "wb") as f:
            f.write(one_note_song())

        def fluid(midi, out):
            return [fluidsynth, "-n", "-i", "-q", "-R", "0", "-C", "0", "-r", str(RATE), "-o", "synth.cpu-cores=1",
                    "-T", "wav", "-O", "s16", "-F", out, SOUNDFONT, midi]

        def engine(midi, out):
            # FluidSynth's default synth gain, so that neither file clips;
            # no reverb or chorus, as FluidSynth renders here.
            return [demo, "--render", out, "-m", midi, "-i", SOUNDFONT, "-r", str(RATE), "--bits", "16", "-g", "0.2",
                    "--no-effects", "-q"]

        runs = {"fluid_total": [], "fluid_load": [], "engine_total": [], "engine_render": [], "builtin_render": [],
                "builtin_audio": []}
        fluid_out, engine_out = os.path.join(work, "fluid.wav"), os.path.join(work, "engine.wav")
        for _ in range(repetitions):
            runs["fluid_total"].append(timed(fluid(song_path, fluid_out))[0])
            runs["fluid_load"].append(timed(fluid(tiny_path, os.path.join(work, "tiny-fluid.wav")))[0])
            elapsed, out = timed(engine(song_path, engine_out))
            runs["engine_total"].append(elapsed)
            runs["engine_render"].append(float(DEMO_LINE.search(out).group(2)))
            _, out = timed([demo, "--render", os.path.join(work, "builtin.wav"), "-q"])
            match = DEMO_LINE.search(out)
            runs["builtin_audio"].append(float(match.group(1)))
            runs["builtin_render"].append(float(match.group(2)))

        median = {k: statistics.median(v) for k, v in runs.items()}
        fluid_audio, engine_audio = wav_seconds(fluid_out), wav_seconds(engine_out)
        fluid_render = max(median["fluid_total"] - median["fluid_load"], 1e-6)
        report = {
            "repetitions": repetitions,
            "notes": notes,
            "fluidsynth_version": subprocess.run([fluidsynth, "--version"], stdout=subprocess.PIPE,
                                                 text=True).stdout.splitlines()[0],
            "fluid_audio_seconds": fluid_audio,
            "engine_audio_seconds": engine_audio,
            "fluid_total_seconds": median["fluid_total"],
            "fluid_load_seconds": median["fluid_load"],
            "fluid_render_seconds": fluid_render,
            "engine_total_seconds": median["engine_total"],
            "engine_render_seconds": median["engine_render"],
            "speedup_total": median["fluid_total"] / median["engine_total"],
            "speedup_render": (fluid_render / fluid_audio) / (median["engine_render"] / engine_audio),
            "fluid_realtime_factor": fluid_audio / fluid_render,
            "engine_realtime_factor": engine_audio / median["engine_render"],
            "builtin_audio_seconds": median["builtin_audio"],
            "builtin_render_seconds": median["builtin_render"],
            "builtin_realtime_factor": median["builtin_audio"] / median["builtin_render"],
            "runs": runs,
        }
        with open(os.path.join(results, "bounce.json"), "w") as f:
            json.dump(report, f, indent=1)
        print(json.dumps({k: v for k, v in report.items() if k != "runs"}, indent=1))
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
