/*
 * Checks two building blocks of the loaders: OrvanelSampleBuffer, which takes samples through
 * setSamples, and readFileBytes, which returns a whole file. setSamples validates before it
 * changes anything, so a refused call leaves the earlier samples and rate in place. readFileBytes
 * reports failure through its error text, since an empty result can also come from an empty file.
 */
#include "LoaderFixtures.h"
#include "SampleBuffers.h"
#include "loaders/FileBytes.h"
#include "samples/OrvanelSampleBuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using fixtures::TempDir;

TEST(SampleBuffer, NewBufferIsNotValidAlthoughItHasARate)
{
    // The default rate alone does not make a buffer valid; it has no frames yet.
    OrvanelSampleBuffer buffer;
    EXPECT_EQ(buffer.sampleRate, 44100);
    EXPECT_EQ(buffer.getNumFrames(), 0);
    EXPECT_FALSE(buffer.isValid());
    LoadedInstrument loaded;
    EXPECT_EQ(loaded.sample, nullptr);
    EXPECT_EQ(loaded.rootKey, 60);
}

TEST(SampleBuffer, SetSamplesRefusalsKeepTheOldContent)
{
    struct Case
    {
        size_t left, right;
        int32_t rate;
        const char* message;
    };
    // An empty left channel is reported before a length mismatch, as 0/4 shows. An empty right
    // channel means mono, so 3/0 fails on its rate and not on its lengths.
    const Case cases[] = {
        {0, 0, 44100, "Instrument sample data is empty."},
        {0, 4, 44100, "Instrument sample data is empty."},
        {10, 9, 44100, "Instrument sample channel lengths do not match."},
        {3, 0, 0, "Instrument sample rate is invalid."},
        {3, 3, -5, "Instrument sample rate is invalid."},
        {3, 3, std::numeric_limits<int32_t>::min(), "Instrument sample rate is invalid."},
    };
    for (const Case& c : cases)
    {
        OrvanelSampleBuffer buffer;
        std::string error;
        // The buffer first gets content whose samples and rate differ from those in the refused
        // calls and from the defaults, so a partial overwrite or a reset would be noticed.
        ASSERT_TRUE(buffer.setSamples({0.5f, -0.5f}, {}, 8000, error));
        EXPECT_FALSE(buffer.setSamples(std::vector<float>(c.left, 0.1f), std::vector<float>(c.right, 0.2f),
                                       c.rate, error));
        EXPECT_EQ(error, c.message) << c.left << "/" << c.right << " at " << c.rate;
        EXPECT_EQ(leftOf(buffer), (std::vector<float>{0.5f, -0.5f}));
        EXPECT_EQ(rightOf(buffer), leftOf(buffer));
        EXPECT_EQ(buffer.sampleRate, 8000);
    }
}

TEST(SampleBuffer, SetSamplesCopiesMonoAndAcceptsRateOne)
{
    OrvanelSampleBuffer buffer;
    std::string error = "stale";
    ASSERT_TRUE(buffer.setSamples({0.75f}, {}, 1, error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(leftOf(buffer), (std::vector<float>{0.75f}));
    EXPECT_EQ(rightOf(buffer), (std::vector<float>{0.75f}));
    EXPECT_EQ(buffer.sampleRate, 1);
    EXPECT_TRUE(buffer.isValid());

    // Stereo input replaces the mono content, and the right channel is no longer a copy of the
    // left. 0.3 and 0.4 are not multiples of 1/32768, so the exact match also shows that
    // setSamples does not round to 16 bits.
    ASSERT_TRUE(buffer.setSamples({0.1f, 0.2f}, {0.3f, 0.4f}, 48000, error));
    EXPECT_EQ(rightOf(buffer), (std::vector<float>{0.3f, 0.4f}));
    EXPECT_EQ(buffer.getNumFrames(), 2);
}

TEST(SampleBuffer, SetSamplesClampsBothChannels)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> in = {1.5f, -2.0f, 1.0f, -1.0f, nan, 0.25f, inf, -inf, -0.999f};
    // NaN has to become 1.0, because a stored NaN compares unequal even to itself. Infinities go
    // to the limit of their sign, and values within -1 to 1 stay as they are.
    const std::vector<float> out = {1.0f, -1.0f, 1.0f, -1.0f, 1.0f, 0.25f, 1.0f, -1.0f, -0.999f};
    // The right channel is the left one reversed, so copying or clamping just one channel cannot
    // pass.
    std::vector<float> rightIn(in.rbegin(), in.rend());
    std::vector<float> rightOut(out.rbegin(), out.rend());
    OrvanelSampleBuffer buffer;
    std::string error;
    ASSERT_TRUE(buffer.setSamples(in, rightIn, 44100, error));
    EXPECT_EQ(leftOf(buffer), out);
    EXPECT_EQ(rightOf(buffer), rightOut);
}

TEST(FileBytes, RefusesEmptyPathAndUnopenableFiles)
{
    TempDir dir;
    struct Case
    {
        const char* path;
        const char* message;
    };
    // Case holds raw pointers, so this string has to outlive the table.
    const std::string missing = dir.file("missing.sf2");
    const Case cases[] = {
        {nullptr, "Instrument path is empty."},
        {"", "Instrument path is empty."},
        {missing.c_str(), "Instrument file could not be opened."},
        {dir.path().c_str(), "Instrument file could not be opened."}, // a folder opens but cannot be read
    };
    for (const Case& c : cases)
    {
        std::string error;
        EXPECT_TRUE(readFileBytes(c.path, error).empty());
        EXPECT_EQ(error, c.message) << (c.path ? c.path : "(null)");
    }
}

TEST(FileBytes, ReadsEveryByteAndLeavesErrorOfAnEmptyFile)
{
    TempDir dir;
    // The marker text must survive reading an empty file: unchanged error text is what tells that
    // apart from a failed read.
    std::string error = "untouched";
    EXPECT_TRUE(readFileBytes(dir.write("zero.pat", fixtures::Bytes{}).c_str(), error).empty());
    EXPECT_EQ(error, "untouched");

    // More than one read chunk, with NUL and high bytes.
    fixtures::Bytes content(200000);
    // i * 7 repeats every 256 bytes in the low byte, so i >> 9 shifts the pattern by one every 512
    // bytes: index 0 holds 0 and index 512 holds 1. A neighbouring block read twice or skipped
    // therefore breaks the comparison.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    EXPECT_EQ(readFileBytes(dir.write("big.bin", content).c_str(), error), content);
    EXPECT_EQ(error, "untouched");
}
