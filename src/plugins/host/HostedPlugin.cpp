#include "plugins/host/HostedPlugin.h"

#include <algorithm>

void HostedPlugin::prepare(double sampleRate, int blockSize)
{
    // JUCE skips the set-up of an active instance when its stored rate and
    // block size already match, and setPlayConfigDetails stores them; an
    // instance that must change is therefore released first, or it would
    // go on running with buffers for its old block size.
    if (preparedBlockSize > 0 && (instance->getSampleRate() != sampleRate || preparedBlockSize != blockSize))
        instance->releaseResources();
    instance->setPlayConfigDetails(inputChannels, outputChannels, sampleRate, blockSize);
    instance->prepareToPlay(sampleRate, blockSize);
    preparedBlockSize = blockSize;

    const int channels = std::max({1, scratchDeviceChannels, inputChannels, outputChannels});
    if (channels > scratchChannels || blockSize > scratchSamples)
    {
        scratch.setSize(channels, blockSize, false, true, false);
        scratchChannels = channels;
        scratchSamples = blockSize;
    }
    midiBuffer.ensureSize(reservedMidiBytes);
    pieceMidi.ensureSize(reservedMidiBytes);

    // One silent block here, on the host thread: the framework's VST3
    // hosting sizes its per-bus channel tables in the first process call
    // after a set-up, and its event lists grow to the most events a block
    // has brought; neither may happen on the audio thread. Note-offs of
    // keys that do not sound change nothing in a plug-in.
    scratch.setSize(channels, blockSize, false, false, true);
    scratch.clear();
    midiBuffer.clear();
    for (int i = 0; i < warmUpEvents; ++i)
        midiBuffer.addEvent(juce::MidiMessage::noteOff(1 + i % 16, i % 128),
                            i * std::max(blockSize - 1, 0) / warmUpEvents);
    try
    {
        instance->processBlock(scratch, midiBuffer);
    }
    catch (...)
    {
    }
    midiBuffer.clear();
}
