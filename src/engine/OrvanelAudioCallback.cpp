#include "engine/OrvanelAudioCallback.h"

void OrvanelAudioCallback::audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs,
                                                            int numOutputChannels, int numSamples,
                                                            const juce::AudioIODeviceCallbackContext&)
{
    renderer.renderBlock(outputs, numOutputChannels, numSamples);
}

void OrvanelAudioCallback::audioDeviceAboutToStart(juce::AudioIODevice* device)
{
    if (device == nullptr)
        return;
    const int bufferSize = device->getCurrentBufferSizeSamples();
    renderer.deviceAboutToStart(device->getCurrentSampleRate(), bufferSize);
}

void OrvanelAudioCallback::audioDeviceStopped()
{
    renderer.deviceStopped();
}

void OrvanelAudioCallback::audioDeviceError(const juce::String&) {}
