#pragma once
// The WAV writer of the tests and benchmarks: a "fmt " chunk and a "data"
// chunk in a RIFF WAVE form, whole in memory or as a header for data that is
// written after it in pieces.

#include "Bytes.h"
#include "RiffChunks.h"

#include <cstdint>
#include <vector>

namespace fixtures
{

// The 16 bytes of a "fmt " chunk's data.
inline Bytes fmtData(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits)
{
    Bytes b;
    put16(b, tag);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * channels * (bits / 8u));
    put16(b, static_cast<uint16_t>(channels * (bits / 8u)));
    put16(b, bits);
    return b;
}

// Everything before the sample data of a file whose "data" chunk holds
// dataBytes (the RIFF size counts the pad byte an odd size is followed by).
inline Bytes wavHeader(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint64_t dataBytes)
{
    Bytes b;
    putText(b, "RIFF");
    put32(b, static_cast<uint32_t>(4 + 24 + 8 + dataBytes + (dataBytes & 1)));
    putText(b, "WAVE");
    append(b, chunk("fmt ", fmtData(tag, channels, rate, bits)));
    putText(b, "data");
    put32(b, static_cast<uint32_t>(dataBytes));
    return b;
}

// A whole file: tag 1 is integer PCM, 3 is IEEE float; frames are the data
// chunk's bytes (interleaved when there are several channels).
inline Bytes wavFile(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const Bytes& frames)
{
    Bytes b = wavHeader(tag, channels, rate, bits, frames.size());
    append(b, frames);
    if (frames.size() & 1)
        b.push_back(0);
    return b;
}

// A 16-bit PCM file of the given samples (interleaved when stereo).
inline Bytes wav16(const std::vector<int16_t>& samples, int channels, uint32_t rate)
{
    Bytes data;
    for (int16_t s : samples)
        put16(data, static_cast<uint16_t>(s));
    return wavFile(1, static_cast<uint16_t>(channels), rate, 16, data);
}

// A 32-bit float file (tag 3) of the given samples. The header rate is
// written as given, so 0 makes a file that reads but is not playable.
inline Bytes wavFloat32(const std::vector<float>& samples, int channels, uint32_t rate)
{
    Bytes data;
    for (float f : samples)
        putFloat(data, f);
    return wavFile(3, static_cast<uint16_t>(channels), rate, 32, data);
}

} // namespace fixtures
