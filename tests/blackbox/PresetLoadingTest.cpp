// SoundFont presets built when a program change first chooses them: played
// through a program change they sound as the same preset loaded on its own,
// sample for sample (streamed or decoded whole), offline renders wait for
// the presets their program changes ask for, and a live program change to a
// preset not built yet leaves the channel silent until it is.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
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

const char* const bank = "/usr/share/sounds/sf3/MuseScore_General_Lite.sf3";
constexpr double rate = 48000.0;

bool installed()
{
    struct stat info;
    return stat(bank, &info) == 0;
}

class PresetLoading : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!installed())
            GTEST_SKIP() << bank << " is not installed";
        closeWithInitialRequests(lib());
        ASSERT_EQ(lib().ResetAudioEngine(), 1) << lib().lastError();
    }
    void TearDown() override
    {
        lib().SetSamplePreloadFrames(65536);
        closeWithInitialRequests(lib());
    }

    // The track loaded with bank:program, the steps scheduled, rendered
    // offline for a second.
    std::vector<float> renderOffline(int program, bool programChange, const char* name)
    {
        lib().ShutdownAudioEngine();
        EXPECT_EQ(lib().ResetAudioEngine(), 1);
        EXPECT_EQ(lib().LoadInstrumentPresetToTrack(1, bank, 0, programChange ? 0 : program), 1)
            << lib().lastError();
        if (programChange)
        {
            EXPECT_EQ(lib().ScheduleMidiMessageSamples(1, 0xC0, program, 0, 0), 1) << lib().lastError();
        }
        lib().ScheduleMidiNoteSamples(1, 0, 60, 0.8f, 1000, 24000);
        lib().ScheduleMidiNoteSamples(1, 9, 38, 0.8f, 2000, 4000); // the kit on the drum channel
        const std::string path = folder.file(std::string(name) + ".wav");
        EXPECT_EQ(lib().StartOfflineRender(path.c_str(), 0, 48000, rate, 32), 1) << lib().lastError();
        EXPECT_TRUE(waitFor(
            [] { return jsonField(lib().GetOfflineRenderStatusJson(), "state") != "\"rendering\""; }, 60.0));
        const WavContents wav = readWavFile(path);
        EXPECT_TRUE(wav.valid) << name;
        return wav.valid ? wav.samples[0] : std::vector<float>();
    }

    fixtures::TempDir folder;
};

double peak(const std::vector<float>& samples, size_t from, size_t to)
{
    double most = 0.0;
    for (size_t i = from; i < to && i < samples.size(); ++i)
        most = std::max(most, static_cast<double>(std::fabs(samples[i])));
    return most;
}
} // namespace

// A MIDI file loaded after its track's instrument: its program changes are
// built before the render reaches them, so the note right after one sounds.
TEST_F(PresetLoading, AMidiFileClipsFirstNoteAfterItsProgramChangeSounds)
{
    lib().ShutdownAudioEngine();
    ASSERT_EQ(lib().ResetAudioEngine(), 1);
    ASSERT_EQ(lib().LoadInstrumentPresetToTrack(1, bank, 0, 0), 1) << lib().lastError();
    // 96 ticks a quarter at 120 bpm: program 35 at tick 0, the note at tick 1.
    const std::vector<uint8_t> song = {'M',  'T', 'h', 'd',  0,    0,  0, 6,    0,    0,    0,    1,  0,
                                       96,   'M', 'T', 'r',  'k',  0,  0, 0,    15,   0x00, 0xC0, 35, 0x01,
                                       0x90, 48,  100, 0x60, 0x80, 48, 0, 0x00, 0xFF, 0x2F, 0x00};
    const std::string path = folder.file("program.mid");
    fixtures::writeFileBytes(path, song);
    ASSERT_EQ(lib().LoadMidiFileClip(1, 1, path.c_str(), 0), 1) << lib().lastErrorDetail();
    const std::string wavPath = folder.file("program.wav");
    ASSERT_EQ(lib().StartOfflineRender(wavPath.c_str(), 0, 24000, rate, 32), 1) << lib().lastError();
    ASSERT_TRUE(waitFor(
        [] { return jsonField(lib().GetOfflineRenderStatusJson(), "state") != "\"rendering\""; }, 60.0));
    const WavContents wav = readWavFile(wavPath);
    ASSERT_TRUE(wav.valid);
    EXPECT_GT(peak(wav.samples[0], 0, 2400), 0.001) << "the first 50 ms are silent";
}

TEST_F(PresetLoading, AProgramChangePlaysThePresetAsItsOwnLoadDoes)
{
    const std::vector<float> direct = renderOffline(48, false, "direct");
    ASSERT_GT(peak(direct, 1000, 48000), 0.01);
    EXPECT_EQ(direct[999], 0.0f);
    const std::vector<float> changed = renderOffline(48, true, "changed");
    EXPECT_EQ(changed, direct);
    // Every sample decoded whole: the same frames.
    lib().SetSamplePreloadFrames(0);
    const std::vector<float> whole = renderOffline(48, true, "whole");
    EXPECT_EQ(whole, direct);
}

TEST_F(PresetLoading, ALiveProgramChangeToAPresetNotBuiltYetIsSilentUntilItIs)
{
    ASSERT_EQ(lib().SetDriverType("Host"), 1);
    ASSERT_EQ(lib().SetSampleRate(rate), 1);
    ASSERT_EQ(lib().SetBufferSize(256), 1);
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    ASSERT_EQ(lib().LoadInstrumentPresetToTrack(1, bank, 0, 0), 1) << lib().lastError();
    std::vector<float> left(256), right(256);
    float* channels[2] = {left.data(), right.data()};
    auto loudest = [&](int blocks)
    {
        double most = 0.0;
        for (int b = 0; b < blocks; ++b)
        {
            EXPECT_EQ(lib().RenderAudioBlock(channels, 2, 256), 1) << lib().lastError();
            most = std::max(most, peak(left, 0, left.size()));
        }
        return most;
    };
    loudest(1);
    // The church organ: a preset of its own, decoded only now.
    ASSERT_EQ(lib().SendMidiMessage(1, 0xC0, 19, 0), 1);
    ASSERT_EQ(lib().SendMidiNoteOn(1, 0, 60, 1.0f), 1);
    EXPECT_EQ(loudest(4), 0.0) << "the note waits for its preset";
    ASSERT_EQ(lib().SendMidiNoteOff(1, 0, 60), 1);
    loudest(200); // its release, if any
    // Built by the loader meanwhile: the next note sounds.
    bool sounded = false;
    for (int tries = 0; tries < 100 && !sounded; ++tries)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(lib().SendMidiNoteOn(1, 0, 60, 1.0f), 1);
        sounded = loudest(8) > 0.01;
        ASSERT_EQ(lib().SendMidiNoteOff(1, 0, 60), 1);
        loudest(1);
    }
    EXPECT_TRUE(sounded);
}
