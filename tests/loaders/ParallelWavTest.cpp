// A large WAV data chunk is decoded by several threads, each reading and
// decoding blocks of frames of its own. Whatever the threads and the blocks,
// the result must be the one the calling thread alone gives: the same samples
// bit for bit, the same sample rate, or the same failure and message.

#include "LoaderFixtures.h"
#include "SampleBuffers.h"

#include "loaders/WavReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

using namespace fixtures;

namespace
{

struct Result
{
    bool ok = false;
    std::string error = "stale";
    OrvanelSampleBuffer buffer;
};

Result readWith(const std::string& path, const WavReadOptions& options)
{
    Result r;
    r.ok = readWavFile(r.buffer, path.c_str(), r.error, options);
    return r;
}

WavReadOptions singleThreaded()
{
    WavReadOptions o;
    o.threads = 1;
    return o;
}

// threads threads for any data chunk, blocks of framesPerBlock frames.
WavReadOptions parallel(unsigned threads, uint64_t framesPerBlock)
{
    WavReadOptions o;
    o.threads = threads;
    o.parallelFromBytes = 0;
    o.framesPerBlock = framesPerBlock;
    return o;
}

void expectSame(const Result& got, const Result& want, const std::string& name)
{
    EXPECT_EQ(got.ok, want.ok) << name;
    EXPECT_EQ(got.error, want.error) << name;
    ASSERT_EQ(leftOf(got.buffer).size(), leftOf(want.buffer).size()) << name;
    ASSERT_EQ(rightOf(got.buffer).size(), rightOf(want.buffer).size()) << name;
    if (want.ok)
    {
        EXPECT_EQ(got.buffer.sampleRate, want.buffer.sampleRate) << name;
    }
    EXPECT_TRUE(leftOf(got.buffer) == leftOf(want.buffer)) << name;
    EXPECT_TRUE(rightOf(got.buffer) == rightOf(want.buffer)) << name;
}

// The samples as convertWavSample gives them one by one.
OrvanelSampleBuffer plainDecode(const Bytes& file)
{
    WavLayout layout;
    std::string error;
    OrvanelSampleBuffer plain;
    if (!parseWavLayout(ByteView(file), layout, error))
        return plain;
    std::vector<float> plainLeft, plainRight;
    const uint64_t width = layout.bitsPerSample / 8u;
    for (uint64_t i = 0; i < layout.frameCount; ++i)
    {
        const uint8_t* frame = file.data() + layout.dataOffset + i * layout.frameSize;
        const float first = convertWavSample(frame, layout.bitsPerSample, layout.formatTag);
        plainLeft.push_back(first);
        if (layout.channels == 2)
            plainRight.push_back(convertWavSample(frame + width, layout.bitsPerSample, layout.formatTag));
    }
    return *makeBuffer(plainLeft, plainRight, static_cast<int32_t>(layout.sampleRate));
}

} // namespace

TEST(ParallelWav, EveryFormatDecodesAsOnOneThread)
{
    TempDir dir;
    struct Case
    {
        const char* name;
        Bytes file;
    };
    // Frame counts that divide by no thread count or block size, some past
    // the 512 Ki frames in which the channels grow; a partial last frame;
    // formats the reader refuses.
    const Case cases[] = {
        {"16-bit stereo", wavFile(1, 2, 48000, 16, noiseBytes(4 * 1100003, 1))},
        {"16-bit mono", wavFile(1, 1, 44100, 16, noiseBytes(2 * 700001, 2))},
        {"24-bit stereo", wavFile(1, 2, 96000, 24, noiseBytes(6 * 600007, 3))},
        {"24-bit mono", wavFile(1, 1, 22050, 24, noiseBytes(3 * 530001, 4))},
        {"32-bit integer stereo", wavFile(1, 2, 48000, 32, noiseBytes(8 * 200003, 5))},
        {"32-bit integer mono", wavFile(1, 1, 48000, 32, noiseBytes(4 * 90001, 6))},
        {"32-bit float stereo", wavFile(3, 2, 48000, 32, noiseBytes(8 * 300001, 7))},
        {"32-bit float mono", wavFile(3, 1, 8000, 32, noiseBytes(4 * 70001, 8))},
        {"trailing partial frame", wavFile(1, 2, 48000, 24, noiseBytes(6 * 100001 + 5, 9))},
        {"one frame", wavFile(1, 2, 48000, 24, noiseBytes(6, 10))},
        {"data before fmt, odd junk first",
         riff("WAVE", concat({chunk("junk", noiseBytes(3, 15)), chunk("data", noiseBytes(4 * 123457, 11)),
                              chunk("fmt ", fmtData(1, 2, 44100, 16))}))},
        {"eight bits", wavFile(1, 1, 8000, 8, noiseBytes(100001, 12))},
        {"no frames", wavFile(1, 2, 8000, 24, noiseBytes(5, 13))},
    };
    struct Split
    {
        unsigned threads;
        uint64_t framesPerBlock;
    };
    const Split splits[] = {{2, 65536}, {3, 777}, {4, 1000}, {7, 4099}, {4, 0}};
    for (const Case& c : cases)
    {
        const std::string path = dir.write(std::string(c.name) + ".wav", c.file);
        const Result one = readWith(path, singleThreaded());
        // The single-threaded result itself: as the bytes in memory give it,
        // and sample by sample as convertWavSample gives it.
        Result fromBytes;
        fromBytes.ok = readWavBytes(fromBytes.buffer, ByteView(c.file), fromBytes.error);
        expectSame(one, fromBytes, c.name);
        if (one.ok)
        {
            Result plain;
            plain.ok = true;
            plain.error.clear();
            plain.buffer = plainDecode(c.file);
            expectSame(one, plain, std::string(c.name) + ", plain conversion");
        }
        for (const Split& s : splits)
            expectSame(readWith(path, parallel(s.threads, s.framesPerBlock)), one,
                       std::string(c.name) + ", " + std::to_string(s.threads) + " threads, blocks of " +
                           std::to_string(s.framesPerBlock));
    }
    // Blocks of a single frame, on a file small enough for that.
    const std::string path = dir.write("small.wav", wavFile(1, 2, 48000, 24, noiseBytes(6 * 3001, 14)));
    expectSame(readWith(path, parallel(3, 1)), readWith(path, singleThreaded()), "blocks of one frame");
}

// The defaults: a data chunk of 8 MiB or more takes the threads the process
// may run on (four, or one on a single core), a smaller one the calling thread.
TEST(ParallelWav, DefaultOptionsGiveTheSingleThreadedResult)
{
    TempDir dir;
    for (const size_t frames : {size_t{2097152} + 13, size_t{2097152} - 1})
    {
        const std::string path = dir.write("large.wav", wavFile(1, 2, 44100, 16, noiseBytes(4 * frames, 21)));
        expectSame(readWith(path, WavReadOptions()), readWith(path, singleThreaded()),
                   std::to_string(frames) + " frames");
    }
}

// A file that shrinks once its layout has been read fails as it does on one
// thread, with the channels left empty, wherever the cut falls.
TEST(ParallelWav, FileShrinkingDuringTheLoadFailsAlike)
{
    TempDir dir;
    const size_t frames = 600001;
    const Bytes file = wavFile(1, 2, 48000, 24, noiseBytes(6 * frames, 31));
    const uint64_t dataStart = 44;
    struct Cut
    {
        std::string path;
        off_t length;
    };
    for (const uint64_t keep :
         {uint64_t{0}, uint64_t{6 * 1000}, uint64_t{6 * 300000 + 1}, uint64_t{6 * frames - 1}})
    {
        Cut cut{dir.write("shrinking.wav", file), static_cast<off_t>(dataStart + keep)};
        auto shrink = [](void* context)
        {
            const Cut& c = *static_cast<const Cut*>(context);
            ASSERT_EQ(truncate(c.path.c_str(), c.length), 0);
        };
        Result results[3];
        const WavReadOptions options[3] = {singleThreaded(), parallel(4, 4096), parallel(3, 0)};
        for (int i = 0; i < 3; ++i)
        {
            cut.path = dir.write("shrinking.wav", file);
            WavReadOptions o = options[i];
            o.beforeFrames = shrink;
            o.beforeFramesContext = &cut;
            results[i] = readWith(cut.path, o);
        }
        const std::string name = "cut after " + std::to_string(keep) + " data bytes";
        EXPECT_FALSE(results[0].ok) << name;
        EXPECT_EQ(results[0].error, "WAV file could not be opened.") << name;
        EXPECT_TRUE(leftOf(results[0].buffer).empty() && rightOf(results[0].buffer).empty()) << name;
        expectSame(results[1], results[0], name + ", 4 threads");
        expectSame(results[2], results[0], name + ", 3 threads");
    }
}
