// Streamed samples through the C interface: instruments and clips several
// times longer than the preload render offline exactly as they do read
// whole (preload 0), with no underrun counted. Fixtures are written here:
// WAV by the fixture writer, FLAC and Ogg Vorbis by libsndfile, an SF2 bank
// by its byte assembler; and Debian's FluidR3 and MuseScore banks.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "SndfileFiles.h"
#include "TestFiles.h"

#include "../loaders/SoundFontFixture.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// Renders the same timeline twice per instrument or clip, once with the sample read whole and once
// streamed behind a 4096-frame preload, and requires identical output. A Session supplies the
// load, renderAt sets the preload, loads, renders and unloads, and underruns() is compared before
// and after. Other tests damage the sample file between load and render, or watch the process's
// descriptor limit. The preload, the timeline's notes, the underrun count and that limit outlive a
// single load, so the preload must be set before loading, and tests put back what they change.
EngineLibrary& lib()
{
    return engineLibrary();
}

constexpr double rate = 48000.0;

// Without a device the timeline counts samples at 44.1 kHz: the timeline
// length that renders this many samples at the render's rate.
int64_t timelineLength(int64_t renderSamples)
{
    // Multiplying first keeps the integer division exact for multiples of 160: 192000 render
    // samples give 176400 timeline samples, which are four seconds at either rate.
    return renderSamples * 44100 / 48000;
}

// Deterministic audio in [-0.8, 0.8]: a sweep under noise, so every frame
// differs from its neighbours and a frame from the wrong place shows.
std::vector<float> signal(size_t frames, int channels, uint32_t seed)
{
    // The values are interleaved, so a stereo signal of 300000 frames holds 600000 of them.
    std::vector<float> out(frames * static_cast<size_t>(channels));
    uint32_t state = seed * 2654435761u + 7u;
    for (size_t i = 0; i < out.size(); ++i)
    {
        // Unsigned arithmetic wraps at 32 bits by definition, so a seed gives the same audio on
        // each call; both renders of a session rely on that.
        state = state * 1664525u + 1013904223u;
        // Dropping the low 8 bits, the least random ones of such a generator, leaves 0 to
        // 16777215. Subtracting 2^23 centres that, and the division brings it into -1 to just
        // below 1.
        const float noise = static_cast<float>(static_cast<int32_t>(state >> 8) - (1 << 23)) / (1 << 23);
        out[i] =
            0.5f * std::sin(0.00002f * static_cast<float>(i) * static_cast<float>(i % 9973)) + 0.3f * noise;
    }
    return out;
}

using fixtures::writeSndfile;

std::vector<uint8_t> longSoundFont()
{
    using F = SoundFontFixture;
    F bank;
    F::Sample sample;
    sample.name = "long";
    sample.rate = 44100;
    sample.key = 60;
    const std::vector<float> values = signal(250000, 1, 3);
    for (size_t i = 0; i < values.size(); ++i)
    {
        // The 24-bit value is split into a signed upper 16 bits and an unsigned low byte. For -1
        // that is -1 and 255, and -1 * 256 + 255 gives -1 again.
        const int32_t v = static_cast<int32_t>(std::lround(values[i] * 8388607.0f));
        sample.points.push_back(static_cast<int16_t>(v >> 8));
        sample.low.push_back(static_cast<uint8_t>(v & 0xFF));
    }
    // Both loop points lie far behind the 4096 preloaded frames, so a jump from the end back to
    // the start lands in data that must come from the file.
    sample.loopStart = 150000;
    sample.loopEnd = 249000;
    bank.samples.push_back(sample);
    bank.instruments.push_back({"long", {{F::gen(53, 0), F::gen(54, 1)}}}); // sampleID, looped
    F::Preset preset;
    preset.name = "long";
    preset.zones = {{F::gen(41, 0)}};
    bank.presets.push_back(preset);
    return bank.build();
}

// One sample whose zone starts 35,000 frames in (coarse and fine start
// offsets), as MuseScore General's strings do.
std::vector<uint8_t> zoneOffsetSoundFont()
{
    using F = SoundFontFixture;
    F bank;
    F::Sample sample;
    sample.name = "far";
    sample.rate = 48000;
    sample.key = 60;
    // Only the 16-bit points are filled and the low bytes stay empty, unlike the 24-bit bank
    // above.
    for (float v : signal(250000, 1, 8))
        sample.points.push_back(static_cast<int16_t>(std::lround(v * 32767.0f)));
    sample.loopStart = 200000;
    sample.loopEnd = 249000;
    bank.samples.push_back(sample);
    // Generator 4 counts in steps of 32768 frames and generator 0 in single frames: 1 * 32768 +
    // 2232 = 35000. One signed 16-bit amount ends at 32767 and couldn't hold it.
    bank.instruments.push_back({"far", {{F::gen(4, 1), F::gen(0, 35000 - 32768), F::gen(53, 0)}}});
    F::Preset preset;
    preset.name = "far";
    preset.zones = {{F::gen(41, 0)}};
    bank.presets.push_back(preset);
    return bank.build();
}

// The name becomes part of the output file's name, so it must be valid there. The load function
// runs once per preload and has to be repeatable; it may use only track 1 and clip 1, because
// those are what renderAt clears.
struct Session
{
    std::string name;
    std::function<bool(const fixtures::TempDir&)> load; // onto track 1
};

class Streaming : public testing::Test
{
protected:
    void SetUp() override
    {
        // Closing the engine empties the timeline of notes left by earlier tests and leaves no
        // device, which timelineLength depends on for its 44.1 kHz.
        lib().ShutdownAudioEngine();
        lib().SetMasterGain(1.0f);
        lib().StopTransport();
        lib().SetTimelinePositionSamples(0);
    }
    void TearDown() override
    {
        // The render is stopped before the clip and instrument it may be reading are removed,
        // which matters when a test ends early on a failed assertion.
        lib().CancelOfflineRender();
        lib().RemoveAudioClip(1);
        lib().ClearTrackInstrument(1);
        lib().SetSamplePreloadFrames(65536);
    }

    // Loads at the preload, renders the timeline, returns the file's samples.
    WavContents renderAt(int preload, const Session& session, int64_t length)
    {
        // The load decides whether a sample is read whole or streamed, so the preload has to be in
        // place before it.
        lib().SetSamplePreloadFrames(preload);
        EXPECT_TRUE(session.load(folder)) << session.name << ": " << lib().lastError();
        // With the preload in the name, as in "wav-clip-0.wav" and "wav-clip-4096.wav", the second
        // render doesn't overwrite the first.
        const std::string path = folder.file(session.name + "-" + std::to_string(preload) + ".wav");
        // EXPECT is used throughout because googletest's ASSERT macros return without a value and
        // won't compile in a function that returns one.
        EXPECT_EQ(lib().StartOfflineRender(path.c_str(), 0, timelineLength(length), rate, 32), 1)
            << lib().lastError();
        EXPECT_TRUE(waitFor(
            [] { return jsonField(lib().GetOfflineRenderStatusJson(), "state") != "\"rendering\""; }, 120.0));
        // jsonField hands back the raw JSON text, so the quotes are part of the comparison. A
        // render that timed out fails here as well, still "rendering".
        EXPECT_EQ(jsonField(lib().GetOfflineRenderStatusJson(), "state"), "\"done\"");
        lib().RemoveAudioClip(1);
        lib().ClearTrackInstrument(1);
        return readWavFile(path);
    }

    static int64_t underruns()
    {
        // The count runs on across renders, so callers compare two readings instead of expecting
        // zero. A missing or non-numeric field makes stoll throw, which fails the test.
        return std::stoll(jsonField(lib().GetEngineStatusJson(), "streamUnderruns"));
    }

    fixtures::TempDir folder;
};

// Notes over the keys a session plays: pitch ratios from about 0.5 to 2.
void scheduleNotes()
{
    // The starts are 0, 12000 and so on up to 48000, so all five notes overlap from 48000 to
    // 150000 and several voices stream at once. The keys also reach each region of the SFZ
    // sessions: 48 falls in the first of three, 60 and 67 in the second, 72 and 84 in the third.
    const int keys[] = {48, 60, 67, 72, 84};
    for (int i = 0; i < 5; ++i)
        lib().ScheduleMidiNoteSamples(1, 0, keys[i], 0.9f, 12000 * i, 150000);
}
} // namespace

TEST(StreamingPreload, NegativeIsRefusedWithTheLastErrorOtherValuesLeaveIt)
{
    // With the error cleared first, the message expected below can only come from the refused
    // call.
    ASSERT_EQ(lib().ClearTrackInstrument(99), 1); // clears the last error
    lib().SetSamplePreloadFrames(-1);
    EXPECT_EQ(lib().lastError(), "Sample preload must be 0 frames or more.");
    for (int frames : {0, 1, 4096, 65536, 1 << 30})
    {
        lib().SetSamplePreloadFrames(frames);
        EXPECT_EQ(lib().lastError(), "Sample preload must be 0 frames or more.") << frames;
    }
    // This test doesn't use the Streaming fixture, so nothing else would put the preload back.
    lib().SetSamplePreloadFrames(65536);
}

TEST(StreamingStatus, ReportsStreamUnderrunsAfterThePluginLatency)
{
    const std::string status = lib().GetEngineStatusJson();
    EXPECT_NE(status.find("\"pluginLatencySamples\":0,\"streamUnderruns\":"), std::string::npos) << status;
}

// The engine raises the process's descriptor limit only when a sample
// streams, says so in the status, and a host that turns streaming off before
// loading keeps its limit.
TEST_F(Streaming, TheOpenFileLimitIsRaisedOnlyWhenASampleStreamsAndIsReported)
{
    // Once the limit has been raised, the status keeps saying so for the life of the process, so
    // the state before it can't be observed again.
    if (std::string(lib().GetEngineStatusJson()).find("openFileLimitRaised") != std::string::npos)
        GTEST_SKIP() << "a sample streamed in this process before";
    struct rlimit limit = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 1024)
        GTEST_SKIP() << "the hard limit leaves nothing to raise";
    struct rlimit lowered = limit;
    // Only the soft limit is lowered. The hard limit stays, so the engine can raise the soft one
    // again without privileges and the test can restore it.
    lowered.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

    // Two channels share the 400000 points, so the file has 200000 frames, far more than the 4096
    // preloaded further down.
    std::vector<int16_t> points(2 * 200000, 1000);
    const std::string wav = folder.file("long.wav");
    fixtures::writeFileBytes(wav, fixtures::wav16(points, 2, 48000));
    // A preload of 0 reads the whole sample at load time, so the limit must still be 1024
    // afterwards.
    lib().SetSamplePreloadFrames(0);
    ASSERT_EQ(lib().LoadInstrumentToTrack(1, wav.c_str(), 60), 1) << lib().lastError();
    std::string status = lib().GetEngineStatusJson();
    EXPECT_EQ(status.find("openFileLimitRaised"), std::string::npos) << status;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(lowered.rlim_cur, 1024u);

    lib().SetSamplePreloadFrames(4096);
    // The same file goes onto another track while track 1 still holds it read whole; this load
    // must stream nevertheless.
    ASSERT_EQ(lib().LoadInstrumentToTrack(2, wav.c_str(), 60), 1) << lib().lastError();
    status = lib().GetEngineStatusJson();
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(lowered.rlim_cur, limit.rlim_max);
    EXPECT_EQ(jsonField(status, "openFileLimitRaisedFrom"), "1024") << status;
    EXPECT_EQ(jsonField(status, "openFileLimitRaisedTo"),
              limit.rlim_max == RLIM_INFINITY ? std::to_string(INT64_MAX) : std::to_string(limit.rlim_max));
    // The fixture's TearDown clears track 1 only, so track 2 is cleared here, and then the limit
    // the process came with is restored.
    lib().ClearTrackInstrument(2);
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(Streaming, LongSamplesRenderAsTheyDoReadWholeWithNoUnderrun)
{
    const std::vector<Session> sessions = {
        {"wav-instrument",
         [](const fixtures::TempDir& dir)
         {
             std::vector<int16_t> points;
             for (float v : signal(300000, 2, 1))
                 points.push_back(static_cast<int16_t>(std::lround(v * 32767.0f)));
             const std::string path = dir.write("stereo16.wav", fixtures::wav16(points, 2, 44100));
             return lib().LoadInstrumentToTrack(1, path.c_str(), 60) == 1;
         }},
        {"sfz-wav-flac-ogg",
         [](const fixtures::TempDir& dir)
         {
             // The three regions mix sample formats and rates in one instrument. A failed write
             // makes the result false before any load is tried.
             const bool written = writeSndfile(dir.file("a24.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1,
                                               48000, signal(260000, 1, 4)) &&
                                  writeSndfile(dir.file("b16.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2,
                                               44100, signal(240000, 2, 5)) &&
                                  writeSndfile(dir.file("c.ogg"), SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 48000,
                                               signal(220000, 2, 6));
             const std::string sfz = dir.write(
                 "three.sfz", std::string("<region> sample=a24.wav hikey=55 pitch_keycenter=48\n"
                                          "<region> sample=b16.flac lokey=56 hikey=70 pitch_keycenter=60\n"
                                          "<region> sample=c.ogg lokey=71 pitch_keycenter=72\n"));
             return written && lib().LoadInstrumentPresetToTrack(1, sfz.c_str(), 0, 0) == 1;
         }},
        {"sf2-24bit-looped",
         [](const fixtures::TempDir& dir)
         {
             const std::string path = dir.write("long.sf2", longSoundFont());
             return lib().LoadInstrumentPresetToTrack(1, path.c_str(), 0, 0) == 1;
         }},
        // Zones that start far into their sample: two SFZ regions share one.
        {"sfz-region-offsets",
         [](const fixtures::TempDir& dir)
         {
             // The regions start at frames 150000 and 300000 of one file, so the file's first 4096
             // frames are of no use to either: each start has to be fetched from its own place.
             std::vector<int16_t> points;
             for (float v : signal(400000, 1, 9))
                 points.push_back(static_cast<int16_t>(std::lround(v * 32767.0f)));
             dir.write("far.wav", fixtures::wav16(points, 1, 48000));
             const std::string sfz =
                 dir.write("offsets.sfz", std::string("<region> sample=far.wav hikey=60 offset=150000\n"
                                                      "<region> sample=far.wav lokey=61 offset=300000 "
                                                      "pitch_keycenter=84\n"));
             return lib().LoadInstrumentPresetToTrack(1, sfz.c_str(), 0, 0) == 1;
         }},
        {"sf2-zone-offset",
         [](const fixtures::TempDir& dir)
         {
             const std::string path = dir.write("far.sf2", zoneOffsetSoundFont());
             return lib().LoadInstrumentPresetToTrack(1, path.c_str(), 0, 0) == 1;
         }},
        {"wav-clip",
         [](const fixtures::TempDir& dir)
         {
             // Track 1 has no instrument in this session, since renderAt cleared the previous one,
             // so the scheduled notes are mute and only the clip is heard.
             const std::string path = dir.file("clip.wav");
             return writeSndfile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, signal(200000, 2, 7)) &&
                    lib().AddAudioClip(1, 1, path.c_str(), 6000, 30000, 0) == 1;
         }},
        {"fluidr3-piano", [](const fixtures::TempDir&)
         { return lib().LoadInstrumentPresetToTrack(1, "/usr/share/sounds/sf2/FluidR3_GM.sf2", 0, 0) == 1; }},
        {"musescore-sf3-strings",
         [](const fixtures::TempDir&)
         {
             return lib().LoadInstrumentPresetToTrack(1, "/usr/share/sounds/sf3/MuseScore_General_Lite.sf3",
                                                      0, 48) == 1;
         }},
    };
    // Scheduled once for all sessions: clearing an instrument leaves the notes on the timeline,
    // and the next one loaded onto track 1 plays them.
    scheduleNotes();
    constexpr int64_t length = 4 * 48000;
    for (const Session& session : sessions)
    {
        const WavContents whole = renderAt(0, session, length);
        // Read between the two renders, so only underruns of the streamed one count.
        const int64_t before = underruns();
        const WavContents streamed = renderAt(4096, session, length);
        EXPECT_EQ(underruns(), before) << session.name;
        ASSERT_TRUE(whole.valid && streamed.valid) << session.name;
        ASSERT_EQ(whole.frames(), static_cast<size_t>(length)) << session.name;
        // Equality is exact over all channels, with no tolerance: a single gap or a frame from the
        // wrong place fails it.
        EXPECT_EQ(streamed.samples, whole.samples) << session.name;
        float peak = 0.0f;
        for (float v : whole.samples[0])
            peak = std::max(peak, std::fabs(v));
        // Two silent renders would be equal too, so the reference has to be heard.
        EXPECT_GT(peak, 0.01f) << session.name << " is silent";
    }
}

// A file cut short or deleted while its sample is loaded: the render goes
// on; a deleted file still plays whole from its open descriptor, a cut one
// plays silence from the cut on, counts the failed read and says so in the
// render's status and its "renderFinished" event, naming the file.
TEST_F(Streaming, AFileCutShortOrDeletedWhileLoadedNeverTakesTheRenderDown)
{
    struct Row
    {
        const char* name;
        bool flac; // an SFZ sample through libsndfile, else a WAV instrument
        bool cut;  // truncated to a fifth, else deleted
    } rows[] = {{"wav-cut", false, true},
                {"wav-deleted", false, false},
                {"flac-cut", true, true},
                {"flac-deleted", true, false}};
    constexpr int64_t length = 3 * 48000;
    // Key 60 plays a 48000 Hz sample at its own pitch into a 48000 Hz render, so an output frame
    // lines up with the same frame of the sample. The bounds on lastSound below rest on this.
    lib().ScheduleMidiNoteSamples(1, 0, 60, 1.0f, 0, length); // one voice through the whole sample
    for (const Row& row : rows)
    {
        // A folder per row keeps a cut or deleted sample away from the rows that follow.
        const std::string dir = folder.file(row.name);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        const std::string sample = dir + (row.flac ? "/long.flac" : "/long.wav");
        const std::vector<float> values = signal(144000, 1, 9); // as long as the render
        ASSERT_TRUE(writeSndfile(
            sample, row.flac ? SF_FORMAT_FLAC | SF_FORMAT_PCM_16 : SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000,
            values));
        const std::string sfz = dir + "/one.sfz";
        const std::string text = "<region> sample=long.flac pitch_keycenter=60\n";
        fixtures::writeFileBytes(sfz, std::vector<uint8_t>(text.begin(), text.end()));
        lib().SetSamplePreloadFrames(4096);
        ASSERT_EQ(row.flac ? lib().LoadInstrumentPresetToTrack(1, sfz.c_str(), 0, 0)
                           : lib().LoadInstrumentToTrack(1, sample.c_str(), 60),
                  1)
            << row.name << ": " << lib().lastError();
        if (row.cut)
        {
            // The damage comes after the load and before the render, so the engine has already
            // accepted the full length. A fifth of the 16-bit WAV is about 28800 frames, well past
            // the preload.
            struct stat info;
            ASSERT_EQ(stat(sample.c_str(), &info), 0);
            ASSERT_EQ(truncate(sample.c_str(), info.st_size / 5), 0);
        }
        else
            ASSERT_EQ(unlink(sample.c_str()), 0);
        const int64_t before = underruns();
        // Emptying the queue keeps an earlier row's "renderFinished" from being taken for this
        // one's.
        lib().PollEngineEventsJson(); // what earlier renders left
        const std::string out = dir + "/out.wav";
        ASSERT_EQ(lib().StartOfflineRender(out.c_str(), 0, timelineLength(length), rate, 32), 1)
            << lib().lastError();
        ASSERT_TRUE(waitFor(
            [] { return jsonField(lib().GetOfflineRenderStatusJson(), "state") != "\"rendering\""; }, 60.0));
        const std::string status = lib().GetOfflineRenderStatusJson();
        EXPECT_EQ(jsonField(status, "state"), "\"done\"") << row.name;
        EXPECT_EQ(jsonField(status, "error"), "\"\"") << row.name;
        std::string events;
        // The event may arrive later than the "done" status, and a poll removes what it returns,
        // so the pieces are collected. A timeout isn't checked here; the assertion on the event's
        // position reports it.
        waitFor(
            [&]
            {
                events += lib().PollEngineEventsJson();
                return events.find("\"renderFinished\"") != std::string::npos;
            },
            2.0);
        const size_t finished = events.find("{\"type\":\"renderFinished\"");
        ASSERT_NE(finished, std::string::npos) << row.name << ": " << events;
        // Ends at the first closing brace, which it includes, so the event must hold no nested
        // object. Starting at 10 with the brace at 60, the length is 60 + 1 - 10 = 51.
        const std::string event = events.substr(finished, events.find('}', finished) + 1 - finished);
        for (const std::string& report : {status, event})
            if (row.cut)
            {
                // Only a minimum is required, because how many reads fail after the cut isn't
                // fixed by the test.
                EXPECT_GE(std::atoll(jsonField(report, "streamErrors").c_str()), 1)
                    << row.name << ": " << report;
                EXPECT_EQ(jsonField(report, "streamErrorPath"), "\"" + sample + "\"")
                    << row.name << ": " << report;
            }
            else
            {
                EXPECT_EQ(jsonField(report, "streamErrors"), "0") << row.name << ": " << report;
                EXPECT_EQ(jsonField(report, "streamErrorPath"), "\"\"") << row.name << ": " << report;
            }
        const WavContents wav = readWavFile(out);
        ASSERT_TRUE(wav.valid) << row.name;
        // Even a failed read must not shorten the file: it still holds 144000 frames.
        ASSERT_EQ(wav.frames(), static_cast<size_t>(length)) << row.name;
        // Where the output last sounds: the file's end, or about where it was cut.
        size_t lastSound = 0;
        for (size_t i = 0; i < wav.frames(); ++i)
            if (wav.samples[0][i] != 0.0f)
                lastSound = i;
        if (row.cut)
        {
            EXPECT_GT(underruns(), before) << row.name;
            EXPECT_GT(lastSound, size_t{4096}) << row.name << ": the preload plays";
            // The bound is 28800 + 48000 = 76800 frames. The extra second allows for FLAC, where a
            // fifth of the bytes is only roughly a fifth of the audio.
            EXPECT_LT(lastSound, values.size() / 5 + 48000) << row.name << ": silence after the cut";
        }
        else
        {
            EXPECT_EQ(underruns(), before) << row.name;
            // The last sound must lie beyond frame 139200, within a tenth of a second of the
            // sample's end.
            EXPECT_GT(lastSound, values.size() - 4800) << row.name << ": plays to the end";
        }
        lib().ClearTrackInstrument(1);
    }
}
