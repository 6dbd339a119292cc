"""`pip install --no-index bindings/python` into a fresh virtual environment
of each interpreter a user may have first on PATH (Debian's, a pyenv one
without setuptools' wheel), then the ten-line example plays a note through
the installed package, which finds the installed library through
PKG_CONFIG_PATH."""

import os
import shutil
import sys
import unittest

from test_version import project_version
from toolenv import BINARY_DIR, CMAKE, LIBRARY, SOURCE_DIR, TempDirTest, environment_without_python_path, run, write_sine_wav

PACKAGE = os.path.join(SOURCE_DIR, "bindings", "python")
# Debian's own interpreter and whatever python3 comes first on PATH (here a
# pyenv build with neither wheel nor a recent setuptools): the package's own
# build backend needs neither.
INTERPRETERS = sorted({os.path.realpath(p) for p in ("/usr/bin/python3", shutil.which("python3"), sys.executable)
                       if p and os.path.exists(p)})
EXAMPLE = os.path.join(SOURCE_DIR, "examples", "python", "play_note.py")


class PipInstall(TempDirTest):
    def test_offline_install_then_example_plays_a_note(self):
        self.assertTrue(INTERPRETERS)
        for interpreter in INTERPRETERS:
            with self.subTest(interpreter=interpreter):
                self.install_and_play(interpreter)

    def install_and_play(self, interpreter):
        # Build from a copy: pip builds in the source folder and leaves
        # build/ and *.egg-info/ behind.
        folder = self.path(os.path.basename(interpreter) + "-" + str(abs(hash(interpreter))))
        os.mkdir(folder)
        source = os.path.join(folder, "orvanel-src")
        shutil.copytree(PACKAGE, source, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
        venv = os.path.join(folder, "venv")
        env = environment_without_python_path()
        result = run([interpreter, "-m", "venv", venv], env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        python = os.path.join(venv, "bin", "python")
        result = run([python, "-m", "pip", "install", "--no-index", "--no-cache-dir", "--disable-pip-version-check",
                      source], env=env, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        # Imported from the environment, not from the source tree.
        result = run([python, "-c", "import orvanel, sys; print(orvanel.__file__); print(orvanel.__version__)"],
                     env=env, cwd=self.tmp)
        self.assertEqual(result.returncode, 0, result.stderr)
        location, version = result.stdout.split()
        self.assertTrue(location.startswith(venv), location)
        self.assertEqual(version, project_version())
        self.assertTrue(os.path.exists(os.path.join(os.path.dirname(location), "py.typed")))

        with open(EXAMPLE, encoding="utf-8") as f:
            self.assertLessEqual(len([line for line in f if line.strip()]), 10)
        wav = write_sine_wav(os.path.join(folder, "c4.wav"))
        result = run([python, EXAMPLE, wav, "Virtual"], env=dict(env, ORVANEL_LIBRARY=LIBRARY), cwd=self.tmp,
                     timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"master peaks \{'left': 0\.[1-9]\d*, 'right': 0\.[1-9]")


    def test_the_installed_library_is_found_through_pkg_config(self):
        prefix = self.path("prefix")
        result = run([CMAKE, "--install", BINARY_DIR, "--prefix", prefix], timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        env = environment_without_python_path()
        env.pop("ORVANEL_LIBRARY", None)
        env.pop("LD_LIBRARY_PATH", None)
        env["PYTHONPATH"] = os.path.join(PACKAGE, "src")
        code = "import orvanel; e = orvanel.Engine(); print(e.library_path); print(e.version)"
        result = run([sys.executable, "-c", code], env=dict(env, PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig")),
                     cwd=self.tmp)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), [os.path.join(prefix, "lib", "libOrvanelAudioEngine.so.0"),
                                                 project_version()])
        # Without it the message says how to point the package at the library.
        result = run([sys.executable, "-c", code], env=dict(env, PKG_CONFIG_PATH="/nonexistent"), cwd=self.tmp)
        if result.returncode != 0:  # a system-wide installed library would be found
            self.assertIn("set PKG_CONFIG_PATH", result.stderr)


if __name__ == "__main__":
    unittest.main()
