// Whole instruments through the C interface: preset lists of real SoundFonts,
// the failures the header names, and a preset heard on a running device.

#include "EngineLibrary.h"
#include "EngineProbe.h"

#include <gtest/gtest.h>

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
