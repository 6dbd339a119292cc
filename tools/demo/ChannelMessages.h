#pragma once
// The demo's handling of a MIDI file's channel messages other than notes:
// controllers, program changes, pitch bend and pressure go onto the engine's
// timeline beside the notes, and --print-schedule lists them.

#include "MidiFile.h"

#include <cstddef>
#include <cstdio>
#include <vector>

namespace orvanel_demo
{

// The file's channel messages at the device rate, in time order (those of
// channel 10 only with percussion).
std::vector<TimelineControl> channelMessagesToPlay(const MidiFileData& data, double sampleRate,
                                                   bool percussion);

// Schedules the messages on the track; returns how many the engine took.
std::size_t scheduleChannelMessages(const std::vector<TimelineControl>& controls, int track);

// One line per channel message, in time order, as --print-schedule shows it.
void printChannelMessages(std::FILE* out, const MidiFileData& data, double sampleRate, bool percussion);

// One line per message: "sysex track=T tick=K sample=S bytes=7E 7F 09 01".
void printSysexMessages(std::FILE* out, const MidiFileData& data, double sampleRate);

} // namespace orvanel_demo
