#pragma once
// A fixed delay of whole samples for one channel, sized on the host thread;
// process runs on the audio thread and neither allocates nor frees.

#include <cstddef>
#include <vector>

class DelayLine
{
public:
    // Host thread. A delay of 0 (or less) passes audio unchanged.
    void setDelay(int samples) { ring.assign(samples > 0 ? static_cast<size_t>(samples) : 0, 0.0f), at = 0; }
    int getDelay() const noexcept { return static_cast<int>(ring.size()); }

    // Audio thread. Delays numSamples samples in place.
    void process(float* samples, int numSamples) noexcept
    {
        if (ring.empty() || samples == nullptr)
            return;
        const size_t size = ring.size();
        for (int i = 0; i < numSamples; ++i)
        {
            const float delayed = ring[at];
            ring[at] = samples[i];
            samples[i] = delayed;
            if (++at == size)
                at = 0;
        }
    }

private:
    std::vector<float> ring;
    size_t at = 0;
};
