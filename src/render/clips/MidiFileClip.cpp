#include "render/clips/MidiFileClip.h"

MidiClipContentPtr midiFileClipContent(const smf::MidiFileData& file, double timelineRate)
{
    std::vector<MidiClipEvent> events;
    events.reserve(file.notes.size() * 2 + file.controls.size());
    // Messages first: at one offset the order between a controller and a
    // note is fixed by rank anyway; within a rank, file order is kept.
    for (const smf::TimelineControl& control : smf::timelineControls(file, timelineRate))
        events.push_back(messageEvent(control.status, control.data1, control.data2, control.sample));
    for (const smf::TimelineNote& note : smf::timelineNotes(file, timelineRate))
        appendNote(events, note.channel, note.note, note.velocity, note.startSample, note.lengthSamples);
    return contentOf(std::move(events));
}
