#pragma once
// The "Host" driver type: a device with no thread and no hardware, for hosts
// that call the engine from their own audio callback (RenderAudioBlock). It
// opens at any usual rate and at any block size from 16 to 65536 samples (the
// largest block the host will ask for) and only passes the start and stop
// notifications on; the host's thread renders by calling the engine's
// callback itself, outside the device manager and its lock.
//
// Threads: open, close, start and stop come from the device manager on the
// host thread.

#include <juce_audio_devices/juce_audio_devices.h>

class HostAudioDevice final : public juce::AudioIODevice
{
public:
    static constexpr const char* typeName = "Host";
    static constexpr const char* deviceName = "Host Output";
    static constexpr int numOutputChannels = 2;
    static constexpr int minimumBufferSize = 16;
    static constexpr int maximumBufferSize = 65536;
    static constexpr int defaultBufferSize = 512;
    static constexpr double defaultSampleRate = 48000.0;

    HostAudioDevice();
    ~HostAudioDevice() override;

    juce::StringArray getOutputChannelNames() override;
    juce::StringArray getInputChannelNames() override;
    juce::Array<double> getAvailableSampleRates() override;
    juce::Array<int> getAvailableBufferSizes() override;
    int getDefaultBufferSize() override;

    juce::String open(const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                      double sampleRate, int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override;
    void start(juce::AudioIODeviceCallback* callback) override;
    void stop() override;
    bool isPlaying() override;
    juce::String getLastError() override;

    int getCurrentBufferSizeSamples() override;
    double getCurrentSampleRate() override;
    int getCurrentBitDepth() override;
    juce::BigInteger getActiveOutputChannels() const override;
    juce::BigInteger getActiveInputChannels() const override;
    // The host knows its own latency; the engine adds none.
    int getOutputLatencyInSamples() override;
    int getInputLatencyInSamples() override;

private:
    bool deviceOpen = false;
    double sampleRate = defaultSampleRate;
    int bufferSize = defaultBufferSize;
    juce::BigInteger activeOutputs;
    juce::AudioIODeviceCallback* callback = nullptr;
};

class HostAudioDeviceType final : public juce::AudioIODeviceType
{
public:
    HostAudioDeviceType();

    void scanForDevices() override;
    juce::StringArray getDeviceNames(bool wantInputNames = false) const override;
    int getDefaultDeviceIndex(bool forInput) const override;
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override;
    juce::AudioIODevice* createDevice(const juce::String& outputDeviceName,
                                      const juce::String& inputDeviceName) override;
};
