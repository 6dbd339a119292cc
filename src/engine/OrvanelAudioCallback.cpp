#include "engine/OrvanelAudioCallback.h"

#include <chrono>
#include <thread>

void OrvanelAudioCallback::audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs,
                                                            int numOutputChannels, int numSamples,
                                                            const juce::AudioIODeviceCallbackContext&)
{
    // Marked before the hold is read, and the hold is set before the mark is
    // read (both sequentially consistent): a block either sees the hold or
    // is waited for by holdRenderer.
    inDeviceBlock.store(true);
    if (held.load())
    {
        for (int channel = 0; channel < numOutputChannels; ++channel)
            if (outputs != nullptr && outputs[channel] != nullptr)
                juce::FloatVectorOperations::clear(outputs[channel], numSamples);
    }
    else
    {
        renderer.renderBlock(outputs, numOutputChannels, numSamples);
    }
    inDeviceBlock.store(false);
}

void OrvanelAudioCallback::audioDeviceAboutToStart(juce::AudioIODevice* device)
{
    if (device == nullptr)
        return;
    const int bufferSize = device->getCurrentBufferSizeSamples();
    if (held.load())
    {
        heldSampleRate.store(device->getCurrentSampleRate());
        heldBufferSize.store(bufferSize);
        return;
    }
    renderer.deviceAboutToStart(device->getCurrentSampleRate(), bufferSize);
}

void OrvanelAudioCallback::audioDeviceStopped()
{
    if (!held.load())
        renderer.deviceStopped();
}

void OrvanelAudioCallback::audioDeviceError(const juce::String&) {}

void OrvanelAudioCallback::prepare(double sampleRate, int bufferSize) noexcept
{
    if (held.load())
    {
        heldSampleRate.store(sampleRate);
        heldBufferSize.store(bufferSize);
        return;
    }
    renderer.prepare(sampleRate, bufferSize);
}

bool OrvanelAudioCallback::holdRenderer(int timeoutMs) noexcept
{
    if (!held.load())
    {
        heldSampleRate.store(renderer.getSampleRate());
        heldBufferSize.store(renderer.getBufferSize());
        held.store(true);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (inDeviceBlock.load())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

void OrvanelAudioCallback::releaseRenderer() noexcept
{
    renderer.prepare(heldSampleRate.load(), heldBufferSize.load());
    held.store(false);
}
