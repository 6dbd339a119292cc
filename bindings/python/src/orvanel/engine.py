"""The Engine object: a typed, documented face of the C interface.

One engine exists per loaded library, so every :class:`Engine` of a process
drives the same engine. It may be called from several threads: the engine
serializes the calls (live notes never wait). The thread that initialises
the engine owns plug-in editor windows.
"""

from __future__ import annotations

import array
import atexit
import ctypes
import json
import sys
import traceback
import operator
import os
import time
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, TypedDict, Union, cast

from ._native import EVENT_CALLBACK, PathLike, load_library, library_path
from .results import (
    Device,
    EngineStatus,
    EngineEvent,
    EngineEventPoll,
    InstrumentPresets,
    Lv2Catalogue,
    MasterEffects,
    MidiClips,
    MidiInput,
    MidiInputs,
    MixerMeters,
    OfflineRenderStatus,
    Recording,
    RecordingStatus,
    ScanFailures,
    Vst3Catalogue,
    Vst3Parameters,
)

__all__ = ["Engine", "EngineError"]

_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1
_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1


class EngineError(RuntimeError):
    """A call of the engine failed.

    ``function`` names the C function that failed and ``message`` is the
    engine's last error (``GetLastAudioEngineError``) for the functions that
    report one; for the few that report failure only as a false result
    (driver type and device choice, a full clip table) it is a sentence of
    these bindings saying what was refused. ``detail`` is the last error's
    detail (``GetLastAudioEngineErrorDetail``): the path involved and the
    system's or the reader's reason, or "" when there is none.
    """

    def __init__(self, function: str, message: str, detail: str = "") -> None:
        super().__init__(f"{function}: {message}" + (f" ({detail})" if detail else ""))
        self.function = function
        self.message = message
        self.detail = detail


def _int32(name: str, value: int) -> int:
    value = operator.index(value)
    if not _INT32_MIN <= value <= _INT32_MAX:
        raise OverflowError(f"{name} must fit in a signed 32-bit integer, not {value}")
    return value


def _int64(name: str, value: int) -> int:
    value = operator.index(value)
    if not _INT64_MIN <= value <= _INT64_MAX:
        raise OverflowError(f"{name} must fit in a signed 64-bit integer, not {value}")
    return value


def _number(name: str, value: float) -> float:
    try:
        return float(value)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} must be a number, not {value!r}") from error


def _bool(value: Any) -> int:
    """One byte for the C side: exactly 1 or 0."""
    return 1 if value else 0


def _text(name: str, value: Optional[Union[str, bytes]], allow_none: bool = False) -> Optional[bytes]:
    """UTF-8 bytes for a text argument; NULL for None where allowed."""
    if value is None:
        if allow_none:
            return None
        raise TypeError(f"{name} must be a str, not None")
    if isinstance(value, str):
        data = value.encode("utf-8")
    elif isinstance(value, (bytes, bytearray)):
        data = bytes(value)
    else:
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    if b"\0" in data:
        raise ValueError(f"{name} must not contain a NUL character")
    return data


def _path(name: str, value: PathLike) -> bytes:
    """A file-system path as the bytes the operating system uses for it."""
    if value is None:
        raise TypeError(f"{name} must be a path, not None")
    data = os.fsencode(os.fspath(value))
    if b"\0" in data:
        raise ValueError(f"{name} must not contain a NUL character")
    return data


def _decode(result: Optional[bytes]) -> str:
    """An engine text (UTF-8, never NULL) as str."""
    if result is None:
        return ""
    return result.decode("utf-8", errors="replace")


class _Settings(TypedDict):
    """What :meth:`Engine.open` applies before it opens the device."""

    driver: Optional[str]
    output_device: Optional[str]
    input_device: Optional[str]
    sample_rate: Optional[float]
    buffer_size: Optional[int]


class _EventTrampolines:
    """The ctypes function the engine calls for events, kept alive while the
    engine holds it; removed before the interpreter goes (the notification
    thread must not call into a finalised interpreter)."""

    current: Any = None
    library: Any = None

    @classmethod
    def remove_at_exit(cls) -> None:
        if cls.current is not None and cls.library is not None:
            cls.library.SetEngineEventCallback(cast(Any, EVENT_CALLBACK)(), None)  # NULL removes it
            cls.current = None


atexit.register(_EventTrampolines.remove_at_exit)


class Engine:
    """The audio engine of the loaded ``libOrvanelAudioEngine``.

    ``library`` is the path of the shared library or an already loaded
    ``ctypes.CDLL``; without it the library is found through the environment
    variable ``ORVANEL_LIBRARY`` or the system loader (see
    :func:`orvanel.load_library`).

    The keyword arguments are applied by :meth:`open` before the device is
    opened. Used as a context manager the engine opens the device and starts
    audio on entry and, on exit, shuts down and resets the engine to its state
    at load (:meth:`reset`), so the next ``with`` block starts afresh::

        with orvanel.Engine(driver="Virtual") as engine:
            engine.load_instrument_preset(1, "/usr/share/sounds/sf2/TimGM6mb.sf2")
            engine.note_on(1, 60, 0.8)
            time.sleep(1)
    """

    def __init__(
        self,
        library: Optional[Union[PathLike, ctypes.CDLL]] = None,
        *,
        driver: Optional[str] = None,
        output_device: Optional[str] = None,
        input_device: Optional[str] = None,
        sample_rate: Optional[float] = None,
        buffer_size: Optional[int] = None,
        start: bool = True,
    ) -> None:
        if isinstance(library, ctypes.CDLL):
            self._lib = library
        else:
            self._lib = load_library(library)
        self._settings = _Settings(
            driver=driver,
            output_device=output_device,
            input_device=input_device,
            sample_rate=sample_rate,
            buffer_size=buffer_size,
        )
        self._start = start

    # ------------------------------------------------------------------
    # Helpers

    @property
    def library(self) -> ctypes.CDLL:
        """The loaded library with every export declared, for direct calls."""
        return self._lib

    @property
    def library_path(self) -> str:
        """The name the library was loaded under."""
        return library_path(self._lib)

    def _check(self, function: str, result: int) -> None:
        """Raises with the engine's last error when result is false."""
        if not result:
            raise EngineError(function, self.last_error or "failed without a message", self.last_error_detail)

    def _json(self, text: Optional[bytes]) -> Any:
        return json.loads(_decode(text))

    # ------------------------------------------------------------------
    # Lifecycle and errors

    def open(self) -> "Engine":
        """Applies the settings given to the constructor, opens the device
        (:meth:`init`) and, unless ``start=False`` was given, starts audio.

        A driver or output device asked for by name must be the one that
        opens: when the engine falls back to another, the engine is shut down
        again and :class:`EngineError` is raised.
        """
        s = self._settings
        if s["driver"] is not None:
            # The engine compares type names with letter case; accept any.
            wanted = s["driver"]
            for name in self.driver_types():
                if name.lower() == wanted.lower():
                    wanted = name
            self.set_driver_type(wanted)
        if s["output_device"] is not None:
            self.set_output_device(s["output_device"])
        if s["input_device"] is not None:
            self.set_input_device(s["input_device"])
        if s["sample_rate"] is not None:
            self.set_sample_rate(s["sample_rate"])
        if s["buffer_size"] is not None:
            self.set_buffer_size(s["buffer_size"])
        self.init()
        try:
            if s["driver"] is not None and self.driver_type.lower() != s["driver"].lower():
                raise EngineError(
                    "InitAudioEngine",
                    f"driver type {s['driver']!r} did not open; the engine fell back to {self.driver_type!r}",
                )
            if s["output_device"] and self.output_device != s["output_device"]:
                raise EngineError(
                    "InitAudioEngine",
                    f"output device {s['output_device']!r} did not open; the engine opened {self.output_device!r}",
                )
            if self._start:
                self.start()
        except BaseException:
            self.shutdown()
            raise
        return self

    def init(self) -> None:
        """``InitAudioEngine``: opens the requested driver type, or the first
        of JACK, ALSA and Virtual that opens. The calling thread becomes the
        thread of plug-in editor windows. Raises :class:`EngineError`."""
        self._check("InitAudioEngine", self._lib.InitAudioEngine())

    def start(self) -> None:
        """``StartAudio``: the audio thread starts rendering. Raises
        :class:`EngineError` before a successful :meth:`init`."""
        self._check("StartAudio", self._lib.StartAudio())

    def stop(self) -> None:
        """``StopAudio``: detaches the engine from the device (which stays open)."""
        self._lib.StopAudio()

    def shutdown(self) -> None:
        """``ShutdownAudioEngine``: stops audio, releases plug-ins, closes the
        device, silences voices and removes scheduled notes and clips. Tracks,
        samples, mixer settings and tempo stay; :meth:`open` may follow."""
        self._lib.ShutdownAudioEngine()

    def reset(self) -> None:
        """``ResetAudioEngine``: shuts down, then sets everything back to its
        state right after the library was loaded: no tracks, plug-ins, clips
        or scheduled events; default mixer, tempo, position, device requests,
        render threads and sample preload; transport stopped. Raises
        :class:`EngineError` when something could not be reset (the rest is
        reset all the same)."""
        self._check("ResetAudioEngine", self._lib.ResetAudioEngine())

    def __enter__(self) -> "Engine":
        return self.open()

    def __exit__(self, exc_type: Any, *exc_info: Any) -> None:
        if exc_type is None:
            self.reset()
            return
        # An exception is on its way out: a failed reset must not replace it.
        self._lib.ResetAudioEngine()

    @property
    def last_error(self) -> str:
        """The engine's last error text, empty when none."""
        return _decode(self._lib.GetLastAudioEngineError())

    @property
    def last_error_detail(self) -> str:
        """What lies behind the last error: the path involved and the
        system's or the reader's reason, empty when none."""
        return _decode(self._lib.GetLastAudioEngineErrorDetail())

    @property
    def version(self) -> str:
        """The library's version, "MAJOR.MINOR.PATCH" (``__version__`` of
        these bindings is the version they were made with)."""
        return _decode(self._lib.GetEngineVersion())

    def status(self) -> EngineStatus:
        """The engine status: playing, bpm, positionSamples, driver,
        outputDevice, sampleRate, bufferSize, latencyMs,
        pluginLatencySamples, streamUnderruns, renderThreads and, after the
        device stopped by itself, deviceError."""
        return cast(EngineStatus, self._json(self._lib.GetEngineStatusJson()))

    def set_render_threads(self, count: int) -> None:
        """How many threads render the tracks: 1 the audio thread alone, 0 the
        default (the cores less one, at most 16). The output is the same for
        every count. A negative count changes nothing and raises EngineError
        with the engine's last error."""
        count = _int32("count", count)
        self._lib.SetRenderThreads(count)
        if count < 0:
            raise EngineError("SetRenderThreads", self.last_error, self.last_error_detail)

    # ------------------------------------------------------------------
    # Audio devices

    def driver_types(self) -> List[str]:
        """The device type names, for example ``["ALSA", "JACK", "Virtual"]``."""
        drivers: List[str] = self._json(self._lib.GetAvailableDriverTypesJson())["drivers"]
        return drivers

    def devices(self) -> List[Device]:
        """Output devices of every type: dicts with deviceName, driverType and
        isDefault. Scans every device type, which can take a moment."""
        devices: List[Device] = self._json(self._lib.GetAvailableDevicesJson())["devices"]
        return devices

    def set_driver_type(self, driver_type: str) -> None:
        """Chooses the driver type ("JACK", "ALSA", "Virtual"). Before
        :meth:`init` it is stored; afterwards it is opened at once. Raises
        :class:`EngineError` when it does not open (the previous type stays)."""
        if not self._lib.SetDriverType(_text("driver_type", driver_type)):
            raise EngineError("SetDriverType", f"driver type {driver_type!r} could not be opened")

    def set_output_device(self, name: Optional[str]) -> None:
        """Chooses the output device by name (None or "" for the default).
        Raises :class:`EngineError` when the open device refuses it."""
        if not self._lib.SetOutputDevice(_text("name", name, allow_none=True)):
            raise EngineError("SetOutputDevice", f"output device {name!r} was refused")

    def set_input_device(self, name: Optional[str]) -> None:
        """Chooses the input device by name (None or "" for the default).
        Raises :class:`EngineError` when the open device refuses it."""
        if not self._lib.SetInputDevice(_text("name", name, allow_none=True)):
            raise EngineError("SetInputDevice", f"input device {name!r} was refused")

    def set_sample_rate(self, sample_rate: float) -> None:
        """Requests a sample rate in Hz (at least 8000). Raises :class:`EngineError`."""
        self._check("SetSampleRate", self._lib.SetSampleRate(_number("sample_rate", sample_rate)))

    def set_buffer_size(self, buffer_size: int) -> None:
        """Requests a buffer size in samples (at least 16). Raises :class:`EngineError`."""
        self._check("SetBufferSize", self._lib.SetBufferSize(_int32("buffer_size", buffer_size)))

    @property
    def driver_type(self) -> str:
        """The driver type last opened or accepted."""
        return _decode(self._lib.GetCurrentDriverType())

    @property
    def output_device(self) -> str:
        """The open output device's name (or the requested one)."""
        return _decode(self._lib.GetCurrentOutputDeviceName())

    @property
    def sample_rate(self) -> float:
        """The open device's sample rate in Hz (or the requested one)."""
        return float(self._lib.GetCurrentSampleRate())

    @property
    def buffer_size(self) -> int:
        """The open device's buffer size in samples (or the requested one)."""
        return int(self._lib.GetCurrentBufferSize())

    @property
    def latency_ms(self) -> float:
        """Output latency in milliseconds."""
        return float(self._lib.GetCurrentLatencyMs())

    # ------------------------------------------------------------------
    # Test tone

    def play_test_tone(self, frequency_hz: float = 440.0, level: float = 0.1) -> None:
        """Adds a sine to every output channel. Raises :class:`EngineError`
        before :meth:`init`."""
        self._check(
            "PlayTestTone",
            self._lib.PlayTestTone(_number("frequency_hz", frequency_hz), _number("level", level)),
        )

    def stop_test_tone(self) -> None:
        """Switches the test tone off."""
        self._lib.StopTestTone()

    # ------------------------------------------------------------------
    # Live notes

    def note_on(self, track: int, note: int, velocity: float = 0.8, channel: int = 0) -> None:
        """Queues a note-on for the track (velocity 0..1, note 0..127, channel
        0..15); it sounds at the next audio block. Raises :class:`EngineError`
        ("Invalid MIDI message.") for a note or channel outside MIDI's range
        and when the queue is full."""
        self._check(
            "SendMidiNoteOn",
            self._lib.SendMidiNoteOn(
                _int32("track", track), _int32("channel", channel), _int32("note", note), _number("velocity", velocity)
            ),
        )

    def note_off(self, track: int, note: int, channel: int = 0) -> None:
        """Queues a note-off. Raises :class:`EngineError` for a note or channel
        outside MIDI's range and when the queue is full."""
        self._check(
            "SendMidiNoteOff",
            self._lib.SendMidiNoteOff(_int32("track", track), _int32("channel", channel), _int32("note", note)),
        )

    def send_midi(self, track: int, status: int, data1: int = 0, data2: int = 0) -> None:
        """Queues one MIDI channel message (status 0x80..0xEF with the channel
        in its low nibble, data bytes 0..127) for the track. Raises
        :class:`EngineError` for an invalid message or a full queue."""
        self._check(
            "SendMidiMessage",
            self._lib.SendMidiMessage(
                _int32("track", track), _int32("status", status), _int32("data1", data1), _int32("data2", data2)
            ),
        )

    def send_midi_at(self, track: int, status: int, data1: int, data2: int, sample: int) -> None:
        """As :meth:`send_midi`, for a timeline sample: played there when it
        falls in the next block, else at that block's start
        (``SendMidiMessageAt``). Raises :class:`EngineError` for an invalid
        message, a full queue or a stopped device."""
        self._check(
            "SendMidiMessageAt",
            self._lib.SendMidiMessageAt(
                _int32("track", track),
                _int32("status", status),
                _int32("data1", data1),
                _int32("data2", data2),
                _int64("sample", sample),
            ),
        )

    def send_sysex(self, track: int, data: bytes) -> None:
        """Queues one MIDI system exclusive message for the track: the bytes
        between F0 and F7, without them (``SendMidiSysex``; 1 to 256 bytes,
        each 0..127). Raises :class:`EngineError` for an invalid message, a
        full queue or a stopped device."""
        payload = bytes(data)
        self._check(
            "SendMidiSysex",
            self._lib.SendMidiSysex(_int32("track", track), payload, len(payload)),
        )

    # ------------------------------------------------------------------
    # Transport and timeline notes

    def play(self) -> None:
        """Starts the transport: scheduled notes and clips play."""
        self._lib.PlayTransport()

    def stop_transport(self) -> None:
        """Stops the transport; the position stays."""
        self._lib.StopTransport()

    @property
    def playing(self) -> bool:
        """True while the transport plays."""
        return bool(self._lib.IsTransportPlaying())

    @property
    def bpm(self) -> float:
        """Tempo in beats per minute (at least 1). Setting it keeps the
        sample positions of notes already scheduled."""
        return float(self._lib.GetBpm())

    @bpm.setter
    def bpm(self, value: float) -> None:
        self._lib.SetBpm(_number("bpm", value))

    @property
    def position(self) -> int:
        """Transport position in samples (negative values set 0)."""
        return int(self._lib.GetTimelinePositionSamples())

    @position.setter
    def position(self, samples: int) -> None:
        self._lib.SetTimelinePositionSamples(_int64("samples", samples))

    def schedule_note(
        self, track: int, note: int, velocity: float, start: int, length: int, channel: int = 0
    ) -> None:
        """Schedules a note at timeline sample ``start`` lasting ``length``
        samples. Notes scheduled before the first :meth:`init` are discarded by
        it (an offline render before it plays them). The timeline holds any
        number of notes and the call never waits for the device; at one
        sample, the note-off of an earlier note comes before a new note-on, and
        a note of no length starts and then ends. A note that cannot be stored
        (out of memory) sets :attr:`last_error`."""
        self._lib.ScheduleMidiNoteSamples(
            _int32("track", track),
            _int32("channel", channel),
            _int32("note", note),
            _number("velocity", velocity),
            _int64("start", start),
            _int64("length", length),
        )

    def schedule_midi(self, track: int, status: int, data1: int, data2: int, sample: int) -> None:
        """Schedules one MIDI channel message at timeline sample ``sample``.
        Raises :class:`EngineError` for an invalid message, before the first
        :meth:`init`, or when the timeline has no room."""
        self._check(
            "ScheduleMidiMessageSamples",
            self._lib.ScheduleMidiMessageSamples(
                _int32("track", track),
                _int32("status", status),
                _int32("data1", data1),
                _int32("data2", data2),
                _int64("sample", sample),
            ),
        )

    def schedule_sysex(self, track: int, data: bytes, sample: int) -> None:
        """Schedules one system exclusive message (as :meth:`send_sysex`
        takes it) at timeline sample ``sample`` (``ScheduleMidiSysexSamples``).
        Raises :class:`EngineError` for an invalid message or when the
        timeline has no room."""
        payload = bytes(data)
        self._check(
            "ScheduleMidiSysexSamples",
            self._lib.ScheduleMidiSysexSamples(
                _int32("track", track), payload, len(payload), _int64("sample", sample)
            ),
        )

    def schedule_note_beats(
        self, track: int, note: int, velocity: float, start_beat: float, length_beats: float, channel: int = 0
    ) -> None:
        """As :meth:`schedule_note`, in beats converted once at the current
        tempo and device rate."""
        self._lib.ScheduleMidiNoteBeats(
            _int32("track", track),
            _int32("channel", channel),
            _int32("note", note),
            _number("velocity", velocity),
            _number("start_beat", start_beat),
            _number("length_beats", length_beats),
        )

    # ------------------------------------------------------------------
    # Sampler tracks and instruments

    def create_track(self, track: int) -> None:
        """Creates the sampler track with defaults if it does not exist."""
        self._lib.CreateSamplerInstrument(_int32("track", track))

    def clear_track(self, track: int) -> None:
        """Removes the track's sample and every plug-in on it."""
        self._lib.ClearTrackInstrument(_int32("track", track))

    def set_track_volume(self, track: int, volume: float) -> None:
        """Track volume, linear 0..2."""
        self._lib.SetTrackVolume(_int32("track", track), _number("volume", volume))

    def set_track_pan(self, track: int, pan: float) -> None:
        """Track pan, -1 (left) .. +1 (right)."""
        self._lib.SetTrackPan(_int32("track", track), _number("pan", pan))

    def set_track_interpolation(self, track: int, quality: int) -> None:
        """How the track's voices read between stored points: 0 linear,
        1 cubic (4-point), 2 sinc (7-point). Whole-instrument tracks play
        cubic and single-sample tracks linear until this is called."""
        self._check(
            "SetTrackInterpolation",
            self._lib.SetTrackInterpolation(_int32("track", track), _int32("quality", quality)),
        )

    def set_track_mute(self, track: int, mute: bool = True) -> None:
        """Mutes or unmutes the track."""
        self._lib.SetTrackMute(_int32("track", track), _bool(mute))

    def set_track_solo(self, track: int, solo: bool = True) -> None:
        """Solo: while any track is soloed only soloed tracks sound."""
        self._lib.SetTrackSolo(_int32("track", track), _bool(solo))

    def load_instrument(self, track: int, path: PathLike, root_key: int = 60) -> None:
        """Loads one sample of a WAV, SFZ, SF2 or PAT file onto the track
        (chosen by extension), pitched from ``root_key``. For a SoundFont use
        :meth:`load_instrument_preset`, which plays a preset whole. Raises
        :class:`EngineError` with the reader's message."""
        self._check(
            "LoadInstrumentToTrack",
            self._lib.LoadInstrumentToTrack(_int32("track", track), _path("path", path), _int32("root_key", root_key)),
        )

    def instrument_presets(self, path: PathLike) -> InstrumentPresets:
        """The presets of an instrument file, ``{"presets": [...]}`` ordered by
        bank then program; an SFZ entry's ``"missingSamples"`` lists the sample
        files it names that are not there (the instrument plays without them).
        Raises :class:`EngineError` when the file cannot be read."""
        result = cast(InstrumentPresets, self._json(self._lib.GetInstrumentPresetsJson(_path("path", path))))
        if not result.get("presets"):
            error = self.last_error
            if error:
                raise EngineError("GetInstrumentPresetsJson", error)
        return result

    def load_instrument_preset(self, track: int, path: PathLike, bank: int = 0, program: int = 0) -> None:
        """Installs the whole instrument of a SoundFont preset (or of an SFZ,
        PAT or WAV file) on the track. Raises :class:`EngineError`."""
        self._check(
            "LoadInstrumentPresetToTrack",
            self._lib.LoadInstrumentPresetToTrack(
                _int32("track", track), _path("path", path), _int32("bank", bank), _int32("program", program)
            ),
        )

    def load_sample(self, track: int, path: PathLike, root_key: int = 60) -> None:
        """Loads a file read as WAV onto the track with the root key as given.
        Raises :class:`EngineError`."""
        self._check(
            "LoadSampleToInstrument",
            self._lib.LoadSampleToInstrument(_int32("track", track), _path("path", path), _int32("root_key", root_key)),
        )

    def set_sample_preload_frames(self, frames: int) -> None:
        """Frames of each sample read into memory at load, for the loads that
        follow (65536 until set); the rest streams from the file. 0 reads
        samples whole; 1 to 4095 count as 4096. Raises :class:`EngineError`
        for a negative value (the preload stays)."""
        self._lib.SetSamplePreloadFrames(_int32("frames", frames))
        self._check("SetSamplePreloadFrames", int(frames) >= 0)

    # ------------------------------------------------------------------
    # Timeline audio clips

    def add_clip(
        self, clip: int, track: int, path: PathLike, start: int = 0, source_offset: int = 0, length: int = 0
    ) -> None:
        """Places a WAV file on the timeline as clip ``clip`` from sample
        ``start``, beginning at file frame ``source_offset``, for ``length``
        device samples (0: to the end of the file). Raises :class:`EngineError`."""
        self._check(
            "AddAudioClip",
            self._lib.AddAudioClip(
                _int32("clip", clip),
                _int32("track", track),
                _path("path", path),
                _int64("start", start),
                _int64("source_offset", source_offset),
                _int64("length", length),
            ),
        )

    def remove_clip(self, clip: int) -> bool:
        """Removes a clip; False when there was none."""
        return bool(self._lib.RemoveAudioClip(_int32("clip", clip)))

    def set_clip_gain(self, clip: int, gain: float) -> bool:
        """Sets a clip's gain (0..2); False when there is no such clip."""
        return bool(self._lib.SetAudioClipGain(_int32("clip", clip), _number("gain", gain)))

    def set_loop(self, start: int, end: int, enabled: bool = True) -> None:
        """The transport loop in timeline samples: while enabled and playing,
        the position wraps from ``end`` to ``start`` at that sample. Raises
        :class:`EngineError` unless 0 <= start < end."""
        self._check(
            "SetTransportLoop",
            self._lib.SetTransportLoop(_int64("start", start), _int64("end", end), bool(enabled)),
        )

    def clear_scheduled_events(self, track: int = -1) -> None:
        """Removes the one-shot scheduled notes, messages and parameter
        changes of ``track`` (-1: every track) not yet played."""
        self._check("ClearScheduledEvents", self._lib.ClearScheduledEvents(_int32("track", track)))

    # ------------------------------------------------------------------
    # Timeline MIDI clips

    def add_midi_clip(self, clip: int, track: int, start: int = 0, length: int = 0) -> None:
        """Creates (or replaces, emptied) MIDI clip ``clip`` on ``track`` from
        timeline sample ``start`` for ``length`` samples (0: until its last
        event). Its events play every time the transport passes them."""
        self._check(
            "AddMidiClip",
            self._lib.AddMidiClip(
                _int32("clip", clip), _int32("track", track), _int64("start", start), _int64("length", length)
            ),
        )

    def add_midi_clip_note(
        self, clip: int, note: int, velocity: float, offset: int, length: int, channel: int = 0
    ) -> None:
        """Adds a note at ``offset`` samples from the clip's start lasting
        ``length`` samples. Raises :class:`EngineError` (no such clip, bad
        values, a negative offset)."""
        self._check(
            "AddMidiClipNote",
            self._lib.AddMidiClipNote(
                _int32("clip", clip),
                _int32("channel", channel),
                _int32("note", note),
                _number("velocity", velocity),
                _int64("offset", offset),
                _int64("length", length),
            ),
        )

    def add_midi_clip_message(self, clip: int, status: int, data1: int, data2: int, offset: int) -> None:
        """Adds one MIDI channel message at ``offset`` samples from the clip's
        start. Raises :class:`EngineError`."""
        self._check(
            "AddMidiClipMessage",
            self._lib.AddMidiClipMessage(
                _int32("clip", clip),
                _int32("status", status),
                _int32("data1", data1),
                _int32("data2", data2),
                _int64("offset", offset),
            ),
        )

    def load_midi_file_clip(self, clip: int, track: int, path: PathLike, start: int = 0) -> None:
        """Reads a Standard MIDI File (format 0 or 1, its tempo map turned
        into timeline samples) into MIDI clip ``clip`` on ``track`` from
        ``start``. Raises :class:`EngineError` for a damaged file (the reason
        in ``detail``)."""
        self._check(
            "LoadMidiFileClip",
            self._lib.LoadMidiFileClip(
                _int32("clip", clip), _int32("track", track), _path("path", path), _int64("start", start)
            ),
        )

    def move_midi_clip(self, clip: int, track: int, start: int) -> None:
        """Moves a clip to ``track`` at timeline sample ``start``; the notes it
        left sounding end. Raises :class:`EngineError` when there is no such clip."""
        self._check(
            "MoveMidiClip",
            self._lib.MoveMidiClip(_int32("clip", clip), _int32("track", track), _int64("start", start)),
        )

    def remove_midi_clip(self, clip: int) -> None:
        """Removes a clip; the notes it left sounding end. Raises
        :class:`EngineError` when there is no such clip."""
        self._check("RemoveMidiClip", self._lib.RemoveMidiClip(_int32("clip", clip)))

    def midi_clips(self) -> MidiClips:
        """``{"clips": [{"id", "trackId", "startSample", "lengthSamples", "events"}, ...]}``."""
        return cast(MidiClips, self._json(self._lib.GetMidiClipsJson()))

    def set_clip_loop(self, clip: int, loop_start: int, loop_end: int, enabled: bool = True) -> None:
        """Repeats file frames ``loop_start``..``loop_end`` for the clip's whole
        length. Raises :class:`EngineError`."""
        self._check(
            "SetAudioClipLoop",
            self._lib.SetAudioClipLoop(
                _int32("clip", clip), _int64("loop_start", loop_start), _int64("loop_end", loop_end), bool(enabled)
            ),
        )

    def set_clip_fades(self, clip: int, fade_in: int, fade_out: int) -> None:
        """Equal-power fades at the clip's ends, in timeline samples. Raises
        :class:`EngineError`."""
        self._check(
            "SetAudioClipFades",
            self._lib.SetAudioClipFades(_int32("clip", clip), _int64("fade_in", fade_in), _int64("fade_out", fade_out)),
        )

    # ------------------------------------------------------------------
    # Mixer and meters

    def set_master_gain(self, gain: float) -> None:
        """Master gain, linear 0..2."""
        self._lib.SetMasterGain(_number("gain", gain))

    def set_master_limiter(self, enabled: bool) -> None:
        """Switches the master safety limiter (-0.3 dBFS ceiling) on or off."""
        self._lib.SetMasterLimiter(_bool(enabled))

    def set_mixer_channel(
        self, channel: int, gain: float = 1.0, pan: float = 0.0, mute: bool = False, solo: bool = False
    ) -> None:
        """Stores a mixer channel's settings; they appear in :meth:`meters`."""
        self._lib.SetMixerChannel(
            _int32("channel", channel), _number("gain", gain), _number("pan", pan), _bool(mute), _bool(solo)
        )

    def set_master_effects(self, settings: Union[Dict[str, Any], str]) -> None:
        """Sets the master reverb and chorus from a dict (or its JSON text):
        ``{"reverb": {"enabled", "roomSize", "damping", "width", "level"},
        "chorus": {"enabled", "voices", "level", "speed", "depth"}}``; keys
        left out keep their values (see docs/API.md for ranges and
        defaults). Raises :class:`EngineError` with the reason for a key or
        value the engine refuses."""
        text = settings if isinstance(settings, str) else json.dumps(settings)
        self._check("SetMasterEffectsJson", self._lib.SetMasterEffectsJson(_text("settings", text)))

    def master_effects(self) -> MasterEffects:
        """The master effects' settings, every key present, and the tracks'
        sends: ``{"reverb": {...}, "chorus": {...}, "sends": [{"trackId",
        "reverb", "chorus"}]}``."""
        return cast(MasterEffects, self._json(self._lib.GetMasterEffectsJson()))

    def set_track_sends(self, track: int, reverb: float = 0.0, chorus: float = 0.0) -> None:
        """The track's sends (0..1) to the master reverb and chorus, of its
        sound after its strip; heard while the effect is on."""
        self._check(
            "SetTrackSends",
            self._lib.SetTrackSends(_int32("track", track), _number("reverb", reverb), _number("chorus", chorus)),
        )

    def meters(self) -> MixerMeters:
        """Peak meters of the last block: ``{"master": {"left", "right",
        "peakLeft", "peakRight"}, "channels": [...], "tracks": [{"id", "left",
        "right", "peakLeft", "peakRight"}]}``, linear amplitudes (tracks after
        their faders); the ``peak…`` values are the highest since the
        previous call, so a UI polling at any rate misses no peak."""
        return cast(MixerMeters, self._json(self._lib.GetMixerMetersJson()))

    # ------------------------------------------------------------------
    # VST3 plug-ins

    def scan_vst3(self, path: PathLike) -> None:
        """Scans a .vst3 bundle or a folder tree and rebuilds the catalogue
        (read it with :meth:`vst3_plugins`). Raises :class:`EngineError`."""
        self._check("ScanVST3Path", self._lib.ScanVST3Path(_path("path", path)))

    def vst3_plugins(self) -> Vst3Catalogue:
        """The catalogue of the last scan: ``{"plugins": [...],
        "filesScanned": n, "errors": [...]}`` (``{"plugins": []}`` before
        :meth:`init`)."""
        return cast(Vst3Catalogue, self._json(self._lib.GetVST3PluginsJson()))

    def load_vst3(self, slot: int, path: PathLike, track: int) -> None:
        """Creates the plug-in of a .vst3 bundle on ``slot`` for ``track``.
        Raises :class:`EngineError`."""
        self._check("LoadVST3", self._lib.LoadVST3(_int32("slot", slot), _path("path", path), _int32("track", track)))

    def open_vst3_editor(self, slot: int) -> None:
        """Shows the plug-in's editor window; serve it with
        :meth:`dispatch_editor_messages` or :meth:`wait`. Raises :class:`EngineError`."""
        self._check("OpenVST3Editor", self._lib.OpenVST3Editor(_int32("slot", slot)))

    def set_vst3_parameter(self, slot: int, index: int, value: float) -> None:
        """Sets a plug-in parameter to a normalised value 0..1. Raises :class:`EngineError`."""
        self._check(
            "SetVST3Parameter",
            self._lib.SetVST3Parameter(_int32("slot", slot), _int32("index", index), _number("value", value)),
        )

    def set_vst3_parameter_text(self, slot: int, index: int, text: str) -> None:
        """Sets a plug-in parameter from a display text such as ``"-12 dB"``,
        read by the plug-in. Raises :class:`EngineError` for a bad slot or
        index and for a text the plug-in does not understand."""
        self._check(
            "SetVST3ParameterText",
            self._lib.SetVST3ParameterText(_int32("slot", slot), _int32("index", index), _text("text", text)),
        )

    def unload_vst3(self, track: int) -> None:
        """Removes every plug-in of the track: its instrument and its effects."""
        self._lib.UnloadVST3ForTrack(_int32("track", track))

    def load_vst3_effect(self, slot: int, path: PathLike, track: int, position: int = 1 << 30) -> None:
        """Loads a plug-in into ``track``'s insert chain at ``position`` (0 is
        first; the default appends). The track need not exist yet. Raises
        :class:`EngineError`."""
        self._check(
            "LoadVST3Effect",
            self._lib.LoadVST3Effect(
                _int32("slot", slot), _path("path", path), _int32("track", track), _int32("position", position)
            ),
        )

    def load_master_vst3_effect(self, slot: int, path: PathLike, position: int = 1 << 30) -> None:
        """Loads a plug-in into the master bus inserts at ``position`` (the
        default appends). Raises :class:`EngineError`."""
        self._check(
            "LoadMasterVST3Effect",
            self._lib.LoadMasterVST3Effect(_int32("slot", slot), _path("path", path), _int32("position", position)),
        )

    def unload_vst3_slot(self, slot: int) -> None:
        """Removes one plug-in (instrument or effect). Raises :class:`EngineError`."""
        self._check("UnloadVST3Slot", self._lib.UnloadVST3Slot(_int32("slot", slot)))

    def vst3_parameters(self, slot: int) -> Vst3Parameters:
        """The slot's parameters: ``{"parameters": [{"index", "id", "name",
        "value", "default", "text", "label", "steps", "automatable",
        "isProgramChange", "isBypass"}],
        "latencySamples": n}``. Raises :class:`EngineError` for an empty slot."""
        text = self._lib.GetVST3ParametersJson(_int32("slot", slot))
        error = self.last_error
        if error:
            raise EngineError("GetVST3ParametersJson", error)
        return cast(Vst3Parameters, self._json(text))

    def vst3_state(self, slot: int) -> str:
        """The plug-in's whole state as base64 text, to store with a project.
        Raises :class:`EngineError` for an empty slot."""
        text = _decode(self._lib.GetVST3StateBase64(_int32("slot", slot)))
        if not text:
            raise EngineError("GetVST3StateBase64", self.last_error or "failed without a message")
        return text

    def set_vst3_state(self, slot: int, state: str) -> None:
        """Restores a state from :meth:`vst3_state`; text that is not such a
        state of this plug-in is refused. Raises :class:`EngineError`."""
        self._check("SetVST3StateBase64", self._lib.SetVST3StateBase64(_int32("slot", slot), _text("state", state)))

    def schedule_vst3_parameter(self, slot: int, index: int, value: float, sample_time: int) -> None:
        """An automation point: a parameter change (normalised 0..1) at a
        timeline sample, applied from that sample on every time the
        transport passes it (after a seek back, on every loop pass, in every
        render; chased when playback starts, seeks or wraps). Raises
        :class:`EngineError`."""
        self._check(
            "ScheduleVST3ParameterSamples",
            self._lib.ScheduleVST3ParameterSamples(
                _int32("slot", slot), _int32("index", index), _number("value", value), _int64("sample_time", sample_time)
            ),
        )

    def dispatch_editor_messages(self, max_milliseconds: int = 0) -> bool:
        """Serves editor windows for about ``max_milliseconds``; False on a
        thread other than the one that called :meth:`init`."""
        return bool(self._lib.DispatchEditorMessages(_int32("max_milliseconds", max_milliseconds)))

    # ------------------------------------------------------------------
    # LV2 plug-ins

    def scan_lv2(self, paths: Optional[Union[PathLike, List[PathLike]]] = None) -> None:
        """Scans the LV2 bundles in one folder, a list of folders or a
        ':'-separated text of them (None: LV2_PATH and the standard LV2
        folders) and rebuilds the LV2 catalogue (read it with
        :meth:`lv2_plugins`). Raises :class:`EngineError`."""
        if paths is None:
            argument = None
        elif isinstance(paths, (list, tuple)):
            argument = b":".join(_path("paths", p) for p in paths)
        else:
            argument = _path("paths", paths)
        self._check("ScanLV2Plugins", self._lib.ScanLV2Plugins(argument))

    def lv2_plugins(self) -> Lv2Catalogue:
        """The LV2 catalogue of the last scan: entries as in
        :meth:`vst3_plugins` plus ``"uri"``."""
        return cast(Lv2Catalogue, self._json(self._lib.GetLV2PluginsJson()))

    def load_lv2(self, slot: int, uri: str, track: int) -> None:
        """Creates the LV2 plug-in with this URI as the instrument of
        ``track`` on ``slot``. Raises :class:`EngineError`."""
        self._check("LoadLV2", self._lib.LoadLV2(_int32("slot", slot), _text("uri", uri), _int32("track", track)))

    def load_lv2_effect(self, slot: int, uri: str, track: int, position: int) -> None:
        """Creates the LV2 plug-in with this URI as the insert effect at
        ``position`` of ``track`` on ``slot``. Raises :class:`EngineError`."""
        self._check(
            "LoadLV2Effect",
            self._lib.LoadLV2Effect(
                _int32("slot", slot), _text("uri", uri), _int32("track", track), _int32("position", position)
            ),
        )

    # ------------------------------------------------------------------
    # Plug-in scanning

    def plugin_scan_failures(self) -> ScanFailures:
        """The bundles the last VST3 and LV2 scans could not probe:
        ``{"failures": [{"path", "reason", "detail"}, ...]}``."""
        return cast(ScanFailures, self._json(self._lib.GetPluginScanFailuresJson()))

    def set_plugin_scan_timeout_ms(self, milliseconds: int) -> None:
        """The time limit of one bundle's probe (at least 1 ms). Raises
        :class:`EngineError`."""
        self._check("SetPluginScanTimeoutMs", self._lib.SetPluginScanTimeoutMs(_int32("milliseconds", milliseconds)))

    def set_plugin_sandbox(self, mode: int) -> None:
        """Where the plug-ins loaded from now on run: 0 in this process, 1
        the bundles a scan found bad in a sandbox process, 2 every plug-in in
        a sandbox (a crash there silences only its slot: a
        ``"pluginCrashed"`` event). Raises :class:`EngineError` for any other
        mode."""
        self._check("SetPluginSandbox", self._lib.SetPluginSandbox(_int32("mode", mode)))
    # Offline render

    def start_offline_render(
        self,
        path: PathLike,
        start: int = 0,
        length: int = 0,
        sample_rate: Optional[float] = None,
        bits: int = 24,
    ) -> None:
        """Starts rendering the timeline into a WAV file on an engine thread
        and returns at once (``length`` 0: until everything has ended and
        fallen silent). ``start`` and ``length`` are timeline samples (at the
        device's rate); ``sample_rate`` defaults to the device's rate (the
        requested one while none is open), the timeline's own. Works without :meth:`init`. Follow it with
        :meth:`offline_render_status`. Raises :class:`EngineError` when the
        render is refused."""
        if sample_rate is None:
            sample_rate = self._timeline_rate()
        self._check(
            "StartOfflineRender",
            self._lib.StartOfflineRender(
                _path("path", path),
                _int64("start", start),
                _int64("length", length),
                _number("sample_rate", sample_rate),
                _int32("bits", bits),
            ),
        )

    def _timeline_rate(self) -> float:
        # The rate timeline positions count in: the device's (the requested one
        # while none is open).
        rate = float(self._lib.GetCurrentSampleRate())
        return rate if rate > 0 else 44100.0

    def offline_render_status(self) -> OfflineRenderStatus:
        """``{"state", "renderedSamples", "totalSamples", "path", "error"}``;
        ``state`` is "idle", "rendering", "done", "failed" or "cancelled"."""
        return cast(OfflineRenderStatus, self._json(self._lib.GetOfflineRenderStatusJson()))

    def cancel_offline_render(self) -> None:
        """Stops a running render; no file is left and the state becomes "cancelled"."""
        self._lib.CancelOfflineRender()

    def render_to_file(
        self,
        path: PathLike,
        start: int = 0,
        length: int = 0,
        sample_rate: Optional[float] = None,
        bits: int = 24,
        timeout: float = 600.0,
    ) -> OfflineRenderStatus:
        """Renders as :meth:`start_offline_render` and waits (at most
        ``timeout`` seconds, then cancels) until the render has ended; returns
        the final status. Raises :class:`EngineError` when it failed."""
        self.start_offline_render(path, start, length, sample_rate, bits)
        end = time.monotonic() + _number("timeout", timeout)
        while True:
            status = self.offline_render_status()
            if status["state"] != "rendering":
                break
            if time.monotonic() >= end:
                self.cancel_offline_render()
                raise EngineError("StartOfflineRender", "the render did not end in time and was cancelled")
            time.sleep(0.01)
        if status["state"] == "failed":
            raise EngineError("StartOfflineRender", status["error"])
        return status

    # ------------------------------------------------------------------
    # Host driver

    def render_into(self, buffers: Sequence[Any], frames: Optional[int] = None) -> None:
        """Renders the next block into the host's buffers under the "Host"
        driver (``Engine(driver="Host")``; ``RenderAudioBlock``): one
        writable, contiguous float32 buffer per output channel (an
        ``array.array("f")``, a NumPy ``float32`` array, ...), channels 0 and
        1 the master bus. ``frames`` defaults to the shortest buffer's length.
        Raises :class:`EngineError` when the block is refused (the driver not
        running, for example)."""
        views = []
        for index, buffer in enumerate(buffers):
            view = memoryview(buffer)
            if view.readonly or view.format != "f" or not view.c_contiguous:
                raise TypeError(f"buffers[{index}] must be a writable contiguous float32 buffer")
            views.append(view)
        length = min((view.nbytes // 4 for view in views), default=0)
        frames = length if frames is None else operator.index(frames)
        if not 0 <= frames <= length:
            raise ValueError(f"frames must lie in 0..{length}, not {frames}")
        pointer = ctypes.POINTER(ctypes.c_float)
        channels = (pointer * max(1, len(views)))()
        for index, view in enumerate(views):
            channels[index] = ctypes.cast((ctypes.c_float * (view.nbytes // 4)).from_buffer(view), pointer)
        self._check("RenderAudioBlock", self._lib.RenderAudioBlock(channels, len(views), frames))

    def render_block(self, frames: int, channels: int = 2) -> List["array.array[float]"]:
        """As :meth:`render_into` into new buffers: ``channels`` arrays of
        ``frames`` floats (``array.array("f")``)."""
        frames = operator.index(frames)
        channels = operator.index(channels)
        if frames < 0 or channels < 0:
            raise ValueError("frames and channels must not be negative")
        buffers = [array.array("f", bytes(4 * frames)) for _ in range(channels)]
        self.render_into(buffers, frames)
        return buffers

    # ------------------------------------------------------------------
    # MIDI inputs

    def midi_inputs(self) -> List[MidiInput]:
        """The MIDI inputs the engine can open: ``[{"name", "api", "port"}]``
        (JACK MIDI output ports of other clients)."""
        return cast(MidiInputs, self._json(self._lib.GetMidiInputsJson()))["inputs"]

    def open_midi_input(self, name: str, track: int) -> None:
        """Plays the track from that MIDI input (``OpenMidiInput``); raises
        :class:`EngineError` when it cannot be opened."""
        self._check("OpenMidiInput", self._lib.OpenMidiInput(_text("name", name), _int32("track", track)))

    def close_midi_input(self, name: str) -> None:
        """Closes an open MIDI input; raises :class:`EngineError` when it is not open."""
        self._check("CloseMidiInput", self._lib.CloseMidiInput(_text("name", name)))

    # ------------------------------------------------------------------
    # Recording

    def arm_track_recording(self, track: int, input_channel: int, wav_path: PathLike) -> None:
        """Arms the track to record device input channel ``input_channel``
        into ``wav_path`` while the transport plays (mono 24-bit, latency
        compensated: the take's first frame belongs at ``startSample`` of
        :meth:`recording_status`); raises :class:`EngineError` when it cannot."""
        self._check(
            "ArmTrackRecording",
            self._lib.ArmTrackRecording(
                _int32("track", track), _int32("input_channel", input_channel), _path("wav_path", wav_path)
            ),
        )

    def disarm_track_recording(self, track: int) -> None:
        """Disarms the track (a take in progress ends as at the transport's
        stop); raises :class:`EngineError` when it is not armed."""
        self._check("ArmTrackRecording", self._lib.ArmTrackRecording(_int32("track", track), -1, None))

    def set_track_input_monitoring(self, track: int, enabled: bool = True) -> None:
        """Hears the armed track's input through its strip while ``enabled``."""
        self._check(
            "SetTrackInputMonitoring", self._lib.SetTrackInputMonitoring(_int32("track", track), _bool(enabled))
        )

    def recording_status(self) -> List[Recording]:
        """Every armed track and its take: ``[{"trackId", "path", "state",
        "startSample", "frames", "error"}]``."""
        return cast(RecordingStatus, self._json(self._lib.GetRecordingStatusJson()))["recordings"]

    # ------------------------------------------------------------------
    # Events

    def set_event_callback(self, callback: Optional[Callable[[Dict[str, Any]], None]], loop: Any = None) -> None:
        """Calls ``callback(event)`` with each engine event as a dict
        (``{"type": "renderFinished", "state": "done", "path": ...}``, see
        ``SetEngineEventCallback``); ``None`` removes it. The callback runs on
        the engine's notification thread, or, with an asyncio ``loop``, on
        that loop (through ``call_soon_threadsafe``). Once this returns the
        old callback is not called again. An exception in the callback is
        printed and the next event still comes."""
        if callback is None:
            self._lib.SetEngineEventCallback(cast(Any, EVENT_CALLBACK)(), None)  # NULL removes it
            _EventTrampolines.current = None
            return
        if not callable(callback):
            raise TypeError("callback must be callable or None")

        def deliver(event_json: bytes, _user_data: Any) -> None:
            try:
                event = json.loads(_decode(event_json))
                if loop is not None:
                    loop.call_soon_threadsafe(callback, event)
                elif callback is not None:
                    callback(event)
            except Exception:  # the notification thread must go on
                traceback.print_exc(file=sys.stderr)

        trampoline = EVENT_CALLBACK(deliver)
        self._lib.SetEngineEventCallback(trampoline, None)
        # The C side keeps the pointer: the trampoline must outlive it.
        _EventTrampolines.current = trampoline
        _EventTrampolines.library = self._lib

    def poll_events(self) -> EngineEventPoll:
        """``{"events": [...], "dropped": N}``: the events since the last poll
        (``PollEngineEventsJson``)."""
        return cast(EngineEventPoll, self._json(self._lib.PollEngineEventsJson()))

    def events(self, timeout: Optional[float] = None, interval: float = 0.01) -> Iterator[EngineEvent]:
        """Yields the engine's events as they come (polled every ``interval``
        seconds), until ``timeout`` seconds have passed (``None``: for as
        long as the caller iterates)."""
        end = None if timeout is None else time.monotonic() + _number("timeout", timeout)
        while end is None or time.monotonic() < end:
            for event in self.poll_events()["events"]:
                yield event
            time.sleep(_number("interval", interval))

    def wait(self, seconds: float) -> None:
        """Sleeps for ``seconds`` while serving editor windows every 15 ms."""
        end = time.monotonic() + _number("seconds", seconds)
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            self._lib.DispatchEditorMessages(0)
            time.sleep(min(0.015, left))
