#include "plugins/host/HostImpl.h"

#include "core/ForkedChild.h"

OrvanelVST3Host::OrvanelVST3Host() : impl(std::make_unique<Impl>()) {}

OrvanelVST3Host::~OrvanelVST3Host()
{
    try
    {
        // Off the message thread (a process that exits from another thread)
        // JUCE would wait for the message thread to destroy each instance, and
        // its GUI layer must not be shut down there: what is left is leaked.
        if ((juce::MessageManager::getInstanceWithoutCreating() != nullptr && !isMessageThread()) ||
            ExitRelease::running())
        {
            for (auto& [slotId, record] : impl->plugins)
                record.release();
            impl->plugins.clear();
            for (auto& retired : impl->retiredLv2)
                retired.second.release();
            impl->retiredLv2.clear();
            impl->guiInitialiser.release();
            return;
        }
        impl->releaseAll();
    }
    catch (...)
    {
    }
}

void OrvanelVST3Host::ensureInitialised()
{
    Impl& s = *impl;
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    if (s.guiInitialiser == nullptr)
    {
        s.guiInitialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        auto* messageManager = juce::MessageManager::getInstance();
        if (!messageManager->isThisTheMessageThread())
            messageManager->setCurrentThreadAsMessageThread();
        s.guiReady = true;
        ExitRelease::registerHandler();
    }
    if (!s.formatRegistered)
    {
        s.formatManager.addFormat(new juce::VST3PluginFormat());
        s.formatRegistered = true;
    }
    s.lastError.clear();
}

OrvanelVST3Host::Impl::~Impl()
{
    ExitRelease::remove(this);
    // What a job that never returned still holds is left to it.
    const std::lock_guard<std::mutex> lock(retiredLock);
    for (auto& old : retiredLayouts)
        if (old->heldChains.load(std::memory_order_acquire) > 0)
            (void)old.release();
    for (auto& record : retiredPlugins)
        if (record->heldBy.load(std::memory_order_acquire) > 0)
            (void)record.release();
    if (audio.layout != nullptr && audio.layout->heldChains.load(std::memory_order_acquire) > 0)
        (void)audio.layout.release();
}

bool OrvanelVST3Host::hasPlugins()
{
    const std::lock_guard<std::recursive_mutex> lock(impl->hostLock);
    return !impl->plugins.empty();
}

void OrvanelVST3Host::setEventSink(PluginEventSink sink, void* context) noexcept
{
    impl->events.set(sink, context);
}

void OrvanelVST3Host::resetCounts() noexcept
{
    impl->audio.chainsGivenUp.store(0, std::memory_order_relaxed);
}

PluginRenderer& OrvanelVST3Host::renderer() noexcept
{
    return impl->audio;
}

uint64_t OrvanelVST3Host::getPluginJobsGivenUp() const noexcept
{
    return impl->audio.chainsGivenUp.load(std::memory_order_relaxed);
}

int OrvanelVST3Host::getPluginJobsHeld()
{
    Impl& s = *impl;
    int held = s.heldJobs();
    // The live layout is read under the host lock, which keeps it in place.
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    if (s.audio.layout != nullptr)
        held += s.audio.layout->heldChains.load(std::memory_order_acquire);
    return held;
}

void OrvanelVST3Host::setCommandQueue(RenderCommandQueue* commands)
{
    const std::lock_guard<std::recursive_mutex> lock(impl->hostLock);
    impl->commands = commands;
}

void OrvanelVST3Host::shutdown()
{
    // Off the message thread (the process exits from a thread of its own,
    // such as a plug-in's that lost its X connection) JUCE would wait for the
    // message thread to destroy each instance, and that thread may itself be
    // waiting for this one: the plug-ins are left to the end of the process.
    // So they are after the release at exit began (an exit from inside it).
    if ((juce::MessageManager::getInstanceWithoutCreating() != nullptr && !isMessageThread()) ||
        ExitRelease::running())
    {
        Impl& s = *impl;
        std::unique_lock<std::recursive_mutex> lock(s.hostLock, std::try_to_lock);
        if (!lock.owns_lock())
            return;
        s.publishRack(true);
        for (auto& [slotId, record] : s.plugins)
            Impl::leaveAsItIs(std::move(record));
        s.plugins.clear();
        s.trackEffects.clear();
        s.masterEffects.clear();
        return;
    }
    impl->releaseAll();
}

void OrvanelVST3Host::forgetScans()
{
    Impl& s = *impl;
    const std::lock_guard<std::recursive_mutex> lock(s.hostLock);
    s.catalogueJson = emptyCatalogue;
    s.lv2CatalogueJson = emptyCatalogue;
    s.vst3Failures.clear();
    s.lv2Failures.clear();
    s.scanner.setTimeoutMs(PluginScanner::defaultTimeoutMs);
    s.sampleRate = 44100.0;
    s.blockSize = 512;
    s.nonRealtime = false;
    s.lastError.clear();
}

const std::string& OrvanelVST3Host::getLastError() const
{
    return impl->lastError;
}

bool OrvanelVST3Host::getSlotInfo(int32_t slotId, SlotInfo& info)
{
    const std::lock_guard<std::recursive_mutex> lock(impl->hostLock);
    const auto found = impl->plugins.find(slotId);
    if (found == impl->plugins.end())
        return false;
    const HostedPlugin& record = *found->second;
    info = SlotInfo{};
    info.trackId = record.trackId;
    info.effectPosition = record.effectPosition;
    info.inputChannels = record.inputChannels;
    info.outputChannels = record.outputChannels;
    if (record.editorWindow != nullptr)
    {
        info.hasEditorWindow = true;
        info.editorWindowVisible = record.editorWindow->isVisible();
        info.editorWindowWidth = record.editorWindow->getWidth();
        info.editorWindowHeight = record.editorWindow->getHeight();
    }
    return true;
}

juce::AudioPluginInstance* OrvanelVST3Host::getPluginInstance(int32_t slotId)
{
    const std::lock_guard<std::recursive_mutex> lock(impl->hostLock);
    const auto found = impl->plugins.find(slotId);
    return found == impl->plugins.end() ? nullptr : found->second->instance.get();
}

juce::Component* OrvanelVST3Host::getEditorWindow(int32_t slotId)
{
    const std::lock_guard<std::recursive_mutex> lock(impl->hostLock);
    const auto found = impl->plugins.find(slotId);
    return found == impl->plugins.end() ? nullptr : found->second->editorWindow.get();
}

double OrvanelVST3Host::getPreparedSampleRate()
{
    const std::lock_guard<std::recursive_mutex> lock(impl->hostLock);
    return impl->sampleRate;
}

int OrvanelVST3Host::getPreparedBlockSize()
{
    const std::lock_guard<std::recursive_mutex> lock(impl->hostLock);
    return impl->blockSize;
}
