#include "devices/HostAudioDevice.h"

#include <algorithm>

namespace
{
constexpr double sampleRates[] = {8000.0,  11025.0, 16000.0,  22050.0,  32000.0,  44100.0, 48000.0,
                                  88200.0, 96000.0, 176400.0, 192000.0, 352800.0, 384000.0};
}

HostAudioDevice::HostAudioDevice() : juce::AudioIODevice(deviceName, typeName) {}

HostAudioDevice::~HostAudioDevice()
{
    close();
}

juce::StringArray HostAudioDevice::getOutputChannelNames()
{
    return {"Left", "Right"};
}

juce::StringArray HostAudioDevice::getInputChannelNames()
{
    return {};
}

juce::Array<double> HostAudioDevice::getAvailableSampleRates()
{
    juce::Array<double> rates;
    for (const double rate : sampleRates)
        rates.add(rate);
    return rates;
}

juce::Array<int> HostAudioDevice::getAvailableBufferSizes()
{
    juce::Array<int> sizes;
    sizes.ensureStorageAllocated(maximumBufferSize - minimumBufferSize + 1);
    for (int size = minimumBufferSize; size <= maximumBufferSize; ++size)
        sizes.add(size);
    return sizes;
}

int HostAudioDevice::getDefaultBufferSize()
{
    return defaultBufferSize;
}

juce::String HostAudioDevice::open(const juce::BigInteger&, const juce::BigInteger& outputChannels,
                                   double newSampleRate, int newBufferSize)
{
    close();
    const bool rateOffered =
        std::find(std::begin(sampleRates), std::end(sampleRates), newSampleRate) != std::end(sampleRates);
    sampleRate = rateOffered ? newSampleRate : defaultSampleRate;
    bufferSize = newBufferSize >= minimumBufferSize && newBufferSize <= maximumBufferSize ? newBufferSize
                                                                                          : defaultBufferSize;
    activeOutputs.clear();
    for (int channel = 0; channel < numOutputChannels; ++channel)
        if (outputChannels[channel])
            activeOutputs.setBit(channel);
    deviceOpen = true;
    return {};
}

void HostAudioDevice::close()
{
    stop();
    deviceOpen = false;
}

bool HostAudioDevice::isOpen()
{
    return deviceOpen;
}

void HostAudioDevice::start(juce::AudioIODeviceCallback* newCallback)
{
    if (!deviceOpen || newCallback == callback)
        return;
    stop();
    if (newCallback != nullptr)
        newCallback->audioDeviceAboutToStart(this);
    callback = newCallback;
}

void HostAudioDevice::stop()
{
    juce::AudioIODeviceCallback* oldCallback = callback;
    callback = nullptr;
    if (oldCallback != nullptr)
        oldCallback->audioDeviceStopped();
}

bool HostAudioDevice::isPlaying()
{
    return callback != nullptr;
}

juce::String HostAudioDevice::getLastError()
{
    return {};
}

int HostAudioDevice::getCurrentBufferSizeSamples()
{
    return bufferSize;
}

double HostAudioDevice::getCurrentSampleRate()
{
    return sampleRate;
}

int HostAudioDevice::getCurrentBitDepth()
{
    return 32;
}

juce::BigInteger HostAudioDevice::getActiveOutputChannels() const
{
    return activeOutputs;
}

juce::BigInteger HostAudioDevice::getActiveInputChannels() const
{
    return {};
}

int HostAudioDevice::getOutputLatencyInSamples()
{
    return 0;
}

int HostAudioDevice::getInputLatencyInSamples()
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
