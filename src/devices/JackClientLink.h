#pragma once

#if defined(_WIN32)
#include "devices/JackClientLinkAbsent.h"
#else
// The engine's one JACK client, opened once and kept: it lists the server's
// clients (the JACK devices) and, while a JACK device is open, carries that
// device's ports and audio. Listing devices never opens or closes a client:
// libjack 1.9.21 can hang for good in jack_client_close when several
// processes open and close clients on one server at the same moment.
//
// When the server goes away, libjack tells the client on a thread of its own;
// the link then reports the server's reason and stops rendering. The next
// connect closes the dead client (waiting a bounded time) and opens a new one
// on whatever server runs by then.
//
// libjack 1.9.21 keeps one table of wake-up objects per process, indexed by
// the server's client number and shared by every client of the process. When
// the host has a JACK client of its own, that client's late notifications can
// leave the entry of a departed client in the slot the engine's client gets;
// the engine's client then waits on that dead object and is never called.
// activate therefore waits (bounded) for the first block and, when none
// comes, moves the ports to a fresh client opened before the stuck one is
// closed (so it gets another slot).
//
// A server that stops answering (stopped with SIGSTOP, or swapped out) holds
// every libjack call that waits for its reply. Each such call from the host
// runs on a thread of its own and is waited for at most serverWait; when it
// does not return by then the link leaves that client to the call (which
// closes it once the server answers again), reports the server as stopped
// ("did not answer") and opens a new client on the next connect.
//
// libjack is loaded at run time, as JUCE loads it: without it nothing
// connects and the engine offers no JACK device.
//
// Threads: connect, the listing queries, activate, deactivate and the
// callback swap run on the host thread, one at a time. JACK's process thread
// renders through process; JACK's notification thread reports the server's
// end through the shutdown handler.

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <jack/types.h>

class TimedMidiQueue;

class JackClientLink
{
public:
    static constexpr const char* clientName = "OrvanelAudioEngine";
    // The longest the host waits for the server to answer one request.
    static constexpr std::chrono::milliseconds serverWait{2000};
    // Opening a client: a running server that many clients reach at once,
    // on a loaded machine without real-time scheduling, was seen to take
    // more than 2 s to let one more in.
    static constexpr std::chrono::milliseconds openWait{10000};
    static constexpr int maxChannels = 64;

    JackClientLink() = default;
    // Closes the client, waiting at most a moment for libjack; a forked
    // child leaves its parent's client alone.
    ~JackClientLink();
    JackClientLink(const JackClientLink&) = delete;
    JackClientLink& operator=(const JackClientLink&) = delete;

    // Opens the client unless one is open on a live server. False when no
    // server answers (or libjack is missing).
    bool connect();
    bool isConnected() const noexcept;

    // Names of the other clients that have ports receiving audio (inputs) or
    // sending it; the engine's own client is left out.
    juce::StringArray clientsWithPorts(bool inputPorts) const;
    // The short port names of one client, in the server's order.
    juce::StringArray portsOf(const juce::String& client, bool inputPorts) const;

    // The server's rate and period; the last values seen once it is gone.
    double getSampleRate() const noexcept;
    int getBufferSize() const noexcept;
    // The largest latency of the engine's registered ports of one direction,
    // in samples.
    int getLatency(bool outputs) const;
    int getXRunCount() const noexcept;

    // Registers the ports, activates the client and connects port i to
    // sources[i] (inputs) and destinations[i] (outputs) where those are not
    // empty. Returns an error text, empty on success.
    juce::String activate(const juce::StringArray& sources, const juce::StringArray& destinations);
    // Deactivates the client and unregisters its ports.
    void deactivate();

    // Swaps the callback that process calls. The callback's start and stop
    // notifications are the caller's.
    juce::AudioIODeviceCallback* exchangeCallback(juce::AudioIODeviceCallback* callback);

    // Set once the server told the client it went away.
    bool serverStopped() const noexcept;
    // The reason the server gave the last time one went away; kept after a
    // new connection.
    std::string serverStoppedReason() const;
    // From now on requests are made on the calling thread, as they come: the
    // engine is being destroyed (at exit, or while the library is unloaded,
    // under the dynamic loader's lock, where a thread of its own that calls
    // into libjack could wait for that lock until given up, and then run on
    // in unloaded code).
    static void makeRequestsInline() noexcept { boundedWaits.store(false); }

    // Counts the clients opened: a device opened on one connection is dead
    // once the link has moved to another.
    int connectionNumber() const noexcept { return connections; }

    // MIDI inputs. The engine registers a MIDI input port of its own per
    // opened input ("midi_in_N"), connects the source to it, and hands
    // every event of a cycle to the sink with its frame offset before the
    // cycle's block renders, so a device on this client plays it at that
    // offset. The client runs cycles for MIDI inputs with or without a
    // device. A source that vanishes (or the server) posts "midiInputLost".
    // Each request of the server they make is bounded by serverWait as the
    // device's are: a server that does not answer is left (notAnswered).
    static constexpr int maxMidiInputs = 16;
    static const char* const notAnswered;
    // Host thread: the MIDI output ports of the other clients; error (when
    // given) gets notAnswered when the server did not answer.
    std::vector<std::string> midiSources(std::string* error = nullptr);
    // Host thread: opens (or moves to another track) the input of a source
    // port. An error text, empty on success.
    juce::String openMidiInput(const std::string& source, int32_t trackId);
    // Host thread: false when that input is not open. Closed, error gets
    // notAnswered when the server did not answer the port's removal.
    bool closeMidiInput(const std::string& source, std::string& error);
    // Any thread: where the events go (nullptr: they are dropped).
    void setMidiSink(TimedMidiQueue* sink) noexcept;
    // Any thread: system exclusive messages of the inputs that were dropped
    // (longer than the engine carries, malformed, or a full queue).
    uint64_t droppedSysexCount() const noexcept { return droppedSysex.load(std::memory_order_relaxed); }

private:
    struct MidiInput
    {
        std::string source;
        int32_t trackId = 0;
        int number = 0;           // the port's name, midi_in_<number>
        void* port = nullptr;     // jack_port_t*
        void* onClient = nullptr; // the client the port was registered on
        bool lost = false;        // its source went away
    };
    // Under midiLock. False when the server did not answer (sources empty).
    bool midiSourcesLocked(std::vector<std::string>& sources);
    juce::String attachMidiInput(MidiInput& input);
    void publishMidiSlots() noexcept;
    // Host thread: every input onto the current client again (after the
    // client was deactivated, replaced or reactivated).
    void resumeMidi();
    void waitForCycles(int cycles) const;
    // JACK's process thread.
    void takeMidi(unsigned int frames) noexcept;
    void takeSysex(const uint8_t* bytes, size_t size, int32_t offset, int32_t trackId,
                   TimedMidiQueue& sink) noexcept;
    // JACK's notification thread.
    static void portRegistration(jack_port_id_t id, int registered, void* self) noexcept;
    // source nullptr: every input (the server went away).
    void announceMidiInputsLost(const char* source) noexcept;

    // JACK's process thread: renders one block, or writes silence.
    static int process(unsigned int frames, void* self) noexcept;
    // JACK's notification thread.
    static void serverShutdown(int status, const char* reason, void* self) noexcept;
    static int xrun(void* self) noexcept;
    // Opens a client and installs the callbacks; nullptr when no server answers.
    void* openClient();
    void closeClient();
    static void closeClient(void* closing);
    juce::String registerActivateAndConnect(const juce::StringArray& sources,
                                            const juce::StringArray& destinations);
    // True once process has been called since blocksBefore, within a bound
    // of several periods.
    bool processStarted(uint64_t blocksBefore) const;
    // After a request the server did not answer: the client is left to the
    // request's thread (which closes it once the request returns), the link
    // has none, and the server counts as stopped.
    void abandonClient();
    // Makes one request of the server: bounded (see runBounded in the
    // source) unless boundedWaits is off.
    bool runRequest(std::function<void()> request, std::function<void()> late,
                    std::chrono::milliseconds wait = serverWait);
    static inline std::atomic<bool> boundedWaits{true};

    // What libjack's callbacks of one client are given: a client the link
    // left is called no more into the link's state.
    struct ClientContext
    {
        JackClientLink* link = nullptr;
        std::atomic<bool> abandoned{false};
    };
    ClientContext* context = nullptr; // of client; left with it when abandoned

    void* client = nullptr; // jack_client_t*
    std::string ownName;
    int connections = 0;
    std::atomic<double> sampleRate{0.0};
    std::atomic<int> bufferSize{0};
    std::atomic<int> xruns{0};
    std::atomic<uint64_t> processCalls{0};

    // Host side while inactive; read by process while active.
    void* inputPorts[maxChannels] = {};
    void* outputPorts[maxChannels] = {};
    int numInputs = 0;
    int numOutputs = 0;
    const float* inputBuffers[maxChannels] = {};
    float* outputBuffers[maxChannels] = {};
    bool active = false;

    // process takes it without waiting: while the host swaps the callback,
    // that block is silent.
    std::mutex callbackLock;
    juce::AudioIODeviceCallback* callback = nullptr;

    std::mutex midiLock; // the host thread and JACK's notification thread
    std::vector<MidiInput> midiInputs;
    int midiPortsMade = 0;
    // The destructor runs: no MIDI resumes, and JACK's late notifications
    // leave the client alone.
    std::atomic<bool> closing{false};
    // Open inputs, for JACK's notification thread to skip the lookup when
    // there are none (every client's port changes reach it).
    std::atomic<int> openMidiInputs{0};
    std::atomic<void*> midiPorts[maxMidiInputs] = {};
    std::atomic<int32_t> midiTracks[maxMidiInputs] = {};
    std::atomic<TimedMidiQueue*> midiSink{nullptr};
    std::atomic<uint64_t> droppedSysex{0};

    std::atomic<bool> stopped{false};
    // While the engine's device runs on this client (its ports active).
    std::atomic<bool> carriesDevice{false};
    char stoppedReason[256] = {};
};

#endif
