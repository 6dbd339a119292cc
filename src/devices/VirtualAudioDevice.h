#pragma once
// A device type of the engine's own for machines without sound hardware:
// type "Virtual" with one output device, "Virtual Output", two output channels
// and no inputs. While open it runs its own audio thread that calls the
// attached callback at real-time pace, block after block, as a sound card
// would, and throws the rendered audio away.
//
// Threads: open, close, start and stop are called from one controlling thread
// at a time (the device manager's, the host thread). The audio thread calls
// the callback; start and stop swap the callback under the device's callback
// lock, so once stop returns the old callback is never called again. The
// callback's audioDeviceAboutToStart runs on the controlling thread before the
// first block and audioDeviceStopped after the last one.

#include "devices/StereoOutputDevice.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class VirtualAudioDevice : public StereoOutputDevice
{
public:
    static constexpr const char* typeName = "Virtual";
    static constexpr const char* deviceName = "Virtual Output";
    static constexpr int maximumBufferSize = 4096;
    static constexpr double defaultSampleRate = 44100.0;

    // The sample rates the device offers, in ascending order.
    static juce::Array<double> supportedSampleRates();

    // The name and type name default to the engine's virtual output; other
    // names give the same device under another label (tests use them).
    explicit VirtualAudioDevice(const juce::String& name = deviceName, const juce::String& type = typeName);
    ~VirtualAudioDevice() override;

    // A rate the device does not offer opens at 44100 Hz and a buffer size
    // outside 16 to 4096 at 512 samples, as JUCE devices choose a default for
    // invalid values. Input channels are ignored: the device has none.
    juce::String open(const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                      double sampleRate, int bufferSizeSamples) override;
    void close() override;
    void start(juce::AudioIODeviceCallback* callback) override;
    void stop() override;
    int getOutputLatencyInSamples() override;
    int getXRunCount() const noexcept override;

private:
    // Audio thread: renders one block per deadline until told to stop.
    void run() noexcept;
    // Audio thread: calls the attached callback for one block, or writes
    // silence when none is attached.
    void renderBlock() noexcept;
    void stopThread();

    int numActiveOutputs = 0;

    // Output buffers, allocated by open and only read by the audio thread.
    std::vector<float> outputStorage;
    float* outputPointers[numOutputChannels] = {};

    std::mutex callbackLock; // guards callback (StereoOutputDevice)

    std::mutex threadLock;
    std::condition_variable threadWake;
    bool stopRequested = false;
    std::thread audioThread;

    std::atomic<int> xruns{0};
};

class VirtualAudioDeviceType : public juce::AudioIODeviceType
{
public:
    VirtualAudioDeviceType();

    void scanForDevices() override;
    juce::StringArray getDeviceNames(bool wantInputNames = false) const override;
    int getDefaultDeviceIndex(bool forInput) const override;
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override;
    // Creates the one output device for the name "Virtual Output" and no
    // input name; nullptr for anything else.
    juce::AudioIODevice* createDevice(const juce::String& outputDeviceName,
                                      const juce::String& inputDeviceName) override;
};
