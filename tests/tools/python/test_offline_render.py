"""Offline renders through the Python package, in a process of their own
that never opens a device: the file is read back with the standard library."""

import os
import struct
import unittest
import wave

from orvanel import Engine, EngineError
from toolenv import LIBRARY, TempDirTest, write_sine_wav


class OfflineRender(TempDirTest):
    def test_renders_a_scheduled_note_without_a_device_and_refusals_raise(self):
        wav = write_sine_wav(self.path("c4.wav"), rate=44100)
        engine = Engine(LIBRARY)  # not opened: no device
        self.assertEqual(engine.offline_render_status()["state"], "idle")
        engine.load_instrument(1, wav, root_key=60)
        engine.schedule_note(1, 60, 1.0, start=4800, length=4800)

        out = self.path("mix.wav")
        # Without a device the timeline runs at 44.1 kHz, and so does the
        # render by default.
        status = engine.render_to_file(out, length=44100, bits=16, timeout=60)
        self.assertEqual(status, {"state": "done", "renderedSamples": 44100, "totalSamples": 44100,
                                  "path": out, "error": "", "streamErrors": 0, "streamErrorPath": ""})
        with wave.open(out, "rb") as w:
            self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()),
                             (2, 2, 44100, 44100))
            frames = w.readframes(44100)
        left = struct.unpack("<%dh" % (2 * 44100), frames)[0::2]
        # The sine starts at 0: its second sample is the first that sounds.
        first = next(i for i, value in enumerate(left) if value != 0)
        self.assertEqual(first, 4801)

        with self.assertRaises(EngineError) as caught:
            engine.start_offline_render(out, bits=8)
        self.assertEqual(caught.exception.message, "Bits per sample must be 16, 24 or 32.")

        engine.start_offline_render(self.path("never.wav"), length=48000 * 3600)
        engine.cancel_offline_render()
        self.assertEqual(engine.offline_render_status()["state"], "cancelled")
        self.assertFalse(os.path.exists(self.path("never.wav")))

        with self.assertRaises(EngineError):
            engine.render_to_file(self.path("missing", "x.wav"), length=100)


if __name__ == "__main__":
    unittest.main()
