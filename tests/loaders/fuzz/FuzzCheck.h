#pragma once
// Invariants every successful reader result must hold; a violation aborts so
// the fuzzer records the input.

#include "loaders/OrvanelSampleBuffer.h"

#include <cstdlib>

inline void checkDecoded(const OrvanelSampleBuffer& buffer)
{
    if (buffer.left.empty() || buffer.left.size() != buffer.right.size())
        std::abort();
    for (size_t i = 0; i < buffer.left.size(); ++i)
        if (!(buffer.left[i] >= -1.0f && buffer.left[i] <= 1.0f && buffer.right[i] >= -1.0f &&
              buffer.right[i] <= 1.0f))
            std::abort();
}

inline void checkLoaded(const LoadedInstrument& loaded)
{
    if (!loaded.sample || !loaded.sample->isValid())
        std::abort();
    checkDecoded(*loaded.sample);
}
