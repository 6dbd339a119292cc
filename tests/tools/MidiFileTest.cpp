// The demo's Standard MIDI File reader: note pairing, running status, tempo
// maps, time divisions, and refusal of damaged files without reading past
// their bytes.

#include "MidiFile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

using namespace orvanel_demo;

namespace
{
using Bytes = std::vector<uint8_t>;

// Builds a MIDI variable-length number from its low end: seven bits a byte, with the top bit set
// on the bytes before the last. For 960 the last byte is 0x40, then 960 >> 7 = 7 goes in front as
// 0x87, giving 87 40. Zero still gives one byte, and values from 2^28 up take five, one more than
// the reader accepts.
Bytes vlq(uint32_t value)
{
    Bytes out{uint8_t(value & 0x7F)};
    while (value >>= 7)
        out.insert(out.begin(), uint8_t(0x80 | (value & 0x7F)));
    return out;
}

// Joins the parts in the order given, with no separator or padding between them; an empty part
// adds nothing.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// High byte first, as chunk lengths are stored: 100 becomes 00 00 00 64. The damaged-file cases
// call it directly to write a length that does not match the bytes after it.
Bytes be32(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// tag must point to at least four characters; exactly four are copied, without the closing zero.
// The length comes from body, so a test that needs a wrong one has to write tag and length by
// hand.
Bytes chunk(const char* tag, const Bytes& body)
{
    return cat({Bytes(tag, tag + 4), be32(uint32_t(body.size())), body});
}

// The body is six bytes, two each for format, track count and division. The high bytes of the
// first two are fixed at 0, so both must stay below 256; 480 as division is written 01 E0. The
// track count is what the header claims and is not checked against the chunks that follow.
Bytes header(int format, int tracks, uint16_t division)
{
    return chunk("MThd", {0, uint8_t(format), 0, uint8_t(tracks), uint8_t(division >> 8), uint8_t(division)});
}

// The data follows the delta as it stands, so leaving out the status byte gives an event in
// running status. The delta counts ticks from the previous event of the same track.
Bytes ev(uint32_t delta, Bytes data)
{
    return cat({vlq(delta), data});
}

// The event holds three data bytes, so only the low 24 bits of us are written: 500000 becomes 07
// A1 20. Beats per minute are 60000000 / us, which makes 500000 120 BPM and 1000000 60 BPM.
Bytes tempo(uint32_t delta, uint32_t us)
{
    return ev(delta, {0xFF, 0x51, 0x03, uint8_t(us >> 16), uint8_t(us >> 8), uint8_t(us)});
}

// A delta above 0 puts the track's end after its last event, which also moves the end of notes
// that are still held.
Bytes endOfTrack(uint32_t delta = 0)
{
    return ev(delta, {0xFF, 0x2F, 0x00});
}

// Adds no end-of-track event of its own, so each test decides whether its track has one.
Bytes track(std::initializer_list<Bytes> events)
{
    return chunk("MTrk", cat(events));
}

bool parse(const Bytes& file, MidiFileData& data, std::string& error)
{
    return parseMidiFile(file.data(), file.size(), data, error);
}

// A format 1 file with a tempo track and a note track that uses running
// status, note-on velocity 0 as note-off, a sysex and a text event.
Bytes sampleFile()
{
    // Key 60 sounds from tick 0 to 480 and key 64 from 0 to 960. The sysex and text events end
    // running status, so the note-on of key 67 at 480 states 0x90 again; its release at 1440
    // borrows the 0x80 of the event before. The last delta of 10 ends the track at 1450.
    return cat({header(1, 2, 480), track({tempo(0, 500000), tempo(960, 1000000), endOfTrack()}),
                track({ev(0, {0x90, 60, 100}), ev(0, {64, 90}), ev(480, {60, 0}),
                       ev(0, {0xF0, 0x02, 0x7E, 0xF7}), ev(0, {0xFF, 0x01, 0x03, 'a', 'b', 'c'}),
                       ev(0, {0x90, 67, 80}), ev(480, {0x80, 64, 0}), ev(480, {67, 0}), endOfTrack(10)})});
}
} // namespace

// Follows one file from bytes to ticks, then to samples and seconds, so a failure in the later
// checks with the tick checks passing points at the tempo conversion.
TEST(MidiFile, ReadsNotesWithRunningStatusAndTempoMap)
{
    MidiFileData data;
    std::string error;
    ASSERT_TRUE(parse(sampleFile(), data, error)) << error;
    EXPECT_EQ(data.format, 1);
    EXPECT_EQ(data.trackCount, 2);
    EXPECT_EQ(data.ticksPerQuarter, 480);
    // Has to stop the test on a mismatch, because the loop below indexes three notes.
    ASSERT_EQ(data.notes.size(), 3u);
    // Sorted by start, file order among equal starts.
    struct Expected
    {
        int note, velocity;
        uint64_t start, end;
    } expected[] = {{60, 100, 0, 480}, {64, 90, 0, 960}, {67, 80, 480, 1440}};
    for (std::size_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(data.notes[i].note, expected[i].note);
        EXPECT_EQ(data.notes[i].velocity, expected[i].velocity);
        EXPECT_EQ(data.notes[i].startTick, expected[i].start);
        EXPECT_EQ(data.notes[i].endTick, expected[i].end);
        // Tracks count from 0 in chunk order; the tempo track is 0, so the notes all belong to 1.
        EXPECT_EQ(data.notes[i].track, 1);
    }
    // The latest end over the tracks: the tempo track stops at 960, the note track at 1440 + 10.
    EXPECT_EQ(data.endTick, 1450u);
    ASSERT_EQ(data.tempos.size(), 2u);
    EXPECT_EQ(data.tempos[1].tick, 960u);

    // 480 ticks per quarter at 120 BPM is 50 samples per tick at 48 kHz,
    // 100 per tick after the change to 60 BPM at tick 960.
    const std::vector<TimelineNote> notes = timelineNotes(data, 48000.0);
    EXPECT_EQ(notes[0].startSample, 0);
    EXPECT_EQ(notes[0].lengthSamples, 24000);
    // 960 ticks of 50 samples: this note ends exactly on the tempo change, so none of it is
    // counted at the slower tempo.
    EXPECT_EQ(notes[1].lengthSamples, 48000);
    EXPECT_EQ(notes[2].startSample, 24000);
    // The note spans the change: ticks 480 to 960 give 480 * 50 samples and ticks 960 to 1440 give
    // 480 * 100.
    EXPECT_EQ(notes[2].lengthSamples, 24000 + 48000);
    EXPECT_FLOAT_EQ(notes[0].velocity, 100.0f / 127.0f);
    const TempoMap map(data);
    EXPECT_DOUBLE_EQ(map.initialBpm(), 120.0);
    EXPECT_DOUBLE_EQ(map.bpmAtSeconds(0.99), 120.0);
    // Tick 960 is two quarters of half a second, so the change falls at 1.0 s. That instant
    // already belongs to the new tempo, while 0.99 s still has the old one.
    EXPECT_DOUBLE_EQ(map.bpmAtSeconds(1.0), 60.0);
    // One second up to tick 960, then 480 ticks, a quarter at 60 BPM, for the other.
    EXPECT_DOUBLE_EQ(map.secondsAt(1440), 2.0);
}

TEST(MidiFile, PairsRepeatedKeysOldestFirstAndEndsHeldNotesAtTrackEnd)
{
    // Two note-ons of one key, then two note-offs: first on, first off.
    // A note on another channel is never released: it lasts to the track end.
    const Bytes file =
        cat({header(0, 1, 96),
             track({ev(0, {0x90, 60, 10}), ev(10, {60, 20}), ev(10, {0x80, 60, 0}), ev(10, {60, 0}),
                    ev(0, {0x91, 60, 30}), ev(5, {0x81, 61, 0}), endOfTrack(50)})});
    MidiFileData data;
    std::string error;
    ASSERT_TRUE(parse(file, data, error)) << error;
    // The note-ons of key 60 are at ticks 0 and 10, its note-offs at 20 and 30. Pairing the newest
    // first would swap the two end ticks checked below.
    ASSERT_EQ(data.notes.size(), 3u);
    EXPECT_EQ(data.notes[0].velocity, 10);
    EXPECT_EQ(data.notes[0].endTick, 20u);
    EXPECT_EQ(data.notes[1].velocity, 20);
    EXPECT_EQ(data.notes[1].endTick, 30u);
    EXPECT_EQ(data.notes[2].channel, 1);
    // Held from tick 30. The note-off at 35 names key 61, which is not sounding, so it releases
    // nothing and is no error; the track ends at 35 + 50.
    EXPECT_EQ(data.notes[2].endTick, 85u);
    // No tempo event: 120 BPM from the start.
    ASSERT_EQ(data.tempos.size(), 1u);
    EXPECT_EQ(data.tempos[0].microsecondsPerQuarter, 500000u);
}

// Tempo events apply to the whole file even in format 1, whichever track holds them, so the reader
// must bring them together into one list with a single entry per tick.
TEST(MidiFile, TempoEventsOfAllTracksMergeAndTheLastAtOneTickWins)
{
    const Bytes file =
        cat({header(1, 3, 100), track({tempo(0, 400000), tempo(100, 300000), endOfTrack()}),
             track({tempo(100, 200000), endOfTrack()}), track({ev(0, {0x90, 1, 1}), endOfTrack(300)})});
    MidiFileData data;
    std::string error;
    ASSERT_TRUE(parse(file, data, error)) << error;
    // Three events are read after the defaults are out of the way, but the two at tick 100 leave
    // one entry.
    ASSERT_EQ(data.tempos.size(), 2u);
    EXPECT_EQ(data.tempos[1].tick, 100u);
    EXPECT_EQ(data.tempos[1].microsecondsPerQuarter, 200000u); // read after the first track's
    const TempoMap map(data);
    // 100 ticks at 0.4 s per quarter, then 200 ticks at 0.2 s.
    EXPECT_DOUBLE_EQ(map.secondsAt(300), 0.4 + 0.4);
    // 0.8 s * 44100 = 35280 samples, a whole number, so the check does not depend on how fractions
    // are rounded.
    EXPECT_EQ(map.sampleAt(300, 44100.0), 35280);
}

// With an SMPTE division, ticks are fixed fractions of a second and tempo plays no part in the
// timing.
TEST(MidiFile, SmpteDivisionCountsTicksPerSecond)
{
    // 25 frames per second, 40 ticks per frame: 1000 ticks per second.
    const uint16_t division = uint16_t((uint8_t(-25) << 8) | 40);
    // The track has no end-of-track event; running out of bytes after a complete event is
    // accepted.
    const Bytes file =
        cat({header(0, 1, division), track({ev(500, {0x90, 60, 64}), ev(250, {0x80, 60, 0})})});
    MidiFileData data;
    std::string error;
    ASSERT_TRUE(parse(file, data, error)) << error;
    // Zero here goes with a rate in smpteTicksPerSecond, so code that divides by ticksPerQuarter
    // must check for it first.
    EXPECT_EQ(data.ticksPerQuarter, 0);
    EXPECT_DOUBLE_EQ(data.smpteTicksPerSecond, 1000.0);
    const std::vector<TimelineNote> notes = timelineNotes(data, 48000.0);
    ASSERT_EQ(notes.size(), 1u);
    // 500 ticks are half a second and the 250 up to the note-off a quarter, at 48000 samples a
    // second.
    EXPECT_EQ(notes[0].startSample, 24000);
    EXPECT_EQ(notes[0].lengthSamples, 12000);
}

TEST(MidiFile, UnknownChunksAreSkippedAndZeroLengthNotesLastOneSample)
{
    // The unknown chunk has an odd length and no padding after it, so the reader must step over
    // exactly the stated three bytes to find the track. It does not use up the one track the
    // header declares.
    const Bytes file = cat({header(0, 1, 480), chunk("XFIH", {1, 2, 3}),
                            track({ev(0, {0x90, 60, 64}), ev(0, {0x80, 60, 0}), endOfTrack()})});
    MidiFileData data;
    std::string error;
    ASSERT_TRUE(parse(file, data, error)) << error;
    ASSERT_EQ(data.notes.size(), 1u);
    // The note starts and ends at tick 0; the minimum of one sample is applied when the timeline
    // is made.
    EXPECT_EQ(timelineNotes(data, 48000.0)[0].lengthSamples, 1);
}

TEST(MidiFile, DamagedFilesAreRefusedWithAMessage)
{
    // Declares one track, so cases built on it get past the header and fail in the track or for
    // want of one.
    const Bytes goodHeader = header(0, 1, 480);
    // message is a part of the expected error, not its full text. The track length 0xFFFFFFFF
    // follows 22 bytes of file: added in 32 bits, 22 + 0xFFFFFFFF wraps to 21, so a bound check
    // made that way would let it through. Cases that must stop in the middle of an event use chunk
    // with raw bytes, where the chunk length is right and only the event is cut.
    struct Case
    {
        const char* name;
        Bytes file;
        const char* message;
    } cases[] = {
        {"empty", {}, "not a Standard MIDI File"},
        {"RIFF file", {'R', 'I', 'F', 'F', 0, 0, 0, 0}, "not a Standard MIDI File"},
        {"header cut", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1}, "header is too short"},
        {"header length beyond file", cat({Bytes{'M', 'T', 'h', 'd'}, be32(0xFFFFFFF0u), Bytes(6, 0)}),
         "header is too short"},
        {"format 2", cat({header(2, 1, 480), track({endOfTrack()})}), "format 2"},
        {"format 7", cat({header(7, 1, 480), track({endOfTrack()})}), "Unknown MIDI file format 7"},
        {"division 0", cat({header(0, 1, 0), track({endOfTrack()})}), "0 ticks per quarter"},
        {"smpte 23 fps", cat({header(0, 1, uint16_t((uint8_t(-23) << 8) | 4)), track({endOfTrack()})}),
         "SMPTE frame rate 23"},
        {"no track", goodHeader, "no track"},
        {"track longer than file", cat({goodHeader, Bytes{'M', 'T', 'r', 'k'}, be32(100), Bytes{0, 0x90}}),
         "longer than the rest of the file"},
        {"huge track length", cat({goodHeader, Bytes{'M', 'T', 'r', 'k'}, be32(0xFFFFFFFFu)}),
         "longer than the rest of the file"},
        {"five-byte delta", cat({goodHeader, chunk("MTrk", {0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 60, 1})}),
         "longer than four bytes"},
        {"delta cut", cat({goodHeader, chunk("MTrk", {0x81})}), "ends inside a delta time"},
        {"no running status", cat({goodHeader, track({ev(0, {60, 64})})}), "no running status"},
        {"note cut", cat({goodHeader, chunk("MTrk", {0x00, 0x90, 60})}), "ends inside a channel message"},
        {"data byte above 127", cat({goodHeader, track({ev(0, {0x90, 60, 0xC0})})}), "above 127"},
        {"meta length past end", cat({goodHeader, chunk("MTrk", {0x00, 0xFF, 0x01, 0x7F, 'a'})}),
         "runs past the end"},
        {"sysex length past end", cat({goodHeader, chunk("MTrk", {0x00, 0xF0, 0x8F, 0xFF, 0xFF, 0x7F})}),
         "runs past the end"},
        {"tempo of length 2", cat({goodHeader, track({ev(0, {0xFF, 0x51, 0x02, 1, 2})})}),
         "length 2 instead of 3"},
        {"tempo 0", cat({goodHeader, track({tempo(0, 0)})}), "0 microseconds"},
        {"system common status", cat({goodHeader, track({ev(0, {0xF1, 0x10})})}), "0xF1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MidiFileData data;
        std::string error;
        // Each case gets a new data and error, so a message left by the case before cannot satisfy
        // the checks.
        EXPECT_FALSE(parse(c.file, data, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        ASSERT_FALSE(error.empty());
        // back() needs a non-empty string, which the assertion above ensures; messages are whole
        // sentences.
        EXPECT_EQ(error.back(), '.');
    }
}

TEST(MidiFile, RefusesMoreNotesThanTheLimit)
{
    // One note-on per four bytes with running status: the limit is reached
    // well inside the file.
    Bytes events = {0x00, 0x90, 60, 1};
    for (std::size_t i = 0; i < maxMidiNotes; ++i)
        events.insert(events.end(), {0x00, 60, 1});
    MidiFileData data;
    std::string error;
    EXPECT_FALSE(parse(cat({header(0, 1, 96), chunk("MTrk", events)}), data, error));
    // The limit is spelled out in this text, so a change of maxMidiNotes must be made here too.
    EXPECT_NE(error.find("more than 1000000 notes"), std::string::npos) << error;
}

TEST(MidiFile, EveryTruncationAndRandomDamageIsHandled)
{
    // Each prefix of a valid file and many randomly damaged copies are read
    // without reading past their bytes (the sanitizer builds check that);
    // whatever is accepted gives notes that end after they start.
    const Bytes good = sampleFile();
    // Returns true for both good outcomes: a refusal that gives a message, or an accepted file
    // whose notes are in range. Damage may well leave a valid file, so acceptance alone is no
    // failure.
    auto check = [](const Bytes& file)
    {
        // A copy of exactly the file's size, so reading past it is caught.
        std::vector<uint8_t> exact(file.begin(), file.end());
        MidiFileData data;
        std::string error;
        // The empty prefix is passed as a null pointer with size 0, which the parser has to take
        // without reading.
        const bool ok = parseMidiFile(exact.empty() ? nullptr : exact.data(), exact.size(), data, error);
        if (!ok)
            return !error.empty();
        // Equal start and end ticks are allowed here; the timeline check below asks for at least
        // one sample.
        for (const MidiNote& n : data.notes)
            if (n.endTick < n.startTick || n.channel < 0 || n.channel > 15 || n.note < 0 || n.note > 127)
                return false;
        for (const TimelineNote& t : timelineNotes(data, 48000.0))
            if (t.lengthSamples < 1 || t.startSample < 0)
                return false;
        return true;
    };
    // Runs from the empty file up to and including the whole one, hence <=.
    for (std::size_t n = 0; n <= good.size(); ++n)
        ASSERT_TRUE(check(Bytes(good.begin(), good.begin() + long(n)))) << "prefix " << n;

    // The fixed seed gives the same damage on each run, so the round number in a failure is enough
    // to find its file again.
    std::mt19937 random(1234);
    for (int round = 0; round < 20000; ++round)
    {
        Bytes file = good;
        // One to four bytes are overwritten and the size stays the same; shorter files are covered
        // by the prefixes.
        const int changes = 1 + int(random() % 4);
        for (int i = 0; i < changes; ++i)
            file[random() % file.size()] = uint8_t(random());
        ASSERT_TRUE(check(file)) << "round " << round;
    }
}

TEST(MidiFile, KeepsChannelMessagesOtherThanNotesInTimeOrder)
{
    // The 0xB0 message is read first, from track 0, but its tick of 960 must put it last. In track
    // 1, {10, 0} borrows 0xB3 from the event before.
    const Bytes file =
        cat({header(1, 2, 480), track({tempo(0, 500000), ev(960, {0xB0, 7, 90}), endOfTrack()}),
             track({ev(0, {0xC3, 40}), ev(0, {0xB3, 64, 127}), ev(0, {10, 0}), // running status
                    ev(240, {0xE3, 0, 64}), ev(0, {0xD3, 99}), ev(0, {0xA3, 60, 5}), ev(0, {0x93, 60, 100}),
                    ev(240, {0x83, 60, 0}), endOfTrack()})});
    MidiFileData data;
    std::string error;
    ASSERT_TRUE(parse(file, data, error)) << error;
    // The note-on and note-off become this one note and do not appear among the controls, whereas
    // key pressure, 0xA3, does.
    ASSERT_EQ(data.notes.size(), 1u);
    // status keeps the channel in its low four bits, 3 in track 1. Program change (0xC3) and
    // channel pressure (0xD3) carry one data byte, and their data2 is 0.
    const struct
    {
        int track, status, data1, data2;
        uint64_t tick;
    } expected[] = {{1, 0xC3, 40, 0, 0},   {1, 0xB3, 64, 127, 0}, {1, 0xB3, 10, 0, 0},  {1, 0xE3, 0, 64, 240},
                    {1, 0xD3, 99, 0, 240}, {1, 0xA3, 60, 5, 240}, {0, 0xB0, 7, 90, 960}};
    // Guards the indexing of expected in the loop below.
    ASSERT_EQ(data.controls.size(), std::size(expected));
    for (std::size_t i = 0; i < data.controls.size(); ++i)
    {
        const MidiControl& c = data.controls[i];
        EXPECT_EQ(c.track, expected[i].track) << i;
        EXPECT_EQ(c.status, expected[i].status) << i;
        EXPECT_EQ(c.data1, expected[i].data1) << i;
        EXPECT_EQ(c.data2, expected[i].data2) << i;
        EXPECT_EQ(c.tick, expected[i].tick) << i;
    }
    const std::vector<TimelineControl> timeline = timelineControls(data, 48000);
    ASSERT_EQ(timeline.size(), data.controls.size());
    EXPECT_EQ(timeline[3].sample, 12000); // 240 ticks at 120 BPM: a quarter second
    EXPECT_EQ(timeline.back().sample, 48000);
}

TEST(MidiFile, KeepsSystemExclusiveMessagesWithoutTheirFraming)
{
    // A GS reset in track 2 at tick 480, a GM reset in track 1 at tick 0, an
    // F7 escape (not a message) and a message without its closing F7.
    const Bytes file =
        cat({header(1, 2, 480),
             track({ev(0, {0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7}), ev(0, {0xF7, 0x02, 0x43, 0x10}),
                    endOfTrack()}),
             track({ev(480, {0xF0, 0x0A, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7}),
                    ev(0, {0xF0, 0x02, 0x7D, 0x01}), endOfTrack()})});
    MidiFileData data;
    std::string error;
    ASSERT_TRUE(parse(file, data, error)) << error;
    // Four events are written but the F7 escape is left out, which gives three.
    ASSERT_EQ(data.sysex.size(), 3u);
    EXPECT_EQ(data.sysex[0].track, 0);
    EXPECT_EQ(data.sysex[0].tick, 0u);
    // The length byte of 5 counts the closing F7; the stored bytes leave out F0, the length and
    // that F7.
    EXPECT_EQ(data.sysex[0].bytes, (Bytes{0x7E, 0x7F, 0x09, 0x01}));
    EXPECT_EQ(data.sysex[1].track, 1);
    EXPECT_EQ(data.sysex[1].tick, 480u);
    EXPECT_EQ(data.sysex[1].bytes, (Bytes{0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41}));
    // Without a closing F7 nothing is cut from the end: both data bytes stay. It shares tick 480
    // with the message before and keeps its place after it.
    EXPECT_EQ(data.sysex[2].bytes, (Bytes{0x7D, 0x01}));
    const std::vector<TimelineSysex> timeline = timelineSysex(data, 48000);
    ASSERT_EQ(timeline.size(), 3u);
    EXPECT_EQ(timeline[1].sample, 24000); // a quarter note at 120 BPM
    // Dereferenced to compare the contents, not the addresses.
    EXPECT_EQ(*timeline[1].bytes, data.sysex[1].bytes);
}

TEST(MidiFile, ReadsOnlyTheTrackChunksTheHeaderDeclares)
{
    const Bytes notes = track({ev(0, {0x90, 60, 100}), ev(480, {0x80, 60, 0}), endOfTrack()});
    // Ends at tick 4480 and uses key 72, so reading it by mistake would show in both endTick and
    // the notes.
    const Bytes extra = track({ev(0, {0x90, 72, 100}), ev(480, {0x80, 72, 0}), endOfTrack(4000)});
    MidiFileData data;
    std::string error;
    ASSERT_TRUE(parse(cat({header(0, 1, 480), notes, extra}), data, error)) << error;
    EXPECT_EQ(data.trackCount, 1);
    ASSERT_EQ(data.notes.size(), 1u);
    EXPECT_EQ(data.notes[0].note, 60);
    EXPECT_EQ(data.endTick, 480u);
    // Other chunks between the declared tracks are still skipped.
    ASSERT_TRUE(parse(cat({header(1, 2, 480), notes, chunk("XFIH", {1, 2, 3}), extra}), data, error))
        << error;
    EXPECT_EQ(data.trackCount, 2);
    // Two notes, not three, though data already held one: a parse replaces what was there.
    EXPECT_EQ(data.notes.size(), 2u);
    // A header that declares no track has none to play.
    EXPECT_FALSE(parse(cat({header(0, 0, 480), notes}), data, error));
    EXPECT_EQ(error, "The MIDI file has no track.");
}
