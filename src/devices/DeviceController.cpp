#include "devices/DeviceController.h"

#include "core/ForkedChild.h"
#include "core/JsonText.h"
#include "devices/HostAudioDevice.h"
#include "devices/QuietJackMessages.h"
#if !defined(_WIN32)
#include "devices/JackAudioDevice.h"
#endif
#include "devices/VirtualAudioDevice.h"

#include <unistd.h>

#include <utility>

namespace
{
// The input channels a named input device opens at most.
constexpr int maxInputChannels = 64;
const char* const initialDriversJson = "{\"drivers\":[]}";
const char* const initialDevicesJson = "{\"devices\":[]}";

// Tried in this order when the requested driver type does not open. The
// first five are the Windows type names (absent here, so each fails with
// "Audio driver not available: ..."); then the Linux types, ending with the
// virtual device, which opens on any machine.
const char* const fallbackDriverTypes[] = {
    "ASIO",
    "Windows Audio (Exclusive Mode)",
    "Windows Audio (Low Latency Mode)",
    "Windows Audio",
    "DirectSound",
    "JACK",
    "ALSA",
    VirtualAudioDevice::typeName,
};

std::string toUtf8(const juce::String& text)
{
    return text.toStdString();
}

juce::String fromUtf8(const std::string& text)
{
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

bool equalsIgnoringAsciiCase(const std::string& a, const char* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i)
    {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return i == a.size() && b[i] == '\0';
}

class ControllerDeviceManager : public juce::AudioDeviceManager
{
public:
    explicit ControllerDeviceManager(DeviceController::DeviceTypeFactory factory)
        : factory(std::move(factory))
    {
    }

    void createAudioDeviceTypes(juce::OwnedArray<juce::AudioIODeviceType>& types) override
    {
        if (factory)
        {
            factory(types);
            return;
        }
        juce::AudioDeviceManager::createAudioDeviceTypes(types);
#if !defined(_WIN32)
        // JUCE's JACK type opens and closes a client of its own for every
        // listing; the engine's keeps one client (JackAudioDevice.h).
        bool jackReplaced = false;
        for (int i = 0; i < types.size(); ++i)
        {
            if (types[i] != nullptr && types[i]->getTypeName() == JackAudioDevice::typeName)
            {
                types.set(i, new JackAudioDeviceType(), true);
                jackReplaced = true;
            }
        }
        if (!jackReplaced)
            types.add(new JackAudioDeviceType());
#endif
        types.add(new VirtualAudioDeviceType());
        // Last, and never tried as a fallback: it renders only when the
        // host calls RenderAudioBlock.
        types.add(new HostAudioDeviceType());
    }

private:
    DeviceController::DeviceTypeFactory factory;
};
} // namespace

struct DeviceController::State
{
    explicit State(DeviceTypeFactory factory) : deviceManager(std::move(factory)) {}

    // The process whose devices these are: a forked child has copies of them
    // but not their threads, nor the right to speak for the parent's JACK
    // client.
    const pid_t owner = getpid();

    // Keeps JUCE's message manager alive, owned by the thread that opened the
    // first device, for as long as a device may be open: JUCE's JACK device
    // posts port-connection changes to it from JACK's own thread and would
    // otherwise create the message manager on that thread.
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> messageManager;

    ControllerDeviceManager deviceManager;
    juce::AudioIODeviceCallback* callback = nullptr;
    bool callbackRegistered = false;
    std::string driversJson = initialDriversJson;
    std::string devicesJson = initialDevicesJson;
    std::string currentDeviceName;
    bool initialised = false;
    bool running = false;
    static constexpr const char* initialDriverType = "ASIO";
    static constexpr double initialSampleRate = 44100.0;
    static constexpr int initialBufferSize = 512;
    std::string driverType = initialDriverType;
    std::string requestedOutputDevice;
    std::string requestedInputDevice;
    double requestedSampleRate = initialSampleRate;
    int requestedBufferSize = initialBufferSize;
    std::string lastError;

    juce::AudioIODeviceType* findType(const std::string& name)
    {
        for (auto* type : deviceManager.getAvailableDeviceTypes())
            if (type != nullptr && toUtf8(type->getTypeName()) == name)
                return type;
        return nullptr;
    }

    void detachCallback()
    {
        if (callback != nullptr && callbackRegistered)
        {
            deviceManager.removeAudioCallback(callback);
            callbackRegistered = false;
        }
    }

    void attachCallback()
    {
        if (callback != nullptr && !callbackRegistered)
        {
            deviceManager.addAudioCallback(callback);
            callbackRegistered = true;
        }
    }

    // Names in the setup that the current device type does not list. JUCE
    // closes the open device before it finds that out, so the check comes
    // first and a mistyped name leaves the running device alone.
    std::string unknownDeviceIn(const juce::AudioDeviceManager::AudioDeviceSetup& setup)
    {
        auto* type = deviceManager.getCurrentDeviceTypeObject();
        if (type == nullptr)
            return {};
        const auto listed = [type](bool input, const juce::String& name)
        {
            for (const auto& candidate : type->getDeviceNames(input))
                if (candidate.trim().equalsIgnoreCase(name.trim()))
                    return true;
            return false;
        };
        if (setup.outputDeviceName.isNotEmpty() && !listed(false, setup.outputDeviceName))
            return toUtf8(setup.outputDeviceName);
        if (setup.inputDeviceName.isNotEmpty() && !listed(true, setup.inputDeviceName))
            return toUtf8(setup.inputDeviceName);
        return {};
    }

    bool applySetup()
    {
        // A rate or size the open device does not offer stays requested for
        // a device that does (a JACK server has one of each).
        auto setup = deviceManager.getAudioDeviceSetup();
        auto* device = deviceManager.getCurrentAudioDevice();
        if (requestedSampleRate >= 8000.0 &&
            (device == nullptr || device->getAvailableSampleRates().contains(requestedSampleRate)))
            setup.sampleRate = requestedSampleRate;
        if (requestedBufferSize >= 16 &&
            (device == nullptr || device->getAvailableBufferSizes().contains(requestedBufferSize)))
            setup.bufferSize = requestedBufferSize;
        if (!requestedOutputDevice.empty())
            setup.outputDeviceName = fromUtf8(requestedOutputDevice);
        if (!requestedInputDevice.empty())
        {
            // A named input device opens its channels (recording and
            // monitoring read them); the device keeps those it has.
            setup.inputDeviceName = fromUtf8(requestedInputDevice);
            setup.useDefaultInputChannels = false;
            setup.inputChannels.setRange(0, maxInputChannels, true);
        }

        const std::string unknown = unknownDeviceIn(setup);
        if (!unknown.empty())
        {
            lastError = "No such device: " + unknown;
            return false;
        }
        const juce::String error = deviceManager.setAudioDeviceSetup(setup, true);
        if (error.isNotEmpty())
        {
            lastError = toUtf8(error);
            return false;
        }
        return true;
    }

    // Applies the requests with one of them changed; when the device does not
    // take the change, the request goes back to what it was and the device to
    // the setup it had. The check also covers a device that opened at a value
    // of its own choosing.
    template <typename Value>
    bool applyRequest(Value& request, Value wanted, const std::function<bool()>& deviceRunsAsAsked)
    {
        const Value previous = request;
        const auto previousSetup = deviceManager.getAudioDeviceSetup();
        request = wanted;
        if (applySetup() && deviceRunsAsAsked())
            return true;
        const std::string error = lastError;
        request = previous;
        deviceManager.setAudioDeviceSetup(previousSetup, true);
        lastError = error;
        return false;
    }

    // The requested names the open type does not list are dropped: a name of
    // another type would make every later request fail.
    void dropUnlistedDeviceNames()
    {
        auto* type = deviceManager.getCurrentDeviceTypeObject();
        if (type == nullptr)
            return;
        const auto listed = [type](bool input, const std::string& name)
        {
            for (const auto& candidate : type->getDeviceNames(input))
                if (candidate.trim().equalsIgnoreCase(fromUtf8(name).trim()))
                    return true;
            return false;
        };
        if (!requestedOutputDevice.empty() && !listed(false, requestedOutputDevice))
            requestedOutputDevice.clear();
        if (!requestedInputDevice.empty() && !listed(true, requestedInputDevice))
            requestedInputDevice.clear();
    }
};

DeviceController::DeviceController() : DeviceController(DeviceTypeFactory{}) {}

DeviceController::DeviceController(DeviceTypeFactory createDeviceTypes)
    : createTypes(std::move(createDeviceTypes)), state(std::make_unique<State>(createTypes))
{
}

void DeviceController::leaveTheParentsDevices()
{
    if (state->owner == getpid())
        return;
    // The parent's objects are left as they are (destroying them would wait
    // for threads that are not in this process); the child starts afresh,
    // closed, with the same requests.
    std::unique_ptr<State> parents(state.release());
    state = std::make_unique<State>(createTypes);
    state->driverType = parents->driverType;
    state->requestedOutputDevice = parents->requestedOutputDevice;
    state->requestedInputDevice = parents->requestedInputDevice;
    state->requestedSampleRate = parents->requestedSampleRate;
    state->requestedBufferSize = parents->requestedBufferSize;
    (void)parents.release();
}

DeviceController::~DeviceController()
{
    if (state == nullptr)
        return;
    // The devices' threads and the JACK client belong to the parent.
    if (state->owner != getpid() || ForkedChild::isForkedChild())
    {
        (void)state.release();
        return;
    }
    QuietJackMessages quiet;
    state->detachCallback();
    state->deviceManager.closeAudioDevice();
}

std::string DeviceController::mapDriverName(const std::string& text)
{
    static const std::pair<const char*, const char*> table[] = {
        {"WASAPI", "Windows Audio"},
        {"WASAPI Shared", "Windows Audio"},
        {"WASAPI Exclusive", "Windows Audio (Exclusive Mode)"},
        {"WASAPI Low Latency", "Windows Audio (Low Latency Mode)"},
    };
    for (const auto& row : table)
        if (equalsIgnoringAsciiCase(text, row.first))
            return row.second;
    return text;
}

bool DeviceController::initialise(juce::AudioIODeviceCallback* callback)
{
    leaveTheParentsDevices();
    QuietJackMessages quiet;
    if (state->messageManager == nullptr)
        state->messageManager = std::make_unique<juce::ScopedJuceInitialiser_GUI>();

    state->callback = callback;
    const std::string name = mapDriverName(state->driverType);

    // Audio keeps running when the requested type opens again; a fallback
    // type starts detached.
    bool opened = !name.empty() && openDriverType(name, false, state->running);
    for (const char* candidate : fallbackDriverTypes)
    {
        if (opened)
            break;
        if (name != candidate)
            opened = openDriverType(candidate, false, false);
    }
    if (!opened)
    {
        state->lastError = "No Windows audio driver could be opened.";
        return false;
    }

    state->initialised = true;
    rebuildDriversJson();
    rebuildDevicesJson();
    return true;
}

bool DeviceController::openDriverType(const std::string& name, bool keepPreviousOnFailure, bool resume)
{
    QuietJackMessages quiet;
    auto* type = name.empty() ? nullptr : state->findType(name);
    if (type == nullptr)
    {
        state->lastError = "Audio driver not available: " + name;
        return false;
    }

    // The device manager keeps the device lists of its last scan; a server
    // started or a card plugged in since then is found by scanning the type
    // again. JACK's scan costs a look at the server's ports; the others scan
    // only when they listed nothing. A type that lists no device cannot open
    // one, which is known before the open device is closed.
    if (name == "JACK" || type->getDeviceNames(false).isEmpty())
        type->scanForDevices();
    if (type->getDeviceNames(false).isEmpty())
    {
        state->lastError = "Audio driver opened no device: " + name;
        return false;
    }

    auto& manager = state->deviceManager;
    const juce::String previousType =
        manager.getCurrentAudioDevice() != nullptr ? manager.getCurrentAudioDeviceType() : juce::String();
    const auto previousSetup = manager.getAudioDeviceSetup();
    state->detachCallback();
    state->running = false;
    manager.closeAudioDevice();

    manager.setCurrentAudioDeviceType(fromUtf8(name), true);
    juce::String error = manager.initialiseWithDefaultDevices(0, 2);
    // A type without devices "opens" without error and no device; JUCE also
    // moves on to the next type that has devices and opens one of that. A
    // device of the requested type must be open for the type to count.
    auto* device = manager.getCurrentAudioDevice();
    if (error.isEmpty() && (device == nullptr || toUtf8(device->getTypeName()) != name))
        error = fromUtf8("Audio driver opened no device: " + name);
    if (error.isNotEmpty())
    {
        manager.closeAudioDevice();
        state->lastError = toUtf8(error);
        if (keepPreviousOnFailure && previousType.isNotEmpty())
        {
            manager.setCurrentAudioDeviceType(previousType, true);
            manager.setAudioDeviceSetup(previousSetup, true);
            if (resume && manager.getCurrentAudioDevice() != nullptr)
            {
                state->attachCallback();
                state->running = true;
            }
        }
        return false;
    }

    state->driverType = name;
    state->dropUnlistedDeviceNames();
    state->applySetup();
    if (resume)
    {
        state->attachCallback();
        state->running = true;
    }
    return true;
}

bool DeviceController::start(juce::AudioIODeviceCallback* callback)
{
    leaveTheParentsDevices();
    QuietJackMessages quiet;
    if (!state->initialised && !initialise(callback))
        return false;
    if (callback != nullptr)
        state->callback = callback;
    // Nothing would render: no success without a device that plays.
    const std::string error = getDeviceError();
    if (!error.empty())
    {
        state->lastError = error;
        return false;
    }
    if (state->deviceManager.getCurrentAudioDevice() == nullptr)
    {
        state->lastError = "No audio device is open.";
        return false;
    }
    state->attachCallback();
    state->running = true;
    return true;
}

void DeviceController::stop()
{
    leaveTheParentsDevices();
    state->detachCallback();
    state->running = false;
}

void DeviceController::shutdown()
{
    leaveTheParentsDevices();
    QuietJackMessages quiet;
    stop();
    state->deviceManager.closeAudioDevice();
    state->initialised = false;
    state->running = false;
    // With no device open the message manager may go with the GUI layer.
    state->messageManager.reset();
}

void DeviceController::resetRequests()
{
    leaveTheParentsDevices();
    state->driverType = State::initialDriverType;
    state->requestedOutputDevice.clear();
    state->requestedInputDevice.clear();
    state->requestedSampleRate = State::initialSampleRate;
    state->requestedBufferSize = State::initialBufferSize;
    state->currentDeviceName.clear();
    state->lastError.clear();
}

bool DeviceController::setDriverType(const char* text)
{
    leaveTheParentsDevices();
    if (text == nullptr)
        return false;
    if (!state->initialised)
    {
        state->driverType = text;
        return true;
    }
    if (!openDriverType(mapDriverName(text), true, state->running))
        return false;
    state->driverType = text;
    return true;
}

bool DeviceController::setInputDevice(const char* text)
{
    leaveTheParentsDevices();
    const std::string wanted = text != nullptr ? text : "";
    if (!state->initialised)
    {
        state->requestedInputDevice = wanted;
        return true;
    }
    QuietJackMessages quiet;
    return state->applyRequest(state->requestedInputDevice, wanted,
                               [this] { return state->deviceManager.getCurrentAudioDevice() != nullptr; });
}

bool DeviceController::setOutputDevice(const char* text)
{
    leaveTheParentsDevices();
    const std::string wanted = text != nullptr ? text : "";
    if (!state->initialised)
    {
        state->requestedOutputDevice = wanted;
        return true;
    }
    QuietJackMessages quiet;
    return state->applyRequest(state->requestedOutputDevice, wanted,
                               [this] { return state->deviceManager.getCurrentAudioDevice() != nullptr; });
}

bool DeviceController::setSampleRate(double sampleRate)
{
    leaveTheParentsDevices();
    // NaN fails this test too: a rate that is not a number is never stored.
    if (!(sampleRate >= 8000.0))
    {
        state->lastError = "Sample rate is too low.";
        return false;
    }
    // No device runs above this; an infinite or absurd rate would reach the
    // transport and the plug-ins as it stands.
    if (sampleRate > maxSampleRate)
    {
        state->lastError = "Sample rate is too high.";
        return false;
    }
    if (!state->initialised)
    {
        state->requestedSampleRate = sampleRate;
        return true;
    }
    QuietJackMessages quiet;
    // The open device must offer the rate: a device opened at another rate
    // would report success with nothing playing at the asked one.
    auto* device = state->deviceManager.getCurrentAudioDevice();
    if (device == nullptr || !device->getAvailableSampleRates().contains(sampleRate))
    {
        state->lastError = "The audio device does not run at this sample rate.";
        return false;
    }
    return state->applyRequest(state->requestedSampleRate, sampleRate,
                               [this, sampleRate]
                               {
                                   auto* opened = state->deviceManager.getCurrentAudioDevice();
                                   return opened != nullptr && opened->getCurrentSampleRate() == sampleRate;
                               });
}

bool DeviceController::setBufferSize(int bufferSize)
{
    leaveTheParentsDevices();
    if (bufferSize < 16)
    {
        state->lastError = "Buffer size is too low.";
        return false;
    }
    // Plug-ins are prepared for the requested size while no device is open:
    // a size of two billion samples would have them allocate that much.
    if (bufferSize > maxBufferSize)
    {
        state->lastError = "Buffer size is too high.";
        return false;
    }
    if (!state->initialised)
    {
        state->requestedBufferSize = bufferSize;
        return true;
    }
    QuietJackMessages quiet;
    auto* device = state->deviceManager.getCurrentAudioDevice();
    if (device == nullptr || !device->getAvailableBufferSizes().contains(bufferSize))
    {
        state->lastError = "The audio device does not run at this buffer size.";
        return false;
    }
    return state->applyRequest(state->requestedBufferSize, bufferSize,
                               [this, bufferSize]
                               {
                                   auto* opened = state->deviceManager.getCurrentAudioDevice();
                                   return opened != nullptr &&
                                          opened->getCurrentBufferSizeSamples() == bufferSize;
                               });
}

std::string DeviceController::getDeviceError() const
{
    if (!state->initialised)
        return {};
#if !defined(_WIN32)
    if (auto* jack = dynamic_cast<JackAudioDevice*>(state->deviceManager.getCurrentAudioDevice()))
        if (jack->serverStopped())
            return toUtf8(jack->getLastError());
#endif
    return {};
}

double DeviceController::getCurrentSampleRate() const
{
    if (auto* device = state->deviceManager.getCurrentAudioDevice())
        return device->getCurrentSampleRate();
    return state->requestedSampleRate;
}

int DeviceController::getCurrentBufferSize() const
{
    if (auto* device = state->deviceManager.getCurrentAudioDevice())
        return device->getCurrentBufferSizeSamples();
    return state->requestedBufferSize;
}

double DeviceController::getCurrentLatencyMs() const
{
    if (auto* device = state->deviceManager.getCurrentAudioDevice())
    {
        const double rate = device->getCurrentSampleRate();
        return rate > 0.0 ? static_cast<double>(device->getOutputLatencyInSamples()) / rate * 1000.0 : 0.0;
    }
    const double rate = state->requestedSampleRate;
    return rate > 0.0 ? static_cast<double>(state->requestedBufferSize) / rate * 1000.0 : 0.0;
}

int DeviceController::getRoundTripLatencySamples() const
{
    if (auto* device = state->deviceManager.getCurrentAudioDevice())
        return device->getInputLatencyInSamples() + device->getOutputLatencyInSamples();
    return 0;
}

const std::string& DeviceController::getCurrentOutputDeviceName()
{
    leaveTheParentsDevices();
    if (auto* device = state->deviceManager.getCurrentAudioDevice())
    {
        state->currentDeviceName = toUtf8(device->getName());
        return state->currentDeviceName;
    }
    return state->requestedOutputDevice;
}

const std::string& DeviceController::getCurrentDriverType() const
{
    return state->driverType;
}

void DeviceController::rebuildDriversJson()
{
    leaveTheParentsDevices();
    QuietJackMessages quiet;
    std::string text = "{\"drivers\":[";
    bool first = true;
    for (auto* type : state->deviceManager.getAvailableDeviceTypes())
    {
        if (type == nullptr)
            continue;
        if (!first)
            text += ',';
        first = false;
        appendJsonString(text, toUtf8(type->getTypeName()));
    }
    text += "]}";
    state->driversJson = std::move(text);
}

void DeviceController::rebuildDevicesJson()
{
    leaveTheParentsDevices();
    QuietJackMessages quiet;
    std::string text = "{\"devices\":[";
    bool first = true;
    for (auto* type : state->deviceManager.getAvailableDeviceTypes())
    {
        if (type == nullptr)
            continue;
        type->scanForDevices();
        const std::string typeName = toUtf8(type->getTypeName());
        for (const auto& name : type->getDeviceNames(false))
        {
            if (!first)
                text += ',';
            first = false;
            text += "{\"deviceName\":\"";
            appendJsonEscaped(text, toUtf8(name));
            text += "\",\"driverType\":\"";
            appendJsonEscaped(text, typeName);
            text += "\",\"isDefault\":false}";
        }
    }
    text += "]}";
    state->devicesJson = std::move(text);
}

const std::string& DeviceController::getDriversJson() const
{
    return state->driversJson;
}

const std::string& DeviceController::getDevicesJson() const
{
    return state->devicesJson;
}

std::shared_ptr<JackClientLink> DeviceController::jackLink()
{
    leaveTheParentsDevices();
#if !defined(_WIN32)
    if (auto* type = dynamic_cast<JackAudioDeviceType*>(state->findType(JackAudioDevice::typeName)))
        return type->getLink();
#endif
    return nullptr;
}

const std::string& DeviceController::getLastError() const
{
    return state->lastError;
}

bool DeviceController::isInitialised() const
{
    return state->initialised;
}

bool DeviceController::isRunning() const
{
    return state->running;
}
