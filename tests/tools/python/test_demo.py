"""orvanel-demo as a user runs it: the schedule it computes from a MIDI
file's tempo map, damaged files, wrong devices, and playback with moving
meters on the engine's Virtual device."""

import os
import pty
import re
import select
import signal
import subprocess
import time
import unittest

from smf import end_of_track, event, smf, tempo, track
from toolenv import DEMO, SOUNDFONT, TEST_GAIN, TEST_SYNTH, TempDirTest, run, write_sine_wav

STATUS = re.compile(
    r"(\d+):(\d\d\.\d) / \d+:\d\d\.\d +([\d.]+) BPM +L \S+ +(\S+) dB +R \S+ +(\S+) dB"
)

# Division 96; 120 BPM from tick 0, 240 BPM from tick 192, 60 BPM from 384.
# Seconds of each tick, worked out by hand from that map:
#   tick   48 -> 0.25 s     96 -> 0.5 s    192 -> 1.0 s
#   tick  288 -> 1.25 s    384 -> 1.5 s    480 -> 2.5 s
TEMPO_FILE_NOTES = [
    # (channel, key, velocity, start seconds, end seconds), in schedule order
    (0, 60, 100, 0.0, 0.5),
    (1, 48, 90, 0.0, 1.5),
    (9, 36, 100, 0.0, 0.25),
    (0, 64, 80, 0.5, 1.25),
    (0, 67, 127, 1.25, 2.5),
]


def tempo_file():
    """Format 1: a tempo track and two note tracks, with running status,
    note-on velocity 0 as note-off, a sysex event and a drum note."""
    tempo_track = track(tempo(0, 500000), tempo(192, 250000), tempo(192, 1000000), end_of_track(0))
    melody = track(
        event(0, 0x90, 60, 100),
        event(96, 60, 0),
        event(0, 64, 80),
        event(0, 0xF0, 0x03, 0x7E, 0x00, 0xF7),
        event(192, 0x80, 64, 64),
        event(0, 0x90, 67, 127),
        event(192, 67, 0),
        end_of_track(0),
    )
    bass_and_drum = track(
        event(0, 0x91, 48, 90),
        event(0, 0x99, 36, 100),
        event(48, 0x89, 36, 0),
        event(336, 0x81, 48, 0),
        end_of_track(96),
    )
    return smf(1, 96, tempo_track, melody, bass_and_drum)


def schedule_lines(output):
    notes = []
    for line in output.splitlines():
        if line.startswith("note "):
            fields = dict(item.split("=", 1) for item in line.split()[1:])
            notes.append(
                (int(fields["channel"]), int(fields["key"]), int(fields["velocity"]),
                 int(fields["start"]), int(fields["length"]))
            )
    return notes


def peak_values(output):
    """(seconds, left dB, right dB) of every status line; -inf as None."""
    values = []
    for match in STATUS.finditer(output):
        minutes, seconds, _bpm, left, right = match.groups()
        as_db = lambda text: None if text == "-inf" else float(text)
        values.append((int(minutes) * 60 + float(seconds), as_db(left), as_db(right)))
    return values


class DemoCommandLine(TempDirTest):
    def test_help_explains_every_option(self):
        result = run([DEMO, "--help"])
        self.assertEqual(result.returncode, 0, result.stderr)
        for option in ["--midi", "--instrument", "--driver", "--device", "--sample-rate", "--buffer-size",
                       "--editor", "--print-schedule", "--list-devices", "--seconds", "Virtual"]:
            self.assertIn(option, result.stdout)

    def test_wrong_command_lines_exit_with_status_2(self):
        for arguments in (["--no-such-option"], ["--root-key", "200"], ["--sample-rate", "fast"],
                          ["--buffer-size", "8"], ["--editor"], ["a.mid", "b.mid"], ["-m", "a.mid", "b.mid"],
                          ["--midi"], ["--preset", "0:0"], ["--preset", "0:0", "-i", "piano.sfz"],
                          ["-i", SOUNDFONT, "--preset", "0"], ["-i", SOUNDFONT, "--preset", "0:128"],
                          ["-i", SOUNDFONT, "--preset", "16384:0"], ["-i", SOUNDFONT, "--preset", "a:b"],
                          ["-i", SOUNDFONT, "--preset", "-1:0"], ["--editor", "-i", "song.sf2"]):
            with self.subTest(arguments=arguments):
                result = run([DEMO] + arguments)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn("orvanel-demo:", result.stderr)

    def test_a_midi_file_may_be_given_without_an_option(self):
        path = self.path("tempo.mid")
        with open(path, "wb") as f:
            f.write(tempo_file())
        with_option = run([DEMO, "-p", "-m", path])
        positional = run([DEMO, path, "-p"])
        self.assertEqual(positional.returncode, 0, positional.stdout + positional.stderr)
        self.assertEqual(positional.stdout, with_option.stdout)
        self.assertIn("tempo tick=192 bpm=240", positional.stdout)
        missing = run([DEMO, self.path("missing.mid"), "-p"])
        self.assertEqual(missing.returncode, 1, missing.stdout + missing.stderr)
        self.assertIn("missing.mid", missing.stderr)

    def test_list_devices_names_the_virtual_device(self):
        result = run([DEMO, "--list-devices"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Virtual", result.stdout)
        self.assertIn("Virtual Output", result.stdout)


class DemoSchedule(TempDirTest):
    def test_schedule_follows_the_tempo_map(self):
        path = self.path("tempo.mid")
        with open(path, "wb") as f:
            f.write(tempo_file())
        for rate in (48000, 44100):
            with self.subTest(rate=rate):
                result = run([DEMO, "--print-schedule", "--drums", "--sample-rate", str(rate), "--midi", path])
                self.assertEqual(result.returncode, 0, result.stderr)
                expected = [(c, k, v, round(s * rate), round((e - s) * rate)) for c, k, v, s, e in TEMPO_FILE_NOTES]
                self.assertEqual(schedule_lines(result.stdout), expected)
                self.assertIn(f"tempo tick=192 bpm=240 sample={rate}", result.stdout)
                self.assertIn(f"tempo tick=384 bpm=60 sample={round(1.5 * rate)}", result.stdout)
                self.assertIn(f"end tick=480 sample={round(2.5 * rate)}", result.stdout)
        # At 48 kHz the numbers are whole: 250, 125 and 500 samples per tick.
        result = run([DEMO, "-p", "-r", "48000", "-m", path])
        self.assertEqual(
            schedule_lines(result.stdout),
            [(0, 60, 100, 0, 24000), (1, 48, 90, 0, 72000), (0, 64, 80, 24000, 36000), (0, 67, 127, 60000, 60000)],
            "percussion is left out without --drums",
        )

    def test_schedule_lists_controllers_program_changes_and_bends(self):
        music = track(
            event(0, 0xC1, 33),
            event(0, 0xB1, 7, 90),
            event(0, 10, 20),  # running status: pan
            event(0, 0x91, 40, 100),
            event(48, 0xE1, 0, 96),
            event(0, 0xD1, 70),
            event(0, 0xB9, 7, 50),  # percussion: left out without --drums
            event(48, 0x81, 40, 0),
            end_of_track(0),
        )
        path = self.path("controls.mid")
        with open(path, "wb") as f:
            f.write(smf(0, 96, music))
        result = run([DEMO, "-p", "-r", "48000", "-m", path])
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = [line for line in result.stdout.splitlines() if not line.startswith(("#", "note ", "tempo ", "end "))]
        self.assertEqual(
            lines,
            [
                "program track=0 channel=1 program=33 tick=0 sample=0",
                "controller track=0 channel=1 number=7 value=90 tick=0 sample=0",
                "controller track=0 channel=1 number=10 value=20 tick=0 sample=0",
                "pitch-bend track=0 channel=1 value=4096 tick=48 sample=12000",
                "channel-pressure track=0 channel=1 value=70 tick=48 sample=12000",
            ],
        )
        result = run([DEMO, "-p", "--drums", "-r", "48000", "-m", path])
        self.assertIn("controller track=0 channel=9 number=7 value=50 tick=48 sample=12000", result.stdout)

    def test_track_chunks_beyond_those_the_header_declares_do_not_play(self):
        notes = track(event(0, 0x90, 60, 100), event(96, 0x80, 60, 0), end_of_track(0))
        extra = track(event(0, 0x90, 60, 100), event(96, 0x80, 60, 0), end_of_track(0))
        data = smf(0, 96, notes) + extra  # the header declares one track
        path = self.path("extra.mid")
        with open(path, "wb") as f:
            f.write(data)
        result = run([DEMO, "-p", "-r", "48000", "-m", path])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(schedule_lines(result.stdout), [(0, 60, 100, 0, 24000)])
        self.assertIn("# format 0, 1 tracks", result.stdout)

    def test_builtin_piece_schedule_lasts_ten_to_twenty_seconds(self):
        result = run([DEMO, "--print-schedule", "--sample-rate", "48000"])
        self.assertEqual(result.returncode, 0, result.stderr)
        ends = [int(f.split("start=")[1].split()[0]) + int(f.split("length=")[1]) for f in result.stdout.splitlines()
                if f.startswith("note ")]
        self.assertGreater(len(ends), 50)
        self.assertTrue(10 * 48000 <= max(ends) <= 20 * 48000, max(ends))

    def test_damaged_midi_files_give_an_error_not_a_crash(self):
        good = tempo_file()
        cases = {
            "empty": b"",
            "text": b"hello, this is not music\n",
            "truncated": good[: len(good) // 2],
            "huge track length": good[:14] + b"MTrk\xff\xff\xff\xff" + good[22:],
            "five-byte delta": good[:14] + b"MTrk\x00\x00\x00\x08\x81\x81\x81\x81\x01\x90\x3c\x40",
            "format 2": good[:8] + b"\x00\x02" + good[10:],
            "data without status": good[:14] + b"MTrk\x00\x00\x00\x03\x00\x3c\x40",
        }
        for name, data in cases.items():
            with self.subTest(name=name):
                path = self.path(name.replace(" ", "_") + ".mid")
                with open(path, "wb") as f:
                    f.write(data)
                result = run([DEMO, "--print-schedule", "--midi", path])
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertRegex(result.stderr, r"cannot play .*: \S.*\.\n")
        result = run([DEMO, "--print-schedule", "--midi", self.tmp])  # a folder
        self.assertEqual(result.returncode, 1, result.stderr)
        result = run([DEMO, "--print-schedule", "--midi", self.path("missing.mid")])
        self.assertEqual(result.returncode, 1)
        self.assertIn("No such file", result.stderr)


class DemoPlayback(TempDirTest):
    def assert_meters_moved(self, output):
        values = peak_values(output)
        self.assertGreaterEqual(len(values), 2, output)
        positions = [v[0] for v in values]
        self.assertEqual(positions, sorted(positions), output)
        self.assertGreater(positions[-1], positions[0], output)
        heard = [v for v in values if v[1] is not None and v[1] > -60 and v[2] is not None and v[2] > -60]
        self.assertTrue(heard, output)

    def test_builtin_piece_plays_with_moving_meters(self):
        result = run([DEMO, "--driver", "Virtual", "--seconds", "2.5"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn('driver Virtual, device "Virtual Output"', result.stdout)
        self.assertIn("built-in piece", result.stdout)
        self.assert_meters_moved(result.stdout)
        self.assertRegex(result.stdout, r"finished after 0:02\.\d; loudest peaks L +-?\d")

    def test_terminal_shows_one_line_rewritten_in_place(self):
        master, slave = pty.openpty()
        process = subprocess.Popen([DEMO, "-d", "Virtual", "-t", "1.5"], stdout=slave, stderr=subprocess.PIPE)
        os.close(slave)
        output = b""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the program closed the terminal
                    break
                if not chunk:
                    break
                output += chunk
            elif process.poll() is not None:
                break
        os.close(master)
        self.assertEqual(process.wait(timeout=30), 0, process.stderr.read())
        process.stderr.close()
        text = output.decode("utf-8", "replace")
        self.assertGreater(text.count("\r"), 10, text)
        self.assert_meters_moved(text)

    def test_ctrl_c_stops_cleanly_with_status_130(self):
        process = subprocess.Popen([DEMO, "-d", "Virtual"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(1.5)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 130, out + err)
        self.assertRegex(out, r"stopped after 0:0[1-9]\.\d; loudest peaks")

    def test_midi_file_plays_on_the_general_midi_soundfont(self):
        if not os.path.exists(SOUNDFONT):
            self.skipTest(f"{SOUNDFONT} is not installed (package timgm6mb-soundfont)")
        path = self.path("tempo.mid")
        with open(path, "wb") as f:
            f.write(tempo_file())
        result = run([DEMO, "-d", "Virtual", "-r", "48000", "-m", path, "-i", SOUNDFONT])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # A SoundFont plays channel 10 on its drum kit: no note is left out.
        self.assertIn("music: " + path + ", 5 notes\n", result.stdout)
        self.assert_meters_moved(result.stdout)
        # The file lasts 2.5 s; the demo stops after letting it ring 1.5 s.
        self.assertRegex(result.stdout, r"finished after 0:0(3\.[89]|4\.\d)")
        # The tempo shown follows the map: 60 BPM in the last part.
        self.assertIn("60.0 BPM", result.stdout)

    def test_wav_instrument_plays_at_its_root_key(self):
        wav = write_sine_wav(self.path("sine.wav"))
        result = run([DEMO, "-d", "Virtual", "-i", wav, "-k", "60", "-t", "1.5"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(f"instrument: {wav}", result.stdout)
        self.assert_meters_moved(result.stdout)

    def test_bad_instrument_or_device_exits_with_the_engine_message(self):
        broken = self.path("broken.sf2")
        with open(broken, "wb") as f:
            f.write(b"RIFF\x04\x00\x00\x00sfbk")
        cases = [
            (["-i", broken], r'cannot load instrument ".*broken\.sf2": \S.*'),
            (["-i", self.path("missing.wav")], r"No such file or directory"),
            (["-o", "No Such Output"], r'output device "No Such Output" could not be opened'),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                result = run([DEMO, "-d", "Virtual", "-t", "1"] + arguments)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertRegex(result.stderr, message)
        result = run([DEMO, "-d", "NoSuchDriver", "-t", "1"])
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn('driver type "NoSuchDriver" could not be opened', result.stderr)

    def test_an_effect_goes_on_the_instruments_tracks(self):
        if not os.path.isdir(TEST_GAIN):
            self.skipTest("the test effect plug-in is not built")
        result = run([DEMO, "-d", "Virtual", "--effect", TEST_GAIN, "-t", "1.5"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("effect: " + TEST_GAIN, result.stdout)
        self.assert_meters_moved(result.stdout)
        result = run([DEMO, "-d", "Virtual", "--effect", "/no/such/effect.vst3", "-t", "1"])
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn('cannot load VST3 effect "/no/such/effect.vst3"', result.stderr)

    def test_lv2_plugins_are_named_by_their_uri(self):
        limiter = "http://gareus.org/oss/lv2/dpl#stereo"
        if not os.path.isdir("/usr/lib/lv2/dpl.lv2"):
            self.skipTest("x42-plugins is not installed")
        result = run([DEMO, "-d", "Virtual", "-x", limiter, "-t", "1.5"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("effect: " + limiter, result.stdout)
        self.assert_meters_moved(result.stdout)
        # As the instrument the limiter gets no input: it loads and is silent.
        # (Debian's LV2 drum sampler would sound, but its worker thread races
        # JUCE's LV2 host when the instance goes.)
        result = run([DEMO, "-d", "Virtual", "-i", limiter, "-t", "1"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("instrument: " + limiter, result.stdout)
        self.assertRegex(result.stdout, r"loudest peaks L +-inf dB")
        for arguments, message in ((["-i", "urn:orvanel:nobody"], 'cannot load LV2 plug-in "urn:orvanel:nobody"'),
                                   (["-x", "urn:orvanel:nobody"], 'cannot load LV2 effect "urn:orvanel:nobody"')):
            with self.subTest(arguments=arguments):
                result = run([DEMO, "-d", "Virtual", "-t", "1"] + arguments)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(message, result.stderr)

    def test_quiet_leaves_out_the_status_lines(self):
        result = run([DEMO, "-d", "Virtual", "-t", "1.5", "-q"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(peak_values(result.stdout), [], result.stdout)
        self.assertRegex(result.stdout, r"finished after 0:01\.\d; loudest peaks L +-\d")

    def test_vst3_instrument_plays_and_its_editor_opens(self):
        if not os.path.isdir(TEST_SYNTH):
            self.skipTest("the test instrument plug-in is not built")
        result = run([DEMO, "-d", "Virtual", "-i", TEST_SYNTH, "-t", "1.5"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_meters_moved(result.stdout)
        display = os.environ.get("ORVANEL_TEST_DISPLAY")
        if not display:
            self.skipTest("no X display for the editor (tools/test-services.sh starts one)")
        env = dict(os.environ, DISPLAY=display)
        result = run([DEMO, "-d", "Virtual", "-i", TEST_SYNTH, "--editor", "-t", "1.5"], env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assert_meters_moved(result.stdout)


if __name__ == "__main__":
    unittest.main()
