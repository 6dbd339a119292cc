#pragma once
// The JUCE side of the audio callback: hands each device block to the plain
// BlockRenderer and forwards the device start and stop notifications.
//
// Threads: audioDeviceIOCallbackWithContext runs on the device's audio thread;
// JUCE calls the start/stop handlers while it attaches, detaches, opens and
// closes devices. prepare and setTestTone are called on the host thread.
//
// While an offline render holds the renderer, the device's blocks come out
// silent and the device's formats (from its notifications and from prepare)
// are kept aside; releasing the renderer prepares it with the latest of them.
//
// Under the "Host" driver no device thread calls in: the host's own audio
// thread calls renderHostBlock, which renders only while the host device has
// the engine attached (between its start and stop notifications). Stopping
// waits for a host block in flight, so once the device manager has detached
// the engine no host block touches the renderer.

#include "engine/TrackRecorder.h"
#include "render/BlockRenderer.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>

class OrvanelAudioCallback final : public juce::AudioIODeviceCallback
{
public:
    OrvanelAudioCallback() { renderer.setInputMonitor(&recorder); }
    ~OrvanelAudioCallback() override { renderer.setInputMonitor(nullptr); }

    void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputChannels,
                                          float* const* outputs, int numOutputChannels, int numSamples,
                                          const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;
    // Device errors are not passed on: the audio thread reports nothing.
    void audioDeviceError(const juce::String& message) override;

    // Host thread: after the device was opened or reconfigured.
    void prepare(double sampleRate, int bufferSize) noexcept;
    void setTestTone(bool enabled, float frequencyHz, float level) noexcept
    {
        renderer.setTestTone(enabled, frequencyHz, level);
    }

    BlockRenderer& getRenderer() noexcept { return renderer; }
    // Records and monitors the device's inputs of each device block.
    TrackRecorder& getRecorder() noexcept { return recorder; }

    // The host's audio thread (one at a time): renders the next block into
    // the host's buffers. Null when nothing rendered (the outputs are
    // cleared where they can be), else the refusal's reason; no lock, no
    // allocation, no system call.
    const char* renderHostBlock(float* const* outputs, int numChannels, int numFrames) noexcept;
    // How long the host thread waits for a host block to end when the Host
    // device stops; a host that stalls longer inside one block keeps it.
    static constexpr int hostBlockWaitMs = 2000;

    // Host thread: stops the device from driving the renderer and waits
    // (at most timeoutMs) for a device block in flight to end. False when it
    // did not end in time (the hold stays and must be released).
    bool holdRenderer(int timeoutMs) noexcept;
    // Any thread: prepares the renderer with the device's latest format and
    // gives it back to the device.
    void releaseRenderer() noexcept;

private:
    BlockRenderer renderer;
    TrackRecorder recorder;
    std::atomic<bool> held{false};
    std::atomic<bool> inDeviceBlock{false};
    std::atomic<double> heldSampleRate{44100.0};
    std::atomic<int> heldBufferSize{512};
    std::atomic<bool> hostAttached{false};
    std::atomic<bool> inHostBlock{false};
};
