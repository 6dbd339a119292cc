"""examples/csharp builds with Debian's Mono C# compiler (mono-mcs) and, run
by Mono (mono-runtime) against the built library, bounces its arpeggio on a
SoundFont preset into a WAV file with the render status "done"."""

import json
import os
import re
import shutil
import struct
import unittest

from test_version import project_version
from toolenv import LIBRARY, SOUNDFONT, SOURCE_DIR, TempDirTest, run

EXAMPLE = os.path.join(SOURCE_DIR, "examples", "csharp", "Bounce.cs")


def tool(name):
    found = shutil.which(name)
    if not found:
        raise AssertionError(f"{name} is not installed (Debian packages mono-mcs, mono-runtime; see .ci/packages.txt)")
    return found


def peak_of_24_bit_wav(path):
    with open(path, "rb") as f:
        data = f.read()
    at = data.index(b"data") + 8
    samples = data[at:]
    peak = 0
    for i in range(0, len(samples) - 2, 3 * 16):  # every 16th sample is enough for a peak
        value = struct.unpack("<i", samples[i:i + 3] + (b"\xff" if samples[i + 2] & 0x80 else b"\0"))[0]
        peak = max(peak, abs(value))
    return peak / 2**23


class CSharpExample(TempDirTest):
    def test_engine_texts_are_declared_as_pointers_not_strings(self):
        with open(EXAMPLE, encoding="utf-8") as f:
            source = f.read()
        self.assertNotRegex(source, r"static extern string\b")
        for name in re.findall(r"static extern (\w+) (Get\w+)\(", source):
            self.assertEqual(name[0], "IntPtr", name[1])
        # Every OrvanelBool result is marshalled as the one byte it is.
        booleans = re.findall(r"static extern bool", source)
        marshalled = re.findall(r"\[return: MarshalAs\(UnmanagedType\.U1\)\]\s*public static extern bool", source)
        self.assertEqual(len(marshalled), len(booleans))
        self.assertGreaterEqual(len(booleans), 2)

    def test_bounces_a_soundfont_preset_offline(self):
        exe = self.path("Bounce.exe")
        result = run([tool("mcs"), "-warnaserror", f"-out:{exe}", EXAMPLE])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        wav = self.path("bounce.wav")
        env = dict(os.environ, LD_LIBRARY_PATH=os.path.dirname(os.path.realpath(LIBRARY)))
        result = run([tool("mono"), exe, wav, SOUNDFONT], env=env, cwd=self.tmp, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        lines = dict(line.split(" ", 1) for line in result.stdout.splitlines())
        self.assertEqual(lines["engine"], project_version())
        render = json.loads(lines["render"])
        self.assertEqual((render["state"], render["error"], render["path"]), ("done", "", wav))
        self.assertIn('"renderThreads"', lines["status"])
        json.loads(lines["status"])
        # Four notes a quarter second apart, each half a second long, then the release.
        self.assertGreater(render["totalSamples"], 48000 * 5 // 4)
        self.assertEqual(os.path.getsize(wav), 44 + render["totalSamples"] * 2 * 3)
        self.assertGreater(peak_of_24_bit_wav(wav), 0.05)


if __name__ == "__main__":
    unittest.main()
