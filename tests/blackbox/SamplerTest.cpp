// Sampled instruments and timeline clips heard through the C interface on a
// running device (JACK when the test run's server is up, else the virtual
// device), observed through the meters.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

namespace
{
// Plays samples, instrument files and clips on a running engine and judges them by the meters the
// engine reports as JSON. The fixture starts the engine and writes a constant level 0.5 WAV at the
// device's rate, so a sounding note can be compared with a known number. Tests then load, play by
// live note or transport, and poll with waitFor, because a change made here reaches the meters
// only after the audio thread has run. Silence is awaited as exactly 0.0; where nothing may start
// to sound, a short sleep comes first. Engine state is shared through one library object and shut
// down after each test.
EngineLibrary& lib()
{
    return engineLibrary();
}

// The tolerance is absolute and exclusive: against 0.5, a reading of 0.495 passes and 0.48 fails.
bool near(double value, double expected)
{
    return std::fabs(value - expected) < 0.01;
}

class RunningEngine : public ::testing::Test
{
protected:
    // A failed ASSERT here skips the test body, but googletest still runs TearDown, so the engine
    // is shut down on that path too.
    void SetUp() override
    {
        ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
        // Has to follow the start and precede the fixture file: both the WAV's length and its
        // header rate come from it. At 48000 the file holds 96000 frames.
        rate = lib().GetCurrentSampleRate();
        // Two seconds of a constant level 0.5 at the device's rate.
        levelWav = folder.file("level.wav");
        fixtures::writeFileBytes(
            levelWav, makeConstantWav(16384, static_cast<int>(rate * 2), static_cast<uint32_t>(rate)));
    }
    void TearDown() override { lib().ShutdownAudioEngine(); }

    fixtures::TempDir folder;
    std::string levelWav;
    double rate = 0.0;
};
} // namespace

TEST_F(RunningEngine, ALiveNoteSoundsAtItsLevelAndPanFullyLeftSilencesTheRight)
{
    ASSERT_EQ(lib().LoadInstrumentToTrack(1, levelWav.c_str(), 60), 1) << lib().lastError();
    ASSERT_EQ(lib().SendMidiNoteOn(1, 0, 60, 1.0f), 1);
    EXPECT_TRUE(waitFor(
        []
        {
            const MasterPeaks p = currentPeaks(lib());
            return near(p.left, 0.5) && near(p.right, 0.5);
        }))
        << lib().GetMixerMetersJson();

    // The note struck above is still held, so only the pan changes. The left side must stay at
    // 0.5, neither boosted nor lowered, while the right falls to exact zero.
    lib().SetTrackPan(1, -1.0f);
    EXPECT_TRUE(waitFor(
        []
        {
            const MasterPeaks p = currentPeaks(lib());
            return near(p.left, 0.5) && p.right == 0.0;
        }))
        << lib().GetMixerMetersJson();

    lib().SendMidiNoteOff(1, 0, 60);
    EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left == 0.0; })) << lib().GetMixerMetersJson();
}

TEST_F(RunningEngine, AScheduledNoteSoundsWhenTheTransportPassesItAndNotBefore)
{
    ASSERT_EQ(lib().LoadInstrumentToTrack(1, levelWav.c_str(), 60), 1) << lib().lastError();
    // At 48000 this is sample 24000, half a second in, which leaves room to catch a note that
    // sounds too early.
    const int64_t start = static_cast<int64_t>(rate * 0.5);
    lib().ScheduleMidiNoteSamples(1, 0, 60, 1.0f, start, static_cast<int64_t>(rate));
    sleepSeconds(0.2);
    EXPECT_EQ(currentPeaks(lib()).left, 0.0) << "the transport is stopped";

    lib().PlayTransport();
    EXPECT_TRUE(waitFor([] { return near(currentPeaks(lib()).left, 0.5); })) << lib().GetMixerMetersJson();
    // Read after the level was seen, so a note that began ahead of its start would show a position
    // below it.
    EXPECT_GE(lib().GetTimelinePositionSamples(), start);
    lib().StopTransport();
}

TEST_F(RunningEngine, AClipSoundsWhileTheTransportPlaysAndStopsWithIt)
{
    ASSERT_EQ(lib().AddAudioClip(1, 1, levelWav.c_str(), 0, 0, 0), 1) << lib().lastError();
    sleepSeconds(0.1);
    EXPECT_EQ(currentPeaks(lib()).left, 0.0);
    lib().PlayTransport();
    EXPECT_TRUE(waitFor([] { return near(currentPeaks(lib()).left, 0.5); })) << lib().GetMixerMetersJson();
    lib().StopTransport();
    EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left == 0.0; })) << lib().GetMixerMetersJson();
}

TEST_F(RunningEngine, RealInstrumentsOfEveryFormatLoadAndSound)
{
    const std::string sfz = folder.file("front.sfz");
    {
        // The enclosing block closes the stream, which flushes the text to disk before the
        // instrument is loaded.
        std::ofstream out(sfz);
        out << "<region> sample=/usr/share/sounds/alsa/Front_Center.wav pitch_keycenter=60\n";
    }
    const std::string instruments[] = {"/usr/share/sounds/sf2/TimGM6mb.sf2",
                                       "/usr/share/midi/freepats/Tone_000/019_Church_Organ.pat", sfz,
                                       "/usr/share/sounds/alsa/Front_Left.wav"};
    // Each instrument gets a track of its own, and the loop waits for silence before the next
    // load, so a peak can't come from the previous instrument.
    int track = 10;
    for (const std::string& path : instruments)
    {
        SCOPED_TRACE(path);
        ASSERT_EQ(lib().LoadInstrumentToTrack(track, path.c_str(), 60), 1) << lib().lastError();
        ASSERT_EQ(lib().SendMidiNoteOn(track, 0, 60, 1.0f), 1);
        EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left > 0.001; })) << lib().GetMixerMetersJson();
        lib().ClearTrackInstrument(track);
        EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left == 0.0; })) << lib().GetMixerMetersJson();
        ++track;
    }
}

TEST_F(RunningEngine, EveryFailedLoadLeavesTheTrackSilentWithTheReason)
{
    const std::string rateZero = folder.file("rate0.wav");
    fixtures::writeFileBytes(rateZero, makeConstantWav(16384, 1000, 0));
    const std::string emptyWav = folder.file("empty.wav");
    const std::string emptySf2 = folder.file("empty.sf2");
    const std::string emptyPat = folder.file("empty.pat");
    const std::string emptySfz = folder.file("empty.sfz");
    for (const std::string& path : {emptyWav, emptySf2, emptyPat, emptySfz})
        fixtures::writeFileBytes(path, {});

    // The two unsupported names are never created: "piano.wave" only begins like a known
    // extension, and in "my.kit/piano" the dot belongs to the folder, not the file.
    const struct
    {
        std::string path;
        const char* message;
    } rows[] = {
        {"", "Instrument path is empty."},
        {folder.file("piano.wave"), "Unsupported instrument format. Use WAV, SF2, SFZ or PAT."},
        {folder.path() + "/my.kit/piano", "Unsupported instrument format. Use WAV, SF2, SFZ or PAT."},
        {rateZero, "Unsupported WAV sample rate."},
        {emptySf2, "Instrument could not be loaded."},
        {emptyPat, "Instrument could not be loaded."},
        {emptyWav, "File is not a valid RIFF/WAVE file."},
        {emptySfz, "SFZ file is empty."},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.path);
        // A good sample goes in first, so that silence after the refused load proves the old one
        // was removed and not that the track was empty all along.
        ASSERT_EQ(lib().LoadInstrumentToTrack(1, levelWav.c_str(), 60), 1) << lib().lastError();
        EXPECT_EQ(lib().LoadInstrumentToTrack(1, row.path.c_str(), 60), 0);
        EXPECT_EQ(lib().lastError(), row.message);
        lib().SendMidiNoteOn(1, 0, 60, 1.0f);
        // Silence can't be awaited here, as it would be met at once; the pause gives a wrongly
        // kept sample time to reach the meters.
        sleepSeconds(0.1);
        EXPECT_EQ(currentPeaks(lib()).left, 0.0) << "the old sample must be gone";
        lib().SendMidiNoteOff(1, 0, 60);
    }

    // The other load path refuses it too, with the rate in the detail.
    EXPECT_EQ(lib().LoadSampleToInstrument(1, rateZero.c_str(), 200), 0);
    EXPECT_EQ(lib().lastError(), "Unsupported WAV sample rate.");
    EXPECT_EQ(lib().lastErrorDetail(), rateZero + ": sample rate 0 Hz is outside 1 to 10000000 Hz");
}

TEST_F(RunningEngine, APeakBetweenTwoPollsIsReportedByTheNextPollOnce)
{
    // A 20 ms burst at level 0.5, polled long after it ended, as a UI polling
    // at 2 Hz does.
    const std::string burst = folder.file("burst.wav");
    fixtures::writeFileBytes(
        burst, makeConstantWav(16384, static_cast<int>(rate * 0.02), static_cast<uint32_t>(rate)));
    ASSERT_EQ(lib().LoadInstrumentToTrack(2, burst.c_str(), 60), 1) << lib().lastError();
    (void)lib().GetMixerMetersJson(); // what came before
    ASSERT_EQ(lib().SendMidiNoteOn(2, 0, 60, 1.0f), 1);
    sleepSeconds(0.5);
    const auto number = [](const std::string& json, const char* key)
    { return std::strtod(jsonField(json, key).c_str(), nullptr); };
    const std::string after = lib().GetMixerMetersJson();
    // Cutting the text at the track list makes the lookups below find the track's fields, not the
    // master's. If track 2 isn't first in the list, substr throws and the test fails.
    const std::string track = after.substr(after.find("\"tracks\":[{\"id\":2,"));
    EXPECT_EQ(number(after, "left"), 0.0) << "the burst is over: " << after;
    EXPECT_TRUE(near(number(after, "peakLeft"), 0.5)) << after;
    EXPECT_TRUE(near(number(after, "peakRight"), 0.5)) << after;
    EXPECT_EQ(track.find("\"tracks\":[{\"id\":2,\"left\":0,\"right\":0,\"peakLeft\":"), 0u) << after;
    EXPECT_TRUE(near(number(track, "peakLeft"), 0.5)) << after;
    EXPECT_TRUE(near(number(track, "peakRight"), 0.5)) << after;

    // Reading the meters resets the held peaks, so this second poll must show zeros for both
    // master and track.
    const std::string next = lib().GetMixerMetersJson();
    EXPECT_NE(next.find("{\"master\":{\"left\":0,\"right\":0,\"peakLeft\":0,\"peakRight\":0},"),
              std::string::npos)
        << next;
    EXPECT_NE(next.find("{\"id\":2,\"left\":0,\"right\":0,\"peakLeft\":0,\"peakRight\":0}"),
              std::string::npos)
        << next;
    lib().SendMidiNoteOff(2, 0, 60);
    lib().ClearTrackInstrument(2);
}
