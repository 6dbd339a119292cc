/*
 * Turns the clips on the timeline into one sorted list of scheduled events for each render block.
 * Steps that start or end something append to the shared list emitted, with a key that fixes their
 * order at equal offsets; collectBlock sorts that list, copies it out and empties it. Edits made
 * between blocks queue their note-offs in the same list, at offset 0, so these go out with the
 * next collectBlock. A clip's expected and cursor carry its place from block to block, and an
 * expected of -1 makes the next playing block search for the place again.
 */
#include "render/clips/MidiClipStore.h"

#include "core/SysexFragments.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace
{
// At one block offset a lower phase goes first. The phase fills the top two bits of the order key,
// so it must stay within 0..3.
constexpr int phaseEnds = 0;
constexpr int phaseChase = 1;
constexpr int phaseEvents = 2;

// Controllers a chase does not restore: data entry and parameter numbers
// (their meaning depends on the order they came in), sostenuto (it latches
// the notes sounding when it goes down, and none do) and the channel mode
// messages (120-127), which are actions rather than state.
bool chasedController(int controller) noexcept
{
    return controller != 6 && controller != 38 && !(controller >= 96 && controller <= 101) &&
           controller < 120;
}

// Filled by position, so it depends on the order of ScheduledNote's members. The callers set
// blockOffset afterwards.
ScheduledNote noteEvent(int32_t trackId, int channel, int note, float velocity, bool on) noexcept
{
    return {0, 0, trackId, channel, note, velocity, on};
}
} // namespace

int64_t MidiClip::endSample() const noexcept
{
    // Without a length the clip ends one sample after its last event: start 1000 and a last offset
    // of 480 give 1481. With no events either, the end equals the start. The sum stops at the
    // largest value instead of overflowing.
    const int64_t length = lengthSamples > 0 ? lengthSamples : (content != nullptr ? content->end() : 0);
    return length > std::numeric_limits<int64_t>::max() - startSample ? std::numeric_limits<int64_t>::max()
                                                                      : startSample + length;
}

int64_t MidiClipStore::lastClipEnd(const TimelineScale& scale) const noexcept
{
    int64_t last = -1;
    for (const auto& entry : clips)
    {
        const MidiClip& clip = entry.second;
        const int64_t end = clip.endSample();
        // An empty clip plays nothing, so one placed far to the right must not extend the result.
        if (end <= clip.startSample)
            continue;
        const int64_t renderEnd = scale.toRender(end);
        last = renderEnd > last ? renderEnd : last;
    }
    return last;
}

MidiClipStore::MidiClipStore()
{
    emitted.reserve(reservedEvents);
}

MidiClipStore::ClipRecord MidiClipStore::makeClipRecord(int32_t clipId, int32_t trackId, int64_t startSample,
                                                        int64_t lengthSamples, MidiClipContentPtr content)
{
    // A map node can only be had by extracting it from a map. Allocating it here lets insertClip
    // relink it without allocating.
    ClipMap scratch;
    MidiClip& fresh = scratch[clipId];
    fresh.clipId = clipId;
    fresh.trackId = trackId;
    fresh.soundingTrack = trackId;
    fresh.startSample = startSample > 0 ? startSample : 0;
    fresh.lengthSamples = lengthSamples > 0 ? lengthSamples : 0;
    // Never null from here on: collectBlock and chase read through content without testing it.
    fresh.content = content != nullptr ? std::move(content) : std::make_shared<const MidiClipContent>();
    return scratch.extract(scratch.begin());
}

void MidiClipStore::insertClip(ClipRecord& record) noexcept
{
    if (record.empty())
        return;
    const auto it = clips.find(record.key());
    if (it == clips.end())
    {
        // Relinks the node, which leaves record empty. The clip's expected is still -1, so its
        // first playing block finds its place.
        clips.insert(std::move(record));
        return;
    }
    // Must come before the swap, because the counts of what is sounding leave with the old clip.
    endNotes(it->second, 0);
    std::swap(it->second, record.mapped()); // record now holds the clip it replaced
}

bool MidiClipStore::removeClip(int32_t clipId, ClipRecord& removed) noexcept
{
    const auto it = clips.find(clipId);
    if (it == clips.end())
        return false;
    endNotes(it->second, 0);
    // The caller gets the node and frees it. removed should arrive empty, as assigning over a node
    // it holds would destroy that node here.
    removed = clips.extract(it);
    return true;
}

bool MidiClipStore::swapContent(int32_t clipId, MidiClipContentPtr& content) noexcept
{
    const auto it = clips.find(clipId);
    if (it == clips.end() || content == nullptr)
        return false;
    MidiClip& clip = it->second;
    // Exchanges the pointers alone, so no content is freed here. The sounding counts stay, and a
    // note-off in the new content can still end a note the old one started.
    clip.content.swap(content);
    // The place stays where the clip stands: the first event at or after the
    // position the next block continues from.
    if (clip.expected >= 0)
    {
        // With expected 48000 and a start of 40000, the cursor goes to the first event at offset
        // 8000 or later. When expected is -1 the next jump searches anyway.
        const int64_t at = clip.expected - clip.startSample;
        const auto& events = clip.content->events;
        clip.cursor = static_cast<size_t>(std::lower_bound(events.begin(), events.end(), at,
                                                           [](const MidiClipEvent& event, int64_t offset)
                                                           { return event.offset < offset; }) -
                                          events.begin());
    }
    return true;
}

bool MidiClipStore::moveClip(int32_t clipId, int32_t trackId, int64_t startSample) noexcept
{
    const auto it = clips.find(clipId);
    if (it == clips.end())
        return false;
    MidiClip& clip = it->second;
    endNotes(clip, 0);
    clip.trackId = trackId;
    clip.startSample = startSample > 0 ? startSample : 0;
    clip.expected = -1; // finds its place (and chases) again
    return true;
}

void MidiClipStore::clearClips(ClipTable& removed) noexcept
{
    for (auto& entry : clips)
        endNotes(entry.second, 0);
    // The store takes over whatever removed held, so it ends up empty only if given an empty
    // table.
    removed.swap(clips);
}

void MidiClipStore::endAllNotes() noexcept
{
    for (auto& entry : clips)
    {
        endNotes(entry.second, 0);
        entry.second.expected = -1;
    }
}

void MidiClipStore::emit(const ScheduledNote& event, int phase, int rank) noexcept
{
    // Bits 62-63 hold the phase, 60-61 the rank and the rest a running count. A note-off played by
    // one clip (top bits 1001) thus precedes a note-on of another (1010) at the same offset, and
    // events equal in phase and rank keep the order they were emitted in.
    const uint64_t order = static_cast<uint64_t>(phase) << 62 | static_cast<uint64_t>(rank) << 60 |
                           (emitCount++ & ((1ull << 60) - 1));
    try
    {
        emitted.push_back({event, order}); // within the reserve: no allocation
    }
    catch (...)
    {
        // Growing past the reserve failed: the event is lost, not the block.
    }
}

// Sends one note-off for each sounding key, however often it was started, and a pedal-up for each
// channel held. Both go to soundingTrack, where the notes were started. A second call finds the
// counts at zero and emits nothing.
void MidiClipStore::endNotes(MidiClip& clip, int32_t offset) noexcept
{
    if (clip.soundingNotes > 0)
    {
        for (size_t index = 0; index < clip.sounding.size(); ++index)
        {
            if (clip.sounding[index] == 0)
                continue;
            clip.sounding[index] = 0;
            // Undoes the index made in play: 444 is channel 3, key 60.
            ScheduledNote off = noteEvent(clip.soundingTrack, static_cast<int>(index >> 7),
                                          static_cast<int>(index & 127), 0.0f, false);
            off.blockOffset = offset;
            emit(off, phaseEnds, MidiClipEvent::noteOff);
        }
        clip.soundingNotes = 0;
    }
    for (int channel = 0; channel < 16 && clip.sustainedChannels != 0; ++channel)
    {
        if ((clip.sustainedChannels & (1u << channel)) == 0)
            continue;
        ScheduledNote up = channelMessageEvent(0, clip.soundingTrack, 0xB0 | channel, 64, 0);
        up.blockOffset = offset;
        // Rank message is below noteOff, so at this offset the pedal-ups sort ahead of the
        // note-offs above.
        emit(up, phaseEnds, MidiClipEvent::message);
    }
    clip.sustainedChannels = 0;
}

void MidiClipStore::chase(MidiClip& clip, int64_t before) noexcept
{
    // -1 marks a value as not set, since 0 is a real value for each of these.
    for (auto& controllers : chasedControllers)
        controllers.fill(-1);
    chasedProgram.fill(-1);
    chasedBend.fill(-1);
    chasedPressure.fill(-1);
    uint16_t channels = 0;
    const MidiClipContent& content = *clip.content;
    for (const uint32_t index : content.messages)
    {
        const MidiClipEvent& event = content.events[index];
        // The indices ascend in play order, so nothing further on can be earlier. Messages exactly
        // at the place are left to be played as ordinary events. Later values overwrite earlier
        // ones, so one pass leaves the last of each.
        if (event.offset >= before)
            break;
        const int channel = event.status & 0x0F;
        switch (event.status & 0xF0)
        {
        case 0xB0:
            // continue leaves the switch for the next message, so a channel with nothing to
            // restore is not marked.
            if (!chasedController(event.data1))
                continue;
            chasedControllers[static_cast<size_t>(channel)][event.data1] = event.data2;
            break;
        case 0xC0:
            chasedProgram[static_cast<size_t>(channel)] = event.data1;
            break;
        case 0xD0:
            chasedPressure[static_cast<size_t>(channel)] = event.data1;
            break;
        case 0xE0:
            // Joins two 7-bit halves, low one first: 0 and 64 make 8192, which is split back into
            // 0 and 64 when sent.
            chasedBend[static_cast<size_t>(channel)] = event.data1 | event.data2 << 7;
            break;
        // System exclusive fragments (0xF0) end up here too and are not sent again.
        default:
            continue; // poly pressure belongs to notes that are not started
        }
        channels = static_cast<uint16_t>(channels | 1u << channel);
    }
    for (int channel = 0; channel < 16; ++channel)
    {
        if ((channels & (1u << channel)) == 0)
            continue;
        const auto& controllers = chasedControllers[static_cast<size_t>(channel)];
        // The rank is the same for all of these, so the running count keeps them in the order
        // sent.
        auto send = [&](int status, int data1, int data2) noexcept
        { emit(channelMessageEvent(0, clip.trackId, status | channel, data1, data2), phaseChase, 0); };
        // The bank before the program it selects, then the rest.
        for (const int bank : {0, 32})
            if (controllers[static_cast<size_t>(bank)] >= 0)
                send(0xB0, bank, controllers[static_cast<size_t>(bank)]);
        if (chasedProgram[static_cast<size_t>(channel)] >= 0)
            send(0xC0, chasedProgram[static_cast<size_t>(channel)], 0);
        for (int controller = 1; controller < 128; ++controller)
            if (controller != 32 && controllers[static_cast<size_t>(controller)] >= 0)
                send(0xB0, controller, controllers[static_cast<size_t>(controller)]);
        // A pedal the chase puts down is the clip's to let up.
        if (controllers[64] >= 64)
        {
            // The track may change only while the clip holds nothing, because endNotes releases
            // everything on this one track.
            if (clip.soundingNotes == 0 && clip.sustainedChannels == 0)
                clip.soundingTrack = clip.trackId;
            clip.sustainedChannels = static_cast<uint16_t>(clip.sustainedChannels | 1u << channel);
        }
        if (chasedBend[static_cast<size_t>(channel)] >= 0)
            send(0xE0, chasedBend[static_cast<size_t>(channel)] & 127,
                 chasedBend[static_cast<size_t>(channel)] >> 7);
        if (chasedPressure[static_cast<size_t>(channel)] >= 0)
            send(0xD0, chasedPressure[static_cast<size_t>(channel)], 0);
    }
}

void MidiClipStore::play(MidiClip& clip, const MidiClipEvent& event, int32_t offset) noexcept
{
    const int channel = event.status & 0x0F;
    // One slot per channel and key: channel 3, key 60 is 3 * 128 + 60 = 444.
    const size_t key = static_cast<size_t>(channel) << 7 | event.data1;
    ScheduledNote out;
    if (event.rank == MidiClipEvent::noteOn)
    {
        out = noteEvent(clip.trackId, channel, event.data1, event.velocity, true);
        if (clip.soundingNotes == 0 && clip.sustainedChannels == 0)
            clip.soundingTrack = clip.trackId;
        // soundingNotes counts keys, not notes: two overlapping notes on a key raise its slot to 2
        // but soundingNotes by 1.
        if (clip.sounding[key] == 0)
            ++clip.soundingNotes;
        // Stops at 255, since wrapping to 0 would make endNotes pass over the key.
        if (clip.sounding[key] < 255)
            ++clip.sounding[key];
    }
    else if (event.rank == MidiClipEvent::noteOff || event.rank == MidiClipEvent::zeroLengthOff)
    {
        // A note started before the clip's place was not started: its end
        // is not sent either.
        if (clip.sounding[key] == 0)
            return;
        if (--clip.sounding[key] == 0)
            --clip.soundingNotes;
        out = noteEvent(clip.trackId, channel, event.data1, 0.0f, false);
    }
    else
    {
        out = channelMessageEvent(0, clip.trackId, event.status, event.data1, event.data2);
        if (isSysexFragment(out))
        {
            // A system exclusive fragment's word of bytes rides in the velocity.
            uint32_t word = 0;
            // Copies the bits; converting the float to an integer would change the word.
            std::memcpy(&word, &event.velocity, sizeof word);
            out.note = static_cast<int32_t>(word);
        }
        // The message is sent either way. The bit records that this clip put the pedal down, so
        // that endNotes can let it up.
        if ((event.status & 0xF0) == 0xB0 && event.data1 == 64)
        {
            if (event.data2 >= 64)
            {
                if (clip.soundingNotes == 0 && clip.sustainedChannels == 0)
                    clip.soundingTrack = clip.trackId;
                clip.sustainedChannels = static_cast<uint16_t>(clip.sustainedChannels | 1u << channel);
            }
            else
            {
                clip.sustainedChannels = static_cast<uint16_t>(clip.sustainedChannels & ~(1u << channel));
            }
        }
    }
    out.blockOffset = offset;
    emit(out, phaseEvents, event.rank);
}

void MidiClipStore::collectBlock(int64_t blockStart, int numSamples, const TimelineScale& scale, bool playing,
                                 std::vector<ScheduledNote>& out) noexcept
{
    out.clear();
    const int64_t length = numSamples > 0 ? numSamples : 0;
    const int64_t from = scale.firstAtOrAfter(blockStart);
    // A block that begins where this one ends computes the same edge, so its from equals this to
    // and no event is skipped or played twice.
    const int64_t to = scale.firstAtOrAfter(TimelineScale::spanEnd(blockStart, length));
    auto offsetOf = [&](int64_t timelineSample) noexcept
    {
        const int64_t at = scale.toRender(timelineSample) - blockStart;
        // Keeps offsets within 0..length: with a length of 512, -3 becomes 0 and 600 becomes 512.
        return static_cast<int32_t>(at <= 0 ? 0 : (at < length ? at : length));
    };
    for (auto& entry : clips)
    {
        MidiClip& clip = entry.second;
        if (!playing)
        {
            // Runs for each stopped block, but after the first there is nothing left to end.
            endNotes(clip, 0);
            clip.expected = -1;
            continue;
        }
        // An empty block leaves the clip's place alone; note-offs queued by edits still go out
        // below.
        if (length == 0)
            continue;
        const int64_t start = clip.startSample;
        // Exclusive. It is also tested against the block after the events are played, and
        // consecutive blocks share no samples, so it falls in just one of them.
        const int64_t end = clip.endSample();
        const auto& events = clip.content->events;
        if (clip.expected != from)
        {
            // A jump: what the clip left sounding ends, then it finds its
            // place and, landing inside itself, chases the channels.
            endNotes(clip, 0);
            // At 0 or less the clip starts here or later, so the cursor goes to its first event
            // and there is nothing to chase. Past the clip's end it is placed but not chased.
            const int64_t at = from - start;
            clip.cursor =
                at <= 0 ? 0
                        : static_cast<size_t>(std::lower_bound(events.begin(), events.end(), at,
                                                               [](const MidiClipEvent& event, int64_t offset)
                                                               { return event.offset < offset; }) -
                                              events.begin());
            if (at > 0 && from < end)
                chase(clip, at);
        }
        // Set even when the clip has no event in this block; otherwise the next block would count
        // as a jump.
        clip.expected = to;
        while (clip.cursor < events.size())
        {
            const MidiClipEvent& event = events[clip.cursor];
            const int64_t at = start + event.offset;
            // Events are sorted by offset, so the first one too late ends the loop and waits at
            // the cursor. A clip of length 500 does not play an event at offset 500; a note-off
            // there is covered by the clip's end.
            if (at >= to || at >= end)
                break;
            play(clip, event, offsetOf(at));
            ++clip.cursor;
        }
        // The clip's end ends its notes.
        if (end >= from && end < to)
            endNotes(clip, offsetOf(end));
    }
    // Also places what edits queued before this block. The running count makes the keys distinct,
    // so std::sort gives one fixed order without the buffer a stable sort may allocate.
    std::sort(emitted.begin(), emitted.end(),
              [](const Emitted& a, const Emitted& b) noexcept
              {
                  if (a.event.blockOffset != b.event.blockOffset)
                      return a.event.blockOffset < b.event.blockOffset;
                  return a.order < b.order;
              });
    for (const Emitted& e : emitted)
    {
        // out's capacity is the caller's. If growing it fails the event is dropped, because an
        // exception leaving a noexcept function would end the program.
        try
        {
            out.push_back(e.event); // within the reserve: no allocation
        }
        catch (...)
        {
        }
    }
    // Keeps the capacity for the next block. The count can restart, as no earlier entry remains to
    // be compared with.
    emitted.clear();
    emitCount = 0;
}
