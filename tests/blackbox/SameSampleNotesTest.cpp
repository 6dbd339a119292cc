// Scheduled notes through the C interface, rendered offline: a key re-struck
// on the sample where its previous note ends sounds, a note of no length
// starts and ends, on sampler tracks and whole instruments; and the timeline
// takes any number of notes without waiting for the device, all of which play.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}

constexpr double rate = 48000.0;
const char* const fluidR3 = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

// At the timeline's rate, so that a timeline sample is a sample of the file.
WavContents renderOffline(const std::string& path, int64_t length, int bits = 32)
{
    EXPECT_EQ(lib().StartOfflineRender(path.c_str(), 0, length, lib().GetCurrentSampleRate(), bits), 1)
        << lib().lastError();
    EXPECT_TRUE(waitFor(
        [] { return jsonField(lib().GetOfflineRenderStatusJson(), "state") != "\"rendering\""; }, 110.0));
    EXPECT_EQ(jsonField(lib().GetOfflineRenderStatusJson(), "state"), "\"done\"");
    return readWavFile(path);
}

float peakOf(const std::vector<float>& samples, size_t from, size_t to)
{
    float peak = 0.0f;
    for (size_t i = from; i < to && i < samples.size(); ++i)
        peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

// How the four notes of one key reach the timeline.
enum class Way
{
    notes,            // ScheduleMidiNoteSamples
    messagesInOrder,  // note-on, note-off, note-on, ...: each note-off stored before the next note-on
    messagesOnsFirst, // every note-on, then every note-off
};

void scheduleFour(Way way, int track, int64_t quarter)
{
    for (int i = 0; i < 4; ++i)
    {
        const int64_t start = quarter * i;
        if (way == Way::notes)
            lib().ScheduleMidiNoteSamples(track, 0, 60, 0.8f, start, quarter);
        if (way == Way::messagesInOrder)
        {
            ASSERT_EQ(lib().ScheduleMidiMessageSamples(track, 0x90, 60, 100, start), 1);
            ASSERT_EQ(lib().ScheduleMidiMessageSamples(track, 0x80, 60, 0, start + quarter), 1);
        }
        if (way == Way::messagesOnsFirst)
        {
            ASSERT_EQ(lib().ScheduleMidiMessageSamples(track, 0x90, 60, 100, start), 1);
        }
    }
    if (way == Way::messagesOnsFirst)
    {
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(lib().ScheduleMidiMessageSamples(track, 0x80, 60, 0, quarter * (i + 1)), 1);
    }
}

class SameSampleNotes : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A constant 0.5 for twenty seconds: a note sounds at one level from
        // its start to its end.
        fixtures::writeFileBytes(level, makeConstantWav(16384, 48000 * 20, 48000));
        const std::string text = "<region> sample=level.wav ampeg_release=0.001\n";
        fixtures::writeFileBytes(sfz, fixtures::Bytes(text.begin(), text.end()));
        lib().SetMasterGain(1.0f);
    }
    void TearDown() override { lib().CancelOfflineRender(); }

    fixtures::TempDir folder;
    const std::string level = folder.file("level.wav");
    const std::string sfz = folder.file("level.sfz");
};
} // namespace

// Four back-to-back notes of one key: every one sounds, whichever way they
// were scheduled and whatever plays them.
TEST_F(SameSampleNotes, BackToBackNotesOfOneKeyAllSound)
{
    const int64_t quarter = 24000; // 120 beats a minute
    const bool haveFluid = access(fluidR3, R_OK) == 0;
    for (const char* instrument : {"sampler", "whole", "fluidR3"})
        for (Way way : {Way::notes, Way::messagesInOrder, Way::messagesOnsFirst})
        {
            const std::string kind = instrument;
            if (kind == "fluidR3" && !haveFluid)
                continue;
            SCOPED_TRACE(kind + " way " + std::to_string(static_cast<int>(way)));
            lib().ShutdownAudioEngine(); // an empty timeline
            if (kind == "sampler")
                ASSERT_EQ(lib().LoadSampleToInstrument(1, level.c_str(), 60), 1) << lib().lastError();
            else
                ASSERT_EQ(lib().LoadInstrumentPresetToTrack(1, kind == "whole" ? sfz.c_str() : fluidR3, 0, 0),
                          1)
                    << lib().lastError();
            scheduleFour(way, 1, quarter);
            const WavContents wav = renderOffline(folder.file(kind + ".wav"), quarter * 5);
            ASSERT_TRUE(wav.valid);
            float peaks[4];
            for (int i = 0; i < 4; ++i)
                peaks[i] = peakOf(wav.samples[0], static_cast<size_t>(quarter * i),
                                  static_cast<size_t>(quarter * i + quarter / 4));
            for (int i = 0; i < 4; ++i)
                EXPECT_GT(peaks[i], 0.6f * peaks[0]) << "note " << i << " of peaks " << peaks[0] << " "
                                                     << peaks[1] << " " << peaks[2] << " " << peaks[3];
            EXPECT_GT(peaks[0], 0.05f);
            if (kind != "fluidR3")
            {
                // The constant sample holds its level through every note.
                const float lowest = *std::min_element(wav.samples[0].begin() + 200,
                                                       wav.samples[0].begin() + quarter * 4 - 200);
                EXPECT_GT(lowest, 0.9f * peaks[0]);
            }
            lib().ClearTrackInstrument(1);
        }
}

// A note whose note-on and note-off fall on one sample starts and ends, on
// its own and beside a held note of the same key.
TEST_F(SameSampleNotes, ANoteOfNoLengthStartsAndEnds)
{
    for (const char* instrument : {"sampler", "whole"})
    {
        const std::string kind = instrument;
        SCOPED_TRACE(kind);
        lib().ShutdownAudioEngine();
        if (kind == "sampler")
            ASSERT_EQ(lib().LoadSampleToInstrument(1, level.c_str(), 60), 1) << lib().lastError();
        else
            ASSERT_EQ(lib().LoadInstrumentPresetToTrack(1, sfz.c_str(), 0, 0), 1) << lib().lastError();
        // Stored note-off first, then note-on, at one sample; nothing held.
        ASSERT_EQ(lib().ScheduleMidiMessageSamples(1, 0x80, 60, 0, 1000), 1);
        ASSERT_EQ(lib().ScheduleMidiMessageSamples(1, 0x90, 60, 100, 1000), 1);
        const WavContents wav = renderOffline(folder.file(kind + "-zero.wav"), 48000);
        ASSERT_TRUE(wav.valid);
        EXPECT_GT(peakOf(wav.samples[0], 1000, 1100), 0.1f);
        // Released: silent well before the next second.
        EXPECT_LT(peakOf(wav.samples[0], 30000, 48000), 1e-4f);
        lib().ClearTrackInstrument(1);
    }
}

// With a device running and the transport standing, 200,000 notes go onto
// the timeline without any call waiting for a block; the audio thread takes
// them in meanwhile, so a note at 0 scheduled last plays as soon as the
// transport starts, and an offline render plays every one of them.
TEST_F(SameSampleNotes, TheTimelineTakesAnyNumberOfNotesAndPlaysThemAll)
{
    ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
    ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    lib().StopTransport();
    lib().SetTimelinePositionSamples(0);
    ASSERT_EQ(lib().LoadSampleToInstrument(1, level.c_str(), 60), 1) << lib().lastError();
    ASSERT_EQ(lib().LoadSampleToInstrument(2, level.c_str(), 60), 1) << lib().lastError();
    lib().SetTrackVolume(2, 0.01f);

    // Windows of 2000 samples from 10 s on, each with 50 notes of different
    // keys (the constant sample sounds alike at every pitch), latest first.
    constexpr int windows = 4000;
    constexpr int perWindow = 50;
    constexpr int64_t window = 2000;
    const int64_t first = static_cast<int64_t>(rate) * 10;
    const auto began = std::chrono::steady_clock::now();
    for (int w = windows - 1; w >= 0; --w)
        for (int k = 0; k < perWindow; ++k)
            lib().ScheduleMidiNoteSamples(2, 0, 30 + k, 1.0f, first + window * w, 500);
    lib().ScheduleMidiNoteSamples(1, 0, 60, 1.0f, 0, static_cast<int64_t>(rate) * 5);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Waiting for a block per call would take minutes.
    EXPECT_LT(seconds, 30.0);
    EXPECT_EQ(lib().lastError(), "");

    sleepSeconds(1.0);
    lib().PlayTransport();
    EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left > 0.2; }, 5.0)) << lib().GetMixerMetersJson();
    lib().StopTransport();
    lib().SetTimelinePositionSamples(0);
    lib().ClearTrackInstrument(1);

    // Every window sounds at 50 notes' level: one note lost would show.
    const WavContents wav = renderOffline(folder.file("many.wav"), first + window * windows, 16);
    ASSERT_TRUE(wav.valid);
    const std::vector<float>& left = wav.samples[0];
    const float full = left[static_cast<size_t>(first + 250)];
    ASSERT_GT(full, 0.05f);
    int wrong = 0;
    for (int w = 0; w < windows; ++w)
    {
        const float value = left[static_cast<size_t>(first + window * w + 250)];
        if (std::fabs(value - full) > 0.5f * full / perWindow)
            ++wrong;
    }
    EXPECT_EQ(wrong, 0);
}
