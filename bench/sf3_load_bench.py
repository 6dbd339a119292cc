#!/usr/bin/env python3
"""Loading an SF3 bank (MuseScore_General_Lite.sf3, every sample Ogg Vorbis)
beside FluidSynth on the same bank: the time and the peak memory (resident
set) of loading one preset, of listing the bank's presets, and of a whole
offline render of General MIDI songs (openmsx). Each figure comes from a
process of its own; repetitions alternate the engine and FluidSynth, medians
are reported.

  one preset, engine:     LoadInstrumentPresetToTrack(1, bank, 0, 0) after
                          InitAudioEngine (Virtual device), through ctypes
  one preset, FluidSynth: fluid_synth_sfload + fluid_synth_program_select,
                          with synth.dynamic-sample-loading off (its default:
                          the whole bank decoded) and on
  presets list, engine:   GetInstrumentPresetsJson
  whole render, engine:   orvanel-demo --render (StartOfflineRender), 48 kHz
  whole render, FluidSynth: fluidsynth -F, 48 kHz, reverb and chorus off

Memory is the process's peak resident set (VmHWM, or ru_maxrss of a child
command) less the same process's resident set before the load, for the load
figures; the whole renders give the commands' peaks.

Usage: sf3_load_bench.py LIBRARY DEMO RESULTS_DIR [--repetitions N]
Writes RESULTS_DIR/sf3.json and prints a summary."""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import wave

BANK = "/usr/share/sounds/sf3/MuseScore_General_Lite.sf3"
SONGS = ["/usr/share/games/openttd/baseset/openmsx/keep_on_rolling.mid",
         "/usr/share/games/openttd/baseset/openmsx/tttheme2.mid",
         "/usr/share/games/openttd/baseset/openmsx/city_blues_redfarn.mid"]
RATE = 48000

# A child's work: prints {"seconds": s, "before_kb": k, "peak_kb": k}.
ENGINE_CHILD = r'''
import ctypes, json, sys, time
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1])
lib = ctypes.CDLL(sys.argv[1])
lib.SetDriverType.argtypes = [ctypes.c_char_p]
lib.GetInstrumentPresetsJson.argtypes = [ctypes.c_char_p]
lib.GetInstrumentPresetsJson.restype = ctypes.c_char_p
lib.LoadInstrumentPresetToTrack.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
lib.LoadInstrumentPresetToTrack.restype = ctypes.c_uint8
lib.SetDriverType(b"Virtual")
lib.InitAudioEngine()
before = status("VmRSS:")
start = time.perf_counter()
if sys.argv[3] == "list":
    ok = len(lib.GetInstrumentPresetsJson(sys.argv[2].encode())) > 100
else:
    ok = lib.LoadInstrumentPresetToTrack(1, sys.argv[2].encode(), 0, 0) == 1
seconds = time.perf_counter() - start
peak = status("VmHWM:")
lib.ShutdownAudioEngine()
print(json.dumps({"ok": ok, "seconds": seconds, "before_kb": before, "peak_kb": peak}))
'''

FLUID_CHILD = r'''
import ctypes, ctypes.util, json, sys, time
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1])
fl = ctypes.CDLL(ctypes.util.find_library("fluidsynth") or "libfluidsynth.so.3")
fl.new_fluid_settings.restype = ctypes.c_void_p
fl.new_fluid_synth.restype = ctypes.c_void_p
fl.new_fluid_synth.argtypes = [ctypes.c_void_p]
fl.fluid_settings_setint.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
fl.fluid_synth_sfload.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
fl.fluid_synth_program_select.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int]
settings = fl.new_fluid_settings()
fl.fluid_settings_setint(settings, b"synth.dynamic-sample-loading", int(sys.argv[2]))
synth = fl.new_fluid_synth(settings)
before = status("VmRSS:")
start = time.perf_counter()
sfont = fl.fluid_synth_sfload(synth, sys.argv[1].encode(), 0)
ok = sfont >= 0 and fl.fluid_synth_program_select(synth, 0, sfont, 0, 0) == 0
seconds = time.perf_counter() - start
peak = status("VmHWM:")
print(json.dumps({"ok": ok, "seconds": seconds, "before_kb": before, "peak_kb": peak}))
'''


def child(code, *args):
    out = subprocess.run([sys.executable, "-c", code, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, check=True)
    result = json.loads(out.stdout.strip().splitlines()[-1])
    if not result["ok"]:
        raise RuntimeError(f"load failed: {out.stderr}")
    return result


def command_peak(command):
    """Wall time and peak resident set (kB) of a command."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError(f"{command[0]} failed: {process.stderr.read().decode()}")
    return seconds, usage.ru_maxrss


def wav_seconds(path):
    with wave.open(path) as w:
        return w.getnframes() / w.getframerate()


def fluidsynth_version():
    out = subprocess.run(["fluidsynth", "--version"], stdout=subprocess.PIPE, text=True).stdout
    return out.splitlines()[0].replace("FluidSynth runtime version ", "") if out else "unknown"


def main():
    args = sys.argv[1:]
    repetitions = 3
    if "--repetitions" in args:
        i = args.index("--repetitions")
        repetitions = int(args[i + 1])
        del args[i:i + 2]
    library, demo, results_dir = args
    if not os.path.exists(BANK):
        print(f"sf3_load_bench: {BANK} is not installed", file=sys.stderr)
        return 1
    songs = [s for s in SONGS if os.path.exists(s)]
    runs = {"engine_preset": [], "engine_list": [], "fluid_preset": [], "fluid_preset_dynamic": []}
    renders = {s: {"engine": [], "fluid": []} for s in songs}
    with tempfile.TemporaryDirectory(prefix="orvanel-sf3-") as folder:
        for _ in range(repetitions):
            runs["engine_preset"].append(child(ENGINE_CHILD, library, BANK, "preset"))
            runs["fluid_preset"].append(child(FLUID_CHILD, BANK, "0"))
            runs["engine_list"].append(child(ENGINE_CHILD, library, BANK, "list"))
            runs["fluid_preset_dynamic"].append(child(FLUID_CHILD, BANK, "1"))
            for song in songs:
                fluid_wav = os.path.join(folder, "fluid.wav")
                seconds, peak = command_peak(["fluidsynth", "-q", "-ni", "-F", fluid_wav, "-r", str(RATE),
                                              "-R", "0", "-C", "0", BANK, song])
                length = wav_seconds(fluid_wav)
                renders[song]["fluid"].append({"seconds": seconds, "peak_kb": peak, "audio": length})
                engine_wav = os.path.join(folder, "engine.wav")
                # The song's length as FluidSynth rendered it.
                seconds, peak = command_peak([demo, "-q", "--render", engine_wav, "-m", song, "-i", BANK,
                                              "-r", str(RATE), "-t", f"{length:.3f}"])
                renders[song]["engine"].append({"seconds": seconds, "peak_kb": peak, "audio": wav_seconds(engine_wav)})

    def median(items, key):
        return statistics.median(r[key] for r in items)

    def load_figures(items):
        return {"seconds": median(items, "seconds"), "peak_mb": median(items, "peak_kb") / 1024.0,
                "added_mb": statistics.median((r["peak_kb"] - r["before_kb"]) for r in items) / 1024.0}

    report = {
        "bank": BANK,
        "bank_mb": os.path.getsize(BANK) / 1e6,
        "repetitions": repetitions,
        "fluidsynth_version": fluidsynth_version(),
        "engine_preset": load_figures(runs["engine_preset"]),
        "engine_list": load_figures(runs["engine_list"]),
        "fluid_preset": load_figures(runs["fluid_preset"]),
        "fluid_preset_dynamic": load_figures(runs["fluid_preset_dynamic"]),
        "renders": [{"song": os.path.basename(s),
                     "audio_seconds": median(renders[s]["fluid"], "audio"),
                     "engine_seconds": median(renders[s]["engine"], "seconds"),
                     "engine_peak_mb": median(renders[s]["engine"], "peak_kb") / 1024.0,
                     "fluid_seconds": median(renders[s]["fluid"], "seconds"),
                     "fluid_peak_mb": median(renders[s]["fluid"], "peak_kb") / 1024.0} for s in songs],
    }
    os.makedirs(results_dir, exist_ok=True)
    with open(os.path.join(results_dir, "sf3.json"), "w") as f:
        json.dump(report, f, indent=1)
    e, fl, fd = report["engine_preset"], report["fluid_preset"], report["fluid_preset_dynamic"]
    print(f"one preset: engine {e['seconds']:.3f} s +{e['added_mb']:.0f} MB (peak {e['peak_mb']:.0f} MB); "
          f"FluidSynth {fl['seconds']:.3f} s +{fl['added_mb']:.0f} MB; dynamic loading {fd['seconds']:.3f} s "
          f"+{fd['added_mb']:.0f} MB")
    print(f"presets list: engine {report['engine_list']['seconds'] * 1e3:.1f} ms +{report['engine_list']['added_mb']:.1f} MB")
    for r in report["renders"]:
        print(f"{r['song']} ({r['audio_seconds']:.0f} s): engine {r['engine_seconds']:.2f} s {r['engine_peak_mb']:.0f} MB, "
              f"FluidSynth {r['fluid_seconds']:.2f} s {r['fluid_peak_mb']:.0f} MB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
