// A table of hostile inputs through the C interface: one row per argument of
// each export, every hostile value of that argument's type tried with the
// other arguments held at ordinary values, while audio runs. Each answer is
// checked against the result, the message and the later state the export
// documents; after every row the engine must still be rendering.

#include "EngineProbe.h"
#include "HostileInputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace
{
using hostile::bools;
using hostile::doubles;
using hostile::floats;
using hostile::int64s;
using hostile::ints;

// One overload per argument type used by the rows, so that row() can print whatever value it
// holds. Texts over 50 bytes are cut: the 400000-byte nested array of MasterEffects shows as its
// first 30 characters and "...(400000 bytes)", while a text of exactly 50 bytes is printed whole.
std::string show(const char* s)
{
    // Building a std::string from a null pointer is undefined, and null is one of the values
    // tried, so it is answered first.
    if (s == nullptr)
        return "NULL";
    std::string t(s);
    return "\"" + (t.size() > 50 ? t.substr(0, 30) + "...(" + std::to_string(t.size()) + " bytes)" : t) +
           "\"";
}
std::string show(double v)
{
    char b[40];
    // Six significant digits: two values that differ only after the sixth print alike in a label.
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}
std::string show(int64_t v)
{
    return std::to_string(v);
}
std::string show(int32_t v)
{
    return std::to_string(v);
}
std::string show(uint8_t v)
{
    // uint8_t is a character type and a stream would print it as a character; the conversion gives
    // the number, such as 255.
    return std::to_string(static_cast<int>(v));
}
std::string show(float v)
{
    return show(static_cast<double>(v));
}

// The limit the tests expect the engine to apply to gains and pans. The comparisons are written so
// that NaN has a defined result: NaN < hi is false, so it becomes hi. With 0 and 2, a NaN gives 2,
// minus infinity gives 0 and 1.5 stays 1.5. Rewriting it with the comparisons turned round changes
// the NaN case.
float limitFloat(float v, float lo, float hi)
{
    v = v < hi ? v : hi;
    return v > lo ? v : lo;
}

// "%.6g" as the engine writes numbers.
std::string number(double v)
{
    // Used to build the exact text to look for in the meters: 2.0 gives "2" and one third gives
    // "0.333333". Another precision here would make the searches miss.
    char b[40];
    std::snprintf(b, sizeof b, "%.6g", v);
    return b;
}

// All tests of this suite share one running engine and one set of files. Clips, mixer channels,
// tempo and position therefore carry over from row to row and from test to test, and a test that
// changes an engine-wide setting has to put it back itself unless SetUp does.
class HostileTable : public testing::Test
{
protected:
    // Runs once for the suite. The driver is chosen before the engine is initialised, and audio
    // starts last; a failed ASSERT leaves the function at once, so later steps do not run on an
    // engine that did not come up.
    static void SetUpTestSuite()
    {
        // Without a display the plug-in editor cannot open, which the LoadVST3 slotId row counts
        // on when it expects OpenVST3Editor to return 0. It has to happen before the engine
        // starts.
        unsetenv("DISPLAY");
        files = new hostile::Files;
        // This hook is static, so the fixture's own lib member does not exist here and the library
        // is fetched directly.
        EngineLibrary& lib = engineLibrary();
        ASSERT_EQ(lib.SetDriverType("Virtual"), 1);
        ASSERT_EQ(lib.InitAudioEngine(), 1) << lib.lastError();
        ASSERT_EQ(lib.StartAudio(), 1) << lib.lastError();
    }
    static void TearDownTestSuite()
    {
        // The engine goes down before the files object is deleted, because loaded instruments may
        // still be streaming from its paths.
        engineLibrary().ShutdownAudioEngine();
        std::printf("[hostile] %ld inputs tried in %ld rows\n", inputs, rows);
        delete files;
        files = nullptr;
    }

    // Gives each test the same start: no tone, master gain 1, a moving timeline and a playable
    // track 1 with root key 60. Tempo, position, clips and mixer channels are not touched. If the
    // load fails, googletest skips the test body.
    void SetUp() override
    {
        lib.StopTestTone();
        lib.SetMasterGain(1.0f);
        lib.PlayTransport();
        ASSERT_EQ(lib.LoadInstrumentToTrack(1, files->goodWav.c_str(), 60), 1) << lib.lastError();
    }

    // One row: an export's argument and its hostile values.
    template <typename T>
    void row(const std::string& name, const std::vector<T>& values,
             const std::function<void(T, std::string&)>& body)
    {
        // T has to be written out at each call, as in row<float>, because a lambda is not a
        // std::function and the type cannot be deduced from it. The body runs before row()
        // returns, so lambdas may capture the caller's locals by reference.
        ++rows;
        for (const T& value : values)
        {
            // Gives for example "SetBpm bpm(120)"; the trace adds it to every failure reported
            // while the body runs. The body also receives it for its own messages.
            std::string label = name + "(" + show(value) + ")";
            SCOPED_TRACE(label);
            // Counted before the body runs, so a value whose ASSERT fails is counted too. Such an
            // ASSERT leaves only the lambda: the row goes on with the next value.
            ++inputs;
            body(value, label);
        }
        // Checked once per row and not per value, so a stalled engine is reported with the name of
        // the row; the value that caused it has to be found among those of the row.
        expectRendering(name);
    }

    void expectRendering(const std::string& after)
    {
        // A position at the very end of the timeline stays there.
        if (lib.GetTimelinePositionSamples() > (int64_t(1) << 62))
            lib.SetTimelinePositionSamples(0);
        // Read after the possible rewind above; a start taken earlier would make the rewind itself
        // look like movement.
        const int64_t start = lib.GetTimelinePositionSamples();
        // A body may have left the transport stopped, and then the position would stand still
        // although the engine renders.
        lib.PlayTransport();
        // Any change of position counts, and the wait ends as soon as one is seen; 30 seconds is
        // only the limit for slow machines and sanitizer builds.
        const bool moving = waitFor([&] { return lib.GetTimelinePositionSamples() != start; }, 30.0);
        EXPECT_TRUE(moving) << "the engine stopped rendering after the row " << after << ": "
                            << lib.GetEngineStatusJson();
    }

    // Returns a copy, so a text kept as "before" can still be compared after further calls have
    // changed the engine's last error.
    std::string error() { return lib.GetLastAudioEngineError(); }

    // Waits for a block rendered after now, so later texts reflect a call.
    void waitBlocks()
    {
        const int64_t start = lib.GetTimelinePositionSamples();
        // Two buffers and not one: the block under way when this is called may have begun before
        // the change, so only the next is sure to include it. With 512-sample buffers and a start
        // of 1000, the wait ends once the position is above 2024.
        const int64_t step = 2 * static_cast<int64_t>(lib.GetCurrentBufferSize());
        // The room is tested by subtracting from the maximum, since start + step would itself
        // overflow a signed integer near the end of the timeline.
        if (start > std::numeric_limits<int64_t>::max() - step)
            return; // the position stands at the end of the timeline
        // Needs a playing transport; with a stopped one the position does not move and the full
        // limit passes. The result is dropped: a timeout shows up in the caller's checks or in
        // expectRendering.
        waitFor([&] { return lib.GetTimelinePositionSamples() > start + step; }, 30.0);
    }

    std::vector<const char*> paths() const { return files->paths(); }

    // Each test has a fixture object of its own, but this reference leads to the one engine
    // started in SetUpTestSuite.
    EngineLibrary& lib = engineLibrary();
    // Static because the suite hooks are static and the files serve every test; valid from
    // SetUpTestSuite to TearDownTestSuite.
    static hostile::Files* files;
    // Totals over the whole suite, printed at the end, so a table that has shrunk can be noticed
    // in the log.
    static long inputs;
    static long rows;
};
hostile::Files* HostileTable::files = nullptr;
long HostileTable::inputs = 0;
long HostileTable::rows = 0;

// The message a path must give, from the readers' and loaders' own words;
// empty when the file is good, "*" when any message will do.
std::string instrumentMessage(const hostile::Files& f, const char* path)
{
    // The tests below run from the exact to the general and the first match decides. Null must
    // come first, as the std::string after it cannot be built from null.
    if (path == nullptr || *path == '\0')
        return "Instrument path is empty.";
    const std::string p = path;
    // A RIFF size past the end of the file is not checked: the chunks are
    // read as far as the bytes go.
    if (p == f.goodWav || p == f.goodStereoWav || p == f.goodSfz ||
        p.find("riff-past-end") != std::string::npos)
        return "";
    if (p == f.rateZeroWav)
        return "Unsupported WAV sample rate.";
    // The size test comes first because p.size() - 12 would wrap round for a shorter path, and
    // compare throws when its position lies past the end.
    if (p.size() >= 12 && p.compare(p.size() - 12, 12, "no-extension") == 0)
        return "Unsupported instrument format. Use WAV, SF2, SFZ or PAT.";
    // The extension must match exactly: a name ending in ".wave" is refused as a format even
    // though ".wav" is read.
    if (p.size() > 5 && p.compare(p.size() - 5, 5, ".wave") == 0)
        return "Unsupported instrument format. Use WAV, SF2, SFZ or PAT.";
    // These have no known extension, so they are refused by name before anything is opened.
    // sampleMessage expects "could not be opened" for the device paths instead, as that loader
    // does not go by the extension. A single space is not an empty path and gets the format
    // message.
    if (p == "/dev/null" || p == "/dev/zero" || p == "/dev/urandom" || p == "/usr/share/doc" || p == " ")
        return "Unsupported instrument format. Use WAV, SF2, SFZ or PAT.";
    // A path with no file fails at opening, while an empty file opens and fails at its header.
    // Both spellings, .wav and .WAV, must reach the WAV reader.
    if (p == f.missing || p.find("/empty.wav") != std::string::npos ||
        p.find("/empty.WAV") != std::string::npos)
        return p == f.missing ? "WAV file could not be opened." : "File is not a valid RIFF/WAVE file.";
    if (p.find("/empty.sf2") != std::string::npos || p.find("/empty.pat") != std::string::npos)
        return "Instrument could not be loaded.";
    if (p.find("/empty.sfz") != std::string::npos)
        return "SFZ file is empty.";
    if (p.find("no-sample.sfz") != std::string::npos)
        return "SFZ has no sample= opcode.";
    if (p == f.folderWav)
        return "WAV file could not be opened.";
    // Any path not named above must fail with some text. A new good file therefore has to be added
    // to the list that returns the empty string, or expectMessage will demand that loading it
    // fails.
    return "*";
}

// The counterpart of instrumentMessage for the calls that read only WAV data, AddAudioClip and
// LoadSampleToInstrument. The good SFZ file is not in the list of good ones here, so it falls
// through to "*" and must be refused.
std::string sampleMessage(const hostile::Files& f, const char* path)
{
    if (path == nullptr || *path == '\0')
        return "Sample path is empty.";
    const std::string p = path;
    if (p == f.goodWav || p == f.goodStereoWav || p.find("riff-past-end") != std::string::npos)
        return "";
    if (p == f.rateZeroWav)
        return "Unsupported WAV sample rate.";
    if (p == f.missing || p == f.folderWav || p == "/dev/zero" || p == "/dev/urandom" || p == "/dev/null" ||
        p == "/usr/share/doc")
        return "WAV file could not be opened.";
    // One test covers the empty files of every extension, because here the content decides: no
    // bytes means no RIFF header, whatever the name.
    if (p.find("/empty.") != std::string::npos)
        return "File is not a valid RIFF/WAVE file.";
    return "*";
}

// Checks result and last error as a pair. An empty expectation wants 1 and an empty error, so a
// success must also clear an older message; "*" wants 0 and any text; anything else wants 0 and
// exactly that text.
void expectMessage(const std::string& expected, int result, const std::string& actual)
{
    if (expected.empty())
    {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(actual, "");
    }
    else
    {
        EXPECT_EQ(result, 0);
        if (expected == "*")
        {
            EXPECT_FALSE(actual.empty());
        }
        else
        {
            EXPECT_EQ(actual, expected);
        }
    }
}
} // namespace

// Clips 7, 8 and 9 are added again and again without a removal between, so adding under an id
// already in use has to succeed throughout.
TEST_F(HostileTable, AudioClips)
{
    // Every integer is a valid clip id, negative ones and zero included. The second removal and
    // the last gain call must both return 0, which shows that the first removal took the clip out
    // completely.
    row<int32_t>("AddAudioClip clipId", ints(),
                 [&](int32_t id, std::string&)
                 {
                     EXPECT_EQ(lib.AddAudioClip(id, 1, files->goodWav.c_str(), 0, 0, 0), 1);
                     EXPECT_EQ(error(), "");
                     EXPECT_EQ(lib.SetAudioClipGain(id, 0.5f), 1);
                     EXPECT_EQ(lib.RemoveAudioClip(id), 1);
                     EXPECT_EQ(lib.RemoveAudioClip(id), 0);
                     EXPECT_EQ(lib.SetAudioClipGain(id, 0.5f), 0);
                 });
    row<int32_t>("AddAudioClip trackId", ints(),
                 [&](int32_t track, std::string&)
                 {
                     EXPECT_EQ(lib.AddAudioClip(7, track, files->goodWav.c_str(), 0, 0, 0), 1);
                     EXPECT_EQ(error(), "");
                 });
    row<const char*>("AddAudioClip path", paths(),
                     [&](const char* path, std::string&)
                     {
                         // A good clip is put under id 8 before each path is tried. The gain call
                         // at the end can then tell whether a clip is still there after a refused
                         // add.
                         ASSERT_EQ(lib.AddAudioClip(8, 1, files->goodWav.c_str(), 0, 0, 0), 1);
                         const int r = lib.AddAudioClip(8, 1, path, 0, 0, 0);
                         expectMessage(sampleMessage(*files, path), r, error());
                         EXPECT_EQ(lib.SetAudioClipGain(8, 1.0f), 1)
                             << "a failed add must leave the clip that was there";
                     });
    // Every position and length, with the transport playing over the clip.
    for (const char* which : {"startSample", "sourceOffset", "lengthSamples"})
    {
        row<int64_t>(std::string("AddAudioClip ") + which, int64s(),
                     [&](int64_t v, std::string&)
                     {
                         const std::string w = which;
                         // Only the argument named by the row takes the hostile value; the others
                         // stay at 1000, 0 and 0. A start of 1000 leaves room to place the
                         // timeline ahead of the clip.
                         const int64_t start = w == "startSample" ? v : 1000;
                         const int64_t offset = w == "sourceOffset" ? v : 0;
                         const int64_t length = w == "lengthSamples" ? v : 0;
                         EXPECT_EQ(
                             lib.AddAudioClip(9, 1, files->goodStereoWav.c_str(), start, offset, length), 1);
                         EXPECT_EQ(error(), "");
                         // Places the timeline 100 samples before the clip so that the next blocks
                         // run across its start: for a start of 1000 it begins at 900. Starts up
                         // to 100, negative ones included, are passed on unchanged, which also
                         // keeps the smallest int64_t from overflowing in the subtraction.
                         lib.SetTimelinePositionSamples(start > 100 ? start - 100 : start);
                         waitBlocks();
                     });
    }
    // Every gain has to be accepted for a clip that exists; what the clip then sounds like is not
    // measured here.
    row<float>("SetAudioClipGain gain", floats(),
               [&](float gain, std::string&)
               {
                   ASSERT_EQ(lib.AddAudioClip(9, 1, files->goodWav.c_str(), 0, 0, 0), 1);
                   EXPECT_EQ(lib.SetAudioClipGain(9, gain), 1);
               });
    row<int32_t>("RemoveAudioClip clipId", ints(),
                 [&](int32_t id, std::string&)
                 {
                     // Clips of earlier rows may still hold this id, so the first result can be 1
                     // or 0 and is ignored. From here on the id is certainly unused, and the
                     // message is read only now because the first call may have changed it.
                     lib.RemoveAudioClip(id);
                     const std::string before = error();
                     EXPECT_EQ(lib.RemoveAudioClip(id), 0);
                     EXPECT_EQ(lib.SetAudioClipGain(id, 1.0f), 0);
                     EXPECT_EQ(error(), before);
                 });
}

// The loading rows use track 2 for their paths and root keys, while track 1 keeps the instrument
// from SetUp, which the volume and pan rows play.
TEST_F(HostileTable, TracksAndInstruments)
{
    row<int32_t>("CreateSamplerInstrument trackId", ints(),
                 [&](int32_t track, std::string&)
                 {
                     lib.PlayTestTone(0.0f, 0.0f); // leaves a known last error in place
                     const std::string before = error();
                     EXPECT_EQ(lib.CreateSamplerInstrument(track), 1);
                     EXPECT_EQ(error(), before);
                 });
    // Clearing succeeds whether or not the track has an instrument, and it empties the last error.
    row<int32_t>("ClearTrackInstrument trackId", ints(),
                 [&](int32_t track, std::string&)
                 {
                     EXPECT_EQ(lib.ClearTrackInstrument(track), 1);
                     EXPECT_EQ(error(), "");
                 });
    row<int32_t>("LoadInstrumentToTrack trackId", ints(),
                 [&](int32_t track, std::string&)
                 {
                     EXPECT_EQ(lib.LoadInstrumentToTrack(track, files->goodWav.c_str(), 60), 1);
                     EXPECT_EQ(error(), "");
                     // A note right after the load makes the audio thread use the new instrument
                     // under this track number.
                     lib.SendMidiNoteOn(track, 0, 60, 1.0f);
                     lib.SendMidiNoteOff(track, 0, 60);
                 });
    row<const char*>("LoadInstrumentToTrack path", paths(),
                     [&](const char* path, std::string&)
                     {
                         const int r = lib.LoadInstrumentToTrack(2, path, 60);
                         expectMessage(instrumentMessage(*files, path), r, error());
                     });
    row<int32_t>("LoadInstrumentToTrack rootKey", ints(),
                 [&](int32_t key, std::string&)
                 {
                     EXPECT_EQ(lib.LoadInstrumentToTrack(2, files->goodWav.c_str(), key), 1);
                     // Notes far from the root key give the most extreme playback speeds, for
                     // example note 0 against the largest root key. The two limits of int32_t lie
                     // outside MIDI's range and are refused by SendMidiNoteOn, so 0, 60 and 127
                     // are the ones that sound.
                     for (int32_t note : {0, 60, 127, std::numeric_limits<int32_t>::min(),
                                          std::numeric_limits<int32_t>::max()})
                         lib.SendMidiNoteOn(2, 0, note, 1.0f);
                     waitBlocks();
                 });
    row<int32_t>("LoadSampleToInstrument trackId", ints(),
                 [&](int32_t track, std::string&)
                 {
                     EXPECT_EQ(lib.LoadSampleToInstrument(track, files->goodWav.c_str(), 60), 1);
                     EXPECT_EQ(error(), "");
                 });
    row<const char*>("LoadSampleToInstrument path", paths(),
                     [&](const char* path, std::string&)
                     {
                         const int r = lib.LoadSampleToInstrument(2, path, 60);
                         expectMessage(sampleMessage(*files, path), r, error());
                     });
    row<int32_t>("LoadSampleToInstrument rootKey", ints(),
                 [&](int32_t key, std::string&)
                 {
                     EXPECT_EQ(lib.LoadSampleToInstrument(2, files->goodWav.c_str(), key), 1);
                     // The same spread of notes as in the LoadInstrumentToTrack row, now through
                     // the other loading call.
                     for (int32_t note : {0, 60, 127, std::numeric_limits<int32_t>::min(),
                                          std::numeric_limits<int32_t>::max()})
                         lib.SendMidiNoteOn(2, 0, note, 1.0f);
                     waitBlocks();
                 });
    // Any preload: a negative one refused with its message, any other kept
    // (the smallest ones stream even this short file), and the loads after
    // it play.
    row<int32_t>("SetSamplePreloadFrames frames", ints(),
                 [&](int32_t frames, std::string&)
                 {
                     lib.PlayTestTone(0.0f, 0.0f);
                     const std::string before = error();
                     lib.SetSamplePreloadFrames(frames);
                     EXPECT_EQ(error(), frames < 0 ? "Sample preload must be 0 frames or more." : before);
                     EXPECT_EQ(lib.LoadSampleToInstrument(2, files->goodWav.c_str(), 60), 1) << error();
                     // Note 72 is an octave above the root key 60, so the sample is read at twice
                     // its speed (2 to the power 12/12), which asks more of a streamed sample than
                     // its own pitch would.
                     lib.SendMidiNoteOn(2, 0, 72, 1.0f);
                     waitBlocks();
                 });
    // The preload is a setting of the whole engine and would otherwise stay at the last value of
    // the row for every later load.
    lib.SetSamplePreloadFrames(65536);
    for (const char* which : {"SetTrackVolume", "SetTrackPan"})
    {
        row<int32_t>(std::string(which) + " trackId", ints(),
                     [&](int32_t track, std::string&)
                     {
                         // The setters report nothing about an unknown track, so an unchanged last
                         // error is the only answer there is to check. The names are compared as
                         // std::string because == on two char pointers compares addresses.
                         const std::string before = error();
                         (std::string(which) == "SetTrackVolume" ? lib.SetTrackVolume
                                                                 : lib.SetTrackPan)(track, 0.5f);
                         EXPECT_EQ(error(), before);
                     });
        row<float>(std::string(which) + " value", floats(),
                   [&](float v, std::string&)
                   {
                       (std::string(which) == "SetTrackVolume" ? lib.SetTrackVolume : lib.SetTrackPan)(1, v);
                       // The note makes the audio thread apply the value to real sound during the
                       // blocks waited for.
                       lib.SendMidiNoteOn(1, 0, 60, 1.0f);
                       waitBlocks();
                   });
    }
    for (const char* which : {"SetTrackMute", "SetTrackSolo"})
    {
        row<int32_t>(std::string(which) + " trackId", ints(),
                     [&](int32_t track, std::string&)
                     {
                         // Both setters have the same type, so one variable can hold either. Each
                         // track is switched on and off again, so none stays muted or soloed for
                         // the rows that follow.
                         auto set =
                             std::string(which) == "SetTrackMute" ? lib.SetTrackMute : lib.SetTrackSolo;
                         set(track, 1);
                         set(track, 0);
                     });
        row<uint8_t>(std::string(which) + " flag", bools(),
                     [&](uint8_t flag, std::string&)
                     {
                         // The flag is a plain byte, so values other than 0 and 1 can arrive. It
                         // stays set while blocks are rendered and is then cleared for track 1.
                         auto set =
                             std::string(which) == "SetTrackMute" ? lib.SetTrackMute : lib.SetTrackSolo;
                         set(1, flag);
                         waitBlocks();
                         set(1, 0);
                     });
    }
}

// The first loop sends live notes, the second schedules them; each pass varies one argument,
// counted from the track, and holds the others at ordinary values.
TEST_F(HostileTable, LiveAndScheduledNotes)
{
    for (int argument = 0; argument < 4; ++argument)
    {
        if (argument < 3)
            row<int32_t>("SendMidiNoteOn/Off argument " + std::to_string(argument + 1), ints(),
                         [&](int32_t v, std::string&)
                         {
                             // Track, channel and note. With argument 1 and a value of 16 this
                             // becomes 1, 16, 60: channel 16 is out of range, so both calls must
                             // return 0. With argument 0 any value is valid, since every integer
                             // is a track number.
                             int32_t a[3] = {1, 0, 60};
                             a[argument] = v;
                             const std::string before = error();
                             // A channel or note outside MIDI's range has no message.
                             const bool valid = a[1] >= 0 && a[1] <= 15 && a[2] >= 0 && a[2] <= 127;
                             EXPECT_EQ(lib.SendMidiNoteOn(a[0], a[1], a[2], 0.8f), valid ? 1 : 0);
                             EXPECT_EQ(lib.SendMidiNoteOff(a[0], a[1], a[2]), valid ? 1 : 0);
                             // A valid pair of calls must leave the earlier error as it was; it
                             // neither sets nor clears it.
                             EXPECT_EQ(error(), valid ? before : std::string("Invalid MIDI message."));
                         });
        else
            row<float>("SendMidiNoteOn velocity", floats(),
                       [&](float v, std::string&)
                       {
                           // Any velocity is accepted. The note is held for some blocks before its
                           // note-off, so the value reaches the sound.
                           EXPECT_EQ(lib.SendMidiNoteOn(1, 0, 60, v), 1);
                           waitBlocks();
                           lib.SendMidiNoteOff(1, 0, 60);
                       });
    }
    for (int argument = 0; argument < 6; ++argument)
    {
        // Read once for each argument while the timeline goes on, so later values of a row may
        // schedule notes at a position that has already passed. That is allowed and part of what
        // is tried.
        const int64_t now = lib.GetTimelinePositionSamples();
        if (argument < 3)
            row<int32_t>("ScheduleMidiNote* argument " + std::to_string(argument + 1), ints(),
                         [&](int32_t v, std::string&)
                         {
                             int32_t a[3] = {1, 0, 60};
                             a[argument] = v;
                             // No answer is checked for scheduled notes; the test is that the
                             // engine still renders when row() looks at the end.
                             lib.ScheduleMidiNoteSamples(a[0], a[1], a[2], 0.8f, now + 100, 200);
                             lib.ScheduleMidiNoteBeats(a[0], a[1], a[2], 0.8f, 0.0, 0.1);
                         });
        else if (argument == 3)
            row<float>("ScheduleMidiNote* velocity", floats(),
                       [&](float v, std::string&)
                       {
                           lib.ScheduleMidiNoteSamples(1, 0, 60, v, now, 100);
                           lib.ScheduleMidiNoteBeats(1, 0, 60, v, 0.0, 0.1);
                       });
        else
        {
            row<int64_t>("ScheduleMidiNoteSamples " + std::string(argument == 4 ? "start" : "length"),
                         int64s(),
                         [&](int64_t v, std::string&)
                         {
                             lib.ScheduleMidiNoteSamples(1, 0, 60, 0.8f, argument == 4 ? v : now,
                                                         argument == 5 ? v : 100);
                             // A note far along the timeline would never be reached by waiting, so
                             // the timeline jumps to it. Zero and negative starts, and the rows
                             // about length, return to the position read before the row.
                             lib.SetTimelinePositionSamples(argument == 4 && v > 0 ? v : now);
                             waitBlocks();
                         });
            row<double>("ScheduleMidiNoteBeats " + std::string(argument == 4 ? "startBeat" : "lengthBeats"),
                        doubles(),
                        [&](double v, std::string&) {
                            lib.ScheduleMidiNoteBeats(1, 0, 60, 0.8f, argument == 4 ? v : 0.0,
                                                      argument == 5 ? v : 0.5);
                        });
        }
    }
    // The rows above may leave the timeline near its end, where the position has no room to move.
    lib.SetTimelinePositionSamples(0);
}

// The tempo row also schedules by beats, since that is where an extreme tempo enters the
// arithmetic for sample positions.
TEST_F(HostileTable, TransportAndTempo)
{
    row<double>("SetBpm bpm", doubles(),
                [&](double bpm, std::string&)
                {
                    lib.SetBpm(bpm);
                    // The lowest tempo is 1 and no upper limit is expected: 0.5 reads back as 1
                    // and 300 as 300. NaN > 1.0 is false, so NaN also gives 1. The comparison is
                    // exact, so the value must come back without rounding.
                    const double expected = bpm > 1.0 ? bpm : 1.0;
                    EXPECT_EQ(lib.GetBpm(), expected);
                    // At the lowest tempo one beat lasts 60 seconds, so this note starts a full
                    // minute into the timeline; at very high tempos its length shrinks towards
                    // nothing.
                    lib.ScheduleMidiNoteBeats(1, 0, 60, 0.8f, 1.0, 1.0);
                    const std::string status = lib.GetEngineStatusJson();
                    // rfind with position 0 looks only at the very start, so this is a test for a
                    // prefix.
                    EXPECT_EQ(status.rfind("{\"playing\":", 0), 0u) << status;
                });
    // The tempo belongs to the shared engine and is not reset by SetUp.
    lib.SetBpm(120.0);
    row<int64_t>("SetTimelinePositionSamples positionSamples", int64s(),
                 [&](int64_t p, std::string&)
                 {
                     lib.SetTimelinePositionSamples(p);
                     // Negative positions are taken as 0.
                     const int64_t expected = p > 0 ? p : 0;
                     const int64_t now = lib.GetTimelinePositionSamples();
                     // The transport plays on between the two calls, so the position may already
                     // be past the one set. The slack of 1 << 20 is 1048576 samples, about 22
                     // seconds at 48000 Hz, enough for a slow run.
                     EXPECT_GE(now, expected);
                     EXPECT_TRUE(now - expected < 1 << 20 ||
                                 expected > std::numeric_limits<int64_t>::max() - (1 << 20));
                     waitBlocks();
                     // At the end of the timeline the position must stay there; one that wrapped
                     // round would turn negative.
                     EXPECT_GE(lib.GetTimelinePositionSamples(), 0);
                 });
    lib.SetTimelinePositionSamples(0);
}

// The order matters: the tone rows run first with hostile values, then the gain row measures an
// ordinary tone, which shows that nothing from them stuck.
TEST_F(HostileTable, TestToneMasterGainAndMixerChannels)
{
    row<float>("PlayTestTone frequencyHz", floats(),
               [&](float f, std::string&)
               {
                   EXPECT_EQ(lib.PlayTestTone(f, 0.1f), 1);
                   waitBlocks();
               });
    row<float>("PlayTestTone level", floats(),
               [&](float level, std::string&)
               {
                   EXPECT_EQ(lib.PlayTestTone(440.0f, level), 1);
                   waitBlocks();
               });
    // After all that, an ordinary tone reads as it should, through every
    // master gain: the meters show the tone times the limited gain.
    for (int track = 1; track < 3; ++track)
        lib.ClearTrackInstrument(track);
    // With the transport stopped, clips and notes left on the timeline do not sound over the tone.
    // The position also stands still, which is why the next row polls the meters instead of
    // calling waitBlocks.
    lib.StopTransport();
    row<float>("SetMasterGain gain", floats(),
               [&](float gain, std::string& label)
               {
                   ASSERT_EQ(lib.PlayTestTone(440.0f, 0.1f), 1);
                   lib.SetMasterGain(gain);
                   // A gain of 0.5 gives peaks of 0.05, a gain of 5 is limited to 2 and gives 0.2,
                   // and a negative one gives silence.
                   const double expected = 0.1 * limitFloat(gain, 0.0f, 2.0f);
                   const bool seen = waitFor(
                       [&]
                       {
                           // The meters follow a new gain only after further rendering, so they
                           // are read until both sides are within 0.01 of the expected peak.
                           const MasterPeaks p = currentPeaks(lib);
                           return std::abs(p.left - expected) < 0.01 && std::abs(p.right - expected) < 0.01;
                       },
                       3.0);
                   EXPECT_TRUE(seen) << label << " expected peaks " << expected << ": "
                                     << lib.GetMixerMetersJson();
               });
    lib.SetMasterGain(1.0f);
    lib.StopTestTone();
    // The rows below use waitBlocks and need a moving timeline again.
    lib.PlayTransport();

    // Cuts the object of one channel out of the meters text. The comma in the key keeps id 7 from
    // matching 77, and the first closing brace ends the object because it holds no nested one. An
    // unknown id gives an empty string.
    auto channelText = [&](int32_t id)
    {
        const std::string meters = lib.GetMixerMetersJson();
        const std::string key = "{\"id\":" + std::to_string(id) + ",";
        const size_t at = meters.find(key);
        return at == std::string::npos ? std::string() : meters.substr(at, meters.find('}', at) - at + 1);
    };
    row<int32_t>(
        "SetMixerChannel channelId", ints(),
        [&](int32_t id, std::string&)
        {
            // 0.5 and 0.25 are exact in binary, so they print without rounding and the whole
            // object can be compared as text. Any integer is a valid channel id.
            lib.SetMixerChannel(id, 0.5f, 0.25f, 0, 0);
            waitBlocks();
            EXPECT_EQ(channelText(id),
                      "{\"id\":" + std::to_string(id) +
                          ",\"gain\":0.5,\"pan\":0.25,\"mute\":false,\"solo\":false,\"left\":0,\"right\":0}");
        });
    row<float>("SetMixerChannel gain", floats(),
               [&](float gain, std::string&)
               {
                   lib.SetMixerChannel(77, gain, 0.0f, 0, 0);
                   waitBlocks();
                   // A gain of 3 must read as "gain":2 with its comma; the comma keeps 2 from
                   // matching the beginning of a longer number such as 2.5.
                   EXPECT_NE(channelText(77).find("\"gain\":" + number(limitFloat(gain, 0.0f, 2.0f)) + ","),
                             std::string::npos)
                       << channelText(77);
               });
    row<float>("SetMixerChannel pan", floats(),
               [&](float pan, std::string&)
               {
                   lib.SetMixerChannel(77, 1.0f, pan, 0, 0);
                   waitBlocks();
                   // The pan is limited to -1 and 1 in the same way, so -5 must read as -1.
                   EXPECT_NE(channelText(77).find("\"pan\":" + number(limitFloat(pan, -1.0f, 1.0f)) + ","),
                             std::string::npos)
                       << channelText(77);
               });
    row<uint8_t>(
        "SetMixerChannel mute, solo", bools(),
        [&](uint8_t flag, std::string&)
        {
            // Mute and solo take the same byte at once; any value other than 0 must read back as
            // true for both.
            lib.SetMixerChannel(77, 1.0f, 0.0f, flag, flag);
            waitBlocks();
            const std::string word = flag != 0 ? "true" : "false";
            EXPECT_NE(channelText(77).find("\"mute\":" + word + ",\"solo\":" + word), std::string::npos)
                << channelText(77);
        });
}

// Each row ends its value by putting back a setting known to work, so that one refused or odd
// setting does not decide how the next one fares.
TEST_F(HostileTable, DeviceSettings)
{
    row<int32_t>("SetBufferSize bufferSize", ints(),
                 [&](int32_t size, std::string&)
                 {
                     lib.PlayTestTone(0.0f, 0.0f);
                     const std::string before = error();
                     const int r = lib.SetBufferSize(size);
                     // Sizes below 16 must be refused. A larger one may go either way, but the
                     // message has to fit the answer: the fixed text after a refusal, the earlier
                     // error after a success.
                     if (size < 16)
                     {
                         EXPECT_EQ(r, 0);
                     }
                     if (r == 0)
                     {
                         EXPECT_EQ(error(), "Unsupported buffer size.");
                     }
                     else
                     {
                         EXPECT_EQ(error(), before);
                     }
                     EXPECT_EQ(lib.SetBufferSize(512), 1);
                 });
    row<double>("SetSampleRate sampleRate", doubles(),
                [&](double rate, std::string&)
                {
                    const int r = lib.SetSampleRate(rate);
                    // Rates below 8000 must be refused; for others either answer is accepted as
                    // long as a refusal carries its message.
                    if (rate < 8000.0)
                    {
                        EXPECT_EQ(r, 0);
                    }
                    if (r == 0)
                    {
                        EXPECT_EQ(error(), "Unsupported sample rate.");
                    }
                    EXPECT_EQ(lib.SetSampleRate(44100.0), 1);
                });
    row<const char*>("SetDriverType driverType", hostile::names(),
                     [&](const char* name, std::string&)
                     {
                         const std::string before = error();
                         // Only null has a prescribed result. Other names may be taken or refused,
                         // and in both cases the last error stays as it was.
                         const int r = lib.SetDriverType(name);
                         if (name == nullptr)
                         {
                             EXPECT_EQ(r, 0);
                         }
                         EXPECT_EQ(error(), before);
                         // A hostile name may have switched the driver, so the Virtual one is
                         // chosen again and audio started, which the rendering check after the row
                         // needs.
                         EXPECT_EQ(lib.SetDriverType("Virtual"), 1);
                         EXPECT_EQ(lib.StartAudio(), 1);
                     });
    for (const char* which : {"SetOutputDevice", "SetInputDevice"})
    {
        row<const char*>(std::string(which) + " deviceName", hostile::names(),
                         [&](const char* name, std::string&)
                         {
                             auto set = std::string(which) == "SetOutputDevice" ? lib.SetOutputDevice
                                                                                : lib.SetInputDevice;
                             // The setters are judged by the last error alone. Each name is
                             // followed by null, which returns to the default device before the
                             // next value.
                             const std::string before = error();
                             set(name);
                             EXPECT_EQ(error(), before);
                             set(nullptr);
                             // A device the framework refused to open is closed; the host's
                             // way back is the default device and InitAudioEngine.
                             if (lib.InitAudioEngine() == 1)
                                 lib.StartAudio();
                         });
    }
    // This row has its own short list because the call may take as long as it is told to, and a
    // very large number could hold the test up.
    row<int32_t>(
        "DispatchEditorMessages maxMilliseconds", {std::numeric_limits<int32_t>::min(), -1000, -1, 0, 1, 10},
        [&](int32_t ms, std::string&)
        {
            const std::string before = error();
            const auto start = std::chrono::steady_clock::now();
            const int r = lib.DispatchEditorMessages(ms);
            const double took =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            EXPECT_TRUE(r == 0 || r == 1);
            // A negative time counts as 0: -1000 must return within 200 ms and 10 within 210 ms.
            EXPECT_LT(took, std::max(ms, 0) + 200.0);
            EXPECT_EQ(error(), before);
        });
}

// The rows up to the skip need no plug-in and run everywhere; those after it need the test synth.
TEST_F(HostileTable, PlugIns)
{
    const std::string synth = hostile::testSynthPath();
    // The list holds a pointer into synth, which therefore has to stay unchanged until the rows
    // that use the list are done.
    std::vector<const char*> pluginPaths = paths();
    if (!synth.empty())
        pluginPaths.push_back(synth.c_str());
    row<const char*>(
        "ScanVST3Path path", pluginPaths,
        [&](const char* path, std::string&)
        {
            // Three outcomes are possible: an empty path, the test synth, and everything else,
            // where even an existing file or folder must report that nothing was found.
            const int r = lib.ScanVST3Path(path);
            if (path == nullptr || *path == '\0')
            {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(error(), "VST3 scan path is empty.");
            }
            else if (!synth.empty() && synth == path)
            {
                EXPECT_EQ(r, 1);
                EXPECT_NE(std::string(lib.GetVST3PluginsJson()).find("Orvanel"), std::string::npos);
            }
            else
            {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(error(), "No VST3 files or packages were found at the requested path.");
            }
        });
    row<const char*>(
        "LoadVST3 path", pluginPaths,
        [&](const char* path, std::string&)
        {
            const int r = lib.LoadVST3(2, path, 6);
            if (path == nullptr || *path == '\0')
            {
                EXPECT_EQ(error(), "VST3 path is empty.");
            }
            else if (!synth.empty() && synth == path)
            {
                EXPECT_EQ(r, 1) << error();
            }
            else if (std::string(path) != files->folder.path())
            {
                // The test folder itself is left out of this exact check; for it the check below
                // asks only that a failed load gives some message.
                EXPECT_EQ(error(), "No VST3 plugin description was found for the requested file or package.");
            }
            if (r == 0)
            {
                EXPECT_NE(error(), "");
            }
        });
    row<int32_t>("OpenVST3Editor slotId", ints(),
                 [&](int32_t slot, std::string&)
                 {
                     // The row before may have left the synth loaded for track 6. With it unloaded
                     // no slot is in use, so every slot number, valid or not, must give the same
                     // answer.
                     lib.UnloadVST3ForTrack(6);
                     EXPECT_EQ(lib.OpenVST3Editor(slot), 0);
                     EXPECT_EQ(error(), "VST3 plugin is not loaded.");
                 });
    row<int32_t>("SetVST3Parameter slotId", ints(),
                 [&](int32_t slot, std::string&)
                 {
                     // Relies on the slots emptied by the row above.
                     EXPECT_EQ(lib.SetVST3Parameter(slot, 0, 0.5f), 0);
                     EXPECT_EQ(error(), "VST3 plugin is not loaded.");
                 });
    row<int32_t>("UnloadVST3ForTrack trackId", ints(),
                 [&](int32_t track, std::string&)
                 {
                     // Unloading a track that has no plug-in counts as a success and clears the
                     // last error.
                     EXPECT_EQ(lib.UnloadVST3ForTrack(track), 1);
                     EXPECT_EQ(error(), "");
                 });
    // Leaves the test here; the rows above have already run and their failures still count.
    if (synth.empty())
        GTEST_SKIP() << "the test synth was not built";
    // A whole life for each slot number: load, set a parameter, try the editor, send a note,
    // unload. The unload goes by track, and the last call shows that it emptied the slot too.
    row<int32_t>("LoadVST3 slotId", ints(),
                 [&](int32_t slot, std::string&)
                 {
                     EXPECT_EQ(lib.LoadVST3(slot, synth.c_str(), 6), 1) << error();
                     EXPECT_EQ(lib.SetVST3Parameter(slot, 0, 0.5f), 1) << error();
                     EXPECT_EQ(lib.OpenVST3Editor(slot), 0) << "no display here";
                     EXPECT_NE(error(), "");
                     // The note is sent directly before the unload, so the plug-in is taken away
                     // while it has something to play.
                     lib.SendMidiNoteOn(6, 0, 60, 1.0f);
                     EXPECT_EQ(lib.UnloadVST3ForTrack(6), 1);
                     EXPECT_EQ(lib.SetVST3Parameter(slot, 0, 0.5f), 0);
                 });
    row<int32_t>("LoadVST3 trackId", ints(),
                 [&](int32_t track, std::string&)
                 {
                     // The same slot is loaded again for each track number, and the plug-in is
                     // unloaded by that number, so none is left when the next track is tried.
                     EXPECT_EQ(lib.LoadVST3(3, synth.c_str(), track), 1) << error();
                     EXPECT_EQ(lib.SendMidiNoteOn(track, 0, 60, 1.0f), 1);
                     waitBlocks();
                     EXPECT_EQ(lib.UnloadVST3ForTrack(track), 1);
                 });
    // Loaded once for the two rows below, which only change its parameters; unloaded after them.
    ASSERT_EQ(lib.LoadVST3(4, synth.c_str(), 8), 1) << error();
    row<int32_t>("SetVST3Parameter parameterIndex", ints(),
                 [&](int32_t index, std::string&)
                 {
                     const int r = lib.SetVST3Parameter(4, index, 0.5f);
                     // Indexes 0 to 2 must work; negative ones and those above 1048576 must fail.
                     // An index between, such as 3, may go either way and is not checked.
                     if (index >= 0 && index < 3)
                     {
                         EXPECT_EQ(r, 1);
                     }
                     // JUCE-built plug-ins also list parameters for MIDI controllers, so
                     // the count is larger than the synth's own three.
                     else if (index < 0 || index > (1 << 20))
                     {
                         EXPECT_EQ(r, 0);
                         EXPECT_EQ(error(), "VST3 parameter index is out of range.");
                     }
                 });
    row<float>("SetVST3Parameter value", floats(),
               [&](float value, std::string&)
               {
                   // Every float is accepted, out of range or not; the value the plug-in ends up
                   // with is not read back.
                   EXPECT_EQ(lib.SetVST3Parameter(4, 2, value), 1);
                   EXPECT_EQ(error(), "");
               });
    lib.UnloadVST3ForTrack(8);
}

TEST_F(HostileTable, ArgumentFreeExportsInEveryState)
{
    // No arguments to vary: each is called in each lifecycle state instead.
    row<int32_t>("lifecycle and queries", {0, 1, 2, 3},
                 [&](int32_t state, std::string&)
                 {
                     // The states run in order: 0 leaves the engine running, 1 stops audio, 2
                     // shuts the engine down, 3 initialises it a second time. Each pass ends with
                     // audio started, so the next begins from a running engine and the rendering
                     // check can pass.
                     if (state == 1)
                         lib.StopAudio();
                     if (state == 2)
                         lib.ShutdownAudioEngine();
                     if (state == 3)
                     {
                         // Initialising an engine that is already up must succeed and clear the
                         // last error.
                         EXPECT_EQ(lib.InitAudioEngine(), 1);
                         EXPECT_EQ(error(), "");
                     }
                     EXPECT_NE(lib.GetLastAudioEngineError(), nullptr);
                     // The texts must keep their opening in every state, also after a shutdown, so
                     // that a host can go on parsing them.
                     EXPECT_EQ(std::string(lib.GetEngineStatusJson()).rfind("{\"playing\":", 0), 0u);
                     EXPECT_EQ(std::string(lib.GetAvailableDriverTypesJson()).rfind("{\"drivers\":[", 0), 0u);
                     EXPECT_EQ(std::string(lib.GetAvailableDevicesJson()).rfind("{\"devices\":[", 0), 0u);
                     EXPECT_EQ(std::string(lib.GetMixerMetersJson()).rfind("{\"master\":{\"left\":", 0), 0u);
                     EXPECT_EQ(std::string(lib.GetVST3PluginsJson()).rfind("{\"plugins\":[", 0), 0u);
                     EXPECT_NE(lib.GetCurrentDriverType(), nullptr);
                     EXPECT_NE(lib.GetCurrentOutputDeviceName(), nullptr);
                     // These three have no single right value across the states, so they are only
                     // called.
                     lib.GetCurrentSampleRate();
                     lib.GetCurrentBufferSize();
                     lib.GetCurrentLatencyMs();
                     lib.StopTransport();
                     // The play flag is kept apart from the audio: it must follow both calls even
                     // while the engine is shut down.
                     EXPECT_EQ(lib.IsTransportPlaying(), 0);
                     lib.PlayTransport();
                     EXPECT_EQ(lib.IsTransportPlaying(), 1);
                     lib.StopTestTone();
                     // Starting audio that already runs, as in state 0, is a success as well.
                     const int started = lib.StartAudio();
                     if (state == 2)
                     {
                         EXPECT_EQ(started, 0);
                         EXPECT_EQ(error(), "Audio engine is not initialized.");
                         // After a shutdown the tone is refused like the start; the engine is then
                         // initialised and started, in that order, for the next state.
                         EXPECT_EQ(lib.PlayTestTone(440.0f, 0.1f), 0);
                         EXPECT_EQ(lib.InitAudioEngine(), 1);
                         EXPECT_EQ(lib.StartAudio(), 1);
                     }
                     else
                     {
                         EXPECT_EQ(started, 1);
                     }
                 });
}

// The master effects' settings and sends: every hostile number and text is
// taken or refused with a reason, and the effects render on.
TEST_F(HostileTable, MasterEffects)
{
    // Both effects are switched on first, so that the sends tried below really feed something that
    // renders.
    ASSERT_EQ(lib.SetMasterEffectsJson("{\"reverb\":{\"enabled\":true},\"chorus\":{\"enabled\":true}}"), 1)
        << error();
    ASSERT_EQ(lib.LoadSampleToInstrument(1, files->goodWav.c_str(), 60), 1) << error();
    lib.PlayTransport();
    for (int which = 0; which < 2; ++which)
        row<float>(which == 0 ? "SetTrackSends reverb" : "SetTrackSends chorus", floats(),
                   [&](float value, std::string& label)
                   {
                       // Sends are refused and not limited. Both comparisons are false for NaN, so
                       // NaN counts as invalid here, while limitFloat would turn it into the upper
                       // limit. 1.0 is still valid.
                       const bool valid = value >= 0.0f && value <= 1.0f;
                       const int r =
                           which == 0 ? lib.SetTrackSends(1, value, 0.5f) : lib.SetTrackSends(1, 0.5f, value);
                       EXPECT_EQ(r, valid ? 1 : 0) << label;
                       EXPECT_EQ(error(), valid ? "" : "Track sends must be from 0 to 1.") << label;
                       // Played after a refusal too: the audio must go on with the sends that were
                       // set before.
                       lib.SendMidiNoteOn(1, 0, 60, 1.0f);
                       waitBlocks();
                       lib.SendMidiNoteOff(1, 0, 60);
                   });
    row<int32_t>("SetTrackSends trackId", ints(),
                 [&](int32_t track, std::string&)
                 {
                     EXPECT_EQ(lib.SetTrackSends(track, 1.0f, 1.0f), 1);
                     // The second call also takes the sends of each track back to nothing, so the
                     // row leaves none behind.
                     EXPECT_EQ(lib.SetTrackSends(track, 0.0f, 0.0f), 1);
                 });
    // 400000 bytes of correctly balanced brackets. A reader that calls itself for each level would
    // go 200000 calls deep, so the depth has to be refused before the stack runs out.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    // The same test with objects: each of the 100000 levels uses a known name, so a reader cannot
    // turn the text down at the first level for an unknown one. It is 1100001 bytes long.
    const std::string deepObject = []
    {
        std::string text;
        for (int i = 0; i < 100000; ++i)
            text += "{\"reverb\":";
        return text + "1" + std::string(100000, '}');
    }();
    std::vector<const char*> texts = hostile::names();
    // In order: a number beyond the range of double, an integer one below the smallest int32_t, a
    // string for a number, null for a flag, a repeated name whose second value is bad, an unknown
    // name made of an escaped zero character, and an array for an object.
    for (const char* text :
         {"{\"reverb\":{\"roomSize\":1e309}}", "{\"chorus\":{\"voices\":-2147483649}}",
          "{\"reverb\":{\"level\":\"0.5\"}}", "{\"reverb\":{\"enabled\":null}}",
          "{\"reverb\":{},\"reverb\":{\"width\":-1}}", "{\"\\u0000\":1}", "{\"reverb\":[]}"})
        texts.push_back(text);
    // The list keeps only the pointers, so both strings have to outlive the row.
    texts.push_back(deep.c_str());
    texts.push_back(deepObject.c_str());
    row<const char*>("SetMasterEffectsJson json", texts,
                     [&](const char* text, std::string& label)
                     {
                         // The settings are compared as a whole, so a text whose first part is
                         // good and whose second is bad must change nothing.
                         const std::string before = lib.GetMasterEffectsJson();
                         EXPECT_EQ(lib.SetMasterEffectsJson(text), 0) << label;
                         EXPECT_FALSE(error().empty()) << label;
                         EXPECT_EQ(lib.GetMasterEffectsJson(), before) << label;
                         waitBlocks();
                     });
    // The effects stay enabled; what ends here is the timeline and the sample on track 1, and
    // SetUp would bring both back for a following test.
    lib.StopTransport();
    lib.ClearTrackInstrument(1);
}
