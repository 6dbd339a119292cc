#pragma once
// The one event type on the way to the renderers: scheduled events from the
// timeline and live events from the queue (at offset 0) travel as this, in
// one list per block, with their sample offset inside the block.
//
// A note (status 0) is described by note, velocity and isNoteOn. Any other
// MIDI channel message (poly pressure, controller, program change, channel
// pressure, pitch bend) keeps its status byte (0xA0..0xEF) and data bytes;
// its channel is also in `channel`.

#include <cstdint>

struct ScheduledNote
{
    int64_t timelineSample; // the timeline position (0 for a live event)
    int32_t blockOffset;    // 0 while stored, the offset inside the block once collected
    int32_t trackId;
    int32_t channel;
    int32_t note;
    float velocity; // 0..1 for the note-on, 0 for the note-off
    bool isNoteOn;
    uint8_t status = 0; // 0 for a note, else the channel message's status byte
    uint8_t data1 = 0;
    uint8_t data2 = 0;
};

// A note-on starts a note only with a velocity above 0; any other note event
// ends one. Channel messages neither start nor end notes.
inline bool startsNote(const ScheduledNote& event) noexcept
{
    return event.isNoteOn && event.velocity > 0.0f;
}

inline bool isNoteEvent(const ScheduledNote& event) noexcept
{
    return event.status == 0;
}

// The event for one MIDI 1.0 channel message (status 0x80..0xEF, data bytes
// 0..127, not checked here): note-ons and note-offs become note events (a
// note-on of velocity 0 a note-off), everything else a channel message.
inline ScheduledNote channelMessageEvent(int64_t timelineSample, int32_t trackId, int status, int data1,
                                         int data2) noexcept
{
    const int32_t channel = status & 0x0F;
    const int kind = status & 0xF0;
    if (kind == 0x90 && data2 > 0)
        return {timelineSample, 0, trackId, channel, data1, static_cast<float>(data2) / 127.0f, true};
    if (kind == 0x80 || kind == 0x90)
        return {timelineSample, 0, trackId, channel, data1, 0.0f, false};
    ScheduledNote event{timelineSample, 0, trackId, channel, 0, 0.0f, false};
    event.status = static_cast<uint8_t>(status);
    event.data1 = static_cast<uint8_t>(data1);
    event.data2 = static_cast<uint8_t>(data2);
    return event;
}

// Whether a 0-based channel and a note number fit a MIDI 1.0 note message.
inline bool isValidNote(int channel, int note) noexcept
{
    return channel >= 0 && channel <= 15 && note >= 0 && note <= 127;
}

// Whether status and data bytes form a MIDI 1.0 channel message.
inline bool isValidChannelMessage(int status, int data1, int data2) noexcept
{
    return status >= 0x80 && status <= 0xEF && data1 >= 0 && data1 <= 127 && data2 >= 0 && data2 <= 127;
}
