/*
 * Makes one-level WAV bytes for tests to write out, and reads WAV files back so that tests can
 * inspect their samples. The reader loads the whole file, checks the RIFF frame, then walks the
 * chunks in file order, so the format chunk has to come before the data chunk it describes. A file
 * it cannot take comes back with valid false and no reason given.
 */
#pragma once
// Small files for black-box tests (written into a fixtures::TempDir).

#include "TempDir.h"
#include "WavFiles.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

// A mono WAV holding one constant level for the given number of frames.
inline std::vector<uint8_t> makeConstantWav(int16_t level, int frames, uint32_t sampleRate)
{
    return fixtures::wav16(std::vector<int16_t>(static_cast<size_t>(frames), level), 1, sampleRate);
}

// A WAV file read back: its format and its samples as floats per channel
// (PCM scaled by 1/32768 or 1/8388608). valid is false for anything else.
struct WavContents
{
    // Set once a data chunk is decoded; the format fields below may already be filled while this
    // is still false.
    bool valid = false;
    int format = 0; // 1 PCM, 3 float
    int channels = 0;
    int sampleRate = 0;
    int bitsPerSample = 0;
    std::vector<std::vector<float>> samples;
    // Channels are given equal lengths when read, so the first one speaks for all.
    size_t frames() const { return samples.empty() ? 0 : samples[0].size(); }
};

inline WavContents readWavFile(const std::string& path)
{
    WavContents wav;
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Little-endian, low byte first: 0x44 0xAC reads as 0xAC44, 44100.
    auto read = [&](size_t at, int count)
    {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i)
            value |= static_cast<uint32_t>(bytes[at + static_cast<size_t>(i)]) << (8 * i);
        return value;
    };
    // The length test comes first because the others index the bytes; a file that did not open is
    // empty and ends here.
    if (bytes.size() < 12 || std::string(bytes.begin(), bytes.begin() + 4) != "RIFF" ||
        std::string(bytes.begin() + 8, bytes.begin() + 12) != "WAVE" || read(4, 4) != bytes.size() - 8)
        return wav;
    size_t at = 12;
    while (at + 8 <= bytes.size())
    {
        const std::string tag(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                              bytes.begin() + static_cast<std::ptrdiff_t>(at + 4));
        const uint32_t size = read(at + 4, 4);
        const size_t body = at + 8;
        if (body + size > bytes.size())
            return wav;
        if (tag == "fmt ")
        {
            wav.format = static_cast<int>(read(body, 2));
            wav.channels = static_cast<int>(read(body + 2, 2));
            wav.sampleRate = static_cast<int>(read(body + 4, 4));
            wav.bitsPerSample = static_cast<int>(read(body + 14, 2));
        }
        else if (tag == "data" && wav.channels > 0 && wav.bitsPerSample >= 16)
        {
            const int width = wav.bitsPerSample / 8;
            const size_t frameBytes = static_cast<size_t>(width * wav.channels);
            if (size % frameBytes != 0)
                return wav;
            wav.samples.assign(static_cast<size_t>(wav.channels), std::vector<float>(size / frameBytes));
            for (size_t frame = 0; frame < size / frameBytes; ++frame)
                for (int channel = 0; channel < wav.channels; ++channel)
                {
                    const size_t offset = body + frame * frameBytes + static_cast<size_t>(channel * width);
                    const uint32_t raw = read(offset, width);
                    float value = 0.0f;
                    // For 24 bits, shifting up by 8 and back down extends the sign: 0x800000
                    // becomes -8388608, which scales to -1.0.
                    if (wav.format == 3 && width == 4)
                        std::memcpy(&value, &raw, 4);
                    else if (width == 2)
                        value = static_cast<float>(static_cast<int16_t>(raw)) / 32768.0f;
                    else if (width == 3)
                        value = static_cast<float>(static_cast<int32_t>(raw << 8) >> 8) / 8388608.0f;
                    wav.samples[static_cast<size_t>(channel)][frame] = value;
                }
            wav.valid = true;
        }
        // Chunks start on even offsets, so an odd size is followed by a pad byte: 5 bytes take up
        // 6.
        at = body + size + (size & 1);
    }
    return wav;
}
