// Offline renders against a live device on the real JACK server the test
// services start: the file of a render at the device's rate and block size
// equals, sample for sample, what a JACK client of the test's own records
// from the engine playing the same timeline live; during a render the
// device's ports carry silence and afterwards the live sound returns.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "JackRecorder.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}

const std::string synth = std::string(ORVANEL_BINARY_DIR) + "/test-plugins/VST3/OrvanelTestSynth.vst3";

std::string status()
{
    return lib().GetOfflineRenderStatusJson();
}

bool renderEnds(double timeoutSeconds = 30.0)
{
    return waitFor([] { return jsonField(status(), "state") != "\"rendering\""; }, timeoutSeconds);
}

bool exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// A mono 16-bit WAV of a few partials with a pseudo-random wobble: every
// sample differs, so a shift or a resampling error cannot go unnoticed.
std::vector<uint8_t> makeRichWav(int frames, uint32_t sampleRate, double frequency)
{
    std::vector<int16_t> samples(static_cast<size_t>(frames));
    uint32_t noise = 12345;
    for (int i = 0; i < frames; ++i)
    {
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / sampleRate;
        const double value = 0.4 * std::sin(6.283185307179586 * frequency * t) +
                             0.2 * std::sin(6.283185307179586 * frequency * 2.01 * t) +
                             0.05 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5);
        samples[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(value * 32767.0));
    }
    return fixtures::wav16(samples, 1, sampleRate);
}

size_t firstSound(const std::vector<float>& left, const std::vector<float>& right)
{
    for (size_t i = 0; i < left.size(); ++i)
        if (left[i] != 0.0f || right[i] != 0.0f)
            return i;
    return left.size();
}

double peakOf(const std::vector<float>& samples)
{
    double peak = 0.0;
    for (float value : samples)
        peak = std::max(peak, static_cast<double>(std::fabs(value)));
    return peak;
}

// Upward zero crossings per second.
double frequencyOf(const std::vector<float>& samples, int sampleRate)
{
    int crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i)
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f)
            ++crossings;
    return samples.empty() ? 0.0 : crossings * static_cast<double>(sampleRate) / samples.size();
}

class OfflineRenderWithJack : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!jack().usable())
            GTEST_SKIP() << "libjack is not installed";
        if (!recorder.open(4.0))
        {
            if (std::getenv("CI") != nullptr)
                FAIL() << "no JACK server runs; tools/test-services.sh starts one";
            GTEST_SKIP() << "no JACK server runs; tools/test-services.sh starts one";
        }
        lib().ShutdownAudioEngine();
        lib().SetDriverType("JACK");
        lib().StopTestTone();
        lib().StopTransport();
        lib().SetTimelinePositionSamples(0);
        lib().SetMasterGain(1.0f);
        ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        ASSERT_STREQ(lib().GetCurrentDriverType(), "JACK");
        ASSERT_TRUE(recorder.findEngineClient());
        ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
        ASSERT_TRUE(recorder.connectToEngine());
        sleepSeconds(0.05);
    }

    void TearDown() override
    {
        lib().CancelOfflineRender();
        lib().ShutdownAudioEngine();
        for (int track = 1; track <= 4; ++track)
            lib().ClearTrackInstrument(track);
        lib().RemoveAudioClip(1);
    }

    Recorder recorder;
    fixtures::TempDir folder;
};
} // namespace

TEST_F(OfflineRenderWithJack, ARenderAtTheDevicesFormatEqualsALiveRecording)
{
    ASSERT_TRUE(exists(synth)) << "the test instrument is built with the vst3 tests: " << synth;
    const std::string low = folder.file("low.wav"), high = folder.file("high.wav"),
                      clip = folder.file("clip.wav");
    fixtures::writeFileBytes(low, makeRichWav(44100, 44100, 220.0)); // resampled to the server's rate
    fixtures::writeFileBytes(high, makeRichWav(22050, 32000, 330.0));
    fixtures::writeFileBytes(clip, makeRichWav(30000, 22050, 97.0));
    ASSERT_EQ(lib().LoadSampleToInstrument(1, low.c_str(), 57), 1) << lib().lastError();
    ASSERT_EQ(lib().LoadInstrumentToTrack(2, high.c_str(), 64), 1) << lib().lastError();
    ASSERT_EQ(lib().LoadVST3(1, synth.c_str(), 3), 1) << lib().lastError();
    ASSERT_EQ(lib().AddAudioClip(1, 4, clip.c_str(), 7001, 1234, 0), 1) << lib().lastError();
    ASSERT_EQ(lib().SetAudioClipGain(1, 0.6f), 1);
    lib().SetTrackVolume(1, 0.7f);
    lib().SetTrackPan(2, -0.4f);
    lib().SetMasterGain(0.9f);
    lib().SetBpm(90.0);

    // Everything ends within 1.5 s, well inside the recording.
    auto scheduleTimeline = []
    {
        lib().ScheduleMidiNoteSamples(1, 0, 57, 0.8f, 0, 9000);
        lib().ScheduleMidiNoteSamples(1, 0, 64, 0.5f, 4321, 20000);
        lib().ScheduleMidiNoteSamples(2, 0, 60, 1.0f, 777, 30000);
        lib().ScheduleMidiNoteBeats(2, 0, 67, 0.6f, 1.25, 0.5);
        lib().ScheduleMidiNoteSamples(3, 0, 69, 0.9f, 1000, 12345);
        lib().ScheduleMidiNoteBeats(3, 0, 72, 0.7f, 0.5, 1.0);
        lib().ScheduleMidiNoteSamples(1, 0, 60, 1.0f, 50000, 10000);
    };

    // The render first: it plays the timeline without using it up, and the
    // live pass then plays the same notes.
    scheduleTimeline();
    lib().SetTimelinePositionSamples(0);
    const std::string path = folder.file("bounce.wav");
    const double rate = lib().GetCurrentSampleRate();
    const int64_t length = static_cast<int64_t>(2.5 * rate);
    ASSERT_EQ(lib().StartOfflineRender(path.c_str(), 0, length, rate, 32), 1) << lib().lastError();
    ASSERT_TRUE(renderEnds()) << status();
    ASSERT_EQ(jsonField(status(), "state"), "\"done\"") << status();
    const WavContents wav = readWavFile(path);
    ASSERT_TRUE(wav.valid);
    ASSERT_EQ(wav.frames(), static_cast<size_t>(length));
    EXPECT_EQ(wav.sampleRate, recorder.sampleRate);
    EXPECT_EQ(lib().GetTimelinePositionSamples(), 0);

    const int xrunsBefore = recorder.xruns();
    recorder.beginRecording(3.0);
    sleepSeconds(0.1);
    lib().PlayTransport();
    ASSERT_TRUE(recorder.finishRecording(10.0));
    lib().StopTransport();
    sleepSeconds(0.3); // the server's late-period notices arrive on a thread of their own
    const int liveXruns = recorder.xruns() - xrunsBefore;
    const std::vector<float> liveLeft = recorder.leftSamples, liveRight = recorder.rightSamples;

    // The recording starts at a JACK period and the live timeline at a device
    // block: every recorded period that sounds must equal, bit for bit, one
    // block of the file, the blocks following each other, from the file's
    // first. A late or stalled period (a loaded machine, no real-time
    // scheduling) can lose, repeat or tear periods of the live pass: then
    // most of the file's blocks must still arrive, each equal.
    const size_t block = static_cast<size_t>(recorder.bufferSize);
    ASSERT_EQ(firstSound(wav.samples[0], wav.samples[1]), 0u);
    EXPECT_GT(peakOf(wav.samples[0]), 0.1);
    const size_t fileBlocks = wav.frames() / block;
    auto sameBlock = [&](size_t period, size_t fileBlock)
    {
        const size_t at = period * block, from = fileBlock * block;
        return std::memcmp(&liveLeft[at], &wav.samples[0][from], block * sizeof(float)) == 0 &&
               std::memcmp(&liveRight[at], &wav.samples[1][from], block * sizeof(float)) == 0;
    };
    auto sounds = [](const std::vector<float>& left, const std::vector<float>& right, size_t at, size_t count)
    {
        for (size_t i = at; i < at + count; ++i)
            if (left[i] != 0.0f || right[i] != 0.0f)
                return true;
        return false;
    };
    std::vector<size_t> unmatched;
    size_t matched = 0, consecutive = 0, lastBlock = 0;
    bool started = false;
    for (size_t period = 0; (period + 1) * block <= liveLeft.size(); ++period)
    {
        if (!sounds(liveLeft, liveRight, period * block, block))
            continue;
        size_t found = fileBlocks;
        for (size_t candidate = started ? lastBlock : 0; candidate < fileBlocks && candidate < lastBlock + 64;
             ++candidate)
            if (sameBlock(period, candidate))
            {
                found = candidate;
                break;
            }
        if (found == fileBlocks)
        {
            unmatched.push_back(period);
            continue;
        }
        consecutive += started ? (found == lastBlock + 1 ? 1 : 0) : (found == 0 ? 1 : 0);
        started = true;
        lastBlock = found;
        ++matched;
    }
    size_t soundingBlocks = 0;
    for (size_t b = 0; b < fileBlocks; ++b)
        soundingBlocks += sounds(wav.samples[0], wav.samples[1], b * block, block) ? 1 : 0;
    std::string listed;
    for (size_t i = 0; i < unmatched.size() && i < 12; ++i)
        listed += " " + std::to_string(unmatched[i]);
    // A plug-in chain the device could not wait for (a loaded machine) is
    // given up for its period: that period is the mix without it.
    const bool chainsGivenUp =
        std::string(lib().GetEngineStatusJson()).find("\"pluginsLate\"") != std::string::npos;
    if (!chainsGivenUp)
        EXPECT_TRUE(unmatched.empty())
            << unmatched.size() << " recorded periods equal no block of the file:" << listed
            << " (the server reported " << liveXruns << " late periods)";
    else
        std::printf("[identity] plug-in chains were given up while the session played live: %zu periods "
                    "differ\n",
                    unmatched.size());
    if (liveXruns == 0)
    {
        EXPECT_EQ(matched, soundingBlocks);
        EXPECT_EQ(consecutive, matched) << "blocks out of order without a late period";
    }
    else
    {
        EXPECT_GE(matched * 2, soundingBlocks) << "too few periods arrived to compare";
    }
    std::printf(
        "[identity] %zu of the file's %zu sounding %zu-sample blocks recorded live and equal at %d Hz; "
        "%d late or stalled periods\n",
        matched, soundingBlocks, block, recorder.sampleRate, liveXruns);
}

// While a render runs the device plays silence and the transport is the
// render's; afterwards the tone and the transport are back as they were.
TEST_F(OfflineRenderWithJack, TheDevicePlaysSilenceDuringARenderAndResumesAfterwards)
{
    ASSERT_EQ(lib().PlayTestTone(440.0f, 0.1f), 1);
    ASSERT_TRUE(recorder.record(0.2));
    EXPECT_NEAR(peakOf(recorder.leftSamples), 0.1, 0.001);

    lib().SetTimelinePositionSamples(4321);
    const std::string path = folder.file("long.wav");
    ASSERT_EQ(lib().StartOfflineRender(path.c_str(), 0, 48000LL * 3600, 48000.0, 16), 1) << lib().lastError();
    sleepSeconds(0.02);
    ASSERT_TRUE(recorder.record(0.25));
    EXPECT_EQ(peakOf(recorder.leftSamples), 0.0);
    EXPECT_EQ(peakOf(recorder.rightSamples), 0.0);
    (void)lib().GetEngineStatusJson();
    (void)lib().GetMixerMetersJson();
    EXPECT_EQ(jsonField(status(), "state"), "\"rendering\"") << status();
    lib().CancelOfflineRender();
    EXPECT_EQ(jsonField(status(), "state"), "\"cancelled\"");
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(lib().GetTimelinePositionSamples(), 4321);
    EXPECT_EQ(lib().IsTransportPlaying(), 0);

    ASSERT_TRUE(recorder.record(0.25));
    EXPECT_NEAR(peakOf(recorder.leftSamples), 0.1, 0.001);
    EXPECT_NEAR(frequencyOf(recorder.leftSamples, recorder.sampleRate), 440.0, 8.0);

    // A playing transport plays on from where it was, and a finished render
    // brings the device back as a cancelled one does.
    lib().PlayTransport();
    ASSERT_TRUE(waitFor([] { return lib().GetTimelinePositionSamples() > 4321; }));
    ASSERT_EQ(lib().StartOfflineRender(path.c_str(), 0, 4800, 48000.0, 24), 1);
    ASSERT_TRUE(renderEnds());
    EXPECT_EQ(jsonField(status(), "state"), "\"done\"");
    EXPECT_EQ(lib().IsTransportPlaying(), 1);
    const int64_t resumedAt = lib().GetTimelinePositionSamples();
    EXPECT_TRUE(waitFor([&] { return lib().GetTimelinePositionSamples() > resumedAt; }));
    ASSERT_TRUE(recorder.record(0.25));
    EXPECT_NEAR(peakOf(recorder.leftSamples), 0.1, 0.001);
}

// A render at another rate leaves the device's format, and a plug-in
// prepared for the render, back at the device's rate afterwards.
TEST_F(OfflineRenderWithJack, ARenderAtAnotherRateGivesTheDeviceItsFormatBack)
{
    ASSERT_TRUE(exists(synth));
    ASSERT_EQ(lib().LoadVST3(1, synth.c_str(), 3), 1) << lib().lastError();
    ASSERT_EQ(lib().PlayTestTone(440.0f, 0.1f), 1);
    const double deviceRate = lib().GetCurrentSampleRate();
    const double otherRate = deviceRate == 96000.0 ? 44100.0 : 96000.0;
    const std::string path = folder.file("other-rate.wav");
    ASSERT_EQ(lib().StartOfflineRender(path.c_str(), 0, static_cast<int64_t>(otherRate), otherRate, 24), 1);
    ASSERT_TRUE(renderEnds());
    ASSERT_EQ(jsonField(status(), "state"), "\"done\"") << status();
    const WavContents wav = readWavFile(path);
    ASSERT_TRUE(wav.valid);
    EXPECT_EQ(wav.sampleRate, static_cast<int>(otherRate));
    EXPECT_NEAR(frequencyOf(wav.samples[0], wav.sampleRate), 440.0, 2.0);
    EXPECT_DOUBLE_EQ(lib().GetCurrentSampleRate(), deviceRate);

    ASSERT_TRUE(recorder.record(0.25));
    EXPECT_NEAR(peakOf(recorder.leftSamples), 0.1, 0.001);
    EXPECT_NEAR(frequencyOf(recorder.leftSamples, recorder.sampleRate), 440.0, 8.0);
}
