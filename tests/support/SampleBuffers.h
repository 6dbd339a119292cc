#pragma once
// Sample buffers built in memory for the render tests and the benchmarks:
// deterministic audio of any length, without a file.

#include "loaders/LargeArrays.h"
#include "loaders/OrvanelSampleBuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

inline SampleBufferPtr makeBuffer(std::vector<float> left, std::vector<float> right, int32_t rate)
{
    auto buffer = std::make_shared<OrvanelSampleBuffer>();
    buffer->left = std::move(left);
    buffer->right = std::move(right);
    buffer->sampleRate = rate;
    return buffer;
}

inline SampleBufferPtr makeMonoBuffer(std::vector<float> values, int32_t rate)
{
    std::vector<float> copy = values;
    return makeBuffer(std::move(values), std::move(copy), rate);
}

inline SampleBufferPtr makeConstantBuffer(float value, size_t frames, int32_t rate)
{
    return makeMonoBuffer(std::vector<float>(frames, value), rate);
}

// Deterministic, non-trivial audio in [-1, 1); left and right differ by seed.
// Sized as the engine's readers size decoded audio (huge pages where the
// system gives them), so large samples sit in memory as loaded ones do.
inline std::vector<float> makeWave(size_t frames, uint32_t seed)
{
    std::vector<float> out;
    resizeLargeArray(out, frames);
    uint32_t state = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < frames; ++i)
    {
        state = state * 1664525u + 1013904223u;
        out[i] =
            static_cast<float>(static_cast<int32_t>(state >> 8) - (1 << 23)) / static_cast<float>(1 << 23);
    }
    return out;
}

// A stereo buffer of white noise in [-1, 1): left and right take turns in one
// deterministic sequence, so they differ.
inline SampleBufferPtr makeNoiseBuffer(size_t frames, int32_t rate, uint32_t seed)
{
    auto buffer = std::make_shared<OrvanelSampleBuffer>();
    buffer->left.resize(frames);
    buffer->right.resize(frames);
    uint32_t state = seed * 2654435761u + 1u;
    for (size_t i = 0; i < frames; ++i)
    {
        state = state * 1664525u + 1013904223u;
        buffer->left[i] = static_cast<float>(static_cast<int32_t>(state >> 8) - (1 << 23)) / (1 << 23);
        state = state * 1664525u + 1013904223u;
        buffer->right[i] = static_cast<float>(static_cast<int32_t>(state >> 8) - (1 << 23)) / (1 << 23);
    }
    buffer->sampleRate = rate;
    return buffer;
}
