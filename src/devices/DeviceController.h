#pragma once
// Chooses the driver type, opens devices, applies the host's requested sample
// rate, buffer size and device names, attaches and detaches the engine's audio
// callback, answers the current-value queries and lists driver types and
// devices as JSON.
//
// Threads: host thread only. The JUCE device manager synchronises attaching
// and detaching the callback with the audio thread itself.

#include <juce_audio_devices/juce_audio_devices.h>

#include <string>

class DeviceController
{
public:
    DeviceController();
    ~DeviceController();

    bool initialise(juce::AudioIODeviceCallback* callback);
    bool start(juce::AudioIODeviceCallback* callback);
    void stop();
    void shutdown();

    bool setDriverType(const char* text);
    bool setInputDevice(const char* text);
    bool setOutputDevice(const char* text);
    bool setSampleRate(double sampleRate);
    bool setBufferSize(int bufferSize);

    double getCurrentSampleRate() const;
    int getCurrentBufferSize() const;
    double getCurrentLatencyMs() const;
    const std::string& getCurrentOutputDeviceName();
    const std::string& getCurrentDriverType() const;

    void rebuildDriversJson();
    void rebuildDevicesJson();
    const std::string& getDriversJson() const;
    const std::string& getDevicesJson() const;

    const std::string& getLastError() const;
    bool isInitialised() const;
    bool isRunning() const;

    // The fields and helpers below are the implementation's; the engine uses
    // only the operations above.
private:
    struct State;
    std::unique_ptr<State> state;
};
