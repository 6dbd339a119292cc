#include "render/clips/MidiFileClip.h"

#include "core/SysexFragments.h"

#include <algorithm>
#include <cstring>

MidiClipContentPtr midiFileClipContent(const smf::MidiFileData& file, double timelineRate)
{
    std::vector<MidiClipEvent> events;
    events.reserve(file.notes.size() * 2 + file.controls.size() + file.sysex.size());
    // Messages first: at one offset the order between a controller and a
    // note is fixed by rank anyway; within a rank, file order is kept.
    // System exclusive messages as fragment runs (core/SysexFragments.h),
    // ahead of the channel messages at their offset; the fragment's word of
    // bytes rides in the velocity, which messages leave unused. A message
    // longer than the engine carries is left out.
    for (const smf::TimelineSysex& sysex : smf::timelineSysex(file, timelineRate))
    {
        const int length = static_cast<int>(std::min<size_t>(sysex.bytes->size(), maxSysexBytes + 1));
        if (!isValidSysex(sysex.bytes->data(), length))
            continue;
        for (int i = 0; i < sysexFragmentCount(length); ++i)
        {
            const ScheduledNote fragment = sysexFragment(0, 0, sysex.bytes->data(), length, i);
            MidiClipEvent event = messageEvent(fragment.status, fragment.data1, fragment.data2, sysex.sample);
            const uint32_t word = static_cast<uint32_t>(fragment.note);
            std::memcpy(&event.velocity, &word, sizeof word);
            events.push_back(event);
        }
    }
    for (const smf::TimelineControl& control : smf::timelineControls(file, timelineRate))
        events.push_back(messageEvent(control.status, control.data1, control.data2, control.sample));
    for (const smf::TimelineNote& note : smf::timelineNotes(file, timelineRate))
        appendNote(events, note.channel, note.note, note.velocity, note.startSample, note.lengthSamples);
    return contentOf(std::move(events));
}
