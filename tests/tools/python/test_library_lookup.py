"""Where the Python package looks for the engine library, on each system:
the order of the candidates, from the lookup logic itself (the Windows order
is checked here on Linux with a Windows environment)."""

import os
import unittest

from orvanel import _native


class WindowsLookup(unittest.TestCase):
    def test_the_variable_then_beside_the_package_then_each_path_folder(self):
        package = os.path.dirname(os.path.abspath(_native.__file__))
        environ = {"PATH": r'C:\Windows\system32;"C:\Program Files\Host";;C:\Tools'}
        self.assertEqual(
            _native._candidates(None, "win32", environ),
            [
                (package + "\\OrvanelAudioEngine.dll", "beside the package"),
                (r"C:\Windows\system32\OrvanelAudioEngine.dll", "PATH"),
                (r"C:\Program Files\Host\OrvanelAudioEngine.dll", "PATH"),
                (r"C:\Tools\OrvanelAudioEngine.dll", "PATH"),
            ],
        )
        environ["ORVANEL_LIBRARY"] = r"D:\engine\OrvanelAudioEngine.dll"
        self.assertEqual(
            _native._candidates(None, "win32", environ),
            [(r"D:\engine\OrvanelAudioEngine.dll", "ORVANEL_LIBRARY")],
        )
        self.assertEqual(
            _native._candidates(r"E:\x.dll", "win32", environ), [(r"E:\x.dll", "the path given")]
        )

    def test_no_path_leaves_only_the_package_folder(self):
        candidates = _native._candidates(None, "win32", {})
        self.assertEqual([origin for _, origin in candidates], ["beside the package"])


class LinuxLookup(unittest.TestCase):
    def test_the_shared_object_names_and_no_dll(self):
        candidates = _native._candidates(None, "linux", {"PATH": "/usr/bin"})
        names = [name for name, _ in candidates]
        self.assertIn("libOrvanelAudioEngine.so.0", names)
        self.assertFalse(any(name.endswith(".dll") for name in names))


if __name__ == "__main__":
    unittest.main()
