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
 * Threads. Every function carries one of these tags, as its last line:
 *   [any-thread]   Any host thread may call it. The engine serializes these
 *                  calls: one runs at a time, and a call made while another
 *                  thread's call runs waits until that one has returned.
 *                  The audio thread never waits for them.
 *   [host-thread]  Does its work only on the engine's host thread: the
 *                  thread that started the plug-in host (the first
 *                  InitAudioEngine, LoadVST3, LoadVST3Effect,
 *                  LoadMasterVST3Effect, LoadLV2, LoadLV2Effect or
 *                  ScanVST3Path after loading or after
 *                  ShutdownAudioEngine; no device is needed), which owns
 *                  plug-in editor windows. Elsewhere it fails at once, as
 *                  it says.
 *                  Serialized as [any-thread].
 *   [never-blocks] Any thread, several at once: never waits for an
 *                  [any-thread] call or for the audio thread (callers only
 *                  take turns among themselves for the few instructions of
 *                  a queue push) and allocates nothing while it succeeds.
 *   [audio-thread] The host's own audio thread, under the "Host" driver
 *                  (RenderAudioBlock): one thread at a time; takes no lock,
 *                  allocates nothing and makes no system call; never waits
 *                  for an [any-thread] call.
 *   No other function may be called from an audio thread or a signal
 *   handler.
 *
 * Booleans. OrvanelBool is one byte. Arguments: 0 is false, any other value
 *   is true. Results are exactly 1 (true) or 0 (false).
 *
 * Texts. Arguments are NUL-terminated 8-bit strings owned by the caller and
 *   read only during the call; NULL is accepted everywhere and treated as the
 *   function says. Results are NUL-terminated, valid UTF-8 (bytes that are
 *   not UTF-8 are given as U+FFFD) and never NULL; JSON results are valid
 *   JSON, with every control character escaped. A result belongs to the
 *   calling thread and stays valid until the same thread calls the same
 *   function again (or ends); do not free or modify it. Copy it if you keep
 *   it longer.
 *
 * Errors. Failures are results (0, false), never exceptions or crashes. The
 *   engine keeps one last-error text, returned by GetLastAudioEngineError,
 *   and its detail, returned by GetLastAudioEngineErrorDetail; both are the
 *   engine's, shared by all threads. Each function says whether it sets the
 *   text on failure, clears it on success, or leaves it alone.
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
 *   engine's own that renders in real time without sound hardware), and
 *   "Host": no device at all, the host renders each block from its own audio
 *   callback with RenderAudioBlock. Plug-in
 *   editor windows need DispatchEditorMessages to be called regularly.
 */
#ifndef ORVANEL_AUDIO_ENGINE_H
#define ORVANEL_AUDIO_ENGINE_H

#include <stdint.h>

#if defined(_WIN32)
/* The DLL's export list is its module definition file. */
#define ORVANEL_API
#elif defined(__GNUC__) || defined(__clang__)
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
 * below), initialises the plug-in host on the calling thread (which becomes
 * the host thread if the plug-in host was not running), empties the live
 * note queue and adopts the device's sample rate and buffer size. When the
 * requested type does not open, the engine tries "JACK", "ALSA" and
 * "Virtual" in turn (after the Windows names, which do not exist on Linux).
 * May be called again: on a running engine whose driver type opens again at
 * the first attempt, audio keeps running. After the device stopped by itself
 * (a JACK server that went away) it opens the requested type again where it
 * can (a restarted server) or the next type that opens.
 * Returns 1 when a driver type is open. Sets the last error on failure
 * (the device layer's message, "No Windows audio driver could be opened." when
 * nothing opened), clears it on success.
 * [any-thread]
 */
ORVANEL_API OrvanelBool InitAudioEngine(void);

/**
 * Attaches the engine to the open device: from now on the audio thread
 * renders. Fails with "Audio engine is not initialized." before a successful
 * InitAudioEngine, and with the device's reason when the open device stopped
 * by itself (see GetEngineStatusJson). Sets the last error on failure,
 * leaves it on success.
 * [any-thread]
 */
ORVANEL_API OrvanelBool StartAudio(void);

/** Detaches the engine from the device; the device stays open. Never fails,
 *  never touches the last error.
 *  [any-thread] */
ORVANEL_API void StopAudio(void);

/**
 * Cancels a running offline render (CancelOfflineRender), stops audio,
 * closes plug-in editors and releases every plug-in, closes the device,
 * silences all sampler voices, empties the live queue, moves the position to
 * 0 and removes scheduled notes and clips. Tracks, samples, mixer settings,
 * tempo and the transport's playing flag stay. InitAudioEngine may follow.
 * Never fails, never touches the last error.
 * [any-thread]
 */
ORVANEL_API void ShutdownAudioEngine(void);

/**
 * Shuts down as ShutdownAudioEngine does, then sets back everything a host
 * can set to its state right after the library was loaded, so that one
 * process can run independent sessions one after another: no tracks (their
 * samples, whole instruments, volumes, pans, mutes, solos and MIDI channel
 * states go), no plug-ins, clips, scheduled notes, messages or parameter
 * changes; no mixer channels, master gain 1, limiter off, meters at 0;
 * transport stopped at position 0, 120 bpm; driver type, device names,
 * sample rate and buffer size as requested at load; test tone off; render
 * threads, sample preload and plug-in scan time limit at their defaults;
 * empty plug-in catalogues and scan failures; offline render status "idle";
 * "streamUnderruns" counted from 0. The next InitAudioEngine discards notes
 * scheduled before it, as the first one after loading does. Kept: files in
 * the scan cache, and the LV2 bundles earlier scans made known to LoadLV2.
 * Returns 1 and clears the last error when everything was reset; 0 with the
 * last error set when something could not be: "The offline render could not
 * be stopped." or, in a child made by fork(), "The plug-ins of the parent
 * process stay loaded in a forked child." (the rest is reset all the same).
 * [any-thread]
 */
ORVANEL_API OrvanelBool ResetAudioEngine(void);

/** The last error text, empty when none. Changes nothing. Also set when the
 *  open device stops by itself ("The JACK server stopped: ...").
 *  [any-thread] */
ORVANEL_API const char* GetLastAudioEngineError(void);

/**
 * What lies behind the last error, for a host to show: the path involved and
 * the system's or the reader's reason, for example
 * "/music/a.wav: Permission denied" or
 * "piano.sfz: sample 'A0.wav' not found in /music/samples".
 * Empty when there is none (no last error, or one without a path such as
 * "MIDI queue is full."). Set and cleared together with the last error.
 * Changes nothing.
 * [any-thread]
 */
ORVANEL_API const char* GetLastAudioEngineErrorDetail(void);

/** The library's version, "MAJOR.MINOR.PATCH" (for example "0.1.0"): the
 *  version of its soname, pkg-config file, CMake package and bindings. A
 *  constant text that stays valid while the library is loaded. Never fails,
 *  never touches the last error.
 *  [never-blocks] */
ORVANEL_API const char* GetEngineVersion(void);

/**
 * Engine status as JSON, for example
 * {"playing":false,"bpm":120,"positionSamples":0,"driver":"JACK",
 *  "outputDevice":"system","sampleRate":48000,"bufferSize":256,"latencyMs":10.6667,
 *  "pluginLatencySamples":0,"streamUnderruns":0,"midiInputSysexDropped":0,
 *  "renderThreads":8}
 * "pluginLatencySamples" is the delay the plug-ins add to the output: the
 * longest track chain's latency (every track is aligned to it at the master
 * bus) plus the master inserts'. "streamUnderruns" counts, since the library
 * was loaded or reset (ResetAudioEngine), the audio blocks in which a voice
 * of a streamed sample (see SetSamplePreloadFrames) reached frames the reader
 * had not brought in yet (once per voice and block), plus the reads of a
 * streamed sample's file that failed or came back short; it stays 0 while the
 * reader keeps up. "midiInputSysexDropped" counts the system exclusive
 * messages of MIDI inputs (OpenMidiInput) that were not played: longer than
 * 256 bytes between F0 and F7, or malformed.
 * "renderThreads" is the number of threads the tracks render on (see
 * SetRenderThreads). Once the engine has raised the process's soft limit of
 * open file descriptors for streamed samples (see SetSamplePreloadFrames),
 * "openFileLimitRaisedFrom" and "openFileLimitRaisedTo" follow with the limit
 * before and after. Once a render gave up a plug-in chain that hung in its
 * processing (see SetRenderThreads), "pluginsLate" counts those given up
 * since the library was loaded or reset (ResetAudioEngine) and "pluginsHeld"
 * those whose plug-in has not returned yet. When the open device stopped by itself (its JACK server
 * went away), a last key "deviceError" gives the reason, for example
 *  ...,"renderThreads":8,"deviceError":"The JACK server stopped: ..."}
 * until InitAudioEngine or SetDriverType opens a device again.
 * A status query does not wait for another thread's export for longer than
 * 100 ms (one that waits for a JACK server that stopped answering, say): it
 * then returns the status composed last. Never touches the last error. Does
 * not wait for a plug-in load that waits for its plug-in's probe or creation
 * on another thread.
 * [any-thread]
 */
ORVANEL_API const char* GetEngineStatusJson(void);

/**
 * How many threads render the tracks: 1 renders everything on the audio
 * thread alone; 0 (the default) chooses the number of cores less one, at most
 * 16; larger counts are limited to 64. With more than one, each block's
 * tracks (their voices, whole instruments and plug-in chains) render in
 * parallel on worker threads woken by the audio thread, which takes its share
 * and then sums the tracks in track order: the output is the same, bit for
 * bit, for every count. Blocks whose tracks are all light stay on the audio
 * thread. Workers take the audio thread's real-time priority when it has
 * one. Offline renders use the same threads. Safe while audio runs: the new
 * count applies from the next block. With more than one, plug-in chains run
 * on the workers only, never on the audio thread: a chain whose plug-in has
 * not returned from its processing 200 ms after the block's other tracks (10
 * s in an offline render) is given up. That track is silent from then on and
 * the plug-in that hung never plays again (its slot can be unloaded or loaded
 * anew at once; what it is still inside is freed once it returns), while
 * every other track, the clips, the master inserts, the meters and the
 * transport go on; "pluginsLate" in the status counts such chains, and a
 * "pluginLate" event tells of each (SetEngineEventCallback). The
 * engine keeps one worker in reserve to take the place of one held that
 * way. With 1 thread, every plug-in runs on the audio thread itself, which
 * cannot give one up: a plug-in that hangs there stops the device.
 * A negative count changes nothing and sets the last error ("The render
 * thread count must be 0 or more."); other counts clear it.
 * [any-thread]
 */
ORVANEL_API void SetRenderThreads(int count);

/* ======================================================================== */
/* Audio devices                                                            */
/* ======================================================================== */

/** Device types as JSON: {"drivers":["ALSA","JACK","Virtual","Host"]}.
 *  [any-thread] */
ORVANEL_API const char* GetAvailableDriverTypesJson(void);

/**
 * Output devices of every device type as JSON (scans each type, which can take
 * a moment; JACK's devices are read through the engine's one JACK client, which
 * stays open): {"devices":[{"deviceName":"Virtual Output","driverType":"Virtual",
 * "isDefault":false}]}.
 * [any-thread]
 */
ORVANEL_API const char* GetAvailableDevicesJson(void);

/**
 * Chooses the driver type: a device-type name ("JACK", "ALSA", "Virtual") or
 * one of the Windows interface names. Before InitAudioEngine any non-NULL text
 * is stored and returns 1 (InitAudioEngine falls back if it does not open).
 * Afterwards the type is opened at once (audio keeps running if it ran); 0
 * when it does not open, with the previous type kept open and audio running
 * on it as before. NULL returns 0. Never touches the last error.
 * [any-thread]
 */
ORVANEL_API OrvanelBool SetDriverType(const char* driverType);

/** Requests an input device by name (NULL or "" means the default) and, with
 *  a device open, applies all requested settings at once. 0 when the device
 *  refuses; the refused name is not kept and the device stays as it was.
 *  Never touches the last error.
 *  [any-thread] */
ORVANEL_API OrvanelBool SetInputDevice(const char* deviceName);

/** Requests an output device by name (NULL or "" means the default) and, with
 *  a device open, applies all requested settings at once. 0 when the device
 *  refuses; the refused name is not kept and the device stays as it was.
 *  Never touches the last error.
 *  [any-thread] */
ORVANEL_API OrvanelBool SetOutputDevice(const char* deviceName);

/** Requests a sample rate in Hz (8000 to 1000000; NaN is refused) and,
 *  with a device open, applies it: 1 only when the device then runs at that
 *  rate. A rate the open device does not offer (a JACK server runs at its
 *  own) is refused and the device stays as it was. On refusal returns 0 with
 *  "Unsupported sample rate."; leaves the last error on success.
 *  [any-thread] */
ORVANEL_API OrvanelBool SetSampleRate(double sampleRate);

/** Requests a buffer size in samples (16 to 65536) and, with a device open,
 *  applies it: 1 only when the device then runs at that size. A size the open
 *  device does not offer is refused and the device stays as it was. On
 *  refusal returns 0 with "Unsupported buffer size."; leaves the last error on
 *  success.
 *  [any-thread] */
ORVANEL_API OrvanelBool SetBufferSize(int bufferSize);

/** The driver type last opened or accepted (initially "ASIO", the engine's
 *  portable default that falls back on Linux).
 *  [any-thread] */
ORVANEL_API const char* GetCurrentDriverType(void);

/** The open output device's name, or the requested name when none is open.
 *  [any-thread] */
ORVANEL_API const char* GetCurrentOutputDeviceName(void);

/** The open device's sample rate in Hz, or the requested one.
 *  [any-thread] */
ORVANEL_API double GetCurrentSampleRate(void);

/** The open device's buffer size in samples, or the requested one.
 *  [any-thread] */
ORVANEL_API int GetCurrentBufferSize(void);

/** Output latency in milliseconds of the open device, or requested buffer
 *  size / requested sample rate when none is open.
 *  [any-thread] */
ORVANEL_API double GetCurrentLatencyMs(void);

/* ======================================================================== */
/* Test tone                                                                */
/* ======================================================================== */

/** Adds a sine of the given frequency (Hz) and linear level to every output
 *  channel, before the master gain. Values are used as given. Fails with
 *  "Audio engine is not initialized." before InitAudioEngine; leaves the last
 *  error on success.
 *  [any-thread] */
ORVANEL_API OrvanelBool PlayTestTone(float frequencyHz, float level);

/** Switches the test tone off. Never fails.
 *  [any-thread] */
ORVANEL_API void StopTestTone(void);

/* ======================================================================== */
/* Live notes                                                               */
/* ======================================================================== */

/**
 * Queues a note-on for the track's sampler instrument and plug-ins; it sounds
 * at the start of the next audio block. Velocity 0 acts as a note-off. A
 * channel outside 0..15 or a note outside 0..127 has no MIDI message: the
 * call returns 0 with "Invalid MIDI message." and nothing reaches the
 * sampler or a plug-in. The queue holds 4095 events; when it is full the
 * event is dropped and the call returns 0 with "MIDI queue is full." (both
 * set at once, or, while another thread's call runs, when the next call
 * starts). While the open device has stopped by itself (its JACK server went
 * away) nothing is queued: 0 with "The audio device has stopped: live notes
 * are not played.", and a "deviceLost" event (SetEngineEventCallback).
 * Leaves the last error on success. Notes sent before InitAudioEngine are discarded by it. Notes from
 * one thread arrive in the order sent.
 * [never-blocks]
 */
ORVANEL_API OrvanelBool SendMidiNoteOn(int trackId, int channel, int note, float velocity);

/** Queues a note-off; as SendMidiNoteOn (a channel or note outside MIDI's
 *  range is refused with "Invalid MIDI message.").
 *  [never-blocks] */
ORVANEL_API OrvanelBool SendMidiNoteOff(int trackId, int channel, int note);

/**
 * Queues one MIDI 1.0 channel message for the track, as SendMidiNoteOn does
 * (same queue, next block). status is 0x80..0xEF with the 0-based channel in
 * its low nibble; data1 and data2 are 0..127 (pass 0 for an unused byte).
 * Note-on (velocity 0 is a note-off) and note-off act as SendMidiNoteOn and
 * SendMidiNoteOff. Each track keeps 16 channel states: program and bank
 * (CC 0/32), modulation (CC 1), volume (CC 7), pan (CC 10, 64 centre, on top
 * of the track pan), expression (CC 11), sustain (CC 64), sostenuto (CC 66:
 * the keys that are down when it goes down sound until it goes up, struck
 * again or not; other notes end with their keys), soft (CC 67), pitch bend
 * and its range (RPN 0 through CC 101/100/6/38, default +-2 semitones) and
 * channel pressure; CC 120 silences the channel at
 * once, CC 121 resets its controllers (General MIDI), CC 123 releases its
 * notes. Gain is (CC7/127)^2 * (CC11/127)^2; a sampler track's channels start
 * at volume 127. Plug-ins receive every message.
 * Returns 0 with "Invalid MIDI message." for any other status or a data byte
 * outside 0..127, with "MIDI queue is full." when the queue is full, and on
 * a stopped device as SendMidiNoteOn (set as SendMidiNoteOn sets it). Leaves the last error on success. Messages sent
 * before InitAudioEngine are discarded by it. Messages from one thread arrive
 * in the order sent, notes included.
 * [never-blocks]
 */
ORVANEL_API OrvanelBool SendMidiMessage(int trackId, int status, int data1, int data2);

/**
 * As SendMidiMessage, for a timeline sample the host knows (a virtual
 * keyboard or a sequencer with a clock of its own): the message plays at
 * timelineSample if that falls in the next block the engine renders, else at
 * the start of that block (a sample already past, or further ahead). The
 * block's samples are the timeline positions it renders (GetTimelinePositionSamples
 * onwards, standing while the transport stands). It travels in a queue of
 * its own (4096 messages), so it keeps no order with SendMidiMessage.
 * Returns 0 with "Invalid MIDI message.", "MIDI queue is full.", or, while
 * the open device has stopped by itself, "The audio device has stopped: live
 * notes are not played." (a "deviceLost" event goes with it); set as
 * SendMidiNoteOn sets it. Leaves the last error on success.
 * [never-blocks]
 */
ORVANEL_API OrvanelBool SendMidiMessageAt(int trackId, int status, int data1, int data2, int64_t timelineSample);

/**
 * Queues one MIDI system exclusive message for the track, as SendMidiMessage
 * queues a channel message (same queue, next block, in the order sent).
 * data holds the bytes between F0 and F7, without them, as FluidSynth's
 * fluid_synth_sysex takes them: 1 to 256 bytes, each 0..127. The sampler of
 * a whole-instrument track acts on, with any device ID:
 *   GM and GM2 system on (7E dd 09 01, 09 03; also GM off, 09 02), GS reset
 *   (41 dd 42 12 40 00 7F 00 41) and XG system on or reset (43 1n 4C 00 00
 *   7E|7F 00): every channel's controllers, program, bank and pitch-bend
 *   range to their General MIDI power-on values, channel 10 (index 9) the
 *   only drum channel, master volume and tuning to their defaults, every
 *   note silenced;
 *   master volume (7F dd 04 01 ll mm): the track's instrument at
 *   (v / 16383)^2, the law of CC 7 (16383 by default);
 *   master fine tuning (7F dd 04 03 ll mm: (v - 8192) * 100 / 8192 cents) and
 *   master coarse tuning (7F dd 04 04 ll mm: mm - 64 semitones), which add;
 *   GS use-for-rhythm-part (41 dd 42 12 40 1p 15 mm cs, a valid Roland
 *   checksum): part p's channel (p 0 is channel index 9, 1..9 are 0..8,
 *   A..F are 10..15) plays the drum kit (mm 1 or 2) or melodic programs
 *   (mm 0), at once with its current program number and at its next
 *   program changes.
 * Every message, these included, reaches the track's plug-ins unchanged (as
 * F0 data F7); the sampler ignores the others. Returns 0 with "Invalid system
 * exclusive message." for NULL data, a length outside 1..256 or a byte above
 * 127 (a message passed with its F0 and F7), with "MIDI queue is full." when
 * the queue lacks room for the whole message (a message takes one queue
 * slot per five bytes; nothing is queued then), and on a stopped device as
 * SendMidiNoteOn (set as SendMidiNoteOn sets it). Leaves the last error on
 * success.
 * [never-blocks]
 */
ORVANEL_API OrvanelBool SendMidiSysex(int trackId, const unsigned char* data, int length);

/* ======================================================================== */
/* Transport and timeline notes                                             */
/* ======================================================================== */

/** Starts the transport: scheduled notes play, clips sound, the position
 *  advances with every block.
 *  [any-thread] */
ORVANEL_API void PlayTransport(void);

/** Stops the transport; the position stays.
 *  [any-thread] */
ORVANEL_API void StopTransport(void);

/** 1 while the transport plays.
 *  [any-thread] */
ORVANEL_API OrvanelBool IsTransportPlaying(void);

/** Sets the tempo in beats per minute (at least 1; NaN gives 1). Notes already
 *  scheduled keep their sample positions.
 *  [any-thread] */
ORVANEL_API void SetBpm(double bpm);

/** The stored tempo.
 *  [any-thread] */
ORVANEL_API double GetBpm(void);

/** Moves the transport (negative positions give 0). Scheduled notes before
 *  the new position are discarded at the next block while playing.
 *  [any-thread] */
ORVANEL_API void SetTimelinePositionSamples(int64_t positionSamples);

/** The timeline position of the next block's first sample.
 *  [any-thread] */
ORVANEL_API int64_t GetTimelinePositionSamples(void);

/*
 * Events at one sample. Every renderer (sampler tracks, whole instruments,
 * and plug-ins, which receive each event at its offset in the block) takes
 * the events that fall on one sample in this order:
 *   1. channel messages: controllers, program changes, pitch bend, pressure;
 *   2. the note-offs that end a note started before that sample (the first
 *      note-off of each key that sounds when the sample begins);
 *   3. the note-ons;
 *   4. the remaining note-offs: they end the notes that started at that
 *      sample.
 * So a key re-struck on the sample where its previous note ends plays the new
 * note, whichever of the two events was scheduled or sent first, and a note
 * whose note-on and note-off fall on one sample starts and then ends. This
 * holds alike for scheduled notes, scheduled messages (0x90 and 0x80) and live
 * events, which all act at the start of the block they arrive in. Within each
 * group the events keep their order: live events first, in the order sent,
 * then the scheduled ones in the order scheduled. A key sounds, for this
 * order, from its note-on until its next note-off or a CC 120 or CC 123 on
 * its channel, whatever the sustain pedal holds.
 */

/**
 * Schedules a note on the timeline at startSample (negative gives 0) lasting
 * lengthSamples (at least 1); velocity is limited to 0..1. Each note plays
 * once, at its exact sample, while the transport passes it (an offline
 * render plays it without using it up). A channel outside 0..15 or a note
 * outside 0..127 is not scheduled. Notes scheduled before the first
 * InitAudioEngine are discarded by it; an offline render before it plays
 * them. The timeline holds any number of notes and messages (memory is the
 * only bound); the call never waits for the audio device, whether the
 * transport plays or stands. A note that cannot be stored (out of memory)
 * sets the last error to "Scheduled event could not be stored."; otherwise
 * the last error is left as it was.
 * [any-thread]
 */
ORVANEL_API void ScheduleMidiNoteSamples(int trackId, int channel, int note, float velocity, int64_t startSample,
                                         int64_t lengthSamples);

/** As ScheduleMidiNoteSamples, with start and length in beats converted once,
 *  at the tempo and device rate of this moment.
 *  [any-thread] */
ORVANEL_API void ScheduleMidiNoteBeats(int trackId, int channel, int note, float velocity, double startBeat,
                                       double lengthBeats);

/**
 * Sets the transport loop: while enabled and playing, the position wraps from
 * endSample to startSample at that exact sample, within a block (a position at
 * or past endSample plays on). MIDI clips, audio clips and plug-in
 * automation (ScheduleVST3ParameterSamples) inside the loop sound again on
 * every pass; one-shot scheduled notes and messages play once. Sets the last error on failure ("The loop
 * must start at 0 or later and end after its start." unless
 * 0 <= startSample < endSample; the loop stays as it was), clears it on
 * success.
 * Once a loop has been set, GetEngineStatusJson reports it as "loop":
 * {"enabled":true,"startSample":0,"endSample":96000}.
 * [any-thread]
 */
ORVANEL_API OrvanelBool SetTransportLoop(int64_t startSample, int64_t endSample, OrvanelBool enabled);

/**
 * Removes the one-shot scheduled notes and messages (ScheduleMidiNote...,
 * ScheduleMidiMessageSamples) of track trackId that have not played yet and
 * the plug-in automation points (ScheduleVST3ParameterSamples) of its
 * plug-ins, at the next block; -1: of every track. Note-offs of notes that have started
 * stay, so that nothing hangs. MIDI clips are not touched. Returns 1 and
 * clears the last error.
 * [any-thread]
 */
ORVANEL_API OrvanelBool ClearScheduledEvents(int trackId);

/**
 * Schedules one MIDI channel message (as SendMidiMessage) at sampleTime on the
 * timeline (negative gives 0); it plays once, at its exact sample, while the
 * transport passes it. Events at one sample play in the order given above
 * ScheduleMidiNoteSamples. Returns 0 with "Invalid MIDI message." for a bad
 * status or data byte and with "Scheduled event could not be stored." when
 * the message cannot be stored (out of memory; the timeline holds as many as
 * ScheduleMidiNoteSamples does, and the call never waits for the device).
 * As for scheduled notes, messages scheduled before the first
 * InitAudioEngine are discarded by it (an offline render before it plays
 * them). Leaves the last error on success.
 * [any-thread]
 */
ORVANEL_API OrvanelBool ScheduleMidiMessageSamples(int trackId, int status, int data1, int data2,
                                                   int64_t sampleTime);

/**
 * Schedules one system exclusive message (data and length as SendMidiSysex
 * takes them; the bytes are copied) at sampleTime on the timeline (negative
 * gives 0); it plays once, at its exact sample, while the transport passes
 * it, among the channel messages of that sample in the order scheduled.
 * Returns 0 with "Invalid system exclusive message." as SendMidiSysex
 * refuses, and with "Scheduled event could not be stored." when it cannot be
 * stored (out of memory; nothing of it plays). As for scheduled notes,
 * messages scheduled before the first InitAudioEngine are discarded by it.
 * Leaves the last error on success.
 * [any-thread]
 */
ORVANEL_API OrvanelBool ScheduleMidiSysexSamples(int trackId, const unsigned char* data, int length,
                                                 int64_t sampleTime);

/* ======================================================================== */
/* Sampler tracks and instruments                                           */
/* ======================================================================== */

/** Creates the sampler track with defaults (volume 1, pan 0, root key 60) if
 *  it does not exist. Returns 1.
 *  [any-thread] */
ORVANEL_API OrvanelBool CreateSamplerInstrument(int trackId);

/** Removes the track's instrument: its sample or whole instrument, its
 *  instrument plug-in and its insert effects. Returns 1 and clears the last
 *  error.
 *  [any-thread] */
ORVANEL_API OrvanelBool ClearTrackInstrument(int trackId);

/** Track volume, linear 0..2. Volume, pan, mute and solo apply to all the
 *  track's sound: sampler voices, instrument plug-in and insert effects.
 *  [any-thread] */
ORVANEL_API void SetTrackVolume(int trackId, float volume);

/** Track pan, -1 (left) .. +1 (right), linear balance.
 *  [any-thread] */
ORVANEL_API void SetTrackPan(int trackId, float pan);

/** How the track's voices read their samples between stored points: 0
 *  linear (2 points), 1 cubic (4-point Lagrange), 2 sinc (7-point
 *  Kaiser-windowed sinc). The higher the quality the fewer images a pitched
 *  sample leaves above its own band, at a higher cost per voice (see the
 *  benchmark report). Until it is called, whole-instrument tracks
 *  (LoadInstrumentPresetToTrack) play cubic and single-sample tracks
 *  (LoadInstrumentToTrack) linear; once set it stays with the track through
 *  later loads. Takes effect from the next block, sounding voices included.
 *  Returns 0 with the reason for another quality; sets the last error on
 *  failure, clears it on success.
 *  [any-thread] */
ORVANEL_API OrvanelBool SetTrackInterpolation(int trackId, int quality);

/** Mutes or unmutes the track; a muted track's voices stand still.
 *  [any-thread] */
ORVANEL_API void SetTrackMute(int trackId, OrvanelBool mute);

/** Solo: while any track is soloed only soloed tracks sound.
 *  [any-thread] */
ORVANEL_API void SetTrackSolo(int trackId, OrvanelBool solo);

/**
 * Clears the track's instrument (sample or instrument plug-in; its insert
 * effects stay), then reads a WAV, SFZ, SF2 or PAT
 * file (chosen by extension, any letter case) and installs its sample with the
 * root key (limited to 0..127; SFZ, SF2 and PAT files may give their own).
 * An SFZ file gives its first sample= (a WAV file); when its own text names
 * none, or names it through a $variable, the first region's sample as
 * LoadInstrumentPresetToTrack reads the file (#include and #define expanded).
 * Only regular files are read: a FIFO, socket, device or folder is refused at
 * once, never waited for. A WAV file must state a sample rate from 1 to
 * 10000000 Hz ("Unsupported WAV sample rate.") and be PCM of 16, 24 or 32
 * bits or 32-bit float; NaN and infinite float samples are read as 0.
 * The file is read on the calling thread without holding any lock the audio
 * thread needs (a WAV with 8 MiB of sample data or more is decoded with the
 * help of up to three threads of the call's own, all ended before it
 * returns). The same unchanged file loaded the same way on several tracks
 * (or as several clips) is read once and shared while any of them holds it.
 * Returns 1 when the track plays the file; clears the last error
 * on success, sets it to the reader's message on failure, with the path and
 * reason as its detail (the track then stays empty).
 * [any-thread]
 */
ORVANEL_API OrvanelBool LoadInstrumentToTrack(int trackId, const char* path, int rootKey);

/** As LoadInstrumentToTrack, but the file is always read as WAV and the root
 *  key is stored unchanged.
 *  [any-thread] */
ORVANEL_API OrvanelBool LoadSampleToInstrument(int trackId, const char* path, int rootKey);

/**
 * Sets the preload: how many frames of each sample are read into memory when
 * it loads (65536 until set). A sample longer than the preload (a WAV, FLAC
 * or Ogg sample of an SFZ instrument, an SF2 or SF3 sample, a WAV instrument
 * or a WAV clip) keeps only its first frames in memory; the rest is read from
 * its file by the engine's background reader thread ahead of the voices that
 * play it, and released again once nobody has played the sample for about
 * 1.5 s. The file stays open while the sample is loaded, so deleting it
 * changes nothing; frames that cannot be read while it plays (the file was
 * cut short, a read error) play as silence and are counted in
 * "streamUnderruns" (GetEngineStatusJson). A live device never waits for the
 * reader: a voice whose frames have not arrived yet plays silence for them
 * and is counted there too. An offline render waits for the reader before
 * each block (at most 1 s a block), so its file holds every frame.
 * Each streamed file keeps one file descriptor open. The first time a sample
 * streams, the engine raises the process's soft limit of open descriptors
 * (RLIMIT_NOFILE) to its hard limit, so that a large library can stay open;
 * streams leave 256 descriptors below the limit to the host, and beyond that
 * samples are read whole. A host that must keep its limit (one that uses
 * select(), which cannot take descriptors above 1023) calls
 * SetSamplePreloadFrames(0) before loading anything: nothing streams and the
 * limit is never raised. GetEngineStatusJson reports the limit and whether
 * the engine raised it ("openFileLimitRaisedFrom", "openFileLimitRaisedTo").
 * 0 turns streaming off: samples loaded afterwards are read whole. Values from
 * 1 to 4095 count as 4096. A negative value is refused with "Sample preload
 * must be 0 frames or more." and the preload stays as it was. Applies to the
 * loads after the call (a file loaded again with another preload is read
 * again); loaded samples keep theirs. A zone of a whole instrument that
 * starts further into its sample (an SF2 start offset, an SFZ offset=) finds
 * its start in memory as well: the sample then keeps its frames up to the
 * furthest such start plus the preload (every frame before a zone's end for a
 * zone played backwards), for every zone of every loaded instrument that
 * plays it. Sets the last error on refusal, leaves it otherwise.
 * [any-thread]
 */
ORVANEL_API void SetSamplePreloadFrames(int frames);

/**
 * The presets of an instrument file as
 * {"presets":[{"bank":0,"program":0,"name":"Yamaha Grand Piano"},...]},
 * ordered by bank then program. An SFZ, GF1 patch or WAV file gives one entry,
 * bank 0 program 0, named after the file without its extension; an entry may
 * carry "unsupportedOpcodes":[...], what the file asks for that the engine
 * does not play, and (SFZ) "missingSamples":[...], the sample files it names
 * that are not there, each as the full path looked at, in the order first
 * named (the instrument plays without their regions). On failure
 * {"presets":[]} with the reader's message as the last error and the path
 * and reason as its detail; clears the last error on success. The text lives
 * until the next call of this function on the calling thread. The file is
 * read on the calling thread.
 * [any-thread]
 */
ORVANEL_API const char* GetInstrumentPresetsJson(const char* path);

/**
 * Clears the track (sample, plug-ins) as LoadInstrumentToTrack does, then
 * installs the whole instrument of preset bank:program of an SF2/SF3 file, or
 * of the whole file for the other formats (bank and program ignored): every
 * zone over its keys and velocities, loops, envelopes, filter, at least 256
 * voices. A missing preset fails with "No preset B:P in the SoundFont.". The
 * same file on several tracks is read once (while any track holds it).
 * SF2/SF3: program changes on the track's channels choose among the file's
 * presets (bank select CC 0; the drum channel the kits of bank 128). The
 * load reads the samples of the preset asked for and of the standard drum
 * kit (128:0) only; any other preset is read when a program change first
 * chooses it, by a loader thread of the engine: a channel whose program
 * change chose a preset not read yet is silent until it is (a few ms to a
 * second). The program changes of MIDI clips (LoadMidiFileClip,
 * AddMidiClipMessage) and of ScheduleMidiMessageSamples have their presets
 * read ahead, when they are added, and an offline render waits (up to 10 s
 * a block) for every preset asked for before it renders on.
 * SFZ: #define and #include are read wherever they stand on a line; a
 * region whose sample file is not there is left out (GetInstrumentPresetsJson
 * lists those files as "missingSamples"; the load still succeeds and clears
 * the last error and its detail), and the load fails only when no region is
 * left, with the first missing sample's message and the detail
 * "<sfz path>: sample not found: <path>" (or "N samples not found: <path>,
 * ..."). A sample that is there but cannot be read fails the load.
 * Returns 1 when the track plays the instrument and clears the last error;
 * on failure the track stays silent with the reason as the last error and
 * the path and reason as its detail.
 * [any-thread]
 */
ORVANEL_API OrvanelBool LoadInstrumentPresetToTrack(int trackId, const char* path, int bank, int program);

/* ======================================================================== */
/* Timeline audio clips                                                     */
/* ======================================================================== */

/**
 * Reads a WAV file and places it on the timeline as clip clipId (replacing a
 * clip of that number, whose gain returns to 1): it sounds from startSample
 * (negative gives 0), starting at file frame sourceOffset, for lengthSamples
 * device samples (0 or less: to the end of the file), resampled to the device
 * rate. Clips sound only while the transport plays, through their track's
 * insert effects, volume, pan, mute and solo, and are metered with the track
 * (a track with nothing but clips has the default strip and a meter). The
 * file is read as for LoadInstrumentToTrack. Sets the last error and its
 * detail on failure (the old clip then stays), clears them on success.
 * [any-thread]
 */
ORVANEL_API OrvanelBool AddAudioClip(int clipId, int trackId, const char* path, int64_t startSample,
                                     int64_t sourceOffset, int64_t lengthSamples);

/** Removes a clip; 0 when there is none.
 *  [any-thread] */
ORVANEL_API OrvanelBool RemoveAudioClip(int clipId);

/** Sets a clip's gain (limited to 0..2); 0 when there is no such clip.
 *  [any-thread] */
ORVANEL_API OrvanelBool SetAudioClipGain(int clipId, float gain);

/**
 * Loops clip clipId: from the moment its read position reaches file frame
 * loopEndFrame (limited to the file's end) it goes on from loopStartFrame,
 * again and again, for the clip's whole timeline length (a clip of length 0
 * keeps the length of its file). enabled 0 plays the file straight again.
 * Sets the last error on failure ("Audio clip does not exist.", "The clip's
 * loop must start at frame 0 or later and end after its start."), clears it
 * on success.
 * [any-thread]
 */
ORVANEL_API OrvanelBool SetAudioClipLoop(int clipId, int64_t loopStartFrame, int64_t loopEndFrame,
                                         OrvanelBool enabled);

/**
 * Equal-power fades at the clip's ends: over its first fadeInSamples timeline
 * samples the gain rises as sin(pi/2 * n / fadeIn), over its last
 * fadeOutSamples it falls as sin(pi/2 * (length - n) / fadeOut); 0 for no
 * fade. Sets the last error on failure ("Audio clip does not exist.", "Fade
 * lengths must not be negative."), clears it on success.
 * [any-thread]
 */
ORVANEL_API OrvanelBool SetAudioClipFades(int clipId, int64_t fadeInSamples, int64_t fadeOutSamples);

/* ======================================================================== */
/* Timeline MIDI clips                                                      */
/* ======================================================================== */

/**
 * Creates MIDI clip clipId on track trackId (replacing a clip of that number,
 * which ends its sounding notes), empty, from startSample (negative gives 0)
 * for lengthSamples timeline samples (0 or less: until its last event). Its
 * events play every time the transport passes them: after a seek back, on
 * every loop pass, in every offline render. Playback, a seek or a loop wrap
 * that lands inside the clip first gives each of its channels the bank,
 * program, controllers (but data entry, parameter numbers, sostenuto and channel mode
 * messages), pitch bend and channel pressure it set before that position;
 * notes that started before it are not started. Stopping, seeking, a wrap,
 * moving, replacing or removing the clip and its end end the notes it left
 * sounding (note-offs, sustain pedal released). At one sample: channel
 * messages, then note-offs of notes that started earlier, then note-ons,
 * then the ends of notes of length 0 (after the scheduled events there).
 * Edits while playing take effect at the next block. Returns 1 and clears
 * the last error.
 * [any-thread]
 */
ORVANEL_API OrvanelBool AddMidiClip(int clipId, int trackId, int64_t startSample, int64_t lengthSamples);

/**
 * Adds a note to clip clipId: channel 0..15, note 0..127, velocity 0..1, at
 * offsetSamples from the clip's start (0 or more) lasting lengthSamples (0 or
 * more; 0 gives a note-on and its note-off at one sample). Sets the last error
 * on failure ("MIDI clip does not exist.", "MIDI channel must be 0 to 15.",
 * "MIDI note must be 0 to 127.", "Velocity must be between 0 and 1.", "MIDI
 * clip offset must not be negative.", "MIDI note length must not be
 * negative."), clears it on success. Events added in a burst are handed to
 * the audio thread together, within a few milliseconds (at once by
 * PlayTransport, SetTimelinePositionSamples and StartOfflineRender), so a
 * call costs about the same whatever the clip's length.
 * [any-thread]
 */
ORVANEL_API OrvanelBool AddMidiClipNote(int clipId, int channel, int note, float velocity, int64_t offsetSamples,
                                        int64_t lengthSamples);

/**
 * Adds one MIDI channel message (as SendMidiMessage) to clip clipId at
 * offsetSamples from its start. Sets the last error on failure ("MIDI clip
 * does not exist.", "Invalid MIDI message.", "MIDI clip offset must not be
 * negative."), clears it on success.
 * [any-thread]
 */
ORVANEL_API OrvanelBool AddMidiClipMessage(int clipId, int status, int data1, int data2, int64_t offsetSamples);

/**
 * Reads a Standard MIDI File of format 0 or 1 (the track chunks its header
 * declares; ticks per quarter with its tempo map, or SMPTE time) into MIDI
 * clip clipId on track trackId from startSample (negative gives 0), as
 * AddMidiClip of length 0 with every note and channel message of every
 * channel at its timeline sample (tempo map turned into samples at the
 * device's rate of this moment; notes last at least one sample; system
 * exclusive messages of up to 256 bytes play as SendMidiSysex's do, ahead
 * of the channel messages at their sample, longer ones and meta events
 * other than tempo are skipped). A damaged or
 * truncated file (also one whose last track chunk is cut short) is refused
 * and the old clip of that number stays. Sets the last error on failure:
 * "MIDI file could not be loaded." with the path and the reason in its detail
 * ("/songs/a.mid: A chunk at byte 14 is longer than the rest of the file
 * (truncated file)."), "MIDI file path is empty." for an empty path or NULL.
 * Files above 16 MB are refused. Clears the last error and its detail on
 * success.
 * [any-thread]
 */
ORVANEL_API OrvanelBool LoadMidiFileClip(int clipId, int trackId, const char* path, int64_t startSample);

/**
 * Moves clip clipId to track trackId at startSample (negative gives 0); the
 * notes it left sounding end. Sets the last error on failure ("MIDI clip does
 * not exist."), clears it on success.
 * [any-thread]
 */
ORVANEL_API OrvanelBool MoveMidiClip(int clipId, int trackId, int64_t startSample);

/** Removes clip clipId; the notes it left sounding end. Sets the last error on
 *  failure ("MIDI clip does not exist."), clears it on success.
 *  [any-thread] */
ORVANEL_API OrvanelBool RemoveMidiClip(int clipId);

/**
 * The MIDI clips as JSON, in clip order:
 * {"clips":[{"id":1,"trackId":2,"startSample":0,"lengthSamples":96000,"events":40}]}
 * lengthSamples is the clip's length (until its last event when created with
 * 0); events counts note-ons, note-offs and messages. Never touches the last
 * error.
 * [any-thread]
 */
ORVANEL_API const char* GetMidiClipsJson(void);

/* ======================================================================== */
/* Mixer and meters                                                         */
/* ======================================================================== */

/** Master gain (linear, limited to 0..2) on output channels 0 and 1.
 *  [any-thread] */
ORVANEL_API void SetMasterGain(float gain);

/** Switches the master safety limiter on or off (off at load): a peak
 *  limiter on output channels 0 and 1 after the master gain that keeps every
 *  sample at or below -0.3 dBFS (instant attack, 150 ms release). Never
 *  fails.
 *  [any-thread] */
ORVANEL_API void SetMasterLimiter(OrvanelBool enabled);

/**
 * Sends of a track's sound, after its volume, pan, mute and solo, to the
 * master reverb and chorus: reverb and chorus from 0 (none, the default) to
 * 1. They apply to every track's own sound (a single sample, a whole
 * instrument, plug-ins, clips); a whole instrument's MIDI channels also feed
 * the effects by their own CC 91 (reverb) and CC 93 (chorus) sends, on top
 * of these. The track need not exist yet. The effects must be on
 * (SetMasterEffectsJson) for a send to be heard. Returns 0 when a send is
 * outside 0..1 or not a number ("Track sends must be from 0 to 1.") and
 * changes nothing then; sets the last error on failure, clears it on
 * success.
 * [any-thread]
 */
ORVANEL_API OrvanelBool SetTrackSends(int trackId, float reverb, float chorus);

/**
 * Sets the master reverb and chorus from JSON; keys left out keep their
 * values (the defaults are FluidSynth's):
 * {"reverb":{"enabled":false,"roomSize":0.2,"damping":0,"width":0.5,
 *  "level":0.9},
 *  "chorus":{"enabled":false,"voices":3,"level":2,"speed":0.3,"depth":8}}
 * reverb: roomSize 0..1 (decay time, about 0.6 s at 0 to 11 s at 1),
 * damping 0..1 (how much faster the highs decay), width 0..1 (stereo spread
 * of the tail), level 0..1 (wet gain). chorus: voices 0..99 (whole number),
 * level 0..10 (gain of the voices' sum), speed 0.1..5 (Hz), depth 0..256
 * (milliseconds, peak to peak). Both effects are off at load and after
 * ResetAudioEngine: output is then exactly as without them. Their sound
 * joins the tracks' sum ahead of the master inserts and the master gain.
 * Returns 0 with the reason when the text is not JSON, a key is unknown or a
 * value is of the wrong type or out of range, and changes nothing then; sets
 * the last error on failure, clears it on success.
 * [any-thread]
 */
ORVANEL_API OrvanelBool SetMasterEffectsJson(const char* json);

/**
 * The master effects' settings as SetMasterEffectsJson takes them, every key
 * present, and the tracks' sends in track order (tracks with both sends at 0
 * are left out):
 * {"reverb":{"enabled":true,"roomSize":0.2,"damping":0,"width":0.5,
 *  "level":0.9},"chorus":{"enabled":false,"voices":3,"level":2,"speed":0.3,
 *  "depth":8},"sends":[{"trackId":1,"reverb":0.3,"chorus":0}]}
 * Never touches the last error.
 * [any-thread]
 */
ORVANEL_API const char* GetMasterEffectsJson(void);

/** Stores a mixer channel's settings (gain 0..2, pan -1..1); they are
 *  reported in the meters text from the next block on.
 *  [any-thread] */
ORVANEL_API void SetMixerChannel(int channelId, float gain, float pan, OrvanelBool mute, OrvanelBool solo);

/**
 * Peak meters of the last rendered block as JSON, linear amplitudes:
 * {"master":{"left":0.1,"right":0.1,"peakLeft":0.8,"peakRight":0.7},
 *  "channels":[{"id":3,"gain":0.8,"pan":-0.5,"mute":true,"solo":false,
 *  "left":0,"right":0}],"tracks":[{"id":1,"left":0.5,"right":0.5,
 *  "peakLeft":0.9,"peakRight":0.9}]}
 * "tracks" holds, in track order, every track that rendered (one with a
 * sample, a whole instrument, plug-ins or clips), with its peaks after its volume,
 * pan, mute and solo. "peakLeft" and "peakRight" are the highest peaks since
 * the previous GetMixerMetersJson call (any thread's), so a host polling at
 * any rate misses no peak: each block's peak is reported by one call.
 * Does not wait for a plug-in load that waits for its plug-in's probe or
 * creation on another thread.
 * [any-thread]
 */
ORVANEL_API const char* GetMixerMetersJson(void);

/* ======================================================================== */
/* VST3 plug-ins                                                            */
/* ======================================================================== */

/** Scans a .vst3 bundle or a folder tree for VST3 plug-ins and rebuilds the
 *  catalogue. Each bundle is probed in a process of its own (see "Plug-in
 *  scanning" below), so no plug-in code runs in yours during a scan. Sets
 *  the last error on failure (nothing found; the previous catalogue stays),
 *  clears it on success.
 *  [any-thread] */
ORVANEL_API OrvanelBool ScanVST3Path(const char* path);

/** The plug-in catalogue of the last successful scan as JSON
 *  ({"plugins":[]} before InitAudioEngine).
 *  [any-thread] */
ORVANEL_API const char* GetVST3PluginsJson(void);

/** Creates the plug-in of a .vst3 bundle on slot slotId as the instrument of
 *  track trackId, replacing what the slot held and the track's instrument
 *  (its sampler sample, whole instrument or instrument plug-in); its insert
 *  effects stay. The plug-in's output goes through the track's effects,
 *  volume, pan, mute and solo. A bundle whose module file is not a regular
 *  file (a FIFO, a device) is refused before anything loads it. Sets the last
 *  error and its detail on failure, clears them on success.
 *  [any-thread] */
ORVANEL_API OrvanelBool LoadVST3(int slotId, const char* path, int trackId);

/** Loads a VST3 plug-in (the class chosen as LoadVST3 chooses; effects are
 *  accepted) into the insert chain of track trackId at position (0 is first,
 *  past the end appends, negative is 0). Each effect is fed the stereo audio
 *  of the one before (the track's sampler voices plus its instrument plug-in
 *  first) and the track's MIDI; the chain comes before the track's volume,
 *  pan, mute and solo. The track need not exist yet. Slot ids are one space
 *  for instruments and effects: a used slot is replaced. Sets the last error
 *  on failure (the slot stays as it was), clears it on success. Waits for the
 *  audio thread to take the new chain.
 *  [any-thread] */
ORVANEL_API OrvanelBool LoadVST3Effect(int slotId, const char* path, int trackId, int position);

/** As LoadVST3Effect, into the master bus inserts, which process the sum of
 *  every track before the master gain and meters. Sets the last error on
 *  failure, clears it on success.
 *  [any-thread] */
ORVANEL_API OrvanelBool LoadMasterVST3Effect(int slotId, const char* path, int position);

/** Removes one plug-in (instrument, track effect or master effect), closing
 *  its editor. Sets the last error on failure ("VST3 plugin is not loaded."
 *  when the slot holds none), clears it on success.
 *  [any-thread] */
ORVANEL_API OrvanelBool UnloadVST3Slot(int slotId);

/**
 * The slot's parameters as JSON, by index (as SetVST3Parameter counts them),
 * values normalised 0..1, "text" the display text of the value, "label" its
 * unit, "steps" 0 for a continuous parameter, "isProgramChange" true for the
 * parameter that selects the plug-in's program (VST3 plug-ins whose
 * component is their controller; false otherwise), "isBypass" for its
 * bypass switch:
 * {"parameters":[{"index":0,"id":"…","name":"…","value":0.5,"default":0.5,
 *  "text":"-20.0 dB","label":"dB","steps":0,"automatable":true,
 *  "isProgramChange":false,"isBypass":false}],"latencySamples":0}
 * An empty slot gives {"parameters":[],"latencySamples":0} and sets the last
 * error; success clears it. Rewritten by the next call.
 * [any-thread]
 */
ORVANEL_API const char* GetVST3ParametersJson(int slotId);

/** The plug-in's whole state (processor and controller) as base64 text, to
 *  store with a project; it restores the plug-in through SetVST3StateBase64
 *  after an unload and reload and in another process. "" with the last error
 *  set when the slot is empty; success clears it. Rewritten by the next call.
 *  [host-thread] */
ORVANEL_API const char* GetVST3StateBase64(int slotId);

/** Restores a state from GetVST3StateBase64. Text that is not base64, not a
 *  saved VST3 state, or the state of another plug-in class is refused and
 *  changes nothing. Sets the last error on failure, clears it on success.
 *  [host-thread] */
ORVANEL_API OrvanelBool SetVST3StateBase64(int slotId, const char* state);

/** Places an automation point: parameter parameterIndex changes to value
 *  (normalised, limited to 0..1, NaN gives 1) at timeline sample sampleTime
 *  (negative gives 0): while the transport plays, the plug-in processes the
 *  samples before it with the old value and those from it on with the new
 *  one. Points stay and act every time the transport passes them (after a
 *  seek back, on every loop pass, in every offline render); when playback
 *  or a render starts, seeks or wraps, each automated parameter takes the
 *  value of its last point before that position. A point placed behind the
 *  playing transport acts at the next block. ClearScheduledEvents removes
 *  points, unloading or replacing the slot's plug-in removes its points,
 *  ShutdownAudioEngine removes all. Sets the last error on failure (no such
 *  slot or parameter, or 32768 points stored), clears it on success.
 *  [any-thread] */
ORVANEL_API OrvanelBool ScheduleVST3ParameterSamples(int slotId, int parameterIndex, float value,
                                                     int64_t sampleTime);

/** Shows the editor of the slot's plug-in (instrument or effect) in a window
 *  of its own (the same window again when it was hidden). Sets the last error
 *  on failure ("Could not acquire JUCE message manager lock for the VST3
 *  GUI." on another thread than the host thread), clears it on success.
 *  [host-thread] */
ORVANEL_API OrvanelBool OpenVST3Editor(int slotId);

/** Sets parameter number parameterIndex of the slot's plug-in (instrument or
 *  effect) to a normalised
 *  value (limited to 0..1, NaN gives 1). Sets the last error on failure,
 *  clears it on success.
 *  [any-thread] */
ORVANEL_API OrvanelBool SetVST3Parameter(int slotId, int parameterIndex, float value);

/** Sets parameter number parameterIndex of the slot's plug-in (VST3 or LV2)
 *  from a display text such as "-12 dB" or "On", read by the plug-in itself.
 *  A plug-in gives a value for any text, so the engine takes a text as read
 *  when its value differs from the value the plug-in gives for a text no
 *  plug-in reads, or else when the plug-in displays that value as the text
 *  (case aside) or as a text starting with the same number. Fails, changing
 *  nothing, with "VST3 plugin is not loaded.", "VST3 parameter index is out
 *  of range." or "VST3 parameter text is not understood by the plug-in."
 *  (also for NULL or blank text). Sets the last error on failure, clears it
 *  on success.
 *  [any-thread] */
ORVANEL_API OrvanelBool SetVST3ParameterText(int slotId, int parameterIndex, const char* text);

/** Removes every plug-in of the track, its instrument and its insert effects
 *  (closing their editors). Returns 1 and clears the last error.
 *  [any-thread] */
ORVANEL_API OrvanelBool UnloadVST3ForTrack(int trackId);

/**
 * Serves plug-in editor windows: dispatches pending window messages and
 * returns within about maxMilliseconds (0: only what is pending now). A host
 * with open editors calls it regularly, for example from a 15 ms timer.
 * Returns 1 when it dispatched; 0 without doing anything on any other thread
 * than the host thread, before the plug-in host exists, or when another
 * thread's call kept the engine busy for the whole of maxMilliseconds; 0 also
 * when the X server does not answer within maxMilliseconds (at least 250 ms
 * until it failed to answer once) or the connection to it was lost, and
 * then nothing waits for the server.
 * Never touches the last error.
 * [host-thread]
 */
ORVANEL_API OrvanelBool DispatchEditorMessages(int maxMilliseconds);

/* ======================================================================== */
/* LV2 plug-ins                                                             */
/* ======================================================================== */
/* An LV2 slot is a slot like any other: OpenVST3Editor (its X11 editor, served
 * by DispatchEditorMessages), SetVST3Parameter and UnloadVST3ForTrack work on
 * it as on a VST3 slot. */

/** Scans the LV2 bundles (".lv2" folders) in the folders of path, separated
 *  by ':' (NULL or empty: the folders of LV2_PATH, then ~/.lv2, /usr/lib/lv2
 *  and /usr/local/lib/lv2), and rebuilds the LV2 catalogue. Each bundle is
 *  probed in a process of its own, which also creates each plug-in once.
 *  Sets the last error on failure (no bundle found; the previous catalogue
 *  stays), clears it on success.
 *  [any-thread] */
ORVANEL_API OrvanelBool ScanLV2Plugins(const char* path);

/** The LV2 catalogue of the last successful LV2 scan as JSON:
 *  {"plugins":[...],"filesScanned":N,"errors":[...]} with entries as in
 *  GetVST3PluginsJson plus "uri" (the plug-in's URI; "path" and "file" name
 *  its bundle). {"plugins":[]} before any scan. Rewritten by the next
 *  successful LV2 scan.
 *  [any-thread] */
ORVANEL_API const char* GetLV2PluginsJson(void);

/** Creates the LV2 plug-in with this URI as the instrument of track trackId
 *  on slot slotId, replacing what the slot held and removing the track's
 *  sampler sample and plug-ins, as LoadVST3 does. The plug-in is one of the
 *  standard LV2 folders or of a folder scanned before. Sets the last error on
 *  failure, clears it on success.
 *  [any-thread] */
ORVANEL_API OrvanelBool LoadLV2(int slotId, const char* uri, int trackId);

/** Creates the LV2 plug-in with this URI as an insert effect of track
 *  trackId at position (0 is the first; negative counts as 0) on slot slotId,
 *  replacing what the slot held; the track's instrument stays. Sets the last
 *  error on failure, clears it on success.
 *  [any-thread] */
ORVANEL_API OrvanelBool LoadLV2Effect(int slotId, const char* uri, int trackId, int position);

/* ======================================================================== */
/* Plug-in scanning                                                         */
/* ======================================================================== */
/* ScanVST3Path and ScanLV2Plugins run one probe program
 * (orvanel-plugin-probe) per bundle, with a time limit per bundle. The
 * program is the one $ORVANEL_PLUGIN_PROBE names, else the first found of
 * <library folder>/orvanel-plugin-probe,
 * <library folder>/orvanel-audio-engine/orvanel-plugin-probe (where
 * cmake --install and the Debian package put it) and
 * <library folder>/../orvanel-plugin-probe. An application that ships the
 * library ships the probe in one of these places; without it every bundle
 * is a "failed" scan failure ("Could not start the probe program ..."). A bundle whose probe crashes, hangs or fails is left
 * out of the catalogue and listed by GetPluginScanFailuresJson; it is never
 * loaded into your process by a scan. Findings are cached by bundle path,
 * size and modification time in $XDG_CACHE_HOME/OrvanelAudioEngine (default
 * ~/.cache), so an unchanged bundle is not probed again and a changed one is.
 * The walk follows links to folders but enters each folder once, skips
 * /proc, /sys and /dev, and reports bundles whose path is longer than the
 * system's path limit as failures.
 *
 * Loading into your process (LoadVST3, LoadVST3Effect, LoadMasterVST3Effect,
 * LoadLV2, LoadLV2Effect; for LV2 the bundle that declares the URI): a bundle
 * whose probe crashed, hung or failed, in a scan or in the cache while it is
 * unchanged, is refused ("The plug-in crashed when it was scanned; it is not
 * loaded into this process.", "The plug-in did not answer when it was
 * scanned; ...", "The plug-in failed when it was scanned; ...", detail
 * "BUNDLE: REASON: FINDING"). A bundle never probed, or changed since, is
 * probed before its first load and refused likewise; without a probe program
 * every load is refused. Creating the plug-in in your process is given the
 * scan time limit: one that does not return within it fails with "The
 * plug-in did not answer within N ms." and its thread is left running in the
 * plug-in (never stopped; the library must then stay loaded). Meanwhile
 * other threads' GetEngineStatusJson and GetMixerMetersJson run at once and
 * live notes are taken; other exports wait for the load, at most its limit.
 * While a given-up creation has not returned, loads are refused ("A
 * plug-in's creation that was given up earlier has not returned; no plug-in
 * is created beside it."). While a plug-in editor window exists, creation
 * runs on the calling thread without a limit. Calls into plug-ins already
 * hosted are not bounded. */

/** The bundles that the last VST3 scan and the last LV2 scan could not probe,
 *  as JSON: {"failures":[{"path":"...","reason":"crashed"|"timeout"|"failed",
 *  "detail":"..."}]} ({"failures":[]} when none). Rewritten by the next call.
 *  Never touches the last error.
 *  [any-thread] */
ORVANEL_API const char* GetPluginScanFailuresJson(void);

/** Sets the time limit of one bundle's probe, and of a plug-in's creation in
 *  your process, in milliseconds (10000 until set; at most 600000, larger
 *  values are limited). 0 with the last error
 *  set, and the limit unchanged, when milliseconds is below 1; 1 with the
 *  last error cleared otherwise.
 *  [any-thread] */
ORVANEL_API OrvanelBool SetPluginScanTimeoutMs(int milliseconds);

/* ======================================================================== */
/* Offline render                                                           */
/* ======================================================================== */

/**
 * Renders the timeline into a stereo WAV file on an engine thread, as fast
 * as the machine allows, and returns at once. The render plays what the live
 * path plays (scheduled notes, live notes, clips, sampler tracks, plug-ins,
 * gains, meters) from startSample (negative gives 0), cut into blocks of the
 * device's buffer size (GetCurrentBufferSize), at sampleRate; at the device's
 * rate the file equals a live recording sample for sample.
 * startSample and lengthSamples are timeline samples (at the device's rate of
 * the moment, GetCurrentSampleRate: the requested rate while no device is
 * open, 44100 by default): every position, note length,
 * clip and automation point sounds at the same time in seconds at any
 * sampleRate, and the file holds lengthSamples * sampleRate / timelineRate
 * samples (rounded).
 * lengthSamples > 0 renders exactly that stretch; 0 or less renders
 * until every scheduled note and clip (audio or MIDI: a MIDI clip without a
 * length ends at its last event) has ended and the output has stayed
 * below -120 dBFS for 0.1 s, with at most 10 s after the last end.
 * bitsPerSample: 16 (PCM with triangular dither; digital silence stays 0),
 * 24 (PCM) or 32 (IEEE float).
 * While it runs, the device (if one runs) is detached from the renderer and
 * plays silence; transport calls are overridden by the render. Afterwards the
 * transport position, playing flag and rate, the device's attachment and
 * format and the plug-ins' live settings are as before. Plug-ins render with
 * the framework's non-real-time flag, prepared for the render's rate and block
 * size. The scheduled notes stay: afterwards the timeline holds every note it
 * held before the render (notes scheduled during the render stay only if the
 * render did not reach them).
 * Other calls during a render are safe and take effect at its next block.
 * Works without InitAudioEngine (no device needed).
 * The file is written under a temporary name in the target folder and renamed
 * when complete: a failed or cancelled render leaves no partial file and an
 * existing file of that name untouched. A folder that cannot be written ends
 * the render at once as "failed" with the system's reason (the call returns 1).
 * A path that is a symbolic link has the file it points to written (replaced
 * in that file's folder), never the link. Audio longer than a plain WAV file
 * can describe (4 GiB) is written as RF64 (EBU Tech 3306, read by libsndfile,
 * sox and most editors); shorter renders are plain WAV files.
 * Refusals (0, the last error says which): "An offline render is already
 * running.", "Sample rate must be between 8000 and 384000 Hz.", "Bits per
 * sample must be 16, 24 or 32.", "WAV path is empty." (also for NULL), and a
 * target that is not a regular file ("Cannot render to /tmp/p: it is a FIFO,
 * not a WAV file."; likewise a device, a socket or a folder).
 * Clears the last error when the render starts.
 * [any-thread]
 */
ORVANEL_API OrvanelBool StartOfflineRender(const char* wavPath, int64_t startSample, int64_t lengthSamples,
                                           double sampleRate, int bitsPerSample);

/**
 * The offline render's state as JSON:
 * {"state":"rendering","renderedSamples":96000,"totalSamples":480000,
 *  "path":"/tmp/mix.wav","error":"","streamErrors":0,"streamErrorPath":""}
 * state is "idle" (none started yet), "rendering", "done", "failed" or
 * "cancelled"; totalSamples is null while the length is open (for a done
 * open-length render it is the length rendered); error is the reason of a
 * failure, else empty. streamErrors counts the reads of streamed samples
 * that failed during the render (a file cut short or unreadable: that sample
 * is silent in the file from there on, though the render may still be
 * "done"), streamErrorPath is the file of the first of them ("" without
 * one). Never touches the last error.
 * [any-thread]
 */
ORVANEL_API const char* GetOfflineRenderStatusJson(void);

/**
 * Stops a running offline render and waits for it (within one block): the
 * temporary file is removed and the state becomes "cancelled". Does nothing
 * when no render runs. Never touches the last error.
 * [any-thread]
 */
ORVANEL_API void CancelOfflineRender(void);

/* ======================================================================== */
/* Host driver                                                              */
/* ======================================================================== */

/**
 * Renders the next block on the calling thread into the host's buffers,
 * under the driver type "Host" (SetDriverType("Host"), InitAudioEngine,
 * StartAudio): that type opens no device, and the engine renders only when
 * the host calls this, from its own audio callback. Everything plays as on a
 * device: the transport advances by numFrames, live and scheduled notes,
 * clips, plug-ins, meters. outputs holds numChannels pointers to numFrames
 * floats each (entries may be NULL); channels 0 and 1 get the master bus,
 * the others silence. SetSampleRate gives the rate (the usual rates from
 * 8000 to 384000 Hz), SetBufferSize the largest block the host will ask for
 * (16 to 65536; plug-ins are prepared for it); any numFrames works: a longer
 * block is rendered in pieces of that size within the call, a shorter one as
 * it is.
 * Takes no lock, allocates nothing and makes no system call (with render
 * threads above 1, a heavy block wakes the engine's render workers). While an
 * offline render runs, the blocks are silent (returns 1).
 * Returns 1 when the block rendered (numFrames 0 renders nothing and returns
 * 1). Returns 0, with the outputs cleared where they can be, when the Host
 * driver is not running ("The Host driver is not running."), when outputs is
 * NULL with numChannels above 0 or a count is negative ("RenderAudioBlock
 * needs numChannels output buffers of numFrames samples."), or when another
 * thread is inside this call ("RenderAudioBlock was called from two threads
 * at once."). The audio thread writes no text: the refusal becomes the last
 * error at the start of the next other export (GetLastAudioEngineError
 * shows it). Leaves the last error alone on success.
 * [audio-thread]
 */
ORVANEL_API OrvanelBool RenderAudioBlock(float* const* outputs, int numChannels, int numFrames);

/* ======================================================================== */
/* Events                                                                   */
/* ======================================================================== */

/** What SetEngineEventCallback calls: eventJson is one event, a JSON object
 *  valid during the call only; userData is the pointer given with it. */
typedef void (*OrvanelEventCallback)(const char* eventJson, void* userData);

/**
 * Sets the function the engine calls for each event (NULL removes it), with
 * userData passed back each time. Calls come from one notification thread of
 * the engine's (named "orvanel-events"), never from an audio thread and never
 * inside an export, one event at a time, within about 10 ms of the event; the
 * callback may call any export. A callback that blocks delays only the events
 * after it, never audio. Once this returns, the old callback is not called
 * again: a delivery of it in flight is waited for (at most 10 s), except when
 * this is called from inside the callback. Events, each with its "type":
 *   {"type":"renderFinished","state":"done"|"failed"|"cancelled","path":"...",
 *    "streamErrors":N,"streamErrorPath":"..."}
 *     an offline render ended (the stream keys as in
 *     GetOfflineRenderStatusJson);
 *   {"type":"deviceLost","reason":"..."} the open device stopped by itself
 *     ("The JACK server stopped: ...");
 *   {"type":"deviceRestored"} InitAudioEngine opened a device again after
 *     one was lost;
 *   {"type":"xrun","count":N} the device missed a period (N since it
 *     opened);
 *   {"type":"scanFinished","format":"VST3"|"LV2"} ScanVST3Path or
 *     ScanLV2Plugins ended (whatever it found);
 *   {"type":"midiInputLost","name":"..."} the source of an open MIDI input
 *     went away (OpenMidiInput);
 *   {"type":"recordingStopped","trackId":N,"path":"...","reason":"..."} a
 *     take ended by a failure, a full disk (ArmTrackRecording);
 *   {"type":"streamUnderrun","count":N} a streamed sample's reader fell
 *     behind (N since the library was loaded; the status's streamUnderruns);
 *   {"type":"pluginLatencyChanged","trackId":N,"slotId":N,
 *    "previousLatencySamples":N,"latencySamples":N} a hosted plug-in
 *     reported another latency (an LV2 plug-in as it runs, a VST3 one as the
 *     host thread hears of it; the chains are lined up anew when the
 *     status is next read, GetEngineStatusJson's pluginLatencySamples);
 *   {"type":"pluginLate","trackId":N,"slotId":N,"reason":"..."} a track's
 *     plug-in chain was given up inside that plug-in (SetRenderThreads);
 *   {"type":"pluginCrashed","trackId":N,"slotId":N,"reason":"..."} a
 *     plug-in failed in its processing (it threw); reported once per loaded
 *     plug-in, which is left out of each block in which it fails.
 *   A master insert's events have no "trackId".
 * Never fails, never touches the last error. Does not wait for other calls.
 * [any-thread]
 */
ORVANEL_API void SetEngineEventCallback(OrvanelEventCallback callback, void* userData);

/**
 * The events since the last call, for hosts that take no callback:
 * {"events":[{...},...],"dropped":N}, each event as SetEngineEventCallback
 * gives it, oldest first; the engine keeps the last 1024, and dropped counts
 * the ones lost since the last call. Every event is kept for this whether or
 * not a callback is set. Never touches the last error.
 * [any-thread]
 */
ORVANEL_API const char* PollEngineEventsJson(void);

/* ======================================================================== */
/* MIDI inputs                                                              */
/* ======================================================================== */

/**
 * The MIDI inputs the engine can open, as JSON:
 * {"inputs":[{"name":"keyboard:out","api":"JACK","port":"keyboard:out"}]}:
 * the JACK MIDI output ports of the other clients while a JACK server runs
 * (the engine's JACK client connects to list them), else none. ALSA
 * sequencer ports are not listed by this build. A JACK server that does not
 * answer within 2 s lists none and says so:
 * {"inputs":[],"error":"The JACK server did not answer within 2 s."} (the
 * engine then leaves that server, as for a device). Never touches the last
 * error.
 * [any-thread]
 */
ORVANEL_API const char* GetMidiInputsJson(void);

/**
 * Opens the input of that name (as GetMidiInputsJson gives it) for the
 * track, or moves an open one to another track: its channel messages (all 16
 * channels) go to the track as SendMidiMessage would, and to its plug-ins,
 * and its system exclusive messages as SendMidiSysex would (longer than 256
 * bytes between F0 and F7: dropped, counted in the status's
 * "midiInputSysexDropped").
 * The engine registers a JACK MIDI input port of its own per input
 * ("midi_in_N" on its client), connects the source to it and, while audio
 * runs on JACK, plays every event at its own frame offset in the block; with
 * another driver the events play in the next block at their offset in the
 * JACK period. Works whether or not audio runs. A source that goes away (or
 * its server) is reported by a "midiInputLost" event ({"type":"midiInputLost",
 * "name":"..."}); the input stays open until CloseMidiInput. At most 16
 * inputs. Returns 0 with "No such MIDI input: <name>", "No JACK server is
 * running.", "Too many MIDI inputs are open." or, within 2 s, "The JACK
 * server did not answer within 2 s."; sets the last error on failure, clears
 * it on success.
 * [any-thread]
 */
ORVANEL_API OrvanelBool OpenMidiInput(const char* name, int trackId);

/**
 * Closes an input OpenMidiInput opened: its port goes, and no event of it
 * plays after this returns (bar those of the JACK period under way). Returns 0
 * with "MIDI input is not open: <name>", or with "The JACK server did not
 * answer within 2 s. The input is closed." when the server did not answer
 * the port's removal (within 2 s; the input is closed all the same); sets the
 * last error on failure, clears it on success.
 * [any-thread]
 */
ORVANEL_API OrvanelBool CloseMidiInput(const char* name);

/* ======================================================================== */
/* Recording                                                                */
/* ======================================================================== */

/**
 * Arms the track to record device input channel inputChannel (counted from 0
 * among the input device's open channels; SetInputDevice names the device)
 * into wavPath, or disarms it with -1. While the transport plays, every
 * armed track writes its channel to its file: mono 24-bit PCM at the device
 * rate, written to a temporary file next to wavPath and renamed to it when
 * the transport stops (or the track is disarmed while it records). The file
 * is compensated for the device's input and output latency at the time of
 * arming: its first frame is what came back from the timeline sample
 * "startSample" (GetRecordingStatusJson), so a loopback of the engine's own
 * output lines up with the timeline. One take per arm: after it the track
 * reports "done" until it is armed again. A disk that fills up ends the
 * recording with a "recordingStopped" event ({"type":"recordingStopped",
 * "trackId":N,"path":"...","reason":"..."}), the state "failed" and a
 * playable file of what reached the disk. Disarming an armed track that has
 * not recorded removes its temporary file. At most 32 tracks. Returns 0 when
 * the path cannot be written, the track records already, or (-1) it is not
 * armed; sets the last error on failure, clears it on success.
 * [any-thread]
 */
ORVANEL_API OrvanelBool ArmTrackRecording(int trackId, int inputChannel, const char* wavPath);

/**
 * Turns input monitoring on or off for an armed track: its input channel is
 * heard through the track's strip (volume, pan, mute, solo), whether or not
 * the transport plays. Returns 0 with the reason when the track has no input
 * (it is not armed); sets the last error on failure, clears it on success.
 * Disarming ends monitoring.
 * [any-thread]
 */
ORVANEL_API OrvanelBool SetTrackInputMonitoring(int trackId, OrvanelBool enabled);

/**
 * The armed tracks and their takes, as JSON:
 * {"recordings":[{"trackId":2,"path":"...","state":"armed"|"recording"|
 * "done"|"failed","startSample":N,"frames":N,"error":""}]}: startSample is
 * the timeline position of the file's first frame, frames the frames
 * written so far, error the reason of a failed take. Never touches the last
 * error.
 * [any-thread]
 */
ORVANEL_API const char* GetRecordingStatusJson(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVANEL_AUDIO_ENGINE_H */
