"""One version number, project(VERSION) in CMakeLists.txt: the library's
GetEngineVersion, its file name and soname, the pkg-config file, the CMake
package, the demo's --version, the Python package and the Node package all
say the same. To release another version change CMakeLists.txt,
bindings/python/pyproject.toml, orvanel.__version__ and bindings/node's
package.json and package-lock.json; this test names any that disagree."""

import ctypes
import json
import os
import re
import unittest

import orvanel
from toolenv import BINARY_DIR, DEMO, LIBRARY, SOURCE_DIR, run


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as f:
        match = re.search(r"^project\(\w+ VERSION (\d+\.\d+\.\d+)\b", f.read(), flags=re.M)
    assert match, "CMakeLists.txt has no project(... VERSION X.Y.Z)"
    return match.group(1)


def read(*parts):
    with open(os.path.join(*parts), encoding="utf-8") as f:
        return f.read()


class OneVersion(unittest.TestCase):
    def setUp(self):
        self.version = project_version()

    def test_the_library_reports_it_and_is_named_by_it(self):
        lib = ctypes.CDLL(LIBRARY)
        lib.GetEngineVersion.restype = ctypes.c_char_p
        lib.GetLastAudioEngineError.restype = ctypes.c_char_p
        self.assertEqual(lib.GetEngineVersion().decode(), self.version)
        self.assertEqual(lib.GetLastAudioEngineError(), b"", "GetEngineVersion never sets the last error")
        self.assertEqual(orvanel.Engine(LIBRARY).version, self.version)
        real = os.path.basename(os.path.realpath(LIBRARY))
        self.assertEqual(real, f"libOrvanelAudioEngine.so.{self.version}")
        section = run(["objdump", "-p", os.path.realpath(LIBRARY)]).stdout
        self.assertRegex(section, rf"SONAME\s+libOrvanelAudioEngine\.so\.{self.version.split('.')[0]}\n")

    def test_the_installed_descriptions_carry_it(self):
        self.assertRegex(read(BINARY_DIR, "install", "orvanel-audio-engine.pc"), rf"\nVersion: {re.escape(self.version)}\n")
        self.assertIn(f'set(PACKAGE_VERSION "{self.version}")',
                      read(BINARY_DIR, "install", "OrvanelAudioEngineConfigVersion.cmake"))

    def test_the_demo_prints_it(self):
        result = run([DEMO, "--version"])
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, f"orvanel-demo {self.version}\n", ""))
        self.assertIn("--version", run([DEMO, "--help"]).stdout)

    def test_the_bindings_carry_it(self):
        self.assertEqual(orvanel.__version__, self.version)
        pyproject = read(SOURCE_DIR, "bindings", "python", "pyproject.toml")
        self.assertRegex(pyproject, rf'\nversion = "{re.escape(self.version)}"\n')
        node = os.path.join(SOURCE_DIR, "bindings", "node")
        self.assertEqual(json.loads(read(node, "package.json"))["version"], self.version)
        lock = json.loads(read(node, "package-lock.json"))
        self.assertEqual((lock["version"], lock["packages"][""]["version"]), (self.version, self.version))


if __name__ == "__main__":
    unittest.main()
