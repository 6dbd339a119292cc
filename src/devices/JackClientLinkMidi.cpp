// The link's MIDI inputs: JACK MIDI ports connected to sources, read on the
// audio thread into the timed MIDI queue, and lost when their source goes.
#include "devices/JackClientLink.h"

#include "core/JsonText.h"
#include "core/SysexFragments.h"
#include "devices/DeviceEvents.h"
#include "devices/JackFunctions.h"
#include "render/TimedMidiQueue.h"

#include <algorithm>
#include <mutex>

using jacklink::asClient;
using jacklink::asPort;
using jacklink::jack;
using jacklink::portNames;

// An empty list can mean no JACK MIDI or no connection, a server without sources, or a server that
// did not answer. Only the last of these fills error, and only when the caller passed a string.
std::vector<std::string> JackClientLink::midiSources(std::string* error)
{
    std::vector<std::string> sources;
    if (!jack().midiUsable || !connect())
        return sources;
    const std::lock_guard<std::mutex> guard(midiLock);
    if (!midiSourcesLocked(sources) && error != nullptr)
        *error = notAnswered;
    return sources;
}

// Returns an empty string on success and the reason otherwise. A new entry is made only for a name
// in the server's present list, so a mistyped or vanished source opens nothing.
juce::String JackClientLink::openMidiInput(const std::string& source, int32_t trackId)
{
    if (!jack().midiUsable || !connect())
        return "No JACK server is running.";
    const std::lock_guard<std::mutex> guard(midiLock);
    // A source that is already open keeps its entry and port and only changes its track. This
    // comes before the limit check, so it works with all slots taken.
    for (MidiInput& input : midiInputs)
        if (input.source == source)
        {
            input.trackId = trackId;
            publishMidiSlots();
            return {};
        }
    if (midiInputs.size() >= static_cast<size_t>(maxMidiInputs))
        return "Too many MIDI inputs are open.";
    std::vector<std::string> listed;
    if (!midiSourcesLocked(listed))
        return notAnswered;
    if (std::find(listed.begin(), listed.end(), source) == listed.end())
        return juce::String("No such MIDI input: ") + juce::String::fromUTF8(source.c_str());
    MidiInput input;
    input.source = source;
    input.trackId = trackId;
    // The number grows with each new input and closing does not lower it, so after midi_in_3 is
    // closed the next input cannot get that port name again.
    input.number = ++midiPortsMade;
    midiInputs.push_back(input);
    // The port and its client are written into the stored entry, hence the reference into the
    // vector. On an error the entry is removed before any slots are published, so the audio thread
    // does not see it.
    const juce::String error = attachMidiInput(midiInputs.back());
    if (error.isNotEmpty())
    {
        midiInputs.pop_back();
        return error;
    }
    publishMidiSlots();
    return {};
}

// Returns true when source was open, even if the server then fails to answer: the entry is gone by
// that time and error tells of it. An unknown source gives false and leaves error alone.
bool JackClientLink::closeMidiInput(const std::string& source, std::string& error)
{
    const std::lock_guard<std::mutex> guard(midiLock);
    for (size_t i = 0; i < midiInputs.size(); ++i)
    {
        if (midiInputs[i].source != source)
            continue;
        // Copied before the erase destroys the entry. onClient decides below whether the port
        // belongs to the present client; a port made on another client is not unregistered through
        // this one.
        void* const port = midiInputs[i].port;
        void* const onClient = midiInputs[i].onClient;
        // Later inputs move down one slot: with A, B and C open, closing A puts B in slot 0 and C
        // in slot 1, and publishing empties slot 2.
        midiInputs.erase(midiInputs.begin() + static_cast<std::ptrdiff_t>(i));
        publishMidiSlots();
        // The slots no longer name the port, so process is done with it
        // after the cycle under way.
        if (port != nullptr && onClient == client && client != nullptr && !serverStopped())
        {
            waitForCycles(2);
            void* const target = client;
            if (!runRequest([target, port] { jack().portUnregister(asClient(target), asPort(port)); },
                            [target] { jack().clientClose(asClient(target)); }))
            {
                abandonClient();
                error = notAnswered;
            }
        }
        return true;
    }
    return false;
}

// takeMidi loads the pointer once per call, so a call under way may still push into the former
// queue after this returns. Null makes takeMidi leave the inputs unread.
void JackClientLink::setMidiSink(TimedMidiQueue* sink) noexcept
{
    midiSink.store(sink, std::memory_order_release);
}

// The caller holds midiLock. Having no client counts as an answer with no sources, so false means
// that the request to the server was given up.
bool JackClientLink::midiSourcesLocked(std::vector<std::string>& sources)
{
    sources.clear();
    if (client == nullptr)
        return true;
    // Shared with the request, which may still write its list after runRequest has given it up; a
    // plain local would be gone by then.
    auto listed = std::make_shared<std::vector<std::string>>();
    void* const target = client;
    if (!runRequest([listed, target] { *listed = portNames(target, false, JACK_DEFAULT_MIDI_TYPE); },
                    [target] { jack().clientClose(asClient(target)); }))
    {
        abandonClient();
        return false;
    }
    // The colon ends the client's name, so only the link's own ports are left out: with ownName
    // "engine", "engine:out" is dropped and "engine2:out" is kept.
    const std::string own = ownName + ":";
    for (std::string& port : *listed)
        if (port.rfind(own, 0) != 0)
            sources.push_back(std::move(port));
    return true;
}

// The caller holds midiLock and publishes the slots afterwards. Returns an empty string once the
// port is registered and the client active; only then is lost cleared.
juce::String JackClientLink::attachMidiInput(MidiInput& input)
{
    if (client == nullptr || serverStopped())
        return "No JACK server is running.";
    // Registering, activating and connecting each wait for the server: one
    // bounded request, whose outcome stays its own should it be given up.
    struct Attached
    {
        void* port = nullptr;
        bool registered = false;
        bool activated = false;
    };
    auto attached = std::make_shared<Attached>();
    void* const target = client;
    // A port already made on this client is used again. One from another client is not, and a new
    // port is registered under the same number.
    void* const existing = input.onClient == client ? input.port : nullptr;
    // The request gets copies from here on, as it may outlast this call and must not read input or
    // the link's fields.
    const std::string name = "midi_in_" + std::to_string(input.number);
    const std::string source = input.source;
    const bool wasActive = active;
    if (!runRequest(
            [attached, target, existing, name, source, wasActive]
            {
                // JACK connects only ports of active clients, hence the order register, activate,
                // connect. A failed registration or activation ends the request with its flag
                // still false.
                attached->port = existing != nullptr
                                     ? existing
                                     : jack().portRegister(asClient(target), name.c_str(),
                                                           JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
                attached->registered = attached->port != nullptr;
                if (!attached->registered)
                    return;
                // The client runs its cycles for MIDI too, with or without a device.
                attached->activated = wasActive || jack().activate(asClient(target)) == 0;
                if (!attached->activated)
                    return;
                // Already connected is fine: jack_connect reports EEXIST then.
                jack().connect(asClient(target), source.c_str(), jack().portName(asPort(attached->port)));
            },
            [target] { jack().clientClose(asClient(target)); }))
    {
        abandonClient();
        return notAnswered;
    }
    // Reached only when the request has finished, so its results can be read. onClient is stored
    // with the port so that later calls can tell whose port it is.
    input.port = attached->port;
    input.onClient = client;
    if (!attached->registered)
        return "The JACK server refused the engine's MIDI port.";
    if (!attached->activated)
        return "The JACK server did not activate the engine's client.";
    active = true;
    input.lost = false;
    return {};
}

// Attaches the open inputs to the present client, with new ports if it has replaced another.
// Inputs marked lost are passed over, and one input's error does not keep the next from being
// tried.
void JackClientLink::resumeMidi()
{
    if (closing || !jack().midiUsable || client == nullptr || serverStopped())
        return;
    const std::lock_guard<std::mutex> guard(midiLock);
    for (MidiInput& input : midiInputs)
        if (!input.lost)
            attachMidiInput(input);
    publishMidiSlots();
}

// Copies midiInputs, under the caller's midiLock, into the atomic slots, so that takeMidi can read
// them without waiting for a lock.
void JackClientLink::publishMidiSlots() noexcept
{
    openMidiInputs.store(static_cast<int>(midiInputs.size()));
    for (int slot = 0; slot < maxMidiInputs; ++slot)
    {
        const bool used = static_cast<size_t>(slot) < midiInputs.size();
        // The track is stored before the port, whose release store pairs with the acquire load in
        // takeMidi: whoever sees this port sees its track too. Unused slots, and ports of another
        // client, are published as null.
        midiTracks[slot].store(used ? midiInputs[static_cast<size_t>(slot)].trackId : 0,
                               std::memory_order_relaxed);
        midiPorts[slot].store(used && midiInputs[static_cast<size_t>(slot)].onClient == client
                                  ? midiInputs[static_cast<size_t>(slot)].port
                                  : nullptr,
                              std::memory_order_release);
    }
}

// With the count at 10 this waits until it reaches 12, but for no longer than about 200 ms and not
// once the server has stopped. It does not report which of these ended the wait.
void JackClientLink::waitForCycles(int cycles) const
{
    const uint64_t before = processCalls.load(std::memory_order_acquire);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (processCalls.load(std::memory_order_acquire) < before + static_cast<uint64_t>(cycles) &&
           std::chrono::steady_clock::now() < deadline && !serverStopped())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Runs on the audio thread, so it takes no lock and allocates nothing itself.
void JackClientLink::takeMidi(unsigned int frames) noexcept
{
    TimedMidiQueue* const sink = midiSink.load(std::memory_order_acquire);
    if (sink == nullptr || !jack().midiUsable)
        return;
    for (int slot = 0; slot < maxMidiInputs; ++slot)
    {
        void* const port = midiPorts[slot].load(std::memory_order_acquire);
        if (port == nullptr)
            continue;
        void* const buffer = jack().portGetBuffer(asPort(port), frames);
        if (buffer == nullptr)
            continue;
        const int32_t trackId = midiTracks[slot].load(std::memory_order_relaxed);
        const uint32_t count = jack().midiGetEventCount(buffer);
        for (uint32_t i = 0; i < count; ++i)
        {
            jack_midi_event_t event;
            // One-byte messages, such as the clock 0xF8, are skipped here, so data1 can be read
            // below without another size check.
            if (jack().midiEventGet(&event, buffer, i) != 0 || event.size < 2)
                continue;
            if (event.buffer[0] == 0xF0)
            {
                takeSysex(event.buffer, event.size, static_cast<int32_t>(event.time), trackId, *sink);
                continue;
            }
            if (event.size > 3)
                continue;
            // The bytes 90 3C 64 give status 0x90, data1 60 and data2 100; the two-byte C0 05 gets
            // data2 0. Only channel messages, 0x80 to 0xEF, pass.
            const int status = event.buffer[0];
            const int data1 = event.buffer[1];
            const int data2 = event.size == 3 ? event.buffer[2] : 0;
            if (status < 0x80 || status > 0xEF || data1 > 0x7F || data2 > 0x7F)
                continue;
            TimedMidiMessage message;
            message.blockOffset = static_cast<int32_t>(event.time);
            message.trackId = trackId;
            message.status = static_cast<uint8_t>(status);
            message.data1 = static_cast<uint8_t>(data1);
            message.data2 = static_cast<uint8_t>(data2);
            sink->push(message);
        }
    }
}

void JackClientLink::takeSysex(const uint8_t* bytes, size_t size, int32_t offset, int32_t trackId,
                               TimedMidiQueue& sink) noexcept
{
    // F0, the message's bytes, F7: as fragment records, nothing allocated.
    const int length = static_cast<int>(size) - 2;
    // F0 7E 01 F7 has size 4 and length 2, its content starting at bytes + 1. The size tests come
    // first, so an empty F0 F7 is dropped before length is used.
    if (size < 3 || size > static_cast<size_t>(maxSysexBytes) + 2 || bytes[size - 1] != 0xF7 ||
        !isValidSysex(bytes + 1, length))
    {
        droppedSysex.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const int count = sysexFragmentCount(length);
    for (int i = 0; i < count; ++i)
    {
        const ScheduledNote fragment = sysexFragment(0, trackId, bytes + 1, length, i);
        TimedMidiMessage message;
        message.blockOffset = offset;
        message.trackId = trackId;
        message.status = fragment.status;
        message.data1 = fragment.data1;
        message.data2 = fragment.data2;
        message.sysexWord = fragment.note;
        // A full queue breaks the run, which its receivers drop whole.
        if (!sink.push(message))
        {
            // Counted once per message, not per fragment, since the rest of the run is not sent.
            droppedSysex.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

// JACK calls this when ports come and when they go; only going matters here. The abandoned flag is
// read before the link is touched.
void JackClientLink::portRegistration(jack_port_id_t id, int registered, void* self) noexcept
{
    if (registered != 0)
        return;
    auto* calling = static_cast<ClientContext*>(self);
    if (calling->abandoned.load(std::memory_order_acquire))
        return;
    auto& link = *calling->link;
    if (link.closing.load() || link.openMidiInputs.load() == 0)
        return;
    try
    {
        jack_port_t* const port = jack().portById(asClient(link.client), id);
        const char* const name = port != nullptr ? jack().portName(port) : nullptr;
        if (name != nullptr)
            link.announceMidiInputsLost(name);
    }
    catch (...)
    {
    }
}

// A null source marks all inputs as lost. An input already marked is skipped, so a loss is
// announced once until attachMidiInput clears the mark. The entry stays in midiInputs until it is
// closed.
void JackClientLink::announceMidiInputsLost(const char* source) noexcept
{
    try
    {
        const std::lock_guard<std::mutex> guard(midiLock);
        for (MidiInput& input : midiInputs)
        {
            if (input.lost || (source != nullptr && input.source != source))
                continue;
            input.lost = true;
            std::string event = "{\"type\":\"midiInputLost\",\"name\":";
            appendJsonString(event, input.source);
            event += '}';
            if (DeviceEventSink* events = deviceEventSink())
                events->postDeviceEvent(std::move(event));
        }
    }
    catch (...)
    {
    }
}
