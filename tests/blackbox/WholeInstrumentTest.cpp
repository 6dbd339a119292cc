// Whole instruments through the C interface: preset lists of real SoundFonts,
// the failures the header names, and a preset heard on a running device.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "TempDir.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <unistd.h>

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}

const char* const timgm = "/usr/share/sounds/sf2/TimGM6mb.sf2";
const char* const fluidR3 = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
const char* const freepatsPiano = "/usr/share/midi/freepats/Tone_000/000_Acoustic_Grand_Piano.pat";

size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}
} // namespace

TEST(WholeInstruments, PresetListsOfRealSoundFontsComeOrderedByBankThenProgram)
{
    for (const char* path : {timgm, fluidR3})
    {
        if (access(path, R_OK) != 0)
            continue;
        const std::string json = lib().GetInstrumentPresetsJson(path);
        EXPECT_EQ(lib().lastError(), "");
        EXPECT_EQ(json.rfind("{\"presets\":[{\"bank\":0,\"program\":0,\"name\":\"", 0), 0u)
            << json.substr(0, 80);
        EXPECT_EQ(countOf(json, "\"bank\":"), path == timgm ? 136u : 189u);
        EXPECT_NE(json.find("{\"bank\":128,\"program\":0,"), std::string::npos);
        EXPECT_EQ(json.substr(json.size() - 3), "}]}");
    }
    if (access(fluidR3, R_OK) == 0)
    {
        const std::string json = lib().GetInstrumentPresetsJson(fluidR3);
        EXPECT_EQ(json.rfind("{\"presets\":[{\"bank\":0,\"program\":0,\"name\":\"Yamaha Grand Piano\"", 0),
                  0u);
    }
}

TEST(WholeInstruments, FailuresGiveAnEmptyListOrFalseWithTheReason)
{
    EXPECT_STREQ(lib().GetInstrumentPresetsJson("/nonexistent/bank.sf2"), "{\"presets\":[]}");
    EXPECT_EQ(lib().lastError(), "Instrument file could not be opened.");
    EXPECT_STREQ(lib().GetInstrumentPresetsJson(nullptr), "{\"presets\":[]}");
    EXPECT_EQ(lib().lastError(), "Instrument path is empty.");
    if (access(timgm, R_OK) != 0)
        GTEST_SKIP() << timgm << " is not installed";
    EXPECT_EQ(lib().LoadInstrumentPresetToTrack(5, timgm, 3, 7), 0);
    EXPECT_EQ(lib().lastError(), "No preset 3:7 in the SoundFont.");
    EXPECT_EQ(lib().LoadInstrumentPresetToTrack(5, timgm, 0, 0), 1);
    EXPECT_EQ(lib().lastError(), "");
    EXPECT_EQ(lib().LoadInstrumentPresetToTrack(5, "/nonexistent/bank.sf2", 0, 0), 0);
    EXPECT_EQ(lib().lastError(), "Instrument file could not be opened.");
}

TEST(WholeInstruments, ALoadedPresetSoundsOnARunningDeviceAndStopsWhenCleared)
{
    if (access(timgm, R_OK) != 0)
        GTEST_SKIP() << timgm << " is not installed";
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    ASSERT_EQ(lib().LoadInstrumentPresetToTrack(2, timgm, 0, 0), 1) << lib().lastError();
    ASSERT_EQ(lib().SendMidiNoteOn(2, 0, 60, 1.0f), 1);
    EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left > 0.05; })) << lib().GetMixerMetersJson();
    // A second track on the same bank: drums on program 0 of bank 128.
    ASSERT_EQ(lib().LoadInstrumentPresetToTrack(3, timgm, 128, 0), 1) << lib().lastError();
    lib().SetTrackMute(2, 1);
    ASSERT_EQ(lib().SendMidiNoteOn(3, 9, 38, 1.0f), 1);
    EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left > 0.05; })) << lib().GetMixerMetersJson();
    lib().SendMidiNoteOff(3, 9, 38);
    lib().ClearTrackInstrument(3);
    lib().SetTrackMute(2, 0);
    lib().ClearTrackInstrument(2);
    EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left == 0.0; })) << lib().GetMixerMetersJson();
    lib().ShutdownAudioEngine();
}

// SFZ, GF1 patch and WAV files: one preset named after the file, and the
// whole instrument heard through the track's fader.
TEST(WholeInstruments, SfzPatchAndWavFilesPlayAsWholeInstruments)
{
    fixtures::TempDir folder;
    const std::string wav = folder.file("level.wav");
    fixtures::writeFileBytes(wav, makeConstantWav(16384, 96000, 48000)); // 0.5 for two seconds
    const std::string sfz = folder.file("two zones.sfz");
    const std::string text = "<group> ampeg_release=0.01\n"
                             "<region> sample=level.wav lokey=0 hikey=59 volume=-6\n"
                             "<region> sample=level.wav lokey=60 hikey=127\n";
    fixtures::writeFileBytes(sfz, fixtures::Bytes(text.begin(), text.end()));
    EXPECT_STREQ(lib().GetInstrumentPresetsJson(sfz.c_str()),
                 "{\"presets\":[{\"bank\":0,\"program\":0,\"name\":\"two zones\"}]}");

    ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    ASSERT_EQ(lib().LoadInstrumentPresetToTrack(4, sfz.c_str(), 7, 7), 1) << lib().lastError();
    lib().SetTrackVolume(4, 0.5f);
    // The upper zone at full level, through the fader: 0.25.
    ASSERT_EQ(lib().SendMidiNoteOn(4, 0, 72, 1.0f), 1);
    EXPECT_TRUE(waitFor([] { return std::fabs(currentPeaks(lib()).left - 0.25) < 0.01; }))
        << lib().GetMixerMetersJson();
    lib().SendMidiNoteOff(4, 0, 72);
    EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left == 0.0; })) << lib().GetMixerMetersJson();
    // The lower zone 6 dB down.
    ASSERT_EQ(lib().SendMidiNoteOn(4, 0, 40, 1.0f), 1);
    EXPECT_TRUE(waitFor([] { return std::fabs(currentPeaks(lib()).left - 0.25 * 0.5012) < 0.01; }))
        << lib().GetMixerMetersJson();
    lib().SendMidiNoteOff(4, 0, 40);

    ASSERT_EQ(lib().LoadInstrumentPresetToTrack(4, wav.c_str(), 0, 0), 1) << lib().lastError();
    ASSERT_EQ(lib().SendMidiNoteOn(4, 0, 60, 1.0f), 1);
    EXPECT_TRUE(waitFor([] { return std::fabs(currentPeaks(lib()).left - 0.25) < 0.01; }))
        << lib().GetMixerMetersJson();
    lib().SendMidiNoteOff(4, 0, 60);

    if (access(freepatsPiano, R_OK) == 0)
    {
        ASSERT_EQ(lib().LoadInstrumentPresetToTrack(4, freepatsPiano, 0, 0), 1) << lib().lastError();
        ASSERT_EQ(lib().SendMidiNoteOn(4, 0, 60, 1.0f), 1);
        EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left > 0.01; })) << lib().GetMixerMetersJson();
    }
    lib().ShutdownAudioEngine();
}
