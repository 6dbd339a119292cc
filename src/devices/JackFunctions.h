#pragma once
// libjack's functions, looked up in the library at first use (the engine
// runs without JACK installed), and the helpers both sides of the JACK link
// share.

#include <jack/jack.h>
#include <jack/midiport.h>

#include <cstdint>
#include <string>
#include <vector>

namespace jacklink
{
struct JackFunctions
{
    jack_client_t* (*clientOpen)(const char*, jack_options_t, jack_status_t*, ...) = nullptr;
    int (*clientClose)(jack_client_t*) = nullptr;
    char* (*getClientName)(jack_client_t*) = nullptr;
    int (*activate)(jack_client_t*) = nullptr;
    int (*deactivate)(jack_client_t*) = nullptr;
    jack_nframes_t (*getSampleRate)(jack_client_t*) = nullptr;
    jack_nframes_t (*getBufferSize)(jack_client_t*) = nullptr;
    int (*setProcessCallback)(jack_client_t*, JackProcessCallback, void*) = nullptr;
    int (*setXrunCallback)(jack_client_t*, JackXRunCallback, void*) = nullptr;
    int (*setBufferSizeCallback)(jack_client_t*, JackBufferSizeCallback, void*) = nullptr;
    void (*onInfoShutdown)(jack_client_t*, JackInfoShutdownCallback, void*) = nullptr;
    jack_port_t* (*portRegister)(jack_client_t*, const char*, const char*, unsigned long,
                                 unsigned long) = nullptr;
    int (*portUnregister)(jack_client_t*, jack_port_t*) = nullptr;
    void* (*portGetBuffer)(jack_port_t*, jack_nframes_t) = nullptr;
    const char* (*portName)(const jack_port_t*) = nullptr;
    void (*portGetLatencyRange)(jack_port_t*, jack_latency_callback_mode_t, jack_latency_range_t*) = nullptr;
    const char** (*getPorts)(jack_client_t*, const char*, const char*, unsigned long) = nullptr;
    int (*connect)(jack_client_t*, const char*, const char*) = nullptr;
    void (*free)(void*) = nullptr;
    // MIDI input: loaded apart, so a libjack without them still plays audio.
    uint32_t (*midiGetEventCount)(void*) = nullptr;
    int (*midiEventGet)(jack_midi_event_t*, void*, uint32_t) = nullptr;
    int (*setPortRegistrationCallback)(jack_client_t*, JackPortRegistrationCallback, void*) = nullptr;
    jack_port_t* (*portById)(jack_client_t*, jack_port_id_t) = nullptr;
    int (*disconnect)(jack_client_t*, const char*, const char*) = nullptr;

    bool usable = false;
    bool midiUsable = false;
};

// Loaded once; usable is false without a libjack, midiUsable false without
// its MIDI functions.
const JackFunctions& jack();

inline jack_client_t* asClient(void* client)
{
    return static_cast<jack_client_t*>(client);
}

inline jack_port_t* asPort(void* port)
{
    return static_cast<jack_port_t*>(port);
}

// Full port names of the server, of one direction.
std::vector<std::string> portNames(void* client, bool inputPorts, const char* type = JACK_DEFAULT_AUDIO_TYPE);
} // namespace jacklink
