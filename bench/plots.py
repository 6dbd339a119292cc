#!/usr/bin/env python3
"""Draws the figures of one tools/run-benchmarks.sh run as PNG files beside
the report: the sampler's nanoseconds per voice-frame by pitch ratio and
voice count, the engine beside FluidSynth on each workload, throughput by
render threads, and load time and resident memory against library size.
Usage: plots.py RESULTS_DIR OUT_DIR. Writes OUT_DIR/*.png and
RESULTS_DIR/plots.json (what was drawn, and why a figure was left out), which
report.py reads to link them. Needs Debian's python3-matplotlib."""

import glob
import json
import os
import re
import sys

results_dir, out_dir = sys.argv[1], sys.argv[2]
drawn, skipped = [], []

try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    plt = None


def finish(fig, name, title):
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, name), dpi=110)
    plt.close(fig)
    drawn.append({"file": name, "title": title})


def benchmarks(name):
    """run_name -> the median (or the only) result of a Google Benchmark JSON."""
    path = os.path.join(results_dir, name + ".json")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                runs[b["run_name"]] = b
        else:
            runs.setdefault(b["run_name"], b)
    return runs


def ns(value):
    """Google Benchmark writes inverted rate counters in seconds."""
    if value is None:
        return None
    return value * 1e9 if value < 1e-3 else value


def load_json(name):
    path = os.path.join(results_dir, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def kernel_plot():
    sampler = benchmarks("bench_sampler")
    if not sampler:
        skipped.append({"title": "Sampler kernel by pitch ratio and voice count", "reason": "no bench_sampler results"})
        return
    voices = [1, 16, 64, 256, 1024]
    fig, axes = plt.subplots(1, 2, figsize=(10, 4), sharey=True)
    for ax, (memory, where) in zip(axes, ((0, "sample data in cache"), (1, "sample data beyond the caches"))):
        for ratio in (50, 100, 150, 200):
            ys = [ns(sampler.get(f"samplerKernel/memory:{memory}/ratio_pct:{ratio}/block:256/voices:{v}", {})
                     .get("ns_per_voice_frame")) for v in voices]
            ax.plot(voices, ys, marker="o", label=f"pitch ratio {ratio / 100:g}")
        ax.set_xscale("log", base=2)
        ax.set_xticks(voices)
        ax.set_xticklabels([str(v) for v in voices])
        ax.axhline(1.05, color="grey", linestyle="--", linewidth=0.8, label="1.05 ns (20000 voices a core)")
        ax.set_title(f"Sampler kernel, 256-sample blocks, {where}", fontsize=10)
        ax.set_xlabel("voices")
        ax.grid(alpha=0.3)
    axes[0].set_ylabel("ns per voice-frame (lower is better)")
    axes[0].set_ylim(bottom=0)
    axes[1].legend(fontsize=8)
    finish(fig, "kernel-ns-per-voice-frame.png", "Sampler kernel: ns per voice-frame by pitch ratio and voice count")


def peer_plot():
    rows = []  # (label, engine ns, FluidSynth ns)
    peer = benchmarks("bench_peer")
    for v in (64, 256, 1024):
        e = peer.get(f"renderSameNotes<EnginePeer>/voices:{v}/real_time", {}).get("voice_frames_per_s")
        f = peer.get(f"renderSameNotes<FluidPeer>/voices:{v}/real_time", {}).get("voice_frames_per_s")
        if e and f:
            rows.append((f"same notes\n{v} voices\n(in cache)", 1e9 / e, 1e9 / f))
    freewheel = load_json("freewheel.json")
    for w in (freewheel or {}).get("workloads", []):
        how = "sample a track" if w.get("engine_load", "LoadInstrumentToTrack") == "LoadInstrumentToTrack" else "shared instrument"
        if w.get("threads", 1) != 1 or w.get("interpolation", "linear") != "linear":
            continue
        rows.append((f"C interface, JACK\n{w['sample_seconds']} s sample\n{how}", w["engine_ns_per_voice_frame"],
                     w["fluid_ns_per_voice_frame"]))
    instruments = benchmarks("bench_instruments")
    for n in (16, 64, 128):
        e = instruments.get(f"wholeInstrumentPiano/notes:{n}", {}).get("ns_per_voice_frame")
        f = instruments.get(f"fluidSynthPiano/notes:{n}", {}).get("ns_per_voice_frame")
        if e and f:
            rows.append((f"FluidR3 piano\n{n} notes", e, f))
    if not rows:
        skipped.append({"title": "Engine beside FluidSynth", "reason": "no peer results"})
        return
    fig, ax = plt.subplots(figsize=(max(8, 1.1 * len(rows)), 4.5))
    xs = range(len(rows))
    width = 0.38
    ax.bar([x - width / 2 for x in xs], [r[1] for r in rows], width, label="engine")
    ax.bar([x + width / 2 for x in xs], [r[2] for r in rows], width, label="FluidSynth 2.3 (linear, one core)")
    for x, r in zip(xs, rows):
        ax.annotate(f"{r[2] / r[1]:.2g}x", (x, max(r[1], r[2])), ha="center", va="bottom", fontsize=8)
    ax.set_ylim(0, 1.25 * max(max(r[1], r[2]) for r in rows))
    ax.set_xticks(list(xs))
    ax.set_xticklabels([r[0] for r in rows], fontsize=7)
    ax.set_ylabel("ns per voice-frame (lower is better)")
    ax.set_title("Engine beside FluidSynth on the same notes (label: FluidSynth's time / the engine's)", fontsize=10)
    ax.legend(fontsize=8, loc="upper left")
    ax.grid(axis="y", alpha=0.3)
    finish(fig, "engine-vs-fluidsynth.png", "Engine beside FluidSynth on each workload")


def threads_plot():
    """Benchmarks of the run with the render thread count as an argument:
    render_threads:N (or renderThreads:N) anywhere, or threads:N in a program
    named for threads, sessions or parallel rendering (the decoder's
    threads:N of bench_loading is another thing)."""
    series = {}
    for path in sorted(glob.glob(os.path.join(results_dir, "*.json"))):
        program = os.path.basename(path)[:-5]
        by_program = re.search(r"thread|session|parallel", program) is not None
        for name, b in benchmarks(program).items():
            m = re.search(r"(?:render_?threads|renderThreads):(\d+)", name) or \
                (re.search(r"(?<![A-Za-z_])threads:(\d+)", name) if by_program else None)
            # A paced run lasts as long as its audio whatever the threads:
            # it measures block times, not throughput.
            if not m or re.search(r"[Pp]aced", name):
                continue
            value = None
            for key in ("voice_frames_per_s", "blocks_per_s", "items_per_second", "realtime_factor"):
                if b.get(key):
                    value, unit = b[key], key
                    break
            if value is None and b.get("real_time"):
                value, unit = 1.0 / b["real_time"], "runs per time unit"
            if value is None:
                continue
            key = (program, re.sub(r"/?(?:render_?threads|renderThreads|threads):\d+", "", name), unit)
            series.setdefault(key, []).append((int(m.group(1)), value))
    if not series:
        skipped.append({"title": "Throughput by render threads",
                        "reason": "no benchmark of this run takes the render thread count as an argument "
                                  "(render_threads:N)"})
        return
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for (program, name, unit), points in sorted(series.items()):
        points.sort()
        base = points[0][1]
        ax.plot([p[0] for p in points], [p[1] / base for p in points], marker="o",
                label=f"{program} {name or ''} ({unit})".strip())
    top = max(p[0] for pts in series.values() for p in pts)
    ax.plot([1, top], [1, top], color="grey", linestyle="--", linewidth=0.8, label="linear")
    if top >= 8:
        ax.plot([8], [6], marker="_", markersize=20, color="red", linestyle="none", label="target: 6x with 8 threads")
    ax.set_xlabel("render threads")
    ax.set_ylabel(f"throughput / throughput with {min(p[0] for pts in series.values() for p in pts)} thread")
    ax.set_title("Throughput by render threads", fontsize=10)
    ax.legend(fontsize=7)
    ax.grid(alpha=0.3)
    finish(fig, "render-threads.png", "Throughput by render threads")


def freewheel_threads_plot():
    """ns per voice-frame by thread count, the engine's two ways of loading
    and FluidSynth on as many cores, for each sample length (linear)."""
    freewheel = load_json("freewheel.json")
    rows = [w for w in (freewheel or {}).get("workloads", []) if w.get("interpolation", "linear") == "linear"]
    if not any(w.get("threads", 1) > 1 for w in rows):
        skipped.append({"title": "Voices by thread count beside FluidSynth", "reason": "no run with several threads"})
        return
    seconds = sorted({w["sample_seconds"] for w in rows}, reverse=True)
    fig, axes = plt.subplots(1, len(seconds), figsize=(6 * len(seconds), 4.5), squeeze=False)
    for ax, sec in zip(axes[0], seconds):
        mine = [w for w in rows if w["sample_seconds"] == sec]
        for load, label in (("LoadInstrumentToTrack", "engine, one sample a track"),
                            ("LoadInstrumentPresetToTrack", "engine, whole instrument")):
            points = sorted((w["threads"], w["engine_ns_per_voice_frame"]) for w in mine if w["engine_load"] == load)
            ax.plot([p[0] for p in points], [p[1] for p in points], marker="o", label=label)
        fluid = sorted({(w["threads"], w["fluid_ns_per_voice_frame"]) for w in mine})
        ax.plot([p[0] for p in fluid], [p[1] for p in fluid], marker="s", label="FluidSynth (synth.cpu-cores)")
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xticks([1, 2, 4, 8])
        ax.set_xticklabels(["1", "2", "4", "8"])
        ax.set_xlabel("render threads / FluidSynth cores")
        ax.set_ylabel("ns per voice-frame (lower is better)")
        ax.set_title(f"{sec} s sample, 960 less 320 voices, linear", fontsize=10)
        ax.grid(alpha=0.3, which="both")
        ax.legend(fontsize=8)
    finish(fig, "voices-by-threads.png", "Voices by thread count beside FluidSynth (C interface, freewheeling JACK)")


def library_plot():
    library = load_json("library.json")
    rows = sorted((library or {}).get("libraries", []), key=lambda r: r["sample_bytes"])
    if not rows:
        skipped.append({"title": "Load time and memory by library size", "reason": "no library results"})
        return
    gb = [r["sample_bytes"] / 1e9 for r in rows]
    fig, axes = plt.subplots(1, 2, figsize=(10, 4))
    ax = axes[0]
    ax.plot(gb, [r["load_seconds"] for r in rows], marker="o", label="LoadInstrumentPresetToTrack")
    ax.plot(gb, [r["read_preloads_seconds"] for r in rows], marker="o",
            label="reading the SFZ and every sample's preload")
    ax.axhline(1.0, color="grey", linestyle="--", linewidth=0.8, label="1 s")
    ax.set_xlabel("library size (GB of 16-bit samples)")
    ax.set_ylabel("seconds (log scale)")
    ax.set_yscale("log")
    ax.set_title("Load time (files in the page cache)", fontsize=10)
    ax.legend(fontsize=8)
    ax.grid(alpha=0.3)
    ax = axes[1]
    ax.plot(gb, [r["rss_max_playing"] / 1e9 for r in rows], marker="o", label="resident memory while playing (max)")
    ax.plot(gb, [r["rss_after_load"] / 1e9 for r in rows], marker=".", linestyle=":", label="after the load")
    ax.plot(gb, [0.15 * g for g in gb], color="grey", linestyle="--", linewidth=0.8, label="15 % of the library")
    ax.plot(gb, gb, color="black", linestyle=":", linewidth=0.8, label="the library's size")
    ax.set_xlabel("library size (GB of 16-bit samples)")
    ax.set_ylabel("GB")
    ax.set_title("Resident memory of the host process", fontsize=10)
    ax.legend(fontsize=8)
    ax.grid(alpha=0.3)
    finish(fig, "library-load-and-memory.png", "Load time and resident memory against library size")


if plt is None:
    skipped.append({"title": "all figures", "reason": "matplotlib is missing (Debian's python3-matplotlib)"})
else:
    os.makedirs(out_dir, exist_ok=True)
    for draw in (kernel_plot, peer_plot, threads_plot, freewheel_threads_plot, library_plot):
        try:
            draw()
        except Exception as error:  # one broken figure leaves the others
            skipped.append({"title": draw.__name__, "reason": f"{type(error).__name__}: {error}"})
with open(os.path.join(results_dir, "plots.json"), "w") as f:
    json.dump({"drawn": drawn, "skipped": skipped}, f, indent=1)
for d in drawn:
    print(f"plots: {d['file']}", file=sys.stderr)
for s in skipped:
    print(f"plots: left out {s['title']}: {s['reason']}", file=sys.stderr)
