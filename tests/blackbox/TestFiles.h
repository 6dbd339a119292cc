#pragma once
// Small files for black-box tests (written into a fixtures::TempDir).

#include "TempDir.h"
#include "WavFiles.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

// A mono WAV holding one constant level for the given number of frames.
inline std::vector<uint8_t> makeConstantWav(int16_t level, int frames, uint32_t sampleRate)
{
    return fixtures::wav16(std::vector<int16_t>(static_cast<size_t>(frames), level), 1, sampleRate);
}
