#pragma once
// RIFF/WAVE reader: mono or stereo, 16/24/32-bit integer or 32-bit float.
// Host thread; no lock. Byte parsing works on a ByteView so it can be driven
// from memory (tests, fuzzing) without touching the file system.

#include "loaders/ByteView.h"
#include "loaders/OrvanelSampleBuffer.h"

#include <cstdint>
#include <string>

// Where the frames of a WAV file are and how they are encoded.
struct WavLayout
{
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint16_t bitsPerSample = 0;
    uint64_t dataOffset = 0; // first byte of the "data" chunk's content
    uint64_t dataSize = 0;
    uint64_t frameSize = 0;  // bytes per interleaved frame
    uint64_t frameCount = 0; // whole frames in the data chunk, at least 1
};

// Converts the one sample starting at bytes (bits / 8 bytes long) to a float.
float convertWavSample(const uint8_t* bytes, int bits, int tag) noexcept;

// Checks the RIFF header, walks the chunks and validates the format. On
// failure stores the reason in error and returns false.
bool parseWavLayout(ByteView bytes, WavLayout& layout, std::string& error);

// Decodes the frames described by layout into buffer (both channels sized to
// the frame count, sample rate from the header). layout must come from
// parseWavLayout on the same bytes.
void decodeWavFrames(ByteView bytes, const WavLayout& layout, OrvanelSampleBuffer& buffer);

// parseWavLayout + decodeWavFrames; empties the buffer's channels first and
// leaves them empty on failure. error is emptied on success.
bool readWavBytes(OrvanelSampleBuffer& buffer, ByteView bytes, std::string& error);

// Reads the WAV file at path into buffer. Messages of its own: "Sample path is
// empty.", "WAV file could not be opened."; then those of readWavBytes.
bool readWavFile(OrvanelSampleBuffer& buffer, const char* path, std::string& error);

// New buffer from readWavFile; on success loaded gets it and rootKey as given.
// On failure loaded is left as it was.
bool loadWavInstrument(const char* path, int32_t rootKey, LoadedInstrument& loaded, std::string& error);
