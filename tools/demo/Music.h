#pragma once
// What the demo plays, in the form it hands to the engine: the built-in piece
// or a Standard MIDI File's notes at the device rate.

#include "BuiltinMusic.h"
#include "Instruments.h"
#include "MidiFile.h"
#include "Options.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvanel_demo
{

struct Music
{
    std::string title;
    bool fromMidiFile = false;
    MidiFileData midi;
    std::vector<TimelineNote> notes;       // MIDI file notes at the device rate
    std::vector<TimelineControl> controls; // its other channel messages
    std::size_t skippedDrums = 0;
    bool percussion = false; // channel 10 plays
    double initialBpm = builtinPieceBpm;
    int64_t endSample = 0; // where the last note ends
};

// The music the options ask for: the MIDI file read, or the built-in piece.
// False with error set when the file cannot be read.
bool chooseMusic(const Options& options, Music& music, std::string& error);

// Where a beat falls at a constant tempo, in samples.
int64_t beatsToSamples(double beats, double bpm, double sampleRate);

// Converts the MIDI file's notes for the device rate, leaving out percussion
// unless asked for, and sets where the music ends.
void prepareMusic(Music& music, const Options& options, double sampleRate);

// Prints the notes, controllers, program changes and pitch bends with their
// timeline sample positions (--print-schedule).
int printSchedule(const Music& music, const Options& options);

// Rewinds the transport, sets the first tempo and puts the music on the
// timeline: a MIDI file as a MIDI clip (LoadMidiFileClip: every channel,
// replayed on every pass), the built-in piece as scheduled notes. Then the
// loop and the seek the options ask for, at the timeline's rate. False with
// the engine's message printed when the file cannot be loaded.
bool scheduleMusic(const Music& music, const Instruments& instruments, const Options& options,
                   double timelineRate);

} // namespace orvanel_demo
