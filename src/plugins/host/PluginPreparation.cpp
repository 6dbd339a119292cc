#include "plugins/host/HostImpl.h"

#include "plugins/host/Vst3ClassChoice.h"

#include <algorithm>
#include <cmath>

void OrvanelVST3Host::setAudioSettings(double sampleRate, int blockSize)
{
    Impl& s = *impl;
    const double rate = std::isnan(sampleRate) ? 8000.0 : std::max(sampleRate, 8000.0);
    const int size = std::max(blockSize, 16);
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    const bool changed = rate != s.sampleRate || size != s.blockSize;
    s.sampleRate = rate;
    s.blockSize = size;
    if (!changed || s.plugins.empty())
        return;
    // Out of the audio thread's hands while they are prepared again.
    s.publishRack(true);
    for (auto& [slotId, record] : s.plugins)
        if (record->instance != nullptr && !record->givenUp.load(std::memory_order_acquire))
            s.prepareRecord(*record, rate, size);
    s.publishRack();
    s.reapRetired(false);
    reopenEditors();
}

void OrvanelVST3Host::setRenderMode(bool nonRealtime, double sampleRate, int blockSize)
{
    Impl& s = *impl;
    const double rate = std::isnan(sampleRate) ? 8000.0 : std::max(sampleRate, 8000.0);
    const int size = std::max(blockSize, 16);
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    s.sampleRate = rate;
    s.blockSize = size;
    s.nonRealtime = nonRealtime;
    if (s.plugins.empty())
        return;
    s.publishRack(true);
    for (auto& [slotId, record] : s.plugins)
    {
        // A plug-in given up may still be inside its processing.
        if (record->instance == nullptr || record->givenUp.load(std::memory_order_acquire))
            continue;
        record->instance->setNonRealtime(nonRealtime);
        // Released first: a VST3 plug-in reads the processing mode when it is
        // set up, which JUCE skips for an instance already prepared alike.
        if (record->preparedBlockSize > 0 && record->lv2Uri.empty())
        {
            record->instance->releaseResources();
            record->preparedBlockSize = 0;
        }
        s.prepareRecord(*record, rate, size);
    }
    if (nonRealtime)
        s.settleLv2Work();
    s.publishRack();
    s.reapRetired(false);
    reopenEditors();
}

void OrvanelVST3Host::Impl::deliverParameterChanges(HostedPlugin& record)
{
    // One given up may still be inside its processing: never a second call.
    if (record.givenUp.load(std::memory_order_acquire))
        return;
    if (commands != nullptr && commands->isRendererActive())
    {
        commands->postAndWait(rackcmd::RackBarrier{});
        commands->postAndWait(rackcmd::RackBarrier{});
        return;
    }
    auto processSilence = [&record] { processSilentBlock(record); };
    if (commands != nullptr)
        commands->runExclusive(processSilence);
    else
        processSilence();
}

void OrvanelVST3Host::Impl::processSilentBlock(HostedPlugin& record)
{
    const int channels =
        std::min(std::max({2, record.inputChannels, record.outputChannels}), record.scratchChannels);
    const int length = std::min(record.preparedBlockSize, record.scratchSamples);
    record.scratch.setSize(channels, length, false, false, true);
    record.scratch.clear();
    juce::MidiBuffer none;
    try
    {
        record.instance->processBlock(record.scratch, none);
    }
    catch (...)
    {
    }
}

void OrvanelVST3Host::Impl::settleLv2Work()
{
    for (int round = 0; round < 2; ++round)
    {
        HostedPlugin* live = liveLv2();
        if (live == nullptr || !lv2.worker().waitUntilIdle(lv2WorkerWaitMs))
            return;
        deliverParameterChanges(*live);
    }
}

void OrvanelVST3Host::Impl::prepareRecord(HostedPlugin& record, double rate, int size)
{
    if (record.lv2Uri.empty() || record.preparedBlockSize <= 0 || !renewLv2(record, rate, size))
    {
        if (!record.lv2Uri.empty() && record.preparedBlockSize > 0)
            return; // no fresh instance: plays on at the rate it has
        record.prepare(rate, size);
    }
}

bool OrvanelVST3Host::Impl::renewLv2(HostedPlugin& record, double rate, int size)
{
    try
    {
        // The framework hands parameter values set from the host to the
        // plug-in in its next block, and the state holds what it has taken.
        // (No LV2 instance is processed elsewhere now: every one is out of
        // the audio thread's list.)
        processSilentBlock(record);
        juce::MemoryBlock state;
        record.instance->getStateInformation(state);
        juce::PluginDescription description;
        std::string error;
        std::unique_ptr<juce::AudioPluginInstance> fresh =
            lv2.create(record.lv2Uri, rate, size, description, error);
        if (fresh == nullptr)
            return false;
        const BusLayoutResult layout = negotiateBusLayout(*fresh, description, rate, size);
        fresh->setPlayHead(&record.playHead);
        fresh->setNonRealtime(nonRealtime);
        // The editor belongs to the old instance; a shown one is opened
        // again on the new one.
        if (record.editorWindow != nullptr && record.editorWindow->isVisible())
            editorsToReopen.push_back(record.slotId);
        closeEditorWindow(record);
        record.unwatch();
        record.instance->releaseResources();
        retire(std::move(record.instance));
        record.instance = std::move(fresh);
        record.inputChannels = layout.inputChannels;
        record.outputChannels = layout.outputChannels;
        record.preparedBlockSize = 0;
        record.prepare(rate, size);
        record.watch(events, true);
        // After the preparation, which JUCE does by replacing the instance
        // it just made: work a restore queues is for the one that stays.
        if (state.getSize() > 0)
            record.instance->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        return true;
    }
    catch (...)
    {
        return false;
    }
}
