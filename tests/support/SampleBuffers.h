#pragma once
// Sample buffers built in memory for the render tests and the benchmarks:
// deterministic audio of any length, without a file.

#include "StreamedBuffers.h"
#include "loaders/InstrumentModel.h"
#include "loaders/LargeArrays.h"
#include "samples/OrvanelSampleBuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Float channels as they are (no clamping): right empty for a mono buffer.
inline SampleBufferPtr makeBuffer(const std::vector<float>& left, const std::vector<float>& right,
                                  int32_t rate)
{
    const int32_t channels = right.empty() ? 1 : 2;
    std::string error;
    SampleBufferPtr buffer = OrvanelSampleBuffer::makeInMemory(
        SampleFormat::Float32, channels, static_cast<int64_t>(left.size()), rate, error);
    if (!buffer)
        return std::make_shared<OrvanelSampleBuffer>();
    float* out = reinterpret_cast<float*>(buffer->writableFrameData());
    for (size_t i = 0; i < left.size(); ++i)
    {
        out[i * channels] = left[i];
        if (channels == 2)
            out[i * 2 + 1] = i < right.size() ? right[i] : 0.0f;
    }
    return buffer;
}

inline SampleBufferPtr makeMonoBuffer(const std::vector<float>& values, int32_t rate)
{
    return makeBuffer(values, {}, rate);
}

// 16-bit points as a mono or stereo (right not empty) buffer.
inline SampleBufferPtr makeInt16Buffer(const std::vector<int16_t>& left, const std::vector<int16_t>& right,
                                       int32_t rate)
{
    const int32_t channels = right.empty() ? 1 : 2;
    std::string error;
    SampleBufferPtr buffer = OrvanelSampleBuffer::makeInMemory(
        SampleFormat::Int16, channels, static_cast<int64_t>(left.size()), rate, error);
    if (!buffer)
        return std::make_shared<OrvanelSampleBuffer>();
    int16_t* out = reinterpret_cast<int16_t*>(buffer->writableFrameData());
    for (size_t i = 0; i < left.size(); ++i)
    {
        out[i * channels] = left[i];
        if (channels == 2)
            out[i * 2 + 1] = i < right.size() ? right[i] : 0;
    }
    return buffer;
}

// One channel of a buffer as floats (what the kernels read).
inline std::vector<float> channelOf(const OrvanelSampleBuffer& buffer, int channel)
{
    readStreamToEnd(buffer);
    std::vector<float> out(static_cast<size_t>(buffer.frames));
    for (int64_t i = 0; i < buffer.frames; ++i)
        out[static_cast<size_t>(i)] = buffer.sampleAt(i, channel);
    return out;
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
    std::vector<float> left(frames), right(frames);
    uint32_t state = seed * 2654435761u + 1u;
    for (size_t i = 0; i < frames; ++i)
    {
        state = state * 1664525u + 1013904223u;
        left[i] = static_cast<float>(static_cast<int32_t>(state >> 8) - (1 << 23)) / (1 << 23);
        state = state * 1664525u + 1013904223u;
        right[i] = static_cast<float>(static_cast<int32_t>(state >> 8) - (1 << 23)) / (1 << 23);
    }
    return makeBuffer(left, right, rate);
}

// The channels of a buffer as floats, as the planar channels read before the
// frames were kept at their source precision: a mono buffer's right channel
// is its left one.
inline std::vector<float> leftOf(const OrvanelSampleBuffer& buffer)
{
    return channelOf(buffer, 0);
}
inline std::vector<float> rightOf(const OrvanelSampleBuffer& buffer)
{
    return channelOf(buffer, 1);
}
// An instrument sample's channels: right is empty for a mono sample.
inline std::vector<float> leftOf(const InstrumentSample& sample)
{
    return sample.data ? channelOf(*sample.data, 0) : std::vector<float>{};
}
inline std::vector<float> rightOf(const InstrumentSample& sample)
{
    return sample.isStereo() ? channelOf(*sample.data, 1) : std::vector<float>{};
}
