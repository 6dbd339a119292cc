#pragma once
// What the block renderer needs from the plug-in host, kept free of JUCE so
// the render layer builds and tests on its own.
//
// One protocol per block: the events (sendMidiEvent), then beginBlock (the
// buses of the tracks with plug-ins, cleared), then renderTrackChain once
// per bus after the track's own sound went into it (on any rendering
// thread, any number at once), then the master stage: alignDirectSound on
// what reached the outputs without a bus, the buses summed by the renderer,
// renderMaster over the sum.
//
// Threads: every call on the audio thread, except renderTrackChain, which
// runs on the rendering thread or one of its workers while the audio thread
// waits for the block's jobs.

#include "core/NoteEvent.h"
#include "render/TrackBus.h"

#include <climits>
#include <cstddef>

class PluginRenderer
{
public:
    virtual ~PluginRenderer() = default;

    // Adds one note event to the MIDI input of every plug-in of the event's
    // track, at the given sample offset of the next block.
    virtual void sendMidiEvent(const ScheduledNote& event, int sampleOffset) noexcept = 0;

    // The longest block the buses hold; the renderer cuts longer blocks into
    // pieces of at most this.
    virtual int maxBusSamples() const noexcept = 0;
    // Starts a block of numSamples (1..maxBusSamples) samples: takes the
    // parameter changes due in it and returns the buses of its tracks in
    // track order, cleared (null and count 0 when there are none).
    virtual const TrackBus* beginBlock(int numSamples, const BlockTiming& timing, size_t& count) noexcept = 0;
    // Runs the instrument plug-ins and insert effects of one bus of
    // beginBlock over it, then delays it to line up with the longest chain.
    // False when the chain's job was given up while inside a plug-in (see
    // giveUpRunningChains): the job must then touch nothing of the block.
    virtual bool renderTrackChain(size_t busIndex, int numSamples, const BlockTiming& timing) noexcept = 0;
    // A rough cost of one bus's chain: how many plug-ins it runs.
    virtual int chainWeight(size_t busIndex) const noexcept = 0;
    // After a block's jobs ran out of time: gives up every chain whose job
    // is inside a plug-in (its track is silent from now on, and what the job
    // can still touch lives until it returns) and returns how many.
    virtual size_t giveUpRunningChains() noexcept = 0;
    // Delays what reached the outputs without a bus (sampler tracks, clips)
    // by the longest track chain's latency.
    virtual void alignDirectSound(float* const* outputs, int numChannels, int numSamples) noexcept = 0;
    // Runs the master bus inserts over channels 0 and 1.
    virtual void renderMaster(float* const* outputs, int numChannels, int numSamples,
                              const BlockTiming& timing) noexcept = 0;
};
