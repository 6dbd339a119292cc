#pragma once
// What the renderer asks of whoever holds the device's inputs of the block:
// to add the monitored inputs, through their tracks' strips, into the mix.
//
// Threads: the audio thread only; no lock, no allocation.

class NativeSampler;

class InputMonitor
{
public:
    virtual ~InputMonitor() = default;
    // The next numSamples frames of the block's inputs (a block rendered in
    // pieces asks piece by piece, in order) into the first two outputs.
    virtual void addMonitoring(const NativeSampler* sampler, bool anySolo, float* const* outputs,
                               int numChannels, int numSamples) noexcept = 0;
};
