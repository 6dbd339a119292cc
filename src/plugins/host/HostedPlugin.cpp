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

HostedPlugin::~HostedPlugin()
{
    unwatch();
}

void HostedPlugin::watch(const PluginEventOutlet& outlet, bool renewed)
{
    events = &outlet;
    if (instance == nullptr)
        return;
    if (!renewed)
        reportedLatency.store(std::max(instance->getLatencySamples(), 0), std::memory_order_relaxed);
    instance->addListener(&latencyWatch);
}

void HostedPlugin::unwatch() noexcept
{
    if (instance != nullptr)
        instance->removeListener(&latencyWatch);
}

PluginEvent HostedPlugin::eventOf(PluginEvent::Kind kind) const noexcept
{
    PluginEvent event;
    event.kind = kind;
    event.trackId = trackId;
    event.master = role == PluginRole::masterEffect;
    event.slotId = slotId;
    return event;
}

void HostedPlugin::noticeLatency(int latency) noexcept
{
    latency = std::max(latency, 0);
    const int previous = reportedLatency.exchange(latency, std::memory_order_acq_rel);
    if (previous == latency || events == nullptr)
        return;
    PluginEvent event = eventOf(PluginEvent::Kind::latencyChanged);
    event.previousLatency = previous;
    event.latency = latency;
    events->emit(event);
}

void HostedPlugin::noticeFailure() noexcept
{
    if (events != nullptr && !failureReported.exchange(true, std::memory_order_acq_rel))
        events->emit(eventOf(PluginEvent::Kind::crashed));
}

void HostedPlugin::LatencyWatch::audioProcessorChanged(juce::AudioProcessor* processor,
                                                       const ChangeDetails& details)
{
    if (details.latencyChanged && processor != nullptr)
        record.noticeLatency(processor->getLatencySamples());
}
