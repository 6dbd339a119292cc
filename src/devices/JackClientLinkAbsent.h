#pragma once
// The Windows build has no JACK: the engine's link to a JACK server is never
// made (DeviceController::jackLink gives none), so MIDI inputs list nothing
// and none opens. This declares what the engine calls on a link.

#include <juce_audio_devices/juce_audio_devices.h>

#include <cstdint>
#include <string>
#include <vector>

class TimedMidiQueue;

class JackClientLink
{
public:
    static void makeRequestsInline() noexcept {}
    std::vector<std::string> midiSources(std::string* = nullptr) { return {}; }
    juce::String openMidiInput(const std::string& source, int32_t) { return "No such MIDI input: " + source; }
    bool closeMidiInput(const std::string&, std::string&) { return false; }
    void setMidiSink(TimedMidiQueue*) noexcept {}
    uint64_t droppedSysexCount() const noexcept { return 0; }
};
