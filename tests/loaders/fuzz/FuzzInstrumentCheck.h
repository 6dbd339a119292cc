/*
 * Walks the regions of a built instrument and aborts on the first value out of bounds. The order
 * matters: the sample pointers are tested before anything reads through them, and the frame count
 * taken from the sample then limits offset, end and loop.
 */
#pragma once
// Invariants every whole-instrument description must hold; a violation
// aborts so the fuzzer records the input.

#include "FuzzCheck.h"
#include "loaders/InstrumentModel.h"

#include <cmath>
#include <cstdlib>

inline void checkFinite(double v)
{
    if (!std::isfinite(v))
        std::abort();
}

inline void checkInstrument(const InstrumentDescription& d)
{
    if (d.regions.empty())
        std::abort();
    for (const InstrumentRegion& r : d.regions)
    {
        if (!r.sample || !r.sample->data)
            std::abort();
        if (!(r.sample->sampleRate > 0.0))
            std::abort();
        checkDecoded(*r.sample->data);
        const int64_t frames = r.sample->frameCount();
        if (r.loKey < 0 || r.hiKey > 127 || r.loKey > r.hiKey || r.loVelocity < 0 || r.hiVelocity > 127 ||
            r.loChannel < 0 || r.hiChannel > 15 || r.rootKey < 0 || r.rootKey > 127)
            std::abort();
        // A negative end skips the comparison with offset. With 100 frames, end 100 passes and end
        // 101 aborts.
        if (r.end > frames || r.offset < 0 || (r.end >= 0 && r.offset >= r.end))
            std::abort();
        const bool loops =
            r.loopMode == InstrumentLoopMode::Continuous || r.loopMode == InstrumentLoopMode::Sustain;
        // Written as a negated condition so that a NaN loop point also aborts.
        if (loops &&
            !(r.loopStart >= 0.0 && r.loopStart < r.loopEnd && r.loopEnd <= static_cast<double>(frames)))
            std::abort();
        for (double v : {r.keytrackCents, r.tuneCents, r.pitchCorrectionCents, r.gainDb, r.amplitude, r.pan,
                         r.cutoffHz, r.resonanceDb, r.volumeEnvelope.attack, r.volumeEnvelope.decay,
                         r.volumeEnvelope.sustain, r.volumeEnvelope.release, r.loRandom, r.hiRandom})
            checkFinite(v);
        // Must follow checkFinite: a NaN compares false with each limit and would pass here.
        if (r.volumeEnvelope.attack < 0 || r.volumeEnvelope.decay < 0 || r.volumeEnvelope.release < 0 ||
            r.volumeEnvelope.sustain < 0 || r.volumeEnvelope.sustain > 1 || r.pan < -1 || r.pan > 1)
            std::abort();
    }
}
