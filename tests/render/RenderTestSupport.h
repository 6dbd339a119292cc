#pragma once
// Helpers for driving the block renderer without a device: channel buffers
// and the plug-in host double set up to log what it is handed.

#include "FakePluginRenderer.h"
#include "render/MidiEventQueue.h"

#include <cstddef>
#include <vector>

// numChannels channels of numSamples floats, pre-filled with garbage so that
// clearing is visible.
struct ChannelBuffers
{
    ChannelBuffers(int numChannels, int numSamples, float fill = 7.0f)
        : data(static_cast<std::size_t>(numChannels),
               std::vector<float>(static_cast<std::size_t>(numSamples), fill))
    {
        for (auto& channel : data)
            pointers.push_back(channel.data());
    }
    float* const* outputs() { return pointers.data(); }
    int numChannels() const { return static_cast<int>(pointers.size()); }

    std::vector<std::vector<float>> data;
    std::vector<float*> pointers;
};

// The plug-in host double with no buses: logs every event and, at the
// master stage, every span in call order. A span is identified by where its
// first channel pointer points inside the block, so span boundaries are
// visible. Optionally adds a constant to every channel it is given.
struct RecordingPlugins : FakePluginRenderer
{
    explicit RecordingPlugins(const float* blockStart = nullptr, float add = 0.0f)
    {
        base = blockStart;
        masterAdd = add;
    }
};
