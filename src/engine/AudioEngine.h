#pragma once
// The one engine behind the C interface. It owns every component by value,
// keeps the last-error text and the readiness flag, and carries out the
// lifecycle: init, start, stop, shutdown.
//
// Threads: every operation runs on the host thread, one call at a time; the
// engine's own fields (last error, readiness, cached texts, the mirrors of
// which tracks and clips exist) have no lock. What the audio thread renders
// (sampler tracks, clips, the scheduler's store, the plug-in list) belongs to
// it while a renderer runs; the engine changes it only through render
// commands, built here and applied at the top of a block.

#include "devices/DeviceController.h"
#include "engine/LiveNoteSenders.h"
#include "engine/MidiClipBook.h"
#include "engine/OfflineRenderSession.h"
#include "engine/OfflineRenderer.h"
#include "engine/OrvanelAudioCallback.h"
#include "plugins/host/OrvanelVST3Host.h"
#include "render/AudioClipStore.h"
#include "render/InstrumentPresetTable.h"
#include "render/MidiEventQueue.h"
#include "render/Mixer.h"
#include "render/NoteScheduler.h"
#include "render/RenderCommandQueue.h"
#include "render/TimedMidiQueue.h"
#include "render/TrackMeters.h"
#include "render/Transport.h"
#include "render/clips/MidiClipStore.h"
#include "render/effects/MasterEffects.h"
#include "render/sampler/NativeSampler.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

class JackClientLink;

class AudioEngine
{
public:
    AudioEngine();
    // Detaches and closes the device before any component is destroyed.
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // Lifecycle.
    bool initAudioEngine();
    bool startAudio();
    void stopAudio();
    void shutdownAudioEngine();
    // Shuts down, then sets everything a host can set back to its state at
    // load (AudioEngineReset.cpp). False, with the last error, for what
    // could not be reset.
    bool resetAudioEngine();

    // Last error and its detail (the path involved and the system's or the
    // reader's reason, "" when there is none), set and cleared together. A
    // device that stops by itself (its JACK server went away) sets the last
    // error as it happens; the host side takes the text over at the next
    // look at the last error.
    const char* getLastError() const noexcept
    {
        takeDeviceFailure();
        return lastError.c_str();
    }
    const char* getLastErrorDetail() const noexcept
    {
        takeDeviceFailure();
        return lastErrorDetail.c_str();
    }
    void setLastError(const std::string& message, const std::string& detail = std::string());
    void clearLastError() noexcept
    {
        takeDeviceFailure();
        lastError.clear();
        lastErrorDetail.clear();
    }
    bool isInitialized() const noexcept { return initialized; }

    // Status and devices.
    const char* getEngineStatusJson();
    const char* buildStatusJson(const char* driverType, const char* outputDeviceName, double sampleRate,
                                int bufferSize, double latencyMs, int pluginLatencySamples = 0);
    bool setSampleRate(double sampleRate);
    bool setBufferSize(int bufferSize);

    // Test tone.
    bool playTestTone(float frequencyHz, float level);
    void stopTestTone();

    // Live notes: any number of sender threads, lock-free among them and
    // against the audio thread. False when the queue is full (the caller
    // reports it; these leave the last error alone).
    bool sendMidiNoteOn(int32_t trackId, int32_t channel, int32_t note, float velocity);
    bool sendMidiNoteOff(int32_t trackId, int32_t channel, int32_t note);
    // Any MIDI 1.0 channel message; notes take the note path. False, with
    // nothing queued, for invalid bytes or a full queue (as the note
    // senders, it sets no error text: the export does).
    bool sendMidiMessage(int32_t trackId, int32_t status, int32_t data1, int32_t data2);
    // A live channel message for a timeline sample: played there when the
    // sample falls in the next block, else at that block's start. Lock-free
    // as the senders above; false for invalid bytes or a full queue.
    bool sendMidiMessageAt(int32_t trackId, int32_t status, int32_t data1, int32_t data2,
                           int64_t timelineSample) noexcept;
    // A system exclusive message (the bytes between F0 and F7), as
    // sendMidiMessage queues a channel message: one run of fragments, all
    // or none. False for invalid bytes (refusal "Invalid system exclusive
    // message.") or a full queue.
    bool sendMidiSysex(int32_t trackId, const unsigned char* data, int length);
    // Why the last live sender refused (a static text), nullptr for the
    // queue's "MIDI queue is full."; taken once.
    const char* takeLiveRefusal() noexcept
    {
        return liveRefusal.exchange(nullptr, std::memory_order_acq_rel);
    }

    // Host driver: the host's audio thread renders the next block. False
    // when nothing rendered; the reason (a static text) is then taken by
    // takeHostBlockRefusal. No lock, no allocation, no system call.
    bool renderHostBlock(float* const* outputs, int numChannels, int numFrames) noexcept
    {
        const char* refusal = callback.renderHostBlock(outputs, numChannels, numFrames);
        if (refusal != nullptr)
            hostBlockRefusal.store(refusal, std::memory_order_release);
        return refusal == nullptr;
    }
    const char* takeHostBlockRefusal() noexcept
    {
        return hostBlockRefusal.exchange(nullptr, std::memory_order_acq_rel);
    }

    // Events (EngineEvents.h): the host's callback and its poll.
    // setEngineEventCallback runs outside the host turn: it waits (bounded)
    // for a delivery of the old callback in flight, which may itself be
    // waiting for the turn.
    void setEngineEventCallback(void (*callback)(const char*, void*), void* userData);
    const char* pollEngineEventsJson();

    // MIDI inputs (JACK MIDI through the engine's JACK client): their
    // channel messages go to the track as SendMidiMessage would, at their
    // frame offsets when audio runs on JACK, else in the next block.
    const char* getMidiInputsJson();
    bool openMidiInput(const char* name, int32_t trackId);
    bool closeMidiInput(const char* name);

    // Recording (TrackRecorder.h): armed tracks record their device input.
    bool armTrackRecording(int32_t trackId, int inputChannel, const char* wavPath);
    bool setTrackInputMonitoring(int32_t trackId, bool enabled);
    const char* getRecordingStatusJson();

    // Timeline notes.
    void scheduleMidiNoteSamples(int32_t trackId, int32_t channel, int32_t note, float velocity,
                                 int64_t startSample, int64_t lengthSamples);
    void scheduleMidiNoteBeats(int32_t trackId, int32_t channel, int32_t note, float velocity,
                               double startBeat, double lengthBeats);
    bool scheduleMidiMessageSamples(int32_t trackId, int32_t status, int32_t data1, int32_t data2,
                                    int64_t sampleTime);
    bool scheduleMidiSysexSamples(int32_t trackId, const unsigned char* data, int length, int64_t sampleTime);

    // Render threads: 0 the default (cores less one, at most 16), 1 the
    // rendering thread alone; negative counts set the last error and change
    // nothing. The new pool takes over from the next block; the old one is
    // stopped and joined here, on the host.
    void setRenderThreads(int count);
    int getRenderThreads() const noexcept { return renderThreadsInUse; }

    // Master bus.
    void setMasterLimiter(bool enabled) noexcept { mixer.setLimiter(enabled); }
    // Master effects (AudioEngineEffects.cpp): the sends of a track's sound
    // after its strip, and the reverb and chorus settings as JSON (keys left
    // out keep their values). Both set the last error on failure and change
    // nothing then; both clear it on success.
    bool setTrackSends(int32_t trackId, float reverb, float chorus);
    bool setMasterEffectsJson(const char* json);
    const char* getMasterEffectsJson();
    // Host side: the defaults again (no sends, both effects off).
    void resetMasterEffects();

    // Tracks and instruments.
    bool createSamplerTrack(int32_t trackId);
    void setTrackVolume(int32_t trackId, float volume);
    void setTrackPan(int32_t trackId, float pan);
    // 0 linear, 1 cubic, 2 sinc; false (last error set) for another quality.
    bool setTrackInterpolation(int32_t trackId, int quality);
    void setTrackMute(int32_t trackId, bool mute);
    void setTrackSolo(int32_t trackId, bool solo);
    bool clearTrackInstrument(int32_t trackId);
    bool loadInstrumentToTrack(int32_t trackId, const char* path, int32_t rootKey);
    bool loadSampleToInstrument(int32_t trackId, const char* path, int32_t rootKey);
    // Frames of each sample read at load from now on (0: whole samples);
    // negative values are refused with the last error.
    void setSamplePreloadFrames(int frames);
    // Whole instruments (AudioEngineInstruments.cpp).
    const char* getInstrumentPresetsJson(const char* path);
    bool loadInstrumentPresetToTrack(int32_t trackId, const char* path, int32_t bank, int32_t program);

    // Clips.
    bool addAudioClip(int32_t clipId, int32_t trackId, const char* path, int64_t startSample,
                      int64_t sourceOffset, int64_t lengthSamples);
    bool removeAudioClip(int32_t clipId);
    bool setAudioClipGain(int32_t clipId, float gain);

    // Meters.
    const char* getMixerMetersJson();

    // MIDI clips (AudioEngineTimeline.cpp).
    bool addMidiClip(int32_t clipId, int32_t trackId, int64_t startSample, int64_t lengthSamples);
    bool addMidiClipNote(int32_t clipId, int32_t channel, int32_t note, float velocity, int64_t offsetSamples,
                         int64_t lengthSamples);
    bool addMidiClipMessage(int32_t clipId, int32_t status, int32_t data1, int32_t data2,
                            int64_t offsetSamples);
    bool moveMidiClip(int32_t clipId, int32_t trackId, int64_t startSample);
    bool removeMidiClip(int32_t clipId);
    bool loadMidiFileClip(int32_t clipId, int32_t trackId, const char* path, int64_t startSample);
    const char* getMidiClipsJson();
    bool setAudioClipLoop(int32_t clipId, int64_t loopStartFrame, int64_t loopEndFrame, bool enabled);
    bool setAudioClipFades(int32_t clipId, int64_t fadeInSamples, int64_t fadeOutSamples);
    bool setTransportLoop(int64_t startSample, int64_t endSample, bool enabled);
    bool clearScheduledEvents(int32_t trackId);

    // Plug-ins.
    bool scanVst3Path(const char* path);
    const char* getVst3PluginsJson();
    bool loadVst3(int32_t slotId, const char* path, int32_t trackId);
    bool openVst3Editor(int32_t slotId);
    bool setVst3Parameter(int32_t slotId, int32_t parameterIndex, float value);
    bool setVst3ParameterText(int32_t slotId, int32_t parameterIndex, const char* text);
    bool unloadVst3ForTrack(int32_t trackId);
    bool scanLv2Plugins(const char* paths);
    const char* getLv2PluginsJson();
    bool loadLv2(int32_t slotId, const char* uri, int32_t trackId);
    bool loadLv2Effect(int32_t slotId, const char* uri, int32_t trackId, int32_t position);
    const char* getPluginScanFailuresJson();
    bool setPluginScanTimeoutMs(int milliseconds);
    bool loadVst3Effect(int32_t slotId, const char* path, int32_t trackId, int32_t position);
    bool loadMasterVst3Effect(int32_t slotId, const char* path, int32_t position);
    bool unloadVst3Slot(int32_t slotId);
    const char* getVst3ParametersJson(int32_t slotId);
    const char* getVst3StateBase64(int32_t slotId);
    bool setVst3StateBase64(int32_t slotId, const char* state);
    bool scheduleVst3ParameterSamples(int32_t slotId, int32_t parameterIndex, float value,
                                      int64_t sampleTime);
    bool dispatchEditorMessages(int maxMilliseconds);

    // Offline render.
    bool startOfflineRender(const char* wavPath, int64_t startSample, int64_t lengthSamples,
                            double sampleRate, int bitsPerSample);
    const char* getOfflineRenderStatusJson();
    void cancelOfflineRender();
    // Finishes an ended offline render on the host thread (plug-ins back to
    // their live settings, the renderer back to the device); every export
    // runs it first.
    void settleOfflineRender();

    // Devices, transport and mixer, for the exports that only read or set
    // them.
    const char* getAvailableDevicesJson();
    const char* getAvailableDriverTypesJson();
    bool setDriverType(const char* driverType);
    bool setInputDevice(const char* deviceName);
    bool setOutputDevice(const char* deviceName);
    const char* getCurrentDriverType();
    const char* getCurrentOutputDeviceName();
    double getCurrentSampleRate() const;
    int getCurrentBufferSize() const;
    double getCurrentLatencyMs() const;
    double getBpm() const noexcept { return transport.getBpm(); }
    void setBpm(double bpm) { transport.setBpm(bpm); }
    bool isTransportPlaying() const noexcept { return transport.isPlaying(); }
    void playTransport()
    {
        midiClipBook.publishNow();
        transport.play();
    }
    void stopTransport() { transport.stop(); }
    int64_t getTimelinePositionSamples() const noexcept { return transport.getPositionSamples(); }
    void setTimelinePositionSamples(int64_t positionSamples)
    {
        midiClipBook.publishNow();
        transport.setPositionSamples(positionSamples);
    }
    void setMasterGain(float gain) noexcept { mixer.setMasterGain(gain); }
    void setMixerChannel(int32_t channelId, float gain, float pan, bool mute, bool solo)
    {
        mixer.setChannel(channelId, gain, pan, mute, solo);
    }

private:
    // White-box tests and benchmarks reach the components through it
    // (tests/support/AudioEngineInternals.h).
    friend struct AudioEngineInternals;

    // The rate and block size a plug-in must be prepared at now: the offline
    // render's while one is engaged, else the device's (the requested ones
    // while no device is open). Every plug-in load takes its format here.
    struct PluginFormat
    {
        double sampleRate = 0.0;
        int blockSize = 0;
        bool forOfflineRender = false;
    };
    PluginFormat pluginFormat();
    // The device side of it: what plug-ins are prepared at when no offline
    // render holds them.
    PluginFormat livePluginFormat() const;
    // Runs a plug-in load at pluginFormat() and reports it: the host's
    // message (never empty) and the load detail, or "what: message".
    template <class Load> bool loadPluginAt(const char* what, Load&& load);

    // Members in order of construction; destruction runs in reverse.
    Transport transport;
    NoteScheduler scheduler;
    AudioClipStore clips;
    MidiClipStore midiClips;
    Mixer mixer;
    TrackMeters trackMeters;
    std::string statusJson = "{}";
    DeviceController devices;
    OrvanelAudioCallback callback;
    MidiEventQueue midiQueue;
    TimedMidiQueue timedMidi; // beside midiQueue: live messages with a timeline sample
    NativeSampler sampler;
    OrvanelVST3Host pluginHost;
    LiveNoteSenders liveNoteSenders; // taken for every push and reset of midiQueue
    mutable std::string lastError;
    mutable std::string lastErrorDetail;
    bool initialized = false;
    bool everInitialised = false;
    // Destroyed before the components: what is still queued is applied while
    // every component it reaches exists.
    RenderCommandQueue commands;
    OfflineRenderSession offlineSession{callback,  transport,  scheduler, clips,
                                        midiClips, pluginHost, commands,  devices};
    OfflineRenderer offlineRenderer{offlineSession}; // destroyed first: ends the render thread

    // Ends the worker threads (the tracks then render on the rendering
    // thread alone); at teardown, before the plug-ins they ran are destroyed.
    void retireRenderWorkers();
    // Marks whether the device callback renders, after attaching it and
    // before detaching it is reported.
    void followDeviceState();
    // Makes the sampler track's record on this thread and hands it over.
    void ensureSamplerTrack(int32_t trackId);
    // The presets of each whole-instrument track's SoundFont (host side),
    // and their building ahead of the program changes the track's clips
    // and scheduled messages will make.
    std::map<int32_t, std::weak_ptr<PresetEntries>> trackPresets;
    int scheduledBankMsb[16] = {}; // the last CC 0 scheduled on each channel, any track
    void wantClipPresets(int32_t trackId);
    void wantScheduledPreset(int32_t trackId, int32_t status, int32_t data1, int32_t data2);
    std::set<int32_t> samplerTracks; // host mirror: tracks the sampler holds
    std::set<int32_t> clipIds;       // host mirror: clips the store holds
    int renderThreadsInUse = 1;      // host mirror: the renderer's pool
    // The reader's underrun count at the last reset: the status counts from it.
    uint64_t streamUnderrunsAtReset = 0;
    std::string midiClipsJson;
    // Hands the clip's content in the book to the audio thread.
    void publishMidiClipContent(int32_t clipId, const MidiClipContentPtr& content,
                                std::atomic<uint64_t>& taken);
    // Host mirror: the MIDI clips and their contents. Declared after what
    // its thread publishes into, so that it ends first.
    MidiClipBook midiClipBook{
        [this](int32_t clipId, const MidiClipContentPtr& content, std::atomic<uint64_t>& taken)
        { publishMidiClipContent(clipId, content, taken); }};

    void takeDeviceFailure() const noexcept;
    void wireRenderer() noexcept;
    void applyDeviceFormat(double sampleRate, int blockSize);
    void resetTimeline();
    // Removes the track's sample or whole instrument and its instrument
    // plug-in, and with withEffects its insert effects too.
    void clearTrackAndPlugins(int32_t trackId, bool withEffects);
    void installSample(int32_t trackId, SampleBufferPtr sample, int32_t rootKey,
                       double pitchCorrectionCents = 0.0);
    void resetLiveQueue() noexcept;
    // Sets the last error of a failed load: message and the reader's detail,
    // or "path: message" when the reader noted none.
    void setLoadError(const std::string& message, const char* path);

    mutable std::string reportedDeviceFailure;
    std::atomic<const char*> hostBlockRefusal{nullptr};
    std::atomic<const char*> liveRefusal{nullptr};
    // False, with the reason kept, when the open device has stopped by itself.
    bool deviceTakesNotes() noexcept;
    std::string presetsResult = "{\"presets\":[]}";
    std::string metersResult = "{\"master\":{\"left\":0,\"right\":0},\"channels\":[],\"tracks\":[]}";
    std::string parametersResult;
    std::string eventsResult;
    std::string midiInputsResult;
    std::string recordingStatusResult;
    std::string masterEffectsResult;
    // Host mirror of the master effects: what the renderer was last given.
    MasterEffectsSettings masterEffects;
    std::map<int32_t, TrackSend> trackSends;  // only tracks with a send above 0
    std::shared_ptr<JackClientLink> midiLink; // the link that hands MIDI to timedMidi
    std::string stateResult;
    std::string deviceText;
    std::string driverText;
};

// The instance behind the exports, created on first use.
AudioEngine& theEngine();

// Installed by the C interface: true when a thread other than the calling
// one is inside an export. A process that exits on one thread while another
// is inside an export (a plug-in's own thread that exits when its X
// connection breaks, say) leaves the engine to the end of the process:
// releasing it would wait for what that export holds.
void setExportRunsElsewhereCheck(bool (*check)() noexcept) noexcept;
