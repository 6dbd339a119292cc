// The "Host" driver: the host renders the engine from its own thread with
// RenderAudioBlock. A timeline of sampler notes, a clip and a live note is
// rendered offline and then block by block from a thread of the test's; the
// two must agree sample for sample whatever the block sizes.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}

constexpr double rate = 48000.0;
constexpr int64_t length = 48000;

// A mono sample with a shape that shows every misplaced frame.
std::vector<uint8_t> rampWav(int frames)
{
    std::vector<int16_t> samples(static_cast<size_t>(frames));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(static_cast<int>(i * 977 % 20000) - 10000);
    return fixtures::wav16(samples, 1, 48000);
}

class HostDriver : public testing::Test
{
protected:
    void SetUp() override
    {
        closeWithInitialRequests(lib());
        fixtures::writeFileBytes(sample, rampWav(20000));
        ASSERT_EQ(lib().LoadSampleToInstrument(1, sample.c_str(), 60), 1) << lib().lastError();
        ASSERT_EQ(lib().LoadSampleToInstrument(2, sample.c_str(), 60), 1) << lib().lastError();
        ASSERT_EQ(lib().SetDriverType("Host"), 1);
        ASSERT_EQ(lib().SetSampleRate(rate), 1) << lib().lastError();
        ASSERT_EQ(lib().SetBufferSize(512), 1) << lib().lastError();
    }

    // Notes, a clip and a bend and its return (each scheduled note plays
    // once; the channels end as they began).
    void buildTimeline()
    {
        lib().SetTimelinePositionSamples(0);
        ASSERT_EQ(lib().AddAudioClip(1, 3, sample.c_str(), 7001, 100, 9000), 1) << lib().lastError();
        for (int i = 0; i < 40; ++i)
            lib().ScheduleMidiNoteSamples(1 + i % 2, i % 16, 48 + i % 24,
                                          0.5f + 0.01f * static_cast<float>(i), 513 + i * 1117, 700 + i * 31);
        ASSERT_EQ(lib().ScheduleMidiMessageSamples(1, 0xE0, 0, 90, 20011), 1) << lib().lastError();
        ASSERT_EQ(lib().ScheduleMidiMessageSamples(1, 0xE0, 0, 64, 40000), 1) << lib().lastError();
    }

    void TearDown() override
    {
        lib().StopTransport();
        lib().RemoveAudioClip(1);
        closeWithInitialRequests(lib());
    }

    // The timeline rendered offline, stereo.
    std::vector<std::vector<float>> offline()
    {
        const std::string path = folder.file("offline.wav");
        EXPECT_EQ(lib().StartOfflineRender(path.c_str(), 0, length, rate, 32), 1) << lib().lastError();
        EXPECT_TRUE(waitFor(
            [] { return jsonField(lib().GetOfflineRenderStatusJson(), "state") != "\"rendering\""; }, 30.0));
        const WavContents wav = readWavFile(path);
        EXPECT_TRUE(wav.valid);
        return wav.samples;
    }

    // The same length rendered from a thread of the test's in blocks of the
    // given sizes, in turn.
    std::vector<std::vector<float>> hosted(const std::vector<int>& sizes)
    {
        std::vector<std::vector<float>> out(2, std::vector<float>(static_cast<size_t>(length), 0.0f));
        bool allRendered = true;
        std::thread host(
            [&]
            {
                int64_t done = 0;
                for (size_t turn = 0; done < length; ++turn)
                {
                    const int size =
                        static_cast<int>(std::min<int64_t>(sizes[turn % sizes.size()], length - done));
                    float* channels[2] = {out[0].data() + done, out[1].data() + done};
                    allRendered = lib().RenderAudioBlock(channels, 2, size) == 1 && allRendered;
                    done += size;
                }
            });
        host.join();
        EXPECT_TRUE(allRendered);
        return out;
    }

    fixtures::TempDir folder;
    const std::string sample = folder.file("ramp.wav");
};

void expectSameAudio(const std::vector<std::vector<float>>& expected,
                     const std::vector<std::vector<float>>& actual)
{
    ASSERT_EQ(expected.size(), 2u);
    ASSERT_EQ(actual.size(), 2u);
    double energy = 0.0;
    for (size_t channel = 0; channel < 2; ++channel)
    {
        ASSERT_EQ(expected[channel].size(), actual[channel].size());
        for (size_t i = 0; i < expected[channel].size(); ++i)
        {
            energy += std::fabs(expected[channel][i]);
            ASSERT_EQ(expected[channel][i], actual[channel][i]) << "channel " << channel << " frame " << i;
        }
    }
    EXPECT_GT(energy, 100.0) << "the timeline rendered silence";
}
} // namespace

TEST(HostDriverType, IsListedAfterTheDeviceTypes)
{
    const std::string drivers = lib().GetAvailableDriverTypesJson();
    EXPECT_NE(drivers.find(",\"Host\"]}"), std::string::npos) << drivers;
}

TEST_F(HostDriver, RefusesUntilStartedAndSaysWhy)
{
    float left[64], right[64];
    std::fill(std::begin(left), std::end(left), 1.0f);
    std::fill(std::begin(right), std::end(right), 1.0f);
    float* channels[2] = {left, right};
    EXPECT_EQ(lib().RenderAudioBlock(channels, 2, 64), 0);
    EXPECT_EQ(left[63], 0.0f);
    EXPECT_EQ(right[0], 0.0f);
    EXPECT_EQ(lib().lastError(), "The Host driver is not running.");

    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    EXPECT_STREQ(lib().GetCurrentDriverType(), "Host");
    EXPECT_STREQ(lib().GetCurrentOutputDeviceName(), "Host Output");
    EXPECT_EQ(lib().GetCurrentSampleRate(), rate);
    EXPECT_EQ(lib().GetCurrentBufferSize(), 512);
    EXPECT_EQ(lib().RenderAudioBlock(channels, 2, 64), 0);
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    EXPECT_EQ(lib().RenderAudioBlock(channels, 2, 64), 1);
    EXPECT_EQ(lib().RenderAudioBlock(nullptr, 2, 64), 0);
    EXPECT_EQ(lib().lastError(), "RenderAudioBlock needs numChannels output buffers of numFrames samples.");
    EXPECT_EQ(lib().RenderAudioBlock(channels, 2, 0), 1);
    lib().StopAudio();
    EXPECT_EQ(lib().RenderAudioBlock(channels, 2, 64), 0);
    EXPECT_EQ(lib().lastError(), "The Host driver is not running.");
}

// The transport moves by the frames rendered, and only then.
TEST_F(HostDriver, TransportFollowsTheHostsBlocks)
{
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    lib().PlayTransport();
    std::vector<float> left(5000), right(5000);
    float* channels[2] = {left.data(), right.data()};
    sleepSeconds(0.05);
    EXPECT_EQ(lib().GetTimelinePositionSamples(), 0);
    ASSERT_EQ(lib().RenderAudioBlock(channels, 2, 1), 1);
    ASSERT_EQ(lib().RenderAudioBlock(channels, 2, 4999), 1);
    EXPECT_EQ(lib().GetTimelinePositionSamples(), 5000);
    // More channels than the master bus has: the rest are silent.
    std::vector<float> third(64, 1.0f);
    float* three[3] = {left.data(), right.data(), third.data()};
    ASSERT_EQ(lib().RenderAudioBlock(three, 3, 64), 1);
    EXPECT_EQ(third[10], 0.0f);
    EXPECT_EQ(lib().GetTimelinePositionSamples(), 5064);
}

// Blocks of one frame, of 64, of 4096 (longer than the largest block set:
// rendered in pieces) and sizes that change from block to block.
TEST_F(HostDriver, EqualsTheOfflineRenderAtAnyBlockSize)
{
    const std::vector<std::vector<int>> cases = {{1}, {64}, {4096}, {1, 64, 4096, 37, 512, 1000, 3, 2047}};
    for (const auto& sizes : cases)
    {
        SCOPED_TRACE("first block size " + std::to_string(sizes[0]) + ", " + std::to_string(sizes.size()) +
                     " sizes");
        lib().ShutdownAudioEngine();
        lib().StopTransport();
        ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        buildTimeline();
        const auto expected = offline();
        ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
        lib().PlayTransport();
        expectSameAudio(expected, hosted(sizes));
        lib().StopAudio();
    }
}

namespace
{
// The first frame of the left channel that is not silent, or -1.
int firstSound(const std::vector<float>& channel)
{
    for (size_t i = 0; i < channel.size(); ++i)
        if (channel[i] != 0.0f)
            return static_cast<int>(i);
    return -1;
}
} // namespace

// A live message for a timeline sample plays there when that sample falls in
// the next block, else at the block's start; with the transport standing too.
TEST_F(HostDriver, MessageAtASamplePlaysAtItsOffsetInTheNextBlock)
{
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    struct Case
    {
        bool playing;
        int64_t ahead; // the message's sample minus the next block's first
        int expected;  // the onset in that block
    };
    const std::vector<Case> cases = {{true, 100, 100}, {true, 0, 0},   {true, 511, 511}, {true, 512, 0},
                                     {true, 5000, 0},  {true, -10, 0}, {false, 37, 37},  {false, -1, 0}};
    std::vector<float> left(512), right(512);
    float* channels[2] = {left.data(), right.data()};
    for (const Case& c : cases)
    {
        SCOPED_TRACE("ahead " + std::to_string(c.ahead) + (c.playing ? ", playing" : ", standing"));
        // Silence first: all sound off, and a block to take it.
        ASSERT_EQ(lib().SendMidiMessage(1, 0xB0, 120, 0), 1);
        ASSERT_EQ(lib().RenderAudioBlock(channels, 2, 512), 1);
        c.playing ? lib().PlayTransport() : lib().StopTransport();
        const int64_t blockStart = lib().GetTimelinePositionSamples();
        ASSERT_EQ(lib().SendMidiMessageAt(1, 0x90, 60, 127, blockStart + c.ahead), 1) << lib().lastError();
        ASSERT_EQ(lib().RenderAudioBlock(channels, 2, 512), 1);
        EXPECT_EQ(firstSound(left), c.expected);
        EXPECT_EQ(lib().GetTimelinePositionSamples(), blockStart + (c.playing ? 512 : 0));
        ASSERT_EQ(lib().SendMidiMessageAt(1, 0x80, 60, 0, 0), 1);
    }
    EXPECT_EQ(lib().SendMidiMessageAt(1, 0xF0, 0, 0, 0), 0);
    EXPECT_EQ(lib().lastError(), "Invalid MIDI message.");
    EXPECT_EQ(lib().SendMidiMessageAt(1, 0x90, 128, 1, 0), 0);
}
