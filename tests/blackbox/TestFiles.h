#pragma once
// Small files for black-box tests, written into a fresh temporary folder.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

class TempFolder
{
public:
    TempFolder()
    {
        char pattern[] = "/tmp/orvanel-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        path = made != nullptr ? made : "/tmp";
    }
    ~TempFolder()
    {
        const std::string command = "rm -rf '" + path + "'";
        if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", path.c_str());
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

inline void appendLittleEndian(std::vector<uint8_t>& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A 16-bit PCM WAV file of the given frames (interleaved when stereo).
inline std::vector<uint8_t> makeWav16(const std::vector<int16_t>& samples, int channels, uint32_t sampleRate)
{
    std::vector<uint8_t> data;
    for (int16_t s : samples)
        appendLittleEndian(data, static_cast<uint16_t>(s), 2);
    std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
    appendLittleEndian(out, static_cast<uint32_t>(36 + data.size()), 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    appendLittleEndian(out, 16, 4);
    appendLittleEndian(out, 1, 2);
    appendLittleEndian(out, static_cast<uint32_t>(channels), 2);
    appendLittleEndian(out, sampleRate, 4);
    appendLittleEndian(out, sampleRate * static_cast<uint32_t>(channels) * 2, 4);
    appendLittleEndian(out, static_cast<uint32_t>(channels) * 2, 2);
    appendLittleEndian(out, 16, 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    appendLittleEndian(out, static_cast<uint32_t>(data.size()), 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A mono WAV holding one constant level for the given number of frames.
inline std::vector<uint8_t> makeConstantWav(int16_t level, int frames, uint32_t sampleRate)
{
    return makeWav16(std::vector<int16_t>(static_cast<size_t>(frames), level), 1, sampleRate);
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
