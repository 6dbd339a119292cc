"""orvanel-demo --render: the music goes into a WAV file instead of a device,
with a progress line; Ctrl-C cancels and leaves no file."""

import io
import os
import pty
import struct
import re
import signal
import subprocess
import time
import unittest
import wave

from toolenv import DEMO, SOUNDFONT, TEST_SYNTH, TempDirTest, run


class DemoRender(TempDirTest):
    def test_builtin_piece_renders_at_every_depth_and_rate(self):
        for bits, rate in ((16, 48000), (24, 44100), (32, 96000)):
            with self.subTest(bits=bits, rate=rate):
                out = self.path(f"piece{bits}.wav")
                result = run([DEMO, "--render", out, "--bits", str(bits), "-r", str(rate)])
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertRegex(result.stdout, r"\d+x real time")
                self.assertIn(f"at {rate} Hz, {bits}-bit", result.stdout)
                with wave.open(out, "rb") if bits != 32 else open(out, "rb") as f:
                    if bits == 32:
                        header = f.read(44)
                        self.assertEqual(header[:4], b"RIFF")
                        self.assertEqual(int.from_bytes(header[20:22], "little"), 3)  # IEEE float
                        continue
                    self.assertEqual((f.getnchannels(), f.getsampwidth(), f.getframerate()), (2, bits // 8, rate))
                    # The piece lasts about 17 s; the render ends once it has faded out.
                    self.assertTrue(16.5 < f.getnframes() / rate < 18.5, f.getnframes())
                    self.assertNotEqual(f.readframes(f.getnframes()).count(b"\0"), 0)

    def test_wrong_render_options_exit_with_status_2(self):
        for arguments in (["--render"], ["--render", "x.wav", "--bits", "20"], ["--bits", "8"],
                          ["--render", "x.wav", "--editor", "-i", "a.vst3"]):
            with self.subTest(arguments=arguments):
                result = run([DEMO] + arguments)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn("orvanel-demo:", result.stderr)

    def test_an_unwritable_folder_fails_with_the_reason(self):
        result = run([DEMO, "--render", self.path("missing", "out.wav")])
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("No such file or directory", result.stderr)

    def test_ctrl_c_cancels_and_leaves_no_file(self):
        out = self.path("long.wav")
        process = subprocess.Popen([DEMO, "--render", out, "-t", "1000000"], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        time.sleep(1.5)
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 130, stdout + stderr)
        self.assertIn("cancelled: no file was written", stdout)
        self.assertRegex(stdout, r"\[#*-+\] +\d+%")
        self.assertEqual(os.listdir(self.tmp), [])

    def test_midi_file_renders_on_the_general_midi_soundfont(self):
        if not os.path.exists(SOUNDFONT):
            self.skipTest(f"{SOUNDFONT} is not installed (package timgm6mb-soundfont)")
        from smf import end_of_track, event, smf, tempo, track

        path = self.path("two.mid")
        with open(path, "wb") as f:
            f.write(smf(0, 96, track(tempo(0, 500000), event(0, 0x90, 60, 100), event(96, 60, 0),
                                     end_of_track(0))))
        out = self.path("two.wav")
        result = run([DEMO, "--render", out, "-m", path, "-i", SOUNDFONT, "-r", "48000"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with wave.open(out, "rb") as f:
            # A half-second note, its release, then 0.1 s of silence.
            self.assertTrue(0.55 < f.getnframes() / 48000 < 3.0, f.getnframes())

    def test_a_looped_and_seeked_midi_file_replays_its_loop(self):
        if not os.path.exists(SOUNDFONT):
            self.skipTest(f"{SOUNDFONT} is not installed (package timgm6mb-soundfont)")
        from smf import end_of_track, event, smf, tempo, track

        # One short note at 0.5 s, the loop over 0.25..1.25 s, started at 0.25 s:
        # the note sounds at 0.25 s into the file and again a loop later.
        path = self.path("loop.mid")
        with open(path, "wb") as f:
            f.write(smf(0, 96, track(tempo(0, 500000), event(96, 0x90, 60, 127), event(12, 60, 0),
                                     end_of_track(200))))
        out = self.path("loop.wav")
        result = run([DEMO, "--render", out, "-m", path, "-i", SOUNDFONT, "-r", "48000", "--loop", "0.25:1.25",
                      "--seek", "0.25", "-t", "2.5", "--bits", "16"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with wave.open(out, "rb") as f:
            self.assertEqual(f.getnframes(), 120000)
            data = f.readframes(f.getnframes())
        left = struct.unpack("<%dh" % (2 * 120000), data)[0::2]
        def peak(start, end):
            return max(abs(v) for v in left[start:end])

        # Silence before the first note; each pass strikes it again (the
        # piano's release of the pass before is still fading there).
        self.assertEqual(peak(0, 12000), 0)
        self.assertGreater(peak(12000, 12500), 1000)
        for strike in (60000, 108000):
            self.assertGreater(peak(strike, strike + 500), 3 * peak(strike - 1000, strike - 10), strike)
        result = run([DEMO, "--render", out, "--loop", "2:1"])
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("--loop wants START:END", result.stdout + result.stderr)

    def test_a_files_system_exclusive_messages_play(self):
        if not os.path.exists(SOUNDFONT):
            self.skipTest(f"{SOUNDFONT} is not installed (package timgm6mb-soundfont)")
        from smf import end_of_track, event, smf, tempo, track

        # The same note with and without a master volume of 8192 (of 16383)
        # ahead of it: a quarter of the level, the law of CC 7.
        def render(with_sysex):
            music = [tempo(0, 500000)]
            if with_sysex:
                music.append(event(0, 0xF0, 7, 0x7F, 0x7F, 0x04, 0x01, 0x00, 0x40, 0xF7))
            music += [event(48, 0x90, 60, 100), event(96, 60, 0), end_of_track(0)]
            path = self.path(f"sysex-{with_sysex}.mid")
            with open(path, "wb") as f:
                f.write(smf(0, 96, track(*music)))
            result = run([DEMO, "-p", "-m", path, "-r", "48000"])
            self.assertEqual(with_sysex, "sysex track=0 tick=0 sample=0 bytes=7F 7F 04 01 00 40" in result.stdout,
                             result.stdout)
            out = self.path(f"sysex-{with_sysex}.wav")
            result = run([DEMO, "--render", out, "-m", path, "-i", SOUNDFONT, "-r", "48000", "-t", "1",
                          "--bits", "16", "-g", "1", "--no-limiter"])
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            with wave.open(out, "rb") as f:
                data = f.readframes(f.getnframes())
            return max(abs(v) for v in struct.unpack("<%dh" % (len(data) // 2), data)) / 32768

        plain = render(False)
        self.assertGreater(plain, 0.01)
        self.assertAlmostEqual(render(True) / plain, (8192 / 16383) ** 2, delta=0.005)

    def test_vst3_instrument_renders(self):
        if not os.path.isdir(TEST_SYNTH):
            self.skipTest("the test instrument plug-in is not built")
        out = self.path("synth.wav")
        result = run([DEMO, "--render", out, "-i", TEST_SYNTH, "--bits", "16"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with wave.open(out, "rb") as f:
            frames = f.readframes(f.getnframes())
        self.assertGreater(len(frames) - frames.count(b"\0"), 1000)


    def test_render_to_standard_output_writes_only_the_wav_there(self):
        for quiet in ([], ["-q"]):
            with self.subTest(quiet=quiet):
                result = subprocess.run([DEMO, "--render", "-", "-t", "1", "--bits", "16"] + quiet,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
                stderr = result.stderr.decode()
                self.assertEqual(result.returncode, 0, stderr)
                with wave.open(io.BytesIO(result.stdout), "rb") as f:
                    self.assertEqual((f.getnchannels(), f.getsampwidth(), f.getframerate(), f.getnframes()),
                                     (2, 2, 48000, 48000))
                    frames = f.readframes(48000)
                self.assertGreater(len(frames) - frames.count(b"\0"), 1000)
                self.assertIn("rendered standard output: 1.0 s at 48000 Hz, 16-bit", stderr)
                if quiet:
                    self.assertNotRegex(stderr, r"\[#*-*\] +\d+%")
                else:
                    self.assertRegex(stderr, r"\[#+\] 100%")
        self.assertEqual([n for n in os.listdir(os.environ.get("TMPDIR", "/tmp")) if n.startswith("orvanel-demo-")],
                         [], "the render's temporary folder is removed")

    def test_render_to_standard_output_refuses_a_terminal(self):
        leader, follower = pty.openpty()
        try:
            result = subprocess.run([DEMO, "--render", "-", "-t", "1"], stdout=follower, stderr=subprocess.PIPE,
                                    timeout=60)
        finally:
            os.close(follower)
            os.close(leader)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(b"standard output, which is a terminal", result.stderr)

    def test_preset_chooses_the_soundfont_program(self):
        if not os.path.exists(SOUNDFONT):
            self.skipTest(f"{SOUNDFONT} is not installed (package timgm6mb-soundfont)")
        from smf import end_of_track, event, smf, track

        path = self.path("note.mid")
        with open(path, "wb") as f:
            f.write(smf(0, 96, track(event(0, 0x90, 69, 100), event(96, 0x80, 69, 0), end_of_track(0))))
        renders = {}
        for preset in (None, "0:0", "0:40"):
            out = self.path(f"{preset}.wav".replace(":", "-"))
            result = run([DEMO, "--render", out, path, "-i", SOUNDFONT, "-q"] + (["--preset", preset] if preset else []))
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            with wave.open(out, "rb") as f:
                renders[preset] = f.readframes(f.getnframes())
        self.assertEqual(renders[None], renders["0:0"], "0:0 is the default")
        self.assertNotEqual(renders["0:0"], renders["0:40"], "the violin is not the piano")
        result = run([DEMO, "--render", self.path("none.wav"), path, "-i", SOUNDFONT, "--preset", "5:5"])
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("No preset 5:5 in the SoundFont.", result.stderr)


if __name__ == "__main__":
    unittest.main()
