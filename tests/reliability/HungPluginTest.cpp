// A plug-in whose processing does not return (the bad synth's "Hang" mode).
// Its track job is given up, the track falls silent and the status says so,
// while every other track, the clips and the transport go on, live and in an
// offline render; what the stuck job still works in stays alive until it
// returns (the sanitizer runs check that nothing is freed under it), and the
// host's calls on its slot answer at once with what they did.

#include "EngineProbe.h"
#include "HostileInputs.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
std::string badSynthPath()
{
    const std::string path = std::string(ORVANEL_BINARY_DIR) + "/test-plugins/VST3/OrvanelBadSynth.vst3";
    return hostile::fileExists(path) ? path : std::string();
}

// The bad synth's "Misbehaviour" choice, the last of six.
constexpr float hangMode = 1.0f;
// The test synth on MIDI channel 16 holds the velocity on both sides.
constexpr float goodVelocity = 0.5f;
const double goodLevel = 64.0 / 127.0;
constexpr double badLevel = 0.25;
constexpr double clipLevel = 0.125;
constexpr double rate = 48000.0;

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int64_t statusNumber(EngineLibrary& lib, const char* key)
{
    const std::string value = jsonField(lib.GetEngineStatusJson(), key);
    return value.empty() ? -1 : std::atoll(value.c_str());
}

class HungPlugin : public testing::Test
{
protected:
    void SetUp() override
    {
        unsetenv("DISPLAY");
        good = hostile::testSynthPath();
        bad = badSynthPath();
        if (good.empty() || bad.empty())
            GTEST_SKIP() << "the test plug-ins were not built";
        setenv("ORVANEL_BAD_SYNTH_RETURNED", returned.c_str(), 1);
        std::remove(returned.c_str());
    }

    void TearDown() override
    {
        // Nothing may still be inside the plug-in when the process ends.
        if (!good.empty() && !bad.empty())
        {
            EXPECT_TRUE(waitFor([&] { return hostile::fileExists(returned); }, 60.0));
        }
        lib.ShutdownAudioEngine();
        unsetenv("ORVANEL_BAD_SYNTH_HANG_MS");
    }

    void start(int threads)
    {
        ASSERT_EQ(lib.SetDriverType("Virtual"), 1);
        // The timeline at the bounce's rate: its samples are the file's.
        ASSERT_EQ(lib.SetSampleRate(rate), 1) << lib.lastError();
        ASSERT_EQ(lib.InitAudioEngine(), 1) << lib.lastError();
        lib.SetRenderThreads(threads);
        ASSERT_EQ(lib.StartAudio(), 1) << lib.lastError();
        lib.SetMasterGain(1.0f);
    }

    bool metersRead(double level, double seconds = 5.0)
    {
        return waitFor(
            [&]
            {
                const MasterPeaks p = currentPeaks(lib);
                return std::abs(p.left - level) < 0.01 && std::abs(p.right - level) < 0.01;
            },
            seconds);
    }

    EngineLibrary& lib = engineLibrary();
    std::string good, bad;
    fixtures::TempDir folder;
    const std::string returned = folder.file("returned");
};
} // namespace

// Offline on four threads: the render waits its limit for the stuck track,
// gives it up and completes with every other track; then the render hands the
// plug-ins back to the device while the stuck job is still inside one.
TEST_F(HungPlugin, AnOfflineRenderGivesTheTrackUpAndCompletes)
{
    start(4);
    ASSERT_EQ(lib.LoadVST3(1, bad.c_str(), 2), 1) << lib.lastError();
    ASSERT_EQ(lib.SetVST3Parameter(1, 0, hangMode), 1) << lib.lastError();
    ASSERT_EQ(lib.LoadVST3(2, good.c_str(), 1), 1) << lib.lastError();
    lib.ScheduleMidiNoteSamples(1, 15, 60, goodVelocity, 0, 48000);
    lib.ScheduleMidiNoteSamples(2, 0, 60, 1.0f, 0, 48000);
    const std::string path = folder.file("bounce.wav");
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(lib.StartOfflineRender(path.c_str(), 0, 96000, rate, 32), 1) << lib.lastError();
    EXPECT_TRUE(waitFor(
        [&] { return jsonField(lib.GetOfflineRenderStatusJson(), "state") != "\"rendering\""; }, 120.0));
    EXPECT_EQ(jsonField(lib.GetOfflineRenderStatusJson(), "state"), "\"done\"")
        << lib.GetOfflineRenderStatusJson();
    std::printf("[hung plug-in] offline: the bounce took %.1f s\n", secondsSince(begun));
    EXPECT_FALSE(hostile::fileExists(returned)) << "the plug-in came back before the render gave it up";
    EXPECT_EQ(statusNumber(lib, "pluginsLate"), 1) << lib.GetEngineStatusJson();
    EXPECT_EQ(statusNumber(lib, "pluginsHeld"), 1) << lib.GetEngineStatusJson();

    // The good synth's note whole, the stuck one silent, then silence.
    const WavContents wav = readWavFile(path);
    ASSERT_TRUE(wav.valid);
    ASSERT_EQ(wav.frames(), 96000u);
    for (size_t frame : {0u, 100u, 20000u, 47999u})
        for (int channel = 0; channel < 2; ++channel)
            EXPECT_NEAR(wav.samples[static_cast<size_t>(channel)][frame], goodLevel, 1e-4)
                << "frame " << frame << ", channel " << channel;
    for (size_t frame : {48500u, 95999u})
        EXPECT_NEAR(wav.samples[0][frame], 0.0, 1e-4) << "frame " << frame;

    // Back from its hang, the job lets go; the slot unloads and loads anew.
    ASSERT_TRUE(waitFor([&] { return hostile::fileExists(returned); }, 60.0));
    EXPECT_TRUE(waitFor([&] { return statusNumber(lib, "pluginsHeld") == 0; }, 10.0))
        << lib.GetEngineStatusJson();
    EXPECT_EQ(lib.UnloadVST3Slot(1), 1) << lib.lastError();
    ASSERT_EQ(lib.LoadVST3(1, bad.c_str(), 2), 1) << lib.lastError();
    ASSERT_EQ(lib.SendMidiNoteOn(1, 15, 60, goodVelocity), 1);
    ASSERT_EQ(lib.SendMidiNoteOn(2, 0, 60, 1.0f), 1);
    EXPECT_TRUE(metersRead(goodLevel + badLevel)) << lib.GetMixerMetersJson();
}

// Live, on the virtual device: the job is given up after the block's limit,
// the position moves at real time, the other tracks and a clip sound, and the
// calls on the stuck slot return at once with what they did.
TEST_F(HungPlugin, LivePlaybackGoesOnAndTheSlotAnswers)
{
    struct Case
    {
        int threads;
        int hungTrack;
        bool heavy;      // every other track of eight plays the test synth, else one
        bool clearTrack; // ClearTrackInstrument, else UnloadVST3Slot
    };
    const Case cases[] = {{2, 1, false, true}, {2, 8, true, false},  {4, 4, false, false}, {4, 1, true, true},
                          {8, 8, false, true}, {16, 4, true, false}, {16, 1, false, false}};
    const std::string clip = folder.write("clip.wav", makeConstantWav(4096, 48000 * 30, 48000));
    setenv("ORVANEL_BAD_SYNTH_HANG_MS", "3000", 1);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, hung on track " << c.hungTrack
                                        << (c.heavy ? ", heavy" : ", light"));
        std::remove(returned.c_str());
        const int64_t lateBefore = statusNumber(lib, "pluginsLate");
        start(c.threads);
        std::vector<int> goodTracks;
        for (int track = 1; track <= 8; ++track)
            if (track != c.hungTrack && (c.heavy || goodTracks.empty()))
                goodTracks.push_back(track);
        for (int track : goodTracks)
            ASSERT_EQ(lib.LoadVST3(10 + track, good.c_str(), track), 1) << lib.lastError();
        ASSERT_EQ(lib.LoadVST3(1, bad.c_str(), c.hungTrack), 1) << lib.lastError();
        ASSERT_EQ(lib.SetVST3Parameter(1, 0, hangMode), 1) << lib.lastError();
        ASSERT_EQ(lib.AddAudioClip(1, 20, clip.c_str(), 0, 0, 0), 1) << lib.lastError();
        lib.SetTimelinePositionSamples(0);
        lib.PlayTransport();
        for (int track : goodTracks)
            ASSERT_EQ(lib.SendMidiNoteOn(track, 15, 60, goodVelocity), 1);
        ASSERT_EQ(lib.SendMidiNoteOn(c.hungTrack, 0, 60, 1.0f), 1);

        ASSERT_TRUE(waitFor(
            [&] { return statusNumber(lib, "pluginsLate") == std::max<int64_t>(lateBefore, 0) + 1; }, 5.0))
            << lib.GetEngineStatusJson();
        const double others = goodLevel * static_cast<double>(goodTracks.size()) + clipLevel;
        EXPECT_TRUE(metersRead(others, 2.0)) << lib.GetMixerMetersJson();
        const double deviceRate = lib.GetCurrentSampleRate();
        const int64_t from = lib.GetTimelinePositionSamples();
        const auto measured = std::chrono::steady_clock::now();
        sleepSeconds(0.5);
        const double pace = static_cast<double>(lib.GetTimelinePositionSamples() - from) / deviceRate /
                            secondsSince(measured);
        std::printf("[hung plug-in] %d threads, track %d, %s: %.2fx real time\n", c.threads, c.hungTrack,
                    c.heavy ? "heavy" : "light", pace);
        EXPECT_GT(pace, 0.8);
        EXPECT_LT(pace, 1.2);

        // Still stuck: the slot is emptied and filled again at once.
        ASSERT_FALSE(hostile::fileExists(returned)) << "the plug-in came back too early for the test";
        auto called = std::chrono::steady_clock::now();
        EXPECT_EQ(c.clearTrack ? lib.ClearTrackInstrument(c.hungTrack) : lib.UnloadVST3Slot(1), 1)
            << lib.lastError();
        EXPECT_LT(secondsSince(called), 0.5);
        called = std::chrono::steady_clock::now();
        EXPECT_EQ(lib.LoadVST3(1, good.c_str(), c.hungTrack), 1) << lib.lastError();
        EXPECT_LT(secondsSince(called), 2.0);
        ASSERT_EQ(lib.SendMidiNoteOn(c.hungTrack, 15, 60, goodVelocity), 1);
        EXPECT_TRUE(metersRead(others + goodLevel)) << lib.GetMixerMetersJson();

        ASSERT_TRUE(waitFor([&] { return hostile::fileExists(returned); }, 30.0));
        EXPECT_TRUE(waitFor([&] { return statusNumber(lib, "pluginsHeld") == 0; }, 5.0))
            << lib.GetEngineStatusJson();
        called = std::chrono::steady_clock::now();
        lib.ShutdownAudioEngine();
        EXPECT_LT(secondsSince(called), 3.0);
    }
}
