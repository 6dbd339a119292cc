#pragma once
// Small files for black-box tests, written into a fresh temporary folder.

#include "WavFiles.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// A mono WAV holding one constant level for the given number of frames.
inline std::vector<uint8_t> makeConstantWav(int16_t level, int frames, uint32_t sampleRate)
{
    return fixtures::wav16(std::vector<int16_t>(static_cast<size_t>(frames), level), 1, sampleRate);
}
