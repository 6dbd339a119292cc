#include "render/NoteOrder.h"

namespace
{
inline size_t channelOf(int32_t channel) noexcept
{
    return static_cast<size_t>(channel < 0 ? 0 : channel > 15 ? 15 : channel);
}

inline size_t keyOf(int32_t note) noexcept
{
    return static_cast<size_t>(note < 0 ? 0 : note > 127 ? 127 : note);
}

inline size_t slotOf(int32_t trackId) noexcept
{
    uint32_t h = static_cast<uint32_t>(trackId) * 2654435761u;
    return static_cast<size_t>(h >> 22) & (NoteOrder::trackSlots - 1);
}

// CC 120 (all sound off) and CC 123 (all notes off) release the channel's keys.
inline bool releasesChannel(const ScheduledNote& event) noexcept
{
    return (event.status & 0xF0) == 0xB0 && (event.data1 == 120 || event.data1 == 123);
}
} // namespace

static_assert((NoteOrder::trackSlots & (NoteOrder::trackSlots - 1)) == 0, "a power of two");

NoteOrder::NoteOrder()
    : tracks(new TrackKeys[trackSlots]), scratch(new ScheduledNote[scratchEvents]),
      groups(new uint8_t[scratchEvents])
{
}

const NoteOrder::TrackKeys* NoteOrder::find(int32_t trackId) const noexcept
{
    if (lastTrack != nullptr && lastTrack->trackId == trackId)
        return lastTrack;
    for (size_t i = slotOf(trackId), probes = 0; probes < trackSlots;
         i = (i + 1) & (trackSlots - 1), ++probes)
    {
        const TrackKeys& slot = tracks[i];
        if (!slot.used)
            return nullptr;
        if (slot.trackId == trackId)
            return &slot;
    }
    return nullptr;
}

NoteOrder::TrackKeys* NoteOrder::findOrAdd(int32_t trackId) noexcept
{
    if (lastTrack != nullptr && lastTrack->trackId == trackId)
        return lastTrack;
    for (size_t i = slotOf(trackId), probes = 0; probes < trackSlots;
         i = (i + 1) & (trackSlots - 1), ++probes)
    {
        TrackKeys& slot = tracks[i];
        if (slot.used && slot.trackId == trackId)
            return lastTrack = &slot;
        if (!slot.used)
        {
            // Kept below three quarters full so that probes stay short.
            if (tracksUsed >= trackSlots / 4 * 3)
                return nullptr;
            slot.used = true;
            slot.trackId = trackId;
            slot.bits.fill(0);
            ++tracksUsed;
            return lastTrack = &slot;
        }
    }
    return nullptr;
}

bool NoteOrder::isHeld(int32_t trackId, int32_t channel, int32_t note) const noexcept
{
    const TrackKeys* keys = find(trackId);
    if (keys == nullptr)
        return false;
    const size_t key = keyOf(note);
    return (keys->bits[channelOf(channel) * 2 + (key >> 6)] >> (key & 63)) & 1u;
}

void NoteOrder::forget() noexcept
{
    for (size_t i = 0; i < trackSlots; ++i)
        tracks[i] = TrackKeys{};
    tracksUsed = 0;
    lastTrack = nullptr;
}

void NoteOrder::apply(ScheduledNote* events, size_t count) noexcept
{
    size_t first = 0;
    while (first < count)
    {
        size_t end = first + 1;
        while (end < count && events[end].blockOffset == events[first].blockOffset)
            ++end;
        // A run longer than the scratch list goes piece by piece.
        for (size_t piece = first; piece < end; piece += scratchEvents)
            orderRun(events + piece, end - piece < scratchEvents ? end - piece : scratchEvents);
        first = end;
    }
}

void NoteOrder::orderRun(ScheduledNote* first, size_t count) noexcept
{
    // The groups, from the keys held when the sample begins: a note-off that
    // ends a held key releases it at once, so a second one of that key at
    // this sample falls into the last group.
    auto keyWord = [this](const ScheduledNote& event, uint64_t& mask) noexcept -> uint64_t*
    {
        TrackKeys* keys = findOrAdd(event.trackId);
        if (keys == nullptr)
            return nullptr;
        const size_t key = keyOf(event.note);
        mask = uint64_t{1} << (key & 63);
        return &keys->bits[channelOf(event.channel) * 2 + (key >> 6)];
    };
    auto classify = [&](const ScheduledNote& event) noexcept -> int
    {
        if (!isNoteEvent(event))
        {
            if (releasesChannel(event))
                if (TrackKeys* keys = findOrAdd(event.trackId))
                {
                    const size_t channel = channelOf(event.status & 0x0F);
                    keys->bits[channel * 2] = 0;
                    keys->bits[channel * 2 + 1] = 0;
                }
            return 1;
        }
        uint64_t mask = 0;
        uint64_t* word = keyWord(event, mask);
        const bool held = word != nullptr && (*word & mask) != 0;
        const int group = groupOf(event, held);
        if (group == 2)
            *word &= ~mask;
        return group;
    };
    // The keys after the sample: note-ons hold, the last group's note-offs
    // release (group 2 has released its keys already).
    auto follow = [&](const ScheduledNote& event, int group) noexcept
    {
        if (group != 3 && group != 4)
            return;
        uint64_t mask = 0;
        if (uint64_t* word = keyWord(event, mask))
            *word = group == 3 ? (*word | mask) : (*word & ~mask);
    };

    if (count == 1)
    {
        follow(*first, classify(*first));
        return;
    }
    for (size_t i = 0; i < count; ++i)
        groups[i] = static_cast<uint8_t>(classify(first[i]));
    // Group by group, in the order given; the keys follow in delivery order.
    size_t placed = 0;
    for (uint8_t group = 1; group <= 4; ++group)
        for (size_t i = 0; i < count; ++i)
            if (groups[i] == group)
            {
                scratch[placed++] = first[i];
                follow(first[i], group);
            }
    for (size_t i = 0; i < count; ++i)
        first[i] = scratch[i];
}
