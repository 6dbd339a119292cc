// Offline renders while the engine's Virtual device runs: host calls that
// touch the device during the render (start, stop, init, rate and buffer
// size) leave the render untouched and the device as they asked for it.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <functional>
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

bool fileExists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

bool positionAdvances()
{
    const int64_t before = lib().GetTimelinePositionSamples();
    return waitFor([&] { return lib().GetTimelinePositionSamples() > before; }, 30.0);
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

// A plug-in loaded during a render at another rate than the device's is
// prepared at the render's rate, and the render's own plug-ins stay at it:
// the instrument plug-in goes on sounding and the delay on the sampled track
// keeps its time in the render's samples.
TEST_F(OfflineRenderOnVirtual, APluginLoadedDuringARenderAtAnotherRateLeavesTheRenderAtItsRate)
{
    const char* const zamDelay = "urn:zamaudio:ZamDelay";
    if (!fileExists("/usr/lib/lv2/ZamDelay.lv2/manifest.ttl"))
        GTEST_SKIP() << "zam-plugins' ZamDelay LV2 is not installed";
    const std::string synth = std::string(ORVANEL_BINARY_DIR) + "/test-plugins/VST3/OrvanelTestSynth.vst3";
    const std::string gain = std::string(ORVANEL_BINARY_DIR) + "/test-plugins/VST3/OrvanelTestGain.vst3";
    lib().StopTestTone();
    lib().StopTransport();
    constexpr double renderRate = 96000.0;
    constexpr int64_t length = 96000LL * 240;
    constexpr int64_t synthEnd = 96000LL * 200; // the synth holds its note until here
    constexpr int64_t burstAt = 96000LL * 220;  // a burst on the delayed track
    constexpr int64_t echoAfter = 160 * 96;     // ZamDelay's default time, 160 ms, at the render's rate
    // The timeline counts at the device's 48 kHz: half the render's samples.
    constexpr int64_t renderPerTimeline = 2;

    // Track 1: a 10 ms burst at 0.5 through ZamDelay (dry and echo at half).
    const std::string burst = folder.file("burst.wav");
    fixtures::writeFileBytes(burst, makeConstantWav(16384, 960, 96000));
    ASSERT_EQ(lib().LoadSampleToInstrument(1, burst.c_str(), 60), 1) << lib().lastError();
    ASSERT_EQ(lib().LoadLV2Effect(10, zamDelay, 1, 0), 1) << lib().lastError();
    // Track 3: the test synth holding a note.
    ASSERT_EQ(lib().LoadVST3(11, synth.c_str(), 3), 1) << lib().lastError();

    const struct
    {
        const char* name;
        int slot;
        std::function<OrvanelBool()> load;
    } loads[] = {
        {"LoadVST3Effect", 20, [&] { return lib().LoadVST3Effect(20, gain.c_str(), 5, 0); }},
        {"LoadMasterVST3Effect", 21, [&] { return lib().LoadMasterVST3Effect(21, gain.c_str(), 0); }},
        {"LoadLV2Effect", 22, [&] { return lib().LoadLV2Effect(22, zamDelay, 6, 0); }},
        {"LoadVST3", 23, [&] { return lib().LoadVST3(23, synth.c_str(), 7); }},
    };
    for (const auto& c : loads)
    {
        SCOPED_TRACE(c.name);
        lib().ScheduleMidiNoteSamples(3, 14, 69, 1.0f, 0, synthEnd / renderPerTimeline);
        lib().ScheduleMidiNoteSamples(1, 0, 60, 1.0f, burstAt / renderPerTimeline, 960 / renderPerTimeline);
        const std::string path = folder.file(std::string(c.name) + ".wav");
        ASSERT_EQ(lib().StartOfflineRender(path.c_str(), 0, length / renderPerTimeline, renderRate, 32), 1)
            << lib().lastError();
        ASSERT_EQ(c.load(), 1) << lib().lastError();
        const int64_t loadedAt = std::stoll(jsonField(status(), "renderedSamples"));
        ASSERT_LT(loadedAt, synthEnd / 2) << "the render ran past its checks before the load";
        ASSERT_TRUE(renderEnds(120.0));
        ASSERT_EQ(jsonField(status(), "state"), "\"done\"") << status();
        const WavContents wav = readWavFile(path);
        ASSERT_EQ(wav.frames(), static_cast<size_t>(length));
        EXPECT_EQ(wav.sampleRate, 96000);

        // The synth sounds at the same level before and long after the load.
        const float level = wav.samples[0][static_cast<size_t>(loadedAt) / 2];
        EXPECT_GT(level, 0.01f);
        size_t silent = 0;
        for (int64_t i = loadedAt + 96000; i < synthEnd - 96000; i += 997)
            silent += std::fabs(wav.samples[0][static_cast<size_t>(i)] - level) > 1e-4f ? 1 : 0;
        EXPECT_EQ(silent, 0u) << "samples away from the synth's level after the load";

        // The echo follows the burst by 160 ms of the render's samples.
        auto firstAbove = [&](int64_t from)
        {
            int64_t i = from;
            while (i < length && std::fabs(wav.samples[0][static_cast<size_t>(i)]) < 0.05f)
                ++i;
            return i;
        };
        const int64_t dry = firstAbove(synthEnd + 96000);
        EXPECT_NEAR(static_cast<double>(dry), static_cast<double>(burstAt), 256.0);
        const int64_t echo = firstAbove(dry + 960 + 4800);
        EXPECT_NEAR(static_cast<double>(echo - dry), static_cast<double>(echoAfter), 64.0);

        ASSERT_EQ(lib().UnloadVST3Slot(c.slot), 1) << lib().lastError();
    }
}
