#pragma once
// The engine's "JACK" device type, in place of JUCE's: every device is a
// client of the server that has ports (a device to play to is a client with
// ports that receive audio, "system" for the sound card). The type lists
// them and its device plays through the engine's one long-lived client
// (JackClientLink.h), so neither a listing nor opening a device opens or
// closes a client of its own. The device's rate and period are the server's.
//
// When the server goes away under an open device, the device stops calling
// back and getLastError names the server's reason.
//
// Threads: as for any JUCE device: the host thread opens, closes, starts and
// stops; JACK's process thread calls the attached callback.

#include "devices/JackClientLink.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

class JackAudioDevice : public juce::AudioIODevice
{
public:
    static constexpr const char* typeName = "JACK";

    JackAudioDevice(std::shared_ptr<JackClientLink> link, const juce::String& inputClient,
                    const juce::String& outputClient);
    ~JackAudioDevice() override;

    juce::StringArray getOutputChannelNames() override;
    juce::StringArray getInputChannelNames() override;
    // The server's rate and period: one of each.
    juce::Array<double> getAvailableSampleRates() override;
    juce::Array<int> getAvailableBufferSizes() override;
    int getDefaultBufferSize() override;

    // The rate and size asked are the server's business and ignored here.
    juce::String open(const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                      double sampleRate, int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override;
    void start(juce::AudioIODeviceCallback* callback) override;
    void stop() override;
    bool isPlaying() override;
    // The server's reason once it went away under the open device; the
    // open error otherwise.
    juce::String getLastError() override;
    bool serverStopped() const noexcept;

    int getCurrentBufferSizeSamples() override;
    double getCurrentSampleRate() override;
    int getCurrentBitDepth() override;
    juce::BigInteger getActiveOutputChannels() const override;
    juce::BigInteger getActiveInputChannels() const override;
    int getOutputLatencyInSamples() override;
    int getInputLatencyInSamples() override;
    int getXRunCount() const noexcept override;

    const juce::String inputClient, outputClient;

private:
    std::shared_ptr<JackClientLink> link;
    bool deviceOpen = false;
    int openedConnection = 0;
    juce::AudioIODeviceCallback* callback = nullptr;
    juce::BigInteger activeInputs, activeOutputs;
    juce::String lastError;
};

class JackAudioDeviceType : public juce::AudioIODeviceType
{
public:
    JackAudioDeviceType();

    // Connects the engine's client if it is not (or its server went away) and
    // lists the server's clients.
    void scanForDevices() override;
    juce::StringArray getDeviceNames(bool wantInputNames = false) const override;
    int getDefaultDeviceIndex(bool forInput) const override;
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override;
    juce::AudioIODevice* createDevice(const juce::String& outputDeviceName,
                                      const juce::String& inputDeviceName) override;

    // The engine's one client (MIDI inputs use it too).
    std::shared_ptr<JackClientLink> getLink() const { return link; }

private:
    std::shared_ptr<JackClientLink> link = std::make_shared<JackClientLink>();
    juce::StringArray inputNames, outputNames;
};
