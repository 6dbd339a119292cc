#pragma once
// Shared pieces of the plug-in host's unit tests: where the test plug-ins are,
// a fake device output, notes, and the levels the test instrument produces.
//
// The test instrument (tests/vst3/plugins/TestSynth.cpp) holds its left
// output at velocity x Level while a note is held, and its right output at
// that times (MIDI channel / 16). Parameters: 0 Level, 1 Editor, 2 Spare.

#include "plugins/host/OrvanelVST3Host.h"
#include "render/BlockPieces.h"
#include "render/MidiEventQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#ifndef ORVANEL_TEST_SYNTH
#error "ORVANEL_TEST_SYNTH must name the test instrument's bundle"
#endif

namespace vst3test
{
inline const char* synthPath()
{
    return ORVANEL_TEST_SYNTH;
}

inline const char* gainPath()
{
    return ORVANEL_TEST_PLUGIN_DIR "/OrvanelTestGain.vst3";
}

inline const char* zamCompPath()
{
    return "/usr/lib/vst3/ZamComp.vst3";
}

inline bool haveZamPlugins()
{
    return std::filesystem::exists(zamCompPath());
}

// Level of the instrument's left channel for a note-on velocity: the MIDI
// message carries round(velocity x 127) and the plug-in divides by 127.
inline float levelFor(float velocity, float level = 1.0f)
{
    const int byte = std::min(127, std::max(0, static_cast<int>(std::lround(velocity * 127.0f))));
    return static_cast<float>(byte) * (1.0f / 127.0f) * level;
}

inline ScheduledNote noteOn(int32_t track, int32_t channel, int32_t note, float velocity)
{
    return ScheduledNote{0, 0, track, channel, note, velocity, true};
}

inline ScheduledNote noteOff(int32_t track, int32_t channel, int32_t note)
{
    return ScheduledNote{0, 0, track, channel, note, 0.0f, false};
}

// A device's output block: channels of samples, pre-filled with a marker
// so tests see that the host adds and does not overwrite.
struct Output
{
    Output(int channels, int samples, float fill = 0.0f)
        : data(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(samples), fill))
    {
        for (auto& c : data)
            pointers.push_back(c.data());
    }
    float* const* channels() { return pointers.data(); }
    int numChannels() const { return static_cast<int>(data.size()); }
    int numSamples() const { return data.empty() ? 0 : static_cast<int>(data[0].size()); }
    // True when every sample of a channel equals value.
    bool constant(int channel, float value, float tolerance = 1e-6f) const
    {
        for (float s : data[static_cast<size_t>(channel)])
            if (std::fabs(s - value) > tolerance)
                return false;
        return true;
    }
    float first(int channel) const { return data[static_cast<size_t>(channel)][0]; }

    std::vector<std::vector<float>> data;
    std::vector<float*> pointers;
};

// Drives the host's block protocol as the block renderer does, with the
// transport stopped at 0 and nothing but the plug-ins sounding: each bus
// added into channels 0 and 1 at unity, then the master inserts; a block
// longer than the buses in pieces. Allocates nothing.
inline void renderPlugins(PluginRenderer& host, float* const* outputs, int numChannels, int numSamples,
                          double sampleRate)
{
    if (outputs == nullptr || numChannels <= 0 || numSamples <= 0)
        return;
    constexpr int maxChannels = 8;
    const int piece = host.maxBusSamples();
    BlockTiming timing;
    timing.sampleRate = sampleRate;
    float* pieceOutputs[maxChannels] = {};
    const int channels = std::min(numChannels, maxChannels);
    for (const BlockPiece at : BlockPieces(numSamples, piece))
    {
        const int length = at.length;
        offsetChannels(outputs, channels, at.offset, pieceOutputs);
        size_t count = 0;
        const TrackBus* buses = host.beginBlock(length, timing, count);
        for (size_t b = 0; b < count; ++b)
        {
            host.renderTrackChain(b, length, timing);
            for (int c = 0; c < std::min(channels, 2); ++c)
                if (float* out = pieceOutputs[c])
                {
                    const float* bus = c == 0 ? buses[b].left : buses[b].right;
                    for (int i = 0; i < length; ++i)
                        out[i] += bus[i];
                }
        }
        host.renderMaster(pieceOutputs, channels, length, timing);
    }
}

inline void render(OrvanelVST3Host& host, Output& out, double rate = 48000.0)
{
    renderPlugins(host.renderer(), out.channels(), out.numChannels(), out.numSamples(), rate);
}
} // namespace vst3test
