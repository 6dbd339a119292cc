#include "plugins/host/HostImpl.h"

#include "core/ForkedChild.h"
#include "plugins/x11/X11ConnectionWatch.h"
#include "plugins/x11/X11ErrorTrap.h"

#include <algorithm>
#include <chrono>
#include <thread>

void OrvanelVST3Host::unloadTrack(int32_t trackId)
{
    impl->unloadWhere([trackId](const HostedPlugin& record)
                      { return record.trackId == trackId && record.role != PluginRole::masterEffect; });
}

void OrvanelVST3Host::unloadInstrument(int32_t trackId)
{
    impl->unloadWhere([trackId](const HostedPlugin& record)
                      { return record.trackId == trackId && record.role == PluginRole::instrument; });
}

bool OrvanelVST3Host::unloadSlot(int32_t slotId)
{
    const std::lock_guard<std::recursive_mutex> lock(impl->hostLock);
    if (impl->plugins.count(slotId) == 0)
    {
        impl->lastError = "VST3 plugin is not loaded.";
        return false;
    }
    impl->unloadWhere([slotId](const HostedPlugin& record) { return record.slotId == slotId; });
    impl->lastError.clear();
    return true;
}

void OrvanelVST3Host::Impl::releaseOrRetire(std::unique_ptr<HostedPlugin> record)
{
    if (record == nullptr)
        return;
    if (record->heldBy.load(std::memory_order_acquire) > 0)
    {
        const std::lock_guard<std::mutex> lock(retiredLock);
        retiredPlugins.push_back(std::move(record));
        return;
    }
    X11ErrorTrap trap;
    releaseRecord(*record);
}

void OrvanelVST3Host::Impl::sweepRetired()
{
    std::vector<std::unique_ptr<HostedPlugin>> done;
    {
        const std::lock_guard<std::mutex> lock(retiredLock);
        for (auto it = retiredLayouts.begin(); it != retiredLayouts.end();)
            it = (*it)->heldChains.load(std::memory_order_acquire) == 0 ? retiredLayouts.erase(it)
                                                                        : std::next(it);
        for (auto it = retiredPlugins.begin(); it != retiredPlugins.end();)
            if ((*it)->heldBy.load(std::memory_order_acquire) == 0)
            {
                done.push_back(std::move(*it));
                it = retiredPlugins.erase(it);
            }
            else
                ++it;
    }
    X11ErrorTrap trap;
    for (auto& record : done)
        releaseRecord(*record);
}

std::unique_ptr<HostedPlugin> OrvanelVST3Host::Impl::takeSlot(int32_t slotId)
{
    std::unique_ptr<HostedPlugin> taken;
    const auto found = plugins.find(slotId);
    if (found != plugins.end())
    {
        taken = std::move(found->second);
        plugins.erase(found);
        // Its automation goes with it: a plug-in loaded into the slot
        // later does not inherit it.
        rackcmd::RemoveOneSlotParameters removal{audio, slotId};
        if (commands == nullptr)
            removal.apply();
        else
            commands->post(std::move(removal));
    }
    for (auto it = trackEffects.begin(); it != trackEffects.end();)
    {
        auto& slots = it->second;
        slots.erase(std::remove(slots.begin(), slots.end(), slotId), slots.end());
        it = slots.empty() ? trackEffects.erase(it) : std::next(it);
    }
    masterEffects.erase(std::remove(masterEffects.begin(), masterEffects.end(), slotId), masterEffects.end());
    return taken;
}

void OrvanelVST3Host::Impl::leaveAsItIs(std::unique_ptr<HostedPlugin> record) noexcept
{
    if (record == nullptr)
        return;
    (void)record->editorWindow.release();
    (void)record->instance.release();
    (void)record.release();
}

void OrvanelVST3Host::Impl::releaseRecord(HostedPlugin& record)
{
    record.unwatch();
    if (!closeEditorWindow(record))
    {
        // Its editor window stays with the silent X server: the instance
        // is left too (never destroyed), so the editor never outlives it.
        (void)record.instance.release();
        return;
    }
    if (record.instance != nullptr)
    {
        record.instance->releaseResources();
        if (!record.lv2Uri.empty())
            retire(std::move(record.instance));
    }
}

void OrvanelVST3Host::Impl::retire(std::unique_ptr<juce::AudioPluginInstance> instance)
{
    if (instance != nullptr)
        retiredLv2.emplace_back(juce::Time::getMillisecondCounterHiRes(), std::move(instance));
}

void OrvanelVST3Host::Impl::reapRetired(bool waitForAll)
{
    if (retiredLv2.empty())
        return;
    Lv2WorkerWatch& worker = lv2.worker();
    size_t due = 0;
    if (worker.knowsWorker())
    {
        if (worker.waitUntilIdle(waitForAll ? lv2WorkerWaitMs : lv2WorkerLookMs) || waitForAll)
            due = retiredLv2.size();
    }
    else
    {
        if (waitForAll)
        {
            const double left =
                retiredLv2.back().first + lv2WorkerGraceMs - juce::Time::getMillisecondCounterHiRes();
            if (left > 0.0)
                std::this_thread::sleep_for(
                    std::chrono::microseconds(static_cast<int64_t>(left * 1000.0) + 1));
        }
        const double now = juce::Time::getMillisecondCounterHiRes();
        // Retired in order, so the ones due come first.
        while (due < retiredLv2.size() && (waitForAll || now - retiredLv2[due].first >= lv2WorkerGraceMs))
            ++due;
    }
    if (due == 0)
        return;
    // A finished job's response waits in the worker's shared queue for
    // the next block of any LV2 instance, which hands it to the instance
    // that queued the job: one block of a live instance passes first.
    // With none, the worker and its queue end with the last instance, so
    // the retired ones go all together.
    if (HostedPlugin* live = liveLv2())
    {
        deliverParameterChanges(*live);
        // A response may have queued more work.
        if (worker.knowsWorker() && !worker.waitUntilIdle(waitForAll ? lv2WorkerWaitMs : lv2WorkerLookMs) &&
            !waitForAll)
            return;
    }
    else if (due < retiredLv2.size())
        return;
    X11ErrorTrap trap;
    for (size_t i = 0; i < due; ++i)
        retiredLv2[i].second.reset();
    retiredLv2.erase(retiredLv2.begin(), retiredLv2.begin() + static_cast<std::ptrdiff_t>(due));
    if (retiredLv2.empty() && liveLv2() == nullptr)
        worker.forget(); // ended with the last instance
}

HostedPlugin* OrvanelVST3Host::Impl::liveLv2()
{
    for (auto& [slotId, record] : plugins)
        if (!record->lv2Uri.empty() && record->instance != nullptr && record->preparedBlockSize > 0)
            return record.get();
    return nullptr;
}

void OrvanelVST3Host::Impl::releasePlugins()
{
    publishRack(true);
    if (ForkedChild::isForkedChild())
        for (auto& [slotId, record] : plugins)
            leaveAsItIs(std::move(record));
    for (auto& [slotId, record] : plugins)
        if (record != nullptr && record->instance != nullptr)
            releaseOrRetire(std::move(record));
    plugins.clear();
    trackEffects.clear();
    masterEffects.clear();
    reapRetired(true);
}

void OrvanelVST3Host::Impl::releaseAll()
{
    const std::lock_guard<std::recursive_mutex> lock(hostLock);
    const X11ConnectionWatch::QuietBrokenPipe quietPipe; // closing JUCE's connection writes to it
    releasePlugins();
    if (guiInitialiser != nullptr)
    {
        guiReady = false;
        // JUCE's window system would close a connection that is gone
        // through Xlib calls that then fail: it is left to the process.
        if (X11ConnectionWatch::lost())
            (void)guiInitialiser.release();
        else
            guiInitialiser.reset();
    }
}

void OrvanelVST3Host::Impl::releaseAtExit()
{
    releaseAll();
    // When another part of the engine still holds JUCE's GUI layer, its
    // singletons (the plug-in module cache among them) would be deleted
    // only in the engine's destructor, after the modules' own statics
    // are gone; they go now. Nothing after this handler needs them.
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr && !X11ConnectionWatch::lost())
        juce::DeletedAtShutdown::deleteAll();
}
