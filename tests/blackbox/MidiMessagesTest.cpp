// MIDI channel messages through the C interface: refusals of bad bytes, their
// effect on a sampler track heard on the meters (volume, expression, pan,
// sustain, all sound off, reset), the master limiter, and the messages a
// recording plug-in receives with their exact sample positions; and MIDI
// inputs where there are none to be had.

#include "EngineLibrary.h"
#include "EngineProbe.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
EngineLibrary& lib()
{
    return engineLibrary();
}

const std::string recorder = std::string(ORVANEL_BINARY_DIR) + "/test-plugins/VST3/OrvanelMidiRecorder.vst3";

// The cases here play on the virtual device: the JACK server they would
// reach is one that runs nowhere (named before the engine is first loaded,
// since its JACK client stays on the server it first found).
const bool noJackServer =
    setenv("JACK_DEFAULT_SERVER", ("orvanel-no-server-" + std::to_string(getpid())).c_str(), 1) == 0;

bool exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

::testing::AssertionResult heard(double left, double right)
{
    const auto near = [&]
    {
        const MasterPeaks p = currentPeaks(lib());
        return std::fabs(p.left - left) < 2e-3 && std::fabs(p.right - right) < 2e-3;
    };
    if (waitFor(near, 30.0))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "meters " << lib().GetMixerMetersJson() << ", expected left " << left << " right " << right;
}

class MidiMessages : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
        ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        ASSERT_EQ(lib().StartAudio(), 1) << lib().lastError();
        rate = lib().GetCurrentSampleRate();
        levelWav = folder.file("level.wav");
        // Twenty seconds of a constant 0.5.
        fixtures::writeFileBytes(
            levelWav, makeConstantWav(16384, static_cast<int>(rate * 20), static_cast<uint32_t>(rate)));
    }
    void TearDown() override
    {
        lib().StopAudio();
        lib().ShutdownAudioEngine();
    }

    fixtures::TempDir folder;
    std::string levelWav;
    double rate = 0.0;
};
} // namespace

TEST(MidiMessageRefusals, BadStatusOrDataBytesAreRefusedWithTheirMessage)
{
    const struct
    {
        int status, data1, data2;
        bool valid;
    } cases[] = {
        {0x90, 60, 100, true},  {0x80, 60, 0, true},  {0xB0, 7, 127, true},   {0xC9, 0, 0, true},
        {0xEF, 127, 127, true}, {0xA3, 60, 10, true}, {0xD0, 64, 0, true},    {0x7F, 0, 0, false},
        {0x00, 0, 0, false},    {0xF0, 0, 0, false},  {0xF8, 0, 0, false},    {0xFF, 0, 0, false},
        {-1, 0, 0, false},      {0x190, 0, 0, false}, {0xB0, 128, 0, false},  {0xB0, 0, 128, false},
        {0xE0, -1, 0, false},   {0xE0, 0, -1, false}, {0xC0, 0, 1000, false},
    };
    for (int initialised = 0; initialised < 2; ++initialised)
    {
        if (initialised == 1)
        {
            ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
            ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        }
        for (const auto& c : cases)
        {
            const std::string where = std::to_string(c.status) + " " + std::to_string(c.data1) + " " +
                                      std::to_string(c.data2) +
                                      (initialised ? " after init" : " before init");
            lib().SetTrackVolume(3, 1.0f); // leaves the last error alone
            lib().ClearTrackInstrument(3); // clears it
            const uint8_t sent = lib().SendMidiMessage(3, c.status, c.data1, c.data2);
            EXPECT_EQ(sent, c.valid ? 1 : 0) << where;
            EXPECT_EQ(lib().lastError(), c.valid ? "" : "Invalid MIDI message.") << where;
            lib().ClearTrackInstrument(3);
            const uint8_t scheduled = lib().ScheduleMidiMessageSamples(3, c.status, c.data1, c.data2, 1000);
            // Stored before the first init too (an offline render plays it;
            // the first init discards it, as it does notes).
            const char* expected = !c.valid ? "Invalid MIDI message." : "";
            EXPECT_EQ(scheduled, c.valid ? 1 : 0) << where;
            EXPECT_EQ(lib().lastError(), expected) << where;
        }
    }
    lib().ShutdownAudioEngine();
}

TEST(MidiMessageRefusals, LiveNotesOutsideMidisRangeAreRefusedWithTheirMessage)
{
    const struct
    {
        int channel, note;
        bool valid;
    } cases[] = {
        {0, 60, true},   {15, 127, true}, {0, 0, true},   {16, 60, false},  {-1, 60, false},
        {0, 128, false}, {0, 300, false}, {0, -1, false}, {16, 300, false}, {1 << 20, 60, false},
    };
    for (int initialised = 0; initialised < 2; ++initialised)
    {
        if (initialised == 1)
        {
            ASSERT_EQ(lib().SetDriverType("Virtual"), 1);
            ASSERT_EQ(lib().InitAudioEngine(), 1) << lib().lastError();
        }
        for (const auto& c : cases)
        {
            const std::string where = "channel " + std::to_string(c.channel) + " note " +
                                      std::to_string(c.note) + (initialised ? " after init" : " before init");
            lib().ClearTrackInstrument(3); // clears the last error
            EXPECT_EQ(lib().SendMidiNoteOn(3, c.channel, c.note, 0.5f), c.valid ? 1 : 0) << where;
            EXPECT_EQ(lib().lastError(), c.valid ? "" : "Invalid MIDI message.") << where;
            lib().ClearTrackInstrument(3);
            EXPECT_EQ(lib().SendMidiNoteOff(3, c.channel, c.note), c.valid ? 1 : 0) << where;
            EXPECT_EQ(lib().lastError(), c.valid ? "" : "Invalid MIDI message.") << where;
        }
    }
    lib().ShutdownAudioEngine();
}

TEST_F(MidiMessages, APluginNeverReceivesANoteOutsideMidisRange)
{
    if (!exists(recorder))
        GTEST_SKIP() << "the recording instrument is built with the vst3 tests: " << recorder;
    const std::string record = folder.file("record.txt");
    ASSERT_EQ(setenv("ORVANEL_MIDI_RECORD", record.c_str(), 1), 0);
    ASSERT_EQ(lib().LoadVST3(4, recorder.c_str(), 9), 1) << lib().lastError();

    // Note 300 would reach the plug-in as note 44 (300 & 127), channel 16 as
    // channel 15 or 0: neither may arrive, live or scheduled.
    EXPECT_EQ(lib().SendMidiNoteOn(9, 0, 300, 1.0f), 0);
    EXPECT_EQ(lib().SendMidiNoteOn(9, 16, 45, 1.0f), 0);
    EXPECT_EQ(lib().SendMidiNoteOff(9, 0, 300), 0);
    EXPECT_EQ(lib().SendMidiNoteOn(9, 1, 45, 1.0f), 1) << "a note in range arrives";
    const int64_t at = static_cast<int64_t>(rate / 10);
    lib().ScheduleMidiNoteSamples(9, 0, 300, 1.0f, at, 100);
    lib().ScheduleMidiNoteSamples(9, 16, 61, 1.0f, at, 100);
    lib().ScheduleMidiNoteSamples(9, -1, 61, 1.0f, at, 100);
    lib().ScheduleMidiNoteSamples(9, 2, 61, 1.0f, at, 100);
    lib().PlayTransport();
    ASSERT_TRUE(waitFor([&] { return lib().GetTimelinePositionSamples() > at + 4096; }, 10.0));
    ASSERT_EQ(lib().SendMidiNoteOff(9, 1, 45), 1);
    sleepSeconds(0.1);
    ASSERT_EQ(lib().UnloadVST3ForTrack(9), 1);

    std::ifstream in(record);
    std::vector<std::vector<long long>> noteOns;
    size_t messages = 0;
    for (std::string line; std::getline(in, line);)
    {
        std::istringstream fields(line);
        std::vector<long long> bytes;
        long long position = 0;
        fields >> position;
        for (long long v; fields >> v;)
            bytes.push_back(v);
        ++messages;
        ASSERT_FALSE(bytes.empty()) << line;
        EXPECT_TRUE(bytes[0] >= 0x80 && bytes[0] <= 0xEF) << line;
        for (size_t i = 1; i < bytes.size(); ++i)
            EXPECT_TRUE(bytes[i] >= 0 && bytes[i] <= 127) << line;
        if ((bytes[0] & 0xF0) == 0x90 && bytes.size() == 3 && bytes[2] > 0)
            noteOns.push_back({bytes[0], bytes[1]});
    }
    EXPECT_GT(messages, 0u) << "the recorder wrote " << record;
    const std::vector<std::vector<long long>> expected = {{0x91, 45}, {0x92, 61}};
    EXPECT_EQ(noteOns, expected);
}

TEST_F(MidiMessages, ControllersShapeASamplerTrackAsTheyArrive)
{
    ASSERT_EQ(lib().LoadSampleToInstrument(1, levelWav.c_str(), 60), 1) << lib().lastError();
    ASSERT_EQ(lib().SendMidiMessage(1, 0x90, 60, 127), 1);
    EXPECT_TRUE(heard(0.5, 0.5));

    const struct
    {
        int controller, value;
        double left, right;
    } steps[] = {
        {7, 64, 0.5 * std::pow(64 / 127.0, 2), 0.5 * std::pow(64 / 127.0, 2)},
        {11, 100, 0.5 * std::pow(64 / 127.0, 2) * std::pow(100 / 127.0, 2),
         0.5 * std::pow(64 / 127.0, 2) * std::pow(100 / 127.0, 2)},
        {7, 127, 0.5 * std::pow(100 / 127.0, 2), 0.5 * std::pow(100 / 127.0, 2)},
        {10, 0, 0.5 * std::pow(100 / 127.0, 2), 0.0},
        {121, 0, 0.5, 0.0}, // expression back to 127, pan stays
        {10, 64, 0.5, 0.5},
    };
    for (const auto& s : steps)
    {
        ASSERT_EQ(lib().SendMidiMessage(1, 0xB0, s.controller, s.value), 1);
        EXPECT_TRUE(heard(s.left, s.right)) << "CC " << s.controller << " = " << s.value;
    }

    // Another channel's controllers leave this note alone.
    ASSERT_EQ(lib().SendMidiMessage(1, 0xB5, 7, 0), 1);
    ASSERT_EQ(lib().SendMidiMessage(1, 0xB5, 120, 0), 1);
    sleepSeconds(0.1);
    EXPECT_TRUE(heard(0.5, 0.5));

    // Sustain holds the note past its note-off (velocity 0 note-on) until
    // the pedal is let up.
    ASSERT_EQ(lib().SendMidiMessage(1, 0xB0, 64, 127), 1);
    ASSERT_EQ(lib().SendMidiMessage(1, 0x90, 60, 0), 1);
    sleepSeconds(0.2);
    EXPECT_TRUE(heard(0.5, 0.5));
    ASSERT_EQ(lib().SendMidiMessage(1, 0xB0, 64, 0), 1);
    EXPECT_TRUE(heard(0.0, 0.0));

    // All sound off stops a held note at once.
    ASSERT_EQ(lib().SendMidiNoteOn(1, 2, 60, 1.0f), 1);
    EXPECT_TRUE(heard(0.5, 0.5));
    ASSERT_EQ(lib().SendMidiMessage(1, 0xB2, 120, 0), 1);
    EXPECT_TRUE(heard(0.0, 0.0));
}

TEST_F(MidiMessages, TheMasterLimiterHoldsLoudMixesBelowFullScale)
{
    ASSERT_EQ(lib().LoadSampleToInstrument(1, levelWav.c_str(), 60), 1) << lib().lastError();
    for (int note = 0; note < 4; ++note)
        ASSERT_EQ(lib().SendMidiNoteOn(1, note, 60, 1.0f), 1);
    EXPECT_TRUE(heard(2.0, 2.0));
    lib().SetMasterLimiter(1);
    EXPECT_TRUE(heard(0.966, 0.966));
    lib().SetMasterLimiter(0);
    EXPECT_TRUE(heard(2.0, 2.0));
}

TEST_F(MidiMessages, APluginReceivesEveryMessageAtItsSample)
{
    if (!exists(recorder))
        GTEST_SKIP() << "the recording instrument is built with the vst3 tests: " << recorder;
    const std::string record = folder.file("record.txt");
    ASSERT_EQ(setenv("ORVANEL_MIDI_RECORD", record.c_str(), 1), 0);
    ASSERT_EQ(lib().LoadVST3(4, recorder.c_str(), 9), 1) << lib().lastError();

    const int64_t start = static_cast<int64_t>(rate / 4);
    const struct
    {
        int64_t at;
        int status, data1, data2;
    } scheduled[] = {
        // At one sample: controllers, the note-offs of earlier notes, note-ons,
        // then the note-offs of notes that start there.
        {start + 1000, 0x93, 64, 90},
        {start + 1000, 0x83, 62, 0},
        {start + 1000, 0xB3, 64, 127},
        {start + 1000, 0xC3, 12, 0},
        {start, 0x93, 62, 100},
        {start + 1, 0xE3, 0, 96},
        {start + 4095, 0xD3, 70, 0},
        {start + 4096, 0xA3, 64, 5},
        {start + 9999, 0xBF, 123, 0},
        // Key 66 re-struck where its note ends (the note-on stored first), and
        // key 67 with no length: it starts, then ends.
        {start + 2000, 0x93, 66, 80},
        {start + 3000, 0x93, 66, 81},
        {start + 3000, 0x83, 66, 0},
        {start + 5000, 0x83, 67, 0},
        {start + 5000, 0x93, 67, 82},
    };
    for (const auto& s : scheduled)
        ASSERT_EQ(lib().ScheduleMidiMessageSamples(9, s.status, s.data1, s.data2, s.at), 1)
            << lib().lastError();
    lib().PlayTransport();
    ASSERT_TRUE(waitFor([&] { return lib().GetTimelinePositionSamples() > start + 12000; }, 10.0));
    ASSERT_EQ(lib().SendMidiMessage(9, 0xE0, 0, 127), 1);
    sleepSeconds(0.1);
    ASSERT_EQ(lib().UnloadVST3ForTrack(9), 1);

    // The record, without the note-offs for every key and channel that the
    // host sends a plug-in when it starts.
    std::ifstream in(record);
    std::vector<std::vector<long long>> lines;
    for (std::string line; std::getline(in, line);)
    {
        std::istringstream fields(line);
        std::vector<long long> values;
        for (long long v; fields >> v;)
            values.push_back(v);
        if (lines.empty() && values.size() == 4 && (values[1] & 0xF0) == 0x80)
            continue;
        lines.push_back(values);
    }
    ASSERT_EQ(lines.size(), 15u);

    // Notes, program changes and poly pressure arrive at their exact sample.
    // VST3 carries controllers, pitch bend and channel pressure as parameter
    // changes of the plug-in's MIDI mapping, which the framework's host
    // delivers at the start of the block that holds their sample.
    const int block = lib().GetCurrentBufferSize();
    const struct
    {
        std::vector<long long> bytes;
        int64_t at;
        bool exact;
    } expected[] = {
        {{0x93, 62, 100}, 0, true},   {{0xE3, 0, 96}, 1, false},     {{0xB3, 64, 127}, 1000, false},
        {{0xC3, 12}, 1000, true},     {{0x83, 62, 0}, 1000, true},   {{0x93, 64, 90}, 1000, true},
        {{0x93, 66, 80}, 2000, true}, {{0x83, 66, 0}, 3000, true},   {{0x93, 66, 81}, 3000, true},
        {{0xD3, 70}, 4095, false},    {{0xA3, 64, 5}, 4096, true},   {{0x93, 67, 82}, 5000, true},
        {{0x83, 67, 0}, 5000, true},  {{0xBF, 123, 0}, 9999, false},
    };
    long long origin = -1;
    for (const auto& line : lines)
        if (line.size() == 4 && line[1] == 0x93 && line[2] == 62)
            origin = line[0];
    ASSERT_GE(origin, 0);
    size_t found = 0;
    long long previousExact = -1;
    for (const auto& e : expected)
    {
        for (const auto& line : lines)
        {
            if (std::vector<long long>(line.begin() + 1, line.end()) != e.bytes)
                continue;
            ++found;
            const long long at = line[0] - origin;
            if (e.exact)
            {
                EXPECT_EQ(at, e.at) << "status " << e.bytes[0];
                // Messages of one sample in the scheduler's order.
                EXPECT_GE(&line - &lines[0], previousExact) << "status " << e.bytes[0];
                previousExact = &line - &lines[0];
            }
            else
            {
                EXPECT_LE(at, e.at) << "status " << e.bytes[0];
                EXPECT_GT(at, e.at - block) << "status " << e.bytes[0];
            }
        }
    }
    EXPECT_EQ(found, 14u);
    EXPECT_EQ(std::vector<long long>(lines.back().begin() + 1, lines.back().end()),
              (std::vector<long long>{0xE0, 0, 127}));
}

// Without a JACK server and without an ALSA sequencer (/dev/snd/seq) there is
// no MIDI input: none is listed, without an error (the last error stays as
// it was), and opening one says why.
TEST(MidiInputsWithoutServers, NoneIsListedAndOpeningSaysWhy)
{
    if (access("/dev/snd/seq", F_OK) == 0)
        GTEST_SKIP() << "this machine has an ALSA sequencer";
    ASSERT_TRUE(noJackServer);
    EXPECT_EQ(lib().CloseMidiInput("keyboard:out"), 0);
    EXPECT_EQ(lib().lastError(), "MIDI input is not open: keyboard:out");
    EXPECT_STREQ(lib().GetMidiInputsJson(), "{\"inputs\":[]}");
    EXPECT_EQ(lib().lastError(), "MIDI input is not open: keyboard:out");
    EXPECT_EQ(lib().OpenMidiInput("keyboard:out", 1), 0);
    // Without libjack the engine has no JACK client to ask at all.
    EXPECT_TRUE(lib().lastError() == "No JACK server is running." ||
                lib().lastError() == "No such MIDI input: keyboard:out")
        << lib().lastError();
}
