#pragma once
// Decoded audio shared between loaders, sampler tracks, voices and clips.
// Filled once on the host thread by a reader, then only read. Ownership is
// always through std::shared_ptr (atomic reference count).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct OrvanelSampleBuffer
{
    std::vector<float> left;
    std::vector<float> right; // a copy of left for mono sources
    int32_t sampleRate = 44100;

    bool isValid() const noexcept { return !left.empty() && right.size() == left.size() && sampleRate >= 1; }
    int getNumFrames() const noexcept { return static_cast<int>(left.size()); }

    // Host thread. Moves the channels in after checking and clamping them;
    // on failure stores the reason in error and leaves the buffer unchanged.
    bool setSamples(std::vector<float> newLeft, std::vector<float> newRight, int32_t newSampleRate,
                    std::string& error);
};

using SampleBufferPtr = std::shared_ptr<OrvanelSampleBuffer>;

// What every instrument reader produces.
struct LoadedInstrument
{
    SampleBufferPtr sample;
    int32_t rootKey = 60;
    // Tuning on top of rootKey (an SF2 sample header's pitch correction):
    // the sample sounds at rootKey + pitchCorrectionCents / 100 semitones.
    int32_t pitchCorrectionCents = 0;
};
