// Offline renders while the engine's Virtual device runs: host calls that
// touch the device during the render (start, stop, init, rate and buffer
// size) leave the render untouched and the device as they asked for it.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}

std::string status()
{
    return lib().GetOfflineRenderStatusJson();
}

bool renderEnds(double timeoutSeconds = 60.0)
{
    return waitFor([] { return jsonField(status(), "state") != "\"rendering\""; }, timeoutSeconds);
}

bool positionAdvances()
{
    const int64_t before = lib().GetTimelinePositionSamples();
    return waitFor([&] { return lib().GetTimelinePositionSamples() > before; }, 3.0);
}

class OfflineRenderOnVirtual : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
        ASSERT_EQ(lib().SetSampleRate(48000.0), 1);
        ASSERT_EQ(lib().SetBufferSize(256), 1);
        ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
        ASSERT_EQ(lib().PlayTestTone(1000.0f, 0.25f), 1);
        lib().SetMasterGain(1.0f);
        lib().PlayTransport();
        ASSERT_TRUE(positionAdvances());
    }
    void TearDown() override
    {
        lib().CancelOfflineRender();
        lib().ShutdownAudioEngine();
    }
    fixtures::TempDir folder;
};
} // namespace

TEST_F(OfflineRenderOnVirtual, DeviceCallsDuringARenderLeaveItIntact)
{
    const std::string path = folder.file("tone.wav");
    const int64_t length = 48000LL * 180;
    ASSERT_EQ(lib().StartOfflineRender(path.c_str(), 0, length, 48000.0, 16), 1) << lib().lastError();
    EXPECT_EQ(lib().GetCurrentBufferSize(), 256);

    // Each of these reaches the device while the render holds the renderer.
    lib().StopAudio();
    EXPECT_EQ(lib().StartAudio(), 1);
    EXPECT_EQ(lib().SetSampleRate(44100.0), 1);
    EXPECT_EQ(lib().SetBufferSize(512), 1);
    EXPECT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    (void)lib().GetEngineStatusJson();
    (void)lib().GetMixerMetersJson();
    EXPECT_EQ(jsonField(status(), "state"), "\"rendering\"") << "the calls came after the render";
    ASSERT_TRUE(renderEnds());
    ASSERT_EQ(jsonField(status(), "state"), "\"done\"") << status();

    // The render kept its rate and 256-sample blocks: a clean 1 kHz tone.
    const WavContents wav = readWavFile(path);
    ASSERT_EQ(wav.frames(), static_cast<size_t>(length));
    EXPECT_EQ(wav.sampleRate, 48000);
    double largestStep = 0.0, peak = 0.0;
    for (size_t i = 1; i < wav.frames(); ++i)
    {
        peak = std::max(peak, static_cast<double>(std::fabs(wav.samples[0][i])));
        largestStep =
            std::max(largestStep, static_cast<double>(std::fabs(wav.samples[0][i] - wav.samples[0][i - 1])));
    }
    EXPECT_NEAR(peak, 0.25, 1e-4);
    EXPECT_LT(largestStep, 0.25 * 2.0 * 3.14159265 * 1000.0 / 48000.0 * 1.001); // no phase jump
    for (size_t i = 0; i < 48000; i += 4800)
        ASSERT_NEAR(wav.samples[0][i], 0.25 * std::sin(2.0 * 3.14159265358979 * 1000.0 * i / 48000.0), 1e-4)
            << i;

    // The device took the requests, and plays again.
    EXPECT_DOUBLE_EQ(lib().GetCurrentSampleRate(), 44100.0);
    EXPECT_EQ(lib().GetCurrentBufferSize(), 512);
    EXPECT_EQ(lib().IsTransportPlaying(), 1);
    EXPECT_TRUE(positionAdvances());
    EXPECT_TRUE(waitFor([] { return std::fabs(currentPeaks(lib()).left - 0.25) < 0.01; }))
        << lib().GetMixerMetersJson();
}

TEST_F(OfflineRenderOnVirtual, ShutdownDuringARenderCancelsIt)
{
    const std::string path = folder.file("never.wav");
    ASSERT_EQ(lib().StartOfflineRender(path.c_str(), 0, 48000LL * 3600, 48000.0, 16), 1);
    lib().ShutdownAudioEngine();
    EXPECT_EQ(jsonField(status(), "state"), "\"cancelled\"");
    EXPECT_EQ(readWavFile(path).valid, false);
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    ASSERT_EQ(lib().StartAudio(), 1);
    EXPECT_TRUE(waitFor([] { return std::fabs(currentPeaks(lib()).left - 0.25) < 0.01; }))
        << lib().GetMixerMetersJson();
}

// A plug-in instrument renders at the render's rate and plays live again
// at the device's afterwards.
TEST_F(OfflineRenderOnVirtual, APluginInstrumentRendersAtAnotherRateAndPlaysLiveAfterwards)
{
    const std::string synth = std::string(ORVANEL_BINARY_DIR) + "/test-plugins/VST3/OrvanelTestSynth.vst3";
    ASSERT_EQ(lib().LoadVST3(1, synth.c_str(), 3), 1) << lib().lastError();
    lib().StopTestTone();
    lib().ScheduleMidiNoteSamples(3, 0, 69, 1.0f, 9600, 48000);
    const std::string path = folder.file("synth.wav");
    ASSERT_EQ(lib().StartOfflineRender(path.c_str(), 0, 96000, 96000.0, 32), 1) << lib().lastError();
    ASSERT_TRUE(renderEnds());
    ASSERT_EQ(jsonField(status(), "state"), "\"done\"") << status();
    // Timeline samples at the device's 48 kHz: two seconds, the note at 0.2 s.
    const WavContents wav = readWavFile(path);
    ASSERT_EQ(wav.frames(), 192000u);
    size_t first = 0;
    while (first < wav.frames() && wav.samples[0][first] == 0.0f)
        ++first;
    EXPECT_EQ(first / 256, 19200u / 256) << first; // the plug-in hears the note in its block
    double peak = 0.0;
    for (float value : wav.samples[0])
        peak = std::max(peak, static_cast<double>(std::fabs(value)));
    EXPECT_GT(peak, 0.01);

    ASSERT_EQ(lib().SendMidiNoteOn(3, 0, 69, 1.0f), 1);
    EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left > 0.01; })) << lib().GetMixerMetersJson();
    lib().SendMidiNoteOff(3, 0, 69);
}
