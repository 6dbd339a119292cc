// The single-sample file cache: one read per file however many tracks load
// it, and never a stale buffer for a file that changed.

#include "loaders/SampleFileCache.h"
#include "loaders/WavReader.h"

#include "TempDir.h"
#include "WavFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace
{
using fixtures::TempDir;

std::vector<int16_t> ramp(int16_t first, int frames)
{
    std::vector<int16_t> values(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i)
        values[static_cast<size_t>(i)] = static_cast<int16_t>(first + i);
    return values;
}

// Loads path through the cache with the real WAV reader, counting the reads.
struct CountingLoad
{
    int reads = 0;
    bool operator()(const std::string& path, SampleFileUse use, int32_t rootKey, LoadedInstrument& loaded)
    {
        std::string error;
        return loadSharedSampleFile(path.c_str(), use, rootKey, loaded, error,
                                    [&](LoadedInstrument& fresh, std::string& readError)
                                    {
                                        ++reads;
                                        fresh.sample = std::make_shared<OrvanelSampleBuffer>();
                                        fresh.rootKey = rootKey;
                                        return readWavFile(*fresh.sample, path.c_str(), readError);
                                    });
    }
};
} // namespace

TEST(SampleFileCache, SameFileIsReadOnceWhileHeldAndAgainForAnotherKeyOrUse)
{
    TempDir dir;
    const std::string path = dir.write("tone.wav", fixtures::wav16(ramp(100, 2000), 1, 48000));
    CountingLoad load;
    LoadedInstrument first, second, otherKey, otherUse;
    ASSERT_TRUE(load(path, SampleFileUse::WavFrames, 0, first));
    ASSERT_TRUE(load(path, SampleFileUse::WavFrames, 0, second));
    EXPECT_EQ(load.reads, 1);
    EXPECT_EQ(first.sample.get(), second.sample.get());

    ASSERT_TRUE(load(path, SampleFileUse::WavFrames, 64, otherKey));
    ASSERT_TRUE(load(path, SampleFileUse::Instrument, 0, otherUse));
    EXPECT_EQ(load.reads, 3);
    EXPECT_EQ(otherKey.rootKey, 64);

    // Once nobody holds the buffer it is read again.
    const size_t live = liveSampleFileCount();
    first = second = LoadedInstrument();
    EXPECT_EQ(liveSampleFileCount(), live - 1);
    ASSERT_TRUE(load(path, SampleFileUse::WavFrames, 0, first));
    EXPECT_EQ(load.reads, 4);
}

TEST(SampleFileCache, FileRewrittenAtTheSameSizeAtOnceIsReadAgain)
{
    TempDir dir;
    const std::string path = dir.write("tone.wav", fixtures::wav16(ramp(100, 2000), 1, 48000));
    CountingLoad load;
    LoadedInstrument before, after;
    ASSERT_TRUE(load(path, SampleFileUse::WavFrames, 0, before));
    // Same size, same folder entry, written within the same clock tick.
    dir.write("tone.wav", fixtures::wav16(ramp(-3000, 2000), 1, 48000));
    ASSERT_TRUE(load(path, SampleFileUse::WavFrames, 0, after));
    EXPECT_EQ(load.reads, 2);
    ASSERT_NE(before.sample.get(), after.sample.get());
    EXPECT_EQ(after.sample->frames, 2000);
    EXPECT_FLOAT_EQ(after.sample->sampleAt(0, 0), -3000.0f / 32768.0f);
}

TEST(SampleFileCache, FailedReadsAndMissingFilesAreNotRemembered)
{
    TempDir dir;
    const std::string path = dir.write("broken.wav", std::string("RIFF junk"));
    CountingLoad load;
    LoadedInstrument loaded;
    EXPECT_FALSE(load(path, SampleFileUse::WavFrames, 0, loaded));
    EXPECT_FALSE(load(path, SampleFileUse::WavFrames, 0, loaded));
    EXPECT_EQ(load.reads, 2);
    EXPECT_FALSE(load(dir.file("missing.wav"), SampleFileUse::WavFrames, 0, loaded));
    EXPECT_EQ(load.reads, 3);
    // A FIFO without a writer: the cache does not wait for one.
    const std::string fifo = dir.file("fifo.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(load(fifo, SampleFileUse::WavFrames, 0, loaded));
    EXPECT_EQ(load.reads, 4);
}
