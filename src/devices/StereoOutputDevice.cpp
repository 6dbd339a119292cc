/*
 * Holds the format choice and the state that the stereo devices report through JUCE's device
 * interface. chooseFormat settles rate, block size and active outputs, and the getters return what
 * it stored. The base class only reads deviceOpen and callback here, so a derived device has to
 * set them as it opens, closes, starts and stops.
 */
#include "devices/StereoOutputDevice.h"

#include <algorithm>

// The rate starts at the default, so getCurrentSampleRate has a valid answer before chooseFormat
// has run.
StereoOutputDevice::StereoOutputDevice(const juce::String& name, const juce::String& type,
                                       const Formats& deviceFormats)
    : juce::AudioIODevice(name, type), formats(deviceFormats), sampleRate(deviceFormats.defaultRate)
{
}

juce::StringArray StereoOutputDevice::getOutputChannelNames()
{
    return {"Left", "Right"};
}

juce::StringArray StereoOutputDevice::getInputChannelNames()
{
    return {};
}

juce::Array<double> StereoOutputDevice::getAvailableSampleRates()
{
    juce::Array<double> rates;
    for (size_t i = 0; i < formats.rateCount; ++i)
        rates.add(formats.rates[i]);
    return rates;
}

juce::Array<int> StereoOutputDevice::getAvailableBufferSizes()
{
    juce::Array<int> sizes;
    // Both ends count: a largest size of 2048 gives 2048 - 16 + 1 = 2033 entries.
    sizes.ensureStorageAllocated(formats.maximumBufferSize - minimumBufferSize + 1);
    for (int size = minimumBufferSize; size <= formats.maximumBufferSize; ++size)
        sizes.add(size);
    return sizes;
}

int StereoOutputDevice::getDefaultBufferSize()
{
    return defaultBufferSize;
}

void StereoOutputDevice::chooseFormat(const juce::BigInteger& outputChannels, double requestedRate,
                                      int requestedBufferSize)
{
    const double* end = formats.rates + formats.rateCount;
    // The rate must equal a listed one exactly; 44100.5 is not rounded to 44100 but gives the
    // default.
    sampleRate = std::find(formats.rates, end, requestedRate) != end ? requestedRate : formats.defaultRate;
    bufferSize = requestedBufferSize >= minimumBufferSize && requestedBufferSize <= formats.maximumBufferSize
                     ? requestedBufferSize
                     : defaultBufferSize;
    activeOutputs.clear();
    // Bits beyond the two outputs are ignored: a request for channels 1 and 2 activates channel 1
    // only.
    for (int channel = 0; channel < numOutputChannels; ++channel)
        if (outputChannels[channel])
            activeOutputs.setBit(channel);
}

bool StereoOutputDevice::isOpen()
{
    return deviceOpen;
}

bool StereoOutputDevice::isPlaying()
{
    return callback != nullptr;
}

juce::String StereoOutputDevice::getLastError()
{
    return {};
}

int StereoOutputDevice::getCurrentBufferSizeSamples()
{
    return bufferSize;
}

double StereoOutputDevice::getCurrentSampleRate()
{
    return sampleRate;
}

int StereoOutputDevice::getCurrentBitDepth()
{
    return 32;
}

juce::BigInteger StereoOutputDevice::getActiveOutputChannels() const
{
    return activeOutputs;
}

juce::BigInteger StereoOutputDevice::getActiveInputChannels() const
{
    return {};
}

int StereoOutputDevice::getInputLatencyInSamples()
{
    return 0;
}
