#pragma once
// The plug-in host double of the render tests: buses for the tracks it is
// given, a chain per bus that adds a constant (or runs the test's own
// function), a master stage that logs where each block starts in the output
// and may add to it and scale it, and a log of the events sent.
//
// Threads: as PluginRenderer; renderTrackChain may run on several threads
// at once (each bus's state is its own), everything else on one.

#include "render/PluginRenderer.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class FakePluginRenderer : public PluginRenderer
{
public:
    // An event (isSpan false: length is the sample offset it was sent at) or
    // a block at the master stage (start: its first sample within the output
    // that `base` points at, -1 without a base).
    struct Entry
    {
        bool isSpan;
        int start;
        int length;
        int numChannels;
        ScheduledNote event;
    };
    // A chain of the test's own over one bus of numSamples samples; false
    // gives the job up as a hung plug-in's would be.
    using Chain = std::function<bool(size_t busIndex, float* left, float* right, int numSamples)>;

    // No buses: only the events and the master stage.
    FakePluginRenderer()
    {
        log.reserve(1 << 16);
        timelines.reserve(1 << 16);
    }
    // A bus per track (in track order), busSamples long, filled with
    // garbage until its first block.
    explicit FakePluginRenderer(const std::vector<int32_t>& busTracks, int busSamples = 4096)
        : blockSamples(busSamples)
    {
        log.reserve(1 << 16);
        timelines.reserve(1 << 16);
        for (int32_t track : busTracks)
        {
            storage.emplace_back(2, std::vector<float>(static_cast<size_t>(busSamples), 9.0f));
            buses.push_back({track, storage.back()[0].data(), storage.back()[1].data()});
            eventsSeen.push_back(0);
        }
    }

    void sendMidiEvent(const ScheduledNote& event, int sampleOffset) noexcept override
    {
        for (size_t i = 0; i < buses.size(); ++i)
            if (buses[i].trackId == event.trackId)
                ++eventsSeen[i];
        if (log.size() < log.capacity())
            log.push_back({false, -1, sampleOffset, 0, event});
    }
    int maxBusSamples() const noexcept override { return blockSamples; }
    const TrackBus* beginBlock(int numSamples, const BlockTiming& timing, size_t& count) noexcept override
    {
        count = 0;
        if (numSamples <= 0)
            return nullptr;
        if (timelines.size() < timelines.capacity())
            timelines.push_back(timing.timelineSample);
        for (auto& bus : storage)
            for (auto& channel : bus)
                std::fill(channel.begin(), channel.begin() + numSamples, 0.0f);
        count = buses.size();
        return buses.empty() ? nullptr : buses.data();
    }
    bool renderTrackChain(size_t busIndex, int numSamples, const BlockTiming&) noexcept override
    {
        if (chain)
            return chain(busIndex, buses[busIndex].left, buses[busIndex].right, numSamples);
        for (float* side : {buses[busIndex].left, buses[busIndex].right})
            for (int i = 0; i < numSamples; ++i)
                side[i] += busAdd;
        return true;
    }
    int chainWeight(size_t) const noexcept override { return 1; }
    size_t giveUpRunningChains() noexcept override { return 0; }
    void alignDirectSound(float* const*, int, int numSamples) noexcept override { aligned += numSamples; }
    void renderMaster(float* const* outputs, int numChannels, int numSamples,
                      const BlockTiming&) noexcept override
    {
        const int start = base != nullptr && numChannels > 0 && outputs[0] != nullptr
                              ? static_cast<int>(outputs[0] - base)
                              : -1;
        if (log.size() < log.capacity())
            log.push_back({true, start, numSamples, numChannels, {}});
        for (int c = 0; c < numChannels; ++c)
            if (float* out = outputs[c])
                for (int i = 0; i < numSamples; ++i)
                    out[i] = (out[i] + masterAdd) * (c < 2 ? masterGain : 1.0f);
    }

    // The output the master stage's block starts are counted from.
    const float* base = nullptr;
    // Added to every output channel at the master stage, then channels 0 and
    // 1 scaled by masterGain.
    float masterAdd = 0.0f;
    float masterGain = 1.0f;
    // Added to each bus by the default chain.
    float busAdd = 0.0f;
    Chain chain;
    int aligned = 0;
    std::vector<Entry> log;
    // The timeline sample of each block begun (up to the reserve).
    std::vector<int64_t> timelines;
    // Events sent per bus, in the order of the buses.
    std::vector<int> eventsSeen;
    std::vector<TrackBus> buses;

private:
    int blockSamples = INT_MAX;
    std::vector<std::vector<std::vector<float>>> storage;
};
