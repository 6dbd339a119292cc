"""Loading libOrvanelAudioEngine with ctypes and declaring its exports.

Every function of the C interface is declared here with its exact argument
and result types: booleans are one byte (``c_uint8``), positions and lengths
64-bit (``c_int64``), texts ``c_char_p`` (bytes in, bytes out; ``None`` passes
NULL).
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import subprocess
import sys
import threading
from typing import Dict, List, Mapping, Optional, Tuple, Union

__all__ = ["EVENT_CALLBACK", "SIGNATURES", "LibraryNotFoundError", "load_library", "library_path"]

_bool = ctypes.c_uint8
_int = ctypes.c_int
_int64 = ctypes.c_int64
_float = ctypes.c_float
_double = ctypes.c_double
_text = ctypes.c_char_p
# const unsigned char*: a bytes object (its length travels beside it).
_data = ctypes.c_char_p
# float* const*: one pointer per output channel.
_channels = ctypes.POINTER(ctypes.POINTER(ctypes.c_float))
# OrvanelEventCallback: void (*)(const char* eventJson, void* userData).
EVENT_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)

# name: (result type, [argument types]), in the order of the header.
SIGNATURES: Dict[str, Tuple[Optional[type], List[type]]] = {
    # Lifecycle and errors
    "InitAudioEngine": (_bool, []),
    "StartAudio": (_bool, []),
    "StopAudio": (None, []),
    "ShutdownAudioEngine": (None, []),
    "ResetAudioEngine": (_bool, []),
    "GetLastAudioEngineError": (_text, []),
    "GetLastAudioEngineErrorDetail": (_text, []),
    "GetEngineVersion": (_text, []),
    "GetEngineStatusJson": (_text, []),
    "SetRenderThreads": (None, [_int]),
    # Audio devices
    "GetAvailableDriverTypesJson": (_text, []),
    "GetAvailableDevicesJson": (_text, []),
    "SetDriverType": (_bool, [_text]),
    "SetInputDevice": (_bool, [_text]),
    "SetOutputDevice": (_bool, [_text]),
    "SetSampleRate": (_bool, [_double]),
    "SetBufferSize": (_bool, [_int]),
    "GetCurrentDriverType": (_text, []),
    "GetCurrentOutputDeviceName": (_text, []),
    "GetCurrentSampleRate": (_double, []),
    "GetCurrentBufferSize": (_int, []),
    "GetCurrentLatencyMs": (_double, []),
    # Test tone
    "PlayTestTone": (_bool, [_float, _float]),
    "StopTestTone": (None, []),
    # Live notes
    "SendMidiNoteOn": (_bool, [_int, _int, _int, _float]),
    "SendMidiNoteOff": (_bool, [_int, _int, _int]),
    "SendMidiMessage": (_bool, [_int, _int, _int, _int]),
    "SendMidiMessageAt": (_bool, [_int, _int, _int, _int, _int64]),
    "SendMidiSysex": (_bool, [_int, _data, _int]),
    # Transport and timeline notes
    "PlayTransport": (None, []),
    "StopTransport": (None, []),
    "IsTransportPlaying": (_bool, []),
    "SetBpm": (None, [_double]),
    "GetBpm": (_double, []),
    "SetTimelinePositionSamples": (None, [_int64]),
    "GetTimelinePositionSamples": (_int64, []),
    "ScheduleMidiNoteSamples": (None, [_int, _int, _int, _float, _int64, _int64]),
    "ScheduleMidiNoteBeats": (None, [_int, _int, _int, _float, _double, _double]),
    "ScheduleMidiMessageSamples": (_bool, [_int, _int, _int, _int, _int64]),
    "ScheduleMidiSysexSamples": (_bool, [_int, _data, _int, _int64]),
    # Sampler tracks and instruments
    "CreateSamplerInstrument": (_bool, [_int]),
    "ClearTrackInstrument": (_bool, [_int]),
    "SetTrackVolume": (None, [_int, _float]),
    "SetTrackPan": (None, [_int, _float]),
    "SetTrackInterpolation": (_bool, [_int, _int]),
    "SetTrackMute": (None, [_int, _bool]),
    "SetTrackSolo": (None, [_int, _bool]),
    "LoadInstrumentToTrack": (_bool, [_int, _text, _int]),
    "LoadSampleToInstrument": (_bool, [_int, _text, _int]),
    "SetSamplePreloadFrames": (None, [_int]),
    "GetInstrumentPresetsJson": (_text, [_text]),
    "LoadInstrumentPresetToTrack": (_bool, [_int, _text, _int, _int]),
    # Timeline audio clips
    "AddAudioClip": (_bool, [_int, _int, _text, _int64, _int64, _int64]),
    "RemoveAudioClip": (_bool, [_int]),
    "SetAudioClipGain": (_bool, [_int, _float]),
    "SetAudioClipLoop": (_bool, [_int, _int64, _int64, _bool]),
    "SetAudioClipFades": (_bool, [_int, _int64, _int64]),
    "SetTransportLoop": (_bool, [_int64, _int64, _bool]),
    "ClearScheduledEvents": (_bool, [_int]),
    # Timeline MIDI clips
    "AddMidiClip": (_bool, [_int, _int, _int64, _int64]),
    "AddMidiClipNote": (_bool, [_int, _int, _int, _float, _int64, _int64]),
    "AddMidiClipMessage": (_bool, [_int, _int, _int, _int, _int64]),
    "LoadMidiFileClip": (_bool, [_int, _int, _text, _int64]),
    "MoveMidiClip": (_bool, [_int, _int, _int64]),
    "RemoveMidiClip": (_bool, [_int]),
    "GetMidiClipsJson": (_text, []),
    # Mixer and meters
    "SetMasterGain": (None, [_float]),
    "SetMasterLimiter": (None, [_bool]),
    "SetMixerChannel": (None, [_int, _float, _float, _bool, _bool]),
    "GetMixerMetersJson": (_text, []),
    "SetMasterEffectsJson": (_bool, [_text]),
    "GetMasterEffectsJson": (_text, []),
    "SetTrackSends": (_bool, [_int, _float, _float]),
    # VST3 plug-ins
    "ScanVST3Path": (_bool, [_text]),
    "GetVST3PluginsJson": (_text, []),
    "LoadVST3": (_bool, [_int, _text, _int]),
    "OpenVST3Editor": (_bool, [_int]),
    "SetVST3Parameter": (_bool, [_int, _int, _float]),
    "SetVST3ParameterText": (_bool, [_int, _int, _text]),
    "UnloadVST3ForTrack": (_bool, [_int]),
    "LoadVST3Effect": (_bool, [_int, _text, _int, _int]),
    "LoadMasterVST3Effect": (_bool, [_int, _text, _int]),
    "UnloadVST3Slot": (_bool, [_int]),
    "GetVST3ParametersJson": (_text, [_int]),
    "GetVST3StateBase64": (_text, [_int]),
    "SetVST3StateBase64": (_bool, [_int, _text]),
    "ScheduleVST3ParameterSamples": (_bool, [_int, _int, _float, _int64]),
    "DispatchEditorMessages": (_bool, [_int]),
    # LV2 plug-ins
    "ScanLV2Plugins": (_bool, [_text]),
    "GetLV2PluginsJson": (_text, []),
    "LoadLV2": (_bool, [_int, _text, _int]),
    "LoadLV2Effect": (_bool, [_int, _text, _int, _int]),
    # Plug-in scanning
    "GetPluginScanFailuresJson": (_text, []),
    "SetPluginScanTimeoutMs": (_bool, [_int]),
    # Offline render
    "StartOfflineRender": (_bool, [_text, _int64, _int64, _double, _int]),
    "GetOfflineRenderStatusJson": (_text, []),
    "CancelOfflineRender": (None, []),
    # Host driver
    "RenderAudioBlock": (_bool, [_channels, _int, _int]),
    # MIDI inputs
    "GetMidiInputsJson": (_text, []),
    "OpenMidiInput": (_bool, [_text, _int]),
    "CloseMidiInput": (_bool, [_text]),
    # Recording
    "ArmTrackRecording": (_bool, [_int, _int, _text]),
    "SetTrackInputMonitoring": (_bool, [_int, _bool]),
    "GetRecordingStatusJson": (_text, []),
    # Events
    "SetEngineEventCallback": (None, [EVENT_CALLBACK, ctypes.c_void_p]),
    "PollEngineEventsJson": (_text, []),
}

LIBRARY_NAMES = ("libOrvanelAudioEngine.so.0", "libOrvanelAudioEngine.so")
WINDOWS_LIBRARY_NAME = "OrvanelAudioEngine.dll"
ENVIRONMENT_VARIABLE = "ORVANEL_LIBRARY"
PKG_CONFIG_PACKAGE = "orvanel-audio-engine"

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class LibraryNotFoundError(OSError):
    """The shared library could not be found or loaded."""


_lock = threading.Lock()
_loaded: Dict[str, ctypes.CDLL] = {}


def _declare(library: ctypes.CDLL) -> ctypes.CDLL:
    for name, (result, arguments) in SIGNATURES.items():
        try:
            function = getattr(library, name)
        except AttributeError as error:
            raise LibraryNotFoundError(
                f"{library._name} does not export {name}; it is not a matching OrvanelAudioEngine library"
            ) from error
        function.restype = result
        function.argtypes = arguments
    return library


def _pkg_config_libdir() -> Optional[str]:
    """The libdir of the installed library's pkg-config file (found through
    PKG_CONFIG_PATH as a C build finds it), or None."""
    try:
        result = subprocess.run(
            ["pkg-config", "--variable=libdir", PKG_CONFIG_PACKAGE],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            timeout=5,
            check=False,
        )
    except (OSError, subprocess.SubprocessError):
        return None  # no pkg-config
    libdir = result.stdout.decode("utf-8", "replace").strip()
    return libdir if result.returncode == 0 and libdir else None


def _windows_candidates(environ: Mapping[str, str], package_dir: str) -> List[Tuple[str, str]]:
    """Windows: the DLL beside this package, then in each folder of PATH
    (ctypes no longer searches PATH for a bare name since Python 3.8)."""
    import ntpath

    names = [(ntpath.join(package_dir, WINDOWS_LIBRARY_NAME), "beside the package")]
    for folder in environ.get("PATH", "").split(";"):
        folder = folder.strip().strip('"')
        if folder:
            names.append((ntpath.join(folder, WINDOWS_LIBRARY_NAME), "PATH"))
    return names


def _candidates(
    path: Optional[PathLike], platform: Optional[str] = None, environ: Optional[Mapping[str, str]] = None
) -> List[Tuple[str, str]]:
    """(what to load, where the name came from) in the order they are tried
    (platform and environ: the system's and the process's by default)."""
    system = sys.platform if platform is None else platform
    variables: Mapping[str, str] = os.environ if environ is None else environ
    if path is not None:
        return [(os.fsdecode(os.fspath(path)), "the path given")]
    from_environment = variables.get(ENVIRONMENT_VARIABLE)
    if from_environment:
        return [(from_environment, ENVIRONMENT_VARIABLE)]
    if system == "win32":
        return _windows_candidates(variables, os.path.dirname(os.path.abspath(__file__)))
    names = []
    libdir = _pkg_config_libdir()
    if libdir:
        names.append((os.path.normpath(os.path.join(libdir, LIBRARY_NAMES[0])), f"pkg-config {PKG_CONFIG_PACKAGE}"))
    names += [(name, "the system loader") for name in LIBRARY_NAMES]
    found = ctypes.util.find_library("OrvanelAudioEngine")
    if found and found not in LIBRARY_NAMES:
        names.append((found, "ldconfig"))
    return names


def load_library(path: Optional[PathLike] = None) -> ctypes.CDLL:
    """Loads the engine library and declares every export's types.

    The library is found, in this order, at ``path`` when given, at the path
    in the environment variable ``ORVANEL_LIBRARY`` when set, else in the
    libdir of the ``orvanel-audio-engine`` pkg-config file (an installed
    library, found through ``PKG_CONFIG_PATH`` as C builds find it), else by
    the system loader under the names ``libOrvanelAudioEngine.so.0`` and
    ``libOrvanelAudioEngine.so`` (``LD_LIBRARY_PATH``, ldconfig). On Windows,
    after ``path`` and ``ORVANEL_LIBRARY``: ``OrvanelAudioEngine.dll`` beside
    this package, then in each folder of ``PATH``.
    A library once loaded is returned again for the same name. Raises
    :class:`LibraryNotFoundError` when nothing loads.
    """
    failures = []
    with _lock:
        for name, origin in _candidates(path):
            if name in _loaded:
                return _loaded[name]
            try:
                library = ctypes.CDLL(name)
            except OSError as error:
                failures.append(f"{name} ({origin}): {error}")
                continue
            _loaded[name] = _declare(library)
            return _loaded[name]
    raise LibraryNotFoundError(
        "OrvanelAudioEngine library not found. Tried "
        + "; ".join(failures)
        + f". Pass its path, set {ENVIRONMENT_VARIABLE}, or install it (cmake --install) and set PKG_CONFIG_PATH"
        " to its pkgconfig folder when the prefix is not a system one."
    )


def library_path(library: ctypes.CDLL) -> str:
    """The name the library was loaded under."""
    return library._name
