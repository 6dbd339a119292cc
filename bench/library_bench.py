#!/usr/bin/env python3
"""A sample library of gigabytes through the C interface: bench_library
writes one (22 s 16-bit stereo WAV samples over 88 keys and up to six
velocity layers, behind SFZ files of 1, 2, 3 and 6 layers: about 0.37 to
2.2 GB) into a temporary folder under /tmp, then, in a process of its own
for each size, times its load beside reading the SFZ file and the first
preload frames of every sample, and plays a piece on it while it samples the
resident memory. The folder is removed at the end.

The samples were just written, so they are in the page cache (the report
gives the fraction mincore found); dropping the cache needs root, and the
loads here are of files in memory.

A size whose load would not fit in the memory available (an engine that
decodes every sample whole needs twice the 16-bit library as floats) is left
out with a note.

Usage: library_bench.py BENCH_DIR RESULTS_DIR [--seconds S] [--play-seconds S]
Writes RESULTS_DIR/library.json and prints it."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

SIZES = (1, 2, 3, 6)


def mem_available():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def main():
    bench, results = sys.argv[1], sys.argv[2]
    sample_seconds = float(sys.argv[sys.argv.index("--seconds") + 1]) if "--seconds" in sys.argv else 22
    play_seconds = float(sys.argv[sys.argv.index("--play-seconds") + 1]) if "--play-seconds" in sys.argv else 10
    program = os.path.join(bench, "bench_library")
    work = tempfile.mkdtemp(prefix="orvanel-library-bench-", dir="/tmp")
    try:
        generated = subprocess.run([program, "--generate", work, "--seconds", str(sample_seconds), "--layers",
                                    str(max(SIZES)), "--sizes", ",".join(map(str, SIZES))],
                                   check=True, stdout=subprocess.PIPE, text=True, timeout=600)
        libraries = json.loads(generated.stdout)["libraries"]
        report = {"sample_seconds": sample_seconds, "play_seconds": play_seconds, "libraries": [], "skipped": []}
        for library in libraries:
            needed = 2.5 * library["sample_bytes"] + (1 << 30)
            if mem_available() < needed:
                report["skipped"].append({"sample_bytes": library["sample_bytes"],
                                          "reason": f"{mem_available() / 1e9:.1f} GB available, "
                                                    f"{needed / 1e9:.1f} GB needed if decoded whole"})
                continue
            out = subprocess.run([program, "--play", library["sfz"], "--seconds", str(play_seconds)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600)
            if out.returncode != 0:
                report["skipped"].append({"sample_bytes": library["sample_bytes"],
                                          "reason": out.stderr.strip()[-500:] or f"exit {out.returncode}"})
                continue
            row = json.loads(out.stdout)
            row["layers"] = library["layers"]
            report["libraries"].append(row)
        with open(os.path.join(results, "library.json"), "w") as f:
            json.dump(report, f, indent=1)
        print(json.dumps(report, indent=1))
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
