#include "loaders/WavReader.h"

#include "loaders/FileBytes.h"

#include <cstring>
#include <memory>

namespace
{
constexpr uint64_t riffHeaderSize = 12;
constexpr uint64_t chunkHeaderSize = 8;
constexpr uint64_t minimumWavSize = 44;
constexpr uint16_t tagPcm = 1;
constexpr uint16_t tagFloat = 3;

int32_t readSigned24(const uint8_t* b) noexcept
{
    uint32_t v = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                 (static_cast<uint32_t>(b[2]) << 16);
    if (v & 0x800000u)
        v |= 0xFF000000u;
    int32_t s;
    std::memcpy(&s, &v, sizeof(s));
    return s;
}

int32_t readSigned32(const uint8_t* b) noexcept
{
    const uint32_t v = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                       (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
    int32_t s;
    std::memcpy(&s, &v, sizeof(s));
    return s;
}

float clampUnit(float v) noexcept
{
    if (!(v < 1.0f))
        return 1.0f;
    if (v <= -1.0f)
        return -1.0f;
    return v;
}
} // namespace

float convertWavSample(const uint8_t* bytes, int bits, int tag) noexcept
{
    if (tag == tagFloat && bits == 32)
    {
        float f;
        std::memcpy(&f, bytes, sizeof(f)); // little-endian host
        return clampUnit(f);
    }
    switch (bits)
    {
    case 16:
    {
        const int16_t s = static_cast<int16_t>(static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)));
        return static_cast<float>(s) * (1.0f / 32768.0f);
    }
    case 24:
        return static_cast<float>(readSigned24(bytes)) * (1.0f / 8388608.0f);
    case 32:
        return static_cast<float>(readSigned32(bytes)) * (1.0f / 2147483648.0f);
    default:
        return 0.0f;
    }
}

bool parseWavLayout(ByteView bytes, WavLayout& layout, std::string& error)
{
    layout = WavLayout();
    if (bytes.size < minimumWavSize || !bytes.matches(0, "RIFF", 4) || !bytes.matches(8, "WAVE", 4))
    {
        error = "File is not a valid RIFF/WAVE file.";
        return false;
    }

    bool haveFormat = false;
    bool haveData = false;
    uint64_t header = riffHeaderSize;
    while (bytes.contains(header, chunkHeaderSize))
    {
        const uint64_t size = bytes.u32(header + 4);
        const uint64_t data = header + chunkHeaderSize;
        if (!bytes.contains(data, size))
            break; // a truncated chunk ends the walk and is not used
        if (bytes.matches(header, "fmt ", 4))
        {
            if (size < 16)
            {
                error = "WAV fmt chunk is too small.";
                return false;
            }
            layout.formatTag = bytes.u16(data);
            layout.channels = bytes.u16(data + 2);
            layout.sampleRate = bytes.u32(data + 4);
            layout.bitsPerSample = bytes.u16(data + 14);
            haveFormat = true;
        }
        else if (bytes.matches(header, "data", 4))
        {
            layout.dataOffset = data;
            layout.dataSize = size;
            haveData = true;
        }
        header = data + size + (size & 1);
    }

    if (!haveFormat || !haveData)
    {
        error = "WAV file is missing fmt or data chunks.";
        return false;
    }
    if (layout.channels != 1 && layout.channels != 2)
    {
        error = "Only mono and stereo WAV files are supported in this prototype.";
        return false;
    }
    if (layout.formatTag != tagPcm && layout.formatTag != tagFloat)
    {
        error = "Only PCM and 32-bit float WAV files are supported.";
        return false;
    }
    if (layout.bitsPerSample != 16 && layout.bitsPerSample != 24 && layout.bitsPerSample != 32)
    {
        error = "Unsupported WAV bit depth.";
        return false;
    }
    layout.frameSize = static_cast<uint64_t>(layout.channels) * (layout.bitsPerSample / 8u);
    layout.frameCount = layout.dataSize / layout.frameSize;
    if (layout.frameCount == 0)
    {
        error = "WAV file has no sample frames.";
        return false;
    }
    return true;
}

void decodeWavFrames(ByteView bytes, const WavLayout& layout, OrvanelSampleBuffer& buffer)
{
    // The data chunk lies inside bytes (checked by the walk), so the frame
    // count is bounded by the bytes present; still refuse a layout that says
    // otherwise rather than read past them.
    if (layout.frameSize == 0 || !bytes.contains(layout.dataOffset, layout.frameCount * layout.frameSize))
    {
        buffer.left.clear();
        buffer.right.clear();
        return;
    }
    const size_t frames = static_cast<size_t>(layout.frameCount);
    buffer.left.assign(frames, 0.0f);
    buffer.right.assign(frames, 0.0f);
    buffer.sampleRate = static_cast<int32_t>(layout.sampleRate);

    const int bits = layout.bitsPerSample;
    const int tag = layout.formatTag;
    const uint64_t sampleBytes = layout.bitsPerSample / 8u;
    const uint8_t* frame = bytes.at(layout.dataOffset);
    for (size_t i = 0; i < frames; ++i, frame += layout.frameSize)
    {
        const float first = convertWavSample(frame, bits, tag);
        buffer.left[i] = first;
        buffer.right[i] = layout.channels == 2 ? convertWavSample(frame + sampleBytes, bits, tag) : first;
    }
}

bool readWavBytes(OrvanelSampleBuffer& buffer, ByteView bytes, std::string& error)
{
    buffer.left.clear();
    buffer.right.clear();
    WavLayout layout;
    if (!parseWavLayout(bytes, layout, error))
        return false;
    decodeWavFrames(bytes, layout, buffer);
    error.clear();
    return true;
}

bool readWavFile(OrvanelSampleBuffer& buffer, const char* path, std::string& error)
{
    buffer.left.clear();
    buffer.right.clear();
    if (path == nullptr || path[0] == '\0')
    {
        error = "Sample path is empty.";
        return false;
    }
    std::vector<uint8_t> bytes;
    if (!readWholeFile(path, bytes))
    {
        error = "WAV file could not be opened.";
        return false;
    }
    return readWavBytes(buffer, ByteView(bytes), error);
}

bool loadWavInstrument(const char* path, int32_t rootKey, LoadedInstrument& loaded, std::string& error)
{
    auto buffer = std::make_shared<OrvanelSampleBuffer>();
    if (!readWavFile(*buffer, path, error))
        return false;
    loaded.sample = std::move(buffer);
    loaded.rootKey = rootKey;
    return true;
}
