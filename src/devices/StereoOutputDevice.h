#pragma once
// What the engine's own devices (Host, Virtual) share: two output channels,
// "Left" and "Right", no inputs, 32-bit float, a rate from the device's list
// and a block size from 16 to the device's largest. A rate the device does
// not offer opens at its default rate and a block size outside the range at
// 512 samples, as JUCE devices choose a default for invalid values.
//
// Threads: as juce::AudioIODevice: the getters, open, close, start and stop
// on the controlling (host) thread.

#include <juce_audio_devices/juce_audio_devices.h>

#include <cstddef>

class StereoOutputDevice : public juce::AudioIODevice
{
public:
    static constexpr int numOutputChannels = 2;
    static constexpr int minimumBufferSize = 16;
    static constexpr int defaultBufferSize = 512;

    juce::StringArray getOutputChannelNames() override;
    juce::StringArray getInputChannelNames() override;
    juce::Array<double> getAvailableSampleRates() override;
    juce::Array<int> getAvailableBufferSizes() override;
    int getDefaultBufferSize() override;
    bool isOpen() override;
    bool isPlaying() override;
    juce::String getLastError() override;

    int getCurrentBufferSizeSamples() override;
    double getCurrentSampleRate() override;
    int getCurrentBitDepth() override;
    juce::BigInteger getActiveOutputChannels() const override;
    juce::BigInteger getActiveInputChannels() const override;
    int getInputLatencyInSamples() override;

protected:
    struct Formats
    {
        const double* rates; // ascending
        size_t rateCount;
        double defaultRate;
        int maximumBufferSize;
    };
    StereoOutputDevice(const juce::String& name, const juce::String& type, const Formats& formats);

    // The first part of open: the rate, block size and active outputs the
    // device opens with.
    void chooseFormat(const juce::BigInteger& outputChannels, double requestedRate, int requestedBufferSize);

    const Formats formats;
    bool deviceOpen = false;
    double sampleRate;
    int bufferSize = defaultBufferSize;
    juce::BigInteger activeOutputs;
    juce::AudioIODeviceCallback* callback = nullptr;
};
