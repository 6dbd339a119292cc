// The timeline as a host edits it: clips through their tracks, bounces at
// other rates, MIDI clips that replay, loops. The virtual device is open at
// 44.1 kHz (the timeline's rate) but not attached; everything is rendered
// offline and checked sample by sample.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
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

// The first sample at or after from that is not 0 (size when none is).
size_t firstSound(const std::vector<float>& channel, size_t from = 0)
{
    for (size_t i = from; i < channel.size(); ++i)
        if (channel[i] != 0.0f)
            return i;
    return channel.size();
}

// The last sample that is not 0, plus one (0 when none is).
size_t soundEnd(const std::vector<float>& channel)
{
    for (size_t i = channel.size(); i > 0; --i)
        if (channel[i - 1] != 0.0f)
            return i;
    return 0;
}

// A sampler voice releases over 30 ms.
constexpr size_t releaseSamples = 1323;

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
        lib().SetTransportLoop(0, 1, 0); // a failed test must not leave its loop to the next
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

    // Track 1 plays a constant 0.5 for three seconds at full velocity.
    void levelInstrument(int track = 1)
    {
        const std::string level = folder.file("level.wav");
        fixtures::writeFileBytes(level, makeConstantWav(16384, 44100 * 3, 44100));
        ASSERT_EQ(lib().LoadSampleToInstrument(track, level.c_str(), 60), 1) << lib().lastError();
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
    EXPECT_NE(meters.find("\"tracks\":[{\"id\":3,\"left\":0.25,\"right\":0.25,"), std::string::npos)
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

// A MIDI clip's notes sound at their samples in every render, and a render
// that starts inside the clip does not start the notes that began before.
TEST_F(Timeline, MidiClipNotesPlayInEveryRenderAtTheirSamples)
{
    levelInstrument();
    ASSERT_EQ(lib().AddMidiClip(5, 1, 1000, 0), 1) << lib().lastError();
    ASSERT_EQ(lib().AddMidiClipNote(5, 0, 60, 1.0f, 500, 2000), 1) << lib().lastError();
    ASSERT_EQ(lib().AddMidiClipNote(5, 0, 60, 1.0f, 10000, 1000), 1) << lib().lastError();
    EXPECT_STREQ(lib().GetMidiClipsJson(),
                 "{\"clips\":[{\"id\":5,\"trackId\":1,\"startSample\":1000,\"lengthSamples\":11001,"
                 "\"events\":4}]}");
    const WavContents first = render(0, 20000);
    ASSERT_EQ(first.frames(), 20000u);
    EXPECT_EQ(firstSound(first.samples[0]), 1500u);
    EXPECT_EQ(first.samples[0][1500], 0.5f);
    EXPECT_EQ(first.samples[0][3499], 0.5f);
    EXPECT_LT(first.samples[0][3502], first.samples[0][3501]); // released from 3500 on
    EXPECT_EQ(firstSound(first.samples[0], 3500 + releaseSamples), 11000u);
    // Again, sample for sample.
    EXPECT_EQ(render(0, 20000, timelineRate, "again").samples, first.samples);
    // From inside the first note: it is not started, the second one is.
    const WavContents inside = render(2000, 18000, timelineRate, "inside");
    EXPECT_EQ(firstSound(inside.samples[0]), 11000u - 2000u);
    for (size_t i = 9000; i < 18000; ++i)
        ASSERT_EQ(inside.samples[0][i], first.samples[0][i + 2000]) << i;
}

// A render that starts inside a clip first gets the program, bank and
// controllers the clip set before that place, as a render from the start has
// them there.
TEST_F(Timeline, AJumpIntoAMidiClipChasesProgramsAndControllers)
{
    const char* const bank = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    ASSERT_EQ(lib().LoadInstrumentPresetToTrack(1, bank, 0, 0), 1) << lib().lastError();
    ASSERT_EQ(lib().AddMidiClip(1, 1, 0, 0), 1);
    ASSERT_EQ(lib().AddMidiClipMessage(1, 0xB0, 0, 0, 0), 1) << lib().lastError();    // bank 0
    ASSERT_EQ(lib().AddMidiClipMessage(1, 0xC0, 40, 0, 100), 1) << lib().lastError(); // violin
    ASSERT_EQ(lib().AddMidiClipMessage(1, 0xB0, 7, 64, 200), 1) << lib().lastError();
    ASSERT_EQ(lib().AddMidiClipNote(1, 0, 60, 1.0f, 300, 4000), 1); // before the place: not started
    ASSERT_EQ(lib().AddMidiClipNote(1, 0, 64, 0.8f, 20000, 10000), 1);
    const WavContents whole = render(0, 40000);
    render(400000, 44100 * 4, timelineRate, "tail"); // the voices' releases die away
    // The live channel state back to the defaults; the jump must restore the clip's.
    ASSERT_EQ(lib().SendMidiMessage(1, 0xC0, 0, 0), 1);
    ASSERT_EQ(lib().SendMidiMessage(1, 0xB0, 7, 127), 1);
    // On the same block grid as the whole render (whole instruments step
    // their envelopes block by block).
    const size_t jump = 20 * static_cast<size_t>(lib().GetCurrentBufferSize());
    ASSERT_LT(jump, 20000u);
    const WavContents jumped = render(static_cast<int64_t>(jump), 30000, timelineRate, "jumped");
    ASSERT_EQ(jumped.frames(), 30000u);
    EXPECT_GE(firstSound(jumped.samples[0]), 20000u - jump);
    for (size_t i = 20000 - jump; i + jump < 40000 && i < 30000; ++i)
        ASSERT_EQ(jumped.samples[0][i], whole.samples[0][i + jump]) << i;
    // Without the clip's program and volume the note sounds otherwise.
    ASSERT_EQ(lib().RemoveMidiClip(1), 1);
    ASSERT_EQ(lib().SendMidiMessage(1, 0xC0, 0, 0), 1);
    ASSERT_EQ(lib().SendMidiMessage(1, 0xB0, 7, 127), 1);
    ASSERT_EQ(lib().AddMidiClip(1, 1, 0, 0), 1);
    ASSERT_EQ(lib().AddMidiClipNote(1, 0, 64, 0.8f, 20000, 10000), 1);
    render(400000, 44100 * 4, timelineRate, "tail");
    const WavContents plain = render(static_cast<int64_t>(jump), 30000, timelineRate, "plain");
    EXPECT_NE(plain.samples[0], jumped.samples[0]);
}

// Nothing a clip started keeps sounding once the clip is removed, moved,
// ends, or the render jumps elsewhere; a held sustain pedal is let go.
TEST_F(Timeline, NoMidiClipNoteHangs)
{
    levelInstrument(1);
    levelInstrument(2);
    lib().SetTrackPan(1, -1.0f);
    lib().SetTrackPan(2, 1.0f);
    struct Case
    {
        const char* name;
        int64_t clipLength;
        bool sustain;
        int edit; // 0 none, 1 remove, 2 move to track 2 later on, 3 render elsewhere
    };
    const Case cases[] = {
        {"removed", 0, false, 1},
        {"removed under the sustain pedal", 0, true, 1},
        {"moved", 0, false, 2},
        {"a render elsewhere", 0, false, 3},
        {"the clip's end", 3000, false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The pedal's clip lasts beyond its note's end.
        ASSERT_EQ(lib().AddMidiClip(1, 1, 0, c.sustain ? 100000 : c.clipLength), 1);
        if (c.sustain)
        {
            ASSERT_EQ(lib().AddMidiClipMessage(1, 0xB0, 64, 127, 0), 1);
            ASSERT_EQ(lib().AddMidiClipNote(1, 0, 60, 1.0f, 0, 1000), 1); // held by the pedal
        }
        else
        {
            ASSERT_EQ(lib().AddMidiClipNote(1, 0, 60, 1.0f, 0, 100000), 1);
        }
        const WavContents started = render(0, 4096, timelineRate, "started");
        if (c.clipLength > 0)
        {
            EXPECT_LE(soundEnd(started.samples[0]), 3000 + releaseSamples);
            continue;
        }
        EXPECT_EQ(started.samples[0][4095], 0.5f); // still sounding at the render's end
        if (c.edit == 1)
        {
            ASSERT_EQ(lib().RemoveMidiClip(1), 1);
        }
        if (c.edit == 2)
        {
            ASSERT_EQ(lib().MoveMidiClip(1, 2, 50000), 1);
        }
        const WavContents after = render(c.edit == 3 ? 200000 : 0, 8192, timelineRate, "after");
        EXPECT_LE(soundEnd(after.samples[0]), releaseSamples) << "the note ends at the next block";
        EXPECT_EQ(soundEnd(after.samples[1]), 0u);
        lib().RemoveMidiClip(1);
    }
}

// Stopping the transport ends the notes a clip left sounding.
TEST_F(Timeline, StoppingEndsMidiClipNotes)
{
    levelInstrument();
    ASSERT_EQ(lib().AddMidiClip(1, 1, 0, 0), 1);
    ASSERT_EQ(lib().AddMidiClipNote(1, 0, 60, 1.0f, 0, 44100 * 100), 1);
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    lib().PlayTransport();
    EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left > 0.4; })) << lib().GetMixerMetersJson();
    lib().StopTransport();
    EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left == 0.0; })) << lib().GetMixerMetersJson();
    lib().StopAudio();
}

// The loop wraps at its exact sample, and MIDI clips and audio clips inside
// it sound again on every pass, sample for sample.
TEST_F(Timeline, ALoopReplaysClipsOnEveryPassFromItsExactSample)
{
    levelInstrument();
    lib().SetTrackPan(1, -1.0f);
    ASSERT_EQ(lib().AddMidiClip(1, 1, 2000, 0), 1);
    ASSERT_EQ(lib().AddMidiClipNote(1, 0, 60, 1.0f, 1000, 3000), 1); // 3000..6000, silent again by 7400
    // A ramp on the right: every frame differs, so its place shows.
    std::vector<int16_t> ramp(20000);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<int16_t>(1 + i);
    const std::string rampPath = folder.file("ramp.wav");
    fixtures::writeFileBytes(rampPath, fixtures::wav16(ramp, 1, 44100));
    ASSERT_EQ(lib().AddAudioClip(2, 3, rampPath.c_str(), 1000, 0, 0), 1) << lib().lastError();
    lib().SetTrackPan(3, 1.0f);

    constexpr size_t loopStart = 1000;
    constexpr size_t loop = 10007; // not a whole number of blocks
    ASSERT_EQ(lib().SetTransportLoop(loopStart, loopStart + loop, 1), 1) << lib().lastError();
    const std::string status = lib().GetEngineStatusJson();
    EXPECT_NE(status.find(",\"loop\":{\"enabled\":true,\"startSample\":1000,\"endSample\":11007}"),
              std::string::npos)
        << status;
    const WavContents wav = render(0, loopStart + 3 * loop);
    ASSERT_EQ(wav.frames(), loopStart + 3 * loop);
    const std::vector<float>& left = wav.samples[0];
    const std::vector<float>& right = wav.samples[1];
    EXPECT_EQ(right[loopStart], 1.0f / 32768.0f);
    EXPECT_EQ(right[loopStart + loop - 1], static_cast<float>(loop) / 32768.0f);
    EXPECT_EQ(right[loopStart + loop], 1.0f / 32768.0f); // the wrap's sample
    EXPECT_EQ(firstSound(left, loopStart + loop), loopStart + loop + 2000);
    for (size_t pass = 1; pass < 3; ++pass)
        for (size_t k = 0; k < loop; ++k)
        {
            ASSERT_EQ(left[loopStart + pass * loop + k], left[loopStart + k]) << pass << " " << k;
            ASSERT_EQ(right[loopStart + pass * loop + k], right[loopStart + k]) << pass << " " << k;
        }

    // Off: the timeline plays straight on.
    ASSERT_EQ(lib().SetTransportLoop(loopStart, loopStart + loop, 0), 1);
    const WavContents straight = render(0, loopStart + 2 * loop, timelineRate, "straight");
    EXPECT_EQ(straight.samples[1][loopStart + loop], static_cast<float>(loop + 1) / 32768.0f);
    EXPECT_EQ(lib().SetTransportLoop(5, 5, 1), 0);
    EXPECT_EQ(lib().lastError(), "The loop must start at 0 or later and end after its start.");
}

// Plug-in automation replays like clip events: on every loop pass, after a
// seek back, in a render that starts inside it (each parameter chased to
// the value its points set by then); ClearScheduledEvents removes it.
TEST_F(Timeline, AutomationReplaysOnEveryPassAndIsChased)
{
    const std::string clip = constantClip(8192, 44100); // 0.25
    ASSERT_EQ(lib().AddAudioClip(1, 2, clip.c_str(), 0, 0, 0), 1) << lib().lastError();
    ASSERT_EQ(lib().LoadVST3Effect(7, gainPlugin.c_str(), 2, 0), 1) << lib().lastError();
    ASSERT_EQ(lib().SetVST3Parameter(7, 0, 0.5f), 1) << lib().lastError();
    for (const auto& [sample, value] : {std::pair<int64_t, float>{0, 0.5f}, {2000, 0.0f}, {8000, 0.625f}})
        ASSERT_EQ(lib().ScheduleVST3ParameterSamples(7, 0, value, sample), 1) << lib().lastError();
    const double quiet = 0.25 * std::pow(10.0, -24.0 / 20.0);
    const double loud = 0.25 * std::pow(10.0, 6.0 / 20.0);
    auto expected = [&](size_t sample) { return sample < 2000 ? 0.25 : (sample < 8000 ? quiet : loud); };

    constexpr size_t loopStart = 1000;
    constexpr size_t loop = 10007;
    ASSERT_EQ(lib().SetTransportLoop(loopStart, loopStart + loop, 1), 1) << lib().lastError();
    const WavContents looped = render(0, loopStart + 3 * loop);
    ASSERT_EQ(looped.frames(), loopStart + 3 * loop);
    for (size_t i = 0; i < looped.frames(); ++i)
        ASSERT_NEAR(looped.samples[0][i], expected(i < loopStart ? i : loopStart + (i - loopStart) % loop),
                    1e-5)
            << i;

    // A second render from 0 (a seek back), and one that starts inside.
    ASSERT_EQ(lib().SetTransportLoop(loopStart, loopStart + loop, 0), 1);
    for (const size_t start : {size_t{0}, size_t{5000}, size_t{9000}})
    {
        SCOPED_TRACE(start);
        const WavContents wav = render(static_cast<int64_t>(start), 4000, timelineRate, "again");
        ASSERT_EQ(wav.frames(), 4000u);
        for (size_t i = 0; i < wav.frames(); ++i)
            ASSERT_NEAR(wav.samples[0][i], expected(start + i), 1e-5) << i;
    }

    ASSERT_EQ(lib().ClearScheduledEvents(2), 1);
    ASSERT_EQ(lib().SetVST3Parameter(7, 0, 0.5f), 1) << lib().lastError();
    const WavContents cleared = render(0, 10000, timelineRate, "cleared");
    for (size_t i = 0; i < cleared.frames(); ++i)
        ASSERT_NEAR(cleared.samples[0][i], 0.25, 1e-5) << i;
}

// ClearScheduledEvents removes one track's one-shot notes, or every track's.
TEST_F(Timeline, ClearScheduledEventsRemovesOneTracksOrEveryTracksNotes)
{
    levelInstrument(1);
    levelInstrument(2);
    lib().SetTrackPan(1, -1.0f);
    lib().SetTrackPan(2, 1.0f);
    lib().ScheduleMidiNoteSamples(1, 0, 60, 1.0f, 1000, 500);
    lib().ScheduleMidiNoteSamples(2, 0, 60, 1.0f, 1000, 500);
    ASSERT_EQ(lib().ClearScheduledEvents(1), 1);
    WavContents wav = render(0, 4096);
    EXPECT_EQ(soundEnd(wav.samples[0]), 0u);
    EXPECT_EQ(firstSound(wav.samples[1]), 1000u);
    ASSERT_EQ(lib().ClearScheduledEvents(-1), 1);
    wav = render(0, 4096, timelineRate, "none");
    EXPECT_EQ(soundEnd(wav.samples[0]), 0u);
    EXPECT_EQ(soundEnd(wav.samples[1]), 0u);
}

namespace
{
// A format 1 file at 96 ticks a quarter: a tempo track (120 bpm, then 240
// from tick 192) and a note track with one note at tick 288, a quarter long.
std::vector<uint8_t> tempoChangeSong()
{
    auto be32 = [](uint32_t v) {
        return std::vector<uint8_t>{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    };
    auto chunk = [&](const char* tag, const std::vector<uint8_t>& body)
    {
        std::vector<uint8_t> out(tag, tag + 4);
        const std::vector<uint8_t> size = be32(static_cast<uint32_t>(body.size()));
        out.insert(out.end(), size.begin(), size.end());
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    std::vector<uint8_t> file = chunk("MThd", {0, 1, 0, 2, 0, 96});
    const std::vector<uint8_t> tempos =
        chunk("MTrk", {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x81, 0x40, 0xFF, 0x51, 0x03, 0x03, 0xD0,
                       0x90, 0x00, 0xFF, 0x2F, 0x00});
    const std::vector<uint8_t> notes =
        chunk("MTrk", {0x82, 0x20, 0x90, 60, 127, 0x60, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00});
    file.insert(file.end(), tempos.begin(), tempos.end());
    file.insert(file.end(), notes.begin(), notes.end());
    return file;
}
} // namespace

// A MIDI file's tempo map becomes timeline samples; a damaged file is refused
// with the reason in the detail and the old clip stays.
TEST_F(Timeline, AMidiFileClipPlaysAtItsTempoMapsSamples)
{
    levelInstrument();
    const std::string song = folder.file("song.mid");
    const std::vector<uint8_t> bytes = tempoChangeSong();
    fixtures::writeFileBytes(song, bytes);
    ASSERT_EQ(lib().LoadMidiFileClip(4, 1, song.c_str(), 1000), 1) << lib().lastErrorDetail();
    EXPECT_STREQ(
        lib().GetMidiClipsJson(),
        "{\"clips\":[{\"id\":4,\"trackId\":1,\"startSample\":1000,\"lengthSamples\":66151,\"events\":2}]}")
        << "1 s at 120 bpm, a quarter at 240 bpm: the note at 1.25 s for 0.25 s";
    const WavContents wav = render(0, 70000);
    EXPECT_EQ(firstSound(wav.samples[0]), 1000u + 55125u);
    EXPECT_LT(wav.samples[0][1000 + 55125 + 11025 + 2], wav.samples[0][1000 + 55125 + 11025 - 1]);

    const std::string cut = folder.file("cut.mid");
    fixtures::writeFileBytes(cut, std::vector<uint8_t>(bytes.begin(), bytes.end() - 4));
    EXPECT_EQ(lib().LoadMidiFileClip(4, 1, cut.c_str(), 0), 0);
    EXPECT_EQ(lib().lastError(), "MIDI file could not be loaded.");
    EXPECT_NE(lib().lastErrorDetail().find(cut + ": "), std::string::npos) << lib().lastErrorDetail();
    EXPECT_NE(lib().lastErrorDetail().find("truncated"), std::string::npos) << lib().lastErrorDetail();
    EXPECT_NE(std::string(lib().GetMidiClipsJson()).find("\"startSample\":1000"), std::string::npos);
    EXPECT_EQ(lib().LoadMidiFileClip(4, 1, nullptr, 0), 0);
    EXPECT_EQ(lib().lastError(), "MIDI file path is empty.");
}

// A render without a length plays a MIDI file clip to its last note, the
// note's release and then 0.1 s below -120 dBFS, as it does scheduled notes.
TEST_F(Timeline, AnOpenRenderPlaysAMidiFileClipToItsLastNote)
{
    levelInstrument();
    const std::string song = folder.file("song.mid");
    fixtures::writeFileBytes(song, tempoChangeSong());
    ASSERT_EQ(lib().LoadMidiFileClip(4, 1, song.c_str(), 1000), 1) << lib().lastErrorDetail();
    const WavContents wav = render(0, 0);
    ASSERT_TRUE(wav.valid);
    const std::vector<float>& left = wav.samples[0];
    size_t lastSound = 0;
    for (size_t i = 0; i < left.size(); ++i)
        if (std::fabs(left[i]) >= 1e-6f)
            lastSound = i;
    const size_t noteOff = 1000 + 55125 + 11025;
    EXPECT_GE(lastSound, noteOff);
    EXPECT_LT(lastSound, noteOff + releaseSamples);
    EXPECT_EQ(left.size(), lastSound + 1 + 4410);
}

// A looped clip repeats its stretch for its whole length; fades follow the
// equal-power curves at its ends.
TEST_F(Timeline, LoopedClipsRepeatTheirStretchAndFadesAreEqualPower)
{
    std::vector<int16_t> ramp(1000);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<int16_t>(1 + i);
    const std::string rampPath = folder.file("ramp.wav");
    fixtures::writeFileBytes(rampPath, fixtures::wav16(ramp, 1, 44100));
    ASSERT_EQ(lib().AddAudioClip(1, 2, rampPath.c_str(), 0, 0, 5000), 1) << lib().lastError();
    ASSERT_EQ(lib().SetAudioClipLoop(1, 100, 200, 1), 1) << lib().lastError();
    WavContents wav = render(0, 6000);
    for (size_t n = 0; n < 5000; ++n)
    {
        const size_t frame = n < 200 ? n : 100 + (n - 200) % 100;
        ASSERT_EQ(wav.samples[0][n], static_cast<float>(frame + 1) / 32768.0f) << n;
    }
    EXPECT_EQ(soundEnd(wav.samples[0]), 5000u);
    ASSERT_EQ(lib().SetAudioClipLoop(1, 100, 200, 0), 1);
    wav = render(0, 6000, timelineRate, "straight");
    EXPECT_EQ(wav.samples[0][500], 501.0f / 32768.0f);
    EXPECT_EQ(soundEnd(wav.samples[0]), 1000u);

    const std::string level = constantClip(8192, 4410);
    ASSERT_EQ(lib().AddAudioClip(2, 3, level.c_str(), 1000, 0, 0), 1) << lib().lastError();
    ASSERT_EQ(lib().SetAudioClipFades(2, 441, 882), 1) << lib().lastError();
    wav = render(0, 6000, timelineRate, "faded");
    const double quarter = 1.5707963267948966;
    auto at = [&](size_t n) { return static_cast<double>(wav.samples[1][1000 + n]); };
    EXPECT_EQ(at(0), 0.0);
    EXPECT_NEAR(at(220), 0.25 * std::sin(quarter * 220 / 441), 1e-6);
    EXPECT_NEAR(at(220) * at(220) + std::pow(0.25 * std::cos(quarter * 220 / 441), 2), 0.0625, 1e-6);
    EXPECT_EQ(at(2000), 0.25);
    EXPECT_NEAR(at(4410 - 441), 0.25 * std::sin(quarter * 441 / 882), 1e-6);
    EXPECT_NEAR(at(4409), 0.25 * std::sin(quarter / 882), 1e-6);
    EXPECT_EQ(lib().SetAudioClipFades(9, 1, 1), 0);
    EXPECT_EQ(lib().lastError(), "Audio clip does not exist.");
    EXPECT_EQ(lib().SetAudioClipLoop(1, 200, 100, 1), 0);
    EXPECT_EQ(lib().lastError(), "The clip's loop must start at frame 0 or later and end after its start.");
}

// Edits while the device plays a loop: clips added, filled, moved, removed
// and replaced from the host thread between the audio thread's blocks; no
// call waits for a block, and once everything is removed and the transport
// stops, nothing sounds.
TEST_F(Timeline, EditsWhileThePlayingLoopWrapsLeaveNothingSounding)
{
    levelInstrument(1);
    levelInstrument(2);
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    ASSERT_EQ(lib().SetTransportLoop(0, 4410, 1), 1);
    lib().PlayTransport();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    for (int round = 0; std::chrono::steady_clock::now() < until; ++round)
    {
        const int clip = round % 4;
        ASSERT_EQ(lib().AddMidiClip(clip, 1 + round % 2, round % 3 * 300, round % 5 == 0 ? 2000 : 0), 1);
        for (int n = 0; n < 20; ++n)
            ASSERT_EQ(
                lib().AddMidiClipNote(clip, n % 16, 40 + n, 0.5f, (n * 211 + round) % 4000, 50 + n * 97), 1);
        ASSERT_EQ(lib().AddMidiClipMessage(clip, 0xB0 | (round % 16), 64, round % 2 ? 127 : 0, 100), 1);
        if (round % 3 == 0)
        {
            ASSERT_EQ(lib().MoveMidiClip(clip, 2 - round % 2, round % 7 * 100), 1);
        }
        if (round % 5 == 4)
        {
            ASSERT_EQ(lib().RemoveMidiClip(clip), 1);
        }
        if (round % 11 == 0)
            lib().SetTimelinePositionSamples(round % 4000);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int clip = 0; clip < 4; ++clip)
        lib().RemoveMidiClip(clip);
    lib().StopTransport();
    EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left == 0.0 && currentPeaks(lib()).right == 0.0; }))
        << lib().GetMixerMetersJson();
    lib().StopAudio();
}

// Edits in a burst are handed to the audio thread together; the last one
// still reaches it when the host makes no further call.
TEST_F(Timeline, TheLastEditOfABurstSoundsWithoutAnotherCall)
{
    levelInstrument(1);
    ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
    ASSERT_EQ(lib().SetTransportLoop(0, 4410, 1), 1);
    lib().PlayTransport();
    // A long burst into a clip on a track with nothing to play it...
    ASSERT_EQ(lib().AddMidiClip(1, 2, 0, 0), 1);
    for (int n = 0; n < 20000; ++n)
        ASSERT_EQ(lib().AddMidiClipNote(1, n % 16, 40 + n % 40, 0.5f, n % 4000, 100), 1);
    // ...then, at once, the one note that sounds, and no call but the meters.
    ASSERT_EQ(lib().AddMidiClip(2, 1, 0, 0), 1);
    ASSERT_EQ(lib().AddMidiClipNote(2, 0, 60, 1.0f, 0, 4000), 1);
    EXPECT_TRUE(waitFor([] { return currentPeaks(lib()).left > 0.0; }, 5.0)) << lib().GetMixerMetersJson();
    EXPECT_EQ(
        lib().GetMidiClipsJson(),
        std::string("{\"clips\":[{\"id\":1,\"trackId\":2,\"startSample\":0,\"lengthSamples\":4100,"
                    "\"events\":40000},{\"id\":2,\"trackId\":1,\"startSample\":0,\"lengthSamples\":4001,"
                    "\"events\":2}]}"));
    lib().StopTransport();
    lib().StopAudio();
}
