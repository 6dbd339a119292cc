"""Paths and small fixtures shared by the tool tests.

CTest passes the built library, the demo program and the source and build
folders in the environment (see tests/tools/CMakeLists.txt).
"""

import math
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import wave

LIBRARY = os.environ.get("ORVANEL_LIBRARY", "")
DEMO = os.environ.get("ORVANEL_DEMO", "")
SOURCE_DIR = os.environ.get("ORVANEL_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "../../..")))
BINARY_DIR = os.environ.get("ORVANEL_BINARY_DIR", "")
CMAKE = os.environ.get("ORVANEL_CMAKE", "cmake")
C_COMPILER = os.environ.get("ORVANEL_C_COMPILER", "cc")
HEADER = os.path.join(SOURCE_DIR, "include", "OrvanelAudioEngine.h")
SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
TEST_SYNTH = os.path.join(BINARY_DIR, "test-plugins", "VST3", "OrvanelTestSynth.vst3")
TEST_GAIN = os.path.join(BINARY_DIR, "test-plugins", "VST3", "OrvanelTestGain.vst3")


def write_sine_wav(path, seconds=1.0, rate=44100, frequency=261.63, level=0.5):
    """A mono 16-bit WAV file of a sine (middle C by default)."""
    frames = int(seconds * rate)
    data = b"".join(
        struct.pack("<h", int(round(level * 32767 * math.sin(2 * math.pi * frequency * i / rate))))
        for i in range(frames)
    )
    with wave.open(os.fsdecode(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(data)
    return path


class TempDirTest(unittest.TestCase):
    """A test case with a fresh temporary folder in self.tmp."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="orvanel-tools-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)


def run(command, timeout=120, **kwargs):
    """Runs a command, capturing text output."""
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, **kwargs)


def environment_without_python_path():
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    return env


def header_declarations(header=HEADER):
    """The exported functions of the public header, in header order:
    {name: {"result": type, "arguments": [types], "prototype": text,
    "group": banner title}}. Types are written without spaces before "*"."""
    with open(header, encoding="utf-8") as f:
        text = f.read()
    found = {}
    group = ""
    # Group banners are comment lines between two "/* ====" rules.
    pieces = re.split(r"/\* =+ \*/\s*/\*\s*(.*?)\s*\*/\s*/\* =+ \*/", text)
    for index, piece in enumerate(pieces):
        if index % 2 == 1:
            group = piece
            continue
        code = re.sub(r"/\*.*?\*/", " ", piece, flags=re.S)
        for match in re.finditer(r"ORVANEL_API\s+([^;(]*?)\s*\b(\w+)\s*\(([^)]*)\)\s*;", code):
            result, name, arguments = match.groups()
            argument_types = []
            for argument in arguments.split(","):
                argument = " ".join(argument.split())
                if argument in ("", "void"):
                    continue
                kind = re.sub(r"\s*\b\w+$", "", argument).replace(" *", "*")
                argument_types.append(kind)
            result = " ".join(result.split()).replace(" *", "*")
            prototype = " ".join(f"{result} {name}({arguments});".split()).replace("( ", "(")
            found[name] = {"result": result, "arguments": argument_types, "prototype": prototype, "group": group}
    return found
