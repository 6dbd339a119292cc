"""`pip install bindings/python` without network access into a fresh virtual
environment, then the ten-line example plays a note through the installed
package."""

import os
import shutil
import sys
import unittest

from toolenv import LIBRARY, SOURCE_DIR, TempDirTest, environment_without_python_path, run, write_sine_wav

PACKAGE = os.path.join(SOURCE_DIR, "bindings", "python")
# Debian's own interpreter, whose site packages hold Debian's setuptools and
# wheel (python3-setuptools, python3-wheel); another interpreter on the PATH
# may lack them.
SYSTEM_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
EXAMPLE = os.path.join(SOURCE_DIR, "examples", "python", "play_note.py")


class PipInstall(TempDirTest):
    def test_offline_install_then_example_plays_a_note(self):
        # Build from a copy: pip builds in the source folder and leaves
        # build/ and *.egg-info/ behind.
        source = self.path("orvanel-src")
        shutil.copytree(PACKAGE, source, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
        venv = self.path("venv")
        env = environment_without_python_path()
        # Debian's setuptools and wheel come in through the system site
        # packages: nothing is downloaded.
        result = run([SYSTEM_PYTHON, "-m", "venv", "--system-site-packages", venv], env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        python = os.path.join(venv, "bin", "python")
        result = run([python, "-m", "pip", "install", "--no-index", "--no-build-isolation", "--no-cache-dir",
                      "--disable-pip-version-check", source], env=env, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        # Imported from the environment, not from the source tree.
        result = run([python, "-c", "import orvanel, sys; print(orvanel.__file__); print(orvanel.__version__)"],
                     env=env, cwd=self.tmp)
        self.assertEqual(result.returncode, 0, result.stderr)
        location, version = result.stdout.split()
        self.assertTrue(location.startswith(venv), location)
        self.assertEqual(version, "0.1.0")
        self.assertTrue(os.path.exists(os.path.join(os.path.dirname(location), "py.typed")))

        with open(EXAMPLE, encoding="utf-8") as f:
            self.assertLessEqual(len([line for line in f if line.strip()]), 10)
        wav = write_sine_wav(self.path("c4.wav"))
        result = run([python, EXAMPLE, wav, "Virtual"], env=dict(env, ORVANEL_LIBRARY=LIBRARY), cwd=self.tmp,
                     timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"master peaks \{'left': 0\.[1-9]\d*, 'right': 0\.[1-9]")


if __name__ == "__main__":
    unittest.main()
