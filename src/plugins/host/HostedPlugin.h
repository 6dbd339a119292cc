#pragma once
// One hosted plug-in as the host and the audio thread share it: its instance,
// role, MIDI buffers, playhead, scratch buffer, editor window, and the flags
// a given-up render leaves on it.
//
// Threads: the fields are set on the host thread while the record is out of
// the audio thread's list; the audio thread processes it while it is in.

#include "plugins/host/PluginEditorWindow.h"
#include "plugins/host/PluginEvents.h"
#include "render/PluginRenderer.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// Scratch buffers have room for at least this many device channels, the most
// a block hands the host.
constexpr int scratchDeviceChannels = 8;
// MIDI storage reserved per plug-in: a full live queue (4096 events) plus as
// many scheduled notes, at about ten bytes per short message.
constexpr int reservedMidiBytes = 8192 * 12;
// Events in the block each plug-in processes once after its set-up.
constexpr int warmUpEvents = 4096;

// Where a plug-in sits: a track's instrument, one of a track's insert
// effects, or one of the master bus inserts.
enum class PluginRole
{
    instrument,
    effect,
    masterEffect
};

// The playhead every hosted plug-in reads while it processes: the timeline
// position of the piece being processed. Written by the audio thread just
// before each process call (and by the host thread before the warm-up call),
// so its fields are atomics.
class TimelinePlayHead final : public juce::AudioPlayHead
{
public:
    void set(const BlockTiming& timing, int offset) noexcept
    {
        timelineSample.store(timing.timelineSample + offset, std::memory_order_relaxed);
        bpm.store(timing.bpm, std::memory_order_relaxed);
        rate.store(timing.sampleRate > 0.0 ? timing.sampleRate : 44100.0, std::memory_order_relaxed);
        playing.store(timing.playing, std::memory_order_relaxed);
    }

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        const int64_t sample = timelineSample.load(std::memory_order_relaxed);
        const double samplesPerSecond = rate.load(std::memory_order_relaxed);
        const double beatsPerMinute = bpm.load(std::memory_order_relaxed);
        info.setTimeInSamples(sample);
        info.setTimeInSeconds(static_cast<double>(sample) / samplesPerSecond);
        info.setBpm(beatsPerMinute);
        info.setPpqPosition(static_cast<double>(sample) / samplesPerSecond * beatsPerMinute / 60.0);
        info.setTimeSignature(juce::AudioPlayHead::TimeSignature{});
        info.setIsPlaying(playing.load(std::memory_order_relaxed));
        return info;
    }

private:
    std::atomic<int64_t> timelineSample{0};
    std::atomic<double> bpm{120.0};
    std::atomic<double> rate{44100.0};
    std::atomic<bool> playing{false};
};

struct HostedPlugin
{
    int32_t slotId = 0;
    int32_t trackId = 0;
    int32_t effectPosition = -1; // -1: the track's instrument
    PluginRole role = PluginRole::instrument;
    int uniqueId = 0;   // of the class, to tell a state of this plug-in from another's
    std::string lv2Uri; // "" for a VST3 plug-in
    // The URI of an LV2 plug-in that runs in a sandbox (its lv2Uri is "":
    // nothing of this process's LV2 handling applies to it).
    std::string sandboxedLv2Uri;
    juce::String name;
    int inputChannels = 0;
    int outputChannels = 1;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::MidiBuffer midiBuffer; // the events of the next block, at their offsets
    juce::MidiBuffer pieceMidi;  // those of one piece of a block longer than prepared
    // Each plug-in its own: tracks may render on several threads at once.
    TimelinePlayHead playHead;
    // Declared after the instance: the editor inside goes first.
    std::unique_ptr<OrvanelVST3Host::PluginEditorWindow> editorWindow;

    // The buffer each sub-block is processed in, allocated whenever the
    // plug-in is prepared, with room for scratchChannels x scratchSamples.
    juce::AudioBuffer<float> scratch;
    int scratchChannels = 0;
    int scratchSamples = 0;
    // The block size the instance was last prepared for; 0 before that.
    int preparedBlockSize = 0;
    // Set by the audio thread when a render gave up on this plug-in inside
    // its processing: it never plays again (the host may unload it).
    std::atomic<bool> givenUp{false};
    // Track jobs given up while they held this record: until they have
    // returned it is neither prepared, released nor destroyed.
    std::atomic<int> heldBy{0};

    // Reports the instance's latency changes to the host's outlet. JUCE
    // tells its listeners on the thread that changed the latency: the
    // message thread for a VST3 plug-in, the audio thread for an LV2 one.
    class LatencyWatch final : public juce::AudioProcessorListener
    {
    public:
        explicit LatencyWatch(HostedPlugin& watched) : record(watched) {}
        void audioProcessorChanged(juce::AudioProcessor* processor, const ChangeDetails& details) override;
        void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}

    private:
        HostedPlugin& record;
    };
    LatencyWatch latencyWatch{*this};
    // The latency last reported (or found when the watch began).
    std::atomic<int> reportedLatency{0};
    // Set once the plug-in's failure in its processing has been reported.
    std::atomic<bool> failureReported{false};
    const PluginEventOutlet* events = nullptr;

    HostedPlugin() = default;
    ~HostedPlugin();
    HostedPlugin(const HostedPlugin&) = delete;
    HostedPlugin& operator=(const HostedPlugin&) = delete;

    // Host thread, the record out of the audio thread's list: reports the
    // instance's latency changes from now on (the instance held now), and
    // its failures. unwatch stops it before the instance is let go of.
    // A fresh instance of a record already watched (renewed) keeps the
    // latency reported last: its first change from that is reported.
    void watch(const PluginEventOutlet& outlet, bool renewed = false);
    void unwatch() noexcept;
    // Any thread: reports a latency that differs from the one reported last.
    void noticeLatency(int latency) noexcept;
    // Audio thread: reports the plug-in's first failure in its processing.
    void noticeFailure() noexcept;
    // An event of this plug-in: its track (or the master bus) and slot.
    PluginEvent eventOf(PluginEvent::Kind kind) const noexcept;

    // Host thread (the message thread: JUCE's VST3 hosting sets a plug-in up
    // there, under the message-manager lock).
    void prepare(double sampleRate, int blockSize);
};
