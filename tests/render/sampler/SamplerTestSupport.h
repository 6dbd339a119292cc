#pragma once
// Helpers shared by the sampler and clip tests: buffers that record the
// thread they die on and stereo render targets. Buffers built in memory, WAV
// files and the temporary folder come from the shared test support.

#include "samples/OrvanelSampleBuffer.h"

#include "SampleBuffers.h"
#include "TempDir.h"
#include "WavFiles.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Records on which thread each buffer made through it was destroyed.
class DeathRecorder
{
public:
    SampleBufferPtr make(std::vector<float> values, int32_t rate)
    {
        auto* raw = new OrvanelSampleBuffer(std::move(*makeMonoBuffer(values, rate)));
        made.fetch_add(1);
        return SampleBufferPtr(raw,
                               [this](OrvanelSampleBuffer* b)
                               {
                                   {
                                       std::lock_guard<std::mutex> lock(mutex);
                                       threads.push_back(std::this_thread::get_id());
                                   }
                                   delete b;
                               });
    }
    size_t destroyed()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return threads.size();
    }
    size_t destroyedOn(std::thread::id id)
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (auto t : threads)
            n += t == id ? 1 : 0;
        return n;
    }
    std::atomic<size_t> made{0};

private:
    std::mutex mutex;
    std::vector<std::thread::id> threads;
};

// Output channels of one render call, with pointers ready to hand over.
struct Outputs
{
    explicit Outputs(int channels, int samples, float fill = 0.0f)
        : data(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(samples), fill))
    {
        for (auto& channel : data)
            pointers.push_back(channel.data());
    }
    float* const* get() const { return pointers.data(); }
    std::vector<std::vector<float>> data;
    std::vector<float*> pointers;
};

using fixtures::TempDir;
