#pragma once
// The delivery order of the events that fall on one sample, for every
// renderer alike (sampler tracks, whole instruments, plug-ins):
//
//   1. channel messages (controllers, program changes, pitch bend, pressure);
//   2. note-offs that end a note started before this sample (the first
//      note-off of each key that is held when the sample begins);
//   3. note-ons;
//   4. the remaining note-offs: they end notes that started at this sample,
//      so a note whose note-on and note-off share a sample starts and ends.
//
// Each group keeps the order the events came in. So a key re-struck on the
// sample where its previous note ends plays the new note, whether the source
// listed the note-on or the note-off first.
//
// Which keys are held is known from the events this order has delivered: a
// note-on holds its key, a note-off releases it, CC 120 and CC 123 release
// the channel's keys. A track beyond the table's room is taken as holding
// nothing (its events keep the rule's groups 1, 3, 4 as "nothing held").
//
// Threads: built on the host thread (all memory taken there); apply and
// forget on the audio thread only, never allocating.

#include "core/NoteEvent.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

class NoteOrder
{
public:
    // Tracks whose held keys are followed, and the longest run of events at
    // one sample put in order as one (a longer run, far beyond any real
    // block, is put in order piece by piece).
    static constexpr size_t trackSlots = 1024;
    static constexpr size_t scratchEvents = 8192;

    // The group of an event at its sample (1..4 above); heldBefore says
    // whether the event's key is held when the sample begins and no earlier
    // note-off of that key at the sample has claimed group 2.
    static int groupOf(const ScheduledNote& event, bool heldBefore) noexcept
    {
        if (!isNoteEvent(event))
            return 1;
        if (startsNote(event))
            return 3;
        return heldBefore ? 2 : 4;
    }

    NoteOrder();
    NoteOrder(const NoteOrder&) = delete;
    NoteOrder& operator=(const NoteOrder&) = delete;

    // Audio thread. events are sorted by blockOffset; the events of each
    // offset are put in delivery order and the held keys follow them.
    void apply(ScheduledNote* events, size_t count) noexcept;
    // Audio thread: every key released (all voices were silenced).
    void forget() noexcept;
    // Audio thread (tests): whether the events delivered so far hold the key.
    bool isHeld(int32_t trackId, int32_t channel, int32_t note) const noexcept;

private:
    struct TrackKeys
    {
        int32_t trackId = 0;
        bool used = false;
        std::array<uint64_t, 32> bits{}; // two words of 64 keys per channel
    };
    const TrackKeys* find(int32_t trackId) const noexcept;
    TrackKeys* findOrAdd(int32_t trackId) noexcept;
    // Puts [first, first + count) of one sample in order and updates the keys.
    void orderRun(ScheduledNote* first, size_t count) noexcept;

    std::unique_ptr<TrackKeys[]> tracks;
    size_t tracksUsed = 0;
    // The last track looked up, so a run of one track's events finds it at once.
    TrackKeys* lastTrack = nullptr;
    std::unique_ptr<ScheduledNote[]> scratch;
    std::unique_ptr<uint8_t[]> groups;
};
