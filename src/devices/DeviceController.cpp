#include "devices/DeviceController.h"

#include "devices/VirtualAudioDevice.h"
#include "engine/JsonText.h"

#include <dlfcn.h>

#include <utility>

namespace
{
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
        types.add(new VirtualAudioDeviceType());
    }

private:
    DeviceController::DeviceTypeFactory factory;
};

// libjack reports a missing server ("Cannot connect to server socket", ...)
// through its error function, which by default prints to stderr. While the
// controller asks JUCE to scan or open devices it installs a silent one and
// restores the previous function afterwards, unless JUCE installed its own
// in between (it does once a JACK client is open). libjack is loaded at run
// time, as JUCE does; without it this does nothing.
class QuietJackMessages
{
public:
    QuietJackMessages()
    {
        const Api& jack = api();
        if (!jack.usable())
            return;
        savedError = *jack.errorFunction;
        savedInfo = *jack.infoFunction;
        jack.setErrorFunction(ignore);
        jack.setInfoFunction(ignore);
    }

    ~QuietJackMessages()
    {
        const Api& jack = api();
        if (!jack.usable())
            return;
        if (*jack.errorFunction == ignore)
            jack.setErrorFunction(savedError);
        if (*jack.infoFunction == ignore)
            jack.setInfoFunction(savedInfo);
    }

    QuietJackMessages(const QuietJackMessages&) = delete;
    QuietJackMessages& operator=(const QuietJackMessages&) = delete;

private:
    using Handler = void (*)(const char*);

    struct Api
    {
        void (*setErrorFunction)(Handler) = nullptr;
        void (*setInfoFunction)(Handler) = nullptr;
        Handler* errorFunction = nullptr;
        Handler* infoFunction = nullptr;

        bool usable() const
        {
            return setErrorFunction != nullptr && setInfoFunction != nullptr && errorFunction != nullptr &&
                   infoFunction != nullptr;
        }
    };

    static void ignore(const char*) {}

    static const Api& api()
    {
        static const Api loaded = []
        {
            Api result;
            void* library = dlopen("libjack.so.0", RTLD_LAZY | RTLD_LOCAL);
            if (library == nullptr)
                library = dlopen("libjack.so", RTLD_LAZY | RTLD_LOCAL);
            if (library == nullptr)
                return result;
            // The library stays loaded for the life of the process, as JUCE keeps it.
            result.setErrorFunction =
                reinterpret_cast<void (*)(Handler)>(dlsym(library, "jack_set_error_function"));
            result.setInfoFunction =
                reinterpret_cast<void (*)(Handler)>(dlsym(library, "jack_set_info_function"));
            result.errorFunction = static_cast<Handler*>(dlsym(library, "jack_error_callback"));
            result.infoFunction = static_cast<Handler*>(dlsym(library, "jack_info_callback"));
            return result;
        }();
        return loaded;
    }

    Handler savedError = nullptr;
    Handler savedInfo = nullptr;
};
} // namespace

struct DeviceController::State
{
    explicit State(DeviceTypeFactory factory) : deviceManager(std::move(factory)) {}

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
    std::string driverType = "ASIO";
    std::string requestedOutputDevice;
    std::string requestedInputDevice;
    double requestedSampleRate = 44100.0;
    int requestedBufferSize = 512;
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
        auto setup = deviceManager.getAudioDeviceSetup();
        if (requestedSampleRate >= 8000.0)
            setup.sampleRate = requestedSampleRate;
        if (requestedBufferSize >= 16)
            setup.bufferSize = requestedBufferSize;
        if (!requestedOutputDevice.empty())
            setup.outputDeviceName = fromUtf8(requestedOutputDevice);
        if (!requestedInputDevice.empty())
            setup.inputDeviceName = fromUtf8(requestedInputDevice);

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
};

DeviceController::DeviceController() : DeviceController(DeviceTypeFactory{}) {}

DeviceController::DeviceController(DeviceTypeFactory createDeviceTypes)
    : state(std::make_unique<State>(std::move(createDeviceTypes)))
{
}

DeviceController::~DeviceController()
{
    if (state == nullptr)
        return;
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
    QuietJackMessages quiet;
    if (state->messageManager == nullptr)
        state->messageManager = std::make_unique<juce::ScopedJuceInitialiser_GUI>();

    state->callback = callback;
    const std::string name = mapDriverName(state->driverType);

    bool opened = !name.empty() && openDriverType(name);
    for (const char* candidate : fallbackDriverTypes)
    {
        if (opened)
            break;
        if (name != candidate)
            opened = openDriverType(candidate);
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

bool DeviceController::openDriverType(const std::string& name)
{
    QuietJackMessages quiet;
    auto* type = name.empty() ? nullptr : state->findType(name);
    if (type == nullptr)
    {
        state->lastError = "Audio driver not available: " + name;
        return false;
    }
    const bool wasRunning = state->running;
    state->detachCallback();
    state->running = false;

    auto& manager = state->deviceManager;
    manager.closeAudioDevice();

    // The device manager keeps the device lists of its last scan; a JACK
    // server started or a card plugged in since then is found by scanning
    // the requested type again. Only a type that listed nothing is scanned:
    // every JACK scan opens and closes a client of its own, and libjack has
    // been seen to hang in that close when it runs again and again.
    if (type->getDeviceNames(false).isEmpty())
        type->scanForDevices();
    manager.setCurrentAudioDeviceType(fromUtf8(name), true);
    const juce::String error = manager.initialiseWithDefaultDevices(0, 2);
    if (error.isNotEmpty())
    {
        state->lastError = toUtf8(error);
        return false;
    }

    // A type without devices "opens" without error and no device; JUCE also
    // moves on to the next type that has devices and opens one of that. A
    // device of the requested type must be open for the type to count.
    auto* device = manager.getCurrentAudioDevice();
    if (device == nullptr || toUtf8(device->getTypeName()) != name)
    {
        manager.closeAudioDevice();
        state->lastError = "Audio driver opened no device: " + name;
        return false;
    }

    state->driverType = name;
    state->applySetup();

    if (wasRunning)
    {
        if (!state->initialised && !initialise(state->callback))
            return true;
        state->attachCallback();
        state->running = true;
    }
    return true;
}

bool DeviceController::start(juce::AudioIODeviceCallback* callback)
{
    QuietJackMessages quiet;
    if (!state->initialised && !initialise(callback))
        return false;
    if (callback != nullptr)
        state->callback = callback;
    state->attachCallback();
    state->running = true;
    return true;
}

void DeviceController::stop()
{
    state->detachCallback();
    state->running = false;
}

void DeviceController::shutdown()
{
    QuietJackMessages quiet;
    stop();
    state->deviceManager.closeAudioDevice();
    state->initialised = false;
    state->running = false;
    // With no device open the message manager may go with the GUI layer.
    state->messageManager.reset();
}

bool DeviceController::setDriverType(const char* text)
{
    if (text == nullptr)
        return false;
    if (!state->initialised)
    {
        state->driverType = text;
        return true;
    }
    if (!openDriverType(mapDriverName(text)))
        return false;
    state->driverType = text;
    return true;
}

bool DeviceController::setInputDevice(const char* text)
{
    state->requestedInputDevice = text != nullptr ? text : "";
    if (!state->initialised)
        return true;
    QuietJackMessages quiet;
    return state->applySetup();
}

bool DeviceController::setOutputDevice(const char* text)
{
    state->requestedOutputDevice = text != nullptr ? text : "";
    if (!state->initialised)
        return true;
    QuietJackMessages quiet;
    return state->applySetup();
}

bool DeviceController::setSampleRate(double sampleRate)
{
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
    state->requestedSampleRate = sampleRate;
    if (!state->initialised)
        return true;
    QuietJackMessages quiet;
    return state->applySetup();
}

bool DeviceController::setBufferSize(int bufferSize)
{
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
    state->requestedBufferSize = bufferSize;
    if (!state->initialised)
        return true;
    QuietJackMessages quiet;
    return state->applySetup();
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

const std::string& DeviceController::getCurrentOutputDeviceName()
{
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
