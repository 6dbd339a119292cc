// libFuzzer target for the engine's Standard MIDI File reader: any bytes are
// parsed, and whatever is accepted is turned into timeline notes and tempo
// queries, without reading past the input or failing a sanitizer check.
#include "loaders/MidiFile.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    smf::MidiFileData midi;
    std::string error;
    if (smf::parseMidiFile(data, size, midi, error))
    {
        const smf::TempoMap map(midi);
        for (const smf::TimelineNote& note : smf::timelineNotes(midi, 48000.0))
            (void)map.bpmAtSeconds(double(note.startSample) / 48000.0);
        (void)map.sampleAt(midi.endTick, 192000.0);
    }
    return 0;
}
