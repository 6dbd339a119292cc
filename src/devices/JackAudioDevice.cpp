/*
 * Presents other JACK clients as audio devices: the type lists clients that have ports, and a
 * device pairs one to record from with one to play to. Ports, rate, block size and the audio
 * callback go through a JackClientLink that the type shares with its devices. Because that link
 * can lose its server or reconnect while a device is open, the device remembers the connection
 * number it opened on and treats any other as a stopped server. The type's lists are filled by
 * scanForDevices, which must run before createDevice can accept a name.
 */
#include "devices/JackAudioDevice.h"

#include <utility>

// The device is named after its output client, or after the input client when there is no output.
// An empty client name means that direction is not used.
JackAudioDevice::JackAudioDevice(std::shared_ptr<JackClientLink> sharedLink, const juce::String& input,
                                 const juce::String& output)
    : juce::AudioIODevice(output.isEmpty() ? input : output, typeName), inputClient(input),
      outputClient(output), link(std::move(sharedLink))
{
}

JackAudioDevice::~JackAudioDevice()
{
    close();
}

juce::StringArray JackAudioDevice::getOutputChannelNames()
{
    return link->portsOf(outputClient, true);
}

juce::StringArray JackAudioDevice::getInputChannelNames()
{
    return link->portsOf(inputClient, false);
}

juce::Array<double> JackAudioDevice::getAvailableSampleRates()
{
    // A JACK client cannot choose its own rate, so the server's is the single entry; without a
    // connection the list is empty.
    juce::Array<double> rates;
    if (link->isConnected())
        rates.add(link->getSampleRate());
    return rates;
}

juce::Array<int> JackAudioDevice::getAvailableBufferSizes()
{
    juce::Array<int> sizes;
    if (link->isConnected())
        sizes.add(link->getBufferSize());
    return sizes;
}

int JackAudioDevice::getDefaultBufferSize()
{
    return link->getBufferSize();
}

// The requested rate and buffer size are ignored, since the server sets both. Returns an empty
// string on success, otherwise the error text, which getLastError also reports.
juce::String JackAudioDevice::open(const juce::BigInteger& inputChannels,
                                   const juce::BigInteger& outputChannels, double, int)
{
    close();
    lastError.clear();
    if (!link->connect())
    {
        lastError = "No JACK server is running.";
        return lastError;
    }
    // Port i of the engine connects to port i of the chosen client, for the
    // channels asked for.
    const auto peers = [](const juce::String& owner, const juce::StringArray& ports,
                          const juce::BigInteger& wanted, juce::BigInteger& active)
    {
        juce::StringArray names;
        active.clear();
        for (int i = 0; i < ports.size(); ++i)
        {
            // An unwanted port leaves an empty name instead of being skipped, so positions keep
            // matching channel numbers. For ports "a" and "b" of client "X" with only bit 1
            // wanted, the names are "" and "X:b", and only bit 1 becomes active.
            names.add(wanted[i] ? owner + ":" + ports[i] : juce::String());
            if (wanted[i])
                active.setBit(i);
        }
        return names;
    };
    const juce::StringArray sources = peers(inputClient, getInputChannelNames(), inputChannels, activeInputs);
    const juce::StringArray destinations =
        peers(outputClient, getOutputChannelNames(), outputChannels, activeOutputs);
    lastError = link->activate(sources, destinations);
    deviceOpen = lastError.isEmpty();
    openedConnection = link->connectionNumber();
    return lastError;
}

void JackAudioDevice::close()
{
    stop();
    // Evaluated while deviceOpen is still set, because serverStopped is false for a closed device.
    // After a lost or replaced connection the link is left alone: what it holds now is no longer
    // what this device activated.
    if (deviceOpen && !serverStopped())
        link->deactivate();
    deviceOpen = false;
}

bool JackAudioDevice::isOpen()
{
    return deviceOpen && !serverStopped();
}

void JackAudioDevice::start(juce::AudioIODeviceCallback* newCallback)
{
    if (!deviceOpen || newCallback == callback)
        return;
    // The new callback is prepared before the link receives it, so audio cannot reach it
    // unprepared. The old one is told it stopped only after it has been exchanged.
    if (newCallback != nullptr)
        newCallback->audioDeviceAboutToStart(this);
    juce::AudioIODeviceCallback* old = callback;
    link->exchangeCallback(newCallback);
    callback = newCallback;
    if (old != nullptr)
        old->audioDeviceStopped();
}

void JackAudioDevice::stop()
{
    juce::AudioIODeviceCallback* old = callback;
    if (old == nullptr)
        return;
    // Detached from the link first, so the callback hears audioDeviceStopped after the link has
    // let go of it. This also runs when the server is gone, so the callback still gets its
    // notification.
    link->exchangeCallback(nullptr);
    callback = nullptr;
    old->audioDeviceStopped();
}

bool JackAudioDevice::isPlaying()
{
    // Turns false when the server stops even though the callback is still attached; stop is what
    // detaches it.
    return callback != nullptr && !serverStopped();
}

juce::String JackAudioDevice::getLastError()
{
    if (serverStopped())
        return "The JACK server stopped: " + juce::String(link->serverStoppedReason());
    return lastError;
}

bool JackAudioDevice::serverStopped() const noexcept
{
    // The link may have reconnected and look healthy again, which its own flag would not reveal. A
    // device opened on connection 3 counts as stopped once the link is on connection 4, and has to
    // be opened again.
    return deviceOpen && (link->serverStopped() || link->connectionNumber() != openedConnection);
}

int JackAudioDevice::getCurrentBufferSizeSamples()
{
    return link->getBufferSize();
}

double JackAudioDevice::getCurrentSampleRate()
{
    return link->getSampleRate();
}

int JackAudioDevice::getCurrentBitDepth()
{
    // JACK's audio ports carry 32-bit float samples.
    return 32;
}

juce::BigInteger JackAudioDevice::getActiveOutputChannels() const
{
    return activeOutputs;
}

juce::BigInteger JackAudioDevice::getActiveInputChannels() const
{
    return activeInputs;
}

// The server works the ports' latencies out after their connections are
// made, a moment after the device opens: until then it reports 0, and the
// device has at least one period.
int JackAudioDevice::getOutputLatencyInSamples()
{
    const int measured = link->getLatency(true);
    // With a period of 256, a measured 0 yields 256, while a measured 512 is returned as it is.
    return measured > 0 ? measured : getCurrentBufferSizeSamples();
}

int JackAudioDevice::getInputLatencyInSamples()
{
    const int measured = link->getLatency(false);
    return measured > 0 ? measured : getCurrentBufferSizeSamples();
}

int JackAudioDevice::getXRunCount() const noexcept
{
    return link->getXRunCount();
}

//==============================================================================
JackAudioDeviceType::JackAudioDeviceType() : juce::AudioIODeviceType(JackAudioDevice::typeName) {}

void JackAudioDeviceType::scanForDevices()
{
    // Emptied before connecting, so that without a server no names from an earlier scan remain and
    // createDevice refuses every name.
    inputNames.clear();
    outputNames.clear();
    if (!link->connect())
        return;
    // A device to record from sends audio; one to play to receives it.
    inputNames = link->clientsWithPorts(false);
    outputNames = link->clientsWithPorts(true);
}

juce::StringArray JackAudioDeviceType::getDeviceNames(bool wantInputNames) const
{
    return wantInputNames ? inputNames : outputNames;
}

int JackAudioDeviceType::getDefaultDeviceIndex(bool) const
{
    return 0;
}

int JackAudioDeviceType::getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const
{
    if (auto* jackDevice = dynamic_cast<JackAudioDevice*>(device))
        return asInput ? inputNames.indexOf(jackDevice->inputClient)
                       : outputNames.indexOf(jackDevice->outputClient);
    return -1;
}

bool JackAudioDeviceType::hasSeparateInputsAndOutputs() const
{
    return true;
}

juce::AudioIODevice* JackAudioDeviceType::createDevice(const juce::String& outputDeviceName,
                                                       const juce::String& inputDeviceName)
{
    const bool outputListed = outputDeviceName.isNotEmpty() && outputNames.contains(outputDeviceName);
    const bool inputListed = inputDeviceName.isNotEmpty() && inputNames.contains(inputDeviceName);
    // One listed name is enough. If the output is listed and the input is not, the device is
    // created with an empty input name and only plays; null is returned when neither is listed.
    if (!outputListed && !inputListed)
        return nullptr;
    return new JackAudioDevice(link, inputListed ? inputDeviceName : juce::String(),
                               outputListed ? outputDeviceName : juce::String());
}
