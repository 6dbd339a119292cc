#pragma once
// Small instruments built in the tests: constant-level samples, so that the
// rendered level tells which region sounds and how loud its envelope is.

#include "SampleBuffers.h"
#include "render/instrument/InstrumentVoicePool.h"

#include <cmath>
#include <memory>
#include <vector>

inline InstrumentSamplePtr constantSample(float level, int frames, double rate = 48000.0)
{
    auto sample = std::make_shared<InstrumentSample>();
    sample->data =
        makeMonoBuffer(std::vector<float>(static_cast<size_t>(frames), level), static_cast<int32_t>(rate));
    sample->sampleRate = rate;
    return sample;
}

// A region over all keys and velocities with no velocity tracking, no
// envelope to speak of (StageLength timing, 1 ms release) and no filter.
inline InstrumentRegion plainRegion(InstrumentSamplePtr sample)
{
    InstrumentRegion r;
    r.sample = std::move(sample);
    r.ampVelocityTrack = 0.0;
    r.volumeEnvelope.timing = EnvelopeTiming::StageLength;
    r.volumeEnvelope.release = 0.001;
    return r;
}

inline InstrumentProgramPtr programOf(std::vector<InstrumentRegion> regions)
{
    auto d = std::make_shared<InstrumentDescription>();
    d->regions = std::move(regions);
    std::string error;
    return InstrumentProgram::build(d, error);
}

// Renders numSamples (in blocks of block) and returns the left channel.
inline std::vector<float> renderLeft(InstrumentVoicePool& pool, int numSamples, int block = 128)
{
    std::vector<float> left(static_cast<size_t>(numSamples)), right(static_cast<size_t>(numSamples));
    for (int at = 0; at < numSamples; at += block)
    {
        const int n = std::min(block, numSamples - at);
        pool.renderAdd(left.data() + at, right.data() + at, n);
    }
    return left;
}
