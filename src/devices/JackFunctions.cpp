// libjack loaded at first use, and the port lists the link reads from it.
#include "devices/JackFunctions.h"

#include <dlfcn.h>

#include <type_traits>

namespace jacklink
{
const JackFunctions& jack()
{
    // The language runs this initialiser once, even when several threads make the first call
    // together, and a failed load is not tried again.
    static const JackFunctions loaded = []
    {
        JackFunctions f;
        // The versioned name is tried first, as the plain libjack.so often comes only with
        // development packages. Without either, both flags stay false and the pointers null.
        void* library = dlopen("libjack.so.0", RTLD_LAZY | RTLD_LOCAL);
        if (library == nullptr)
            library = dlopen("libjack.so", RTLD_LAZY | RTLD_LOCAL);
        if (library == nullptr)
            return f;
        // The library stays loaded for the life of the process, as JUCE keeps it.
        const auto load = [library](auto& function, const char* name)
        {
            // The cast takes its type from the member passed in, so a wrong declaration there
            // would not be noticed here.
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
            return function != nullptr;
        };
        // The chain stops at the first missing name and leaves later pointers null, so callers
        // must check usable before calling through them.
        f.usable = load(f.clientOpen, "jack_client_open") && load(f.clientClose, "jack_client_close") &&
                   load(f.getClientName, "jack_get_client_name") && load(f.activate, "jack_activate") &&
                   load(f.deactivate, "jack_deactivate") && load(f.getSampleRate, "jack_get_sample_rate") &&
                   load(f.getBufferSize, "jack_get_buffer_size") &&
                   load(f.setProcessCallback, "jack_set_process_callback") &&
                   load(f.setXrunCallback, "jack_set_xrun_callback") &&
                   load(f.setBufferSizeCallback, "jack_set_buffer_size_callback") &&
                   load(f.onInfoShutdown, "jack_on_info_shutdown") &&
                   load(f.portRegister, "jack_port_register") &&
                   load(f.portUnregister, "jack_port_unregister") &&
                   load(f.portGetBuffer, "jack_port_get_buffer") && load(f.portName, "jack_port_name") &&
                   load(f.portGetLatencyRange, "jack_port_get_latency_range") &&
                   load(f.getPorts, "jack_get_ports") && load(f.connect, "jack_connect") &&
                   load(f.free, "jack_free");
        // A missing MIDI function clears only this flag; usable keeps its value.
        f.midiUsable = f.usable && load(f.midiGetEventCount, "jack_midi_get_event_count") &&
                       load(f.midiEventGet, "jack_midi_event_get") &&
                       load(f.setPortRegistrationCallback, "jack_set_port_registration_callback") &&
                       load(f.portById, "jack_port_by_id") && load(f.disconnect, "jack_disconnect");
        return f;
    }();
    return loaded;
}

// Asks the server, so midiSourcesLocked calls it inside a bounded request. A null client gives an
// empty list.
std::vector<std::string> portNames(void* client, bool inputPorts, const char* type)
{
    std::vector<std::string> names;
    if (client == nullptr)
        return names;
    const char** list =
        jack().getPorts(asClient(client), nullptr, type, inputPorts ? JackPortIsInput : JackPortIsOutput);
    // JACK returns null, not an empty array, when no port matches.
    if (list == nullptr)
        return names;
    for (const char** name = list; *name != nullptr; ++name)
        names.emplace_back(*name);
    // The names have been copied by now. The array is libjack's allocation and goes back through
    // its own free.
    jack().free(static_cast<void*>(list));
    return names;
}
} // namespace jacklink
