#pragma once
// The one event type on the way to the renderers: scheduled notes from the
// timeline and live notes from the queue (at offset 0) travel as this, in
// one list per block, with their sample offset inside the block.

#include <cstdint>

struct ScheduledNote
{
    int64_t timelineSample; // the timeline position (0 for a live note)
    int32_t blockOffset;    // 0 while stored, the offset inside the block once collected
    int32_t trackId;
    int32_t channel;
    int32_t note;
    float velocity; // 0..1 for the note-on, 0 for the note-off
    bool isNoteOn;
};

// A note-on starts a note only with a velocity above 0; any other event ends
// one.
inline bool startsNote(const ScheduledNote& event) noexcept
{
    return event.isNoteOn && event.velocity > 0.0f;
}
