#pragma once
// Chooses the driver type, opens devices, applies the host's requested sample
// rate, buffer size and device names, attaches and detaches the engine's audio
// callback, answers the current-value queries and lists driver types and
// devices as JSON.
//
// On Linux the types are JUCE's "ALSA" and "JACK" and the engine's own
// "Virtual" device (VirtualAudioDevice.h), then "Host" (HostAudioDevice.h:
// the host renders from its own callback). When the requested type does not
// open, initialise tries the Windows type names (absent here), then "JACK",
// "ALSA" and "Virtual"; a type counts as opened only when a device of that
// type is open, so a machine without a JACK server or a sound card ends on
// the virtual device.
//
// Threads: host thread only. A child forked from the process leaves the
// parent's devices alone: its first call finds the controller closed, with the
// parent's requests. The JUCE device manager synchronises attaching
// and detaching the callback with the audio thread itself. The first
// initialise makes the calling thread JUCE's message thread (if no other part
// has) and keeps the message manager alive until shutdown.

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <memory>
#include <string>

class DeviceController
{
public:
    // Fills the list of device types the device manager offers, in order.
    using DeviceTypeFactory = std::function<void(juce::OwnedArray<juce::AudioIODeviceType>&)>;

    // Offers JUCE's device types of this platform ("ALSA" and "JACK" on
    // Linux) followed by the engine's own "Virtual" type.
    DeviceController();
    // Offers exactly the types the factory creates (tests use their own).
    explicit DeviceController(DeviceTypeFactory createDeviceTypes);
    // Closes the device. The attached callback must still exist: call
    // shutdown (or stop) before destroying the callback.
    ~DeviceController();

    DeviceController(const DeviceController&) = delete;
    DeviceController& operator=(const DeviceController&) = delete;

    // Host interface names ("WASAPI", "WASAPI Exclusive", ...) to JUCE type
    // names, ignoring letter case; any other text is returned unchanged.
    static std::string mapDriverName(const std::string& text);

    bool initialise(juce::AudioIODeviceCallback* callback);
    bool start(juce::AudioIODeviceCallback* callback);
    void stop();
    void shutdown();
    // After shutdown: the driver type, device names, rate and size requested
    // and the last error are those of a new controller.
    void resetRequests();

    bool setDriverType(const char* text);
    bool setInputDevice(const char* text);
    bool setOutputDevice(const char* text);
    // Requests outside 8000 Hz .. maxSampleRate and 16 .. maxBufferSize
    // samples are refused; NaN is refused. With a device open, a value it
    // does not run at is refused and the device stays as it was; a refused
    // device name stays unrequested.
    static constexpr double maxSampleRate = 1000000.0;
    static constexpr int maxBufferSize = 65536;
    bool setSampleRate(double sampleRate);
    bool setBufferSize(int bufferSize);

    double getCurrentSampleRate() const;
    int getCurrentBufferSize() const;
    double getCurrentLatencyMs() const;
    // The open device's input plus output latency in samples (what a signal
    // sent out and taken back in lags by); 0 without a device.
    int getRoundTripLatencySamples() const;
    const std::string& getCurrentOutputDeviceName();
    const std::string& getCurrentDriverType() const;

    void rebuildDriversJson();
    void rebuildDevicesJson();
    const std::string& getDriversJson() const;
    const std::string& getDevicesJson() const;

    // Why the open device stopped playing by itself (its JACK server went
    // away), empty while it plays or none is open.
    std::string getDeviceError() const;

    // The engine's JACK client (MIDI inputs), nullptr when the types offered
    // have no JACK type of the engine's.
    std::shared_ptr<class JackClientLink> jackLink();

    const std::string& getLastError() const;
    bool isInitialised() const;
    bool isRunning() const;

    // The fields and helpers below are the implementation's; the engine uses
    // only the operations above.
private:
    // Opens a type's default device with the requests applied, attaching the
    // callback when resume is set. On failure the previous type is opened
    // again if asked (and there was one).
    bool openDriverType(const std::string& name, bool keepPreviousOnFailure, bool resume);
    // In a forked child: leaves the parent's devices alone and starts closed.
    void leaveTheParentsDevices();

    DeviceTypeFactory createTypes;

    struct State;
    std::unique_ptr<State> state;
};
