#pragma once
// A Standard MIDI File as a MIDI clip's content: every note and channel
// message of every track, at timeline samples from the file's tempo map.

#include "loaders/MidiFile.h"
#include "render/clips/MidiClipContent.h"

// Host thread. Notes last at least one sample, as the reader converts them.
MidiClipContentPtr midiFileClipContent(const smf::MidiFileData& file, double timelineRate);
