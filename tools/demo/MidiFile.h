#pragma once
// The demo reads MIDI files with the engine's own reader (the same code
// LoadMidiFileClip uses), for what it shows of a file.

#include "loaders/MidiFile.h"

namespace orvanel_demo
{
using namespace smf;
} // namespace orvanel_demo
