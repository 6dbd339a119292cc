// Plug-ins that misbehave, hosted next to a well-behaved one: a plug-in
// that throws from its processing, one that writes NaN or infinite samples,
// and one that processes more slowly than real time. None may crash the
// engine or poison the other tracks: nothing thrown leaves the callback, a
// block of non-finite samples from one plug-in is not added to the output,
// and a slow plug-in makes blocks late but breaks nothing.

#include "EngineProbe.h"
#include "HostileInputs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

namespace
{
std::string badSynthPath()
{
    const std::string path = std::string(ORVANEL_BINARY_DIR) + "/test-plugins/VST3/OrvanelBadSynth.vst3";
    return hostile::fileExists(path) ? path : std::string();
}

enum Misbehaviour
{
    normal,
    throws,
    notANumber,
    infinity,
    slow,
    hangs // the last of six: see HungPluginTest
};

// The test synth holds velocity times its level on the left and that times
// (MIDI channel / 16) on the right: channel 15 (MIDI 16) gives both sides.
constexpr float goodVelocity = 0.5f;
const double goodLevel = 64.0 / 127.0; // the velocity as the MIDI message carries it
constexpr double badLevel = 0.25;

class BadPlugins : public testing::Test
{
protected:
    void SetUp() override
    {
        unsetenv("DISPLAY");
        good = hostile::testSynthPath();
        bad = badSynthPath();
        if (good.empty() || bad.empty())
            GTEST_SKIP() << "the test plug-ins were not built";
        ASSERT_EQ(lib.SetDriverType("Virtual"), 1);
        ASSERT_EQ(lib.InitAudioEngine(), 1) << lib.lastError();
        ASSERT_EQ(lib.StartAudio(), 1) << lib.lastError();
        lib.SetMasterGain(1.0f);
        // The bad one on the lower slot, so it is processed first and the
        // good one after it.
        ASSERT_EQ(lib.LoadVST3(1, bad.c_str(), 2), 1) << lib.lastError();
        ASSERT_EQ(lib.LoadVST3(2, good.c_str(), 1), 1) << lib.lastError();
    }

    void TearDown() override
    {
        if (good.empty() || bad.empty())
            return;
        // Afterwards the engine must be whole: a test tone reads as it should.
        lib.UnloadVST3ForTrack(1);
        lib.UnloadVST3ForTrack(2);
        ASSERT_EQ(lib.PlayTestTone(440.0f, 0.2f), 1);
        EXPECT_TRUE(waitFor([&] { return std::abs(currentPeaks(lib).left - 0.2) < 0.01; }, 30.0))
            << lib.GetMixerMetersJson();
        lib.StopTestTone();
        lib.ShutdownAudioEngine();
    }

    void choose(Misbehaviour m)
    {
        ASSERT_EQ(lib.SetVST3Parameter(1, 0, static_cast<float>(m) / 5.0f), 1) << lib.lastError();
    }

    void playBoth()
    {
        ASSERT_EQ(lib.SendMidiNoteOn(1, 15, 60, goodVelocity), 1);
        ASSERT_EQ(lib.SendMidiNoteOn(2, 0, 60, 1.0f), 1);
    }

    // True when the meters settle on the given peaks.
    bool metersRead(double left, double right, double seconds = 3.0)
    {
        return waitFor(
            [&]
            {
                const MasterPeaks p = currentPeaks(lib);
                return std::abs(p.left - left) < 0.01 && std::abs(p.right - right) < 0.01;
            },
            seconds);
    }

    bool positionMoves()
    {
        lib.PlayTransport();
        const int64_t start = lib.GetTimelinePositionSamples();
        return waitFor([&] { return lib.GetTimelinePositionSamples() > start; }, 30.0);
    }

    EngineLibrary& lib = engineLibrary();
    std::string good, bad;
};
} // namespace

TEST_F(BadPlugins, TheReferenceSumsBothPlugins)
{
    choose(normal);
    playBoth();
    EXPECT_TRUE(metersRead(goodLevel + badLevel, goodLevel + badLevel)) << lib.GetMixerMetersJson();
}

TEST_F(BadPlugins, AThrowingPluginIsSilentAndTheOthersSound)
{
    choose(throws);
    playBoth();
    EXPECT_TRUE(metersRead(goodLevel, goodLevel)) << lib.GetMixerMetersJson();
    EXPECT_TRUE(positionMoves());
    // It keeps throwing block after block; the engine keeps answering.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(lib.SendMidiNoteOn(2, 0, 61 + i, 1.0f), 1);
    EXPECT_TRUE(metersRead(goodLevel, goodLevel)) << lib.GetMixerMetersJson();
    // Well-behaved again, it sounds again.
    choose(normal);
    EXPECT_TRUE(metersRead(goodLevel + badLevel, goodLevel + badLevel)) << lib.GetMixerMetersJson();
}

TEST_F(BadPlugins, NaNSamplesAreNotAddedToTheOutput)
{
    choose(notANumber);
    playBoth();
    // The good synth's level exactly: NaN added in would leave no peak at all.
    EXPECT_TRUE(metersRead(goodLevel, goodLevel)) << lib.GetMixerMetersJson();
    choose(normal);
    EXPECT_TRUE(metersRead(goodLevel + badLevel, goodLevel + badLevel)) << lib.GetMixerMetersJson();
}

TEST_F(BadPlugins, InfiniteSamplesAreNotAddedToTheOutput)
{
    choose(infinity);
    playBoth();
    EXPECT_TRUE(metersRead(goodLevel, goodLevel)) << lib.GetMixerMetersJson();
    EXPECT_EQ(std::string(lib.GetMixerMetersJson()).find("null"), std::string::npos);
}

TEST_F(BadPlugins, ASlowPluginMakesBlocksLateButBreaksNothing)
{
    choose(slow);
    playBoth();
    // Blocks come late (each takes 30 ms to render), but they come, with
    // both plug-ins in them, and the host's calls still answer.
    EXPECT_TRUE(metersRead(goodLevel + badLevel, goodLevel + badLevel, 5.0)) << lib.GetMixerMetersJson();
    lib.PlayTransport();
    const int64_t start = lib.GetTimelinePositionSamples();
    const auto begun = std::chrono::steady_clock::now();
    double slowestCall = 0.0;
    for (int i = 0; i < 50; ++i)
    {
        const auto before = std::chrono::steady_clock::now();
        lib.SetTrackVolume(1, 0.8f);
        lib.GetMixerMetersJson();
        EXPECT_EQ(lib.SetVST3Parameter(2, 2, 0.5f), 1);
        slowestCall = std::max(
            slowestCall,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count());
        sleepSeconds(0.01);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    const double rendered =
        static_cast<double>(lib.GetTimelinePositionSamples() - start) / lib.GetCurrentSampleRate();
    std::printf("[bad plug-in] slow: %.2f s of audio rendered in %.2f s; slowest host call %.0f ms\n",
                rendered, seconds, slowestCall);
    EXPECT_GT(rendered, 0.05);
    EXPECT_LT(slowestCall, 500.0);
    // Unloading it while it is busy works too; the good plug-in's track
    // fader, set above, now applies to it.
    EXPECT_EQ(lib.UnloadVST3ForTrack(2), 1);
    EXPECT_TRUE(metersRead(goodLevel * 0.8f, goodLevel * 0.8f)) << lib.GetMixerMetersJson();
}
