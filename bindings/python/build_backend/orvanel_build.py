"""The package's own PEP 517 build backend, standard library only.

The package is pure Python, so a wheel is a zip of src/orvanel with the
metadata beside it. Building it needs nothing installed (no setuptools, no
wheel), so ``pip install bindings/python`` works offline with any Python 3.8+
and its own pip, whichever interpreter comes first on PATH.
"""

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SOURCE = os.path.join(ROOT, "src", "orvanel")
TAG = "py3-none-any"


def _project():
    """name, version, summary and requires-python from pyproject.toml (its
    [project] table holds only plain strings and a list of them)."""
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
        text = f.read()
    table = text.split("[project]", 1)[1].split("\n[", 1)[0]
    found = dict(re.findall(r'^([a-z-]+) = "([^"]*)"$', table, flags=re.M))
    found["classifiers"] = re.findall(r'^\s+"([^"]+)",$', table.split("classifiers", 1)[1].split("]", 1)[0], flags=re.M)
    return found


def _metadata(project):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project['description']}",
        f"Requires-Python: {project['requires-python']}",
    ]
    lines += [f"Classifier: {c}" for c in project["classifiers"]]
    lines += ["Description-Content-Type: text/markdown", "", readme]
    return "\n".join(lines)


def _package_files():
    for folder, folders, names in os.walk(SOURCE):
        folders[:] = sorted(d for d in folders if d != "__pycache__")
        for name in sorted(names):
            if name.endswith((".py", ".typed")):
                path = os.path.join(folder, name)
                yield path, os.path.relpath(path, os.path.dirname(SOURCE)).replace(os.sep, "/")


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _write_wheel(wheel_directory, files):
    project = _project()
    stem = f"{project['name']}-{project['version']}"
    dist_info = f"{stem}.dist-info"
    entries = list(files)
    entries.append((f"{dist_info}/METADATA", _metadata(project).encode("utf-8")))
    entries.append((f"{dist_info}/WHEEL", (
        "Wheel-Version: 1.0\nGenerator: orvanel_build\nRoot-Is-Purelib: true\n" f"Tag: {TAG}\n"
    ).encode()))
    record = [_record_line(name, data) for name, data in entries] + [f"{dist_info}/RECORD,,"]
    entries.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode()))
    filename = f"{stem}-{TAG}.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
    return filename


def _read(path):
    with open(path, "rb") as f:
        return f.read()


# PEP 517 hooks --------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, ((name, _read(path)) for path, name in _package_files()))


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A .pth line puts src/ on sys.path: edits in the checkout take effect.
    pth = (os.path.dirname(SOURCE) + "\n").encode()
    return _write_wheel(wheel_directory, [("orvanel_editable.pth", pth)])


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    stem = f"{project['name']}-{project['version']}"
    filename = f"{stem}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz", format=tarfile.PAX_FORMAT) as archive:
        paths = [os.path.join(ROOT, "pyproject.toml"), os.path.join(ROOT, "README.md"), __file__]
        paths += [path for path, _ in _package_files()]
        for path in paths:
            archive.add(path, arcname=f"{stem}/{os.path.relpath(path, ROOT)}", recursive=False)
        metadata = _metadata(project).encode("utf-8")
        info = tarfile.TarInfo(f"{stem}/PKG-INFO")
        info.size = len(metadata)
        archive.addfile(info, io.BytesIO(metadata))
    return filename
