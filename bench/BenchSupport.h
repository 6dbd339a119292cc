#pragma once
// Helpers shared by the benchmark programs that link the engine's internals:
// audio built in memory and render targets; the file writers are in
// BenchFiles.h.

#include "loaders/LargeArrays.h"
#include "samples/OrvanelSampleBuffer.h"

#include "SampleBuffers.h"

#include "BenchFiles.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace bench
{

using ::makeBuffer;
using ::makeWave;

// Output channels of one render call, with pointers ready to hand over.
struct Outputs
{
    Outputs(int channels, int samples)
        : data(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(samples), 0.0f))
    {
        for (auto& channel : data)
            pointers.push_back(channel.data());
    }
    float* const* get() const { return pointers.data(); }
    void clear()
    {
        for (auto& channel : data)
            std::memset(channel.data(), 0, channel.size() * sizeof(float));
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> pointers;
};

} // namespace bench
