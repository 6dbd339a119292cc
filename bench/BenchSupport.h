#pragma once
// Helpers shared by the benchmark programs: audio built in memory, render
// targets, and writers for the WAV and SoundFont 2 files that the loading and
// peer benchmarks read.

#include "loaders/LargeArrays.h"
#include "loaders/OrvanelSampleBuffer.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace bench
{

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

// A slowly varying tone as 16-bit points: what a recorded instrument looks
// like to a peer that stores 16-bit samples.
inline std::vector<int16_t> makeTone16(size_t frames, uint32_t seed)
{
    std::vector<int16_t> out(frames);
    uint32_t state = seed * 2654435761u + 1u;
    int32_t value = 0;
    for (size_t i = 0; i < frames; ++i)
    {
        state = state * 1664525u + 1013904223u;
        value += static_cast<int32_t>(state >> 24) - 128;
        value = value > 30000 ? 30000 : (value < -30000 ? -30000 : value);
        out[i] = static_cast<int16_t>(value);
    }
    return out;
}

inline SampleBufferPtr makeBuffer(std::vector<float> left, std::vector<float> right, int32_t rate)
{
    auto buffer = std::make_shared<OrvanelSampleBuffer>();
    buffer->left = std::move(left);
    buffer->right = std::move(right);
    buffer->sampleRate = rate;
    return buffer;
}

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

class ByteWriter
{
public:
    void u8(uint32_t v) { bytes.push_back(static_cast<uint8_t>(v)); }
    void u16(uint32_t v)
    {
        u8(v & 0xFF);
        u8((v >> 8) & 0xFF);
    }
    void u32(uint32_t v)
    {
        u16(v & 0xFFFF);
        u16(v >> 16);
    }
    void text(const char* s, size_t width) // NUL-padded fixed-width field
    {
        const size_t n = std::strlen(s);
        for (size_t i = 0; i < width; ++i)
            u8(i < n ? static_cast<uint8_t>(s[i]) : 0);
    }
    void id(const char* fourcc) { text(fourcc, 4); }
    void append(const std::vector<uint8_t>& more) { bytes.insert(bytes.end(), more.begin(), more.end()); }
    void pad()
    {
        if (bytes.size() & 1)
            u8(0);
    }
    std::vector<uint8_t> bytes;
};

inline std::vector<uint8_t> chunk(const char* id, const std::vector<uint8_t>& data)
{
    ByteWriter w;
    w.id(id);
    w.u32(static_cast<uint32_t>(data.size()));
    w.append(data);
    w.pad();
    return w.bytes;
}

inline std::vector<uint8_t> list(const char* type, const std::vector<std::vector<uint8_t>>& chunks)
{
    ByteWriter w;
    w.id(type);
    for (const auto& c : chunks)
        w.append(c);
    return chunk("LIST", w.bytes);
}

inline bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// A minimal SoundFont 2 bank: one mono 16-bit sample, one instrument playing
// it over the whole keyboard without a loop, one preset (bank 0, program 0)
// holding the instrument. What the engine's reader takes (the first sample
// header) and what a General MIDI synthesiser plays are the same sample.
inline bool writeSf2(const std::string& path, const std::vector<int16_t>& points, uint32_t rate, int rootKey)
{
    ByteWriter info;
    {
        ByteWriter ifil;
        ifil.u16(2);
        ifil.u16(1);
        ByteWriter isng;
        isng.text("EMU8000", 8);
        ByteWriter inam;
        inam.text("Orvanel bench", 14);
        info.bytes =
            list("INFO", {chunk("ifil", ifil.bytes), chunk("isng", isng.bytes), chunk("INAM", inam.bytes)});
    }
    ByteWriter smpl;
    for (int16_t p : points)
        smpl.u16(static_cast<uint16_t>(p));
    for (int i = 0; i < 46; ++i) // the zero points every sample is followed by
        smpl.u16(0);

    ByteWriter phdr;
    phdr.text("Bench", 20);
    phdr.u16(0); // preset
    phdr.u16(0); // bank
    phdr.u16(0); // first bag
    phdr.u32(0);
    phdr.u32(0);
    phdr.u32(0);
    phdr.text("EOP", 20);
    phdr.u16(0);
    phdr.u16(0);
    phdr.u16(1);
    phdr.u32(0);
    phdr.u32(0);
    phdr.u32(0);
    ByteWriter pbag;
    pbag.u16(0);
    pbag.u16(0);
    pbag.u16(1);
    pbag.u16(0);
    ByteWriter pmod;
    pmod.text("", 10);
    ByteWriter pgen;
    pgen.u16(41); // instrument
    pgen.u16(0);
    pgen.u16(0);
    pgen.u16(0);
    ByteWriter inst;
    inst.text("Bench", 20);
    inst.u16(0);
    inst.text("EOI", 20);
    inst.u16(1);
    ByteWriter ibag;
    ibag.u16(0);
    ibag.u16(0);
    ibag.u16(3);
    ibag.u16(0);
    ByteWriter imod;
    imod.text("", 10);
    ByteWriter igen;
    igen.u16(54); // sampleModes: no loop
    igen.u16(0);
    igen.u16(58); // overridingRootKey
    igen.u16(static_cast<uint32_t>(rootKey));
    igen.u16(53); // sampleID, last generator of the zone
    igen.u16(0);
    igen.u16(0);
    igen.u16(0);
    ByteWriter shdr;
    shdr.text("Tone", 20);
    shdr.u32(0);
    shdr.u32(static_cast<uint32_t>(points.size()));
    shdr.u32(0);
    shdr.u32(0);
    shdr.u32(rate);
    shdr.u8(static_cast<uint32_t>(rootKey));
    shdr.u8(0);
    shdr.u16(0);
    shdr.u16(1); // mono sample
    shdr.text("EOS", 20);
    for (int i = 0; i < 26; ++i)
        shdr.u8(0);

    ByteWriter body;
    body.id("sfbk");
    body.append(info.bytes);
    body.append(list("sdta", {chunk("smpl", smpl.bytes)}));
    body.append(
        list("pdta", {chunk("phdr", phdr.bytes), chunk("pbag", pbag.bytes), chunk("pmod", pmod.bytes),
                      chunk("pgen", pgen.bytes), chunk("inst", inst.bytes), chunk("ibag", ibag.bytes),
                      chunk("imod", imod.bytes), chunk("igen", igen.bytes), chunk("shdr", shdr.bytes)}));
    return writeBytes(path, chunk("RIFF", body.bytes));
}

// A 16-bit PCM WAV of the given interleaved frames, written in pieces so that
// a file of hundreds of megabytes needs no second copy in memory.
inline bool writeWav16(const std::string& path, size_t frames, int channels, uint32_t rate, uint32_t seed)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const uint64_t dataBytes = static_cast<uint64_t>(frames) * static_cast<uint64_t>(channels) * 2;
    ByteWriter h;
    h.id("RIFF");
    h.u32(static_cast<uint32_t>(36 + dataBytes));
    h.id("WAVE");
    h.id("fmt ");
    h.u32(16);
    h.u16(1);
    h.u16(static_cast<uint32_t>(channels));
    h.u32(rate);
    h.u32(rate * static_cast<uint32_t>(channels) * 2);
    h.u16(static_cast<uint32_t>(channels) * 2);
    h.u16(16);
    h.id("data");
    h.u32(static_cast<uint32_t>(dataBytes));
    bool ok = std::fwrite(h.bytes.data(), 1, h.bytes.size(), f) == h.bytes.size();
    const size_t piece = 1 << 16;
    std::vector<int16_t> samples;
    for (size_t done = 0; ok && done < frames; done += piece)
    {
        const size_t n = frames - done < piece ? frames - done : piece;
        samples = makeTone16(n * static_cast<size_t>(channels), seed + static_cast<uint32_t>(done));
        ok = std::fwrite(samples.data(), sizeof(int16_t), samples.size(), f) == samples.size();
    }
    return std::fclose(f) == 0 && ok;
}

inline bool fileExists(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    std::fclose(f);
    return true;
}

// Where the benchmarks put their generated files: ORVANEL_BENCH_DIR from
// the build, so nothing is written into the source tree.
inline std::string benchFile(const char* name)
{
    return std::string(ORVANEL_BENCH_DIR) + "/" + name;
}

} // namespace bench
