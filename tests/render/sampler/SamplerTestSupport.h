#pragma once
// Helpers shared by the sampler and clip tests: buffers built in memory,
// buffers that record the thread they die on, stereo render targets, and a
// small WAV writer for file fixtures.

#include "loaders/OrvanelSampleBuffer.h"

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

// Deterministic, non-trivial audio: left and right differ, values in [-1, 1].
inline std::vector<float> makeWave(size_t frames, uint32_t seed)
{
    std::vector<float> out(frames);
    uint32_t state = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < frames; ++i)
    {
        state = state * 1664525u + 1013904223u;
        out[i] =
            static_cast<float>(static_cast<int32_t>(state >> 8) - (1 << 23)) / static_cast<float>(1 << 23);
    }
    return out;
}

// Records on which thread each buffer made through it was destroyed.
class DeathRecorder
{
public:
    SampleBufferPtr make(std::vector<float> values, int32_t rate)
    {
        auto* raw = new OrvanelSampleBuffer;
        raw->right = values;
        raw->left = std::move(values);
        raw->sampleRate = rate;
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

// A fresh folder under /tmp, removed with its files at the end.
class TempDir
{
public:
    TempDir()
    {
        char pattern[] = "/tmp/orvanel-sampler-XXXXXX";
        const char* made = mkdtemp(pattern);
        path = made != nullptr ? made : "/tmp";
    }
    ~TempDir()
    {
        for (const auto& f : files)
            std::remove(f.c_str());
        rmdir(path.c_str());
    }
    std::string file(const std::string& name)
    {
        files.push_back(path + "/" + name);
        return files.back();
    }
    std::string path;

private:
    std::vector<std::string> files;
};

inline void putLittleEndian(std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A 32-bit float WAV (format tag 3); interleaved frames when stereo. The
// header rate is written as given, so 0 makes a file that reads but is not
// playable.
inline std::vector<uint8_t> makeFloatWav(const std::vector<float>& interleaved, int channels, uint32_t rate)
{
    std::vector<uint8_t> data;
    for (float f : interleaved)
    {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        putLittleEndian(data, bits, 4);
    }
    std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
    putLittleEndian(out, static_cast<uint32_t>(36 + data.size()), 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    putLittleEndian(out, 16, 4);
    putLittleEndian(out, 3, 2);
    putLittleEndian(out, static_cast<uint32_t>(channels), 2);
    putLittleEndian(out, rate, 4);
    putLittleEndian(out, rate * static_cast<uint32_t>(channels) * 4, 4);
    putLittleEndian(out, static_cast<uint32_t>(channels) * 4, 2);
    putLittleEndian(out, 32, 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    putLittleEndian(out, static_cast<uint32_t>(data.size()), 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
