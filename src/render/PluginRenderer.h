#pragma once
// What the block renderer needs from the plug-in host, kept free of JUCE so
// the render layer builds and tests on its own.

#include "core/NoteEvent.h"

class PluginRenderer
{
public:
    virtual ~PluginRenderer() = default;

    // Audio thread. Adds one note event to the MIDI input of every plug-in of
    // the event's track, at the given sample offset of the next block.
    virtual void sendMidiEvent(const ScheduledNote& event, int sampleOffset) noexcept = 0;

    // Audio thread. Lets every plug-in render one block with the events sent
    // for it and adds its output into the given channels (entries may be
    // null).
    virtual void renderPlugins(float* const* outputs, int numChannels, int numSamples,
                               double sampleRate) noexcept = 0;
};
