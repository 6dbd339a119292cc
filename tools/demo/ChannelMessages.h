#pragma once
// The demo's handling of a MIDI file's channel messages other than notes:
// controllers, program changes, pitch bend and pressure go onto the engine's
// timeline beside the notes, and --print-schedule lists them.

#include "MidiFile.h"

#include <cstddef>
#include <cstdio>

namespace orvanel_demo
{

// Schedules every channel message of the file (those of channel 10 only with
// percussion) on the track at the device rate; returns how many the engine
// took.
std::size_t scheduleChannelMessages(const MidiFileData& data, int track, double sampleRate, bool percussion);

// One line per channel message, in time order, as --print-schedule shows it.
void printChannelMessages(std::FILE* out, const MidiFileData& data, double sampleRate, bool percussion);

} // namespace orvanel_demo
