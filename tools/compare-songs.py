#!/usr/bin/python3
"""The openmsx songs rendered by the engine and by FluidSynth, side by side.

For every song of Debian's openttd-openmsx and every bank (FluidR3_GM.sf2,
MuseScore_General.sf3), with the master reverb and chorus on and then off in
both renderers, the song is rendered by `orvanel-demo --render` and by
`fluidsynth -F` (48000 Hz, 32-bit float, both at FluidSynth's default gain of
0.2, the engine's limiter off) and compared:

- level: the overall RMS of the engine's render less FluidSynth's (dB);
- band distance: the mean absolute difference (dB) of the long-term spectrum
  in the 1/3-octave bands from 50 Hz to 16 kHz, absolute levels (so the level
  difference is part of it); bands where FluidSynth is more than 60 dB below
  its loudest band are left out (nothing there to hear);
- shape distance: the same after the level difference is taken out (the
  tone alone);
- onset match: the fraction of FluidSynth's onsets (a spectral-flux detector)
  that the engine's render has within +-10 ms.

Both renderers get the same file: a copy of the song whose end is extended by
a silent tail (3 s) so that releases and reverb tails are in both; the demo is
told that length with -t. Renders run in parallel (--jobs).

Usage: tools/compare-songs.py [--build DIR] [--songs N] [--song NAME ...]
           [--banks fluidr3,musescore] [--effects on,off] [--jobs N]
           [--markdown FILE] [--json FILE] [--keep DIR] [--from-json FILE]
       tools/compare-songs.py --self-test
Without --markdown the table goes to standard output."""

import argparse
import concurrent.futures
import glob
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile

import numpy as np

RATE = 48000
GAIN = 0.2  # FluidSynth's default synth.gain
TAIL_SECONDS = 3.0
SONG_DIR = "/usr/share/games/openttd/baseset/openmsx"
BANKS = {
    "fluidr3": "/usr/share/sounds/sf2/FluidR3_GM.sf2",
    "musescore": "/usr/share/sounds/sf3/MuseScore_General.sf3",
}
BAND_CENTRES = [1000.0 * 10 ** (n / 10) for n in range(-13, 13)]  # 50 Hz .. 16 kHz
BAND_NAMES = ["50", "63", "80", "100", "125", "160", "200", "250", "315", "400", "500", "630", "800", "1k",
              "1.25k", "1.6k", "2k", "2.5k", "3.15k", "4k", "5k", "6.3k", "8k", "10k", "12.5k", "16k"]
BAND_FLOOR_DB = 60.0
ONSET_TOLERANCE = 0.010
TARGET_DB = 2.0


# --- MIDI files -------------------------------------------------------------

def read_variable(data, at):
    value = 0
    while True:
        byte = data[at]
        at += 1
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            return value, at


def midi_chunks(data):
    at = 0
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack(">I", data[at + 4:at + 8])[0]
        yield tag, at, data[at + 8:at + 8 + size]
        at += 8 + size


def track_events(track):
    """(tick, meta type or None, meta data) of every event of a track chunk."""
    at, tick, status = 0, 0, 0
    while at < len(track):
        delta, at = read_variable(track, at)
        tick += delta
        byte = track[at]
        if byte == 0xFF:
            kind = track[at + 1]
            length, at = read_variable(track, at + 2)
            yield tick, kind, track[at:at + length]
            at += length
            if kind == 0x2F:
                return
            continue
        if byte in (0xF0, 0xF7):
            length, at = read_variable(track, at + 1)
            at += length
            yield tick, None, b""
            continue
        if byte & 0x80:
            status = byte
            at += 1
        at += 1 if (status & 0xF0) in (0xC0, 0xD0) else 2
        yield tick, None, b""


def midi_seconds(data):
    """The song's length in seconds (to its last event, end of track
    included), its last tick and the seconds per tick there (None for SMPTE
    time)."""
    header = data[8:14]
    _format, declared, division = struct.unpack(">HHH", header)
    tracks = [chunk for tag, _, chunk in midi_chunks(data) if tag == b"MTrk"][:declared]
    tempos, last_tick = [], 0
    for track in tracks:
        for tick, kind, meta in track_events(track):
            last_tick = max(last_tick, tick)
            if kind == 0x51 and len(meta) == 3:
                tempos.append((tick, int.from_bytes(meta, "big")))
    if division & 0x8000:  # SMPTE: frames per second and ticks per frame
        fps = 256 - (division >> 8)
        return last_tick / (fps * (division & 0xFF)), last_tick, None
    tempos.sort()
    seconds, tick_at, tempo = 0.0, 0, 500000
    for tick, value in tempos:
        if tick > last_tick:
            break
        seconds += (tick - tick_at) * tempo / 1e6 / division
        tick_at, tempo = tick, value
    seconds += (last_tick - tick_at) * tempo / 1e6 / division
    return seconds, last_tick, tempo / 1e6 / division


def with_tail(data, tail_seconds):
    """The same file with a track of its own whose end of track lies
    tail_seconds after the song's last event (format 0 becomes format 1)."""
    seconds, last_tick, seconds_per_tick = midi_seconds(data)
    _format, declared, division = struct.unpack(">HHH", data[8:14])
    if seconds_per_tick is None:
        seconds_per_tick = seconds / max(last_tick, 1)
    end = last_tick + int(round(tail_seconds / seconds_per_tick))
    delta = []
    value = end
    delta.insert(0, value & 0x7F)
    value >>= 7
    while value:
        delta.insert(0, 0x80 | (value & 0x7F))
        value >>= 7
    track = bytes(delta) + b"\xff\x2f\x00"
    tracks = [data[at:at + 8 + len(chunk)] for tag, at, chunk in midi_chunks(data) if tag == b"MTrk"][:declared]
    header = b"MThd" + struct.pack(">IHHH", 6, 1, len(tracks) + 1, division)
    out = header + b"".join(tracks) + b"MTrk" + struct.pack(">I", len(track)) + track
    return out, seconds + tail_seconds


# --- WAV files --------------------------------------------------------------

def read_wav(path):
    with open(path, "rb") as f:
        data = f.read()
    at, fmt_tag, channels, bits = 12, 1, 2, 16
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if tag == b"fmt ":
            fmt_tag, channels = struct.unpack("<HH", data[at + 8:at + 12])
            bits = struct.unpack("<H", data[at + 22:at + 24])[0]
            if fmt_tag == 0xFFFE:  # extensible: the sub-format's first two bytes
                fmt_tag = struct.unpack("<H", data[at + 32:at + 34])[0]
        if tag == b"data":
            raw = data[at + 8:at + 8 + size]
            if fmt_tag == 3 and bits == 32:
                samples = np.frombuffer(raw, dtype="<f4").astype(np.float64)
            elif bits == 16:
                samples = np.frombuffer(raw, dtype="<i2") / 32768.0
            elif bits == 24:
                b = np.frombuffer(raw[:len(raw) // 3 * 3], dtype=np.uint8).reshape(-1, 3).astype(np.int32)
                v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
                samples = np.where(v & 0x800000, v - 0x1000000, v) / 8388608.0
            else:
                raise ValueError(f"{path}: {bits}-bit format {fmt_tag} not read")
            return samples[:len(samples) // channels * channels].reshape(-1, channels)
        at += 8 + size + (size & 1)
    raise ValueError(f"{path}: no data chunk")


# --- Measures ---------------------------------------------------------------

def rms_db(x):
    return 10 * np.log10(np.mean(x ** 2) + 1e-30)


def band_levels(x):
    """Long-term power per 1/3-octave band (dB), both channels summed:
    Welch average of Hann-windowed 8192-point spectra, half overlap."""
    size, hop = 8192, 4096
    window = np.hanning(size)
    power = np.zeros(size // 2 + 1)
    frames = 0
    for channel in x.T:
        for start in range(0, max(len(channel) - size, 0) + 1, hop):
            frame = channel[start:start + size]
            if len(frame) < size:
                frame = np.pad(frame, (0, size - len(frame)))
            power += np.abs(np.fft.rfft(frame * window)) ** 2
            frames += 1
    power /= max(frames, 1)
    freqs = np.fft.rfftfreq(size, 1.0 / RATE)
    edge = 10 ** (1 / 20)
    return np.array([10 * np.log10(power[(freqs >= c / edge) & (freqs < c * edge)].sum() + 1e-30)
                     for c in BAND_CENTRES])


def onsets(x):
    """Onset times (s): log-magnitude spectral flux of the mono mix (1024-point
    frames, 128-sample hop), levels made relative to the render's own RMS so
    that a level difference does not move the detector; peaks that are the
    largest within +-10 ms and exceed 1.5 times the local mean (+-100 ms) plus
    a margin of 0.05, at least 20 ms apart. The threshold keeps the onsets a
    listener hears: on FluidSynth's own renders of a song with and without its
    effects, or on FluidR3 and MuseScore General, about 97 % of them agree."""
    mono = x.mean(axis=1)
    mono = mono / (np.sqrt(np.mean(mono ** 2)) + 1e-12)
    size, hop = 1024, 128
    window = np.hanning(size)
    count = max((len(mono) - size) // hop + 1, 0)
    if count < 3:
        return np.array([])
    parts, previous = [], None
    for first in range(0, count, 4096):  # in pieces: a whole song's frames would take gigabytes
        frames = min(4096, count - first)
        idx = np.arange(size)[None, :] + hop * (first + np.arange(frames))[:, None]
        logmag = np.log1p(10.0 * np.abs(np.fft.rfft(mono[idx] * window, axis=1)))
        stacked = np.vstack([logmag[:1] if previous is None else previous, logmag])
        parts.append(np.maximum(stacked[1:] - stacked[:-1], 0).sum(axis=1))
        previous = logmag[-1:]
    flux = np.concatenate(parts) / (size // 2)
    frame_s = hop / RATE
    near = int(round(0.010 / frame_s))
    local = int(round(0.100 / frame_s))
    mean = np.convolve(flux, np.ones(2 * local + 1) / (2 * local + 1), mode="same")
    windows = np.lib.stride_tricks.sliding_window_view(np.pad(flux, near), 2 * near + 1)
    is_peak = (flux == windows.max(axis=1)) & (flux > 1.5 * mean + 0.05)
    times, last = [], -1.0
    for i in np.nonzero(is_peak)[0]:
        t = i * frame_s + size / 2 / RATE
        if t - last >= 0.020:
            times.append(t)
            last = t
    return np.array(times)


def onset_match(reference, candidate):
    if len(reference) == 0:
        return 1.0
    if len(candidate) == 0:
        return 0.0
    at = np.searchsorted(candidate, reference)
    before = np.abs(reference - candidate[np.clip(at - 1, 0, len(candidate) - 1)])
    after = np.abs(candidate[np.clip(at, 0, len(candidate) - 1)] - reference)
    return float(np.mean(np.minimum(before, after) <= ONSET_TOLERANCE + 1e-9))


def compare(engine, fluid):
    frames = min(len(engine), len(fluid))
    e, f = engine[:frames], fluid[:frames]
    level = rms_db(e) - rms_db(f)
    be, bf = band_levels(e), band_levels(f)
    audible = bf >= bf.max() - BAND_FLOOR_DB
    diff = (be - bf)[audible]
    oe, of = onsets(e), onsets(f)
    return {
        "engine_rms_db": float(rms_db(e)),
        "fluidsynth_rms_db": float(rms_db(f)),
        "level_db": float(level),
        "band_distance_db": float(np.mean(np.abs(diff))),
        "shape_distance_db": float(np.mean(np.abs(diff - level))),
        "band_difference_db": [float(v) if a else None for v, a in zip(be - bf, audible)],
        "onset_match": onset_match(of, oe),
        "onsets_fluidsynth": int(len(of)),
        "onsets_engine": int(len(oe)),
        "engine_seconds": len(engine) / RATE,
        "fluidsynth_seconds": len(fluid) / RATE,
    }


def self_test():
    """The measures on signals whose answers are known: a render against
    itself, the same 3 dB louder, and 15 ms later."""
    rng = np.random.default_rng(1)
    t = np.arange(RATE * 6) / RATE
    x = np.zeros_like(t)
    for start in np.arange(0.25, 5.5, 0.37):  # decaying noise bursts and tones
        n = (t >= start) & (t < start + 0.3)
        x[n] += np.exp(-(t[n] - start) * 12) * (rng.standard_normal(n.sum()) * 0.2 +
                                                 0.3 * np.sin(2 * np.pi * 440 * t[n] * (1 + start)))
    song = np.stack([x, x], axis=1)
    same = compare(song, song)
    louder = compare(song * 10 ** (3 / 20), song)
    later = compare(np.vstack([np.zeros((int(0.015 * RATE), 2)), song])[:len(song)], song)
    near = compare(np.vstack([np.zeros((int(0.005 * RATE), 2)), song])[:len(song)], song)
    checks = [
        ("identical: band distance 0", abs(same["band_distance_db"]) < 1e-9),
        ("identical: every onset found", same["onset_match"] == 1.0 and same["onsets_fluidsynth"] >= 14),
        ("3 dB louder: level +3", abs(louder["level_db"] - 3) < 1e-6),
        ("3 dB louder: band distance 3, shape 0",
         abs(louder["band_distance_db"] - 3) < 1e-6 and louder["shape_distance_db"] < 1e-6),
        ("3 dB louder: every onset found", louder["onset_match"] == 1.0),
        ("5 ms later: every onset found", near["onset_match"] == 1.0),
        ("15 ms later: no onset within 10 ms", later["onset_match"] == 0.0),
    ]
    for text, ok in checks:
        print(f"{'ok    ' if ok else 'FAILED'} {text}")
    return 0 if all(ok for _, ok in checks) else 1


# --- Renders ----------------------------------------------------------------

def run(command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed ({result.returncode}):\n{result.stdout[-2000:]}")


def one_case(demo, fluidsynth, work, song, bank_name, effects):
    name = os.path.splitext(os.path.basename(song))[0]
    with open(song, "rb") as f:
        padded, seconds = with_tail(f.read(), TAIL_SECONDS)
    stem = os.path.join(work, f"{name}.{bank_name}.{'fx' if effects else 'dry'}")
    midi = stem + ".mid"
    with open(midi, "wb") as f:
        f.write(padded)
    engine_wav, fluid_wav = stem + ".engine.wav", stem + ".fluidsynth.wav"
    bank = BANKS[bank_name]
    command = [demo, "--render", engine_wav, "-m", midi, "-i", bank, "-r", str(RATE), "--bits", "32",
               "-g", str(GAIN), "--no-limiter", "-t", f"{seconds:.3f}", "-q"]
    if not effects:
        command.append("--no-effects")
    run(command)
    on = "1" if effects else "0"
    run([fluidsynth, "-n", "-i", "-q", "-R", on, "-C", on, "-g", str(GAIN), "-r", str(RATE),
         "-o", "synth.cpu-cores=1", "-T", "wav", "-O", "float", "-F", fluid_wav, bank, midi])
    result = compare(read_wav(engine_wav), read_wav(fluid_wav))
    result.update({"song": name, "bank": bank_name, "effects": effects, "song_seconds": seconds})
    return result


def find_demo(build):
    for path in (os.path.join(build, "tools", "demo", "orvanel-demo"), os.path.join(build, "orvanel-demo")):
        if os.access(path, os.X_OK):
            return path
    found = glob.glob(os.path.join(build, "**", "orvanel-demo"), recursive=True)
    return found[0] if found else None


# --- Report -----------------------------------------------------------------

def summary(results):
    rows = []
    for effects in (True, False):
        for bank in BANKS:
            part = [r for r in results if r["effects"] == effects and r["bank"] == bank]
            if part:
                rows.append((bank, effects, part))
    rows.append(("all", None, results))
    return rows


def markdown(results, command_line):
    lines = ["<!-- Written by tools/compare-songs.py; re-run it to update: "
             f"{command_line} -->", "", "# The openmsx songs: the engine against FluidSynth", ""]
    lines.append(
        f"Each song rendered by `orvanel-demo --render` and by `fluidsynth -F` ({fluid_version()}), 48000 Hz, "
        f"32-bit float, both at gain {GAIN} (FluidSynth's default synth.gain; the engine's limiter off), "
        f"reverb and chorus on in both (`-R 1 -C 1`; the demo's default) or off in both (`-R 0 -C 0`; "
        f"`--no-effects`); each song extended by {TAIL_SECONDS:g} s of silence for the tails. "
        "Level: overall RMS, engine less FluidSynth. Band distance: mean absolute difference of the "
        "long-term spectra in the 1/3-octave bands 50 Hz to 16 kHz at absolute levels (bands more than "
        f"{BAND_FLOOR_DB:g} dB below FluidSynth's loudest left out); shape: the same with the level "
        "difference taken out. Onset match: the fraction of FluidSynth's spectral-flux onsets found in "
        f"the engine's render within +-{ONSET_TOLERANCE * 1e3:g} ms. Target: every song within "
        f"{TARGET_DB:g} dB (band distance).")
    lines.append("")
    lines.append("Banks: " + "; ".join(f"{name} = {path} ({os.path.realpath(path)})" for name, path in BANKS.items())
                 + ".")
    lines.append("")
    lines.append("## Summary")
    lines.append("")
    lines.append("| Bank | Effects | Cases | Band distance median / worst (dB) | Within 2 dB | "
                 "Shape median / worst (dB) | Level median (dB) | Onset match median / worst |")
    lines.append("|---|---|---|---|---|---|---|---|")
    for bank, effects, part in summary(results):
        bd = [r["band_distance_db"] for r in part]
        sd = [r["shape_distance_db"] for r in part]
        lv = [r["level_db"] for r in part]
        om = [r["onset_match"] for r in part]
        worst = max(part, key=lambda r: r["band_distance_db"])
        effect_text = "all" if effects is None else ("on" if effects else "off")
        lines.append(
            f"| {bank} | {effect_text} | {len(part)} | {statistics.median(bd):.2f} / {max(bd):.2f} "
            f"({worst['song']}) | {sum(v <= TARGET_DB for v in bd)} of {len(bd)} | "
            f"{statistics.median(sd):.2f} / {max(sd):.2f} | {statistics.median(lv):+.2f} | "
            f"{statistics.median(om) * 100:.1f} % / {min(om) * 100:.1f} % |")
    lines.append("")
    lines.append("## Bands (median difference over the songs, engine less FluidSynth, dB)")
    lines.append("")
    lines.append("| Bank | Effects | " + " | ".join(BAND_NAMES) + " |")
    lines.append("|---|---|" + "---|" * len(BAND_CENTRES))
    for bank, effects, part in summary(results)[:-1]:
        cells = []
        for i in range(len(BAND_CENTRES)):
            values = [r["band_difference_db"][i] for r in part if r["band_difference_db"][i] is not None]
            cells.append(f"{statistics.median(values):+.1f}" if values else "")
        lines.append(f"| {bank} | {'on' if effects else 'off'} | " + " | ".join(cells) + " |")
    lines.append("")
    pairs = {}
    for r in results:
        pairs.setdefault((r["song"], r["bank"]), {})[r["effects"]] = r
    pairs = {k: v for k, v in pairs.items() if True in v and False in v}
    if pairs:
        lines.append("## What the reverb and chorus add (overall RMS, on less off, dB)")
        lines.append("")
        lines.append("The engine's effects are fed by each channel's CC 91 and CC 93; FluidSynth's also by each "
                     "voice's reverbEffectsSend and chorusEffectsSend generators (FluidR3's leads, pads, synth "
                     "brass and electric pianos carry chorus sends of 5 to 100 %), so a song that leaves its CC 93 "
                     "at 0 still gets FluidSynth's chorus.")
        lines.append("")
        lines.append("| Song | Bank | FluidSynth | Engine | Engine less FluidSynth |")
        lines.append("|---|---|---|---|---|")
        ordered = sorted(pairs.items(), key=lambda kv: (kv[1][True]["level_db"] - kv[1][False]["level_db"]))
        for (song, bank), v in ordered:
            fluid = v[True]["fluidsynth_rms_db"] - v[False]["fluidsynth_rms_db"]
            engine = v[True]["engine_rms_db"] - v[False]["engine_rms_db"]
            lines.append(f"| {song} | {bank} | {fluid:+.2f} | {engine:+.2f} | {engine - fluid:+.2f} |")
        lines.append("")
    lines.append("## Songs")
    lines.append("")
    lines.append("| Song | Bank | Effects | Level (dB) | Band distance (dB) | Shape (dB) | Onset match | "
                 "Onsets FluidSynth / engine | Largest band differences (Hz: dB) |")
    lines.append("|---|---|---|---|---|---|---|---|---|")
    for r in sorted(results, key=lambda r: (r["song"], r["bank"], not r["effects"])):
        diffs = [(abs(d), c, d) for c, d in zip(BAND_NAMES, r["band_difference_db"]) if d is not None]
        largest = ", ".join(f"{c}: {d:+.1f}" for _, c, d in sorted(diffs, reverse=True)[:3])
        mark = "" if r["band_distance_db"] <= TARGET_DB else " (over)"
        lines.append(
            f"| {r['song']} | {r['bank']} | {'on' if r['effects'] else 'off'} | {r['level_db']:+.2f} | "
            f"{r['band_distance_db']:.2f}{mark} | {r['shape_distance_db']:.2f} | "
            f"{r['onset_match'] * 100:.1f} % | {r['onsets_fluidsynth']} / {r['onsets_engine']} | {largest} |")
    lines.append("")
    return "\n".join(lines)


def fluid_version():
    try:
        out = subprocess.run(["fluidsynth", "--version"], stdout=subprocess.PIPE, text=True).stdout
        return out.splitlines()[0].replace("FluidSynth runtime version", "FluidSynth").strip()
    except (OSError, IndexError):
        return "FluidSynth"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"),
                        help="build directory holding tools/demo/orvanel-demo (default ./build)")
    parser.add_argument("--songs", type=int, default=0, help="only the first N songs (alphabetical)")
    parser.add_argument("--song", action="append", default=[], help="only this song (name without .mid)")
    parser.add_argument("--banks", default="fluidr3,musescore")
    parser.add_argument("--effects", default="on,off")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--markdown", help="write the table here (default: standard output)")
    parser.add_argument("--json", help="write every figure here")
    parser.add_argument("--keep", help="keep the renders in this folder")
    parser.add_argument("--self-test", action="store_true", help="check the measures on known signals, then exit")
    parser.add_argument("--from-json", help="write the table from the figures of an earlier --json run, no renders")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    if args.from_json:
        with open(args.from_json) as f:
            saved = json.load(f)
        text = markdown(saved["results"], saved.get("command_line", "tools/compare-songs.py"))
        if args.markdown:
            with open(args.markdown, "w") as f:
                f.write(text + "\n")
        else:
            print(text)
        return 0

    demo = find_demo(args.build)
    fluidsynth = shutil.which("fluidsynth")
    songs = sorted(glob.glob(os.path.join(SONG_DIR, "*.mid")))
    if args.song:
        songs = [s for s in songs if os.path.splitext(os.path.basename(s))[0] in args.song]
    if args.songs:
        songs = songs[:args.songs]
    banks = [b for b in args.banks.split(",") if b]
    missing = [BANKS[b] for b in banks if not os.path.exists(BANKS[b])]
    if demo is None or fluidsynth is None or not songs or missing:
        print(f"compare-songs: needs orvanel-demo under {args.build} ({demo}), fluidsynth ({fluidsynth}), the "
              f"openmsx songs in {SONG_DIR} (openttd-openmsx: {len(songs)} found) and the banks "
              f"(missing: {missing})", file=sys.stderr)
        return 1
    effects = [{"on": True, "off": False}[e] for e in args.effects.split(",") if e]
    work = args.keep or tempfile.mkdtemp(prefix="orvanel-compare-songs-")
    os.makedirs(work, exist_ok=True)
    cases = [(s, b, e) for s in songs for b in banks for e in effects]
    results, failures = [], []
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            futures = {pool.submit(one_case, demo, fluidsynth, work, *case): case for case in cases}
            for future in concurrent.futures.as_completed(futures):
                song, bank, fx = futures[future]
                try:
                    r = future.result()
                    results.append(r)
                    print(f"{r['song']:32} {bank:9} {'fx' if fx else 'dry':3}  level {r['level_db']:+6.2f} dB  "
                          f"bands {r['band_distance_db']:5.2f} dB  shape {r['shape_distance_db']:5.2f} dB  "
                          f"onsets {r['onset_match'] * 100:5.1f} %", file=sys.stderr)
                except Exception as error:  # one failing render must not hide the others
                    failures.append({"song": os.path.basename(song), "bank": bank, "effects": fx,
                                     "error": str(error)})
                    print(f"FAILED {song} {bank} {fx}: {error}", file=sys.stderr)
                if not args.keep:
                    stem = os.path.join(work, f"{os.path.splitext(os.path.basename(song))[0]}.{bank}."
                                              f"{'fx' if fx else 'dry'}")
                    for suffix in (".mid", ".engine.wav", ".fluidsynth.wav"):
                        if os.path.exists(stem + suffix):
                            os.remove(stem + suffix)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    if not results:
        return 1
    command_line = "tools/compare-songs.py " + " ".join(a for a in sys.argv[1:])
    text = markdown(results, command_line.strip())
    if failures:
        text += "\n## Failed renders\n\n" + "\n".join(
            f"- {f['song']} {f['bank']} {'on' if f['effects'] else 'off'}: {f['error'].splitlines()[0]}"
            for f in failures) + "\n"
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(text + "\n")
    else:
        print(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"command_line": command_line.strip(), "fluidsynth_version": fluid_version(),
                       "banks": {b: os.path.realpath(BANKS[b]) for b in banks}, "gain": GAIN, "rate": RATE,
                       "band_centres_hz": BAND_CENTRES, "target_db": TARGET_DB, "results": results,
                       "failures": failures}, f, indent=1)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
