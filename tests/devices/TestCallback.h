#pragma once
// An audio callback that records what the device tells it, for the device
// tests. Counters are atomics: the audio thread writes, the test reads.

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

class RecordingCallback : public juce::AudioIODeviceCallback
{
public:
    std::atomic<int> blocks{0};
    std::atomic<int> lastNumSamples{0};
    std::atomic<int> lastNumOutputs{-1};
    std::atomic<int> aboutToStart{0};
    std::atomic<int> stopped{0};
    std::atomic<double> startedSampleRate{0.0};
    std::atomic<int> startedBufferSize{0};
    // Set by the test after it detached the callback; a block after that is
    // a fault of the device.
    std::atomic<bool> mustNotRun{false};
    std::atomic<int> blocksAfterDetach{0};
    // Time spent inside each block, to make a detach race with a running block.
    std::chrono::microseconds workPerBlock{0};

    void audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs, int numOutputs,
                                          int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        if (mustNotRun.load())
            ++blocksAfterDetach;
        for (int channel = 0; channel < numOutputs; ++channel)
            if (outputs[channel] != nullptr)
                for (int i = 0; i < numSamples; ++i)
                    outputs[channel][i] = 0.0f;
        if (workPerBlock.count() > 0)
            std::this_thread::sleep_for(workPerBlock);
        lastNumSamples = numSamples;
        lastNumOutputs = numOutputs;
        ++blocks;
    }

    void audioDeviceAboutToStart(juce::AudioIODevice* device) override
    {
        if (device != nullptr)
        {
            startedSampleRate = device->getCurrentSampleRate();
            startedBufferSize = device->getCurrentBufferSizeSamples();
        }
        ++aboutToStart;
    }

    void audioDeviceStopped() override { ++stopped; }
};

// Polls until the condition holds or the time is up; returns the condition.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(3000))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
