// Live and scheduled MIDI: notes, messages and system exclusive from the
// host, and the MIDI inputs that feed tracks.
#include "core/JsonText.h"
#include "core/SysexFragments.h"
#include "devices/JackClientLink.h"
#include "engine/AudioEngine.h"
#include "engine/EngineEvents.h"
#include "render/PresetLoader.h"

#include <mutex>

namespace
{
// Takes MIDI from the host along three routes. Live notes, messages and system exclusive go into
// midiQueue under the liveNoteSenders lock, messages stamped with a timeline sample go into
// timedMidi without that lock, and scheduled events go into the scheduler. The JACK inputs opened
// here are given timedMidi as their sink too. Bytes are checked first, then, for live input, the
// state of the device. Refusals on the noexcept path are left in liveRefusal as a pointer, while
// scheduling and input calls report through setLastError.
const char* const deviceStoppedRefusal = "The audio device has stopped: live notes are not played.";
const char* const invalidSysexMessage = "Invalid system exclusive message.";
} // namespace

// Gates the live senders. While the device is lost, each refused call stores the reason and posts
// a deviceLost event, so a host that keeps playing is told again.
bool AudioEngine::deviceTakesNotes() noexcept
{
    if (!EngineEvents::instance().isDeviceLost())
        return true;
    // Only the pointer is stored, which allocates nothing, so the text has to live as long as the
    // program. It is in place before the event below goes out.
    liveRefusal.store(deviceStoppedRefusal, std::memory_order_release);
    EngineEvents::instance().postRealtime(EngineEvents::RealtimeKind::deviceLost, 0);
    return false;
}

// Takes no lock and builds no string. False can mean invalid bytes, a lost device or a push that
// timedMidi turned down; this method stores a refusal text for the first two only.
bool AudioEngine::sendMidiMessageAt(int32_t trackId, int32_t status, int32_t data1, int32_t data2,
                                    int64_t timelineSample) noexcept
{
    if (!isValidChannelMessage(status, data1, data2))
    {
        liveRefusal.store("Invalid MIDI message.", std::memory_order_release);
        return false;
    }
    if (!deviceTakesNotes())
        return false;
    TimedMidiMessage message;
    message.timelineSample = timelineSample;
    message.trackId = trackId;
    // The validity check has to come before these narrowing casts: unchecked, a status of 0x190
    // would be cut to 0x90 and pass for a note-on.
    message.status = static_cast<uint8_t>(status);
    message.data1 = static_cast<uint8_t>(data1);
    message.data2 = static_cast<uint8_t>(data2);
    return timedMidi.push(message);
}

// The order of the two checks matters: an invalid note returns before deviceTakesNotes runs, so it
// neither replaces the stored refusal nor posts a deviceLost event.
bool AudioEngine::sendMidiNoteOn(int32_t trackId, int32_t channel, int32_t note, float velocity)
{
    // The export refuses notes outside MIDI's range with their message first.
    if (!isValidNote(channel, note) || !deviceTakesNotes())
        return false;
    // The lock is taken after the checks, so a refused note never holds up another sender. It lets
    // host threads push into midiQueue one at a time.
    const std::lock_guard<LiveNoteSenders> senders(liveNoteSenders);
    return midiQueue.pushNoteOn(trackId, channel, note, velocity);
}

bool AudioEngine::sendMidiNoteOff(int32_t trackId, int32_t channel, int32_t note)
{
    // The export refuses notes outside MIDI's range with their message first.
    if (!isValidNote(channel, note) || !deviceTakesNotes())
        return false;
    const std::lock_guard<LiveNoteSenders> senders(liveNoteSenders);
    return midiQueue.pushNoteOff(trackId, channel, note);
}

// Sorts a raw message by what it says, so that notes sent as bytes take the same queue calls as
// sendMidiNoteOn and sendMidiNoteOff. Status 0x91 is a note-on for channel 1 and goes that way,
// while the control change 0xB1 is pushed as a plain message.
bool AudioEngine::sendMidiMessage(int32_t trackId, int32_t status, int32_t data1, int32_t data2)
{
    // The export refuses invalid bytes with their message before this.
    if (!isValidChannelMessage(status, data1, data2))
        return false;
    if (!deviceTakesNotes())
        return false;
    // The event serves only to decode the bytes. Its sample time of 0 is not used, since the live
    // pushes below take no time.
    const ScheduledNote event = channelMessageEvent(0, trackId, status, data1, data2);
    const std::lock_guard<LiveNoteSenders> senders(liveNoteSenders);
    if (!isNoteEvent(event))
        return midiQueue.pushMessage(trackId, status, data1, data2);
    if (event.isNoteOn)
        return midiQueue.pushNoteOn(trackId, event.channel, event.note, event.velocity);
    return midiQueue.pushNoteOff(trackId, event.channel, event.note);
}

// Runs after an event has been stored in the scheduler. It remembers bank selects per channel and,
// on a program change, asks the preset loader for the pair. A bank select must therefore be
// scheduled before the program change it belongs to.
void AudioEngine::wantScheduledPreset(int32_t trackId, int32_t status, int32_t data1, int32_t data2)
{
    // A program change scheduled ahead: its preset is built before it plays.
    const int channel = status & 0x0F;
    // Controller 0 is the high byte of the bank number. For example, 0xB2, 0, 8 stores 8 for
    // channel 2, and a later 0xC2, 5 then asks for program 5 in bank 8.
    if ((status & 0xF0) == 0xB0 && data1 == 0)
        scheduledBankMsb[channel] = data2;
    if ((status & 0xF0) != 0xC0)
        return;
    const auto found = trackPresets.find(trackId);
    if (found == trackPresets.end())
        return;
    // The track's entry does not keep the presets alive. If they are gone there is nothing to
    // build; otherwise the locked pointer holds them until the request has been made.
    if (std::shared_ptr<PresetEntries> entries = found->second.lock())
    {
        const MidiClipEvent change = messageEvent(status, data1, data2, 0);
        // The bank select is made anew from the remembered value and put ahead of the program
        // change, because in MIDI a bank takes effect with the program change that follows it.
        MidiClipEvent bankSelect = messageEvent(0xB0 | channel, 0, scheduledBankMsb[channel], 0);
        PresetLoader::instance().wantProgramChanges(*entries, {bankSelect, change});
    }
}

// Splits the message into fragments and queues them with one pushAll under the lock, so that no
// note from another sender under that lock lands between two fragments.
bool AudioEngine::sendMidiSysex(int32_t trackId, const unsigned char* data, int length)
{
    if (!isValidSysex(data, length))
    {
        liveRefusal.store(invalidSysexMessage, std::memory_order_release);
        return false;
    }
    if (!deviceTakesNotes())
        return false;
    // The array is of fixed size and the loop below does not compare its count with it, so the
    // length must have passed isValidSysex first.
    NoteEvent fragments[maxSysexFragments];
    const int count = sysexFragmentCount(length);
    for (int i = 0; i < count; ++i)
    {
        const ScheduledNote f = sysexFragment(0, trackId, data, length, i);
        fragments[i] = {trackId, 0, f.note, 0.0f, NoteEvent::messageKind(f.status, f.data1, f.data2)};
    }
    const std::lock_guard<LiveNoteSenders> senders(liveNoteSenders);
    return midiQueue.pushAll(fragments, static_cast<size_t>(count));
}

// Does not ask whether the device is running: a scheduled message is stored for later, unlike one
// sent live.
bool AudioEngine::scheduleMidiSysexSamples(int32_t trackId, const unsigned char* data, int length,
                                           int64_t sampleTime)
{
    if (!isValidSysex(data, length))
    {
        setLastError(invalidSysexMessage);
        return false;
    }
    const int count = sysexFragmentCount(length);
    // The fragments share one sample time and are added in index order. A negative time is moved
    // to 0, so -480 is stored as 0.
    for (int i = 0; i < count; ++i)
        if (!scheduler.addEvent(sysexFragment(sampleTime < 0 ? 0 : sampleTime, trackId, data, length, i)))
        {
            // The fragments stored so far make a broken run, which every
            // receiver drops.
            setLastError("Scheduled event could not be stored.");
            return false;
        }
    return true;
}

bool AudioEngine::scheduleMidiMessageSamples(int32_t trackId, int32_t status, int32_t data1, int32_t data2,
                                             int64_t sampleTime)
{
    if (!isValidChannelMessage(status, data1, data2))
    {
        setLastError("Invalid MIDI message.");
        return false;
    }
    if (scheduler.addEvent(
            channelMessageEvent(sampleTime < 0 ? 0 : sampleTime, trackId, status, data1, data2)))
    {
        // Asked for only once the event is stored, so a message the scheduler turned down has no
        // preset built and leaves the remembered bank alone.
        wantScheduledPreset(trackId, status, data1, data2);
        return true;
    }
    setLastError("Scheduled event could not be stored.");
    return false;
}

// Returns nothing, so the last error is the only sign of failure, and only a failed store writes
// it. Success does not clear an older error.
void AudioEngine::scheduleMidiNoteSamples(int32_t trackId, int32_t channel, int32_t note, float velocity,
                                          int64_t startSample, int64_t lengthSamples)
{
    // A note outside MIDI's range has no message to become: not scheduled.
    if (isValidNote(channel, note) && !scheduler.addNote(trackId, channel, note, velocity,
                                                         startSample < 0 ? 0 : startSample, lengthSamples))
        setLastError("Scheduled event could not be stored.");
}

void AudioEngine::scheduleMidiNoteBeats(int32_t trackId, int32_t channel, int32_t note, float velocity,
                                        double startBeat, double lengthBeats)
{
    // Beats become samples at the transport's settings at the time of this call. At 120 BPM and
    // 44100 Hz a beat is 22050 samples, so start 4 and length 0.5 give 88200 and 11025.
    const int64_t length = transport.beatsToSamples(lengthBeats);
    const int64_t start = transport.beatsToSamples(startBeat);
    scheduleMidiNoteSamples(trackId, channel, note, velocity, start, length);
}

// Lists the JACK sources; name and port carry the same string. Without a JACK link the list is
// empty and there is no error key.
const char* AudioEngine::getMidiInputsJson()
{
    std::string text = "{\"inputs\":[";
    bool first = true;
    std::string error;
    if (auto link = devices.jackLink())
        for (const std::string& port : link->midiSources(&error))
        {
            if (!first)
                text += ',';
            first = false;
            text += "{\"name\":";
            appendJsonString(text, port);
            text += ",\"api\":\"JACK\",\"port\":";
            appendJsonString(text, port);
            text += '}';
        }
    text += ']';
    // A server that did not answer lists nothing and says so.
    if (!error.empty())
    {
        text += ",\"error\":";
        appendJsonString(text, error);
    }
    text += '}';
    // The member owns the text handed out, so the returned pointer holds only until the next call
    // replaces it.
    midiInputsResult = std::move(text);
    return midiInputsResult.c_str();
}

bool AudioEngine::openMidiInput(const char* name, int32_t trackId)
{
    const std::string source = name != nullptr ? name : "";
    auto link = devices.jackLink();
    if (source.empty() || link == nullptr)
    {
        setLastError("No such MIDI input: " + source);
        return false;
    }
    // The sink is set before the input opens, so that the first event to arrive already has
    // somewhere to go.
    link->setMidiSink(&timedMidi);
    // Kept for the status report, which reads the count of dropped system exclusive messages from
    // it. It stays set even when the open below fails.
    midiLink = link;
    const juce::String error = link->openMidiInput(source, trackId);
    if (error.isNotEmpty())
    {
        setLastError(error.toStdString());
        return false;
    }
    clearLastError();
    return true;
}

bool AudioEngine::closeMidiInput(const char* name)
{
    const std::string source = name != nullptr ? name : "";
    auto link = devices.jackLink();
    std::string error;
    // Two outcomes are told apart here: false means the input was not open, while true with a text
    // in error means it was closed but something went wrong on the way.
    if (link == nullptr || !link->closeMidiInput(source, error))
    {
        setLastError("MIDI input is not open: " + source);
        return false;
    }
    if (!error.empty())
    {
        // Closed all the same: none of its events plays from now on.
        setLastError(error + " The input is closed.");
        return false;
    }
    clearLastError();
    return true;
}
