#pragma once
// Byte-assembling helpers for reader tests: SoundFont 2 and GF1 patch files,
// sample points. The byte fields, RIFF chunks, WAV files and the temporary
// folder come from the shared test support.

#include "Bytes.h"
#include "RiffChunks.h"
#include "TempDir.h"
#include "WavFiles.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fixtures
{
// Pseudo-random bytes (a fixed linear congruential sequence): as sample
// data they hold every bit pattern of every sample width, NaN and
// out-of-range floats among them.
inline Bytes noiseBytes(size_t bytes, uint32_t seed)
{
    Bytes b(bytes);
    uint32_t state = seed;
    for (auto& v : b)
    {
        state = state * 1664525u + 1013904223u;
        v = static_cast<uint8_t>(state >> 24);
    }
    return b;
}
inline Bytes samples16(std::initializer_list<uint16_t> values)
{
    Bytes b;
    for (uint16_t v : values)
        put16(b, v);
    return b;
}

// The 40 bytes of an extensible "fmt " chunk (tag 0xFFFE): the usual 16,
// then the extension with the subformat GUID whose first two bytes are
// subformat; guidTail overrides the 14 fixed bytes after them.
inline Bytes extensibleFmtData(uint16_t subformat, uint16_t channels, uint32_t rate, uint16_t bits,
                               const Bytes& guidTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00,
                                                        0xAA, 0x00, 0x38, 0x9B, 0x71})
{
    Bytes b = fmtData(0xFFFE, channels, rate, bits);
    put16(b, 22);   // extension size
    put16(b, bits); // valid bits
    put32(b, channels == 2 ? 3u : 4u);
    put16(b, subformat);
    append(b, guidTail);
    return b;
}

// One 46-byte SoundFont 2 sample header.
inline Bytes sampleHeader(const std::string& name, uint32_t start, uint32_t end, uint32_t rate, uint8_t key,
                          uint16_t type = 1, int8_t correctionCents = 0)
{
    Bytes b(name.begin(), name.end());
    b.resize(20, 0);
    put32(b, start);
    put32(b, end);
    put32(b, start);
    put32(b, end);
    put32(b, rate);
    put8(b, key);
    put8(b, static_cast<uint8_t>(correctionCents));
    put16(b, 0);
    put16(b, type);
    return b;
}

inline Bytes eosHeader()
{
    return sampleHeader("EOS", 0, 0, 0, 0, 0);
}

// A SoundFont with the usual layout: "sdta" holding "smpl", "pdta" holding "shdr".
inline Bytes sf2File(const Bytes& points, const Bytes& headers)
{
    return riff("sfbk", concat({list("INFO", chunk("ifil", samples16({2, 1}))),
                                list("sdta", chunk("smpl", points)), list("pdta", chunk("shdr", headers))}));
}

// n sample points counting up from 0.
inline Bytes rampPoints(uint32_t n)
{
    Bytes b;
    for (uint32_t i = 0; i < n; ++i)
        put16(b, static_cast<uint16_t>(i));
    return b;
}

// A GF1 patch of one waveform: headers at their fixed offsets, data at 335.
// waveDataLength overrides the declared length of the sample data.
inline Bytes patFile(const Bytes& data, uint8_t mode, uint16_t rate = 22050, uint32_t rootFrequency = 261625,
                     uint16_t waveforms = 1, int64_t waveDataLength = -1)
{
    Bytes b(335, 0);
    std::memcpy(b.data(), "GF1PATCH110\0ID#000002\0", 22);
    b[85] = static_cast<uint8_t>(waveforms);
    b[86] = static_cast<uint8_t>(waveforms >> 8);
    const uint32_t length =
        waveDataLength < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(waveDataLength);
    for (int i = 0; i < 4; ++i)
        b[247 + i] = static_cast<uint8_t>(length >> (8 * i));
    b[259] = static_cast<uint8_t>(rate);
    b[260] = static_cast<uint8_t>(rate >> 8);
    for (int i = 0; i < 4; ++i)
        b[269 + i] = static_cast<uint8_t>(rootFrequency >> (8 * i));
    b[294] = mode;
    append(b, data);
    return b;
}

} // namespace fixtures
