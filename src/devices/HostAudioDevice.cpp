/*
 * Keeps an open flag and the attached callback, and passes on start and stop notifications without
 * handling a sample. Opening begins with a close, and closing with a stop, so a callback still
 * attached hears that it stopped before the format or the flag changes. The device type at the end
 * offers one output and no input, and creates the device only under that name.
 */
#include "devices/HostAudioDevice.h"

#include <iterator>

namespace
{
constexpr double sampleRates[] = {8000.0,  11025.0, 16000.0,  22050.0,  32000.0,  44100.0, 48000.0,
                                  88200.0, 96000.0, 176400.0, 192000.0, 352800.0, 384000.0};
}

HostAudioDevice::HostAudioDevice()
    : StereoOutputDevice(deviceName, typeName,
                         {sampleRates, std::size(sampleRates), defaultSampleRate, maximumBufferSize})
{
}

HostAudioDevice::~HostAudioDevice()
{
    // Has to happen here: by the time the base destructor runs, virtual calls no longer reach this
    // class's overrides.
    close();
}

juce::String HostAudioDevice::open(const juce::BigInteger&, const juce::BigInteger& outputChannels,
                                   double newSampleRate, int newBufferSize)
{
    close();
    chooseFormat(outputChannels, newSampleRate, newBufferSize);
    deviceOpen = true;
    return {};
}

void HostAudioDevice::close()
{
    stop();
    deviceOpen = false;
}

void HostAudioDevice::start(juce::AudioIODeviceCallback* newCallback)
{
    // Starting the callback that is already attached does nothing, so it is not prepared twice.
    if (!deviceOpen || newCallback == callback)
        return;
    stop();
    // A null callback gets this far too, and then start amounts to a stop.
    if (newCallback != nullptr)
        newCallback->audioDeviceAboutToStart(this);
    callback = newCallback;
}

void HostAudioDevice::stop()
{
    juce::AudioIODeviceCallback* oldCallback = callback;
    // Cleared before the notification, so a nested or repeated stop finds null and notifies nobody
    // twice.
    callback = nullptr;
    if (oldCallback != nullptr)
        oldCallback->audioDeviceStopped();
}

int HostAudioDevice::getOutputLatencyInSamples()
{
    return 0;
}

HostAudioDeviceType::HostAudioDeviceType() : juce::AudioIODeviceType(HostAudioDevice::typeName) {}

void HostAudioDeviceType::scanForDevices() {}

juce::StringArray HostAudioDeviceType::getDeviceNames(bool wantInputNames) const
{
    if (wantInputNames)
        return {};
    return {HostAudioDevice::deviceName};
}

int HostAudioDeviceType::getDefaultDeviceIndex(bool forInput) const
{
    return forInput ? -1 : 0;
}

int HostAudioDeviceType::getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const
{
    return !asInput && dynamic_cast<HostAudioDevice*>(device) != nullptr ? 0 : -1;
}

bool HostAudioDeviceType::hasSeparateInputsAndOutputs() const
{
    return true;
}

juce::AudioIODevice* HostAudioDeviceType::createDevice(const juce::String& outputDeviceName,
                                                       const juce::String& inputDeviceName)
{
    if (inputDeviceName.isNotEmpty() || outputDeviceName != HostAudioDevice::deviceName)
        return nullptr;
    return new HostAudioDevice();
}
