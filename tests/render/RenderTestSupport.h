#pragma once
// Helpers for driving the block renderer without a device: channel buffers
// and a plug-in host double that logs what it is handed.

#include "render/MidiEventQueue.h"
#include "render/PluginRenderer.h"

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

// Logs every event and span in call order. A span is identified by where its
// first channel pointer points inside the block, so span boundaries are
// visible. Optionally adds a constant to every channel it is given.
class RecordingPlugins : public PluginRenderer
{
public:
    struct Entry
    {
        bool isSpan;
        int start;  // span: first sample within the block
        int length; // span: length; event: the sample offset passed
        int numChannels;
        ScheduledNote event;
    };

    explicit RecordingPlugins(const float* blockStart = nullptr, float add = 0.0f)
        : base(blockStart), addValue(add)
    {
        log.reserve(1 << 16);
    }

    void sendMidiEvent(const ScheduledNote& event, int sampleOffset) noexcept override
    {
        if (log.size() < log.capacity())
            log.push_back({false, -1, sampleOffset, 0, event});
    }

    void renderPlugins(float* const* outputs, int numChannels, int numSamples, double) noexcept override
    {
        const int start = (base != nullptr && numChannels > 0 && outputs[0] != nullptr)
                              ? static_cast<int>(outputs[0] - base)
                              : -1;
        if (log.size() < log.capacity())
            log.push_back({true, start, numSamples, numChannels, {}});
        if (addValue != 0.0f)
            for (int c = 0; c < numChannels; ++c)
                if (outputs[c] != nullptr)
                    for (int i = 0; i < numSamples; ++i)
                        outputs[c][i] += addValue;
    }

    const float* base;
    float addValue;
    std::vector<Entry> log;
};
