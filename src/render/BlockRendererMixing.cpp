// The block's mix: the tracks' buses and sends summed into the outputs, with
// their meters, and the test tone over them.
#include "render/BlockRenderer.h"

#include "render/TrackMeters.h"
#include "render/sampler/NativeSampler.h"

#include <cmath>

namespace
{

// Beyond this a double phase has less than a millionth of a radian left.
constexpr double maxTonePhase = 1.0e9;
} // namespace

void BlockRenderer::mixBuses(float* const* outputs, int numChannels, int numSamples,
                             TrackMeters* meters) noexcept
{
    float* const out0 = numChannels > 0 ? outputs[0] : nullptr;
    float* const out1 = numChannels > 1 ? outputs[1] : nullptr;
    for (const TrackJob& job : trackJobs)
    {
        if (job.bus == nullptr)
            continue;
        const float* left = job.bus->left;
        const float* right = job.bus->right;
        if (out1 != nullptr)
        {
            if (out0 != nullptr)
                for (int i = 0; i < numSamples; ++i)
                    out0[i] += left[i];
            for (int i = 0; i < numSamples; ++i)
                out1[i] += right[i];
        }
        else if (out0 != nullptr)
        {
            for (int i = 0; i < numSamples; ++i)
                out0[i] += (left[i] + right[i]) * 0.5f; // a mono device hears both sides, as the sampler does
        }
        effects.addTrack(job.trackId, left, right, numSamples);
        if (meters != nullptr)
            meters->add(job.trackId, job.peakLeft, job.peakRight);
    }
}

void BlockRenderer::sendTrack(int32_t trackId, const SamplerTrack& track, float* const* outputs,
                              int numChannels, int numSamples) noexcept
{
    if (!effects.isEnabled() || numSamples > SamplerTrack::mixSamples)
        return;
    // A whole instrument's channel sends (CC 91, CC 93).
    if (track.sent)
    {
        effects.addToSends(1.0f, 0.0f, track.reverbSendLeft.data(), track.reverbSendRight.data(), numSamples);
        effects.addToSends(0.0f, 1.0f, track.chorusSendLeft.data(), track.chorusSendRight.data(), numSamples);
    }
    if (!track.mixed)
        return;
    const bool hasLeft = numChannels > 0 && outputs[0] != nullptr;
    const bool hasRight = numChannels > 1 && outputs[1] != nullptr;
    const float* left = track.mixLeft.data();
    const float* right = track.mixRight.data();
    // One side only: the buffer that holds it feeds both sides of the send.
    if (!hasRight)
        right = left;
    else if (!hasLeft)
        left = right;
    effects.addTrack(trackId, left, right, numSamples);
}

void BlockRenderer::addTestTone(float* const* outputs, int numOutputChannels, int numSamples,
                                double rate) noexcept
{
    if (!testToneEnabled.load(std::memory_order_relaxed) || !(rate > 0.0))
        return;
    const float frequency = testToneFrequency.load(std::memory_order_relaxed);
    const float level = testToneLevel.load(std::memory_order_relaxed);
    const double increment = static_cast<double>(frequency) * twoPi / rate;
    // A NaN or infinite frequency leaves the phase NaN, and a huge one leaves
    // it so large that adding a normal increment no longer changes it; only a
    // device restart would reset it, and every later tone would come out as
    // NaN or as a constant. Such a phase is brought back into one turn.
    if (!(std::fabs(testTonePhase) < maxTonePhase))
        testTonePhase = std::isfinite(testTonePhase) ? std::fmod(testTonePhase, twoPi) : 0.0;

    for (int i = 0; i < numSamples; ++i)
    {
        const float value = static_cast<float>(std::sin(testTonePhase)) * level;
        testTonePhase += increment;
        if (testTonePhase >= twoPi)
            testTonePhase -= twoPi;
        for (int channel = 0; channel < numOutputChannels; ++channel)
            if (float* out = outputs[channel])
                out[i] += value;
    }
}
