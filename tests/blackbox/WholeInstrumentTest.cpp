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

namespace
{
// A whole instrument's channels start at General MIDI's volume of 100.
constexpr double gmVolume = (100.0 / 127.0) * (100.0 / 127.0);
} // namespace

// SFZ, GF1 patch and WAV files: one preset named after the file, and the
// whole instrument heard through the track's fader at the channel's volume.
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
    EXPECT_TRUE(waitFor([] { return std::fabs(currentPeaks(lib()).left - 0.25 * gmVolume) < 0.01; }))
        << lib().GetMixerMetersJson();
    lib().SendMidiNoteOff(4, 0, 72);
    EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left == 0.0; })) << lib().GetMixerMetersJson();
    // The lower zone 6 dB down.
    ASSERT_EQ(lib().SendMidiNoteOn(4, 0, 40, 1.0f), 1);
    EXPECT_TRUE(waitFor([] { return std::fabs(currentPeaks(lib()).left - 0.25 * 0.5012 * gmVolume) < 0.01; }))
        << lib().GetMixerMetersJson();
    lib().SendMidiNoteOff(4, 0, 40);

    ASSERT_EQ(lib().LoadInstrumentPresetToTrack(4, wav.c_str(), 0, 0), 1) << lib().lastError();
    ASSERT_EQ(lib().SendMidiNoteOn(4, 0, 60, 1.0f), 1);
    EXPECT_TRUE(waitFor([] { return std::fabs(currentPeaks(lib()).left - 0.25 * gmVolume) < 0.01; }))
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

namespace
{
void writeText(const std::string& path, const std::string& text)
{
    fixtures::writeFileBytes(path, fixtures::Bytes(text.begin(), text.end()));
}
} // namespace

// One sample missing among several: the instrument loads without its
// regions, the preset list names it; with none left the load is refused
// with the paths in the detail.
TEST(WholeInstruments, AMissingSampleCostsOnlyItsRegions)
{
    fixtures::TempDir folder;
    folder.makeDir("Samples");
    fixtures::writeFileBytes(folder.file("Samples/a.wav"), makeConstantWav(16384, 4800, 48000));
    const std::string sfz = folder.file("kit.sfz");
    writeText(sfz, "<control> default_path=Samples\\\n"
                   "<region> sample=a.wav key=60\n"
                   "<region> sample=gone.wav key=61\n"
                   "<region> sample=a.wav key=62\n");
    const std::string gone = folder.file("Samples/gone.wav");
    EXPECT_EQ(lib().LoadInstrumentPresetToTrack(6, sfz.c_str(), 0, 0), 1) << lib().lastError();
    EXPECT_EQ(lib().lastError(), "");
    EXPECT_EQ(lib().lastErrorDetail(), "");
    EXPECT_EQ(std::string(lib().GetInstrumentPresetsJson(sfz.c_str())),
              "{\"presets\":[{\"bank\":0,\"program\":0,\"name\":\"kit\",\"missingSamples\":[\"" + gone +
                  "\"]}]}");
    EXPECT_EQ(lib().lastError(), "");
    lib().ClearTrackInstrument(6);

    const std::string none = folder.file("none.sfz");
    writeText(none, "<region> sample=Samples/gone.wav\n");
    for (int call = 0; call < 2; ++call)
    {
        if (call == 0)
            EXPECT_EQ(lib().LoadInstrumentPresetToTrack(6, none.c_str(), 0, 0), 0);
        else
            EXPECT_STREQ(lib().GetInstrumentPresetsJson(none.c_str()), "{\"presets\":[]}");
        EXPECT_EQ(lib().lastError(), "none.sfz: sample 'Samples/gone.wav': Sample file could not be opened.");
        EXPECT_EQ(lib().lastErrorDetail(), none + ": sample not found: " + gone);
    }
}

// Failures of the preset calls carry the path and the system's reason.
TEST(WholeInstruments, PresetFailuresGiveThePathAndReasonAsDetail)
{
    fixtures::TempDir folder;
    const std::string missing = folder.file("absent.sf2");
    const std::string sfz = folder.file("inc.sfz");
    writeText(sfz, "<group> #include \"parts/none.txt\"\n");
    struct Case
    {
        std::string path;
        std::string error, detail;
    };
    const Case cases[] = {
        {missing, "Instrument file could not be opened.", missing + ": No such file or directory"},
        {folder.path(), "Instrument file could not be opened.",
         folder.path() + ": is a folder, not a regular file"},
        {sfz, "inc.sfz: #include 'parts/none.txt' could not be opened.",
         folder.file("parts/none.txt") + ": No such file or directory"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(lib().LoadInstrumentPresetToTrack(6, c.path.c_str(), 0, 0), 0) << c.path;
        EXPECT_EQ(lib().lastError(), c.error) << c.path;
        EXPECT_EQ(lib().lastErrorDetail(), c.detail) << c.path;
        lib().ClearTrackInstrument(6);
        EXPECT_STREQ(lib().GetInstrumentPresetsJson(c.path.c_str()), "{\"presets\":[]}") << c.path;
        EXPECT_EQ(lib().lastError(), c.error) << c.path;
        EXPECT_EQ(lib().lastErrorDetail(), c.detail) << c.path;
    }
}

// LoadInstrumentToTrack reads an SFZ for its first sample: one named in an
// included file is found, and a file whose include is missing says so.
TEST(WholeInstruments, TheSingleSampleLoadOfAnSfzFindsSamplesInIncludes)
{
    fixtures::TempDir folder;
    folder.makeDir("Data");
    fixtures::writeFileBytes(folder.file("s21.wav"), makeConstantWav(16384, 4800, 48000));
    writeText(folder.file("Data/sample.txt"), "sample=s$KEY.wav pitch_keycenter=$KEY\n");
    const std::string sfz = folder.file("piano.sfz");
    writeText(sfz, "<region> #define $KEY 21 lokey=21 #include \"Data/sample.txt\"\n");
    EXPECT_EQ(lib().LoadInstrumentToTrack(6, sfz.c_str(), 60), 1) << lib().lastError();
    EXPECT_EQ(lib().lastError(), "");
    const std::string broken = folder.file("broken.sfz");
    writeText(broken, "#include \"Data/none.txt\"\n");
    EXPECT_EQ(lib().LoadInstrumentToTrack(6, broken.c_str(), 60), 0);
    EXPECT_EQ(lib().lastError(), "broken.sfz: #include 'Data/none.txt' could not be opened.");
    EXPECT_EQ(lib().lastErrorDetail(), folder.file("Data/none.txt") + ": No such file or directory");
    lib().ClearTrackInstrument(6);
}

// Sostenuto on a whole-instrument track, in a bounce: the note whose key is
// down when the pedal goes down sounds until the pedal goes up; notes struck
// after it, and notes let go before it, end with their keys.
TEST(WholeInstruments, SostenutoHoldsTheNotesDownWhenItWentDown)
{
    fixtures::TempDir folder;
    const double rate = lib().GetCurrentSampleRate(); // the timeline's: a timeline sample is a file sample
    // A level per key, so the sum tells which notes sound: 60 0.1, 62 0.2, 64 0.4.
    fixtures::writeFileBytes(folder.file("k60.wav"), makeConstantWav(3277, 96000, 48000));
    fixtures::writeFileBytes(folder.file("k62.wav"), makeConstantWav(6554, 96000, 48000));
    fixtures::writeFileBytes(folder.file("k64.wav"), makeConstantWav(13107, 96000, 48000));
    const std::string sfz = folder.file("keys.sfz");
    writeText(sfz, "<region> sample=k60.wav key=60\n<region> sample=k62.wav key=62\n"
                   "<region> sample=k64.wav key=64\n");
    lib().StopTransport();
    lib().SetTimelinePositionSamples(0);
    lib().SetMasterGain(1.0f);
    ASSERT_EQ(lib().LoadInstrumentPresetToTrack(9, sfz.c_str(), 0, 0), 1) << lib().lastError();
    lib().ScheduleMidiNoteSamples(9, 0, 64, 1.0f, 0, 2400);    // let go before the pedal
    lib().ScheduleMidiNoteSamples(9, 0, 60, 1.0f, 0, 9600);    // down when the pedal goes down
    lib().ScheduleMidiNoteSamples(9, 0, 62, 1.0f, 7200, 4800); // struck after
    ASSERT_EQ(lib().ScheduleMidiMessageSamples(9, 0xB0, 66, 127, 4800), 1);
    ASSERT_EQ(lib().ScheduleMidiMessageSamples(9, 0xB0, 66, 0, 19200), 1);
    const std::string path = folder.file("bounce.wav");
    ASSERT_EQ(lib().StartOfflineRender(path.c_str(), 0, 24000, rate, 32), 1) << lib().lastError();
    EXPECT_TRUE(
        waitFor([] { return jsonField(lib().GetOfflineRenderStatusJson(), "state") == "\"done\""; }, 30.0))
        << lib().GetOfflineRenderStatusJson();
    const WavContents wav = readWavFile(path);
    ASSERT_TRUE(wav.valid);
    ASSERT_EQ(wav.frames(), 24000u);
    const struct
    {
        size_t frame;
        float level;
    } expected[] = {
        {1200, 0.5f},  // 60 and 64
        {6000, 0.1f},  // 60, the pedal down
        {9000, 0.3f},  // 60 and 62
        {11000, 0.3f}, // 60 held by the pedal after its key went up
        {15000, 0.1f}, // 62 ended with its key
        {21000, 0.0f}, // the pedal up
    };
    for (const auto& e : expected)
        for (size_t channel = 0; channel < 2; ++channel)
            EXPECT_NEAR(wav.samples[channel][e.frame], e.level * gmVolume, 2e-3) << "frame " << e.frame;
    lib().ClearTrackInstrument(9);
}
