#pragma once
// The JUCE side of the audio callback: hands each device block to the plain
// BlockRenderer and forwards the device start and stop notifications.
//
// Threads: audioDeviceIOCallbackWithContext runs on the device's audio thread;
// JUCE calls the start/stop handlers while it attaches, detaches, opens and
// closes devices. prepare and setTestTone are called on the host thread.

#include "render/BlockRenderer.h"

#include <juce_audio_devices/juce_audio_devices.h>

class OrvanelAudioCallback final : public juce::AudioIODeviceCallback
{
public:
    ~OrvanelAudioCallback() override = default;

    void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputChannels,
                                          float* const* outputs, int numOutputChannels, int numSamples,
                                          const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;
    // Device errors are not passed on: the audio thread reports nothing.
    void audioDeviceError(const juce::String& message) override;

    // Host thread: after the device was opened or reconfigured.
    void prepare(double sampleRate, int bufferSize) noexcept { renderer.prepare(sampleRate, bufferSize); }
    void setTestTone(bool enabled, float frequencyHz, float level) noexcept
    {
        renderer.setTestTone(enabled, frequencyHz, level);
    }

    BlockRenderer& getRenderer() noexcept { return renderer; }

private:
    BlockRenderer renderer;
};
