"""Installation into a temporary prefix: the public pieces land where Linux
conventions put them, and the C examples build against the installed copy
with pkg-config and with CMake and play through it on the Virtual device."""

import os
import re
import shutil
import subprocess
import sys
import unittest

from test_version import project_version
from toolenv import BINARY_DIR, C_COMPILER, CMAKE, SOUNDFONT, SOURCE_DIR, TempDirTest, run, write_sine_wav

EXAMPLES = os.path.join(SOURCE_DIR, "examples", "c")
VERSION = project_version()


def dynamic_section(path):
    """objdump's view of an ELF file's dynamic section (SONAME, RUNPATH)."""
    result = run(["objdump", "-p", path])
    if result.returncode != 0:
        raise AssertionError(result.stderr)
    return result.stdout


class Installation(TempDirTest):
    @classmethod
    def setUpClass(cls):
        if not BINARY_DIR or not os.path.exists(os.path.join(BINARY_DIR, "cmake_install.cmake")):
            raise unittest.SkipTest("no build folder to install from")

    def install(self):
        prefix = self.path("prefix")
        result = run([CMAKE, "--install", BINARY_DIR, "--prefix", prefix], timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return prefix

    def test_installs_the_public_pieces_and_nothing_else(self):
        prefix = self.install()
        files = sorted(
            os.path.relpath(os.path.join(folder, name), prefix)
            for folder, _, names in os.walk(prefix)
            for name in names
        )
        self.assertEqual(
            [f for f in files if not f.startswith("lib/cmake/")],
            [
                "bin/orvanel-demo",
                "include/OrvanelAudioEngine.h",
                "lib/libOrvanelAudioEngine.so",
                "lib/libOrvanelAudioEngine.so.0",
                f"lib/libOrvanelAudioEngine.so.{VERSION}",
                "lib/orvanel-audio-engine/orvanel-plugin-host",
                "lib/orvanel-audio-engine/orvanel-plugin-probe",
                "lib/pkgconfig/orvanel-audio-engine.pc",
            ],
        )
        cmake_files = {os.path.basename(f) for f in files if f.startswith("lib/cmake/OrvanelAudioEngine/")}
        self.assertTrue({"OrvanelAudioEngineConfig.cmake", "OrvanelAudioEngineConfigVersion.cmake",
                         "OrvanelAudioEngineTargets.cmake"} <= cmake_files, cmake_files)

        lib = os.path.join(prefix, "lib")
        self.assertEqual(os.readlink(os.path.join(lib, "libOrvanelAudioEngine.so")), "libOrvanelAudioEngine.so.0")
        self.assertEqual(os.readlink(os.path.join(lib, "libOrvanelAudioEngine.so.0")),
                         f"libOrvanelAudioEngine.so.{VERSION}")
        section = dynamic_section(os.path.join(lib, f"libOrvanelAudioEngine.so.{VERSION}"))
        self.assertRegex(section, r"SONAME\s+libOrvanelAudioEngine\.so\.0\n")
        with open(os.path.join(SOURCE_DIR, "include", "OrvanelAudioEngine.h"), "rb") as a, \
                open(os.path.join(prefix, "include", "OrvanelAudioEngine.h"), "rb") as b:
            self.assertEqual(a.read(), b.read())

        # The installed library finds its probe program: a scan lists the
        # test gain plug-in.
        scan = (
            "import ctypes, sys\n"
            "lib = ctypes.CDLL(sys.argv[1])\n"
            "lib.GetLV2PluginsJson.restype = ctypes.c_char_p\n"
            "lib.SetPluginScanTimeoutMs(1000)\n"
            "assert lib.ScanLV2Plugins(sys.argv[2].encode()) == 1\n"
            "print(lib.GetLV2PluginsJson().decode())\n"
        )
        env = dict(os.environ, XDG_CACHE_HOME=self.path("cache"))
        env.pop("ORVANEL_PLUGIN_PROBE", None)
        result = run([sys.executable, "-c", scan, os.path.join(lib, f"libOrvanelAudioEngine.so.{VERSION}"),
                      os.path.join(BINARY_DIR, "test-plugins", "LV2", "OrvanelGain.lv2")], env=env, timeout=60)
        self.assertIn('"uri":"urn:orvanel:test:gain"', result.stdout, result.stdout + result.stderr)

        # The installed demo finds the installed library next to it.
        demo = os.path.join(prefix, "bin", "orvanel-demo")
        self.assertRegex(dynamic_section(demo), r"RUNPATH\s+\$ORIGIN/../lib\n")
        result = run([demo, "-d", "Virtual", "-t", "0.5", "-q"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_examples_build_with_pkg_config_and_cmake_and_play(self):
        prefix = self.install()
        # Moving the installed tree checks that nothing points back at the
        # build folder or the first prefix.
        moved = self.path("moved")
        shutil.move(prefix, moved)
        wav = write_sine_wav(self.path("c4.wav"))
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(moved, "lib", "pkgconfig"))
        env.pop("LD_LIBRARY_PATH", None)

        result = run(["pkg-config", "--modversion", "orvanel-audio-engine"], env=env)
        self.assertEqual(result.stdout.strip(), VERSION, result.stderr)

        made = self.path("make")
        os.mkdir(made)
        result = run(["make", "-f", os.path.join(EXAMPLES, "Makefile"), f"VPATH={EXAMPLES}", f"CC={C_COMPILER}"],
                     cwd=made, env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("warning", result.stdout + result.stderr)

        built = self.path("cmake")
        result = run([CMAKE, "-S", EXAMPLES, "-B", built, f"-DCMAKE_PREFIX_PATH={moved}",
                      f"-DCMAKE_C_COMPILER={C_COMPILER}"], env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        result = run([CMAKE, "--build", built], env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        installed_library = os.path.realpath(os.path.join(moved, "lib", f"libOrvanelAudioEngine.so.{VERSION}"))
        for folder in (made, built):
            for example, expect in (("play_note", r"loudest master peak 0\.[1-9]"),
                                    ("timeline", r'"playing":true')):
                with self.subTest(folder=os.path.basename(folder), example=example):
                    program = os.path.join(folder, example)
                    # The program loads the installed library, not the build's.
                    trace = run(["ldd", program], env=env)
                    self.assertIn(installed_library, os.path.realpath(
                        re.search(r"libOrvanelAudioEngine\.so\.0 => (\S+)", trace.stdout).group(1)))
                    # A WAV, and the default SoundFont, which the examples load by preset.
                    for instrument in [wav] + ([SOUNDFONT] if os.path.exists(SOUNDFONT) else []):
                        result = run([program, instrument, "Virtual"], env=env, timeout=60)
                        self.assertEqual(result.returncode, 0, instrument + ": " + result.stdout + result.stderr)
                        self.assertRegex(result.stdout, expect)

    def test_an_application_ships_the_probe_beside_the_library(self):
        # As an Electron app or a bundle lays out its native files: the
        # library alone scans nothing; with the probe beside it, or in the
        # installed layout's folder, the scan finds the plug-in.
        prefix = self.install()
        installed = os.path.join(prefix, "lib", f"libOrvanelAudioEngine.so.{VERSION}")
        probe = os.path.join(prefix, "lib", "orvanel-audio-engine", "orvanel-plugin-probe")
        scan = (
            "import ctypes, sys\n"
            "lib = ctypes.CDLL(sys.argv[1])\n"
            "lib.GetLV2PluginsJson.restype = ctypes.c_char_p\n"
            "lib.GetPluginScanFailuresJson.restype = ctypes.c_char_p\n"
            "lib.SetPluginScanTimeoutMs(5000)\n"
            "lib.ScanLV2Plugins(sys.argv[2].encode())\n"
            "print(lib.GetLV2PluginsJson().decode())\n"
            "print(lib.GetPluginScanFailuresJson().decode())\n"
        )
        bundle = os.path.join(BINARY_DIR, "test-plugins", "LV2", "OrvanelGain.lv2")
        env = dict(os.environ, XDG_CACHE_HOME=self.path("cache"))
        env.pop("ORVANEL_PLUGIN_PROBE", None)
        for layout in ("library alone", "probe beside it", "probe in orvanel-audio-engine/"):
            with self.subTest(layout=layout):
                app = self.path("app-" + layout.split()[1].strip("/"))
                os.makedirs(app)
                shutil.copy(installed, os.path.join(app, "libOrvanelAudioEngine.so.0"))
                if layout == "probe beside it":
                    shutil.copy(probe, app)
                elif layout.startswith("probe in"):
                    os.makedirs(os.path.join(app, "orvanel-audio-engine"))
                    shutil.copy(probe, os.path.join(app, "orvanel-audio-engine"))
                result = run([sys.executable, "-c", scan, os.path.join(app, "libOrvanelAudioEngine.so.0"), bundle],
                             env=env, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                if layout == "library alone":
                    self.assertIn('"reason":"failed","detail":"Could not start the probe program '
                                  f'{os.path.join(app, "orvanel-plugin-probe")}: No such file or directory."',
                                  result.stdout)
                else:
                    self.assertIn('"uri":"urn:orvanel:test:gain"', result.stdout)
                    self.assertIn('{"failures":[]}', result.stdout)

    def test_readme_quick_start_builds_with_pkg_config_and_sounds(self):
        if not os.path.exists(SOUNDFONT):
            self.skipTest(f"{SOUNDFONT} is not installed (package timgm6mb-soundfont)")
        prefix = self.install()
        with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
            program = re.search(r"```c\n(.*?)```", f.read(), flags=re.S).group(1)
        source = self.path("note.c")
        with open(source, "w", encoding="utf-8") as f:
            f.write(program)
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig"))
        flags = run(["pkg-config", "--cflags", "--libs", "orvanel-audio-engine"], env=env).stdout.split()
        libdir = run(["pkg-config", "--variable=libdir", "orvanel-audio-engine"], env=env).stdout.strip()
        note = self.path("note")
        result = run([C_COMPILER, "-Wall", "-Wextra", source] + flags + [f"-Wl,-rpath,{libdir}", "-o", note], env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stderr, "")
        result = run([note], env=env, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        master = re.search(r'"master":\{"left":([0-9.e+-]+),"right":[^,]+,"peakLeft":([0-9.e+-]+)', result.stdout)
        # The piano still sounds after a second; its attack is the held peak.
        self.assertGreater(float(master.group(1)), 0.0, result.stdout)
        self.assertGreater(float(master.group(2)), 0.1, result.stdout)

    def test_cpack_builds_a_debian_package(self):
        if shutil.which("dpkg-deb") is None or shutil.which("cpack") is None:
            self.skipTest("dpkg-deb or cpack is missing")
        cpack = os.path.join(os.path.dirname(CMAKE), "cpack")
        if not os.path.exists(cpack):
            cpack = "cpack"
        out = self.path("deb")
        result = run([cpack, "-G", "DEB", "-B", out, "--config", os.path.join(BINARY_DIR, "CPackConfig.cmake")],
                     timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        packages = [f for f in os.listdir(out) if f.endswith(".deb")]
        self.assertEqual(len(packages), 1, os.listdir(out))
        package = os.path.join(out, packages[0])
        fields = run(["dpkg-deb", "-f", package, "Package", "Version", "Depends"]).stdout
        self.assertIn("Package: liborvanelaudioengine", fields)
        self.assertIn(f"Version: {VERSION}", fields)
        self.assertIn("libc6", fields)
        contents = run(["dpkg-deb", "-c", package]).stdout
        for path in (f"./usr/lib/libOrvanelAudioEngine.so.{VERSION}", "./usr/include/OrvanelAudioEngine.h",
                     "./usr/lib/pkgconfig/orvanel-audio-engine.pc", "./usr/bin/orvanel-demo",
                     "./usr/lib/orvanel-audio-engine/orvanel-plugin-probe",
                     "./usr/lib/orvanel-audio-engine/orvanel-plugin-host",
                     "./usr/lib/cmake/OrvanelAudioEngine/OrvanelAudioEngineConfig.cmake"):
            self.assertIn(path, contents)
        self.assertNotIn(".a\n", contents)
        control = subprocess.run(["dpkg-deb", "-I", package, "shlibs"], capture_output=True, text=True).stdout
        self.assertIn("libOrvanelAudioEngine 0 liborvanelaudioengine", control)


if __name__ == "__main__":
    unittest.main()
