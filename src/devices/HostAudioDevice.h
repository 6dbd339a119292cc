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

#include "devices/StereoOutputDevice.h"

class HostAudioDevice final : public StereoOutputDevice
{
public:
    static constexpr const char* typeName = "Host";
    static constexpr const char* deviceName = "Host Output";
    static constexpr int maximumBufferSize = 65536;
    static constexpr double defaultSampleRate = 48000.0;

    HostAudioDevice();
    ~HostAudioDevice() override;

    juce::String open(const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                      double sampleRate, int bufferSizeSamples) override;
    void close() override;
    void start(juce::AudioIODeviceCallback* callback) override;
    void stop() override;
    // The host knows its own latency; the engine adds none.
    int getOutputLatencyInSamples() override;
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
