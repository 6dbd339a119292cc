#pragma once
// Gravis UltraSound GF1 patch reader: the first waveform of the first layer,
// 8- or 16-bit, signed or unsigned, with a root key derived from its root
// frequency. Host thread; no lock.

#include "loaders/ByteView.h"
#include "samples/OrvanelSampleBuffer.h"

#include <cstdint>
#include <string>

// The first waveform's header fields.
struct PatWaveform
{
    uint32_t length = 0; // bytes of sample data, all present in the file
    uint16_t sampleRate = 0;
    uint32_t rootFrequency = 0;
    uint8_t mode = 0;
};

// Offset of the first waveform's sample data.
constexpr uint64_t patSampleDataOffset = 335;

// Checks the headers. On failure stores "PAT is not a Gravis UltraSound GF1
// patch.", "PAT has no waveform records.", "PAT waveform header is
// incomplete." or "PAT waveform sample data is incomplete.".
bool parsePatWaveform(ByteView bytes, PatWaveform& wave, std::string& error);

// Root key from a root frequency in thousandths of a hertz (values up to
// 20000 taken as hertz); fallback when the pitch is 8 Hz or lower.
int32_t patRootKey(uint32_t rootFrequency, int32_t fallback) noexcept;

// parsePatWaveform, then converts the sample data into a new buffer.
// loaded is untouched on failure.
bool loadPatBytes(ByteView bytes, int32_t rootKey, LoadedInstrument& loaded, std::string& error);

// readFileBytes + loadPatBytes. A zero-byte file fails with no message.
bool loadPatInstrument(const char* path, int32_t rootKey, LoadedInstrument& loaded, std::string& error);
