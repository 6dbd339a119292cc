/*
 * Loads the first waveform of a GF1 patch as a single 16-bit sample with a root key. The header
 * fields sit at fixed offsets, so no chain of records is walked. Parsing must come before
 * conversion, because it proves that the sample data lies inside the bytes. The caller's result is
 * written after both have succeeded and is left alone on failure.
 */
#include "loaders/PatReader.h"

#include "loaders/FileBytes.h"

#include <cmath>
#include <memory>
#include <vector>

namespace
{
constexpr uint64_t minimumPatchSize = 295; // up to and including the mode byte
constexpr uint64_t waveformCountOffset = 85;
constexpr uint64_t lengthOffset = 247;
constexpr uint64_t sampleRateOffset = 259;
constexpr uint64_t rootFrequencyOffset = 269;
constexpr uint64_t modeOffset = 294;
constexpr uint8_t mode16Bit = 0x01;
constexpr uint8_t modeUnsigned = 0x02;

// The waveform as 16-bit points (8-bit ones scaled up by 256, exactly their
// level), into a buffer of its own; false with the buffer's message.
bool convertPatSamples(ByteView bytes, const PatWaveform& wave, int32_t rate, OrvanelSampleBuffer& buffer,
                       std::string& error)
{
    const uint64_t start = patSampleDataOffset;
    const bool isUnsigned = (wave.mode & modeUnsigned) != 0;
    const bool wide = (wave.mode & mode16Bit) != 0;
    // Half a point at the end of 16-bit data is dropped: 7 bytes give 3 points.
    const int64_t count = static_cast<int64_t>(wide ? wave.length / 2 : wave.length);
    if (!buffer.allocate(SampleFormat::Int16, 1, count, rate, error))
        return false;
    int16_t* out = reinterpret_cast<int16_t*>(buffer.writableFrameData());
    for (int64_t i = 0; i < count; ++i)
    {
        int32_t s;
        if (wide)
        {
            const uint16_t v = bytes.u16(start + 2 * static_cast<uint64_t>(i));
            s = isUnsigned ? static_cast<int32_t>(v) - 32768 : static_cast<int16_t>(v);
        }
        else
        {
            const uint8_t v = bytes.u8(start + static_cast<uint64_t>(i));
            // Centring comes before scaling: unsigned 128 becomes 0, and 255 becomes 127 * 256 =
            // 32512.
            s = (isUnsigned ? static_cast<int32_t>(v) - 128 : static_cast<int8_t>(v)) * 256;
        }
        out[i] = static_cast<int16_t>(s);
    }
    return true;
}
} // namespace

bool parsePatWaveform(ByteView bytes, PatWaveform& wave, std::string& error)
{
    // The highest header field read below is the mode byte at 294, so this one size test covers
    // them all.
    if (bytes.size < minimumPatchSize || !bytes.matches(0, "GF1PATCH", 8))
    {
        error = "PAT is not a Gravis UltraSound GF1 patch.";
        return false;
    }
    if (bytes.u16(waveformCountOffset) == 0)
    {
        error = "PAT has no waveform records.";
        return false;
    }
    if (bytes.size < patSampleDataOffset)
    {
        error = "PAT waveform header is incomplete.";
        return false;
    }
    // The fields are stored before the data is checked, so wave is already overwritten when the
    // last test returns false.
    wave.length = bytes.u32(lengthOffset);
    wave.sampleRate = bytes.u16(sampleRateOffset);
    wave.rootFrequency = bytes.u32(rootFrequencyOffset);
    wave.mode = bytes.u8(modeOffset);
    if (wave.length == 0 || !bytes.contains(patSampleDataOffset, wave.length))
    {
        error = "PAT waveform sample data is incomplete.";
        return false;
    }
    return true;
}

int32_t patRootKey(uint32_t rootFrequency, int32_t fallback) noexcept
{
    // Above 20000 the value counts as thousandths of a hertz, otherwise as hertz: 440000 and 440
    // both give key 69. Zero and other values up to 8 give the fallback and do not reach the
    // logarithm.
    double hertz = static_cast<double>(rootFrequency);
    if (hertz > 20000.0)
        hertz /= 1000.0;
    if (hertz <= 8.0)
        return fallback;
    const double key = std::round(12.0 * std::log2(hertz / 440.0) + 69.0);
    // The range is limited after rounding: a value of 20000, taken as hertz, works out at key 135
    // and returns 127.
    if (key < 0.0)
        return 0;
    if (key > 127.0)
        return 127;
    return static_cast<int32_t>(key);
}

bool loadPatBytes(ByteView bytes, int32_t rootKey, LoadedInstrument& loaded, std::string& error)
{
    PatWaveform wave;
    if (!parsePatWaveform(bytes, wave, error))
        return false;
    auto buffer = std::make_shared<OrvanelSampleBuffer>();
    // A header rate of 0 is replaced, since the buffer needs a usable rate.
    const int32_t rate = wave.sampleRate == 0 ? 44100 : wave.sampleRate;
    if (!convertPatSamples(bytes, wave, rate, *buffer, error))
        return false;
    loaded.sample = std::move(buffer);
    // The caller's rootKey counts only when the patch has no usable root frequency.
    loaded.rootKey = patRootKey(wave.rootFrequency, rootKey);
    return true;
}

bool loadPatInstrument(const char* path, int32_t rootKey, LoadedInstrument& loaded, std::string& error)
{
    const std::vector<uint8_t> bytes = readFileBytes(path, error);
    // An empty vector ends the load here, with error as readFileBytes left it.
    if (bytes.empty())
        return false;
    return loadPatBytes(ByteView(bytes), rootKey, loaded, error);
}
