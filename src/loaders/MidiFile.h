#pragma once
// Standard MIDI File reader: formats 0 and 1, running
// status, tempo changes, ticks-per-quarter and SMPTE time divisions. It turns
// a file into note records (start and end tick per note), the other channel
// messages (controllers, program changes, pitch bend, pressure) and a tempo
// map, and converts those into sample positions for a given device rate.
// Only the track chunks the header declares are read.
//
// Every read is bounded by the bytes given; a damaged or hostile file gives
// false with a message, never a crash, and the amount of memory is bounded by
// the file size and by maxNotes. Plain C++17, no engine, any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace smf
{

// Files larger than this are refused before they are read.
constexpr std::size_t maxMidiFileBytes = 16u * 1024u * 1024u;
// Files with more notes than this are refused.
constexpr std::size_t maxMidiNotes = 1000000;
// Files with more channel messages other than notes than this are refused.
constexpr std::size_t maxMidiControls = 2000000;

struct MidiNote
{
    int track = 0;   // index of the track chunk the note came from
    int channel = 0; // 0-based MIDI channel
    int note = 0;
    int velocity = 0; // 1..127
    uint64_t startTick = 0;
    uint64_t endTick = 0; // at least startTick
};

// A channel message other than a note: controller (0xB0), program change
// (0xC0), channel pressure (0xD0), pitch bend (0xE0) or poly pressure (0xA0).
struct MidiControl
{
    int track = 0;
    int status = 0; // with the channel in its low nibble
    int data1 = 0;
    int data2 = 0; // 0 for one-byte messages
    uint64_t tick = 0;
};

// A system exclusive event (F0): its bytes between F0 and the F7 that ends
// it (an F7 escape event is not one).
struct MidiSysex
{
    int track = 0;
    uint64_t tick = 0;
    std::vector<uint8_t> bytes;
};
// Files with more system exclusive events than this keep the first ones.
constexpr std::size_t maxMidiSysexEvents = 100000;

struct TempoChange
{
    uint64_t tick = 0;
    uint32_t microsecondsPerQuarter = 500000;
};

struct MidiFileData
{
    int format = 0;
    int trackCount = 0;                // track chunks read: at most the number declared
    int ticksPerQuarter = 0;           // > 0 for a metrical division, 0 for SMPTE
    double smpteTicksPerSecond = 0;    // > 0 for an SMPTE division
    std::vector<MidiNote> notes;       // ordered by start tick, then file order
    std::vector<MidiControl> controls; // ordered by tick, then file order
    std::vector<TempoChange> tempos;   // ordered by tick; the first is at tick 0
    std::vector<MidiSysex> sysex;      // ordered by tick, then file order
    uint64_t endTick = 0;              // the latest end-of-track or note end
};

// Parses a whole file held in memory. On failure returns false with a
// one-sentence message in error; data is then unspecified.
bool parseMidiFile(const uint8_t* bytes, std::size_t size, MidiFileData& data, std::string& error);

// Reads the file at path (at most maxMidiFileBytes) and parses it.
bool readMidiFile(const std::string& path, MidiFileData& data, std::string& error);

// Time of ticks from the file's tempo map.
class TempoMap
{
public:
    explicit TempoMap(const MidiFileData& data);

    // Seconds from the start of the file to tick.
    double secondsAt(uint64_t tick) const;
    // Sample position of tick at sampleRate, rounded to the nearest sample.
    int64_t sampleAt(uint64_t tick, double sampleRate) const;
    // Tempo in beats per minute in effect at a time in seconds (120 for SMPTE
    // files, which carry no tempo).
    double bpmAtSeconds(double seconds) const;
    // Tempo in effect at the start of the file.
    double initialBpm() const;

private:
    long double microsecondsAt(uint64_t tick) const; // metrical files only

    struct Segment
    {
        uint64_t tick;
        uint32_t microsecondsPerQuarter;
        long double startMicroseconds; // time of tick from the file start
    };
    int ticksPerQuarter;
    double smpteTicksPerSecond;
    std::vector<Segment> segments;
};

// One note at its timeline samples.
struct TimelineNote
{
    int channel = 0;
    int note = 0;
    float velocity = 0; // 0..1
    int64_t startSample = 0;
    int64_t lengthSamples = 1; // at least 1
};

// Converts the notes into sample positions at sampleRate, in start order.
std::vector<TimelineNote> timelineNotes(const MidiFileData& data, double sampleRate);

// One channel message at its timeline sample.
struct TimelineControl
{
    int status = 0;
    int data1 = 0;
    int data2 = 0;
    int64_t sample = 0;
};

// Converts the channel messages into sample positions at sampleRate, in order.
std::vector<TimelineControl> timelineControls(const MidiFileData& data, double sampleRate);

// One system exclusive message at its timeline sample.
struct TimelineSysex
{
    const std::vector<uint8_t>* bytes = nullptr; // the file data's
    int64_t sample = 0;
};
std::vector<TimelineSysex> timelineSysex(const MidiFileData& data, double sampleRate);

} // namespace smf
