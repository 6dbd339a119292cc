"""The JSON result types are written once, in bindings/results.json: the
Python TypedDicts are generated from it and pass mypy --strict, every ...Json
export of the header has a type there, and what the engine really writes fits
those types key for key (a key the engine writes that the file lacks fails,
and so does a key of the file the engine never writes)."""

import ctypes
import json
import resource
import os
import shutil
import sys
import time
import unittest

from orvanel import load_library
from toolenv import BINARY_DIR, LIBRARY, SOUNDFONT, SOURCE_DIR, TEST_GAIN, TEST_SYNTH, TempDirTest, header_declarations, run, write_sine_wav

sys.path.insert(0, os.path.join(SOURCE_DIR, "bindings", "python", "tools"))
import results_schema  # noqa: E402

PACKAGE = os.path.join(SOURCE_DIR, "bindings", "python", "src", "orvanel")
# Keys the engine writes only in states a test cannot bring about here.
# Keys this test cannot make the engine write: a device that stops by itself,
# a plug-in that hangs in its processing,
# another program's MIDI port, and the events of those and of xruns and
# underruns (the black-box tests provoke them).
NEVER_SEEN_HERE = {
    ("EngineStatus", "deviceError"),
    ("EngineStatus", "pluginsLate"),
    ("EngineStatus", "pluginsHeld"),
    ("MidiInput", "name"),
    ("MidiInput", "api"),
    ("MidiInput", "port"),
    ("MidiInputs", "error"),  # a JACK server that does not answer (FrozenServersTest freezes one)
    ("EngineEvent", "reason"),
    ("EngineEvent", "count"),
    ("EngineEvent", "name"),
    ("EngineEvent", "trackId"),  # recordingStopped: a take ended by a full disk (RecordingJackTest)
}


def mypy():
    """Debian's mypy (the package mypy), or the one on PATH."""
    for candidate in ("/usr/bin/mypy", shutil.which("mypy")):
        if candidate and os.path.exists(candidate):
            return candidate
    raise AssertionError("mypy is not installed (Debian package mypy, see .ci/packages.txt)")


class Description(unittest.TestCase):
    def test_results_py_is_generated_from_the_description(self):
        schema = results_schema.load()
        with open(results_schema.RESULTS_MODULE, encoding="utf-8") as f:
            self.assertEqual(f.read(), results_schema.render(schema), "run python3 bindings/python/tools/results_schema.py")

    def test_every_json_export_has_a_type_and_every_type_an_export(self):
        schema = results_schema.load()
        json_exports = [name for name, d in header_declarations().items() if d["result"] == "const char*" and name.endswith("Json")]
        self.assertGreaterEqual(len(json_exports), 10)
        self.assertEqual(sorted(json_exports), sorted(schema["results"]))
        # Each type is reached from a result: no stale leftovers.
        reached = set()

        def reach(name):
            if name in reached:
                return
            reached.add(name)
            entry = schema["types"][name]
            if "extends" in entry:
                reach(entry["extends"])
            for expression in entry["keys"].values():
                for part in results_schema.alternatives(expression):
                    core = part[:-2] if part.endswith("[]") else part
                    if core in schema["types"]:
                        reach(core)

        for name in schema["results"].values():
            reach(name)
        self.assertEqual(sorted(set(schema["types"]) - reached), [])

    def test_an_unknown_type_is_refused(self):
        schema = results_schema.load()
        schema["types"]["EngineStatus"]["keys"]["extra"] = "Nothing[]"
        with self.assertRaisesRegex(ValueError, r"EngineStatus\.extra: unknown type 'Nothing\[\]'"):
            results_schema.check(schema)

    def test_the_validator_finds_missing_extra_and_wrong_keys(self):
        schema = results_schema.load()
        problems = results_schema.validate_object(
            schema, "OfflineRenderStatus",
            {"state": "finished", "renderedSamples": 1.5, "totalSamples": None, "path": "", "extra": 1,
             "streamErrors": 0, "streamErrorPath": ""},
        )
        self.assertEqual(
            problems,
            [
                "$.state: 'finished' is not 'idle' | 'rendering' | 'done' | 'failed' | 'cancelled'",
                "$.renderedSamples: 1.5 is not integer",
                "$: OfflineRenderStatus lacks 'error'",
                "$: 'extra' is not a key of OfflineRenderStatus in bindings/results.json",
            ],
        )


class StrictTyping(TempDirTest):
    def test_the_package_passes_mypy_strict(self):
        result = run([mypy(), "--strict", "--no-incremental", "--cache-dir", self.path("cache"), PACKAGE], timeout=240)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_a_host_reads_typed_keys_and_a_wrong_key_is_an_error(self):
        good = (
            "import orvanel\n"
            "from orvanel.results import EngineStatus, MixerMeters\n"
            "engine = orvanel.Engine()\n"
            "status: EngineStatus = engine.status()\n"
            "underruns: int = status['streamUnderruns'] + status['renderThreads']\n"
            "error: str = status.get('deviceError', '')\n"
            "meters: MixerMeters = engine.meters()\n"
            "peaks = [t['left'] + t['right'] for t in meters['tracks']]\n"
            "names = [p['name'] for p in engine.instrument_presets('x.sf2')['presets']]\n"
            "texts = [p['text'] + p['label'] for p in engine.vst3_parameters(1)['parameters']]\n"
            "uris = [p['uri'] for p in engine.lv2_plugins()['plugins']]\n"
            "total = engine.offline_render_status()['totalSamples']\n"
            "length: int = total if total is not None else 0\n"
            "version: str = engine.version\n"
        )
        wrong = (
            "import orvanel\n"
            "engine = orvanel.Engine()\n"
            "engine.status()['noSuchKey']\n"
            "count: int = engine.offline_render_status()['totalSamples']\n"
        )
        env = dict(os.environ, MYPYPATH=os.path.dirname(PACKAGE))
        for name, code, ok in (("good.py", good, True), ("wrong.py", wrong, False)):
            with self.subTest(name=name):
                path = self.path(name)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(code)
                result = run([mypy(), "--strict", "--no-incremental", "--cache-dir", self.path("cache"), path], env=env,
                             timeout=240)
                if ok:
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                else:
                    self.assertNotEqual(result.returncode, 0, result.stdout)
                    self.assertIn('"EngineStatus" has no key "noSuchKey"', result.stdout)
                    self.assertIn('expression has type "Optional[int]", variable has type "int"', result.stdout)


class EngineOutput(TempDirTest):
    """Every ...Json export's real text in the states a host meets."""

    def setUp(self):
        super().setUp()
        self.lib = load_library(LIBRARY)
        self.schema = results_schema.load()
        self.seen = set()
        self.addCleanup(self.lib.ShutdownAudioEngine)

    def fits(self, function, *arguments):
        text = getattr(self.lib, function)(*arguments).decode("utf-8")
        value = json.loads(text)
        type_name = self.schema["results"][function]
        self.assertEqual(results_schema.validate_object(self.schema, type_name, value), [], f"{function}: {text}")
        self.note(type_name, value)
        return value

    def note(self, type_name, value):
        """Records the keys seen, down the nested types."""
        for key, expression, _ in results_schema.keys_of(self.schema, type_name):
            if key not in value:
                continue
            self.seen.add((type_name, key))
            for part in results_schema.alternatives(expression):
                core = part[:-2] if part.endswith("[]") else part
                if core in self.schema["types"]:
                    items = value[key] if part.endswith("[]") else [value[key]]
                    for item in items:
                        if isinstance(item, dict):
                            self.note(core, item)

    def wait_until(self, condition, seconds=10.0):
        end = time.monotonic() + seconds
        while time.monotonic() < end and not condition():
            time.sleep(0.02)
        return condition()

    def test_every_key_fits_and_every_key_is_written(self):
        lib = self.lib
        previous = os.environ.get("XDG_CACHE_HOME")
        os.environ["XDG_CACHE_HOME"] = self.path("cache")
        self.addCleanup(lambda: os.environ.pop("XDG_CACHE_HOME") if previous is None else os.environ.update(XDG_CACHE_HOME=previous))
        # A soft descriptor limit below the hard one, which the first
        # streamed sample raises (the status then says so).
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard == resource.RLIM_INFINITY or hard > 1024:
            resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        self.fits("GetOfflineRenderStatusJson")  # idle
        self.fits("GetVST3PluginsJson")
        self.fits("GetLV2PluginsJson")
        self.fits("GetPluginScanFailuresJson")
        self.assertTrue(lib.SetDriverType(b"Virtual"))
        self.assertTrue(lib.InitAudioEngine(), lib.GetLastAudioEngineError())
        self.assertTrue(lib.StartAudio(), lib.GetLastAudioEngineError())
        self.fits("GetEngineStatusJson")
        self.assertIn("Virtual", self.fits("GetAvailableDriverTypesJson")["drivers"])
        self.assertTrue(self.fits("GetAvailableDevicesJson")["devices"])

        # Presets of a SoundFont, of an SFZ with opcodes the engine does not
        # play, and of a file that is not there.
        self.assertGreater(len(self.fits("GetInstrumentPresetsJson", SOUNDFONT.encode())["presets"]), 100)
        write_sine_wav(self.path("a.wav"), seconds=0.2)
        with open(self.path("odd.sfz"), "w", encoding="utf-8") as f:
            f.write("<region> sample=a.wav foo=1\n<region> sample=gone.wav\n")
        presets = self.fits("GetInstrumentPresetsJson", self.path("odd.sfz").encode())["presets"]
        self.assertEqual(presets[0]["unsupportedOpcodes"], ["foo"])
        self.assertEqual(presets[0]["missingSamples"], [self.path("gone.wav")])
        self.assertEqual(self.fits("GetInstrumentPresetsJson", self.path("none.sf2").encode()), {"presets": []})

        # Meters with a mixer channel and a sounding track.
        lib.SetMixerChannel(3, 0.8, -0.5, 1, 0)
        self.assertTrue(lib.LoadInstrumentPresetToTrack(1, SOUNDFONT.encode(), 0, 0), lib.GetLastAudioEngineError())
        self.assertTrue(lib.SendMidiNoteOn(1, 0, 60, ctypes.c_float(0.9)))
        self.assertTrue(self.wait_until(lambda: json.loads(lib.GetMixerMetersJson())["tracks"]))
        meters = self.fits("GetMixerMetersJson")
        write_sine_wav(self.path("long.wav"), seconds=3.0)  # longer than the preload: it streams
        self.assertTrue(lib.LoadInstrumentToTrack(2, self.path("long.wav").encode(), 60), lib.GetLastAudioEngineError())
        self.assertIn("openFileLimitRaisedTo", self.fits("GetEngineStatusJson"))
        self.assertEqual([c["id"] for c in meters["channels"]], [3])
        lib.SendMidiNoteOff(1, 0, 60)

        # The master effects with a track's sends.
        self.assertTrue(lib.SetMasterEffectsJson(b'{"reverb":{"enabled":true}}'), lib.GetLastAudioEngineError())
        self.assertTrue(lib.SetTrackSends(1, ctypes.c_float(0.25), ctypes.c_float(0.5)))
        effects = self.fits("GetMasterEffectsJson")
        self.assertEqual(effects["sends"], [{"trackId": 1, "reverb": 0.25, "chorus": 0.5}])

        # Plug-in catalogues, a failed probe, parameters of a loaded slot
        # and of an empty one.
        lib.SetPluginScanTimeoutMs(5000)
        self.assertTrue(lib.ScanVST3Path(TEST_SYNTH.encode()), lib.GetLastAudioEngineError())
        self.assertTrue(self.fits("GetVST3PluginsJson")["plugins"])
        bad = os.path.join(BINARY_DIR, "test-plugins", "BadVST3", "BadFactoryCrash.vst3")
        lib.ScanVST3Path(bad.encode())
        # Under the sanitizer stage the probe inherits the preloaded runtime,
        # which turns the crash into an error exit.
        crash = "failed" if "asan" in os.environ.get("LD_PRELOAD", "") else "crashed"
        self.assertEqual(self.fits("GetPluginScanFailuresJson")["failures"][0]["reason"], crash)
        gain = os.path.join(BINARY_DIR, "test-plugins", "LV2", "OrvanelGain.lv2")
        self.assertTrue(lib.ScanLV2Plugins(gain.encode()), lib.GetLastAudioEngineError())
        self.assertTrue(self.fits("GetLV2PluginsJson")["plugins"])
        # An LV2 plug-in whose latency follows its gain: an event as it runs.
        latency = os.path.join(BINARY_DIR, "test-plugins", "LV2-latency")
        self.assertTrue(lib.ScanLV2Plugins(latency.encode()), lib.GetLastAudioEngineError())
        self.assertTrue(lib.LoadLV2Effect(9, b"urn:orvanel:test:latency", 1, 0), lib.GetLastAudioEngineError())
        self.assertTrue(lib.SetVST3Parameter(9, 0, ctypes.c_float(0.25)), lib.GetLastAudioEngineError())
        self.assertTrue(lib.LoadVST3Effect(7, TEST_GAIN.encode(), 1, 0), lib.GetLastAudioEngineError())
        self.assertTrue(self.fits("GetVST3ParametersJson", 7)["parameters"])
        self.fits("GetVST3ParametersJson", 8)

        # A transport loop and a MIDI clip.
        self.assertTrue(lib.SetTransportLoop(0, 48000, 1), lib.GetLastAudioEngineError())
        self.assertEqual(self.fits("GetEngineStatusJson")["loop"]["endSample"], 48000)
        self.assertTrue(lib.SetTransportLoop(0, 48000, 0))
        self.assertTrue(lib.AddMidiClip(5, 1, 0, 0))
        self.assertTrue(lib.AddMidiClipNote(5, 0, 60, ctypes.c_float(0.8), 0, 4800))
        self.assertEqual(self.fits("GetMidiClipsJson")["clips"][0]["events"], 2)

        # Offline renders: one done, one open-length while it runs, one failed.
        lib.SetTimelinePositionSamples(0)
        lib.ScheduleMidiNoteSamples(1, 0, 64, ctypes.c_float(0.8), 0, 4800)
        self.assertTrue(lib.StartOfflineRender(self.path("done.wav").encode(), 0, 9600, ctypes.c_double(48000), 16))
        self.assertTrue(self.wait_until(lambda: json.loads(lib.GetOfflineRenderStatusJson())["state"] != "rendering"))
        self.assertEqual(self.fits("GetOfflineRenderStatusJson")["state"], "done")
        lib.ScheduleMidiNoteSamples(1, 0, 64, ctypes.c_float(0.8), 0, 48000 * 600)
        self.assertTrue(lib.StartOfflineRender(self.path("open.wav").encode(), 0, 0, ctypes.c_double(48000), 16))
        status = self.fits("GetOfflineRenderStatusJson")
        lib.CancelOfflineRender()
        self.assertEqual((status["state"], status["totalSamples"]), ("rendering", None))
        self.assertEqual(self.fits("GetOfflineRenderStatusJson")["state"], "cancelled")
        self.assertTrue(lib.StartOfflineRender(self.path("no", "such", "folder.wav").encode(), 0, 480,
                                               ctypes.c_double(48000), 16))
        self.assertTrue(self.wait_until(lambda: json.loads(lib.GetOfflineRenderStatusJson())["state"] != "rendering"))
        self.assertEqual(self.fits("GetOfflineRenderStatusJson")["state"], "failed")

        # The events of the scans and renders above, and the MIDI inputs.
        events = self.fits("PollEngineEventsJson")["events"]
        self.assertIn("renderFinished", [e["type"] for e in events])
        self.assertIn("scanFinished", [e["type"] for e in events])
        self.assertIn("pluginLatencyChanged", [e["type"] for e in events])
        self.fits("GetMidiInputsJson")

        # An armed track, before any take.
        self.assertTrue(lib.ArmTrackRecording(2, 0, self.path("take.wav").encode()))
        self.assertEqual(self.fits("GetRecordingStatusJson")["recordings"][0]["state"], "armed")
        self.assertTrue(lib.ArmTrackRecording(2, -1, None))

        every_key = {(name, key) for name in self.schema["types"] for key, _, _ in results_schema.keys_of(self.schema, name)}
        self.assertEqual(sorted(every_key - self.seen - NEVER_SEEN_HERE), [], "keys of bindings/results.json never written")


if __name__ == "__main__":
    unittest.main()
