#pragma once
// Invariants every successful reader result must hold; a violation aborts so
// the fuzzer records the input.

#include "samples/OrvanelSampleBuffer.h"

#include <cstdlib>

inline void checkDecoded(const OrvanelSampleBuffer& buffer)
{
    if (!buffer.isValid() || buffer.stream)
        std::abort();
    // The kernels may read the padding after the last frame: it is zero.
    const uint8_t* end = buffer.frameData() + static_cast<size_t>(buffer.frames) * buffer.bytesPerFrame();
    for (size_t i = 0; i < sampleRegionPadding; ++i)
        if (end[i] != 0)
            std::abort();
    for (int64_t i = 0; i < buffer.frames; ++i)
        for (int c = 0; c < buffer.channels; ++c)
        {
            const float v = buffer.sampleAt(i, c);
            if (!(v >= -1.0f && v <= 1.0f))
                std::abort();
        }
}

inline void checkLoaded(const LoadedInstrument& loaded)
{
    if (!loaded.sample || !loaded.sample->isValid())
        std::abort();
    checkDecoded(*loaded.sample);
}
