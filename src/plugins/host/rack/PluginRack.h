#pragma once
// The audio thread's side of the plug-in host, and what the block renderer
// calls (PluginRenderer): the track plug-ins that take MIDI, the layout of
// chains, buses and delays, the parameter timeline and the block's changes
// taken from it. The host builds each new list and layout off the audio
// thread and hands both over whole by render command; the timeline changes
// by command too.
//
// Threads: the PluginRenderer operations on the audio thread (renderTrackChain
// on the rendering threads); the fields belong to the audio thread while a
// renderer runs, to the host thread otherwise. chainsGivenUp is read on any.

#include "core/SysexFragments.h"
#include "plugins/host/HostedPlugin.h"
#include "plugins/host/PluginEvents.h"
#include "plugins/host/rack/ParameterTimeline.h"
#include "plugins/host/rack/RackLayout.h"
#include "render/PluginRenderer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class PluginRack final : public PluginRenderer
{
public:
    explicit PluginRack(const PluginEventOutlet& outlet) : events(outlet) {}
    PluginRack(const PluginRack&) = delete;
    PluginRack& operator=(const PluginRack&) = delete;

    // Adds the event to the MIDI input of every plug-in of the event's
    // track: a note (channel + 1 limited to 1..16; velocity 0 is a note-off)
    // or any other channel message as its bytes.
    void sendMidiEvent(const ScheduledNote& event, int sampleOffset) noexcept override;
    // Each track with an instrument plug-in or effects has a bus; its chain
    // runs its instrument (adding to the sampler's voices there), then its
    // effects in order, each fed the audio before it, cut at the block's
    // parameter changes of each plug-in; chains are delayed to the longest
    // one, and alignDirectSound delays the rest by as much. Never prepares a
    // plug-in: a block longer than the prepared block size is processed in
    // pieces (each with the events that fall in it), and a rate other than
    // the prepared one is played at the prepared rate until the host
    // prepares the plug-ins anew.
    int maxBusSamples() const noexcept override;
    const TrackBus* beginBlock(int numSamples, const BlockTiming& timing, size_t& count) noexcept override;
    bool renderTrackChain(size_t busIndex, int numSamples, const BlockTiming& timing) noexcept override;
    int chainWeight(size_t busIndex) const noexcept override;
    size_t giveUpRunningChains() noexcept override;
    void alignDirectSound(float* const* outputs, int numChannels, int numSamples) noexcept override;
    void renderMaster(float* const* outputs, int numChannels, int numSamples,
                      const BlockTiming& timing) noexcept override;

    // The track plug-ins MIDI goes to, in slot order, and the layout of what
    // is processed; replaced together by the host.
    std::vector<HostedPlugin*> trackPlugins;
    std::unique_ptr<RackLayout> layout;
    ParameterTimeline parameterTimeline;
    // Track jobs given up inside a plug-in since the start (or the last
    // reset of the count).
    std::atomic<uint64_t> chainsGivenUp{0};

private:
    // Inside sendMidiEvent's guard: joins a system exclusive fragment run and
    // hands the whole message to the track's plug-ins.
    void sendSysexFragment(const ScheduledNote& event, int sampleOffset);
    // Runs one plug-in over numSamples samples of a pair of channels (right
    // may be null: one channel), cut at its own parameter changes of the
    // block; an instrument adds its output, an effect replaces the audio with
    // it. With a guard (a track job), false when the job was given up inside
    // the plug-in: then nothing else may be touched.
    bool runPlugin(HostedPlugin& record, float* left, float* right, int numSamples, const BlockTiming& timing,
                   bool adds, ChainGuard* guard = nullptr) noexcept;
    bool processRange(HostedPlugin& record, float* left, float* right, int start, int length, int numSamples,
                      const BlockTiming& timing, bool adds, bool lastRange, ChainGuard* guard) noexcept;

    std::vector<ParameterChange> blockChanges = std::vector<ParameterChange>(maxBlockChanges);
    size_t blockChangeCount = 0;
    const PluginEventOutlet& events;
    // The system exclusive message whose fragments are arriving (a run's
    // fragments come one after another) and its track.
    SysexAssembler sysex;
    int32_t sysexTrack = -1;
};
