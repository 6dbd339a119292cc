/*
 * Makes MIDI events and builds clip contents from them. Events are numbered in the order given,
 * then sorted, then indexed; the steps must run in that order, because the number breaks ties in
 * the sort and the index holds sorted positions. Content passed in is only read, so the audio
 * thread can go on playing it meanwhile.
 */
#include "render/clips/MidiClipContent.h"

#include <algorithm>
#include <limits>

namespace
{
void indexMessages(MidiClipContent& content)
{
    content.messages.clear();
    for (size_t i = 0; i < content.events.size(); ++i)
        if (content.events[i].rank == MidiClipEvent::message)
            content.messages.push_back(static_cast<uint32_t>(i));
}
} // namespace

MidiClipContentPtr withEvents(const MidiClipContent* content, const MidiClipEvent* added, size_t count)
{
    auto fresh = std::make_shared<MidiClipContent>();
    fresh->nextSequence = content != nullptr ? content->nextSequence : 0;
    std::vector<MidiClipEvent> extra(added, added + count);
    for (MidiClipEvent& event : extra)
        event.sequence = fresh->nextSequence++;
    // The merge below needs both ranges sorted; the old events already are, so just the added ones
    // are sorted here.
    std::sort(extra.begin(), extra.end());
    const size_t before = content != nullptr ? content->events.size() : 0;
    fresh->events.resize(before + extra.size());
    if (content != nullptr)
        std::merge(content->events.begin(), content->events.end(), extra.begin(), extra.end(),
                   fresh->events.begin());
    else
        std::copy(extra.begin(), extra.end(), fresh->events.begin());
    indexMessages(*fresh);
    return fresh;
}

MidiClipContentPtr contentOf(std::vector<MidiClipEvent> events)
{
    auto fresh = std::make_shared<MidiClipContent>();
    for (MidiClipEvent& event : events)
        event.sequence = fresh->nextSequence++;
    std::sort(events.begin(), events.end());
    fresh->events = std::move(events);
    indexMessages(*fresh);
    return fresh;
}

void appendNote(std::vector<MidiClipEvent>& out, int channel, int note, float velocity, int64_t offset,
                int64_t lengthSamples)
{
    MidiClipEvent on;
    on.offset = offset;
    on.rank = MidiClipEvent::noteOn;
    on.status = static_cast<uint8_t>(0x90 | (channel & 0x0F));
    on.data1 = static_cast<uint8_t>(note & 0x7F);
    on.velocity = velocity;
    // At least 1, since a note-on with data2 0 reads as a note-off: velocity 0.5 gives 64, 0.0
    // gives 1.
    on.data2 = static_cast<uint8_t>(std::clamp(static_cast<int>(velocity * 127.0f + 0.5f), 1, 127));
    MidiClipEvent off = on;
    // With length 0 both events share an offset, where rank noteOff would sort ahead of the
    // note-on and leave the note sounding.
    off.rank = lengthSamples > 0 ? MidiClipEvent::noteOff : MidiClipEvent::zeroLengthOff;
    off.status = static_cast<uint8_t>(0x80 | (channel & 0x0F));
    off.velocity = 0.0f;
    off.data2 = 0;
    // Tests by subtraction, as the sum itself could overflow; too long a note ends at the largest
    // offset.
    off.offset = lengthSamples > std::numeric_limits<int64_t>::max() - offset
                     ? std::numeric_limits<int64_t>::max()
                     : offset + lengthSamples;
    out.push_back(on);
    out.push_back(off);
}

MidiClipEvent messageEvent(int status, int data1, int data2, int64_t offset) noexcept
{
    MidiClipEvent event;
    event.offset = offset;
    event.status = static_cast<uint8_t>(status);
    event.data1 = static_cast<uint8_t>(data1);
    event.data2 = static_cast<uint8_t>(data2);
    const int kind = status & 0xF0;
    // A 0x90 with data2 0 is a note-off. Kinds other than notes keep the default rank, message.
    if (kind == 0x90 && data2 > 0)
    {
        event.rank = MidiClipEvent::noteOn;
        event.velocity = static_cast<float>(data2) / 127.0f;
    }
    else if (kind == 0x80 || kind == 0x90)
    {
        event.rank = MidiClipEvent::noteOff;
    }
    return event;
}
