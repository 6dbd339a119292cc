/*
 * Connects a sound device, the host's own block calls and an offline render to one shared
 * renderer. Device blocks and renderHostBlock both go through audioDeviceIOCallbackWithContext,
 * which renders, or writes silence while the hold is set. During a hold, format changes are parked
 * in heldSampleRate and heldBufferSize, and releaseRenderer applies them before it lifts the hold.
 * The flags work in pairs: one side raises its mark and then reads the other's, so neither can
 * miss the other.
 */
#include "engine/OrvanelAudioCallback.h"

#include "devices/HostAudioDevice.h"
#include "render/Transport.h"

#include <chrono>
#include <thread>

void OrvanelAudioCallback::audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputChannels,
                                                            float* const* outputs, int numOutputChannels,
                                                            int numSamples,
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
        // The transport as the block will find it: the inputs are recorded
        // against the position the block renders at.
        const Transport* const clock = renderer.getTransport();
        recorder.beginBlock(inputs, numInputChannels, numSamples, clock != nullptr && clock->isPlaying(),
                            clock != nullptr ? clock->getPositionSamples() : 0);
        renderer.renderBlock(outputs, numOutputChannels, numSamples);
        recorder.endBlock();
    }
    // Cleared on both paths; holdRenderer waits for this.
    inDeviceBlock.store(false);
}

void OrvanelAudioCallback::audioDeviceAboutToStart(juce::AudioIODevice* device)
{
    if (device == nullptr)
        return;
    const int bufferSize = device->getCurrentBufferSizeSamples();
    const bool hostDevice = device->getTypeName() == HostAudioDevice::typeName;
    // The renderer is prepared for the offline format during a hold, so the device's format is
    // only noted for the release.
    if (held.load())
    {
        heldSampleRate.store(device->getCurrentSampleRate());
        heldBufferSize.store(bufferSize);
    }
    else
    {
        renderer.deviceAboutToStart(device->getCurrentSampleRate(), bufferSize);
    }
    // Attached last, once the format is set or parked, so that no host block renders with the old
    // one.
    if (hostDevice)
        hostAttached.store(true);
}

void OrvanelAudioCallback::audioDeviceStopped()
{
    // Detached first, then the block in flight (which may have read the
    // attachment before) is waited for: sequentially consistent on both
    // sides, as with the hold.
    if (hostAttached.exchange(false))
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hostBlockWaitMs);
        while (inHostBlock.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (!held.load())
        renderer.deviceStopped();
}

// Returns nullptr on success, else a literal the caller need not free. A block during a hold
// counts as success, with silent output.
const char* OrvanelAudioCallback::renderHostBlock(float* const* outputs, int numChannels,
                                                  int numFrames) noexcept
{
    const auto clearOutputs = [&]
    {
        if (outputs == nullptr || numChannels <= 0 || numFrames <= 0)
            return;
        for (int channel = 0; channel < numChannels; ++channel)
            if (outputs[channel] != nullptr)
                juce::FloatVectorOperations::clear(outputs[channel], numFrames);
    };
    if (numFrames < 0 || numChannels < 0 || (outputs == nullptr && numChannels > 0))
        return "RenderAudioBlock needs numChannels output buffers of numFrames samples.";
    if (numFrames == 0 || numChannels == 0)
        return nullptr;
    // A second thread inside at the same time would share the renderer.
    if (inHostBlock.exchange(true))
        return "RenderAudioBlock was called from two threads at once.";
    const char* refusal = nullptr;
    // Read after inHostBlock is raised: either this sees the detachment, or audioDeviceStopped
    // sees the block and waits for it.
    if (!hostAttached.load())
    {
        clearOutputs();
        refusal = "The Host driver is not running.";
    }
    else
    {
        audioDeviceIOCallbackWithContext(nullptr, 0, outputs, numChannels, numFrames,
                                         juce::AudioIODeviceCallbackContext{});
    }
    inHostBlock.store(false);
    return refusal;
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
    // A repeated hold keeps the parked format; reading it again would take the offline render's
    // format for the device's.
    if (!held.load())
    {
        heldSampleRate.store(renderer.getSampleRate());
        heldBufferSize.store(renderer.getBufferSize());
        held.store(true);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (inDeviceBlock.load())
    {
        // The hold stays set on a timeout, so the caller has to call releaseRenderer even after
        // false.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

void OrvanelAudioCallback::releaseRenderer() noexcept
{
    // Prepared while the hold still silences device blocks; lifting it first would let one render
    // in the middle of the change.
    renderer.prepare(heldSampleRate.load(), heldBufferSize.load());
    held.store(false);
}
