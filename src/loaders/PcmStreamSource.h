#pragma once
// Uncompressed frames at a file offset, read with pread and converted to the
// buffer's format: the data chunk of a WAV file (8-bit unsigned, 16/24/32-bit
// signed, 32-bit float; mono or stereo, little-endian) and the 16-bit points
// of a SoundFont's smpl chunk with their optional sm24 low bytes. Reads stop
// at the bytes the file had when the load measured it.

#include "loaders/SampleStreamSource.h"
#include "loaders/StreamFile.h"
#include "samples/OrvanelSampleBuffer.h"

#include <memory>
#include <vector>

struct PcmLayout
{
    uint64_t dataOffset = 0;  // first byte of frame 0
    uint64_t frameCount = 0;  // frames that lie inside the file
    uint16_t channels = 1;    // 1 or 2
    uint16_t bits = 16;       // 8, 16, 24 or 32 per channel sample
    bool isFloat = false;     // 32-bit IEEE float
    bool hasLowBytes = false; // SoundFont sm24: one low byte per point at lowOffset
    uint64_t lowOffset = 0;
};

class PcmStreamSource : public SampleStreamSource
{
public:
    PcmStreamSource(std::shared_ptr<StreamFile> file, const PcmLayout& layout, SampleFormat format) noexcept
        : file(std::move(file)), layout(layout), format(format)
    {
    }
    int64_t readFrames(int64_t first, int64_t count, uint8_t* out) noexcept override;

    // Converts count frames of raw bytes (and low bytes for sm24) to format.
    static void convert(const uint8_t* raw, const uint8_t* low, size_t count, const PcmLayout& layout,
                        SampleFormat format, uint8_t* out) noexcept;

private:
    std::shared_ptr<StreamFile> file;
    PcmLayout layout;
    SampleFormat format;
};
