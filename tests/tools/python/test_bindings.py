"""The Python package against the built library: declarations match the
header, conversions are right, failures raise EngineError with the engine's
message, and a note sounds on the Virtual device."""

import array
import ctypes
import json
import math
import os
import subprocess
import sys
import threading
import time
import unittest
import wave

import orvanel
from orvanel import Engine, EngineError, LibraryNotFoundError, load_library
from smf import end_of_track, event, smf, track
from toolenv import (
    LIBRARY,
    SOURCE_DIR,
    SOUNDFONT,
    TEST_GAIN,
    TEST_SYNTH,
    TempDirTest,
    header_declarations,
    run,
    write_sine_wav,
)

C_TYPES = {
    "void": None,
    "OrvanelBool": ctypes.c_uint8,
    "int": ctypes.c_int,
    "int64_t": ctypes.c_int64,
    "float": ctypes.c_float,
    "double": ctypes.c_double,
    "const char*": ctypes.c_char_p,
    "const unsigned char*": ctypes.c_char_p,
    "float* const*": ctypes.POINTER(ctypes.POINTER(ctypes.c_float)),
    "OrvanelEventCallback": ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p),
    "void*": ctypes.c_void_p,
}


def meters_peak(engine):
    master = engine.meters()["master"]
    return max(master["left"], master["right"])


def wait_for(condition, seconds=3.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def in_fresh_process(code):
    """Runs Python code in a new process (the engine is one per process)."""
    env = dict(os.environ, ORVANEL_LIBRARY=LIBRARY)
    return run([sys.executable, "-c", code], env=env, timeout=60)


class Declarations(unittest.TestCase):
    def test_every_export_is_declared_with_the_header_types(self):
        declared = header_declarations()
        self.assertGreaterEqual(len(declared), 52)
        self.assertEqual(sorted(declared), sorted(orvanel.SIGNATURES))
        library = load_library(LIBRARY)
        for name, declaration in declared.items():
            result, arguments = declaration["result"], declaration["arguments"]
            with self.subTest(name=name):
                expected_result = C_TYPES[result]
                expected_arguments = [C_TYPES[a] for a in arguments]
                self.assertEqual(orvanel.SIGNATURES[name], (expected_result, expected_arguments))
                function = getattr(library, name)
                self.assertIs(function.restype, expected_result)
                self.assertEqual(list(function.argtypes), expected_arguments)

    def test_library_is_found_by_path_environment_or_not_at_all(self):
        self.assertIs(load_library(LIBRARY), load_library(LIBRARY))
        with self.assertRaises(LibraryNotFoundError) as caught:
            load_library(os.path.join(SOURCE_DIR, "no-such-library.so"))
        self.assertIn("no-such-library.so", str(caught.exception))
        # The environment variable is used when no path is given.
        result = in_fresh_process("import orvanel; print(orvanel.Engine().library_path)")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.strip(), LIBRARY)
        env = dict(os.environ, ORVANEL_LIBRARY="/nonexistent/libOrvanelAudioEngine.so")
        result = run([sys.executable, "-c", "import orvanel; orvanel.Engine()"], env=env)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("LibraryNotFoundError", result.stderr)
        self.assertIn("ORVANEL_LIBRARY", result.stderr)


class BeforeInit(unittest.TestCase):
    def test_start_and_test_tone_raise_before_init(self):
        result = in_fresh_process(
            "import orvanel\n"
            "e = orvanel.Engine()\n"
            "for call in (e.start, e.play_test_tone):\n"
            "    try:\n"
            "        call()\n"
            "    except orvanel.EngineError as error:\n"
            "        print(error.function, '|', error.message, '|', e.last_error)\n"
            "print(e.vst3_plugins())\n"
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(
            lines[:2],
            [
                "StartAudio | Audio engine is not initialized. | Audio engine is not initialized.",
                "PlayTestTone | Audio engine is not initialized. | Audio engine is not initialized.",
            ],
        )
        self.assertEqual(lines[2], "{'plugins': []}")


class Conversions(TempDirTest):
    """Argument checks happen before the library is called."""

    def setUp(self):
        super().setUp()
        self.engine = Engine(LIBRARY)

    def test_integers_out_of_range_are_refused(self):
        for call in (
            lambda: self.engine.set_track_volume(2**31, 1.0),
            lambda: self.engine.create_track(-(2**31) - 1),
            lambda: self.engine.schedule_note(1, 60, 1.0, 2**63, 10),
            lambda: setattr(self.engine, "position", -(2**63) - 1),
        ):
            with self.assertRaises(OverflowError):
                call()
        with self.assertRaises(TypeError):
            self.engine.create_track(1.5)

    def test_texts_are_checked_and_encoded(self):
        with self.assertRaises(TypeError):
            self.engine.load_instrument(1, None)
        with self.assertRaises(ValueError):
            self.engine.load_instrument(1, "a\0b.wav")
        with self.assertRaises(TypeError):
            self.engine.set_driver_type(42)
        # A file name with non-ASCII characters reaches the reader intact.
        path = write_sine_wav(self.path("Grüße ♪.wav"), seconds=0.1)
        self.engine.load_instrument(5, path)
        self.engine.load_sample(5, os.fsencode(path))
        self.assertEqual(self.engine.last_error, "")

    def test_failures_raise_engine_error_with_the_last_error(self):
        with self.assertRaises(EngineError) as caught:
            self.engine.load_instrument(3, self.path("missing.sfz"))
        error = caught.exception
        self.assertEqual(error.function, "LoadInstrumentToTrack")
        self.assertTrue(error.message)
        self.assertEqual(error.message, self.engine.last_error)
        self.assertIn(error.message, str(error))
        # The detail names the path and the system's reason.
        missing = self.path("missing.sfz")
        self.assertEqual(error.detail, missing + ": No such file or directory")
        self.assertEqual(error.detail, self.engine.last_error_detail)
        self.assertIn(error.detail, str(error))
        with self.assertRaises(EngineError) as caught:
            self.engine.set_buffer_size(15)
        self.assertEqual(caught.exception.message, "Unsupported buffer size.")
        self.assertEqual(caught.exception.detail, "")
        with self.assertRaises(TypeError):
            self.engine.set_driver_type(None)
        with self.assertRaises(EngineError) as caught:
            self.engine.set_clip_loop(987654, 0, 10)
        self.assertEqual(caught.exception.message, "Audio clip does not exist.")
        with self.assertRaises(EngineError):
            self.engine.set_clip_fades(987654, 10, 10)
        self.assertFalse(self.engine.remove_clip(987654))
        self.assertFalse(self.engine.set_clip_gain(987654, 1.0))

    def test_sample_preload_refuses_negative_frames(self):
        with self.assertRaises(EngineError) as caught:
            self.engine.set_sample_preload_frames(-1)
        self.assertEqual(caught.exception.function, "SetSamplePreloadFrames")
        self.assertEqual(caught.exception.message, "Sample preload must be 0 frames or more.")
        self.engine.set_sample_preload_frames(0)
        self.engine.set_sample_preload_frames(65536)
        self.assertEqual(self.engine.status()["streamUnderruns"], 0)

    def test_track_interpolation_takes_zero_to_two(self):
        for quality in (0, 1, 2):
            self.engine.set_track_interpolation(3, quality)
            self.assertEqual(self.engine.last_error, "")
        with self.assertRaises(EngineError) as caught:
            self.engine.set_track_interpolation(3, 3)
        self.assertEqual(caught.exception.function, "SetTrackInterpolation")
        self.assertEqual(caught.exception.message, "Interpolation quality must be 0 (linear), 1 (cubic) or 2 (sinc).")

    def test_midi_clips_are_built_listed_and_refused_with_reasons(self):
        self.engine.add_midi_clip(3, 2, start=1000)
        self.engine.add_midi_clip_note(3, 60, 0.8, offset=0, length=500)
        self.engine.add_midi_clip_message(3, 0xB0, 7, 100, offset=10)
        self.assertEqual(self.engine.midi_clips(), {"clips": [
            {"id": 3, "trackId": 2, "startSample": 1000, "lengthSamples": 501, "events": 3}]})
        self.engine.move_midi_clip(3, 4, 2000)
        self.assertEqual(self.engine.midi_clips()["clips"][0]["trackId"], 4)
        for call, message in (
            (lambda: self.engine.add_midi_clip_note(99, 60, 1.0, 0, 10), "MIDI clip does not exist."),
            (lambda: self.engine.add_midi_clip_note(3, 128, 1.0, 0, 10), "MIDI note must be 0 to 127."),
            (lambda: self.engine.add_midi_clip_note(3, 60, 1.0, -1, 10), "MIDI clip offset must not be negative."),
            (lambda: self.engine.add_midi_clip_message(3, 0x70, 0, 0, 0), "Invalid MIDI message."),
        ):
            with self.assertRaises(EngineError) as caught:
                call()
            self.assertEqual(caught.exception.message, message)
        song = self.path("song.mid")
        with open(song, "wb") as f:
            f.write(smf(0, 96, track(event(96, 0x90, 60, 100), event(96, 0x80, 60, 0), end_of_track())))
        self.engine.load_midi_file_clip(5, 1, song, start=10)
        self.assertEqual(self.engine.midi_clips()["clips"][1],
                         {"id": 5, "trackId": 1, "startSample": 10, "lengthSamples": 44101, "events": 2})
        with open(song, "wb") as f:
            f.write(b"MThd")
        with self.assertRaises(EngineError) as caught:
            self.engine.load_midi_file_clip(5, 1, song)
        self.assertEqual(caught.exception.message, "MIDI file could not be loaded.")
        self.assertTrue(caught.exception.detail.startswith(song + ": "))
        self.engine.remove_midi_clip(5)
        self.engine.set_loop(100, 900)
        self.assertEqual(self.engine.status()["loop"], {"enabled": True, "startSample": 100, "endSample": 900})
        with self.assertRaises(EngineError) as caught:
            self.engine.set_loop(900, 100)
        self.assertEqual(caught.exception.message, "The loop must start at 0 or later and end after its start.")
        self.engine.set_loop(100, 900, enabled=False)
        self.engine.clear_scheduled_events(2)
        self.engine.clear_scheduled_events()
        self.engine.remove_midi_clip(3)
        self.assertEqual(self.engine.midi_clips(), {"clips": []})
        with self.assertRaises(EngineError):
            self.engine.remove_midi_clip(3)

    def test_render_threads_are_set_and_reported(self):
        for count, in_use in ((1, 1), (3, 3), (0, min(max((os.cpu_count() or 2) - 1, 1), 16))):
            self.engine.set_render_threads(count)
            self.assertEqual(self.engine.status()["renderThreads"], in_use)
            self.assertEqual(self.engine.last_error, "")
        with self.assertRaises(EngineError) as caught:
            self.engine.set_render_threads(-1)
        self.assertEqual(caught.exception.message, "The render thread count must be 0 or more.")
        self.assertEqual(self.engine.status()["renderThreads"], in_use)


    def test_master_effects_are_set_read_back_and_refused_with_reasons(self):
        self.engine.set_master_effects({"reverb": {"enabled": True, "roomSize": 0.5}})
        self.engine.set_track_sends(4, reverb=0.25)
        effects = self.engine.master_effects()
        self.assertEqual(effects["reverb"]["enabled"], True)
        self.assertEqual(effects["reverb"]["roomSize"], 0.5)
        self.assertEqual(effects["chorus"]["voices"], 3)
        self.assertEqual(effects["sends"], [{"trackId": 4, "reverb": 0.25, "chorus": 0}])
        with self.assertRaises(EngineError) as caught:
            self.engine.set_master_effects('{"chorus":{"depth":300}}')
        self.assertEqual(caught.exception.message, '"chorus.depth" must be a number from 0 to 256.')
        with self.assertRaises(EngineError) as caught:
            self.engine.set_track_sends(4, reverb=2.0)
        self.assertEqual(caught.exception.message, "Track sends must be from 0 to 1.")
        self.engine.set_master_effects({"reverb": {"enabled": False, "roomSize": 0.2}})
        self.engine.set_track_sends(4)
        self.assertEqual(self.engine.master_effects()["sends"], [])

class PluginChains(unittest.TestCase):
    """Insert effects, track meters, parameters and state through the package
    (the test instrument holds velocity x Level while a note is held; on MIDI
    channel 15 both sides carry it; the test effect's Gain is -24..+24 dB)."""

    def test_an_effect_on_a_plugin_track_with_meters_parameters_and_state(self):
        if not (os.path.isdir(TEST_SYNTH) and os.path.isdir(TEST_GAIN)):
            self.skipTest("the test plug-ins are not built")
        with Engine(LIBRARY, driver="virtual", sample_rate=48000, buffer_size=256) as engine:
            engine.load_vst3(1, TEST_SYNTH, 3)
            engine.load_vst3_effect(2, TEST_GAIN, 3)
            engine.set_vst3_parameter(2, 0, 18 / 48)  # -6 dB
            engine.note_on(3, 60, 1.0, channel=15)
            expected = 10 ** (-6 / 20)

            def track_three():
                return [t for t in engine.meters()["tracks"] if t["id"] == 3]

            self.assertTrue(wait_for(lambda: abs(meters_peak(engine) - expected) < 1e-4), engine.meters())
            level = round(expected, 6)
            self.assertEqual(
                [{k: t[k] for k in ("id", "left", "right")} for t in track_three()],
                [{"id": 3, "left": level, "right": level}],
            )
            self.assertLessEqual(track_three()[0]["peakLeft"], 1.0)
            parameters = engine.vst3_parameters(2)
            gain = parameters["parameters"][0]
            self.assertEqual((gain["name"], gain["text"], gain["label"]), ("Gain", "-6.0 dB", "dB"))
            self.assertEqual((gain["isProgramChange"], gain["isBypass"]), (False, False))
            engine.set_vst3_parameter_text(2, 0, "-12 dB")
            self.assertEqual(engine.vst3_parameters(2)["parameters"][0]["text"], "-12.0 dB")
            with self.assertRaises(EngineError) as caught:
                engine.set_vst3_parameter_text(2, 0, "loud")
            self.assertEqual(caught.exception.message, "VST3 parameter text is not understood by the plug-in.")
            engine.set_vst3_parameter_text(2, 0, "-6 dB")
            self.assertEqual(parameters["latencySamples"], 0)
            self.assertEqual(engine.status()["pluginLatencySamples"], 0)

            state = engine.vst3_state(2)
            engine.set_vst3_parameter(2, 0, 0.5)
            self.assertTrue(wait_for(lambda: abs(meters_peak(engine) - 1.0) < 1e-4), engine.meters())
            engine.set_vst3_state(2, state)
            self.assertTrue(wait_for(lambda: abs(meters_peak(engine) - expected) < 1e-4), engine.meters())
            with self.assertRaises(EngineError) as caught:
                engine.set_vst3_state(2, "not base64!")
            self.assertEqual(caught.exception.message, "VST3 state is not valid base64 text.")

            engine.load_master_vst3_effect(9, TEST_GAIN)
            engine.set_vst3_parameter(9, 0, 18 / 48)
            self.assertTrue(wait_for(lambda: abs(meters_peak(engine) - expected * expected) < 1e-4), engine.meters())
            engine.position = 0
            engine.schedule_vst3_parameter(9, 0, 0.5, 100)
            engine.play()
            self.assertTrue(wait_for(lambda: abs(meters_peak(engine) - expected) < 1e-4), engine.meters())
            engine.unload_vst3_slot(9)
            with self.assertRaises(EngineError) as caught:
                engine.unload_vst3_slot(9)
            self.assertEqual(caught.exception.message, "VST3 plugin is not loaded.")
            with self.assertRaises(EngineError):
                engine.vst3_parameters(9)
            with self.assertRaises(EngineError):
                engine.vst3_state(9)
            engine.unload_vst3(3)
            self.assertTrue(wait_for(lambda: meters_peak(engine) == 0.0), engine.meters())


class HostDriver(TempDirTest):
    def test_host_renders_blocks_from_its_own_thread(self):
        wav = write_sine_wav(self.path("c4.wav"), rate=48000)
        engine = Engine(LIBRARY, driver="Host", sample_rate=48000, buffer_size=256, start=False)
        with self.assertRaises(EngineError) as caught:
            engine.render_block(64)
        self.assertEqual(caught.exception.message, "The Host driver is not running.")
        with engine:
            self.assertEqual(engine.driver_type, "Host")
            engine.start()
            engine.load_instrument(1, wav, root_key=60)
            engine.position = 0
            engine.schedule_note(1, 60, 0.9, start=100, length=4000)
            engine.play()
            blocks = []
            thread = threading.Thread(target=lambda: blocks.extend(engine.render_block(n)[0] for n in (1, 99, 4096)))
            thread.start()
            thread.join()
            left = [x for block in blocks for x in block]
            self.assertEqual(len(left), 4196)
            self.assertEqual(engine.position, 4196)
            self.assertTrue(all(x == 0.0 for x in left[:100]))
            self.assertNotEqual(left[101], 0.0)
            # A message for a sample of the next block plays there.
            engine.send_midi(1, 0xB0, 120, 0)
            engine.render_block(512)
            start = engine.position
            engine.send_midi_at(1, 0x90, 64, 100, start + 300)
            left = engine.render_block(512)[0]
            # (the sine's first frame is 0: its sound starts one later)
            self.assertEqual(next(i for i, x in enumerate(left) if x != 0.0), 301)
            with self.assertRaises(EngineError) as caught:
                engine.send_midi_at(1, 0xF5, 0, 0, 0)
            self.assertEqual(caught.exception.message, "Invalid MIDI message.")
            # System exclusive: the bytes between F0 and F7, without them.
            engine.send_sysex(1, b"\x7e\x7f\x09\x01")
            engine.schedule_sysex(1, bytes([0x7F, 0x7F, 0x04, 0x01, 0x00, 0x40]), start + 1000)
            for framed in (b"\xf0\x7e\x7f\x09\x01\xf7", b"", bytes(257)):
                with self.assertRaises(EngineError) as caught:
                    engine.send_sysex(1, framed)
                self.assertEqual(caught.exception.message, "Invalid system exclusive message.")
            # Buffers of the host's own: one per channel, a third stays silent.
            third = array.array("f", [1.0] * 32)
            engine.render_into([array.array("f", bytes(128)), array.array("f", bytes(128)), third])
            self.assertEqual(list(third), [0.0] * 32)
            with self.assertRaises(TypeError):
                engine.render_into([bytes(128)])
        engine.set_driver_type("ASIO")


class EngineEvents(TempDirTest):
    def test_events_by_callable_asyncio_loop_and_iterator(self):
        engine = Engine(LIBRARY)
        engine.poll_events()
        received = []
        threads = []

        def on_event(event):
            received.append(event)
            threads.append(threading.current_thread() is threading.main_thread())

        engine.set_event_callback(on_event)
        try:
            engine.library.ScanVST3Path(self.tmp.encode())
            self.assertTrue(wait_for(lambda: {"type": "scanFinished", "format": "VST3"} in received))
            self.assertEqual(threads, [False] * len(threads))
            self.assertIn({"type": "scanFinished", "format": "VST3"}, engine.poll_events()["events"])

            # On an asyncio loop of the host's.
            import asyncio

            async def on_loop():
                loop = asyncio.get_running_loop()
                future = loop.create_future()
                engine.set_event_callback(lambda event: future.done() or future.set_result(event), loop=loop)
                engine.library.ScanVST3Path(self.tmp.encode())
                return await asyncio.wait_for(future, 5)

            self.assertEqual(asyncio.run(on_loop())["type"], "scanFinished")
        finally:
            engine.set_event_callback(None)

        # MIDI inputs: a name that is none raises with the engine's message.
        self.assertIsInstance(engine.midi_inputs(), list)
        with self.assertRaises(EngineError) as caught:
            engine.open_midi_input("no-such-client:out", 1)
        self.assertEqual(caught.exception.function, "OpenMidiInput")
        with self.assertRaises(EngineError):
            engine.close_midi_input("no-such-client:out")

        # Recording: arm, monitor, status, disarm; a disarm of no arm raises.
        take = self.path("take.wav")
        engine.arm_track_recording(2, 0, take)
        engine.set_track_input_monitoring(2, True)
        self.assertEqual(
            [(r["trackId"], r["path"], r["state"]) for r in engine.recording_status()], [(2, take, "armed")]
        )
        engine.disarm_track_recording(2)
        self.assertEqual(engine.recording_status(), [])
        with self.assertRaises(EngineError) as caught:
            engine.disarm_track_recording(2)
        self.assertEqual((caught.exception.function, caught.exception.message), ("ArmTrackRecording", "Track 2 is not armed."))
        with self.assertRaises(EngineError):
            engine.set_track_input_monitoring(2, True)

        # An iterator over the poll.
        path = self.path("events.wav")
        engine.start_offline_render(path, 0, 4800, 48000.0, 16)
        for event in engine.events(timeout=5):
            if event["type"] == "renderFinished":
                self.assertEqual((event["state"], event["path"]), ("done", path))
                break
        else:
            self.fail("no renderFinished event")


class Playing(TempDirTest):
    def test_context_manager_plays_a_note_and_shuts_down(self):
        wav = write_sine_wav(self.path("c4.wav"))
        with Engine(LIBRARY, driver="virtual", sample_rate=48000, buffer_size=256) as engine:
            status = engine.status()
            self.assertEqual(status["driver"], "Virtual")
            self.assertEqual(status["outputDevice"], "Virtual Output")
            self.assertEqual((engine.sample_rate, engine.buffer_size), (48000.0, 256))
            self.assertIn("Virtual", engine.driver_types())
            self.assertIn({"deviceName": "Virtual Output", "driverType": "Virtual", "isDefault": False},
                          engine.devices())

            engine.load_instrument(1, wav, root_key=60)
            engine.note_on(1, 60, 0.9)
            self.assertTrue(wait_for(lambda: meters_peak(engine) > 0.3), engine.meters())
            engine.note_off(1, 60)
            self.assertTrue(wait_for(lambda: meters_peak(engine) == 0.0), engine.meters())
            for note, channel in ((300, 0), (60, 16)):
                with self.assertRaises(EngineError) as caught:
                    engine.note_on(1, note, 0.9, channel=channel)
                self.assertEqual(caught.exception.message, "Invalid MIDI message.")

            # Booleans cross as exactly one byte: 256 must still mean true.
            engine.set_mixer_channel(7, gain=0.5, pan=-0.25, mute=256, solo=[])
            self.assertTrue(wait_for(lambda: engine.meters()["channels"] != []))
            self.assertEqual(engine.meters()["channels"],
                             [{"id": 7, "gain": 0.5, "pan": -0.25, "mute": True, "solo": False, "left": 0, "right": 0}])

            # Timeline notes in samples under the transport.
            engine.bpm = 90
            self.assertEqual(engine.bpm, 90.0)
            engine.position = 0
            engine.schedule_note(1, 67, 0.8, start=4800, length=9600)
            engine.play()
            self.assertTrue(engine.playing)
            self.assertTrue(wait_for(lambda: engine.position > 4800 and meters_peak(engine) > 0.2))
            engine.stop_transport()
            self.assertFalse(engine.playing)
            self.assertEqual(engine.status()["bpm"], 90)

            # A driver type that does not open raises, and the open one stays
            # (this call reports failure only as a false result).
            with self.assertRaises(EngineError) as caught:
                engine.set_driver_type("NoSuchDriver")
            self.assertEqual(caught.exception.function, "SetDriverType")
            self.assertEqual(engine.driver_type, "Virtual")

            # The editor pump works only on the thread that opened the engine.
            self.assertTrue(engine.dispatch_editor_messages(0))
            other = []
            thread = threading.Thread(target=lambda: other.append(engine.dispatch_editor_messages(0)))
            thread.start()
            thread.join()
            self.assertEqual(other, [False])
        # After the block the engine is shut down: audio cannot start again
        # without opening it.
        with self.assertRaises(EngineError):
            engine.start()

    def test_each_with_block_starts_from_the_state_at_load(self):
        wav = write_sine_wav(self.path("c4.wav"))
        code = f"""
import json, time, orvanel
engine = orvanel.Engine()
def state():
    return [engine.status(), engine.meters(), engine.playing, engine.bpm, engine.position]
at_load = state()
with orvanel.Engine(driver="virtual") as first:
    first.load_instrument(1, {wav!r})
    first.load_instrument(2, {wav!r})
    first.set_track_solo(1)
    first.set_track_volume(2, 0.5)
    first.set_master_gain(0.5)
    first.set_master_limiter(True)
    first.set_mixer_channel(4, gain=0.5, pan=0.5, mute=True, solo=True)
    first.bpm = 70
    first.schedule_note(1, 60, 0.8, start=48000 * 60, length=4800)
    first.play()
after_first = state()
with orvanel.Engine(driver="virtual") as second:
    in_second = [second.playing, second.bpm, second.meters()["channels"]]
    # Track 2 sounds at full volume: the solo of track 1 went with it.
    second.load_instrument(2, {wav!r})
    second.note_on(2, 60, 1.0)
    end = time.monotonic() + 30
    while time.monotonic() < end and max(second.meters()["master"].values()) < 0.4:
        time.sleep(0.02)
    in_second.append(max(second.meters()["master"].values()))
print(json.dumps([at_load, after_first, in_second]))
"""
        result = in_fresh_process(code)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        at_load, after_first, in_second = json.loads(result.stdout)
        self.assertEqual(after_first, at_load)
        self.assertEqual(in_second[:3], [False, 120.0, []])
        self.assertGreater(in_second[3], 0.4)

    def test_requested_driver_or_device_that_does_not_open_raises(self):
        for settings in ({"driver": "NoSuchDriver"}, {"driver": "Virtual", "output_device": "No Such Output"}):
            with self.subTest(settings=settings):
                with self.assertRaises(EngineError):
                    with Engine(LIBRARY, **settings):
                        self.fail("the engine opened")

    def test_the_quick_starts_way_plays_a_soundfont_in_tune(self):
        # The preset loader plays the piano: note 69 at 440 Hz. One sample of
        # the bank pitched from a root key (load_instrument) puts the
        # strongest partial of FluidR3_GM's note 69 near 820 Hz.
        bank = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
        if not os.path.exists(bank):
            self.skipTest(f"{bank} is not installed (package fluid-soundfont-gm)")
        rate = 48000
        out = self.path("a4.wav")
        with Engine(LIBRARY, driver="virtual") as engine:
            engine.load_instrument_preset(1, bank, bank=0, program=0)
            engine.schedule_note(1, 69, 0.8, start=0, length=rate)
            engine.render_to_file(out, 0, rate, float(rate), 16)
        with wave.open(out, "rb") as f:
            frames = f.readframes(f.getnframes())
        left = [int.from_bytes(frames[i:i + 2], "little", signed=True) for i in range(0, len(frames), 4)]
        window = left[rate // 10:rate // 10 + rate // 4]

        def power(frequency):  # Goertzel
            k = 2.0 * math.cos(2.0 * math.pi * frequency / rate)
            s1 = s2 = 0.0
            for x in window:
                s1, s2 = x + k * s1 - s2, s1
            return s1 * s1 + s2 * s2 - k * s1 * s2

        self.assertGreater(power(440.0), 4.0 * power(820.0))
        self.assertGreater(power(440.0), 4.0 * power(466.16))  # not a semitone off

    def test_python_timeline_example_runs(self):
        instrument = SOUNDFONT if os.path.exists(SOUNDFONT) else write_sine_wav(self.path("c4.wav"))
        script = os.path.join(SOURCE_DIR, "examples", "python", "timeline.py")
        result = run([sys.executable, script, instrument, "Virtual"], env=dict(os.environ, ORVANEL_LIBRARY=LIBRARY))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # At General MIDI's channel volume (100) and the SoundFont's centre pan (-3 dB).
        self.assertRegex(result.stdout, r"loudest peak 0\.(0[5-9]|[1-9])")


if __name__ == "__main__":
    unittest.main()
