/*
 * OrvanelAudioEngine: a native audio engine behind a flat C interface.
 *
 * One engine exists while the library is loaded. It opens an audio device,
 * plays sampled instruments (WAV, SFZ, SoundFont 2, GF1 patch) and hosted
 * VST3 plug-ins on numbered tracks, takes live notes through a lock-free
 * queue, plays notes and WAV clips from a timeline under a transport, mixes,
 * meters, and reports drivers, devices, meters and plug-ins as JSON.
 *
 * Conventions shared by every function
 * ------------------------------------
 * Threads. Call every function from one host thread at a time (normally your
 *   application's main thread). The engine renders on the audio device's own
 *   thread; calls hand data to it through short per-component locks, atomics
 *   and one lock-free queue. "May wait briefly" below means the call can wait
 *   for the audio thread's use of one component within the current block.
 *   Once the plug-in host is initialised (by InitAudioEngine), the thread that
 *   called it is also the thread that owns plug-in editor windows.
 *
 * Booleans. OrvanelBool is one byte. Arguments: 0 is false, any other value
 *   is true. Results are exactly 1 (true) or 0 (false).
 *
 * Texts. Arguments are NUL-terminated 8-bit strings owned by the caller and
 *   read only during the call; NULL is accepted everywhere and treated as the
 *   function says. Results are NUL-terminated UTF-8 strings owned by the
 *   engine, never NULL; do not free or modify them. A result stays valid until
 *   the next call that rewrites the same text (named per function); copy it if
 *   you keep it longer.
 *
 * Errors. Failures are results (0, false), never exceptions or crashes. The
 *   engine keeps one last-error text, returned by GetLastAudioEngineError.
 *   Each function says whether it sets the text on failure, clears it on
 *   success, or leaves it alone.
 *
 * Readiness. Only StartAudio and PlayTestTone require a successful
 *   InitAudioEngine ("Audio engine is not initialized."). Every other function
 *   works at any time on what its component holds.
 *
 * Numbers. Track, slot, clip and mixer channel numbers are any 32-bit values
 *   you choose. Positions and lengths are in samples (64-bit), tempo in beats
 *   per minute, gains linear, pans from -1 (left) to +1 (right), velocities
 *   0 to 1, MIDI channels 0-based.
 *
 * Linux. Driver types are "JACK", "ALSA" and "Virtual" (a device of the
 *   engine's own that renders in real time without sound hardware). Plug-in
 *   editor windows need DispatchEditorMessages to be called regularly.
 */
#ifndef ORVANEL_AUDIO_ENGINE_H
#define ORVANEL_AUDIO_ENGINE_H

#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define ORVANEL_API __attribute__((visibility("default")))
#else
#define ORVANEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** One byte: 0 is false, anything else true. Results are exactly 0 or 1. */
typedef uint8_t OrvanelBool;

/* ======================================================================== */
/* Lifecycle and errors                                                     */
/* ======================================================================== */

/**
 * Opens the requested driver type (SetDriverType; default tries the list
 * below), initialises the plug-in host on the calling thread, empties the live
 * note queue and adopts the device's sample rate and buffer size. When the
 * requested type does not open, the engine tries "JACK", "ALSA" and "Virtual"
 * in turn (after the Windows names, which do not exist on Linux).
 * May be called again: on a running engine whose driver type opens again at
 * the first attempt, audio keeps running.
 * Returns 1 when a driver type is open. Sets the last error on failure
 * (the device layer's message, "No Windows audio driver could be opened." when
 * nothing opened), clears it on success. Host thread.
 */
ORVANEL_API OrvanelBool InitAudioEngine(void);

/**
 * Attaches the engine to the open device: from now on the audio thread
 * renders. Fails with "Audio engine is not initialized." before a successful
 * InitAudioEngine. Sets the last error on failure, leaves it on success.
 * Host thread.
 */
ORVANEL_API OrvanelBool StartAudio(void);

/** Detaches the engine from the device; the device stays open. Never fails,
 *  never touches the last error. Host thread. */
ORVANEL_API void StopAudio(void);

/**
 * Stops audio, closes plug-in editors and releases every plug-in, closes the
 * device, silences all sampler voices, empties the live queue, moves the
 * position to 0 and removes scheduled notes and clips. Tracks, samples, mixer
 * settings, tempo and the transport's playing flag stay. InitAudioEngine may
 * follow. Never fails, never touches the last error. Host thread.
 */
ORVANEL_API void ShutdownAudioEngine(void);

/** The last error text, empty when none. Changes nothing. Rewritten by every
 *  function that sets or clears the last error. Any time, host thread. */
ORVANEL_API const char* GetLastAudioEngineError(void);

/**
 * Engine status as JSON, for example
 * {"playing":false,"bpm":120,"positionSamples":0,"driver":"JACK",
 *  "outputDevice":"system","sampleRate":48000,"bufferSize":256,"latencyMs":10.6667,
 *  "pluginLatencySamples":0}
 * "pluginLatencySamples" is the delay the plug-ins add to the output: the
 * longest track chain's latency (every track is aligned to it at the master
 * bus) plus the master inserts'. The text is rewritten by the next GetEngineStatusJson call. Never touches
 * the last error. Host thread.
 */
ORVANEL_API const char* GetEngineStatusJson(void);

/* ======================================================================== */
/* Audio devices                                                            */
/* ======================================================================== */

/** Device types as JSON: {"drivers":["ALSA","JACK","Virtual"]}. Rewritten by
 *  the next call and by a successful InitAudioEngine. Host thread. */
ORVANEL_API const char* GetAvailableDriverTypesJson(void);

/**
 * Output devices of every device type as JSON (scans each type, which can take
 * a moment): {"devices":[{"deviceName":"Virtual Output","driverType":"Virtual",
 * "isDefault":false}]}. Rewritten by the next call and by a successful
 * InitAudioEngine. Host thread.
 */
ORVANEL_API const char* GetAvailableDevicesJson(void);

/**
 * Chooses the driver type: a device-type name ("JACK", "ALSA", "Virtual") or
 * one of the Windows interface names. Before InitAudioEngine any non-NULL text
 * is stored and returns 1 (InitAudioEngine falls back if it does not open).
 * Afterwards the type is opened at once (audio keeps running if it ran); 0
 * when it does not open, with the previous type kept. NULL returns 0. Never
 * touches the last error. Host thread.
 */
ORVANEL_API OrvanelBool SetDriverType(const char* driverType);

/** Requests an input device by name (NULL or "" means the default) and, with
 *  a device open, applies all requested settings at once. 0 when the device
 *  refuses. Never touches the last error. Host thread. */
ORVANEL_API OrvanelBool SetInputDevice(const char* deviceName);

/** Requests an output device by name (NULL or "" means the default) and, with
 *  a device open, applies all requested settings at once. 0 when the device
 *  refuses. Never touches the last error. Host thread. */
ORVANEL_API OrvanelBool SetOutputDevice(const char* deviceName);

/** Requests a sample rate in Hz (8000 to 1000000; NaN is refused) and,
 *  with a device open,
 *  applies it. On refusal returns 0 with "Unsupported sample rate."; leaves
 *  the last error on success. Host thread. */
ORVANEL_API OrvanelBool SetSampleRate(double sampleRate);

/** Requests a buffer size in samples (16 to 65536) and, with a device open,
 *  applies it. On refusal returns 0 with "Unsupported buffer size."; leaves
 *  the last error on success. Host thread. */
ORVANEL_API OrvanelBool SetBufferSize(int bufferSize);

/** The driver type last opened or accepted (initially "ASIO", the engine's
 *  portable default that falls back on Linux). Rewritten by SetDriverType and
 *  InitAudioEngine. Host thread. */
ORVANEL_API const char* GetCurrentDriverType(void);

/** The open output device's name, or the requested name when none is open.
 *  Rewritten by the next call of this function or GetEngineStatusJson (device
 *  open) or by SetOutputDevice (none open). Host thread. */
ORVANEL_API const char* GetCurrentOutputDeviceName(void);

/** The open device's sample rate in Hz, or the requested one. Host thread. */
ORVANEL_API double GetCurrentSampleRate(void);

/** The open device's buffer size in samples, or the requested one. Host thread. */
ORVANEL_API int GetCurrentBufferSize(void);

/** Output latency in milliseconds of the open device, or requested buffer
 *  size / requested sample rate when none is open. Host thread. */
ORVANEL_API double GetCurrentLatencyMs(void);

/* ======================================================================== */
/* Test tone                                                                */
/* ======================================================================== */

/** Adds a sine of the given frequency (Hz) and linear level to every output
 *  channel, before the master gain. Values are used as given. Fails with
 *  "Audio engine is not initialized." before InitAudioEngine; leaves the last
 *  error on success. Host thread; takes no lock. */
ORVANEL_API OrvanelBool PlayTestTone(float frequencyHz, float level);

/** Switches the test tone off. Never fails. Host thread; takes no lock. */
ORVANEL_API void StopTestTone(void);

/* ======================================================================== */
/* Live notes                                                               */
/* ======================================================================== */

/**
 * Queues a note-on for the track's sampler instrument and plug-ins; it sounds
 * at the start of the next audio block. Velocity 0 acts as a note-off. The
 * queue holds 4095 events; when it is full the event is dropped and the call
 * returns 0 with "MIDI queue is full.". Leaves the last error on success.
 * Notes sent before InitAudioEngine are discarded by it.
 * Host thread (one sending thread at a time); lock-free, never allocates.
 */
ORVANEL_API OrvanelBool SendMidiNoteOn(int trackId, int channel, int note, float velocity);

/** Queues a note-off; as SendMidiNoteOn. */
ORVANEL_API OrvanelBool SendMidiNoteOff(int trackId, int channel, int note);

/* ======================================================================== */
/* Transport and timeline notes                                             */
/* ======================================================================== */

/** Starts the transport: scheduled notes play, clips sound, the position
 *  advances with every block. Host thread; lock-free. */
ORVANEL_API void PlayTransport(void);

/** Stops the transport; the position stays. Host thread; lock-free. */
ORVANEL_API void StopTransport(void);

/** 1 while the transport plays. Host thread; lock-free. */
ORVANEL_API OrvanelBool IsTransportPlaying(void);

/** Sets the tempo in beats per minute (at least 1; NaN gives 1). Notes already
 *  scheduled keep their sample positions. Host thread; lock-free. */
ORVANEL_API void SetBpm(double bpm);

/** The stored tempo. Host thread; lock-free. */
ORVANEL_API double GetBpm(void);

/** Moves the transport (negative positions give 0). Scheduled notes before
 *  the new position are discarded at the next block while playing.
 *  Host thread; lock-free. */
ORVANEL_API void SetTimelinePositionSamples(int64_t positionSamples);

/** The timeline position of the next block's first sample. Host thread. */
ORVANEL_API int64_t GetTimelinePositionSamples(void);

/**
 * Schedules a note on the timeline at startSample (negative gives 0) lasting
 * lengthSamples (at least 1); velocity is limited to 0..1. Each note plays
 * once, at its exact sample, while the transport passes it. Dropped before the
 * first InitAudioEngine. Host thread; may wait briefly.
 */
ORVANEL_API void ScheduleMidiNoteSamples(int trackId, int channel, int note, float velocity, int64_t startSample,
                                         int64_t lengthSamples);

/** As ScheduleMidiNoteSamples, with start and length in beats converted once,
 *  at the tempo and device rate of this moment. Host thread; may wait briefly. */
ORVANEL_API void ScheduleMidiNoteBeats(int trackId, int channel, int note, float velocity, double startBeat,
                                       double lengthBeats);

/* ======================================================================== */
/* Sampler tracks and instruments                                           */
/* ======================================================================== */

/** Creates the sampler track with defaults (volume 1, pan 0, root key 60) if
 *  it does not exist. Returns 1. Host thread; may wait briefly. */
ORVANEL_API OrvanelBool CreateSamplerInstrument(int trackId);

/** Removes the track's instrument: its sample, its instrument plug-in and its
 *  insert effects. Returns 1 and clears the last error. Host thread; may wait
 *  briefly. */
ORVANEL_API OrvanelBool ClearTrackInstrument(int trackId);

/** Track volume, linear 0..2. Volume, pan, mute and solo apply to all the
 *  track's sound: sampler voices, instrument plug-in and insert effects. Host
 *  thread; may wait briefly. */
ORVANEL_API void SetTrackVolume(int trackId, float volume);

/** Track pan, -1 (left) .. +1 (right), linear balance. Host thread; may wait briefly. */
ORVANEL_API void SetTrackPan(int trackId, float pan);

/** Mutes or unmutes the track; a muted track's voices stand still. Host
 *  thread; may wait briefly. */
ORVANEL_API void SetTrackMute(int trackId, OrvanelBool mute);

/** Solo: while any track is soloed only soloed tracks sound. Host thread; may
 *  wait briefly. */
ORVANEL_API void SetTrackSolo(int trackId, OrvanelBool solo);

/**
 * Clears the track's instrument (sample or instrument plug-in; its insert
 * effects stay), then reads a WAV, SFZ, SF2 or PAT
 * file (chosen by extension, any letter case) and installs its sample with the
 * root key (limited to 0..127; SFZ, SF2 and PAT files may give their own).
 * The file is read on the calling thread without holding any lock the audio
 * thread needs (a WAV with 8 MiB of sample data or more is decoded with the
 * help of up to three threads of the call's own, all ended before it
 * returns). Returns 1 when the track plays the file; clears the last error
 * on success, sets it to the reader's message on failure (the track then stays
 * empty). Host thread.
 */
ORVANEL_API OrvanelBool LoadInstrumentToTrack(int trackId, const char* path, int rootKey);

/** As LoadInstrumentToTrack, but the file is always read as WAV and the root
 *  key is stored unchanged. Host thread. */
ORVANEL_API OrvanelBool LoadSampleToInstrument(int trackId, const char* path, int rootKey);

/* ======================================================================== */
/* Timeline audio clips                                                     */
/* ======================================================================== */

/**
 * Reads a WAV file and places it on the timeline as clip clipId (replacing a
 * clip of that number, whose gain returns to 1): it sounds from startSample
 * (negative gives 0), starting at file frame sourceOffset, for lengthSamples
 * device samples (0 or less: to the end of the file), resampled to the device
 * rate. Clips sound only while the transport plays. The file is read as for
 * LoadInstrumentToTrack. Sets the last error on failure (the old clip then
 * stays), clears it on success. Host thread.
 */
ORVANEL_API OrvanelBool AddAudioClip(int clipId, int trackId, const char* path, int64_t startSample,
                                     int64_t sourceOffset, int64_t lengthSamples);

/** Removes a clip; 0 when there is none. Host thread; may wait briefly. */
ORVANEL_API OrvanelBool RemoveAudioClip(int clipId);

/** Sets a clip's gain (limited to 0..2); 0 when there is no such clip. Host
 *  thread; may wait briefly. */
ORVANEL_API OrvanelBool SetAudioClipGain(int clipId, float gain);

/* ======================================================================== */
/* Mixer and meters                                                         */
/* ======================================================================== */

/** Master gain (linear, limited to 0..2) on output channels 0 and 1. Host
 *  thread; may wait briefly. */
ORVANEL_API void SetMasterGain(float gain);

/** Stores a mixer channel's settings (gain 0..2, pan -1..1); they are
 *  reported in the meters text from the next block on. Host thread. */
ORVANEL_API void SetMixerChannel(int channelId, float gain, float pan, OrvanelBool mute, OrvanelBool solo);

/**
 * Peak meters of the last rendered block as JSON, linear amplitudes:
 * {"master":{"left":0.1,"right":0.1},"channels":[{"id":3,"gain":0.8,"pan":-0.5,
 *  "mute":true,"solo":false,"left":0,"right":0}],"tracks":[{"id":1,"left":0.5,
 *  "right":0.5}]}
 * "tracks" holds, in track order, every track that rendered (one with a
 * sample or plug-ins), with its peaks after its volume, pan, mute and solo.
 * Rewritten by the next call. Host thread; may wait briefly.
 */
ORVANEL_API const char* GetMixerMetersJson(void);

/* ======================================================================== */
/* VST3 plug-ins                                                            */
/* ======================================================================== */

/** Scans a .vst3 bundle or a folder tree for VST3 plug-ins and rebuilds the
 *  catalogue. Sets the last error on failure (the previous catalogue stays),
 *  clears it on success. Host thread. */
ORVANEL_API OrvanelBool ScanVST3Path(const char* path);

/** The plug-in catalogue of the last successful scan as JSON
 *  ({"plugins":[]} before InitAudioEngine). Host thread. */
ORVANEL_API const char* GetVST3PluginsJson(void);

/** Creates the plug-in of a .vst3 bundle on slot slotId as the instrument of
 *  track trackId, replacing what the slot held and the track's instrument
 *  (its sampler sample or instrument plug-in); its insert effects stay. The
 *  plug-in's output goes through the track's effects, volume, pan, mute and
 *  solo. Sets the last error on failure, clears it on success. Host thread. */
ORVANEL_API OrvanelBool LoadVST3(int slotId, const char* path, int trackId);

/** Loads a VST3 plug-in (the class chosen as LoadVST3 chooses; effects are
 *  accepted) into the insert chain of track trackId at position (0 is first,
 *  past the end appends, negative is 0). Each effect is fed the stereo audio
 *  of the one before (the track's sampler voices plus its instrument plug-in
 *  first) and the track's MIDI; the chain comes before the track's volume,
 *  pan, mute and solo. The track need not exist yet. Slot ids are one space
 *  for instruments and effects: a used slot is replaced. Sets the last error
 *  on failure (the slot stays as it was), clears it on success. Host thread;
 *  waits for the audio thread to take the new chain. */
ORVANEL_API OrvanelBool LoadVST3Effect(int slotId, const char* path, int trackId, int position);

/** As LoadVST3Effect, into the master bus inserts, which process the sum of
 *  every track before the master gain and meters. Sets the last error on
 *  failure, clears it on success. Host thread. */
ORVANEL_API OrvanelBool LoadMasterVST3Effect(int slotId, const char* path, int position);

/** Removes one plug-in (instrument, track effect or master effect), closing
 *  its editor. Sets the last error on failure ("VST3 plugin is not loaded."
 *  when the slot holds none), clears it on success. Host thread. */
ORVANEL_API OrvanelBool UnloadVST3Slot(int slotId);

/**
 * The slot's parameters as JSON, by index (as SetVST3Parameter counts them),
 * values normalised 0..1, "steps" 0 for a continuous parameter:
 * {"parameters":[{"index":0,"id":"…","name":"…","value":0.5,"default":0.5,
 *  "text":"-20.0 dB","label":"dB","steps":0,"automatable":true}],
 *  "latencySamples":0}
 * An empty slot gives {"parameters":[],"latencySamples":0} and sets the last
 * error; success clears it. Rewritten by the next call. Host thread.
 */
ORVANEL_API const char* GetVST3ParametersJson(int slotId);

/** The plug-in's whole state (processor and controller) as base64 text, to
 *  store with a project; it restores the plug-in through SetVST3StateBase64
 *  after an unload and reload and in another process. "" with the last error
 *  set when the slot is empty; success clears it. Rewritten by the next call.
 *  Host thread (the one that called InitAudioEngine). */
ORVANEL_API const char* GetVST3StateBase64(int slotId);

/** Restores a state from GetVST3StateBase64. Text that is not base64, not a
 *  saved VST3 state, or the state of another plug-in class is refused and
 *  changes nothing. Sets the last error on failure, clears it on success.
 *  Host thread (the one that called InitAudioEngine). */
ORVANEL_API OrvanelBool SetVST3StateBase64(int slotId, const char* state);

/** Schedules a change of parameter parameterIndex to value (normalised,
 *  limited to 0..1, NaN gives 1) at timeline sample sampleTime (negative
 *  gives 0): while the transport plays, the plug-in processes the samples
 *  before it with the old value and those from it on with the new one.
 *  Changes already behind the transport when it reaches them act at once, in
 *  order. Pending changes are dropped by ShutdownAudioEngine; changes of a
 *  slot unloaded meanwhile are dropped. Sets the last error on failure (no
 *  such slot or parameter, or 32768 changes pending), clears it on success.
 *  Host thread; lock-free. */
ORVANEL_API OrvanelBool ScheduleVST3ParameterSamples(int slotId, int parameterIndex, float value,
                                                     int64_t sampleTime);

/** Shows the editor of the slot's plug-in (instrument or effect) in a window of its own (the same window again
 *  when it was hidden). Sets the last error on failure, clears it on success.
 *  Host thread (the one that called InitAudioEngine). */
ORVANEL_API OrvanelBool OpenVST3Editor(int slotId);

/** Sets parameter number parameterIndex of the slot's plug-in (instrument or
 *  effect) to a normalised
 *  value (limited to 0..1, NaN gives 1). Sets the last error on failure,
 *  clears it on success. Host thread. */
ORVANEL_API OrvanelBool SetVST3Parameter(int slotId, int parameterIndex, float value);

/** Removes every plug-in of the track, its instrument and its insert effects
 *  (closing their editors). Returns 1 and clears the last error. Host
 *  thread. */
ORVANEL_API OrvanelBool UnloadVST3ForTrack(int trackId);

/**
 * Serves plug-in editor windows: dispatches pending window messages and
 * returns within about maxMilliseconds (0: only what is pending now). A host
 * with open editors calls it regularly, for example from a 15 ms timer, on the
 * thread that called InitAudioEngine. Returns 1 when it dispatched; 0 without
 * doing anything on any other thread or before the plug-in host exists.
 * Never touches the last error.
 */
ORVANEL_API OrvanelBool DispatchEditorMessages(int maxMilliseconds);

#ifdef __cplusplus
}
#endif

#endif /* ORVANEL_AUDIO_ENGINE_H */
