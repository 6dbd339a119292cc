#pragma once
// What a MIDI clip holds: its events in play order, immutable once built.
//
// The host builds every new version of a clip's content on its own thread
// (adding an event copies the events once) and hands it to the audio thread
// whole; the audio thread only reads contents and hands the ones it lets go
// of back, so it never allocates or frees for an edit.
//
// Play order at one offset: channel messages (controllers, programs, pitch
// bend, pressure), then the note-offs of notes that started earlier, then
// note-ons, then the note-offs of notes of length 0; each group in the order
// the events were added.

#include <cstdint>
#include <memory>
#include <vector>

struct MidiClipEvent
{
    enum Rank : uint8_t
    {
        message = 0,
        noteOff = 1,
        noteOn = 2,
        zeroLengthOff = 3
    };
    int64_t offset = 0;    // timeline samples from the clip's start, never negative
    uint64_t sequence = 0; // the order it was added in
    float velocity = 0.0f; // note-ons: 0..1; system exclusive fragments (status 0xF0): their word of bytes
    uint8_t rank = message;
    uint8_t status = 0; // the channel message (0x80/0x90 for notes, channel in the low bits)
    uint8_t data1 = 0;
    uint8_t data2 = 0;

    bool operator<(const MidiClipEvent& other) const noexcept
    {
        if (offset != other.offset)
            return offset < other.offset;
        if (rank != other.rank)
            return rank < other.rank;
        return sequence < other.sequence;
    }
};

struct MidiClipContent
{
    std::vector<MidiClipEvent> events; // in play order
    // Indices (into events, ascending) of the channel messages, which a
    // position is chased through.
    std::vector<uint32_t> messages;
    uint64_t nextSequence = 0;

    // The offset after the last event (0 when empty).
    int64_t end() const noexcept { return events.empty() ? 0 : events.back().offset + 1; }
};

using MidiClipContentPtr = std::shared_ptr<const MidiClipContent>;

// Host thread: a new content holding content's events and the given ones (each
// takes the next sequence number in the order given).
MidiClipContentPtr withEvents(const MidiClipContent* content, const MidiClipEvent* added, size_t count);
// Host thread: a content of exactly these events, numbered in the order given
// (sorted here).
MidiClipContentPtr contentOf(std::vector<MidiClipEvent> events);

// The events of a note of lengthSamples (0 or more) at offset on a channel.
void appendNote(std::vector<MidiClipEvent>& out, int channel, int note, float velocity, int64_t offset,
                int64_t lengthSamples);
// The event of a channel message (status 0x80..0xEF).
MidiClipEvent messageEvent(int status, int data1, int data2, int64_t offset) noexcept;
