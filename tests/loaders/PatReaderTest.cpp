/*
 * Builds GF1 patches in memory and checks what the PAT loader makes of them, through loadPatBytes
 * and, for files on disk, loadPatInstrument. patFile takes the sample data and the mode byte, then
 * optionally rate, root frequency, waveform count and declared length, so a row can make one
 * header field disagree with the data. The table-driven load tests use a fresh LoadedInstrument
 * per row, so no row sees another's result. The key passed to the loader is a fallback for a root
 * frequency too low to use.
 */
#include "loaders/PatReader.h"
#include "LoaderFixtures.h"
#include "SampleBuffers.h"

#include <gtest/gtest.h>

using namespace fixtures;

TEST(PatReader, DerivesRootKeyFromRootFrequency)
{
    // Values up to 20000 count as hertz and larger ones as thousandths of a hertz, so 440 and
    // 440000 both give 69. At the border, 20000 Hz works out near key 135 and is clamped to 127,
    // while 20001 means 20.001 Hz, about 15.49, rounded to 15. 9 Hz still gives key 2; from 8 down
    // the fallback comes back, here -7 because no computed key can be negative.
    const std::pair<uint32_t, int32_t> cases[] = {
        {261625, 60}, {440000, 69}, {440, 69},   {20000, 127},   {20001, 15},        {9, 2}, {8, -7}, {1, -7},
        {0, -7},      {20, 15},     {8000, 119}, {4186009, 108}, {0xFFFFFFFFu, 127},
    };
    for (const auto& c : cases)
        EXPECT_EQ(patRootKey(c.first, -7), c.second) << c.first;
}

TEST(PatReader, RefusesBrokenPatches)
{
    Bytes size294 = patFile({}, 0);
    size294.resize(294);
    Bytes badMagic = patFile({1, 2, 3}, 0);
    badMagic[7] = 'X';
    Bytes size300 = patFile({}, 0);
    size300.resize(300);
    Bytes size334 = patFile({}, 0);
    size334.resize(334);

    struct Case
    {
        const char* name;
        Bytes file;
        const char* message;
    };
    // 294 bytes are refused as no patch at all, while 300 and 334 pass that check and fail on the
    // waveform header. A declared length of 4 over 3 data bytes must fail, and so must 0xFFFFFFFF,
    // which could slip past a bounds check whose 32-bit sum wraps. The last row has all its
    // declared data, but one byte holds no whole 16-bit sample.
    const Case cases[] = {
        {"empty", {}, "PAT is not a Gravis UltraSound GF1 patch."},
        {"294 bytes", size294, "PAT is not a Gravis UltraSound GF1 patch."},
        {"wrong magic", badMagic, "PAT is not a Gravis UltraSound GF1 patch."},
        {"no waveforms", patFile({1, 2, 3}, 0, 22050, 261625, 0), "PAT has no waveform records."},
        {"300 bytes", size300, "PAT waveform header is incomplete."},
        {"334 bytes", size334, "PAT waveform header is incomplete."},
        {"zero length", patFile({}, 0), "PAT waveform sample data is incomplete."},
        {"one byte short", patFile({1, 2, 3}, 0, 22050, 261625, 1, 4),
         "PAT waveform sample data is incomplete."},
        {"length 0xFFFFFFFF", patFile({1, 2, 3}, 0, 22050, 261625, 1, 0xFFFFFFFF),
         "PAT waveform sample data is incomplete."},
        {"16-bit waveform of one byte", patFile({0x7F}, 0x01), "Instrument sample data is empty."},
    };
    for (const Case& c : cases)
    {
        LoadedInstrument loaded;
        // 5 is neither the default key nor the 60 passed in, so a refusal that had already written
        // rootKey would show.
        loaded.rootKey = 5;
        std::string error;
        EXPECT_FALSE(loadPatBytes(ByteView(c.file), 60, loaded, error)) << c.name;
        EXPECT_EQ(error, c.message) << c.name;
        EXPECT_EQ(loaded.sample, nullptr) << c.name;
        EXPECT_EQ(loaded.rootKey, 5) << c.name;
    }
}

TEST(PatReader, ConvertsEverySampleFormat)
{
    struct Case
    {
        uint8_t mode;
        Bytes data;
        std::vector<float> expected;
    };
    // Bit 0 of the mode selects 16-bit little-endian data and bit 1 unsigned values. Unsigned
    // 8-bit 0xFF is 255 - 128 = 127, giving 127/128; signed 0xFF is -1, giving -1/128. The bytes
    // 0x00, 0x40 form 0x4000, and 16384/32768 = 0.5.
    const Case cases[] = {
        {0x00, {0x80, 0x00, 0x7F, 0xFF}, {-1.0f, 0.0f, 127.0f / 128.0f, -1.0f / 128.0f}},
        {0x02, {0x00, 0x80, 0xFF, 0x7F}, {-1.0f, 0.0f, 127.0f / 128.0f, -1.0f / 128.0f}},
        {0x01,
         samples16({0x8000, 0x0000, 0x7FFF, 0xFFFF}),
         {-1.0f, 0.0f, 32767.0f / 32768.0f, -1.0f / 32768.0f}},
        {0x03,
         samples16({0x0000, 0x8000, 0xFFFF, 0x7FFF}),
         {-1.0f, 0.0f, 32767.0f / 32768.0f, -1.0f / 32768.0f}},
        {0x01, {0x00, 0x40, 0x00, 0xC0, 0x55}, {0.5f, -0.5f}}, // odd length: last byte ignored
        {0xFE, {0x00, 0x80}, {-1.0f, 0.0f}},                   // higher bits do not matter (unsigned 8-bit)
        {0x65, samples16({0x4000}), {0.5f}},                   // looping 16-bit signed, as freepats uses
    };
    for (const Case& c : cases)
    {
        LoadedInstrument loaded;
        std::string error;
        // The patFile buffer is a temporary that is gone after this statement, so the sample
        // checked below must not point into it.
        ASSERT_TRUE(loadPatBytes(ByteView(patFile(c.data, c.mode)), 60, loaded, error))
            << int(c.mode) << error;
        // Exact comparison works because dividing an 8-bit or 16-bit integer by a power of two
        // loses nothing in a float.
        EXPECT_EQ(leftOf(*loaded.sample), c.expected) << "mode " << int(c.mode);
        EXPECT_EQ(rightOf(*loaded.sample), c.expected) << "mode " << int(c.mode);
        EXPECT_EQ(loaded.sample->format, SampleFormat::Int16) << "mode " << int(c.mode);
        EXPECT_EQ(loaded.sample->channels, 1) << "mode " << int(c.mode);
    }
}

TEST(PatReader, SampleRateAndRootKeyFromTheHeader)
{
    struct Case
    {
        uint16_t rate;
        uint32_t rootFrequency;
        int32_t sampleRate, rootKey;
    };
    // A rate of 0 falls back to 44100. A root frequency of 8 is too low to use, so the last row
    // gets the caller's key, 50.
    const Case cases[] = {{0, 440000, 44100, 69}, {22050, 261625, 22050, 60}, {8000, 8, 8000, 50}};
    for (const Case& c : cases)
    {
        LoadedInstrument loaded;
        // A successful load must replace text left over from an earlier call.
        std::string error = "stale";
        ASSERT_TRUE(
            loadPatBytes(ByteView(patFile({1, 2, 3}, 0, c.rate, c.rootFrequency)), 50, loaded, error));
        EXPECT_EQ(error, "");
        EXPECT_EQ(loaded.sample->sampleRate, c.sampleRate);
        EXPECT_EQ(loaded.rootKey, c.rootKey);
    }
    // Bytes after the first waveform (further waveforms) are not read.
    LoadedInstrument loaded;
    std::string error;
    // The signed byte 0x40 gives 64/128 = 0.5; a second value in the result would mean the 500
    // trailing bytes were taken as samples.
    ASSERT_TRUE(loadPatBytes(ByteView(concat({patFile({0x40}, 0), Bytes(500, 0x11)})), 50, loaded, error));
    EXPECT_EQ(leftOf(*loaded.sample), (std::vector<float>{0.5f}));
}

TEST(PatReader, FileEntryPoint)
{
    TempDir dir;
    // 440000 gives key 69, which differs from the 60 passed below, so the test shows that the
    // header wins over the caller.
    const std::string good = dir.write("tone.pat", patFile(samples16({0x4000, 0x2000}), 0x01, 32000, 440000));
    LoadedInstrument loaded;
    std::string error;
    ASSERT_TRUE(loadPatInstrument(good.c_str(), 60, loaded, error));
    EXPECT_EQ(leftOf(*loaded.sample), (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ(loaded.rootKey, 69);

    // dir.write creates its file, while dir.file only forms a path, so missing.pat does not exist.
    const std::pair<std::string, std::string> failures[] = {
        {dir.write("zero.pat", Bytes{}), ""},
        {dir.file("missing.pat"), "Instrument file could not be opened."},
        {"", "Instrument path is empty."},
    };
    for (const auto& c : failures)
    {
        LoadedInstrument untouched;
        std::string message;
        EXPECT_FALSE(loadPatInstrument(c.first.c_str(), 60, untouched, message)) << c.first;
        EXPECT_EQ(message, c.second) << c.first;
        EXPECT_EQ(untouched.sample, nullptr);
    }
}
