/*
 * Checks WAV decoding at three levels: the conversion of a single sample, a whole file held in
 * memory, and a file opened by its path, alone or as an instrument. The inputs are assembled from
 * chunks in memory, so a case can spoil one size, tag or field. Successful memory reads go through
 * decode(), which also checks that the error text is cleared. Failing reads are compared with the
 * exact message and must empty a buffer that held a sample before. Sample values are compared
 * without a tolerance.
 */
#include "loaders/WavReader.h"
#include "LoaderFixtures.h"
#include "SampleBuffers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace fixtures;

namespace
{
// The values are raw 16-bit patterns, not signed numbers: 0xC000 stands for -16384 and decodes to
// -0.5.
Bytes mono16(std::initializer_list<uint16_t> values, uint32_t rate = 44100)
{
    return wavFile(1, 1, rate, 16, samples16(values));
}

// Decodes bytes, expecting success.
OrvanelSampleBuffer decode(const Bytes& file)
{
    OrvanelSampleBuffer buffer;
    // Starts out non-empty so that the check below proves a successful read clears an old message.
    std::string error = "stale";
    // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failed
    // read the buffer is still returned, and the caller's own checks run on it.
    EXPECT_TRUE(readWavBytes(buffer, ByteView(file), error)) << error;
    EXPECT_EQ(error, "");
    return buffer;
}
} // namespace

TEST(WavReader, ConvertsEverySampleFormatExactly)
{
    struct Case
    {
        Bytes bytes;
        int bits, tag;
        float expected;
    };
    // The bytes are little-endian, and integers are divided by 2^(bits - 1): 00 40 is 0x4000, and
    // 16384 / 32768 = 0.5. The lowest value therefore gives exactly -1, while the highest 16-bit
    // or 24-bit value stays one step below 1. Tag 3 changes the result only at 32 bits, where
    // finite values are clamped to [-1, 1] and NaN and the infinities become 0.
    const Case cases[] = {
        {{0x00, 0x80}, 16, 1, -1.0f},
        {{0x00, 0x00}, 16, 1, 0.0f},
        {{0xFF, 0x7F}, 16, 1, 32767.0f / 32768.0f},
        {{0xFF, 0xFF}, 16, 1, -1.0f / 32768.0f},
        {{0x00, 0x40}, 16, 3, 0.5f}, // 16-bit with the float tag reads as integers
        {{0x00, 0x00, 0x80}, 24, 1, -1.0f},
        {{0xFF, 0xFF, 0x7F}, 24, 1, 8388607.0f / 8388608.0f},
        {{0x01, 0x00, 0x00}, 24, 1, 1.0f / 8388608.0f},
        {{0xFF, 0xFF, 0xFF}, 24, 3, -1.0f / 8388608.0f}, // sign extended
        {{0xFF, 0xFF, 0xFF, 0x7F}, 32, 1, 1.0f},         // rounds to single precision
        {{0x00, 0x00, 0x00, 0x80}, 32, 1, -1.0f},
        {{0x00, 0x00, 0x00, 0x40}, 32, 1, 0.5f},
        {{0x00, 0x00, 0xC0, 0x3F}, 32, 3, 1.0f},  // 1.5f clamped
        {{0x00, 0x00, 0x40, 0xC0}, 32, 3, -1.0f}, // -3.0f clamped
        {{0x00, 0x00, 0xC0, 0x7F}, 32, 3, 0.0f},  // NaN
        {{0x01, 0x00, 0x80, 0xFF}, 32, 3, 0.0f},  // NaN with the sign bit
        {{0x00, 0x00, 0x80, 0x7F}, 32, 3, 0.0f},  // +infinity
        {{0x00, 0x00, 0x80, 0xFF}, 32, 3, 0.0f},  // -infinity
        {{0xFF, 0xFF, 0x7F, 0x7F}, 32, 3, 1.0f},  // largest finite, clamped
        {{0x00, 0x00, 0x80, 0x3E}, 32, 3, 0.25f},
        {{0x00, 0x00, 0x80, 0xBF}, 32, 3, -1.0f},
    };
    // Exact comparison works because the divisors are powers of two and a float holds any 24-bit
    // integer without rounding.
    for (const Case& c : cases)
        EXPECT_EQ(convertWavSample(c.bytes.data(), c.bits, c.tag), c.expected)
            << c.bits << "-bit tag " << c.tag << " first byte " << int(c.bytes[0]);
}

TEST(WavReader, RefusesEachFaultWithItsMessage)
{
    const Bytes fmt16 = chunk("fmt ", fmtData(1, 1, 44100, 16));
    const Bytes data4 = chunk("data", samples16({1, 2}));
    // A complete file of 48 bytes cut to 43, one below the minimum of 44: 12 for the RIFF header,
    // 24 for the fmt chunk and 8 for the data chunk's header. Its first bytes remain correct, so
    // only the length can cause the refusal.
    Bytes short43 = mono16({1, 2});
    short43.resize(43);
    // With three samples the file has 50 bytes, so the length check cannot be what refuses it.
    Bytes notRiff = mono16({1, 2, 3});
    notRiff[0] = 'r';
    Bytes notWave = mono16({1, 2, 3});
    // The form type follows the 4-byte RIFF tag and the 4-byte size, hence offset 8.
    std::memcpy(notWave.data() + 8, "AVI ", 4);
    Bytes fmt14 = fmtData(1, 1, 44100, 16);
    // 14 bytes end just before the field that holds the bit depth.
    fmt14.resize(14);

    struct Case
    {
        const char* name;
        Bytes file;
        const char* message;
    };
    // Where chunk() gets a third argument, it is the size written in the header: 8 bytes of
    // samples declared as 10 make a truncated chunk. Such a chunk ends the walk, so a fmt chunk
    // behind it is not found. Float files of 16 or 24 bits are refused for their format, as those
    // depths are valid for PCM, but 64 bits is refused as a depth. One stereo 24-bit frame takes 6
    // bytes, so 5 bytes give no frame.
    const Case cases[] = {
        {"empty", {}, "File is not a valid RIFF/WAVE file."},
        {"43 bytes", short43, "File is not a valid RIFF/WAVE file."},
        {"43 zero bytes", Bytes(43, 0), "File is not a valid RIFF/WAVE file."},
        {"not RIFF", notRiff, "File is not a valid RIFF/WAVE file."},
        {"not WAVE", notWave, "File is not a valid RIFF/WAVE file."},
        {"fmt of 14 bytes", riff("WAVE", concat({chunk("fmt ", fmt14), data4, chunk("pad ", Bytes(8))})),
         "WAV fmt chunk is too small."},
        {"small fmt before a good one", riff("WAVE", concat({chunk("fmt ", fmt14), fmt16, data4})),
         "WAV fmt chunk is too small."},
        {"no fmt", riff("WAVE", concat({chunk("LIST", Bytes(20)), data4})),
         "WAV file is missing fmt or data chunks."},
        {"no data", riff("WAVE", concat({fmt16, chunk("junk", Bytes(20))})),
         "WAV file is missing fmt or data chunks."},
        {"only data chunk truncated",
         riff("WAVE", concat({fmt16, chunk("data", samples16({1, 2, 3, 4}), 10)})),
         "WAV file is missing fmt or data chunks."},
        {"data size 0xFFFFFFFF", riff("WAVE", concat({fmt16, chunk("data", Bytes(16), 0xFFFFFFFF)})),
         "WAV file is missing fmt or data chunks."},
        {"fmt after a truncated chunk", riff("WAVE", concat({data4, chunk("junk", Bytes(4), 100), fmt16})),
         "WAV file is missing fmt or data chunks."},
        {"3 channels", wavFile(1, 3, 44100, 16, Bytes(12)),
         "Only mono and stereo WAV files are supported in this prototype."},
        {"0 channels", wavFile(1, 0, 44100, 16, Bytes(12)),
         "Only mono and stereo WAV files are supported in this prototype."},
        {"extensible tag", wavFile(0xFFFE, 2, 44100, 16, Bytes(12)),
         "Only PCM and 32-bit float WAV files are supported."},
        {"ADPCM tag", wavFile(2, 1, 44100, 16, Bytes(12)),
         "Only PCM and 32-bit float WAV files are supported."},
        {"8-bit", wavFile(1, 1, 44100, 8, Bytes(12)), "Unsupported WAV bit depth."},
        {"64-bit float", wavFile(3, 1, 44100, 64, Bytes(16)), "Unsupported WAV bit depth."},
        {"16-bit float", wavFile(3, 1, 44100, 16, Bytes(12)),
         "Only PCM and 32-bit float WAV files are supported."},
        {"24-bit float", wavFile(3, 2, 44100, 24, Bytes(12)),
         "Only PCM and 32-bit float WAV files are supported."},
        {"rate 0", wavFile(1, 1, 0, 16, Bytes(12)), "Unsupported WAV sample rate."},
        {"rate 2^31", wavFile(1, 1, 0x80000000u, 16, Bytes(12)), "Unsupported WAV sample rate."},
        {"rate 2^32-1", wavFile(1, 2, 0xFFFFFFFFu, 24, Bytes(12)), "Unsupported WAV sample rate."},
        {"rate 10000001", wavFile(3, 1, 10000001u, 32, Bytes(12)), "Unsupported WAV sample rate."},
        {"0 bits", wavFile(1, 1, 44100, 0, Bytes(16)), "Unsupported WAV bit depth."},
        {"empty data, 44 bytes", riff("WAVE", concat({fmt16, chunk("data", {})})),
         "WAV file has no sample frames."},
        {"less than one stereo 24-bit frame", wavFile(1, 2, 44100, 24, Bytes(5)),
         "WAV file has no sample frames."},
    };
    for (const Case& c : cases)
    {
        // Holds a frame beforehand, so the empty channels checked below show that the failed read
        // cleared it.
        OrvanelSampleBuffer buffer = *makeMonoBuffer({0.5f}, 48000);
        std::string error;
        EXPECT_FALSE(readWavBytes(buffer, ByteView(c.file), error)) << c.name;
        EXPECT_EQ(error, c.message) << c.name;
        EXPECT_TRUE(leftOf(buffer).empty() && rightOf(buffer).empty()) << c.name;
    }
    // The 44-byte case is exactly the minimum size.
    EXPECT_EQ(riff("WAVE", concat({fmt16, chunk("data", {})})).size(), 44u);
}

TEST(WavReader, WalksChunksWithPadBytesInAnyOrder)
{
    const Bytes fmt16 = chunk("fmt ", fmtData(1, 1, 22050, 16));
    // 0x4000 decodes to 0.5 and 0xC000 to -0.5.
    const Bytes data = chunk("data", samples16({0x4000, 0xC000}));
    struct Case
    {
        const char* name;
        Bytes file;
        std::vector<float> expected;
    };
    Bytes fmt18 = fmtData(1, 1, 22050, 16);
    put16(fmt18, 0); // cbSize of a WAVEFORMATEX, ignored
    // RIFF pads chunks to an even length, so the 3-byte chunk takes up 4 bytes, and without that
    // step the fmt header would be read one byte off. In "last fmt counts" the first fmt would
    // turn the two samples into one stereo frame at 8000 Hz, so both the samples and the rate show
    // which fmt was used. The three trailing bytes are fewer than the 8 of a chunk header.
    const Case cases[] = {
        {"odd unknown chunk before fmt",
         riff("WAVE", concat({chunk("odd ", {1, 2, 3}), fmt16, data})),
         {0.5f, -0.5f}},
        {"fmt after data", riff("WAVE", concat({data, fmt16})), {0.5f, -0.5f}},
        {"18-byte fmt", riff("WAVE", concat({chunk("fmt ", fmt18), data})), {0.5f, -0.5f}},
        {"odd-sized data chunk", riff("WAVE", concat({fmt16, chunk("data", {0x00, 0x40, 0x7F})})), {0.5f}},
        {"last complete data chunk counts",
         riff("WAVE", concat({fmt16, data, chunk("data", samples16({0x2000}))})),
         {0.25f}},
        {"truncated second data chunk is not used",
         riff("WAVE", concat({fmt16, data, chunk("data", samples16({0x2000}), 64)})),
         {0.5f, -0.5f}},
        {"last fmt counts",
         riff("WAVE", concat({chunk("fmt ", fmtData(1, 2, 8000, 16)), data, fmt16})),
         {0.5f, -0.5f}},
        {"header that does not fit is ignored",
         concat({riff("WAVE", concat({fmt16, data})), Bytes{'x', 'y', 'z'}}),
         {0.5f, -0.5f}},
    };
    for (const Case& c : cases)
    {
        const OrvanelSampleBuffer buffer = decode(c.file);
        EXPECT_EQ(leftOf(buffer), c.expected) << c.name;
        // The fmt chunk in force is mono in each case, so the right side must read the same as the
        // left.
        EXPECT_EQ(rightOf(buffer), c.expected) << c.name;
        EXPECT_EQ(buffer.sampleRate, 22050) << c.name;
    }
}

TEST(WavReader, DecodesStereoFramesAndIgnoresPartialOnes)
{
    // 16-bit stereo, 10 bytes of data: two frames and two stray bytes.
    OrvanelSampleBuffer b16 =
        decode(wavFile(1, 2, 48000, 16, samples16({0x8000, 0x7FFF, 0x0000, 0x4000, 0x1234})));
    // Frames are interleaved: the left channel takes the first and third values, the right the
    // second and fourth.
    EXPECT_EQ(leftOf(b16), (std::vector<float>{-1.0f, 0.0f}));
    EXPECT_EQ(rightOf(b16), (std::vector<float>{32767.0f / 32768.0f, 0.5f}));
    EXPECT_EQ(b16.sampleRate, 48000);
    EXPECT_TRUE(b16.isValid());
    // Each kept at the file's precision and channel count: 16 and 24 bits
    // as they are, 32-bit integers and floats as floats.
    EXPECT_EQ(b16.format, SampleFormat::Int16);
    EXPECT_EQ(b16.channels, 2);

    // Two stereo frames, left sample first: (-1, 0.5) and (-0.5, 0). 0xC00000 has its top bit set,
    // so it reads as -4194304, and divided by 8388608 that is -0.5.
    Bytes frames24;
    put24(frames24, 0x800000);
    put24(frames24, 0x400000);
    put24(frames24, 0xC00000);
    put24(frames24, 0x000000);
    OrvanelSampleBuffer b24 = decode(wavFile(1, 2, 96000, 24, frames24));
    EXPECT_EQ(leftOf(b24), (std::vector<float>{-1.0f, -0.5f}));
    EXPECT_EQ(rightOf(b24), (std::vector<float>{0.5f, 0.0f}));
    EXPECT_EQ(b24.format, SampleFormat::Int24);
    EXPECT_EQ(b24.channels, 2);

    Bytes frames32;
    put32(frames32, 0x80000000u);
    put32(frames32, 0x7FFFFFFFu);
    // 2^29 / 2^31 = 0.25.
    put32(frames32, 0x20000000u);
    OrvanelSampleBuffer b32 = decode(wavFile(1, 1, 44100, 32, frames32));
    EXPECT_EQ(leftOf(b32), (std::vector<float>{-1.0f, 1.0f, 0.25f}));
    EXPECT_EQ(rightOf(b32), leftOf(b32));
    EXPECT_EQ(b32.format, SampleFormat::Float32);
    EXPECT_EQ(b32.channels, 1);

    // Two stereo frames. The values beyond full scale and the NaN are put right while decoding, so
    // the stored floats already lie within [-1, 1].
    Bytes floats;
    putFloat(floats, 1.5f);
    putFloat(floats, -3.0f);
    putFloat(floats, 0.125f);
    putFloat(floats, std::numeric_limits<float>::quiet_NaN());
    OrvanelSampleBuffer bf = decode(wavFile(3, 2, 44100, 32, floats));
    EXPECT_EQ(leftOf(bf), (std::vector<float>{1.0f, 0.125f}));
    EXPECT_EQ(rightOf(bf), (std::vector<float>{-1.0f, 0.0f})); // NaN reads as silence
    EXPECT_EQ(bf.format, SampleFormat::Float32);
    EXPECT_EQ(bf.channels, 2);
}

TEST(WavReader, SampleRatesFromOneHertzToTenMegahertzAreTakenAsTheyAre)
{
    for (const uint32_t rate : {1u, 8000u, 44100u, 384000u, 2400000u, 10000000u})
    {
        const OrvanelSampleBuffer buffer = decode(mono16({1, 2}, rate));
        EXPECT_EQ(buffer.sampleRate, static_cast<int32_t>(rate));
        EXPECT_TRUE(buffer.isValid()) << rate;
    }
    // 0 and 10000001 lie just outside the two limits. 0x7FFFFFFF still fits an int32_t, so only
    // the upper limit can refuse it, while the last two would not fit the buffer's signed rate.
    for (const uint32_t rate : {0u, 10000001u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu})
        EXPECT_FALSE(isPlayableWavSampleRate(rate)) << rate;
}

TEST(WavReader, FileEntryPoints)
{
    TempDir dir;
    const std::string good = dir.write("tone.wav", mono16({0x4000, 0x8000}, 32000));
    const std::string zero = dir.write("zero.wav", Bytes{});
    // Only the path is made here; nothing is written under this name.
    const std::string missing = dir.file("missing.wav");

    struct Case
    {
        const char* path;
        const char* message;
    };
    // A null path must be reported just like an empty one. A directory counts as a file that
    // cannot be opened, whereas the zero-byte file opens and fails only when its contents are
    // parsed. The table holds raw pointers, so the strings behind them must outlive it.
    const Case failures[] = {
        {nullptr, "Sample path is empty."},
        {"", "Sample path is empty."},
        {missing.c_str(), "WAV file could not be opened."},
        {dir.path().c_str(), "WAV file could not be opened."},
        {zero.c_str(), "File is not a valid RIFF/WAVE file."},
    };
    for (const Case& c : failures)
    {
        OrvanelSampleBuffer buffer = *makeMonoBuffer({0.1f}, 48000);
        std::string error;
        EXPECT_FALSE(readWavFile(buffer, c.path, error));
        EXPECT_EQ(error, c.message);
        EXPECT_TRUE(leftOf(buffer).empty() && rightOf(buffer).empty());

        LoadedInstrument loaded;
        // A marker that differs from the key 70 passed below: a failed load must leave it alone,
        // not store the requested key.
        loaded.rootKey = 33;
        EXPECT_FALSE(loadWavInstrument(c.path, 70, loaded, error));
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(loaded.sample, nullptr);
        EXPECT_EQ(loaded.rootKey, 33);
    }

    OrvanelSampleBuffer buffer;
    std::string error = "stale";
    ASSERT_TRUE(readWavFile(buffer, good.c_str(), error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(leftOf(buffer), (std::vector<float>{0.5f, -1.0f}));
    EXPECT_EQ(buffer.sampleRate, 32000);

    LoadedInstrument loaded;
    ASSERT_TRUE(loadWavInstrument(good.c_str(), 200, loaded, error));
    // ASSERT, because the pointer is dereferenced below.
    ASSERT_NE(loaded.sample, nullptr);
    EXPECT_EQ(loaded.rootKey, 200); // not limited here
    EXPECT_EQ(leftOf(*loaded.sample), leftOf(buffer));
}
