// The timeline as a host edits it: clips through their tracks, bounces at
// other rates, MIDI clips that replay, loops. The virtual device is open at
// 44.1 kHz (the timeline's rate) but not attached; everything is rendered
// offline and checked sample by sample.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}

constexpr double timelineRate = 44100.0;
const std::string gainPlugin = std::string(ORVANEL_BINARY_DIR) + "/test-plugins/VST3/OrvanelTestGain.vst3";

std::string renderState()
{
    return jsonField(lib().GetOfflineRenderStatusJson(), "state");
}

bool renderEnds()
{
    return waitFor([] { return renderState() != "\"rendering\""; }, 60.0);
}

class Timeline : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(renderEnds());
        lib().ShutdownAudioEngine(); // no notes, clips or plug-ins left
        ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
        ASSERT_EQ(lib().SetSampleRate(44100.0), 1) << lib().lastError();
        ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        ASSERT_EQ(lib().GetCurrentSampleRate(), timelineRate);
        lib().SetMasterGain(1.0f);
        lib().StopTransport();
        lib().SetTimelinePositionSamples(0);
        for (int track = 1; track <= 4; ++track)
        {
            lib().SetTrackVolume(track, 1.0f);
            lib().SetTrackPan(track, 0.0f);
            lib().SetTrackMute(track, 0);
            lib().SetTrackSolo(track, 0);
        }
    }

    void TearDown() override
    {
        lib().CancelOfflineRender();
        lib().ShutdownAudioEngine();
    }

    WavContents render(int64_t start, int64_t length, double rate = timelineRate,
                       const std::string& name = "out")
    {
        const std::string path = folder.file(name + ".wav");
        EXPECT_EQ(lib().StartOfflineRender(path.c_str(), start, length, rate, 32), 1) << lib().lastError();
        EXPECT_TRUE(renderEnds());
        EXPECT_EQ(renderState(), "\"done\"") << lib().GetOfflineRenderStatusJson();
        return readWavFile(path);
    }

    std::string constantClip(int16_t level, int frames, const std::string& name = "clip")
    {
        const std::string path = folder.file(name + ".wav");
        fixtures::writeFileBytes(path, makeConstantWav(level, frames, 44100));
        return path;
    }

    fixtures::TempDir folder;
};
} // namespace

// An audio clip sounds through its track's strip; on a track with nothing
// else, at the default strip, exactly as the file holds it.
TEST_F(Timeline, AudioClipsSoundThroughTheirTracksStrip)
{
    const std::string clip = constantClip(8192, 8192); // 0.25
    struct Case
    {
        const char* name;
        float volume;
        float pan;
        bool mute;
        int solo; // 0: none, else the track soloed
        float left;
        float right;
    };
    const Case cases[] = {
        {"default strip", 1.0f, 0.0f, false, 0, 0.25f, 0.25f},
        {"volume", 0.5f, 0.0f, false, 0, 0.125f, 0.125f},
        {"pan right", 1.0f, 1.0f, false, 0, 0.0f, 0.25f},
        {"pan half left", 1.0f, -0.5f, false, 0, 0.25f, 0.125f},
        {"mute", 1.0f, 0.0f, true, 0, 0.0f, 0.0f},
        {"another track soloed", 1.0f, 0.0f, false, 1, 0.0f, 0.0f},
        {"this track soloed", 1.0f, 0.0f, false, 2, 0.25f, 0.25f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        lib().RemoveAudioClip(1);
        ASSERT_EQ(lib().AddAudioClip(1, 2, clip.c_str(), 100, 0, 0), 1) << lib().lastError();
        if (c.volume != 1.0f)
            lib().SetTrackVolume(2, c.volume);
        if (c.pan != 0.0f)
            lib().SetTrackPan(2, c.pan);
        if (c.mute)
            lib().SetTrackMute(2, 1);
        if (c.solo != 0)
            lib().SetTrackSolo(c.solo, 1);
        const WavContents wav = render(0, 4096);
        ASSERT_EQ(wav.frames(), 4096u);
        EXPECT_EQ(wav.samples[0][99], 0.0f);
        EXPECT_EQ(wav.samples[1][99], 0.0f);
        for (size_t i = 100; i < 4096; ++i)
        {
            ASSERT_EQ(wav.samples[0][i], c.left) << i;
            ASSERT_EQ(wav.samples[1][i], c.right) << i;
        }
        lib().SetTrackVolume(2, 1.0f);
        lib().SetTrackPan(2, 0.0f);
        lib().SetTrackMute(2, 0);
        lib().SetTrackSolo(c.solo, 0);
    }
}

// A clip-only track has a meter, and a clip runs through its track's insert.
TEST_F(Timeline, AClipOnlyTrackIsMeteredAndRunsThroughItsInsert)
{
    const std::string clip = constantClip(8192, 44100);
    ASSERT_EQ(lib().AddAudioClip(1, 3, clip.c_str(), 0, 0, 0), 1) << lib().lastError();
    WavContents wav = render(0, 4096);
    ASSERT_EQ(wav.frames(), 4096u);
    const std::string meters = lib().GetMixerMetersJson();
    EXPECT_NE(meters.find("\"tracks\":[{\"id\":3,\"left\":0.25,\"right\":0.25}]"), std::string::npos)
        << meters;

    // The test gain plug-in at +6 dB on the track (its parameter is -24..+24 dB).
    const OrvanelBool loaded = lib().LoadVST3Effect(7, gainPlugin.c_str(), 3, 0);
    ASSERT_EQ(loaded, 1) << lib().lastError() << " / " << lib().lastErrorDetail();
    ASSERT_EQ(lib().SetVST3Parameter(7, 0, static_cast<float>((6.0 + 24.0) / 48.0)), 1) << lib().lastError();
    wav = render(0, 4096);
    ASSERT_EQ(wav.frames(), 4096u);
    const double expected = 0.25 * std::pow(10.0, 6.0 / 20.0);
    EXPECT_NEAR(wav.samples[0][4000], expected, 1e-4);
    EXPECT_NEAR(wav.samples[1][4000], expected, 1e-4);
    lib().SetTrackMute(3, 1);
    wav = render(0, 4096);
    EXPECT_EQ(wav.samples[0][4000], 0.0f);
}

// Timeline positions are samples at the device's 44.1 kHz: a bounce at 48 or
// 96 kHz places a note, a clip and an automation point at the same seconds,
// and lasts as long in seconds.
TEST_F(Timeline, BouncesAtOtherRatesKeepEveryPositionInTime)
{
    const std::string level = folder.file("level.wav");
    fixtures::writeFileBytes(level, makeConstantWav(16384, 44100 * 3, 44100)); // 0.5
    ASSERT_EQ(lib().LoadSampleToInstrument(1, level.c_str(), 60), 1) << lib().lastError();
    lib().SetTrackPan(1, -1.0f);
    const std::string clip = constantClip(8192, 44100 * 3); // 0.25
    ASSERT_EQ(lib().AddAudioClip(1, 2, clip.c_str(), 22050, 0, 0), 1) << lib().lastError();
    lib().SetTrackPan(2, 1.0f);
    ASSERT_EQ(lib().LoadVST3Effect(7, gainPlugin.c_str(), 2, 0), 1) << lib().lastError();
    const double quiet = 0.25 * std::pow(10.0, -24.0 / 20.0);

    lib().ScheduleMidiNoteSamples(1, 0, 60, 1.0f, 44100, 44100 * 2); // renders keep their notes
    for (const double rate : {48000.0, 96000.0})
    {
        SCOPED_TRACE(rate);
        ASSERT_EQ(lib().SetVST3Parameter(7, 0, 0.5f), 1) << lib().lastError();                    // 0 dB
        ASSERT_EQ(lib().ScheduleVST3ParameterSamples(7, 0, 0.0f, 66150), 1) << lib().lastError(); // -24 dB
        const WavContents wav = render(0, 88200, rate, "bounce");
        const size_t second = static_cast<size_t>(rate);
        ASSERT_EQ(wav.sampleRate, static_cast<int>(rate));
        ASSERT_EQ(wav.frames(), 2 * second);
        // The note on the left at 1 s.
        EXPECT_EQ(wav.samples[0][second - 1], 0.0f);
        EXPECT_EQ(wav.samples[0][second], 0.5f);
        // The clip on the right at 0.5 s, turned down at 1.5 s.
        EXPECT_EQ(wav.samples[1][second / 2 - 1], 0.0f);
        EXPECT_NEAR(wav.samples[1][second / 2], 0.25, 1e-5);
        EXPECT_NEAR(wav.samples[1][second * 3 / 2 - 1], 0.25, 1e-5);
        EXPECT_NEAR(wav.samples[1][second * 3 / 2], quiet, 1e-5);
    }
}
