/*
 * Turns the bytes of a Standard MIDI File into notes, channel messages, system exclusive events
 * and tempo changes stamped in ticks, then converts those ticks to seconds or sample positions.
 * Reading goes from file to bytes to header to track chunks; the tracks append to shared lists,
 * which are sorted by tick only once the last track is done. The tempo map is built from the
 * finished data, and the timeline functions each build their own and keep the sorted order.
 * Failures come back as false with a message, mostly giving the track and byte offset.
 */
#include "loaders/MidiFile.h"

#include "platform/WritableFiles.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace smf
{
namespace
{

std::string byteText(std::size_t offset)
{
    return "byte " + std::to_string(offset);
}

// Reads big-endian numbers and variable-length quantities from a range of
// bytes; every read checks what is left first.
class ByteReader
{
public:
    // base is where this range begins in the whole file, so a reader over one track chunk still
    // reports offsets that match the file.
    ByteReader(const uint8_t* bytes, std::size_t size, std::size_t base)
        : bytes(bytes), size(size), base(base)
    {
    }

    bool atEnd() const { return pos >= size; }
    // Cannot wrap below zero: each read and skip checks first, so pos never passes size.
    std::size_t remaining() const { return size - pos; }
    // Offset of the next byte within the whole file, for messages.
    std::size_t fileOffset() const { return base + pos; }

    bool u8(uint8_t& value)
    {
        if (pos >= size)
            return false;
        value = bytes[pos++];
        return true;
    }

    bool peek(uint8_t& value) const
    {
        if (pos >= size)
            return false;
        value = bytes[pos];
        return true;
    }

    bool be16(uint32_t& value)
    {
        if (remaining() < 2)
            return false;
        value = (uint32_t(bytes[pos]) << 8) | bytes[pos + 1];
        pos += 2;
        return true;
    }

    bool be32(uint32_t& value)
    {
        if (remaining() < 4)
            return false;
        value = (uint32_t(bytes[pos]) << 24) | (uint32_t(bytes[pos + 1]) << 16) |
                (uint32_t(bytes[pos + 2]) << 8) | bytes[pos + 3];
        pos += 4;
        return true;
    }

    // A variable-length quantity of at most four bytes (28 bits). tooLong is
    // set when a fifth byte would be needed.
    bool vlq(uint32_t& value, bool& tooLong)
    {
        // Each byte gives seven bits, high group first, and a set top bit means another byte
        // follows. For example 0x81 0x48 gives (1 << 7) | 0x48 = 200. When false comes back with
        // tooLong unset, the range ended in the middle of the quantity.
        value = 0;
        tooLong = false;
        for (int i = 0; i < 4; ++i)
        {
            uint8_t b = 0;
            if (!u8(b))
                return false;
            value = (value << 7) | (b & 0x7Fu);
            if ((b & 0x80u) == 0)
                return true;
        }
        tooLong = true;
        return false;
    }

    bool skip(std::size_t n)
    {
        // Compared with what is left, not as pos + n > size, so a huge n cannot overflow the sum.
        if (n > remaining())
            return false;
        pos += n;
        return true;
    }

    const uint8_t* here() const { return bytes + pos; }

private:
    const uint8_t* bytes;
    std::size_t size;
    std::size_t base;
    std::size_t pos = 0;
};

// Notes that have started and not yet ended, per channel and key, oldest
// first: a note-off ends the oldest note of its key. One table serves every
// track of a file; draining it at a track's end visits only the keys that
// track used, so a file of many tiny tracks costs no more than its bytes.
class OpenNotes
{
public:
    OpenNotes() : keys(16 * 128) {}

    void push(int channel, int note, std::size_t index)
    {
        const std::size_t s = slot(channel, note);
        // popOldest only moves head and leaves items in place, so a key whose notes have all ended
        // still has a non-empty list and is not listed in touched a second time.
        if (keys[s].items.empty())
            touched.push_back(s);
        keys[s].items.push_back(index);
    }

    bool popOldest(int channel, int note, std::size_t& index)
    {
        // First in, first out: with a key struck at ticks 0 and 10 and released at 20 and 30, the
        // notes become 0 to 20 and 10 to 30. False means no note is open there, and the caller
        // then ignores the note-off.
        Key& key = keys[slot(channel, note)];
        if (key.head >= key.items.size())
            return false;
        index = key.items[key.head++];
        return true;
    }

    // Calls function for every note still open and empties the table.
    template <typename Function> void drain(Function&& function)
    {
        for (std::size_t s : touched)
        {
            Key& key = keys[s];
            for (std::size_t i = key.head; i < key.items.size(); ++i)
                function(key.items[i]);
            // items and head must be reset together; a head left over would hide the next track's
            // first notes on this key.
            key.items.clear();
            key.head = 0;
        }
        touched.clear();
    }

private:
    struct Key
    {
        std::vector<std::size_t> items; // indices into the notes, oldest first
        std::size_t head = 0;           // items before head have ended
    };
    // Needs channel 0..15 and note 0..127 to stay inside the 2048 keys; parseTrack ensures both by
    // masking the channel and refusing data bytes above 127. Channel 9, note 36 lands in slot
    // 1188.
    static std::size_t slot(int channel, int note) { return std::size_t(channel) * 128u + std::size_t(note); }
    std::vector<Key> keys;
    std::vector<std::size_t> touched; // keys with items, each listed once
};

// Appends record unless the list already holds limit of them (then false,
// with the error naming what there are too many of).
template <typename Record>
bool appendWithin(std::vector<Record>& list, std::size_t limit, const char* what, const Record& record,
                  std::string& error)
{
    if (list.size() >= limit)
    {
        error = "The file has more than " + std::to_string(limit) + " " + what + ".";
        return false;
    }
    list.push_back(record);
    return true;
}

// Reads one track's events in order, summing delta times into an absolute tick. The reader is a
// copy, so stopping early at an end-of-track event does not disturb the caller's position. The
// open table must be empty on entry and is empty again on success; after a failure it may still
// hold entries, and data whatever was read before the error.
bool parseTrack(ByteReader reader, int trackIndex, OpenNotes& open, MidiFileData& data, std::string& error)
{
    const std::string where = "Track " + std::to_string(trackIndex + 1) + ": ";
    // Always returns false, so a caller can set the message and leave in one statement.
    auto fail = [&](const std::string& what, std::size_t offset)
    {
        error = where + what + " at " + byteText(offset) + ".";
        return false;
    };

    // Both start afresh for each track: time counts from 0 and no status carries over from the
    // track before.
    uint64_t tick = 0;
    uint8_t runningStatus = 0;

    while (!reader.atEnd())
    {
        const std::size_t eventOffset = reader.fileOffset();
        uint32_t delta = 0;
        bool tooLong = false;
        if (!reader.vlq(delta, tooLong))
            return fail(tooLong ? "a delta time is longer than four bytes"
                                : "the track ends inside a delta time",
                        eventOffset);
        // A delta is at most 28 bits, so the 64-bit sum has ample room for long tracks.
        tick += delta;

        uint8_t first = 0;
        if (!reader.peek(first))
            return fail("the track ends after a delta time", reader.fileOffset());

        uint8_t status = 0;
        // The byte was only peeked at. A status byte is consumed here, while a data byte stays
        // unread so that the loop below takes it as the first data byte. After 90 3C 40, the bytes
        // 00 3E 40 are therefore a delta of 0 and another note-on for key 0x3E.
        if (first & 0x80u)
        {
            reader.u8(status);
        }
        else
        {
            if (runningStatus == 0)
                return fail("a data byte has no running status", reader.fileOffset());
            status = runningStatus;
        }

        if (status == 0xFF)
        {
            // Meta event: type, length, data. The standard says meta and
            // system exclusive events cancel running status; files written
            // by tools that keep it are common, and a data byte after one is
            // read with the last channel status instead of being refused.
            const std::size_t metaOffset = reader.fileOffset();
            uint8_t type = 0;
            uint32_t length = 0;
            if (!reader.u8(type) || !reader.vlq(length, tooLong))
                return fail(tooLong ? "a meta event length is longer than four bytes"
                                    : "the track ends inside a meta event",
                            metaOffset);
            // Must come before the payload is used: the tempo bytes below are read straight
            // through the pointer, without the reader's own checks.
            if (length > reader.remaining())
                return fail("a meta event runs past the end of the track", metaOffset);
            const uint8_t* payload = reader.here();
            reader.skip(length);
            if (type == 0x51)
            {
                if (length != 3)
                    return fail("a tempo event has length " + std::to_string(length) + " instead of 3",
                                metaOffset);
                const uint32_t tempo =
                    (uint32_t(payload[0]) << 16) | (uint32_t(payload[1]) << 8) | payload[2];
                // A zero tempo would later be a divisor in bpmAtSeconds, so it is refused here.
                if (tempo == 0)
                    return fail("a tempo event sets 0 microseconds per quarter note", metaOffset);
                data.tempos.push_back({tick, tempo});
            }
            else if (type == 0x2F)
            {
                break; // end of track: anything after it is ignored
            }
            continue;
        }

        if (status == 0xF0 || status == 0xF7)
        {
            // System exclusive data (or an escape): length and bytes, skipped.
            const std::size_t sysexOffset = reader.fileOffset();
            uint32_t length = 0;
            if (!reader.vlq(length, tooLong))
                return fail(tooLong ? "a system exclusive length is longer than four bytes"
                                    : "the track ends inside a system exclusive event",
                            sysexOffset);
            const uint8_t* bytes = reader.here();
            if (!reader.skip(length))
                return fail("a system exclusive event runs past the end of the track", sysexOffset);
            // Past the limit further events are dropped silently and the load goes on, unlike
            // notes and channel messages, where the limit fails the parse. Events that start with
            // F7 are skipped without being stored. For F0 05 7E 7F 09 01 F7 the length is 5 and
            // four bytes are kept.
            if (status == 0xF0 && data.sysex.size() < maxMidiSysexEvents)
            {
                // Its bytes without the F7 that ends it.
                const uint32_t kept = length > 0 && bytes[length - 1] == 0xF7 ? length - 1 : length;
                data.sysex.push_back({trackIndex, tick, std::vector<uint8_t>(bytes, bytes + kept)});
            }
            continue;
        }

        // Only F1 to FE reach this point, as F0, F7 and FF were handled above. What follows can
        // therefore rely on a channel status from 80 to EF.
        if (status >= 0xF0)
        {
            char text[8];
            std::snprintf(text, sizeof text, "0x%02X", unsigned(status));
            return fail(std::string("status byte ") + text + " is not allowed in a MIDI file", eventOffset);
        }

        // A channel message with one or two data bytes.
        runningStatus = status;
        const int kind = status & 0xF0;
        const int channel = status & 0x0F;
        // Program change and channel pressure carry one data byte; for them d[1] stays 0 in the
        // stored record.
        const int dataCount = (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
        uint8_t d[2] = {0, 0};
        for (int i = 0; i < dataCount; ++i)
        {
            const std::size_t dataOffset = reader.fileOffset();
            if (!reader.u8(d[i]))
                return fail("the track ends inside a channel message", dataOffset);
            // Also keeps the key below 128, which the slot computation in OpenNotes depends on.
            if (d[i] & 0x80u)
                return fail("a channel message has a data byte above 127", dataOffset);
        }

        // A note-on with velocity 0 counts as a note-off, which lets files use running status for
        // both.
        const bool noteOn = kind == 0x90 && d[1] > 0;
        const bool noteOff = kind == 0x80 || (kind == 0x90 && d[1] == 0);
        if (noteOn)
        {
            // The index is taken before the append, so the size of the list is the position the
            // new note will get. The note starts with its end equal to its start, until a note-off
            // or the end of the track moves it.
            open.push(channel, d[0], data.notes.size());
            if (!appendWithin(data.notes, maxMidiNotes, "notes",
                              MidiNote{trackIndex, channel, d[0], d[1], tick, tick}, error))
                return false;
        }
        else if (noteOff)
        {
            std::size_t index = 0;
            if (open.popOldest(channel, d[0], index))
                data.notes[index].endTick = tick;
        }
        else if (!appendWithin(data.controls, maxMidiControls, "channel messages",
                               MidiControl{trackIndex, status, d[0], d[1], tick}, error))
            return false;
    }

    // Notes still held at the end of the track end there.
    open.drain([&](std::size_t index) { data.notes[index].endTick = tick; });
    // tick includes the delta in front of the end-of-track event, so trailing silence counts
    // towards the length. The longest track decides.
    data.endTick = std::max(data.endTick, tick);
    return true;
}

} // namespace

// Resets data and error first, so nothing from an earlier parse remains. After false, data may be
// partly filled, unsorted and without its tempo at tick 0, so it should be used only after true.
bool parseMidiFile(const uint8_t* bytes, std::size_t size, MidiFileData& data, std::string& error)
{
    data = MidiFileData();
    error.clear();
    // A null pointer is treated as an empty file and fails at the tag check, whatever size was
    // passed.
    if (bytes == nullptr)
        size = 0;

    ByteReader file(bytes, size, 0);
    uint32_t tag = 0;
    uint32_t headerLength = 0;
    if (!file.be32(tag) || tag != 0x4D546864u) // "MThd"
    {
        error = "The file is not a Standard MIDI File (it does not start with \"MThd\").";
        return false;
    }
    uint32_t format = 0;
    uint32_t declaredTracks = 0;
    uint32_t division = 0;
    // The order matters: the length is checked against the bytes left before the three fields are
    // read, so a header of 6 or more bytes is known to be there in full.
    if (!file.be32(headerLength) || headerLength < 6 || headerLength > file.remaining() ||
        !file.be16(format) || !file.be16(declaredTracks) || !file.be16(division))
    {
        error = "The MIDI file header is too short.";
        return false;
    }
    // A longer header is allowed and its extra bytes are passed over: with a length of 8, two
    // bytes are skipped. The checks above ensure that this cannot fail.
    file.skip(headerLength - 6);

    if (format == 2)
    {
        error = "MIDI file format 2 (independent sequences) is not supported.";
        return false;
    }
    if (format > 2)
    {
        error = "Unknown MIDI file format " + std::to_string(format) + ".";
        return false;
    }
    data.format = int(format);

    if (division & 0x8000u)
    {
        // SMPTE: frames per second as a negative byte, ticks per frame.
        const int frames = -int(int8_t(uint8_t(division >> 8)));
        const int ticksPerFrame = int(division & 0xFFu);
        double fps = 0;
        switch (frames)
        {
        case 24:
        case 25:
        case 30:
            fps = frames;
            break;
        case 29:
            // The value 29 stands for about 29.97 frames per second; using 29 itself would make
            // the timing drift.
            fps = 30000.0 / 1001.0;
            break;
        default:
            error = "Unsupported SMPTE frame rate " + std::to_string(frames) + " in the MIDI file header.";
            return false;
        }
        if (ticksPerFrame == 0)
        {
            error = "The MIDI file header gives 0 ticks per frame.";
            return false;
        }
        data.smpteTicksPerSecond = fps * ticksPerFrame;
    }
    else
    {
        if (division == 0)
        {
            error = "The MIDI file header gives 0 ticks per quarter note.";
            return false;
        }
        data.ticksPerQuarter = int(division);
    }

    // Chunks follow one another; only "MTrk" chunks are read, others skipped,
    // and no more of them than the header declares: a track chunk beyond
    // those is not part of the music (players ignore it too).
    OpenNotes open;
    // Eight bytes are a chunk's tag and length, so the two reads below cannot fail, and a shorter
    // tail is ignored. Skipped chunks do not count towards the declared tracks. Finding fewer
    // tracks than declared is accepted, as long as there is at least one.
    while (file.remaining() >= 8 && data.trackCount < int(declaredTracks))
    {
        const std::size_t chunkOffset = file.fileOffset();
        uint32_t length = 0;
        file.be32(tag);
        file.be32(length);
        if (length > file.remaining())
        {
            error = "A chunk at " + byteText(chunkOffset) +
                    " is longer than the rest of the file (truncated file).";
            return false;
        }
        if (tag == 0x4D54726Bu) // "MTrk"
        {
            ByteReader track(file.here(), length, file.fileOffset());
            if (!parseTrack(track, data.trackCount, open, data, error))
                return false;
            ++data.trackCount;
        }
        // Moves by the declared length even if the track ended early, so the next chunk starts at
        // the right byte.
        file.skip(length);
    }
    if (data.trackCount == 0)
    {
        error = "The MIDI file has no track.";
        return false;
    }

    // Sorting has to wait until all tracks are parsed, because OpenNotes refers to notes by their
    // index in this list. The sorts are stable, so events at the same tick keep the order in which
    // they were read, with earlier tracks first. That matters for controls, where a bank select
    // must stay ahead of its program change.
    std::stable_sort(data.notes.begin(), data.notes.end(),
                     [](const MidiNote& a, const MidiNote& b) { return a.startTick < b.startTick; });
    std::stable_sort(data.sysex.begin(), data.sysex.end(),
                     [](const MidiSysex& a, const MidiSysex& b) { return a.tick < b.tick; });
    std::stable_sort(data.controls.begin(), data.controls.end(),
                     [](const MidiControl& a, const MidiControl& b) { return a.tick < b.tick; });
    for (const MidiNote& note : data.notes)
        data.endTick = std::max(data.endTick, note.endTick);

    std::stable_sort(data.tempos.begin(), data.tempos.end(),
                     [](const TempoChange& a, const TempoChange& b) { return a.tick < b.tick; });
    // Several changes at one tick: the last one read wins.
    std::vector<TempoChange> tempos;
    // Relies on the stable sort above: among equal ticks the last entry is the one read last.
    // Changes at 0, 480 and 480 become two entries, the second holding the later value.
    for (const TempoChange& change : data.tempos)
    {
        if (!tempos.empty() && tempos.back().tick == change.tick)
            tempos.back() = change;
        else
            tempos.push_back(change);
    }
    // Guarantees a tempo at tick 0, with 500000 microseconds per quarter (120 beats per minute) as
    // the default. A file whose only change is at tick 480 gets two entries. The list then has
    // strictly rising ticks.
    if (tempos.empty() || tempos.front().tick != 0)
        tempos.insert(tempos.begin(), TempoChange{0, 500000});
    data.tempos = std::move(tempos);
    return true;
}

// Reads the whole file into memory, then parses it. The stream is closed on each way out by its
// owner.
bool readMidiFile(const std::string& path, MidiFileData& data, std::string& error)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(platform::openStream(path.c_str(), "rb"), &std::fclose);
    if (!file)
    {
        error = "Cannot open " + path + ": " + std::strerror(errno) + ".";
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (;;)
    {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
        if (got == 0)
            break;
        // Checked before the insert, so the buffer never grows past the limit. The size is counted
        // from what is actually read, so it also holds for streams that cannot tell their length.
        if (bytes.size() + got > maxMidiFileBytes)
        {
            error = path + " is larger than " + std::to_string(maxMidiFileBytes / (1024 * 1024)) +
                    " MiB; it is not read as a MIDI file.";
            return false;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    // fread gives 0 both at the end and on an error; without this test a failed read would be
    // parsed as a truncated file.
    if (std::ferror(file.get()))
    {
        error = "Cannot read " + path + ".";
        return false;
    }
    return parseMidiFile(bytes.data(), bytes.size(), data, error);
}

// Builds segments that each hold a start tick, a tempo and the time elapsed at that start, so a
// lookup needs just one segment. With 480 ticks per quarter and a change at tick 960, the second
// segment starts at 960 * 500000 / 480 = 1000000 microseconds. In SMPTE files the starts all stay
// 0, as tempo does not affect time there.
TempoMap::TempoMap(const MidiFileData& data)
    : ticksPerQuarter(data.ticksPerQuarter), smpteTicksPerSecond(data.smpteTicksPerSecond)
{
    // The file starts at 120 beats per minute until its first tempo event.
    segments.push_back({0, 500000, 0});
    for (const TempoChange& change : data.tempos)
    {
        Segment& last = segments.back();
        if (change.tick < last.tick)
            continue; // changes are ordered by tick; a stray one is ignored
        if (change.tick == last.tick)
        {
            // Replaces the tempo in place; this is how a change at tick 0 overrides the default
            // segment.
            last.microsecondsPerQuarter = change.microsecondsPerQuarter;
            continue;
        }
        long double start = last.startMicroseconds;
        if (ticksPerQuarter > 0)
            start += (long double)(change.tick - last.tick) * last.microsecondsPerQuarter / ticksPerQuarter;
        segments.push_back({change.tick, change.microsecondsPerQuarter, start});
    }
}

long double TempoMap::microsecondsAt(uint64_t tick) const
{
    // Finds the first segment that starts after tick; the one before it contains tick. A tick
    // exactly on a change belongs to the new segment.
    auto after = std::upper_bound(segments.begin(), segments.end(), tick,
                                  [](uint64_t t, const Segment& s) { return t < s.tick; });
    const Segment& s = *(after - 1); // the first segment is at tick 0, so after is past it
    // Divides by ticksPerQuarter, so it is meant for files timed in quarter notes; secondsAt and
    // sampleAt handle the SMPTE case before calling it. Continuing the constructor's example with
    // 250000 from tick 960 on, tick 1440 gives 1000000 + 480 * 250000 / 480 = 1250000
    // microseconds.
    return s.startMicroseconds + (long double)(tick - s.tick) * s.microsecondsPerQuarter / ticksPerQuarter;
}

double TempoMap::secondsAt(uint64_t tick) const
{
    if (ticksPerQuarter <= 0)
        return smpteTicksPerSecond > 0 ? double(tick) / smpteTicksPerSecond : 0.0;
    return double(microsecondsAt(tick) / 1.0e6L);
}

// Converts from the absolute tick each time instead of adding up rounded steps, so rounding errors
// do not accumulate. The 1250000 microseconds above become sample 60000 at 48000 Hz.
int64_t TempoMap::sampleAt(uint64_t tick, double sampleRate) const
{
    long double samples = 0;
    if (ticksPerQuarter <= 0)
    {
        if (smpteTicksPerSecond > 0)
            samples = (long double)tick * sampleRate / smpteTicksPerSecond;
    }
    else
    {
        samples = microsecondsAt(tick) * sampleRate / 1.0e6L;
    }
    // Written as a negated comparison so that NaN is caught as well. The bound lies a little under
    // the largest int64_t, because llround has no defined result for values beyond its range.
    if (!(samples < 9.0e18L))
        return INT64_MAX;
    return int64_t(std::llround(samples));
}

double TempoMap::bpmAtSeconds(double seconds) const
{
    // With SMPTE timing the file's tempo does not drive time, so a fixed value is returned.
    if (ticksPerQuarter <= 0)
        return 120.0;
    const long double us = (long double)seconds * 1.0e6L;
    const Segment* current = &segments.front();
    // Segments are ordered by start time, so the scan stops at the first one that begins later. A
    // change exactly at the given time already counts, and a negative time gives the first
    // segment.
    for (const Segment& s : segments)
    {
        if (s.startMicroseconds > us)
            break;
        current = &s;
    }
    return 60.0e6 / current->microsecondsPerQuarter;
}

double TempoMap::initialBpm() const
{
    return bpmAtSeconds(0.0);
}

// Keeps the order of data.notes, so after a successful parse the result is ordered by start.
std::vector<TimelineNote> timelineNotes(const MidiFileData& data, double sampleRate)
{
    const TempoMap map(data);
    std::vector<TimelineNote> result;
    result.reserve(data.notes.size());
    for (const MidiNote& note : data.notes)
    {
        TimelineNote t;
        t.channel = note.channel;
        t.note = note.note;
        t.velocity = float(note.velocity) / 127.0f;
        t.startSample = map.sampleAt(note.startTick, sampleRate);
        const int64_t end = map.sampleAt(note.endTick, sampleRate);
        // The length is the difference of two rounded positions, so a note ending on the tick
        // where the next starts meets it without a gap or overlap. A note that starts and ends on
        // one tick still gets one sample.
        t.lengthSamples = std::max<int64_t>(1, end - t.startSample);
        result.push_back(t);
    }
    return result;
}

// Each result points at the bytes inside data instead of copying them, so data must outlive the
// result and its sysex list must not be changed meanwhile.
std::vector<TimelineSysex> timelineSysex(const MidiFileData& data, double sampleRate)
{
    const TempoMap map(data);
    std::vector<TimelineSysex> result;
    result.reserve(data.sysex.size());
    for (const MidiSysex& event : data.sysex)
        result.push_back({&event.bytes, map.sampleAt(event.tick, sampleRate)});
    return result;
}

// Unlike the sysex timeline, this copies the three message bytes, so the result does not depend on
// data afterwards.
std::vector<TimelineControl> timelineControls(const MidiFileData& data, double sampleRate)
{
    const TempoMap map(data);
    std::vector<TimelineControl> result;
    result.reserve(data.controls.size());
    for (const MidiControl& control : data.controls)
        result.push_back(
            {control.status, control.data1, control.data2, map.sampleAt(control.tick, sampleRate)});
    return result;
}

} // namespace smf
