#pragma once
// Hosts VST3 plug-ins on slots bound to tracks: scanning, loading, MIDI and
// processing on the audio thread, editor windows, parameters, unloading.
//
// Threads: renderer(), the audio thread's side, is called on the audio
// thread; everything else on the host thread, which becomes JUCE's message
// thread at the first ensureInitialised. The audio thread processes its own list of prepared
// plug-ins, which the host replaces as a whole by render command; a plug-in
// is prepared, re-prepared and destroyed only while it is out of that list
// (the host waits, bounded, for the block that takes the new list). Editor
// windows and parameters are served without stopping audio. The host-side
// lock is shared by host threads only.

#include "plugins/host/PluginEvents.h"
#include "render/PluginRenderer.h"

#include <cstdint>
#include <memory>
#include <string>

namespace juce
{
class AudioPluginInstance;
class Component;
} // namespace juce

class RenderCommandQueue;

class OrvanelVST3Host
{
public:
    OrvanelVST3Host();
    ~OrvanelVST3Host();
    OrvanelVST3Host(const OrvanelVST3Host&) = delete;
    OrvanelVST3Host& operator=(const OrvanelVST3Host&) = delete;

    // Host thread, before any plug-in is loaded: the queue that hands the
    // audio thread its plug-in list (none: the list is replaced directly,
    // for a host that renders on its own thread).
    void setCommandQueue(RenderCommandQueue* commands);
    // Host thread, before any plug-in is loaded: where the host reports its
    // plug-ins' latency changes, the track jobs it gives up and the plug-ins
    // that fail in their processing (see PluginEvents.h).
    void setEventSink(PluginEventSink sink, void* context) noexcept;
    // Host thread: the count of track jobs given up starts from 0 again
    // (an engine reset).
    void resetCounts() noexcept;
    // Host thread. Starts JUCE's GUI layer (the calling thread becomes its
    // message thread) and registers the VST3 format; clears the last error.
    void ensureInitialised();
    // Host thread. Rebuilds the catalogue from the VST3 files and bundles at
    // or under a UTF-8 path; a failure keeps the previous catalogue.
    bool scanPath(const char* path);
    // Host thread. The catalogue text, valid until the next successful scan.
    const char* getCatalogueJson();
    // Host thread. Rebuilds the LV2 catalogue from the bundles in the
    // ':'-separated folders (null or empty: LV2_PATH and the standard LV2
    // folders); false, keeping the previous catalogue, when none was found.
    bool scanLv2(const char* paths);
    // Host thread. The LV2 catalogue text, valid until the next successful
    // LV2 scan.
    const char* getLv2CatalogueJson();
    // Host thread. The bundles the last VST3 scan and the last LV2 scan
    // could not probe, valid until the next scan.
    const char* getScanFailuresJson();
    // Host thread. The time limit of one bundle's probe (limited to
    // 1..600000 ms).
    void setScanTimeoutMs(int milliseconds);
    int getScanTimeoutMs() const;
    // Host thread. The probe program scans run (tests; by default the one
    // beside the library).
    void setProbeProgram(const std::string& path);
    // Host thread. Creates the best class of the file or bundle (or the first
    // one found under a folder) on slotId as trackId's instrument, replacing
    // what the slot held (slot ids are one space for instruments and
    // effects).
    bool loadPlugin(int32_t slotId, const char* path, int32_t trackId, double sampleRate, int blockSize);
    // Host thread. Creates the LV2 plug-in with this URI (from the standard
    // folders or a folder scanned before) on slotId for trackId, replacing
    // the slot: as an instrument, or as the effect at `position` of the
    // track's chain (held and prepared; it renders once the chain does).
    bool loadLv2(int32_t slotId, const char* uri, int32_t trackId, double sampleRate, int blockSize);
    bool loadLv2Effect(int32_t slotId, const char* uri, int32_t trackId, int32_t position, double sampleRate,
                       int blockSize);
    // Host thread. As loadPlugin, into the insert chain of trackId (or of
    // the master bus) at position (0 is first, past the end appends).
    bool loadEffect(int32_t slotId, const char* path, int32_t trackId, int32_t position, double sampleRate,
                    int blockSize);
    bool loadMasterEffect(int32_t slotId, const char* path, int32_t position, double sampleRate,
                          int blockSize);
    // Host thread. Removes one plug-in; false when the slot holds none.
    bool unloadSlot(int32_t slotId);
    // Host thread. Removes the track's instrument plug-in; its effects stay.
    void unloadInstrument(int32_t trackId);
    // Host thread. The slot's parameters as JSON; found tells whether the
    // slot holds a plug-in.
    std::string describeParameters(int32_t slotId, bool& found);
    // Host thread (the message thread). The slot's whole state (processor
    // and controller) as base64 text, and back; a text that is not base64 or
    // not a state of this plug-in's class changes nothing.
    bool getState(int32_t slotId, std::string& base64);
    bool setState(int32_t slotId, const char* base64);
    // Host thread. A parameter change (value limited to 0..1) at a timeline
    // sample, delivered under the transport inside the block it falls in.
    bool scheduleParameter(int32_t slotId, int32_t parameterIndex, float value, int64_t sampleTime);
    void clearScheduledParameters();
    // Host thread. The pending changes of the plug-ins of one track.
    void clearScheduledParameters(int32_t trackId);
    // Host thread. The latency the plug-ins add to the output: the longest
    // track chain's plus the master inserts'.
    int getLatencySamples();
    // Host thread. Prepares every hosted plug-in for the device's rate (at
    // least 8000 Hz) and buffer size (at least 16 samples).
    void setAudioSettings(double sampleRate, int blockSize);
    // Host thread. Gives every hosted plug-in, and every plug-in loaded
    // later, the framework's non-real-time flag, and prepares each one anew
    // for the rate and block size (as setAudioSettings, out of the audio
    // thread's list) so that it sets its processing up in that mode.
    // Offline renders use it.
    void setRenderMode(bool nonRealtime, double sampleRate, int blockSize);
    // Host thread. True when any slot holds a plug-in.
    bool hasPlugins();
    // Host thread (the message thread). Removes every plug-in of the track,
    // instrument and effects.
    void unloadTrack(int32_t trackId);
    // Host thread (the message thread). Shows the slot's editor window.
    bool openEditor(int32_t slotId);
    // Host thread. Sets a parameter by position to a value limited to 0..1.
    bool setParameter(int32_t slotId, int32_t parameterIndex, float value);
    // Host thread. Sets a parameter by position from a display text the
    // plug-in reads ("-12 dB"); see valueForDisplayText.
    bool setParameterText(int32_t slotId, int32_t parameterIndex, const char* text);
    // Host thread (the message thread), with the audio callback detached.
    // Releases every plug-in and JUCE's GUI layer; the catalogue stays.
    void shutdown();
    // Host thread, after shutdown: the catalogues and scan failures are
    // empty, the scan time limit and the audio settings are a new host's.
    // The LV2 bundles shown to the LV2 host by earlier scans stay known.
    void forgetScans();
    // Host thread (the message thread). Dispatches pending window messages for about
    // maxMilliseconds (0: what is pending now). False, doing nothing, on any
    // other thread or before ensureInitialised. Never touches the last error.
    bool dispatchEditorMessages(int maxMilliseconds);
    const std::string& getLastError() const;

    // Host thread. What a slot holds, for status and tests: false when the
    // slot holds no plug-in. The window sizes are 0 without a window.
    struct SlotInfo
    {
        int32_t trackId = 0;
        int32_t effectPosition = -1; // -1 for an instrument
        int inputChannels = 0;
        int outputChannels = 0;
        bool hasEditorWindow = false;
        bool editorWindowVisible = false;
        int editorWindowWidth = 0;
        int editorWindowHeight = 0;
    };
    bool getSlotInfo(int32_t slotId, SlotInfo& info);
    // Host thread. The slot's instance and editor window (null when absent),
    // valid until the slot changes; for tests that inspect the plug-in.
    juce::AudioPluginInstance* getPluginInstance(int32_t slotId);
    juce::Component* getEditorWindow(int32_t slotId);
    // Host thread. The rate and block size the plug-ins are prepared with.
    double getPreparedSampleRate();
    int getPreparedBlockSize();

    // The audio thread's side, which the block renderer calls (see
    // rack/PluginRack.h); set once as the renderer's plug-in host.
    PluginRenderer& renderer() noexcept;
    // Any thread: track jobs given up inside a plug-in since the start.
    uint64_t getPluginJobsGivenUp() const noexcept;
    // Host thread: those of them that have not returned yet.
    int getPluginJobsHeld();

    class PluginEditorWindow;

private:
    // Opens the editors that closed as their LV2 plug-ins got fresh
    // instances.
    void reopenEditors();
    bool loadSlot(int32_t slotId, const char* path, int32_t trackId, int32_t position, bool master,
                  double sampleRate, int blockSize);
    struct Impl;
    std::unique_ptr<Impl> impl;
};
