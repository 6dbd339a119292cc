/*
 * Opens, activates, feeds and closes one JACK client whose pointer, ports and flags are shared
 * between the host thread and libjack's callbacks. activate runs the whole sequence: it clears the
 * old ports, connects if needed, registers and connects new ports, then waits for process to be
 * called and swaps the client if it is not. Opening, port setup and teardown go through
 * runRequest, whose lambdas work on shared copies because they can outlive the caller. Callbacks
 * reach the link through a ClientContext, and marking that abandoned cuts an old client off. The
 * stopped flag, set by serverShutdown or abandonClient, makes the next connect open a new client.
 */
#include "devices/JackClientLink.h"
#include "core/LibraryPin.h"

#include "core/JsonText.h"
#include "devices/DeviceEvents.h"
#include "devices/JackFunctions.h"

#include "core/ForkedChild.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <thread>

namespace
{
// How long closing a client may take before the link gives up waiting and
// leaves libjack's call to finish (or not) on a thread of its own.
constexpr auto closeWait = std::chrono::seconds(2);
// How long an activated client may take to be called for its first block
// (the server first runs a cycle without calling it): at least this, and at
// least firstBlockPeriods periods.
constexpr auto firstBlockWait = std::chrono::milliseconds(250);
// The longer of the two limits applies. At 48000 Hz, 1024 frames give 1000 * 16 * 1024 / 48000 =
// 341 ms, which is used; 256 frames give 85 ms, so the 250 ms floor holds.
constexpr int firstBlockPeriods = 16;
// Fresh clients tried when the activated one is never called.
constexpr int clientReplacements = 2;

// Runs request on a thread of its own and waits for it at most limit. False
// when it did not return by then: the thread then runs late (with what the
// request left) once the request returns, and the caller must not touch what
// the request works on.
bool runBounded(std::function<void()> request, std::function<void()> late, std::chrono::milliseconds limit)
{
    // Both flags are written and read under lock, so exactly one side wins: either the caller sees
    // done and joins, or the worker sees givenUp and runs late. Without the shared lock a request
    // that returns right at the limit could be cleaned up by both sides or by neither.
    struct Call
    {
        std::mutex lock;
        std::condition_variable finished;
        bool done = false;
        bool givenUp = false;
    };
    // Shared with the worker, since a detached worker still locks and signals this after the
    // caller has returned.
    auto call = std::make_shared<Call>();
    try
    {
        std::thread worker(
            [call, request = std::move(request), late = std::move(late)]
            {
                request();
                std::unique_lock<std::mutex> guard(call->lock);
                call->done = true;
                // Read in the same locked section that sets done. The lock is then released before
                // late runs, because late may itself wait on the server.
                const bool wasGivenUp = call->givenUp;
                guard.unlock();
                call->finished.notify_all();
                if (wasGivenUp && late)
                    late();
            });
        std::unique_lock<std::mutex> guard(call->lock);
        // The predicate covers a request that finished before the wait began, and spurious
        // wake-ups.
        if (call->finished.wait_for(guard, limit, [&call] { return call->done; }))
        {
            guard.unlock();
            // Joined once it finished: its last instructions are this
            // library's, which may be unloaded right after.
            worker.join();
            return true;
        }
        call->givenUp = true;
        guard.unlock();
        // The detached worker still has code of this library to run, so the library has to stay
        // loaded from here on.
        keepLibraryLoaded();
        worker.detach();
        return false;
    }
    catch (const std::system_error&)
    {
        return false; // no thread to spare: the request is not made
    }
}
} // namespace

using jacklink::asClient;
using jacklink::asPort;
using jacklink::jack;
using jacklink::portNames;

JackClientLink::~JackClientLink()
{
    if (ForkedChild::isForkedChild())
        return;
    // Set before deactivate, which ends in resumeMidi: the MIDI inputs must not be put back on a
    // client that is about to close.
    closing.store(true);
    makeRequestsInline(); // see there
    // The ports are taken down while the client is still held; closeClient then clears the pointer
    // and closes it.
    deactivate();
    closeClient();
}

bool JackClientLink::runRequest(std::function<void()> request, std::function<void()> late,
                                std::chrono::milliseconds wait)
{
    // With bounded waits off, the request runs to its end here however long the server takes. The
    // result is then true, and late and wait go unused. The switch is static, so it holds for
    // every link in the process.
    if (!boundedWaits.load())
    {
        request();
        return true;
    }
    return runBounded(std::move(request), std::move(late), wait);
}

void JackClientLink::closeClient()
{
    // This local hides the member flag of the same name. The link lets go of the client and marks
    // its context before the close starts, so a callback that arrives during the close returns
    // without touching the link.
    void* const closing = client;
    client = nullptr;
    if (context != nullptr)
        context->abandoned.store(true, std::memory_order_release);
    context = nullptr;
    closeClient(closing);
}

void JackClientLink::closeClient(void* closingClient)
{
    if (closingClient == nullptr)
        return;
    jack_client_t* const closing = asClient(closingClient);
    // Held by both sides: when the wait runs out, the closer thread still has to set the promise
    // after this function and its locals are gone.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> closed = done->get_future();
    try
    {
        std::thread closer(
            [closing, done]
            {
                jack().clientClose(closing);
                done->set_value();
            });
        // Joined once it finished: its last instructions are this library's,
        // which may be unloaded right after.
        if (closed.wait_for(closeWait) == std::future_status::ready)
            closer.join();
        else
        {
            keepLibraryLoaded();
            closer.detach();
        }
    }
    catch (const std::system_error&)
    {
        // No thread to spare: the client is left to the end of the process.
    }
}

bool JackClientLink::connect()
{
    if (!jack().usable)
        return false;
    // A client that is still set while the server counts as stopped falls through and is replaced
    // below.
    if (client != nullptr && !serverStopped())
        return true;
    if (client != nullptr)
    {
        // The server went away: the old client only needs closing.
        active = false;
        // The ports went away with their server, so the counts are zeroed without any unregister
        // call.
        numInputs = numOutputs = 0;
        closeClient();
    }

    client = openClient();
    return client != nullptr;
}

void* JackClientLink::openClient()
{
    // A server that stopped answering holds the opening too.
    auto result = std::make_shared<jack_client_t*>(nullptr);
    // The pointer lives in shared storage because the opening may finish after the wait. In that
    // case the late step closes the client nobody took, and *result is not read here.
    const bool returned = runRequest(
        [result]
        {
            jack_status_t status{};
            *result = jack().clientOpen(clientName, JackNoStartServer, &status);
        },
        [result]
        {
            if (*result != nullptr)
                jack().clientClose(*result);
        },
        openWait);
    jack_client_t* opened = returned ? *result : nullptr;
    if (opened == nullptr)
        return nullptr;
    // Reached only with a client in hand: a failed opening leaves the stopped flag and the
    // connection number as they were, so connectionNumber counts successful openings.
    stopped.store(false);
    ++connections;
    // Contexts of clients the link left may still be called: never freed.
    context = new ClientContext{};
    context->link = this;
    // JACK wants callbacks installed before the client is activated. This function never
    // activates, so they are all in place when the first cycle runs.
    jack().setProcessCallback(opened, &JackClientLink::process, context);
    jack().setXrunCallback(opened, &JackClientLink::xrun, context);
    if (jack().midiUsable)
        jack().setPortRegistrationCallback(opened, &JackClientLink::portRegistration, context);
    // The period can change while the server runs (jack_bufsize).
    jack().setBufferSizeCallback(
        opened,
        [](jack_nframes_t frames, void* self)
        {
            auto* calling = static_cast<ClientContext*>(self);
            if (!calling->abandoned.load(std::memory_order_acquire))
                calling->link->bufferSize.store(static_cast<int>(frames));
            return 0;
        },
        context);
    jack().onInfoShutdown(
        opened,
        [](jack_status_t code, const char* reason, void* self)
        { serverShutdown(static_cast<int>(code), reason, self); },
        context);
    // The server may hand out another name than the one asked for when that is taken.
    // clientsWithPorts compares with the actual name to leave the engine itself out.
    const char* name = jack().getClientName(opened);
    ownName = name != nullptr ? name : clientName;
    sampleRate.store(static_cast<double>(jack().getSampleRate(opened)));
    bufferSize.store(static_cast<int>(jack().getBufferSize(opened)));
    return opened;
}

bool JackClientLink::isConnected() const noexcept
{
    return client != nullptr && !serverStopped();
}

juce::StringArray JackClientLink::clientsWithPorts(bool inputPorts) const
{
    juce::StringArray clients;
    if (!isConnected())
        return clients;
    // Port names read "client:port", so "system:playback_1" and "system:playback_2" both yield
    // "system", which is added once, at the place of its first port.
    for (const std::string& port : portNames(client, inputPorts))
    {
        const juce::String owner = juce::String::fromUTF8(port.data(), static_cast<int>(port.size()))
                                       .upToFirstOccurrenceOf(":", false, false);
        if (owner != juce::String::fromUTF8(ownName.c_str()) && !clients.contains(owner))
            clients.add(owner);
    }
    return clients;
}

juce::StringArray JackClientLink::portsOf(const juce::String& owner, bool inputPorts) const
{
    juce::StringArray ports;
    if (!isConnected() || owner.isEmpty())
        return ports;
    for (const std::string& port : portNames(client, inputPorts))
    {
        // Split at the first colon only: "synth:left:dry" belongs to "synth" and is listed as
        // "left:dry".
        const juce::String name = juce::String::fromUTF8(port.data(), static_cast<int>(port.size()));
        if (name.upToFirstOccurrenceOf(":", false, false) == owner)
            ports.add(name.fromFirstOccurrenceOf(":", false, false));
    }
    return ports;
}

double JackClientLink::getSampleRate() const noexcept
{
    return sampleRate.load();
}

int JackClientLink::getBufferSize() const noexcept
{
    return bufferSize.load();
}

// Takes the largest maximum over the registered ports, as one figure has to cover them all: ports
// at 256 and 1024 samples give 1024. With no ports, or no live server, the result is 0.
int JackClientLink::getLatency(bool outputs) const
{
    if (!isConnected())
        return 0;
    jack_latency_range_t range{};
    int latency = 0;
    const int count = outputs ? numOutputs : numInputs;
    for (int i = 0; i < count; ++i)
    {
        jack().portGetLatencyRange(asPort(outputs ? outputPorts[i] : inputPorts[i]),
                                   outputs ? JackPlaybackLatency : JackCaptureLatency, &range);
        latency = std::max(latency, static_cast<int>(range.max));
    }
    return latency;
}

int JackClientLink::getXRunCount() const noexcept
{
    return xruns.load(std::memory_order_relaxed);
}

juce::String JackClientLink::activate(const juce::StringArray& sources, const juce::StringArray& destinations)
{
    // Drops the ports of an earlier activation first, so the new set never adds to the old one. If
    // the server does not answer this, the client is abandoned and connect below opens another.
    deactivate();
    if (!connect())
        return "No JACK server is running.";

    // Taken before the ports are set up, so a block that runs before processStarted looks is still
    // counted.
    uint64_t blocksBefore = processCalls.load(std::memory_order_acquire);
    juce::String error = registerActivateAndConnect(sources, destinations);
    // An error ends the loop at once, as a fresh client is only a cure for not being called. The
    // attempt count is tested first, so at most two replacements are made and the second is not
    // waited for.
    for (int attempt = 0; attempt < clientReplacements && error.isEmpty() && !processStarted(blocksBefore);
         ++attempt)
    {
        // The client is never called (see the header): its ports move to a
        // fresh client, opened while the stuck one still holds its slot.
        deactivate();
        // Read after deactivate, which may have abandoned the client. Both pointers are then null,
        // and the context step and closeClient below do nothing.
        void* const stuck = client;
        ClientContext* const stuckContext = context;
        client = openClient();
        // openClient has put its own context in place by now, so the old one is marked by hand;
        // closeClient(stuck) is the static overload and does not touch contexts.
        if (stuckContext != nullptr && stuckContext != context)
            stuckContext->abandoned.store(true, std::memory_order_release);
        closeClient(stuck);
        if (client == nullptr)
            return "No JACK server is running.";
        // Counted afresh, so that only blocks from here on can vouch for the new client.
        blocksBefore = processCalls.load(std::memory_order_acquire);
        error = registerActivateAndConnect(sources, destinations);
    }
    // Set only after the ports are up. From then on a server shutdown is reported as a lost device
    // and xruns are posted.
    carriesDevice.store(error.isEmpty(), std::memory_order_release);
    if (error.isEmpty())
        if (DeviceEventSink* events = deviceEventSink())
            events->setDeviceLost(false);
    return error;
}

// Polls every millisecond until process has counted a block. A server that stops meanwhile gives
// true, since a replacement client would not help; only a live server that stays silent past the
// deadline gives false.
bool JackClientLink::processStarted(uint64_t blocksBefore) const
{
    const double rate = sampleRate.load();
    const auto periods = std::chrono::milliseconds(
        rate > 0.0 ? static_cast<int64_t>(1000.0 * firstBlockPeriods * bufferSize.load() / rate) : 0);
    const auto deadline =
        std::chrono::steady_clock::now() + std::max<std::chrono::milliseconds>(firstBlockWait, periods);
    while (processCalls.load(std::memory_order_acquire) == blocksBefore)
    {
        if (serverStopped() || std::chrono::steady_clock::now() > deadline)
            return serverStopped();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

juce::String JackClientLink::registerActivateAndConnect(const juce::StringArray& sources,
                                                        const juce::StringArray& destinations)
{
    // Captured by value: a request that outlasts the wait must keep using this client and not
    // whatever the member holds by then.
    void* const registering = client;
    const auto registerPorts =
        [registering](const juce::StringArray& peers, void** ports, int& count, bool output)
    {
        count = 0;
        // Names beyond maxChannels get no port: 70 sources register in_1 to in_64.
        for (int i = 0; i < std::min(peers.size(), static_cast<int>(maxChannels)); ++i)
        {
            const std::string name = (output ? "out_" : "in_") + std::to_string(i + 1);
            jack_port_t* port =
                jack().portRegister(asClient(registering), name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                    output ? JackPortIsOutput : JackPortIsInput, 0);
            if (port == nullptr)
                return false;
            // Counted one by one, so after a refusal the first count entries are exactly the ports
            // that exist.
            ports[count++] = port;
        }
        return true;
    };
    // Each step waits for the server's answer, so each runs on a thread of
    // its own, given up after serverWait. The ports are the link's before the
    // client is activated: from then on process reads them.
    struct Registered
    {
        bool ok = false;
        int inputs = 0;
        int outputs = 0;
        void* inputPorts[maxChannels] = {};
        void* outputPorts[maxChannels] = {};
    };
    // The request fills this shared copy instead of the members, which a late thread could
    // otherwise overwrite while a new client is using them.
    auto registered = std::make_shared<Registered>();
    void* const target = client;
    // Runs only when the wait was given up. The link has abandoned the client by then, so the
    // request's thread is the one left to close it.
    const auto closeLate = [target] { jack().clientClose(asClient(target)); };
    if (!runRequest(
            [registered, sources, destinations, registerPorts]
            {
                registered->ok =
                    registerPorts(sources, registered->inputPorts, registered->inputs, false) &&
                    registerPorts(destinations, registered->outputPorts, registered->outputs, true);
            },
            closeLate))
    {
        abandonClient();
        return "The JACK server did not answer within 2 s.";
    }
    std::copy(std::begin(registered->inputPorts), std::end(registered->inputPorts), std::begin(inputPorts));
    std::copy(std::begin(registered->outputPorts), std::end(registered->outputPorts),
              std::begin(outputPorts));
    // Stored even when registration failed part way, because deactivate below unregisters as many
    // ports as these counts say.
    numInputs = registered->inputs;
    numOutputs = registered->outputs;
    if (!registered->ok)
    {
        deactivate();
        return "The JACK server refused the engine's ports.";
    }
    // Already active when MIDI inputs keep the client running.
    const bool wasActive = active;
    auto activated = std::make_shared<bool>(false);
    if (!runRequest(
            [activated, wasActive, registered, target, sources, destinations]
            {
                *activated = wasActive || jack().activate(asClient(target)) == 0;
                if (!*activated)
                    return;
                // Connections are made only after activation, since JACK refuses to connect ports
                // of an inactive client. An empty name leaves its port registered but unconnected:
                // with sources {"system:capture_1", ""} both in_1 and in_2 exist, and only in_1 is
                // fed.
                for (int i = 0; i < registered->inputs; ++i)
                    if (sources[i].isNotEmpty())
                        jack().connect(asClient(target), sources[i].toRawUTF8(),
                                       jack().portName(asPort(registered->inputPorts[i])));
                for (int i = 0; i < registered->outputs; ++i)
                    if (destinations[i].isNotEmpty())
                        jack().connect(asClient(target), jack().portName(asPort(registered->outputPorts[i])),
                                       destinations[i].toRawUTF8());
            },
            closeLate))
    {
        abandonClient();
        return "The JACK server did not answer within 2 s.";
    }
    if (!*activated)
    {
        deactivate();
        return "The JACK server did not activate the engine's client.";
    }
    active = true;
    resumeMidi();
    return {};
}

void JackClientLink::deactivate()
{
    // Cleared before anything is torn down, so a shutdown or xrun that arrives during the teardown
    // is not reported against the device.
    carriesDevice.store(false, std::memory_order_release);
    if (client == nullptr)
        return;
    // A client whose server is gone has nothing left to deactivate or unregister.
    if (!serverStopped() && (active || numInputs > 0 || numOutputs > 0))
    {
        // Copies for the request's thread: the members are reset below, and may be filled again,
        // while a late request is still unregistering.
        struct Ports
        {
            void* inputs[maxChannels] = {};
            void* outputs[maxChannels] = {};
        };
        auto ports = std::make_shared<Ports>();
        std::copy(std::begin(inputPorts), std::end(inputPorts), std::begin(ports->inputs));
        std::copy(std::begin(outputPorts), std::end(outputPorts), std::begin(ports->outputs));
        void* const target = client;
        const bool wasActive = active;
        const int inputs = numInputs;
        const int outputs = numOutputs;
        const bool returned = runRequest(
            [ports, target, wasActive, inputs, outputs]
            {
                // Stopped before the ports go, so no cycle of this client is left reading a port
                // that is being removed.
                if (wasActive)
                    jack().deactivate(asClient(target));
                for (int i = 0; i < inputs; ++i)
                    jack().portUnregister(asClient(target), asPort(ports->inputs[i]));
                for (int i = 0; i < outputs; ++i)
                    jack().portUnregister(asClient(target), asPort(ports->outputs[i]));
            },
            [target] { jack().clientClose(asClient(target)); });
        // The late step closes the client, so the link must forget it here and not close it a
        // second time.
        if (!returned)
            abandonClient();
    }
    // Done on every path that had a client, also when its server is gone and no request was made.
    active = false;
    numInputs = numOutputs = 0;
    resumeMidi();
}

const char* const JackClientLink::notAnswered = "The JACK server did not answer within 2 s.";

void JackClientLink::abandonClient()
{
    // The context is marked and dropped but not freed, as callbacks of the abandoned client may
    // still read it.
    if (context != nullptr)
        context->abandoned.store(true, std::memory_order_release);
    context = nullptr;
    client = nullptr;
    active = false;
    numInputs = numOutputs = 0;
    std::strncpy(stoppedReason, "it did not answer within 2 s", sizeof(stoppedReason) - 1);
    stoppedReason[sizeof(stoppedReason) - 1] = '\0';
    // Stored last, with release: whoever sees the flag through serverStopped also sees the reason
    // written above.
    stopped.store(true, std::memory_order_release);
}

juce::AudioIODeviceCallback* JackClientLink::exchangeCallback(juce::AudioIODeviceCallback* newCallback)
{
    // process holds this lock for as long as it is inside the callback, so on return the old
    // callback is no longer running and will not be called again. For the same reason this must
    // not be called from within the callback, where it would wait on itself.
    const std::lock_guard<std::mutex> guard(callbackLock);
    juce::AudioIODeviceCallback* old = callback;
    callback = newCallback;
    return old;
}

bool JackClientLink::serverStopped() const noexcept
{
    return stopped.load(std::memory_order_acquire);
}

std::string JackClientLink::serverStoppedReason() const
{
    // The fallback covers a server that gave no reason, or an empty one.
    return stoppedReason[0] != '\0' ? std::string(stoppedReason)
                                    : std::string("the server closed the connection");
}

int JackClientLink::process(unsigned int frames, void* self) noexcept
{
    auto* calling = static_cast<ClientContext*>(self);
    // Tested before the link is touched: an abandoned client may still be called, and must not
    // write the buffers that its successor uses.
    if (calling->abandoned.load(std::memory_order_acquire))
        return 0;
    auto& link = *calling->link;
    // This is the count processStarted watches. It rises for every cycle, with or without a
    // callback attached.
    link.processCalls.fetch_add(1, std::memory_order_release);
    for (int i = 0; i < link.numInputs; ++i)
        link.inputBuffers[i] =
            static_cast<const float*>(jack().portGetBuffer(asPort(link.inputPorts[i]), frames));
    for (int i = 0; i < link.numOutputs; ++i)
        link.outputBuffers[i] =
            static_cast<float*>(jack().portGetBuffer(asPort(link.outputPorts[i]), frames));
    // Taken before the callback, so that the events of this cycle are queued when its block
    // renders.
    link.takeMidi(frames);

    // Never waits, as blocking here would hold up the server's whole cycle. When the lock is
    // taken, no callback is set or the callback throws, control falls to the fill below, which
    // clears whatever is in the output buffers.
    std::unique_lock<std::mutex> lock(link.callbackLock, std::try_to_lock);
    if (lock.owns_lock() && link.callback != nullptr)
    {
        try
        {
            link.callback->audioDeviceIOCallbackWithContext(link.inputBuffers, link.numInputs,
                                                            link.outputBuffers, link.numOutputs,
                                                            static_cast<int>(frames), {});
            return 0;
        }
        catch (...)
        {
            // A callback must not throw; if one does, the block is silent.
        }
    }
    for (int i = 0; i < link.numOutputs; ++i)
        std::fill(link.outputBuffers[i], link.outputBuffers[i] + frames, 0.0f);
    return 0;
}

void JackClientLink::serverShutdown(int, const char* reason, void* self) noexcept
{
    auto* calling = static_cast<ClientContext*>(self);
    if (calling->abandoned.load(std::memory_order_acquire))
        return;
    auto& link = *calling->link;
    // Cleared first, so that a null reason does not leave the text of an earlier shutdown in
    // place.
    link.stoppedReason[0] = '\0';
    if (reason != nullptr)
    {
        std::strncpy(link.stoppedReason, reason, sizeof(link.stoppedReason) - 1);
        // strncpy adds no terminator when the reason fills all 255 characters, so the last byte is
        // set by hand.
        link.stoppedReason[sizeof(link.stoppedReason) - 1] = '\0';
    }
    link.stopped.store(true, std::memory_order_release);
    link.announceMidiInputsLost(nullptr);
    // Only the engine's open device is a loss to report; a client kept for
    // listing devices is not.
    if (link.carriesDevice.load(std::memory_order_acquire))
    {
        // The lost state is set outside the try block, so it is recorded even if building the
        // event text fails.
        DeviceEventSink* events = deviceEventSink();
        if (events != nullptr)
            events->setDeviceLost(true);
        // Building the string can throw, and an exception leaving this noexcept function would end
        // the process.
        try
        {
            std::string event = "{\"type\":\"deviceLost\",\"reason\":";
            appendJsonString(event, std::string("The JACK server stopped: ") + link.stoppedReason);
            event += '}';
            if (events != nullptr)
                events->postDeviceEvent(std::move(event));
        }
        catch (...)
        {
        }
    }
}

int JackClientLink::xrun(void* self) noexcept
{
    auto* calling = static_cast<ClientContext*>(self);
    if (calling->abandoned.load(std::memory_order_acquire))
        return 0;
    auto& link = *calling->link;
    // fetch_add returns the old value, so the one added makes the first xrun report 1. Opening
    // another client does not reset the count, and xruns without a device are counted but not
    // posted.
    const int count = link.xruns.fetch_add(1, std::memory_order_relaxed) + 1;
    if (link.carriesDevice.load(std::memory_order_acquire))
        if (DeviceEventSink* events = deviceEventSink())
            events->postXrun(count);
    return 0;
}
