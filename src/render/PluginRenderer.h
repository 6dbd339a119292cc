#pragma once
// What the block renderer needs from the plug-in host, kept free of JUCE so
// the render layer builds and tests on its own.

#include "core/NoteEvent.h"
#include "render/TrackBus.h"

#include <climits>
#include <cstddef>

class PluginRenderer
{
public:
    virtual ~PluginRenderer() = default;

    // Audio thread. Adds one note event to the MIDI input of every plug-in of
    // the event's track, at the given sample offset of the next block.
    virtual void sendMidiEvent(const ScheduledNote& event, int sampleOffset) noexcept = 0;

    // Audio thread. Lets every plug-in render one block with the events sent
    // for it and adds its output into the given channels (entries may be
    // null). A host that renders on track buses (rendersOnBuses) is driven by
    // the calls below instead.
    virtual void renderPlugins(float* const* outputs, int numChannels, int numSamples,
                               double sampleRate) noexcept = 0;

    // Whether the host gives the tracks with plug-ins buses of their own and
    // is driven per block by beginBuses, renderTracks, alignDirectSound and
    // renderMaster.
    virtual bool rendersOnBuses() const noexcept { return false; }
    // Audio thread. The longest block the buses hold; a renderer cuts longer
    // blocks into pieces of at most this.
    virtual int maxBusSamples() const noexcept { return INT_MAX; }
    // Audio thread. The buses of this block in track order, cleared for
    // numSamples samples.
    virtual const TrackBus* beginBuses(int numSamples, size_t& count) noexcept
    {
        (void)numSamples;
        count = 0;
        return nullptr;
    }
    // Audio thread. Runs every track's instrument plug-in and insert effects
    // over its bus (with the events sent for the block and the parameter
    // changes due in it), then delays the bus to line up with the longest
    // track chain.
    virtual void renderTracks(int numSamples, const BlockTiming& timing) noexcept
    {
        (void)numSamples;
        (void)timing;
    }
    // The same per track, so that tracks may render on several threads (when
    // rendersTrackChains; otherwise renderTracks runs on the audio thread
    // once the sampler has rendered into the buses): beginTrackChains once
    // on the audio thread (the block's parameter changes), then
    // renderTrackChain for every bus index of beginBuses, each on one
    // rendering thread, any number at once.
    virtual bool rendersTrackChains() const noexcept { return false; }
    virtual void beginTrackChains(int numSamples, const BlockTiming& timing) noexcept
    {
        (void)numSamples;
        (void)timing;
    }
    // False when the chain's job was given up while inside a plug-in (see
    // giveUpRunningChains): the job must then touch nothing of the block.
    virtual bool renderTrackChain(size_t busIndex, int numSamples, const BlockTiming& timing) noexcept
    {
        (void)busIndex;
        (void)numSamples;
        (void)timing;
        return true;
    }
    // Audio thread, after a block's jobs ran out of time: gives up every
    // chain whose job is inside a plug-in (its track is silent from now on,
    // and what the job can still touch lives until it returns) and returns
    // how many.
    virtual size_t giveUpRunningChains() noexcept { return 0; }
    // A rough cost of one bus's chain: how many plug-ins it runs.
    virtual int chainWeight(size_t busIndex) const noexcept
    {
        (void)busIndex;
        return 1;
    }
    // Audio thread. Delays what reached the outputs without a bus (sampler
    // tracks, clips) by the longest track chain's latency.
    virtual void alignDirectSound(float* const* outputs, int numChannels, int numSamples) noexcept
    {
        (void)outputs;
        (void)numChannels;
        (void)numSamples;
    }
    // Audio thread. Runs the master bus inserts over channels 0 and 1.
    virtual void renderMaster(float* const* outputs, int numChannels, int numSamples,
                              const BlockTiming& timing) noexcept
    {
        (void)outputs;
        (void)numChannels;
        (void)numSamples;
        (void)timing;
    }
};
